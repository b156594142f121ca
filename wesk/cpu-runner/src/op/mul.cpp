#include "op/mul.h"

#include "op/binary_arith.h"

namespace wesk::cpu {

template <typename A, typename B, typename Y>
Mul<A, B, Y>::Mul(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output)
    : BroadcastPair<A, B, Y>(subgraph, op, std::move(inputs), output, "Mul") {}

template <typename A, typename B, typename Y>
void Mul<A, B, Y>::calculate() {
  this->broadcast_loop([](A a, B b) { return stored_product<Y>(a, b); });
}

template class Mul<int, int, int>;
template class Mul<int, float, float>;
template class Mul<int, double, double>;
template class Mul<float, int, float>;
template class Mul<float, float, float>;
template class Mul<float, double, double>;
template class Mul<double, int, double>;
template class Mul<double, float, double>;
template class Mul<double, double, double>;

}  // namespace wesk::cpu
