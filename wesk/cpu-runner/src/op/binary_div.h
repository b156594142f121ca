#pragma once

// BinaryDiv<T_a, T_b, T_out>, the kernel of "div": a / b element by element, both inputs broadcast
// to the output by BinaryBase. Integer division truncates toward zero; x / 0 gives 0 for x = 0, else the
// int32 bound of x's sign, and INT_MIN / -1 gives INT_MAX.

#include <cstdint>

#include "op/binary_base.h"

namespace wesk::cpu {

template <typename T_a, typename T_b, typename T_out>
class BRELAN_EXPORT BinaryDiv : public BinaryBase<T_a, T_b, T_out> {
 public:
  BinaryDiv(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);
  void calculate_range(std::uint32_t start, std::uint32_t end, bool same_shape) override;
};

extern template class BinaryDiv<int, int, int>;
extern template class BinaryDiv<int, float, float>;
extern template class BinaryDiv<int, double, double>;
extern template class BinaryDiv<float, int, float>;
extern template class BinaryDiv<float, float, float>;
extern template class BinaryDiv<float, double, double>;
extern template class BinaryDiv<double, int, double>;
extern template class BinaryDiv<double, float, double>;
extern template class BinaryDiv<double, double, double>;

}  // namespace wesk::cpu
