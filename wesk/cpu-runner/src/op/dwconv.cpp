/*
 * Sets up and runs the 2-D depthwise op. The base constructor binds shapes and the given pad
 * first, because set_conv2d_window then works on those same fields; calculate() leaves the sums
 * and the bias to dwconv_and_bias().
 */
#include "op/dwconv.h"

#include <type_traits>
#include <utility>

#include "op/conv2d.h"

namespace wesk::cpu {

template <typename T_in, typename T_w>
DWConv<T_in, T_w>::DWConv(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                          CPUTensorBuffer* output, const std::string& class_name)
    : DWConvBase<T_in, T_w>(subgraph, op, std::move(inputs), output, class_name) {
  set_conv2d_window(op, this->kernel_, this->fmap_w_, this->stride_, this->pad_, this->fmap_i_, this->fmap_o_);
  // The derived kernels pass their own names and compute more after dwconv().
  this->takes_range_work_ = std::is_same_v<T_in, float> && std::is_same_v<T_w, float> && class_name == "DWConv";
}

template <typename T_in, typename T_w>
DWConv<T_in, T_w>::~DWConv() = default;

template <typename T_in, typename T_w>
void DWConv<T_in, T_w>::calculate() {
  this->dwconv_and_bias();
}

// The header declares these instances extern, so the definitions users link against come from
// here.
#define WESK_CPU_DWCONV(T_in, T_w) template class DWConv<T_in, T_w>;
WESK_CPU_CONV_PAIRS(WESK_CPU_DWCONV)

}  // namespace wesk::cpu
