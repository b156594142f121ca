/*
 * Turns the window attributes of 1-D and 2-D convolutions into kernel, stride, pad and feature map
 * geometry, and builds the plain 2-D kernel on top of it. The two window functions change their
 * arguments in place and in a fixed order: kernel, dilated weights, stride, pad, and last the
 * padded input. Conv2d's constructor applies this to the members ConvBase has already filled, and
 * calculate() leaves the arithmetic to the base.
 */
#include "op/conv2d.h"

#include <glog/logging.h>

#include <utility>
#include <vector>

#include "cpu_helper.h"

namespace wesk::cpu {

// Size 3 with dilation 2 spans 2 * 2 + 1 = 5 elements; dilation 1 gives the size back.
std::int32_t dilated_extent(std::int32_t size, std::int32_t dilation) {
  return static_cast<std::int32_t>(static_cast<std::int64_t>(dilation) * (static_cast<std::int64_t>(size) - 1) + 1);
}

std::vector<int> conv_window_attr(const tarq::Op* op, const std::string& name) {
  return check_list_size(op->get_attr<std::vector<int>>(name), 2, name);
}

Kernel_t conv2d_kernel(const tarq::Op* op) {
  const std::vector<int> kernel = conv_window_attr(op, "kernel");
  const std::vector<int> dilation = conv_window_attr(op, "dilation");
  Kernel_t k;
  // The attributes list w before h, so index 1 is the height: kernel {3, 7} with dilation {2, 1}
  // gives raw_w 3, raw_h 7, w 5 and h 7.
  k.raw_h = kernel[1];
  k.raw_w = kernel[0];
  k.raw_d = 1;
  k.dilation_h = dilation[1];
  k.dilation_w = dilation[0];
  k.dilation_d = 1;
  k.h = dilated_extent(k.raw_h, k.dilation_h);
  k.w = dilated_extent(k.raw_w, k.dilation_w);
  k.d = 1;
  return k;
}

void set_conv2d_window(const tarq::Op* op, Kernel_t& k, FMap_t& w, Stride_t& stride, Pad_t& pad, FMap_t& fmap_i,
                       const FMap_t& fmap_o) {
  k = conv2d_kernel(op);
  // The same extent as dilated_extent, rearranged: 3 rows at dilation 2 become 2 * 3 - 1 = 5.
  w.h = static_cast<std::int64_t>(k.dilation_h) * w.h - (k.dilation_h - 1);
  w.w = static_cast<std::int64_t>(k.dilation_w) * w.w - (k.dilation_w - 1);
  const std::vector<int> strides = conv_window_attr(op, "stride");
  stride = Stride_t{strides[1], strides[0], 1};
  // `pad` is both request and result. This needs the dilated kernel and the unpadded input, so the
  // widening below has to come after it.
  pad = resolve_pad(fmap_i, fmap_o, k, stride, pad);
  fmap_i.h += static_cast<std::int64_t>(pad.t) + pad.b;
  fmap_i.w += static_cast<std::int64_t>(pad.l) + pad.r;
}

FMap_t conv1d_operand_fmap(const tarq::Tensor* tarq_tensor_i) {
  CHECK(tarq_tensor_i != nullptr);
  const std::vector<int> tarq_tensor_i_dims = tarq_tensor_i->get_shape();
  CHECK(tarq_tensor_i_dims.size() <= 3) << ", " << tarq_tensor_i_dims.size() << " > max_dim";
  FMap_t fmap(tarq_tensor_i_dims);
  std::swap(fmap.n, fmap.h);
  return fmap;
}

FMap_t conv1d_output_fmap(const tarq::Tensor* tarq_tensor_o) {
  CHECK(tarq_tensor_o != nullptr);
  const std::vector<int> tarq_tensor_o_dims = tarq_tensor_o->get_shape();
  CHECK(tarq_tensor_o_dims.size() <= 3) << ", " << tarq_tensor_o_dims.size() << " != max_dim";
  FMap_t fmap(tarq_tensor_o_dims);
  std::swap(fmap.n, fmap.h);
  return fmap;
}

void set_conv1d_window(const tarq::Op* op, Kernel_t& k, FMap_t& w, Stride_t& stride, Pad_t& pad, FMap_t& fmap_i,
                       const FMap_t& fmap_o) {
  const int size = check_list_size(op->get_attr<std::vector<int>>("kernel"), 1, "kernel")[0];
  const int dilation = check_list_size(op->get_attr<std::vector<int>>("dilation"), 1, "dilation")[0];
  // Starts from a fresh record, so the fields not set here keep Kernel_t's defaults; only the
  // width axis comes from the attributes.
  k = Kernel_t{};
  k.raw_w = size;
  k.dilation_w = dilation;
  k.w = dilated_extent(size, dilation);
  w.w = static_cast<std::int64_t>(dilation) * w.w - (dilation - 1);
  const int s = check_list_size(op->get_attr<std::vector<int>>("stride"), 1, "stride")[0];
  stride = Stride_t{1, s, 1};
  pad = resolve_pad(fmap_i, fmap_o, k, stride, pad);
  fmap_i.w += static_cast<std::int64_t>(pad.l) + pad.r;
}

void check_conv1d_extent(std::size_t inputs, std::int32_t mode, const FMap_t& fmap_i, const FMap_t& raw_fmap_i,
                         const Kernel_t& kernel, const Stride_t& stride, const FMap_t& fmap_o) {
  auto num = [](auto v) { return std::to_string(v); };
  if (!(inputs >= 2 && inputs <= 3))
    check_failed("inputs_.size() >= 2 && inputs_.size() <= 3", ", Err: inputs size is " + num(inputs));
  const std::int32_t dst_w = conv_output_extent(mode, static_cast<double>(fmap_i.w), static_cast<double>(raw_fmap_i.w),
                                                kernel.w, stride.w);
  if (fmap_o.h != 1) check_failed("fmap_o_.h == 1", ", " + num(fmap_o.h) + " != 1");
  if (dst_w != fmap_o.w) check_failed("dst_w == fmap_o_.w", ", " + num(dst_w) + " != " + num(fmap_o.w));
}

template <typename T_in, typename T_w>
Conv2d<T_in, T_w>::Conv2d(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output,
                          const std::string& class_name)
    : ConvBase<T_in, T_w>(subgraph, op, std::move(inputs), output, class_name) {
  // Run once per object: a second call would dilate the weights' extents and add the pads to the
  // input again.
  set_conv2d_window(op, this->kernel_, this->fmap_w_, this->stride_, this->pad_, this->fmap_i_, this->fmap_o_);
  // The kernels built on this one (fix-point, quantized) add output stages of their own.
  this->conv_writes_output_ = class_name == "Conv2d";
}

template <typename T_in, typename T_w>
void Conv2d<T_in, T_w>::calculate() {
  this->conv_with_bias();
}

// The template bodies live in this file, so each element type pair the header declares extern is
// instantiated here.
#define WESK_CPU_CONV2D(T_in, T_w) template class Conv2d<T_in, T_w>;
WESK_CPU_CONV_PAIRS(WESK_CPU_CONV2D)

}  // namespace wesk::cpu
