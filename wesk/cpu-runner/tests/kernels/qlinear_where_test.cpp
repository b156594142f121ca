// "qlinear-where": selection by a condition with the operands broadcast to the output, each
// operand read in its own element type; the "[DEBUG]" lines of construction and runs.
#include "op/qlinear_where.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel_harness.h"

using namespace kernel_test;
using wesk::cpu::QlinearWhere;

namespace {

// Shapes and element types of one graph. The shapes come first, so a braced list such as {{3, 1},
// {1, 4}, {3, 1}} fills input, other and condition in that order and leaves every type at INT32.
struct WhereSetup {
  std::vector<int> input, other, condition;
  std::string input_type = "INT32", other_type = "INT32", condition_type = "INT32", output_type = "INT32";
};

struct WhereOps {
  tarq::Op* input;
  tarq::Op* other;
  tarq::Op* condition;
  tarq::Op* y;
};

// Builds the graph without running it. The two operands are positional inputs and the condition
// goes in by name, so the order of the first two decides which one a nonzero condition selects. An
// empty `output_shape` sets no shape on the builder.
WhereOps where(KernelGraph& g, const WhereSetup& s, const std::vector<int>& output_shape = {}) {
  WhereOps ops{};
  ops.input = g.data("a", s.input, s.input_type);
  ops.other = g.data("b", s.other, s.other_type);
  ops.condition = g.data("c", s.condition, s.condition_type);
  OpBuilder b = g.op("qlinear-where", "y");
  b.input(ops.input).input(ops.other).input("condition", ops.condition).output_type(s.output_type);
  for (const char* zp : {"a_zero_point", "b_zero_point", "y_zero_point"}) b.attr(zp, std::vector<int>{3});
  for (const char* scale : {"a_scale", "b_scale", "y_scale"}) b.attr(scale, std::vector<float>{0.25f});
  if (!output_shape.empty()) b.output_shape(output_shape);
  ops.y = b.build();
  return ops;
}

// Counts up from `start`: iota(3, 1000) gives 1000, 1001, 1002.
std::vector<int> iota(int n, int start) {
  std::vector<int> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = start + i;
  return v;
}

}  // namespace

TEST(QlinearWhere, SameShapesSelectElementwise) {
  KernelGraph g;
  WhereOps w = where(g, {{2, 2}, {2, 2}, {2, 2}});
  set_words(w.input, std::vector<int>{1, 2, 3, 4});
  set_words(w.other, std::vector<int>{-1, -2, -3, -4});
  // Any nonzero condition selects the input, negative ones too: -5 picks 3, while the zeros pick
  // -2 and -4.
  set_words(w.condition, std::vector<int>{1, 0, -5, 0});
  auto* k = kernel_as<QlinearWhere<int, int, int>>(w.y);
  ASSERT_NE(k, nullptr);
  // All three shapes equal the output's, so the kernel must not report a broadcast.
  EXPECT_FALSE(k->broadcast());
  run_op(w.y);
  // scales and zero points take no part: the values are copied
  EXPECT_EQ(words<int>(w.y), (std::vector<int>{1, -2, 3, -4}));
}

TEST(QlinearWhere, BroadcastsRowsAndColumns) {
  KernelGraph g;
  // The input and condition repeat along the columns, the other operand along the rows. Row 1 has
  // condition 0 and so takes the whole of -1..-4; row 0 repeats 10 four times.
  WhereOps w = where(g, {{3, 1}, {1, 4}, {3, 1}});
  ASSERT_EQ(w.y->get_output_tensor()->get_shape(), (std::vector<int>{3, 4}));
  set_words(w.input, std::vector<int>{10, 20, 30});
  set_words(w.other, std::vector<int>{-1, -2, -3, -4});
  set_words(w.condition, std::vector<int>{1, 0, 1});
  run_op(w.y);
  EXPECT_EQ(words<int>(w.y), (std::vector<int>{10, 10, 10, 10, -1, -2, -3, -4, 30, 30, 30, 30}));
}

TEST(QlinearWhere, LowRankConditionAppliesToTheLastDim) {
  KernelGraph g;
  // The condition's one dim lines up with the last dim of the output, so element i reads
  // condition[i % 4].
  WhereOps w = where(g, {{2, 3, 5, 4}, {2, 3, 5, 4}, {4}});
  const int n = 2 * 3 * 5 * 4;
  set_words(w.input, iota(n, 0));
  // The offset of 1000 lies above the largest input value, 119, so each result shows which operand
  // it came from. Element 5 has 5 % 4 = 1 and stays 5; element 4 has 0 and becomes 1004.
  set_words(w.other, iota(n, 1000));
  set_words(w.condition, std::vector<int>{0, 1, 1, 0});
  run_op(w.y);
  std::vector<int> expected(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) expected[static_cast<size_t>(i)] = (i % 4 == 1 || i % 4 == 2) ? i : 1000 + i;
  EXPECT_EQ(words<int>(w.y), expected);
}

TEST(QlinearWhere, DimDividingTheOutputRepeatsCyclically) {
  KernelGraph g;
  // The explicit output shape is needed to get 4 elements out of an input of 2. Output element i
  // then reads input[i % 2], which goes beyond the usual rule that only a dim of 1 repeats.
  WhereOps w = where(g, {{2}, {1}, {1}}, {4});
  set_words(w.input, std::vector<int>{7, 8});
  set_words(w.other, std::vector<int>{0});
  set_words(w.condition, std::vector<int>{1});
  run_op(w.y);
  EXPECT_EQ(words<int>(w.y), (std::vector<int>{7, 8, 7, 8}));
}

TEST(QlinearWhere, DebugLinesOfConstructionAndRun) {
  KernelGraph g;
  WhereSetup s{{2}, {2}, {2}};
  // The condition stays INT32; only the operands and the output become INT8.
  s.input_type = s.other_type = s.output_type = "INT8";
  WhereOps w = where(g, s);
  // Captures construction by itself first, so that the run's text can be checked as this prefix
  // plus its own lines.
  const std::string built = captured_stdout([&] { make_kernel(w.y); });
  EXPECT_EQ(built,
            "[DEBUG]: input dims 2\n[DEBUG]: other dims 2\n[DEBUG]: condition dims 1\n[DEBUG]: Needs broadcast: 0\n"
            "[DEBUG] : signed: 1\n[DEBUG] : bitwidth: 8\n[DEBUG]: QlinearWhere\n");
  set_words(w.input, std::vector<int>{1, 2});
  set_words(w.other, std::vector<int>{3, 4});
  set_words(w.condition, std::vector<int>{0, 1});
  const std::string ran = captured_stdout([&] { run_op(w.y); });
  // run_op asks the factory again, as the runner does: the construction lines come first
  EXPECT_EQ(ran, built + "[DEBUG]: read\n[DEBUG]: read finish\n[DEBUG] : Running start ....\n");
  EXPECT_EQ(words<int>(w.y), (std::vector<int>{3, 2}));
}

TEST(QlinearWhere, MixedInstancesReadEachOperandInItsOwnType) {
  KernelGraph g;
  WhereSetup s{{3}, {3}, {3}};
  s.input_type = "FLOAT64";
  s.other_type = "INT32";
  s.output_type = "FLOAT64";
  WhereOps w = where(g, s);
  // The extra parentheses keep the commas of the template arguments from splitting the macro's
  // arguments.
  ASSERT_NE((kernel_as<QlinearWhere<double, int, double>>(w.y)), nullptr);
  set_words<double>(w.input, {0.5, 1.5, 2.5});
  // 16777217 is 2^24 + 1, which a 32-bit float can't hold. It comes out exact only if the INT32
  // operand reaches double without passing through float.
  set_words<int>(w.other, {-7, 16777217, -9});
  set_words<int>(w.condition, {1, 0, 2});
  run_op(w.y);
  EXPECT_TRUE(same_bits(words<double>(w.y), std::vector<double>{0.5, 16777217.0, 2.5}));
}

TEST(QlinearWhere, FloatConditionComparesWithZero) {
  KernelGraph g;
  WhereSetup s{{3}, {3}, {3}};
  s.input_type = s.other_type = s.output_type = "FLOAT32";
  s.condition_type = "FLOAT32";
  WhereOps w = where(g, s);
  set_words<float>(w.input, {1.0f, 2.0f, 3.0f});
  set_words<float>(w.other, {-1.0f, -2.0f, -3.0f});
  // -0.0 equals zero and selects the other operand. NaN compares unequal to zero and selects the
  // input, as does 0.5, which a conversion to int would have turned into 0.
  set_words<float>(w.condition, {-0.0f, limits::kNaNf, 0.5f});
  run_op(w.y);
  EXPECT_TRUE(same_bits(words<float>(w.y), std::vector<float>{-1.0f, 2.0f, 3.0f}));
}

TEST(QlinearWhereDeathTest, RefusedOperands) {
  {
    KernelGraph g;
    // The refused combination is named in the order input, other, output; the condition's type is
    // not in the text.
    WhereSetup s{{2}, {2}, {2}};
    s.input_type = s.other_type = "FLOAT32";
    s.output_type = "INT8";
    WhereOps w = where(g, s);
    EXPECT_FATAL(make_kernel(w.y), "Not support QlinearWhere<FLOAT32, FLOAT32, INT8>");
  }
  {
    KernelGraph g;
    // 3 does not divide 4, so the input can't repeat a whole number of times, unlike the 2 into 4
    // of the cyclic test.
    WhereOps w = where(g, {{3}, {1}, {1}}, {4});
    EXPECT_FATAL(make_kernel(w.y), "Check failed: fmap_input_ broadcastable to the output , [3] vs [4]");
  }
  {
    KernelGraph g;
    // An operand of higher rank than the output is refused even though its extra leading dim is 1.
    WhereOps w = where(g, {{1, 2}, {1, 2}, {1, 2}}, {2});
    EXPECT_FATAL(make_kernel(w.y), "Check failed: fmap_input_.ndims() <= fmap_o_.ndims() , 2 > 1");
  }
}
