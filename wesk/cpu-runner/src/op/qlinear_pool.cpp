/*
 * Runs one of two inherited pooling routines and then rescales the pooled values in place with
 * integer multipliers and shifts. The constructor reads and range-checks those constants once; the
 * offset is aligned to the multiplier's scale at each run, so that a single rounding covers both
 * terms.
 */
#include "op/qlinear_pool.h"

#include <string>
#include <type_traits>

namespace wesk::cpu {

namespace {

std::int32_t checked_shift(const tarq::Op* op, const std::string& name) {
  const std::int32_t shift = get_op_attr<int>(op, name);
  // Shifting a 64-bit value by 64 or more, or by a negative amount, is undefined in C++.
  if (shift < 0 || shift > 63)
    check_failed(name + "_ >= 0 && " + name + "_ <= 63", ", " + std::to_string(shift) + " out of range");
  return shift;
}

}  // namespace

// With shift_c0 = 8 and shift_c1 = 4, a c1_int of 3 becomes 48, as 48 / 256 = 3 / 16. With 4 and
// 6, a c1_int of 7 is shifted right by 2 and becomes 1.
std::int64_t qlinear_pool_offset(std::int32_t c1_int, std::int32_t shift_c0, std::int32_t shift_c1) {
  return offset_at_shift(c1_int, shift_c0, shift_c1);
}

std::int32_t qlinear_pool_requantize(std::int64_t accumulator, std::int32_t shift_c0, std::int32_t min,
                                     std::int32_t max) {
  // The helper takes max before min, the reverse of this function's parameters.
  return shift_round_clamp(accumulator, shift_c0, max, min);
}

// PoolBase is a virtual base, so this class initializes it itself. The inputs are copied and not
// moved, since three constructors need them.
template <typename T>
QlinearPool<T>::QlinearPool(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                            CPUTensorBuffer* output)
    : PoolBase<T>(subgraph, op, inputs, output),
      AvgPool<T>(subgraph, op, inputs, output),
      MaxPool<T>(subgraph, op, inputs, output) {
  this->pool_type_ = pool_type_attr(op);
  c0_int_ = get_op_attr<int>(op, "c0_int");
  c1_int_ = get_op_attr<int>(op, "c1_int");
  shift_c0_ = checked_shift(op, "shift_c0");
  shift_c1_ = checked_shift(op, "shift_c1");
}

template <typename T>
void QlinearPool<T>::calculate() {
  if (this->pool_type_ != 0)
    this->avg_pool();
  else
    this->max_pool();
  // Applies to max pooling too, and must follow the pooling because it overwrites the pooled
  // values.
  avg_pool_qdq();
}

template <typename T>
void QlinearPool<T>::avg_pool_qdq() {
  const std::int64_t offset = qlinear_pool_offset(c1_int_, shift_c0_, shift_c1_);
  T* out = this->output_data_;
  pool_element_split(this->geo_, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t e = begin; e < end; ++e) {
      std::int64_t a = 0;
      if constexpr (std::is_same_v<T, int>)
        a = saturate_add64(static_cast<std::int64_t>(c0_int_) * out[e], offset);
      else
        a = trunc_to_int64(static_cast<double>(static_cast<T>(c0_int_) * out[e] + static_cast<T>(offset)));
      out[e] = static_cast<T>(qlinear_pool_requantize(a, shift_c0_, this->data_min_, this->data_max_));
    }
  });
}

template class QlinearPool<int>;
template class QlinearPool<float>;
template class QlinearPool<double>;

}  // namespace wesk::cpu
