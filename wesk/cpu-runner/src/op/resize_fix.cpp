#include "op/resize_fix.h"

#include "cpu_helper.h"
#include "fix_rescale.h"

namespace wesk::cpu {

template <typename T>
ResizeFix<T>::ResizeFix(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output)
    : Resize<T>(subgraph, op, std::move(inputs), output) {
  this->keep_unrounded();
  const bool qdq = op->has_attr("qdq_enabled") && op->get_attr<bool>("qdq_enabled");
  if (qdq) return;
  fix_point_i_ = find_input_tensor(op, "input", 0)->template get_attr<int>("fix_point");
  fix_point_o_ = op->get_output_tensor()->template get_attr<int>("fix_point");
  shift_ = fix_point_o_ - fix_point_i_;
}

template <typename T>
void ResizeFix<T>::calculate() {
  this->run_resize();
  const std::vector<float>& values = this->data_out_float_;
  for (std::size_t k = 0; k < values.size(); ++k)
    this->data_out_ptr_[k] =
        fix_rescale<T>(static_cast<double>(values[k]), shift_, this->round_mode_, this->data_min_, this->data_max_);
}

template class ResizeFix<int>;
template class ResizeFix<float>;
template class ResizeFix<double>;

}  // namespace wesk::cpu
