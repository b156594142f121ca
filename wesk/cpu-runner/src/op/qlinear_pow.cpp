/*
 * Raises each element of a quantized tensor to one common quantized exponent and requantizes the
 * result. Each run re-reads the buffers and the scale attributes, dequantizes base and exponent,
 * takes the power and passes it through requantized(). The element type selects the precision: int
 * and float work in single precision, double mostly in double.
 */
#include "op/qlinear_pow.h"

#include <cmath>
#include <limits>
#include <string>
#include <type_traits>

#include "cpu_helper.h"
#include "cpu_op_choice.h"

namespace wesk::cpu {

namespace {

const char* const kInput = "input";
const char* const kExponent = "exponent";

// Nearest integer, ties to even, saturated to [min, max]; NaN (a negative base under a
// fractional exponent) gives the zero point, clamped as well.
std::int32_t requantized(double v, int zero_point, std::int32_t min, std::int32_t max) {
  // The zero point itself may lie outside the output range, so it is clamped by hand here; NaN
  // must not reach the rounding below.
  if (std::isnan(v)) return zero_point > max ? max : (zero_point < min ? min : zero_point);
  return round_even_clamp(v, min, max);
}

}  // namespace

// read() picks names by position, base first and exponent second, so the order matters.
template <typename T>
const std::vector<std::string> QlinearPow<T>::kArgNames = {"input", "exponent"};

template <typename T>
QlinearPow<T>::QlinearPow(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                          CPUTensorBuffer* output)
    : CPUOPBase(subgraph, op, std::move(inputs), output),
      fmap_i_(input_shapes_at_most(op, kInput, 5)),
      fmap_o_(output_shape_at_most(op, 5)) {
  // The base is read at the output's own flat index: no broadcasting.
  if (fmap_i_.front().dims() != fmap_o_.dims())
    check_failed("fmap_i_[0].dims() == fmap_o_.dims()", ", [" + vec_to_string(fmap_i_.front().dims(), ", ") +
                                                            "] vs [" + vec_to_string(fmap_o_.dims(), ", ") + "]");
  // The results are stored through a T pointer, so the output's element width has to match T.
  check_buffer_word_size(output_, sizeof(T), "output");
}

template <typename T>
void QlinearPow<T>::read() {
  const CPUTensorBuffer* input = checked_at(checked_at(inputs_, kArgNames[0]), 0);
  const CPUTensorBuffer* exponent = checked_at(checked_at(inputs_, kArgNames[1]), 0);
  check_buffer_elements(input, fmap_o_.count(), "input buffer");
  // One exponent element is enough, because the whole tensor uses data_exp_[0].
  check_buffer_elements(exponent, 1, "exponent buffer");
  check_buffer_elements(output_, fmap_o_.count(), "output");
  // The pointers outlive this call, so the copy buffers handed to elements_as are members and not
  // locals.
  data_in_ = elements_as<T>(input, find_input_tensor(tarq_op_, kInput, 0)->get_data_type(), fmap_o_.count(),
                            input_copy_);
  data_exp_ = elements_as<T>(exponent, find_input_tensor(tarq_op_, kExponent, 0)->get_data_type(), 1, exp_copy_);
  data_out_ = output_->data_as<T>();
}

template <typename T>
void QlinearPow<T>::calculate() {
  calculate_range(0, static_cast<std::uint32_t>(fmap_o_.count()));
}

// Handles the half-open range [start, end) of flat indices. It calls read() itself, so a part of
// the tensor can be computed without a separate read() first. An end past the tensor is cut to the
// element count, and a start at or beyond end writes nothing.
template <typename T>
void QlinearPow<T>::calculate_range(std::uint32_t start, std::uint32_t end) {
  read();
  const tarq::Op* op = tarq_op_;
  // Each attribute is a list of which only the first value is used: one scale and zero point per
  // tensor.
  const float a_s = get_op_list_attr<float>(op, "a_scale", 1).front();
  const int a_zp = get_op_list_attr<int>(op, "a_zero_point", 1).front();
  const float b_s = get_op_list_attr<float>(op, "b_scale", 1).front();
  const int b_zp = get_op_list_attr<int>(op, "b_zero_point", 1).front();
  const int y_zp = get_op_list_attr<int>(op, "y_zero_point", 1).front();
  const float y_s = get_op_list_attr<float>(op, "y_scale", 1).front();
  if (a_s == 0.0f) check_failed("a_scale != 0", ", a zero input scale");
  const T p = data_exp_[0];
  if (end > static_cast<std::uint32_t>(fmap_o_.count())) end = static_cast<std::uint32_t>(fmap_o_.count());
  for (std::uint32_t i = start; i < end; ++i) {
    const T x = data_in_[i];
    double v;
    if constexpr (std::is_same_v<T, int>) {
      // Differences in 64 bits: the same as 32-bit ones wherever those do not wrap.
      const float base = static_cast<float>(static_cast<std::int64_t>(x) - a_zp) / a_s;
      const float e = static_cast<float>(static_cast<std::int64_t>(p) - b_zp) / b_s;
      const float pw = powf(base, e) * y_s;
      v = pw + static_cast<float>(y_zp);
    } else if constexpr (std::is_same_v<T, float>) {
      const float base = (x - static_cast<float>(a_zp)) / a_s;
      const float e = (p - static_cast<float>(b_zp)) / b_s;
      const float pw = powf(base, e) * y_s;
      v = pw + static_cast<float>(y_zp);
    } else {
      const double base = (x - a_zp) / static_cast<double>(a_s);
      // The exponent is narrowed to float even here, so only the base and the power keep double
      // precision.
      const float e = static_cast<float>((p - b_zp) / static_cast<double>(b_s));
      v = std::pow(base, static_cast<double>(e)) * y_s + y_zp;
    }
    // v is a double in all three branches, so one requantizing step serves them, and the value is
    // clamped before it is cast to T.
    data_out_[i] = static_cast<T>(requantized(v, y_zp, data_min_, data_max_));
  }
}

template class QlinearPow<int>;
template class QlinearPow<float>;
template class QlinearPow<double>;

}  // namespace wesk::cpu
