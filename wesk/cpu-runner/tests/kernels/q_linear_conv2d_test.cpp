// The "qlinear-conv2d" kernel: a matrix of quantization modes and activations against an
// exact rational reference written here (128-bit integers, ties to even), the hand cases of
// the requantization, construction and its refusals, the factory, and the task split.
#include "op/q_linear_conv2d.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "cpu_op_registrations.h"
#include "cpu_runner.h"
#include "kernel_harness.h"
#include "qlinear_reference.h"
#include "platform/os/cpu_features.h"

using namespace kernel_test;
using namespace qlinear_ref;
using wesk::cpu::CPUInputs;
using wesk::cpu::QLinearConv2d;
using IntConv = QLinearConv2d<int, int>;

namespace {

// ---------------------------------------------------------------------------------------
// Graphs of one quantized convolution

struct QSetup : QParams {
  // The default window keeps the image size: (5 + 1 + 1 - 3) / 1 + 1 = 5 rows and (6 + 1 + 1 - 3)
  // / 1 + 1 = 6 columns. With 4 output channels that is 120 elements, a count the construction and
  // workload tests repeat, so a change here must be carried over to them.
  std::vector<int> input = {1, 5, 6, 3};    // n, h, w, c
  std::vector<int> weights = {4, 3, 3, 3};  // out c, kernel h, kernel w, in c
  // Width comes first here and in `dilation`, while `weights` holds the kernel height first; code
  // that mixes the two has to swap the indices.
  std::vector<int> stride = {1, 1};         // w, h
  std::vector<int> dilation = {1, 1};       // w, h
  std::vector<int> pad = {1, 1, 1, 1};      // left, right, top, bottom
  // When false, callers leave `ops.b` alone: run_small writes it only if this is set, and the
  // reference adds 0 instead.
  bool bias = true;
};

// Adds the data, weights and window attributes, then hands the unfinished op to finish_qconv
// together with the bias flag and the number of output channels. `extra` travels along so that a
// test can add attributes of its own before the kernel is made.
QOps build_qconv(KernelGraph& g, const QSetup& s, const Extra& extra = {}) {
  QOps ops;
  ops.x = g.data("x", s.input, s.input_type);
  ops.w = g.data("w", s.weights, s.weights_type);
  OpBuilder conv = g.op("qlinear-conv2d", "q");
  // The "kernel" attribute is width first, hence weights[2] before weights[1]; a 2 x 3 (height x
  // width) kernel is passed as {3, 2}.
  conv.input(ops.x)
      .input("weights", ops.w)
      .attr("kernel", std::vector<int>{s.weights[2], s.weights[1]})
      .attr("stride", s.stride)
      .attr("dilation", s.dilation)
      .attr("pad", s.pad)
      .attr("auto_pad", "FLOOR")
      .attr("group", 1);
  return finish_qconv(g, conv, ops, s, s.bias, s.weights[0], extra);
}

// A convolution without padding or bias, of scales 1 and zero points 0.
QSetup plain(const std::vector<int>& input, const std::vector<int>& weights) {
  QSetup s;
  s.input = input;
  s.weights = weights;
  s.pad = {0, 0, 0, 0};
  s.bias = false;
  set_unit_quant(s);
  return s;
}

// The members of the kernel, for the tests of construction and of the task split.
template <typename T_in, typename T_w>
struct Peek : QLinearConv2d<T_in, T_w> {
  using Base = QLinearConv2d<T_in, T_w>;
  using Base::accumulators_;
  using Base::Base;
  using Base::class_name_;
  using Base::oc_num_;
  using Base::qlinearconv2d_conv;
  using Base::task_chunk_;
  using Base::task_num_;
  using Base::weight_sums;
  using Base::window_sums;
};

// The accepted output codes of every output element.
std::vector<std::set<int>> reference(const QSetup& s, const Quant& q, const std::vector<int>& x,
                                     const std::vector<int>& w, const std::vector<int>& bias,
                                     const std::vector<int>& out_shape, int lo, int hi) {
  // Walks the output in the order n, row, column, channel, so entry i of the result belongs to
  // element i of the output words. It computes from the definition with plain loops and shares no
  // arithmetic with the kernel.
  const int N = s.input[0], H = s.input[1], W = s.input[2], C = s.input[3];
  const int OC = s.weights[0], KH = s.weights[1], KW = s.weights[2];
  const int OH = out_shape[1], OW = out_shape[2];
  const int sh = s.stride[1], sw = s.stride[0], dh = s.dilation[1], dw = s.dilation[0];
  const int top = s.pad[2], left = s.pad[0];
  // One input zero point serves the whole tensor; only that of the weights is looked up per output
  // channel.
  const int xz = s.x_zero_point[0];
  std::vector<std::set<int>> result;
  for (int n = 0; n < N; ++n)
    for (int oh = 0; oh < OH; ++oh)
      for (int ow = 0; ow < OW; ++ow)
        for (int oc = 0; oc < OC; ++oc) {
          const int wz = channel_value(s.w_zero_point, oc);
          // Sums of (x - xz)(w - wz), and of (x - xz) w for the power-of-two form; the
          // padding holds real zeros.
          std::int64_t S = 0, Sq = 0;
          for (int ky = 0; ky < KH; ++ky)
            for (int kx = 0; kx < KW; ++kx)
              for (int c = 0; c < C; ++c) {
                // Maps a kernel tap to its input position, which may lie outside the image. With
                // stride 1, dilation 1 and a top pad of 1, output row 0 and kernel row 0 give iy =
                // 0 + 0 - 1 = -1, a padding row.
                const int iy = oh * sh + ky * dh - top, ix = ow * sw + kx * dw - left;
                const bool inside = iy >= 0 && iy < H && ix >= 0 && ix < W;
                // A tap outside the image takes the zero point, so xv - xz is 0 and it adds
                // nothing to either sum. The bounds test must come before the index is used: a
                // column of -1 would otherwise read the end of the previous row.
                const std::int64_t xv = inside ? x[((n * H + iy) * W + ix) * C + c] : xz;
                const std::int64_t wv = w[((oc * KH + ky) * KW + kx) * C + c];
                S += (xv - xz) * (wv - wz);
                // Keeps the raw weight code. The two sums differ by wz times the window's sum of
                // (x - xz), so they agree whenever the weights zero point is 0.
                Sq += (xv - xz) * wv;
              }
          const std::int64_t b = s.bias ? bias[oc] : 0;
          // A set and not a single code, so that an inexact mode can accept more than one result
          // for an element.
          result.push_back(expected_codes(s, q, oc, S, Sq, b, lo, hi));
        }
  return result;
}

// ---------------------------------------------------------------------------------------
// The matrix

struct MatrixRow {
  std::string name;
  QSetup setup;
  Quant quant;
};

// The rows of the shared matrix on the default window.
std::vector<MatrixRow> matrix_rows() {
  std::vector<MatrixRow> rows;
  for (const QuantRow& r : quant_rows()) {
    MatrixRow row;
    row.name = r.name;
    // Assigns only the QParams part of the setup. The window fields of QSetup keep their defaults,
    // which is what set_geometry later starts from.
    static_cast<QParams&>(row.setup) = r.params;
    row.quant = r.quant;
    rows.push_back(row);
  }
  return rows;
}

// Window layouts: padding all round; a batch of 2 with a stride, a dilation and uneven
// pads; 16-bit input codes with K = 3 * 3 * 64 = 576, whose accumulators are shifted by 2
// before the multipliers (scaled by 4) meet them.
constexpr int kPreShifted = 2;
// Overwrites the window fields of `s`; any value of `which` other than 1 and kPreShifted, such as
// 0, leaves the default window.
void set_geometry(QSetup& s, int which) {
  if (which == 1) {
    // Rows: 7 + 2 + 1 = 10 padded, a kernel of 2 dilated by 2 spans 3, so 10 - 3 + 1 = 8. Columns:
    // 6 + 0 + 1 = 7 padded, span 3, stride 2, so 4 / 2 + 1 = 3. The unequal numbers expose swapped
    // width and height or swapped pads.
    s.input = {2, 7, 6, 2};
    s.weights = {4, 2, 3, 2};
    s.stride = {2, 1};
    s.dilation = {1, 2};
    s.pad = {0, 1, 2, 1};
  } else if (which == kPreShifted) {
    // 576 lies between 2^9 and 2^10, so the sum needs 10 more bits than a product; 10 - 8 gives
    // the shift of 2, the same rule as in the 4608 case further down.
    s.input = {1, 4, 4, 64};
    s.weights = {4, 3, 3, 64};
    s.input_type = "INT16";
  }
}

// Runs one row on one window: builds the graph and kernel once, then for each available processor
// cap fills fresh data, runs the kernel and compares it with the reference.
void check_row(const MatrixRow& row, int geometry) {
  QSetup s = row.setup;
  // Must follow the copy of the row's setup, because the pre-shifted window also replaces the
  // row's input type.
  set_geometry(s, geometry);
  Quant quant = row.quant;
  // The pre-shift rounds the accumulator (the power-of-two form takes none); small codes
  // keep the sums of 576 products inside the activations' ranges.
  const bool pre_shifted = geometry == kPreShifted;
  if (pre_shifted && !quant.qxint8) quant.exact = false;
  // Before zero points a sum is at most 576 * 6 * 4 = 13,824 in the pre-shifted window, against 27
  // * 40 * 30 = 32,400 in the default one.
  const int x_range = pre_shifted ? 6 : 40, w_range = pre_shifted ? 4 : 30;
  KernelGraph g;
  const QOps ops = build_qconv(g, s, quant_attrs(quant));
  // The reference takes its output height and width from the graph's own shape, so both sides walk
  // the same number of elements.
  const std::vector<int> out = ops.y->get_output_tensor()->get_shape();
  // Any type other than UINT8 is given the INT8 range here, so a matrix row with a wider output
  // type would need its own bounds.
  const int lo = s.output_type == "UINT8" ? 0 : -128, hi = s.output_type == "UINT8" ? 255 : 127;
  CPUOPBase* kernel = make_kernel(ops.y);
  // The extra parentheses keep the comma of the template arguments from splitting the macro's
  // arguments. A failed ASSERT leaves check_row only; the calling test goes on with the next row.
  ASSERT_NE((dynamic_cast<QLinearConv2d<int, int>*>(kernel)), nullptr);
  // Raised before each of the three draws, so the first cap of geometry 0 uses seeds 101, 102 and
  // 103 and the next one 104 to 106. The data is the same on every call with that geometry, which
  // makes a failure repeatable.
  unsigned seed = 100 + static_cast<unsigned>(geometry);
  for (platform::os::CpuCap cap : platform::os::available_cpu_caps()) {
    // The cap holds for one turn of the loop. The same kernel object is run under each cap, so
    // results must not depend on what an earlier run left behind.
    platform::os::ScopedCpuCap scoped(cap);
    const std::vector<int> x = uniform(count_of(s.input), -x_range, x_range, ++seed);
    const std::vector<int> w = uniform(count_of(s.weights), -w_range, w_range, ++seed);
    // One bias code per output channel. Writing `ops.b` below is valid because neither the rows
    // nor set_geometry clear `bias`.
    const std::vector<int> b = uniform(static_cast<size_t>(s.weights[0]), -600, 600, ++seed);
    set_words(ops.x, x);
    set_words(ops.w, w);
    set_words(ops.b, b);
    visit(kernel);
    const std::vector<int> y = words<int>(ops.y);
    const std::vector<std::set<int>> expected = reference(s, quant, x, w, b, out, lo, hi);
    expect_codes(y, expected,
                 row.name + ", geometry " + std::to_string(geometry) + ", cap " +
                     platform::os::cpu_cap_name(cap));
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The matrix against the reference

TEST(QLinearConv2dMatrix, EveryModeAndActivationAgainstTheExactReference) {
  // Tells in the log which inner-product code the machine uses, since the caps that check_row can
  // try depend on the processor.
  std::printf("inner products: %s path\n", wesk::cpu::qlinear_conv2d_dot_path());
  // Only a message: the rows below still run with the caps that are available.
  if (!platform::os::cpu_features().avx2) std::printf("skipped: the avx2 inner products (the processor lacks avx2)\n");
  for (const MatrixRow& row : matrix_rows())
    for (int geometry : {0, 1}) check_row(row, geometry);
}

TEST(QLinearConv2dMatrix, PreShiftedAccumulatorsWithinOneCode) {
  // Kept apart from the exact matrix because the shift rounds the accumulator before the
  // multiplier, so check_row drops the demand for exact codes here, except for the power-of-two
  // form.
  for (const MatrixRow& row : matrix_rows()) check_row(row, kPreShifted);
}

// ---------------------------------------------------------------------------------------
// Hand cases

namespace {

// A small convolution with its codes.
struct Small {
  // `b` is read only if `setup.bias` is set; `x` and `w` must match the shapes in the setup.
  QSetup setup;
  std::vector<int> x;
  std::vector<int> w;
  std::vector<int> b;
};

Small one_by_one(const std::vector<int>& x, int w) {
  // A 1 x 1 convolution of one channel over the row `x`.
  Small s;
  // The values become the width of a one-row image, so the output has one element per input value,
  // in the same order.
  s.setup = plain({1, 1, static_cast<int>(x.size()), 1}, {1, 1, 1, 1});
  s.x = x;
  s.w = {w};
  return s;
}

// Builds a new graph on each call, so a test may change `s.setup` between two calls and the second
// one sees the change.
std::vector<int> run_small(const Small& s, const Extra& extra = {}) {
  KernelGraph g;
  const QOps ops = build_qconv(g, s.setup, extra);
  set_words(ops.x, s.x);
  set_words(ops.w, s.w);
  if (s.setup.bias) set_words(ops.b, s.b);
  run_op(ops.y);
  return words<int>(ops.y);
}

}  // namespace

TEST(QLinearConv2dCases, WorkedExampleOfTheMultiplier) {
  // 50 / 100 / 20: a ratio of 0.004, multiplier 8,589,935 at shift 31; 25,000 gives 100.
  Small s;
  s.setup = plain({1, 1, 1, 2}, {1, 1, 1, 2});
  // Scales multiply a real value into its code, so the ratio is y / (x * w) = 20 / (50 * 100) =
  // 0.004, and 0.004 * 2^31 = 8,589,934.6 rounds to the multiplier above. The accumulator is 100 *
  // 125 + 100 * 125 = 25,000.
  s.setup.x_scale = {50};
  s.setup.w_scale = {100};
  s.setup.y_scale = {20};
  s.x = {100, 100};
  s.w = {125, 125};
  KernelGraph g;
  const QOps ops = build_qconv(g, s.setup);
  set_words(ops.x, s.x);
  set_words(ops.w, s.w);
  // Built as a Peek and not through make_kernel, so that the accumulators can be read after the
  // run.
  auto k = build_kernel<Peek<int, int>>(ops.y);
  visit(k.get());
  EXPECT_EQ(k->accumulators_, std::vector<std::int64_t>{25000});
  EXPECT_EQ(words<int>(ops.y), std::vector<int>{100});
}

TEST(QLinearConv2dCases, SymmetricScalesGiveTheAccumulator) {
  // Zero points 0, no bias, y_scale = x_scale * w_scale: every output is its accumulator,
  // clamped to the output range.
  KernelGraph g;
  QSetup s;
  s.bias = false;
  s.output_type = "INT16";
  // 0.5 * 4 = 2 equals y_scale, so the ratio is exactly 1 and requantization changes nothing but
  // the range.
  s.x_scale = {0.5f};
  s.w_scale = {4};
  s.y_scale = {2};
  s.x_zero_point = s.w_zero_point = s.y_zero_point = {0};
  const QOps ops = build_qconv(g, s);
  // Nearly the full 8-bit ranges: 27 products of up to 128 * 127 = 16,256 can reach 438,912, far
  // past 32,767, so the clamp is exercised.
  set_words(ops.x, uniform(count_of(s.input), -128, 127, 1));
  set_words(ops.w, uniform(count_of(s.weights), -127, 127, 2));
  auto k = build_kernel<Peek<int, int>>(ops.y);
  visit(k.get());
  const std::vector<int> y = words<int>(ops.y);
  ASSERT_EQ(y.size(), k->accumulators_.size());
  int clamped = 0;
  // Accumulators and outputs share one layout, so the same index serves both.
  for (size_t i = 0; i < y.size(); ++i) {
    const std::int64_t acc = k->accumulators_[i];
    // Counts the elements whose accumulator lies outside the 16-bit range; without at least one,
    // the test would say nothing about the clamp.
    clamped += acc != clamp64(acc, -32768, 32767);
    EXPECT_EQ(y[i], clamp64(acc, -32768, 32767)) << i;
  }
  EXPECT_GT(clamped, 0);  // the range is met as well
}

TEST(QLinearConv2dCases, ReluOfNegativeValuesIsTheZeroPoint) {
  for (bool per_channel : {false, true}) {
    Small s = one_by_one({-50, -1, 0, 3, 40}, 2);
    s.setup.nonlinear = "RELU";
    s.setup.x_zero_point = {10};  // -1 and 0 lie below it too
    // The cut at zero comes before the zero point is added: cutting afterwards would turn the
    // expected -9 into 0.
    s.setup.y_zero_point = {-9};
    s.setup.x_scale = {3};
    if (per_channel) {
      // Two entries for a single channel: a list longer than 1 selects the per-channel path, and
      // the length check asks only for 1 value or at least as many as there are output channels.
      // The results must equal those of the per-tensor path.
      s.setup.w_scale = {1, 1};
      s.setup.w_zero_point = {0, 0};
    }
    // (x - 10) * 2 / 3, rounded: -40, -7.33, -6.67, -4.67 below zero, 20 above.
    EXPECT_EQ(run_small(s), (std::vector<int>{-9, -9, -9, -9, 11})) << per_channel;
  }
}

TEST(QLinearConv2dCases, HardSigmoidBoundsAndTheClampToTheOutputRange) {
  // y_scale 255: the inner bounds +-127 and the offset 127 give 0 .. 254.
  Small s = one_by_one({100, -100, 0, 1}, 1);
  // The inner value is x * y_scale / 6. For x = 100 that is 4,250, cut to 127, plus the offset 127
  // gives 254; for x = -100 the two cancel to 0.
  s.setup.nonlinear = "HSIGMOID";
  s.setup.y_scale = {255};
  s.setup.output_type = "UINT8";
  // 1 * 255 / 6 = 42.5, to even 42.
  EXPECT_EQ(run_small(s), (std::vector<int>{254, 0, 127, 169}));
  // y_scale 256: 128 + 128 would leave an 8-bit unsigned output; it tops at 255.
  s.setup.y_scale = {256};
  // 1 * 256 / 6 = 42.67 rounds to 43, plus 128 is 171. The input 100 reaches 128 + 128 = 256 and
  // is cut to 255 instead of wrapping to 0.
  EXPECT_EQ(run_small(s), (std::vector<int>{255, 0, 128, 171}));
}

TEST(QLinearConv2dCases, Relu6WithANegativeZeroPoint) {
  // 42.5 * 6 = 255: bounds 0 and 255, then the zero point -128 and the INT8 range.
  Small s = one_by_one({-5, 0, 3, 6, 100}, 1);
  s.setup.nonlinear = "RELU6";
  s.setup.y_scale = {42.5f};
  s.setup.y_zero_point = {-128};
  // Spelled out instead of using run_small, because the same graph has to be run twice.
  KernelGraph g;
  const QOps ops = build_qconv(g, s.setup);
  set_words(ops.x, s.x);
  set_words(ops.w, s.w);
  run_op(ops.y);
  // 3 * 42.5 = 127.5 rounds to 128.
  const std::vector<int> first = words<int>(ops.y);
  // The zero point follows the bounds: -5 is cut to 0 and gives -128, 128 - 128 is 0, and both 6
  // and 100 end at 255 - 128 = 127.
  EXPECT_EQ(first, (std::vector<int>{-128, -128, 0, 127, 127}));
  // A second run over unchanged inputs must repeat the first, so nothing may accumulate between
  // runs.
  run_op(ops.y);
  EXPECT_EQ(words<int>(ops.y), first);
}

TEST(QLinearConv2dCases, BatchNormTables) {
  // y_scale 3: the plain requantized values -15, 90, 300 pick the low table, the c2 / c3
  // form (1.5 * 30 + 10) and the high table.
  Small s = one_by_one({-5, 30, 100}, 1);
  // The requantized value x * 3 only selects the branch. The middle form scales the accumulator
  // itself, 30 and not 90, which gives 55 where 90 would have given 145.
  s.setup.nonlinear = "BATCHNORM";
  s.setup.y_scale = {3};
  // With an unsigned 8-bit output a table entry wraps: 300 - 256 = 44 and 513 - 512 = 1. Clamping
  // would have given 255 for both.
  s.setup.output_type = "UINT8";
  const Extra tables = [](OpBuilder& b) {
    b.attr("c2_f", std::vector<float>{1.5f})
        .attr("c3_f", std::vector<float>{10})
        .attr("batchnorm_out_q", std::vector<int>{300})
        .attr("batchnorm_out_q_255", std::vector<int>{513});
  };
  // The low 8 bits of 300 and 513.
  EXPECT_EQ(run_small(s, tables), (std::vector<int>{44, 55, 1}));
  // Without the tables their entries are 0; without c2 / c3 the middle form has nothing
  // to scale and gives 0.
  EXPECT_EQ(run_small(s), (std::vector<int>{0, 0, 0}));
}

TEST(QLinearConv2dCases, PowerOfTwoForm) {
  // 16 / 64 / 8: g = 4 - 3 + 6 = 7; (raw - xz * Sw + bias + yz * 128) / 128 with RELU
  // ignored: (-500 - 140 + 100 + 384) / 128 = -1.22 gives -1.
  Small s;
  s.setup = plain({1, 1, 1, 2}, {1, 1, 1, 2});
  s.setup.bias = true;
  // Set to show that this form skips the activation: -540 / 128 is negative, so a RELU would have
  // returned the zero point 3.
  s.setup.nonlinear = "RELU";
  s.setup.x_scale = {16};
  s.setup.w_scale = {64};
  s.setup.y_scale = {8};
  s.setup.x_zero_point = {2};
  s.setup.w_zero_point = {0};
  s.setup.y_zero_point = {3};
  // raw = 10 * 30 - 20 * 40 = -500 and Sw = 30 + 40 = 70, so the zero point correction is 2 * 70 =
  // 140. The total of -156 over 128 is -1.22.
  s.x = {10, -20};
  s.w = {30, 40};
  s.b = {100};
  const Extra qx = [](OpBuilder& b) { b.attr("is_qxint8_kernel", true); };
  EXPECT_EQ(run_small(s, qx), std::vector<int>{-1});
  // A bias term of 2^31 leaves the 32-bit range: an alignment below 0 counts as none, and
  // the sum keeps every bit (g = 0, 32-bit output).
  s.setup.x_scale = {2};
  // The logarithms of 2, 1 and 2 are 1, 0 and 1, so g = 1 - 1 + 0 = 0 and the sum is divided by 1.
  s.setup.w_scale = {1};
  s.setup.y_scale = {2};
  s.setup.x_zero_point = {0};
  s.setup.y_zero_point = {1};
  s.setup.output_type = "INT32";
  s.x = {-5, 0};
  s.w = {2, 0};
  s.b = {std::numeric_limits<int>::max()};
  // The products give -5 * 2 = -10; with the bias 2^31 - 1 and the output zero point 1 the total
  // is 2^31 - 10, which fits 32 bits again although the bias plus 1 does not.
  EXPECT_EQ(run_small(s, qx), std::vector<int>{std::numeric_limits<int>::max() - 9});
}

TEST(QLinearConv2dCases, SixteenBitInputPreShiftsTheAccumulator) {
  // 16 + 8 bits and K = 3 * 3 * 512 = 4608: the accumulator is shifted by
  // ceil(log2 4608) - 8 = 5 with ties to even before the multiplier meets it.
  for (const auto& [extra, expected] : {std::pair{16, 4608}, std::pair{48, 4672}, std::pair{40, 4640}}) {
    KernelGraph g;
    QSetup s = plain({1, 3, 3, 512}, {1, 3, 3, 512});
    s.input_type = "INT16";
    // The results lie near 4,600, so a narrower 8-bit output would clamp them all to one value and
    // hide the rounding.
    s.output_type = "INT32";
    const QOps ops = build_qconv(g, s);
    std::vector<int> x(4608, 1);
    // Steps of 7 stay inside the 4,608 inputs (47 * 7 = 329) and hit distinct positions, so the
    // accumulator is exactly 4608 + extra. The counts 16 and 48 make ties that go down and up;
    // rounding halves upward would give 145 * 32 = 4,640 for the first.
    for (int i = 0; i < extra; ++i) x[static_cast<size_t>(i) * 7] = 2;
    set_words(ops.x, x);
    set_words(ops.w, std::vector<int>(4608, 1));
    run_op(ops.y);
    // 4624 / 32 = 144.5 -> 144, 4656 / 32 = 145.5 -> 146, 4648 / 32 = 145.25 -> 145.
    EXPECT_EQ(words<int>(ops.y), std::vector<int>{expected}) << extra;
  }
}

TEST(QLinearConv2dCases, LeakyReluTakesItsSlope) {
  for (bool per_channel : {false, true}) {
    Small s = one_by_one({-64, 64, -3}, 1);
    s.setup.nonlinear = "LEAKYRELU";
    s.setup.y_zero_point = {5};
    if (per_channel) {
      // Two scales with one shared zero point, a mix that still takes the per-channel path.
      s.setup.w_scale = {1, 1};
      s.setup.w_zero_point = {0};
    }
    // 0.25 * -64 = -16, 64 stays, 0.25 * -3 = -0.75 rounds to -1.
    EXPECT_EQ(run_small(s, [](OpBuilder& b) { b.attr("LEAKYRELU_alpha", 0.25f); }), (std::vector<int>{-11, 69, 4}))
        << per_channel;
  }
}

TEST(QLinearConv2dCases, FusionEndsGiveTheDequantizedOutputs) {
  // Per-channel PRELU: at the fusion scale 2 the values -200, 10 and 100 requantize to
  // -400 (at or below the low end), 20 and 200 (the high end).
  Small s = one_by_one({-100, 5, 50}, 2);
  // With PRELU and fusion the kernel first tests the value at the fusion scale; only a value
  // strictly between the two ends goes on to the slope and the normal output scale.
  s.setup.nonlinear = "PRELU";
  s.setup.w_scale = {1, 1};
  s.setup.w_zero_point = {0, 0};
  const Extra fusion = [](OpBuilder& b) {
    // The slope is 1 / 2^1 = 0.5. Without the fusion test -200 would give -100, as the second run
    // shows; with it the low end answers -77 and the high end 99.
    b.attr("prelu_in", 1)
        .attr("prelu_shift", 1)
        .attr("fusion_conv_output_scale", std::vector<float>{2})
        .attr("fusion_conv_output_zero_point", std::vector<int>{0})
        .attr("dq_output_0_q", -77)
        .attr("dq_output_65535_q", 99);
  };
  EXPECT_EQ(run_small(s, fusion), (std::vector<int>{-77, 10, 99}));
  // Without "fusion_conv_output_scale" there is no fusion test: the slope alone.
  const Extra plain = [](OpBuilder& b) {
    // The two end values are still supplied, to show that they have no effect on their own.
    b.attr("prelu_in", 1).attr("prelu_shift", 1).attr("dq_output_0_q", -77).attr("dq_output_65535_q", 99);
  };
  EXPECT_EQ(run_small(s, plain), (std::vector<int>{-100, 10, 100}));
}

TEST(QLinearConv2dCases, WindowsInThePaddingGiveTheRequantizedBias) {
  // 1 x 1 kernel, pads of 2: the border positions see only the input zero point, so they
  // give round(bias * 32 / 1024 + yz) whatever the weights zero point.
  KernelGraph g;
  QSetup s;
  s.input = {1, 1, 1, 2};
  s.weights = {2, 1, 1, 2};
  // The output is 1 + 2 + 2 = 5 in both directions, so 25 positions of 2 channels, 50 values.
  s.pad = {2, 2, 2, 2};
  const QOps ops = build_qconv(g, s);
  set_words(ops.x, std::vector<int>{17, -30});
  set_words(ops.w, std::vector<int>{9, -4, 6, 21});
  set_words(ops.b, std::vector<int>{320, -48});  // 10 - 7 and -1.5 - 7 (to even -8)
  run_op(ops.y);
  const std::vector<int> y = words<int>(ops.y);
  ASSERT_EQ(y.size(), 50u);
  for (size_t p = 0; p < 25; ++p) {
    // Row 2, column 2 of the 5 x 5 output: 2 * 5 + 2 = 12.
    if (p == 12) continue;  // the one position over the input
    EXPECT_EQ(y[2 * p], 3) << p;
    // The zero point is added before rounding: -1.5 - 7 = -8.5 goes to the even -8. Rounding -1.5
    // first would give -2 and then -9.
    EXPECT_EQ(y[2 * p + 1], -8) << p;
  }
}

TEST(QLinearConv2dCases, NoBiasInputIsABiasOfZero) {
  QSetup s;
  s.bias = false;
  // Two graphs are needed because the bias is an input of the op, fixed when the graph is built;
  // data and weights are the same in both.
  KernelGraph g1, g2;
  const QOps without = build_qconv(g1, s);
  s.bias = true;
  const QOps with_zero = build_qconv(g2, s);
  const std::vector<int> x = uniform(count_of(s.input), -40, 40, 3), w = uniform(count_of(s.weights), -30, 30, 4);
  set_words(without.x, x);
  set_words(without.w, w);
  set_words(with_zero.x, x);
  set_words(with_zero.w, w);
  set_words(with_zero.b, std::vector<int>(4, 0));
  run_op(without.y);
  run_op(with_zero.y);
  EXPECT_EQ(words<int>(without.y), words<int>(with_zero.y));
}

TEST(QLinearConv2dCases, AnOutputScaleTooSmallForTheShiftsGivesTheZeroPoint) {
  for (const char* type : {"NONE", "RELU"}) {
    KernelGraph g;
    QSetup s;
    s.nonlinear = type;
    // The ratio y / (x * w) becomes so small that no shift the kernel has can express it, and
    // every product rounds to nothing.
    s.y_scale = {1e-30f};
    s.y_zero_point = {-100};
    s.output_type = "UINT8";  // -100 clamps to 0
    const QOps ops = build_qconv(g, s);
    set_words(ops.x, uniform(count_of(s.input), -40, 40, 5));
    set_words(ops.w, uniform(count_of(s.weights), -30, 30, 6));
    auto k = build_kernel<Peek<int, int>>(ops.y);
    // The condition is found in the run and not at construction: the kernel is built without
    // complaint and the flag turns true only after the visit.
    EXPECT_FALSE(k->scale_underflow_);
    visit(k.get());
    EXPECT_TRUE(k->scale_underflow_);
    const std::vector<int> y = words<int>(ops.y);
    EXPECT_EQ(std::count(y.begin(), y.end(), 0), static_cast<std::ptrdiff_t>(y.size())) << type;
  }
}

TEST(QLinearConv2dConstruction, AnOutputScaleThatIsNoPositiveNumberIsRefused) {
  const float inf = std::numeric_limits<float>::infinity();
  // The two halves of the condition catch different values: 0, -2, -inf and NaN fail the
  // comparison with 0 (one with NaN is false), while +inf passes it and is stopped by isfinite.
  const std::pair<float, const char*> cases[] = {
      {0.0f, "0"}, {-2.0f, "-2"}, {std::numeric_limits<float>::quiet_NaN(), "nan"}, {inf, "inf"}, {-inf, "-inf"}};
  for (const auto& [scale, text] : cases) {
    KernelGraph g;
    QSetup s;
    s.y_scale = {scale};
    const QOps ops = build_qconv(g, s);
    EXPECT_FATAL(make_kernel(ops.y), std::string("Check failed: y_scale_ > 0 && std::isfinite(y_scale_) , op q: y_scale ") +
                                         text + " is not a positive finite scale")
        << text;
  }
}

// ---------------------------------------------------------------------------------------
// Construction

TEST(QLinearConv2dConstruction, FieldsFromTheAttributes) {
  KernelGraph g;
  QSetup s;
  // Powers of two that differ per channel, so that the list and the single `w_scale_` (its first
  // entry) can be told apart below.
  s.w_scale = {64, 32, 16, 8};
  s.w_zero_point = {1};
  s.nonlinear = "PRELU";
  const QOps ops = build_qconv(g, s, [](OpBuilder& b) {
    // Gives the slope 3 / 2^2 = 0.75, which is checked as alpha_.
    b.attr("prelu_in", 3).attr("prelu_shift", 2).attr("with_bias_scale", true);
    // Not read without "fusion_conv_output_scale".
    b.attr("dq_output_0_q", 5).attr("fusion_conv_output_zero_point", std::vector<int>{});
  });
  const auto k = build_kernel<Peek<int, int>>(ops.y);
  EXPECT_EQ(k->class_name_, "QLinearConv2d<int,int>");
  EXPECT_EQ(k->oc_num_, 4);
  EXPECT_EQ(k->x_scale_, 16);
  EXPECT_EQ(k->x_zero_point_, 5);
  EXPECT_EQ(k->w_scale_, 64);
  EXPECT_EQ(k->w_scales_, (std::vector<float>{64, 32, 16, 8}));
  EXPECT_EQ(k->w_zero_points_, std::vector<std::int32_t>{1});
  // A single bias scale is accepted beside four weights scales, even with "with_bias_scale" set.
  EXPECT_EQ(k->b_scales_, std::vector<float>{512});
  EXPECT_EQ(k->y_scale_, 32);
  EXPECT_EQ(k->y_zero_point_, -7);
  // Per-channel scales with one shared zero point are per-channel.
  EXPECT_TRUE(k->per_channel_);
  EXPECT_TRUE(k->with_bias_scale_);
  EXPECT_FALSE(k->is_qxint8_kernel_ || k->has_fusion_ || k->scale_underflow_);
  // The attribute was 5; the field stays 0 because no fusion scale was given. For the same reason
  // the empty fusion zero point is not refused.
  EXPECT_EQ(k->dq_output_0_q_, 0);
  EXPECT_EQ(k->nonlinear_type_, 3);
  EXPECT_EQ(k->prelu_in_, 3);
  EXPECT_EQ(k->prelu_shift_, 2);
  EXPECT_EQ(k->alpha_, 0.75);
  // The accumulators get their full size, one per output element, at construction.
  EXPECT_EQ(k->accumulators_.size(), 5u * 6u * 4u);
  EXPECT_EQ(k->task_num_, 4);
  // 120 elements over 4 tasks are 30 each; a remainder would be rounded up, as the task split
  // tests show.
  EXPECT_EQ(k->task_chunk_, 30);
}

// Fixes the number each activation name maps to. Both an empty name and "NONE" mean no activation,
// and names are case sensitive: "relu" is refused.
TEST(QLinearConv2dConstruction, NonlinearCodes) {
  const std::pair<const char*, int> cases[] = {{"NONE", 0},  {"", 0},         {"RELU", 1},      {"LEAKYRELU", 2},
                                               {"PRELU", 3}, {"HSIGMOID", 5}, {"BATCHNORM", 8}, {"RELU6", 9}};
  for (const auto& [text, code] : cases) {
    KernelGraph g;
    QSetup s;
    s.nonlinear = text;
    // The slope attributes are present in every case, so no case stops for a missing one, and the
    // checks show which activation really reads them.
    const QOps ops = build_qconv(
        g, s, [](OpBuilder& b) { b.attr("LEAKYRELU_alpha", 0.5f).attr("prelu_in", 1).attr("prelu_shift", 3); });
    const auto k = build_kernel<Peek<int, int>>(ops.y);
    EXPECT_EQ(k->nonlinear_type_, code) << text;
    // The slope of LEAKYRELU is its attribute, of PRELU prelu_in / 2^prelu_shift.
    EXPECT_EQ(k->alpha_, code == 2 ? 0.5 : code == 3 ? 0.125 : 0.1015625) << text;
    // prelu_in is picked up for PRELU alone; 1 / 2^3 gives the slope 0.125 above.
    EXPECT_EQ(k->prelu_in_, code == 3 ? 1 : 0) << text;
  }
  KernelGraph g;
  QSetup s;
  s.nonlinear = "relu";
  const QOps ops = build_qconv(g, s);
  EXPECT_FATAL(make_kernel(ops.y), "Unsupported nonlinear type: relu.");
}

TEST(QLinearConv2dConstruction, MissingSlopeAttributes) {
  for (const auto& [type, missing] : {std::pair{"LEAKYRELU", "LEAKYRELU_alpha"}, std::pair{"PRELU", "prelu_shift"}}) {
    KernelGraph g;
    QSetup s;
    s.nonlinear = type;
    // prelu_in is supplied, so PRELU gets past it and stops at prelu_shift; it does not stand in
    // for the slope of LEAKYRELU.
    const QOps ops = build_qconv(g, s, [](OpBuilder& b) { b.attr("prelu_in", 1); });
    EXPECT_FATAL(make_kernel(ops.y), std::string("Attrs doesn't contain attribute ") + missing);
  }
}

TEST(QLinearConv2dConstruction, RefusesWhatItCannotCompute) {
  // `setup` and `extra` may be empty. The loop tests `setup` before calling it; an empty `extra`
  // is passed on just as build_qconv's default is.
  struct Case {
    const char* name;
    std::function<void(QSetup&)> setup;
    Extra extra;
    const char* text;
  };
  const Case cases[] = {
      {"empty x_scale", [](QSetup& s) { s.x_scale = {}; }, {}, "Check failed: x_scale.size() >= 1 , 0 < 1"},
      {"empty x_zero_point", [](QSetup& s) { s.x_zero_point = {}; }, {}, "Check failed: x_zero_point.size() >= 1"},
      {"empty w_scale", [](QSetup& s) { s.w_scale = {}; }, {}, "Check failed: w_scale.size() >= 1"},
      {"empty b_scale", [](QSetup& s) { s.b_scale = {}; }, {}, "Check failed: b_scale.size() >= 1"},
      {"empty w_zero_point", [](QSetup& s) { s.w_zero_point = {}; }, {}, "Check failed: w_zero_point.size() >= 1"},
      {"empty y_scale", [](QSetup& s) { s.y_scale = {}; }, {}, "Check failed: y_scale.size() >= 1"},
      {"empty y_zero_point", [](QSetup& s) { s.y_zero_point = {}; }, {}, "Check failed: y_zero_point.size() >= 1"},
      {"empty fusion scale",
       {},
       [](OpBuilder& b) { b.attr("fusion_conv_output_scale", std::vector<float>{}); },
       "Check failed: fusion_conv_output_scale.size() >= 1"},
      {"empty fusion zero point",
       {},
       [](OpBuilder& b) {
         // The scale has to be filled: the zero point is examined only once a fusion scale is
         // present.
         b.attr("fusion_conv_output_scale", std::vector<float>{1})
             .attr("fusion_conv_output_zero_point", std::vector<int>{});
       },
       "Check failed: fusion_conv_output_zero_point.size() >= 1"},
      {"two scales for four channels",
       [](QSetup& s) {
         // A list must have 1 entry or at least one per output channel; 2 for 4 channels is
         // neither.
         s.w_scale = {1, 2};
       },
       {},
       "Check failed: w_scale.size() == 1 || w_scale.size() >= oc_num_ , op q: 2 values for 4 output channels"},
      {"three zero points for four channels",
       [](QSetup& s) {
         s.w_zero_point = {1, 2, 3};
       },
       {},
       "Check failed: w_zero_point.size() == 1 || w_zero_point.size() >= oc_num_ , op q: 3 values for 4 output "
       "channels"},
      {"two bias scales for four channels",
       [](QSetup& s) {
         // Four weights scales let the earlier length check pass, so the refusal comes from the
         // bias scales.
         s.w_scale = {1, 2, 3, 4};
         s.b_scale = {1, 2};
       },
       [](OpBuilder& b) { b.attr("with_bias_scale", true); },
       "Check failed: b_scale.size() == 1 || b_scale.size() >= oc_num_ , op q: 2 values for 4 output channels"},
      {"per-channel BATCHNORM",
       [](QSetup& s) {
         s.w_scale = {1, 2, 3, 4};
         s.nonlinear = "BATCHNORM";
       },
       {},
       "Check failed: !(per_channel_ && nonlinear_type_ == 8) , op q: BATCHNORM takes per-tensor weights scales"},
      {"per-channel power-of-two form",
       [](QSetup& s) {
         // Four zero points beside a single scale are enough to make the kernel per-channel, even
         // though they are all equal.
         s.w_zero_point = {0, 0, 0, 0};
       },
       [](OpBuilder& b) { b.attr("is_qxint8_kernel", true); },
       "Check failed: !(per_channel_ && is_qxint8_kernel_) , op q: the power-of-two form takes per-tensor weights "
       "scales"},
      {"group 2",
       [](QSetup& s) {
         // Six input channels match two groups of the weights' 3, so the shapes agree and it is
         // the kernel's own check that refuses the group.
         s.input = {1, 5, 6, 6};
         s.weights = {4, 3, 3, 3};
       },
       [](OpBuilder& b) { b.attr("group", 2); },
       "Check failed: group_ == 1 , op q: QLinearConv2d<int,int> takes group 2"},
  };
  for (const Case& c : cases) {
    KernelGraph g;
    QSetup s;
    if (c.setup) c.setup(s);
    const QOps ops = build_qconv(g, s, c.extra);
    EXPECT_FATAL(make_kernel(ops.y), c.text) << c.name;
  }
}

// The limit is 2^31 - 1 elements; 65,536 * 32,768 = 2^31 is the first count beyond it. The output
// tensor is swapped after the graph is built, and the kernel gets a null argument in place of a
// buffer.
TEST(QLinearConv2dConstruction, RefusesOutputsOf2To31Elements) {
  KernelGraph g;
  const QSetup s = plain({1, 1, 1, 1}, {1, 1, 1, 1});
  const QOps ops = build_qconv(g, s);
  // Read for its name and type while the arguments of the replacement are formed; do not use `old`
  // after that call.
  const tarq::Tensor* old = ops.y->get_output_tensor();
  ops.y->replace_output_tensor(tarq::Tensor::create(old->get_name(), {1, 65536, 32768, 1}, old->get_data_type()));
  // No buffer of that size is made: the kernel is built on none.
  EXPECT_FATAL(build_kernel<IntConv>(ops.y, nullptr),
               "Check failed: fmap_o_.num() <= 2147483647 , op q: 2147483648 output elements");
}

TEST(QLinearConv2dConstruction, RunTimeTablesShorterThanTheChannels) {
  for (const char* name : {"c2_f", "c3_f", "batchnorm_out_q", "batchnorm_out_q_255"}) {
    KernelGraph g;
    QSetup s;
    s.nonlinear = "BATCHNORM";
    s.output_type = "UINT8";
    // A std::string, so that the comparisons below look at the characters; comparing two const
    // char* would compare addresses.
    const std::string table = name;
    const QOps ops = build_qconv(g, s, [&](OpBuilder& b) {
      // One table at a time gets 3 entries and the other three get 4, so the message must name the
      // table of this turn.
      b.attr("c2_f", std::vector<float>(table == "c2_f" ? 3 : 4, 0.5f))
          .attr("c3_f", std::vector<float>(table == "c3_f" ? 3 : 4, 1.0f))
          .attr("batchnorm_out_q", std::vector<int>(table == "batchnorm_out_q" ? 3 : 4, 0))
          .attr("batchnorm_out_q_255", std::vector<int>(table == "batchnorm_out_q_255" ? 3 : 4, 0));
    });
    // Built fine; the run's first step refuses the table.
    CPUOPBase* kernel = make_kernel(ops.y);
    EXPECT_FATAL(visit(kernel), table + ".size() >= 4 , 3 < 4") << name;
  }
  // Other activations do not use the tables.
  KernelGraph g;
  QSetup s;
  const QOps ops = build_qconv(g, s, [](OpBuilder& b) { b.attr("c2_f", std::vector<float>{1}); });
  run_op(ops.y);
}

TEST(QLinearConv2dConstruction, TableOfWrongType) {
  KernelGraph g;
  QSetup s;
  // std::any_cast demands the exact type, and a vector of int is not a vector of float. The
  // activation here is not BATCHNORM, so the tables are read in any run, while the test above
  // shows that their length matters only to BATCHNORM.
  const QOps ops = build_qconv(g, s, [](OpBuilder& b) { b.attr("c2_f", std::vector<int>{1, 2, 3, 4}); });
  CPUOPBase* kernel = make_kernel(ops.y);
  EXPECT_THROW(visit(kernel), std::bad_any_cast);
}

// ---------------------------------------------------------------------------------------
// The factory

TEST(QLinearConv2dFactory, InstancesByInputAndWeightsTypes) {
  struct Case {
    const char* input;
    const char* weights;
    const char* output;
    std::function<bool(CPUOPBase*)> is;
  };
  const Case cases[] = {
      {"INT8", "INT8", "INT8", [](CPUOPBase* k) { return dynamic_cast<QLinearConv2d<int, int>*>(k) != nullptr; }},
      {"BFLOAT16", "BFLOAT16", "BFLOAT16",
       [](CPUOPBase* k) { return dynamic_cast<QLinearConv2d<float, float>*>(k) != nullptr; }},
      {"INT8", "FLOAT64", "INT8", [](CPUOPBase* k) { return dynamic_cast<QLinearConv2d<int, double>*>(k) != nullptr; }},
      {"UINT8", "INT16", "UINT8", [](CPUOPBase* k) { return dynamic_cast<QLinearConv2d<int, int>*>(k) != nullptr; }},
  };
  for (const Case& c : cases) {
    KernelGraph g;
    QSetup s;
    s.bias = false;
    s.input_type = c.input;
    s.weights_type = c.weights;
    s.output_type = c.output;
    const QOps ops = build_qconv(g, s, [](OpBuilder& b) { b.attr("pad_mode", "FLOOR"); });
    CPUOPBase* kernel = make_kernel(ops.y);
    EXPECT_TRUE(c.is(kernel)) << c.input << " with " << c.weights;
    // Asking again for the same node returns the same object, not a second kernel.
    EXPECT_EQ(make_kernel(ops.y), kernel);
  }
}

// Float input with integer weights has no instance and is refused when the kernel is made, unlike
// the float pairs in the next test, which fail only when run.
TEST(QLinearConv2dFactory, RefusesFloatDataReadAsIntegerCodes) {
  for (const char* weights : {"UINT8", "INT64"}) {
    KernelGraph g;
    QSetup s;
    s.bias = false;
    s.input_type = "FLOAT32";
    s.weights_type = weights;
    const QOps ops = build_qconv(g, s);
    EXPECT_FATAL(make_kernel(ops.y), std::string("Not support QLinearConv2d<FLOAT32, ") + weights + ">");
  }
}

TEST(QLinearConv2dFactory, FloatInstancesStopAtTheBitWidths) {
  const std::tuple<const char*, const char*, const char*, const char*> cases[] = {
      {"FLOAT32", "FLOAT32", "FLOAT32", "Unsupported bit_width 32 32"},
      {"BFLOAT16", "BFLOAT16", "BFLOAT16", "Unsupported bit_width 16 16"},
      {"INT8", "FLOAT64", "INT8", "Unsupported bit_width 8 64"},
  };
  for (const auto& [input, weights, output, text] : cases) {
    KernelGraph g;
    QSetup s;
    s.bias = false;
    s.input_type = input;
    s.weights_type = weights;
    s.output_type = output;
    const QOps ops = build_qconv(g, s, [](OpBuilder& b) { b.attr("pad_mode", "FLOOR"); });
    CPUOPBase* kernel = make_kernel(ops.y);  // constructs
    EXPECT_FATAL(visit(kernel), text) << input;
  }
}

TEST(QLinearConv2dFactory, RegisteredInTheListOrder) {
  const std::vector<std::string>& types = wesk::cpu::registered_op_types();
  // Gives the position in the list, or the list's size for an unknown type; hence the ASSERT on
  // the size before positions are compared.
  const auto at = [&](const std::string& type) { return std::find(types.begin(), types.end(), type) - types.begin(); };
  ASSERT_LT(at("qlinear-conv2d"), static_cast<std::ptrdiff_t>(types.size()));
  EXPECT_LT(at("prelu"), at("qlinear-conv2d"));
  EXPECT_LT(at("qlinear-conv2d"), at("relu"));
}

// ---------------------------------------------------------------------------------------
// The accumulation of every instance

TEST(QLinearConv2dAccumulation, EachInstanceSumsInItsArithmetic) {
  // <int,float>: 0 + 0.6 truncates to 0, twice (the exact 1.2 would give 1).
  {
    KernelGraph g;
    QSetup s = plain({1, 1, 1, 2}, {1, 1, 1, 2});
    s.weights_type = "FLOAT32";
    const QOps ops = build_qconv(g, s);
    set_words<int>(ops.x, {1, 1});
    set_words<float>(ops.w, {0.6f, 0.6f});
    auto k = build_kernel<Peek<int, float>>(ops.y);
    // Reads the inputs and runs the accumulation alone, in that order. A full run would go on to
    // the requantization, which has its own limits on the types.
    k->read();
    k->qlinearconv2d_conv();
    EXPECT_EQ(k->accumulators_, std::vector<std::int64_t>{0});
    EXPECT_EQ(k->weight_sums(), std::vector<std::int32_t>{0});
  }
  // <double,double>: each step in double; the window sum truncates after every addition.
  {
    KernelGraph g;
    QSetup s = plain({1, 1, 1, 3}, {1, 1, 1, 3});
    // Output included, so the graph is FLOAT64 throughout.
    s.input_type = s.weights_type = s.output_type = "FLOAT64";
    const QOps ops = build_qconv(g, s, [](OpBuilder& b) { b.attr("pad_mode", "FLOOR"); });
    set_words<double>(ops.x, {1.5, 1.5, -0.75});
    set_words<double>(ops.w, {1.5, 1.5, 2});
    auto k = build_kernel<Peek<double, double>>(ops.y);
    k->read();
    k->qlinearconv2d_conv();
    // trunc(2.25) = 2, trunc(2.25 + 2) = 4, trunc(-1.5 + 4) = 2; the exact sum is 3.
    EXPECT_EQ(k->accumulators_, std::vector<std::int64_t>{2});
    // 1.5 -> 1, 2.5 -> 2, 1.25 -> 1; and 1.5 -> 1, 2.5 -> 2, 4.
    EXPECT_EQ(k->window_sums(), std::vector<std::int32_t>{1});
    EXPECT_EQ(k->weight_sums(), std::vector<std::int32_t>{4});
    // The accumulation works for this instance; it is the complete calculation that refuses the
    // bit widths.
    EXPECT_FATAL(k->calculate(), "Unsupported bit_width 64 64");
  }
}

// ---------------------------------------------------------------------------------------
// Runs

TEST(QLinearConv2dRuns, RunModesAndASecondRunAgree) {
  // The row is found by its text, so renaming it in quant_rows stops this test at the ASSERT,
  // before the iterator is dereferenced.
  const std::vector<MatrixRow> rows = matrix_rows();
  const auto it = std::find_if(rows.begin(), rows.end(), [](const MatrixRow& r) {
    return r.name == "other scales, per channel, PRELU, bias scale, fusion";
  });
  ASSERT_NE(it, rows.end());
  const MatrixRow& row = *it;
  KernelGraph g;
  const QOps ops = build_qconv(g, row.setup, quant_attrs(row.quant));
  set_words(ops.x, uniform(count_of(row.setup.input), -40, 40, 9));
  set_words(ops.w, uniform(count_of(row.setup.weights), -30, 30, 10));
  set_words(ops.b, uniform(4, -600, 600, 11));
  CPUOPBase* kernel = make_kernel(ops.y);
  std::vector<int> first;
  // The first visit, in mode 0, sets the expected values and the other five are compared with it.
  // Going back to 0 and 3 also shows that a change of mode leaves no trace in the kernel.
  for (int mode : {0, 3, 0, 1, 2, 3}) {
    ScopedRunMode run_mode(mode);
    visit(kernel);
    if (first.empty())
      first = words<int>(ops.y);
    else
      EXPECT_EQ(words<int>(ops.y), first) << "run mode " << mode;
  }
}

namespace {

// Records the ranges of the accumulation tasks; throws in the task that starts at `fail`.
using Recording = RecordingTasks<QLinearConv2d<int, int>>;

}  // namespace

TEST(QLinearConv2dRuns, FourTasksInEveryRunMode) {
  KernelGraph g;
  // Five columns of 2 channels are 10 outputs, and 10 / 4 rounded up is 3 per task. The split
  // counts elements and not pixels: a task starting at 3 begins with channel 1 of column 1.
  QSetup s = plain({1, 1, 5, 2}, {2, 1, 1, 2});
  const QOps ops = build_qconv(g, s);
  const auto k = build_kernel<Recording>(ops.y);
  const std::set<std::pair<std::int64_t, std::int64_t>> expected = {{0, 3}, {3, 6}, {6, 9}, {9, 10}};
  for (int mode : {0, 2, 3}) {
    ScopedRunMode run_mode(mode);
    // The recorder keeps its ranges across runs, so they must be dropped before the next mode.
    k->ranges.clear();
    visit(k.get());
    EXPECT_EQ(k->ranges, expected) << "run mode " << mode;
  }
  // Three outputs: one each, the fourth task empty.
  KernelGraph g3;
  // The empty task is still started, with the range {3, 3}, so a task has to accept equal bounds.
  s.input = {1, 1, 3, 2};
  s.weights = {1, 1, 1, 2};
  const auto k3 = build_kernel<Recording>(build_qconv(g3, s).y);
  visit(k3.get());
  EXPECT_EQ(k3->ranges, (std::set<std::pair<std::int64_t, std::int64_t>>{{0, 1}, {1, 2}, {2, 3}, {3, 3}}));
}

TEST(QLinearConv2dRuns, ATaskFailureReachesTheCaller) {
  KernelGraph g;
  QSetup s = plain({1, 1, 5, 2}, {2, 1, 1, 2});
  const QOps ops = build_qconv(g, s);
  const auto k = build_kernel<Recording>(ops.y);
  // The start of the third range, {6, 9}.
  k->fail = 6;
  // Called directly because calculate needs the inputs to be read first, and the exception is
  // expected from calculate itself.
  k->read();
  EXPECT_THROW(k->calculate(), std::runtime_error);
  // The failure is passed on only after the tasks are finished, so none is still running on the
  // kernel when the caller handles the exception.
  EXPECT_EQ(k->ranges.size(), 4u);  // every task ran to its end first
}

// ---------------------------------------------------------------------------------------
// Parameter check, print and workload

TEST(QLinearConv2dCheckParam, AcceptsCodesUpToThree) {
  for (const char* type : {"NONE", "RELU", "LEAKYRELU", "PRELU"}) {
    KernelGraph g;
    QSetup s;
    s.nonlinear = type;
    const QOps ops = build_qconv(
        g, s, [](OpBuilder& b) { b.attr("LEAKYRELU_alpha", 0.5f).attr("prelu_in", 1).attr("prelu_shift", 3); });
    // This visit performs the parameter check and no computation, so the tensors are left
    // unfilled.
    visit(make_kernel(ops.y), 11);
  }
  // Codes 5, 8 and 9: the kernel is built for them, and other tests run them, but the parameter
  // check refuses them.
  for (const char* type : {"HSIGMOID", "BATCHNORM", "RELU6"}) {
    KernelGraph g;
    QSetup s;
    s.nonlinear = type;
    const QOps ops = build_qconv(g, s);
    EXPECT_FATAL(visit(make_kernel(ops.y), 11),
                 "Check failed: nonlinear_type_ == 0 || nonlinear_type_ == 1 || nonlinear_type_ == 2 || "
                 "nonlinear_type_ == 3  not supported. ")
        << type;
  }
}

TEST(QLinearConv2dCheckParam, WorkloadAndQuietPrint) {
  KernelGraph g;
  QSetup s;
  const QOps ops = build_qconv(g, s);
  CPUOPBase* kernel = make_kernel(ops.y);
  // 2 * output 5 x 6 x 4 * kernel 3 x 3 * padded input channels 3
  EXPECT_EQ(kernel->get_workload(), 2 * 5 * 6 * 4 * 3 * 3 * 3);
  // The product above is 2 * 120 * 27 = 6,480. This visit is expected to print nothing to standard
  // output.
  const std::string out = captured_stdout([&] { visit(kernel, 10); });
  EXPECT_EQ(out, "");
}
