/*
 * Adds a rescale to the strided slice: the base class keeps the set-up, the binding and the task
 * split, while the overridden slice_range walks the same elements through gather and passes each
 * one to fix_rescale.
 */
#include "op/strided_slice_fix.h"

#include "cpu_helper.h"
#include "fix_rescale.h"

namespace wesk::cpu {

template <typename T>
StridedSliceFix<T>::StridedSliceFix(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                                    CPUTensorBuffer* output)
    : StridedSlice<T>(subgraph, op, std::move(inputs), output) {
  const tarq::Tensor* in = find_input_tensor(op, "input", 0);
  if (in == nullptr) check_failed("tarq_tensor_i != nullptr", "");
  const tarq::Tensor* out = op->get_output_tensor();
  if (out == nullptr) check_failed("tarq_tensor_o != nullptr", "");
  // When qdq_enabled is true the fix_point attributes are not read and shift_ stays 0.
  if (!get_attr_or_default<bool>(op, "qdq_enabled", false)) {
    fix_point_i_ = in->get_attr<int>("fix_point");
    fix_point_o_ = out->get_attr<int>("fix_point");
    // Fix points 4 in and 6 out give a shift of 2. Equal points give 0, yet fix_rescale still runs
    // on each element.
    shift_ = fix_point_o_ - fix_point_i_;
  }
}

template <typename T>
void StridedSliceFix<T>::slice_range(std::int64_t start, std::int64_t end) {
  const int shift = shift_;
  const std::string& mode = this->round_mode_;
  const int lo = this->data_min_, hi = this->data_max_;
  this->gather(start, end, [&](T* dst, const T* src, std::int64_t n, std::int64_t step) {
    for (std::int64_t e = 0; e < n; ++e) dst[e] = fix_rescale<T>(static_cast<double>(src[e * step]), shift, mode, lo, hi);
  });
}

template class StridedSliceFix<int>;
template class StridedSliceFix<float>;
template class StridedSliceFix<double>;

}  // namespace wesk::cpu
