#pragma once

// ConvBase: the base of the CPU kernels of 2-D convolutions ("conv2d" and the fix-point,
// transposed and quantized convolutions built on it), and the flat-index and transpose
// helpers of their partial-sum path.
//
// How a kernel on ConvBase is built and run:
//   - The ConvBase constructor binds the op's "input", "weights", optional "bias" and output
//     tensors as feature maps, reads "group", "shift_psum", "ic_iter", "layer1",
//     "is_autokvu_stride_conversion" and the unresolved pad ("pad_mode" and "pad"), and sets
//     every kernel, stride and insertion value to 1.
//   - The derived constructor completes the geometry: kernel_ (extent, dilation, dilated
//     extent), fmap_w_ (the dilated weights shape), stride_, dilation_ (the zero insertion
//     of the input, which transposed convolutions set to their stride), pad_ (resolved) and
//     fmap_i_ (the padded input shape). Conv2d's constructor is the model.
//   - read() pads the input into scratch (Conv2d reads an input without padding in
//     place, and on the fast direct kernel any plain padding of windows up to 7 x 7 taps
//     in place too: the kernel reads the zeros itself), dilates the weights when their dilation is not 1 (not for the fast direct
//     kernel of a run whose input is all finite in the default floating-point environment:
//     it steps over the zeros, which add nothing there),
//     binds bias and output (cleared, unless the fast direct kernel of a calculate that
//     follows stores every element) and, for <float,float>, repacks the weights for the
//     fast direct kernel (weights of a "const" op only when they changed since the last
//     packing, or when the run steps over the zeros and the last did not, or the reverse,
//     or when the last packing is not whole: in a process forked while it ran). It checks
//     no geometry: the quantized 3-D convolution reuses it with geometry of its own.
//   - conv() refuses, fatally, any geometry its kernels cannot compute in bounds, then
//     computes every output element by the run mode (0 direct, 1 direct on tasks, 2
//     columns and GEMM, 3 direct on tasks, any other value direct); add_bias() adds the
//     bias of float and double outputs. calculate() of a derived kernel calls them (Conv2d:
//     conv_with_bias, the two in one, which also stores every NaN of a float output as the
//     fast direct kernel does on the paths that do not take it; the fix-point
//     convolutions: conv, then their own output stage).
//
// The partial-sum path: with "shift_psum" and "ic_iter" (and "layer1" not set) conv() runs
// conv_dirty_work() instead of the run-mode paths. It consumes the input channels in two
// halves of ic_iter_ groups each, brings the running sum of each half to the 16-bit grid of
// 2^shift_psum_ after every group and adds the bias (at the scale of the fix points of
// input, weights and bias) itself; add_bias() therefore skips such ops, and the fix-point
// output stages leave the bias out for them.
//
// Extension points for the families that follow:
//   - check_geometry(): what conv() refuses; a family with other shapes calls conv()'s
//     kernels only after a check of its own.
//   - class_name_: the class named in fatal messages; derived constructors pass theirs.
//   - print_conv_param(): the parameter print of every convolution family.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "alg/canonical_nan.h"
#include "alg/conv_direct.h"
#include "cpu_op_base.h"
#include "cpu_types.h"
#include "op/kept_input.h"
#include "op/range_work.h"
#include "op/whole_mark.h"

// Applies X to the nine <T_in, T_w> pairs of the convolution kernels, for their
// instantiations: WESK_CPU_CONV_PAIRS(X) is X(int, int) X(int, float) ... X(double, double).
// clang-format off
#define WESK_CPU_CONV_PAIRS(X) \
  X(int, int) X(int, float) X(int, double) \
  X(float, int) X(float, float) X(float, double) \
  X(double, int) X(double, float) X(double, double)
// clang-format on

namespace wesk::cpu {

// ---------------------------------------------------------------------------------------
// Flat index and transpose helpers (row-major shapes, outermost dim first)

// Sum of coord[i] * stride[i] over the axes of `shape`, in 64 bits.
BRELAN_EXPORT std::int64_t coord_to_index(const std::vector<int>& coord, const std::vector<int>& shape);
// The coordinate of a flat offset in `shape`.
BRELAN_EXPORT std::vector<int> index_to_coord(std::int64_t index, const std::vector<int>& shape);
// The data of `shape` with its axes permuted: axis j of the result is axis order[j] of the
// input. `order` must be a permutation of the axes and `data` hold the shape's elements.
template <typename T>
std::vector<T> transpose_data(const std::vector<T>& data, const std::vector<int>& shape, const std::vector<int>& order);
extern template BRELAN_EXPORT std::vector<int> transpose_data(const std::vector<int>&, const std::vector<int>&,
                                                              const std::vector<int>&);
extern template BRELAN_EXPORT std::vector<float> transpose_data(const std::vector<float>&, const std::vector<int>&,
                                                                const std::vector<int>&);
extern template BRELAN_EXPORT std::vector<double> transpose_data(const std::vector<double>&, const std::vector<int>&,
                                                                 const std::vector<int>&);

// The parameter print of the convolution families: it reads the settings' dump flag and
// writes nothing, whether the flag is set or not.
BRELAN_EXPORT void print_conv_param();

// ---------------------------------------------------------------------------------------
// Block floating point: runs of consecutive floats that share one exponent, each element
// keeping a short signed mantissa of `width` - 9 magnitude bits (7 at width 16).
//
// Rounding codes of the mantissas: 0 nearest with ties away from zero, 1 nearest with ties
// toward plus infinity, 2 nearest with ties to even. Another code rounds as 0 in to_bfp and
// leaves ties truncated in to_bfp_prime_shared.

// Converts the elements start, start + step, ... below end as one block: its exponent E is
// the largest exponent field of its finite elements (0 without any); every finite element
// becomes its value rounded to a multiple of 2^(E - width - 117), or of twice that when an
// element of exponent E would round to 128 or more or below -128, clamped to
// [-2^(E - 127) * 2^(width - 9), (2^(width - 9) - 1) * 2^(E - 127)]; infinities and NaNs are
// copied.
BRELAN_EXPORT void to_bfp_block(const float* in, float* out, std::int32_t end, std::int32_t start, std::int32_t step,
                                std::int32_t width, std::int32_t mode);
// Converts n elements in blocks of block_size consecutive ones; the elements after the last
// whole block are converted as a last, shorter block. Fatal for a block_size below 1.
BRELAN_EXPORT void to_bfp(const float* in, float* out, std::int32_t n, std::int32_t width, std::int32_t block_size,
                          std::int32_t mode);
// Blocks of block_size elements (the last may be shorter) with exponent E, the largest
// exponent field of the block; each block in sub-blocks of sub_block_size elements (the last
// may be shorter) whose exponent lies up to 2^sub_block_shift_bits - 1 below E, as close to
// the sub-block's own largest field as that allows; every element is cut to a mantissa at
// its sub-block's exponent under the rounding code. A block holding an infinity or NaN comes
// out NaN throughout. Fatal for a block_size or sub_block_size below 1 and for
// sub_block_shift_bits outside 0 to 30.
BRELAN_EXPORT void to_bfp_prime_shared(const float* in, float* out, std::int32_t n, std::int32_t width,
                                       std::int32_t block_size, std::int32_t sub_block_size,
                                       std::int32_t sub_block_shift_bits, std::int32_t mode);

// ---------------------------------------------------------------------------------------
// What the 2-D convolution families read alike from their op

// The feature map of an "input" or "weights" tensor (4 dims or more), of a bias (1 dim) and
// of the output (4 dims or more); fatal with the texts of the constructors for a missing
// tensor or another rank.
BRELAN_EXPORT FMap_t conv_operand_fmap(const tarq::Tensor* tarq_tensor_i);
BRELAN_EXPORT FMap_t conv_bias_fmap(const tarq::Tensor* tarq_tensor_i);
BRELAN_EXPORT FMap_t conv_output_fmap(const tarq::Tensor* tarq_tensor_o);
// The sliding-window relation of one axis of the convolutions' geometry checks: the window of
// the last output, (out - 1) * stride + kernel, ends inside the input, and the kernel extent
// is not negative. On a fault, its condition text (`axis` "h" or "w", `kernel_term` the name
// the extent has there, "kernel_." or "fmap_w_.") and its detail after `op_prefix`.
BRELAN_EXPORT std::optional<std::pair<std::string, std::string>> window_fault(const std::string& axis,
                                                                             const std::string& kernel_term,
                                                                             std::int64_t out, std::int64_t stride,
                                                                             std::int64_t kernel, std::int64_t in,
                                                                             const std::string& op_prefix);
// The pad as the op gives it: mode FLOOR for integer instances (no "pad_mode" read), the
// required "pad_mode" otherwise; "pad" {left, right, top, bottom} (values 4) or {left,
// right} (values 2), fatal with fewer values; all 0 without "pad".
BRELAN_EXPORT Pad_t conv_given_pad(const tarq::Op* op, bool integral, std::size_t values);
// The output extent check_param expects on one axis by pad mode: FLOOR floor((padded -
// kernel + stride) / stride), CEIL the ceiling of it, SAME ceil(raw / stride), VALID
// ceil((padded - kernel + 1) / stride); another mode is fatal "Not support pad mode <mode>".
BRELAN_EXPORT std::int32_t conv_output_extent(std::int32_t mode, double padded, double raw, double kernel,
                                              double stride);

// A float or double output element plus its bias: the sum formed in the wider of the two
// types and stored in T_in.
template <typename T_in, typename T_w>
T_in biased(T_in out, T_w bias) {
  static_assert(!std::is_integral_v<T_in>, "integer outputs take their bias in their output stage");
  using W = std::conditional_t<std::is_same_v<T_in, double> || std::is_same_v<T_w, double>, double, float>;
  return static_cast<T_in>(static_cast<W>(out) + static_cast<W>(bias));
}

// Adds bias[i % channels] to each of the `total` elements of a float or double output.
template <typename T_in, typename T_w>
void add_channel_bias(T_in* out, const T_w* bias, std::int64_t total, std::int64_t channels) {
  for (std::int64_t i = 0; i < total; ++i) out[i] = biased(out[i], bias[i % channels]);
}

// A float output that another path than the fast direct kernel summed, stored as that
// kernel stores it: bias[i % channels] added (when there is a bias), then every NaN the
// canonical one, in one pass.
template <typename T_w>
void finish_float_output(float* out, const T_w* bias, std::int64_t total, std::int64_t channels) {
  if (bias == nullptr) return canonicalize_each(out, total);
  for (std::int64_t i = 0; i < total; ++i) out[i] = canonical(biased(out[i], bias[i % channels]));
}

// ---------------------------------------------------------------------------------------

// T_in: element type of input and output; T_w: of weights and bias. Each int, float or
// double: nine instances.
template <typename T_in, typename T_w>
class BRELAN_EXPORT ConvBase : public CPUOPBase, public RangeWorkSource {
 public:
  // "input", "weights", "bias": the argument names read() binds.
  static const std::vector<std::string> input_arg_names;

  ~ConvBase() override;

  void calculate() override {}
  void print_param() override;
  void check_param() override;
  void read() override;
  // 2 * output h * w * c * dilated kernel h * w * padded input c (batch and groups not counted).
  std::int64_t get_workload() override;

  // How often read() has repacked the weights for the fast direct kernel, and how many
  // weights it keeps to compare with the buffer's at the next read (none where the
  // constant that holds them keeps them there).
  std::int64_t weight_packs() const { return weight_packs_; }
  std::size_t weights_kept_for_comparison() const { return packed_source_.size(); }

  // Range work (RangeWorkSource): it runs when a run of conv_with_bias() takes the fast
  // direct kernel with the bias folded into its stores; only a kernel whose calculate is
  // conv_with_bias() takes it.
  bool takes_range_work() const override { return conv_writes_output_; }

 protected:
  // Fatal, with the texts below, for a missing tensor or a rank the kernels cannot take,
  // and for an output or bias whose buffer holds other elements than T_in / T_w.
  ConvBase(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output,
           const std::string& class_name = "ConvBase");

  // Refuses, fatally, geometry the kernels would compute out of bounds: strides and
  // dilations below 1, weights that disagree with the output channels, the groups or the
  // dilated kernel, another batch in the output, a depth other than 1, a window that runs
  // past the padded input, a bias shorter than the output channels.
  void check_geometry() const;
  // The output height and width check_param expects, by pad mode (conv_output_extent); the
  // transposed convolutions expect the size of their own geometry.
  virtual std::pair<std::int32_t, std::int32_t> expected_output() const;
  // The first relation check_geometry() refuses, as the condition text and the detail of
  // its fatal message; nothing when the geometry is sound.
  using Fault = std::optional<std::pair<std::string, std::string>>;
  Fault geometry_fault() const;
  void add_bias();
  // conv() then add_bias(); the fast direct kernel adds the bias as it stores each output.
  // A float output of another path takes its bias and the canonical NaN in one pass after.
  void conv_with_bias();
  void conv();
  void conv_normal();
  void conv_normal_thread();
  void conv_gemm();
  void conv_gemm_thread();
  // The partial-sum path, on the calling thread; it writes every output element. Fatal, in
  // this order, for an ic_iter_ below 1, input channels that do not split into 2 * ic_iter_
  // groups, a group count other than 1, what check_geometry() refuses, and, with
  // "is_autokvu_stride_conversion", weights wider than 1 or channels not a multiple of 6.
  void conv_dirty_work();
  // Fatal unless read() bound the padded input.
  void check_bound_input() const;
  // The output elements [begin, end) by the direct element sum: the fast kernel when read()
  // packed the weights for it, else conv_one for each.
  void conv_range(std::int64_t begin, std::int64_t end);
  // One output element of the direct paths: from 0 over ky, kx, kz and the group's input
  // channels, each step T_in(acc + input * weight).
  T_in conv_one(std::int64_t n, std::int64_t oy, std::int64_t ox, std::int64_t oc) const;
  // The same sum over the channels [c_begin, c_end) of the element's group, from `input`
  // (laid out as the padded input) and `weights` (as the dilated weights).
  T_in conv_one_channels(const T_in* input, const T_w* weights, std::int64_t n, std::int64_t oy, std::int64_t ox,
                         std::int64_t oc, std::int64_t c_begin, std::int64_t c_end) const;
  // The fast kernel's geometry: the dilated weights' taps, or with `taps_only` the weights'
  // own taps at the dilation's steps; the input as read() bound it (padded, or with its
  // pads when the kernel reads them in place).
  DirectConvShape direct_shape(bool taps_only = false) const;

  // Scratch slots of read() and conv_gemm().
  enum Slot : size_t { kPaddedInput = 0, kDilatedWeights = 1, kPackedWeights = 2, kColumns = 3, kGroupOutput = 4 };

  // The class named in fatal messages, with its element types: "Conv2d<float,float>".
  std::string class_name_;
  std::int32_t thread_num_ = 0;
  // Output elements per task: the exact ceiling of the output's element count / thread_num_.
  std::int64_t thread_workload_ = 0;
  FMap_t raw_fmap_i_;
  FMap_t fmap_i_;
  FMap_t raw_fmap_w_;
  FMap_t fmap_w_;
  FMap_t fmap_b_;
  FMap_t fmap_o_;
  Pad_t pad_;
  Kernel_t kernel_;
  Stride_t stride_;
  Stride_t dilation_;
  std::int32_t group_ = 1;
  std::int32_t shift_psum_ = 0;
  bool has_shift_psum_ = false;
  std::int32_t ic_iter_ = 1;
  bool has_ic_iter_ = false;
  bool layer1_ = false;
  bool dirty_work_ = false;
  bool is_autokvu_stride_conversion_ = false;
  bool has_bias_ = false;
  T_in* data_in_ = nullptr;
  // Whether data_in_ is the input itself, whose padding the fast kernel reads as zeros.
  bool padding_read_in_place_ = false;
  // The run mode read() bound the operands for: conv() takes its path, whatever the mode
  // is by then (the GEMM path reads data_in_ as the padded input, the direct one may not).
  int read_run_mode_ = 0;
  T_w* data_w_ = nullptr;
  T_w* data_b_ = nullptr;
  T_in* data_o_ = nullptr;
  // The weights of data_w_ repacked for the fast direct kernel, or null (other instances,
  // or a layout conv() refuses). Weights of a "const" op are repacked only when the buffer
  // read() finds differs from the one the packing was made from, in place or in content:
  // a constant that keeps its values in its buffer tells without a look (kept_weights_);
  // for any other constant the weights of the last packing are kept (packed_source_) and
  // compared.
  float* packed_w_ = nullptr;
  bool weights_constant_ = false;
  const void* packed_from_ = nullptr;
  KeptInput kept_weights_;
  // The geometry the packing was made for (a dilated kernel's zeros in it or not).
  DirectConvShape packed_shape_;
  // Set once a pack is whole: what tells whether it is current is trusted only then.
  WholeMark pack_whole_;
  std::vector<T_w> packed_source_;
  std::int64_t weight_packs_ = 0;
  // The bias conv_range hands to the fast kernel during conv_with_bias(), and whether it did.
  const T_w* fold_bias_ = nullptr;
  std::atomic<bool> bias_folded_{false};
  // Whether calculate() is conv_with_bias() and nothing after it: then the fast direct kernel
  // writes every output element and read() leaves the output unfilled when a calculate
  // follows it. The kernels built on Conv2d with output stages of their own leave it false.
  bool conv_writes_output_ = false;
};

#define WESK_CPU_EXTERN_CONV_BASE(T_in, T_w) extern template class ConvBase<T_in, T_w>;
WESK_CPU_CONV_PAIRS(WESK_CPU_EXTERN_CONV_BASE)

}  // namespace wesk::cpu
