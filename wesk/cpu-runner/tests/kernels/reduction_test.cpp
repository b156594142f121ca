// The reductions: plain, fixed-point and quantized, against hand values and a plain
// axis-by-axis reference; the mean's multiplier search, the construction checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "cpu_util.h"
#include "kernel_harness.h"
#include "op/qreduce.h"
#include "op/reduce_base.h"
#include "op/reduce_fix.h"

using namespace kernel_test;
namespace cpu = wesk::cpu;

namespace {

// One plain or "-fix" reduction to build, filled in field by field by the tests. With `input_type`
// empty the input is declared with the output type, which suits every test that goes through
// `run_reduction`: it writes and reads words of a single type T.
struct ReduceSetup {
  std::string type = "reduction_sum";
  std::vector<int> dims;
  std::vector<int> axis;
  std::string output_type = "INT32";
  bool keep_dims = true;
  std::string input_type;  // the output type when empty
};

// Builds the input as `name` + "_x" and the reduction as `name`, so several reductions can share a
// graph as long as their names differ. The kernel is not made here, which lets a caller still
// change attributes or fix points on the returned op.
tarq::Op* reduction(KernelGraph& g, const ReduceSetup& s, const std::string& name = "y") {
  tarq::Op* x = g.data(name + "_x", s.dims, s.input_type.empty() ? s.output_type : s.input_type);
  return g.op(s.type, name)
      .input(x)
      .attr("axis", s.axis)
      .attr("keep_dims", s.keep_dims)
      .output_type(s.output_type)
      .build();
}

// The graph hands out its input ops as const, while filling a buffer or setting a fix point needs
// a mutable op, hence the cast. `at(0)` throws if the op has no "input".
tarq::Op* input_of(tarq::Op* y) { return const_cast<tarq::Op*>(y->get_input_ops("input").at(0)); }

// Runs one reduction in a graph of its own, so nothing carries over between calls. T has to be the
// word type of the instance that `output_type` selects: int for INT32, float for FLOAT32, double
// for FLOAT64.
template <typename T>
std::vector<T> run_reduction(const ReduceSetup& s, const std::vector<T>& values) {
  KernelGraph g;
  tarq::Op* y = reduction(g, s);
  set_words<T>(input_of(y), values);
  run_op(y);
  return words<T>(y);
}

// Folds `in` (shape `dims`) along each axis in turn, slices in ascending order, into a
// smaller tensor each time: the reference of the in-place fold for distinct axes.
template <typename T, typename Step>
std::vector<T> reference_fold(std::vector<T> in, std::vector<int> dims, const std::vector<int>& axes, Step step) {
  // With shape {2, 3} and axis 1: outer = 2, n = 3, inner = 1, so output o folds elements 3o, 3o +
  // 1 and 3o + 2. With axis 0: outer = 1, n = 2, inner = 3, so output k folds elements k and k +
  // 3.
  for (int a : axes) {
    int outer = 1, inner = 1;
    for (int d = 0; d < a; ++d) outer *= dims[static_cast<size_t>(d)];
    for (size_t d = static_cast<size_t>(a) + 1; d < dims.size(); ++d) inner *= dims[d];
    const int n = dims[static_cast<size_t>(a)];
    std::vector<T> out;
    for (int o = 0; o < outer; ++o)
      for (int k = 0; k < inner; ++k) {
        // The fold starts from slice 0 rather than from a neutral value, so one loop serves sum,
        // product, max and min, and a size-1 axis returns its input unchanged.
        T acc = in[static_cast<size_t>(o * n * inner + k)];
        for (int l = 1; l < n; ++l) acc = step(acc, in[static_cast<size_t>((o * n + l) * inner + k)]);
        out.push_back(acc);
      }
    in = out;
    // The folded axis stays in the shape with size 1, so the later axis numbers keep their
    // meaning. It also makes a repeated axis a no-op here, unlike in the kernel, so callers must
    // pass distinct axes.
    dims[static_cast<size_t>(a)] = 1;
  }
  return in;
}

}  // namespace

// The pair (m, s) stands for the factor m / 2^s in place of 1 / n. For n = 3 it is 85 / 256 =
// 0.33203, a little under a third, while for n = 9 it is 57 / 512 = 0.11133, a little over a
// ninth. Powers of two are exact. The expected means further down depend on these very pairs.
TEST(MeanMultiplierShift, TableRowsAndLargeAxes) {
  struct Row {
    int n, m, s;
  };
  for (const Row& r : {Row{1, 1, 0}, Row{2, 1, 1}, Row{3, 85, 8}, Row{4, 1, 2}, Row{5, 51, 8}, Row{6, 85, 9},
                       Row{7, 73, 9}, Row{9, 57, 9}, Row{10, 51, 9}, Row{15, 17, 8}, Row{49, 21, 10},
                       Row{100, 41, 12}}) {
    const auto [m, s] = cpu::mean_multiplier_shift(r.n);
    EXPECT_EQ(m, r.m) << r.n;
    EXPECT_EQ(s, r.s) << r.n;
  }
  // N x 128 no longer overflows: powers of two stay exact far beyond 2^24.
  for (int k : {24, 25, 30}) {
    const auto [m, s] = cpu::mean_multiplier_shift(1 << k);
    EXPECT_EQ(m, 1) << k;
    EXPECT_EQ(s, k) << k;
  }
  // Zero gives the pair (0, 0) instead of dividing by zero.
  EXPECT_EQ(cpu::mean_multiplier_shift(0), std::make_pair(0, 0));
}

// Expected sizes follow from the axes: {2, 3} over axis 1 leaves two sums, over axis 0 three, over
// both a single 21. Axis -1 counts from the end and must equal axis 1.
TEST(Reductions, SumFoldsAxesInOrder) {
  struct Case {
    std::vector<int> dims, axis, in, out;
  };
  for (const Case& c : {Case{{2, 3}, {1}, {1, 2, 3, 4, 5, 6}, {6, 15}}, Case{{2, 3}, {0}, {1, 2, 3, 4, 5, 6}, {5, 7, 9}},
                        Case{{2, 3}, {0, 1}, {1, 2, 3, 4, 5, 6}, {21}}, Case{{2, 3}, {-1}, {1, 2, 3, 4, 5, 6}, {6, 15}},
                        // A repeated axis folds twice: 3, then 3 + 2.
                        Case{{2}, {0, 0}, {1, 2}, {5}},
                        // No axis: the input copied.
                        Case{{2, 2}, {}, {1, -2, 3, 4}, {1, -2, 3, 4}}}) {
    ReduceSetup s;
    s.dims = c.dims;
    s.axis = c.axis;
    EXPECT_EQ(run_reduction<int>(s, c.in), c.out) << ::testing::PrintToString(c.axis);
  }
}

// A step replaces the running value when a comparison holds, and a comparison with NaN is false.
// So a NaN in slice 0 stays to the end, while a later NaN is passed over: max of {1, NaN, 2} is 2.
TEST(Reductions, MaxAndMinIgnoreALaterNaNAndRepeatedAxes) {
  using limits::kNaNf;
  struct Case {
    std::string type;
    std::vector<float> in;
    float out;
  };
  for (const Case& c : {Case{"reduction_max", {kNaNf, 1, 2}, kNaNf}, Case{"reduction_max", {1, kNaNf, 2}, 2},
                        Case{"reduction_min", {kNaNf, 1, 2}, kNaNf}, Case{"reduction_min", {1, kNaNf, 2}, 1}}) {
    ReduceSetup s;
    s.type = c.type;
    s.dims = {3};
    s.axis = {0};
    s.output_type = "FLOAT32";
    const std::vector<float> out = run_reduction<float>(s, c.in);
    ASSERT_EQ(out.size(), 1u);
    // NaN compares unequal to itself, so the NaN rows need `isnan` instead of EXPECT_EQ.
    if (std::isnan(c.out))
      EXPECT_TRUE(std::isnan(out[0])) << c.type;
    else
      EXPECT_EQ(out[0], c.out) << c.type;
  }
  // Folding the same axis twice changes a sum but not a max or min: the second pass compares the
  // result with slices it already covers. For {4, -7, 9} the max is 9 after either pass.
  for (const char* type : {"reduction_max", "reduction_min"}) {
    ReduceSetup once, twice;
    once.type = twice.type = type;
    once.dims = twice.dims = {2, 3};
    once.axis = {1};
    twice.axis = {1, 1};
    const std::vector<int> in = {4, -7, 9, 0, 3, 3};
    EXPECT_EQ(run_reduction<int>(once, in), run_reduction<int>(twice, in)) << type;
  }
}

// Integer results keep the low 32 bits: 65536 x 65536 is 2^32, which leaves 0, and the largest int
// plus 1 becomes the smallest. Nothing saturates in the plain int instance.
TEST(Reductions, IntProductsAndSumsWrap) {
  ReduceSetup s;
  s.type = "reduction_product";
  s.dims = {2};
  s.axis = {0};
  EXPECT_EQ(run_reduction<int>(s, {65536, 65536}), (std::vector<int>{0}));
  s.type = "reduction_sum";
  EXPECT_EQ(run_reduction<int>(s, {limits::kMax32, 1}), (std::vector<int>{limits::kMin32}));
}

TEST(Reductions, MeanUsesTheMultiplierAndShift) {
  ReduceSetup s;
  s.type = "reduction_mean";
  s.dims = {3};
  s.axis = {0};
  // Not 3: the sum 9 is scaled by 85 / 256 to 2.988 and the int instance drops the fraction. The
  // float instance below keeps it, 765 / 256 = 2.98828125 exactly, so the bits can be compared.
  EXPECT_EQ(run_reduction<int>(s, {3, 3, 3}), (std::vector<int>{2}));
  s.output_type = "FLOAT32";
  EXPECT_TRUE(same_bits(run_reduction<float>(s, {3, 3, 3}), std::vector<float>{2.98828125f}));
  s.output_type = "INT32";
  s.dims = {4};
  // -10 / 4 is -2.5 and gives -2, truncated toward zero. An arithmetic right shift would round
  // down to -3.
  EXPECT_EQ(run_reduction<int>(s, {-1, -2, -3, -4}), (std::vector<int>{-2}));
  // Factor (1 x 85) / (2^1 x 2^8) over [2, 3].
  s.dims = {2, 3};
  // The factors of the two axes multiply: 1/2 for size 2 and 85 / 256 for size 3 make 85 / 512 =
  // 0.166015625. A single lookup for 6 elements gives the same pair, 85 and 9.
  s.axis = {0, 1};
  s.output_type = "FLOAT64";
  EXPECT_TRUE(same_bits(run_reduction<double>(s, {1, 1, 1, 1, 1, 1}), std::vector<double>{6 * 0.166015625}));
  // An axis of size 1 leaves the value.
  s.dims = {2, 1};
  s.axis = {1};
  EXPECT_TRUE(same_bits(run_reduction<double>(s, {1.25, -3}), std::vector<double>{1.25, -3}));
}

// Read as int, the input is {-1, 2147483647, 7}: -1.5 and 7.9 lose their fractions and 3e9 is held
// at the int maximum. That value then wins the max.
TEST(Reductions, IntInstancesReadFloatInputsSaturated) {
  // The instance follows the output type; a float input is read toward zero, saturating.
  KernelGraph g;
  tarq::Op* x = g.data("x", {3}, "FLOAT32");
  tarq::Op* y = g.op("reduction_max", "y")
                    .input(x)
                    .attr("axis", std::vector<int>{0})
                    .attr("keep_dims", true)
                    .output_type("INT32")
                    .build();
  set_words<float>(x, {-1.5f, 3e9f, 7.9f});
  run_op(y);
  EXPECT_EQ(words<int>(y), (std::vector<int>{limits::kMax32}));
  // Without axes there is nothing to average, so the output shows the converted input element by
  // element. The same `x` feeds both ops.
  tarq::Op* z = g.op("reduction_mean", "z")
                    .input(x)
                    .attr("axis", std::vector<int>{})
                    .attr("keep_dims", true)
                    .output_type("INT32")
                    .build();
  run_op(z);
  EXPECT_EQ(words<int>(z), (std::vector<int>{-1, limits::kMax32, 7}));
}

// Compares the kernels with `reference_fold` on 40 shapes of rank 1 to 4 with sizes 1 to 4. The
// generator has a fixed seed and its draws are consumed in order, so adding or moving a draw
// changes the cases that follow.
TEST(Reductions, MatchPlainFoldsOnRandomShapes) {
  std::mt19937 rng(72);
  for (int trial = 0; trial < 40; ++trial) {
    const int rank = 1 + static_cast<int>(rng() % 4);
    std::vector<int> dims;
    for (int d = 0; d < rank; ++d) dims.push_back(1 + static_cast<int>(rng() % 4));
    std::vector<int> order(static_cast<size_t>(rank));
    for (int d = 0; d < rank; ++d) order[static_cast<size_t>(d)] = d;
    // Taking a prefix of a shuffled list gives at least one axis, in random order and without
    // repeats, as `reference_fold` requires.
    std::shuffle(order.begin(), order.end(), rng);
    std::vector<int> axes(order.begin(), order.begin() + 1 + static_cast<int>(rng() % static_cast<unsigned>(rank)));
    // The kernel gets about half of the axes in negative form, for example 2 as -1 at rank 3,
    // while the reference keeps the non-negative ones.
    std::vector<int> attr = axes;
    for (int& a : attr)
      if (rng() % 2) a -= rank;
    int count = 1;
    for (int d : dims) count *= d;
    std::vector<int> ints;
    std::vector<float> floats;
    for (int i = 0; i < count; ++i) {
      ints.push_back(static_cast<int>(rng() % 2001) - 1000);
      // Multiples of 1/64 up to 15.625 in magnitude: sums of at most 256 of them are exact in
      // float, so the bit comparison of the sums does not hinge on rounding.
      floats.push_back(static_cast<float>(static_cast<int>(rng() % 2001) - 1000) / 64.0f);
    }
    const bool keep = rng() % 2;
    // The int and float instances each need their own step, since the reference must do its
    // arithmetic in the same type as the kernel to match bit for bit.
    auto check = [&](const std::string& type, auto step_i, auto step_f) {
      ReduceSetup s;
      s.type = type;
      s.dims = dims;
      s.axis = attr;
      s.keep_dims = keep;
      EXPECT_EQ(run_reduction<int>(s, ints), reference_fold(ints, dims, axes, step_i)) << type << " trial " << trial;
      s.output_type = "FLOAT32";
      EXPECT_TRUE(same_bits(run_reduction<float>(s, floats), reference_fold(floats, dims, axes, step_f)))
          << type << " trial " << trial;
    };
    check("reduction_sum", [](int a, int b) { return a + b; }, [](float a, float b) { return a + b; });
    check("reduction_max", [](int a, int b) { return b > a ? b : a; }, [](float a, float b) { return b > a ? b : a; });
    check("reduction_min", [](int a, int b) { return b < a ? b : a; }, [](float a, float b) { return b < a ? b : a; });
    // Eight factors of at most 15.625 stay near 3.6e9, well inside the float range; a product over
    // 256 elements could overflow to infinity. The int step multiplies as unsigned because signed
    // overflow is undefined in C++, while the kernel's result is expected to wrap.
    if (count <= 8)
      check("reduction_product",
            [](int a, int b) { return static_cast<int>(static_cast<unsigned>(a) * static_cast<unsigned>(b)); }, [](float a, float b) { return a * b; });
  }
}

// The values must come out in the same order with and without the kept dims; the comparison with
// the reference makes sure that the two runs are not merely wrong in the same way.
TEST(Reductions, KeepDimsChangesOnlyTheDeclaredShape) {
  ReduceSetup s;
  s.dims = {2, 3, 4};
  s.axis = {0, 2};
  std::vector<int> in(24);
  for (int i = 0; i < 24; ++i) in[static_cast<size_t>(i)] = i * i - 40;
  const std::vector<int> kept = run_reduction<int>(s, in);
  s.keep_dims = false;
  EXPECT_EQ(run_reduction<int>(s, in), kept);
  EXPECT_EQ(kept, reference_fold(in, s.dims, {0, 2}, [](int a, int b) { return a + b; }));
}

// Narrow types share the wider instances: UINT8 runs as int and BFLOAT16 as float. `kernel_as`
// yields null when the kernel is of another class, which is what the checks rely on.
TEST(Reductions, OutputTypeChoosesTheInstance) {
  KernelGraph g;
  ReduceSetup s;
  s.dims = {2};
  s.axis = {0};
  s.output_type = "UINT8";
  EXPECT_NE(kernel_as<cpu::ReduceSum<int>>(reduction(g, s, "u8")), nullptr);
  s.output_type = "BFLOAT16";
  EXPECT_NE(kernel_as<cpu::ReduceSum<float>>(reduction(g, s, "bf16")), nullptr);
  s.output_type = "FLOAT64";
  s.type = "reduction_mean";
  EXPECT_NE(kernel_as<cpu::ReduceMean<double>>(reduction(g, s, "f64")), nullptr);
  s.output_type = "XINT8";
  s.type = "reduction_mean-fix";
  tarq::Op* fix = reduction(g, s, "fix");
  // Both fix points are set before the kernel is requested, since the shift of a "-fix" reduction
  // is derived from them.
  set_fix_point(input_of(fix), 0);
  set_fix_point(fix, 0);
  EXPECT_NE(kernel_as<cpu::ReduceMeanFix<int>>(fix), nullptr);
  s.output_type = "FLOAT8";
  s.type = "reduction_sum";
  tarq::Op* f8 = reduction(g, s, "f8");
  // The factory itself: a buffer of that type cannot be made.
  EXPECT_FATAL(wesk::cpu::CPUOPRegistry::instance().get_op_func("reduction_sum")(g.root(), f8, {}, nullptr),
               "Not support bit_width 8");
}

TEST(ReductionsDeathTest, AxesAndOutputCountAreCheckedAtConstruction) {
  KernelGraph g;
  ReduceSetup s;
  s.dims = {2, 3, 4, 5};
  s.axis = {0};
  tarq::Op* high = reduction(g, s, "high");
  // The op is built with the valid axis 0 and the bad one is put in afterwards, so the failure
  // comes from making the kernel. At rank 4 the accepted axes run from -4 to 3.
  high->set_attr("axis", std::vector<int>{4});
  EXPECT_FATAL(make_kernel(high), "Check failed: reduce_dims_[i] < (int)fmap_i_.ndims() , 4 >= 4");
  tarq::Op* low = reduction(g, s, "low");
  low->set_attr("axis", std::vector<int>{1, -5});
  EXPECT_FATAL(make_kernel(low), "Check failed: reduce_dims_[i] >= -(int)fmap_i_.ndims() , -5 < -4");
  tarq::Op* x = g.data("x", s.dims, "INT32");
  // Reducing 2 x 3 x 4 x 5 over axis 0 leaves 60 elements, but the declared output holds 1 x 3 x 4
  // x 4 = 48.
  tarq::Op* wrong = g.op("reduction_sum", "wrong")
                        .input(x)
                        .attr("axis", std::vector<int>{0})
                        .attr("keep_dims", true)
                        .output_type("INT32")
                        .output_shape({1, 3, 4, 4})
                        .build();
  EXPECT_FATAL(make_kernel(wrong), "Check failed: fmap_o_.num() == output num , 60 != 48");
}

// Every axis here is in range, so construction succeeds; the number of axes, 5 for 4 dims, is
// refused later, when the kernel is visited.
TEST(ReductionsDeathTest, CheckParamRefusesMoreAxesThanDims) {
  KernelGraph g;
  ReduceSetup s;
  s.dims = {2, 3, 4, 5};
  s.axis = {0, 1, 2, 3, 3};
  tarq::Op* many = reduction(g, s, "many");
  CPUOPBase* k = make_kernel(many);
  EXPECT_FATAL(visit(k, 11), "Check failed: (int)reduce_dims_.size() <= fmap_i_.ndims() , 5 > 4");
}

TEST(FixReductions, RescaleRoundAndSaturate) {
  struct Case {
    std::string type;
    std::vector<int> in;
    int fp_in, fp_out;
    std::string round_mode;
    int out;
    // Marks rows whose expected value holds only while both ORT rounding constants are 0; with
    // other settings they are skipped.
    bool kvu_default_only;
  };
  const bool kvu_default = cpu::ORT_ROUNDING_MODE == 0 && cpu::ORT_ROUNDING_MODE_EVEN == 0;
  // In the last row, three 3s average to 2.988 through the 85 / 256 factor and are rounded to 3,
  // where the plain int mean truncates to 2.
  for (const Case& c : {Case{"reduction_sum-fix", {100, 100}, 0, 0, "STD_ROUND", 127, false},
                        Case{"reduction_sum-fix", {-100, -100}, 0, 0, "STD_ROUND", -128, false},
                        Case{"reduction_max-fix", {5, 1}, 1, 0, "STD_ROUND", 2, false},
                        Case{"reduction_max-fix", {5, 1}, 1, 0, "KVU_ROUND", 3, true},
                        Case{"reduction_max-fix", {5, 1}, 1, 0, "PY3_ROUND", 2, false},
                        Case{"reduction_max-fix", {-5, -9}, 1, 0, "STD_ROUND", -2, false},
                        Case{"reduction_max-fix", {-5, -9}, 1, 0, "KVU_ROUND", -2, true},
                        Case{"reduction_min-fix", {-5, 7}, 1, 0, "PY3_ROUND", -2, false},
                        Case{"reduction_max-fix", {5, 1}, 0, 2, "STD_ROUND", 20, false},
                        Case{"reduction_mean-fix", {1, 2, 3, 4}, 0, 0, "STD_ROUND", 2, false},
                        Case{"reduction_mean-fix", {1, 2, 3, 4}, 0, 0, "KVU_ROUND", 3, true},
                        Case{"reduction_mean-fix", {3, 3, 3}, 0, 0, "STD_ROUND", 3, false}}) {
    if (c.kvu_default_only && !kvu_default) continue;
    KernelGraph g;
    tarq::Op* x = g.data("x", {static_cast<int>(c.in.size())}, "XINT8");
    set_fix_point(x, c.fp_in);
    tarq::Op* y = g.op(c.type, "y")
                      .input(x)
                      .attr("axis", std::vector<int>{0})
                      .attr("keep_dims", true)
                      .output_type("XINT8")
                      .fix_point(c.fp_out)
                      .round_mode(c.round_mode)
                      .build();
    set_words<int>(x, c.in);
    run_op(y);
    EXPECT_EQ(words<int>(y), (std::vector<int>{c.out})) << c.type << " " << c.round_mode;
  }
}

// Going from fix point 2 to 3 doubles the sum: 0.375 becomes 0.75. The second row gives 2e30,
// since the -1 is lost next to 1e30 in float, and no clamp applies.
TEST(FixReductions, FloatInstancesScaleWithoutRounding) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {2, 2}, "FLOAT32");
  set_fix_point(x, 2);
  tarq::Op* y = g.op("reduction_sum-fix", "y")
                    .input(x)
                    .attr("axis", std::vector<int>{1})
                    .attr("keep_dims", false)
                    .output_type("FLOAT32")
                    .fix_point(3)
                    .build();
  set_words<float>(x, {0.25f, 0.125f, -1.0f, 1e30f});
  run_op(y);
  EXPECT_TRUE(same_bits(words<float>(y), std::vector<float>{0.75f, 2e30f}));
  EXPECT_EQ(kernel_as<cpu::ReduceSumFix<float>>(y)->shift(), 1);
}

namespace {

// Parameters of one quantized reduction. The defaults, zero points 0 and scales 1, make the
// requantization an identity, so a test sets just what it wants to see. The scales and zero points
// are lists because the attributes are; the kernels require at least one entry.
struct QSetup {
  std::string type = "qlinear-reduction-max";
  std::vector<int> dims = {4};
  std::vector<int> axis = {0};
  std::string output_type = "INT8";
  std::vector<int> x_zp = {0}, y_zp = {0};
  std::vector<float> x_scale = {1.0f}, y_scale = {1.0f};
};

tarq::Op* qreduction(KernelGraph& g, const QSetup& s, const std::string& name = "y") {
  tarq::Op* x = g.data(name + "_x", s.dims, s.output_type == "FLOAT64" ? "FLOAT64" : s.output_type);
  return g.op(s.type, name)
      .input(x)
      .attr("axis", s.axis)
      .attr("keep_dims", true)
      .attr("x_zero_point", s.x_zp)
      .attr("y_zero_point", s.y_zp)
      .attr("x_scale", s.x_scale)
      .attr("y_scale", s.y_scale)
      .output_type(s.output_type)
      .build();
}

template <typename T>
std::vector<T> run_q(const QSetup& s, const std::vector<T>& values) {
  KernelGraph g;
  tarq::Op* y = qreduction(g, s);
  set_words<T>(input_of(y), values);
  run_op(y);
  return words<T>(y);
}

}  // namespace

// The scale is y_scale / x_scale, held as multiplier / 2^shift: 1 is 2^29 / 2^29. The mean folds
// its 1/4 for four elements into the shift, hence 31.
TEST(QuantizedReductions, Constants) {
  KernelGraph g;
  QSetup s;
  auto* max = kernel_as<cpu::QReduceMax<int>>(qreduction(g, s, "max"));
  ASSERT_NE(max, nullptr);
  EXPECT_EQ(max->scale_multiplier(), 1 << 29);
  EXPECT_EQ(max->scale_shift(), 29);
  EXPECT_EQ(max->offset_multiplier(), 0);
  EXPECT_EQ(max->offset_shift(), -100);
  EXPECT_EQ(max->aligned_offset(), 0);
  s.type = "qlinear-reduction-mean";
  auto* mean = kernel_as<cpu::QReduceMean<int>>(qreduction(g, s, "mean"));
  EXPECT_EQ(mean->scale_multiplier(), 1 << 29);
  EXPECT_EQ(mean->scale_shift(), 31);
  s.type = "qlinear-reduction-sum";
  s.x_zp = {1};
  auto* sum = kernel_as<cpu::QReduceSum<int>>(qreduction(g, s, "sum"));
  // The zero point 1 is subtracted once per summed element, so the offset is -4 = -2^29 / 2^27. To
  // be added to the scaled sum it is brought to the scale's shift: -2^29 moved left by 29 - 27 = 2
  // gives -2^31.
  EXPECT_EQ(sum->offset_multiplier(), -(1 << 29));
  EXPECT_EQ(sum->offset_shift(), 27);
  EXPECT_EQ(sum->aligned_offset(), -(std::int64_t{1} << 31));
  // A zero offset enters as 0 even where its 8-bit shift would ask for a shift past 64 bits.
  s.type = "qlinear-reduction-min";
  s.x_zp = {0};
  // A scale of 2^-34 needs the shift 29 + 34 = 63, the largest one accepted. Aligning from the
  // zero offset's shift of -100 would mean moving by 163 bits.
  s.y_scale = {std::ldexp(1.0f, -34)};
  auto* min = kernel_as<cpu::QReduceMin<int>>(qreduction(g, s, "min"));
  EXPECT_EQ(min->scale_shift(), 63);
  EXPECT_EQ(min->aligned_offset(), 0);
}

// Halves round upward: the first mean row, 6 / 4 = 1.5, gives 2, and the last, -1.5, gives -1. The
// sums subtract the zero point 1 four times, so 6 becomes 2 and -6 becomes -10.
TEST(QuantizedReductions, RequantizedResults) {
  struct Case {
    QSetup s;
    std::vector<int> in, out;
  };
  QSetup mean;
  mean.type = "qlinear-reduction-mean";
  mean.dims = {4, 4};
  mean.axis = {1};
  QSetup sum = mean;
  sum.type = "qlinear-reduction-sum";
  sum.x_zp = {1};
  sum.output_type = "INT32";
  QSetup affine;  // s = 4, o = 1: y = 4x + 1
  affine.dims = {2, 2};
  affine.axis = {0};
  affine.y_scale = {4.0f};
  affine.y_zp = {1};
  affine.output_type = "INT32";
  QSetup clamp;
  clamp.dims = {2, 2};
  clamp.axis = {1};
  clamp.type = "qlinear-reduction-sum";
  // With no axis the values are still requantized: each gets the output zero point 3 added, and
  // 124 + 3 = 127 just fits INT8.
  QSetup none = clamp;
  none.axis = {};
  none.y_zp = {3};
  for (const Case& c : {Case{mean, {1, 2, 3, 0, 1, 1, 1, 2, 1, 2, 3, 1, -1, -2, -3, 0}, {2, 1, 2, -1}},
                        Case{sum, {1, 2, 3, 0, 1, 1, 1, 2, 1, 2, 3, 1, -1, -2, -3, 0}, {2, 1, 3, -10}},
                        Case{affine, {3, -7, 5, -9}, {21, -27}}, Case{clamp, {100, 50, -100, -50}, {127, -128}},
                        Case{none, {1, 2, 124, -128}, {4, 5, 127, -125}}}) {
    EXPECT_EQ(run_q<int>(c.s, c.in), c.out) << c.s.type;
  }
}

// Even with double words the result goes through integer requantization: 6e9 and -6e9 stop at the
// int32 limits, and 5.25 comes back as 5.
TEST(QuantizedReductions, Float64OutputsClampToTheInt32Range) {
  QSetup s;
  s.type = "qlinear-reduction-sum";
  s.dims = {3, 2};
  s.axis = {1};
  s.output_type = "FLOAT64";
  EXPECT_TRUE(same_bits(run_q<double>(s, {3e9, 3e9, -3e9, -3e9, 2.75, 2.5}),
                        std::vector<double>{2147483647.0, -2147483648.0, 5.0}));
}

// The float instance folds without using the scale, and the output type still matters: BFLOAT16
// keeps 7 fraction bits, a step of 1/128 just above 1, so 1 + 3/256 becomes 1 + 2/128 = 1.015625.
TEST(QuantizedReductions, FloatInstances) {
  QSetup s;
  s.type = "qlinear-reduction-sum";
  s.dims = {2, 2};
  s.axis = {1};
  s.output_type = "BFLOAT16";
  s.x_scale = {0.5f};  // no effect on the float instance
  // 1 + 3/256 lies half-way between two bfloat16 values and rounds to the even one.
  EXPECT_TRUE(same_bits(run_q<float>(s, {1.0f, 0.01171875f, 2.0f, -0.5f}), std::vector<float>{1.015625f, 1.5f}));
  s.type = "qlinear-reduction-mean";
  s.output_type = "FLOAT32";
  s.dims = {4};
  s.axis = {0};
  EXPECT_TRUE(same_bits(run_q<float>(s, {1, 2, 3, 4}), std::vector<float>{2.5f}));
  s.type = "qlinear-reduction-max";
  EXPECT_TRUE(same_bits(run_q<float>(s, {1, 7.5f, 3, 4}), std::vector<float>{7.5f}));
}

TEST(QuantizedReductionsDeathTest, BadQuantizationIsRefusedAtConstruction) {
  KernelGraph g;
  QSetup s;
  QSetup empty = s;
  empty.x_scale = {};
  EXPECT_FATAL(make_kernel(qreduction(g, empty, "a")), "Check failed: x_scale.size() >= 1 , 0 < 1");
  QSetup no_zp = s;
  no_zp.y_zp = {};
  EXPECT_FATAL(make_kernel(qreduction(g, no_zp, "b")), "Check failed: y_zero_point.size() >= 1 , 0 < 1");
  QSetup zero = s;
  zero.x_scale = {0.0f};
  EXPECT_FATAL(make_kernel(qreduction(g, zero, "c")), "Check failed: x_scale[0] != 0 ");
  QSetup tiny = s;
  // One power of two past the limit: 29 + 35 = 64, and a 64-bit value cannot be shifted by that
  // much.
  tiny.y_scale = {std::ldexp(1.0f, -35)};
  EXPECT_FATAL(make_kernel(qreduction(g, tiny, "d")), "Check failed: scale_shift_ <= 63 , 64 > 63");
  QSetup far = s;
  far.y_scale = {std::ldexp(1.0f, -34)};
  // The shift 63 is acceptable by itself, but the offset 2^20 is held as 2^29 with shift 9, so
  // aligning it would need 2^29 << 54 = 2^83.
  far.y_zp = {1 << 20};
  EXPECT_FATAL(make_kernel(qreduction(g, far, "e")),
               "Check failed: offset_multiplier_ << (scale_shift_ - offset_shift_) fits 64 bits , 536870912 << 54");
}
