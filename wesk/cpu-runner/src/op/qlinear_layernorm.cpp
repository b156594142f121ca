/*
 * Normalizes each row over its last dimension, either with bfloat16 rounding after each element
 * step or in plain single precision. The constructor reduces the shape to a row count and a
 * channel count and prepares scales and activation; read() binds the buffers, and calculate()
 * picks one of the two paths. Both paths sum a row in 64-bit integers first, then scale and shift
 * its elements, and both end in store(), which applies the activation limits and the output range.
 */
#include "op/qlinear_layernorm.h"

#include <cmath>
#include <limits>
#include <string>
#include <type_traits>

#include "bf16_math.h"
#include "cpu_helper.h"

namespace wesk::cpu {

template <typename T>
QLNormalization<T>::QLNormalization(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                                    CPUTensorBuffer* output)
    : CPUOPBase(subgraph, op, std::move(inputs), output) {
  const int type = read_norm_nonlinear(op, true, [](const std::string& text) {
    return "not support nonlinear type is " + text;
  });
  quant_ = read_norm_quant(op);
  // The SILU helpers yield v + v tanh(v / 2), which is twice v sigmoid(v); the halved scale
  // cancels that factor of two. activation_ is still built from the unhalved scale.
  y_scale_ = type == kNormSilu ? round_to_bf16(quant_.y_scale * 0.5f) : quant_.y_scale;
  activation_ = quant_activation(type, quant_.y_scale, quant_.y_zero_point);
  eps_ = required_eps(op);
  // The call only limits the rank to 4, so the next check is what turns away ranks below 3.
  input_shape_ = input_shape_at_most(op, "input", 0, 4);
  if (input_shape_.size() != 3 && input_shape_.size() != 4) check_failed("false", "Input Dim Size Error.");
  rows_ = 1;
  // All leading dimensions collapse into rows: a shape of [2, 3, 4, 8] gives 24 rows of 8
  // channels.
  for (std::size_t i = 0; i + 1 < input_shape_.size(); ++i) rows_ *= input_shape_[i];
  channels_ = input_shape_.back();
  // Both paths divide by the channel count, so zero must be stopped here.
  if (channels_ < 1) check_failed("input_shape_.back() >= 1", ", " + std::to_string(channels_) + " < 1");
}

// Must run before calculate(), which uses the bound pointers without binding them itself.
template <typename T>
void QLNormalization<T>::read() {
  data_.bind(inputs_, output_, rows_ * channels_, channels_);
}

template <typename T>
void QLNormalization<T>::calculate() {
  if (get_attr_or_default<bool>(tarq_op_, "enable_float_ln", false))
    layernorm_float();
  else
    layernorm_bf16();
}

template <typename T>
T QLNormalization<T>::store(float v) const {
  return static_cast<T>(activation_.requantized(v, quant_.y_zero_point, data_min_, data_max_));
}

template <typename T>
void QLNormalization<T>::layernorm_bf16() {
  const NormQuant& qp = quant_;
  const float eps_q = round_to_bf16(eps_ / qp.x_scale / qp.x_scale);
  const float inv_c = 1.0f / static_cast<float>(channels_);
  // Folds the division by C together with the factor 256 lost in the 8-bit shift of the squares.
  // With 64 channels g is 4: a sum of squares of 6400 shifts to 25, and 25 * 4 = 100 = 6400 / 64.
  const float g = static_cast<float>(256.0 / static_cast<double>(channels_));
  const float ys = round_to_bf16(y_scale_);
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  for (std::int64_t r = 0; r < rows_; ++r) {
    const T* in = data_.in + r * channels_;
    std::int64_t s1 = 0;
    std::int64_t s2 = 0;
    channel_sums(in, channels_, 1, 0, qp.x_zero_point, s1, s2);
    // Two versions of the mean are needed: the variance uses the single-precision one, while the
    // elements are centred with the bfloat16 one.
    const float mean = static_cast<float>(s1) * inv_c;
    const float mean_b = round_to_bf16(mean);
    const std::int32_t q = shift_round_clamp(s2, 8, kMax, kMin);
    // The rounded sum of squares can fall below the squared mean (a single channel, small
    // codes): such a variance is taken as eps, so that its inverse root stays a number.
    // An eps of 0 (or one that rounds to 0 in bf16) would leave 0 and an infinite root,
    // whose product with a normalized 0 is NaN: the smallest normal float (2^-126, root
    // 2^63, both bf16 values) stands in. Only a variance that is not positive is replaced,
    // so every result that had a finite root stays as it was.
    float var = static_cast<float>(q) * g - mean * mean + eps_q;
    if (var < eps_q) var = eps_q;
    // The negated comparison also catches NaN, which a plain var <= 0 test would let through.
    if (!(var > 0.0f)) var = std::numeric_limits<float>::min();
    const float rstd = round_to_bf16(static_cast<float>(std::pow(static_cast<double>(var), -0.5)));
    for (int k = 0; k < channels_; ++k) {
      const float wk = round_to_bf16(diff_f(data_.weights[k], qp.w_zero_point) / qp.w_scale);
      const float bk = round_to_bf16(diff_f(data_.bias[k], qp.b_zero_point) / qp.b_scale);
      const float xk = round_to_bf16(diff_f(in[k], qp.x_zero_point));
      // Each step is rounded on its own, so merging or reordering these operations changes the
      // result bits.
      const float t1 = round_to_bf16(xk - mean_b);
      const float t2 = round_to_bf16(t1 * rstd);
      const float t3 = round_to_bf16(t2 * wk);
      float t4 = round_to_bf16(t3 + bk);
      if (activation_.type == kNormSilu) t4 = round_to_bf16(silu_bf16(t4));
      data_.put(r * channels_ + k, store(round_to_bf16(ys * t4)));
    }
  }
}

template <typename T>
void QLNormalization<T>::layernorm_float() {
  const NormQuant& qp = quant_;
  const float eps_f = eps_ / (qp.x_scale * qp.x_scale);
  const float inv_c = 1.0f / static_cast<float>(channels_);
  for (std::int64_t r = 0; r < rows_; ++r) {
    const T* in = data_.in + r * channels_;
    std::int64_t s1 = 0;
    std::int64_t s2 = 0;
    // The zero point passed is 0, so the sums are over raw codes. It cancels later, because x and
    // the mean carry the same offset: codes 10 and 14 have mean 12 and differences -2 and 2
    // whatever the zero point is.
    channel_sums(in, channels_, 1, 0, 0, s1, s2);
    const float mean = static_cast<float>(s1) * inv_c;
    const float var = static_cast<float>(s2) * inv_c - mean * mean + eps_f;
    const float std_dev = std::sqrt(var);
    for (int k = 0; k < channels_; ++k) {
      const float x = static_cast<float>(in[k]);
      float v = ((x - mean) / std_dev) * (diff_f(data_.weights[k], qp.w_zero_point) / qp.w_scale) +
                diff_f(data_.bias[k], qp.b_zero_point) / qp.b_scale;
      if (activation_.type == kNormSilu) v = silu_float(v);
      // y_scale_ already holds the halved value for SILU, so both activations share this line.
      data_.put(r * channels_ + k, store(v * y_scale_));
    }
  }
}

template class QLNormalization<int>;
template class QLNormalization<float>;
template class QLNormalization<double>;

}  // namespace wesk::cpu
