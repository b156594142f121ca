#include "op/pool1d_base.h"

namespace wesk::cpu {

template <typename T>
MaxPool1d<T>::MaxPool1d(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                        CPUTensorBuffer* output)
    : Pool1dBase<T>(subgraph, op, std::move(inputs), output) {
  this->pool_type_ = 0;
}

template <typename T>
void MaxPool1d<T>::max_pool() {
  pool_max<T>(this->geo_, this->input_data_, this->output_data_);
}

template class MaxPool1d<int>;
template class MaxPool1d<float>;
template class MaxPool1d<double>;

}  // namespace wesk::cpu
