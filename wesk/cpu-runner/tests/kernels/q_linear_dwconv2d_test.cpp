// The "qlinear-depthwise-conv2d" kernel: geometries, quantization modes and PRELU against a
// plain depthwise loop written here (exact integer sums of (x - xz) * (w - wz) + b, rescaled
// in double with ties to even), the hand cases of the requantization, construction and its
// refusals, and the factory.
#include "op/q_linear_dwconv2d.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "cpu_runner.h"
#include "kernel_harness.h"
#include "qlinear_conv_reference.h"

using namespace kernel_test;
using namespace qlinear_ref;
using wesk::cpu::QLinearDWConv2d;

namespace {

// One setup feeds both sides of a comparison: build_dq() turns it into the graph op and
// reference() computes the expected codes from it, so a test changes a field once. Shapes list
// height before width, while stride, dilation and pad list the width direction first.
struct DqSetup {
  std::vector<int> input = {1, 5, 6, 3};    // n, h, w, c
  std::vector<int> weights = {2, 3, 3, 3};  // multiplier, kernel h, kernel w, c
  std::vector<int> stride = {1, 1};         // w, h
  std::vector<int> dilation = {1, 1};       // w, h
  std::vector<int> pad = {1, 1, 1, 1};      // left, right, top, bottom
  bool bias = true;
  std::string input_type = "INT8";
  std::string weights_type = "INT8";
  std::string output_type = "INT8";
  // Scales count codes per real unit, so a sum of products at scale w * x is brought to the output
  // by y / (w * x): with these defaults 32 / (64 * 16) = 1/32, a power of two that needs no
  // rounding of the ratio itself.
  std::vector<float> x_scale = {16};
  std::vector<int> x_zero_point = {5};
  // The weights lists may hold one value for the whole tensor or one per output channel, here 2 *
  // 3 = 6.
  std::vector<float> w_scale = {64};
  std::vector<int> w_zero_point = {3};
  std::vector<float> y_scale = {32};
  std::vector<int> y_zero_point = {-7};
  std::string nonlinear = "NONE";
  // The PRELU slope is the fixed-point fraction prelu_in / 2^prelu_shift, 26 / 256 = 0.1015625.
  int prelu_in = 26, prelu_shift = 8;
};

// The ops of one built graph. b stays null when the setup has no bias, which callers test before
// filling it.
struct DqOps {
  tarq::Op* x = nullptr;
  tarq::Op* w = nullptr;
  tarq::Op* b = nullptr;
  tarq::Op* y = nullptr;
};

// `pad` is the sum of both sides. The division drops a last partial step: extent 6, pad 1, kernel
// 2, stride 2 gives (7 - 2) / 2 + 1 = 3. The padded input must be at least as large as the dilated
// window.
int out_extent(int in, int pad, int k, int dilation, int stride) {
  return (in + pad - ((k - 1) * dilation + 1)) / stride + 1;
}

// Index 1 of stride and dilation belongs to the height and index 0 to the width; pads 2 and 3 are
// top and bottom. The defaults give {1, 5, 6, 6}, the channels being multiplier times input
// channels.
std::vector<int> output_shape(const DqSetup& s) {
  return {s.input[0], out_extent(s.input[1], s.pad[2] + s.pad[3], s.weights[1], s.dilation[1], s.stride[1]),
          out_extent(s.input[2], s.pad[0] + s.pad[1], s.weights[2], s.dilation[0], s.stride[0]),
          s.weights[0] * s.weights[3]};
}

// `extra` runs after the standard attributes and before build(), so a test can add an attribute
// without a setup field of its own.
DqOps build_dq(KernelGraph& g, const DqSetup& s, const std::function<void(OpBuilder&)>& extra = {}) {
  DqOps ops;
  ops.x = g.data("x", s.input, s.input_type);
  ops.w = g.data("w", s.weights, s.weights_type);
  OpBuilder op = g.op("qlinear-depthwise-conv2d", "dq");
  // The "kernel" attribute is width first, the reverse of the order in the weights shape. The
  // spatial attributes must stay in this order, or the non-square geometries disagree with
  // output_shape().
  op.input(ops.x)
      .input("weights", ops.w)
      .attr("kernel", std::vector<int>{s.weights[2], s.weights[1]})
      .attr("stride", s.stride)
      .attr("dilation", s.dilation)
      .attr("pad", s.pad)
      .attr("auto_pad", "FLOOR")
      .attr("pad_mode", "FLOOR")
      .attr("x_scale", s.x_scale)
      .attr("x_zero_point", s.x_zero_point)
      .attr("w_scale", s.w_scale)
      .attr("w_zero_point", s.w_zero_point)
      .attr("b_scale", std::vector<float>{1})
      .attr("b_zero_point", std::vector<int>{0})
      .attr("y_scale", s.y_scale)
      .attr("y_zero_point", s.y_zero_point)
      .attr("nonlinear", s.nonlinear)
      .output_type(s.output_type)
      .output_shape(output_shape(s));
  if (s.nonlinear == "PRELU") op.attr("prelu_in", s.prelu_in).attr("prelu_shift", s.prelu_shift);
  // The bias holds one INT32 value per output channel and is added unscaled by reference(), hence
  // b_scale 1 and b_zero_point 0 above.
  if (s.bias) {
    ops.b = g.data("b", {s.weights[0] * s.weights[3]}, "INT32");
    op.input("bias", ops.b);
  }
  if (extra) extra(op);
  ops.y = op.build();
  return ops;
}

// The plain loop: output channel c * M + m sums (x - xz) * (w - wz) over the real taps (the
// border reads xz), plus the bias, then requantized().
std::vector<int> reference(const DqSetup& s, const std::vector<int>& x, const std::vector<int>& w,
                           const std::vector<int>& b) {
  const std::vector<int> o = output_shape(s);
  const int N = s.input[0], H = s.input[1], W = s.input[2], C = s.input[3];
  const int M = s.weights[0], KH = s.weights[1], KW = s.weights[2];
  // The input and output use one scale and one zero point; just the weights vary by channel.
  const int xz = s.x_zero_point[0];
  std::vector<int> y;
  for (int n = 0; n < N; ++n)
    for (int oh = 0; oh < o[1]; ++oh)
      for (int ow = 0; ow < o[2]; ++ow)
        for (int c = 0; c < C; ++c)
          for (int m = 0; m < M; ++m) {
            // The multiplier is the outermost axis of the weights but the innermost part of the
            // output channel. With M = 2, the weights at m = 1, c = 2 feed output channel 2 * 2 +
            // 1 = 5.
            const int oc = c * M + m;
            const int wz = at(s.w_zero_point, oc);
            // The sum is kept in 64 bits so that it stays exact until the single rounding in
            // requantized().
            std::int64_t sum = s.bias ? b[static_cast<size_t>(oc)] : 0;
            for (int r = 0; r < KH; ++r)
              for (int t = 0; t < KW; ++t) {
                // The top pad shifts the window up. With pad 2 and dilation 2, output row 0 reads
                // input rows -2, 0 and 2, and the first of them lies in the border.
                const int ih = oh * s.stride[1] + r * s.dilation[1] - s.pad[2];
                const int iw = ow * s.stride[0] + t * s.dilation[0] - s.pad[0];
                const bool inside = ih >= 0 && ih < H && iw >= 0 && iw < W;
                // A border pixel takes the zero point, so xv - xz is 0 and the tap adds nothing
                // whatever its weight.
                const int xv = inside ? x[static_cast<size_t>(((n * H + ih) * W + iw) * C + c)] : xz;
                const int wv = w[static_cast<size_t>(((m * KH + r) * KW + t) * C + c)];
                sum += static_cast<std::int64_t>(xv - xz) * (wv - wz);
              }
            // The cast makes the product of the two scales a double product, so a scale such as
            // 41.7f adds no further float rounding to the ratio.
            const double ratio = s.y_scale[0] / (static_cast<double>(at(s.w_scale, oc)) * s.x_scale[0]);
            // The slope is computed in every mode and passed along with the mode's name, so
            // callers need no separate path for PRELU.
            const double slope = std::ldexp(static_cast<double>(s.prelu_in), -s.prelu_shift);
            // Values are pushed in n, h, w, channel order, the order in which the kernel's output
            // words are compared.
            y.push_back(requantized(sum, ratio, s.nonlinear, slope, s.y_zero_point[0], s.output_type));
          }
  return y;
}

// Runs the op on drawn data in `run_mode` and compares with the loop, exactly or within `slack`.
void expect_matches(const DqSetup& s, int run_mode, int slack, unsigned seed) {
  KernelGraph g;
  const DqOps ops = build_dq(g, s);
  std::mt19937 rng(seed);
  // With the default zero points 5 and 3 the factors reach 25 and 9 in size, so nine taps and the
  // bias stay within 9 * 225 + 400 = 2425. At ratio 1/32 that is about 76, which fits INT8 with
  // the offset -7, and clamping hides no difference.
  const std::vector<int> x = draw(count_of(s.input), -20, 20, rng);
  const std::vector<int> w = draw(count_of(s.weights), -6, 9, rng);
  // The bias is drawn even when the op has none. x, w and b come from one generator in this order,
  // so swapping the draws changes the data behind each seed.
  const std::vector<int> b = draw(static_cast<size_t>(s.weights[0] * s.weights[3]), -400, 400, rng);
  set_words(ops.x, x);
  set_words(ops.w, w);
  if (ops.b != nullptr) set_words(ops.b, b);
  // The mode has to be in force before run_op() and holds to the end of this function.
  ScopedRunMode mode(run_mode);
  run_op(ops.y);
  const std::vector<int> got = words<int>(ops.y), want = reference(s, x, w, b);
  // The sizes must agree first, since the loop below indexes both lists by the same i.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i)
    ASSERT_LE(std::abs(got[i] - want[i]), slack) << "element " << i << ": " << got[i] << " vs " << want[i];
}

// The output codes of one run on given data.
std::vector<int> run_with(const DqSetup& s, const std::vector<int>& x, const std::vector<int>& w,
                          const std::vector<int>& b = {}) {
  // Each call builds a new graph, so a test may change a field of its setup and call again without
  // meeting the earlier kernel.
  KernelGraph g;
  const DqOps ops = build_dq(g, s);
  set_words(ops.x, x);
  set_words(ops.w, w);
  // With s.bias set, the caller has to pass one value per output channel; the empty default is for
  // setups without a bias.
  if (ops.b != nullptr) set_words(ops.b, b);
  run_op(ops.y);
  return words<int>(ops.y);
}

// A 1 x 1 convolution of one pixel per channel, scales 1, zero points 0, no bias.
DqSetup pointwise(int channels) {
  DqSetup s;
  s.input = {1, 1, 1, channels};
  s.weights = {1, 1, 1, channels};
  // The pads must be cleared too: the default pads of 1 would turn the single pixel into a 3 x 3
  // output.
  s.pad = {0, 0, 0, 0};
  s.bias = false;
  // With unit scales the ratio equals y_scale, so a case picks its ratio through that one field
  // and the output is x * w * y_scale plus the zero point.
  s.x_scale = s.w_scale = s.y_scale = {1};
  s.x_zero_point = s.w_zero_point = s.y_zero_point = {0};
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Against the plain loop

TEST(QLinearDWConv2dMatrix, GeometriesModesAndPReluAgainstTheLoop) {
  struct Geometry {
    std::vector<int> input, weights, stride, dilation, pad;
  };
  // The second geometry mixes unequal strides, dilations and pads, so swapping width with height,
  // or one side with the other, changes its shape or values: its output is 5 x 3. The third has
  // multiplier 3 on 4 channels, 12 outputs.
  const Geometry geometries[] = {
      {{1, 5, 6, 3}, {2, 3, 3, 3}, {1, 1}, {1, 1}, {1, 1, 1, 1}},
      {{2, 7, 6, 2}, {1, 3, 2, 2}, {2, 1}, {1, 2}, {0, 1, 2, 0}},
      {{1, 8, 8, 4}, {3, 3, 3, 4}, {1, 2}, {2, 2}, {2, 2, 1, 3}},
  };
  // Twelve entries cover the largest geometry, 3 * 4 output channels; the smaller ones take a
  // prefix. All are powers of two, which keeps the ratios exact.
  const std::vector<float> per_channel_scales = {64, 32, 128, 16, 64, 256, 32, 64, 128, 16, 32, 64};
  const std::vector<int> per_channel_zero_points = {3, -2, 0, 5, 1, -4, 2, 0, -1, 3, 4, -3};
  // The seed grows with each combination, so every case gets its own data and the sequence is the
  // same in each run.
  unsigned seed = 1;
  for (const Geometry& geo : geometries)
    for (bool per_channel : {false, true})
      for (const char* nonlinear : {"NONE", "PRELU"})
        for (int run_mode : {0, 3})
          for (bool power_of_two : {true, false}) {
            DqSetup s;
            s.input = geo.input;
            s.weights = geo.weights;
            s.stride = geo.stride;
            s.dilation = geo.dilation;
            s.pad = geo.pad;
            s.nonlinear = nonlinear;
            // INT16 keeps clamping out of the comparison: with weights scale 16 the ratio is 32 /
            // 256 = 1/8, and sums of a few thousand would pass the INT8 limits.
            s.output_type = "INT16";
            // 32 gives ratios that a fixed-point multiplier holds exactly; 27.3 does not, which is
            // why that half is compared with a slack of 1.
            s.y_scale = {power_of_two ? 32.0f : 27.3f};
            if (per_channel) {
              const size_t oc = static_cast<size_t>(geo.weights[0] * geo.weights[3]);
              s.w_scale.assign(per_channel_scales.begin(), per_channel_scales.begin() + oc);
              s.w_zero_point.assign(per_channel_zero_points.begin(), per_channel_zero_points.begin() + oc);
              // Index 1 exists in every geometry, as the smallest has two output channels. One odd
              // scale among powers of two gives the channels ratios with different significands.
              if (!power_of_two) s.w_scale[1] = 41.7f;
            }
            SCOPED_TRACE(testing::Message() << "input " << geo.input[1] << "x" << geo.input[2] << ", per channel "
                                            << per_channel << ", " << nonlinear << ", run mode " << run_mode
                                            << ", power of two " << power_of_two);
            // A failed ASSERT leaves expect_matches() but not this loop, so the remaining
            // combinations still run; the trace above tells which one failed.
            expect_matches(s, run_mode, power_of_two ? 0 : 1, seed++);
          }
}

// Either list alone being longer than one makes the op per channel, and the single value of the
// other list then serves all six output channels. Both pairings are run, in different run modes.
TEST(QLinearDWConv2dMatrix, OneScaleListWithManyZeroPointsIsPerChannel) {
  DqSetup s;
  s.w_scale = {64};
  s.w_zero_point = {3, -2, 0, 5, 1, -4};
  expect_matches(s, 3, 0, 7);
  DqSetup t;
  t.w_scale = {64, 32, 128, 16, 64, 256};
  t.w_zero_point = {2};
  expect_matches(t, 0, 0, 8);
}

// The codes are small integers held as floats. Floats represent these exactly, as they do the
// ratio 1/32, so the results can be compared for equality with the integer loop.
TEST(QLinearDWConv2dMatrix, FloatInstanceOfSmallCodes) {
  DqSetup s;
  s.input_type = s.weights_type = s.output_type = "FLOAT32";
  s.bias = false;
  KernelGraph g;
  const DqOps ops = build_dq(g, s);
  using FloatKernel = QLinearDWConv2d<float, float>;
  // The type is asserted before the run, so a later mismatch is known to come from the float
  // instance.
  ASSERT_NE(dynamic_cast<FloatKernel*>(make_kernel(ops.y)), nullptr);
  std::mt19937 rng(11);
  const std::vector<int> x = draw(count_of(s.input), -20, 20, rng), w = draw(count_of(s.weights), -6, 9, rng);
  // The same integer draw goes to the op as floats and to reference() as ints, so both sides start
  // from identical values.
  set_words(ops.x, std::vector<float>(x.begin(), x.end()));
  set_words(ops.w, std::vector<float>(w.begin(), w.end()));
  run_op(ops.y);
  const std::vector<float> got = words<float>(ops.y);
  // The empty bias list is not read, because s.bias is false.
  const std::vector<int> want = reference(s, x, w, {});
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], static_cast<float>(want[i])) << i;
}

// ---------------------------------------------------------------------------------------
// Hand cases of the requantization

TEST(QLinearDWConv2dCases, UnitRatioGivesTheSumPlusTheZeroPoint) {
  DqSetup s = pointwise(1);
  s.y_zero_point = {4};
  EXPECT_EQ(run_with(s, {5}, {1}), (std::vector<int>{9}));
}

// 1 * 0.5 = 0.5 goes to 0 and 3 * 0.5 = 1.5 goes to 2. Rounding halves up would give 1 in the
// first channel, so that channel tells the two rules apart.
TEST(QLinearDWConv2dCases, HalfRatioRoundsTiesToEven) {
  DqSetup s = pointwise(2);
  s.y_scale = {0.5f};
  EXPECT_EQ(run_with(s, {1, 3}, {1, 1}), (std::vector<int>{0, 2}));
}

TEST(QLinearDWConv2dCases, LargeWeightsZeroPointHalvesTheMultiplier) {
  // r = 1.5 and wz 255: -(255 * 1.5 * 2^23) leaves 32 bits, so the multiplier becomes
  // 6291456 at shift 22; the result stays exact.
  DqSetup s = pointwise(3);
  s.y_scale = {1.5f};
  // The weights 256 and 260 lie outside INT8 but must arrive unchanged: the case relies on 256 -
  // 255 = 1 and 260 - 255 = 5.
  s.w_zero_point = {255};
  s.output_type = "INT16";
  // (x - 0) * (w - 255): 1 * 1 = 1 -> 1.5 -> 2; 3 * 1 -> 4.5 -> 4; -2 * 5 -> -15.
  EXPECT_EQ(run_with(s, {1, 3, -2}, {256, 256, 260}), (std::vector<int>{2, 4, -15}));
}

TEST(QLinearDWConv2dCases, PerChannelRatiosShareOneShift) {
  // r 1.0 and 0.25: shifts 30 and 32, multipliers 2^25 and 2^23 at shift 25.
  DqSetup s = pointwise(2);
  s.w_scale = {1.0f, 4.0f};
  s.w_zero_point = {0, 0};
  // The first channel reaches 7000, which INT8 would clamp.
  s.output_type = "INT16";
  EXPECT_EQ(run_with(s, {1000, 1000}, {7, 7}), (std::vector<int>{7000, 1750}));
  EXPECT_EQ(run_with(s, {1, 10}, {3, 1}), (std::vector<int>{3, 2}));  // 2.5 -> 2
}

// Both signs are run together: the slope applies to the negative sum, while 300 passes unscaled
// and needs INT16 to avoid the clamp at 127.
TEST(QLinearDWConv2dCases, PReluScalesNegativeSums) {
  DqSetup s = pointwise(2);
  s.nonlinear = "PRELU";
  s.output_type = "INT16";
  // 26 / 2^8 = 0.1015625: -1024 -> -104; positive sums pass.
  EXPECT_EQ(run_with(s, {-1024, 300}, {1, 1}), (std::vector<int>{-104, 300}));
}

TEST(QLinearDWConv2dCases, DilatedWindowOfTwentyFiveTaps) {
  // 3 x 3 taps dilated by 2 cover 5 x 5: the 16 inserted taps add nothing, also with both
  // zero points set.
  DqSetup s;
  s.input = {1, 5, 5, 1};
  s.weights = {1, 3, 3, 1};
  // (3 - 1) * 2 + 1 = 5 equals the input size, so there is exactly one output.
  s.dilation = {2, 2};
  s.pad = {0, 0, 0, 0};
  s.bias = false;
  s.x_scale = s.w_scale = s.y_scale = {1};
  s.x_zero_point = {2};
  // A zero point of 1 makes the gaps matter. If an inserted tap counted as weight 0 it would add
  // -(x - 2); the 16 gap pixels sum to 160 in x - 2, and the result would be 90 - 160 = -70.
  s.w_zero_point = {1};
  s.y_zero_point = {0};
  s.output_type = "INT16";
  std::vector<int> x(25);
  for (int i = 0; i < 25; ++i) x[static_cast<size_t>(i)] = i;
  const std::vector<int> w = {2, 2, 2, 2, 2, 2, 2, 2, 2};
  // (w - 1) = 1 at the real taps: the sum of x - 2 at rows and columns 0, 2, 4.
  int want = 0;
  // The nine positions average 2 * 5 + 2 = 12, so the sum is 9 * (12 - 2) = 90.
  for (int r : {0, 2, 4})
    for (int t : {0, 2, 4}) want += r * 5 + t - 2;
  EXPECT_EQ(run_with(s, x, w), (std::vector<int>{want}));
}

TEST(QLinearDWConv2dCases, PaddedWindowGivesTheRequantizedBias) {
  DqSetup s = pointwise(1);
  s.input = {1, 1, 1, 1};
  s.weights = {1, 3, 3, 1};
  s.pad = {1, 1, 1, 1};
  s.bias = true;
  // Pixel and zero point are both 9, so all nine products vanish. A border read as 0 would instead
  // add -9 times each outer weight.
  s.x_zero_point = {9};
  s.y_scale = {0.5f};
  // The odd zero point fixes the order of the steps: adding 3 before rounding gives 8.5 and 8,
  // while rounding 5.5 to 6 first would give 9.
  s.y_zero_point = {3};
  // Only the centre tap reads the pixel, which equals the zero point: 3 + 11 * 0.5 = 8.5,
  // to the even 8.
  EXPECT_EQ(run_with(s, {9}, {1, 2, 3, 4, 5, 6, 7, 8, 9}, {11}), (std::vector<int>{8}));
}

// The op is built without the "bias" input, and the results are the bare products plus the zero
// point: 4 * 2 + 1 and -4 * 3 + 1.
TEST(QLinearDWConv2dCases, NoBiasInputIsABiasOfZero) {
  DqSetup s = pointwise(2);
  s.y_zero_point = {1};
  EXPECT_EQ(run_with(s, {4, -4}, {2, 3}), (std::vector<int>{9, -11}));
}

// The sums 300 and -300 pass both ends of each 8-bit range. Just the output type changes between
// the runs, so the limits must come from it and not from the input type.
TEST(QLinearDWConv2dCases, OutputTypesClamp) {
  DqSetup s = pointwise(2);
  s.output_type = "INT8";
  EXPECT_EQ(run_with(s, {100, -100}, {3, 3}), (std::vector<int>{127, -128}));
  s.output_type = "UINT8";
  EXPECT_EQ(run_with(s, {100, -100}, {3, 3}), (std::vector<int>{255, 0}));
}

TEST(QLinearDWConv2dCases, ZeroOrTinyRatiosFollowTheShiftRules) {
  // y_scale 0: the multiplier 2^23 at shift 150 leaves nothing: 0 whatever the zero point.
  DqSetup s = pointwise(2);
  s.y_scale = {0.0f};
  // A non-zero value is needed here: if the zero point were added after the shift, the result
  // would be 5.
  s.y_zero_point = {5};
  EXPECT_EQ(run_with(s, {7, -7}, {3, 3}), (std::vector<int>{0, 0}));
  // A subnormal ratio reads as a normal significand at a shift beyond 64: 0 again.
  s.y_scale = {1e-40f};
  EXPECT_EQ(run_with(s, {7, -7}, {3, 3}), (std::vector<int>{0, 0}));
}

// Runs one op twice on unchanged inputs, so accumulators or other state left from the first run
// would show in the second.
TEST(QLinearDWConv2dCases, RepeatedRunsAgree) {
  DqSetup s;
  KernelGraph g;
  const DqOps ops = build_dq(g, s);
  std::mt19937 rng(3);
  set_words(ops.x, draw(count_of(s.input), -20, 20, rng));
  set_words(ops.w, draw(count_of(s.weights), -6, 9, rng));
  // Six values, one for each of the 2 * 3 output channels.
  set_words(ops.b, draw(6, -100, 100, rng));
  run_op(ops.y);
  // The first result is copied out, because the second run writes to the same output op.
  const std::vector<int> first = words<int>(ops.y);
  run_op(ops.y);
  EXPECT_EQ(words<int>(ops.y), first);
}

// ---------------------------------------------------------------------------------------
// Construction

TEST(QLinearDWConv2dConstruction, RefusesActivationsWithoutAPath) {
  // Names are matched with their case, so "Relu" is refused like the others. RELU and LEAKYRELU
  // are refused here although the transposed kernel takes them.
  for (const char* text : {"RELU", "LEAKYRELU", "HSIGMOID", "RELU6", "Relu"}) {
    KernelGraph g;
    DqSetup s;
    s.nonlinear = text;
    // The alpha is supplied for every name, so that a missing attribute cannot be the reason for
    // the refusal.
    const DqOps ops = build_dq(g, s, [](OpBuilder& b) { b.attr("LEAKYRELU_alpha", 0.5f); });
    EXPECT_FATAL(make_kernel(ops.y), std::string("Unsupported nonlinear type: ") + text + ".");
  }
  for (const char* text : {"NONE", ""}) {
    KernelGraph g;
    DqSetup s;
    s.nonlinear = text;
    const DqOps ops = build_dq(g, s);
    EXPECT_NE(make_kernel(ops.y), nullptr) << text;
  }
}

// Each case spoils one list of an otherwise valid setup. With six output channels a weights list
// needs one entry or at least six, so three scales or two zero points are refused.
TEST(QLinearDWConv2dConstruction, RefusesEmptyAndShortLists) {
  const std::pair<std::function<void(DqSetup&)>, std::string> cases[] = {
      {[](DqSetup& s) { s.x_scale.clear(); }, "Check failed: x_scale.size() >= 1 , 0 < 1"},
      {[](DqSetup& s) { s.w_zero_point.clear(); }, "Check failed: w_zero_point.size() >= 1 , 0 < 1"},
      {[](DqSetup& s) { s.y_zero_point.clear(); }, "Check failed: y_zero_point.size() >= 1 , 0 < 1"},
      {[](DqSetup& s) { s.w_scale = {1, 2, 3}; }, "w_scale.size() == 1 || w_scale.size() >= oc_num_"},
      {[](DqSetup& s) { s.w_zero_point = {1, 2}; }, "w_zero_point.size() == 1 || w_zero_point.size() >= oc_num_"},
  };
  for (const auto& [change, text] : cases) {
    KernelGraph g;
    DqSetup s;
    change(s);
    // Building the graph op has to succeed even with the bad list; the check under test fires when
    // the kernel is made.
    const DqOps ops = build_dq(g, s);
    EXPECT_FATAL(make_kernel(ops.y), text);
  }
}

// ---------------------------------------------------------------------------------------
// Factory

TEST(QLinearDWConv2dFactory, InstancesByInputAndWeightsTypes) {
  struct Case {
    const char* input;
    const char* weights;
    // A dynamic_cast needs its target at compile time, so each row carries its own test for the
    // expected instance.
    std::function<bool(CPUOPBase*)> is;
  };
  // The 8-bit types are computed as int, FLOAT32 and BFLOAT16 as float and FLOAT64 as double. The
  // last two rows show that the input and weights types are chosen separately.
  const Case cases[] = {
      {"INT8", "INT8", [](CPUOPBase* k) { return dynamic_cast<QLinearDWConv2d<int, int>*>(k) != nullptr; }},
      {"UINT8", "UINT8", [](CPUOPBase* k) { return dynamic_cast<QLinearDWConv2d<int, int>*>(k) != nullptr; }},
      {"FLOAT32", "FLOAT32", [](CPUOPBase* k) { return dynamic_cast<QLinearDWConv2d<float, float>*>(k) != nullptr; }},
      {"BFLOAT16", "BFLOAT16",
       [](CPUOPBase* k) { return dynamic_cast<QLinearDWConv2d<float, float>*>(k) != nullptr; }},
      {"FLOAT64", "INT8", [](CPUOPBase* k) { return dynamic_cast<QLinearDWConv2d<double, int>*>(k) != nullptr; }},
      {"INT8", "FLOAT64", [](CPUOPBase* k) { return dynamic_cast<QLinearDWConv2d<int, double>*>(k) != nullptr; }},
  };
  for (const Case& c : cases) {
    KernelGraph g;
    DqSetup s;
    s.bias = false;
    s.input_type = s.output_type = c.input;
    s.weights_type = c.weights;
    const DqOps ops = build_dq(g, s);
    CPUOPBase* kernel = make_kernel(ops.y);
    EXPECT_TRUE(c.is(kernel)) << c.input << " with " << c.weights;
    // A second request for the same op must return the same object, not an equal new one.
    EXPECT_EQ(make_kernel(ops.y), kernel) << "the cached kernel";
  }
}

// Integer and FLOAT32 types do not mix, in either order, and neither do BFLOAT16 and FLOAT32,
// although each of those two pairs with itself. The message names the graph types, input first.
TEST(QLinearDWConv2dFactory, RefusesFloatDataReadAsIntegerCodes) {
  const std::pair<const char*, const char*> cases[] = {
      {"FLOAT32", "UINT8"}, {"UINT8", "FLOAT32"}, {"BFLOAT16", "FLOAT32"}};
  for (const auto& [input, weights] : cases) {
    KernelGraph g;
    DqSetup s;
    s.bias = false;
    s.input_type = s.output_type = input;
    s.weights_type = weights;
    const DqOps ops = build_dq(g, s);
    EXPECT_FATAL(make_kernel(ops.y), std::string("Not support QLinearDWConv2d<") + input + ", " + weights + ">");
  }
}
