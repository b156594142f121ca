// "resize" / "upsample" (Resize<T>), "resize-fix" (ResizeBilinearFix<T>) and "upsample-fix"
// (ResizeFix<T>): the three interpolation methods, the integer bilinear resize and the
// rescale of the interpolated values.
#include "op/resize.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "kernel_harness.h"
#include "layout_test_util.h"
#include "op/resize_bilinear_fix.h"
#include "op/resize_fix.h"
#include "platform/os/cpu_features.h"

using namespace kernel_test;
using wesk::cpu::Resize;
using wesk::cpu::ResizeBilinearFix;
using wesk::cpu::ResizeFix;

namespace {

// Both switches default to false, so a list such as {"BILINEAR"} means the plain rule, where the
// source coordinate is i * scale. The order of the fields matters, because the tests fill them by
// position.
struct Flags {
  std::string mode;
  bool align_corners = false;
  bool half_pixel_centers = false;
};

// An op whose output shape is `shape`, with the three resize attributes, for the kernels
// built directly.
tarq::Op* resize_op(KernelGraph& g, const std::string& name, tarq::Op* x, const std::vector<int>& shape,
                    const std::string& type, const Flags& f) {
  return bare_op(g, name, x, shape, type, [&](OpBuilder& b) {
    b.attr("mode", f.mode).attr("align_corners", f.align_corners).attr("half_pixel_centers", f.half_pixel_centers);
  });
}

// Kernel K on y with x as its input, run once by the run pass; the output words.
template <typename K, typename T>
std::vector<T> run_direct(KernelGraph& g, tarq::Op* x, tarq::Op* y) {
  // The kernel gets its buffers by hand instead of through the registered op type, so a test picks
  // the instance K itself. The result is copied out of y's buffer, which lets a caller run the
  // same x and y again, as the loops over the processor caps do.
  K kernel(g.get()->get_leaf_subgraph(y), y, {{"input", {buffer(x)}}}, buffer(y));
  visit(&kernel);
  return words<T>(y);
}

// Resize<float> of a 1 x 1 x w x 1 row to `out_w` columns.
std::vector<float> resize_row(const std::vector<float>& row, int out_w, const Flags& f) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {1, 1, static_cast<int>(row.size()), 1});
  set_words(x, row);
  return run_direct<Resize<float>, float>(g, x, resize_op(g, "y", x, {1, 1, out_w, 1}, "FLOAT32", f));
}

// Plain references in float: the coordinate rules written out once more.
float scale_of(int in, int out, bool align) {
  // With align_corners the first and last pixels of both maps coincide: 2 columns to 3 give 1 / 2,
  // so the coordinates are 0, 0.5 and 1. A single output column would divide by zero, so it falls
  // back to in / out.
  return align && out > 1 ? static_cast<float>(in - 1) / static_cast<float>(out - 1)
                          : static_cast<float>(in) / static_cast<float>(out);
}

// a + (b - a) * l; where a or b is NaN, the first of them, quieted (the processor's own NaN,
// of inf - inf or 0 x inf, comes from the sum itself).
float lerp(float a, float b, float l) {
  // This is the top mantissa bit of a 32-bit float, the one that tells a quiet NaN from a
  // signalling one. Setting it turns 0x7f800001 into 0x7fc00001 and keeps sign and payload.
  const std::uint32_t quiet = 0x00400000u;
  // a is tested before b, so a's payload wins when both are NaN. Leaving this to the sum would not
  // fix the result, because which payload survives can depend on the operand order the compiler
  // picks.
  if (std::isnan(a)) return std::bit_cast<float>(std::bit_cast<std::uint32_t>(a) | quiet);
  if (std::isnan(b)) return std::bit_cast<float>(std::bit_cast<std::uint32_t>(b) | quiet);
  return a + (b - a) * l;
}

// Computes one output element at a time in n, h, w, c order, with no vectors and no stored
// coordinates, so that the kernel can be compared with it bit for bit. Height and width each have
// their own scale.
std::vector<float> reference_resize(const std::vector<float>& in, int n, int h, int w, int c, int oh, int ow,
                                    const Flags& f) {
  const float sh = scale_of(h, oh, f.align_corners), sw = scale_of(w, ow, f.align_corners);
  std::vector<float> out;
  // Flat index into the n, h, w, c layout. It tests no bounds, so the callers have to limit y and
  // x to the map first.
  auto at = [&](int b, int y, int x, int ch) { return in[static_cast<size_t>(((b * h + y) * w + x) * c + ch)]; };
  for (int b = 0; b < n; ++b)
    for (int y = 0; y < oh; ++y)
      for (int x = 0; x < ow; ++x)
        for (int ch = 0; ch < c; ++ch) {
          if (f.mode == "NEAREST") {
            // Rounding can land past the last pixel when align_corners and half-pixel centres are
            // both set: 3 columns to 2 have scale 2, and column 1 gives 1.5 * 2 = 3, which the
            // minimum brings back to 2. The coordinate is never negative, so there is no lower
            // limit.
            auto pick = [&](int i, float s, int size) {
              const float src = f.half_pixel_centers ? (static_cast<float>(i) + 0.5f) * s : static_cast<float>(i) * s;
              const int r = static_cast<int>(f.align_corners ? std::round(src) : std::floor(src));
              return std::min(r, size - 1);
            };
            out.push_back(at(b, pick(y, sh, h), pick(x, sw, w), ch));
            continue;
          }
          // The half-pixel rule maps pixel centres onto each other. From 2 columns to 4 the scale
          // is 0.5 and the coordinates are -0.25, 0.25, 0.75 and 1.25, so the outer two lie beyond
          // the centres of the edge pixels.
          auto coord = [&](int i, float s) {
            return f.half_pixel_centers ? (static_cast<float>(i) + 0.5f) * s - 0.5f : static_cast<float>(i) * s;
          };
          const float sy = coord(y, sh), sx = coord(x, sw);
          // Both neighbours inside the map: align_corners with half-pixel centres reaches past it.
          const int y0 = std::clamp(static_cast<int>(std::floor(sy)), 0, h - 1),
                    y1 = std::clamp(static_cast<int>(std::ceil(sy)), 0, h - 1);
          // At -0.25 the floor is -1 and the ceiling 0, and both end up as column 0. At 1.25 in a
          // row of two, the ceiling 2 is brought back to 1.
          const int x0 = std::clamp(static_cast<int>(std::floor(sx)), 0, w - 1),
                    x1 = std::clamp(static_cast<int>(std::ceil(sx)), 0, w - 1);
          // The weights come from the coordinates before clamping. Past an edge both neighbours
          // are the same pixel, so for finite values the weight has no effect there. An infinite
          // pixel that is both neighbours gives NaN, since inf - inf is NaN whatever the weight.
          const float ly = sy - std::floor(sy), lx = sx - std::floor(sx);
          // Blends along the width first and along the height second. Float rounding makes the two
          // orders differ in the last bits, so an exact comparison depends on this one.
          const float top = lerp(at(b, y0, x0, ch), at(b, y0, x1, ch), lx);
          const float bottom = lerp(at(b, y1, x0, ch), at(b, y1, x1, ch), lx);
          out.push_back(lerp(top, bottom, ly));
        }
  return out;
}

}  // namespace

TEST(Resize, RowCasesOfTheThreeCoordinateRules) {
  struct Case {
    const char* name;
    std::vector<float> row;
    int out_w;
    Flags flags;
    std::vector<float> expected;
  };
  // Two columns to four have scale 0.5 without align_corners, so plain bilinear reads at 0, 0.5, 1
  // and 1.5, and the last one stays at the edge value 6. With half-pixel centres the inner columns
  // sit at 0.25 and 0.75, giving 2 + 4 * 0.25 = 3 and 5. For three columns to five with
  // align_corners the coordinates 0.5 and 1.5 round away from zero, to columns 1 and 2.
  const Case cases[] = {
      {"nearest", {2, 6}, 4, {"NEAREST"}, {2, 2, 6, 6}},
      {"nearest align", {2, 6}, 4, {"NEAREST", true, false}, {2, 2, 6, 6}},
      {"nearest half", {2, 6}, 4, {"NEAREST", false, true}, {2, 2, 6, 6}},
      // Three columns to five tell the rules apart: floor of 0.6 i, round of 0.5 i, floor of 0.6 (i + 0.5).
      {"nearest 3", {10, 20, 30}, 5, {"NEAREST"}, {10, 10, 20, 20, 30}},
      {"nearest 3 align", {10, 20, 30}, 5, {"NEAREST", true, false}, {10, 20, 20, 30, 30}},
      {"nearest 3 half", {10, 20, 30}, 5, {"NEAREST", false, true}, {10, 10, 20, 30, 30}},
      {"bilinear", {2, 6}, 4, {"BILINEAR"}, {2, 4, 6, 6}},
      {"bilinear half", {2, 6}, 4, {"BILINEAR", false, true}, {2, 3, 5, 6}},
      // One output column takes in / out = 2 also with align_corners: half-pixel gives 0.5.
      {"align one column", {2, 6}, 1, {"BILINEAR", true, false}, {2}},
      {"align half one column", {2, 6}, 1, {"BILINEAR", true, true}, {4}},
      {"bilinear align", {2, 6}, 3, {"BILINEAR", true, false}, {2, 4, 6}},
  };
  for (const Case& c : cases) EXPECT_TRUE(same_bits(resize_row(c.row, c.out_w, c.flags), c.expected)) << c.name;
}

TEST(Resize, IntTruncatesAndNearestCopiesTheWords) {
  // The blends are 1.5 and -1.5. The negative row tells truncation toward zero, which gives -1,
  // from a floor, which would give -2.
  for (const auto& [row, expected] : {std::pair{std::vector<int>{0, 3}, std::vector<int>{0, 1, 3, 3}},
                                      std::pair{std::vector<int>{0, -3}, std::vector<int>{0, -1, -3, -3}}}) {
    KernelGraph g;
    tarq::Op* x = g.data("x", {1, 1, 2, 1}, "INT32");
    set_words(x, row);
    EXPECT_EQ((run_direct<Resize<int>, int>(g, x, resize_op(g, "y", x, {1, 1, 4, 1}, "INT32", {"BILINEAR"}))),
              expected);
  }
  // 2^24 + 1 has no float; NEAREST moves the int itself, data_out_float_ the float.
  KernelGraph g;
  tarq::Op* x = g.data("x", {1, 1, 2, 1}, "INT32");
  set_words<int>(x, {16777217, -7});
  tarq::Op* y = resize_op(g, "y", x, {1, 1, 4, 1}, "INT32", {"NEAREST"});
  // The kernel is built here and not through run_direct, because the test also reads its float
  // results after the run.
  Resize<int> kernel(g.get()->get_leaf_subgraph(y), y, {{"input", {buffer(x)}}}, buffer(y));
  visit(&kernel);
  EXPECT_EQ(words<int>(y), (std::vector<int>{16777217, 16777217, -7, -7}));
  // The float copy has rounded 16777217 to the even neighbour 16777216. Taking the int output from
  // this array would lose the last unit.
  EXPECT_EQ(kernel.data_out_float()[0], 16777216.0f);
}

TEST(Resize, FloatToIntConversionsSaturate) {
  // INT32_MAX is 2^31 in float: the int instance saturates instead of overflowing.
  KernelGraph g;
  tarq::Op* x = g.data("x", {1, 1, 2, 1}, "INT32");
  // The lowest int is written as a difference because 2147483648 does not fit an int literal.
  // Halfway between the two pixels the floats 2^31 and -2^31 blend to exactly 0.
  set_words<int>(x, {2147483647, -2147483647 - 1});
  EXPECT_EQ(
      (run_direct<Resize<int>, int>(g, x, resize_op(g, "y", x, {1, 1, 4, 1}, "INT32", {"BILINEAR"}))),
      (std::vector<int>{2147483647, 0, -2147483647 - 1, -2147483647 - 1}));
  // The integer resize reads huge, infinite and NaN floats as saturated ints (NaN as 0);
  // the float instance truncates q = 255.99 to 255.
  tarq::Op* f = g.data("f", {1, 1, 4, 1});
  // Input and output have four columns and both fix points are 0, so each output reads one input
  // pixel and the list shows the conversions alone.
  set_fix_point(f, 0);
  // 1e10 and infinity become the largest int, which the 16-bit stage then limits to 32767, or
  // 255.99 after the last division. Negative infinity ends at -32768, which is exactly -256.
  set_words<float>(f, {1e10f, limits::kInff, -limits::kInff, limits::kNaNf});
  tarq::Op* yf = resize_op(g, "yf", f, {1, 1, 4, 1}, "FLOAT32", {"BILINEAR"});
  set_fix_point(yf, 0);
  EXPECT_TRUE(same_bits(run_direct<ResizeBilinearFix<float>, float>(g, f, yf), std::vector<float>{255, 255, -256, 0}));
}

TEST(Resize, DoubleInterpolatesInSinglePrecision) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {1, 1, 2, 1}, "FLOAT64");
  set_words<double>(x, {0.1, 0.3});
  const std::vector<double> bilinear =
      run_direct<Resize<double>, double>(g, x, resize_op(g, "b", x, {1, 1, 4, 1}, "FLOAT64", {"BILINEAR"}));
  // The expected values are computed from float variables, since 0.1f widened to double is not the
  // double 0.1. NEAREST below must return the doubles themselves, which shows that it does not
  // pass through float.
  const float a = 0.1f, b = 0.3f;
  EXPECT_TRUE(same_bits(bilinear, std::vector<double>{a, a + (b - a) * 0.5f, b, b}));
  EXPECT_TRUE(
      same_bits(run_direct<Resize<double>, double>(g, x, resize_op(g, "n", x, {1, 1, 4, 1}, "FLOAT64", {"NEAREST"})),
                std::vector<double>{0.1, 0.1, 0.3, 0.3}));
}

TEST(Resize, AgreesWithAReferenceOnRandomMaps) {
  std::mt19937 rng(70);
  for (int trial = 0; trial < 12; ++trial) {
    const int n = 2, c = 2, h = 1 + static_cast<int>(rng() % 4), w = 1 + static_cast<int>(rng() % 5);
    const int oh = 1 + static_cast<int>(rng() % 7), ow = 1 + static_cast<int>(rng() % 7);
    // The trial number serves as three bits: the mode, align_corners and half-pixel centres.
    // Trials 0 to 7 go through the eight combinations, and trials 8 to 11 repeat the first four on
    // other random sizes.
    const Flags f{trial % 2 == 0 ? "NEAREST" : "BILINEAR", (trial / 2) % 2 == 1, (trial / 4) % 2 == 1};
    std::vector<float> in(static_cast<size_t>(n * h * w * c));
    // The remainder is unsigned, so it is converted to int before 100 is subtracted; otherwise
    // values below 100 would wrap around. The pixels are quarters from -25 to 24.75.
    for (float& v : in) v = static_cast<float>(static_cast<int>(rng() % 200) - 100) * 0.25f;
    KernelGraph g;
    tarq::Op* x = g.data("x", {n, h, w, c});
    set_words(x, in);
    const std::vector<float> got =
        run_direct<Resize<float>, float>(g, x, resize_op(g, "y", x, {n, oh, ow, c}, "FLOAT32", f));
    EXPECT_TRUE(same_bits(got, reference_resize(in, n, h, w, c, oh, ow, f)))
        << "trial " << trial << " " << f.mode << " " << h << "x" << w << " -> " << oh << "x" << ow;
  }
}

// The float bilinear resize runs whole rows over channel vectors: channel counts below, at
// and across the widths of every path the processor has (4, 8 and 16 lanes), every cap,
// each coordinate rule, up and down, bit for bit as the plain loop.
TEST(Resize, FloatBilinearOverChannelVectorsUnderEveryCap) {
  struct Case {
    int h, w, oh, ow;
    Flags f;
  };
  // The first two shapes enlarge the height, the third shrinks both sides, and the last has a
  // single pixel, so all its neighbours clamp to the same one.
  const Case cases[] = {{5, 6, 10, 12, {"BILINEAR", false, true}},
                        {3, 4, 7, 5, {"BILINEAR", true, false}},
                        {8, 8, 3, 5, {"BILINEAR", false, false}},
                        {1, 1, 4, 4, {"BILINEAR", false, true}}};
  unsigned seed = 90;
  // The channel counts give whole vectors as well as remainders: 16 fills one vector of 16 lanes
  // exactly, 17 leaves one channel over, and 31 leaves 15, 7 or 3 channels over at 16, 8 and 4
  // lanes.
  for (const Case& c : cases)
    for (int channels : {1, 3, 4, 5, 8, 15, 16, 17, 31, 33}) {
      std::mt19937 rng(++seed);
      std::uniform_real_distribution<float> dist(-8.0f, 8.0f);
      std::vector<float> in(static_cast<size_t>(2 * c.h * c.w * channels));
      for (float& v : in) v = dist(rng);
      KernelGraph g;
      tarq::Op* x = g.data("x", {2, c.h, c.w, channels});
      set_words(x, in);
      tarq::Op* y = resize_op(g, "y", x, {2, c.oh, c.ow, channels}, "FLOAT32", c.f);
      // Computed once for all caps, so the paths are held to the same scalar result and not just
      // to one another.
      const std::vector<float> want = reference_resize(in, 2, c.h, c.w, channels, c.oh, c.ow, c.f);
      for (platform::os::CpuCap cap : platform::os::available_cpu_caps()) {
        // The cap is tied to this object's lifetime, so it needs a name: an unnamed temporary
        // would be destroyed before the kernel runs. run_direct builds a new kernel inside the
        // scope, so both construction and run happen under the cap.
        platform::os::ScopedCpuCap scoped(cap);
        EXPECT_TRUE(same_bits(run_direct<Resize<float>, float>(g, x, y), want))
            << c.h << "x" << c.w << " -> " << c.oh << "x" << c.ow << ", " << channels << " channels, cap "
            << platform::os::cpu_cap_name(cap);
      }
    }
}

// Random maps of finite values, zeros and infinities of either sign and NaNs of either sign,
// quiet and signalling, with payloads: every bilinear result bit for bit as the plain loop
// gives it, the NaN that comes through included (the first of the pixels', quieted, or the
// processor's own), on every cap's path (channel vectors of each width and the channels
// after them), in float and in double.
TEST(Resize, BilinearAgreesWithAReferenceOnRandomMapsOfNaNsAndInfinities) {
  // Four quiet NaNs come first, two of them with a payload, then two signalling NaNs, the two
  // infinities and the two zeros. They are kept as bit patterns because arithmetic on a signalling
  // NaN would quiet it.
  const std::uint32_t specials[] = {0x7fc00000u, 0xffc00000u, 0x7fc01234u, 0xffc0abcdu, 0x7f800001u,
                                    0xff812345u, 0x7f800000u, 0xff800000u, 0x80000000u, 0x00000000u};
  std::mt19937 rng(110);
  int nan_results = 0, payloads = 0;
  for (int trial = 0; trial < 150; ++trial) {
    // Up to 40 channels allow two full vectors of 16 lanes with a remainder of up to 8.
    const int n = 1 + static_cast<int>(rng() % 2), c = 1 + static_cast<int>(rng() % 40);
    const int h = 1 + static_cast<int>(rng() % 5), w = 1 + static_cast<int>(rng() % 6);
    const int oh = 1 + static_cast<int>(rng() % 8), ow = 1 + static_cast<int>(rng() % 8);
    const Flags f{"BILINEAR", rng() % 2 == 1, rng() % 2 == 1};
    std::uniform_real_distribution<float> dist(-8.0f, 8.0f);
    std::vector<float> in(static_cast<size_t>(n * h * w * c));
    // About one pixel in four is special. The bit cast keeps the pattern; a plain conversion would
    // turn the integer into a large ordinary number.
    for (float& v : in) v = rng() % 4 == 0 ? std::bit_cast<float>(specials[rng() % std::size(specials)]) : dist(rng);
    const std::vector<float> want = reference_resize(in, n, h, w, c, oh, ow, f);
    for (float v : want) {
      nan_results += std::isnan(v) ? 1 : 0;
      // The mask covers the mantissa bits below the quiet bit. A NaN the processor makes itself
      // has them all zero, so a nonzero result shows that an input pixel's payload came through.
      payloads += std::isnan(v) && (std::bit_cast<std::uint32_t>(v) & 0x3fffffu) != 0 ? 1 : 0;
    }
    const std::string what = "trial " + std::to_string(trial) + ", " + std::to_string(h) + "x" + std::to_string(w) +
                             " -> " + std::to_string(oh) + "x" + std::to_string(ow) + ", " + std::to_string(c) +
                             " channels";
    KernelGraph g;
    tarq::Op* x = g.data("x", {n, h, w, c});
    set_words(x, in);
    tarq::Op* y = resize_op(g, "y", x, {n, oh, ow, c}, "FLOAT32", f);
    for (platform::os::CpuCap cap : platform::os::available_cpu_caps()) {
      platform::os::ScopedCpuCap scoped(cap);
      EXPECT_TRUE(same_bits(run_direct<Resize<float>, float>(g, x, y), want))
          << what << ", cap " << platform::os::cpu_cap_name(cap);
    }
    // The double instance interpolates the same floats (a float NaN widened keeps its payload).
    tarq::Op* xd = g.data("xd", {n, h, w, c}, "FLOAT64");
    // Widening quiets a signalling NaN but keeps its payload and sign. The expected values are
    // quieted by lerp as well, so the float reference, widened, serves for the double instance
    // too.
    set_words(xd, std::vector<double>(in.begin(), in.end()));
    EXPECT_TRUE(same_bits(run_direct<Resize<double>, double>(
                              g, xd, resize_op(g, "yd", xd, {n, oh, ow, c}, "FLOAT64", f)),
                          std::vector<double>(want.begin(), want.end())))
        << what << ", double";
  }
  // These bounds make sure that the random maps really produced NaNs, both with and without a
  // payload; if they did not, the comparisons above could pass without testing NaN handling. They
  // are lower bounds because the values drawn by uniform_real_distribution, and how many random
  // numbers it uses, are left to the standard library.
  EXPECT_GT(nan_results, 1000);
  EXPECT_GT(payloads, 300);
}

TEST(Resize, TrilinearWithDepthOneIsCloseToBilinear) {
  const int h = 3, w = 4, c = 2, oh = 5, ow = 7;
  std::vector<float> in(static_cast<size_t>(h * w * c));
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>((i * 37) % 11) - 3.5f;
  KernelGraph g;
  tarq::Op* x4 = g.data("x4", {1, h, w, c});
  tarq::Op* x5 = g.data("x5", {1, 1, h, w, c});
  set_words(x4, in);
  set_words(x5, in);
  for (bool half : {false, true}) {
    // Both passes add ops to the same graph, so the tag keeps the op names apart.
    const std::string tag = half ? "h" : "p";
    const std::vector<float> bilinear = run_direct<Resize<float>, float>(
        g, x4, resize_op(g, "b" + tag, x4, {1, oh, ow, c}, "FLOAT32", {"BILINEAR", false, half}));
    const std::vector<float> trilinear = run_direct<Resize<float>, float>(
        g, x5, resize_op(g, "t" + tag, x5, {1, 1, oh, ow, c}, "FLOAT32", {"TRILINEAR", false, half}));
    ASSERT_EQ(trilinear.size(), bilinear.size());
    // The tolerance allows for rounding, so the two methods are not held to the same bits as in
    // the bilinear comparisons with the reference.
    for (size_t i = 0; i < bilinear.size(); ++i) EXPECT_NEAR(trilinear[i], bilinear[i], 1e-5) << i;
  }
}

TEST(Resize, TrilinearAlongDepth) {
  // FMap_t reads 5 dims as n, d, h, w, c; the method blends the d field: [0, 4] to three
  // planes with align_corners gives 0, 2, 4.
  KernelGraph g;
  // With align_corners the depth scale is (2 - 1) / (3 - 1) = 0.5, so the planes are read at 0,
  // 0.5 and 1. Without it the scale would be 2 / 3 and the middle plane would be about 2.67.
  tarq::Op* x = g.data("x", {1, 2, 1, 1, 1});
  set_words<float>(x, {0, 4});
  EXPECT_TRUE(same_bits(run_direct<Resize<float>, float>(
                            g, x, resize_op(g, "y", x, {1, 3, 1, 1, 1}, "FLOAT32", {"TRILINEAR", true, false})),
                        std::vector<float>{0, 2, 4}));
}

TEST(Resize, RegisteredTypesRunTwoImages) {
  for (const char* type : {"resize", "upsample"}) {
    KernelGraph g;
    tarq::Op* x = g.data("x", {2, 1, 2, 1});
    // The output shape is not given here but follows from the scale, whose first entry is for the
    // width and second for the height: 2 columns become 4 and the single row stays.
    tarq::Op* y = g.op(type, "y")
                      .input(x)
                      .attr("mode", "BILINEAR")
                      .attr("align_corners", false)
                      .attr("half_pixel_centers", false)
                      .attr("scale", std::vector<float>{2.0f, 1.0f})
                      .build();
    ASSERT_EQ(y->get_output_tensor()->get_shape(), (std::vector<int>{2, 1, 4, 1})) << type;
    // The two images hold different values, so reading the second from the first one's offset
    // would show up. Its blend halfway between -1 and 1 is 0.
    set_words<float>(x, {2, 6, -1, 1});
    ASSERT_NE(kernel_as<Resize<float>>(y), nullptr) << type;
    run_op(y);
    EXPECT_TRUE(same_bits(words<float>(y), std::vector<float>{2, 4, 6, 6, -1, 0, 1, 1})) << type;
  }
}

TEST(ResizeDeathTest, ConstructionAndReadChecks) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {1, 2, 2, 2});
  tarq::Op* x5 = g.data("x5", {1, 2, 2, 2, 2});
  tarq::Op* x6 = g.data("x6", {1, 1, 1, 2, 2, 2});
  tarq::Op* wide = g.data("wide", {1, 2, 2, 2}, "FLOAT64");
  struct Case {
    const char* name;
    tarq::Op* in;
    std::vector<int> shape;
    Flags flags;
    std::string text;
  };
  // The shapes are read from the end as h, w, c, with a depth before them when there are five
  // dimensions. Depths other than 1 are refused for BILINEAR and NEAREST on the input and on the
  // output side, while TRILINEAR gets past that check, so "tri batch" fails on the batch instead.
  // Mode names are case-sensitive. "word size" has matching shapes but binds 8-byte words to the
  // float instance.
  const Case cases[] = {
      {"none", nullptr, {1, 4, 4, 2}, {"NEAREST"}, "Check failed: tarq_tensor_i != nullptr "},
      {"i6", x6, {1, 4, 4, 2}, {"NEAREST"}, "Check failed: tarq_tensor_i_dims.size() <= 5 , 6 > max_dim"},
      {"o6", x, {1, 1, 1, 4, 4, 2}, {"NEAREST"}, "Check failed: tarq_tensor_o_dims.size() <= 5 , 6 != max_dim"},
      {"cubic",
       x,
       {1, 4, 4, 2},
       {"CUBIC"},
       "Check failed: mode_ == \"NEAREST\" || mode_ == \"BILINEAR\" || mode_ == \"TRILINEAR\" , mode is CUBIC"},
      {"lower case", x, {1, 4, 4, 2}, {"nearest"}, ", mode is nearest"},
      {"batch", x, {2, 4, 4, 2}, {"BILINEAR"}, "Check failed: fmap_o_.n == fmap_i_.n , 2 != 1"},
      {"channels", x, {1, 4, 4, 3}, {"NEAREST"}, "Check failed: fmap_o_.c == fmap_i_.c , 3 != 2"},
      {"depth", x5, {1, 2, 4, 4, 2}, {"BILINEAR"}, "Check failed: fmap_i_.d == 1 && fmap_o_.d == 1 , 2, 2"},
      {"out depth", x, {1, 3, 4, 4, 2}, {"NEAREST"}, "Check failed: fmap_i_.d == 1 && fmap_o_.d == 1 , 1, 3"},
      {"tri batch", x5, {2, 2, 4, 4, 2}, {"TRILINEAR"}, "Check failed: fmap_o_.n == fmap_i_.n , 2 != 1"},
      {"word size", wide, {1, 4, 4, 2}, {"NEAREST"}, "Check failed: input buffer->element_size() == 4 , 8 != 4"},
  };
  for (const Case& c : cases)
    EXPECT_FATAL(construct<Resize<float>>(g, resize_op(g, c.name, c.in, c.shape, "FLOAT32", c.flags), c.in), c.text)
        << c.name;

  // Sets the mode alone, so the constructor fails when it looks up align_corners instead of
  // assuming false.
  tarq::Op* bare = bare_op(g, "bare", x, {1, 4, 4, 2}, "FLOAT32", [](OpBuilder& b) { b.attr("mode", "NEAREST"); });
  EXPECT_FATAL(construct<Resize<float>>(g, bare, x), "Attrs doesn't contain attribute align_corners");

  // An input buffer shorter than the input map.
  tarq::Op* small = g.data("small", {1, 1, 1, 7});
  tarq::Op* y = resize_op(g, "y", x, {1, 4, 4, 2}, "FLOAT32", {"NEAREST"});
  Resize<float> kernel(g.get()->get_leaf_subgraph(y), y, {{"input", {buffer(small)}}}, buffer(y));
  EXPECT_FATAL(kernel.read(), "Check failed: input buffer->data_num() >= 8 , 7 < 8");
  // With no input bound the kernel can still be built. The missing entry then shows up in read as
  // a C++ exception and not as a fatal check, hence the different macro.
  Resize<float> unbound(g.get()->get_leaf_subgraph(y), y, {}, buffer(y));
  EXPECT_THROW(unbound.read(), std::out_of_range);
}

TEST(ResizeDeathTest, RegisteredCubicIsFatal) {
  for (const char* type : {"resize", "upsample", "upsample-fix"}) {
    KernelGraph g;
    // type is a plain character pointer, so it is compared through std::string; == on two pointers
    // would compare addresses. The fixed-point variant gets an XINT8 input and the other two get
    // floats.
    tarq::Op* x = g.data("x", {1, 1, 2, 1}, type == std::string("upsample-fix") ? "XINT8" : "FLOAT32");
    set_fix_point(x, 0);
    tarq::Op* y = g.op(type, "y")
                      .input(x)
                      .attr("mode", "CUBIC")
                      .attr("scale", std::vector<float>{2.0f, 1.0f})
                      .fix_point(0)
                      .build();
    // Building the op with CUBIC succeeds, and the mode is refused when the kernel is made.
    EXPECT_FATAL(make_kernel(y), ", mode is CUBIC") << type;
  }
}

// ---------------------------------------------------------------------------------------
// "resize-fix"

namespace {

// The defaults describe the common case of four columns, equal fix points and KVU rounding. The
// tests fill the fields by position, so a new field belongs at the end; one in the middle would
// shift the values after it.
struct FixRun {
  std::vector<int> row;
  int out_w = 4;
  int fix_i = 0;
  int fix_o = 0;
  std::string round_mode = "KVU_ROUND";
  std::string mode = "BILINEAR";
  std::string out_type = "XINT16";
};

std::vector<int> resize_fix_row(const FixRun& r) {
  KernelGraph g;
  // The input type is XINT32, so rows such as 100000 lie within its range and the limits seen in
  // the results come from the kernel.
  tarq::Op* x = g.data("x", {1, 1, static_cast<int>(r.row.size()), 1}, "XINT32");
  set_fix_point(x, r.fix_i);
  // The width scale is worked out from the wanted number of columns: 4 out of a row of 2 gives 2.
  // The height scale stays 1.
  tarq::Op* y =
      g.op("resize-fix", "y")
          .input(x)
          .attr("mode", r.mode)
          .attr("scale", std::vector<float>{static_cast<float>(r.out_w) / static_cast<float>(r.row.size()), 1.0f})
          .output_type(r.out_type)
          .fix_point(r.fix_o)
          .round_mode(r.round_mode)
          .build();
  set_words(x, r.row);
  // A helper that returns a value cannot use ASSERT_NE, which needs a void function, so the run
  // goes on after a mismatch and the failure is still reported.
  EXPECT_NE(kernel_as<ResizeBilinearFix<int>>(y), nullptr);
  run_op(y);
  return words<int>(y);
}

}  // namespace

TEST(ResizeBilinearFix, IntegerBilinearCases) {
  struct Case {
    const char* name;
    FixRun run;
    std::vector<int> expected;
  };
  // The vertical stage multiplies by weights that add up to 32768 and divides by 256, so a pixel
  // grows by a factor of 128 and 255 is the largest whole value that fits in 16 bits. That is why
  // 1000 ends at 32767 / 128, which rounds to 256. The output shift is applied later and has no
  // such limit: 10 moved up by 20 bits is 10485760, and by 40 bits it stops at the largest int.
  const Case cases[] = {
      // At lerp 0.5: left 1280, right 2560, acc 62914560, q 15.
      {"halves", {{10, 20}}, {10, 15, 20, 20}},
      // q = 10.5: STD and PY3 to even, KVU up.
      {"tie std", {{10, 11}, 4, 0, 0, "STD_ROUND"}, {10, 10, 11, 11}},
      {"tie py3", {{10, 11}, 4, 0, 0, "PY3_ROUND"}, {10, 10, 11, 11}},
      {"tie kvu", {{10, 11}, 4, 0, 0, "KVU_ROUND"}, {10, 11, 11, 11}},
      {"shift 1", {{10, 10}, 4, 0, 1}, {20, 20, 20, 20}},
      {"shift -1", {{10, 30}, 4, 1, 0}, {5, 10, 15, 15}},
      // The 16-bit stage saturates at 32767: q = 255.9921875.
      {"saturates", {{1000, 1000}}, {256, 256, 256, 256}},
      // Beyond 65535 the vertical products need 64 bits; they saturate alike.
      {"wide", {{100000, -100000}}, {256, 0, -256, -256}},
      // The int instance clamps to the 32-bit range only, not to the output type's.
      {"past type", {{10, 10}, 4, 0, 20, "KVU_ROUND", "BILINEAR", "XINT8"}, {10485760, 10485760, 10485760, 10485760}},
      {"past 32 bits", {{10, 10}, 4, 0, 40}, {2147483647, 2147483647, 2147483647, 2147483647}},
      // Every mode interpolates bilinearly.
      {"cubic", {{10, 20}, 4, 0, 0, "KVU_ROUND", "CUBIC"}, {10, 15, 20, 20}},
      {"nearest", {{10, 20}, 4, 0, 0, "KVU_ROUND", "NEAREST"}, {10, 15, 20, 20}},
  };
  for (const Case& c : cases) EXPECT_EQ(resize_fix_row(c.run), c.expected) << c.name;
}

TEST(ResizeBilinearFix, AgreesWithAnIntegerReferenceOnTwoImages) {
  std::mt19937 rng(7070);
  const int n = 2, h = 3, w = 4, c = 2, oh = 5, ow = 7;
  std::vector<int> in(static_cast<size_t>(n * h * w * c));
  // The pixels lie between -200 and 200. Times 128 that is at most 25600, so the 16-bit limit is
  // not reached and the test compares weights and rounding alone.
  for (int& v : in) v = static_cast<int>(rng() % 401) - 200;
  KernelGraph g;
  tarq::Op* x = g.data("x", {n, h, w, c}, "XINT16");
  set_fix_point(x, 2);
  set_words(x, in);
  tarq::Op* y = resize_op(g, "y", x, {n, oh, ow, c}, "XINT16", {"BILINEAR", false, true});
  // resize_op sets neither fix points nor a rounding mode, so they are added to the tensor before
  // run_direct builds the kernel.
  set_fix_point(y, 3);
  set_tensor_attr(y, "round_mode", "STD_ROUND");
  const std::vector<int> got = run_direct<ResizeBilinearFix<int>, int>(g, x, y);
  // Reference: the two integer stages, ties to even, shift 1.
  auto rne = [](double v) { return std::nearbyint(v); };
  // Returns the two neighbours and their weights in units of 1 / 32768. For 3 rows to 5 and i = 0
  // the source is -0.2: both neighbours are row 0 and the weights are 6554 and 26214, which still
  // add up to 32768.
  auto coords = [](int i, int in_size, int out_size) {
    const double s = static_cast<double>(in_size) / out_size, src = (i + 0.5) * s - 0.5;
    const int lo = std::max(static_cast<int>(std::floor(src)), 0),
              hi = std::min(static_cast<int>(std::ceil(src)), in_size - 1);
    // Taken from the floor before clamping, as lo may already have been moved to 0.
    const double l = src - std::floor(src);
    return std::tuple{lo, hi, static_cast<std::int64_t>(std::round(32768 * (1 - l))),
                      static_cast<std::int64_t>(std::round(32768 * l))};
  };
  std::vector<int> expected;
  for (int b = 0; b < n; ++b)
    for (int yy = 0; yy < oh; ++yy)
      for (int xx = 0; xx < ow; ++xx)
        for (int ch = 0; ch < c; ++ch) {
          const auto [y0, y1, wy0, wy1] = coords(yy, h, oh);
          const auto [x0, x1, wx0, wx1] = coords(xx, w, ow);
          auto at = [&](int r, int col) {
            return static_cast<std::int64_t>(in[static_cast<size_t>(((b * h + r) * w + col) * c + ch)]);
          };
          // The vertical blend comes first here, once for the left and once for the right column,
          // unlike in the float reference. Each result is rounded and limited to 16 bits before
          // the horizontal blend, so swapping the stages would change some outputs.
          const double left =
              std::clamp(rne(static_cast<double>(wy0 * at(y0, x0) + wy1 * at(y1, x0)) / 256), -32768.0, 32767.0);
          const double right =
              std::clamp(rne(static_cast<double>(wy0 * at(y0, x1) + wy1 * at(y1, x1)) / 256), -32768.0, 32767.0);
          // The two weights contribute 2^15 each and the first stage has already divided by 2^8,
          // which leaves 2^22. The output fix point is one higher than the input's, so one
          // doubling is kept and the divisor is 2^21.
          expected.push_back(static_cast<int>(rne((wx0 * left + wx1 * right) / std::pow(2.0, 21))));
        }
  EXPECT_EQ(got, expected);
}

TEST(ResizeBilinearFix, FloatInputsAreTruncated) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {1, 1, 2, 1});
  set_fix_point(x, 0);
  // The conversion cuts toward zero: 2.7 becomes 2 and -2.7 becomes -2, where a floor would give
  // -3.
  set_words<float>(x, {2.7f, -2.7f});
  // TRILINEAR on a four-dimensional map is interpolated bilinearly by this kernel, like the other
  // modes.
  tarq::Op* y = resize_op(g, "y", x, {1, 1, 4, 1}, "FLOAT32", {"TRILINEAR"});
  set_fix_point(y, 1);
  // 2 and -2; the blend at lerp 0.5 is 0; shift 1 doubles.
  EXPECT_TRUE(same_bits(run_direct<ResizeBilinearFix<float>, float>(g, x, y), std::vector<float>{4, 0, -4, -4}));
  tarq::Op* d = g.data("d", {1, 1, 2, 1}, "FLOAT64");
  set_fix_point(d, 0);
  // Blending before the truncation would give 2.7 in the second column, which rounds to 3, so the
  // expected 2 shows that the inputs are cut first.
  set_words<double>(d, {3.9, 1.5});
  tarq::Op* yd = resize_op(g, "yd", d, {1, 1, 4, 1}, "FLOAT64", {"BILINEAR"});
  set_fix_point(yd, 0);
  // 3 and 1: the blend 2, then whole numbers only.
  EXPECT_TRUE(same_bits(run_direct<ResizeBilinearFix<double>, double>(g, d, yd), std::vector<double>{3, 2, 1, 1}));
}

TEST(ResizeBilinearFixDeathTest, Checks) {
  KernelGraph g;
  // The depth is 2. This kernel refuses it even under TRILINEAR, unlike Resize; both fix points
  // are set, so they cannot be the cause of the failure.
  tarq::Op* x5 = g.data("x5", {1, 2, 2, 2, 1}, "XINT8");
  set_fix_point(x5, 0);
  tarq::Op* y5 = resize_op(g, "y5", x5, {1, 2, 4, 4, 1}, "XINT8", {"TRILINEAR"});
  set_fix_point(y5, 0);
  EXPECT_FATAL(construct<ResizeBilinearFix<int>>(g, y5, x5), "Check failed: fmap_i_.d == 1 && fmap_o_.d == 1 , 2, 2");
  // No fix point is set on this input while the output has one, so the missing attribute in the
  // message is the input's.
  tarq::Op* x = g.data("x", {1, 2, 2, 1}, "XINT8");
  tarq::Op* y = resize_op(g, "y", x, {1, 4, 4, 1}, "XINT8", {"BILINEAR"});
  set_fix_point(y, 0);
  EXPECT_FATAL(construct<ResizeBilinearFix<int>>(g, y, x), "Attrs doesn't contain attribute fix_point");
}

// ---------------------------------------------------------------------------------------
// "upsample-fix"

namespace {

// Runs a row of two pixels to four columns through the registered "upsample-fix" type, so the
// coordinates are 0, 0.5, 1 and 1.5. With qdq set, neither tensor gets a fix point and the two fix
// arguments are ignored.
std::vector<int> upsample_fix_row(const std::vector<int>& row, int fix_i, int fix_o, const std::string& round_mode,
                                  const std::string& in_type = "XINT8", const std::string& out_type = "XINT8",
                                  bool qdq = false) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {1, 1, 2, 1}, in_type);
  if (!qdq) set_fix_point(x, fix_i);
  // The builder is held in a variable because the last attribute depends on qdq: either the switch
  // or a fix point is added before build.
  OpBuilder b = g.op("upsample-fix", "y");
  b.input(x).attr("mode", "BILINEAR").attr("scale", std::vector<float>{2.0f, 1.0f}).output_type(out_type);
  b.round_mode(round_mode);
  if (qdq)
    b.attr("qdq_enabled", true);
  else
    b.fix_point(fix_o);
  tarq::Op* y = b.build();
  set_words(x, row);
  EXPECT_NE(kernel_as<ResizeFix<int>>(y), nullptr);
  run_op(y);
  return words<int>(y);
}

}  // namespace

TEST(ResizeFix, RescalesTheUnroundedValues) {
  // 0, 1.5, 3, 3 moved up one fix point: the 1.5, not the truncated 1.
  EXPECT_EQ(upsample_fix_row({0, 3}, 0, 1, "KVU_ROUND"), (std::vector<int>{0, 3, 6, 6}));
  // 2.5 ties.
  EXPECT_EQ(upsample_fix_row({2, 3}, 0, 0, "STD_ROUND"), (std::vector<int>{2, 2, 3, 3}));
  // Under STD and PY3 rounding the tie 2.5 goes to the even 2.
  EXPECT_EQ(upsample_fix_row({2, 3}, 0, 0, "PY3_ROUND"), (std::vector<int>{2, 2, 3, 3}));
  // KVU takes the same 2.5 up to 3, so among these three runs only the second column differs.
  EXPECT_EQ(upsample_fix_row({2, 3}, 0, 0, "KVU_ROUND"), (std::vector<int>{2, 3, 3, 3}));
  // The output type's range.
  EXPECT_EQ(upsample_fix_row({300, -300}, 0, 0, "KVU_ROUND", "XINT16", "XINT8"),
            (std::vector<int>{127, 0, -128, -128}));
  // "qdq_enabled": no fix point needed, rescale by 1 (1.5 rounds up under KVU).
  EXPECT_EQ(upsample_fix_row({0, 3}, 0, 0, "KVU_ROUND", "XINT8", "XINT8", true), (std::vector<int>{0, 2, 3, 3}));
}

// The float instance keeps the bilinear values for its rescale: 1, 1.5, 2, 2 at fix point 1.
TEST(ResizeFix, FloatRescalesTheBilinearValues) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {1, 1, 2, 1});
  set_fix_point(x, 0);
  set_words<float>(x, {1.0f, 2.0f});
  tarq::Op* y = resize_op(g, "y", x, {1, 1, 4, 1}, "FLOAT32", {"BILINEAR"});
  // Raising the fix point from 0 to 1 doubles the values. Had the blend been truncated first, the
  // second column would be 2 and not 3.
  set_fix_point(y, 1);
  EXPECT_TRUE(same_bits(run_direct<ResizeFix<float>, float>(g, x, y), std::vector<float>{2, 3, 4, 4}));
}

TEST(ResizeFix, FloatMultipliesAndRunsTheNearestMethod) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {1, 1, 2, 1});
  // The input fix point 2 and the output fix point 1 give a factor of 0.5. NEAREST repeats each
  // pixel twice, so 1.5 appears as two 0.75 and -3 as two -1.5, with no rounding to whole numbers.
  set_fix_point(x, 2);
  set_words<float>(x, {1.5f, -3.0f});
  tarq::Op* y = resize_op(g, "y", x, {1, 1, 4, 1}, "FLOAT32", {"NEAREST"});
  set_fix_point(y, 1);
  EXPECT_TRUE(same_bits(run_direct<ResizeFix<float>, float>(g, x, y), std::vector<float>{0.75f, 0.75f, -1.5f, -1.5f}));
}
