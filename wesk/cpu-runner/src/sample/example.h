#pragma once

#include <string>
#include <vector>

#include "cpu_dimension.h"
#include "cpu_op_base.h"

namespace wesk::cpu {

// The sample kernel "example": the parts every kernel has (factory, constructor checks on the
// tensors, shapes, buffers bound in read) and an empty calculate.
template <typename T>
class BRELAN_EXPORT Example : public CPUOPBase {
 public:
  Example(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);

  void calculate() override {}
  void print_param() override {}
  void read() override;

  static const std::vector<std::string> arg_names;

  const Dimension& fmap_i() const { return fmap_i_; }
  const Dimension& fmap_o() const { return fmap_o_; }

 private:
  Dimension fmap_i_;
  Dimension fmap_o_;
  T* data_in_ptr_ = nullptr;
  T* data_out_ptr_ = nullptr;
};

extern template class Example<int>;
extern template class Example<float>;
extern template class Example<double>;

}  // namespace wesk::cpu
