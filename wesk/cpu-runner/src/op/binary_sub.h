#pragma once

// BinarySub<T_a, T_b, T_out>, the kernel of "sub": a - b element by element, both inputs broadcast
// to the output by BinaryBase. Integer differences keep the low 32 bits.

#include <cstdint>

#include "op/binary_base.h"

namespace wesk::cpu {

template <typename T_a, typename T_b, typename T_out>
class BRELAN_EXPORT BinarySub : public BinaryBase<T_a, T_b, T_out> {
 public:
  BinarySub(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);
  void calculate_range(std::uint32_t start, std::uint32_t end, bool same_shape) override;
};

extern template class BinarySub<int, int, int>;
extern template class BinarySub<int, float, float>;
extern template class BinarySub<int, double, double>;
extern template class BinarySub<float, int, float>;
extern template class BinarySub<float, float, float>;
extern template class BinarySub<float, double, double>;
extern template class BinarySub<double, int, double>;
extern template class BinarySub<double, float, double>;
extern template class BinarySub<double, double, double>;

}  // namespace wesk::cpu
