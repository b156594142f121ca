/*
 * Computes a transposed convolution's raw sums, then turns them into fix-point output in one last
 * pass. The base constructor settles the geometry, the bias flag, the output range and the round
 * mode; the constructor here derives stage_ from them, and both calculate and check_param read it
 * afterwards.
 */
#include "op/tconv2d_fix.h"

#include <algorithm>
#include <utility>

#include "op/tdwconv_fix.h"

namespace wesk::cpu {

template <typename T_in, typename T_w>
TConv2dFix<T_in, T_w>::TConv2dFix(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                                  CPUTensorBuffer* output)
    : TConv2d<T_in, T_w>(subgraph, op, std::move(inputs), output, "TConv2dFix", false) {
  stage_ = transposed_fix_stage(op, this->has_bias_, this->data_min_, this->data_max_, this->round_mode_, fp_);
}

template <typename T_in, typename T_w>
TConv2dFix<T_in, T_w>::~TConv2dFix() = default;

template <typename T_in, typename T_w>
void TConv2dFix<T_in, T_w>::calculate() {
  this->print_param();
  this->conv();
  const std::int64_t count = std::max<std::int64_t>(this->fmap_o_.num(), 0);
  // The partial-sum path added the bias already.
  const T_w* bias = this->has_bias_ && !this->dirty_work_ ? this->data_b_ : nullptr;
  // Works on the sums conv left in data_o_, so conv has to run first. A null bias means there is
  // nothing left to add: the op has none, or the sums already hold it.
  fix_output_stage(this->data_o_, bias, count, this->fmap_o_.c, stage_);
}

template <typename T_in, typename T_w>
void TConv2dFix<T_in, T_w>::check_param() {
  TConv2d<T_in, T_w>::check_param();
  check_transposed_nonlinear(stage_.nonlinear_type);
}

#define WESK_CPU_TCONV2D_FIX(T_in, T_w) template class TConv2dFix<T_in, T_w>;
WESK_CPU_CONV_PAIRS(WESK_CPU_TCONV2D_FIX)

}  // namespace wesk::cpu
