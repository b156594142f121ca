/*
 * Maps one input tensor element by element to an output of the same shape. The constructor
 * validates the shapes and buffer, read binds the data pointers, and calculate hands over to the
 * virtual unary_compute, where each op passes its formula to map or works on whole ranges through
 * for_ranges. The pointers stay null until read has run. Integer instances compute in double and
 * convert back at the end, except negation, which stays in 32-bit integers, and the fix-point op,
 * whose product is formed in float.
 */
#include "op/unary_base.h"

#include <glog/logging.h>

#include <cmath>
#include <type_traits>

#include "cpu_helper.h"
#include "cpu_util.h"
#include "op/element_rules.h"
#include "op/elementwise_vector.h"
#include "q_fixed_point.h"

namespace wesk::cpu {

namespace {

const char* const kInput = "input";
const std::size_t kMaxRank = 4;

// (e - 1) / (e + 1), the tanh of x for e = exp(2x): the quotient of two infinities is NaN,
// and where exp overflows tanh is 1 (for every e the float or double quotient reaches).
double tanh_quotient(double e) { return std::isinf(e) && e > 0 ? 1.0 : (e - 1.0) / (e + 1.0); }

}  // namespace

template <typename T>
const std::vector<std::string> UnaryBase<T>::arg_names = {kInput};

template <typename T>
UnaryBase<T>::UnaryBase(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output)
    : CPUOPBase(subgraph, op, std::move(inputs), output),
      fmap_i_(input_shape_at_most(op, kInput, 0, kMaxRank)),
      fmap_o_(output_shape_at_most(op, kMaxRank)) {
  // The element loops index input and output with the same i and do no bounds checks, so the
  // counts and the word size are settled here.
  check_elementwise_input(inputs_, kInput, fmap_i_.count(), fmap_o_.count(), sizeof(T));
}

template <typename T>
void UnaryBase<T>::check_param() {
  CHECK(inputs_.size() == 1);
  // Equal counts are not enough: a 2x6 input with a 3x4 output is refused here.
  if (fmap_i_.dims() != fmap_o_.dims()) check_failed("fmap_i_ == fmap_o_", "");
}

template <typename T>
void UnaryBase<T>::read() {
  data_in_ = inputs_.at(arg_names[0]).at(0)->template data_as<const T>();
  data_out_ = output_->data_as<T>();
}

template <typename T>
std::int64_t UnaryBase<T>::get_workload() {
  workload_ = fmap_o_.count();
  return workload_;
}

template <typename T>
void UnaryBase<T>::calculate() {
  unary_compute();
}

// ---------------------------------------------------------------------------------------
// The element functions

template <typename T>
void UnaryExp<T>::unary_compute() {
  this->map([](T x) -> T {
    if constexpr (std::is_same_v<T, int>)
      return trunc_to_int32(std::exp(static_cast<double>(x)));
    else
      return std::exp(x);
  });
}

template <typename T>
void UnaryNeg<T>::unary_compute() {
  // Wrapping keeps the lowest 32-bit value defined: it has no positive counterpart and negates to
  // itself.
  if constexpr (std::is_same_v<T, int>)
    this->map([](T x) -> T { return wrap_sub<std::int32_t>(0, x); });
  else
    this->for_ranges([this](std::int64_t begin, std::int64_t end) {
      negate_into(this->data_out_ + begin, this->data_in_ + begin, end - begin);
    });
}

template <typename T>
void UnarySigmoid<T>::unary_compute() {
  this->map([](T x) -> T {
    if constexpr (std::is_same_v<T, int>) {
      const std::int32_t t = wrap_sub<std::int32_t>(0, x);
      // Truncation leaves only 0 or 1. An x of 0 gives 0.5 and so 0; the result reaches 1 only
      // once the exponential is too small to change the sum in double, as at x = 37.
      return trunc_to_int32(1.0 / (std::exp(static_cast<double>(t)) + 1.0));
    } else if constexpr (std::is_same_v<T, float>) {
      // The exponential is taken in float but the quotient in double, so changing either width can
      // alter the last bits. At x = -100 the float exponential is infinite and the result is a
      // clean 0.
      const float e = std::exp(-x);
      return static_cast<float>(1.0 / (static_cast<double>(e) + 1.0));
    } else {
      return 1.0 / (std::exp(-x) + 1.0);
    }
  });
}

template <typename T>
void UnaryTanh<T>::unary_compute() {
  this->map([](T x) -> T {
    if constexpr (std::is_same_v<T, int>) {
      const std::int32_t t = wrap_add<std::int32_t>(x, x);
      // Truncation keeps the fraction out: x = 2 gives about 0.96 and so 0.
      return trunc_to_int32(tanh_quotient(std::exp(static_cast<double>(t))));
    } else if constexpr (std::is_same_v<T, float>) {
      // Float exp overflows well before the input is large: at x = 50 e is infinite, and
      // tanh_quotient answers 1 instead of a NaN.
      const float e = std::exp(x + x);
      return static_cast<float>(tanh_quotient(static_cast<double>(e)));
    } else {
      return tanh_quotient(std::exp(x + x));
    }
  });
}

template <typename T>
void UnaryHSigmoid<T>::unary_compute() {
  // When the producer before this op has already run the ranges, the output is complete and the
  // pass is skipped.
  if (take_done()) return;
  this->for_ranges([this](std::int64_t begin, std::int64_t end) { run_range(begin, end); });
}

template <typename T>
void UnaryHSigmoid<T>::run_range(std::int64_t begin, std::int64_t end) {
  if constexpr (std::is_same_v<T, int>) {
    // The truncated result is 1 from x = 3 upwards and 0 below; x = 2 gives 5 / 6 and so 0.
    for (std::int64_t i = begin; i < end; ++i)
      this->data_out_[i] = trunc_to_int32(hard_sigmoid(static_cast<double>(this->data_in_[i])));
  } else {
    hard_sigmoid_into(this->data_out_ + begin, this->data_in_ + begin, end - begin);
  }
}

template <typename T>
UnaryHSigmoidFix<T>::UnaryHSigmoidFix(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                                      CPUTensorBuffer* output)
    : UnaryBase<T>(subgraph, op, std::move(inputs), output) {
  this->unary_type_ = 2;
  hsigmoid_in_ = op->get_attr<int>("hsigmoid_in");
  shift_hsigmoid_ = op->get_attr<int>("shift_hsigmoid");
}

template <typename T>
void UnaryHSigmoidFix<T>::unary_compute() {
  // The powers are the same for every element, so they are computed once outside the map. With
  // "hsigmoid_in" 0 and "shift_hsigmoid" 14, x = 1 gives (8193 + 2731) / 16384, about 0.667.
  const double hi = std::pow(2.0, 32.0);
  const double offset = std::pow(2.0, hsigmoid_in_) * 8193.0;
  const double divisor = std::pow(2.0, shift_hsigmoid_);
  const std::string& round_mode = this->round_mode_;
  const std::int32_t min = this->data_min_;
  const std::int32_t max = this->data_max_;
  this->map([&](T x) -> T {
    double p;
    // The int product is formed in float, so it is rounded once it passes 2^24: x = 10001 gives
    // 27312732, not 27312731. Multiplying in double would change such results.
    if constexpr (std::is_same_v<T, int>)
      p = static_cast<double>(static_cast<float>(x) * 2731.0f);
    else if constexpr (std::is_same_v<T, float>)
      p = static_cast<double>(x * 2731.0f);
    else
      p = x * 2731.0;
    double v = offset + p;
    // The operand order matters: the comparison is false for a NaN, which therefore becomes 0.
    v = 0.0 < v ? v : 0.0;
    v = v < hi ? v : hi;
    const double q = v / divisor;
    // Only the int instance rounds and clamps to the output range; float and double keep the plain
    // quotient.
    if constexpr (std::is_same_v<T, int>)
      return round_clamp(round_mode, q, min, max);
    else
      return static_cast<T>(q);
  });
}

template class UnaryBase<int>;
template class UnaryBase<float>;
template class UnaryBase<double>;
template class UnaryExp<int>;
template class UnaryExp<float>;
template class UnaryExp<double>;
template class UnaryNeg<int>;
template class UnaryNeg<float>;
template class UnaryNeg<double>;
template class UnarySigmoid<int>;
template class UnarySigmoid<float>;
template class UnarySigmoid<double>;
template class UnaryTanh<int>;
template class UnaryTanh<float>;
template class UnaryTanh<double>;
template class UnaryHSigmoid<int>;
template class UnaryHSigmoid<float>;
template class UnaryHSigmoid<double>;
template class UnaryHSigmoidFix<int>;
template class UnaryHSigmoidFix<float>;
template class UnaryHSigmoidFix<double>;

}  // namespace wesk::cpu
