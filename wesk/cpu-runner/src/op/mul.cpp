/*
 * Multiplies two broadcast inputs, either whole through calculate or piecewise through run_range;
 * both take the same path, so a split output gets the same products.
 */
#include "op/mul.h"

#include "op/binary_arith.h"

namespace wesk::cpu {

template <typename A, typename B, typename Y>
Mul<A, B, Y>::Mul(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output)
    : BroadcastPair<A, B, Y>(subgraph, op, std::move(inputs), output, "Mul") {}

template <typename A, typename B, typename Y>
void Mul<A, B, Y>::calculate() {
  if (take_done()) return;
  run_range(0, this->fmap_o_.count());
}

template <typename A, typename B, typename Y>
void Mul<A, B, Y>::run_range(std::int64_t begin, std::int64_t end) {
  this->broadcast_range(begin, end, [](A a, B b) { return stored_product<Y>(a, b); });
}

template <typename A, typename B, typename Y>
bool Mul<A, B, Y>::runs_in_place(const void* data) const {
  const std::vector<int>& out = this->fmap_o_.dims();
  // Equal dims mean no broadcasting on this input: a [1, 4] input stretched to [3, 4] would be
  // read again after its first row was overwritten.
  if (data == this->data_ia_)
    return sizeof(A) == sizeof(Y) && this->data_ib_ != data && same_dims(this->raw_fmap_ia_.dims(), out);
  // Reached only when data is not the first input, so the aliasing test above needs no counterpart
  // here.
  if (data == this->data_ib_) return sizeof(B) == sizeof(Y) && same_dims(this->raw_fmap_ib_.dims(), out);
  return false;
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
