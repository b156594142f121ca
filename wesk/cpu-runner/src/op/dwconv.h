#pragma once

#include <string>

#include "op/dwconv_base.h"

namespace wesk::cpu {

// Kernel of "depthwise-conv2d": DWConvBase with the window of "conv2d" ("kernel",
// "dilation", "stride", each {w, h} with at least two values, and the resolved pad: SAME
// pads float and double ops; int ops keep FLOOR and the given pads). Base constructor of
// the fix-point and the quantized depthwise kernels.
template <typename T_in, typename T_w>
class BRELAN_EXPORT DWConv : public DWConvBase<T_in, T_w> {
 public:
  DWConv(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output,
         const std::string& class_name = "DWConv");
  ~DWConv() override;

  // dwconv, then add_bias.
  void calculate() override;
};

#define WESK_CPU_EXTERN_DWCONV(T_in, T_w) extern template class DWConv<T_in, T_w>;
WESK_CPU_CONV_PAIRS(WESK_CPU_EXTERN_DWCONV)

}  // namespace wesk::cpu
