#pragma once

#include <string>
#include <vector>

#include "op/element_copy.h"

namespace wesk::cpu {

// Kernel of "reshape", "reshape-fix" and "qlinear-reshape": only the shape changes, so the
// elements move unchanged (fix points, scales and zero points play no part). The requested
// shape is that of a "shape" input tensor (its dims, not its values) or the attribute "shape".
template <typename T>
class BRELAN_EXPORT Reshape : public ElementCopy<T> {
 public:
  Reshape(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);

  void print_param() override {}
  void check_param() override;

  static const std::vector<std::string> arg_names;

  const std::vector<int>& shape() const { return shape_; }

 private:
  using ElementCopy<T>::inputs_;
  std::vector<int> fmap_i_;
  std::vector<int> fmap_o_;
  std::vector<int> shape_;
};

extern template class Reshape<int>;
extern template class Reshape<float>;
extern template class Reshape<double>;

}  // namespace wesk::cpu
