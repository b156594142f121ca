#pragma once

#include <string>
#include <vector>

#include "cpu_op_base.h"

namespace wesk::cpu {

// Kernel of "shape": the input's dims (outermost first) as the elements of a 1-D output
// whose one dim is the input's rank. The input's data is never read.
template <typename T>
class BRELAN_EXPORT Shape : public CPUOPBase {
 public:
  Shape(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);

  void calculate() override;
  void print_param() override {}
  void check_param() override;
  void read() override;

  static const std::vector<std::string> arg_names;

 private:
  std::vector<int> fmap_i_;
  std::vector<int> fmap_o_;
  T* data_out_ptr_ = nullptr;
};

extern template class Shape<int>;
extern template class Shape<float>;
extern template class Shape<double>;

}  // namespace wesk::cpu
