#include "op/pool_fix.h"

#include <cmath>
#include <type_traits>

namespace wesk::cpu {

ReciprocalMultiplier reciprocal_multiplier(std::int64_t n) {
  ReciprocalMultiplier best_pair;
  if (n < 1) return best_pair;
  const double nd = static_cast<double>(n);
  const double L = std::ceil(std::log2(128.0 * nd));
  float best = 1.0f;
  const double inv = static_cast<double>(1.0f / static_cast<float>(n));
  for (int s = 0; s < L; ++s) {
    const double scale = std::ldexp(1.0, s);
    const double r = std::round(scale / nd);
    const double e = std::fabs(r / scale - inv);
    if (e < static_cast<double>(best)) {
      best = static_cast<float>(e);
      best_pair.d = static_cast<std::int64_t>(r);
      best_pair.c = s;
    }
  }
  return best_pair;
}

float avg_pool_factor(const std::vector<int>& kernel) {
  check_list_size(kernel, 2, "kernel");
  const int k0 = kernel[0], k1 = kernel[1];
  ReciprocalMultiplier m;
  if (k0 == k1 && k0 == 3) m = {7, 6};
  else if (k0 == k1 && k0 == 5) m = {10, 8};
  else if (k0 == k1 && k0 == 6) m = {7, 8};
  else if (k0 == k1 && k0 == 7) m = {21, 10};
  else if (k0 == k1 && k0 == 14) m = {21, 12};
  else m = reciprocal_multiplier(static_cast<std::int64_t>(k0) * k1);
  return static_cast<float>(static_cast<double>(static_cast<float>(m.d)) / std::ldexp(1.0, m.c));
}

template <typename T>
PoolFix<T>::PoolFix(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output)
    : PoolBase<T>(subgraph, op, inputs, output),
      AvgPool<T>(subgraph, op, inputs, output),
      MaxPool<T>(subgraph, op, inputs, output) {
  this->pool_type_ = pool_type_attr(op);
  // The base has checked that the input tensor exists.
  fp_input_ = find_input_tensor(op, "input", 0)->template get_attr<int>("fix_point");
  fp_output_ = op->get_output_tensor()->template get_attr<int>("fix_point");
  // Fix points far apart only make the scale 0 or infinite, never overflow the shift.
  shift_ = saturate_int32(static_cast<std::int64_t>(fp_output_) - fp_input_);
  scale_ = static_cast<float>(std::ldexp(1.0, shift_));
}

template <typename T>
void PoolFix<T>::calculate() {
  if (this->pool_type_ != 0) {
    this->avg_pool();
    avg_pool_fix();
  } else {
    this->max_pool();
    max_pool_fix();
  }
}

template <typename T>
void PoolFix<T>::avg_pool_fix() {
  const float a = avg_pool_factor({this->geo_.kernel.h, this->geo_.kernel.w});
  T* out = this->output_data_;
  pool_element_split(this->geo_, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t e = begin; e < end; ++e) {
      if constexpr (std::is_same_v<T, int>) {
        const double x = static_cast<double>((a * static_cast<float>(out[e])) * scale_);
        out[e] = round_clamp(this->round_mode_, x, this->data_min_, this->data_max_);
      } else {
        out[e] = static_cast<T>((a * static_cast<float>(out[e])) * scale_);
      }
    }
  });
}

template <typename T>
void PoolFix<T>::max_pool_fix() {
  T* out = this->output_data_;
  pool_element_split(this->geo_, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t e = begin; e < end; ++e) {
      if constexpr (std::is_same_v<T, int>)
        out[e] = round_clamp(this->round_mode_, static_cast<double>(static_cast<float>(out[e]) * scale_),
                             this->data_min_, this->data_max_);
      else if constexpr (std::is_same_v<T, float>)
        out[e] = scale_ * out[e];
      else
        out[e] = static_cast<double>(scale_) * out[e];
    }
  });
}

template class PoolFix<int>;
template class PoolFix<float>;
template class PoolFix<double>;

}  // namespace wesk::cpu
