/*
 * Reduces a transposed depthwise convolution to an ordinary one. The constructor rewrites the
 * base's window, pads and input shape, and calculate then runs the base's depthwise loop over that
 * geometry.
 */
#include "op/tdwconv.h"

#include <utility>

#include "op/tconv2d.h"

namespace wesk::cpu {

template <typename T_in, typename T_w>
TDWConv<T_in, T_w>::TDWConv(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                            CPUTensorBuffer* output, const std::string& class_name)
    : DWConvBase<T_in, T_w>(subgraph, op, std::move(inputs), output, class_name) {
  set_transposed_window(op, this->raw_fmap_i_, this->raw_fmap_w_, this->kernel_, this->fmap_w_, this->dilation_,
                        this->fmap_i_);
  // The order matters: the pads need the kernel record set just above, and the growth needs the
  // new pads. With 4 pixels, stride 2, kernel 3, dilation 1 and given pads of 1, the spread input
  // is 7 wide, each pad becomes 3 - 1 - 1 = 1, the padded width 9 and the output 9 - 3 + 1 = 7.
  this->pad_ = transposed_pads(this->kernel_, this->pad_);
  grow_by_pads(this->fmap_i_, this->pad_);
}

template <typename T_in, typename T_w>
TDWConv<T_in, T_w>::~TDWConv() = default;

template <typename T_in, typename T_w>
void TDWConv<T_in, T_w>::calculate() {
  this->dwconv_and_bias();
}

template <typename T_in, typename T_w>
std::pair<std::int32_t, std::int32_t> TDWConv<T_in, T_w>::expected_output() const {
  // SAME is padded as the other modes are.
  return transposed_output(this->pad_.mode, this->fmap_i_, this->kernel_);
}

#define WESK_CPU_TDWCONV(T_in, T_w) template class TDWConv<T_in, T_w>;
WESK_CPU_CONV_PAIRS(WESK_CPU_TDWCONV)

}  // namespace wesk::cpu
