#pragma once

#include <string>

#include "op/conv_base.h"

namespace wesk::cpu {

// Kernel of "conv2d": a 2-D convolution of a channel-last input with grouped weights
// [out_c][kernel_h][kernel_w][in_c / group] and an optional bias, in the arithmetic of
// T_in (input and output) and T_w (weights and bias).
//
// The constructor completes ConvBase's geometry from "kernel", "dilation" and "stride"
// (each {w, h}, at least two values) and the resolved pad; the fix-point and quantized
// convolutions run it as their base constructor and rely on the members as it leaves them.
template <typename T_in, typename T_w>
class BRELAN_EXPORT Conv2d : public ConvBase<T_in, T_w> {
 public:
  Conv2d(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output,
         const std::string& class_name = "Conv2d");

  // conv, then add_bias.
  void calculate() override;
};

#define WESK_CPU_EXTERN_CONV2D(T_in, T_w) extern template class Conv2d<T_in, T_w>;
WESK_CPU_CONV_PAIRS(WESK_CPU_EXTERN_CONV2D)

}  // namespace wesk::cpu
