/*
 * Supplies the two per-channel steps of a quantized instance normalization: one turns integer
 * channel sums into bfloat16 means and variances, the other applies them together with weights and
 * bias and requantizes each result. The second step indexes the vectors the first one fills, so
 * the statistics must be computed before normalizing. The constructor gathers the quantization
 * constants both steps share.
 */
#include "op/qlinear_instancenorm.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "cpu_helper.h"

namespace wesk::cpu {

template <typename T>
QinstanceNorm<T>::QinstanceNorm(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                                CPUTensorBuffer* output)
    : InstanceNormBf16Base<T>(subgraph, op, std::move(inputs), output) {
  input_bit_width_ = quantized_norm_input_bit_width(op);
  // Has to precede the next two statements, which take the input scale and the output scale and
  // zero point from quant_.
  quant_ = read_norm_quant(op);
  this->eps_ = this->eps_ / quant_.x_scale / quant_.x_scale;
  this->activation_ = quant_activation(instancenorm_nonlinear(op), quant_.y_scale, quant_.y_zero_point);
}

template <typename T>
void QinstanceNorm<T>::compute_mean_var() {
  // The loop appends, so without clearing a second run would leave the first run's statistics at
  // index c.
  this->means_.clear();
  this->vars_.clear();
  const std::int64_t n = this->pixels();
  const SumShifts shifts = sum_shifts(input_bit_width_, n);
  // One factor undoes the shift and divides by the pixel count. With a shift of 4 and n = 64, ks
  // is 16 / 64 = 0.25, so a sum of 1600 is stored as 100 and gives a mean of 25.
  const float ks = static_cast<float>(std::pow(2.0, shifts.sums) / static_cast<double>(n));
  const float kq = static_cast<float>(std::pow(2.0, shifts.squares) / static_cast<double>(n));
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  for (int c = 0; c < this->channels(); ++c) {
    std::int64_t s = 0;
    std::int64_t q = 0;
    channel_sums(this->data_.in, n, this->channels(), c, quant_.x_zero_point, s, q);
    const std::int32_t s32 = shift_round_clamp(s, shifts.sums, kMax, kMin);
    const std::int32_t q32 = shift_round_clamp(q, shifts.squares, kMax, kMin);
    const float mean = round_to_bf16(static_cast<float>(s32) * ks);
    this->means_.push_back(mean);
    this->vars_.push_back(bf16x3_fms(mean, mean, static_cast<float>(q32) * kq));
  }
}

template <typename T>
void QinstanceNorm<T>::normalize() {
  const NormData<T>& d = this->data_;
  const NormQuant& qp = quant_;
  const float y_scale = round_to_bf16(qp.y_scale);
  for (int c = 0; c < this->channels(); ++c) {
    const float g = round_to_bf16(diff_f(d.weights[c], qp.w_zero_point) / qp.w_scale);
    const float bb = round_to_bf16(diff_f(d.bias[c], qp.b_zero_point) / qp.b_scale);
    // The two callbacks keep quantization out of the channel step: the first feeds it zero-point
    // differences, the second receives each result with its flat output index.
    instancenorm_bf16_channel(
        d.in, this->pixels(), this->channels(), c, g, bb, this->means_[c], this->vars_[c], this->eps_,
        [&qp](T x) { return diff_f(x, qp.x_zero_point); },
        [&](std::int64_t i, float y) {
          const float z = round_to_bf16(y_scale * y);
          const std::int32_t v = this->activation_.requantized(z, qp.y_zero_point, this->data_min_, this->data_max_);
          d.put(i, static_cast<T>(v));
        });
  }
}

template class QinstanceNorm<int>;
template class QinstanceNorm<float>;
template class QinstanceNorm<double>;

}  // namespace wesk::cpu
