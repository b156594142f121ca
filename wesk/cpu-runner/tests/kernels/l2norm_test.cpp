// "l2_normalize", "l2_normalize-fix" and "qlinear-l2_normalize": the lane sums, the joint
// norm of several axes, the empty axis list, the output steps and the construction checks.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "kernel_harness.h"
#include "op/l2norm.h"
#include "op/l2norm_fix.h"
#include "op/ql2norm.h"

using namespace kernel_test;
using wesk::cpu::L2Norm;
using wesk::cpu::L2NormFix;
using wesk::cpu::QL2Norm;

namespace {

// Round to bfloat16, nearest with ties to even, on the bit pattern.
float R(float v) {
  // Adding 0x7FFF carries into the upper half only when the low half is above 0x8000. The extra
  // lowest bit of the upper half settles ties: a low half of exactly 0x8000 becomes 0xFFFF under
  // an even upper half and is cut off, but reaches 0x10000 under an odd one and rounds up.
  std::uint32_t b = std::bit_cast<std::uint32_t>(v);
  b += 0x7FFFu + ((b >> 16) & 1u);
  return std::bit_cast<float>(b & 0xFFFF0000u);
}

// Sum of squares of one line as the 16 lanes gather it: position t into lane t mod 16,
// the lanes rounded and added in order, the result rounded.
float lane_sum(const std::vector<float>& line) {
  // The lanes gather in plain float and are rounded only when folded. Callers compare bit for bit,
  // and float addition depends on order, so both the lane assignment and the fold from lane 0
  // upward must stay as they are.
  float lane[16] = {};
  for (size_t t = 0; t < line.size(); ++t) lane[t % 16] = line[t] * line[t] + lane[t % 16];
  float sum = 0.0f;
  for (float l : lane) sum = R(l) + sum;
  return R(sum);
}

// plain(), fix() and one test fill this struct by position, so the member order is part of its
// interface. fp_in goes to the input tensor and fp_out to the output tensor; an empty round_mode
// leaves that attribute unset.
struct L2Setup {
  std::string op_type;
  std::vector<int> shape;
  std::vector<int> axis;
  std::string in_type = "FLOAT32";
  std::string out_type = "FLOAT32";
  int fp_in = 0;
  int fp_out = 7;
  std::string round_mode;
};

// Both ops belong to the KernelGraph they were built in, so these pointers must not outlive it.
struct Built {
  tarq::Op* x;
  tarq::Op* y;
};

// Both fix points are set for each op type, also for the plain one. The name prefixes the input's
// name too, so several pairs can share one graph.
Built build(KernelGraph& g, const L2Setup& s, const std::string& name = "y") {
  tarq::Op* x = g.data(name + "_x", s.shape, s.in_type);
  set_fix_point(x, s.fp_in);
  OpBuilder b = g.op(s.op_type, name);
  b.input(x).attr("axis", s.axis).output_type(s.out_type).fix_point(s.fp_out);
  if (!s.round_mode.empty()) b.round_mode(s.round_mode);
  return {x, b.build()};
}

// V must be the element type of the input buffer and T that of the output buffer: int even for
// INT8, float also for BFLOAT16. set_words and words compare only element sizes, so swapping int
// and float, both 4 bytes, raises no error and just misreads the bits. The result is a copy, since
// the buffers go with the local graph.
template <typename T, typename V>
std::vector<T> run(const L2Setup& s, const std::vector<V>& in) {
  KernelGraph g;
  const Built b = build(g, s);
  set_words<V>(b.x, in);
  run_op(b.y);
  return words<T>(b.y);
}

L2Setup plain(std::vector<int> shape, std::vector<int> axis, std::string in_type = "FLOAT32",
              std::string out_type = "FLOAT32") {
  return {"l2_normalize", shape, axis, in_type, out_type, 0, 7, ""};
}

// The input type is fixed at INT8 here; tests that feed float or double values overwrite in_type
// afterwards.
L2Setup fix(std::vector<int> shape, std::vector<int> axis, std::string out_type = "INT8", int fp_in = 0,
            std::string round_mode = "") {
  return {"l2_normalize-fix", shape, axis, "INT8", out_type, fp_in, 7, round_mode};
}

// Ulps of bfloat16 between a and b (relative to b's exponent).
double bf16_ulps(double a, double b) {
  // Against a zero reference only a zero passes; anything else gets a distance far above the
  // tolerance in use.
  if (b == 0.0) return std::fabs(a) == 0.0 ? 0.0 : 1e9;
  int e = 0;
  // frexp returns a mantissa in [0.5, 1), and bfloat16 has 8 significant bits, so one ulp is
  // 2^(e-8). For b = 1, e is 1 and the ulp is 2^-7 = 0.0078125.
  std::frexp(b, &e);
  return std::fabs(a - b) / std::ldexp(1.0, e - 8);
}

// Double reference of an L2 normalization along `axis` of a row-major shape.
std::vector<double> double_l2(const std::vector<double>& x, const std::vector<int>& shape, int axis) {
  // Element k of a line sits at (o * len + k) * inner + i. For shape {3, 5, 4} and axis 1, inner
  // is 4, len is 5 and there are 60 / 20 = 3 outer blocks. The axis must not be negative, and a
  // line of zeros would yield NaN from 0 / 0.
  size_t inner = 1;
  for (size_t d = static_cast<size_t>(axis) + 1; d < shape.size(); ++d) inner *= static_cast<size_t>(shape[d]);
  const size_t len = static_cast<size_t>(shape[static_cast<size_t>(axis)]);
  std::vector<double> y(x.size());
  for (size_t o = 0; o < x.size() / (len * inner); ++o)
    for (size_t i = 0; i < inner; ++i) {
      double s = 0.0;
      for (size_t k = 0; k < len; ++k) s += x[(o * len + k) * inner + i] * x[(o * len + k) * inner + i];
      for (size_t k = 0; k < len; ++k) y[(o * len + k) * inner + i] = x[(o * len + k) * inner + i] / std::sqrt(s);
    }
  return y;
}

}  // namespace

TEST(L2NormFix, TwoElementsAndTheRoundModes) {
  // The sum is 25 and 0.2 rounds to 0.2001953125 in bfloat16. Times 3 that rounds to 0.6015625,
  // and times 128 it is 77; times 4 it is 0.80078125, hence 102.5, which ends as 102 in the
  // integer output.
  EXPECT_EQ(run<int>(fix({1, 2}, {1}), std::vector<int>{3, 4}), (std::vector<int>{77, 102}));
  EXPECT_EQ(run<int>(fix({1, 2}, {1}, "INT8", 0, "PY3_ROUND"), std::vector<int>{3, 4}), (std::vector<int>{77, 102}));
  // An input fix point of 2 reads 12 and 16 as 3 and 4, so the outputs are unchanged.
  EXPECT_EQ(run<int>(fix({1, 2}, {1}, "INT8", 2), std::vector<int>{12, 16}), (std::vector<int>{77, 102}));
  EXPECT_EQ(run<int>(fix({1, 2}, {-1}, "INT16", 0, "STD_ROUND"), std::vector<int>{3, 4}),
            (std::vector<int>{77, 102}));
  L2Setup f = fix({1, 2}, {1}, "FLOAT32");
  f.in_type = "FLOAT32";
  EXPECT_EQ(run<float>(f, std::vector<float>{3, 4}), (std::vector<float>{77.0f, 102.0f}));
  f.round_mode = "PY3_ROUND";
  // With PY3_ROUND a float output keeps the fraction 102.5, while the default mode above gives a
  // whole 102.
  EXPECT_EQ(run<float>(f, std::vector<float>{3, 4}), (std::vector<float>{77.0f, 102.5f}));
  L2Setup d = fix({1, 2}, {1}, "FLOAT64");
  d.in_type = "FLOAT64";
  EXPECT_EQ(run<double>(d, std::vector<double>{3, 4}), (std::vector<double>{77.0, 102.0}));
  d.round_mode = "PY3_ROUND";
  EXPECT_EQ(run<double>(d, std::vector<double>{3, 4}), (std::vector<double>{77.0, 102.5}));
  // FLOAT64 clamps to the int32 range, not to [0, 0].
  d = fix({1, 2}, {1}, "FLOAT64");
  d.in_type = "FLOAT64";
  d.fp_out = 40;
  EXPECT_EQ(run<double>(d, std::vector<double>{3, 4}), (std::vector<double>{2147483647.0, 2147483647.0}));
  // Beyond the output range the int instance saturates.
  L2Setup wide = fix({1, 2}, {1}, "INT32");
  wide.fp_out = 40;
  // 0.6 * 2^40 is about 6.6e11, far past the int32 range, so each sign ends at its own limit.
  EXPECT_EQ(run<int>(wide, std::vector<int>{3, -4}), (std::vector<int>{limits::kMax32, limits::kMin32}));
  EXPECT_EQ(run<int>(fix({1, 2}, {1}, "INT8"), std::vector<int>{-3, 4}), (std::vector<int>{-77, 102}));
}

TEST(L2NormFix, LanesZerosAndSingleAxes) {
  // Elements 0 and 16 share lane 0: S = 68, each output 31.
  EXPECT_EQ(run<int>(fix({1, 17}, {1}), std::vector<int>(17, 2)), std::vector<int>(17, 31));
  // 999424 is 1e6 rounded to bfloat16: 1.90625 * 2^19.
  EXPECT_EQ(wesk::cpu::l2_floor_inverse(), 999424.0f);
  // A line of zeros gives zeros rather than NaN. A lone 1 normalizes to 1, which is 128 at fix
  // point 7 and saturates to the INT8 maximum of 127.
  EXPECT_EQ(run<int>(fix({2, 3}, {1}), std::vector<int>{0, 0, 0, 1, 0, 0}), (std::vector<int>{0, 0, 0, 127, 0, 0}));
  L2Setup f = fix({1, 2, 2}, {2}, "FLOAT32", 0, "PY3_ROUND");
  f.in_type = "FLOAT32";
  EXPECT_EQ(run<float>(f, std::vector<float>{1, 2, 3, 4}), (std::vector<float>{57.25f, 114.5f, 77.0f, 102.5f}));
  f.axis = {1};
  // Along axis 1 the lines are {1, 3} and {2, 4}, so their results interleave in the row-major
  // output: 40.5 and 121.5 belong to the first, 57.25 and 114.5 to the second.
  EXPECT_EQ(run<float>(f, std::vector<float>{1, 2, 3, 4}), (std::vector<float>{40.5f, 57.25f, 121.5f, 114.5f}));
}

// Several axes give the joint norm; an empty list divides each element by its magnitude.
TEST(L2NormFix, JointNormAndEmptyAxisList) {
  const std::vector<float> in = {1, 2, 3, 4, -5, 6, 0, 8, 9, 1, 2, 3};
  // The order of the axes must not matter. In the last list -1 is axis 2 again, and the repeated
  // axis must not change the norm.
  for (const std::vector<int>& axes : {std::vector<int>{1, 2}, std::vector<int>{2, 1}, std::vector<int>{-1, 1, 2}}) {
    SCOPED_TRACE(testing::PrintToString(axes));
    L2Setup f = fix({2, 2, 3}, axes, "FLOAT32", 0, "PY3_ROUND");
    f.in_type = "FLOAT32";
    std::vector<float> expected;
    for (size_t b = 0; b < 2; ++b) {
      // A joint sum of six squares fits one lane set, rounded as the passes round it.
      std::vector<float> plane(in.begin() + static_cast<long>(b * 6), in.begin() + static_cast<long>(b * 6 + 6));
      // The sums are 91 and 159, whole numbers below 256 that bfloat16 holds exactly, so this
      // reference needs no rounding of s.
      float s = 0.0f;
      for (float v : plane) s += v * v;
      for (float v : plane) expected.push_back(R(128.0f * R(R(1.0f / std::sqrt(s)) * v)));
    }
    EXPECT_EQ(run<float>(f, in), expected);
  }
  L2Setup f = fix({1, 4}, {}, "FLOAT32", 0, "PY3_ROUND");
  f.in_type = "FLOAT32";
  // Each nonzero element becomes its sign, scaled by 128 at fix point 7, and zero stays 0.
  EXPECT_EQ(run<float>(f, std::vector<float>{5, -3, 0, 0.25f}), (std::vector<float>{128, -128, 0, 128}));
  L2Setup n = plain({1, 4}, {});
  EXPECT_EQ(run<float>(n, std::vector<float>{5, -3, 0, 0.25f}), (std::vector<float>{1, -1, 0, 1}));
}

TEST(L2Norm, LanesOfALongAxisAndThePartialSums) {
  std::mt19937 rng(63);
  std::uniform_real_distribution<float> value(-4.0f, 4.0f);
  std::vector<float> in(2 * 20 * 3);
  // Rounding the inputs first lets the same values fill the FLOAT32 and the BFLOAT16 buffer, so
  // one expected vector serves both runs.
  for (float& v : in) v = R(value(rng));
  const std::vector<int> shape = {2, 20, 3};
  std::vector<float> expected(in.size());
  for (size_t o = 0; o < 2; ++o)
    for (size_t i = 0; i < 3; ++i) {
      std::vector<float> line;
      // With 20 elements, lanes 0 to 3 take two squares each (positions 0 and 16 share lane 0) and
      // the other twelve take one.
      for (size_t k = 0; k < 20; ++k) line.push_back(in[(o * 20 + k) * 3 + i]);
      const float inverse = R(1.0f / std::sqrt(lane_sum(line)));
      for (size_t k = 0; k < 20; ++k) expected[(o * 20 + k) * 3 + i] = R(inverse * line[k]);
    }
  EXPECT_TRUE(same_bits(run<float>(plain(shape, {1}), in), expected));
  L2Setup bf = plain(shape, {-2}, "BFLOAT16", "BFLOAT16");
  EXPECT_TRUE(same_bits(run<float>(bf, in), expected));
  // The double instance folds the lanes in double and takes 1 / sqrt in double.
  std::vector<double> in_d(in.begin(), in.end()), expected_d(in.size());
  for (size_t o = 0; o < 2; ++o)
    for (size_t i = 0; i < 3; ++i) {
      float lane[16] = {};
      for (size_t k = 0; k < 20; ++k) {
        const float v = in[(o * 20 + k) * 3 + i];
        lane[k % 16] = v * v + lane[k % 16];
      }
      double sum = 0.0;
      // The lanes themselves still gather in float; only the fold, the square root and the
      // division are in double, which can change the last bits and so needs its own reference.
      for (float l : lane) sum = static_cast<double>(R(l)) + sum;
      const double s = R(static_cast<float>(sum));
      const float inverse = R(static_cast<float>(1.0 / std::sqrt(s)));
      for (size_t k = 0; k < 20; ++k) expected_d[(o * 20 + k) * 3 + i] = R(inverse * in[(o * 20 + k) * 3 + i]);
    }
  EXPECT_TRUE(same_bits(run<double>(plain(shape, {1}, "FLOAT64", "FLOAT64"), in_d), expected_d));
  // The int instance truncates toward zero: only whole magnitudes survive.
  EXPECT_EQ(run<int>(plain({1, 3}, {1}, "INT32", "INT32"), std::vector<int>{0, 7, 0}),
            (std::vector<int>{0, 1, 0}));
  // About 0.6 and 0.8 both truncate to 0.
  EXPECT_EQ(run<int>(plain({1, 2}, {1}, "INT32", "INT32"), std::vector<int>{3, 4}),
            (std::vector<int>{0, 0}));
  // An INT8 input of a FLOAT32 result is read as the ints it holds.
  EXPECT_EQ(run<float>(plain({1, 2}, {1}, "INT8", "FLOAT32"), std::vector<int>{3, 4}),
            (std::vector<float>{R(R(0.2f) * 3), R(R(0.2f) * 4)}));
}

TEST(QL2Norm, RequantizedOutputs) {
  // The local build() sets no scales or zero points, so this test builds its ops here, under
  // distinct names in one shared graph.
  auto build_q = [](KernelGraph& g, const std::string& name, const std::string& out_type, const std::string& mode,
                    const std::vector<int>& shape, const std::vector<int>& axis) {
    tarq::Op* x = g.data(name + "_x", shape, "INT8");
    OpBuilder b = g.op("qlinear-l2_normalize", name);
    b.input(x).attr("axis", axis).attr("x_zero_point", std::vector<int>{2}).attr("y_zero_point", std::vector<int>{3})
        .attr("x_scale", std::vector<float>{1.0f}).attr("y_scale", std::vector<float>{0.25f}).output_type(out_type);
    if (!mode.empty()) b.round_mode(mode);
    return Built{x, b.build()};
  };
  KernelGraph g;
  // x = 10 - 2 = 8 alone on its line: y = 1, q = 0.25.
  const Built f = build_q(g, "f", "FLOAT32", "", {1, 1}, {1});
  set_words<int>(f.x, {10});
  run_op(f.y);
  // y_scale acts as a factor: 0.25 * 1 plus the zero point 3 gives 3.25. The INT8 case below
  // rounds the same value to 3.
  EXPECT_EQ(words<float>(f.y), (std::vector<float>{3.25f}));
  EXPECT_EQ(kernel_as<QL2Norm<float>>(f.y)->epsilon(), 0.0f);
  const Built i = build_q(g, "i", "INT8", "STD_ROUND", {1, 1}, {1});
  set_words<int>(i.x, {10});
  run_op(i.y);
  EXPECT_EQ(words<int>(i.y), (std::vector<int>{3}));
  // [-1] on rank 4 is dimension 3; the lanes fold with the special rounding.
  const Built r4 = build_q(g, "r4", "FLOAT32", "", {1, 2, 1, 20}, {-1});
  EXPECT_EQ(kernel_as<QL2Norm<float>>(r4.y)->axis(), (std::vector<int>{3}));
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> value(-128, 127);
  std::vector<int> in(40);
  for (int& v : in) v = value(rng);
  set_words<int>(r4.x, in);
  run_op(r4.y);
  std::vector<float> expected;
  for (size_t line = 0; line < 2; ++line) {
    std::vector<float> x;
    // The zero point comes off before squaring. The differences lie in -130 to 125 and fit
    // bfloat16 exactly.
    for (size_t k = 0; k < 20; ++k) x.push_back(R(static_cast<float>(in[line * 20 + k]) - 2.0f));
    const float inverse = R(1.0f / std::sqrt(lane_sum(x)));
    // The output zero point is added last and the sum is not rounded again, so adding 3.0f inside
    // R would break the bit comparison.
    for (float v : x) expected.push_back(3.0f + R(0.25f * R(v * inverse)));
  }
  EXPECT_TRUE(same_bits(words<float>(r4.y), expected));
}

TEST(QL2Norm, EpsilonFloorsTheSum) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {1, 2}, "INT8");
  // Here the axis is a single int, not a list.
  tarq::Op* y = g.op("qlinear-l2_normalize", "y").input(x).attr("axis", 1).attr("x_zero_point", std::vector<int>{0})
                    .attr("y_zero_point", std::vector<int>{0}).attr("x_scale", std::vector<float>{1.0f})
                    .attr("y_scale", std::vector<float>{1.0f}).attr("epsilon", 100.0).output_type("FLOAT32").build();
  set_words<int>(x, {3, 4});
  run_op(y);
  EXPECT_EQ(kernel_as<QL2Norm<float>>(y)->epsilon(), 100.0f);
  // The squares sum to 25, below the epsilon of 100, so the inverse is 1 / sqrt(100) = 0.1. Adding
  // epsilon instead would give 1 / sqrt(125), about 0.089, and fail.
  EXPECT_EQ(words<float>(y), (std::vector<float>{R(3 * R(0.1f)), R(4 * R(0.1f))}));
}

// The three kernels in bfloat16 stay within 3 ulps of a double normalization.
TEST(L2Kernels, CloseToDoubleReference) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> value(-100, 100);
  const std::vector<int> shape = {3, 5, 4};
  for (int axis = 0; axis < 3; ++axis) {
    SCOPED_TRACE(axis);
    std::vector<int> in(60);
    for (int& v : in) v = value(rng);
    std::vector<float> in_f(in.begin(), in.end());
    std::vector<double> in_d(in.begin(), in.end());
    const std::vector<double> ref = double_l2(in_d, shape, axis);
    const std::vector<float> norm = run<float>(plain(shape, {axis}, "FLOAT32", "BFLOAT16"), in_f);
    // An input fix point of 3 scales a whole line alike and so cancels out in the norm. The output
    // fix point of 7 remains as the factor 128 in the comparison below; as a power of two it adds
    // no rounding error.
    L2Setup f = {"l2_normalize-fix", shape, {axis}, "FLOAT32", "BFLOAT16", 3, 7, "PY3_ROUND"};
    const std::vector<float> fixed = run<float>(f, in_f);
    KernelGraph g;
    tarq::Op* x = g.data("x", shape, "INT8");
    // Unit scales and zero points of 0 make requantization neutral, so the result compares
    // directly with the reference.
    tarq::Op* y = g.op("qlinear-l2_normalize", "q").input(x).attr("axis", std::vector<int>{axis})
                      .attr("x_zero_point", std::vector<int>{0}).attr("y_zero_point", std::vector<int>{0})
                      .attr("x_scale", std::vector<float>{1.0f}).attr("y_scale", std::vector<float>{1.0f})
                      .output_type("BFLOAT16").build();
    set_words<int>(x, in);
    run_op(y);
    const std::vector<float> quant = words<float>(y);
    for (size_t k = 0; k < in.size(); ++k) {
      EXPECT_LE(bf16_ulps(norm[k], ref[k]), 3.0) << k;
      EXPECT_LE(bf16_ulps(fixed[k], 128.0 * ref[k]), 3.0) << k;
      EXPECT_LE(bf16_ulps(quant[k], ref[k]), 3.0) << k;
    }
  }
}

TEST(L2Kernels, ConstructionAndParameterChecks) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {2, 3, 4});
  set_fix_point(x, 0);
  // The op gets the attributes of all three types at once, so one loop can build each of them. A
  // nonempty shape replaces the inferred output shape.
  auto op = [&](const std::string& type, const std::string& name, const std::vector<int>& axis,
                const std::vector<int>& shape = {}) {
    OpBuilder b = g.op(type, name);
    b.input(x).attr("axis", axis).fix_point(7).attr("x_zero_point", std::vector<int>{0})
        .attr("y_zero_point", std::vector<int>{0}).attr("x_scale", std::vector<float>{1.0f})
        .attr("y_scale", std::vector<float>{1.0f}).output_type("FLOAT32");
    if (!shape.empty()) b.output_shape(shape);
    return b.build();
  };
  int n = 0;
  for (const char* type : {"l2_normalize", "l2_normalize-fix", "qlinear-l2_normalize"}) {
    SCOPED_TRACE(type);
    const std::string id = std::to_string(n++);
    // On rank 3 the valid axes run from -3 to 2. The message shows the axis as given, -4 and not a
    // value shifted by the rank.
    EXPECT_FATAL(make_kernel(op(type, "big" + id, {3})),
                 "Check failed: axis_[i] < (int)fmap_i_.ndims() , 3 out of range");
    EXPECT_FATAL(make_kernel(op(type, "neg" + id, {-4})),
                 "Check failed: axis_[i] < (int)fmap_i_.ndims() , -4 out of range");
    // Negative axes are resolved during construction: -3 becomes 0 and -1 becomes 2. Unlike the
    // ops inside EXPECT_FATAL, which are built in the death test's child process, this one joins
    // the graph here.
    EXPECT_EQ(dynamic_cast<wesk::cpu::L2NormBase*>(make_kernel(op(type, "m" + id, {-3, -1})))->axis(),
              (std::vector<int>{0, 2}));
    // Too many axes pass construction, even with a repeat; the count is checked only in the
    // check_param pass, run mode 11.
    EXPECT_FATAL(visit(make_kernel(op(type, "many" + id, {0, 1, 2, 1})), 11),
                 "Check failed: (int)axis_.size() <= fmap_i_.ndims() , 4 > 3");
    // The output shape {2, 3, 3} holds 18 elements, fewer than the 2 * 3 * 4 = 24 of the input.
    EXPECT_FATAL(make_kernel(op(type, "short" + id, {1}, {2, 3, 3})),
                 "Check failed: fmap_o_.num() >= fmap_i_.num() , 18 < 24");
  }
  tarq::Op* x5 = g.data("x5", {1, 1, 1, 2, 3});
  EXPECT_FATAL(make_kernel(g.op("l2_normalize", "deep").input(x5).attr("axis", std::vector<int>{1}).build()),
               "Check failed: tarq_tensor_i_dims.size() <= 4 , 5 > max_dim");
  // The input already has a fix point, so the one that is absent is the output tensor's. Only the
  // attribute's name is matched, not the whole message.
  tarq::Op* nofix = g.op("l2_normalize-fix", "nofix").input(x).attr("axis", std::vector<int>{1}).build();
  EXPECT_DEATH(make_kernel(nofix), "fix_point");
}
