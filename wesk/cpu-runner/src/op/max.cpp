/*
 * Broadcasts a two-operand comparison over both inputs through the inherited loop, with code
 * emitted here for int, float and double elements.
 */
#include "op/max.h"

namespace wesk::cpu {

template <typename T>
Max<T>::Max(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output)
    : BroadcastPair<T, T, T>(subgraph, op, std::move(inputs), output, "Max") {}

template <typename T>
void Max<T>::calculate() {
  this->broadcast_loop([](T a, T b) { return a < b ? b : a; });
}

template class Max<int>;
template class Max<float>;
template class Max<double>;

}  // namespace wesk::cpu
