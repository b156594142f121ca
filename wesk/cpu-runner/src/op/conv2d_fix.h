#pragma once

// Kernel of "conv2d-fix": a 2-D convolution of fix-point tensors (Conv2d's geometry and
// ConvBase's paths), followed by the fix-point output stage of fix_output_stage.h or, with
// "enable_bfp", by the block floating-point emulation of an accelerator that keeps feature
// maps in blocks sharing one exponent.
//
// Beside it: the block floating-point emulation of a tensor's settings (apply_bfp and its
// helpers) and the shape helpers the emulation and the channel augmentation use.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "op/conv2d.h"
#include "op/fix_output_stage.h"
#include "tarq/util/data_type.h"

namespace wesk::cpu {

// ---------------------------------------------------------------------------------------
// Shapes (row-major, outermost dim first)

// The row-major strides of shape in 64 bits: the last is 1; an empty shape gives none.
BRELAN_EXPORT std::vector<std::int64_t> shape_strides(const std::vector<std::int64_t>& shape);
// The coordinates of a flat row-major offset within shape.
BRELAN_EXPORT std::vector<std::int64_t> offset_to_coords(std::int64_t offset, const std::vector<std::int64_t>& shape);
// The leading corner data[0:o0, ..., 0:on-1] of a dense buffer of input_shape, as a new
// buffer of output_shape. Fatal when the ranks differ, when data does not hold the elements
// of input_shape, and when an output dim is negative or above the input's.
template <typename T>
std::vector<T> crop_to_shape(const std::vector<T>& data, const std::vector<std::int64_t>& input_shape,
                             const std::vector<std::int64_t>& output_shape);
extern template BRELAN_EXPORT std::vector<int> crop_to_shape(const std::vector<int>&, const std::vector<std::int64_t>&,
                                                             const std::vector<std::int64_t>&);
extern template BRELAN_EXPORT std::vector<float> crop_to_shape(const std::vector<float>&,
                                                               const std::vector<std::int64_t>&,
                                                               const std::vector<std::int64_t>&);
extern template BRELAN_EXPORT std::vector<double> crop_to_shape(const std::vector<double>&,
                                                                const std::vector<std::int64_t>&,
                                                                const std::vector<std::int64_t>&);

// The smallest multiple of b that is at least a (a itself when b divides it; for a below
// 0, a - (a mod b) + b). Fatal for b below 1: "Check failed: b_ > 0 Division by 0 or minus in
// align_upper, <a> align to <b>", followed by " for \"<setting>\"" when a setting is named,
// and for a result beyond 32 bits.
BRELAN_EXPORT std::int32_t align_upper(std::int32_t a, std::int32_t b, const std::string& setting = {});

// ---------------------------------------------------------------------------------------
// Block floating-point emulation
//
// The settings are attributes of a tensor, each read only when the tensor has it:
//   "bfp_method"           string  "none"       "to_bfp", "to_bfp_prime_shared" (also
//                                               "to_bfp_prime") or "none", exactly
//   "block_size"           int64   1            elements per block, at least 1
//   "axis"                 int64   0            dim of {n, h, w, c} padded to a multiple of
//                                               block_size, -4 to 3 (negative from the end)
//   "sub_block_size"       int64   1            at least 1 (to_bfp_prime_shared)
//   "sub_block_shift_bits" int64   0            0 to 30 (to_bfp_prime_shared)
//   "round_mode"           string  "STD_ROUND"  tie rule of the mantissas (round_mode_to_int)
// Each integer setting must fit 32 bits, and each is checked, naming it, before it is used.

// "STD_ROUND" 0 (ties away from zero in the converters), "KVU_ROUND" 1 (ties toward plus
// infinity), "PY3_ROUND" 2 (ties to even).
BRELAN_EXPORT std::map<std::string, std::int32_t> round_mode_to_int();

// data (the leading corner of shape) in a zero-filled buffer of larger_shape; fatal when
// data does not hold shape's elements or a dim of larger_shape is below shape's.
BRELAN_EXPORT std::vector<float> pad_to_shape(const std::vector<float>& data, const std::array<std::int64_t, 4>& shape,
                                              const std::array<std::int64_t, 4>& larger_shape);

// With convert_blocks false, every one of the count values becomes its bfloat16 rounding.
// With it true: the values rounded to bfloat16, the dim `axis` of shape padded with zeros to
// a multiple of block_size, the padded buffer converted in blocks of consecutive elements by
// the method at element width 16 ("none" converts nothing), cropped back, and rounded to
// bfloat16 again; count must then be the element count of shape. Fatal for an unknown method:
// "Unsupported bfp_method: <method>.".
BRELAN_EXPORT void apply_bfp_method(float* data, std::uint32_t count, const std::array<std::int64_t, 4>& shape,
                                    const std::string& method, std::int32_t block_size, std::int32_t axis,
                                    std::int32_t sub_block_size, std::int32_t sub_block_shift_bits,
                                    std::int32_t mode, bool convert_blocks);
// The emulation of the tensor's settings on data of shape {n, h, w, c} (d counts in the
// element number only, so it must be 1 to convert blocks). The round mode is checked on
// every call: "Check failed: round_mode_to_int.count(round_mode) invalid round mode: <name>".
BRELAN_EXPORT void apply_bfp(float* data, const FMap_t& shape, const tarq::Tensor* tensor, bool convert_blocks);

// ---------------------------------------------------------------------------------------

// T_in: element type of input and output; T_w: of weights and bias; nine instances. The
// constructor reads the fix points of input, weights, bias (with a bias) and output (0
// without "fix_point"), derives shift_bias (fp_input + fp_weights - fp_bias, or the op's
// "shift_bias") and shift_cut (fp_input + fp_weights - fp_output), and the nonlinear code of
// "nonlinear" with its attributes (HSIGMOID and HSWISH take "shift_bias", "shift_cut",
// "hsigmoid_in", "shift_hsigmoid" and, for HSWISH, "shift_hswish" from the op). "enable_bfp"
// is refused for int and double instances: the emulation reads and writes 32-bit floats.
template <typename T_in, typename T_w>
class BRELAN_EXPORT Conv2dFix : public Conv2d<T_in, T_w> {
 public:
  Conv2dFix(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);
  ~Conv2dFix() override;

  // print_param; with "enable_bfp" the emulation of the padded input (over the channel
  // augmentation when "channel_augmentation" is 3); the convolution; fix_output.
  void calculate() override;
  void print_param() override;
  // ConvBase's checks, then the nonlinear code: PRELU (2) is refused here only, a run
  // computes it with its slope.
  void check_param() override;

 protected:
  // The output stage in place on the raw sums: the fix-point stage, or the block
  // floating-point branch with "enable_bfp".
  void fix_output();
  // The fix-point stage's parameters of this kernel.
  FixOutputStage output_stage() const;
  // The padded input through the emulation of the "input" tensor's settings, over the
  // channel-augmented view when "channel_augmentation" is 3.
  void emulate_input();

  std::int32_t fp_input_ = 0;
  std::int32_t fp_weights_ = 0;
  std::int32_t fp_bias_ = 0;
  std::int32_t fp_output_ = 0;
  tarq::DataType output_data_type_;
  std::int32_t shift_bias_ = 0;
  std::int32_t shift_cut_ = 0;
  std::int32_t hsigmoid_in_ = 0;
  std::int32_t shift_hsigmoid_ = 0;
  std::int32_t shift_hswish_ = 0;
  std::int32_t prelu_in_ = 0;
  std::int32_t prelu_shift_ = 0;
  double alpha_ = 0.1015625;
  std::int32_t nonlinear_type_ = FIX_NONE;
  bool enable_bfp_ = false;
  std::int32_t output_min_ = 0;
  std::int32_t output_max_ = 0;
};

// One element of the block floating-point branch after the bias: the nonlinearity on x
// (the hard sigmoid takes x unrounded, the hard swish's factor goes through Q of T_in),
// stored as T_in: toward zero for int (saturating, NaN 0), the nearest float, or x.
template <typename T_in>
T_in bfp_output_element(double x, const FixOutputStage& stage) {
  return store_toward_zero<T_in>(
      fix_nonlinear(x, stage, [](double v) { return v; }, [&stage](double h) { return fix_quantize<T_in>(h, stage); }));
}

#define WESK_CPU_EXTERN_CONV2D_FIX(T_in, T_w) extern template class Conv2dFix<T_in, T_w>;
WESK_CPU_CONV_PAIRS(WESK_CPU_EXTERN_CONV2D_FIX)

}  // namespace wesk::cpu
