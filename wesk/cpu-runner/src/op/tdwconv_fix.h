#pragma once

#include <cstdint>
#include <string>

#include "op/dwconv_fix.h"
#include "op/tdwconv.h"

namespace wesk::cpu {

// The stage rules of the transposed fix-point kernels: dwconv_fix_stage ("shift_bias" from
// the op only under HSIGMOID and HSWISH), PRELU's slope the whole "prelu_in" /
// 2^"prelu_shift", LEAKYRELU's required "LEAKYRELU_alpha".
BRELAN_EXPORT FixOutputStage transposed_fix_stage(const tarq::Op* op, bool has_bias, std::int32_t output_min,
                                                  std::int32_t output_max, const std::string& round_mode,
                                                  DWConvFixPoints& fix_points);
// What their check_param admits: NONE, RELU, LEAKYRELU and RELU6 (fatal for another code).
BRELAN_EXPORT void check_transposed_nonlinear(std::int32_t nonlinear_type);

// Kernel of "transposed-depthwise-conv2d-fix": TDWConv's geometry and sums, then the
// fix-point output stage as DWConvFix runs it. Besides dwconv_fix_stage: "shift_bias" comes
// from the op only under HSIGMOID and HSWISH; PRELU's slope is the whole "prelu_in" /
// 2^"prelu_shift"; LEAKYRELU requires "LEAKYRELU_alpha". check_param admits NONE, RELU,
// LEAKYRELU and RELU6 only (a run computes the others with their formulas).
template <typename T_in, typename T_w>
class BRELAN_EXPORT TDWConvFix : public TDWConv<T_in, T_w> {
 public:
  TDWConvFix(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);
  ~TDWConvFix() override;

  // print_param, dwconv, the output stage (no add_bias).
  void calculate() override;
  // TDWConv's checks, then the nonlinear code.
  void check_param() override;

 protected:
  DWConvFixPoints fp_;
  FixOutputStage stage_;
};

#define WESK_CPU_EXTERN_TDWCONV_FIX(T_in, T_w) extern template class TDWConvFix<T_in, T_w>;
WESK_CPU_CONV_PAIRS(WESK_CPU_EXTERN_TDWCONV_FIX)

}  // namespace wesk::cpu
