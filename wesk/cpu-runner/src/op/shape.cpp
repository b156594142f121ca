#include "op/shape.h"

#include <glog/logging.h>

#include "cpu_helper.h"

namespace wesk::cpu {

template <typename T>
const std::vector<std::string> Shape<T>::arg_names = {"input"};

template <typename T>
Shape<T>::Shape(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output)
    : CPUOPBase(subgraph, op, std::move(inputs), output),
      fmap_i_(input_shape_at_most(op, "input", 0, 4)),
      fmap_o_(output_shape_at_most(op, 1)) {
  // calculate writes one element per input dim into the output's one dim.
  if (fmap_o_.size() != 1) check_failed("fmap_o_.size() == 1", ", " + std::to_string(fmap_o_.size()) + " != 1");
  if (static_cast<int>(fmap_i_.size()) != fmap_o_[0])
    check_failed("(int)fmap_i_.size() == fmap_o_[0]",
                 ", " + std::to_string(fmap_i_.size()) + " != " + std::to_string(fmap_o_[0]));
  check_buffer_elements(output_, fmap_o_[0], "output");
}

template <typename T>
void Shape<T>::check_param() {
  CHECK(inputs_.size() == 1);
  CHECK((int)fmap_i_.size() == fmap_o_[0]) << ", " << fmap_i_.size() << " != " << fmap_o_[0];
}

template <typename T>
void Shape<T>::read() {
  data_out_ptr_ = output_->data_as<T>();
}

template <typename T>
void Shape<T>::calculate() {
  for (int i = 0; i < fmap_o_[0]; ++i) data_out_ptr_[i] = static_cast<T>(fmap_i_[i]);
}

template class Shape<int>;
template class Shape<float>;
template class Shape<double>;

}  // namespace wesk::cpu
