#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "op/dwconv_base.h"

namespace wesk::cpu {

// Kernel of "transposed-depthwise-conv2d": the input spread by "stride" (zeros between its
// pixels), padded by the dilated kernel extent - 1 - each given pad, and convolved depthwise
// at stride 1 with the weights as stored. A given pad above the extent - 1 makes that pad
// negative: the padder crops the spread input there, which is the transposed result
// cropped. The pad mode plays no part in the pads (SAME pads like the others).
template <typename T_in, typename T_w>
class BRELAN_EXPORT TDWConv : public DWConvBase<T_in, T_w> {
 public:
  TDWConv(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output,
          const std::string& class_name = "TDWConv");
  ~TDWConv() override;

  // dwconv, then add_bias.
  void calculate() override;

 protected:
  // The size the transposed geometry gives, for every pad mode: padded - dilated kernel + 1
  // (an unknown mode is fatal "Not support pad mode <mode>").
  std::pair<std::int32_t, std::int32_t> expected_output() const override;
};

#define WESK_CPU_EXTERN_TDWCONV(T_in, T_w) extern template class TDWConv<T_in, T_w>;
WESK_CPU_CONV_PAIRS(WESK_CPU_EXTERN_TDWCONV)

}  // namespace wesk::cpu
