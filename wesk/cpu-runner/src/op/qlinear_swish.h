#pragma once

// Quantized-linear hard swish and swish over Eltwise<T>. Element i of input 0 stands for
// a = (x - x_zero_point) / x_scale; the result is y_zero_point + r y_scale, ties to even,
// clamped to the output range (FLOAT64 outputs: the int32 range). "pattern_type" picks r:
//   "sigmoid_mul"   a factor(a)
//   "qsigmoid_mul"  a factor(a), the factor quantized and dequantized with
//                   "sigmoid_q_scale" and "sigmoid_q_zero_point" first (8-bit inputs)
//   anything else   factor(a) alone
// with factor the hard sigmoid max(0, min(1, alpha a + beta)) ("qlinear-hswish") or
// sigmoid(beta a) ("qlinear-swish"). 8-bit inputs take single precision, 16-bit inputs a
// bfloat16 datapath; "qlinear-hswish" refuses every other width at construction, and
// "qlinear-swish" gives them the factor 0.
//
// The quantization attributes, "pattern_type" and "beta" are read from the op at every call
// of the element kernel (once per task); the construction checks that the lists hold a
// value and that input 0 holds the output's element count.

#include <cstdint>

#include "op/eltwise.h"

namespace wesk::cpu {

template <typename T>
class BRELAN_EXPORT QlinearHswish : public Eltwise<T> {
 public:
  QlinearHswish(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);

  void eltwise_range(std::uint32_t start, std::uint32_t end) override;

  float alpha() const { return alpha_; }
  float beta() const { return beta_; }

 private:
  float alpha_ = 0.0f;
  float beta_ = 0.0f;
};

template <typename T>
class BRELAN_EXPORT QlinearSwish : public Eltwise<T> {
 public:
  QlinearSwish(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);

  void eltwise_range(std::uint32_t start, std::uint32_t end) override;
};

extern template class QlinearHswish<int>;
extern template class QlinearHswish<float>;
extern template class QlinearHswish<double>;
extern template class QlinearSwish<int>;
extern template class QlinearSwish<float>;
extern template class QlinearSwish<double>;

}  // namespace wesk::cpu
