#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "op/conv_base.h"

namespace wesk::cpu {

// The dilated extent dilation * (size - 1) + 1, formed in 64 bits.
BRELAN_EXPORT std::int32_t dilated_extent(std::int32_t size, std::int32_t dilation);
// The window attribute `name` of a 2-D convolution, {w, h}: fatal with fewer than two values.
BRELAN_EXPORT std::vector<int> conv_window_attr(const tarq::Op* op, const std::string& name);
// The kernel record of a 2-D convolution from "kernel" and "dilation": extents, dilations
// and dilated extents, d 1.
BRELAN_EXPORT Kernel_t conv2d_kernel(const tarq::Op* op);
// The window of a 2-D convolution from "kernel", "dilation" and "stride": fills `kernel`,
// widens `fmap_w` to the dilated weights, sets `stride`, resolves `pad` against the output
// and widens `fmap_i` (still the unpadded input) by the resolved pads. The depthwise
// convolution completes its geometry with it too.
BRELAN_EXPORT void set_conv2d_window(const tarq::Op* op, Kernel_t& kernel, FMap_t& fmap_w, Stride_t& stride,
                                     Pad_t& pad, FMap_t& fmap_i, const FMap_t& fmap_o);

// The feature maps of 1-D convolution operands and outputs (at most 3 dims), batch and
// height exchanged: [a, b, c] is {a, 1, b, 1, c}. Fatal for a missing tensor and more than 3
// dims ("Check failed: tarq_tensor_i_dims.size() <= 3 , 4 > max_dim", the output
// "... != max_dim").
BRELAN_EXPORT FMap_t conv1d_operand_fmap(const tarq::Tensor* tarq_tensor_i);
BRELAN_EXPORT FMap_t conv1d_output_fmap(const tarq::Tensor* tarq_tensor_o);
// The window of a 1-D convolution from element 0 of "kernel", "dilation" and "stride"
// (fatal when a list is empty), as set_conv2d_window does it for two axes.
BRELAN_EXPORT void set_conv1d_window(const tarq::Op* op, Kernel_t& kernel, FMap_t& fmap_w, Stride_t& stride,
                                     Pad_t& pad, FMap_t& fmap_i, const FMap_t& fmap_o);

// The first checks of a 1-D convolution's check_param: 2 or 3 inputs ("Check failed:
// inputs_.size() >= 2 && inputs_.size() <= 3 , Err: inputs size is <n>"), then
// "fmap_o_.h == 1" and "dst_w == fmap_o_.w" with the width the pad mode gives
// (conv_output_extent).
BRELAN_EXPORT void check_conv1d_extent(std::size_t inputs, std::int32_t mode, const FMap_t& fmap_i,
                                       const FMap_t& raw_fmap_i, const Kernel_t& kernel, const Stride_t& stride,
                                       const FMap_t& fmap_o);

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
