// "qlinear-grid-sample": bilinear sampling of a quantized (N, H, W, C) map at the locations of
// a quantized grid, checked against a double-precision reference loop for every padding mode
// and both corner alignments, and on the coordinate mapping, edges, ties and bad shapes.
#include "op/qlinear_gridsample.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "kernel_harness.h"

using namespace kernel_test;
using wesk::cpu::QGridsample;

namespace {

// The defaults describe an identity quantization, scale 1 and zero point 0, so a test sets only
// what it is about. Scales and zero points are lists because the op takes lists; the kernel
// refuses empty ones.
struct GridSetup {
  int align_corners = 0;
  std::string padding = "zeros";
  std::string mode = "linear";
  std::vector<float> x_scale{1.0f}, g_scale{1.0f}, y_scale{1.0f};
  std::vector<int> x_zp{0}, g_zp{0}, y_zp{0};
  std::string type = "INT8";
  std::string round_mode = "STD_ROUND";
};

// Leaves the output shape to the graph, which makes it (N, Hout, Wout, C) from the input and the
// grid.
tarq::Op* grid_sample(KernelGraph& g, tarq::Op* x, tarq::Op* grid, const GridSetup& s, const std::string& name = "y") {
  return g.op("qlinear-grid-sample", name)
      .input(x)
      .input("grid", grid)
      .attr("align_corners", s.align_corners)
      .attr("mode", s.mode)
      .attr("padding_mode", s.padding)
      .attr("x_scale", s.x_scale)
      .attr("g_scale", s.g_scale)
      .attr("y_scale", s.y_scale)
      .attr("x_zero_point", s.x_zp)
      .attr("g_zero_point", s.g_zp)
      .attr("y_zero_point", s.y_zp)
      .output_type(s.type)
      .round_mode(s.round_mode)
      .build();
}

// The textbook sampler in double: un-normalize, pad, four corners, bilinear blend,
// requantize with ties to even, clamp to INT8.
double ref_coord(double g, int extent, const GridSetup& s) {
  // With alignment -1 and 1 are the centres of the edge pixels, without it the outer edges of the
  // map. For an extent of 4, g = 1 gives 3 * 2 / 2 = 3 or (4 * 2 - 1) / 2 = 3.5.
  double v = s.align_corners ? (extent - 1) * (g + 1) / 2 : (extent * (g + 1) - 1) / 2;
  // The clamp comes before the corners are chosen, so a location outside gets the weights of the
  // edge pixel itself and no blend.
  if (s.padding == "border") v = std::min(std::max(v, 0.0), extent - 1.0);
  // Folds around pixel 0 and pixel extent - 1: for an extent of 4, 4.5 becomes 8 - 4.5 - 2 = 1.5,
  // while 3.5 stays. The loop needs a finite value and an extent of at least 2, which the 4 by 5
  // maps here provide.
  if (s.padding == "reflection") {
    while (v < 0 || v >= extent) {
      if (v < 0) v = -v;
      if (v >= extent) v = 2.0 * extent - v - 2;
    }
  }
  return v;
}

std::vector<int> reference(const std::vector<int>& in, const std::vector<int>& in_dims, const std::vector<int>& grid,
                           int hout, int wout, const GridSetup& s) {
  const int N = in_dims[0], H = in_dims[1], W = in_dims[2], C = in_dims[3];
  std::vector<int> out(static_cast<size_t>(N * hout * wout * C));
  // Returns the real value of one pixel. Padding with zeros means a real 0, not a stored 0, so it
  // skips the zero point. The other modes clamp, because the corner past the last row or column
  // can be asked for even after ref_coord.
  auto at = [&](int n, int y, int x, int c) -> double {
    if (s.padding == "zeros") {
      if (y < 0 || y >= H || x < 0 || x >= W) return 0.0;
    } else {
      y = std::min(std::max(y, 0), H - 1);
      x = std::min(std::max(x, 0), W - 1);
    }
    return (in[static_cast<size_t>(((n * H + y) * W + x) * C + c)] - s.x_zp[0]) / double(s.x_scale[0]);
  };
  for (int n = 0; n < N; ++n)
    for (int h = 0; h < hout; ++h)
      for (int w = 0; w < wout; ++w) {
        // Each location holds two grid values, x first and then y; x runs along W and y along H.
        const size_t gi = static_cast<size_t>(((n * hout + h) * wout + w) * 2);
        const double gx = (grid[gi] - s.g_zp[0]) / double(s.g_scale[0]);
        const double gy = (grid[gi + 1] - s.g_zp[0]) / double(s.g_scale[0]);
        const double py = ref_coord(gy, H, s), px = ref_coord(gx, W, s);
        // floor, not truncation: -0.5 must give corner -1 with a weight of 0.5, where truncation
        // would give corner 0 and a negative weight.
        const int y0 = static_cast<int>(std::floor(py)), x0 = static_cast<int>(std::floor(px));
        const double dy = py - y0, dx = px - x0;
        for (int c = 0; c < C; ++c) {
          // The four weights add up to 1, so a map of equal values keeps its value wherever all
          // corners lie inside.
          const double r = at(n, y0, x0, c) * (1 - dy) * (1 - dx) + at(n, y0, x0 + 1, c) * (1 - dy) * dx +
                           at(n, y0 + 1, x0, c) * dy * (1 - dx) + at(n, y0 + 1, x0 + 1, c) * dy * dx;
          // nearbyint rounds ties to even in the default floating-point mode. The zero point is
          // added after rounding, since adding an odd one first would change which way a tie goes.
          const double q = std::nearbyint(r * s.y_scale[0]) + s.y_zp[0];
          out[static_cast<size_t>(((n * hout + h) * wout + w) * C + c)] =
              static_cast<int>(std::min(std::max(q, -128.0), 127.0));
        }
      }
  return out;
}

// One location sampled from a map whose values are all given; returns the output words.
template <typename T>
std::vector<T> sample_once(const std::vector<T>& map, const std::vector<int>& dims, const std::vector<T>& grid,
                           const GridSetup& s, const std::string& in_type) {
  KernelGraph g;
  tarq::Op* x = g.data("x", dims, in_type);
  // The grid list is split evenly over the N maps in a single output row: 10 values for one map
  // make 5 locations, 8 values for four maps make one location each.
  tarq::Op* gr = g.data("g", {dims[0], 1, static_cast<int>(grid.size()) / 2 / dims[0], 2}, in_type);
  tarq::Op* y = grid_sample(g, x, gr, s);
  set_words<T>(x, map);
  set_words<T>(gr, grid);
  run_op(y);
  return words<T>(y);
}

}  // namespace

TEST(QGridsample, MatchesDoubleReferenceForEveryPaddingAndAlignment) {
  std::mt19937 rng(106);
  const std::vector<int> dims = {2, 4, 5, 3};
  const int hout = 3, wout = 4;
  for (const char* padding : {"zeros", "border", "reflection"})
    for (int align = 0; align <= 1; ++align) {
      // Input, grid and output get different scales and nonzero zero points, so mixing up two of
      // them shows in the results.
      GridSetup s;
      s.align_corners = align;
      s.padding = padding;
      s.x_scale = {4.0f};
      s.x_zp = {-3};
      s.g_scale = {16.0f};  // steps of 1/16: coordinates from -1.6 to 1.6
      s.g_zp = {2};
      // Input values cover -31.25 to 32.5, which becomes -57.5 to 70 in the output, so INT8
      // saturation is not reached here; the rounding test further down covers it.
      s.y_scale = {2.0f};
      s.y_zp = {5};
      std::vector<int> in(2 * 4 * 5 * 3), grid(2 * hout * wout * 2);
      for (int& v : in) v = static_cast<int>(rng() % 256) - 128;
      // Stored values -24 to 28 lie evenly around the zero point 2: (28 - 2) / 16 = 1.625 on one
      // side and -1.625 on the other, so locations fall both inside and outside the map.
      for (int& v : grid) v = static_cast<int>(rng() % 53) - 24;
      KernelGraph g;
      tarq::Op* x = g.data("x", dims, "INT8");
      tarq::Op* gr = g.data("g", {2, hout, wout, 2}, "INT8");
      tarq::Op* y = grid_sample(g, x, gr, s);
      ASSERT_EQ(y->get_output_tensor()->get_shape(), (std::vector<int>{2, hout, wout, 3}));
      set_words(x, in);
      set_words(gr, grid);
      run_op(y);
      const std::vector<int> got = words<int>(y);
      const std::vector<int> want = reference(in, dims, grid, hout, wout, s);
      // One step of tolerance, because float and double arithmetic can end on different sides of a
      // rounding tie.
      for (size_t i = 0; i < got.size(); ++i)
        EXPECT_NEAR(got[i], want[i], 1) << padding << " align " << align << " element " << i;
    }
}

TEST(QGridsample, CornerAlignmentMapsTheNormalizedRange) {
  KernelGraph g;
  // H = 4 and W = 6 differ, so exchanging the two extents would show in py and px.
  tarq::Op* x = g.data("x", {1, 4, 6, 1}, "INT8");
  tarq::Op* gr = g.data("g", {1, 1, 1, 2}, "INT8");
  GridSetup s;
  s.align_corners = 1;
  auto* aligned = kernel_as<QGridsample<int>>(grid_sample(g, x, gr, s, "aligned"));
  s.align_corners = 0;
  auto* plain = kernel_as<QGridsample<int>>(grid_sample(g, x, gr, s, "plain"));
  ASSERT_NE(aligned, nullptr);
  ASSERT_NE(plain, nullptr);
  // Aligned, the range -1 to 1 runs between pixel centres: 0 to 3 in y and 0 to 5 in x.
  EXPECT_EQ(aligned->source_coords(-1.0f, -1.0f).py, 0.0f);
  EXPECT_EQ(aligned->source_coords(1.0f, 1.0f).py, 3.0f);
  EXPECT_EQ(aligned->source_coords(1.0f, 1.0f).px, 5.0f);
  // Unaligned, it runs between outer edges, -0.5 to 3.5. The padding is zeros, which leaves
  // coordinates outside the map as they are, so the -0.5 can be seen.
  EXPECT_EQ(plain->source_coords(-1.0f, -1.0f).py, -0.5f);
  EXPECT_EQ(plain->source_coords(1.0f, 1.0f).py, 3.5f);
  EXPECT_EQ(plain->source_coords(1.0f, 1.0f).px, 5.5f);
}

TEST(QGridsample, ReflectionFoldsAtTheEdgePixels) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {1, 4, 1, 1}, "INT8");
  tarq::Op* gr = g.data("g", {1, 1, 1, 2}, "INT8");
  GridSetup s;
  s.padding = "reflection";
  auto* k = kernel_as<QGridsample<int>>(grid_sample(g, x, gr, s));
  ASSERT_NE(k, nullptr);
  // Without corner alignment py = 2 * gy + 1.5 for H = 4.
  struct Case {
    float py;
    float folded;
  };
  // 7 folds to 8 - 7 - 2 = -1 and then 1; -7 first becomes 7 and does the same. 13.25 goes to
  // -7.25, 7.25, -1.25 and ends at 1.25. 3.5 lies in [3, 4) and stays.
  for (const Case& c : {Case{-1.5f, 1.5f}, Case{3.5f, 3.5f}, Case{4.5f, 1.5f}, Case{7.0f, 1.0f}, Case{0.5f, 0.5f},
                        Case{-7.0f, 1.0f}, Case{13.25f, 1.25f}})
    EXPECT_EQ(k->source_coords((c.py - 1.5f) / 2.0f, 0.0f).py, c.folded) << c.py;
  // Huge values fold like finite ones; infinities and NaN give 0; an extent of 1 gives 0.
  const float huge = k->source_coords(3e30f, 0.0f).py;
  // Only the range is checked: near 3e30 neighbouring floats lie much further apart than the fold
  // period of 6, so no particular result is meaningful.
  EXPECT_GE(huge, 0.0f);
  EXPECT_LT(huge, 4.0f);
  EXPECT_EQ(k->source_coords(limits::kInff, 0.0f).py, 0.0f);
  EXPECT_EQ(k->source_coords(-limits::kInff, 0.0f).py, 0.0f);
  EXPECT_EQ(k->source_coords(limits::kNaNf, 0.0f).py, 0.0f);
  // Without the special case px would be (1.7 - 1) / 2 = 0.35, which already lies inside [0, 1);
  // the result must still be 0.
  EXPECT_EQ(k->source_coords(0.0f, 0.7f).px, 0.0f);  // W = 1
}

TEST(QGridsample, BorderTakesTheEdgeValuesBeyondTheRange) {
  GridSetup s;
  s.padding = "border";
  s.align_corners = 1;
  const std::vector<int> map = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  // (x, y) pairs: beyond every corner, then the bottom-right corner itself, where the corner
  // one row and column further is the last one again.
  const std::vector<int> grid = {-2, -2, 2, -2, -2, 2, 2, 2, 1, 1};
  // With alignment and three pixels a coordinate is g + 1, so -2 and 2 give -1 and 3, clamped to 0
  // and 2. The second pair has x = 2 and y = -2, hence row 0, column 2, value 3.
  EXPECT_EQ(sample_once<int>(map, {1, 3, 3, 1}, grid, s, "INT8"), (std::vector<int>{1, 3, 7, 9, 9}));
  s.g_scale = {1e-38f};  // 100 steps overflow to infinity
  // Infinite coordinates are clamped like finite ones: plus infinity ends at the last pixel, 9,
  // and minus infinity at the first, 1.
  EXPECT_EQ(sample_once<int>(map, {1, 3, 3, 1}, {100, 100, -100, -100}, s, "INT8"), (std::vector<int>{9, 1}));
}

TEST(QGridsample, ReflectionAtTheLastPixelTakesTheLastColumn) {
  GridSetup s;
  s.padding = "reflection";
  s.align_corners = 1;
  s.g_scale = {4.0f};
  // W = 3 with alignment: px = gx + 1; gx = 1.5 (6 steps) gives 2.5, which stays in
  // [W - 1, W) and blends column 2 with the column past it, the last one again; gx = -1.5
  // folds -0.5 to 0.5.
  const std::vector<int> map = {10, 20, 30};
  // 2.5 blends 30 with 30, and 0.5 blends 10 and 20 to 15.
  EXPECT_EQ(sample_once<int>(map, {1, 1, 3, 1}, {6, 0, -6, 0}, s, "INT8"), (std::vector<int>{30, 15}));
}

TEST(QGridsample, ZerosPadsOutsideAndNonFiniteLocations) {
  GridSetup s;
  s.align_corners = 1;
  s.x_zp = {4};
  s.y_zp = {-3};
  s.g_scale = {2.0f};
  // gx = -1.5 gives px = -0.5 with W = 3: the edge pixel blends half with padding.
  const std::vector<int> map = {24, 44, 64};
  std::vector<int> got = sample_once<int>(map, {1, 1, 3, 1}, {-3, 0}, s, "INT8");
  // The pixel is really 24 - 4 = 20, half of it is 10, and the output zero point makes that 7.
  // Padding with a stored 0, really -4, would give 5.
  EXPECT_EQ(got, std::vector<int>{(24 - 4) / 2 - 3});
  s.g_scale = {1e-38f};
  // 100 steps overflow to infinity, while a single step is about 1e38, finite but far too large
  // for an integer pixel index. Each must give a real 0, stored as the zero point -3.
  got = sample_once<int>(map, {1, 1, 3, 1}, {100, 0, -100, 0, 1, 0}, s, "INT8");
  EXPECT_EQ(got, (std::vector<int>{-3, -3, -3}));  // infinite and huge: padding only
}

TEST(QGridsample, FloatInstanceTruncatesGridAndInputSteps) {
  GridSetup s;
  s.type = "FLOAT32";
  s.align_corners = 1;
  const std::vector<float> map = {1.9f, 5.2f, 9.8f};
  // Grid values lose their fraction first: 1.7 -> 1, -1.7 -> -1, 0.9 -> 0, which select columns 2,
  // 0 and 1. The map values are cut as well: 9.8 -> 9, 1.9 -> 1, 5.2 -> 5.
  const std::vector<float> got = sample_once<float>(map, {1, 1, 3, 1}, {1.7f, 0.0f, -1.7f, 0.0f, 0.9f, 0.0f}, s,
                                                    "FLOAT32");
  EXPECT_TRUE(same_bits(got, std::vector<float>{9.0f, 1.0f, 5.0f}));
  // FLOAT64 results are clamped to the 32-bit range only.
  s.type = "FLOAT64";
  s.y_scale = {1e6f};
  const std::vector<double> wide = sample_once<double>({1.9, 5.2, 9.8}, {1, 1, 3, 1}, {1.7, 0.0, -1.0, 0.0}, s,
                                                       "FLOAT64");
  // 9 * 1e6 and 1 * 1e6 pass unchanged, far beyond the INT8 bounds.
  EXPECT_EQ(wide, (std::vector<double>{9e6, 1e6}));
  s.y_scale = {1e9f};
  // -9 * 1e9 lies below -2^31 and stops there, although a double could hold it.
  EXPECT_EQ(sample_once<double>({-9.0}, {1, 1, 1, 1}, {0.0, 0.0}, s, "FLOAT64"), std::vector<double>{-2147483648.0});
}

TEST(QGridsample, TiesFollowTheRoundMode) {
  // The values expected for KVU_ROUND hold for the default settings only, so the test steps aside
  // when either variable changes them.
  if (wesk::cpu::ORT_ROUNDING_MODE != 0 || wesk::cpu::ORT_ROUNDING_MODE_EVEN != 0)
    GTEST_SKIP() << "skipped: the rounding environment variables are set";
  GridSetup s;
  s.align_corners = 1;
  s.g_scale = {2.0f};
  // Halfway between columns 0 and 1 (x = -0.5 with W = 3): the means of (2, 3), (-2, -3),
  // (4, 5) and (126, 127) are ties.
  const std::vector<int> map = {2, 3, 0, -2, -3, 0, 4, 5, 0, 126, 127, 0};
  const std::vector<int> dims = {4, 1, 3, 1};
  // One location for each of the four maps: -1 / 2 = -0.5, and px = -0.5 + 1 = 0.5.
  const std::vector<int> grid4 = {-1, 0, -1, 0, -1, 0, -1, 0};
  s.round_mode = "STD_ROUND";
  // Ties go to even: 2.5 -> 2, -2.5 -> -2, 4.5 -> 4, 126.5 -> 126.
  EXPECT_EQ(sample_once<int>(map, dims, grid4, s, "INT8"), (std::vector<int>{2, -2, 4, 126}));
  s.round_mode = "KVU_ROUND";  // default environment: ties toward plus infinity
  // The same means now go up: 3, -2, 5, 127. Only the negative tie agrees with the line above.
  EXPECT_EQ(sample_once<int>(map, dims, grid4, s, "INT8"), (std::vector<int>{3, -2, 5, 127}));
  s.y_scale = {4.0f};  // saturates at the INT8 bounds
  // Times 4 the means are whole numbers, so rounding plays no part; 126.5 * 4 = 506 is cut to 127.
  EXPECT_EQ(sample_once<int>(map, dims, grid4, s, "INT8"), (std::vector<int>{10, -10, 18, 127}));
  s.y_scale = {-4.0f};
  // A negative output scale is accepted and flips the signs, so the last value now saturates at
  // the lower bound.
  EXPECT_EQ(sample_once<int>(map, dims, grid4, s, "INT8"), (std::vector<int>{-10, 10, -18, -128}));
}

TEST(QGridsample, BilinearModeIsAcceptedAndOnlyFirstListElementsCount) {
  GridSetup s;
  s.mode = "bilinear";
  s.align_corners = 1;
  s.x_scale = {1.0f, 7.0f};
  s.y_zp = {1, 50};
  // Location (0, 0) is column 1, value 20, plus the zero point 1. Using the second scale or zero
  // point would give a clearly different number.
  EXPECT_EQ(sample_once<int>({10, 20, 30}, {1, 1, 3, 1}, {0, 0}, s, "INT8"), std::vector<int>{21});
}

TEST(QGridsampleDeathTest, ModesAndShapesAreChecked) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {1, 2, 2, 1}, "INT8");
  tarq::Op* gr = g.data("g", {1, 1, 1, 2}, "INT8");
  // One setup is changed from case to case. Each faulty field is put right before the next case,
  // so that each construction fails on its own check.
  GridSetup s;
  s.mode = "nearest";
  EXPECT_FATAL(make_kernel(grid_sample(g, x, gr, s, "nearest")), "QGridsample only support linear mode, but got: nearest");
  s.mode = "linear";
  s.padding = "reflect";
  tarq::Op* reflect = grid_sample(g, x, gr, s, "reflect");
  // The padding mode is looked at only when the kernel runs: making it succeeds, and the run is
  // what stops. The interpolation mode above is refused at construction.
  ASSERT_NE(make_kernel(reflect), nullptr);
  EXPECT_FATAL(run_op(reflect), "QGridsample unsupport padding mode: reflect");
  s.padding = "zeros";
  s.g_scale = {0.0f};
  // Grid values are divided by g_scale, so 0 is refused when the kernel is made.
  EXPECT_FATAL(make_kernel(grid_sample(g, x, gr, s, "zero_g")), "Check failed: g_scale_ != 0");
  s.g_scale = {1.0f};
  s.x_scale = {};
  EXPECT_FATAL(make_kernel(grid_sample(g, x, gr, s, "empty")), "Check failed: x_scale.size() >= 1 , 0 < 1");
  s.x_scale = {1.0f};
  s.y_zp = {};
  EXPECT_FATAL(make_kernel(grid_sample(g, x, gr, s, "empty_zp")), "Check failed: y_zero_point.size() >= 1 , 0 < 1");
  s.y_zp = {0};
  tarq::Op* x3 = g.data("x3", {1, 2, 2}, "INT8");
  tarq::Op* g3 = g.data("g3", {1, 1, 2}, "INT8");
  EXPECT_FATAL(make_kernel(grid_sample(g, x3, g3, s, "rank3")), "Check failed: fmap_i_.ndims() == 4 , 3 != 4");
  // The last grid dim holds one (x, y) pair, so its extent must be exactly 2.
  tarq::Op* g3c = g.data("g3c", {1, 1, 1, 3}, "INT8");
  EXPECT_FATAL(make_kernel(grid_sample(g, x, g3c, s, "three")), "Check failed: fmap_grid_.dim(3) == 2 , 3 != 2");
  // Built by hand because grid_sample cannot set an output shape. The input has one channel and
  // the grid one location, so the right shape is {1, 1, 1, 1}; here only the channel count is
  // wrong.
  tarq::Op* wrong = g.op("qlinear-grid-sample", "wrong")
                        .input(x)
                        .input("grid", gr)
                        .attr("align_corners", 0)
                        .attr("mode", "linear")
                        .attr("padding_mode", "zeros")
                        .attr("x_scale", std::vector<float>{1.0f})
                        .attr("g_scale", std::vector<float>{1.0f})
                        .attr("y_scale", std::vector<float>{1.0f})
                        .attr("x_zero_point", std::vector<int>{0})
                        .attr("g_zero_point", std::vector<int>{0})
                        .attr("y_zero_point", std::vector<int>{0})
                        .output_shape({1, 1, 1, 2})
                        .output_type("INT8")
                        .build();
  EXPECT_FATAL(make_kernel(wrong), "Check failed: fmap_o_ == (N, Hout, Wout, C) of input and grid");
}
