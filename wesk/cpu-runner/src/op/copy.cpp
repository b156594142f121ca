#include "op/copy.h"

#include <glog/logging.h>

#include <algorithm>
#include <cstring>

namespace wesk::cpu {

namespace {

std::vector<int> input_dims(const tarq::Op* op) {
  const std::vector<const tarq::Tensor*> inputs = op->get_input_tensors("input");
  const tarq::Tensor* tarq_tensor_i = inputs.empty() ? nullptr : inputs[0];
  CHECK(tarq_tensor_i != nullptr);
  const std::vector<int> tarq_tensor_i_dims = tarq_tensor_i->get_shape();
  CHECK(tarq_tensor_i_dims.size() <= 6) << ", " << tarq_tensor_i_dims.size() << " > max_dim";
  return tarq_tensor_i_dims;
}

std::vector<int> output_dims(const tarq::Op* op) {
  const tarq::Tensor* tarq_tensor_o = op->get_output_tensor();
  CHECK(tarq_tensor_o != nullptr);
  const std::vector<int> tarq_tensor_o_dims = tarq_tensor_o->get_shape();
  CHECK(tarq_tensor_o_dims.size() <= 6) << ", " << tarq_tensor_o_dims.size() << " != max_dim";
  return tarq_tensor_o_dims;
}

}  // namespace

template <typename T>
const std::vector<std::string> Copy<T>::arg_names = {"input"};

template <typename T>
Copy<T>::Copy(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output)
    : CPUOPBase(subgraph, op, std::move(inputs), output), fmap_i_(input_dims(op)), fmap_o_(output_dims(op)) {}

template <typename T>
void Copy<T>::check_param() {
  CHECK(inputs_.size() == 1);
  CHECK(fmap_i_.num() == fmap_o_.num());
}

template <typename T>
void Copy<T>::read() {
  CPUTensorBuffer* input = inputs_.at(arg_names[0]).at(0);
  data_in_ = input->data_as<T>();
  data_out_ = output_->data_as<T>();
  copy_limit_ = std::min(input->data_size(), output_->data_size());
}

template <typename T>
void Copy<T>::calculate() {
  if (fmap_i_.num() <= 0) return;
  const std::uint64_t bytes = std::min<std::uint64_t>(static_cast<std::uint64_t>(fmap_i_.num()) * sizeof(T), copy_limit_);
  if (bytes) std::memcpy(data_out_, data_in_, bytes);
}

template class Copy<int>;
template class Copy<float>;
template class Copy<double>;

}  // namespace wesk::cpu
