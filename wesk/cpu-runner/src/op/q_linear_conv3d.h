#pragma once

#include <cstdint>
#include <vector>

#include "op/q_linear_conv2d.h"

namespace wesk::cpu {

// Kernel of "qlinear-conv3d": a 3-D convolution of quantized codes over NDHWC maps
// ([n, depth, height, width, channels]; weights [out c, kernel d, h, w, in c]), requantized
// as the quantized 2-D convolution does, through the same engine. It shares that kernel's
// fields, destructor, print, parameter check and task split; the geometry is its own:
//   "kernel" {d, w, h}, "stride" {d, w, h}, "dilation" {w, h, d} (1 on every axis),
//   "pad" {front, back, left, right, top, bottom}, always FLOOR.
//
// A run: the input is padded depth-major with the input zero point, four tasks fill one
// 64-bit accumulator per output element (taps kd, kh, kw, then the input channels), and the
// engine requantizes them with the 3-D window sums and bias-scale multipliers kept below
// 2^38. Only <int,int> gets through the requantization (the pre-shift refuses FLOAT and
// BFLOAT widths).
template <typename T_in, typename T_w>
class BRELAN_EXPORT QLinearConv3d : public QLinearConv2d<T_in, T_w> {
 public:
  // The quantized 2-D convolution's construction, then the 3-D geometry. Fatal: "kernel",
  // "stride" or "dilation" with fewer than 3 values, "pad" with fewer than 6, a dilation
  // other than 1, and what the 2-D construction refuses.
  QLinearConv3d(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);

  void calculate() override;

 protected:
  // Fatal unless every window lies inside the padded input and the weights, output and
  // bias agree with the window and the channels (check_param leaves the depth unchecked).
  void check_geometry_3d() const;
  // The four tasks of the 2-D kernel, over the accumulators of this one.
  void qlinearconv3d_conv();
  void accumulate_range(std::int64_t begin, std::int64_t end) override;
  // One accumulator: from 0 over kd, kh, kw and the input channels [ic_begin, ic_end).
  void accumulate_output(const T_in* input, const T_w* weights, std::int64_t n, std::int64_t oh, std::int64_t od,
                         std::int64_t ow, std::int64_t oc, std::int64_t ic_begin, std::int64_t ic_end);
  // Per output position (n, od, oh, ow), the sum of the padded input over its 3-D window.
  std::vector<std::int32_t> window_sums() const override;
  // The flat index of an output element, row-major over [n, depth, height, width, c].
  std::int64_t output_index(std::int64_t n, std::int64_t od, std::int64_t oh, std::int64_t ow, std::int64_t oc) const;
  // The offset of padded-input pixel (n, d, h, w), channel 0.
  std::int64_t input_offset(std::int64_t n, std::int64_t d, std::int64_t h, std::int64_t w) const;
};

#define WESK_CPU_EXTERN_QLINEAR_CONV3D(T_in, T_w) extern template class QLinearConv3d<T_in, T_w>;
WESK_CPU_CONV_PAIRS(WESK_CPU_EXTERN_QLINEAR_CONV3D)

}  // namespace wesk::cpu
