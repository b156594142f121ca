/*
 * Computes a depthwise convolution of quantized codes and rescales the raw sums in place. A run
 * pads the input with its zero point, fills the gaps of a dilated kernel with the weights zero
 * point, lets the base class write raw sums into the output, then corrects and rescales them
 * through QLinearRequant. The correction needs the sums of the same padded input and the same
 * gap-filled weights that the convolution read, so the steps of calculate cannot be reordered.
 */
#include "op/q_linear_dwconv2d.h"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "cpu_helper.h"
#include "cpu_util.h"

namespace wesk::cpu {

namespace {

// Integer codes pass through unchanged; the other types take the truncating route through double,
// because the engine works on 64-bit integers.
template <typename T>
std::int64_t code_of(T value) {
  if constexpr (std::is_integral_v<T>)
    return value;
  else
    return trunc_to_int64(static_cast<double>(value));
}

}  // namespace

template <typename T_in, typename T_w>
QLinearDWConv2d<T_in, T_w>::QLinearDWConv2d(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                                            CPUTensorBuffer* output)
    : DWConv<T_in, T_w>(subgraph, op, std::move(inputs), output, "QLinearDWConv2d") {
  // The border holds the input zero point, and the window sums read the padded copy.
  this->padded_copy_ = true;
  // The order counts: the last check reads the scale lists, the per-channel flag and the
  // activation that the two calls before it store.
  read_qlinear_scales(*this, op, true);
  set_qlinear_nonlinear(*this, op, op->get_attr<std::string>("nonlinear"), {kQLinearNone, kQLinearPRelu});
  check_qlinear_quant(*this, this->fmap_o_.c, op->get_name());
}

template <typename T_in, typename T_w>
QLinearDWConv2d<T_in, T_w>::~QLinearDWConv2d() = default;

template <typename T_in, typename T_w>
void QLinearDWConv2d<T_in, T_w>::calculate() {
  const CPUTensorBuffer* input = checked_at(checked_at(this->inputs_, this->input_arg_names[0]), 0);
  // The border holds the input zero point: border taps add nothing once it is taken out.
  if (this->data_in_ != nullptr)
    FMapPadder(this->raw_fmap_i_, this->fmap_i_, this->pad_, this->dilation_)
        .run(input->data_as<T_in>(), this->data_in_, static_cast<T_in>(x_zero_point_));
  // For a dilated kernel data_w_ now points into dilated_, so that vector must stay untouched
  // until requantize has summed the weights.
  this->data_w_ = zero_point_weights();
  this->dwconv();
  // The channel test guards the divisions by C in requantize.
  if (this->fmap_o_.num() > 0 && this->fmap_o_.c > 0) requantize(this->data_w_);
}

// Null weights and undilated kernels are returned as they are, without a copy.
template <typename T_in, typename T_w>
const T_w* QLinearDWConv2d<T_in, T_w>::zero_point_weights() {
  if (this->data_w_ == nullptr || (this->kernel_.dilation_h == 1 && this->kernel_.dilation_w == 1))
    return this->data_w_;
  const FMap_t& w = this->fmap_w_;
  dilated_.assign(this->data_w_, this->data_w_ + w.num());
  const std::int64_t M = w.n, KH = w.h, KW = w.w, C = w.c;
  for (std::int64_t m = 0; m < M; ++m)
    for (std::int64_t r = 0; r < KH; ++r)
      for (std::int64_t t = 0; t < KW; ++t) {
        // The kernel map here has its dilated size. With a dilation of 2, a 3-tap axis spans 5
        // positions: 0, 2 and 4 hold real taps, 1 and 3 are inserted and get overwritten.
        if (r % this->kernel_.dilation_h == 0 && t % this->kernel_.dilation_w == 0) continue;
        T_w* tap = dilated_.data() + ((m * KH + r) * KW + t) * C;
        for (std::int64_t c = 0; c < C; ++c) {
          // The zero point belongs to the output channel: with M = 2, input channel 3 and slice 1
          // give channel 7.
          const std::int64_t oc = c * M + m;
          const std::int32_t wz =
              per_channel_ ? (w_zero_points_.size() == 1 ? w_zero_points_[0] : w_zero_points_[static_cast<size_t>(oc)])
                           : w_zero_point_;
          tap[c] = static_cast<T_w>(wz);
        }
      }
  return dilated_.data();
}

template <typename T_in, typename T_w>
std::vector<std::int32_t> QLinearDWConv2d<T_in, T_w>::window_sums() const {
  const FMap_t &p = this->fmap_i_, &o = this->fmap_o_, &w = this->fmap_w_;
  const std::int64_t M = w.n, C = w.c;
  std::vector<std::int32_t> sums(static_cast<size_t>(o.num()), 0);
  std::vector<std::int32_t> channel(static_cast<size_t>(C));
  for (std::int64_t n = 0; n < o.n; ++n)
    for (std::int64_t oh = 0; oh < o.h; ++oh)
      for (std::int64_t ow = 0; ow < o.w; ++ow) {
        // The per-channel sums are scratch space reused by every position, so they start again
        // from 0.
        std::fill(channel.begin(), channel.end(), 0);
        for (std::int64_t r = 0; r < w.h; ++r)
          for (std::int64_t t = 0; t < w.w; ++t) {
            const T_in* x =
                this->data_in_ + ((n * p.h + oh * this->stride_.h + r) * p.w + ow * this->stride_.w + t) * p.c;
            for (std::int64_t c = 0; c < C; ++c)
              channel[static_cast<size_t>(c)] = qlinear_sum_step(channel[static_cast<size_t>(c)], x[c]);
          }
        std::int32_t* out = sums.data() + ((n * o.h + oh) * o.w + ow) * o.c;
        // The M outputs made from one input channel share its sum: with M = 2, channel 3 fills
        // outputs 6 and 7.
        for (std::int64_t c = 0; c < C; ++c)
          for (std::int64_t m = 0; m < M; ++m) out[c * M + m] = channel[static_cast<size_t>(c)];
      }
  return sums;
}

// Sums each kernel over all its taps, inserted ones included, and stores it under output channel c
// * M + m, although the weights are laid out slice first.
template <typename T_in, typename T_w>
std::vector<std::int32_t> QLinearDWConv2d<T_in, T_w>::weight_sums(const T_w* weights) const {
  const FMap_t& w = this->fmap_w_;
  const std::int64_t M = w.n, C = w.c;
  std::vector<std::int32_t> sums(static_cast<size_t>(M * C), 0);
  for (std::int64_t m = 0; m < M; ++m)
    for (std::int64_t r = 0; r < w.h * w.w; ++r)
      for (std::int64_t c = 0; c < C; ++c) {
        std::int32_t& sum = sums[static_cast<size_t>(c * M + m)];
        sum = qlinear_sum_step(sum, weights[(m * w.h * w.w + r) * C + c]);
      }
  return sums;
}

template <typename T_in, typename T_w>
void QLinearDWConv2d<T_in, T_w>::requantize(const T_w* weights) {
  const std::int64_t total = this->fmap_o_.num(), C = this->fmap_o_.c;
  std::vector<std::int64_t> raw(static_cast<size_t>(total));
  // The raw sums are copied out first because the engine writes its results over data_o_.
  for (std::int64_t j = 0; j < total; ++j) raw[static_cast<size_t>(j)] = code_of(this->data_o_[j]);
  const std::vector<std::int32_t> sums = window_sums();
  const std::vector<std::int32_t> wsum = weight_sums(weights);
  // No "bias" input: a bias of 0.
  std::vector<std::int64_t> bias(static_cast<size_t>(C), 0);
  if (this->has_bias_ && this->data_b_ != nullptr)
    for (std::int64_t c = 0; c < C; ++c) bias[static_cast<size_t>(c)] = code_of(this->data_b_[c]);
  QLinearRequantInputs in;
  in.accumulators = raw.data();
  in.positions = total / C;
  in.channels = C;
  in.window_sums = sums.data();
  // Depthwise outputs at one position read different input channels, so a sum per position would
  // not do.
  in.element_window_sums = true;
  in.weight_sums = wsum.data();
  in.bias = bias.data();
  // Taps per output channel, inserted ones included: 2 slices of 3 x 3 over 4 input channels hold
  // 72 weights for 8 outputs, so k is 9.
  in.k = this->fmap_w_.num() / C;
  // With no pre-shift the engine takes the low 32 bits of each sum.
  in.pre_shift = 0;
  in.output_min = this->data_min_;
  in.output_max = this->data_max_;
  in.scale_underflow_rule = false;
  // The tables can stay empty, since the constructor refuses BATCHNORM.
  const QLinearBatchNorm batchnorm;
  const QLinearRequant engine(*this, in, batchnorm);
  engine.write(this->data_o_);
}

#define WESK_CPU_QLINEAR_DWCONV2D(T_in, T_w) template class QLinearDWConv2d<T_in, T_w>;
WESK_CPU_CONV_PAIRS(WESK_CPU_QLINEAR_DWCONV2D)

}  // namespace wesk::cpu
