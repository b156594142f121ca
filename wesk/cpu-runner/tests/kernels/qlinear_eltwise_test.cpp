// The "qlinear-eltwise" kernel: the fixed-point and floating-point modes of the int and
// double instances on hand-computed values, the float instance's five modes, the GELU
// segments, broadcasting, the coefficient table (derived and precomputed), a dequantize ->
// double -> requantize reference per mode, and the construction checks.
#include "op/qlinear_eltwise.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "kernel_harness.h"
#include "q_fixed_point.h"

using namespace kernel_test;
using namespace kernel_test::limits;
using wesk::cpu::GeluSegmentTable;
using wesk::cpu::QLinearEltwise;

namespace {

using Extra = std::function<void(OpBuilder&)>;

struct Quant {
  float sa = 1.0f, sb = 1.0f, sy = 1.0f;
  int za = 0, zb = 0, zy = 0;
};

// The six scale and zero-point attributes, zero points as lists.
Extra quant(const Quant& q) {
  return [q](OpBuilder& b) {
    b.attr("a_scale", std::vector<float>{q.sa})
        .attr("b_scale", std::vector<float>{q.sb})
        .attr("y_scale", std::vector<float>{q.sy})
        .attr("a_zero_point", std::vector<int>{q.za})
        .attr("b_zero_point", std::vector<int>{q.zb})
        .attr("y_zero_point", std::vector<int>{q.zy});
  };
}

// The eight precomputed coefficient attributes.
Extra table(const std::vector<int>& c, const std::vector<int>& s) {
  return [c, s](OpBuilder& b) {
    b.attr("c0_int", c[0]).attr("c1_int", c[1]).attr("c2_int", c[2]).attr("c3_int", c[3]);
    b.attr("shift_c0", s[0]).attr("shift_c1", s[1]).attr("shift_c2", s[2]).attr("shift_c3", s[3]);
  };
}

Extra with(std::vector<Extra> parts) {
  return [parts](OpBuilder& b) {
    for (const Extra& p : parts) p(b);
  };
}

template <typename V>
Extra attr(const std::string& key, V value) {
  return [key, value](OpBuilder& b) { b.attr(key, value); };
}

const Extra kNone = [](OpBuilder&) {};

// A "qlinear-eltwise" op over graph inputs of these shapes and type `in_type` (the output's
// by default), output of `out_type`.
tarq::Op* qeltwise(KernelGraph& g, const std::string& type, const std::string& out_type,
                   const std::vector<std::vector<int>>& shapes, const Extra& extra, std::string in_type = "") {
  if (in_type.empty()) in_type = out_type;
  std::vector<tarq::Op*> inputs;
  for (std::size_t i = 0; i < shapes.size(); ++i) inputs.push_back(g.data("x" + std::to_string(i), shapes[i], in_type));
  OpBuilder b = g.op("qlinear-eltwise", "y");
  b.inputs("input", inputs).output_type(out_type);
  if (!type.empty()) b.attr("type", type);
  extra(b);
  return b.build();
}

// Runs the op once over inputs of the given values (one shape each, flat when not given).
template <typename T>
std::vector<T> run(const std::string& type, const std::string& out_type, const std::vector<std::vector<T>>& values,
                   const Extra& extra, std::vector<std::vector<int>> shapes = {}) {
  KernelGraph g;
  if (shapes.empty())
    for (const auto& v : values) shapes.push_back({static_cast<int>(v.size())});
  tarq::Op* y = qeltwise(g, type, out_type, shapes, extra);
  for (std::size_t i = 0; i < values.size(); ++i) set_words<T>(g.get()->get_op("x" + std::to_string(i)), values[i]);
  run_op(y);
  return words<T>(y);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Fixed-point modes of the int and double instances

TEST(QLinearEltwise, ShiftRoundEvenTiesToEven) {
  struct Case {
    std::int64_t v;
    int n;
    std::int64_t want;
  };
  for (const Case& c : {Case{5, 1, 2}, Case{7, 1, 4}, Case{-5, 1, -2}, Case{-7, 1, -4}, Case{6, 2, 2}, Case{5, 2, 1},
                        Case{-123, 0, -123}, Case{kMax64, 70, 0}})
    EXPECT_EQ(wesk::cpu::shift_round_even(c.v, c.n), c.want) << c.v << " >> " << c.n;
}

TEST(QLinearEltwise, FixedPointModesByHand) {
  struct Case {
    std::string label, type, out_type;
    std::vector<std::vector<int>> values;
    Extra extra;
    std::vector<int> want;
  };
  const Quant zero;
  Quant zp3;
  zp3.za = 3;
  zp3.zy = -2;
  const Extra unit_cmp = with({quant(zero), table({1, 1, 1, 0}, {0, 0, 0, 0})});
  const Case cases[] = {
      {"ADD 3 + 4", "ADD", "INT8", {{3, 100}, {4, 100}}, table({1, 1, 0, 0}, {0, 0, 0, 0}), {7, 127}},
      // s = (10, 10, 10): E = 10, all aligned by 0; 2048 / 1024 adds 2.
      {"ADD E=10", "ADD", "INT32", {{3}, {4}}, table({1024, 1024, 2048, 0}, {10, 10, 10, 0}), {9}},
      // s = (2, 30, 10): E = 17, ADJ = (15, -13, 7). c1 = 2^30 - 1 is cut to 2^17 - 1 by the
      // right shift of 13, so b contributes 2^17 - 1 instead of rounding up to 2^17.
      {"ADD E=17", "ADD", "INT32", {{5}, {131072}}, table({4, (1 << 30) - 1, 0, 0}, {2, 30, 10, 0}), {131076}},
      // A term of shift 70 and coefficient 0 is inactive: E stays 0.
      {"ADD inactive", "ADD", "INT8", {{3}, {-5}}, table({1, 1, 0, 0}, {0, 0, 70, 0}), {-2}},
      {"SUB", "SUB", "INT8", {{10}, {4}}, table({2, 1, 6, 0}, {1, 1, 1, 0}), {11}},  // 10 - 2 + 3
      {"REQUANTIZE 7.5 -> 8", "REQUANTIZE", "INT8", {{5}}, table({3, 0, 0, 0}, {1, 1, 0, 0}), {8}},
      {"MUL int zero points", "MUL", "INT8", {{3}, {4}},
       with({table({1, 2, 0, 0}, {0, 0, 0, 0}), attr("a_zero_point", 1), attr("b_zero_point", 2)}), {4}},
      {"MUL list zero points", "MUL", "INT8", {{3}, {4}},
       with({table({1, 2, 0, 0}, {0, 0, 0, 0}), attr("a_zero_point", std::vector<int>{1}),
             attr("b_zero_point", std::vector<int>{2})}),
       {4}},
      {"GREATER", "GREATER", "INT8", {{5, 3}, {3, 5}}, unit_cmp, {1, 0}},
      {"EQUAL", "EQUAL", "INT8", {{4, 4}, {4, 5}}, unit_cmp, {1, 0}},
      {"LESS", "LESS", "INT8", {{4, 4}, {4, 5}}, unit_cmp, {0, 1}},
      {"LESS-EQUAL", "LESS-EQUAL", "INT8", {{4, 6}, {4, 5}}, unit_cmp, {1, 0}},
      {"GREATER-EQUAL", "GREATER-EQUAL", "INT8", {{4, 4}, {4, 5}}, unit_cmp, {1, 0}},
      // x equal to the zero point takes the negative branch: y_zero_point.
      {"LEAKY-RELU at zero point", "LEAKY-RELU", "INT8", {{3, 7, 1}},
       with({quant(zp3), table({1 << 29, 1 << 28, 0, 0}, {29, 29, 0, 0})}), {-2, 2, -3}},
      // CLAMP reads the whole element: 70000 stays 70000 before the bounds.
      {"CLAMP full value", "CLAMP", "INT32", {{70000, 5, -9}},
       with({quant(zero), table({1, 0, 0, 0}, {0, 0, 0, 0}), attr("max", 100000), attr("min", -4)}),
       {70000, 5, -4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(run<int>(c.type, c.out_type, c.values, c.extra), c.want);
  }
}

TEST(QLinearEltwise, DoubleInstanceTruncatesElementsToIntegers) {
  // 3.9 + 4.2 is 3 + 4 in the fixed-point modes; the result is written as a double.
  EXPECT_EQ(run<double>("ADD", "FLOAT64", {{3.9, -2.5}, {4.2, 1.0}}, table({1, 1, 0, 0}, {0, 0, 0, 0})),
            (std::vector<double>{7.0, -1.0}));
  EXPECT_EQ(run<double>("CLAMP", "FLOAT64", {{70000.0, -9.7}},
                        with({quant(Quant{}), table({1, 0, 0, 0}, {0, 0, 0, 0}), attr("max", 100000),
                              attr("min", -4)})),
            (std::vector<double>{70000.0, -4.0}));
}

TEST(QLinearEltwise, ReluPostOpAndDerivedReluFloorAtOutputZeroPoint) {
  Quant q;
  q.zy = 5;
  // Derived ADD: a + b + 5; the RELU post-op floors at code 5 (real 0), not at 0.
  EXPECT_EQ(run<int>("ADD", "INT8", {{-10, 2}, {1, 1}}, with({quant(q), attr("nonlinear", "RELU")})),
            (std::vector<int>{5, 8}));
  EXPECT_EQ(run<int>("ADD", "INT8", {{-10}, {1}}, with({quant(q), attr("nonlinear", "NONE")})), std::vector<int>{-4});
  EXPECT_EQ(run<int>("SUB", "INT8", {{-10, 9}, {1, 1}}, with({quant(q), attr("nonlinear", "RELU")})),
            (std::vector<int>{5, 13}));
  EXPECT_EQ(run<int>("RELU", "INT8", {{-10, 0, 3}}, quant(q)), (std::vector<int>{5, 5, 8}));
  // A precomputed floor is used as given.
  EXPECT_EQ(run<int>("ADD", "INT8", {{-10}, {1}},
                     with({table({1, 1, 0, 7}, {0, 0, 0, 0}), attr("nonlinear", "RELU")})),
            std::vector<int>{7});
}

// ---------------------------------------------------------------------------------------
// Floating-point modes of the int and double instances

TEST(QLinearEltwise, GeluSegmentTableEvaluates) {
  const GeluSegmentTable t;
  EXPECT_TRUE(same_bits(t.evaluate(-6.0f), 0.0f));
  EXPECT_TRUE(same_bits(t.evaluate(7.5f), 7.5f));
  EXPECT_TRUE(std::isnan(t.evaluate(kNaNf)));
  EXPECT_EQ(t.segment(0.0f), 128);  // floor(5 * 256 * 0.10009765625) = floor(128.125)
  EXPECT_FLOAT_EQ(t.slope(128), 0.5f);
  EXPECT_FLOAT_EQ(t.intercept(128), 0.0f);
  EXPECT_TRUE(same_bits(t.evaluate(0.0f), 0.0f));
  EXPECT_EQ(t.segment(-100.0f), 0);
  EXPECT_EQ(t.segment(4.99f), 255);
  // Each segment is a tangent of GELU at its left end: close to GELU over the segment.
  for (float g = -4.9f; g < 4.9f; g += 0.37f) {
    const double want = 0.5 * g * (1.0 + std::erf(g / std::sqrt(2.0)));
    EXPECT_NEAR(t.evaluate(g), want, 0.02 + std::fabs(want) / 128) << g;
  }
}

TEST(QLinearEltwise, FloatingPointModesByHand) {
  Quant q;
  q.zy = 3;
  // TANH on a 16-bit output floors: tanh of a large input is 1, bf16(2.9) = 2.90625 gives 2.
  Quant tanh_q = q;
  tanh_q.sy = 2.9f;
  EXPECT_EQ(run<int>("TANH", "INT16", {{100, -100, 0}}, quant(tanh_q)), (std::vector<int>{5, 0, 3}));
  // SQRT at or below the zero point gives y_zero_point.
  Quant sqrt_q = q;
  sqrt_q.za = 4;
  EXPECT_EQ(run<int>("SQRT", "INT8", {{4, -7, 13}}, quant(sqrt_q)), (std::vector<int>{3, 3, 6}));
  // MAX and MIN of equal dequantized inputs write that value requantized.
  Quant mm;
  mm.sa = 2.0f;
  mm.sb = 4.0f;
  mm.sy = 3.0f;
  mm.zy = 1;
  EXPECT_EQ(run<int>("MAX", "INT8", {{4, 4}, {8, 2}}, quant(mm)), (std::vector<int>{7, 7}));
  EXPECT_EQ(run<int>("MIN", "INT8", {{4, 4}, {8, 2}}, quant(mm)), (std::vector<int>{7, 2}));
  EXPECT_EQ(run<int>("NEG", "INT8", {{5, -128}}, quant(q)), (std::vector<int>{-2, 127}));
  EXPECT_EQ(run<int>("ABS", "INT16", {{-5, 6}}, quant(q)), (std::vector<int>{8, 9}));
  // DIV: (9 - 1) / (3 - 1) = 4, times bf16(coeff0_f) = 1.5 gives 6, plus 3.
  EXPECT_EQ(run<int>("DIV", "INT8", {{9}, {3}},
                     with({table({0, 0, 0, 0}, {156, 156, 156, 156}), attr("a_zero_point", 1),
                           attr("b_zero_point", 1), attr("y_zero_point", 3), attr("coeff0_f", 1.5f)})),
            std::vector<int>{9});
  // ... with the zero points as lists, as the derived table reads them.
  EXPECT_EQ(run<int>("DIV", "INT8", {{9}, {3}},
                     with({quant(Quant{1.0f, 1.0f, 1.0f, 1, 1, 3}), attr("coeff0_f", 1.5f)})),
            std::vector<int>{9});
}

TEST(QLinearEltwise, SoftplusOfLargeInputsDoesNotOverflow) {
  // g = 100: e^g is infinite in single precision, softplus(100) is 100 (code 100 + 3 in 16 bits).
  Quant q;
  q.zy = 3;
  EXPECT_EQ(run<int>("SOFTPLUS", "INT8", {{100, 0}}, quant(q)), (std::vector<int>{103, 4}));
  EXPECT_EQ(run<int>("SOFTPLUS", "INT16", {{100, 0}}, quant(q)), (std::vector<int>{103, 4}));
}

TEST(QLinearEltwise, EluOnEveryWidth) {
  Quant q;
  q.sa = 4.0f;
  q.sy = 8.0f;
  q.zy = 2;
  // Real inputs 1 and -1: ELU 1 and e^-1 - 1 = -0.632; codes 8 + 2 = 10 and -5.06 + 2 = -3.
  for (const char* type : {"INT8", "INT16", "INT32"}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(run<int>("ELU", type, {{4, -4, 0}}, quant(q)), (std::vector<int>{10, -3, 2}));
  }
}

TEST(QLinearEltwise, NanIntermediateWritesTheZeroPoint) {
  Quant q;
  q.sa = -1.0f;  // sqrt of a negative scale
  q.zy = 4;
  EXPECT_EQ(run<int>("SQRT", "INT8", {{9, 0}}, quant(q)), (std::vector<int>{4, 4}));
  EXPECT_EQ(run<double>("SQRT", "FLOAT64", {{9.0}}, quant(q)), std::vector<double>{4.0});
  Quant nan_q;
  nan_q.sa = kNaNf;
  nan_q.zy = -3;
  for (const char* type : {"GELU", "ABS", "NEG", "SOFTPLUS", "SIN", "TANH"}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(run<int>(type, "INT8", {{9}}, quant(nan_q)), std::vector<int>{-3});
    EXPECT_EQ(run<int>(type, "INT16", {{9}}, quant(nan_q)), std::vector<int>{-3});
    EXPECT_EQ(run<double>(type, "FLOAT64", {{9.0}}, quant(nan_q)), std::vector<double>{-3.0});
  }
}

// ---------------------------------------------------------------------------------------
// The float instance

TEST(QLinearEltwise, FloatAddRoundsToBfloat16) {
  EXPECT_TRUE(same_bits(run<float>("ADD", "FLOAT32", {{1.0f, 1.0f}, {0.00390625f, 0.01171875f}}, kNone),
                        {1.0f, 1.015625f}));
  // -0 and a negative subnormal sum store +0.
  EXPECT_TRUE(same_bits(run<float>("ADD", "FLOAT32", {{-0.0f, -1e-40f}, {-0.0f, 0.0f}}, kNone), {0.0f, 0.0f}));
  // Every input takes part.
  EXPECT_TRUE(same_bits(run<float>("ADD", "BFLOAT16", {{1.0f, 2.0f}, {0.5f, 0.25f}, {4.0f, 8.0f}}, kNone),
                        {5.5f, 10.25f}));
  const Extra leaky = with({attr("nonlinear", "LEAKYRELU"), attr("LEAKYRELU_alpha", 0.1f)});
  EXPECT_TRUE(same_bits(run<float>("ADD", "FLOAT32", {{-1.0f, 2.0f}, {0.0f, 0.0f}}, leaky), {-0.10009765625f, 2.0f}));
  EXPECT_TRUE(same_bits(run<float>("ADD", "FLOAT32", {{-1.0f}, {0.0f}},
                                   with({attr("nonlinear", "RELU"), attr("LEAKYRELU_alpha", 0.1f)})),
                        {-1.0f}));
  EXPECT_TRUE(same_bits(run<float>("ADD", "FLOAT32", {{-1.0f}, {0.0f}}, attr("nonlinear", "LEAKYRELU")), {-1.0f}));
}

TEST(QLinearEltwise, FloatMulKeepsTheSignOfAnUnderflow) {
  EXPECT_TRUE(same_bits(run<float>("MUL", "FLOAT32", {{1e-30f, -1e-30f, 0.0f}, {1e-30f, 1e-30f, -5.0f}}, kNone),
                        {0.0f, -0.0f, 0.0f}));
  EXPECT_TRUE(same_bits(run<float>("MUL", "FLOAT32", {{2.0f}, {3.0f}, {-0.5f}}, kNone), {-3.0f}));
  // The product is rounded to bfloat16: 1.00390625 * 1.00390625 = 1.0078277... -> 1.0078125.
  EXPECT_TRUE(same_bits(run<float>("MUL", "FLOAT32", {{1.00390625f}, {1.00390625f}}, kNone), {1.0078125f}));
  // One input: v0 alone decides; -0 is rounded to +0, -1e-30 to its bfloat16 neighbour.
  EXPECT_TRUE(same_bits(run<float>("MUL", "FLOAT32", {{-0.0f}}, kNone), {0.0f}));
  EXPECT_TRUE(same_bits(run<float>("MUL", "FLOAT32", {{-1e-30f}}, kNone), {wesk::cpu::round_to_bf16(-1e-30f)}));
}

TEST(QLinearEltwise, FloatMaxComparesRawValues) {
  EXPECT_TRUE(same_bits(run<float>("MAX", "FLOAT32", {{-0.0f, 0.0f, kNaNf, 1.0f, 1.00001f}, {0.0f, -0.0f, 1.0f, kNaNf, 1.0f}},
                                   kNone),
                        {0.0f, 0.0f, kNaNf, 1.0f, 1.00001f}));
  EXPECT_TRUE(same_bits(run<float>("MAX", "FLOAT32", {{-0.0f}, {-0.0f}}, kNone), {-0.0f}));
}

TEST(QLinearEltwise, FloatLeakyReluBothPaths) {
  // BFLOAT16 output: the slope from "LEAKYRELU_alpha", 0 x alpha rounded to +0.
  EXPECT_TRUE(same_bits(run<float>("LEAKY-RELU", "BFLOAT16", {{2.0f, -0.0f, 0.0f, -1.0f}},
                                   attr("LEAKYRELU_alpha", 0.25f)),
                        {2.0f, 0.0f, 0.0f, -0.25f}));
  // FLOAT32 output: integer codes in floats; a difference of 0.7 truncates to 0 and gives zy.
  Quant q;
  q.za = 1;
  q.zy = 2;
  EXPECT_TRUE(same_bits(run<float>("LEAKY-RELU", "FLOAT32", {{1.7f, 5.0f, -3.0f}},
                                   with({quant(q), attr("alpha", 0.5f)})),
                        {2.0f, 6.0f, 0.0f}));
}

TEST(QLinearEltwise, FloatL2NormInBfloat16) {
  const Extra axis0 = with({attr("epsilon", 1e-12), attr("axis", std::vector<int>{0})});
  EXPECT_TRUE(same_bits(run<float>("L2NORM", "FLOAT32", {{3.0f, 4.0f}}, axis0), {0.6015625f, 0.80078125f}));
  EXPECT_TRUE(same_bits(run<float>("L2NORM", "FLOAT32", {std::vector<float>(17, 1.0f)}, axis0),
                        std::vector<float>(17, 0.2421875f)));
  EXPECT_TRUE(same_bits(run<float>("L2NORM", "FLOAT32", {{0.0f, -0.0f}}, axis0), {0.0f, 0.0f}));
  // Several axes: each element squared once, then the partial sums added: 2x2 ones give 1/2.
  EXPECT_TRUE(same_bits(run<float>("L2NORM", "FLOAT32", {{1.0f, 1.0f, 1.0f, 1.0f}},
                                   with({attr("epsilon", 1e-12), attr("axis", std::vector<int>{0, 1})}), {{2, 2}}),
                        std::vector<float>(4, 0.5f)));
  // A negative axis counts from the end: rows [3, 4] and [6, 8] along axis -1.
  EXPECT_TRUE(same_bits(run<float>("L2NORM", "FLOAT32", {{3.0f, 4.0f, 6.0f, 8.0f}},
                                   with({attr("epsilon", 1e-12), attr("axis", std::vector<int>{-1})}), {{2, 2}}),
                        {0.6015625f, 0.80078125f, 0.6015625f, 0.80078125f}));
}

TEST(QLinearEltwiseDeathTest, FloatL2NormChecks) {
  const Extra axis0 = with({attr("epsilon", 1e-12), attr("axis", std::vector<int>{0})});
  EXPECT_FATAL(run<float>("L2NORM", "FLOAT32", {{1.0f}}, attr("axis", std::vector<int>{0})),
               "Check failed: this->get_tarq_op()->has_attr(\"epsilon\") y need attr:epsilon");
  EXPECT_FATAL(run<float>("L2NORM", "FLOAT32", {{1.0f}}, attr("epsilon", 1e-12)),
               "Check failed: this->get_tarq_op()->has_attr(\"axis\") y need attr:axis");
  EXPECT_FATAL(run<float>("L2NORM", "FLOAT32", {{1.0f}},
                          with({attr("epsilon", 1e-12), attr("axis", std::vector<int>{1})})),
               "Check failed: axis >= -1 && axis < 1 , 1 out of range");
  EXPECT_FATAL(run<float>("L2NORM", "FLOAT32", {{1.0f}, {1.0f}}, axis0),
               "Check failed: input_num_ == 1 y len(input) should be 1");
}

// ---------------------------------------------------------------------------------------
// Broadcasting, table, runs

TEST(QLinearEltwise, BroadcastsRowsAndColumns) {
  KernelGraph g;
  tarq::Op* y = qeltwise(g, "ADD", "INT32", {{1, 3}, {4, 1}}, table({1, 1, 0, 0}, {0, 0, 0, 0}));
  set_words<int>(g.get()->get_op("x0"), {1, 2, 3});
  set_words<int>(g.get()->get_op("x1"), {10, 20, 30, 40});
  CPUOPBase* kernel = run_op(y);
  EXPECT_EQ(words<int>(y), (std::vector<int>{11, 12, 13, 21, 22, 23, 31, 32, 33, 41, 42, 43}));
  auto* q = dynamic_cast<QLinearEltwise<int>*>(kernel);
  ASSERT_NE(q, nullptr);
  EXPECT_TRUE(q->broadcast());
  EXPECT_EQ(q->input_offset(7, 0), 1);
  EXPECT_EQ(q->input_offset(7, 1), 2);
  EXPECT_EQ(kernel->get_workload(), 12);
  kernel->check_param();
  // A second run gives the same output (read refills it first).
  run_op(y);
  EXPECT_EQ(words<int>(y), (std::vector<int>{11, 12, 13, 21, 22, 23, 31, 32, 33, 41, 42, 43}));

  KernelGraph same;
  tarq::Op* z = qeltwise(same, "ADD", "INT8", {{2, 2}, {2, 2}}, table({1, 1, 0, 0}, {0, 0, 0, 0}));
  EXPECT_FALSE(kernel_as<QLinearEltwise<int>>(z)->broadcast());
}

TEST(QLinearEltwise, CoefficientTable) {
  {  // ADD with unit scales: c0 = c1 = 1 (2^29 at 29), c2 = 0 (0 at 156), c3 = zy = 0.
    KernelGraph g;
    auto* k = kernel_as<QLinearEltwise<int>>(qeltwise(g, "add", "INT8", {{2}, {2}}, quant(Quant{})));
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->type(), "ADD");
    const std::vector<int> c = {k->coefficient(0), k->coefficient(1), k->coefficient(2), k->coefficient(3)};
    const std::vector<int> s = {k->shift(0), k->shift(1), k->shift(2), k->shift(3)};
    EXPECT_EQ(c, (std::vector<int>{1 << 29, 1 << 29, 0, 0}));
    EXPECT_EQ(s, (std::vector<int>{29, 29, 156, 156}));
  }
  {  // Precomputed: taken as given, scales not needed; REQUANTIZE keeps its shift_c1.
    KernelGraph g;
    auto* k = kernel_as<QLinearEltwise<int>>(
        qeltwise(g, "REQUANTIZE", "INT8", {{2}}, table({5, 6, 7, 8}, {1, 2, 3, 4})));
    EXPECT_EQ(k->coefficient(1), 6);
    EXPECT_EQ(k->shift(1), 2);
  }
  {  // Derived REQUANTIZE copies shift_c0 into shift_c1.
    KernelGraph g;
    Quant q;
    q.sy = 4.0f;
    auto* k = kernel_as<QLinearEltwise<int>>(qeltwise(g, "REQUANTIZE", "INT8", {{2}}, quant(q)));
    EXPECT_EQ(k->shift(1), k->shift(0));
    EXPECT_EQ(k->coefficient(1), 0);
  }
  {  // Seven of the eight: ignored, the scales are used.
    KernelGraph g;
    auto* k = kernel_as<QLinearEltwise<int>>(qeltwise(
        g, "ADD", "INT8", {{2}, {2}},
        with({quant(Quant{}), attr("c0_int", 5), attr("c1_int", 5), attr("c2_int", 5), attr("c3_int", 5),
              attr("shift_c0", 5), attr("shift_c1", 5), attr("shift_c2", 5)})));
    EXPECT_EQ(k->coefficient(0), 1 << 29);
  }
  {  // The BFLOAT16 LEAKY-RELU keeps its alpha, table all zero.
    KernelGraph g;
    auto* k = kernel_as<QLinearEltwise<float>>(
        qeltwise(g, "LEAKY-RELU", "BFLOAT16", {{2}}, with({quant(Quant{}), attr("LEAKYRELU_alpha", 0.125f)})));
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->leakyrelu_alpha(), 0.125f);
    EXPECT_EQ(k->coefficient(0), 0);
  }
}

TEST(QLinearEltwise, FactoryPicksTheInstanceByOutputType) {
  struct Case {
    std::string type;
    int elem;  // 0 int, 1 float, 2 double
  };
  for (const Case& c : {Case{"INT8", 0}, Case{"UINT8", 0}, Case{"INT16", 0}, Case{"FLOAT32", 1},
                        Case{"BFLOAT16", 1}, Case{"FLOAT64", 2}}) {
    SCOPED_TRACE(c.type);
    KernelGraph g;
    tarq::Op* y = qeltwise(g, "ADD", c.type, {{2}, {2}}, table({1, 1, 0, 0}, {0, 0, 0, 0}));
    CPUOPBase* k = make_kernel(y);
    EXPECT_EQ(dynamic_cast<QLinearEltwise<int>*>(k) != nullptr, c.elem == 0);
    EXPECT_EQ(dynamic_cast<QLinearEltwise<float>*>(k) != nullptr, c.elem == 1);
    EXPECT_EQ(dynamic_cast<QLinearEltwise<double>*>(k) != nullptr, c.elem == 2);
    EXPECT_EQ(make_kernel(y), k);  // the cached kernel
  }
  // FLOAT16 gets the int instance (the runner holds no FLOAT16 buffers: the factory alone).
  KernelGraph g;
  tarq::Op* y = qeltwise(g, "ADD", "FLOAT16", {{2}, {2}}, table({1, 1, 0, 0}, {0, 0, 0, 0}), "INT16");
  const auto factory = wesk::cpu::CPUOPRegistry::instance().get_op_func("qlinear-eltwise");
  EXPECT_NE(dynamic_cast<QLinearEltwise<int>*>(factory(g.root(), y, {}, nullptr)), nullptr);
}

TEST(QLinearEltwise, ReadFillsOnesForMulAndZerosOtherwise) {
  KernelGraph g;
  tarq::Op* mul = qeltwise(g, "MUL", "INT8", {{3}, {3}}, table({1, 0, 0, 0}, {0, 0, 0, 0}));
  make_kernel(mul)->read();
  EXPECT_EQ(words<int>(mul), (std::vector<int>{1, 1, 1}));
  KernelGraph h;
  tarq::Op* add = qeltwise(h, "ADD", "FLOAT32", {{3}, {3}}, kNone);
  set_words<float>(add, {5.0f, 5.0f, 5.0f});
  make_kernel(add)->read();
  EXPECT_EQ(words<float>(add), (std::vector<float>{0.0f, 0.0f, 0.0f}));
}

TEST(QLinearEltwiseDeathTest, ConstructionChecks) {
  const Extra unit = table({1, 1, 0, 0}, {0, 0, 0, 0});
  auto build = [](const std::string& type, const std::string& out, const std::vector<std::vector<int>>& shapes,
                  const Extra& extra) {
    KernelGraph g;
    make_kernel(qeltwise(g, type, out, shapes, extra));
  };
  {  // The factory refuses the width before any buffer is needed.
    KernelGraph g;
    tarq::Op* y = qeltwise(g, "ADD", "FLOAT8", {{2}, {2}}, unit, "INT8");
    const auto factory = wesk::cpu::CPUOPRegistry::instance().get_op_func("qlinear-eltwise");
    EXPECT_FATAL(factory(g.root(), y, {}, nullptr), "Not support bit_width 8");
  }
  EXPECT_FATAL(build("ADD", "INT8", {{1, 1, 1, 1, 1, 2}, {2}}, unit),
               "Check failed: tarq_tensor_i_dims.size() <= 5 , 6 > max_dim");
  // Unknown names, and names the float instance does not compute, are refused.
  EXPECT_FATAL(build("LEAKY_RELU", "INT8", {{2}}, unit),
               "Check failed: QLinearEltwise<int> computes type_ , type \"LEAKY_RELU\" is not computed");
  EXPECT_FATAL(build("L2NORM", "INT8", {{2}}, unit), "QLinearEltwise<int> computes type_");
  for (const char* type : {"SUB", "REQUANTIZE", "TANH", "RELU", "DIV", "MIN"})
    EXPECT_FATAL(build(type, "FLOAT32", {{2}, {2}}, unit), "QLinearEltwise<float> computes type_");
  {  // check_param of a kernel made without input buffers.
    KernelGraph g;
    tarq::Op* y = qeltwise(g, "ADD", "INT8", {{2}, {2}}, unit);
    const auto factory = wesk::cpu::CPUOPRegistry::instance().get_op_func("qlinear-eltwise");
    CPUOPBase* k = factory(g.root(), y, {}, nullptr);
    EXPECT_FATAL(k->check_param(), "Check failed: inputs_.size() >= 1 , Err: inputs size is 0");
  }
  // Input counts of the int and double instances.
  EXPECT_FATAL(build("ADD", "INT8", {{2}, {2}, {2}}, unit), "Check failed: input_num_ == 2 , ADD takes 2 inputs, not 3");
  EXPECT_FATAL(build("MUL", "INT8", {{2}}, unit), "Check failed: input_num_ == 2 , MUL takes 2 inputs, not 1");
  EXPECT_FATAL(build("RELU", "FLOAT64", {{2}, {2}}, unit), "Check failed: input_num_ == 1 , RELU takes 1 inputs, not 2");
  // Inputs that do not broadcast to the output.
  {
    KernelGraph g;
    tarq::Op* a = g.data("a", {2, 3}, "INT8");
    tarq::Op* b = g.data("b", {2, 3}, "INT8");
    tarq::Op* y = g.op("qlinear-eltwise", "y").input(a).input(b).attr("type", "ADD").output_type("INT8")
                      .output_shape({4, 3}).build();
    EXPECT_FATAL(make_kernel(y), "Check failed: fmap_i_[0] broadcastable to the output , [2, 3] vs [4, 3]");
    tarq::Op* c = g.data("c", {1, 4, 3}, "INT8");
    tarq::Op* z = g.op("qlinear-eltwise", "z").input(c).attr("type", "RELU").output_type("INT8")
                      .output_shape({4, 3}).build();
    EXPECT_FATAL(make_kernel(z), "Check failed: fmap_i_[0] broadcastable to the output , [1, 4, 3] vs [4, 3]");
  }
  // The float MAX, LEAKY-RELU and L2NORM read at the output's flat index.
  EXPECT_FATAL(build("MAX", "FLOAT32", {{2, 3}, {1, 3}}, kNone),
               "Check failed: fmap_i_[1].dims() == fmap_o_.dims() , [1, 3] vs [2, 3] for MAX");
}

// ---------------------------------------------------------------------------------------
// Against a dequantize -> double -> requantize reference

namespace {

struct RefMode {
  std::string type;
  int inputs;
  std::function<double(double, double)> f;  // on real values
  bool fixed_point;                          // exact on power-of-two scales
  bool bf16;                                 // emulates bfloat16 arithmetic on this width
};

constexpr double kAlpha = 0.25;
constexpr int kClampMax = 4;
constexpr int kClampMin = -4;

std::vector<RefMode> ref_modes(bool eight) {
  auto gelu = [](double a, double) { return 0.5 * a * (1.0 + std::erf(a / std::sqrt(2.0))); };
  return {
      {"ADD", 2, [](double a, double b) { return a + b; }, true, false},
      {"SUB", 2, [](double a, double b) { return a - b; }, true, false},
      {"MUL", 2, [](double a, double b) { return a * b; }, true, false},
      {"REQUANTIZE", 1, [](double a, double) { return a; }, true, false},
      {"RELU", 1, [](double a, double) { return std::max(a, 0.0); }, true, false},
      {"LEAKY-RELU", 1, [](double a, double) { return a > 0 ? a : kAlpha * a; }, true, false},
      {"CLAMP", 1, [](double a, double) { return std::min(std::max(a, double(kClampMin)), double(kClampMax)); }, true,
       false},
      {"LESS", 2, [](double a, double b) { return a < b ? 1.0 : 0.0; }, true, false},
      {"EQUAL", 2, [](double a, double b) { return a == b ? 1.0 : 0.0; }, true, false},
      {"GREATER", 2, [](double a, double b) { return a > b ? 1.0 : 0.0; }, true, false},
      {"LESS-EQUAL", 2, [](double a, double b) { return a <= b ? 1.0 : 0.0; }, true, false},
      {"GREATER-EQUAL", 2, [](double a, double b) { return a >= b ? 1.0 : 0.0; }, true, false},
      {"TANH", 1, [](double a, double) { return std::tanh(a); }, false, !eight},
      {"SQRT", 1, [](double a, double) { return std::sqrt(std::max(a, 0.0)); }, false, false},
      {"SIN", 1, [](double a, double) { return std::sin(a); }, false, true},
      {"COS", 1, [](double a, double) { return std::cos(a); }, false, true},
      {"GELU", 1, gelu, false, !eight},
      {"ABS", 1, [](double a, double) { return std::fabs(a); }, false, false},
      {"SOFTPLUS", 1, [](double a, double) { return std::log1p(std::exp(a)); }, false, false},
      {"NEG", 1, [](double a, double) { return -a; }, false, false},
      {"ELU", 1, [](double a, double) { return a > 0 ? a : std::expm1(a); }, false, true},
      {"DIV", 2, [](double a, double b) { return a / b; }, false, true},
      {"MAX", 2, [](double a, double b) { return std::max(a, b); }, false, false},
      {"MIN", 2, [](double a, double b) { return std::min(a, b); }, false, false},
  };
}

double round_even(double v) { return v - std::remainder(v, 1.0); }

// What a mode's op needs besides the scales and zero points.
Extra mode_extra(const RefMode& m, const Quant& q) {
  if (m.type == "LEAKY-RELU") return attr("alpha", static_cast<float>(kAlpha));
  if (m.type == "CLAMP") return with({attr("max", kClampMax), attr("min", kClampMin)});
  if (m.type == "DIV") return attr("coeff0_f", q.sy * q.sb / q.sa);
  return kNone;
}

struct RefRun {
  std::vector<double> got;
  std::vector<double> want;  // NaN where the reference has no value (a division by zero)
  std::vector<double> real_a;
  std::vector<int> coefficients;
};

// One op of the mode over `n` random codes per input, run on `out_type` (T its instance),
// with the reference values beside. `table_from` replaces the derived table by a given one.
template <typename T>
RefRun run_reference(const RefMode& m, const Quant& q, const std::string& out_type, std::mt19937& rng, int n,
                     const std::vector<int>* table_from = nullptr) {
  std::uniform_int_distribution<int> code(-128, 127);
  std::vector<std::vector<T>> values(static_cast<std::size_t>(m.inputs), std::vector<T>(static_cast<std::size_t>(n)));
  for (auto& v : values)
    for (T& x : v) x = static_cast<T>(code(rng));
  Extra extra = with({quant(q), mode_extra(m, q)});
  if (table_from != nullptr)
    extra = with({extra, table({(*table_from)[0], (*table_from)[1], (*table_from)[2], (*table_from)[3]},
                               {(*table_from)[4], (*table_from)[5], (*table_from)[6], (*table_from)[7]})});
  KernelGraph g;
  std::vector<std::vector<int>> shapes(values.size(), std::vector<int>{n});
  tarq::Op* y = qeltwise(g, m.type, out_type, shapes, extra);
  for (std::size_t i = 0; i < values.size(); ++i) set_words<T>(g.get()->get_op("x" + std::to_string(i)), values[i]);
  CPUOPBase* kernel = run_op(y);
  RefRun r;
  for (T v : words<T>(y)) r.got.push_back(static_cast<double>(v));
  auto* k = dynamic_cast<QLinearEltwise<T>*>(kernel);
  for (int i = 0; i < 4; ++i) r.coefficients.push_back(k->coefficient(i));
  for (int i = 0; i < 4; ++i) r.coefficients.push_back(k->shift(i));
  const double lo = std::is_same_v<T, int> ? (out_type == "INT8" ? -128.0 : -32768.0) : -2147483648.0;
  const double hi = std::is_same_v<T, int> ? (out_type == "INT8" ? 127.0 : 32767.0) : 2147483647.0;
  for (int e = 0; e < n; ++e) {
    const double a = (static_cast<double>(values[0][static_cast<std::size_t>(e)]) - q.za) / q.sa;
    const double b = m.inputs > 1 ? (static_cast<double>(values[1][static_cast<std::size_t>(e)]) - q.zb) / q.sb : 0.0;
    r.real_a.push_back(a);
    if (m.type == "DIV" && b == 0.0) {
      r.want.push_back(kNaN);
      continue;
    }
    const double ideal = m.f(a, b) * q.sy + q.zy;
    r.want.push_back(std::min(std::max(round_even(ideal), lo), hi));
  }
  return r;
}

// The allowed distance in codes at real input a: 1 LSB, plus
// - for the bfloat16 datapaths their relative error (8 significant bits, a few roundings) on
//   the value and the scale, and for SIN and COS the rounding of the argument itself;
// - for MUL beyond 8 bits the two bits the product difference loses to its pre-shift,
//   worth 2 x sy / (sa x sb) codes.
double tolerance(const RefMode& m, const Quant& q, double want, double a, bool eight) {
  double tol = 1.0;
  if (m.bf16) tol += (std::fabs(want - q.zy) + q.sy) / 64.0;
  if (m.type == "SIN" || m.type == "COS") tol += std::fabs(a) * q.sy / 128.0;
  if (m.type == "MUL" && !eight) tol += 2.0 * q.sy / (q.sa * q.sb);
  return tol;
}

Quant random_quant(std::mt19937& rng, bool power_of_two) {
  Quant q;
  if (power_of_two) {
    std::uniform_int_distribution<int> e(-2, 3);
    q.sa = std::ldexp(1.0f, e(rng));
    q.sb = std::ldexp(1.0f, e(rng));
    q.sy = std::ldexp(1.0f, e(rng) / 2);
  } else {
    std::uniform_real_distribution<float> s(0.05f, 1.5f);
    std::uniform_real_distribution<float> sy(0.5f, 12.0f);
    // Scales are real -> code factors: codes of +-128 stand for reals up to about +-20.
    q.sa = s(rng) * 4.0f;
    q.sb = s(rng) * 4.0f;
    q.sy = sy(rng);
  }
  std::uniform_int_distribution<int> z(-6, 6);
  q.za = z(rng);
  q.zb = z(rng);
  q.zy = z(rng);
  // The kernels round before or after adding zy as their datapath does; an even zy keeps
  // ties on the same side either way, so power-of-two cases can be exact.
  if (power_of_two) q.zy = 2 * (q.zy / 2);
  return q;
}

}  // namespace

TEST(QLinearEltwise, ModesAgreeWithTheRealValuedReference) {
  std::mt19937 rng(59);
  struct Width {
    std::string out_type;
    bool eight;
    bool is_double;
  };
  for (const Width& w : {Width{"INT8", true, false}, Width{"INT16", false, false}, Width{"FLOAT64", false, true}}) {
    for (const RefMode& m : ref_modes(w.eight)) {
      for (int trial = 0; trial < 3; ++trial) {
        const Quant q = random_quant(rng, false);
        SCOPED_TRACE(m.type + " on " + w.out_type + " sa " + std::to_string(q.sa) + " sb " + std::to_string(q.sb) +
                     " sy " + std::to_string(q.sy) + " za " + std::to_string(q.za) + " zb " + std::to_string(q.zb) +
                     " zy " + std::to_string(q.zy));
        const RefRun r = w.is_double ? run_reference<double>(m, q, w.out_type, rng, 64)
                                     : run_reference<int>(m, q, w.out_type, rng, 64);
        for (std::size_t e = 0; e < r.got.size(); ++e) {
          if (std::isnan(r.want[e])) continue;
          EXPECT_LE(std::fabs(r.got[e] - r.want[e]), tolerance(m, q, r.want[e], r.real_a[e], w.eight)) << "element " << e;
        }
      }
    }
  }
}

TEST(QLinearEltwise, FixedPointModesAreExactOnPowerOfTwoScales) {
  std::mt19937 rng(591);
  for (const RefMode& m : ref_modes(true)) {
    if (!m.fixed_point) continue;
    for (int trial = 0; trial < 4; ++trial) {
      const Quant q = random_quant(rng, true);
      SCOPED_TRACE(m.type + " sa " + std::to_string(q.sa) + " sb " + std::to_string(q.sb) + " sy " +
                   std::to_string(q.sy) + " za " + std::to_string(q.za) + " zb " + std::to_string(q.zb) + " zy " +
                   std::to_string(q.zy));
      const RefRun r = run_reference<int>(m, q, "INT8", rng, 64);
      EXPECT_EQ(r.got, r.want);
    }
  }
}

TEST(QLinearEltwise, DerivedAndPrecomputedTablesAgree) {
  for (const RefMode& m : ref_modes(true)) {
    if (!m.fixed_point) continue;
    SCOPED_TRACE(m.type);
    std::mt19937 pick(7);
    const Quant q = random_quant(pick, false);
    std::mt19937 rng(11);
    const RefRun derived = run_reference<int>(m, q, "INT16", rng, 48);
    std::mt19937 same(11);
    const RefRun given = run_reference<int>(m, q, "INT16", same, 48, &derived.coefficients);
    EXPECT_EQ(given.coefficients, derived.coefficients);
    EXPECT_EQ(given.got, derived.got);
  }
}
