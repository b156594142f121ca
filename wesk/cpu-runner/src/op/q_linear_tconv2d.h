#pragma once

#include <cstdint>
#include <vector>

#include "op/q_linear_requant.h"
#include "op/tconv2d.h"

namespace wesk::cpu {

// Kernel of "qlinear-transposed-conv2d": TConv2d's geometry (the input spread by "stride",
// the converted pads, weights as stored, output channel first) over quantized codes, the
// sums requantized to the output scale and zero point with RELU, LEAKYRELU or PRELU.
//
// A run (calculate): print_param and check_param; the input is spread and padded with the
// input zero point, which is then taken out of every element (the inserted and padded
// positions become 0); the taps a dilation inserts hold the weights zero point; four tasks
// (get_thread_num, whatever the run mode) fill one 64-bit accumulator per output element,
// the first exception of a task reaching the caller once all have ended; the calling thread
// then prints the pre-shift lines (bit_width_pre_shift, fatal above 24 bits in all) and
// requantizes (QLinearRequant). Only <int,int> gets through the pre-shift: the other
// instances have a FLOAT side of 32 or 64 bits.
template <typename T_in, typename T_w>
class BRELAN_EXPORT QLinearTConv2d : public TConv2d<T_in, T_w>, public QLinearQuant {
 public:
  // TConv2d's construction, then the quantization fields (read_qlinear_scales without the
  // bias lists, "nonlinear" NONE, "", RELU, LEAKYRELU or PRELU, anything else fatal
  // "Unsupported nonlinear type: <text>."), "output_padding" {w, h} added to the right and
  // bottom pads (a one-value list is ignored), and what check_qlinear_quant refuses.
  QLinearTConv2d(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);
  ~QLinearTConv2d() override;

  void calculate() override;
  void print_param() override;
  void check_param() override;

 protected:
  // The four tasks: task t fills the accumulators [t * task_chunk_, (t + 1) * task_chunk_)
  // cut at the output's element count.
  void qlinearconv2d_conv_1();
  // The accumulators [begin, end) of one task.
  virtual void accumulate_range(std::int64_t begin, std::int64_t end);
  // One accumulator: the sum over the dilated window and every input channel of the
  // zero-point-free padded input times the weights: exact 64-bit for <int,int>, else each
  // step in float (double when one side is double), truncated to 64 bits.
  void accumulate_output(std::int64_t n, std::int64_t oh, std::int64_t ow, std::int64_t oc);
  void requantize();

  std::int64_t oc_num_ = 0;
  std::vector<std::int64_t> accumulators_;
  std::int32_t task_num_ = 0;
  std::int64_t task_chunk_ = 0;
  std::vector<std::int32_t> output_padding_;
};

#define WESK_CPU_EXTERN_QLINEAR_TCONV2D(T_in, T_w) extern template class QLinearTConv2d<T_in, T_w>;
WESK_CPU_CONV_PAIRS(WESK_CPU_EXTERN_QLINEAR_TCONV2D)

}  // namespace wesk::cpu
