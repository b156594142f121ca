// The fix-point unary ops over the eltwise base: "exp-fix", "sigmoid-fix" and "tanh-fix".
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "kernel_harness.h"
#include "op/unary_fix.h"

using namespace kernel_test;
using namespace kernel_test::limits;

namespace {

struct FixOp {
  KernelGraph g;
  tarq::Op* x = nullptr;
  tarq::Op* y = nullptr;

  FixOp(const std::string& type, const std::vector<int>& shape, const std::string& in_type, int fp_in,
        const std::string& out_type, int fp_out, const std::string& round_mode = "STD_ROUND") {
    x = g.data("x", shape, in_type);
    set_fix_point(x, fp_in);
    y = g.op(type, "y").input(x).output_type(out_type).fix_point(fp_out).round_mode(round_mode).build();
  }
};

// Nearest, ties to even, clamped: the STD_ROUND store of the int instance.
int store(double v, int lo, int hi) {
  if (std::isnan(v)) return 0;
  if (v >= hi) return hi;
  if (v <= lo) return lo;
  return static_cast<int>(std::nearbyint(v));
}

}  // namespace

TEST(UnaryFix, HandComputedCases) {
  {
    // u = 16 / 2^4 = 1, expf(1) * 2^5 = 86.98...
    FixOp op("exp-fix", {1}, "INT8", 4, "INT16", 5);
    set_words<int>(op.x, {16});
    run_op(op.y);
    EXPECT_EQ(words<int>(op.y), std::vector<int>{87});
  }
  {
    FixOp op("sigmoid-fix", {2}, "INT8", 4, "INT8", 7);
    set_words<int>(op.x, {0, -128});
    run_op(op.y);
    // 0.5 * 2^7 = 64; sigmoid(-8) * 128 = 0.0429...
    EXPECT_EQ(words<int>(op.y), (std::vector<int>{64, 0}));
  }
  {
    FixOp op("tanh-fix", {3}, "FLOAT32", 0, "FLOAT32", 0);
    set_words<float>(op.x, {100.0f, -100.0f, 0.5f});
    run_op(op.y);
    // tanhf does not overflow where expf would.
    EXPECT_TRUE(same_bits(words<float>(op.y), {1.0f, -1.0f, std::tanh(0.5f)}));
  }
  {
    // expf overflows to infinity: the clamp gives the output's maximum.
    FixOp op8("exp-fix", {2}, "INT32", 0, "INT8", 0);
    set_words<int>(op8.x, {1000, -1000});
    run_op(op8.y);
    EXPECT_EQ(words<int>(op8.y), (std::vector<int>{127, 0}));
    FixOp op32("exp-fix", {1}, "INT32", 0, "INT32", 3);
    set_words<int>(op32.x, {kMax32});
    run_op(op32.y);
    EXPECT_EQ(words<int>(op32.y), std::vector<int>{kMax32});
  }
}

TEST(UnaryFix, IntegerResultsMatchAReference) {
  struct Case {
    const char* type;
    std::function<float(float)> f;
  };
  const Case cases[] = {
      {"exp-fix", [](float u) { return std::exp(u); }},
      {"sigmoid-fix", [](float u) { return static_cast<float>(1.0 / (static_cast<double>(std::exp(-u)) + 1.0)); }},
      {"tanh-fix", [](float u) { return std::tanh(u); }},
  };
  std::vector<int> in;
  for (int v = -128; v < 128; v += 3) in.push_back(v);
  for (const Case& c : cases) {
    for (int mode : {0, 3}) {
      ScopedRunMode run_mode(mode);
      FixOp op(c.type, {static_cast<int>(in.size())}, "INT8", 5, "INT16", 10);
      set_words(op.x, in);
      run_op(op.y);
      std::vector<int> expected;
      for (int v : in)
        expected.push_back(store(static_cast<double>(c.f(static_cast<float>(v) / 32.0f) * 1024.0f), -32768, 32767));
      EXPECT_EQ(words<int>(op.y), expected) << c.type << " mode " << mode;
    }
  }
}

TEST(UnaryFix, FloatAndDoubleInstances) {
  FixOp f("sigmoid-fix", {3}, "FLOAT32", 1, "FLOAT32", -2);
  set_words<float>(f.x, {0.0f, 4.0f, -kInff});
  run_op(f.y);
  // sigmoid(x / 2) / 4.
  EXPECT_TRUE(same_bits(words<float>(f.y),
                        {0.125f, static_cast<float>(1.0 / (static_cast<double>(std::exp(-2.0f)) + 1.0)) / 4.0f, 0.0f}));
  FixOp d("exp-fix", {2}, "FLOAT64", 2, "FLOAT64", 3);
  set_words<double>(d.x, {4.0, 0.1});
  run_op(d.y);
  // The function is taken in float and widened: expf(1) * 8, expf(float(0.1) / 4) * 8.
  EXPECT_EQ(words<double>(d.y), (std::vector<double>{static_cast<double>(std::exp(1.0f) * 8.0f),
                                                     static_cast<double>(std::exp(0.1f / 4.0f) * 8.0f)}));
  auto* kernel = kernel_as<wesk::cpu::UnaryExpFix<double>>(d.y);
  ASSERT_NE(kernel, nullptr);
  EXPECT_EQ(kernel->shift_in(), 2);
  EXPECT_EQ(kernel->shift_out(), -3);
}

TEST(UnaryFix, RoundModeOfTheOutput) {
  // sigmoid(0) * 2^0 = 0.5: a tie, rounded by the output's mode (KVU ties toward +infinity
  // unless a rounding switch of the environment sends them to even).
  const int kvu = wesk::cpu::ORT_ROUNDING_MODE != 0 || wesk::cpu::ORT_ROUNDING_MODE_EVEN != 0 ? 0 : 1;
  const std::pair<const char*, int> cases[] = {{"STD_ROUND", 0}, {"PY3_ROUND", 0}, {"KVU_ROUND", kvu}};
  for (const auto& [mode, expected] : cases) {
    FixOp op("sigmoid-fix", {1}, "INT8", 0, "INT8", 0, mode);
    set_words<int>(op.x, {0});
    run_op(op.y);
    EXPECT_EQ(words<int>(op.y), std::vector<int>{expected}) << mode;
  }
}

TEST(UnaryFixDeathTest, ConstructionChecks) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {2, 3}, "INT8");
  set_fix_point(x, 2);
  EXPECT_FATAL(make_kernel(g.op("exp-fix", "no_fp").input(x).output_type("INT8").build()),
               "Attrs doesn't contain attribute fix_point");
  tarq::Op* bare = g.data("bare", {2, 3}, "INT8");
  EXPECT_FATAL(make_kernel(g.op("tanh-fix", "no_in_fp").input(bare).output_type("INT8").fix_point(1).build()),
               "Attrs doesn't contain attribute fix_point");
  // Input 0 is read at every output index.
  EXPECT_FATAL(make_kernel(g.op("sigmoid-fix", "count").input(x).output_shape({2, 4}).fix_point(1).build()),
               "Check failed: fmap_i_.num() == fmap_o_.num() , 6 != 8");
  tarq::Op* row = g.data("row", {1, 3}, "INT8");
  set_fix_point(row, 0);
  EXPECT_FATAL(make_kernel(g.op("exp-fix", "broadcast").input(row).output_shape({2, 3}).fix_point(1).build()),
               "Check failed: fmap_i_.num() == fmap_o_.num() , 3 != 6");
}
