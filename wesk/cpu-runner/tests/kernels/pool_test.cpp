// The pooling kernels: "maxpool2d", "avgpool2d", "maxpool1d", "pool-fix" and "qlinear-pool".
// Max and average pooling against a plain loop over an explicitly padded input written here,
// in run modes 0 and 3; the geometry, the divisor rules, the fixed-point and quantized
// post-steps, and every refusal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "alg/aligned_buffer_pool.h"
#include "cpu_split.h"
#include "kernel_harness.h"
#include "layout_test_util.h"
#include "op/avg_pool.h"
#include "op/max_pool.h"
#include "op/pool1d_base.h"
#include "op/pool_fix.h"
#include "op/qlinear_pool.h"
#include "platform/os/cpu_features.h"

using namespace kernel_test;
using wesk::cpu::AvgPool;
using wesk::cpu::MaxPool;
using wesk::cpu::MaxPool1d;
using wesk::cpu::PoolFix;
using wesk::cpu::QlinearPool;

namespace {

// ---------------------------------------------------------------------------------------
// One pooling op

struct PoolSetup {
  // Shapes list height before width, while `kernel` and `stride` below list width before height,
  // so a 2-D setup mixes both orders and a non-square case must be written with care.
  std::vector<int> input;   // n, h, w, c (1-D: n, l, c)
  std::vector<int> output;  // the output shape
  std::vector<int> kernel = {2, 2};
  std::vector<int> stride = {2, 2};
  // When absent, build_pool leaves the attribute unset instead of writing zeros, so the kernel's
  // own reading of a missing "pad" is what runs.
  std::optional<std::vector<int>> pad;  // left, right, top, bottom (1-D: left, right)
  std::string pad_mode = "FLOOR";
  bool global = false;
  std::string type = "FLOAT32";
  std::string output_type;  // empty: `type`
  // Called last in build_pool, after the common attributes are set. Tests use it for attributes of
  // one pooling family, such as the count flags, the fix points or the requantization constants.
  std::function<void(OpBuilder&)> extra;
};

// The two ends of one pooling graph: `x` takes the input words and `y` is the op the kernel is
// built for. Both come from the KernelGraph passed to build_pool, so keep that graph in scope
// while using them.
struct PoolOps {
  tarq::Op* x = nullptr;
  tarq::Op* y = nullptr;
};

// Builds the data op and the pooling op but does not pick a kernel. The caller picks it through
// the template argument of pool_kernel or run_kernel, so one graph can serve max and average
// pooling in turn.
PoolOps build_pool(KernelGraph& g, const PoolSetup& s) {
  PoolOps ops;
  ops.x = g.data("x", s.input, s.type);
  ops.y = bare_op(g, "y", ops.x, s.output, s.output_type.empty() ? s.type : s.output_type, [&](OpBuilder& b) {
    b.attr("kernel", s.kernel).attr("stride", s.stride).attr("pad_mode", s.pad_mode);
    if (s.pad) b.attr("pad", *s.pad);
    if (s.global) b.attr("global", true);
    if (s.extra) s.extra(b);
  });
  return ops;
}

// Kernel K built directly on the op (not kept by the op-instance cache).
template <typename K>
std::unique_ptr<K> pool_kernel(KernelGraph& g, const PoolOps& ops) {
  // The input is bound under the name "input" and the output buffer belongs to the same op the
  // kernel reads its attributes from. Constructing the kernel already runs the geometry checks
  // that the refusal tests provoke.
  return std::make_unique<K>(g.get()->get_leaf_subgraph(ops.y), ops.y, wesk::cpu::CPUInputs{{"input", {buffer(ops.x)}}},
                             buffer(ops.y));
}

// Runs kernel K once (the run pass) on `values` and returns the output words.
template <typename K, typename T>
std::vector<T> run_kernel(KernelGraph& g, const PoolOps& ops, const std::vector<T>& values, int run_mode = 3) {
  // The input words go in before the kernel is built and visited. The kernel is a temporary that
  // lives to the end of the visit, so each call starts from a new one and the result is read back
  // from the op's buffer afterwards.
  set_words(ops.x, values);
  visit(pool_kernel<K>(g, ops).get(), run_mode);
  return words<T>(ops.y);
}

// Builds a graph and a kernel and runs no pass. It serves refusals raised by the constructor; a
// refusal from a later pass needs visit() or a direct call to the step, as in
// ParameterPassChecksTheOutputShape.
template <typename K>
void construct_pool(const PoolSetup& s) {
  KernelGraph g;
  const PoolOps ops = build_pool(g, s);
  construct<K>(g, ops.y, ops.x);
}

// ---------------------------------------------------------------------------------------
// The plain loop: the input copied into a padded map filled with the pad value, every
// window position inside the padded map visited in row, then column order.

struct RefGeometry {
  // Filled by position throughout the tests, in the order n, h, w, c, kh, kw, sh, sw, pt, pb, pl,
  // pr, oh, ow. Height comes before width here, the reverse of the op attributes, so reordering
  // these fields would silently change every initializer.
  int n, h, w, c;        // input
  int kh, kw, sh, sw;    // window and stride
  int pt, pb, pl, pr;    // pads
  int oh, ow;            // output
};

// Computes the expected words for max (`max` true) or average pooling. The comparisons are bit for
// bit, so the order of the additions and the form of the division are part of the reference, not a
// detail of style.
template <typename T>
std::vector<T> ref_pool(const std::vector<T>& in, const RefGeometry& r, bool max, bool include_pad = true,
                        bool include_invalid = true) {
  const int PH = r.h + r.pt + r.pb, PW = r.w + r.pl + r.pr;
  // The maximum starts from, and pads with, the lowest finite value, not minus infinity. A pad
  // therefore beats no finite input, but a window holding nothing but minus infinity or NaN yields
  // lowest(). For the average a pad adds 0.
  const T pad_value = max ? std::numeric_limits<T>::lowest() : T(0);
  std::vector<T> padded(static_cast<size_t>(r.n) * PH * PW * r.c, pad_value);
  // Input pixel (y, x) lands at (y + pt, x + pl) of the padded map. From here on window positions
  // need no pad arithmetic, except in the divisor.
  for (int n = 0; n < r.n; ++n)
    for (int y = 0; y < r.h; ++y)
      for (int x = 0; x < r.w; ++x)
        for (int c = 0; c < r.c; ++c)
          padded[((static_cast<size_t>(n) * PH + y + r.pt) * PW + x + r.pl) * r.c + c] =
              in[((static_cast<size_t>(n) * r.h + y) * r.w + x) * r.c + c];
  // The divisor of one axis, as the count flags define it.
  auto count = [&](int x0, int K, int L, int R, int size) -> int {
    // x0 is the window start in padded coordinates, where the input covers L to L + size - 1. One
    // side is trimmed at most: with size 2, K 5 and L 2, the start 0 gives 5 - 2 = 3 and the start
    // 1 gives 5 - 1 = 4, although both windows hold two inputs. This rule is tested first, so
    // include_invalid has no effect once include_pad is false.
    if (!include_pad) return x0 < L ? K - (L - x0) : (x0 + K > size + L ? size + L - x0 : K);
    // Pads still count here, but positions past the end of the padded map do not. The result drops
    // to 0 or below when the window starts at or after that end, which the division further down
    // has to catch.
    if (!include_invalid) return std::min(K, size + L + R - x0);
    return K;
  };
  std::vector<T> out(static_cast<size_t>(r.n) * r.oh * r.ow * r.c);
  for (int n = 0; n < r.n; ++n)
    for (int oy = 0; oy < r.oh; ++oy)
      for (int ox = 0; ox < r.ow; ++ox)
        for (int c = 0; c < r.c; ++c) {
          T acc = max ? std::numeric_limits<T>::lowest() : T(0);
          for (int ky = 0; ky < r.kh; ++ky)
            for (int kx = 0; kx < r.kw; ++kx) {
              const int y = oy * r.sh + ky, x = ox * r.sw + kx;
              // In CEIL mode the last window can reach past the padded map. Those positions hold
              // nothing, so they are skipped; without this test the index would run into the next
              // row or past the buffer.
              if (y >= PH || x >= PW) continue;
              const T v = padded[((static_cast<size_t>(n) * PH + y) * PW + x) * r.c + c];
              if (max) {
                // The strict comparison is false for NaN, so a NaN never replaces the running
                // value. It is also false between -0 and +0, so the zero met first stays.
                if (v > acc) acc = v;
              } else {
                // Values are added in row, then column order. Floating-point addition is not
                // associative, so another order could change the last bit and fail the bitwise
                // comparison.
                acc = acc + v;
              }
            }
          if (!max) {
            const int cw = count(ox * r.sw, r.kw, r.pl, r.pr, r.w), rh = count(oy * r.sh, r.kh, r.pt, r.pb, r.h);
            // The factor is (1 / width count) / height count in double, applied to the sum and
            // then narrowed to T. Dividing by the product of the counts could round differently. A
            // count of 0 or less means there is nothing to average and gives +0 instead of NaN or
            // -0.
            acc = cw > 0 && rh > 0 ? static_cast<T>(static_cast<double>(acc) * ((1.0 / cw) / rh)) : T(0);
          }
          out[((static_cast<size_t>(n) * r.oh + oy) * r.ow + ox) * r.c + c] = acc;
        }
  return out;
}

// The output extent and pads of one axis as each pad mode gives them.
struct Axis {
  // `before` and `after` are the pads finally in force (left and right, or top and bottom), which
  // in SAME and VALID mode can differ from the ones passed in.
  int out, before, after;
};
Axis ref_axis(const std::string& mode, int in, int k, int s, int before, int after) {
  const int padded = in + before + after;
  // For extent 7, window 3, stride 2 and no pads this gives (7 - 3) / 2 + 1 = 3.
  if (mode == "FLOOR") return {(padded - k) / s + 1, before, after};
  // Rounds the last step up: extent 6, window 3, stride 2 gives (6 - 3 + 1) / 2 + 1 = 3, where
  // FLOOR gives 2. The third window starts at 4 and overhangs the map by one position.
  if (mode == "CEIL") return {(padded - k + s - 1) / s + 1, before, after};
  // Counts the windows that fit wholly in the input and reports zero pads, whatever was passed in;
  // extent 7, window 2, stride 2 gives (7 - 2 + 1 + 1) / 2 = 3.
  if (mode == "VALID") return {(in - k + 1 + s - 1) / s, 0, 0};
  const int out = (in + s - 1) / s;  // SAME
  // The pad needed in total so that `out` windows cover the input. Taking the larger of window and
  // stride keeps it from going negative when the stride skips positions: extent 4, window 1,
  // stride 2 gives 2 + 2 - 4 = 0, where the window alone would give -1.
  const int total = s * (out - 1) + std::max(k, s) - in;
  const int extra = total - before - after;
  // What the given pads leave uncovered is split in two, the odd unit going to the end: extent 5,
  // window 2, stride 2 needs 1 and gets 0 before, 1 after. With extent 6, window 3, stride 1 and
  // pads 1 and 0, the need is 2, so both sides end at 1.
  const int b = extra >= 0 ? before + extra / 2 : before;
  return {out, b, total - b};
}

// One row of the comparison tables. `input` is n, h, w, c and the output shape is not listed,
// because ref_axis derives it from the other fields.
struct Case2d {
  std::vector<int> input;
  std::vector<int> kernel;  // w, h
  std::vector<int> stride;  // w, h
  std::vector<int> pad;     // l, r, t, b
  std::string mode;
};

// The seed makes a run repeatable with a given standard library. How uniform_real_distribution
// maps the generator's output is left to the implementation, so compute expected results from
// these values and do not write them out as literals.
template <typename T>
std::vector<T> random_values(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> dist(-4.0, 4.0);
  std::vector<T> v(n);
  for (T& x : v) x = static_cast<T>(dist(rng));
  return v;
}

// Any type but float is reported as FLOAT64, so use it with float and double alone.
template <typename T>
const char* type_of() {
  return std::is_same_v<T, float> ? "FLOAT32" : "FLOAT64";
}

// Runs each case through MaxPool and AvgPool of type T and compares with ref_pool. The kernel gets
// the raw attributes and must work out output extent and pads by itself, while the reference gets
// them resolved by ref_axis.
template <typename T>
void check_against_reference(const std::vector<Case2d>& cases) {
  unsigned seed = 1;
  for (const Case2d& k : cases) {
    // Width is index 2 of the input but index 0 of window and stride, and its pads are entries 0
    // and 1. The height line below takes 1, 1, 1 and pads 2 and 3.
    const Axis ax = ref_axis(k.mode, k.input[2], k.kernel[0], k.stride[0], k.pad[0], k.pad[1]);
    const Axis ay = ref_axis(k.mode, k.input[1], k.kernel[1], k.stride[1], k.pad[2], k.pad[3]);
    const RefGeometry r{k.input[0], k.input[1], k.input[2], k.input[3], k.kernel[1], k.kernel[0], k.stride[1],
                        k.stride[0], ay.before, ay.after, ax.before, ax.after, ay.out, ax.out};
    const std::vector<T> in = random_values<T>(static_cast<size_t>(r.n) * r.h * r.w * r.c, seed++);
    // The maximum has no divisor, so it runs once. The average runs three times: flags 0 counts
    // every position, 1 leaves the pad out, 2 leaves out the positions past the padded map.
    for (bool max : {true, false})
      for (int flags = 0; flags < (max ? 1 : 3); ++flags) {
        const bool include_pad = flags != 1, include_invalid = flags != 2;
        PoolSetup s;
        s.input = k.input;
        s.output = {r.n, r.oh, r.ow, r.c};
        s.kernel = k.kernel;
        s.stride = k.stride;
        // The pads as the case states them, not the ones in `r`. In SAME mode this makes the
        // kernel derive the missing part itself.
        s.pad = k.pad;
        s.pad_mode = k.mode;
        s.type = type_of<T>();
        s.extra = [&](OpBuilder& b) {
          b.attr("count_include_pad", include_pad).attr("count_include_invalid", include_invalid);
        };
        const std::vector<T> expected = ref_pool(in, r, max, include_pad, include_invalid);
        for (int mode : {0, 3}) {
          // A new graph for each run mode, so the second run cannot pass on output words left by
          // the first.
          KernelGraph g;
          const PoolOps ops = build_pool(g, s);
          const std::vector<T> got = max ? run_kernel<MaxPool<T>>(g, ops, in, mode)
                                         : run_kernel<AvgPool<T>>(g, ops, in, mode);
          EXPECT_TRUE(same_bits(got, expected))
              << k.mode << (max ? " max" : " avg") << " flags " << flags << " mode " << mode << " input "
              << k.input[1] << "x" << k.input[2] << " kernel " << k.kernel[1] << "x" << k.kernel[0];
        }
      }
  }
}

// Among the rows: SAME with stride above window (1 against 2), SAME with an odd pad on one axis
// alone (height 8 needs 0, width 7 needs 1), SAME topping up pads that are partly given, CEIL with
// an overhanging last window, and channel counts such as 17 and 40 that are not just small powers
// of two.
const std::vector<Case2d> kCases2d = {
    {{1, 7, 7, 3}, {3, 3}, {2, 2}, {0, 0, 0, 0}, "FLOOR"},
    {{2, 6, 5, 2}, {3, 2}, {2, 1}, {1, 0, 2, 0}, "FLOOR"},
    {{1, 6, 6, 4}, {3, 3}, {2, 2}, {0, 0, 0, 0}, "CEIL"},
    {{1, 5, 7, 3}, {2, 3}, {3, 2}, {1, 1, 1, 1}, "CEIL"},
    {{1, 5, 5, 2}, {3, 3}, {2, 2}, {0, 0, 0, 0}, "SAME"},
    {{2, 8, 7, 5}, {2, 2}, {2, 2}, {0, 0, 0, 0}, "SAME"},
    {{1, 4, 4, 3}, {1, 1}, {2, 2}, {0, 0, 0, 0}, "SAME"},
    {{1, 6, 6, 2}, {3, 3}, {1, 1}, {1, 0, 1, 0}, "SAME"},
    {{1, 7, 6, 3}, {3, 2}, {2, 2}, {0, 0, 0, 0}, "VALID"},
    {{1, 3, 3, 1}, {3, 3}, {1, 1}, {1, 1, 1, 1}, "FLOOR"},
    {{1, 2, 9, 17}, {5, 1}, {1, 1}, {2, 2, 0, 0}, "FLOOR"},
    // One window over the whole map, the channels several vectors long.
    {{1, 4, 5, 40}, {5, 4}, {1, 1}, {0, 0, 0, 0}, "VALID"},
};

TEST(Pool2d, MaxAndAverageFloatAgreeWithThePlainLoop) { check_against_reference<float>(kCases2d); }
TEST(Pool2d, MaxAndAverageDoubleAgreeWithThePlainLoop) { check_against_reference<double>(kCases2d); }

// The float maximum runs over channel vectors: channel counts below, at and across the
// widths of every path the processor has, under every cap, windows cut by the ceiling mode,
// NaNs (which never win), zeros of both signs (the first one stays) and infinities, bit for
// bit as the plain loop.
TEST(Pool2d, FloatMaxOverChannelVectorsUnderEveryCap) {
  // The channel count 0 is filled in by the loop below. With CEIL, 7 x 9 under a 2 x 2 window of
  // stride 2 gives 4 x 5 outputs, the last row and the last column each cut to half a window.
  const Case2d shapes[] = {{{1, 7, 9, 0}, {2, 2}, {2, 2}, {0, 0, 0, 0}, "CEIL"},
                           {{2, 5, 6, 0}, {3, 3}, {2, 2}, {1, 1, 1, 1}, "FLOOR"}};
  unsigned seed = 40;
  for (const Case2d& shape : shapes)
    for (int channels : {1, 3, 4, 5, 8, 15, 16, 17, 31, 33}) {
      Case2d k = shape;
      k.input[3] = channels;
      const Axis ax = ref_axis(k.mode, k.input[2], k.kernel[0], k.stride[0], k.pad[0], k.pad[1]);
      const Axis ay = ref_axis(k.mode, k.input[1], k.kernel[1], k.stride[1], k.pad[2], k.pad[3]);
      const RefGeometry r{k.input[0], k.input[1], k.input[2], channels, k.kernel[1], k.kernel[0], k.stride[1],
                          k.stride[0], ay.before, ay.after, ax.before, ax.after, ay.out, ax.out};
      std::vector<float> in = random_values<float>(static_cast<size_t>(r.n) * r.h * r.w * channels, ++seed);
      const float specials[] = {limits::kNaNf, -0.0f, 0.0f, limits::kInff, -limits::kInff};
      // Every seventh value becomes one of the five specials in turn. None of the channel counts
      // is a multiple of 7, so the specials move from channel to channel, and so through the lanes
      // of a vector, instead of staying in one.
      for (size_t i = 0; i < in.size(); i += 7) in[i] = specials[(i / 7) % 5];
      PoolSetup s;
      s.input = k.input;
      s.output = {r.n, r.oh, r.ow, channels};
      s.kernel = k.kernel;
      s.stride = k.stride;
      s.pad = k.pad;
      s.pad_mode = k.mode;
      // Computed once for each shape and channel count. Each cap and run mode is held to the same
      // words, so the vector paths must agree with one another as well as with the plain loop.
      const std::vector<float> expected = ref_pool(in, r, true);
      for (platform::os::CpuCap cap : platform::os::available_cpu_caps()) {
        // Declared before the graph, so the kernel is both built and run while the cap is in
        // force, whichever of the two steps picks the code path.
        platform::os::ScopedCpuCap scoped(cap);
        for (int mode : {0, 3}) {
          KernelGraph g;
          const PoolOps ops = build_pool(g, s);
          EXPECT_TRUE(same_bits(run_kernel<MaxPool<float>>(g, ops, in, mode), expected))
              << k.mode << " " << k.input[1] << "x" << k.input[2] << ", " << channels << " channels, cap "
              << platform::os::cpu_cap_name(cap) << ", run mode " << mode;
        }
      }
    }
}

TEST(Pool2d, GlobalPoolingTakesTheWholeMappedInput) {
  struct Case {
    std::vector<int> input, output;
    int window_h, window_w;
  };
  // NHWC and a 5-D map of depth 1 alike; "kernel", "stride" and "pad" are not read.
  for (const Case& k : {Case{{1, 7, 5, 8}, {1, 1, 1, 8}, 7, 5}, Case{{2, 1, 4, 4, 3}, {2, 1, 1, 1, 3}, 4, 4}}) {
    KernelGraph g;
    PoolSetup s;
    s.input = k.input;
    s.output = k.output;
    s.global = true;
    // Values that would show if they were read: a window with one entry is refused for a 2-D pool
    // that is not global, and pads of 9 would make padded() true.
    s.kernel = {1};
    s.pad = std::vector<int>{9, 9, 9, 9};
    const PoolOps ops = build_pool(g, s);
    int count = 1;
    for (int d : k.input) count *= d;
    const std::vector<float> in = random_values<float>(static_cast<size_t>(count), 9);
    // This kernel is kept for its geometry; run_kernel builds its own further down.
    const auto avg = pool_kernel<AvgPool<float>>(g, ops);
    EXPECT_EQ(avg->geometry().kernel.h, k.window_h);
    EXPECT_EQ(avg->geometry().kernel.w, k.window_w);
    EXPECT_EQ(avg->geometry().stride.h, 1);
    EXPECT_FALSE(avg->geometry().padded());
    const int n = k.input[0], c = k.input.back();
    // The window equals the map, so there is one output position. The 5-D case uses the same NHWC
    // reference, since a depth of 1 does not change the order of the words.
    const RefGeometry r{n, k.window_h, k.window_w, c, k.window_h, k.window_w, 1, 1, 0, 0, 0, 0, 1, 1};
    EXPECT_TRUE(same_bits(run_kernel<AvgPool<float>>(g, ops, in), ref_pool(in, r, false)));
    EXPECT_TRUE(same_bits(run_kernel<MaxPool<float>>(g, ops, in), ref_pool(in, r, true)));
  }
}

TEST(Pool2d, GeometryReadsWidthBeforeHeight) {
  KernelGraph g;
  PoolSetup s;
  s.input = {1, 6, 7, 1};
  s.output = {1, 3, 3, 1};
  s.kernel = {3, 2};
  s.stride = {2, 1};
  s.pad = std::vector<int>{1, 0, 2, 0};
  const PoolOps ops = build_pool(g, s);
  const auto k = pool_kernel<MaxPool<float>>(g, ops);
  const auto& geo = k->geometry();
  EXPECT_EQ(geo.kernel.h, 2);
  EXPECT_EQ(geo.kernel.w, 3);
  EXPECT_EQ(geo.stride.h, 1);
  EXPECT_EQ(geo.stride.w, 2);
  EXPECT_EQ(geo.pad.l, 1);
  EXPECT_EQ(geo.pad.t, 2);
  // The input map of the geometry includes the pads: 6 rows plus 2 on top make 8, and 7 columns
  // plus 1 on the left make 8.
  EXPECT_EQ(geo.fmap_i.h, 8);
  EXPECT_EQ(geo.fmap_i.w, 8);
}

TEST(Pool2d, SamePadsAndWorkloadAndTaskSplit) {
  struct Case {
    int in, k, s, out, l, r;
  };
  // By the SAME rule the three rows need 4 + 2 - 5 = 1, 2 + 2 - 4 = 0 and 4 + 3 - 5 = 2 pads in
  // total. The odd one goes to the right; the pair is split evenly.
  for (const Case& c : {Case{5, 2, 2, 3, 0, 1}, Case{4, 1, 2, 2, 0, 0}, Case{5, 3, 2, 3, 1, 1}}) {
    KernelGraph g;
    PoolSetup s;
    s.input = {1, 1, c.in, 1};
    s.output = {1, 1, c.out, 1};
    s.kernel = {c.k, 1};
    s.stride = {c.s, 1};
    s.pad_mode = "SAME";
    const PoolOps ops = build_pool(g, s);
    const auto k = pool_kernel<MaxPool<float>>(g, ops);
    EXPECT_EQ(k->geometry().pad.l, c.l) << c.in << " " << c.k;
    EXPECT_EQ(k->geometry().pad.r, c.r) << c.in << " " << c.k;
  }
  // 2 x 4 x 4 x 16 output, 3 x 3 window: 3 * 3 * 16 * 4 * 4, the batch not counted.
  KernelGraph g;
  PoolSetup s;
  s.input = {2, 6, 6, 16};
  s.output = {2, 4, 4, 16};
  s.kernel = {3, 3};
  s.stride = {1, 1};
  const PoolOps ops = build_pool(g, s);
  const auto k = pool_kernel<MaxPool<float>>(g, ops);
  EXPECT_EQ(k->get_workload(), 2304);
  // Nine outputs: two tasks (the logarithm of four threads) of five.
  KernelGraph g9;
  PoolSetup s9;
  s9.input = {1, 3, 3, 1};
  s9.output = {1, 3, 3, 1};
  s9.kernel = {1, 1};
  s9.stride = {1, 1};
  const PoolOps ops9 = build_pool(g9, s9);
  const auto k9 = pool_kernel<MaxPool<float>>(g9, ops9);
  EXPECT_EQ(k9->geometry().task_num, 2);
  // Five is nine over two rounded up, which leaves four outputs for the second task. Both figures
  // depend on the thread count, so this check holds for a run with four threads.
  EXPECT_EQ(k9->geometry().task_chunk, 5);
}

TEST(Pool2d, MaxIgnoresNaNsAndThePad) {
  const float lowest = std::numeric_limits<float>::lowest();
  KernelGraph g;
  PoolSetup s;
  s.input = {1, 2, 4, 1};
  s.output = {1, 1, 2, 1};
  const PoolOps ops = build_pool(g, s);
  // Rows {1, 3 | NaN, NaN} and {2, -5 | NaN, NaN}: 3, and the all-NaN window the lowest value.
  const float nan = limits::kNaNf;
  // The words are row-major, so the first window takes entries 0, 1, 4 and 5 of this list and the
  // second takes 2, 3, 6 and 7.
  EXPECT_TRUE(same_bits(run_kernel<MaxPool<float>>(g, ops, std::vector<float>{1, 3, nan, nan, 2, -5, nan, nan}),
                        std::vector<float>{3.0f, lowest}));
  // One NaN among the values: the maximum of the others.
  KernelGraph g1;
  const PoolOps ops1 = build_pool(g1, s);
  // The second window holds minus infinity alone and still gives the lowest finite value, because
  // the running maximum starts there and minus infinity is not greater.
  EXPECT_TRUE(same_bits(run_kernel<MaxPool<float>>(g1, ops1, std::vector<float>{nan, -3, -limits::kInff, -limits::kInff,
                                                                                -7, -2, -limits::kInff, -limits::kInff}),
                        std::vector<float>{-2.0f, lowest}));
  // int: a window of the lowest value keeps it.
  KernelGraph gi;
  PoolSetup si = s;
  si.type = "INT32";
  const PoolOps opsi = build_pool(gi, si);
  EXPECT_EQ(run_kernel<MaxPool<int>>(gi, opsi, std::vector<int>(8, limits::kMin32)),
            (std::vector<int>{limits::kMin32, limits::kMin32}));
  // Pad 1 all round with negative inputs: the border outputs come from input positions only.
  KernelGraph gp;
  PoolSetup sp;
  sp.input = {1, 2, 2, 1};
  sp.output = {1, 2, 2, 1};
  sp.kernel = {2, 2};
  sp.stride = {1, 1};
  // One column on the left and one row on top. The windows then hold {-4}, {-4, -3}, {-4, -2} and
  // all four inputs, so the maxima are -4, -3, -2 and -2; a pad of zeros would have won the first
  // three.
  sp.pad = std::vector<int>{1, 0, 1, 0};
  const PoolOps opsp = build_pool(gp, sp);
  EXPECT_TRUE(same_bits(run_kernel<MaxPool<float>>(gp, opsp, std::vector<float>{-4, -3, -2, -9}),
                        std::vector<float>{-4, -3, -2, -2}));
}

TEST(Pool2d, AverageDivisorRules) {
  // Ones, 3 x 3, stride 1, pad 1: 4/9 in the corners, 6/9 at the edges, 1 in the middle;
  // padded positions left out: 1 everywhere.
  for (bool include_pad : {true, false}) {
    KernelGraph g;
    PoolSetup s;
    s.input = {1, 3, 3, 1};
    s.output = {1, 3, 3, 1};
    s.kernel = {3, 3};
    s.stride = {1, 1};
    s.pad = std::vector<int>{1, 1, 1, 1};
    s.extra = [&](OpBuilder& b) { b.attr("count_include_pad", include_pad); };
    const PoolOps ops = build_pool(g, s);
    const std::vector<float> got = run_kernel<AvgPool<float>>(g, ops, std::vector<float>(9, 1.0f));
    // Written with the same double expression as the kernel's factor and narrowed once at the end.
    // 4.0f / 9 could differ in the last bit, and the comparison is bitwise.
    const float corner = include_pad ? static_cast<float>(4.0 * ((1.0 / 3) / 3)) : 1.0f;
    const float edge = include_pad ? static_cast<float>(6.0 * ((1.0 / 3) / 3)) : 1.0f;
    EXPECT_TRUE(same_bits(got, std::vector<float>{corner, edge, corner, edge, 1.0f, edge, corner, edge, corner}));
  }
  // Width 4, window 3, stride 2, CEIL: the second window overhangs by one column; its count
  // is 3, 2 without the invalid column, 2 without the pad.
  struct Flags {
    bool pad, invalid;
    float second;
  };
  // The second window starts at column 2 and holds two ones, so it gives 2 / 3 over three
  // positions and 2 / 2 over two. The last row equals the third: with the pad left out, the flag
  // for invalid positions changes nothing.
  for (const Flags& f : {Flags{true, true, 2.0f / 3.0f}, Flags{true, false, 1.0f}, Flags{false, true, 1.0f},
                         Flags{false, false, 1.0f}}) {
    KernelGraph g;
    PoolSetup s;
    s.input = {1, 1, 4, 1};
    s.output = {1, 1, 2, 1};
    s.kernel = {3, 1};
    s.stride = {2, 1};
    s.pad_mode = "CEIL";
    s.type = "FLOAT64";
    s.extra = [&](OpBuilder& b) { b.attr("count_include_pad", f.pad).attr("count_include_invalid", f.invalid); };
    const PoolOps ops = build_pool(g, s);
    const std::vector<double> got = run_kernel<AvgPool<double>>(g, ops, std::vector<double>(4, 1.0));
    EXPECT_EQ(got[0], 1.0);
    // The expected value is a float constant, so the double result is narrowed first; 2.0f / 3.0f
    // and 2.0 / 3.0 are not equal as doubles.
    EXPECT_EQ(static_cast<float>(got[1]), f.second) << f.pad << f.invalid;
  }
  // Width 2, window 5, pad 2 each side, padded positions left out: counts 3 and 4 (one side
  // trimmed only).
  {
    KernelGraph g;
    PoolSetup s;
    s.input = {1, 1, 2, 1};
    s.output = {1, 1, 2, 1};
    s.kernel = {5, 1};
    s.stride = {1, 1};
    s.pad = std::vector<int>{2, 2, 0, 0};
    s.type = "FLOAT64";
    s.extra = [](OpBuilder& b) { b.attr("count_include_pad", false); };
    const PoolOps ops = build_pool(g, s);
    const std::vector<double> got = run_kernel<AvgPool<double>>(g, ops, std::vector<double>{3.0, 9.0});
    // Both windows contain both inputs, at padded positions 2 and 3, so each sum is 12 and just
    // the divisor differs.
    EXPECT_EQ(got, (std::vector<double>{12.0 * (1.0 / 3), 12.0 * (1.0 / 4)}));
  }
  // A window wholly in the pad with padded positions left out counts 0 and gives 0.
  {
    KernelGraph g;
    PoolSetup s;
    s.input = {1, 1, 1, 2};
    s.output = {1, 1, 2, 2};
    s.kernel = {2, 1};
    s.stride = {1, 1};
    // The padded row is two pads and then the input. The first window covers the pads: 2 - (2 - 0)
    // = 0. The second covers one pad and the input: 2 - (2 - 1) = 1, so the input comes through
    // unchanged.
    s.pad = std::vector<int>{2, 0, 0, 0};
    s.extra = [](OpBuilder& b) { b.attr("count_include_pad", false); };
    const PoolOps ops = build_pool(g, s);
    EXPECT_TRUE(same_bits(run_kernel<AvgPool<float>>(g, ops, std::vector<float>{5.0f, -6.0f}),
                          std::vector<float>{0.0f, 0.0f, 5.0f, -6.0f}));
  }
}

TEST(Pool2d, AverageOfAWindowWhollyPastThePaddedMapIsPlusZero) {
  // 3 x 7, window 1, strides 3 (h) and 4 (w), CEIL: the last row of windows starts at row 3
  // (count 0 when invalid positions do not count), the last column at column 8 (count -1).
  // Whatever the flags, those windows hold nothing and give +0, not NaN or -0.
  struct Flags {
    // Leaving the attribute out exercises the kernel's default, which a bool could not express.
    std::optional<bool> pad;  // absent: the attribute is not set
    bool invalid;
  };
  std::vector<float> in(3 * 7 * 2);
  // Distinct non-zero values, so an output taken from the wrong pixel shows up, and a zero in the
  // result can come from an empty window alone.
  for (size_t i = 0; i < in.size(); ++i) in[i] = -1.5f - static_cast<float>(i);
  std::vector<float> expected(2 * 3 * 2, 0.0f);
  for (int oy = 0; oy < 2; ++oy)
    for (int ox = 0; ox < 3; ++ox)
      for (int c = 0; c < 2; ++c)
        if (3 * oy < 3 && 4 * ox < 7) expected[(oy * 3 + ox) * 2 + c] = in[((3 * oy) * 7 + 4 * ox) * 2 + c];
  for (const Flags& f : {Flags{std::nullopt, false}, Flags{true, false}, Flags{false, false}, Flags{false, true},
                         Flags{true, true}})
    for (const char* type : {"FLOAT32", "FLOAT64"})
      for (int mode : {0, 3}) {
        KernelGraph g;
        PoolSetup s;
        s.input = {1, 3, 7, 2};
        s.output = {1, 2, 3, 2};
        s.kernel = {1, 1};
        s.stride = {4, 3};
        s.pad_mode = "CEIL";
        s.type = type;
        s.extra = [&](OpBuilder& b) {
          if (f.pad) b.attr("count_include_pad", *f.pad);
          b.attr("count_include_invalid", f.invalid);
        };
        const PoolOps ops = build_pool(g, s);
        const std::string what = std::string(type) + " pad " + (f.pad ? (*f.pad ? "1" : "0") : "absent") +
                                 " invalid " + (f.invalid ? "1" : "0") + " mode " + std::to_string(mode);
        if (std::string(type) == "FLOAT32") {
          EXPECT_TRUE(same_bits(run_kernel<AvgPool<float>>(g, ops, in, mode), expected)) << what;
        } else {
          // Every float converts to double exactly, so the same expectations serve both types bit
          // for bit.
          const std::vector<double> in_d(in.begin(), in.end()), expected_d(expected.begin(), expected.end());
          EXPECT_TRUE(same_bits(run_kernel<AvgPool<double>>(g, ops, in_d, mode), expected_d)) << what;
        }
      }
}

TEST(Pool2d, RunModesAgreeAndThePaddedBlockIsReused) {
  KernelGraph g;
  PoolSetup s;
  s.input = {2, 9, 9, 7};
  s.output = {2, 5, 5, 7};
  s.kernel = {3, 3};
  s.stride = {2, 2};
  s.pad_mode = "SAME";
  const PoolOps ops = build_pool(g, s);
  const std::vector<float> in = random_values<float>(2 * 9 * 9 * 7, 5);
  set_words(ops.x, in);
  const auto kernel = pool_kernel<AvgPool<float>>(g, ops);
  // Extent 9, window 3, stride 2 needs 8 + 3 - 9 = 2 pads on each axis. If the geometry were not
  // padded, the loop at the end of the test would not exercise the padded block, so the test stops
  // here.
  ASSERT_TRUE(kernel->geometry().padded());
  visit(kernel.get(), 0);
  const std::vector<float> serial = words<float>(ops.y);
  // The same kernel object is visited a second time, so this also shows that state left from the
  // first visit does not disturb the next one.
  visit(kernel.get(), 3);
  EXPECT_TRUE(same_bits(words<float>(ops.y), serial));
  wesk::cpu::AlignedBufferPool& pool = wesk::cpu::AlignedBufferPool::instance();
  // Read after two full visits, so a block the kernel holds on to is already in the count.
  // Equality after a thousand more reads means that no read adds a block without giving one back.
  const std::uint64_t outstanding = pool.outstanding();
  for (int run = 0; run < 1000; ++run) kernel->read();
  EXPECT_EQ(pool.outstanding(), outstanding);
}

TEST(Pool2d, PixelsGoToTheTaskHoldingTheirFirstChannel) {
  // (1, 5, 2): ten elements in chunks of 5; pixel 2 starts at 4, so task 0 owns it.
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges(2);
  // The callback may run on several threads at once and writes shared data, so the whole body is
  // under the lock.
  std::mutex m;
  int task = 0;
  wesk::cpu::run_pixel_tasks(5, 2, wesk::cpu::log_task_num(), [&](std::int64_t b, std::int64_t e) {
    std::lock_guard<std::mutex> lock(m);
    // The slot is picked by the range's start because the tasks may finish in either order. A
    // third range would overwrite slot 1, which is why the number of calls is checked as well.
    ranges[b == 0 ? 0 : 1] = {b, e};
    ++task;
  });
  EXPECT_EQ(task, 2);
  EXPECT_EQ(ranges[0], (std::pair<std::int64_t, std::int64_t>{0, 3}));
  // The second task holds elements 5 to 9. Element 5 is the second channel of pixel 2, whose first
  // channel belongs to task 0, so this task starts at pixel 3. Each pixel is thus written by one
  // task alone.
  EXPECT_EQ(ranges[1], (std::pair<std::int64_t, std::int64_t>{3, 5}));
}

TEST(Pool2d, RegisteredFactoriesFollowTheOutputType) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {1, 4, 4, 2}, "FLOAT32");
  // Goes through the op name and the registered factory, unlike the tests that construct the
  // kernel directly. No output shape is set here; the 2 x 2 extent is stated in the reference
  // geometry below.
  tarq::Op* y = g.op("maxpool2d", "y")
                    .input(x)
                    .attr("kernel", std::vector<int>{2, 2})
                    .attr("stride", std::vector<int>{2, 2})
                    .attr("pad_mode", "FLOOR")
                    .build();
  EXPECT_NE(kernel_as<MaxPool<float>>(y), nullptr);
  const std::vector<float> in = random_values<float>(32, 3);
  set_words(x, in);
  run_op(y);
  const RefGeometry r{1, 4, 4, 2, 2, 2, 2, 2, 0, 0, 0, 0, 2, 2};
  EXPECT_TRUE(same_bits(words<float>(y), ref_pool(in, r, true)));
  tarq::Op* a = g.op("avgpool2d", "a")
                    .input(x)
                    .attr("kernel", std::vector<int>{2, 2})
                    .attr("stride", std::vector<int>{2, 2})
                    .attr("pad_mode", "FLOOR")
                    .build();
  run_op(a);
  EXPECT_TRUE(same_bits(words<float>(a), ref_pool(in, r, false)));
}

TEST(Pool2d, AverageOfIntegersAbortsInCalculate) {
  KernelGraph g;
  PoolSetup s;
  s.input = {1, 2, 2, 1};
  s.output = {1, 1, 1, 1};
  s.type = "INT8";
  const PoolOps ops = build_pool(g, s);
  set_words(ops.x, std::vector<int>{1, 2, 3, 4});
  const auto kernel = pool_kernel<AvgPool<int>>(g, ops);
  // Reading the input must succeed for integers. The refusal comes from the calculation step, so
  // neither the constructor nor read() may raise it.
  kernel->read();
  EXPECT_FATAL(kernel->calculate(), "Only support float data type in avgpool!");
}

TEST(Pool2d, RefusesWhatIndicesRelyOn) {
  using MP = MaxPool<float>;
  // Starts from a setup that satisfies the checks (4 x 4 x 2 to 2 x 2 x 2, window and stride 2)
  // and applies one change. Keep it to one fault at a time: the first check that fails determines
  // the message.
  auto setup = [](const std::function<void(PoolSetup&)>& change) {
    PoolSetup s;
    s.input = {1, 4, 4, 2};
    s.output = {1, 2, 2, 2};
    change(s);
    return s;
  };
  EXPECT_FATAL(construct_pool<MP>(setup([](PoolSetup& s) { s.kernel = {2}; })), "Check failed: kernel.size() >= 2 , 1 < 2");
  EXPECT_FATAL(construct_pool<MP>(setup([](PoolSetup& s) { s.stride = {2}; })), "Check failed: stride.size() >= 2 , 1 < 2");
  // The attribute is width, height, but the message prints height first, hence "0, 2" for {2, 0}.
  // The stride case after it reads the same way.
  EXPECT_FATAL(construct_pool<MP>(setup([](PoolSetup& s) { s.kernel = {2, 0}; })),
               "Check failed: kernel_.h >= 1 && kernel_.w >= 1 , 0, 2");
  EXPECT_FATAL(construct_pool<MP>(setup([](PoolSetup& s) { s.stride = {-1, 2}; })),
               "Check failed: stride_.h >= 1 && stride_.w >= 1 , 2, -1");
  EXPECT_FATAL(construct_pool<MP>(setup([](PoolSetup& s) { s.pad = std::vector<int>{0, 0, 0}; })),
               "Check failed: pad.size() >= 4 , 3 < 4");
  EXPECT_FATAL(construct_pool<MP>(setup([](PoolSetup& s) { s.pad = std::vector<int>{0, -1, 0, 0}; })),
               "Check failed: pad >= 0 , -1 < 0");
  // SAME needs 2 + 2 - 4 = 0 pads here, but 6 are given. The pad before stays at 3, so the one
  // after becomes 0 - 3 = -3. The next case does the same across the width.
  EXPECT_FATAL(construct_pool<MP>(setup([](PoolSetup& s) {
                 s.pad_mode = "SAME";
                 s.pad = std::vector<int>{0, 0, 3, 3};
               })),
               "Check failed: pad_.b >= 0 , -3 < 0");
  EXPECT_FATAL(construct_pool<MP>(setup([](PoolSetup& s) {
                 s.pad_mode = "SAME";
                 s.pad = std::vector<int>{3, 3, 0, 0};
               })),
               "Check failed: pad_.r >= 0 , -3 < 0");
  // The pad itself is a valid int, but the padded map has (4 + 2^30) * 4 * 2 = 8589934624
  // elements, too many for an int index. The full product in the message shows it was formed in a
  // wider type.
  EXPECT_FATAL(construct_pool<MP>(setup([](PoolSetup& s) { s.pad = std::vector<int>{0, 0, 0, 1 << 30}; })),
               "Check failed: fmap_i_.num() <= 2147483647 , 8589934624");
  // VALID means no padding, so an explicit pad contradicts the mode and is refused, not ignored.
  EXPECT_FATAL(construct_pool<MP>(setup([](PoolSetup& s) {
                 s.pad_mode = "VALID";
                 s.pad = std::vector<int>{1, 0, 0, 0};
               })),
               "Check failed: pad.l == 0 , 1 != 0");
  EXPECT_FATAL(construct_pool<MP>(setup([](PoolSetup& s) { s.output = {2, 2, 2, 2}; })),
               "Check failed: fmap_i_.n == fmap_o_.n , 1 != 2");
  EXPECT_FATAL(construct_pool<MP>(setup([](PoolSetup& s) { s.output = {1, 2, 2, 3}; })),
               "Check failed: fmap_i_.c == fmap_o_.c , 2 != 3");
  EXPECT_FATAL(construct_pool<MP>(setup([](PoolSetup& s) {
                 s.input = {1, 2, 4, 4, 2};
                 s.output = {1, 2, 2, 2, 2};
               })),
               "Check failed: fmap_i_.d == 1 && fmap_o_.d == 1 , 2, 2");
  EXPECT_FATAL(construct_pool<MP>(setup([](PoolSetup& s) {
                 s.input = {4, 4, 2};
                 s.output = {1, 2, 2, 2};
               })),
               "Check failed: tarq_tensor_i_dims.size() >= 4 , 3 < 4");
  // The kernel is built for 4-byte words while the buffer holds 8-byte ones, so indexing it as
  // float would read the wrong bytes.
  EXPECT_FATAL(construct_pool<MP>(setup([](PoolSetup& s) { s.type = "FLOAT64"; })),
               "Check failed: input buffer->element_size() == 4 , 8 != 4");
}

TEST(Pool2d, ParameterPassChecksTheOutputShape) {
  auto check = [](PoolSetup s) {
    KernelGraph g;
    const PoolOps ops = build_pool(g, s);
    const auto k = pool_kernel<MaxPool<float>>(g, ops);
    // Visiting in mode 11 runs the parameter pass, where the declared extent is compared with the
    // one the pad mode gives. The constructor accepts a mismatch, so construct_pool would not
    // reach this refusal.
    visit(k.get(), 11);
  };
  PoolSetup s;
  s.input = {1, 7, 7, 1};
  s.output = {1, 3, 3, 1};
  s.kernel = {3, 3};
  // (7 - 3) / 2 + 1 = 3 on both axes, which matches the declared output.
  check(s);  // FLOOR: width 3
  s.output = {1, 3, 4, 1};
  EXPECT_FATAL(check(s), "Check failed: dst_w == fmap_o_.w , 3 != 4");
  s.input = {1, 6, 6, 1};
  s.output = {1, 3, 3, 1};
  s.pad_mode = "CEIL";
  check(s);  // CEIL: 2.5 goes up
  PoolSetup global;
  // A global window covers the whole map, so the only extent accepted is 1 x 1; the declared width
  // of 2 is refused.
  global.input = {1, 7, 5, 8};
  global.output = {1, 1, 2, 8};
  global.global = true;
  EXPECT_FATAL(check(global), "Check failed: fmap_o_.w == 1 , 2 != 1");
}

// ---------------------------------------------------------------------------------------
// maxpool1d

struct Case1d {
  // One batch and one channel, so the values are simply the positions along the length.
  std::vector<float> input;  // (1, L, 1)
  int k, s;
  std::optional<std::vector<int>> pad;
  std::string mode;
  int out;
  std::vector<float> expected;
};

TEST(MaxPool1d, RowsOfTheWindowRules) {
  // Row two keeps the lone 4 in an overhanging window. In row three the pads give {1, -2}, {1, -2,
  // 3} and {-2, 3}. Row four would yield 0 if the pad were zero. Row five needs 4 + 3 - 5 = 2
  // pads, one at each end, so its windows are {7, 1}, {1, 2, 9} and {9, 0}.
  for (const Case1d& c : {Case1d{{1, 3, 2, 5, 4}, 2, 2, std::nullopt, "FLOOR", 2, {3, 5}},
                          Case1d{{1, 3, 2, 5, 4}, 2, 2, std::nullopt, "CEIL", 3, {3, 5, 4}},
                          Case1d{{1, -2, 3}, 3, 1, std::vector<int>{1, 1}, "FLOOR", 3, {1, 3, 3}},
                          Case1d{{-5}, 3, 1, std::vector<int>{1, 1}, "FLOOR", 1, {-5}},
                          Case1d{{7, 1, 2, 9, 0}, 3, 2, std::nullopt, "SAME", 3, {7, 9, 9}}}) {
    KernelGraph g;
    PoolSetup s;
    const int L = static_cast<int>(c.input.size());
    s.input = {1, L, 1};
    s.output = {1, c.out, 1};
    s.kernel = {c.k};
    s.stride = {c.s};
    s.pad = c.pad;
    s.pad_mode = c.mode;
    const PoolOps ops = build_pool(g, s);
    for (int mode : {0, 3})
      EXPECT_TRUE(same_bits(run_kernel<MaxPool1d<float>>(g, ops, c.input, mode), c.expected)) << c.mode << " " << L;
  }
}

TEST(MaxPool1d, AgreesWithThePlainLoop) {
  struct Case {
    int n, L, c, k, s, l, r;
    std::string mode;
  };
  unsigned seed = 40;
  for (const Case& c : {Case{2, 10, 3, 3, 2, 0, 0, "FLOOR"}, Case{1, 11, 5, 4, 3, 1, 2, "CEIL"},
                        Case{3, 9, 2, 3, 2, 0, 0, "SAME"}, Case{1, 12, 4, 5, 1, 0, 0, "VALID"},
                        Case{1, 5, 2, 1, 1, 0, 0, "FLOOR"}}) {
    const Axis a = ref_axis(c.mode, c.L, c.k, c.s, c.l, c.r);
    // A 1-D pool is the 2-D reference with height, window height and vertical stride of 1 and no
    // pad above or below; the length takes the place of the width.
    const RefGeometry r{c.n, 1, c.L, c.c, 1, c.k, 1, c.s, 0, 0, a.before, a.after, 1, a.out};
    const std::vector<double> in = random_values<double>(static_cast<size_t>(c.n) * c.L * c.c, seed++);
    KernelGraph g;
    PoolSetup s;
    s.input = {c.n, c.L, c.c};
    s.output = {c.n, a.out, c.c};
    s.kernel = {c.k};
    s.stride = {c.s};
    s.pad = std::vector<int>{c.l, c.r};
    s.pad_mode = c.mode;
    s.type = "FLOAT64";
    const PoolOps ops = build_pool(g, s);
    for (int mode : {0, 3})
      EXPECT_TRUE(same_bits(run_kernel<MaxPool1d<double>>(g, ops, in, mode), ref_pool(in, r, true)))
          << c.mode << " " << c.L;
  }
}

TEST(MaxPool1d, GlobalWindowIsTheMappedLength) {
  struct Case {
    std::vector<int> input, output;
    int window;
  };
  // (N, L, C), (A, B) read as length A of B channels, and (A) as one position of A channels.
  for (const Case& c : {Case{{2, 4, 3}, {2, 1, 3}, 4}, Case{{5, 2}, {1, 2}, 5}, Case{{6}, {6}, 1}}) {
    KernelGraph g;
    PoolSetup s;
    s.input = c.input;
    s.output = c.output;
    s.global = true;
    // No window at all: a global pool must not look at it, while a pool that is not global refuses
    // an empty one (see WorkloadAndRefusals).
    s.kernel = {};
    const PoolOps ops = build_pool(g, s);
    int count = 1;
    for (int d : c.input) count *= d;
    const std::vector<float> in = random_values<float>(static_cast<size_t>(count), 11);
    const auto k = pool_kernel<MaxPool1d<float>>(g, ops);
    EXPECT_EQ(k->geometry().kernel.w, c.window);
    // With fewer than three dimensions the batch is 1, and the last dimension is the channel count
    // in each of the three layouts.
    const int n = c.input.size() == 3 ? c.input[0] : 1, ch = c.input.back();
    const RefGeometry r{n, 1, c.window, ch, 1, c.window, 1, 1, 0, 0, 0, 0, 1, 1};
    EXPECT_TRUE(same_bits(run_kernel<MaxPool1d<float>>(g, ops, in), ref_pool(in, r, true)));
  }
}

TEST(MaxPool1d, WorkloadAndRefusals) {
  KernelGraph g;
  PoolSetup s;
  s.input = {2, 7, 4};
  s.output = {2, 3, 4};
  s.kernel = {2};
  s.stride = {2};
  const PoolOps ops = build_pool(g, s);
  const auto k = pool_kernel<MaxPool1d<float>>(g, ops);
  // Window 2 times 4 channels times output length 3; the batch of 2 is left out, as in the 2-D
  // case.
  EXPECT_EQ(k->get_workload(), 24);
  using MP = MaxPool1d<float>;
  auto setup = [](const std::function<void(PoolSetup&)>& change) {
    PoolSetup s;
    s.input = {1, 6, 2};
    s.output = {1, 3, 2};
    s.kernel = {2};
    s.stride = {2};
    change(s);
    return s;
  };
  EXPECT_FATAL(construct_pool<MP>(setup([](PoolSetup& s) { s.input = {1, 1, 6, 2}; })),
               "Check failed: tarq_tensor_i_dims.size() <= 3 , 4 > max_dim");
  EXPECT_FATAL(construct_pool<MP>(setup([](PoolSetup& s) { s.kernel = {}; })), "Check failed: kernel.size() >= 1 , 0 < 1");
  // The 1-D stride is stored as a width with a height of 1, so the message shows "1, 0".
  EXPECT_FATAL(construct_pool<MP>(setup([](PoolSetup& s) { s.stride = {0}; })),
               "Check failed: stride_.h >= 1 && stride_.w >= 1 , 1, 0");
  EXPECT_FATAL(construct_pool<MP>(setup([](PoolSetup& s) { s.pad = std::vector<int>{1}; })),
               "Check failed: pad.size() >= 2 , 1 < 2");
  EXPECT_FATAL(construct_pool<MP>(setup([](PoolSetup& s) {
                 s.pad_mode = "VALID";
                 s.pad = std::vector<int>{1, 0};
               })),
               "Check failed: pad.l == 0 , 1 != 0");
  EXPECT_FATAL(construct_pool<MP>(setup([](PoolSetup& s) { s.output = {1, 3, 1}; })),
               "Check failed: fmap_i_.c == fmap_o_.c , 2 != 1");
}

// ---------------------------------------------------------------------------------------
// pool-fix

TEST(PoolFix, AveragePoolingFactors) {
  struct Case {
    int k0, k1;
    double factor;
  };
  // The factor is a small integer over a power of two standing in for 1 / (k0 * k1): 7 / 64 is
  // 0.109375 against 0.1111 for 3 x 3. Windows whose area is a power of two are exact. The order
  // of the two sides does not matter, as 1 x 3 and 3 x 1 show.
  for (const Case& c : {Case{3, 3, 7.0 / 64}, Case{5, 5, 10.0 / 256}, Case{6, 6, 7.0 / 256}, Case{7, 7, 21.0 / 1024},
                        Case{14, 14, 21.0 / 4096}, Case{1, 1, 1.0}, Case{2, 2, 0.25}, Case{4, 4, 1.0 / 16},
                        Case{8, 8, 1.0 / 64}, Case{1, 3, 85.0 / 256}, Case{3, 1, 85.0 / 256}, Case{2, 3, 85.0 / 512},
                        Case{3, 5, 17.0 / 256}, Case{9, 9, 101.0 / 8192}, Case{10, 10, 41.0 / 4096}})
    EXPECT_EQ(wesk::cpu::avg_pool_factor({c.k0, c.k1}), static_cast<float>(c.factor)) << c.k0 << "x" << c.k1;
  const wesk::cpu::ReciprocalMultiplier m = wesk::cpu::reciprocal_multiplier(100);
  // d / 2^c approximates the reciprocal: 41 / 2^12 is 0.01001 for 100, the factor listed above for
  // the 10 x 10 window.
  EXPECT_EQ(m.d, 41);
  EXPECT_EQ(m.c, 12);
  // Zero has no reciprocal; the multiplier for it is 0.
  EXPECT_EQ(wesk::cpu::reciprocal_multiplier(0).d, 0);
}

struct FixCase {
  std::string type;          // "AVG" or "MAX"
  std::vector<int> kernel;   // the window over a single output pixel
  std::vector<int> values;   // the window's inputs (one channel)
  // Fractional bits of input and output. The pooled value is scaled by 2^(fp_out - fp_in) before
  // rounding: 5 with 3 bits in and 2 out becomes 2.5, and with 1 in and 3 out it becomes 20.
  int fp_in, fp_out;
  std::string round_mode;
  std::string output_type;
  int expected;
};

// Pools the whole input with one window and returns the single output word. The input is declared
// XINT8 in each case, while the output type is the one under test.
int run_pool_fix(const FixCase& c) {
  KernelGraph g;
  PoolSetup s;
  s.input = {1, c.kernel[1], c.kernel[0], 1};
  s.output = {1, 1, 1, 1};
  s.kernel = c.kernel;
  s.stride = c.kernel;
  s.type = "XINT8";
  s.output_type = c.output_type;
  s.extra = [&](OpBuilder& b) {
    b.attr("type", c.type).fix_point(c.fp_out).round_mode(c.round_mode);
  };
  const PoolOps ops = build_pool(g, s);
  // The input's fix point belongs to the data op, not to the pooling op, so it is set separately,
  // before run_kernel builds the kernel.
  set_fix_point(ops.x, c.fp_in);
  return run_kernel<PoolFix<int>>(g, ops, c.values).at(0);
}

TEST(PoolFix, IntegerResults) {
  // The pairs that differ in round mode pin down ties: STD_ROUND takes 2.5 to 2 and -1.5 to -2 (to
  // even), KVU_ROUND takes 2.5 to 3 and -1.5 to -1 (upward). In the second row the sum 100 * 7 /
  // 64 = 10.9375 gives 11. In the last the input words are ints, so 200 arrives whole and the
  // result is clamped to 127.
  for (const FixCase& c : {
           FixCase{"AVG", {3, 3}, std::vector<int>(9, 1), 2, 2, "STD_ROUND", "XINT8", 1},
           FixCase{"AVG", {3, 3}, {92, 1, 1, 1, 1, 1, 1, 1, 1}, 2, 2, "STD_ROUND", "XINT8", 11},
           FixCase{"AVG", {2, 2}, {1, 2, 3, 0}, 0, 0, "STD_ROUND", "XINT8", 2},
           FixCase{"AVG", {2, 2}, {1, 2, 3, 0}, 0, 0, "KVU_ROUND", "XINT8", 2},
           FixCase{"AVG", {2, 2}, {-1, -2, -3, 0}, 0, 0, "STD_ROUND", "XINT8", -2},
           FixCase{"AVG", {2, 2}, {-1, -2, -3, 0}, 0, 0, "KVU_ROUND", "XINT8", -1},
           FixCase{"MAX", {2, 2}, {5, 1, -3, 0}, 3, 2, "STD_ROUND", "XINT8", 2},
           FixCase{"MAX", {2, 2}, {5, 1, -3, 0}, 3, 2, "KVU_ROUND", "XINT8", 3},
           FixCase{"MAX", {2, 2}, {5, 1, -3, 0}, 1, 3, "STD_ROUND", "XINT8", 20},
           FixCase{"AVG", {2, 2}, {200, 200, 200, 200}, 0, 0, "STD_ROUND", "INT8", 127},
       })
    EXPECT_EQ(run_pool_fix(c), c.expected) << c.type << " " << c.values[0] << " " << c.round_mode;
}

TEST(PoolFix, FloatResultsAreNeitherRoundedNorClamped) {
  KernelGraph g;
  PoolSetup s;
  s.input = {1, 3, 3, 2};
  s.output = {1, 1, 1, 2};
  s.kernel = {3, 3};
  s.stride = {3, 3};
  s.extra = [](OpBuilder& b) { b.attr("type", "AVG").fix_point(3); };
  const PoolOps ops = build_pool(g, s);
  set_fix_point(ops.x, 1);
  std::vector<float> in(18, 1.0f);
  // Puts 1000 in channel 1 of the first pixel, so the sums are 9 and 1008. The results are 3.9375,
  // which rounding would turn into 4, and 441, which an 8-bit clamp would cut to 127. The factor 4
  // is 2^(3 - 1) from the fix points.
  in[1] = 1000.0f;
  const std::vector<float> got = run_kernel<PoolFix<float>>(g, ops, in);
  EXPECT_TRUE(same_bits(got, std::vector<float>{(0.109375f * 9.0f) * 4.0f, (0.109375f * 1008.0f) * 4.0f}));
}

TEST(PoolFix, RefusesAnUnknownType) {
  PoolSetup s;
  s.input = {1, 2, 2, 1};
  s.output = {1, 1, 1, 1};
  s.type = "XINT8";
  // The name is matched with its case: "AVG" is accepted and "avg" is not.
  s.extra = [](OpBuilder& b) { b.attr("type", "avg").fix_point(0); };
  EXPECT_FATAL(construct_pool<PoolFix<int>>(s), "Unknown avgpool type: avg");
}

// ---------------------------------------------------------------------------------------
// qlinear-pool

struct QCase {
  std::string type;
  std::vector<int> values;  // a 2 x 2 window
  // The result is (value * c0 + c1 aligned from s1 to s0) / 2^s0. With c0 1, c1 3, s0 2 and s1 1,
  // the offset becomes 3 << 1 = 6, so a maximum of 1 gives 7 / 4 = 1.75. When s1 is the larger
  // shift the offset moves right and loses its low bits.
  int c0, c1, s0, s1;
  std::string output_type;
  int expected;
};

TEST(QlinearPool, Requantization) {
  // For "AVG" the value is the plain sum of the window. The division by 4 sits in shift_c0, so 6
  // gives 1.5. Ties go to even: 1.5 and 2.5 both give 2, and -1.5 gives -2. The result is clamped
  // to the output type, INT8 or INT32, after rounding.
  for (const QCase& c : {
           QCase{"AVG", {1, 2, 3, 0}, 1, 0, 2, 0, "INT8", 2},    // 6: 1.5
           QCase{"AVG", {1, 2, 3, 4}, 1, 0, 2, 0, "INT8", 2},    // 10: 2.5
           QCase{"AVG", {-1, -2, -3, 0}, 1, 0, 2, 0, "INT8", -2},
           QCase{"AVG", {1, 2, 4, 0}, 1, 0, 2, 0, "INT8", 2},    // 7: 1.75
           QCase{"MAX", {0, -1, -2, -3}, 1, 3, 2, 1, "INT8", 2},  // 0 + 1.5
           QCase{"MAX", {1, -1, -2, -3}, 1, 3, 2, 1, "INT8", 2},  // 0.25 + 1.5
           QCase{"MAX", {3, -1, -2, -3}, 1, 3, 1, 3, "INT8", 2},  // 1.5 + 0 (3 >> 2)
           QCase{"MAX", {7, 1, 1, 1}, 1, 0, 0, 0, "INT8", 7},
           QCase{"MAX", {300, 1, 1, 1}, 1, 0, 0, 0, "INT8", 127},
           QCase{"MAX", {-300, -301, -302, -303}, 1, 0, 0, 0, "INT8", -128},
           QCase{"MAX", {1 << 20, 1, 1, 1}, 1 << 30, 0, 0, 0, "INT32", limits::kMax32},
           QCase{"MAX", {-(1 << 20), -(1 << 20), -(1 << 20), -(1 << 20)}, 1 << 30, 0, 0, 0, "INT32", limits::kMin32},
           // The offset 2^31 - 1 aligned by 40 bits saturates at 2^63 - 1, which shifted back is 2^23.
           QCase{"MAX", {1, 1, 1, 1}, 1, limits::kMax32, 40, 0, "INT32", 1 << 23},
       }) {
    KernelGraph g;
    PoolSetup s;
    s.input = {1, 2, 2, 1};
    s.output = {1, 1, 1, 1};
    s.type = c.output_type;
    s.extra = [&](OpBuilder& b) {
      b.attr("type", c.type).attr("c0_int", c.c0).attr("c1_int", c.c1).attr("shift_c0", c.s0).attr("shift_c1", c.s1);
    };
    const PoolOps ops = build_pool(g, s);
    for (int mode : {0, 3})
      EXPECT_EQ(run_kernel<QlinearPool<int>>(g, ops, c.values, mode).at(0), c.expected)
          << c.type << " " << c.values[0] << " c0 " << c.c0;
  }
}

TEST(QlinearPool, FloatAndDoubleInstances) {
  // Float: the fractional accumulator truncated toward zero before the shift.
  {
    KernelGraph g;
    PoolSetup s;
    s.input = {1, 2, 2, 1};
    s.output = {1, 1, 1, 1};
    s.extra = [](OpBuilder& b) {
      b.attr("type", "AVG").attr("c0_int", 3).attr("c1_int", 0).attr("shift_c0", 1).attr("shift_c1", 0);
    };
    const PoolOps ops = build_pool(g, s);
    // 3 * 1.9 = 5.7 truncates to 5, then 5 / 2 = 2.5 gives 2.
    EXPECT_TRUE(same_bits(run_kernel<QlinearPool<float>>(g, ops, std::vector<float>{0.4f, 0.5f, 0.5f, 0.5f}),
                          std::vector<float>{2.0f}));
  }
  // FLOAT64: clamped to the 32-bit range.
  {
    KernelGraph g;
    PoolSetup s;
    s.input = {1, 2, 2, 1};
    s.output = {1, 1, 1, 1};
    s.type = "FLOAT64";
    s.extra = [](OpBuilder& b) {
      b.attr("type", "MAX").attr("c0_int", 1).attr("c1_int", 0).attr("shift_c0", 0).attr("shift_c1", 0);
    };
    const PoolOps ops = build_pool(g, s);
    // 3e9 lies above 2^31 - 1 and -3e9 below -2^31, so both ends of the clamp are reached although
    // a double could hold either value.
    EXPECT_EQ(run_kernel<QlinearPool<double>>(g, ops, std::vector<double>{3e9, 1, 2, 3}),
              (std::vector<double>{2147483647.0}));
    KernelGraph g2;
    const PoolOps ops2 = build_pool(g2, s);
    EXPECT_EQ(run_kernel<QlinearPool<double>>(g2, ops2, std::vector<double>{-3e9, -3e9, -3e9, -3e9}),
              (std::vector<double>{-2147483648.0}));
  }
}

TEST(QlinearPool, RefusesShiftsOutsideTheRangeAndUnknownTypes) {
  struct Case {
    int s0, s1;
    const char* text;
  };
  // The offset alignment above saturates at 2^63 - 1, so the arithmetic is 64 bits wide, and in
  // C++ shifting such a value by a negative count or by 64 and more is undefined. The bounds are
  // checked when the kernel is built, for each shift on its own.
  for (const Case& c : {Case{64, 0, "Check failed: shift_c0_ >= 0 && shift_c0_ <= 63 , 64 out of range"},
                        Case{-1, 0, "Check failed: shift_c0_ >= 0 && shift_c0_ <= 63 , -1 out of range"},
                        Case{0, 70, "Check failed: shift_c1_ >= 0 && shift_c1_ <= 63 , 70 out of range"}}) {
    PoolSetup s;
    s.input = {1, 2, 2, 1};
    s.output = {1, 1, 1, 1};
    s.type = "INT8";
    s.extra = [&](OpBuilder& b) {
      b.attr("type", "AVG").attr("c0_int", 1).attr("c1_int", 0).attr("shift_c0", c.s0).attr("shift_c1", c.s1);
    };
    EXPECT_FATAL(construct_pool<QlinearPool<int>>(s), c.text);
  }
  PoolSetup s;
  s.input = {1, 2, 2, 1};
  s.output = {1, 1, 1, 1};
  s.type = "INT8";
  // The shifts are valid here, so the type name is the one thing left to refuse; as in pool-fix,
  // lower case does not match.
  s.extra = [](OpBuilder& b) {
    b.attr("type", "max").attr("c0_int", 1).attr("c1_int", 0).attr("shift_c0", 0).attr("shift_c1", 0);
  };
  EXPECT_FATAL(construct_pool<QlinearPool<int>>(s), "Unknown avgpool type: max");
}

}  // namespace
