#pragma once

// Kernels of "depthwise-conv2d-fix" (DWConvFix) and, through tdwconv_fix.h, of
// "transposed-depthwise-conv2d-fix": the depthwise sums, then the fix-point output stage of
// fix_output_stage.h over the whole output (the bias at the scale of the sums when the op
// has one).

#include <cstdint>
#include <string>

#include "op/dwconv.h"
#include "op/fix_output_stage.h"

namespace wesk::cpu {

// The fix points of a depthwise fix-point op.
struct DWConvFixPoints {
  std::int32_t input = 0;
  std::int32_t weights = 0;
  std::int32_t bias = 0;  // 0 without a bias
  std::int32_t output = 0;
};

// What both depthwise fix-point kernels read alike: the "fix_point" of input, weights, bias
// (with a bias) and output (each required); the stage with shift_bias = fp_input +
// fp_weights - fp_bias (0 without a bias), shift_cut = fp_input + fp_weights - fp_output
// (saturated to 32 bits), the code of "nonlinear" (required) and, for HSIGMOID and HSWISH,
// "shift_bias", "shift_cut", "hsigmoid_in", "shift_hsigmoid" (and "shift_hswish") from the
// op; the output range and round mode of the kernel. PRELU's and LEAKYRELU's slopes stay the
// kernel's own rules.
BRELAN_EXPORT FixOutputStage dwconv_fix_stage(const tarq::Op* op, bool has_bias, std::int32_t output_min,
                                              std::int32_t output_max, const std::string& round_mode,
                                              DWConvFixPoints& fix_points);

// T_in: element type of input and output; T_w: of weights and bias; nine instances.
// Besides dwconv_fix_stage: an op "shift_bias" replaces the bias shift for every code;
// PRELU's slope is the low 8 bits of "prelu_in" as a signed value / 2^"prelu_shift";
// LEAKYRELU's "LEAKYRELU_alpha" is optional (0.1015625 without it).
template <typename T_in, typename T_w>
class BRELAN_EXPORT DWConvFix : public DWConv<T_in, T_w> {
 public:
  DWConvFix(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);
  ~DWConvFix() override;

  // print_param, dwconv, the output stage (no add_bias).
  void calculate() override;

 protected:
  DWConvFixPoints fp_;
  FixOutputStage stage_;
};

#define WESK_CPU_EXTERN_DWCONV_FIX(T_in, T_w) extern template class DWConvFix<T_in, T_w>;
WESK_CPU_CONV_PAIRS(WESK_CPU_EXTERN_DWCONV_FIX)

}  // namespace wesk::cpu
