#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "tarq/export.h"
#include "tarq/op/op.h"

// Shape functions of the built-in op types. Each takes the op, computes its output shape
// (and for some types its data type) from the input tensors and attributes, and replaces
// the op's output tensor by a new tensor with the old one's name; the old output's
// attributes are copied unless a function says otherwise. A violated condition is a fatal
// check, and the op keeps its old output tensor.
//
// Window layouts: feature maps are channel-last ({N, L, C}, {N, H, W, C}, {N, D, H, W, C});
// weights put the output channels first and the input channels last; "kernel", "stride"
// and "dilation" list width before height ({depth, width, height} in 3-D); "pad" lists
// before/after pairs in the same order.

namespace tarq {

// Output size of a window over dimension 1 of in_shape; pad_mode is one of "FLOOR",
// "CEIL", "SAME" and "VALID".
BRELAN_EXPORT int cal_out_1d(std::vector<int> in_shape, std::vector<int> pad, std::vector<int> kernel,
                             std::vector<int> stride, std::vector<int> dilation, std::string pad_mode);
// {out_height, out_width} of an NHWC input.
BRELAN_EXPORT std::vector<int> cal_out(std::vector<int> in_shape, std::vector<int> pad, std::vector<int> kernel,
                                       std::vector<int> stride, std::vector<int> dilation, std::string pad_mode);
// {out_depth, out_height, out_width} of an NDHWC input.
BRELAN_EXPORT std::vector<int> cal_out_3d(std::vector<int> in_shape, std::vector<int> pad, std::vector<int> kernel,
                                          std::vector<int> stride, std::vector<int> dilation,
                                          std::string pad_mode);

// Right-aligned broadcast of two shapes: (whether they broadcast, the broadcast shape).
BRELAN_EXPORT std::tuple<bool, std::vector<int>> size_broadcast(const std::vector<int>& a,
                                                                const std::vector<int>& b);

// Record the element-wise product / quotient of the first input's "shape_info" and a
// constant input's values as the output's "shape_info".
BRELAN_EXPORT void forward_mul(Op* op);
BRELAN_EXPORT void forward_div(Op* op);

// Record the product / sum / maximum / minimum of the first input's "shape_info" as the
// output's one-element "shape_info".
BRELAN_EXPORT void forward_reduction_product(Op* op);
BRELAN_EXPORT void forward_reduction_sum(Op* op);
BRELAN_EXPORT void forward_reduction_max(Op* op);
BRELAN_EXPORT void forward_reduction_min(Op* op);

// Record the values a strided slice selects from the input's "shape_info" (begin, end and
// strides hold one canonical entry per input dimension), and the concatenated values of
// a stack's inputs, as the output's "shape_info".
BRELAN_EXPORT void forward_strided_slice(Op* op, std::vector<int> begin, std::vector<int> end,
                                         std::vector<int> strides);
BRELAN_EXPORT void forward_stack(Op* op);

// The output shape of a two-operand einsum equation ("ij,jk->ik" or "ij,jk").
BRELAN_EXPORT std::vector<int> einsum_output_shape(std::vector<int>& a, std::vector<int>& b, std::string equation);

// dims with dims[start] .. dims[end] merged into one dimension; 0 < start, end < dims.size().
BRELAN_EXPORT std::vector<int> flatten_dims(const std::vector<int>& dims, const std::int32_t& start,
                                            const std::int32_t& end);

// Output shape from the attribute "shape", data type from "data_type" when present.
BRELAN_EXPORT void shape_infer_data(Op* op);

BRELAN_EXPORT void shape_infer_abs(Op* op);
BRELAN_EXPORT void shape_infer_add(Op* op);
BRELAN_EXPORT void shape_infer_and(Op* op);
BRELAN_EXPORT void shape_infer_avgpool2d(Op* op);
BRELAN_EXPORT void shape_infer_broadcast(Op* op);
BRELAN_EXPORT void shape_infer_celu(Op* op);
BRELAN_EXPORT void shape_infer_clamp(Op* op);
BRELAN_EXPORT void shape_infer_concat(Op* op);
BRELAN_EXPORT void shape_infer_concat_fix(Op* op);
BRELAN_EXPORT void shape_infer_const(Op* op);
BRELAN_EXPORT void shape_infer_const_fix(Op* op);
BRELAN_EXPORT void shape_infer_conv1d(Op* op);
BRELAN_EXPORT void shape_infer_conv2d(Op* op);
BRELAN_EXPORT void shape_infer_conv2d_fix(Op* op);
BRELAN_EXPORT void shape_infer_conv3d(Op* op);
BRELAN_EXPORT void shape_infer_conv3d_fix(Op* op);
BRELAN_EXPORT void shape_infer_cos(Op* op);
BRELAN_EXPORT void shape_infer_data_fix(Op* op);
BRELAN_EXPORT void shape_infer_depthwise_conv1d(Op* op);
BRELAN_EXPORT void shape_infer_depthwise_conv2d(Op* op);
BRELAN_EXPORT void shape_infer_depthwise_conv2d_fix(Op* op);
BRELAN_EXPORT void shape_infer_depthwise_conv3d(Op* op);
BRELAN_EXPORT void shape_infer_depthwise_conv3d_fix(Op* op);
BRELAN_EXPORT void shape_infer_depthwise_fix(Op* op);
BRELAN_EXPORT void shape_infer_dequantize_linear(Op* op);
BRELAN_EXPORT void shape_infer_div(Op* op);
BRELAN_EXPORT void shape_infer_download(Op* op);
BRELAN_EXPORT void shape_infer_eltwise(Op* op);
BRELAN_EXPORT void shape_infer_eltwise_fix(Op* op);
BRELAN_EXPORT void shape_infer_elu(Op* op);
BRELAN_EXPORT void shape_infer_equal(Op* op);
BRELAN_EXPORT void shape_infer_erf(Op* op);
BRELAN_EXPORT void shape_infer_exp(Op* op);
BRELAN_EXPORT void shape_infer_expand(Op* op);
BRELAN_EXPORT void shape_infer_final(Op* op);
BRELAN_EXPORT void shape_infer_fix(Op* op);
BRELAN_EXPORT void shape_infer_fix2float(Op* op);
BRELAN_EXPORT void shape_infer_float2fix(Op* op);
BRELAN_EXPORT void shape_infer_gelu(Op* op);
BRELAN_EXPORT void shape_infer_greater(Op* op);
BRELAN_EXPORT void shape_infer_greater_equal(Op* op);
BRELAN_EXPORT void shape_infer_groupnorm(Op* op);
BRELAN_EXPORT void shape_infer_hard_sigmoid(Op* op);
BRELAN_EXPORT void shape_infer_hard_swish(Op* op);
BRELAN_EXPORT void shape_infer_hard_tanh(Op* op);
BRELAN_EXPORT void shape_infer_identity(Op* op);
BRELAN_EXPORT void shape_infer_inner_product(Op* op);
BRELAN_EXPORT void shape_infer_instancenorm(Op* op);
BRELAN_EXPORT void shape_infer_l2_normalize(Op* op);
BRELAN_EXPORT void shape_infer_layernorm(Op* op);
BRELAN_EXPORT void shape_infer_leaky_relu(Op* op);
BRELAN_EXPORT void shape_infer_less(Op* op);
BRELAN_EXPORT void shape_infer_less_equal(Op* op);
BRELAN_EXPORT void shape_infer_mac(Op* op);
BRELAN_EXPORT void shape_infer_mac_fix(Op* op);
BRELAN_EXPORT void shape_infer_max(Op* op);
BRELAN_EXPORT void shape_infer_maxpool1d(Op* op);
BRELAN_EXPORT void shape_infer_maxpool2d(Op* op);
BRELAN_EXPORT void shape_infer_min(Op* op);
BRELAN_EXPORT void shape_infer_mish(Op* op);
BRELAN_EXPORT void shape_infer_mod(Op* op);
BRELAN_EXPORT void shape_infer_mul(Op* op);
BRELAN_EXPORT void shape_infer_neg(Op* op);
BRELAN_EXPORT void shape_infer_not(Op* op);
BRELAN_EXPORT void shape_infer_or(Op* op);
BRELAN_EXPORT void shape_infer_placeholder(Op* op);
BRELAN_EXPORT void shape_infer_pool1d(Op* op);
BRELAN_EXPORT void shape_infer_pool2d(Op* op);
BRELAN_EXPORT void shape_infer_pool_fix(Op* op);
BRELAN_EXPORT void shape_infer_pow(Op* op);
BRELAN_EXPORT void shape_infer_prelu(Op* op);
BRELAN_EXPORT void shape_infer_qlinear_conv2d(Op* op);
BRELAN_EXPORT void shape_infer_qlinear_conv3d(Op* op);
BRELAN_EXPORT void shape_infer_qlinear_depthwise_conv2d(Op* op);
BRELAN_EXPORT void shape_infer_qlinear_eltwise(Op* op);
BRELAN_EXPORT void shape_infer_qlinear_mac(Op* op);
BRELAN_EXPORT void shape_infer_qlinear_norm(Op* op);
BRELAN_EXPORT void shape_infer_qlinear_pool(Op* op);
BRELAN_EXPORT void shape_infer_qlinear_requantize_channelwise(Op* op);
BRELAN_EXPORT void shape_infer_qlinear_transposed_conv2d(Op* op);
BRELAN_EXPORT void shape_infer_qlinear_transposed_conv3d(Op* op);
BRELAN_EXPORT void shape_infer_reciprocal(Op* op);
BRELAN_EXPORT void shape_infer_relu(Op* op);
BRELAN_EXPORT void shape_infer_relu6(Op* op);
BRELAN_EXPORT void shape_infer_remain(Op* op);
BRELAN_EXPORT void shape_infer_reorg(Op* op);
BRELAN_EXPORT void shape_infer_reorg_fix(Op* op);
BRELAN_EXPORT void shape_infer_round(Op* op);
BRELAN_EXPORT void shape_infer_scale(Op* op);
BRELAN_EXPORT void shape_infer_selu(Op* op);
BRELAN_EXPORT void shape_infer_sigmoid(Op* op);
BRELAN_EXPORT void shape_infer_sin(Op* op);
BRELAN_EXPORT void shape_infer_softmax(Op* op);
BRELAN_EXPORT void shape_infer_softplus(Op* op);
BRELAN_EXPORT void shape_infer_split_fix(Op* op);
BRELAN_EXPORT void shape_infer_sqrt(Op* op);
BRELAN_EXPORT void shape_infer_sub(Op* op);
BRELAN_EXPORT void shape_infer_swish(Op* op);
BRELAN_EXPORT void shape_infer_tanh(Op* op);
BRELAN_EXPORT void shape_infer_threshold(Op* op);
BRELAN_EXPORT void shape_infer_transposed_conv2d(Op* op);
BRELAN_EXPORT void shape_infer_transposed_conv2d_fix(Op* op);
BRELAN_EXPORT void shape_infer_transposed_conv3d(Op* op);
BRELAN_EXPORT void shape_infer_transposed_conv3d_fix(Op* op);
BRELAN_EXPORT void shape_infer_transposed_depthwise_conv2d(Op* op);
BRELAN_EXPORT void shape_infer_transposed_depthwise_conv2d_fix(Op* op);
BRELAN_EXPORT void shape_infer_transposed_depthwise_conv3d(Op* op);
BRELAN_EXPORT void shape_infer_transposed_depthwise_conv3d_fix(Op* op);
BRELAN_EXPORT void shape_infer_unsupported(Op* op);
BRELAN_EXPORT void shape_infer_upload(Op* op);

BRELAN_EXPORT void shape_infer_argmax(Op* op);
BRELAN_EXPORT void shape_infer_argmax_fix(Op* op);
BRELAN_EXPORT void shape_infer_argmin(Op* op);
BRELAN_EXPORT void shape_infer_attention(Op* op);
BRELAN_EXPORT void shape_infer_batch_to_space_nd(Op* op);
BRELAN_EXPORT void shape_infer_batchnorm(Op* op);
BRELAN_EXPORT void shape_infer_broadcast_tile(Op* op);
BRELAN_EXPORT void shape_infer_cast(Op* op);
BRELAN_EXPORT void shape_infer_channel_shuffle(Op* op);
BRELAN_EXPORT void shape_infer_correlation1d_elemwise(Op* op);
BRELAN_EXPORT void shape_infer_correlation2d_elemwise(Op* op);
BRELAN_EXPORT void shape_infer_cost_volume(Op* op);
BRELAN_EXPORT void shape_infer_ddr_flatten_concat(Op* op);
BRELAN_EXPORT void shape_infer_ddr_flatten_concat_fix(Op* op);
BRELAN_EXPORT void shape_infer_downsample_fix(Op* op);
BRELAN_EXPORT void shape_infer_einsum(Op* op);
BRELAN_EXPORT void shape_infer_flatten(Op* op);
BRELAN_EXPORT void shape_infer_gather(Op* op);
BRELAN_EXPORT void shape_infer_gather_elements(Op* op);
BRELAN_EXPORT void shape_infer_gather_elements_fix(Op* op);
BRELAN_EXPORT void shape_infer_grid_sample(Op* op);
BRELAN_EXPORT void shape_infer_grid_sample_fix(Op* op);
BRELAN_EXPORT void shape_infer_gstiling(Op* op);
BRELAN_EXPORT void shape_infer_matmul(Op* op);
BRELAN_EXPORT void shape_infer_matmul_fix(Op* op);
BRELAN_EXPORT void shape_infer_pad(Op* op);
BRELAN_EXPORT void shape_infer_pad_fix(Op* op);
BRELAN_EXPORT void shape_infer_pixel_shuffle(Op* op);
BRELAN_EXPORT void shape_infer_pixel_shuffle_fix(Op* op);
BRELAN_EXPORT void shape_infer_priorbox(Op* op);
BRELAN_EXPORT void shape_infer_qlinear_argmax(Op* op);
BRELAN_EXPORT void shape_infer_qlinear_batchnorm(Op* op);
BRELAN_EXPORT void shape_infer_qlinear_gather_elements(Op* op);
BRELAN_EXPORT void shape_infer_qlinear_grid_sample(Op* op);
BRELAN_EXPORT void shape_infer_qlinear_l2_normalize(Op* op);
BRELAN_EXPORT void shape_infer_qlinear_matmul(Op* op);
BRELAN_EXPORT void shape_infer_qlinear_reduction_l2(Op* op);
BRELAN_EXPORT void shape_infer_qlinear_reduction_max(Op* op);
BRELAN_EXPORT void shape_infer_qlinear_reduction_mean(Op* op);
BRELAN_EXPORT void shape_infer_qlinear_reduction_min(Op* op);
BRELAN_EXPORT void shape_infer_qlinear_reduction_prod(Op* op);
BRELAN_EXPORT void shape_infer_qlinear_reduction_sum(Op* op);
BRELAN_EXPORT void shape_infer_qlinear_where(Op* op);
BRELAN_EXPORT void shape_infer_quantize_gather(Op* op);
BRELAN_EXPORT void shape_infer_quantize_linear(Op* op);
BRELAN_EXPORT void shape_infer_reduction(Op* op);
BRELAN_EXPORT void shape_infer_reduction_l2(Op* op);
BRELAN_EXPORT void shape_infer_reduction_l2_fix(Op* op);
BRELAN_EXPORT void shape_infer_reduction_max(Op* op);
BRELAN_EXPORT void shape_infer_reduction_max_fix(Op* op);
BRELAN_EXPORT void shape_infer_reduction_mean(Op* op);
BRELAN_EXPORT void shape_infer_reduction_mean_fix(Op* op);
BRELAN_EXPORT void shape_infer_reduction_min(Op* op);
BRELAN_EXPORT void shape_infer_reduction_min_fix(Op* op);
BRELAN_EXPORT void shape_infer_reduction_prod(Op* op);
BRELAN_EXPORT void shape_infer_reduction_prod_fix(Op* op);
BRELAN_EXPORT void shape_infer_reduction_product(Op* op);
BRELAN_EXPORT void shape_infer_reduction_sum(Op* op);
BRELAN_EXPORT void shape_infer_reduction_sum_fix(Op* op);
BRELAN_EXPORT void shape_infer_reshape(Op* op);
BRELAN_EXPORT void shape_infer_reshape_fix(Op* op);
BRELAN_EXPORT void shape_infer_resize(Op* op);
BRELAN_EXPORT void shape_infer_shape(Op* op);
BRELAN_EXPORT void shape_infer_space_to_batch_nd(Op* op);
BRELAN_EXPORT void shape_infer_space_to_depth(Op* op);
BRELAN_EXPORT void shape_infer_squeeze(Op* op);
BRELAN_EXPORT void shape_infer_stack(Op* op);
BRELAN_EXPORT void shape_infer_strided_slice(Op* op);
BRELAN_EXPORT void shape_infer_tile_fix(Op* op);
BRELAN_EXPORT void shape_infer_topk(Op* op);
BRELAN_EXPORT void shape_infer_transpose(Op* op);
BRELAN_EXPORT void shape_infer_upsample_fix(Op* op);
BRELAN_EXPORT void shape_infer_where(Op* op);
BRELAN_EXPORT void shape_infer_where_fix(Op* op);

// The elements of a constant op's "data" blob, read as the output data type, as ints.
template <typename T>
std::vector<T> read_data_in_attr(Op* op);
template <>
BRELAN_EXPORT std::vector<int> read_data_in_attr<int>(Op* op);

}  // namespace tarq
