/*
 * Supplies the quotient step for the pair loop inherited from BinaryBase: calculate_range passes
 * its output range and a lambda to for_each_pair.
 */
#include "op/binary_div.h"

#include "op/binary_arith.h"

namespace wesk::cpu {

template <typename T_a, typename T_b, typename T_out>
BinaryDiv<T_a, T_b, T_out>::BinaryDiv(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                            CPUTensorBuffer* output)
    : BinaryBase<T_a, T_b, T_out>(subgraph, op, std::move(inputs), output) {
  this->binary_type_ = 3;
}

template <typename T_a, typename T_b, typename T_out>
void BinaryDiv<T_a, T_b, T_out>::calculate_range(std::uint32_t start, std::uint32_t end, bool same_shape) {
  // arith_div covers the integer cases that a plain / leaves undefined: 5 / 0 stores INT_MAX and
  // -5 / 0 stores INT_MIN, while -7 / 2 stores -3.
  this->for_each_pair(start, end, same_shape, [](T_a a, T_b b) { return arith_div<T_out>(a, b); });
}

template class BinaryDiv<int, int, int>;
template class BinaryDiv<int, float, float>;
template class BinaryDiv<int, double, double>;
template class BinaryDiv<float, int, float>;
template class BinaryDiv<float, float, float>;
template class BinaryDiv<float, double, double>;
template class BinaryDiv<double, int, double>;
template class BinaryDiv<double, float, double>;
template class BinaryDiv<double, double, double>;

}  // namespace wesk::cpu
