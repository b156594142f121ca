/*
 * Computes a quantized transposed convolution as a plain stride-one correlation over an input that
 * was first spread and padded. The constructor fixes the output size, the split into tasks and the
 * quantization fields, and each run then rebuilds the padded input, removes its zero point, fills
 * the accumulators in parallel and requantizes them on the calling thread. The padded input and
 * the accumulators are members overwritten by every run, so two runs of one object must not
 * overlap. Requantization reads both buffers, so it has to come after the tasks have ended.
 */
#include "op/q_linear_tconv2d.h"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "cpu_helper.h"
#include "cpu_split.h"
#include "cpu_util.h"
#include "op/q_linear_conv2d.h"
#include "q_fixed_point.h"

namespace wesk::cpu {

template <typename T_in, typename T_w>
QLinearTConv2d<T_in, T_w>::QLinearTConv2d(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                                          CPUTensorBuffer* output)
    : TConv2d<T_in, T_w>(subgraph, op, std::move(inputs), output, "QLinearTConv2d", true, false) {
  oc_num_ = this->fmap_o_.c;
  read_qlinear_scales(*this, op, false);
  const std::string nonlinear = op->get_attr<std::string>("nonlinear");
  if (op->has_attr("output_padding")) {
    const std::vector<int> extra = op->get_attr<std::vector<int>>("output_padding");
    output_padding_.assign(extra.begin(), extra.end());
  }
  set_qlinear_nonlinear(*this, op, nonlinear, {kQLinearNone, kQLinearRelu, kQLinearLeakyRelu, kQLinearPRelu});
  // A negative element count is clamped to 0, since the cast to size_t would turn it into a huge
  // allocation.
  const std::int64_t total = std::max<std::int64_t>(this->fmap_o_.num(), 0);
  accumulators_.assign(static_cast<size_t>(total), 0);
  task_num_ = get_thread_num();
  task_chunk_ = ceil_div(total, task_num_);
  // The extra rows and columns lie at the far edges of the padded input, in every pad mode.
  if (output_padding_.size() >= 2) {
    // Pad and padded extent grow by the same amount, because accumulate_output uses the extent as
    // its row stride. The pad sum is formed in 64 bits before it is saturated, so it cannot
    // overflow.
    this->pad_.r = saturate_int32(static_cast<std::int64_t>(this->pad_.r) + output_padding_[0]);
    this->fmap_i_.w += output_padding_[0];
    this->pad_.b = saturate_int32(static_cast<std::int64_t>(this->pad_.b) + output_padding_[1]);
    this->fmap_i_.h += output_padding_[1];
  }
  check_qlinear_quant(*this, oc_num_, op->get_name());
}

template <typename T_in, typename T_w>
QLinearTConv2d<T_in, T_w>::~QLinearTConv2d() = default;

template <typename T_in, typename T_w>
void QLinearTConv2d<T_in, T_w>::print_param() {
  ConvBase<T_in, T_w>::print_param();
}

template <typename T_in, typename T_w>
void QLinearTConv2d<T_in, T_w>::check_param() {
  TConv2d<T_in, T_w>::check_param();
}

template <typename T_in, typename T_w>
void QLinearTConv2d<T_in, T_w>::calculate() {
  this->print_param();
  this->check_param();
  const CPUTensorBuffer* input = checked_at(checked_at(this->inputs_, ConvBase<T_in, T_w>::input_arg_names[0]), 0);
  this->check_geometry();
  if (this->fmap_o_.num() > 0) {
    if (this->data_in_ == nullptr)
      check_failed("data_in_ != nullptr", ", op " + this->tarq_op_->get_name() + ": the padded input cannot be formed");
    FMap_t src_item = this->raw_fmap_i_, dst_item = this->fmap_i_;
    // With n set to 1, num() is the size of one batch item, which makes it the step between items
    // in the loop below.
    src_item.n = dst_item.n = 1;
    const FMapPadder padder(src_item, dst_item, this->pad_, this->dilation_);
    const T_in* src = input->data_as<T_in>();
    const T_in xz = static_cast<T_in>(x_zero_point_);
    for (std::int64_t n = 0; n < this->fmap_i_.n; ++n)
      padder.run(src + n * src_item.num(), this->data_in_ + n * dst_item.num(), xz);
    // Input pixels become x - xz, every inserted and padded position 0.
    T_in* padded = this->data_in_;
    // The subtraction is in place and relies on the padder having just refilled the buffer. With a
    // zero point of 3, a pixel of 10 becomes 7 and a gap filled with 3 becomes 0.
    for (std::int64_t i = 0; i < this->fmap_i_.num(); ++i) {
      if constexpr (std::is_integral_v<T_in>)
        padded[i] = wrap_sub<std::int32_t>(padded[i], xz);
      else
        padded[i] = padded[i] - xz;
    }
    const CPUTensorBuffer* weights =
        checked_at(checked_at(this->inputs_, ConvBase<T_in, T_w>::input_arg_names[1]), 0);
    // Equal pointers mean the kernel reads the weights tensor directly, so there is no separate
    // buffer to fill.
    if (this->data_w_ != weights->data_as<T_w>())
      dilate_qlinear_weights(weights->data_as<T_w>(), this->data_w_, this->raw_fmap_w_, this->fmap_w_, this->kernel_,
                             *this);
    qlinearconv2d_conv_1();
  }
  requantize();
}

template <typename T_in, typename T_w>
void QLinearTConv2d<T_in, T_w>::qlinearconv2d_conv_1() {
  const std::int64_t total = static_cast<std::int64_t>(accumulators_.size());
  run_tasks(task_num_, task_num_, [this, total](std::int64_t first, std::int64_t last) {
    for (std::int64_t t = first; t < last; ++t) {
      // Late tasks can start past the end, and both bounds are cut to total. With 5 elements and
      // chunks of 2, task 3 gets min(5, 6) = 5 for both and does nothing.
      const std::int64_t begin = std::min(total, t * task_chunk_);
      accumulate_range(begin, std::min(total, begin + task_chunk_));
    }
  });
}

template <typename T_in, typename T_w>
void QLinearTConv2d<T_in, T_w>::accumulate_range(std::int64_t begin, std::int64_t end) {
  const FMap_t& o = this->fmap_o_;
  for (std::int64_t e = begin; e < end; ++e) {
    // Undoes the channel-innermost index. For a 4 wide, 3 high, 2 channel output, e = 29 gives
    // position 14 and channel 1, so n = 1, oh = 0, ow = 2.
    const std::int64_t position = e / o.c;
    accumulate_output(position / (o.w * o.h), position / o.w % o.h, position % o.w, e % o.c);
  }
}

template <typename T_in, typename T_w>
void QLinearTConv2d<T_in, T_w>::accumulate_output(std::int64_t n, std::int64_t oh, std::int64_t ow, std::int64_t oc) {
  const FMap_t &p = this->fmap_i_, &w = this->fmap_w_, &o = this->fmap_o_;
  // Channels are innermost in input and weights alike, so one kernel row is a single flat run of
  // products.
  const std::int64_t row = this->kernel_.w * p.c;
  const T_w* weights = this->data_w_ + oc * (w.h * w.w * w.d * w.c);
  std::int64_t acc = 0;
  for (std::int64_t kh = 0; kh < this->kernel_.h; ++kh) {
    // The window moves one element per output pixel, as the stride is already in the spread input.
    const T_in* x = this->data_in_ + ((n * p.h + oh + kh) * p.w + ow) * p.c;
    const T_w* k = weights + kh * w.w * w.c;
    for (std::int64_t j = 0; j < row; ++j) {
      if constexpr (std::is_same_v<T_in, int> && std::is_same_v<T_w, int>) {
        acc = wrap_add(acc, wrap_mul<std::int64_t>(x[j], k[j]));
      } else {
        using F = std::conditional_t<std::is_same_v<T_in, double> || std::is_same_v<T_w, double>, double, float>;
        // The running sum is truncated at every step, so fractions never build up: three products
        // of 0.5 leave 0, not 1.
        acc = trunc_to_int64(static_cast<double>(static_cast<F>(k[j]) * static_cast<F>(x[j]) + static_cast<F>(acc)));
      }
    }
  }
  accumulators_[static_cast<size_t>(((n * o.h + oh) * o.w + ow) * o.c + oc)] = acc;
}

template <typename T_in, typename T_w>
void QLinearTConv2d<T_in, T_w>::requantize() {
  const tarq::Op* op = this->tarq_op_;
  const std::int64_t C = oc_num_;
  const std::int64_t K = C > 0 ? this->fmap_w_.num() / C : 0;
  const int in_bits = find_input_tensor(op, ConvBase<T_in, T_w>::input_arg_names[0])->get_data_type().bit_width;
  const int w_bits = find_input_tensor(op, ConvBase<T_in, T_w>::input_arg_names[1])->get_data_type().bit_width;
  // Runs before the return for empty outputs, so unsupported bit widths are refused even when
  // there is nothing to compute.
  const int pre_shift = static_cast<int>(bit_width_pre_shift(in_bits, w_bits, K, true));
  const std::int64_t total = static_cast<std::int64_t>(accumulators_.size());
  if (total == 0 || C <= 0) return;
  // These sums use the same zero-point-free input as the accumulators, which the weights
  // correction depends on. For x = 7, w = 5 and wz = 2, 35 - 2 * 7 = 21 = 7 * (5 - 2).
  const std::vector<std::int32_t> sums =
      qlinear_window_sums(this->data_in_, this->fmap_i_, this->fmap_o_, this->kernel_, this->stride_);
  // The input zero point is out of the sums already: its weight-sum terms vanish.
  QLinearQuant quant = *this;
  // Cleared on a copy, because the next run still needs the real zero point for padding and
  // subtraction.
  quant.x_zero_point_ = 0;
  const std::vector<std::int32_t> no_weight_sums(static_cast<size_t>(C), 0);
  // No "bias" input: a bias of 0.
  std::vector<std::int64_t> bias(static_cast<size_t>(C), 0);
  if (this->has_bias_ && this->data_b_ != nullptr)
    for (std::int64_t c = 0; c < C; ++c) {
      if constexpr (std::is_integral_v<T_w>)
        bias[static_cast<size_t>(c)] = this->data_b_[c];
      else
        bias[static_cast<size_t>(c)] = trunc_to_int64(static_cast<double>(this->data_b_[c]));
    }
  QLinearRequantInputs in;
  in.accumulators = accumulators_.data();
  in.positions = total / C;
  in.channels = C;
  in.window_sums = sums.data();
  in.weight_sums = no_weight_sums.data();
  in.bias = bias.data();
  in.k = K;
  in.pre_shift = pre_shift;
  in.output_min = this->data_min_;
  in.output_max = this->data_max_;
  in.scale_underflow_rule = false;
  // The constructor refuses BATCHNORM, so these tables stay empty.
  const QLinearBatchNorm batchnorm;
  // The engine keeps references to quant and batchnorm and raw pointers into the vectors above, so
  // all of them must outlive it.
  const QLinearRequant engine(quant, in, batchnorm);
  engine.write(this->data_o_);
}

// The header declares these instances extern over the same pair list, so each pair needs its
// definition here to link.
#define WESK_CPU_QLINEAR_TCONV2D(T_in, T_w) template class QLinearTConv2d<T_in, T_w>;
WESK_CPU_CONV_PAIRS(WESK_CPU_QLINEAR_TCONV2D)

}  // namespace wesk::cpu
