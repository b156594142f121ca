/*
 * Converts integer words to floats with a single zero point and a single scale. The constructor
 * takes both from required attributes and checks element types and sizes. read binds the buffers
 * and, if the op has a "scale" input, replaces the attribute values with the first elements of its
 * input buffers. calculate then uses whatever values are in place, so read has to come before it.
 */
#include "op/dequantize_linear.h"

#include "cpu_helper.h"
#include "cpu_op_choice.h"
#include "q_fixed_point.h"

namespace wesk::cpu {

namespace {

template <typename V>
V required_attr(const tarq::Op* op, const std::string& name) {
  if (!op->has_attr(name))
    check_failed("tarq_op_->has_attr(\"" + name + "\")", "attr `" + name + "` is required");
  return op->get_attr<V>(name);
}

// Buffer 0 of the op's `arg`, or null when the runner gave none.
const CPUTensorBuffer* first_buffer(const CPUInputs& inputs, const std::string& arg) {
  const auto found = inputs.find(arg);
  return found == inputs.end() || found->second.empty() ? nullptr : found->second[0];
}

}  // namespace

template <typename T_in, typename T_out>
const std::vector<std::string> DequantizeLinear<T_in, T_out>::arg_names = {"input", "scale", "zero_point"};

template <typename T_in, typename T_out>
DequantizeLinear<T_in, T_out>::DequantizeLinear(const tarq::Subgraph* subgraph, const tarq::Op* op,
                                                CPUInputs inputs, CPUTensorBuffer* output)
    : CPUOPBase(subgraph, op, std::move(inputs), output) {
  dtype_ = required_attr<std::string>(op, "data_type");
  scale_ = required_attr<std::vector<float>>(op, "scale");
  zero_point_ = required_attr<std::vector<int>>(op, "zero_point");
  axis_ = required_attr<int>(op, "axis");
  // calculate looks at element 0 of each list only, so a list with one value per channel is
  // refused here.
  if (!(zero_point_.size() == scale_.size() && zero_point_.size() == 1))
    check_failed("zero_point.size() == scale.size() && zero_point.size() == 1", "zero_point's shape must match scale");
  data_num_ = get_vec_mul(input_shape_at_most(op, "input", 0, 6));

  // The loop reads integer words and writes 4-byte floats, one per input element.
  const tarq::DataType in_type = find_input_tensor(op, "input")->get_data_type();
  const tarq::DataType out_type = op->get_output_tensor()->get_data_type();
  if (!is_not_float(in_type) || !(is_f32(out_type) || is_bf16(out_type)))
    check_failed("DequantizeLinear<int,float> takes an integer input and a FLOAT32 or BFLOAT16 output",
                 ", input is " + in_type.to_string() + ", output is " + out_type.to_string());
  check_same_count(data_num_, get_vec_mul(op->get_output_tensor()->get_shape()));
  // Sizes are checked just for buffers that are already present; a missing one passes here and is
  // met by checked_at in read.
  if (const CPUTensorBuffer* in = first_buffer(inputs_, "input")) check_buffer_elements(in, data_num_, "input buffer");
  // Each of these inputs gives its first element.
  for (const char* arg : {"scale", "zero_point"}) {
    if (op->get_input_num(arg) == 0) continue;
    if (const CPUTensorBuffer* b = first_buffer(inputs_, arg)) check_buffer_elements(b, 1, std::string(arg) + " buffer");
  }
}

template <typename T_in, typename T_out>
void DequantizeLinear<T_in, T_out>::read() {
  data_in_ = checked_at(checked_at(inputs_, arg_names[0]), 0)->template data_as<T_in>();
  data_out_ = output_->data_as<T_out>();
  // Without a "scale" input both attribute values stay in force, and a "zero_point" input is not
  // consulted.
  if (tarq_op_->get_input_num("scale") == 0) return;
  scale_ = {static_cast<float>(element_as_double(checked_at(checked_at(inputs_, arg_names[1]), 0), 0))};
  // The element is read as a double and truncated, so 3.7 becomes 3. With no "zero_point" input
  // the list is emptied, which makes calculate use 0 instead of the attribute's value.
  if (tarq_op_->get_input_num("zero_point") > 0)
    zero_point_ = {trunc_to_int32(element_as_double(checked_at(checked_at(inputs_, arg_names[2]), 0), 0))};
  else
    zero_point_.clear();
}

template <typename T_in, typename T_out>
void DequantizeLinear<T_in, T_out>::calculate() {
  const std::int32_t zp = zero_point_.empty() ? 0 : zero_point_[0];
  const float scale = scale_[0];
  // The subtraction is done in 32-bit integers, wrapping on overflow, and only the difference
  // becomes a float: x = 130 with zero point 128 and scale 0.5 gives 2 * 0.5 = 1.0.
  for (std::int64_t i = 0; i < data_num_; ++i)
    data_out_[i] = static_cast<float>(wrap_sub<std::int32_t>(data_in_[i], zp)) * scale;
}

template class DequantizeLinear<int, float>;

}  // namespace wesk::cpu
