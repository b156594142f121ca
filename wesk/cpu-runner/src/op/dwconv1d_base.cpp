#include "op/dwconv1d_base.h"

#include <glog/logging.h>

#include <type_traits>
#include <utility>
#include <vector>

#include "cpu_helper.h"
#include "op/conv2d.h"

namespace wesk::cpu {

namespace {

// The feature map of a 1-D operand, batch and height exchanged: [a, b, c] is {a, 1, b, 1, c}.
FMap_t operand_fmap_1d(const tarq::Tensor* tarq_tensor_i) {
  CHECK(tarq_tensor_i != nullptr);
  const std::vector<int> tarq_tensor_i_dims = tarq_tensor_i->get_shape();
  CHECK(tarq_tensor_i_dims.size() <= 3) << ", " << tarq_tensor_i_dims.size() << " > max_dim";
  FMap_t fmap(tarq_tensor_i_dims);
  std::swap(fmap.n, fmap.h);
  return fmap;
}

FMap_t output_fmap_1d(const tarq::Tensor* tarq_tensor_o) {
  CHECK(tarq_tensor_o != nullptr);
  const std::vector<int> tarq_tensor_o_dims = tarq_tensor_o->get_shape();
  CHECK(tarq_tensor_o_dims.size() <= 3) << ", " << tarq_tensor_o_dims.size() << " != max_dim";
  FMap_t fmap(tarq_tensor_o_dims);
  std::swap(fmap.n, fmap.h);
  return fmap;
}

}  // namespace

template <typename T_in, typename T_w>
DWConv1dBase<T_in, T_w>::DWConv1dBase(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                                      CPUTensorBuffer* output, const std::string& class_name)
    : DWConvCommon<T_in, T_w>(subgraph, op, std::move(inputs), output, class_name) {
  this->bind_shapes(&operand_fmap_1d, &output_fmap_1d, 2);
}

template <typename T_in, typename T_w>
DWConv1dBase<T_in, T_w>::~DWConv1dBase() = default;

template <typename T_in, typename T_w>
void DWConv1dBase<T_in, T_w>::check_param() {
  const CPUInputs& inputs_ = this->inputs_;
  const FMap_t& fmap_o_ = this->fmap_o_;
  CHECK(inputs_.size() >= 2 && inputs_.size() <= 3) << ", Err: inputs size is " << inputs_.size();
  const std::int32_t dst_w = conv_output_extent(this->pad_.mode, static_cast<double>(this->fmap_i_.w),
                                                static_cast<double>(this->raw_fmap_i_.w), this->kernel_.w,
                                                this->stride_.w);
  CHECK(fmap_o_.h == 1) << ", " << fmap_o_.h << " != " << 1;
  CHECK(dst_w == fmap_o_.w) << ", " << dst_w << " != " << fmap_o_.w;
  check_dwconv_shapes(this->geometry());
}

template <typename T_in, typename T_w>
std::int64_t DWConv1dBase<T_in, T_w>::get_workload() {
  this->workload_ = 2 * static_cast<std::int64_t>(this->kernel_.w) * this->fmap_o_.w * this->fmap_i_.c;
  return this->workload_;
}

template <typename T_in, typename T_w>
DWConv1d<T_in, T_w>::DWConv1d(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                              CPUTensorBuffer* output)
    : DWConv1dBase<T_in, T_w>(subgraph, op, std::move(inputs), output, "DWConv1d") {
  const int k = check_list_size(op->get_attr<std::vector<int>>("kernel"), 1, "kernel")[0];
  const int g = check_list_size(op->get_attr<std::vector<int>>("dilation"), 1, "dilation")[0];
  Kernel_t& kernel = this->kernel_;
  kernel.raw_w = k;
  kernel.dilation_w = g;
  kernel.w = dilated_extent(k, g);
  this->fmap_w_.w = static_cast<std::int64_t>(g) * this->fmap_w_.w - (g - 1);
  const int s = check_list_size(op->get_attr<std::vector<int>>("stride"), 1, "stride")[0];
  this->stride_ = Stride_t{1, s, 1};
  this->pad_ = resolve_pad(this->fmap_i_, this->fmap_o_, this->kernel_, this->stride_, this->pad_);
  this->fmap_i_.w += static_cast<std::int64_t>(this->pad_.l) + this->pad_.r;
}

template <typename T_in, typename T_w>
DWConv1d<T_in, T_w>::~DWConv1d() = default;

template <typename T_in, typename T_w>
void DWConv1d<T_in, T_w>::calculate() {
  this->dwconv();
  this->add_bias();
}

#define WESK_CPU_DWCONV1D(T_in, T_w)        \
  template class DWConv1dBase<T_in, T_w>; \
  template class DWConv1d<T_in, T_w>;
WESK_CPU_CONV_PAIRS(WESK_CPU_DWCONV1D)

}  // namespace wesk::cpu
