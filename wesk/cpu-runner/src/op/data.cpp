/*
 * Binds the output buffer of a graph input op as typed elements and computes nothing: construction
 * takes the shape from the op's output tensor, check_param insists on an empty input map, and read
 * sets the pointer that data_out returns.
 */
#include "op/data.h"

#include <glog/logging.h>

namespace wesk::cpu {

template <typename T>
Data<T>::Data(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output)
    : CPUOPBase(subgraph, op, std::move(inputs), output) {
  const tarq::Tensor* tarq_tensor_o = op->get_output_tensor();
  CHECK(tarq_tensor_o != nullptr);
  const std::vector<int> tarq_tensor_o_dims = tarq_tensor_o->get_shape();
  CHECK(tarq_tensor_o_dims.size() <= 4) << ", " << tarq_tensor_o_dims.size() << " != max_dim";
  fmap_o_ = FMap_t(tarq_tensor_o_dims);
}

template <typename T>
void Data<T>::check_param() {
  CHECK(inputs_.size() == 0);
}

template <typename T>
void Data<T>::read() {
  data_out_ = output_->data_as<T>();
}

template class Data<int>;
template class Data<float>;
template class Data<double>;

}  // namespace wesk::cpu
