#pragma once

#include "cpu_op_base.h"
#include "cpu_types.h"

namespace wesk::cpu {

// Kernel of the graph's input ops ("data", "data-fix"): the runner fills the output buffer
// before the run; the kernel only binds it, so that the later steps (the dump among them)
// see the op like any other.
template <typename T>
class BRELAN_EXPORT Data : public CPUOPBase {
 public:
  Data(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);

  void calculate() override {}
  void print_param() override {}
  void check_param() override;
  void read() override;

  const FMap_t& fmap_o() const { return fmap_o_; }
  T* data_out() const { return data_out_; }

 private:
  FMap_t fmap_o_;
  T* data_out_ = nullptr;
};

extern template class Data<int>;
extern template class Data<float>;
extern template class Data<double>;

}  // namespace wesk::cpu
