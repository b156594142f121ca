/*
 * Adapts the shared depthwise code to tensors of up to three dims by treating length as the width
 * of a feature map. The base constructor binds the shapes, DWConv1d then sets the window, and
 * calculate() runs the same kernel as the 2-D ops.
 */
#include "op/dwconv1d_base.h"

#include <glog/logging.h>

#include <type_traits>
#include <utility>
#include <vector>

#include "cpu_helper.h"
#include "op/conv2d.h"

namespace wesk::cpu {

template <typename T_in, typename T_w>
DWConv1dBase<T_in, T_w>::DWConv1dBase(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                                      CPUTensorBuffer* output, const std::string& class_name)
    : DWConvCommon<T_in, T_w>(subgraph, op, std::move(inputs), output, class_name) {
  // Two pad values, left and right, where the 2-D base asks for four.
  this->bind_shapes(&conv1d_operand_fmap, &conv1d_output_fmap, 2);
}

template <typename T_in, typename T_w>
DWConv1dBase<T_in, T_w>::~DWConv1dBase() = default;

template <typename T_in, typename T_w>
void DWConv1dBase<T_in, T_w>::check_param() {
  check_conv1d_extent(this->inputs_.size(), this->pad_.mode, this->fmap_i_, this->raw_fmap_i_, this->kernel_,
                      this->stride_, this->fmap_o_);
  check_dwconv_shapes(this->geometry());
}

template <typename T_in, typename T_w>
std::int64_t DWConv1dBase<T_in, T_w>::get_workload() {
  // The cast comes first so the whole product is 64-bit. Kernel 3, output length 10 and 8 channels
  // give 2 * 3 * 10 * 8 = 480.
  this->workload_ = 2 * static_cast<std::int64_t>(this->kernel_.w) * this->fmap_o_.w * this->fmap_i_.c;
  return this->workload_;
}

template <typename T_in, typename T_w>
DWConv1d<T_in, T_w>::DWConv1d(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                              CPUTensorBuffer* output)
    : DWConv1dBase<T_in, T_w>(subgraph, op, std::move(inputs), output, "DWConv1d") {
  // Runs after the base constructor, whose bound maps and given pad it takes.
  set_conv1d_window(op, this->kernel_, this->fmap_w_, this->stride_, this->pad_, this->fmap_i_, this->fmap_o_);
}

template <typename T_in, typename T_w>
DWConv1d<T_in, T_w>::~DWConv1d() = default;

template <typename T_in, typename T_w>
void DWConv1d<T_in, T_w>::calculate() {
  this->dwconv_and_bias();
}

#define WESK_CPU_DWCONV1D(T_in, T_w)        \
  template class DWConv1dBase<T_in, T_w>; \
  template class DWConv1d<T_in, T_w>;
WESK_CPU_CONV_PAIRS(WESK_CPU_DWCONV1D)

}  // namespace wesk::cpu
