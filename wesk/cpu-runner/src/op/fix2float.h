#pragma once

#include "op/fix.h"

namespace wesk::cpu {

// "fix2float": fix words in, floating values out, at the output's own width (a FLOAT64
// output gets doubles, every other one 4-byte floats).
class BRELAN_EXPORT Fix2Float : public Fix<float, int> {
 public:
  Fix2Float(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);

  void calculate() override;
  void read() override;

  bool wide() const { return wide_; }

 private:
  bool wide_ = false;
  FixParams<double> params_d_;
  double* data_out_d_ = nullptr;
};

}  // namespace wesk::cpu
