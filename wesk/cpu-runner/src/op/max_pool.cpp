/*
 * Passes the geometry and data pointers held by the pooling base to pool_max, after the
 * constructor has set the base's pool type to 0.
 */
#include "op/max_pool.h"

namespace wesk::cpu {

template <typename T>
MaxPool<T>::MaxPool(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output)
    : PoolBase<T>(subgraph, op, std::move(inputs), output) {
  this->pool_type_ = 0;
}

template <typename T>
void MaxPool<T>::max_pool() {
  pool_max<T>(this->geo_, this->input_data_, this->output_data_);
}

template class MaxPool<int>;
template class MaxPool<float>;
template class MaxPool<double>;

}  // namespace wesk::cpu
