/*
 * Supplies the difference step for the inherited pair loop; the first operand is the minuend, so
 * swapping the inputs changes the result.
 */
#include "op/binary_sub.h"

#include "op/binary_arith.h"

namespace wesk::cpu {

template <typename T_a, typename T_b, typename T_out>
BinarySub<T_a, T_b, T_out>::BinarySub(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                            CPUTensorBuffer* output)
    : BinaryBase<T_a, T_b, T_out>(subgraph, op, std::move(inputs), output) {
  this->binary_type_ = 1;
}

template <typename T_a, typename T_b, typename T_out>
void BinarySub<T_a, T_b, T_out>::calculate_range(std::uint32_t start, std::uint32_t end, bool same_shape) {
  // For int, INT_MIN - 1 stores INT_MAX, since the low 32 bits are kept.
  this->for_each_pair(start, end, same_shape, [](T_a a, T_b b) { return arith_sub<T_out>(a, b); });
}

// The member bodies are defined here, so a new type combination needs a line here and its extern
// declaration in the header, or its users fail to link.
template class BinarySub<int, int, int>;
template class BinarySub<int, float, float>;
template class BinarySub<int, double, double>;
template class BinarySub<float, int, float>;
template class BinarySub<float, float, float>;
template class BinarySub<float, double, double>;
template class BinarySub<double, int, double>;
template class BinarySub<double, float, double>;
template class BinarySub<double, double, double>;

}  // namespace wesk::cpu
