// "add": plain sums with broadcasting and wrap-around, the fixed-point grid between "fix"
// ops and when it applies, the task split, and the construction checks.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "kernel_harness.h"
#include "op/binary_add.h"

using namespace kernel_test;
using wesk::cpu::Add;

namespace {

tarq::Op* add(KernelGraph& g, const std::string& name, const std::vector<tarq::Op*>& inputs,
              const std::string& type = "") {
  OpBuilder b = g.op("add", name);
  b.inputs("input", inputs);
  if (!type.empty()) b.output_type(type);
  return b.build();
}

}  // namespace

TEST(Add, PlainSumsBroadcastAndWrap) {
  KernelGraph g;
  // Rows plus a vector, a column plus a row, rank 2 under rank 4.
  tarq::Op* m = g.data("m", {2, 3});
  tarq::Op* v = g.data("v", {3});
  tarq::Op* col = g.data("col", {2, 1});
  tarq::Op* row = g.data("row", {1, 3});
  tarq::Op* rows = add(g, "rows", {m, v});
  tarq::Op* outer = add(g, "outer", {col, row});
  set_words<float>(m, {1, 2, 3, 4, 5, 6});
  set_words<float>(v, {10, 20, 30});
  set_words<float>(col, {100, 200});
  set_words<float>(row, {1, 2, 3});
  run_op(rows);
  run_op(outer);
  EXPECT_EQ(words<float>(rows), (std::vector<float>{11, 22, 33, 14, 25, 36}));
  EXPECT_EQ(words<float>(outer), (std::vector<float>{101, 102, 103, 201, 202, 203}));

  tarq::Op* big = g.data("big", {2, 1, 2, 2});
  tarq::Op* small = g.data("small", {2, 2});
  tarq::Op* padded = add(g, "padded", {big, small});
  auto* k = kernel_as<Add<float>>(padded);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->fmap_i()[1].dims(), (std::vector<int>{1, 1, 2, 2}));
  set_words<float>(big, {0, 0, 0, 0, 10, 10, 10, 10});
  set_words<float>(small, {1, 2, 3, 4});
  run_op(padded);
  EXPECT_EQ(words<float>(padded), (std::vector<float>{1, 2, 3, 4, 11, 12, 13, 14}));

  // int32 additions wrap; INT8 results are not saturated to 8 bits.
  tarq::Op* a = g.data("a", {2}, "INT32");
  tarq::Op* b = g.data("b", {2}, "INT32");
  tarq::Op* wrap = add(g, "wrap", {a, b}, "INT32");
  set_words<int>(a, {2147483647, -2147483647 - 1});
  set_words<int>(b, {1, -1});
  run_op(wrap);
  EXPECT_EQ(words<int>(wrap), (std::vector<int>{-2147483647 - 1, 2147483647}));
  tarq::Op* c = g.data("c", {1}, "INT8");
  tarq::Op* d = g.data("d", {1}, "INT8");
  tarq::Op* i8 = add(g, "i8", {c, d}, "INT8");
  set_words<int>(c, {100});
  set_words<int>(d, {100});
  run_op(i8);
  EXPECT_EQ(words<int>(i8), std::vector<int>{200});

  // -0.0 + -0.0 comes out as +0.0: the sum starts from the cleared output.
  tarq::Op* z = g.data("z", {2});
  tarq::Op* z2 = g.data("z2", {2});
  tarq::Op* one = add(g, "one", {z, z2});
  set_words<float>(z, {-0.0f, -1.5f});
  set_words<float>(z2, {-0.0f, 0.0f});
  run_op(one);
  EXPECT_TRUE(same_bits(words<float>(one), std::vector<float>{0.0f, -1.5f}));

  // The output is cleared on every run, not accumulated over runs.
  run_op(one);
  EXPECT_TRUE(same_bits(words<float>(one), std::vector<float>{0.0f, -1.5f}));
}

TEST(Add, FixedPointGridBetweenFixOps) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {1});
  tarq::Op* f3 = fix_op(g, "f3", x, 3);
  tarq::Op* f5 = fix_op(g, "f5", x, 5);
  tarq::Op* sum = add(g, "sum", {f3, f5});
  fix_op(g, "after", sum, 3);
  auto* k = kernel_as<Add<float>>(sum);
  ASSERT_TRUE(k->is_fix());
  EXPECT_EQ(k->fix_points(), (std::vector<int>{3, 5}));
  EXPECT_EQ(k->shifts(), (std::vector<int>{5, 5}));
  set_words<float>(f3, {0.3f});
  set_words<float>(f5, {0.0f});
  run_op(sum);
  // floor(0.3 * 32) / 32.
  EXPECT_EQ(words<float>(sum), std::vector<float>{0.28125f});

  // Add<int> with a shift of -1 (smallest fix point -3): 5 -> 4, -5 -> -6.
  tarq::Op* xi = g.data("xi", {2}, "INT8");
  tarq::Op* fa = fix_op(g, "fa", xi, -3);
  tarq::Op* fb = fix_op(g, "fb", xi, 0);
  tarq::Op* isum = add(g, "isum", {fa, fb}, "INT8");
  fix_op(g, "iafter", isum, 0);
  auto* ki = kernel_as<Add<int>>(isum);
  ASSERT_TRUE(ki->is_fix());
  EXPECT_EQ(ki->shifts(), (std::vector<int>{-1, -1}));
  set_words<int>(fa, {5, -5});
  set_words<int>(fb, {0, 0});
  run_op(isum);
  EXPECT_EQ(words<int>(isum), (std::vector<int>{4, -6}));
}

TEST(Add, FixModeNeedsFixProducersAndAFixConsumer) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {2});
  tarq::Op* f = fix_op(g, "f", x, 3);
  // relu then fix: fix mode; relu then another op, relu alone, no consumer, another consumer,
  // a producer that is not "fix": plain.
  tarq::Op* relu_fix = add(g, "relu_fix", {f, f});
  fix_op(g, "rf_after", g.op("relu", "rf_relu").input(relu_fix).build(), 3);
  tarq::Op* relu_other = add(g, "relu_other", {f, f});
  g.op("sigmoid", "ro_sig").input(g.op("relu", "ro_relu").input(relu_other).build()).build();
  tarq::Op* relu_end = add(g, "relu_end", {f, f});
  g.op("relu", "re_relu").input(relu_end).build();
  tarq::Op* alone = add(g, "alone", {f, f});
  tarq::Op* to_sigmoid = add(g, "to_sigmoid", {f, f});
  g.op("sigmoid", "ts_sig").input(to_sigmoid).build();
  tarq::Op* mixed = add(g, "mixed", {f, x});
  fix_op(g, "m_after", mixed, 3);
  const std::pair<tarq::Op*, bool> cases[] = {{relu_fix, true}, {relu_other, false}, {relu_end, false},
                                              {alone, false},   {to_sigmoid, false}, {mixed, false}};
  for (const auto& [op, fix_mode] : cases) {
    EXPECT_EQ(kernel_as<Add<float>>(op)->is_fix(), fix_mode) << op->get_name();
    EXPECT_TRUE(kernel_as<Add<float>>(op)->shifts().empty() != fix_mode) << op->get_name();
  }
  // Plain mode keeps the value as it is.
  set_words<float>(f, {0.3f, -0.7f});
  run_op(relu_end);
  EXPECT_EQ(words<float>(relu_end), (std::vector<float>{0.6f, -1.4f}));
}

TEST(Add, TasksSplitAboveFourElements) {
  KernelGraph g;
  const std::pair<int, std::pair<unsigned, int>> cases[] = {{1, {1, 1}}, {4, {1, 4}}, {5, {4, 2}}, {9, {4, 3}}};
  for (const auto& [n, split] : cases) {
    tarq::Op* x = g.data("x" + std::to_string(n), {n});
    tarq::Op* s = add(g, "s" + std::to_string(n), {x, x});
    auto* k = kernel_as<Add<float>>(s);
    EXPECT_EQ(k->thread_num(), split.first) << n;
    EXPECT_EQ(k->thread_chunk(), split.second) << n;
    std::vector<float> in(static_cast<size_t>(n)), expected(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      in[static_cast<size_t>(i)] = static_cast<float>(i) + 0.5f;
      expected[static_cast<size_t>(i)] = 2 * in[static_cast<size_t>(i)];
    }
    set_words<float>(x, in);
    for (int mode : {0, 3}) {
      ScopedRunMode run_mode(mode);
      run_op(s);
      EXPECT_EQ(words<float>(s), expected) << n << " mode " << mode;
    }
  }
}

TEST(AddDeathTest, InputsMustMatchTheOutput) {
  KernelGraph g;
  // A FLOAT32 input under a FLOAT64 output would be read as doubles past its end.
  tarq::Op* f = g.data("f", {4});
  tarq::Op* d = g.data("d", {4}, "FLOAT64");
  tarq::Op* mixed = add(g, "mixed", {d, f}, "FLOAT64");
  EXPECT_FATAL(make_kernel(mixed), "Check failed: Add<double> input 1 holds double elements , f is FLOAT32");
  // A dim neither 1 nor the output's.
  tarq::Op* two = g.data("two", {2, 2});
  tarq::Op* wide = g.op("add", "wide").input(two).input(two).output_shape({2, 4}).build();
  EXPECT_FATAL(make_kernel(wide), "Check failed: Add<float> input 0 broadcastable to the output , [2, 2] vs [2, 4]");
  // More dims than the output.
  tarq::Op* deep = g.data("deep", {1, 2, 4});
  tarq::Op* shallow = g.op("add", "shallow").input(deep).input(deep).output_shape({2, 4}).build();
  EXPECT_FATAL(make_kernel(shallow), "Check failed: fmap_i_[0].ndims() <= fmap_o_.ndims() , 3 > 2");
}
