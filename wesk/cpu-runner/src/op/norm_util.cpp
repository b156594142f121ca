/*
 * Reads and checks the shape, attributes and quantization parameters of the normalization kernels,
 * and does their scalar output arithmetic. The activation builders turn real 0 and 6 into output
 * codes once; requantized then rounds and clamps each value before applying those bounds. The
 * helpers keep no state, so they depend on each other only through the values passed in.
 */
#include "op/norm_util.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "bf16_math.h"
#include "cpu_helper.h"

namespace wesk::cpu {

namespace {

constexpr std::int64_t kInt32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();

// A code bound held in 64 bits, saturating at the int32 range (the output range clamps
// anyway), NaN giving 0.
std::int64_t code_bound(double value) {
  return round_even_clamp(value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
}

}  // namespace

std::vector<int> nhwc_image_shape(const tarq::Op* op) {
  std::vector<int> shape = input_shape_at_most(op, "input", 0, 4);
  if (shape.size() != 4) check_failed("input_shape.size() == 4", "input shape must be NHWC");
  if (shape[0] != 1) check_failed("input_shape[0] == 1", "");
  // The statistics divide by H * W and take its logarithm.
  if (shape[1] < 1 || shape[2] < 1 || shape[3] < 1)
    check_failed("input_shape[1] >= 1 && input_shape[2] >= 1 && input_shape[3] >= 1",
                 ", " + std::to_string(shape[1]) + " x " + std::to_string(shape[2]) + " x " +
                     std::to_string(shape[3]));
  return shape;
}

int quantized_norm_input_bit_width(const tarq::Op* op) {
  const tarq::Tensor* tensor = find_input_tensor(op, "input");
  if (tensor == nullptr) check_failed("tarq_tensor_i != nullptr", "");
  const int bit_width = tensor->get_data_type().bit_width;
  if (bit_width == 32) check_failed("input_bit_width_ != 32", "");
  return bit_width;
}

float required_eps(const tarq::Op* op) {
  if (!op->has_attr("eps")) check_failed("tarq_op_->has_attr(\"eps\")", "attr `eps` is required");
  return get_op_attr<float>(op, "eps");
}

int read_norm_nonlinear(const tarq::Op* op, bool allow_silu,
                        const std::function<std::string(const std::string&)>& detail) {
  if (!op->has_attr("nonlinear")) return kNormNone;
  const std::string text = get_op_attr<std::string>(op, "nonlinear");
  if (text == "NONE") return kNormNone;
  if (text == "RELU") return kNormRelu;
  if (text == "RELU6") return kNormRelu6;
  if (allow_silu && text == "SILU") return kNormSilu;
  // Reached for "SILU" too when allow_silu is false; no return follows, so this relies on
  // check_failed never coming back.
  check_failed("false", detail(text));
}

NormQuant read_norm_quant(const tarq::Op* op) {
  NormQuant q;
  q.x_zero_point = get_op_list_attr<int>(op, "x_zero_point", 1)[0];
  q.y_zero_point = get_op_list_attr<int>(op, "y_zero_point", 1)[0];
  q.w_zero_point = get_op_list_attr<int>(op, "w_zero_point", 1)[0];
  q.b_zero_point = get_op_list_attr<int>(op, "b_zero_point", 1)[0];
  q.x_scale = get_op_list_attr<float>(op, "x_scale", 1)[0];
  q.y_scale = get_op_list_attr<float>(op, "y_scale", 1)[0];
  q.w_scale = get_op_list_attr<float>(op, "w_scale", 1)[0];
  q.b_scale = get_op_list_attr<float>(op, "b_scale", 1)[0];
  return q;
}

NormActivation quant_activation(int type, float y_scale, int y_zero_point) {
  // With y_scale 10 and zero point -3 the floor is -3 and the cap 60 - 3 = 57. The addition is
  // done in 64 bits because the bound may already sit at an int32 limit.
  return {type, y_zero_point, code_bound(6.0 * static_cast<double>(y_scale)) + y_zero_point};
}

// A fix_point of 4 gives a cap of 96; a negative one scales down, so -2 gives 1.5, rounded to the
// even code 2.
NormActivation fix_activation(int type, int fix_point) { return {type, 0, code_bound(std::ldexp(6.0, fix_point))}; }

std::int32_t requantize(double value, int zero_point, std::int32_t min, std::int32_t max) {
  // Shifting the bounds before rounding keeps the final sum in range: with zero point 10 and
  // [-128, 127], a value of 130.6 stops at 117 and becomes 127.
  const std::int64_t lo = std::max<std::int64_t>(static_cast<std::int64_t>(min) - zero_point, kInt32Min);
  const std::int64_t hi = std::min<std::int64_t>(static_cast<std::int64_t>(max) - zero_point, kInt32Max);
  // An extreme zero point can leave no int32 value that reaches the range. With zero point
  // -2147483648 and [0, 255], lo is 2147483648 and hi 2147483647; every sum would fall below the
  // range, so min is the nearest code.
  if (lo > hi) return zero_point < 0 ? min : max;
  const std::int64_t r = static_cast<std::int64_t>(
                             round_even_clamp(value, static_cast<std::int32_t>(lo), static_cast<std::int32_t>(hi))) +
                         zero_point;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(r, kInt32Min, kInt32Max));
}

std::int32_t NormActivation::requantized(double value, int zero_point, std::int32_t min, std::int32_t max) const {
  return apply(requantize(value, zero_point, min, max));
}

float silu_bf16(float v) {
  const float t = tanh_pwl(round_to_bf16(v * 0.5f));
  // Negating t turns the multiply-subtract into the needed sum, v - (-t) v = v + v t.
  return bf16x3_fms(v, -t, v);
}

float silu_float(float v) { return (tanh_pwl(v * 0.5f) + 1.0f) * v; }

SumShifts sum_shifts(int bit_width, std::int64_t count) {
  // The count must be at least 1, since the logarithm of 0 has no int value. For 50176 positions l
  // is 16, so 16-bit data needs no shift for sums and 32 + 16 - 32 = 16 for squares.
  const int l = static_cast<int>(std::ceil(std::log2(static_cast<double>(count))));
  SumShifts s;
  s.sums = std::max(0, bit_width + l - 32);
  s.squares = std::max(0, 2 * bit_width + l - 32);
  return s;
}

}  // namespace wesk::cpu
