/*
 * Normalizes each channel of an NHWC image in float, and holds the setup the other instance norms
 * inherit. The base constructor reads eps and the shape, and `read` binds the buffers into
 * `data_`, which has to happen before `calculate`. Channels are then handled independently, each
 * with its own mean, variance, scale and shift.
 */
#include "op/instancenorm.h"

#include <cmath>
#include <type_traits>

#include "cpu_util.h"

namespace wesk::cpu {

int instancenorm_nonlinear(const tarq::Op* op) {
  return read_norm_nonlinear(op, false, [op](const std::string& text) {
    return " instancenorm nonlinear attr only support NONE/RELU/RELU6. But the " + op->get_name() +
           " nonlinear type is " + text;
  });
}

template <typename T>
InstanceNormBase<T>::InstanceNormBase(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                                      CPUTensorBuffer* output)
    : CPUOPBase(subgraph, op, std::move(inputs), output) {
  eps_ = required_eps(op);
  input_shape_ = nhwc_image_shape(op);
}

template <typename T>
void InstanceNormBase<T>::read() {
  // `pixels()` is 64-bit, so the element count is multiplied in 64 bits too.
  data_.bind(inputs_, output_, pixels() * channels(), channels());
}

template <typename T>
InstanceNorm<T>::InstanceNorm(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                              CPUTensorBuffer* output)
    : InstanceNormBase<T>(subgraph, op, std::move(inputs), output) {}

template <typename T>
void InstanceNorm<T>::calculate() {
  for (int c = 0; c < this->channels(); ++c) calculate_channel(c);
}

// Makes three passes over the channel: the sum for the mean, the squared deviations from that
// mean, then the output. Elements of one channel lie `channels()` apart, hence the index through
// `at`.
template <typename T>
void InstanceNorm<T>::calculate_channel(int c) {
  const NormData<T>& d = this->data_;
  const std::int64_t n = this->pixels();
  const T gamma = d.weights[c];
  const T beta = d.bias[c];
  float sum = 0.0f;
  for (std::int64_t p = 0; p < n; ++p) {
    const T x = d.in[this->at(p, c)];
    if constexpr (std::is_same_v<T, double>)
      sum = static_cast<float>(static_cast<double>(sum) + x);
    else
      sum = sum + static_cast<float>(x);
  }
  const float mean = sum / static_cast<float>(this->height() * this->width());
  float acc = 0.0f;
  for (std::int64_t p = 0; p < n; ++p) {
    const T x = d.in[this->at(p, c)];
    if constexpr (std::is_same_v<T, double>) {
      const double dev = x - static_cast<double>(mean);
      acc = static_cast<float>(static_cast<double>(acc) + dev * dev);
    } else {
      const float dev = static_cast<float>(x) - mean;
      acc = acc + dev * dev;
    }
  }
  // Dividing by height and then width rounds twice, so merging the divisions could change the last
  // bits. A constant channel whose mean is exact has acc = 0, and eps alone then keeps the square
  // root from being zero.
  const float var = acc / static_cast<float>(this->height()) / static_cast<float>(this->width()) + this->eps_;
  const float inv_std = 1.0f / std::sqrt(var);
  // (x - mean) * inv_std * gamma + beta is folded into x * scale + shift. For pixels 1 and 3 with
  // gamma 2, beta 5 and a negligible eps, the mean is 2, scale 2 and shift 5 - 4 = 1, giving 3 and
  // 7.
  float scale;
  float shift;
  // The double instance keeps gamma and beta in double until the final cast, but scale * mean is a
  // float product in both branches.
  if constexpr (std::is_same_v<T, double>) {
    scale = static_cast<float>(static_cast<double>(inv_std) * gamma);
    shift = static_cast<float>(beta - static_cast<double>(scale * mean));
  } else {
    scale = inv_std * static_cast<float>(gamma);
    shift = static_cast<float>(static_cast<double>(beta) - static_cast<double>(scale * mean));
  }
  for (std::int64_t p = 0; p < n; ++p) {
    const std::int64_t i = this->at(p, c);
    const T x = d.in[i];
    // The int result is cut toward zero, not rounded to nearest: -2.7 is stored as -2.
    if constexpr (std::is_same_v<T, int>)
      d.put(i, trunc_to_int32(static_cast<float>(x) * scale + shift));
    else if constexpr (std::is_same_v<T, float>)
      d.put(i, x * scale + shift);
    else
      d.put(i, static_cast<double>(scale) * x + static_cast<double>(shift));
  }
}

template class InstanceNormBase<int>;
template class InstanceNormBase<float>;
template class InstanceNormBase<double>;
template class InstanceNorm<int>;
template class InstanceNorm<float>;
template class InstanceNorm<double>;

}  // namespace wesk::cpu
