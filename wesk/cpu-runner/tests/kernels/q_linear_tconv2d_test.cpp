// The "qlinear-transposed-conv2d" kernel: geometries, quantization modes and activations
// against a scatter form written here (each input pixel times the weights as stored, output
// channel first, added into the outputs it reaches; exact integer sums of (x - xz) * (w - wz)
// + b, rescaled in double with ties to even), the pre-shift lines it prints, the hand cases,
// construction, the tasks and the factory.
#include "op/q_linear_tconv2d.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "cpu_runner.h"
#include "kernel_harness.h"
#include "qlinear_conv_reference.h"

using namespace kernel_test;
using namespace qlinear_ref;
using wesk::cpu::QLinearTConv2d;

namespace {

// Read by build_tq() for the op and by reference() for the expected codes, so the two cannot drift
// apart. The weights are stored output channel first. The defaults spread 3 x 4 pixels at stride 2
// into a 5 x 7 output with 4 channels.
struct TqSetup {
  std::vector<int> input = {1, 3, 4, 3};    // n, h, w, c
  std::vector<int> weights = {4, 3, 3, 3};  // out c, kernel h, kernel w, in c
  std::vector<int> stride = {2, 2};         // w, h
  std::vector<int> dilation = {1, 1};       // w, h
  std::vector<int> pad = {1, 1, 1, 1};      // left, right, top, bottom
  std::string pad_mode = "FLOOR";
  // Extends the output on the right and the bottom only; see conv_pads().
  std::vector<int> output_padding = {};     // w, h; none when empty
  bool bias = true;
  std::string input_type = "INT8";
  std::string weights_type = "INT8";
  std::string output_type = "INT16";
  std::vector<float> x_scale = {16};
  std::vector<int> x_zero_point = {5};
  std::vector<float> w_scale = {64};
  std::vector<int> w_zero_point = {3};
  // The default ratio is 32 / (64 * 16) = 1/32, exact in binary, so tests on the defaults can ask
  // for equality.
  std::vector<float> y_scale = {32};
  std::vector<int> y_zero_point = {-7};
  std::string nonlinear = "NONE";
  // Each slope is used by its own activation: leaky_alpha by LEAKYRELU, and the fraction 26 / 2^8
  // by PRELU.
  float leaky_alpha = 0.25f;
  int prelu_in = 26, prelu_shift = 8;
};

// b remains null for a setup without a bias, and callers check it before writing data.
struct TqOps {
  tarq::Op* x = nullptr;
  tarq::Op* w = nullptr;
  tarq::Op* b = nullptr;
  tarq::Op* y = nullptr;
};

// The pads around the spread input: top, bottom, left, right.
struct Pads {
  // The order differs from the "pad" attribute, which lists left, right, top, bottom; brace
  // initialisation must follow the order here.
  int t, b, l, r;
};

// The extent that k taps cover at spacing d: 3 taps at dilation 2 cover 5.
int dilated(int k, int d) { return (k - 1) * d + 1; }

// Restates the transposed convolution as an ordinary one over the input with stride - 1 gaps
// between its pixels. The pads returned are those of that ordinary convolution, and both
// output_shape() and reference() rest on them.
Pads conv_pads(const TqSetup& s) {
  const int kh = dilated(s.weights[1], s.dilation[1]), kw = dilated(s.weights[2], s.dilation[0]);
  Pads p{};
  if (s.pad_mode == "SAME") {
    // SAME ignores s.pad and makes the output stride times the input. Stride 2 and kernel 3 give a
    // total of 3, split into 2 before and 1 after, so 3 rows spread to 5 become 5 + 3 - 3 + 1 = 6.
    // The odd pixel goes to the top and left.
    const int th = s.stride[1] + kh - 2, tw = s.stride[0] + kw - 2;
    p = {(th + 1) / 2, th / 2, (tw + 1) / 2, tw / 2};
  } else {
    // A larger "pad" crops more of the output, so it is subtracted: kernel 3 with pad 1 leaves a
    // border of 1, and pad 0 leaves 2.
    p = {kh - 1 - s.pad[2], kh - 1 - s.pad[3], kw - 1 - s.pad[0], kw - 1 - s.pad[1]};
  }
  // Value 0 is the width and goes to the right, value 1 the height and goes to the bottom. A list
  // with fewer than two values changes nothing.
  if (s.output_padding.size() >= 2) {
    p.r += s.output_padding[0];
    p.b += s.output_padding[1];
  }
  return p;
}

std::vector<int> output_shape(const TqSetup& s) {
  const Pads p = conv_pads(s);
  // stride * (n - 1) + 1 is the spread extent; the rest is the usual output size at stride 1. By
  // default 2 * 2 + 1 = 5 rows, plus pads 1 and 1, minus 3, plus 1, gives 5.
  const int h = s.stride[1] * (s.input[1] - 1) + 1 + p.t + p.b - dilated(s.weights[1], s.dilation[1]) + 1;
  const int w = s.stride[0] * (s.input[2] - 1) + 1 + p.l + p.r - dilated(s.weights[2], s.dilation[0]) + 1;
  return {s.input[0], h, w, s.weights[0]};
}

// The output shape is computed here and handed to the op, so the kernel's result can be compared
// with reference() element by element.
TqOps build_tq(KernelGraph& g, const TqSetup& s, const std::function<void(OpBuilder&)>& extra = {}) {
  TqOps ops;
  ops.x = g.data("x", s.input, s.input_type);
  ops.w = g.data("w", s.weights, s.weights_type);
  OpBuilder op = g.op("qlinear-transposed-conv2d", "tq");
  // "kernel" is given width first, against the height-first weights shape. "auto_pad" and
  // "pad_mode" carry the same text, so they cannot contradict each other.
  op.input(ops.x)
      .input("weights", ops.w)
      .attr("kernel", std::vector<int>{s.weights[2], s.weights[1]})
      .attr("stride", s.stride)
      .attr("dilation", s.dilation)
      .attr("pad", s.pad)
      .attr("auto_pad", s.pad_mode)
      .attr("pad_mode", s.pad_mode)
      .attr("group", 1)
      .attr("x_scale", s.x_scale)
      .attr("x_zero_point", s.x_zero_point)
      .attr("w_scale", s.w_scale)
      .attr("w_zero_point", s.w_zero_point)
      .attr("b_scale", std::vector<float>{1})
      .attr("y_scale", s.y_scale)
      .attr("y_zero_point", s.y_zero_point)
      .attr("nonlinear", s.nonlinear)
      .output_type(s.output_type)
      .output_shape(output_shape(s));
  // With an empty list the attribute is left out altogether, which is a different graph from one
  // holding an empty list.
  if (!s.output_padding.empty()) op.attr("output_padding", s.output_padding);
  // A slope attribute is set just for the activation that uses it, so the other modes also
  // exercise the kernel without one.
  if (s.nonlinear == "LEAKYRELU") op.attr("LEAKYRELU_alpha", s.leaky_alpha);
  if (s.nonlinear == "PRELU") op.attr("prelu_in", s.prelu_in).attr("prelu_shift", s.prelu_shift);
  // One INT32 value for each output channel, the first axis of the weights.
  if (s.bias) {
    ops.b = g.data("b", {s.weights[0]}, "INT32");
    op.input("bias", ops.b);
  }
  if (extra) extra(op);
  ops.y = op.build();
  return ops;
}

// The scatter form: input pixel (i, j) reaches output (top + i * sh - kh * dh, left + j * sw
// - kw * dw) through tap (kh, kw) of every output channel.
std::vector<int> reference(const TqSetup& s, const std::vector<int>& x, const std::vector<int>& w,
                           const std::vector<int>& b) {
  const std::vector<int> o = output_shape(s);
  const Pads p = conv_pads(s);
  const int N = s.input[0], H = s.input[1], W = s.input[2], C = s.input[3];
  const int OC = s.weights[0], KH = s.weights[1], KW = s.weights[2];
  const int xz = s.x_zero_point[0];
  // Scattering adds to an output many times, so all sums must start at 0 and be finished before
  // any is rescaled. Some outputs may get nothing: stride 3 with kernel height 2 in SAME mode
  // leaves rows 0, 3 and 6 untouched, and these yield the bias alone.
  std::vector<std::int64_t> acc(static_cast<size_t>(N * o[1] * o[2] * OC), 0);
  for (int n = 0; n < N; ++n)
    for (int i = 0; i < H; ++i)
      for (int j = 0; j < W; ++j)
        for (int oc = 0; oc < OC; ++oc)
          for (int kh = 0; kh < KH; ++kh)
            for (int kw = 0; kw < KW; ++kw) {
              // Taps are subtracted because output row oh reads spread row oh + kh * dilation -
              // top. With top 1 and stride 2, input row 1 reaches output rows 3, 2 and 1 through
              // taps 0, 1 and 2.
              const int oh = p.t + i * s.stride[1] - kh * s.dilation[1];
              const int ow = p.l + j * s.stride[0] - kw * s.dilation[0];
              // Contributions past the edge are cropped, not wrapped; without this test they would
              // land in a neighbouring row or outside the buffer.
              if (oh < 0 || oh >= o[1] || ow < 0 || ow >= o[2]) continue;
              std::int64_t& a = acc[static_cast<size_t>(((n * o[1] + oh) * o[2] + ow) * OC + oc)];
              // Every input channel contributes to every output channel, unlike in a depthwise
              // kernel. Both zero points are taken off each product, so no correction term is
              // needed later.
              for (int c = 0; c < C; ++c)
                a += static_cast<std::int64_t>(x[static_cast<size_t>(((n * H + i) * W + j) * C + c)] - xz) *
                     (w[static_cast<size_t>(((oc * KH + kh) * KW + kw) * C + c)] - at(s.w_zero_point, oc));
            }
  std::vector<int> y;
  for (size_t e = 0; e < acc.size(); ++e) {
    // The sums lie in n, h, w, channel order, so the remainder gives the channel: with 4 channels,
    // element 6 belongs to channel 2.
    const int oc = static_cast<int>(e % static_cast<size_t>(OC));
    // The bias joins after the scattering, once per output; inside the loops it would be added for
    // each pixel and tap.
    const std::int64_t sum = acc[e] + (s.bias ? b[static_cast<size_t>(oc)] : 0);
    // The division is done in double, so the expected value carries far less error than the slack
    // of 1 allowed for inexact ratios.
    const double ratio = s.y_scale[0] / (static_cast<double>(at(s.w_scale, oc)) * s.x_scale[0]);
    const double slope = s.nonlinear == "LEAKYRELU" ? static_cast<double>(s.leaky_alpha)
                                                    : std::ldexp(static_cast<double>(s.prelu_in), -s.prelu_shift);
    y.push_back(requantized(sum, ratio, s.nonlinear, slope, s.y_zero_point[0], s.output_type));
  }
  return y;
}

// One run with its standard output captured.
std::string run_quietly(const tarq::Op* op) {
  // The kernel prints lines as it runs. Capturing keeps them out of the test log and lets the
  // print tests compare them.
  testing::internal::CaptureStdout();
  try {
    run_op(op);
  } catch (...) {
    // The capture must be closed on a throw as well, since googletest permits just one stdout
    // capture at a time and the next test would abort on opening another.
    testing::internal::GetCapturedStdout();
    throw;
  }
  return testing::internal::GetCapturedStdout();
}

// Runs the op on seeded data in the current run mode and compares it with reference(); slack 0
// demands equality. The printed lines are dropped.
void expect_matches(const TqSetup& s, int slack, unsigned seed) {
  KernelGraph g;
  const TqOps ops = build_tq(g, s);
  std::mt19937 rng(seed);
  const std::vector<int> x = draw(count_of(s.input), -20, 20, rng);
  const std::vector<int> w = draw(count_of(s.weights), -6, 9, rng);
  // Drawn even when there is no bias, and after x and w, so setups with and without a bias see the
  // same x and w for one seed.
  const std::vector<int> b = draw(static_cast<size_t>(s.weights[0]), -400, 400, rng);
  set_words(ops.x, x);
  set_words(ops.w, w);
  if (ops.b != nullptr) set_words(ops.b, b);
  run_quietly(ops.y);
  const std::vector<int> got = words<int>(ops.y), want = reference(s, x, w, b);
  // Equal sizes are a condition for the loop, which indexes both lists together.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i)
    ASSERT_LE(std::abs(got[i] - want[i]), slack) << "element " << i << ": " << got[i] << " vs " << want[i];
}

// Builds a new graph for each call, so a test can edit its setup between calls. With s.bias set, b
// needs one value per output channel.
std::vector<int> run_with(const TqSetup& s, const std::vector<int>& x, const std::vector<int>& w,
                          const std::vector<int>& b = {}) {
  KernelGraph g;
  const TqOps ops = build_tq(g, s);
  set_words(ops.x, x);
  set_words(ops.w, w);
  if (ops.b != nullptr) set_words(ops.b, b);
  run_quietly(ops.y);
  return words<int>(ops.y);
}

// One pixel per channel through a 1 x 1 kernel at stride 1, scales 1, zero points 0.
TqSetup pointwise(int channels) {
  TqSetup s;
  s.input = {1, 1, 1, channels};
  // The kernel is a full channels x channels matrix, so it takes that many weights; diagonal()
  // fills it from one weight per channel.
  s.weights = {channels, 1, 1, channels};
  // Stride and pads differ from the defaults and both matter: a default pad of 1 on a 1 x 1 kernel
  // would give borders of -1.
  s.stride = {1, 1};
  s.pad = {0, 0, 0, 0};
  s.bias = false;
  // With unit scales the ratio is y_scale itself, which lets a case set it directly.
  s.x_scale = s.w_scale = s.y_scale = {1};
  s.x_zero_point = s.w_zero_point = s.y_zero_point = {0};
  return s;
}

// A diagonal 1 x 1 kernel: output channel c is input channel c times w[c].
std::vector<int> diagonal(const std::vector<int>& w) {
  // {3, 5} becomes {3, 0, 0, 5}. The zeros off the diagonal add nothing as long as the weights
  // zero point is 0; with another one they must be overwritten by it.
  const size_t n = w.size();
  std::vector<int> k(n * n, 0);
  for (size_t c = 0; c < n; ++c) k[c * n + c] = w[c];
  return k;
}

// Makes the padded input size, the pads and the slope readable from a test, and inherits the
// constructors so that it is built exactly like the real kernel.
struct Peek : QLinearTConv2d<int, int> {
  using QLinearTConv2d<int, int>::QLinearTConv2d;
  using QLinearTConv2d<int, int>::fmap_i_;
  using QLinearTConv2d<int, int>::pad_;
  using QLinearTConv2d<int, int>::alpha_;
};

// A kernel whose first task fails. The other ranges do their normal work, so the exception has to
// come through while other tasks complete.
struct Failing : QLinearTConv2d<int, int> {
  using QLinearTConv2d<int, int>::QLinearTConv2d;
  void accumulate_range(std::int64_t begin, std::int64_t end) override {
    // An empty range starting at 0 does not throw, so the failure comes from a task that has work.
    if (begin == 0 && end > 0) throw std::runtime_error("task failed");
    QLinearTConv2d<int, int>::accumulate_range(begin, end);
  }
};

// Constructs K directly and bypasses make_kernel(), which picks the class itself and could not
// return a test subclass. K must accept the constructor arguments of the real kernel.
template <typename K>
std::unique_ptr<K> build_kernel(const tarq::Op* op) {
  return std::make_unique<K>(op->get_graph()->get_leaf_subgraph(op), op, wesk::cpu::input_buffers_of(op), buffer(op));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Against the scatter form

TEST(QLinearTConv2dMatrix, GeometriesModesAndActivationsAgainstTheScatterForm) {
  struct Geometry {
    std::vector<int> input, weights, stride, dilation, pad;
    std::string pad_mode;
    std::vector<int> output_padding;
  };
  // The first three are SAME at strides 1, 2 and 3, where conv_pads() ignores the pad values. The
  // next three use explicit pads, two of them unequal on every axis. The last three add output
  // padding to the width, to the height and to both.
  const Geometry geometries[] = {
      {{1, 3, 4, 3}, {4, 3, 3, 3}, {1, 1}, {1, 1}, {0, 0, 0, 0}, "SAME", {}},
      {{1, 3, 4, 3}, {4, 3, 3, 3}, {2, 2}, {1, 1}, {0, 0, 0, 0}, "SAME", {}},
      {{2, 3, 3, 2}, {3, 2, 3, 2}, {3, 3}, {1, 1}, {0, 0, 0, 0}, "SAME", {}},
      {{1, 3, 4, 3}, {4, 3, 3, 3}, {2, 2}, {1, 1}, {1, 1, 1, 1}, "FLOOR", {}},
      {{1, 4, 3, 2}, {2, 3, 2, 2}, {3, 2}, {1, 1}, {0, 1, 2, 0}, "FLOOR", {}},
      {{1, 3, 3, 2}, {3, 3, 3, 2}, {2, 1}, {2, 2}, {1, 2, 0, 1}, "FLOOR", {}},
      {{1, 3, 4, 3}, {4, 3, 3, 3}, {2, 2}, {1, 1}, {1, 1, 1, 1}, "FLOOR", {1, 0}},
      {{1, 3, 4, 3}, {4, 3, 3, 3}, {2, 2}, {1, 1}, {1, 1, 1, 1}, "FLOOR", {0, 1}},
      {{1, 3, 4, 3}, {4, 3, 3, 3}, {2, 2}, {2, 1}, {1, 1, 1, 1}, "FLOOR", {1, 1}},
  };
  // Four entries match the largest number of output channels; geometries with two or three take a
  // prefix. Powers of two keep every ratio exact.
  const std::vector<float> per_channel_scales = {64, 32, 128, 16};
  const std::vector<int> per_channel_zero_points = {3, -2, 0, 5};
  unsigned seed = 1;
  for (const Geometry& geo : geometries)
    for (bool per_channel : {false, true})
      for (const char* nonlinear : {"NONE", "RELU", "LEAKYRELU", "PRELU"})
        for (bool power_of_two : {true, false}) {
          TqSetup s;
          s.input = geo.input;
          s.weights = geo.weights;
          s.stride = geo.stride;
          s.dilation = geo.dilation;
          s.pad = geo.pad;
          s.pad_mode = geo.pad_mode;
          s.output_padding = geo.output_padding;
          s.nonlinear = nonlinear;
          // 32 leads to ratios without rounding error, 27.3 to ones that a fixed-point multiplier
          // can merely approximate.
          s.y_scale = {power_of_two ? 32.0f : 27.3f};
          if (per_channel) {
            const size_t oc = static_cast<size_t>(geo.weights[0]);
            s.w_scale.assign(per_channel_scales.begin(), per_channel_scales.begin() + oc);
            s.w_zero_point.assign(per_channel_zero_points.begin(), per_channel_zero_points.begin() + oc);
            // Every geometry has at least two output channels, so index 1 is present. The channels
            // then differ in significand and not just in exponent.
            if (!power_of_two) s.w_scale[1] = 41.7f;
          }
          SCOPED_TRACE(testing::Message() << geo.pad_mode << " stride " << geo.stride[0] << "x" << geo.stride[1]
                                          << " dilation " << geo.dilation[0] << " output padding "
                                          << geo.output_padding.size() << ", per channel " << per_channel << ", "
                                          << nonlinear << ", power of two " << power_of_two);
          // Exact for powers of two, off by at most one code otherwise. A failure ends this one
          // comparison and the loop goes on to the next combination.
          expect_matches(s, power_of_two ? 0 : 1, seed++);
        }
}

// One op is run in mode 0 and then twice in mode 3, always on the same data, which covers both a
// change of mode on a used op and a plain repeat.
TEST(QLinearTConv2dMatrix, RunModesAndASecondRunAgree) {
  TqSetup s;
  KernelGraph g;
  const TqOps ops = build_tq(g, s);
  std::mt19937 rng(5);
  const std::vector<int> x = draw(count_of(s.input), -20, 20, rng), w = draw(count_of(s.weights), -6, 9, rng);
  const std::vector<int> b = draw(4, -100, 100, rng);
  set_words(ops.x, x);
  set_words(ops.w, w);
  set_words(ops.b, b);
  // The mode object lives for one pass of the loop. Equality can be asked for because the default
  // ratio is 1/32.
  for (int mode : {0, 3, 3}) {
    ScopedRunMode run_mode(mode);
    run_quietly(ops.y);
    EXPECT_EQ(words<int>(ops.y), reference(s, x, w, b)) << "run mode " << mode;
  }
}

// ---------------------------------------------------------------------------------------
// The pre-shift lines and the hand cases

TEST(QLinearTConv2dPrints, PreShiftLinesOnEveryRun) {
  {
    // 16-bit input, 8-bit weights, K = 3 * 3 * 64 = 576: shift 2.
    KernelGraph g;
    TqSetup s;
    // K is kernel height * kernel width * input channels, so 64 channels bring a small kernel to
    // 576 products per output.
    s.input = {1, 1, 1, 64};
    s.weights = {1, 3, 3, 64};
    s.stride = {1, 1};
    s.pad = {0, 0, 0, 0};
    s.bias = false;
    s.input_type = "INT16";
    const TqOps ops = build_tq(g, s);
    set_words(ops.x, std::vector<int>(64, 1));
    set_words(ops.w, std::vector<int>(576, 1));
    EXPECT_EQ(run_quietly(ops.y), "abit_width16\nw_bit_width8\nK576\nshift2\n");
    // The lines belong to the run and not to construction: the same op prints them again the
    // second time.
    EXPECT_EQ(run_quietly(ops.y), "abit_width16\nw_bit_width8\nK576\nshift2\n");
  }
  KernelGraph g;
  // Two 8-bit types and K = 1 * 1 * 2 need no pre-shift, and then the shift line is absent rather
  // than printed as 0.
  const TqOps ops = build_tq(g, pointwise(2));
  set_words(ops.x, std::vector<int>{1, 2});
  set_words(ops.w, diagonal({1, 1}));
  EXPECT_EQ(run_quietly(ops.y), "abit_width8\nw_bit_width8\nK2\n");
}

TEST(QLinearTConv2dPrints, WidthsAbove24AreFatal) {
  KernelGraph g;
  TqSetup s = pointwise(1);
  // 16 + 16 = 32 bits exceeds the limit, while 16 + 8 = 24 in the test above is still accepted.
  // The refusal is expected from running the op; building the graph op succeeds.
  s.input_type = s.weights_type = "INT16";
  const TqOps ops = build_tq(g, s);
  EXPECT_FATAL(run_op(ops.y), "Unsupported bit_width 16 16");
}

TEST(QLinearTConv2dCases, RequantizationHandCases) {
  struct Case {
    const char* what;
    float y_scale;
    int w_zero_point, y_zero_point;
    std::vector<int> x, w, want;
  };
  const Case cases[] = {
      {"r = 1: 5 + yz", 1.0f, 0, 4, {5}, {1}, {9}},
      {"r = 0.5: ties to even", 0.5f, 0, 0, {1, 3}, {1, 1}, {0, 2}},
      // -(255 * 1.5 * 2^23) leaves 32 bits: the multiplier 6291456 at shift 22, still exact.
      {"wz 255, r = 1.5", 1.5f, 255, 0, {1, 3, -2}, {256, 256, 260}, {2, 4, -15}},
  };
  // One channel per listed x. y_scale is the ratio because the other scales are 1.
  for (const Case& c : cases) {
    TqSetup s = pointwise(static_cast<int>(c.x.size()));
    s.y_scale = {c.y_scale};
    s.w_zero_point = {c.w_zero_point};
    s.y_zero_point = {c.y_zero_point};
    // Off the diagonal the weights hold the zero point: nothing.
    std::vector<int> w = diagonal(c.w);
    // In an n x n matrix stored by rows the diagonal sits at multiples of n + 1: 0, 4 and 8 for n
    // = 3. The other entries get the zero point so that w - wz is 0; left at 0 with wz 255, each
    // would add -255 * x.
    for (size_t i = 0; i < w.size(); ++i)
      if (i % (c.x.size() + 1) != 0) w[i] = c.w_zero_point;
    EXPECT_EQ(run_with(s, c.x, w), c.want) << c.what;
  }
}

// The default INT16 output leaves -1000 and 300 unclamped. Each change of the activation takes
// effect because run_with() builds a new op.
TEST(QLinearTConv2dCases, SlopesOfTheActivations) {
  TqSetup s = pointwise(2);
  s.nonlinear = "PRELU";  // 26 / 2^8 = 0.1015625
  EXPECT_EQ(run_with(s, {-1024, 300}, diagonal({1, 1})), (std::vector<int>{-104, 300}));
  s.nonlinear = "LEAKYRELU";
  s.leaky_alpha = 0.25f;
  EXPECT_EQ(run_with(s, {-1000, 300}, diagonal({1, 1})), (std::vector<int>{-250, 300}));
  s.nonlinear = "RELU";
  // The non-zero value shows that RELU cuts the sum at 0 before the zero point is added: the
  // negative input gives 3 and the positive one 303.
  s.y_zero_point = {3};
  EXPECT_EQ(run_with(s, {-1000, 300}, diagonal({1, 1})), (std::vector<int>{3, 303}));
}

TEST(QLinearTConv2dCases, OnePixelSpreadToTwoByTwo) {
  // 1 x 1 input, stride 2, kernel 3, pads 1, output padding {1, 1}: the padded input is 4 x 4.
  TqSetup s;
  s.input = {1, 1, 1, 1};
  s.weights = {1, 3, 3, 1};
  s.stride = {2, 2};
  s.pad = {1, 1, 1, 1};
  // Each value adds one row or column after the spread input: 1 + 1 + (1 + 1) = 4, and 4 - 3 + 1 =
  // 2 outputs per axis.
  s.output_padding = {1, 1};
  s.bias = false;
  s.x_scale = s.w_scale = s.y_scale = {1};
  s.x_zero_point = {2};
  s.w_zero_point = {1};
  s.y_zero_point = {0};
  // Guards the hand calculation: the values below hold for a 2 x 2 output.
  ASSERT_EQ(output_shape(s), (std::vector<int>{1, 2, 2, 1}));
  KernelGraph g;
  const TqOps ops = build_tq(g, s);
  const auto k = build_kernel<Peek>(ops.y);
  // fmap_i_ is the size after spreading and padding, not the 1 x 1 of the graph input.
  EXPECT_EQ(k->fmap_i_.h, 4);
  EXPECT_EQ(k->fmap_i_.w, 4);
  const std::vector<int> x = {7}, w = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  // The other outputs meet taps (1, 0), (0, 1) and (0, 0), so the whole output is 5 * {4, 3, 1, 0}
  // = {20, 15, 5, 0}.
  EXPECT_EQ(run_with(s, x, w), reference(s, x, w, {}));
  // The pixel meets tap (1, 1) at output (0, 0): (7 - 2) * (5 - 1).
  EXPECT_EQ(run_with(s, x, w)[0], 20);
}

// Each channel multiplies by 3 to reach 300 and -300, beyond both ends of the two 8-bit ranges;
// the signed and unsigned limits follow from the output type alone.
TEST(QLinearTConv2dCases, OutputTypesClamp) {
  TqSetup s = pointwise(2);
  s.output_type = "INT8";
  EXPECT_EQ(run_with(s, {100, -100}, diagonal({3, 3})), (std::vector<int>{127, -128}));
  s.output_type = "UINT8";
  EXPECT_EQ(run_with(s, {100, -100}, diagonal({3, 3})), (std::vector<int>{255, 0}));
}

TEST(QLinearTConv2dCases, NoBiasAndZeroRatio) {
  TqSetup s = pointwise(2);
  s.y_zero_point = {1};
  EXPECT_EQ(run_with(s, {4, -4}, diagonal({2, 3})), (std::vector<int>{9, -11}));
  // y_scale 0: the multiplier 2^23 at shift 150 leaves nothing: 0 whatever the zero point.
  s.y_scale = {0.0f};
  // Set to 5 so that a zero point added after the shift would be visible in the result.
  s.y_zero_point = {5};
  EXPECT_EQ(run_with(s, {4, -4}, diagonal({2, 3})), (std::vector<int>{0, 0}));
}

// ---------------------------------------------------------------------------------------
// Construction and tasks

TEST(QLinearTConv2dConstruction, ActivationsAndTheirSlopes) {
  // build_tq() sets no slope attribute for NONE and RELU, so 26 / 256 = 0.1015625 is what the
  // slope holds without one. Both slopes are exact in binary, which allows the comparison by
  // equality.
  const std::pair<const char*, double> cases[] = {
      {"NONE", 0.1015625}, {"", 0.1015625}, {"RELU", 0.1015625}, {"LEAKYRELU", 0.25}, {"PRELU", 0.1015625}};
  for (const auto& [text, alpha] : cases) {
    KernelGraph g;
    TqSetup s;
    s.nonlinear = text;
    const TqOps ops = build_tq(g, s);
    EXPECT_EQ(build_kernel<Peek>(ops.y)->alpha_, alpha) << text;
  }
  // "Relu" fails on its letter case alone, as "RELU" is accepted above.
  for (const char* text : {"Relu", "HSIGMOID", "RELU6"}) {
    KernelGraph g;
    TqSetup s;
    s.nonlinear = text;
    const TqOps ops = build_tq(g, s);
    EXPECT_FATAL(make_kernel(ops.y), std::string("Unsupported nonlinear type: ") + text + ".");
  }
}

TEST(QLinearTConv2dConstruction, RefusesEmptyAndShortLists) {
  // The default setup has four output channels, so two scales are neither one for all nor enough
  // for each.
  const std::pair<std::function<void(TqSetup&)>, std::string> cases[] = {
      {[](TqSetup& s) { s.y_scale.clear(); }, "Check failed: y_scale.size() >= 1 , 0 < 1"},
      {[](TqSetup& s) { s.x_zero_point.clear(); }, "Check failed: x_zero_point.size() >= 1 , 0 < 1"},
      {[](TqSetup& s) { s.w_scale = {1, 2}; }, "w_scale.size() == 1 || w_scale.size() >= oc_num_"},
  };
  for (const auto& [change, text] : cases) {
    KernelGraph g;
    TqSetup s;
    change(s);
    // This line must pass with the spoilt list, as the refusal is expected from the kernel's
    // constructor.
    const TqOps ops = build_tq(g, s);
    EXPECT_FATAL(make_kernel(ops.y), text);
  }
}

TEST(QLinearTConv2dConstruction, OneValueOutputPaddingIsIgnored) {
  // The graph's shape rule takes two values; a graph read from elsewhere may hold one.
  KernelGraph g;
  const TqSetup s;
  const TqOps ops = build_tq(g, s);
  // Set after build(), so the shape rule has already run on a graph without output padding and the
  // recorded output shape stays that of the plain setup.
  ops.y->set_attr("output_padding", std::vector<int>{1});
  const auto k = build_kernel<Peek>(ops.y);
  // Both pads must equal those of a setup with no output padding at all, so the single value is
  // not applied to the width either.
  EXPECT_EQ(k->pad_.r, conv_pads(s).r);
  EXPECT_EQ(k->pad_.b, conv_pads(s).b);
  // 2 * 3 + 1 = 7 spread columns plus one pad on each side make 9.
  EXPECT_EQ(k->fmap_i_.w, 2 * (4 - 1) + 1 + conv_pads(s).l + conv_pads(s).r);
}

TEST(QLinearTConv2dRuns, ATaskFailureReachesTheCaller) {
  KernelGraph g;
  TqSetup s;
  const TqOps ops = build_tq(g, s);
  // Built directly, since the factory would choose the ordinary class.
  const auto k = build_kernel<Failing>(ops.y);
  // The two steps are called by hand, so the exception is caught where calculate() throws it and
  // its type can be checked.
  k->read();
  // The error must arrive as the std::runtime_error thrown in the task, not be swallowed or turned
  // into another type.
  EXPECT_THROW(k->calculate(), std::runtime_error);
}

// ---------------------------------------------------------------------------------------
// Factory

TEST(QLinearTConv2dFactory, InstancesByInputAndWeightsTypes) {
  struct Case {
    const char* input;
    const char* weights;
    // Holds the cast to the expected instance, whose type cannot be stored as plain data in the
    // table.
    std::function<bool(CPUOPBase*)> is;
  };
  // Integer types are computed as int, BFLOAT16 as float and FLOAT64 as double, with input and
  // weights resolved independently as the last row shows.
  const Case cases[] = {
      {"INT8", "INT8", [](CPUOPBase* k) { return dynamic_cast<QLinearTConv2d<int, int>*>(k) != nullptr; }},
      {"UINT8", "UINT8", [](CPUOPBase* k) { return dynamic_cast<QLinearTConv2d<int, int>*>(k) != nullptr; }},
      {"BFLOAT16", "BFLOAT16",
       [](CPUOPBase* k) { return dynamic_cast<QLinearTConv2d<float, float>*>(k) != nullptr; }},
      {"FLOAT64", "INT8", [](CPUOPBase* k) { return dynamic_cast<QLinearTConv2d<double, int>*>(k) != nullptr; }},
  };
  for (const Case& c : cases) {
    KernelGraph g;
    TqSetup s;
    // Without a bias the instance depends on just the two types of the row. No data is written, as
    // the kernel is made but not run.
    s.bias = false;
    s.input_type = s.output_type = c.input;
    s.weights_type = c.weights;
    const TqOps ops = build_tq(g, s);
    CPUOPBase* kernel = make_kernel(ops.y);
    EXPECT_TRUE(c.is(kernel)) << c.input << " with " << c.weights;
    // Asking again for the same op has to give the same pointer.
    EXPECT_EQ(make_kernel(ops.y), kernel) << "the cached kernel";
  }
}

// Pairs that would need a float side read as integer codes, or two different float formats
// together, are refused when the kernel is made. The message repeats the graph's type names with
// the input first.
TEST(QLinearTConv2dFactory, RefusesFloatDataReadAsIntegerCodes) {
  const std::pair<const char*, const char*> cases[] = {
      {"FLOAT32", "UINT8"}, {"UINT8", "FLOAT32"}, {"BFLOAT16", "FLOAT32"}};
  for (const auto& [input, weights] : cases) {
    KernelGraph g;
    TqSetup s;
    s.bias = false;
    s.input_type = s.output_type = input;
    s.weights_type = weights;
    const TqOps ops = build_tq(g, s);
    EXPECT_FATAL(make_kernel(ops.y), std::string("Not support QLinearTConv2d<") + input + ", " + weights + ">");
  }
}
