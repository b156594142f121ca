#pragma once

// QlinearPool<T>, the kernel of "qlinear-pool": max or average pooling ("type" "MAX" /
// "AVG") of quantized maps, every result then requantized by the op's integer constants:
// y = clamp(round_half_even(c0_int * x / 2^shift_c0 + c1_int / 2^shift_c1)), the offset
// first brought to the scale 2^-shift_c0. The window sums are not divided: the multiplier
// and its shift carry any division. The shifts lie in 0 .. 63 (fatal otherwise); the
// offset, the accumulator and the rounded value are 64-bit and saturate, and the value is
// clamped to the output range before it is narrowed.

#include <cstdint>

#include "op/avg_pool.h"
#include "op/max_pool.h"

namespace wesk::cpu {

// The requantization of one pooled value, the accumulator given in 64 bits.
BRELAN_EXPORT std::int32_t qlinear_pool_requantize(std::int64_t accumulator, std::int32_t shift_c0,
                                                   std::int32_t min, std::int32_t max);
// c1_int brought from 2^-shift_c1 to 2^-shift_c0 (saturating left, flooring right).
BRELAN_EXPORT std::int64_t qlinear_pool_offset(std::int32_t c1_int, std::int32_t shift_c0, std::int32_t shift_c1);

template <typename T>
class BRELAN_EXPORT QlinearPool : public AvgPool<T>, public MaxPool<T> {
 public:
  QlinearPool(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);

  void calculate() override;

 protected:
  void avg_pool_qdq();

  std::int32_t c0_int_ = 0;
  std::int32_t c1_int_ = 0;
  std::int32_t shift_c0_ = 0;
  std::int32_t shift_c1_ = 0;
};

extern template class QlinearPool<int>;
extern template class QlinearPool<float>;
extern template class QlinearPool<double>;

}  // namespace wesk::cpu
