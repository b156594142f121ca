#pragma once

// The quantized reductions "qlinear-reduction-max", "-mean", "-min" and "-sum": the plain
// reduction of the same kind (a sum pass for the mean, whose division by N lies in the
// scale), then every element requantized y = clamp(round_half_up(x * s + o)) with s and o
// held as multiplier * 2^-shift. The float instance (FLOAT32 and BFLOAT16 outputs) does no
// requantization: max and min stay plain, the sum rounds every block's sums to bfloat16,
// the mean multiplies the sums by the exact 1 / N.
//
// Construction is fatal for empty scale or zero-point lists, an x_scale of 0, a scale shift
// above 63 and an offset that its alignment to the scale's shift would take beyond 64 bits.
// A zero offset enters as 0. FLOAT64 outputs clamp to the 32-bit range.

#include <cstdint>

#include "op/reduce_base.h"

namespace wesk::cpu {

// Exported with the kernels: clang gives a template instance the visibility of its
// arguments, so a hidden enum would hide QReduceOf's type information from the tests.
enum class BRELAN_EXPORT QReduceKind { Max, Min, Sum, Mean };

// The requantization constants of one op.
struct QReduceConstants {
  std::int32_t scale_multiplier = 0;
  std::int32_t offset_multiplier = 0;
  std::int8_t scale_shift = 0;
  std::int8_t offset_shift = 0;
  // The offset in units of 2^-scale_shift.
  std::int64_t offset = 0;
};

// From "x_zero_point", "y_zero_point", "x_scale" and "y_scale" (first entries) and the
// reduced element count n (used by the sum and the mean).
BRELAN_EXPORT QReduceConstants qreduce_constants(const tarq::Op* op, QReduceKind kind, std::uint32_t n);

// The requantized value of one accumulator x.
BRELAN_EXPORT std::int64_t qreduce_requantize(const QReduceConstants& c, std::int64_t x, std::int32_t min,
                                              std::int32_t max);

template <template <typename> class Base, QReduceKind Kind, typename T>
class BRELAN_EXPORT QReduceOf : public Base<T> {
 public:
  QReduceOf(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);

  void reduce() override;

  std::int32_t scale_multiplier() const { return scale_multiplier_; }
  std::int32_t offset_multiplier() const { return offset_multiplier_; }
  int scale_shift() const { return scale_shift_; }
  int offset_shift() const { return offset_shift_; }
  std::int64_t aligned_offset() const { return offset_; }

 protected:
  std::int32_t scale_multiplier_ = 0;
  std::int32_t offset_multiplier_ = 0;
  std::int8_t scale_shift_ = 0;
  std::int8_t offset_shift_ = 0;

 private:
  std::int64_t offset_ = 0;
};

template <typename T>
using QReduceMax = QReduceOf<ReduceMax, QReduceKind::Max, T>;
template <typename T>
using QReduceMin = QReduceOf<ReduceMin, QReduceKind::Min, T>;
template <typename T>
using QReduceSum = QReduceOf<ReduceSum, QReduceKind::Sum, T>;
template <typename T>
using QReduceMean = QReduceOf<ReduceMean, QReduceKind::Mean, T>;

extern template class QReduceOf<ReduceMax, QReduceKind::Max, int>;
extern template class QReduceOf<ReduceMax, QReduceKind::Max, float>;
extern template class QReduceOf<ReduceMax, QReduceKind::Max, double>;
extern template class QReduceOf<ReduceMin, QReduceKind::Min, int>;
extern template class QReduceOf<ReduceMin, QReduceKind::Min, float>;
extern template class QReduceOf<ReduceMin, QReduceKind::Min, double>;
extern template class QReduceOf<ReduceSum, QReduceKind::Sum, int>;
extern template class QReduceOf<ReduceSum, QReduceKind::Sum, float>;
extern template class QReduceOf<ReduceSum, QReduceKind::Sum, double>;
extern template class QReduceOf<ReduceMean, QReduceKind::Mean, int>;
extern template class QReduceOf<ReduceMean, QReduceKind::Mean, float>;
extern template class QReduceOf<ReduceMean, QReduceKind::Mean, double>;

}  // namespace wesk::cpu
