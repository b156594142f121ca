// "correlation1d_elemwise", "correlation2d_elemwise", "cost_volume" and their "-fix" forms:
// displacement volumes of two maps, checked against per-displacement reference loops.
#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "alg/aligned_buffer_pool.h"
#include "kernel_harness.h"
#include "layout_test_util.h"
#include "op/correlation1d_elemwise.h"
#include "op/correlation2d_elemwise.h"
#include "op/cost_volume.h"

using namespace kernel_test;
using wesk::cpu::Correlation1dElemwise;
using wesk::cpu::Correlation1dElemwiseFix;
using wesk::cpu::Correlation2dElemwise;
using wesk::cpu::Correlation2dElemwiseFix;
using wesk::cpu::CostVolume;
using wesk::cpu::CostVolumeFix;

namespace {

// A call to rfind with position 0 can match only at the start, so this is a prefix test:
// "cost_volume" and "cost_volume-fix" both take "maxdisp", and other types take "pad_size".
const char* size_attr(const std::string& type) { return type.rfind("cost_volume", 0) == 0 ? "maxdisp" : "pad_size"; }

// An op of `type` on the two maps; its output shape comes from the graph's shape function
// unless `shape` is given.
tarq::Op* volume_op(KernelGraph& g, const std::string& type, const std::string& name,
                    const std::vector<tarq::Op*>& inputs, int size, const std::string& out_type = "FLOAT32",
                    const std::vector<int>& shape = {}) {
  // The "shape" attribute is {1} for every op made here and does not decide the output shape: the
  // tests below still get shapes such as [1, 1, 3, 2, 1]. An empty `shape` argument stands for
  // "not given", which is how the construction checks mix inferred and forced shapes in one table.
  OpBuilder b = g.op(type, name);
  b.inputs("input", inputs).attr(size_attr(type), size).attr("shape", std::vector<int>{1}).attr("data_type", out_type);
  b.output_type(out_type);
  if (!shape.empty()) b.output_shape(shape);
  return b.build();
}

// T has to be the type the output's words are read as: int serves INT32, XINT8 and XINT16 outputs
// here, float serves FLOAT32. The values come back flattened with the channel varying fastest,
// then the displacement plane, which is the order the references push them in.
template <typename T>
std::vector<T> run_volume(tarq::Op* y) {
  run_op(y);
  return words<T>(y);
}

// Two maps of one shape, `a` the fixed one and `b` the displaced one. Each vector holds n * h * w
// * c values in the order that at() indexes.
struct Maps {
  int n, h, w, c;
  std::vector<int> a, b;
};

// Heights run from 1 to 4 and widths from 1 to 6, so a map can be smaller than the displacements
// tried on it. Values lie in -20..20, which keeps products within 400 of zero, far from overflow.
// The braces matter: they evaluate their initializers left to right, so the height is always drawn
// before the width and a seed gives the same maps everywhere.
Maps random_maps(std::mt19937& rng) {
  Maps m{2, 1 + static_cast<int>(rng() % 4), 1 + static_cast<int>(rng() % 6), 2, {}, {}};
  const size_t count = static_cast<size_t>(m.n * m.h * m.w * m.c);
  for (size_t i = 0; i < count; ++i) {
    m.a.push_back(static_cast<int>(rng() % 41) - 20);
    m.b.push_back(static_cast<int>(rng() % 41) - 20);
  }
  return m;
}

// A position outside the map reads as zero, which is what a displaced read past an edge must give.
// Only y and x are tested; the batch and channel must already be in range. With h 2, w 3, c 2, the
// element b 1, y 1, x 2, ch 1 is at ((1 * 2 + 1) * 3 + 2) * 2 + 1 = 23, the last of 24.
int at(const Maps& m, const std::vector<int>& v, int b, int y, int x, int ch) {
  if (y < 0 || y >= m.h || x < 0 || x >= m.w) return 0;
  return v[static_cast<size_t>(((b * m.h + y) * m.w + x) * m.c + ch)];
}

// References, one displacement at a time, in the (n, h, w, D, c) order.
std::vector<int> reference_corr1d(const Maps& m, int planes) {
  // Plane k multiplies the first map at x by the second at x - k, so displacement goes only to the
  // left, and the first k columns of plane k are zero.
  std::vector<int> out;
  for (int b = 0; b < m.n; ++b)
    for (int y = 0; y < m.h; ++y)
      for (int x = 0; x < m.w; ++x)
        for (int k = 0; k < planes; ++k)
          for (int ch = 0; ch < m.c; ++ch)
            out.push_back(x < k ? 0 : at(m, m.a, b, y, x, ch) * at(m, m.b, b, y, x - k, ch));
  return out;
}

// Gives (2p + 1)^2 planes per pixel, the vertical displacement u outermost. Displacement (u, v) is
// plane (u + p) * (2p + 1) + (v + p): for p = 1, no displacement is plane 4 of 9. There is no edge
// test here because at() supplies the zeros.
std::vector<int> reference_corr2d(const Maps& m, int p) {
  std::vector<int> out;
  for (int b = 0; b < m.n; ++b)
    for (int y = 0; y < m.h; ++y)
      for (int x = 0; x < m.w; ++x)
        for (int u = -p; u <= p; ++u)
          for (int v = -p; v <= p; ++v)
            for (int ch = 0; ch < m.c; ++ch) out.push_back(at(m, m.a, b, y, x, ch) * at(m, m.b, b, y + u, x + v, ch));
  return out;
}

// Nothing is multiplied: each plane holds the first map's channels followed by the second map's,
// 2c in all.
std::vector<int> reference_cost_volume(const Maps& m, int planes) {
  std::vector<int> out;
  for (int b = 0; b < m.n; ++b)
    for (int y = 0; y < m.h; ++y)
      for (int x = 0; x < m.w; ++x)
        for (int k = 0; k < planes; ++k) {
          // Here the x < k test cannot be left to at(): the first map is read at x itself, which
          // is inside the map, so without the test its values would stay in columns where the
          // second map has no partner.
          for (int ch = 0; ch < m.c; ++ch) out.push_back(x < k ? 0 : at(m, m.a, b, y, x, ch));
          for (int ch = 0; ch < m.c; ++ch) out.push_back(x < k ? 0 : at(m, m.b, b, y, x - k, ch));
        }
  return out;
}

// The op of `type` on the maps as INT32 data, run once in `run_mode`.
std::vector<int> run_on_maps(const std::string& type, const Maps& m, int size, int run_mode) {
  // Each call builds its own graph, so no kernel or buffer carries over from one run mode to the
  // next. Integer maps let the results be compared exactly, with no rounding to allow for.
  KernelGraph g;
  tarq::Op* x0 = g.data("x0", {m.n, m.h, m.w, m.c}, "INT32");
  tarq::Op* x1 = g.data("x1", {m.n, m.h, m.w, m.c}, "INT32");
  set_words(x0, m.a);
  set_words(x1, m.b);
  tarq::Op* y = volume_op(g, type, "y", {x0, x1}, size, "INT32");
  ScopedRunMode mode(run_mode);
  return run_volume<int>(y);
}

}  // namespace

TEST(Correlation, VolumesOfTheSmallMaps) {
  KernelGraph g;
  tarq::Op* a = g.data("a", {1, 1, 3, 1});
  tarq::Op* b = g.data("b", {1, 1, 3, 1});
  set_words<float>(a, {1, 2, 3});
  set_words<float>(b, {4, 5, 6});
  tarq::Op* corr = volume_op(g, "correlation1d_elemwise", "corr", {a, b}, 1);
  ASSERT_EQ(corr->get_output_tensor()->get_shape(), (std::vector<int>{1, 1, 3, 2, 1}));
  ASSERT_NE(kernel_as<Correlation1dElemwise<float>>(corr), nullptr);
  // "pad_size" 1 gives planes 0 and 1, listed in pairs per pixel: 1*4 and nothing to the left,
  // then 2*5 and 2*4, then 3*6 and 3*5.
  EXPECT_TRUE(same_bits(run_volume<float>(corr), std::vector<float>{4, 0, 10, 8, 18, 15}));

  // "maxdisp" 8: two displacement planes of 2 channels.
  tarq::Op* cost = volume_op(g, "cost_volume", "cost", {a, b}, 8);
  ASSERT_EQ(cost->get_output_tensor()->get_shape(), (std::vector<int>{1, 1, 3, 2, 2}));
  ASSERT_NE(kernel_as<CostVolume<float>>(cost), nullptr);
  // Four values per pixel, two for each plane. Pixel 0 has (1, 4) and then zeros for both maps;
  // pixel 2 has (3, 6), then (3, 5) with the second map read one step to the left.
  EXPECT_TRUE(same_bits(run_volume<float>(cost), std::vector<float>{1, 4, 0, 0, 2, 5, 2, 4, 3, 6, 3, 5}));

  tarq::Op* c = g.data("c", {1, 2, 2, 1});
  tarq::Op* d = g.data("d", {1, 2, 2, 1});
  set_words<float>(c, {1, 2, 3, 4});
  set_words<float>(d, {5, 6, 7, 8});
  tarq::Op* corr2 = volume_op(g, "correlation2d_elemwise", "corr2", {c, d}, 1);
  ASSERT_EQ(corr2->get_output_tensor()->get_shape(), (std::vector<int>{1, 2, 2, 9, 1}));
  ASSERT_NE(kernel_as<Correlation2dElemwise<float>>(corr2), nullptr);
  const std::vector<float> out = run_volume<float>(corr2);
  // Pixel (0, 0) is 1, so its nine planes show the second map's neighbourhood itself: the row
  // above and the column to the left are outside. The last pixel starts at 3 * 9 = 27 and
  // multiplies its neighbours by 4, with the row below and the column to the right outside.
  EXPECT_TRUE(
      same_bits(std::vector<float>(out.begin(), out.begin() + 9), std::vector<float>{0, 0, 0, 0, 5, 6, 0, 7, 8}));
  EXPECT_TRUE(
      same_bits(std::vector<float>(out.begin() + 27, out.end()), std::vector<float>{20, 24, 0, 28, 32, 0, 0, 0, 0}));

  // "pad_size" 0: the element-wise product; a 4-D output has one plane.
  tarq::Op* plain = volume_op(g, "correlation2d_elemwise", "plain", {c, d}, 0, "FLOAT32", {1, 2, 2, 1});
  EXPECT_TRUE(same_bits(run_volume<float>(plain), std::vector<float>{5, 12, 21, 32}));
}

TEST(Correlation, AgreeWithReferencesOnRandomMapsInBothRunModes) {
  std::mt19937 rng(1970);
  for (int trial = 0; trial < 6; ++trial) {
    const Maps m = random_maps(rng);
    // "pad" is 0 to 2 and "planes" 1 to 4. Four planes on a map of width 1 leave planes 1 to 3
    // entirely zero, a case the kernels must fill rather than skip.
    const int pad = static_cast<int>(rng() % 3), planes = 1 + static_cast<int>(rng() % 4);
    const std::string tag = "trial " + std::to_string(trial);
    for (int run_mode : {0, 3}) {
      // The references count planes while the ops take their own sizes: "pad_size" is one less
      // than the planes and "maxdisp" four times them. Three planes are "pad_size" 2 and "maxdisp"
      // 12.
      EXPECT_EQ(run_on_maps("correlation1d_elemwise", m, planes - 1, run_mode), reference_corr1d(m, planes)) << tag;
      EXPECT_EQ(run_on_maps("correlation2d_elemwise", m, pad, run_mode), reference_corr2d(m, pad)) << tag;
      EXPECT_EQ(run_on_maps("cost_volume", m, 4 * planes, run_mode), reference_cost_volume(m, planes)) << tag;
    }
  }
}

// With size 0 there is a single plane, so each output is one product and the wrapped value can be
// read directly. INT32_MIN is written as a subtraction because 2147483648 does not fit an int
// literal.
TEST(Correlation, IntProductsWrapAround) {
  KernelGraph g;
  tarq::Op* a = g.data("a", {1, 1, 1, 2}, "INT32");
  tarq::Op* b = g.data("b", {1, 1, 1, 2}, "INT32");
  set_words<int>(a, {65536, -2147483647 - 1});
  set_words<int>(b, {65537, -1});
  // 2^32 + 2^16 wraps to 2^16; INT32_MIN * -1 wraps to itself.
  EXPECT_EQ(run_volume<int>(volume_op(g, "correlation1d_elemwise", "c1", {a, b}, 0, "INT32")),
            (std::vector<int>{65536, -2147483647 - 1}));
  EXPECT_EQ(run_volume<int>(volume_op(g, "correlation2d_elemwise", "c2", {a, b}, 0, "INT32")),
            (std::vector<int>{65536, -2147483647 - 1}));
}

TEST(CorrelationFix, RescaleFromTheSumOfTheInputFixPoints) {
  // The shift is 4 - (2 + 3) = -1, so products are halved. 6 * 5 = 30 gives exactly 15 and needs
  // no rounding. -3 * 5 = -15 gives -7.5, a tie, where KVU_ROUND is expected to go up to -7 and
  // the other two to -8. This tie does not tell STD_ROUND from PY3_ROUND.
  struct Case {
    const char* round_mode;
    int a, b;
    int expected;
  };
  // Fix points 2 and 3 in, 4 out: shift -1.
  const Case cases[] = {
      {"KVU_ROUND", 6, 5, 15},
      {"STD_ROUND", -3, 5, -8},
      {"PY3_ROUND", -3, 5, -8},
      {"KVU_ROUND", -3, 5, -7},
  };
  for (const char* type : {"correlation1d_elemwise-fix", "correlation2d_elemwise-fix"})
    for (const Case& c : cases) {
      KernelGraph g;
      tarq::Op* a = g.data("a", {1, 1, 1, 1}, "XINT8");
      tarq::Op* b = g.data("b", {1, 1, 1, 1}, "XINT8");
      set_fix_point(a, 2);
      set_fix_point(b, 3);
      set_words<int>(a, {c.a});
      set_words<int>(b, {c.b});
      OpBuilder ob = g.op(type, "y");
      ob.inputs("input", {a, b}).attr("pad_size", 0).attr("shape", std::vector<int>{1}).attr("data_type", "XINT8");
      tarq::Op* y = ob.output_type("XINT8").fix_point(4).round_mode(c.round_mode).build();
      EXPECT_EQ(run_volume<int>(y), std::vector<int>{c.expected}) << type << " " << c.round_mode << " " << c.a;
    }
}

// All fix points are 0, so no shift applies and only the clamp to -128..127 changes a product:
// 16129 and 12700 become 127, -10000 and -12700 become -128.
TEST(CorrelationFix, ClampsToTheOutputTypeAndLeavesOutsideZero) {
  KernelGraph g;
  tarq::Op* a = g.data("a", {1, 1, 2, 1}, "XINT8");
  tarq::Op* b = g.data("b", {1, 1, 2, 1}, "XINT8");
  set_fix_point(a, 0);
  set_fix_point(b, 0);
  set_words<int>(a, {127, 100});
  set_words<int>(b, {127, -100});
  // The type doubles as the op's name, which keeps the two ops built in this one graph distinct.
  auto fix_op = [&](const std::string& type, int size) {
    OpBuilder ob = g.op(type, type);
    ob.inputs("input", {a, b}).attr("pad_size", size).attr("shape", std::vector<int>{1}).attr("data_type", "XINT8");
    return ob.output_type("XINT8").fix_point(0).build();
  };
  // x = 0: 127 * 127 and nothing left of it; x = 1: 100 * -100, then 100 * 127.
  EXPECT_EQ(run_volume<int>(fix_op("correlation1d_elemwise-fix", 1)), (std::vector<int>{127, 0, -128, 127}));
  // 3 x 3 window on one row: only the middle row of displacements meets the map.
  EXPECT_EQ(run_volume<int>(fix_op("correlation2d_elemwise-fix", 1)),
            (std::vector<int>{0, 0, 0, 0, 127, -128, 0, 0, 0, 0, 0, 0, 127, -128, 0, 0, 0, 0}));
}

// Fix points 1 and 1 in, 1 out: a shift of -1 on 3 * 5 = 15. A float output keeps the half that an
// integer output would have to round.
TEST(CorrelationFix, FloatHalvesWithoutRounding) {
  for (const char* type : {"correlation1d_elemwise-fix", "correlation2d_elemwise-fix"}) {
    KernelGraph g;
    tarq::Op* a = g.data("a", {1, 1, 1, 1});
    tarq::Op* b = g.data("b", {1, 1, 1, 1});
    set_fix_point(a, 1);
    set_fix_point(b, 1);
    set_words<float>(a, {3});
    set_words<float>(b, {5});
    OpBuilder ob = g.op(type, "y");
    ob.inputs("input", {a, b}).attr("pad_size", 0).attr("shape", std::vector<int>{1}).attr("data_type", "FLOAT32");
    tarq::Op* y = ob.output_type("FLOAT32").fix_point(1).build();
    // The cast goes to a base class, so one assertion serves both types in the loop while still
    // showing that the float form was chosen.
    ASSERT_NE(dynamic_cast<wesk::cpu::DisplacementVolume<float>*>(make_kernel(y)), nullptr);
    EXPECT_TRUE(same_bits(run_volume<float>(y), std::vector<float>{7.5f})) << type;
  }
}

// "maxdisp" 4 gives one plane, so each pixel is the pair of values at x. Equal fix points mean the
// values are copied unscaled, and only the narrowing from XINT16 to XINT8 alters them: -300
// becomes -128 and 300 becomes 127.
TEST(CostVolumeFix, CopiesClampedAndCountsTheWorkload) {
  KernelGraph g;
  tarq::Op* a = g.data("a", {1, 1, 2, 1}, "XINT16");
  tarq::Op* b = g.data("b", {1, 1, 2, 1}, "XINT16");
  set_fix_point(a, 3);
  set_fix_point(b, 3);
  set_words<int>(a, {100, 300});
  set_words<int>(b, {-300, 7});
  OpBuilder ob = g.op("cost_volume-fix", "y");
  ob.inputs("input", {a, b}).attr("maxdisp", 4).attr("shape", std::vector<int>{1}).attr("data_type", "XINT8");
  tarq::Op* y = ob.output_type("XINT8").fix_point(3).build();
  ASSERT_NE(kernel_as<CostVolumeFix<int>>(y), nullptr);
  EXPECT_EQ(run_volume<int>(y), (std::vector<int>{100, -128, 127, 7}));

  KernelGraph w;
  tarq::Op* p = w.data("p", {1, 4, 8, 16});
  tarq::Op* q = w.data("q", {1, 4, 8, 16});
  tarq::Op* cost = volume_op(w, "cost_volume", "cost", {p, q}, 48);
  // 48 / 4 = 12 planes and 2 * 16 = 32 channels. The workload expected below equals the number of
  // output elements, 4 * 8 * 12 * 32 = 12288.
  ASSERT_EQ(cost->get_output_tensor()->get_shape(), (std::vector<int>{1, 4, 8, 12, 32}));
  EXPECT_EQ(make_kernel(cost)->get_workload(), 12288);
}

TEST(Correlation2d, ThePaddedCopyIsReusedOverRuns) {
  KernelGraph g;
  tarq::Op* a = g.data("a", {1, 3, 3, 2});
  tarq::Op* b = g.data("b", {1, 3, 3, 2});
  tarq::Op* y = volume_op(g, "correlation2d_elemwise", "y", {a, b}, 2);
  set_words(a, std::vector<float>(18, 1.0f));
  set_words(b, std::vector<float>(18, 2.0f));
  auto& pool = wesk::cpu::AlignedBufferPool::instance();
  // The first run comes before the count is read, so whatever the kernel keeps after a run is
  // already in the baseline. A buffer left behind by each later run would then show as a growing
  // count.
  CPUOPBase* kernel = run_op(y);
  const std::uint64_t outstanding = pool.outstanding();
  // One pass per run on this thread: the padding is what is measured, not the tasks.
  ScopedRunMode one_pass(0);
  for (int i = 0; i < 1000; ++i) visit(kernel, 0);
  EXPECT_EQ(pool.outstanding(), outstanding);
  // The centre displacement of pixel (1, 1) meets the second map.
  EXPECT_EQ(words<float>(y)[static_cast<size_t>((4 * 25 + 12) * 2)], 2.0f);
}

TEST(CorrelationDeathTest, ConstructionChecks) {
  KernelGraph g;
  tarq::Op* a = g.data("a", {1, 2, 3, 2});
  tarq::Op* b = g.data("b", {1, 2, 3, 2});
  tarq::Op* narrow = g.data("narrow", {1, 2, 4, 2});
  tarq::Op* deep = g.data("deep", {1, 2, 2, 3, 2});
  tarq::Op* wide = g.data("wide", {1, 2, 3, 2}, "FLOAT64");
  struct Case {
    const char* type;
    std::vector<tarq::Op*> inputs;
    int size;
    // Left empty, the graph infers the shape; given, it forces an output that disagrees with the
    // inputs or the size.
    std::vector<int> shape;
    std::string text;
  };
  const std::string c1 = "correlation1d_elemwise", c2 = "correlation2d_elemwise", cv = "cost_volume";
  // Each case has to get past the checks made before the one it names. For "pad_size" -1 the
  // forced single plane does this: (2 * -1 + 1)^2 is 1, so the plane count agrees and the sign is
  // what is wrong.
  const Case cases[] = {
      {"correlation1d_elemwise", {a}, 1, {}, "Check failed: fmap_i_.size() == 2 , Err: inputs size is 1"},
      {"correlation2d_elemwise", {a, b, a}, 1, {}, "Check failed: fmap_i_.size() == 2 , Err: inputs size is 3"},
      {"cost_volume", {a}, 8, {}, "Check failed: input_num_ == 2 , Err: inputs size is 1"},
      {"correlation1d_elemwise", {deep, deep}, 1, {1, 2, 3, 2, 2}, "Check failed: fmap_i_[0].d == 1 , 2 != 1"},
      {"correlation1d_elemwise", {a, narrow}, 1, {}, "Check failed: fmap_i_[0].w == fmap_i_[1].w , 3 != 4"},
      {"correlation2d_elemwise", {a, narrow}, 1, {}, "Check failed: raw_fmap_i_[0].w == raw_fmap_i_[1].w , 3 != 4"},
      {"cost_volume", {a, narrow}, 8, {}, "Check failed: fmap_i_[0] == fmap_i_[1] "},
      {"correlation1d_elemwise", {a, b}, 1, {2, 2, 3, 2, 2}, "Check failed: fmap_o_.n == fmap_i_[0].n , 2 != 1"},
      {"cost_volume", {a, b}, 8, {1, 3, 3, 2, 4}, "Check failed: fmap_o_.h == fmap_i_[0].h , 3 != 2"},
      {"correlation2d_elemwise", {a, b}, 1, {1, 2, 4, 9, 2}, "Check failed: fmap_o_.w == fmap_i_[0].w , 4 != 3"},
      {"correlation1d_elemwise", {a, b}, 1, {1, 2, 3, 2, 3}, "Check failed: fmap_o_.c <= fmap_i_[0].c , 3 > 2"},
      {"cost_volume", {a, b}, 8, {1, 2, 3, 2, 5}, "Check failed: fmap_o_.c <= 2 * fmap_i_[0].c , 5 > 4"},
      {"correlation2d_elemwise", {a, b}, -1, {1, 2, 3, 1, 2}, "Check failed: pad_size_ >= 0 , -1 < 0"},
      {"correlation2d_elemwise",
       {a, b},
       1,
       {1, 2, 3, 8, 2},
       "Check failed: fmap_o_.d == std::pow((2 * pad_size_ + 1), 2) , 8 != 9"},
      {"cost_volume", {a, b}, 8, {1, 2, 3, 0, 4}, "Check failed: v[i] > 0 "},
      {"cost_volume", {wide, wide}, 8, {1, 2, 3, 2, 4}, "Check failed: input buffer->element_size() == 4 , 8 != 4"},
  };
  int i = 0;
  for (const Case& c : cases) {
    // The op itself is built without complaint; the refusal is expected from make_kernel. The
    // counter gives each op in the shared graph its own name.
    tarq::Op* y = volume_op(g, c.type, "y" + std::to_string(i++), c.inputs, c.size, "FLOAT32", c.shape);
    EXPECT_FATAL(make_kernel(y), c.text) << c.type << " " << c.text;
  }
  tarq::Op* fix_a = g.data("fix_a", {1, 2, 3, 2}, "XINT8");
  tarq::Op* fix_b = g.data("fix_b", {1, 2, 3, 2}, "XINT8");
  // The inputs differ, 3 and 4, and the output has 4. Since this op copies without rescaling, an
  // input with another fix point than the output's is refused.
  set_fix_point(fix_a, 3);
  set_fix_point(fix_b, 4);
  OpBuilder ob = g.op("cost_volume-fix", "fix");
  ob.inputs("input", {fix_a, fix_b}).attr("maxdisp", 8).attr("shape", std::vector<int>{1}).attr("data_type", "XINT8");
  tarq::Op* fix = ob.output_type("XINT8").fix_point(4).build();
  EXPECT_FATAL(make_kernel(fix), "Check failed: fp_input == fp_output_ ");
}

TEST(CorrelationDeathTest, ReadChecks) {
  KernelGraph g;
  tarq::Op* a = g.data("a", {1, 2, 3, 2});
  tarq::Op* b = g.data("b", {1, 2, 3, 2});
  tarq::Op* small = g.data("small", {1, 1, 1, 11});
  tarq::Op* y = volume_op(g, "correlation2d_elemwise", "y", {a, b}, 1);
  const tarq::Subgraph* sg = g.get()->get_leaf_subgraph(y);
  // The kernels are constructed directly so that they can be handed buffers that do not match the
  // op's inputs. Construction must succeed; the mismatch surfaces in read(). The op needs 1 * 2 *
  // 3 * 2 = 12 values and `small` holds 11.
  Correlation2dElemwise<float> short_buffer(sg, y, {{"input", {buffer(a), buffer(small)}}}, buffer(y));
  EXPECT_FATAL(short_buffer.read(), "Check failed: input buffer->data_num() >= 12 , 11 < 12");
  // A missing buffer, or a missing "input" entry as in the next kernel, ends in an exception and
  // not in a fatal check, so these use EXPECT_THROW.
  Correlation2dElemwise<float> one_buffer(sg, y, {{"input", {buffer(a)}}}, buffer(y));
  EXPECT_THROW(one_buffer.read(), std::out_of_range);
  Correlation2dElemwise<float> none(sg, y, {}, buffer(y));
  EXPECT_THROW(none.read(), std::out_of_range);
}

TEST(CorrelationDeathTest, ParameterChecksOfRunModeEleven) {
  KernelGraph g;
  tarq::Op* a = g.data("a", {1, 2, 40, 1});
  tarq::Op* b = g.data("b", {1, 2, 40, 1});
  // Each runs normally; only the check pass refuses it.
  tarq::Op* c1 = volume_op(g, "correlation1d_elemwise", "c1", {a, b}, 20);
  // The ordinary run comes first to show that the op is valid; the refusal is then asked of a
  // newly made kernel in mode 11.
  run_op(c1);
  EXPECT_FATAL(visit(make_kernel(c1), 11), "Check failed: pad_size_ == 39 , Err: pad size is 20");
  tarq::Op* c2 = volume_op(g, "correlation2d_elemwise", "c2", {a, b}, 5);
  run_op(c2);
  EXPECT_FATAL(visit(make_kernel(c2), 11), "Check failed: pad_size_ <= 4 , Err: pad size is 5");
  tarq::Op* cv = volume_op(g, "cost_volume", "cv", {a, b}, 192);
  // The stride is 192 / 4 = 48, more than the map's width of 40, which is what the check below
  // refuses.
  EXPECT_EQ(kernel_as<CostVolume<float>>(cv)->stride(), 48);
  run_op(cv);
  EXPECT_FATAL(visit(make_kernel(cv), 11), "Check failed: fmap_i_[0].w >= stride_ ");
  // 40 planes for "pad_size" 39 pass.
  tarq::Op* ok = volume_op(g, "correlation1d_elemwise", "ok", {a, b}, 39);
  visit(make_kernel(ok), 11);
}
