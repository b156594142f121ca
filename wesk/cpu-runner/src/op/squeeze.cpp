/*
 * Squeezes by a plain element copy: the constructor records both shapes and hands their element
 * counts to the ElementCopy base, whose calculate moves the data once read has bound the buffers.
 */
#include "op/squeeze.h"

#include "cpu_helper.h"

namespace wesk::cpu {

namespace {

// Elements of a shape, 1 for a scalar.
std::int64_t element_count(const std::vector<int>& dims) {
  std::int64_t count = 1;
  for (int d : dims) count *= d;
  return count;
}

}  // namespace

template <typename T>
const std::vector<std::string> Squeeze<T>::arg_names = {"input"};

template <typename T>
Squeeze<T>::Squeeze(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output)
    : ElementCopy<T>(subgraph, op, std::move(inputs), output), fmap_o_(op->get_output_tensor()->get_shape()) {
  const tarq::Tensor* tarq_tensor_i = find_input_tensor(op, "input");
  if (tarq_tensor_i == nullptr) check_failed("tarq_tensor_i != nullptr", "");
  fmap_i_ = tarq_tensor_i->get_shape();
  // Dims are not matched one by one here, only the counts are passed on: {1, 3, 1, 2} and {3, 2}
  // both give 6.
  this->set_count(element_count(fmap_i_), element_count(fmap_o_), "fmap_i_.num() == fmap_o_.num()");
}

template <typename T>
void Squeeze<T>::calculate() {
  this->read();
  ElementCopy<T>::calculate();
}

template class Squeeze<int>;
template class Squeeze<float>;
template class Squeeze<double>;

}  // namespace wesk::cpu
