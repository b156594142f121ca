#pragma once

// Min<T>, the kernel of "min": the smaller of two broadcast inputs, on the two-input
// broadcast layout. Equal values and unordered comparisons give the first operand, so a NaN
// in the first input reaches the output and one in the second does not.

#include "op/broadcast_pair.h"

namespace wesk::cpu {

template <typename T>
class BRELAN_EXPORT Min : public BroadcastPair<T, T, T> {
 public:
  Min(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);
  void calculate() override;
};

extern template class Min<int>;
extern template class Min<float>;
extern template class Min<double>;

}  // namespace wesk::cpu
