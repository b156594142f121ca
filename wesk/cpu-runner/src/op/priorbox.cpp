/*
 * Validates a prior-box op when the kernel is built, binds its buffers in read(), and only logs in
 * calculate(). The input count taken by the constructor sizes the pointer table that read() fills,
 * so construction has to come first. The bound pointers are stored but not dereferenced here.
 */
#include "op/priorbox.h"

#include <glog/logging.h>

#include "cpu_helper.h"

namespace wesk::cpu {

template <typename T>
const std::vector<std::string> PriorBox<T>::arg_names = {"input"};

template <typename T>
PriorBox<T>::PriorBox(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output)
    : CPUOPBase(subgraph, op, std::move(inputs), output) {
  const int input_num = op->get_input_num("input");
  if (input_num < 1) check_failed("input_num >= 1", ", " + std::to_string(input_num) + " < 1");
  for (int i = 0; i < input_num; ++i) fmap_i_.emplace_back(input_shape_at_most(op, "input", i, 4));
  fmap_o_ = FMap_t(output_shape_at_most(op, 4));
  input_num_ = static_cast<int>(fmap_i_.size());
  min_sizes_ = op->get_attr<std::vector<float>>("min_sizes");
  max_sizes_ = op->get_attr<std::vector<float>>("max_sizes");
  aspect_ratio_ = op->get_attr<std::vector<float>>("aspect_ratio");
  flip_ = op->get_attr<bool>("flip");
  clip_ = op->get_attr<bool>("clip");
  variance_ = op->get_attr<std::vector<float>>("variance");
  step_ = op->get_attr<std::vector<float>>("step");
  // std::any_cast does not convert: the attribute must be stored as exactly a float, and a stored
  // double or int throws std::bad_any_cast.
  offset_ = std::any_cast<float>(op->get_attr("offset"));
}

template <typename T>
void PriorBox<T>::read() {
  // Replaces the pointers of an earlier read(), so a repeated call rebinds the inputs instead of
  // appending to them.
  data_in_ptrs_.assign(static_cast<size_t>(input_num_), nullptr);
  const std::vector<CPUTensorBuffer*>& buffers = checked_at(inputs_, arg_names[0]);
  for (int i = 0; i < input_num_; ++i)
    data_in_ptrs_[static_cast<size_t>(i)] = checked_at(buffers, static_cast<size_t>(i))->template data_as<T>();
  data_out_ptr_ = output_->data_as<T>();
}

template <typename T>
void PriorBox<T>::calculate() {
  // The boxes are left to the device; a run here leaves the output as it was.
  if (warned_) return;
  // The flag belongs to the instance, so two such ops each warn once.
  warned_ = true;
  LOG(WARNING) << "priorbox " << tarq_op_->get_name() << ": the output is not computed on the CPU";
}

template class PriorBox<int>;
template class PriorBox<float>;
template class PriorBox<double>;

}  // namespace wesk::cpu
