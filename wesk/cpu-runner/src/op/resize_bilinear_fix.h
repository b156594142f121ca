#pragma once

// ResizeBilinearFix<T>, the kernel of "resize-fix": a bilinear resize in integer arithmetic
// whatever "mode" says. The weights have 15 bits (32768 stands for 1.0); the vertical stage
// divides by 2^8 into a 16-bit intermediate (round_clamp<int16_t>), the horizontal stage
// leaves the value scaled by 2^22, and the result moves from the input's fix point to the
// output's.

#include <cstdint>

#include "op/resize.h"

namespace wesk::cpu {

template <typename T>
class BRELAN_EXPORT ResizeBilinearFix : public Resize<T> {
 public:
  // Resize<T>'s checks with any mode and the bilinear shape rules (depth 1), then the
  // "fix_point" of the input and output tensors.
  ResizeBilinearFix(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);

  void calculate() override;

  int shift() const { return shift_; }

 private:
  void resize_bilinear_fix();

  std::int32_t fix_point_i_ = 0;
  std::int32_t fix_point_o_ = 0;
  std::int32_t shift_ = 0;
  std::int32_t weight_unit_ = 32768;
  std::int32_t stage_shift_ = 8;
  std::int32_t weight_shift_ = 22;
};

extern template class ResizeBilinearFix<int>;
extern template class ResizeBilinearFix<float>;
extern template class ResizeBilinearFix<double>;

}  // namespace wesk::cpu
