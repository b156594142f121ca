#pragma once

// Expand<T>, the kernel of "expand": the input broadcast to the output tensor's shape, both
// aligned at their last dims as [n, d, h, w, c]; along each axis the input index is the
// output index modulo the input extent. Every element passes through single precision.

#include <cstdint>
#include <vector>

#include "cpu_op_base.h"
#include "cpu_types.h"

namespace wesk::cpu {

template <typename T>
class BRELAN_EXPORT Expand : public CPUOPBase {
 public:
  static const std::vector<std::string> kArgNames;

  // Fatal for a missing tensor, more than 5 dims or none, an input extent of 0 and an
  // input buffer of another element width.
  Expand(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);

  void calculate() override;
  void print_param() override {}
  // Binds the buffers; the input must hold its shape's elements (fatal otherwise).
  void read() override;

 private:
  FMap_t fmap_i_{0, 0, 0, 1, 0};
  FMap_t fmap_o_{0, 0, 0, 1, 0};
  // The tensor dims padded at the front to five: n, d, h, w, c in memory order.
  std::vector<int> i_dims_;
  std::vector<int> o_dims_;
  const T* data_in_ptr_ = nullptr;
  T* data_out_ptr_ = nullptr;
};

extern template class Expand<int>;
extern template class Expand<float>;
extern template class Expand<double>;

}  // namespace wesk::cpu
