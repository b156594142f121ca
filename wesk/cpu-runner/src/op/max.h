#pragma once

// Max<T>, the kernel of "max": the larger of two broadcast inputs, on the two-input
// broadcast layout. Equal values and unordered comparisons give the first operand, so a NaN
// in the first input reaches the output and one in the second does not.

#include "op/broadcast_pair.h"

namespace wesk::cpu {

template <typename T>
class BRELAN_EXPORT Max : public BroadcastPair<T, T, T> {
 public:
  Max(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);
  void calculate() override;
};

extern template class Max<int>;
extern template class Max<float>;
extern template class Max<double>;

}  // namespace wesk::cpu
