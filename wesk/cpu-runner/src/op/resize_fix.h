#pragma once

// ResizeFix<T>, the kernel of "upsample-fix": the single-precision interpolation of
// Resize<T>, then every unrounded value moves from the input's fix point to the output's
// (fix_rescale); with the op attribute "qdq_enabled" true only the rounding is applied.

#include <cstdint>

#include "op/resize.h"

namespace wesk::cpu {

template <typename T>
class BRELAN_EXPORT ResizeFix : public Resize<T> {
 public:
  // Resize<T>'s checks; then, unless "qdq_enabled" is true, the "fix_point" of the input
  // and output tensors.
  ResizeFix(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);

  void calculate() override;

  int shift() const { return shift_; }

 private:
  std::int32_t fix_point_i_ = 0;
  std::int32_t fix_point_o_ = 0;
  std::int32_t shift_ = 0;
};

extern template class ResizeFix<int>;
extern template class ResizeFix<float>;
extern template class ResizeFix<double>;

}  // namespace wesk::cpu
