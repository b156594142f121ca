#pragma once

#include <vector>

#include "op/dwconv.h"
#include "op/q_linear_requant.h"

namespace wesk::cpu {

// Kernel of "qlinear-depthwise-conv2d": a depthwise 2-D convolution of quantized codes
// (output channel c * M + m from input channel c and weight slice m), requantized to the
// output scale and zero point, with PRELU as the one activation.
//
// A run (calculate): the input is padded again, with the input zero point, and the taps a
// dilation inserts hold the weights zero point of their channel, so that neither adds to
// the zero-point-corrected sums; dwconv() takes the raw sums into the output (split over
// tasks unless run mode 0); the calling thread then requantizes them in place
// (QLinearRequant, with one window sum per output element).
template <typename T_in, typename T_w>
class BRELAN_EXPORT QLinearDWConv2d : public DWConv<T_in, T_w>, public QLinearQuant {
 public:
  // DWConv's construction, then the quantization fields (read_qlinear_scales, "nonlinear":
  // "NONE", "" or "PRELU"; anything else fatal "Unsupported nonlinear type: <text>."),
  // and what check_qlinear_quant refuses for the output channels.
  QLinearDWConv2d(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);
  ~QLinearDWConv2d() override;

  void calculate() override;

 protected:
  // The weights the sums read: the base's, or for a dilation a copy whose inserted taps
  // hold the channel's weights zero point.
  const T_w* zero_point_weights();
  // Per output element, the sum of the padded input of its channel over its window
  // (inserted taps included): wrapping in 32 bits for int input, else a T_in sum
  // truncated to 32 bits after every step.
  std::vector<std::int32_t> window_sums() const;
  std::vector<std::int32_t> weight_sums(const T_w* weights) const;
  void requantize(const T_w* weights);

  std::vector<T_w> dilated_;
};

#define WESK_CPU_EXTERN_QLINEAR_DWCONV2D(T_in, T_w) extern template class QLinearDWConv2d<T_in, T_w>;
WESK_CPU_CONV_PAIRS(WESK_CPU_EXTERN_QLINEAR_DWCONV2D)

}  // namespace wesk::cpu
