#pragma once

#include <string>
#include <vector>

#include "op/element_copy.h"

namespace wesk::cpu {

// Kernel of "squeeze": dropping dims of size 1 changes no element, so the output's shape
// (fixed by the graph) takes the input's elements unchanged. No axes are read.
template <typename T>
class BRELAN_EXPORT Squeeze : public ElementCopy<T> {
 public:
  Squeeze(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);

  // Binds the buffers again, then copies.
  void calculate() override;

  static const std::vector<std::string> arg_names;

 private:
  std::vector<int> fmap_i_;
  std::vector<int> fmap_o_;
};

extern template class Squeeze<int>;
extern template class Squeeze<float>;
extern template class Squeeze<double>;

}  // namespace wesk::cpu
