// "qlinear-resize": bilinear resizing of quantized channel-last maps, checked against a plain
// double-precision loop (the fixed-point 65 x 65 -> 513 x 513 form within 1 LSB of it) and
// on the coordinate tables, the special sizes, truncation, saturation and bad setups.
#include "op/qlinear_resize.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "kernel_harness.h"

using namespace kernel_test;
using wesk::cpu::AxisCoef;
using wesk::cpu::QResize;

namespace {

// Tests fill this positionally, as in {{1, 513, 513, 2}, true, false}, so the member order is part
// of its use. The two flags are both bool: swapping them would still compile and would quietly
// test another coordinate rule.
struct ResizeSetup {
  std::vector<int> out;
  bool align = false;
  bool half = false;
  std::string type = "INT8";
  std::string mode = "BILINEAR";
};

// The op is only built here; run_op, make_kernel or kernel_as comes later in the tests. "scale"
// stays {1, 1} even when the size changes, so what the tests expect follows from the output shape
// and the two flags alone.
tarq::Op* resize(KernelGraph& g, tarq::Op* x, const ResizeSetup& s, const std::string& name = "y") {
  return g.op("qlinear-resize", name)
      .input(x)
      .attr("mode", s.mode)
      .attr("align_corners", s.align)
      .attr("half_pixel_centers", s.half)
      .attr("scale", std::vector<float>{1.0f, 1.0f})
      .output_shape(s.out)
      .output_type(s.type)
      .round_mode("STD_ROUND")
      .build();
}

// The textbook bilinear resize of an (N, H, W, C) map in double.
std::vector<double> reference(const std::vector<double>& in, const std::vector<int>& dims, int ho, int wo, bool align,
                              bool half) {
  const int N = dims[0], H = dims[1], W = dims[2], C = dims[3];
  // Maps an output index to its two source neighbours and the weight of the upper one. With
  // in_size 2, out_size 4 and half set, index 0 gives 0.5 * 0.5 - 0.5 = -0.25, hence frac 0.75
  // and, after clamping, lo = hi = 0.
  auto source = [&](int i, int in_size, int out_size, int& lo, int& hi, double& frac) {
    // An aligned axis of one output sample would divide by zero, so it uses the plain size ratio.
    // For 65 -> 513 the aligned scale is 64 / 512 = 0.125.
    const double scale = align && out_size > 1 ? (in_size - 1.0) / (out_size - 1.0) : double(in_size) / out_size;
    const double src = half ? (i + 0.5) * scale - 0.5 : i * scale;
    // The weight is taken before the neighbours are clamped. Past an edge it can be non-zero, but
    // lo and hi are then the same sample and the weight has no effect.
    frac = src - std::floor(src);
    lo = std::min(std::max(static_cast<int>(std::floor(src)), 0), in_size - 1);
    // ceil rather than lo + 1: a source position that is a whole number gives hi = lo with frac 0,
    // and the last sample needs no neighbour beyond it.
    hi = std::min(std::max(static_cast<int>(std::ceil(src)), 0), in_size - 1);
  };
  std::vector<double> out(static_cast<size_t>(N * ho * wo * C));
  auto at = [&](int n, int y, int x, int c) { return in[static_cast<size_t>(((n * H + y) * W + x) * C + c)]; };
  for (int n = 0; n < N; ++n)
    for (int y = 0; y < ho; ++y)
      for (int x = 0; x < wo; ++x) {
        int y0, y1, x0, x1;
        double fy, fx;
        source(y, H, ho, y0, y1, fy);
        source(x, W, wo, x0, x1, fx);
        // The four weights sum to 1, so where neighbours coincide the blend returns that sample up
        // to double rounding.
        for (int c = 0; c < C; ++c)
          out[static_cast<size_t>(((n * ho + y) * wo + x) * C + c)] =
              at(n, y0, x0, c) * (1 - fy) * (1 - fx) + at(n, y0, x1, c) * (1 - fy) * fx +
              at(n, y1, x0, c) * fy * (1 - fx) + at(n, y1, x1, c) * fy * fx;
      }
  return out;
}

// Codes cover the whole INT8 range, -128 to 127. The cast comes before the subtraction because
// rng() is unsigned and a negative difference would wrap. Callers seed the generator with
// constants, so the data repeats on each run.
std::vector<int> random_codes(size_t count, std::mt19937& rng) {
  std::vector<int> v(count);
  for (int& x : v) x = static_cast<int>(rng() % 256) - 128;
  return v;
}

// An empty list gives 1, the empty product.
int count(const std::vector<int>& dims) {
  int n = 1;
  for (int d : dims) n *= d;
  return n;
}

}  // namespace

// The same codes go through the int and the double instance. The double one shows the
// interpolation itself, the int one adds only the final rounding.
TEST(QResize, DoublePathMatchesThePlainLoop) {
  std::mt19937 rng(107);
  struct Case {
    std::vector<int> in;
    int ho, wo;
    bool align, half;
  };
  // The cases cover all four flag pairs, growing and shrinking axes, a batch of two, an axis of
  // length 1 and a 1 x 1 output, where the aligned scale has no second sample to span.
  const std::vector<Case> cases = {
      {{1, 3, 4, 2}, 7, 5, false, false}, {{2, 5, 3, 1}, 2, 8, true, false}, {{1, 4, 4, 3}, 6, 3, false, true},
      {{1, 6, 2, 2}, 4, 5, true, true},   {{1, 2, 2, 1}, 1, 1, true, false}, {{1, 5, 1, 1}, 9, 1, true, true},
  };
  for (const Case& c : cases) {
    const std::vector<int> codes = random_codes(static_cast<size_t>(count(c.in)), rng);
    const std::vector<double> want =
        reference(std::vector<double>(codes.begin(), codes.end()), c.in, c.ho, c.wo, c.align, c.half);
    KernelGraph g;
    tarq::Op* xi = g.data("xi", c.in, "INT8");
    tarq::Op* xd = g.data("xd", c.in, "FLOAT64");
    ResizeSetup s{{c.in[0], c.ho, c.wo, c.in[3]}, c.align, c.half};
    tarq::Op* yi = resize(g, xi, s, "yi");
    s.type = "FLOAT64";
    tarq::Op* yd = resize(g, xd, s, "yd");
    set_words(xi, codes);
    set_words(xd, std::vector<double>(codes.begin(), codes.end()));
    run_op(yi);
    run_op(yd);
    // Makes sure these sizes really exercise the double path; the tolerance below would be too
    // tight for the fixed-point one.
    ASSERT_FALSE(kernel_as<QResize<int>>(yi)->fixed_bilinear());
    const std::vector<int> gi = words<int>(yi);
    const std::vector<double> gd = words<double>(yd);
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_NEAR(gd[i], want[i], 1e-9) << "element " << i;
      // Rounding to the nearest integer moves a value by at most 0.5; the extra 1e-9 absorbs
      // double noise at exact ties.
      EXPECT_NEAR(gi[i], want[i], 0.5 + 1e-9) << "element " << i;
    }
  }
}

TEST(QResize, FixedPointPathFor65To513StaysWithinOneStep) {
  std::mt19937 rng(513);
  const std::vector<int> dims = {1, 65, 65, 2};
  std::vector<int> codes = random_codes(static_cast<size_t>(count(dims)), rng);
  // Row 0, columns 0 and 1: output column 1 lies at lerp 0.125 between them, so the Q15
  // weights 28672 and 4096 give 32 * 28672 / 32768 = 28 and 32 * 4096 / 32768 = 4 exactly.
  codes[0] = 32, codes[1] = 0, codes[2] = 0, codes[3] = 32;
  KernelGraph g;
  tarq::Op* x = g.data("x", dims, "INT8");
  tarq::Op* y = resize(g, x, ResizeSetup{{1, 513, 513, 2}, true, false});
  set_words(x, codes);
  run_op(y);
  // Without this check the test could pass on the double path and say nothing about the
  // fixed-point one.
  ASSERT_TRUE(kernel_as<QResize<int>>(y)->fixed_bilinear());
  const std::vector<int> got = words<int>(y);
  const std::vector<double> want = reference(std::vector<double>(codes.begin(), codes.end()), dims, 513, 513, true, false);
  int worst = 0;
  // The reference is rounded first, so the difference counts whole output steps.
  for (size_t i = 0; i < want.size(); ++i)
    worst = std::max(worst, static_cast<int>(std::fabs(got[i] - std::nearbyint(want[i]))));
  EXPECT_LE(worst, 1);
  // With two channels, elements 2 and 3 are row 0, column 1. Channel 0 blends 32 with 0 and
  // channel 1 blends 0 with 32, so each isolates one of the two weights.
  EXPECT_EQ(got[2], 28);
  EXPECT_EQ(got[3], 4);
}

TEST(QResize, VerticalPassSaturatesOnlyOnTheFixedPath) {
  // 300 * 128 lies above 32767 after the vertical pass: it saturates to 32767, and the
  // horizontal pass gives 32767 * 32768 / 2^22 = 255.99..., so 256. 513 x 512 takes the
  // double path and keeps 300.
  struct Case {
    int wo;
    bool fixed;
    int value;
  };
  for (const Case& c : {Case{513, true, 256}, Case{512, false, 300}}) {
    KernelGraph g;
    tarq::Op* x = g.data("x", {1, 65, 65, 1}, "INT32");
    tarq::Op* y = resize(g, x, ResizeSetup{{1, 513, c.wo, 1}, true, false, "INT32"});
    // A constant map makes interpolation neutral: each output is the same number, and a departure
    // from 300 can only come from the arithmetic of the path taken.
    set_words(x, std::vector<int>(65 * 65, 300));
    run_op(y);
    EXPECT_EQ(kernel_as<QResize<int>>(y)->fixed_bilinear(), c.fixed);
    EXPECT_EQ(words<int>(y), std::vector<int>(static_cast<size_t>(513 * c.wo), c.value)) << c.wo;
  }
}

TEST(QResize, HalfPixelCentresClampTheFirstSource) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {1, 2, 2, 1}, "INT8");
  tarq::Op* y = resize(g, x, ResizeSetup{{1, 4, 4, 1}, false, true});
  auto* k = kernel_as<QResize<int>>(y);
  ASSERT_NE(k, nullptr);
  std::vector<AxisCoef> table;
  // The arguments are output size, input size and scale. Entry 3 lies at 3.5 * 0.5 - 0.5 = 1.25,
  // so its upper neighbour 2 is clamped to 1 while lerp keeps 0.25. Quarters are exact in binary,
  // which is why lerp is compared with plain equality.
  k->compute_axis_coefs(4, 2, 0.5, table);
  ASSERT_EQ(table.size(), 4u);
  EXPECT_EQ(table[0].lower, 0);
  EXPECT_EQ(table[0].upper, 0);
  EXPECT_EQ(table[0].lerp, 0.75);
  EXPECT_EQ(table[3].lower, 1);
  EXPECT_EQ(table[3].upper, 1);
  EXPECT_EQ(table[3].lerp, 0.25);
  set_words<int>(x, {0, 40, 80, 120});
  run_op(y);
  // The first row takes source row 0 alone: 0, 10, 30, 40.
  const std::vector<int> got = words<int>(y);
  EXPECT_EQ(std::vector<int>(got.begin(), got.begin() + 4), (std::vector<int>{0, 10, 30, 40}));
}

TEST(QResize, BothFlagsKeepTheLowerSampleInsideTheAxis) {
  // Scale (5 - 1) / (2 - 1) = 4 in the half-pixel coordinate: row 1 maps to 5.5, past the
  // last row, and takes the last row.
  KernelGraph g;
  tarq::Op* x = g.data("x", {1, 5, 1, 1}, "INT8");
  tarq::Op* y = resize(g, x, ResizeSetup{{1, 2, 1, 1}, true, true});
  set_words<int>(x, {0, 10, 20, 30, 40});
  run_op(y);
  // Row 0 maps to 0.5 * 4 - 0.5 = 1.5, halfway between 10 and 20.
  EXPECT_EQ(words<int>(y), (std::vector<int>{15, 40}));
}

TEST(QResize, HalvingAndSameSizeCopySamples) {
  std::mt19937 rng(2);
  const std::vector<int> codes = random_codes(4 * 6 * 2, rng);
  KernelGraph g;
  tarq::Op* x = g.data("x", {1, 4, 6, 2}, "INT8");
  tarq::Op* half = resize(g, x, ResizeSetup{{1, 2, 3, 2}}, "half");
  tarq::Op* same = resize(g, x, ResizeSetup{{1, 4, 6, 2}}, "same");
  set_words(x, codes);
  run_op(half);
  run_op(same);
  // Halving without flags puts output i at source 2 * i, a whole number, so the expected map is
  // the even rows and columns with nothing blended.
  std::vector<int> every_second;
  for (int y = 0; y < 4; y += 2)
    for (int xx = 0; xx < 6; xx += 2)
      for (int c = 0; c < 2; ++c) every_second.push_back(codes[static_cast<size_t>((y * 6 + xx) * 2 + c)]);
  EXPECT_EQ(words<int>(half), every_second);
  EXPECT_EQ(words<int>(same), codes);
}

TEST(QResize, FloatInstanceTruncatesSourcesAndKeepsTheBlend) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {1, 1, 2, 2}, "FLOAT32");
  tarq::Op* y = resize(g, x, ResizeSetup{{1, 1, 4, 2}, false, false, "FLOAT32"});
  set_words<float>(x, {2.7f, -2.7f, 5.9f, -5.9f});
  run_op(y);
  // The sources become 2, -2, 5, -5, and the four columns sit at 0, 0.5, 1 and 1.5. Column 1 gives
  // (2 + 5) / 2 = 3.5, which shows that the blend is not truncated; column 3 has its upper
  // neighbour clamped and repeats 5.
  EXPECT_TRUE(same_bits(words<float>(y), std::vector<float>{2.0f, -2.0f, 3.5f, -3.5f, 5.0f, -5.0f, 5.0f, -5.0f}));
}

TEST(QResizeDeathTest, ModeAndShapesAreChecked) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {1, 2, 2, 2}, "INT8");
  ResizeSetup s{{1, 4, 4, 2}};
  s.mode = "NEAREST";
  EXPECT_FATAL(make_kernel(resize(g, x, s, "nearest")), "QResize only supports BILINEAR mode, but got: NEAREST");
  // The mode is made valid again first, so that the shape check is the one that fires in the cases
  // below.
  s.mode = "BILINEAR";
  s.out = {1, 4, 4, 3};
  EXPECT_FATAL(make_kernel(resize(g, x, s, "channels")),
               "Check failed: fmap_o_ batch, depth and channels == fmap_i_'s , output n 1 d 1 c 3 vs input n 1 d 1 c 2");
  s.out = {2, 4, 4, 2};
  EXPECT_FATAL(make_kernel(resize(g, x, s, "batch")), "output n 2 d 1 c 2 vs input n 1 d 1 c 2");
}
