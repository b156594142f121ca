#pragma once

#include "op/fix.h"

namespace wesk::cpu {

// "float2fix": floating values in, at the input's own width (a FLOAT64 input is read as
// doubles, every other one as 4-byte floats), fix words out.
class BRELAN_EXPORT Float2Fix : public Fix<float, int> {
 public:
  Float2Fix(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);

  void calculate() override;
  void read() override;

  bool wide() const { return wide_; }

 private:
  bool wide_ = false;
  FixParams<double> params_d_;
  const double* data_in_d_ = nullptr;
};

}  // namespace wesk::cpu
