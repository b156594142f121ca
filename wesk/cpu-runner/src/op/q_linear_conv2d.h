#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "alg/conv_2_gemm.h"
#include "op/conv2d.h"
#include "op/q_linear_requant.h"
#include "q_fixed_point.h"

namespace wesk::cpu {

// Kernel of "qlinear-conv2d": a 2-D convolution of quantized codes (one group), whose
// accumulators are requantized to the output scale and zero point with a fused activation.
// The bases give the geometry and read() (input padded with zeros, dilated weights, bias
// and output bound); the quantization fields come from QLinearQuant.
//
// A run (calculate): the input is padded again, with the input zero point, and dilated
// weights get the weights zero point in their gaps; four tasks
// (get_thread_num, whatever the run mode) fill one 64-bit accumulator per output element;
// the calling thread then requantizes them (QLinearRequant) into the output.
//
// The sums follow the instance's arithmetic: <int,int> exact 64-bit products and sums; the
// others each product and sum in float (double when one side is double), truncated to
// 64 bits after every step. Only <int,int> gets through the requantization: every other
// instance has a FLOAT or BFLOAT side, whose bit widths the accumulator pre-shift refuses
// ("Unsupported bit_width 32 32").
// The weights `raw` (raw_w, output channel outermost) dilated by the kernel's dilation into
// `out` (w), the inserted taps holding the weights zero point of their channel (a one-value
// per-channel list serves every channel): they add nothing once the zero points are out.
template <typename T_w>
void dilate_qlinear_weights(const T_w* raw, T_w* out, FMap_t raw_w, FMap_t w, const Kernel_t& kernel,
                            const QLinearQuant& q) {
  const std::int64_t channels = w.n;
  raw_w.n = w.n = 1;
  const Stride_t taps{kernel.dilation_h, kernel.dilation_w, 1};
  const FMapPadder padder(raw_w, w, Pad_t(), taps);
  for (std::int64_t c = 0; c < channels; ++c) {
    const std::int32_t wz =
        q.per_channel_ ? (q.w_zero_points_.size() == 1 ? q.w_zero_points_[0] : q.w_zero_points_[static_cast<size_t>(c)])
                       : q.w_zero_point_;
    padder.run(raw + c * raw_w.num(), out + c * w.num(), static_cast<T_w>(wz));
  }
}

// Per output position (n, oh, ow) of `o`, the sum of the padded input `data` (shape `p`)
// over the window of `kernel` at `stride` and every input channel: 32-bit wrapping for int
// input, a float or double sum truncated to 32 bits after every step otherwise.
template <typename T_in>
std::vector<std::int32_t> qlinear_window_sums(const T_in* data, const FMap_t& p, const FMap_t& o,
                                              const Kernel_t& kernel, const Stride_t& stride) {
  std::vector<std::int32_t> sums(static_cast<size_t>(o.n * o.h * o.w), 0);
  const std::int64_t row = kernel.w * p.c * p.d;
  for (std::int64_t n = 0; n < o.n; ++n)
    for (std::int64_t oh = 0; oh < o.h; ++oh)
      for (std::int64_t ow = 0; ow < o.w; ++ow) {
        std::int32_t sum = 0;
        const std::int64_t origin = ((n * p.h + oh * stride.h) * p.w + ow * stride.w) * p.d * p.c;
        for (std::int64_t kh = 0; kh < kernel.h; ++kh) {
          const T_in* x = data + origin + kh * p.w * p.c * p.d;
          for (std::int64_t j = 0; j < row; ++j) sum = qlinear_sum_step(sum, x[j]);
        }
        sums[static_cast<size_t>((n * o.h + oh) * o.w + ow)] = sum;
      }
  return sums;
}

template <typename T_in, typename T_w>
class BRELAN_EXPORT QLinearConv2d : public Conv2d<T_in, T_w>, public QLinearQuant {
 public:
  // Conv2d's construction, then the quantization fields (read_qlinear_quant), and fatal:
  // a "y_scale" that is not a positive finite number, outputs of 2^31 elements or more, a
  // group other than 1, what check_qlinear_quant refuses.
  QLinearConv2d(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);
  ~QLinearConv2d() override;

  void calculate() override;
  void print_param() override;
  // ConvBase's checks, then the activations the device takes: codes 0 to 3.
  void check_param() override;

 protected:
  // The same, naming `class_name` in fatal messages (the families built on this one).
  QLinearConv2d(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output,
                const std::string& class_name);
  // The taps that a dilation inserts between the weights hold the weights zero point (of
  // the channel), as the input border holds the input's: they add nothing once the zero
  // points are taken out.
  void dilate_weights();
  // The four tasks: task t fills the accumulators [t * task_chunk_, (t + 1) * task_chunk_)
  // cut at the output's element count; the first exception of a task (in task order)
  // reaches the caller once all have ended.
  void qlinearconv2d_conv();
  // The accumulators [begin, end) of one task: accumulate_output for each, or for
  // <int,int> the same sums by kernel rows, four output channels at a time.
  virtual void accumulate_range(std::int64_t begin, std::int64_t end);
  // One accumulator: from 0 over the kernel rows and columns and the input channels
  // [ic_begin, ic_end) of the padded input (zero-point border) and the dilated weights.
  void accumulate_output(const T_in* input, const T_w* weights, std::int64_t n, std::int64_t oh, std::int64_t ow,
                         std::int64_t oc, std::int64_t ic_begin, std::int64_t ic_end);
  // Per output position (n, oh, ow), the sum of the padded input over its window and every
  // input channel: 32-bit wrapping for int input; a float or double sum truncated to
  // 32 bits after every step otherwise.
  virtual std::vector<std::int32_t> window_sums() const;
  // Per output channel, the sum of its weights, in the manner of the window sums.
  std::vector<std::int32_t> weight_sums() const;
  // The run-time tables, the weight sums, the pre-shift (fatal for widths above 24), the
  // window sums; then every output element.
  void requantize();

  std::int64_t oc_num_ = 0;
  std::vector<std::int64_t> accumulators_;
  std::int32_t task_num_ = 0;
  // Accumulators per task: the exact ceiling of the output count / task_num_.
  std::int64_t task_chunk_ = 0;
  // The inner products of this run's <int,int> accumulation take AVX2 (chosen by the
  // processor's features before the tasks start).
  bool avx2_ = false;
  // The engine keeps bias-scale multipliers below 2^38 (QLinearRequantInputs).
  bool cap_bias_multipliers_ = false;
};

// Whether the <int,int> inner products take AVX2 on this processor (under the cap).
BRELAN_EXPORT bool qlinear_dot_avx2();
// The exact inner product of n int codes, in 64 bits wrapping; `avx2` only when
// qlinear_dot_avx2() says so.
BRELAN_EXPORT std::int64_t qlinear_dot(const int* x, const int* w, std::int64_t n, bool avx2);

// One multiply-add of the instances with a float or double side: the product and the sum in
// float (double when one side is double), truncated to 64 bits after every step.
template <typename T_in, typename T_w>
std::int64_t qlinear_mac_step(std::int64_t acc, T_in x, T_w w) {
  using F = std::conditional_t<std::is_same_v<T_in, double> || std::is_same_v<T_w, double>, double, float>;
  const F sum = static_cast<F>(w) * static_cast<F>(x) + static_cast<F>(acc);
  return trunc_to_int64(static_cast<double>(sum));
}

// The path of the <int,int> inner products on this processor (under the cap): "avx2" or
// "scalar".
BRELAN_EXPORT const char* qlinear_conv2d_dot_path();

#define WESK_CPU_EXTERN_QLINEAR_CONV2D(T_in, T_w) extern template class QLinearConv2d<T_in, T_w>;
WESK_CPU_CONV_PAIRS(WESK_CPU_EXTERN_QLINEAR_CONV2D)

}  // namespace wesk::cpu
