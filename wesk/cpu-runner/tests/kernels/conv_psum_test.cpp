// The partial-sum path of ConvBase ("shift_psum" with "ic_iter"): the 16-bit grid, the
// last group of 8-bit outputs, the channel rearrangement, its refusals, and the whole path
// against a schedule built here from the plain convolution of each channel range.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "alg/aligned_buffer_pool.h"
#include "conv2d_fix_graph.h"
#include "conv_reference.h"
#include "kernel_harness.h"
#include "op/conv2d.h"

using namespace kernel_test;
using conv_ref::count_of;
using conv_ref::RefGeometry;
using conv_ref::type_name;
using conv_ref::values_in;
using fix_test::build_fix;
using fix_test::FixOps;
using fix_test::FixSetup;

namespace {

// A double stored into the element type: toward zero for int, the nearest float for float.
template <typename T>
T to_elem(double v) {
  if constexpr (std::is_integral_v<T>)
    return static_cast<T>(std::trunc(v));
  else
    return static_cast<T>(v);
}

template <typename T>
T plus(T a, T b) {
  if constexpr (std::is_integral_v<T>)
    return static_cast<T>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
  else
    return a + b;
}

// Ties to even under the default rounding direction.
double grid_round(double v, int shift) {
  const double unit = std::pow(2.0, shift);
  const double q = std::min(std::max(v / unit, -32768.0), 32767.0);
  return std::nearbyint(q) * unit;
}

struct Schedule {
  int ic_iter = 1;
  int shift_psum = 0;
  int bias_shift = 0;  // fix points of input + weights - bias
  bool output8 = false;
  bool rearrange = false;
};

// Channel position p of the rearranged copies holds source channel source_channel(p, C).
int source_channel(int p, int C) {
  const int b = p / (C / 2), a = p % (C / 2) / (C / 6), r = p % (C / 6);
  return a * (C / 3) + b * (C / 6) + r;
}

// The path as its description reads, from plain convolutions over channel ranges.
template <typename T_in, typename T_w>
std::vector<T_in> schedule_reference(std::vector<T_in> x, std::vector<T_w> w, const std::vector<T_w>& bias,
                                     const RefGeometry& g, const Schedule& s) {
  const int C = g.c, Q = C / 2 / s.ic_iter;
  if (s.rearrange) {
    const std::vector<T_in> x0 = x;
    const std::vector<T_w> w0 = w;
    for (size_t i = 0; i < x.size(); ++i) x[i] = x0[i - i % C + source_channel(static_cast<int>(i % C), C)];
    for (size_t i = 0; i < w.size(); ++i) w[i] = w0[i - i % C + source_channel(static_cast<int>(i % C), C)];
  }
  const size_t N = static_cast<size_t>(g.n) * g.oh * g.ow * g.oc;
  std::vector<T_in> A(N, 0), B(N, 0);
  for (int v = 0; v < s.ic_iter; ++v)
    for (int half = 0; half < 2; ++half) {
      const int begin = half * (C / 2) + v * Q;
      std::vector<T_in> P = conv_ref::reference<T_in, T_w>(x, w, {}, g, begin, begin + Q);
      if (half == 0 && v == 0 && !bias.empty())
        for (size_t e = 0; e < N; ++e)
          P[e] = to_elem<T_in>(static_cast<double>(bias[e % g.oc]) * std::pow(2.0, s.bias_shift) + P[e]);
      std::vector<T_in>& acc = half == 0 ? A : B;
      for (size_t e = 0; e < N; ++e) {
        acc[e] = plus(acc[e], P[e]);
        if (!(s.output8 && v == s.ic_iter - 1)) acc[e] = to_elem<T_in>(grid_round(acc[e], s.shift_psum));
      }
    }
  std::vector<T_in> out(N);
  for (size_t e = 0; e < N; ++e) out[e] = plus(B[e], A[e]);
  return out;
}

// A "conv2d" on the path: its output is the path's result as it is.
FixOps psum_conv(KernelGraph& g, FixSetup s, int shift_psum, unsigned ic_iter,
                 const std::function<void(OpBuilder&)>& extra = {}) {
  s.op_type = "conv2d";
  return build_fix(g, s, [&](OpBuilder& b) {
    b.attr("shift_psum", shift_psum).attr("ic_iter", ic_iter);
    if (extra) extra(b);
  });
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The grid

TEST(ConvPartialSums, SumsGoToTheGridOfShiftPsum) {
  struct Case {
    int x0;  // the first half's only channel
    int x1;  // the second half's
    int shift;
    int expected;
  };
  const Case cases[] = {
      {5, 0, 1, 4},         // 2.5 to 2 (ties to even), times 2
      {7, 0, 1, 8},         // 3.5 to 4
      {-5, 0, 1, -4},       // -2.5 to -2
      {5, 7, 1, 12},        // each half on its own grid: 4 + 8
      {90000, 0, 1, 65534}, // pinned to 32767 * 2
      {-90000, 0, 1, -65536},
      {-90000, -90000, 0, -65536},  // the halves add unsaturated
      {13, 0, 2, 12},       // 3.25 to 3, times 4
  };
  for (const Case& c : cases) {
    KernelGraph g;
    FixSetup s{.input = {1, 1, 1, 2}, .weights = {1, 1, 1, 2}, .input_type = "INT32", .weights_type = "INT8"};
    s.output_type = "INT16";
    const FixOps ops = psum_conv(g, s, c.shift, 1);
    set_words<int>(ops.x, {c.x0, c.x1});
    set_words<int>(ops.w, {1, 1});
    run_op(ops.y);
    EXPECT_EQ(words<int>(ops.y), std::vector<int>{c.expected}) << c.x0 << ", " << c.x1 << " at " << c.shift;
  }
}

TEST(ConvPartialSums, EightBitOutputsKeepTheLastGroupOffTheGrid) {
  // Four channels, ic_iter 2: group 0 takes channels 0 (first half) and 2, group 1 channels
  // 1 and 3. 5 is rounded after group 0 (to 4); group 1 adds 1.
  struct Case {
    const char* output;
    unsigned ic_iter;
    int expected;
  };
  const Case cases[] = {
      {"INT8", 2, 5},   // 4 + 1, the last group unrounded
      {"INT16", 2, 4},  // 4 + 1 = 5, rounded again: 2.5 to 2
      {"INT8", 1, 6},   // one group, never rounded: 5 + 1
      {"INT16", 1, 6},  // 6 is on the grid
  };
  for (const Case& c : cases) {
    KernelGraph g;
    FixSetup s{.input = {1, 1, 1, 4}, .weights = {1, 1, 1, 4}};
    s.output_type = c.output;
    const FixOps ops = psum_conv(g, s, 1, c.ic_iter);
    set_words<int>(ops.x, {5, 1, 0, 0});
    set_words<int>(ops.w, {1, 1, 1, 1});
    run_op(ops.y);
    EXPECT_EQ(words<int>(ops.y), std::vector<int>{c.expected}) << c.output << ", ic_iter " << c.ic_iter;
  }
}

TEST(ConvPartialSums, BiasLandsOnceAtTheScaleOfTheSums) {
  // fix points: input 2, weights 1, bias 1: the bias counts 2^2.
  KernelGraph g;
  FixSetup s{.input = {1, 1, 1, 4}, .weights = {2, 1, 1, 4}, .bias = true, .fp_input = 2, .fp_weights = 1,
             .fp_bias = 1};
  s.output_type = "INT16";
  const FixOps ops = psum_conv(g, s, 0, 2);
  set_words<int>(ops.x, {1, 2, 3, 4});
  set_words<int>(ops.w, {1, 1, 1, 1, 1, 0, 0, 1});
  set_words<int>(ops.b, {3, -5});
  run_op(ops.y);
  EXPECT_EQ(words<int>(ops.y), (std::vector<int>{10 + 12, 1 + 4 - 20}));
}

// ---------------------------------------------------------------------------------------
// The channel rearrangement

TEST(ConvPartialSums, RearrangementPutsEvenSourceChannelsInTheFirstHalf) {
  // Output channel k > 0 sums source channels 0 and k, each 1. One group per half: a pair in
  // one half sums to 2 (on the grid of 2); a pair split over the halves is 0.5 + 0.5, each
  // rounded to 0; channel 0 alone is 0.5, so 0. Positions 0..5 hold the source channels
  // 0, 2, 4, 1, 3, 5.
  for (bool rearrange : {false, true}) {
    KernelGraph g;
    FixSetup s{.input = {1, 1, 1, 6}, .weights = {6, 1, 1, 6}};
    s.output_type = "INT16";
    const FixOps ops =
        psum_conv(g, s, 1, 1, [&](OpBuilder& b) { b.attr("is_autokvu_stride_conversion", rearrange); });
    set_words<int>(ops.x, {1, 1, 1, 1, 1, 1});
    std::vector<int> w(36, 0);
    for (int k = 0; k < 6; ++k) {
      w[k * 6] = 1;
      w[k * 6 + k] = 1;
    }
    set_words<int>(ops.w, w);
    run_op(ops.y);
    const std::vector<int> expected =
        rearrange ? std::vector<int>{0, 0, 2, 0, 2, 0} : std::vector<int>{0, 2, 2, 0, 0, 0};
    EXPECT_EQ(words<int>(ops.y), expected) << "rearranged " << rearrange;
  }
  // The same order as data: source channel of each position.
  EXPECT_EQ((std::vector<int>{source_channel(0, 6), source_channel(1, 6), source_channel(2, 6), source_channel(3, 6),
                              source_channel(4, 6), source_channel(5, 6)}),
            (std::vector<int>{0, 2, 4, 1, 3, 5}));
}

TEST(ConvPartialSums, RearrangementLandsTheLastSourceChannelsInTheLastGroup) {
  // ic_iter 3, an 8-bit output: the last group (positions 2 and 5, source channels 4 and 5)
  // stays unrounded; the others go to the grid of 2 (ties to even). Output channel k takes
  // source channel k of input and weights alike.
  KernelGraph g;
  FixSetup s{.input = {1, 1, 1, 6}, .weights = {6, 1, 1, 6}};
  const FixOps ops = psum_conv(g, s, 1, 3, [](OpBuilder& b) { b.attr("is_autokvu_stride_conversion", true); });
  set_words<int>(ops.x, {3, 5, 7, 9, 11, 13});
  std::vector<int> w(36, 0);
  for (int k = 0; k < 6; ++k) w[k * 6 + k] = 1;
  set_words<int>(ops.w, w);
  run_op(ops.y);
  EXPECT_EQ(words<int>(ops.y), (std::vector<int>{4, 4, 8, 8, 11, 13}));
}

// ---------------------------------------------------------------------------------------
// Refusals and the switch

TEST(ConvPartialSums, Refusals) {
  struct Case {
    const char* name;
    FixSetup setup;
    unsigned ic_iter;
    bool rearrange;
    const char* text;
  };
  const Case cases[] = {
      {"ic_iter 0", {.input = {1, 1, 1, 4}, .weights = {1, 1, 1, 4}}, 0, false, "Check failed: ic_iter_ > 0 ic_iter is 0."},
      {"ic_iter beyond 31 bits",
       {.input = {1, 1, 1, 4}, .weights = {1, 1, 1, 4}},
       2147483648u,
       false,
       "Check failed: ic_iter_ > 0 ic_iter is -2147483648."},
      {"10 channels in 2 * 3 groups",
       {.input = {1, 1, 1, 10}, .weights = {1, 1, 1, 10}},
       3,
       false,
       "Check failed: fmap_i_.c % (2 * ic_iter_) == 0 fmap_i_.c is 10 can't be divided by 6."},
      {"group 2",
       {.input = {1, 1, 1, 4}, .weights = {2, 1, 1, 2}, .group = 2},
       1,
       false,
       "Check failed: group_ == 1 dirty work doesn't support group > 1"},
      {"rearrangement of a wide kernel",
       {.input = {1, 1, 2, 6}, .weights = {1, 1, 2, 6}},
       1,
       true,
       "Check failed: fmap_w_.w == 1 dirty work is_auto_kvu_stride_conversion requires kw == 1 after conversion"},
      {"rearrangement of 4 channels",
       {.input = {1, 1, 1, 4}, .weights = {1, 1, 1, 4}},
       1,
       true,
       "Check failed: fmap_w_.c % (stride_w * 2) == 0 dirty work is_auto_kvu_stride_conversion requires ci % 6 == 0"},
      {"a window past the input",
       {.input = {1, 2, 2, 4}, .weights = {1, 3, 3, 4}},
       1,
       false,
       "Check failed: (fmap_o_.h - 1) * stride_.h + kernel_.h <= fmap_i_.h"},
  };
  for (const Case& c : cases) {
    KernelGraph g;
    FixSetup s = c.setup;
    const FixOps ops = psum_conv(g, s, 1, c.ic_iter, [&](OpBuilder& b) {
      b.attr("is_autokvu_stride_conversion", c.rearrange);
      if (std::string(c.name) == "a window past the input") b.output_shape({1, 1, 1, 1});
    });
    EXPECT_FATAL(run_op(ops.y), c.text) << c.name;
  }
}

TEST(ConvPartialSums, Layer1OrOneAttributeAloneKeepsTheOrdinaryPaths) {
  // On the ordinary paths the grid plays no part: 5 stays 5.
  struct Case {
    bool shift_psum;
    bool ic_iter;
    bool layer1;
    int expected;
  };
  const Case cases[] = {{true, true, false, 4}, {true, true, true, 5}, {true, false, false, 5}, {false, true, false, 5}};
  for (const Case& c : cases) {
    KernelGraph g;
    FixSetup s{.input = {1, 1, 1, 2}, .weights = {1, 1, 1, 2}, .op_type = "conv2d"};
    s.output_type = "INT16";
    const FixOps ops = build_fix(g, s, [&](OpBuilder& b) {
      if (c.shift_psum) b.attr("shift_psum", 1);
      if (c.ic_iter) b.attr("ic_iter", 1u);
      b.attr("layer1", c.layer1);
    });
    set_words<int>(ops.x, {5, 0});
    set_words<int>(ops.w, {1, 1});
    run_op(ops.y);
    EXPECT_EQ(words<int>(ops.y), std::vector<int>{c.expected}) << c.shift_psum << c.ic_iter << c.layer1;
  }
}

// ---------------------------------------------------------------------------------------
// The whole path against the schedule

template <typename Pair>
class ConvPartialSumInstances : public ::testing::Test {};

TYPED_TEST_SUITE(ConvPartialSumInstances, conv_ref::ConvInstances);

TYPED_TEST(ConvPartialSumInstances, EqualTheScheduleOfPlainConvolutions) {
  using T_in = typename TypeParam::In;
  using T_w = typename TypeParam::W;
  struct Case {
    const char* name;
    FixSetup setup;
    int shift_psum;
    int ic_iter;
    bool rearrange;
    bool output8;
  };
  const Case cases[] = {
      {"3x3 stride 2, 3 groups, bias",
       {.input = {2, 7, 6, 12}, .weights = {5, 3, 3, 12}, .stride = {2, 2}, .pad = {1, 0, 1, 1}, .bias = true,
        .fp_input = 3, .fp_weights = 2, .fp_bias = 4},
       2,
       3,
       false,
       false},
      {"rearranged 12 channels, 2 groups, bias",
       {.input = {1, 4, 5, 12}, .weights = {7, 2, 1, 12}, .bias = true, .fp_input = 1, .fp_weights = 1,
        .fp_bias = 0},
       1,
       2,
       true,
       false},
      {"dilated, 8-bit output", {.input = {1, 6, 6, 8}, .weights = {4, 2, 2, 8}, .dilation = {2, 2}}, 3, 4, false,
       true},
      {"rearranged 6 channels, one group", {.input = {1, 3, 3, 6}, .weights = {3, 3, 1, 6}}, 0, 1, true, false},
  };
  for (const Case& c : cases) {
    KernelGraph g;
    FixSetup s = c.setup;
    s.input_type = type_name<T_in>();
    s.weights_type = type_name<T_w>();
    if (std::is_integral_v<T_in>) s.output_type = c.output8 ? "INT8" : "INT16";
    const FixOps ops = psum_conv(g, s, c.shift_psum, static_cast<unsigned>(c.ic_iter),
                                 [&](OpBuilder& b) { b.attr("is_autokvu_stride_conversion", c.rearrange); });
    const std::vector<int> out = ops.y->get_output_tensor()->get_shape();
    const RefGeometry geometry{s.input[0],    s.input[1],   s.input[2],   s.input[3],  out[1],  out[2],
                               out[3],        s.weights[1], s.weights[2], s.stride[1], s.stride[0],
                               s.dilation[1], s.dilation[0], s.pad[2],    s.pad[0],    1};
    const bool output8 = c.output8 && std::is_integral_v<T_in>;
    Schedule schedule{c.ic_iter, c.shift_psum, s.fp_input + s.fp_weights - s.fp_bias, output8, c.rearrange};
    CPUOPBase* kernel = make_kernel(ops.y);
    unsigned seed = 3;
    for (int mode : {0, 2, 3}) {
      // The path ignores the run mode.
      ScopedRunMode run_mode(mode);
      const std::vector<T_in> x = values_in<T_in>(count_of(s.input), ++seed, -90, 90);
      const std::vector<T_w> w = values_in<T_w>(count_of(s.weights), ++seed, -60, 60);
      const std::vector<T_w> bias = s.bias ? values_in<T_w>(s.weights[0], ++seed, -40, 40) : std::vector<T_w>{};
      set_words(ops.x, x);
      set_words(ops.w, w);
      if (s.bias) set_words(ops.b, bias);
      visit(kernel);
      const std::vector<T_in> expected = schedule_reference<T_in, T_w>(x, w, bias, geometry, schedule);
      if constexpr (std::is_integral_v<T_in>)
        EXPECT_EQ(words<T_in>(ops.y), expected) << c.name << ", run mode " << mode;
      else
        EXPECT_TRUE(same_bits(words<T_in>(ops.y), expected)) << c.name << ", run mode " << mode;
    }
  }
}

TEST(ConvPartialSums, ScratchStaysFlatOverRuns) {
  KernelGraph g;
  FixSetup s{.input = {1, 5, 5, 6}, .weights = {4, 3, 1, 6}, .bias = true};
  s.output_type = "INT16";
  const FixOps ops = psum_conv(g, s, 1, 3, [](OpBuilder& b) { b.attr("is_autokvu_stride_conversion", true); });
  set_words<int>(ops.x, values_in<int>(150, 1, -50, 50));
  set_words<int>(ops.w, values_in<int>(72, 2, -50, 50));
  set_words<int>(ops.b, {1, 2, 3, 4});
  wesk::cpu::AlignedBufferPool& pool = wesk::cpu::AlignedBufferPool::instance();
  run_op(ops.y);
  const std::vector<int> first = words<int>(ops.y);
  const std::uint64_t held = pool.outstanding();
  for (int i = 0; i < 100; ++i) run_op(ops.y);
  EXPECT_EQ(pool.outstanding(), held);
  EXPECT_EQ(words<int>(ops.y), first);
}
