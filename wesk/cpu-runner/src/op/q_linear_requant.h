#pragma once

// The requantization of the quantized-linear convolutions: the fields that their op
// attributes give (QLinearQuant), the tables their runs read from the op ("c2_f", ...),
// and the engine that turns 64-bit accumulators into output codes (QLinearRequant).
//
// A convolution kernel feeds the engine with what only it knows:
//   - accumulators: one plain sum of input x weight per output element, channel innermost,
//     over an input padded with the input zero point (no zero point taken out, no bias);
//   - window sums: per output position, the sum of the padded input over exactly the taps
//     that position's accumulators read (all input channels);
//   - weight sums: per output channel, the sum of its K weights;
//   - K: the weights per output channel (zero taps of a dilation included);
//   - the bias per output channel (0 without a "bias" input);
//   - the accumulator pre-shift (bit_width_pre_shift of q_fixed_point.h, which also refuses
//     the bit widths no instance can take);
//   - the output range (the kernel's data_min_ / data_max_).
// The engine removes the zero points (wz * X + xz * Sw - K * xz * wz), adds the bias at its
// own scale ("with_bias_scale") or at the scale of the accumulators, rescales with 31-bit
// multipliers and rounding shifts (ties to even), applies the fused activation and clamps.
// The 2-D convolution is its first user; the 3-D, depthwise and transposed convolutions
// bring their own window sums, K and accumulators.
//
// All integer terms are 64-bit two's complement (wrapping, without undefined behaviour);
// shift counts of any size follow the rules of q_fixed_point.h.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include <type_traits>

#include "cpu_util.h"
#include "q_fixed_point.h"
#include "tarq/export.h"
#include "tarq/op/op.h"

namespace wesk::cpu {

// One step of a 32-bit sum of codes of type T (window and weight sums): wrapping for int,
// else in T and truncated.
template <typename T>
std::int32_t qlinear_sum_step(std::int32_t sum, T value) {
  if constexpr (std::is_integral_v<T>)
    return wrap_add<std::int32_t>(sum, value);
  else
    return trunc_to_int32(static_cast<double>(static_cast<T>(sum) + value));
}

// Codes of the fused activation, from the op's "nonlinear" text.
enum QLinearNonlinear : std::int32_t {
  kQLinearNone = 0,       // "NONE" or ""
  kQLinearRelu = 1,       // "RELU"
  kQLinearLeakyRelu = 2,  // "LEAKYRELU", slope "LEAKYRELU_alpha"
  kQLinearPRelu = 3,      // "PRELU", slope "prelu_in" * 2^-"prelu_shift"
  kQLinearHSigmoid = 5,   // "HSIGMOID"
  kQLinearBatchNorm = 8,  // "BATCHNORM" (per-tensor weights only)
  kQLinearRelu6 = 9,      // "RELU6"
};

// The quantization fields of a quantized convolution, as its constructor reads them. The
// scales are factors from the real value to the code: code = real * scale + zero point.
struct BRELAN_EXPORT QLinearQuant {
  float x_scale_ = 0;              // "x_scale"[0]
  std::int32_t x_zero_point_ = 0;  // "x_zero_point"[0], also the border of the padded input
  float w_scale_ = 0;              // "w_scale"[0]
  float b_scale_ = 0;              // "b_scale"[0]
  std::int32_t w_zero_point_ = 0;  // "w_zero_point"[0]
  // "fusion_conv_output_scale"[0] and the rest of the fusion test; 0 without the attribute.
  float fusion_conv_output_scale_ = 0;
  float fusion_conv_output_zero_point_ = 0;  // "fusion_conv_output_zero_point"[0] as a float
  std::int32_t dq_output_65535_q_ = 0;
  std::int32_t dq_output_0_q_ = 0;
  bool has_fusion_ = false;  // the op has "fusion_conv_output_scale"
  // The whole lists; in per-channel mode a list of one value serves every channel.
  std::vector<float> w_scales_;
  std::vector<float> b_scales_;
  std::vector<std::int32_t> w_zero_points_;
  float y_scale_ = 0;              // "y_scale"[0]
  std::int32_t y_zero_point_ = 0;  // "y_zero_point"[0]
  // Slope of LEAKYRELU ("LEAKYRELU_alpha") and PRELU ("prelu_in" / 2^"prelu_shift").
  double alpha_ = 0.1015625;
  std::int32_t prelu_in_ = 0;
  std::int32_t prelu_shift_ = 0;
  std::int32_t nonlinear_type_ = kQLinearNone;
  bool is_qxint8_kernel_ = false;  // power-of-two scales: shifts alone, no activation
  bool per_channel_ = false;       // "w_scale" or "w_zero_point" has more than one value
  bool scale_underflow_ = false;   // set by a run whose scale ratio has no shift; stays set
  bool with_bias_scale_ = false;   // the bias has a scale of its own ("b_scale")
};

// Reads the fields from the op, in the order of the constructor: "x_scale",
// "x_zero_point", "w_scale", "b_scale", "w_zero_point" (element 0, then the whole lists),
// the fusion attributes when the op has "fusion_conv_output_scale", "y_scale",
// "y_zero_point", "nonlinear", "is_qxint8_kernel" and "with_bias_scale" when present, then
// the slope attributes of LEAKYRELU and PRELU. A missing attribute is the attribute
// store's fatal error, a value of another type std::bad_any_cast, an empty list fatal
// ("Check failed: x_scale.size() >= 1 , 0 < 1"), and a "nonlinear" text outside the codes
// above fatal "Unsupported nonlinear type: <text>.".
BRELAN_EXPORT void read_qlinear_quant(QLinearQuant& quant, const tarq::Op* op);

// The activation of the text `nonlinear` (the slope attributes of LEAKYRELU and PRELU read
// with it); a text outside the codes above, or whose code is not `accepted`, is fatal
// "Unsupported nonlinear type: <text>.".
BRELAN_EXPORT void set_qlinear_nonlinear(QLinearQuant& quant, const tarq::Op* op, const std::string& nonlinear,
                                         std::initializer_list<std::int32_t> accepted);

// The scales and zero points of the depthwise and transposed kernels, in the order they read
// them: "x_scale", "w_scale", "b_scale", "y_scale", "x_zero_point", "w_zero_point",
// "b_zero_point", "y_zero_point" (the two bias lists only with `bias_quant`; they take no
// part in the sums), the whole weights lists, per_channel_ when one of them holds more than
// one value. An empty list is fatal ("Check failed: x_scale.size() >= 1 , 0 < 1").
BRELAN_EXPORT void read_qlinear_scales(QLinearQuant& quant, const tarq::Op* op, bool bias_quant);

// What the engine cannot compute for `channels` output channels, fatal at construction:
// per-channel lists of more than one value but fewer than the channels ("w_scale",
// "w_zero_point", and "b_scale" with a bias scale), BATCHNORM with per-channel weights and
// the power-of-two form with per-channel weights.
BRELAN_EXPORT void check_qlinear_quant(const QLinearQuant& quant, std::int64_t channels, const std::string& op_name);

// The tables of the BATCHNORM activation, one entry per output channel, read from the op
// by every run: "c2_f" and "c3_f" (read whatever the activation, 0 when absent) and
// "batchnorm_out_q" and "batchnorm_out_q_255" (read for BATCHNORM only, 0 when absent).
// Under BATCHNORM a present list shorter than the channels is fatal.
struct QLinearBatchNorm {
  std::vector<float> c2;
  std::vector<float> c3;
  std::vector<std::int32_t> out_q;
  std::vector<std::int32_t> out_q_255;
};
BRELAN_EXPORT QLinearBatchNorm read_qlinear_batchnorm(const tarq::Op* op, std::int64_t channels,
                                                      std::int32_t nonlinear_type);

// What a convolution's run hands the engine (see the top of the file). The pointers must
// stay valid while the engine lives.
struct QLinearRequantInputs {
  const std::int64_t* accumulators = nullptr;  // positions * channels
  std::int64_t positions = 0;
  std::int64_t channels = 0;
  const std::int32_t* window_sums = nullptr;  // positions
  const std::int32_t* weight_sums = nullptr;  // channels
  const std::int64_t* bias = nullptr;         // channels, or null for no bias
  std::int64_t k = 0;
  int pre_shift = 0;  // 0 .. 7
  std::int32_t output_min = 0;
  std::int32_t output_max = 0;
  // A scale ratio without a shift of 64 or less gives the output zero point (and sets
  // scale_underflow_); without the rule such shifts go through the fixed-point shifts as
  // they are.
  bool scale_underflow_rule = true;
  // window_sums holds one sum per element (positions * channels) instead of per position:
  // the depthwise kernels, whose channels have windows of their own.
  bool element_window_sums = false;
  // With a bias scale (per tensor), the aligned multipliers M and Mb are shifted right
  // together until M, its low 7 bits cleared, is at most 2^38 - 128 (the final shift
  // lowered alike), so that a bias shift far above the main one leaves room for the
  // products of the accumulators.
  bool cap_bias_multipliers = false;
};

// The requantization of one run: the constructor prepares every multiplier, shift and
// per-channel constant (and sets quant.scale_underflow_ when the scale ratio
// y_scale / (x_scale * w_scale) has no shift of 64 or less), write() computes the outputs.
class BRELAN_EXPORT QLinearRequant {
 public:
  QLinearRequant(QLinearQuant& quant, const QLinearRequantInputs& inputs, const QLinearBatchNorm& batchnorm);

  // The output code of element i.
  std::int32_t value(std::int64_t i) const;
  // Every output element, as codes of the output's element type.
  void write(std::int32_t* out) const;
  void write(float* out) const;
  void write(double* out) const;

 private:
  void prepare_per_tensor();
  void prepare_batchnorm();
  void prepare_per_channel();
  void prepare_terms();
  double slope(std::int64_t value) const;
  std::int32_t per_channel_value(std::int64_t c, std::int64_t a, std::int64_t x) const;
  std::int32_t per_tensor_value(std::int64_t c, std::int64_t a, std::int64_t x) const;
  template <typename T>
  void write_all(T* out) const;

  const QLinearQuant& quant_;
  const QLinearRequantInputs in_;
  const QLinearBatchNorm& batchnorm_;
  int type_ = kQLinearNone;
  bool fusion_ = false;  // per-channel LEAKYRELU / PRELU with "fusion_conv_output_scale"

  // Per-tensor multipliers (M, HSIGMOID Mh, bias Mb and its HSIGMOID form), the slope A,
  // the window-sum factor Z = -(wz * M), the output zero point U = yz * 2^g, and the forms
  // scaled by 2^pre_shift that meet the accumulator.
  std::int64_t m_ = 0, mh_ = 0, mb_ = 0, mbh_ = 0, a_ = 0, z_ = 0, u_ = 0;
  std::int64_t m_p_ = 0, mh_p_ = 0, a_p_ = 0;
  int shift_ = 0;  // s before the final 7-bit cut
  int g_ = 0;      // the output shift
  int q8_ = 0;     // the power-of-two alignment

  // BATCHNORM: the plain requantization (Bn, Mn * 2^p, hn) and the c2 / c3 form.
  std::vector<std::int64_t> bn_;
  std::int64_t mn_p_ = 0;
  int hn_ = 0;
  std::vector<std::int64_t> c2_p_;
  std::vector<std::int64_t> tm_;
  int gb_ = 0;

  // Per channel: multipliers, window-sum factors, slopes, fusion multipliers.
  std::vector<std::int64_t> wz_;  // the weights zero point of each channel
  std::vector<std::int64_t> mc_, mc_p_, mbc_, zc_, ac_, ac_p_;
  std::vector<std::int64_t> mf_, mf_p_, mbf_, zf_;
  std::int64_t uf_ = 0;
  int gf_ = 0;

  // Per-channel constants: B (the bias and zero-point terms plus U), P (the negative
  // branch of the slopes), H (HSIGMOID), R (RELU6), Bf (the fusion test).
  std::vector<std::int64_t> b_, p_, h_, r_, bf_;

  // Bounds of HSIGMOID and RELU6.
  std::int32_t hi5_ = 0, lo5_ = 0, o5_ = 0, hi9_ = 0, lo9_ = 0;
};

}  // namespace wesk::cpu
