#pragma once

// QL2Norm<T>, the kernel of "qlinear-l2_normalize": the passes of L2NormBase over a float
// copy of a quantized input, every rounding r = round_to_bfloat16. A value read for the
// first reduction pass is dequantized in place, x = r((w - x_zero_point) / x_scale), before
// it is squared; the lanes are folded in float with r. Element j gives
//   x = r((float(in[j]) - x_zero_point) / x_scale), inv = r(1 / sqrtf(max(S, epsilon))),
//   y = r(x * inv), q = r(y * y_scale),
// stored as round_clamp(round mode, q, min - y_zero_point, max - y_zero_point) + y_zero_point
// (int) or y_zero_point + q (float, double). "epsilon" is r(float(epsilon)), 0 without one.

#include <vector>

#include "op/l2norm.h"

namespace wesk::cpu {

template <typename T>
class BRELAN_EXPORT QL2Norm : public L2NormBase {
 public:
  QL2Norm(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);

  void calculate() override;
  void read() override;

  float epsilon() const { return epsilon_; }

 private:
  float dequantize(float w) const;

  int x_zero_point_ = 0;
  int y_zero_point_ = 0;
  float x_scale_ = 0.0f;
  float y_scale_ = 0.0f;
  float epsilon_ = 0.0f;
  std::vector<T> input_copy_;
  std::vector<float> work_;
  float* work_data_ = nullptr;
  const T* input_ = nullptr;
  T* output_data_ = nullptr;
};

extern template class QL2Norm<int>;
extern template class QL2Norm<float>;
extern template class QL2Norm<double>;

}  // namespace wesk::cpu
