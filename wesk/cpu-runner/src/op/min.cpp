/*
 * Broadcasts a two-operand comparison over both inputs through the inherited loop, with code
 * emitted here for int, float and double elements.
 */
#include "op/min.h"

namespace wesk::cpu {

template <typename T>
Min<T>::Min(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output)
    : BroadcastPair<T, T, T>(subgraph, op, std::move(inputs), output, "Min") {}

template <typename T>
void Min<T>::calculate() {
  this->broadcast_loop([](T a, T b) { return b < a ? b : a; });
}

template class Min<int>;
template class Min<float>;
template class Min<double>;

}  // namespace wesk::cpu
