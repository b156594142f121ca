/*
 * Normalizes a quantized image by channel groups, applies weight, bias and an optional activation,
 * and requantizes the result. The constructor checks the group count and prepares eps_ and
 * y_scale_; read() binds the buffers and has to run before calculate(), which does not call it.
 * Each run takes a float or a bfloat16 path of two passes, the first filling mean_ and var_ and
 * the second reading them, so their order is fixed. Both paths start from the same integer channel
 * sums and end in store().
 */
#include "op/qlinear_groupnorm.h"

#include <cmath>
#include <limits>
#include <string>

#include "bf16_math.h"
#include "cpu_helper.h"

namespace wesk::cpu {

// The qualified name reaches the namespace function; a plain invsqrt(x) would find this member and
// call itself. The same holds for the wrappers below.
float Normalization::invsqrt(float x) { return ::wesk::cpu::invsqrt(x); }
float Normalization::round_to_bf16(float v) { return ::wesk::cpu::round_to_bf16(v); }
float Normalization::bf16x3_fms(float a, float b, float c) { return ::wesk::cpu::bf16x3_fms(a, b, c); }

template <typename T>
float QGroupNorm<T>::tanh_pwl(float x) {
  return ::wesk::cpu::tanh_pwl(x);
}

template <typename T>
QGroupNorm<T>::QGroupNorm(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                          CPUTensorBuffer* output)
    : Normalization(subgraph, op, std::move(inputs), output) {
  input_bit_width_ = quantized_norm_input_bit_width(op);
  const float eps = required_eps(op);
  const int num_groups = get_op_attr<int>(op, "num_groups");
  quant_ = read_norm_quant(op);
  input_shape_ = nhwc_image_shape(op);
  if (num_groups < 1) check_failed("num_groups >= 1", ", " + std::to_string(num_groups) + " < 1");
  // With at least one channel this also rejects more groups than channels (4 % 8 = 4), so
  // group_size_ is at least 1 and the loops over g0 advance.
  if (channels() % num_groups != 0)
    check_failed("input_shape[3] % num_groups == 0",
                 ", " + std::to_string(channels()) + " % " + std::to_string(num_groups) + " != 0");
  group_size_ = channels() / num_groups;
  // The statistics stay in input codes, so eps is divided by x_scale squared to match their
  // variance: eps 0.001 with x_scale 0.1 becomes about 0.1. The float path uses this rounded value
  // too.
  eps_ = round_to_bf16(eps / quant_.x_scale / quant_.x_scale);
  const int type = read_norm_nonlinear(op, true, [](const std::string& text) {
    return "groupnorm nonlinear attr only support NONE/RELU/RELU6/SILU, not " + text;
  });
  // SILU is v * sigmoid(v) = (v + v * tanh(v / 2)) / 2. The activation step computes the sum in
  // brackets, and the halving is moved into the scale.
  y_scale_ = type == kNormSilu ? round_to_bf16(quant_.y_scale * 0.5f) : quant_.y_scale;
  activation_ = quant_activation(type, quant_.y_scale, quant_.y_zero_point);
}

template <typename T>
void QGroupNorm<T>::read() {
  data_.bind(inputs_, output_, pixels() * channels(), channels());
}

template <typename T>
void QGroupNorm<T>::calculate() {
  if (get_attr_or_default<bool>(tarq_op_, "enable_float_gn", false)) {
    mean_var_float();
    normalize_float();
  } else {
    mean_var_bf16();
    normalize_bf16();
  }
}

template <typename T>
void QGroupNorm<T>::channel_sums_all(std::vector<std::int64_t>& s1, std::vector<std::int64_t>& s2) const {
  s1.assign(channels(), 0);
  s2.assign(channels(), 0);
  for (int c = 0; c < channels(); ++c) channel_sums(data_.in, pixels(), channels(), c, quant_.x_zero_point, s1[c], s2[c]);
}

template <typename T>
T QGroupNorm<T>::store(float q) const {
  return static_cast<T>(activation_.requantized(q, quant_.y_zero_point, data_min_, data_max_));
}

template <typename T>
void QGroupNorm<T>::mean_var_float() {
  // The values are appended below, so without clearing, a second run would leave the first run's
  // statistics in front.
  mean_.clear();
  var_.clear();
  std::vector<std::int64_t> s1, s2;
  channel_sums_all(s1, s2);
  const float inv_n = 1.0f / static_cast<float>(group_size_ * pixels());
  for (int g0 = 0; g0 < channels(); g0 += group_size_) {
    std::int64_t g1 = 0;
    std::int64_t g2 = 0;
    for (int c = g0; c < g0 + group_size_; ++c) {
      // The group is summed in integers and converted to float once, unlike in mean_var_bf16().
      g1 = wrap_add(g1, s1[c]);
      g2 = wrap_add(g2, s2[c]);
    }
    const float mean = static_cast<float>(g1) * inv_n;
    // Differences 1 and 3 give sums 4 and 10, so mean is 2 and the variance 10 / 2 - 4 = 1.
    const float var = static_cast<float>(g2) * inv_n - mean * mean;
    // The group's value is repeated for each of its channels, so the second pass can index by
    // channel alone.
    mean_.insert(mean_.end(), group_size_, mean);
    var_.insert(var_.end(), group_size_, var);
  }
}

template <typename T>
void QGroupNorm<T>::normalize_float() {
  const NormQuant& qp = quant_;
  for (int c = 0; c < channels(); ++c) {
    const float r = 1.0f / std::sqrt(var_[c] + eps_);
    // Scaling the mean once per channel leaves d * r - m per pixel: for r = 0.5 and mean 2, d = 6
    // gives 3 - 1 = 2.
    const float m = r * mean_[c];
    const float gamma = diff_f(data_.weights[c], qp.w_zero_point) / qp.w_scale;
    const float beta = diff_f(data_.bias[c], qp.b_zero_point) / qp.b_scale;
    for (std::int64_t p = 0; p < pixels(); ++p) {
      const std::int64_t i = p * channels() + c;
      float v = diff_f(data_.in[i], qp.x_zero_point) * r - m;
      v = gamma * v + beta;
      if (activation_.type == kNormSilu) v = silu_float(v);
      data_.put(i, store(v * y_scale_));
    }
  }
}

template <typename T>
void QGroupNorm<T>::mean_var_bf16() {
  mean_.clear();
  var_.clear();
  std::vector<std::int64_t> s1, s2;
  channel_sums_all(s1, s2);
  const SumShifts shifts = sum_shifts(input_bit_width_, pixels());
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  const double n = static_cast<double>(group_size_ * pixels());
  // The power of two undoes the shift applied to the sums: with shift 3, a sum of 800 is added as
  // 100 and multiplied by 8 / n.
  const float k1 = static_cast<float>(std::pow(2.0, shifts.sums) / n);
  const float k2 = static_cast<float>(std::pow(2.0, shifts.squares) / n);
  for (int g0 = 0; g0 < channels(); g0 += group_size_) {
    float f1 = 0.0f;
    float f2 = 0.0f;
    for (int c = g0; c < g0 + group_size_; ++c) {
      // Each channel is shifted and limited to 32 bits before the float addition, so channel order
      // can affect rounding.
      f1 = f1 + static_cast<float>(shift_round_clamp(s1[c], shifts.sums, kMax, kMin));
      f2 = f2 + static_cast<float>(shift_round_clamp(s2[c], shifts.squares, kMax, kMin));
    }
    const float mean = round_to_bf16(k1 * f1);
    const float var = bf16x3_fms(mean, mean, k2 * f2);
    mean_.insert(mean_.end(), group_size_, mean);
    var_.insert(var_.end(), group_size_, var);
  }
}

template <typename T>
void QGroupNorm<T>::normalize_bf16() {
  const NormQuant& qp = quant_;
  const float y_scale = round_to_bf16(y_scale_);
  for (int c = 0; c < channels(); ++c) {
    const float gamma = round_to_bf16(diff_f(data_.weights[c], qp.w_zero_point) / qp.w_scale);
    const float beta = round_to_bf16(diff_f(data_.bias[c], qp.b_zero_point) / qp.b_scale);
    const float r = round_to_bf16(invsqrt(round_to_bf16(eps_) + var_[c]));
    const float scale = round_to_bf16(r * gamma);
    // Weight, bias and mean fold into one line per channel. With r = 0.5, gamma = 4, beta = 1 and
    // mean = 2, scale is 2 and offset -3, so d = 6 gives 9, as does 4 * (6 - 2) * 0.5 + 1.
    const float offset = round_to_bf16(beta - round_to_bf16(mean_[c] * scale));
    for (std::int64_t p = 0; p < pixels(); ++p) {
      const std::int64_t i = p * channels() + c;
      const float xd = round_to_bf16(diff_f(data_.in[i], qp.x_zero_point));
      // The function subtracts the product from its third argument, so negating xd yields scale *
      // xd + offset.
      float y = bf16x3_fms(scale, -xd, offset);
      if (activation_.type == kNormSilu) y = silu_bf16(y);
      // The roundings before and after the product are part of the result; merging them can change
      // the stored code.
      data_.put(i, store(round_to_bf16(round_to_bf16(y) * y_scale)));
    }
  }
}

// The header declares these three instantiations extern, so a further element type needs a line in
// both places.
template class QGroupNorm<int>;
template class QGroupNorm<float>;
template class QGroupNorm<double>;

}  // namespace wesk::cpu
