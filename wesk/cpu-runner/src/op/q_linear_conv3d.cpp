/*
 * Runs a three-dimensional convolution of quantized codes by swapping the geometry under the 2-D
 * kernel and reusing its task split and requantization. Construction checks the window lists, lets
 * the base class build itself, then overwrites kernel, pads, padded map and strides with their 3-D
 * forms. A run pads the input into data_in_, fills one 64-bit entry of accumulators_ per output
 * element and hands over to requantize. The base reaches the 3-D loops through the overrides
 * accumulate_range and window_sums, so both must read the same padded buffer and agree on the
 * output order.
 */
#include "op/q_linear_conv3d.h"

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "alg/conv_2_gemm.h"
#include "cpu_helper.h"

namespace wesk::cpu {

namespace {

std::string num(std::int64_t v) { return std::to_string(v); }

// The window lists of the op, checked before the 2-D construction reads the first two
// values of them: a shorter list would leave axes unread, and a dilated 3-D window has no
// weights layout the run could read it from.
const tarq::Op* checked_3d_window(const tarq::Op* op) {
  const std::vector<int> dilation = get_op_list_attr<int>(op, "dilation", 3);
  // The results of these three calls are dropped because only the length checks matter here; the
  // constructor reads the lists again once the base is built.
  get_op_list_attr<int>(op, "kernel", 3);
  get_op_list_attr<int>(op, "pad", 6);
  get_op_list_attr<int>(op, "stride", 3);
  if (dilation[0] != 1 || dilation[1] != 1 || dilation[2] != 1)
    check_failed("dilation_.h == 1 && dilation_.w == 1 && dilation_.d == 1",
                 ", op " + op->get_name() + ": dilation [" + num(dilation[0]) + ", " + num(dilation[1]) + ", " +
                     num(dilation[2]) + "] is not supported by the quantized 3-D convolution");
  // Handing op back lets the check sit in the base class initializer, where it runs before the
  // base constructor does.
  return op;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Construction

template <typename T_in, typename T_w>
QLinearConv3d<T_in, T_w>::QLinearConv3d(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                                        CPUTensorBuffer* output)
    : QLinearConv2d<T_in, T_w>(subgraph, checked_3d_window(op), std::move(inputs), output, "QLinearConv3d") {
  const std::vector<int> kernel = op->get_attr<std::vector<int>>("kernel");  // d, w, h
  const std::vector<int> pad = op->get_attr<std::vector<int>>("pad");        // front, back, l, r, t, b
  const std::vector<int> stride = op->get_attr<std::vector<int>>("stride");  // d, w, h
  // With a dilation of 1 the raw and the effective kernel have the same size. A "kernel" of {3, 5,
  // 7} gives d = 3, w = 5, h = 7, since the list puts width before height.
  Kernel_t k;
  k.raw_h = k.h = kernel[2];
  k.raw_w = k.w = kernel[1];
  k.raw_d = k.d = kernel[0];
  this->kernel_ = k;
  this->fmap_w_ = this->raw_fmap_w_;
  // The arguments run left, top, right, bottom while the list runs left, right, top, bottom, hence
  // the crossed indices 2, 4, 3, 5.
  Pad_t p(Pad_t::PAD_MODE_FLOOR, pad[2], pad[4], pad[3], pad[5]);
  p.front = pad[0];
  p.back = pad[1];
  this->pad_ = p;
  const FMap_t& in = this->raw_fmap_i_;
  // Each spatial axis grows by its two pads: a height of 8 with top 1 and bottom 1 becomes 10. The
  // window loops index data_in_ with these sizes.
  this->fmap_i_ = FMap_t(in.n, in.h + p.t + p.b, in.w + p.l + p.r, in.d + p.front + p.back, in.c);
  this->stride_ = Stride_t{stride[2], stride[1], stride[0]};
  this->dilation_ = Stride_t{1, 1, 1};
  this->cap_bias_multipliers_ = true;
}

// ---------------------------------------------------------------------------------------
// Run

template <typename T_in, typename T_w>
void QLinearConv3d<T_in, T_w>::check_geometry_3d() const {
  const FMap_t &in = this->raw_fmap_i_, &p = this->fmap_i_, &w = this->fmap_w_, &o = this->fmap_o_;
  const Kernel_t& k = this->kernel_;
  const Stride_t& s = this->stride_;
  const std::string op = ", op " + this->tarq_op_->get_name() + ": ";
  auto shape = [](const FMap_t& m) {
    return "[" + num(m.n) + ", " + num(m.d) + ", " + num(m.h) + ", " + num(m.w) + ", " + num(m.c) + "]";
  };
  if (k.h < 1 || k.w < 1 || k.d < 1 || s.h < 1 || s.w < 1 || s.d < 1)
    check_failed("kernel_ >= 1 && stride_ >= 1", op + "kernel " + num(k.d) + " x " + num(k.h) + " x " + num(k.w) +
                                                     ", stride " + num(s.d) + " x " + num(s.h) + " x " + num(s.w));
  if (!FMapPadder::fits(in, p, this->pad_, this->dilation_))
    check_failed("padded input >= 0", op + "the pads leave no input of " + shape(in));
  if (w.n != o.c || w.d != k.d || w.h != k.h || w.w != k.w || w.c != p.c)
    check_failed("fmap_w_ == [oc, kernel_.d, kernel_.h, kernel_.w, ic]",
                 op + "weights " + shape(w) + ", output channels " + num(o.c) + ", kernel " + num(k.d) + " x " +
                     num(k.h) + " x " + num(k.w) + ", input channels " + num(p.c));
  // The last window starts at (out - 1) * step and reads extent values. With step 2, extent 3 and
  // 7 padded values, 3 outputs fit (4 + 3 = 7) and a fourth does not (6 + 3 = 9).
  auto inside = [](std::int64_t out, std::int64_t step, std::int64_t extent, std::int64_t padded) {
    return (out - 1) * step + extent <= padded;
  };
  if (o.n != p.n || !inside(o.d, s.d, k.d, p.d) || !inside(o.h, s.h, k.h, p.h) || !inside(o.w, s.w, k.w, p.w))
    check_failed("every window inside the padded input", op + "output " + shape(o) + ", padded input " + shape(p));
  if (this->has_bias_ && this->fmap_b_.c < o.c)
    check_failed("fmap_b_.c >= fmap_o_.c", op + num(this->fmap_b_.c) + " < " + num(o.c));
}

// An output without elements skips the checks, the padding and the accumulation but still goes
// through requantize. Otherwise the order is fixed, because the accumulation reads the padded copy
// and requantize reads the accumulators.
template <typename T_in, typename T_w>
void QLinearConv3d<T_in, T_w>::calculate() {
  this->print_param();
  const CPUTensorBuffer* input = checked_at(checked_at(this->inputs_, ConvBase<T_in, T_w>::input_arg_names[0]), 0);
  if (this->fmap_o_.num() > 0) {
    check_geometry_3d();
    if (this->data_in_ == nullptr)
      check_failed("data_in_ != nullptr", ", op " + this->tarq_op_->get_name() + ": the padded input is not bound");
    // The border holds the input zero point, so padded taps add nothing once it is taken out.
    const FMapPadder padder(this->raw_fmap_i_, this->fmap_i_, this->pad_, this->dilation_);
    padder.run_ndhwc(input->template data_as<T_in>(), this->data_in_, static_cast<T_in>(this->x_zero_point_));
    qlinearconv3d_conv();
  }
  this->requantize();
}

// The base splits the work into tasks; its virtual call to accumulate_range brings each task back
// to the 3-D loops of this class.
template <typename T_in, typename T_w>
void QLinearConv3d<T_in, T_w>::qlinearconv3d_conv() {
  this->qlinearconv2d_conv();
}

// For an output of depth 2, height 4, width 5 and 6 channels, element (0, 1, 2, 3, 4) lies at ((1
// * 4 + 2) * 5 + 3) * 6 + 4 = 202.
template <typename T_in, typename T_w>
std::int64_t QLinearConv3d<T_in, T_w>::output_index(std::int64_t n, std::int64_t od, std::int64_t oh,
                                                    std::int64_t ow, std::int64_t oc) const {
  const FMap_t& o = this->fmap_o_;
  return (((n * o.d + od) * o.h + oh) * o.w + ow) * o.c + oc;
}

template <typename T_in, typename T_w>
std::int64_t QLinearConv3d<T_in, T_w>::input_offset(std::int64_t n, std::int64_t d, std::int64_t h,
                                                    std::int64_t w) const {
  const FMap_t& p = this->fmap_i_;
  return (((n * p.d + d) * p.h + h) * p.w + w) * p.c;
}

// Undoes output_index by peeling the axes off from the innermost outwards: 202 gives oc 4, ow 3,
// oh 2, od 1, n 0 for the sizes used above. An element writes its own accumulator alone, so tasks
// with disjoint ranges do not meet.
template <typename T_in, typename T_w>
void QLinearConv3d<T_in, T_w>::accumulate_range(std::int64_t begin, std::int64_t end) {
  const FMap_t& o = this->fmap_o_;
  for (std::int64_t e = begin; e < end; ++e) {
    std::int64_t rest = e;
    const std::int64_t oc = rest % o.c;
    rest /= o.c;
    const std::int64_t ow = rest % o.w;
    rest /= o.w;
    const std::int64_t oh = rest % o.h;
    rest /= o.h;
    // The height index goes before the depth index in this parameter list, unlike in output_index.
    accumulate_output(this->data_in_, this->data_w_, rest / o.d, oh, rest % o.d, ow, oc, 0, this->fmap_i_.c);
  }
}

// The sum is stored, not added to what is there, so a call for a part of the input channels leaves
// just that part in the accumulator.
template <typename T_in, typename T_w>
void QLinearConv3d<T_in, T_w>::accumulate_output(const T_in* input, const T_w* weights, std::int64_t n,
                                                 std::int64_t oh, std::int64_t od, std::int64_t ow, std::int64_t oc,
                                                 std::int64_t ic_begin, std::int64_t ic_end) {
  const FMap_t &p = this->fmap_i_, &w = this->fmap_w_;
  const Kernel_t& k = this->kernel_;
  const std::int64_t origin = input_offset(n, od * this->stride_.d, oh * this->stride_.h, ow * this->stride_.w);
  // The weights of one output channel are contiguous, so channel oc starts after oc whole kernels.
  const std::int64_t w_origin = oc * (w.d * w.h * w.w * w.c);
  std::int64_t acc = 0;
  for (std::int64_t kd = 0; kd < k.d; ++kd)
    for (std::int64_t kh = 0; kh < k.h; ++kh) {
      // Input rows are p.w pixels apart and weight rows w.w taps, so the two pointers are worked
      // out separately for each kernel row.
      const T_in* x = input + origin + (kd * p.h + kh) * p.w * p.c;
      const T_w* wt = weights + w_origin + (kd * w.h + kh) * w.w * w.c;
      if constexpr (std::is_same_v<T_in, int> && std::is_same_v<T_w, int>) {
        // With every channel, the taps kw of a kernel row are one run of codes in both layouts.
        if (ic_begin == 0 && ic_end == p.c && w.c == p.c) {
          acc = wrap_add(acc, qlinear_dot(x, wt, k.w * p.c, this->avx2_));
          continue;
        }
        // With a part of the channels, the taps of a row have gaps between them, so each tap gets
        // a dot product of its own.
        for (std::int64_t kw = 0; kw < k.w; ++kw)
          acc = wrap_add(acc, qlinear_dot(x + kw * p.c + ic_begin, wt + kw * w.c + ic_begin, ic_end - ic_begin,
                                          this->avx2_));
      } else {
        // Other type pairs go one product at a time, so that qlinear_mac_step sees every
        // intermediate sum.
        for (std::int64_t kw = 0; kw < k.w; ++kw)
          for (std::int64_t ic = ic_begin; ic < ic_end; ++ic)
            acc = qlinear_mac_step<T_in, T_w>(acc, x[kw * p.c + ic], wt[kw * w.c + ic]);
      }
    }
  this->accumulators_[static_cast<size_t>(output_index(n, od, oh, ow, oc))] = acc;
}

// One sum serves all output channels of a position, since they read the same window. The loops
// visit positions in the order of output_index without its channel axis, which lets a plain
// counter place the results.
template <typename T_in, typename T_w>
std::vector<std::int32_t> QLinearConv3d<T_in, T_w>::window_sums() const {
  const FMap_t &p = this->fmap_i_, &o = this->fmap_o_;
  const Kernel_t& k = this->kernel_;
  const Stride_t& s = this->stride_;
  std::vector<std::int32_t> sums(static_cast<size_t>(o.n * o.d * o.h * o.w), 0);
  // The taps of a kernel row and their channels are contiguous in the padded input, so a row is
  // summed as one run of k.w * p.c codes.
  const std::int64_t row = k.w * p.c;
  size_t position = 0;
  for (std::int64_t n = 0; n < o.n; ++n)
    for (std::int64_t od = 0; od < o.d; ++od)
      for (std::int64_t oh = 0; oh < o.h; ++oh)
        for (std::int64_t ow = 0; ow < o.w; ++ow) {
          std::int32_t sum = 0;
          const std::int64_t origin = input_offset(n, od * s.d, oh * s.h, ow * s.w);
          for (std::int64_t kd = 0; kd < k.d; ++kd)
            for (std::int64_t kh = 0; kh < k.h; ++kh) {
              const T_in* x = this->data_in_ + origin + (kd * p.h + kh) * p.w * p.c;
              for (std::int64_t j = 0; j < row; ++j) sum = qlinear_sum_step(sum, x[j]);
            }
          sums[position++] = sum;
        }
  return sums;
}

// The header declares these instantiations extern, so the definitions have to be emitted here for
// the same type pairs.
#define WESK_CPU_QLINEAR_CONV3D(T_in, T_w) template class QLinearConv3d<T_in, T_w>;
WESK_CPU_CONV_PAIRS(WESK_CPU_QLINEAR_CONV3D)

}  // namespace wesk::cpu
