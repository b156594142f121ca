/*
 * Binds the sample kernel to its tensors: the constructor takes the shapes, of at most four
 * dimensions, and read fetches the typed data pointers.
 */
#include "sample/example.h"

#include "cpu_helper.h"

namespace wesk::cpu {

template <typename T>
const std::vector<std::string> Example<T>::arg_names = {"input"};

template <typename T>
Example<T>::Example(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output)
    : CPUOPBase(subgraph, op, std::move(inputs), output),
      fmap_i_(input_shape_at_most(op, "input", 0, 4)),
      fmap_o_(output_shape_at_most(op, 4)) {}

template <typename T>
void Example<T>::read() {
  // Both lookups are checked: the argument name, then its first tensor.
  data_in_ptr_ = checked_at(checked_at(inputs_, arg_names[0]), 0)->template data_as<T>();
  data_out_ptr_ = output_->data_as<T>();
}

template class Example<int>;
template class Example<float>;
template class Example<double>;

}  // namespace wesk::cpu
