/*
 * Derives the fix-point output stage from the op's attributes, then runs the depthwise sums and
 * applies that stage to them. The stage is built once in the constructor, after the base has bound
 * the shapes and has_bias_, and each calculate() reuses it.
 */
#include "op/dwconv_fix.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "fix_rescale.h"

namespace wesk::cpu {

namespace {

std::int32_t fix_point_of(const tarq::Tensor* tensor) { return tensor->get_attr<int>("fix_point"); }

// a + b - c of fix points, saturated to 32 bits.
std::int32_t shift_of(std::int64_t a, std::int64_t b, std::int64_t c) {
  // The sum is formed in 64 bits, so 32-bit fix points cannot overflow before the clamp. Input 4,
  // weights 7 and output 5 give a shift of 6.
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(a + b - c, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

FixOutputStage dwconv_fix_stage(const tarq::Op* op, bool has_bias, std::int32_t output_min, std::int32_t output_max,
                                const std::string& round_mode, DWConvFixPoints& fp) {
  FixOutputStage stage;
  fp.input = fix_point_of(op->get_input_tensor("input", 0));
  fp.weights = fix_point_of(op->get_input_tensor("weights", 0));
  // Without a bias, fp.bias is not written and keeps the caller's value.
  if (has_bias) {
    fp.bias = fix_point_of(op->get_input_tensor("bias", 0));
    stage.shift_bias = shift_of(fp.input, fp.weights, fp.bias);
  }
  fp.output = fix_point_of(op->get_output_tensor());
  stage.shift_cut = shift_of(fp.input, fp.weights, fp.output);
  stage.fp_output = fp.output;
  stage.nonlinear_type = fix_nonlinear_code(op->get_attr<std::string>("nonlinear"));
  // For these two codes the op's own shifts replace the ones derived above, and a missing
  // attribute is not defaulted here.
  if (stage.nonlinear_type == FIX_HSIGMOID || stage.nonlinear_type == FIX_HSWISH) {
    stage.shift_bias = op->get_attr<int>("shift_bias");
    stage.shift_cut = op->get_attr<int>("shift_cut");
    stage.hsigmoid_in = op->get_attr<int>("hsigmoid_in");
    stage.shift_hsigmoid = op->get_attr<int>("shift_hsigmoid");
    if (stage.nonlinear_type == FIX_HSWISH) stage.shift_hswish = op->get_attr<int>("shift_hswish");
  }
  stage.output_min = output_min;
  stage.output_max = output_max;
  stage.round_mode = round_mode;
  return stage;
}

template <typename T_in, typename T_w>
DWConvFix<T_in, T_w>::DWConvFix(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                                CPUTensorBuffer* output)
    : DWConv<T_in, T_w>(subgraph, op, std::move(inputs), output, "DWConvFix") {
  stage_ = dwconv_fix_stage(op, this->has_bias_, this->data_min_, this->data_max_, this->round_mode_, fp_);
  // Has to follow dwconv_fix_stage(), whose derived bias shift it overrides.
  if (op->has_attr("shift_bias")) stage_.shift_bias = op->get_attr<int>("shift_bias");
  if (stage_.nonlinear_type == FIX_PRELU) {
    // The slope register holds 8 bits: 200 is -56.
    const auto prelu_in = static_cast<std::int8_t>(static_cast<std::uint32_t>(op->get_attr<int>("prelu_in")) & 0xFFu);
    // With prelu_in 200 and prelu_shift 8 the slope is -56 / 256 = -0.21875.
    stage_.alpha = prelu_in / fix_scale(op->get_attr<int>("prelu_shift"));
  } else if (stage_.nonlinear_type == FIX_LEAKYRELU && op->has_attr("LEAKYRELU_alpha")) {
    stage_.alpha = op->get_attr<float>("LEAKYRELU_alpha");
  }
}

template <typename T_in, typename T_w>
DWConvFix<T_in, T_w>::~DWConvFix() = default;

template <typename T_in, typename T_w>
void DWConvFix<T_in, T_w>::calculate() {
  this->print_param();
  // Called without the bias, so the output holds plain sums; fix_output() then applies the bias
  // along with the shifts, which is why add_bias() is not used.
  this->dwconv();
  this->fix_output(stage_);
}

#define WESK_CPU_DWCONV_FIX(T_in, T_w) template class DWConvFix<T_in, T_w>;
WESK_CPU_CONV_PAIRS(WESK_CPU_DWCONV_FIX)

}  // namespace wesk::cpu
