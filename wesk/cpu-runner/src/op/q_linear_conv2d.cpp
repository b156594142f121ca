/*
 * Turns quantized input and weight codes into 64-bit accumulators, then into output codes. The
 * inner loops multiply raw codes without subtracting zero points; the window and weight sums go to
 * the requantization engine along with the accumulators for that. Both sums are taken over the
 * same padded input and dilated weights as the products, so these buffers must be filled first and
 * stay unchanged until requantization is over. During accumulation the tasks only read them, and
 * each task writes its own range of the accumulators, so no locking is needed.
 */
#include "op/q_linear_conv2d.h"

#include <glog/logging.h>
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <type_traits>
#include <utility>

#include "alg/conv_2_gemm.h"
#include "cpu_helper.h"
#include "cpu_split.h"
#include "cpu_util.h"
#include "platform/os/cpu_features.h"
#include "q_fixed_point.h"

namespace wesk::cpu {

namespace {

// ---------------------------------------------------------------------------------------
// Inner products of int codes in 64 bits: exact products, sums wrapping at 2^64, so any
// order of the additions gives the same value.

std::int64_t dot_scalar(const int* x, const int* w, std::int64_t n) {
  // Unsigned addition wraps by definition, while signed overflow would be undefined behaviour.
  // Each product fits by itself: the largest, (-2^31) * (-2^31), is 2^62.
  std::uint64_t sum = 0;
  for (std::int64_t i = 0; i < n; ++i)
    sum += static_cast<std::uint64_t>(static_cast<std::int64_t>(x[i]) * static_cast<std::int64_t>(w[i]));
  return static_cast<std::int64_t>(sum);
}

// Eight codes a step: the signed 32 x 32 -> 64-bit products of the even lanes, then of the
// odd lanes moved down.
__attribute__((target("avx2"))) inline __m256i mac_even(__m256i acc, __m256i x, __m256i w) {
  // The multiply reads only the low 32 bits of each 64-bit lane, as signed values, so the odd
  // codes in the upper halves need no masking.
  return _mm256_add_epi64(acc, _mm256_mul_epi32(x, w));
}
__attribute__((target("avx2"))) inline __m256i mac_odd(__m256i acc, __m256i x_odd, __m256i w) {
  // x_odd arrives already shifted, so a caller with several weight runs shifts x once; w is
  // shifted here. The zeros that the logical shift brings in do no harm, since the multiply takes
  // the sign from bit 31 of the low half.
  return _mm256_add_epi64(acc, _mm256_mul_epi32(x_odd, _mm256_srli_epi64(w, 32)));
}
__attribute__((target("avx2"))) inline std::uint64_t lanes_sum(__m256i even, __m256i odd) {
  // The aligned store below faults on an address that is not a multiple of 32.
  alignas(32) std::uint64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), _mm256_add_epi64(even, odd));
  return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}
__attribute__((target("avx2"))) inline __m256i load8(const int* p) {
  // Rows start at arbitrary int offsets, so the load must accept unaligned addresses.
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Widens before multiplying: 100000 * 100000 is 10^10, which an int product could not hold.
std::uint64_t product(int x, int w) {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(x) * static_cast<std::int64_t>(w));
}

__attribute__((target("avx2"))) std::int64_t dot_avx2(const int* x, const int* w, std::int64_t n) {
  __m256i even = _mm256_setzero_si256(), odd = _mm256_setzero_si256();
  std::int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i xv = load8(x + i);
    even = mac_even(even, xv, load8(w + i));
    odd = mac_odd(odd, _mm256_srli_epi64(xv, 32), load8(w + i));
  }
  std::uint64_t sum = lanes_sum(even, odd);
  // The codes past the last full group of eight: for n = 19 the vector loop takes 0 to 15 and this
  // one 16 to 18. For n below 8 it does all the work.
  for (; i < n; ++i) sum += product(x[i], w[i]);
  return static_cast<std::int64_t>(sum);
}

// The products of one run of codes with four weight runs, added to acc[0 .. 3].
void dot4_scalar(const int* x, const int* const* w, std::int64_t n, std::int64_t* acc) {
  for (int j = 0; j < 4; ++j) acc[j] = wrap_add(acc[j], dot_scalar(x, w[j], n));
}

__attribute__((target("avx2"))) void dot4_avx2(const int* x, const int* const* w, std::int64_t n, std::int64_t* acc) {
  // One even and one odd accumulator per weight run. Each group of x is loaded and shifted once
  // and then serves all four runs.
  __m256i e0 = _mm256_setzero_si256(), e1 = e0, e2 = e0, e3 = e0, o0 = e0, o1 = e0, o2 = e0, o3 = e0;
  const int *w0 = w[0], *w1 = w[1], *w2 = w[2], *w3 = w[3];
  std::int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i xv = load8(x + i), xo = _mm256_srli_epi64(xv, 32);
    const __m256i v0 = load8(w0 + i), v1 = load8(w1 + i), v2 = load8(w2 + i), v3 = load8(w3 + i);
    e0 = mac_even(e0, xv, v0);
    o0 = mac_odd(o0, xo, v0);
    e1 = mac_even(e1, xv, v1);
    o1 = mac_odd(o1, xo, v1);
    e2 = mac_even(e2, xv, v2);
    o2 = mac_odd(o2, xo, v2);
    e3 = mac_even(e3, xv, v3);
    o3 = mac_odd(o3, xo, v3);
  }
  std::uint64_t s[4] = {lanes_sum(e0, o0), lanes_sum(e1, o1), lanes_sum(e2, o2), lanes_sum(e3, o3)};
  for (; i < n; ++i)
    for (int j = 0; j < 4; ++j) s[j] += product(x[i], w[j][i]);
  // Adds to acc instead of overwriting it, so the caller can call once per kernel row; it must
  // zero acc before the first row.
  for (int j = 0; j < 4; ++j) acc[j] = wrap_add(acc[j], static_cast<std::int64_t>(s[j]));
}

bool has_avx2() {
  // The registers the processor really has (under the cap), so that a test override that
  // claims features never sends this code to instructions the processor lacks.
  return platform::os::usable_cpu_features().avx2;
}

std::string num(std::int64_t v) { return std::to_string(v); }

}  // namespace

const char* qlinear_conv2d_dot_path() { return has_avx2() ? "avx2" : "scalar"; }

bool qlinear_dot_avx2() { return has_avx2(); }

std::int64_t qlinear_dot(const int* x, const int* w, std::int64_t n, bool avx2) {
  return avx2 ? dot_avx2(x, w, n) : dot_scalar(x, w, n);
}

// ---------------------------------------------------------------------------------------
// Construction

template <typename T_in, typename T_w>
QLinearConv2d<T_in, T_w>::QLinearConv2d(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                                        CPUTensorBuffer* output)
    : QLinearConv2d(subgraph, op, std::move(inputs), output, "QLinearConv2d") {}

template <typename T_in, typename T_w>
QLinearConv2d<T_in, T_w>::QLinearConv2d(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                                        CPUTensorBuffer* output, const std::string& class_name)
    : Conv2d<T_in, T_w>(subgraph, op, std::move(inputs), output, class_name) {
  oc_num_ = this->fmap_o_.c;
  // Fills the QLinearQuant base, so it has to come before the checks that read y_scale_ and the
  // other quantization fields.
  read_qlinear_quant(*this, op);
  const std::string where = ", op " + op->get_name() + ": ";
  // A code is real * y_scale + zero point: with a scale of 0, below 0 or not finite there
  // is no output to compute.
  if (!(std::isfinite(this->y_scale_) && this->y_scale_ > 0)) {
    // A stream keeps small values readable: std::to_string would print -1e-9 as -0.000000.
    std::ostringstream scale;
    scale << this->y_scale_;
    check_failed("y_scale_ > 0 && std::isfinite(y_scale_)",
                 where + "y_scale " + scale.str() + " is not a positive finite scale");
  }
  const std::int64_t total = std::max<std::int64_t>(this->fmap_o_.num(), 0);
  // The tasks and the requantization index output elements as 32-bit values.
  if (total > std::numeric_limits<std::int32_t>::max())
    check_failed("fmap_o_.num() <= 2147483647", where + num(total) + " output elements");
  // Every output channel sums over all input channels.
  if (this->group_ != 1) check_failed("group_ == 1", where + this->class_name_ + " takes group " + num(this->group_));
  check_qlinear_quant(*this, oc_num_, op->get_name());
  // Sized once and reused by each run. The accumulation in this class assigns every element, so
  // nothing has to be cleared between runs.
  accumulators_.assign(static_cast<size_t>(total), 0);
  task_num_ = get_thread_num();
  // Rounded up so that the tasks together cover every element: 10 elements over 4 tasks give
  // chunks of 3, that is [0, 3), [3, 6), [6, 9) and [9, 10).
  task_chunk_ = ceil_div(total, task_num_);
}

template <typename T_in, typename T_w>
QLinearConv2d<T_in, T_w>::~QLinearConv2d() = default;

// ---------------------------------------------------------------------------------------
// Slots

template <typename T_in, typename T_w>
void QLinearConv2d<T_in, T_w>::print_param() {
  ConvBase<T_in, T_w>::print_param();
}

template <typename T_in, typename T_w>
void QLinearConv2d<T_in, T_w>::check_param() {
  ConvBase<T_in, T_w>::check_param();
  CHECK(nonlinear_type_ == 0 || nonlinear_type_ == 1 || nonlinear_type_ == 2 || nonlinear_type_ == 3)
      << " not supported. ";
}

template <typename T_in, typename T_w>
void QLinearConv2d<T_in, T_w>::calculate() {
  this->print_param();
  const CPUTensorBuffer* input = checked_at(checked_at(this->inputs_, ConvBase<T_in, T_w>::input_arg_names[0]), 0);
  this->check_geometry();
  // An empty output skips padding and accumulation but still reaches requantize(), which reads its
  // tables and checks the bit widths before returning early.
  if (this->fmap_o_.num() > 0) {
    if (this->data_in_ == nullptr)
      check_failed("data_in_ != nullptr", ", op " + this->tarq_op_->get_name() + ": the padded input cannot be formed");
    // The border holds the input zero point, so padded taps add nothing once it is taken out.
    FMap_t src_item = this->raw_fmap_i_, dst_item = this->fmap_i_;
    // With n set to 1, num() is the size of one batch item, which serves as the step between items
    // in both buffers.
    src_item.n = dst_item.n = 1;
    const FMapPadder padder(src_item, dst_item, this->pad_, this->dilation_);
    const T_in* src = input->data_as<T_in>();
    for (std::int64_t n = 0; n < this->fmap_i_.n; ++n)
      padder.run(src + n * src_item.num(), this->data_in_ + n * dst_item.num(), static_cast<T_in>(x_zero_point_));
    // Must precede the convolution, and also the weight sums in requantize(), since both read
    // data_w_.
    dilate_weights();
    qlinearconv2d_conv();
  }
  requantize();
}

template <typename T_in, typename T_w>
void QLinearConv2d<T_in, T_w>::dilate_weights() {
  const CPUTensorBuffer* weights = checked_at(checked_at(this->inputs_, ConvBase<T_in, T_w>::input_arg_names[1]), 0);
  const T_w* raw = weights->data_as<T_w>();
  // read() dilates into scratch of its own, and only when a dilation is not 1. The
  // power-of-two form takes no weights zero point: its gaps stay 0.
  if (this->data_w_ == raw || is_qxint8_kernel_) return;
  dilate_qlinear_weights(raw, this->data_w_, this->raw_fmap_w_, this->fmap_w_, this->kernel_, *this);
}

// ---------------------------------------------------------------------------------------
// Accumulation

template <typename T_in, typename T_w>
void QLinearConv2d<T_in, T_w>::qlinearconv2d_conv() {
  const std::int64_t total = static_cast<std::int64_t>(accumulators_.size());
  // Set before the tasks start, so they all read one settled value and take the same path.
  avx2_ = qlinear_dot_avx2();
  run_tasks(task_num_, task_num_, [this, total](std::int64_t first, std::int64_t last) {
    for (std::int64_t t = first; t < last; ++t) {
      // Clipping the start as well as the end keeps late tasks empty instead of inverted: with 5
      // elements in chunks of 2, task 3 would start at 6 and gets [5, 5).
      const std::int64_t begin = std::min(total, t * task_chunk_);
      accumulate_range(begin, std::min(total, begin + task_chunk_));
    }
  });
}

template <typename T_in, typename T_w>
void QLinearConv2d<T_in, T_w>::accumulate_range(std::int64_t begin, std::int64_t end) {
  const FMap_t &o = this->fmap_o_, &p = this->fmap_i_, &w = this->fmap_w_;
  if constexpr (std::is_same_v<T_in, int> && std::is_same_v<T_w, int>) {
    // Kernel rows are runs of codes in both layouts: whole positions go by rows, four output
    // channels at a time; the sums are those of accumulate_output (exact, so their order
    // does not matter).
    if (p.d == 1 && w.d == 1 && w.c == p.c && w.w == this->kernel_.w && o.d == 1) {
      const auto dot = avx2_ ? &dot_avx2 : &dot_scalar;
      const auto dot4 = avx2_ ? &dot4_avx2 : &dot4_scalar;
      // row is the number of codes in one kernel row, taps the number of weights of one output
      // channel: a 3 x 3 kernel over 16 input channels gives 48 and 144.
      const std::int64_t C = o.c, row = this->kernel_.w * p.c, taps = w.h * w.w * w.c;
      for (std::int64_t e = begin; e < end;) {
        // A range may start or end in the middle of a position's channels. With C = 10 and [13,
        // 25), position 1 takes channels 3 to 6 as a block and 7, 8, 9 singly; position 2 then
        // takes 0 to 3 as a block and 4 singly.
        const std::int64_t position = e / C, stop = std::min(end, (position + 1) * C);
        // Undoes position = (n * o.h + oh) * o.w + ow: with o.w = 5 and o.h = 4, position 27 gives
        // ow = 2, oh = 1, n = 1.
        const std::int64_t ow = position % o.w, oh = position / o.w % o.h, n = position / (o.w * o.h);
        // The top left code of the window. The input is already padded, so the border needs no
        // offset here.
        const int* x = this->data_in_ + ((n * p.h + oh * this->stride_.h) * p.w + ow * this->stride_.w) * p.c;
        std::int64_t oc = e % C;
        for (; oc + 4 <= stop - position * C; oc += 4) {
          std::int64_t acc[4] = {0, 0, 0, 0};
          for (std::int64_t kh = 0; kh < this->kernel_.h; ++kh) {
            const std::int64_t w_row = kh * w.w * w.c;
            const int* rows[4] = {this->data_w_ + oc * taps + w_row, this->data_w_ + (oc + 1) * taps + w_row,
                                  this->data_w_ + (oc + 2) * taps + w_row, this->data_w_ + (oc + 3) * taps + w_row};
            dot4(x + kh * p.w * p.c, rows, row, acc);
          }
          std::copy(acc, acc + 4, accumulators_.begin() + position * C + oc);
        }
        // The channels left when fewer than four remain at this position, by the same row products
        // one channel at a time.
        for (; oc < stop - position * C; ++oc) {
          std::int64_t acc = 0;
          for (std::int64_t kh = 0; kh < this->kernel_.h; ++kh)
            acc = wrap_add(acc, dot(x + kh * p.w * p.c, this->data_w_ + oc * taps + kh * w.w * w.c, row));
          accumulators_[static_cast<size_t>(position * C + oc)] = acc;
        }
        e = stop;
      }
      return;
    }
  }
  for (std::int64_t e = begin; e < end; ++e) {
    const std::int64_t oc = e % o.c;
    std::int64_t rest = e / (o.c * o.d);
    const std::int64_t ow = rest % o.w;
    rest /= o.w;
    accumulate_output(this->data_in_, this->data_w_, rest / o.h, rest % o.h, ow, oc, 0, p.c);
  }
}

template <typename T_in, typename T_w>
void QLinearConv2d<T_in, T_w>::accumulate_output(const T_in* input, const T_w* weights, std::int64_t n, std::int64_t oh,
                                                 std::int64_t ow, std::int64_t oc, std::int64_t ic_begin,
                                                 std::int64_t ic_end) {
  const FMap_t &p = this->fmap_i_, &w = this->fmap_w_, &o = this->fmap_o_;
  const std::int64_t kh_n = this->kernel_.h, kw_n = this->kernel_.w;
  const std::int64_t index = ((n * o.h + oh) * o.w + ow) * o.c * o.d + oc;
  const std::int64_t origin = ((n * p.h + oh * this->stride_.h) * p.w + ow * this->stride_.w) * p.d * p.c;
  const std::int64_t w_origin = oc * (w.h * w.w * w.d * w.c);
  std::int64_t acc = 0;
  if constexpr (std::is_same_v<T_in, int> && std::is_same_v<T_w, int>) {
    const auto dot = avx2_ ? &dot_avx2 : &dot_scalar;
    // With every channel and no depth, a kernel row is one run of codes in both layouts.
    const bool rows = ic_begin == 0 && ic_end == p.c && p.d == 1 && w.d == 1 && w.c == p.c;
    for (std::int64_t kh = 0; kh < kh_n; ++kh) {
      const std::int64_t in_row = origin + kh * p.w * p.c * p.d;
      const std::int64_t w_row = w_origin + kh * w.w * w.d * w.c;
      if (rows) {
        acc = wrap_add(acc, dot(input + in_row, weights + w_row, kw_n * p.c));
        continue;
      }
      // Otherwise each tap is a run of its own, covering just the channels [ic_begin, ic_end).
      for (std::int64_t kw = 0; kw < kw_n; ++kw)
        acc = wrap_add(acc, dot(input + in_row + kw * p.c * p.d + ic_begin, weights + w_row + kw * w.d * w.c + ic_begin,
                                ic_end - ic_begin));
    }
  } else {
    for (std::int64_t kh = 0; kh < kh_n; ++kh)
      for (std::int64_t kw = 0; kw < kw_n; ++kw) {
        const T_in* x = input + origin + (kw + kh * p.w) * p.c * p.d;
        const T_w* wt = weights + w_origin + (kw + kh * w.w) * w.d * w.c;
        // Truncating at every step makes the result depend on the order of the taps, so these
        // loops cannot be reordered or split into partial sums: three products of 0.6 leave 0,
        // although their sum is 1.8.
        for (std::int64_t ic = ic_begin; ic < ic_end; ++ic) acc = qlinear_mac_step<T_in, T_w>(acc, x[ic], wt[ic]);
      }
  }
  accumulators_[static_cast<size_t>(index)] = acc;
}

template <typename T_in, typename T_w>
std::vector<std::int32_t> QLinearConv2d<T_in, T_w>::window_sums() const {
  return qlinear_window_sums(this->data_in_, this->fmap_i_, this->fmap_o_, this->kernel_, this->stride_);
}

template <typename T_in, typename T_w>
std::vector<std::int32_t> QLinearConv2d<T_in, T_w>::weight_sums() const {
  // K counts the weights per output channel after dilation, inserted taps included. The test on C
  // avoids a division by zero.
  const std::int64_t C = oc_num_, K = C > 0 ? this->fmap_w_.num() / C : 0;
  std::vector<std::int32_t> sums(static_cast<size_t>(std::max<std::int64_t>(C, 0)), 0);
  for (std::int64_t c = 0; c < C; ++c) {
    std::int32_t sum = 0;
    // The inserted taps are summed too, because the accumulators include their products.
    for (std::int64_t j = 0; j < K; ++j) sum = qlinear_sum_step(sum, this->data_w_[c * K + j]);
    sums[static_cast<size_t>(c)] = sum;
  }
  return sums;
}

// ---------------------------------------------------------------------------------------
// Requantization

template <typename T_in, typename T_w>
void QLinearConv2d<T_in, T_w>::requantize() {
  const tarq::Op* op = this->tarq_op_;
  const std::int64_t C = oc_num_;
  const QLinearBatchNorm batchnorm = read_qlinear_batchnorm(op, C, nonlinear_type_);
  const std::vector<std::int32_t> wsum = weight_sums();
  const std::int64_t K = C > 0 ? this->fmap_w_.num() / C : 0;
  const int in_bits = find_input_tensor(op, ConvBase<T_in, T_w>::input_arg_names[0])->get_data_type().bit_width;
  const int w_bits = find_input_tensor(op, ConvBase<T_in, T_w>::input_arg_names[1])->get_data_type().bit_width;
  const int pre_shift = static_cast<int>(bit_width_pre_shift(in_bits, w_bits, K, false));
  const std::int64_t total = static_cast<std::int64_t>(accumulators_.size());
  // Nothing to write. Returning here also keeps total / C below from dividing by zero.
  if (total == 0 || C <= 0) return;
  // Reads the input as calculate() padded it, with the zero point in the border, so it matches
  // what the accumulators saw.
  const std::vector<std::int32_t> sums = window_sums();
  // No "bias" input: a bias of 0.
  std::vector<std::int64_t> bias(static_cast<size_t>(C), 0);
  if (this->has_bias_)
    for (std::int64_t c = 0; c < C; ++c) {
      if constexpr (std::is_integral_v<T_w>)
        bias[static_cast<size_t>(c)] = this->data_b_[c];
      else
        bias[static_cast<size_t>(c)] = trunc_to_int64(static_cast<double>(this->data_b_[c]));
    }
  // Holds raw pointers into the local vectors above and into accumulators_, so these must neither
  // be resized nor go out of scope before engine.write() returns.
  QLinearRequantInputs in;
  in.accumulators = accumulators_.data();
  // One position per batch item, row and column, the same order as the window sums: 2 items of 4 x
  // 5 with 10 channels are 400 accumulators and 40 positions.
  in.positions = total / C;
  in.channels = C;
  in.window_sums = sums.data();
  in.weight_sums = wsum.data();
  in.bias = bias.data();
  in.k = K;
  in.pre_shift = pre_shift;
  in.output_min = this->data_min_;
  in.output_max = this->data_max_;
  in.cap_bias_multipliers = cap_bias_multipliers_;
  const QLinearRequant engine(*this, in, batchnorm);
  engine.write(this->data_o_);
}

#define WESK_CPU_QLINEAR_CONV2D(T_in, T_w) template class QLinearConv2d<T_in, T_w>;
// The header's extern declarations expand the same list of type pairs, so each instance declared
// there is defined here.
WESK_CPU_CONV_PAIRS(WESK_CPU_QLINEAR_CONV2D)

}  // namespace wesk::cpu
