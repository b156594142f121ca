#pragma once

// Mul<A, B, Y>, the kernel of "mul": the product of two broadcast inputs on the two-input
// broadcast layout, the narrower operand converted to Y first. Integer products keep the low
// 32 bits (46341 * 46341 wraps to a negative value); nothing saturates to the output's bit
// width. Every NaN a float or double product stores is the canonical NaN (stored_product).

#include "op/broadcast_pair.h"

namespace wesk::cpu {

template <typename A, typename B, typename Y>
class BRELAN_EXPORT Mul : public BroadcastPair<A, B, Y> {
 public:
  Mul(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);
  void calculate() override;
};

extern template class Mul<int, int, int>;
extern template class Mul<int, float, float>;
extern template class Mul<int, double, double>;
extern template class Mul<float, int, float>;
extern template class Mul<float, float, float>;
extern template class Mul<float, double, double>;
extern template class Mul<double, int, double>;
extern template class Mul<double, float, double>;
extern template class Mul<double, double, double>;

}  // namespace wesk::cpu
