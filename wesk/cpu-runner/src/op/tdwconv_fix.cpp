/*
 * Adds the fix-point output stage to the transposed depthwise kernel, and holds the stage rules
 * that the transposed conv2d kernel shares. Each kernel builds its stage once in its constructor,
 * after its base has set the bias flag, range and round mode. calculate applies that stage to the
 * raw sums, while check_param tests its nonlinear code.
 */
#include "op/tdwconv_fix.h"

#include <utility>

#include "cpu_helper.h"
#include "fix_rescale.h"

namespace wesk::cpu {

FixOutputStage transposed_fix_stage(const tarq::Op* op, bool has_bias, std::int32_t output_min,
                                    std::int32_t output_max, const std::string& round_mode, DWConvFixPoints& fp) {
  FixOutputStage stage = dwconv_fix_stage(op, has_bias, output_min, output_max, round_mode, fp);
  // Replaces whatever slope dwconv_fix_stage left in the stage; under other nonlinear codes its
  // alpha stays as it was. A "prelu_in" of 26 with a "prelu_shift" of 8 gives 26 / 256 =
  // 0.1015625.
  if (stage.nonlinear_type == FIX_PRELU)
    stage.alpha = op->get_attr<int>("prelu_in") / fix_scale(op->get_attr<int>("prelu_shift"));
  else if (stage.nonlinear_type == FIX_LEAKYRELU)
    stage.alpha = op->get_attr<float>("LEAKYRELU_alpha");
  return stage;
}

void check_transposed_nonlinear(std::int32_t t) {
  // Code 2 lies between admitted codes, so a plain upper bound could not replace this list.
  if (!(t == 0 || t == 1 || t == 3 || t == 4))
    check_failed("nonlinear_type_ == 0 || nonlinear_type_ == 1 || nonlinear_type_ == 3 || nonlinear_type_ == 4",
                 " not supported. ");
}

template <typename T_in, typename T_w>
TDWConvFix<T_in, T_w>::TDWConvFix(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                                  CPUTensorBuffer* output)
    : TDWConv<T_in, T_w>(subgraph, op, std::move(inputs), output, "TDWConvFix") {
  stage_ = transposed_fix_stage(op, this->has_bias_, this->data_min_, this->data_max_, this->round_mode_, fp_);
}

template <typename T_in, typename T_w>
TDWConvFix<T_in, T_w>::~TDWConvFix() = default;

template <typename T_in, typename T_w>
void TDWConvFix<T_in, T_w>::calculate() {
  this->print_param();
  this->dwconv();
  // Takes the sums dwconv has just written, so the two calls cannot change places.
  this->fix_output(stage_);
}

template <typename T_in, typename T_w>
void TDWConvFix<T_in, T_w>::check_param() {
  TDWConv<T_in, T_w>::check_param();
  check_transposed_nonlinear(stage_.nonlinear_type);
}

#define WESK_CPU_TDWCONV_FIX(T_in, T_w) template class TDWConvFix<T_in, T_w>;
WESK_CPU_CONV_PAIRS(WESK_CPU_TDWCONV_FIX)

}  // namespace wesk::cpu
