#pragma once

#include <cstdint>
#include <string>

#include "op/dwconv_base.h"

namespace wesk::cpu {

// The 1-D depthwise base: input and output [batch, length, channels], weights
// [multiplier, kernel length, channels], bias [channels]; tensors of at most 3 dims, taken
// as feature maps with n the batch, w the length, h = d = 1. The pad is ConvBase's rule
// with "pad" {left, right}. The kernel, read, checks and splits are DWConvCommon's.
template <typename T_in, typename T_w>
class BRELAN_EXPORT DWConv1dBase : public DWConvCommon<T_in, T_w> {
 public:
  ~DWConv1dBase() override;

  void check_param() override;
  // 2 * dilated kernel w * output w * input c.
  std::int64_t get_workload() override;

 protected:
  // Fatal for a missing tensor, more than 3 dims ("Check failed: tarq_tensor_i_dims.size()
  // <= 3 , 4 > max_dim", the output "... != max_dim"), a bias of other than 1 dim, an
  // output or bias buffer of other elements than T_in / T_w.
  DWConv1dBase(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output,
               const std::string& class_name);
};

// Kernel of "depthwise-conv1d": "kernel", "dilation" and "stride" (one value each at least)
// and the resolved pad.
template <typename T_in, typename T_w>
class BRELAN_EXPORT DWConv1d : public DWConv1dBase<T_in, T_w> {
 public:
  DWConv1d(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);
  ~DWConv1d() override;

  // dwconv, then add_bias.
  void calculate() override;
};

#define WESK_CPU_EXTERN_DWCONV1D(T_in, T_w)        \
  extern template class DWConv1dBase<T_in, T_w>; \
  extern template class DWConv1d<T_in, T_w>;
WESK_CPU_CONV_PAIRS(WESK_CPU_EXTERN_DWCONV1D)

}  // namespace wesk::cpu
