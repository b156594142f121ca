#pragma once

// StridedSliceFix<T>, the kernel of "strided_slice-fix": the gather of StridedSlice<T>,
// every element then brought from the input's fix point to the output's.

#include <cstdint>

#include "op/strided_slice.h"

namespace wesk::cpu {

template <typename T>
class BRELAN_EXPORT StridedSliceFix : public StridedSlice<T> {
 public:
  // The checks of StridedSlice<T>; "fix_point" of both tensors unless "qdq_enabled" is true.
  StridedSliceFix(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);

  void slice_range(std::int64_t start, std::int64_t end) override;

 private:
  int fix_point_i_ = 0;
  int fix_point_o_ = 0;
  int shift_ = 0;
};

extern template class StridedSliceFix<int>;
extern template class StridedSliceFix<float>;
extern template class StridedSliceFix<double>;

}  // namespace wesk::cpu
