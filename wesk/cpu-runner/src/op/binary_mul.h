#pragma once

// BinaryMul<T_a, T_b, T_out>, the kernel of "binary_mul": a * b element by element, both inputs broadcast
// to the output by BinaryBase. Integer products keep the low 32 bits (no saturation to the
// output's bit width); every NaN a float or double product stores is the canonical NaN
// (stored_product).

#include <cstdint>

#include "op/binary_base.h"

namespace wesk::cpu {

template <typename T_a, typename T_b, typename T_out>
class BRELAN_EXPORT BinaryMul : public BinaryBase<T_a, T_b, T_out> {
 public:
  BinaryMul(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);
  void calculate_range(std::uint32_t start, std::uint32_t end, bool same_shape) override;
};

extern template class BinaryMul<int, int, int>;
extern template class BinaryMul<int, float, float>;
extern template class BinaryMul<int, double, double>;
extern template class BinaryMul<float, int, float>;
extern template class BinaryMul<float, float, float>;
extern template class BinaryMul<float, double, double>;
extern template class BinaryMul<double, int, double>;
extern template class BinaryMul<double, float, double>;
extern template class BinaryMul<double, double, double>;

}  // namespace wesk::cpu
