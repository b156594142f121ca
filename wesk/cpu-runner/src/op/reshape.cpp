/*
 * Prepares an element copy between two tensors of up to six dims whose shapes may differ but whose
 * element counts must agree. The copying itself is left to the ElementCopy base.
 */
#include "op/reshape.h"

#include <glog/logging.h>

#include "cpu_helper.h"

namespace wesk::cpu {

template <typename T>
const std::vector<std::string> Reshape<T>::arg_names = {"input", "shape"};

template <typename T>
Reshape<T>::Reshape(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output)
    : ElementCopy<T>(subgraph, op, std::move(inputs), output),
      fmap_i_(input_shape_at_most(op, "input", 0, 6)),
      fmap_o_(output_shape_at_most(op, 6)) {
  // The requested shape is only kept for shape(); the counts below come from the input and output
  // tensors themselves.
  if (op->get_input_num("shape") == 1) {
    const tarq::Tensor* tarq_tensor_s = find_input_tensor(op, "shape");
    if (tarq_tensor_s == nullptr) check_failed("tarq_tensor_s != nullptr", "");
    shape_ = tarq_tensor_s->get_shape();
  } else {
    shape_ = op->get_attr<std::vector<int>>("shape");
  }
  // [2, 3, 4] and [6, 4] agree, with 24 elements each.
  this->set_count(get_vec_mul(fmap_i_), get_vec_mul(fmap_o_), "get_vec_mul(fmap_i_) == get_vec_mul(fmap_o_)");
}

template <typename T>
void Reshape<T>::check_param() {
  // The second input is the optional shape tensor.
  CHECK(inputs_.size() == 1 || inputs_.size() == 2);
  CHECK(fmap_i_.size() <= 6) << ", " << fmap_i_.size() << " > 6";
  CHECK(fmap_o_.size() <= 6) << ", " << fmap_o_.size() << " > 6";
  CHECK(get_vec_mul(fmap_i_) == get_vec_mul(fmap_o_));
}

template class Reshape<int>;
template class Reshape<float>;
template class Reshape<double>;

}  // namespace wesk::cpu
