#include "op/scale.h"

#include <glog/logging.h>

#include "cpu_helper.h"
#include "cpu_op_choice.h"
#include "cpu_runner.h"
#include "cpu_util.h"

namespace wesk::cpu {

namespace {

// A one-dimensional "scale" or "bias" tensor: its length.
int vector_length(const tarq::Op* op, const std::string& arg) {
  const tarq::Tensor* tarq_tensor_i = find_input_tensor(op, arg, 0);
  if (tarq_tensor_i == nullptr) check_failed("tarq_tensor_i != nullptr", "");
  const std::vector<int> dims = tarq_tensor_i->get_shape();
  if (dims.size() != 1)
    check_failed("tarq_tensor_i_dims.size() == 1", ", " + std::to_string(dims.size()) + " != 1");
  return dims[0];
}

// The output shape, checked after the "input" tensors, as the inputs are checked first.
std::vector<int> output_after_inputs(const tarq::Op* op, const std::string& input_arg) {
  input_shapes_at_most(op, input_arg, 4);
  return output_shape_at_most(op, 4);
}

}  // namespace

template <typename T_in, typename T_w>
const std::vector<std::string> Scale<T_in, T_w>::input_arg_names = {"input", "scale", "bias"};

template <typename T_in, typename T_w>
Scale<T_in, T_w>::Scale(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                        CPUTensorBuffer* output)
    : CPUOPBase(subgraph, op, std::move(inputs), output),
      fmap_o_(output_after_inputs(op, input_arg_names[0])) {
  const std::vector<Dimension> inputs_checked = input_shapes_at_most(op, input_arg_names[0], 4);
  const int scale_length = vector_length(op, input_arg_names[1]);
  has_bias_ = op->get_input_num(input_arg_names[2]) > 0;
  const int bias_length = has_bias_ ? vector_length(op, input_arg_names[2]) : 0;
  axis_ = check_axis(get_op_attr<int>(op, "axis"), fmap_o_.ndims(), "axis");
  inner_ = fmap_o_.ndims() > axis_ + 1 ? fmap_o_.num(axis_ + 1) : 1;
  const int channels = fmap_o_.dim(axis_);
  // Every channel index must find its scale and bias, and every output index its input.
  if (scale_length < channels)
    check_failed("scale_num >= dims[axis]", ", " + std::to_string(scale_length) + " < " + std::to_string(channels));
  if (has_bias_ && bias_length < channels)
    check_failed("bias_num >= dims[axis]", ", " + std::to_string(bias_length) + " < " + std::to_string(channels));
  if (inputs_checked[0].count() < fmap_o_.count())
    check_failed("fmap_i_.num() >= fmap_o_.num()",
                 ", " + std::to_string(inputs_checked[0].count()) + " < " + std::to_string(fmap_o_.count()));
  const std::string signature = class_signature("Scale", {elem_of<T_in>(), elem_of<T_w>()});
  check_holds_elements(signature, "input", elem_of<T_in>(), find_input_tensor(op, input_arg_names[0], 0));
  check_holds_elements(signature, "scale", elem_of<T_w>(), find_input_tensor(op, input_arg_names[1], 0));
  if (has_bias_)
    check_holds_elements(signature, "bias", elem_of<T_w>(), find_input_tensor(op, input_arg_names[2], 0));
  check_holds_elements(signature, "output", elem_of<T_in>(), op->get_output_tensor());
}

template <typename T_in, typename T_w>
void Scale<T_in, T_w>::print_param() {
  if (CpuRunnerSettings::instance().get_dump_op_output()) fmap_o_.to_string();
}

template <typename T_in, typename T_w>
void Scale<T_in, T_w>::check_param() {
  if (inputs_.size() != 3)
    check_failed("inputs_.size() == 3", ", Err: inputs size is " + std::to_string(inputs_.size()));
}

template <typename T_in, typename T_w>
void Scale<T_in, T_w>::read() {
  const std::int64_t n = fmap_o_.count();
  data_in_ = bind_input<T_in>(inputs_, input_arg_names[0], n);
  data_scale_ = bind_input<T_w>(inputs_, input_arg_names[1], fmap_o_.dim(axis_));
  if (has_bias_) data_bias_ = bind_input<T_w>(inputs_, input_arg_names[2], fmap_o_.dim(axis_));
  check_buffer_elements(output_, n, "output buffer");
  data_out_ = output_->data_as<T_in>();
}

template <typename T_in, typename T_w>
void Scale<T_in, T_w>::apply_scale() {
  const int n = fmap_o_.count();
  for (int j = 0; j < n; ++j) {
    const T_w s = data_scale_[channel(j)];
    const T_in x = data_in_[j];
    if constexpr (std::is_same_v<T_in, int> && std::is_same_v<T_w, int>)
      data_out_[j] = static_cast<int>(static_cast<std::uint32_t>(s) * static_cast<std::uint32_t>(x));
    else if constexpr (std::is_same_v<T_in, int>)
      data_out_[j] = trunc_to_int32(static_cast<double>(static_cast<T_w>(x) * s));
    else if constexpr (std::is_same_v<T_in, float> && std::is_same_v<T_w, double>)
      data_out_[j] = static_cast<float>(static_cast<double>(x) * s);
    else
      data_out_[j] = static_cast<T_in>(s) * x;
  }
}

template <typename T_in, typename T_w>
void Scale<T_in, T_w>::calculate() {
  read();
  apply_scale();
  if (!has_bias_) return;
  if constexpr (std::is_same_v<T_in, int>) {
    LOG(FATAL) << "Pls do not use conv_base's bias while do scale!";
  } else {
    const int n = fmap_o_.count();
    for (int j = 0; j < n; ++j) {
      const T_w b = data_bias_[channel(j)];
      if constexpr (std::is_same_v<T_in, float> && std::is_same_v<T_w, double>)
        data_out_[j] = static_cast<float>(static_cast<double>(data_out_[j]) + b);
      else
        data_out_[j] = data_out_[j] + static_cast<T_in>(b);
    }
  }
}

template class Scale<int, int>;
template class Scale<int, float>;
template class Scale<int, double>;
template class Scale<float, int>;
template class Scale<float, float>;
template class Scale<float, double>;
template class Scale<double, int>;
template class Scale<double, float>;
template class Scale<double, double>;

}  // namespace wesk::cpu
