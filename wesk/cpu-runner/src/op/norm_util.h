#pragma once

// What the instance, group and layer normalization kernels share: the NHWC shape of one
// image, the binding of input, gamma ("weights"), beta ("bias") and output, the zero points
// and scales of the quantized forms, the differences x - zero point per element type, and
// the fused activations in the code domain.

#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "bf16_math.h"
#include "cpu_helper.h"
#include "cpu_op_base.h"
#include "cpu_op_choice.h"
#include "cpu_util.h"
#include "q_fixed_point.h"

namespace wesk::cpu {

// The dims [1, H, W, C] of the op's "input" (H * W at least 1): fatal
// "Check failed: tarq_tensor_i != nullptr ", "... tarq_tensor_i_dims.size() <= 4 , <rank> > max_dim",
// "Check failed: input_shape.size() == 4 input shape must be NHWC" and
// "Check failed: input_shape[0] == 1 ".
BRELAN_EXPORT std::vector<int> nhwc_image_shape(const tarq::Op* op);

// The eps of the op, fatal "Check failed: tarq_op_->has_attr("eps") attr `eps` is required" without one.
BRELAN_EXPORT float required_eps(const tarq::Op* op);

// The bit width of a quantized norm's "input": fatal "Check failed: input_bit_width_ != 32 "
// for 32-bit data.
BRELAN_EXPORT int quantized_norm_input_bit_width(const tarq::Op* op);

// Fused activations of the normalization kernels.
enum NormNonlinear : int { kNormNone = 0, kNormRelu = 1, kNormRelu6 = 2, kNormSilu = 3 };

// The optional "nonlinear" attribute: "NONE", "RELU", "RELU6" and, where allowed, "SILU"
// (whole-string, case-sensitive); any other text is fatal "Check failed: false " followed by
// detail(text).
BRELAN_EXPORT int read_norm_nonlinear(const tarq::Op* op, bool allow_silu,
                                      const std::function<std::string(const std::string&)>& detail);

// The first values of the zero-point and scale lists of a quantized normalization, each
// list fatal when empty ("Check failed: x_scale.size() >= 1 , 0 < 1").
struct NormQuant {
  int x_zero_point = 0;
  float x_scale = 1.0f;
  int w_zero_point = 0;
  float w_scale = 1.0f;
  int b_zero_point = 0;
  float b_scale = 1.0f;
  int y_zero_point = 0;
  float y_scale = 1.0f;
};
BRELAN_EXPORT NormQuant read_norm_quant(const tarq::Op* op);

// The activation on a code already requantized (the zero point added): RELU floors at
// `floor`, RELU6 clamps to [floor, cap]; NONE and SILU leave the code.
struct NormActivation {
  int type = kNormNone;
  std::int64_t floor = 0;
  std::int64_t cap = 0;

  // requantize (below), then the activation.
  std::int32_t requantized(double value, int zero_point, std::int32_t min, std::int32_t max) const;

  std::int32_t apply(std::int32_t v) const {
    std::int64_t r = v;
    if (type == kNormRelu || type == kNormRelu6) r = r < floor ? floor : r;
    if (type == kNormRelu6) r = r > cap ? cap : r;
    return static_cast<std::int32_t>(r);
  }
};
// Quantized outputs: real 0 is the zero point and real 6 is round(6 * y_scale) + zero point.
BRELAN_EXPORT NormActivation quant_activation(int type, float y_scale, int y_zero_point);
// Fixed-point outputs: real 0 is code 0 and real 6 is 6 * 2^fix_point.
BRELAN_EXPORT NormActivation fix_activation(int type, int fix_point);

// x - zero point in the element type: a wrapping 32-bit subtraction for int, in float or
// double with the zero point converted for the others.
template <typename T>
T zp_diff(T x, int zero_point) {
  if constexpr (std::is_same_v<T, int>)
    return wrap_sub(x, zero_point);
  else
    return x - static_cast<T>(zero_point);
}
// A difference as the 64-bit sums take it: int sign-extended, float and double truncated
// toward zero, saturating (NaN gives 0).
template <typename T>
std::int64_t sum_term(T d) {
  if constexpr (std::is_same_v<T, int>)
    return d;
  else
    return trunc_to_int64(static_cast<double>(d));
}
// (x - zero point) as a float.
template <typename T>
float diff_f(T x, int zero_point) {
  return static_cast<float>(zp_diff(x, zero_point));
}

// The four data pointers of a normalization, bound by read: input, weights and bias in T
// (converted into copies where their buffers hold other words), the output as T, written
// through put. The input and output must hold `count` elements, weights and bias `channels`.
template <typename T>
struct NormData {
  const T* in = nullptr;
  const T* weights = nullptr;
  const T* bias = nullptr;
  T* out = nullptr;

  void bind(const CPUInputs& inputs, CPUTensorBuffer* output, std::int64_t count, std::int64_t channels) {
    in = bind_arg(inputs, "input", count, in_copy_);
    weights = bind_arg(inputs, "weights", channels, weights_copy_);
    bias = bind_arg(inputs, "bias", channels, bias_copy_);
    check_buffer_elements(output, count, "output buffer");
    out = output->data_as<T>();
    bf16_out_ = output->get_data_type().type == tarq::DataType::BFLOAT;
  }

  // Stores result i; a BFLOAT16 output keeps its buffer's form (the value rounded to
  // bfloat16, the low half 0).
  void put(std::int64_t i, T v) const {
    if constexpr (std::is_same_v<T, float>) {
      if (bf16_out_) v = round_to_bf16(v);
    }
    out[i] = v;
  }

 private:
  static const T* bind_arg(const CPUInputs& inputs, const std::string& arg, std::int64_t n, std::vector<T>& copy) {
    const CPUTensorBuffer* buffer = checked_at(checked_at(inputs, arg), 0);
    check_buffer_elements(buffer, n, arg + " buffer");
    return elements_as<T>(buffer, buffer->get_data_type(), n, copy);
  }

  bool bf16_out_ = false;
  std::vector<T> in_copy_;
  std::vector<T> weights_copy_;
  std::vector<T> bias_copy_;
};

// A value brought into the output codes: round_even_clamp into [min - zero point,
// max - zero point], then the zero point added (bounds in 64 bits, so no zero point
// overflows them); NaN gives the zero point.
BRELAN_EXPORT std::int32_t requantize(double value, int zero_point, std::int32_t min, std::int32_t max);

// The sum and the sum of squares of channel c's differences x - zero point over `pixels`
// positions of an NHWC buffer of `channels` channels, in 64 bits (wrapping).
template <typename T>
void channel_sums(const T* in, std::int64_t pixels, int channels, int c, int zero_point, std::int64_t& sum,
                  std::int64_t& squares) {
  sum = 0;
  squares = 0;
  for (std::int64_t p = 0; p < pixels; ++p) {
    const std::int64_t d = sum_term(zp_diff(in[p * channels + c], zero_point));
    sum = wrap_add(sum, d);
    squares = wrap_add(squares, wrap_mul(d, d));
  }
}

// SILU as v (1 + tanh(v / 2)), the halving of the output scale supplying the other half:
// on the bfloat16 datapath t = tanh_pwl(round_to_bf16(v * 0.5)), v + v t by bf16x3_fms;
// in float (tanh_pwl(v * 0.5) + 1) * v.
BRELAN_EXPORT float silu_bf16(float v);
BRELAN_EXPORT float silu_float(float v);

// The pre-shifts of the 64-bit channel sums of a bfloat16 datapath: L = ceil(log2(count)),
// sums by max(0, bw + L - 32), sums of squares by max(0, 2 bw + L - 32).
struct SumShifts {
  int sums = 0;
  int squares = 0;
};
BRELAN_EXPORT SumShifts sum_shifts(int bit_width, std::int64_t count);

}  // namespace wesk::cpu
