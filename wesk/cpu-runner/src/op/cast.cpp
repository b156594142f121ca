/*
 * Converts a tensor to another element type, word by word at the same flat index. The constructor
 * settles the shapes, types and element count and checks the word size of both buffers. read()
 * then binds the data pointers, and calculate() passes each word through convert(). calculate()
 * uses the pointers as they stand, so read() has to come first.
 */
#include "op/cast.h"

#include <glog/logging.h>

#include <limits>

#include "bf16_math.h"
#include "cpu_helper.h"
#include "cpu_util.h"

namespace wesk::cpu {

namespace {

const char* const kInput = "input";

// An empty shape counts as one element, since the product starts at 1. It is taken in 64 bits.
std::int64_t element_count(const std::vector<int>& dims) {
  std::int64_t n = 1;
  for (int d : dims) n *= d;
  return n;
}

}  // namespace

template <typename T_in, typename T_out>
Cast<T_in, T_out>::Cast(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                        CPUTensorBuffer* output)
    : CPUOPBase(subgraph, op, std::move(inputs), output) {
  fmap_i_ = input_shape_at_most(op, kInput, 0, 6);
  fmap_o_ = output_shape_at_most(op, 6);
  input_type_ = find_input_tensor(op, kInput, 0)->get_data_type().type;
  output_type_ = op->get_output_tensor()->get_data_type().type;
  count_ = element_count(fmap_o_);
  // The loop reads the input at every output index.
  check_same_count(element_count(fmap_i_), count_);
  // Looked up in inputs_, because the parameter was moved into the base class. A UINT16 input is
  // checked against 4-byte words, not 2.
  const CPUTensorBuffer* in = find_input_buffer(inputs_, kInput, 0);
  check_buffer_word_size(in, sizeof(InWord), "input buffer");
  check_buffer_word_size(output_, sizeof(OutWord), "output buffer");
}

// Stricter than the constructor, which compares only totals: [2, 6] to [3, 4] passes there with 12
// elements each and is refused here.
template <typename T_in, typename T_out>
void Cast<T_in, T_out>::check_param() {
  if (inputs_.size() != 1) check_failed("inputs_.size() == 1", "");
  if (fmap_i_.size() != fmap_o_.size())
    check_failed("fmap_i_.size() == fmap_o_.size()",
                 std::to_string(fmap_i_.size()) + " != " + std::to_string(fmap_o_.size()));
  for (size_t i = 0; i < fmap_i_.size(); ++i)
    if (fmap_i_[i] != fmap_o_[i])
      check_failed("fmap_i_[i] == fmap_o_[i]", ", " + std::to_string(fmap_i_[i]) + " != " + std::to_string(fmap_o_[i]));
}

template <typename T_in, typename T_out>
void Cast<T_in, T_out>::read() {
  const CPUTensorBuffer* in = checked_at(checked_at(inputs_, std::string(kInput)), 0);
  check_buffer_elements(in, count_, "input buffer");
  check_buffer_elements(output_, count_, "output buffer");
  data_in_ = in->template data_as<const InWord>();
  data_out_ = output_->data_as<OutWord>();
}

// The branch is fixed at compile time by the template types, except for bfloat16, which shares
// T_out = float and so is told apart by output_type_ at run time. Examples: int 16777217 to float
// gives 16777216, float -2.9 to int gives -2, and float 5e9 to int64_t gives 2147483647.
template <typename T_in, typename T_out>
typename Cast<T_in, T_out>::OutWord Cast<T_in, T_out>::convert(InWord value) const {
  using Type = tarq::DataType::Type;
  if constexpr (std::is_same_v<T_out, float>) {
    const float f = static_cast<float>(value);
    return output_type_ == Type::BFLOAT ? round_to_bf16(f) : f;
  } else if constexpr (std::is_same_v<T_out, double>) {
    return static_cast<double>(value);
  } else if constexpr (std::is_same_v<T_out, std::int64_t>) {
    // The 64-bit result, saturated into the int32 word an INT64 buffer holds.
    return trunc_to_int32(static_cast<double>(trunc_to_int64(static_cast<double>(value))));
  } else if constexpr (std::is_same_v<T_in, int>) {
    return value;
  } else {
    return trunc_to_int32(static_cast<double>(value));
  }
}

template <typename T_in, typename T_out>
void Cast<T_in, T_out>::calculate() {
  for (std::int64_t i = 0; i < count_; ++i) data_out_[i] = convert(data_in_[i]);
}

template class Cast<unsigned short, float>;
template class Cast<int, int>;
template class Cast<int, float>;
template class Cast<int, double>;
template class Cast<int, std::int64_t>;
template class Cast<float, int>;
template class Cast<float, float>;
template class Cast<float, double>;
template class Cast<float, std::int64_t>;

}  // namespace wesk::cpu
