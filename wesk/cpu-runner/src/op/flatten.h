#pragma once

#include <string>
#include <vector>

#include "op/element_copy.h"

namespace wesk::cpu {

// Kernel of "flatten": the dims "start_axis" .. "end_axis" (inclusive, negative counted from
// the end) become one; the data does not move, so a run is one copy.
template <typename T>
class BRELAN_EXPORT Flatten : public ElementCopy<T> {
 public:
  Flatten(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);

  void print_param() override {}
  void check_param() override;

  static const std::vector<std::string> arg_names;

  int start_dim() const { return start_dim_; }
  int end_dim() const { return end_dim_; }

 private:
  using ElementCopy<T>::inputs_;
  std::vector<int> fmap_i_;
  std::vector<int> fmap_o_;
  int start_dim_ = 0;
  int end_dim_ = 0;
};

extern template class Flatten<int>;
extern template class Flatten<float>;
extern template class Flatten<double>;

}  // namespace wesk::cpu
