#pragma once

#include "op/dwconv_fix.h"
#include "op/tconv2d.h"

namespace wesk::cpu {

// Kernel of "transposed-conv2d-fix": TConv2d's geometry (integer instances keep FLOOR: the
// op's shape rule ignores the pad mode) and ConvBase's sums, then the fix-point output stage
// with the rules of transposed_fix_stage. The bias enters through the stage, at the scale of
// the sums, also for integer instances; on ConvBase's partial-sum path, which adds it
// itself, the stage leaves it out. check_param admits NONE, RELU, LEAKYRELU and RELU6 only
// (a run computes the others with their formulas).
template <typename T_in, typename T_w>
class BRELAN_EXPORT TConv2dFix : public TConv2d<T_in, T_w> {
 public:
  TConv2dFix(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);
  ~TConv2dFix() override;

  // print_param, conv, the output stage (no add_bias).
  void calculate() override;
  // ConvBase's checks with the transposed output size, then the nonlinear code.
  void check_param() override;

 protected:
  DWConvFixPoints fp_;
  FixOutputStage stage_;
};

#define WESK_CPU_EXTERN_TCONV2D_FIX(T_in, T_w) extern template class TConv2dFix<T_in, T_w>;
WESK_CPU_CONV_PAIRS(WESK_CPU_EXTERN_TCONV2D_FIX)

}  // namespace wesk::cpu
