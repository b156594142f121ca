/*
 * Supplies the product step for the inherited pair loop, with T_out named explicitly because the
 * operand types alone do not fix the stored type.
 */
#include "op/binary_mul.h"

#include "op/binary_arith.h"

namespace wesk::cpu {

template <typename T_a, typename T_b, typename T_out>
BinaryMul<T_a, T_b, T_out>::BinaryMul(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                            CPUTensorBuffer* output)
    : BinaryBase<T_a, T_b, T_out>(subgraph, op, std::move(inputs), output) {
  // The base class depends on the template parameters, so its member is found only through this->.
  this->binary_type_ = 2;
}

template <typename T_a, typename T_b, typename T_out>
void BinaryMul<T_a, T_b, T_out>::calculate_range(std::uint32_t start, std::uint32_t end, bool same_shape) {
  // For int, 65536 * 65537 is 2^32 + 65536, and the low 32 bits stored are 65536.
  this->for_each_pair(start, end, same_shape, [](T_a a, T_b b) { return stored_product<T_out>(a, b); });
}

template class BinaryMul<int, int, int>;
template class BinaryMul<int, float, float>;
template class BinaryMul<int, double, double>;
template class BinaryMul<float, int, float>;
template class BinaryMul<float, float, float>;
template class BinaryMul<float, double, double>;
template class BinaryMul<double, int, double>;
template class BinaryMul<double, float, double>;
template class BinaryMul<double, double, double>;

}  // namespace wesk::cpu
