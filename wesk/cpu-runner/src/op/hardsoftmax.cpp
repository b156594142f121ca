#include "op/hardsoftmax.h"

#include <glog/logging.h>

#include <cmath>
#include <string>
#include <type_traits>

#include "bf16_math.h"
#include "cpu_helper.h"
#include "cpu_op_choice.h"
#include "fix_rescale.h"
#include "op/qlinear_common.h"

namespace wesk::cpu {

namespace {

const char* const kInput = "input";
const std::size_t kMaxRank = 6;

// The element's value: a pattern of a BFLOAT16 input (the upper half of the word), else
// the low 8 bits of the element as an integer, two's complement, times `scale`.
// The element's value: for a BFLOAT16 input the pattern in the upper half of the buffer's
// float, else the low 8 bits of the element as an integer (floats truncated toward zero),
// two's complement, times `scale`.
template <typename E>
float softmax_input(E element, float scale, bool bf16) {
  if constexpr (std::is_same_v<E, float>)
    if (bf16) return bf16_from_bits(bf16_bits(element));
  std::int32_t value;
  if constexpr (std::is_same_v<E, int>)
    value = element;
  else
    value = trunc_to_int32(static_cast<double>(element));
  const auto int8 = static_cast<std::int8_t>(static_cast<std::uint8_t>(static_cast<std::uint32_t>(value) & 0xFFu));
  return static_cast<float>(int8) * scale;
}

// Exponentials rounded to bfloat16, each of x - offset.
void bf16_exponentials(const std::vector<float>& x, float offset, std::vector<float>& e) {
  e.resize(x.size());
  for (std::size_t k = 0; k < x.size(); ++k) e[k] = round_to_bf16(std::exp(x[k] - offset));
}

}  // namespace

template <typename T>
void hard_softmax_row(const T* in, std::int64_t n, std::uint16_t* out, int fix_point, bool bf16) {
  const auto scale = static_cast<float>(fix_scale(-fix_point));
  std::vector<float> x(static_cast<std::size_t>(n));
  for (std::int64_t k = 0; k < n; ++k) x[static_cast<std::size_t>(k)] = softmax_input(in[k], scale, bf16);
  std::vector<float> e;
  bf16_exponentials(x, 0.0f, e);
  float s = sum_16lane(e);
  if (std::isinf(s)) {
    // Only an overflowing row takes the row maximum off: every other row keeps its bits.
    float m = x.empty() ? 0.0f : x[0];
    for (float v : x) m = v > m ? v : m;
    bf16_exponentials(x, m, e);
    s = sum_16lane(e);
  }
  const float r = bf16_table_recip(s);
  for (std::int64_t k = 0; k < n; ++k) {
    const std::uint16_t p = bf16_bits(round_to_bf16_normal(r * e[static_cast<std::size_t>(k)]));
    out[k] = p < 0x80u ? 0 : p;
  }
}

template void hard_softmax_row<int>(const int*, std::int64_t, std::uint16_t*, int, bool);
template void hard_softmax_row<float>(const float*, std::int64_t, std::uint16_t*, int, bool);
template void hard_softmax_row<double>(const double*, std::int64_t, std::uint16_t*, int, bool);

std::int32_t hard_softmax_fix(std::uint16_t pattern, float scale, std::int32_t min, std::int32_t max) {
  const float t = round_to_bf16(static_cast<float>(static_cast<double>(bf16_from_bits(pattern) * scale) + 0.5));
  const std::int32_t q = trunc_to_int32(t);
  return q > max ? max : (q < min ? min : q);
}

template <typename T>
HardSoftmax<T>::HardSoftmax(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                            CPUTensorBuffer* output)
    : CPUOPBase(subgraph, op, std::move(inputs), output),
      fmap_i_(input_shape_at_most(op, kInput, 0, kMaxRank)),
      fmap_o_(output_shape_at_most(op, kMaxRank)) {
  axis_ = op->get_attr<int>("axis");
  if (axis_ == -1) axis_ = fmap_i_.ndims() - 1;
  const tarq::Tensor* input = find_input_tensor(op, kInput);
  fp_input_ = input->get_attr<int>("fix_point");
  bf16_input_ = input->get_data_type().type == tarq::DataType::BFLOAT;
  bf16_output_ = output_tensor_->get_data_type().type == tarq::DataType::BFLOAT;
  if (!bf16_output_) fp_output_ = output_tensor_->get_attr<int>("fix_point");
  // Rows are read and written at the same offsets of both buffers; the input is read in
  // the words its buffer holds, whatever the instance.
  check_same_count(fmap_i_.count(), fmap_o_.count());
  if (holds_elements_of(Elem::Double, input->get_data_type()))
    input_elem_ = Elem::Double;
  else if (holds_elements_of(Elem::Float, input->get_data_type()))
    input_elem_ = Elem::Float;
  else
    input_elem_ = Elem::Int;
  check_holds_elements(class_signature("HardSoftmax", {elem_of<T>()}), "output", elem_of<T>(), output_tensor_);
}

template <typename T>
void HardSoftmax<T>::print_param() {}

template <typename T>
void HardSoftmax<T>::check_param() {
  CHECK(inputs_.size() == 1);
  check_equal_shapes(fmap_i_, fmap_o_, "fmap_i_.size() == fmap_o_.size()");
}

template <typename T>
void HardSoftmax<T>::read() {
  input_data_ = checked_at(checked_at(inputs_, std::string(kInput)), 0)->data_ptr();
  output_data_ = output_->data_as<T>();
}

template <typename T>
void HardSoftmax<T>::calculate() {
  check_param();
  read();
  calculate_rows();
}

template <typename T>
void HardSoftmax<T>::bf16_to_fix(std::int64_t n, const std::uint16_t* patterns, T* out) const {
  if (bf16_output_) {
    for (std::int64_t k = 0; k < n; ++k) out[k] = static_cast<T>(bf16_from_bits(patterns[k]));
    return;
  }
  const auto scale = static_cast<float>(fix_scale(fp_output_));
  for (std::int64_t k = 0; k < n; ++k) out[k] = static_cast<T>(hard_softmax_fix(patterns[k], scale, data_min_, data_max_));
}

template <typename T>
void HardSoftmax<T>::calculate_rows() {
  const LastAxisRows rows = last_axis_rows(fmap_i_, axis_);
  const std::int64_t len = rows.length;
  std::vector<std::uint16_t> patterns(static_cast<std::size_t>(len));
  for (std::int64_t row = 0; row < rows.count; ++row) {
    const std::int64_t offset = row * len;
    if (input_elem_ == Elem::Double)
      hard_softmax_row(static_cast<const double*>(input_data_) + offset, len, patterns.data(), fp_input_, bf16_input_);
    else if (input_elem_ == Elem::Float)
      hard_softmax_row(static_cast<const float*>(input_data_) + offset, len, patterns.data(), fp_input_, bf16_input_);
    else
      hard_softmax_row(static_cast<const int*>(input_data_) + offset, len, patterns.data(), fp_input_, bf16_input_);
    bf16_to_fix(len, patterns.data(), output_data_ + offset);
  }
}

template class HardSoftmax<int>;
template class HardSoftmax<float>;
template class HardSoftmax<double>;

}  // namespace wesk::cpu
