// The "eltwise-fix" kernel: the operation types and their shifts, the fused
// nonlinearities, the L2NORM pre-pass, broadcasting against a plain reference, and the
// construction checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "kernel_harness.h"
#include "op/eltwise_fix.h"

using namespace kernel_test;
using namespace kernel_test::limits;
using wesk::cpu::EltwiseFix;

namespace {

// A graph input with a fix point.
tarq::Op* fixed_input(KernelGraph& g, const std::string& name, const std::vector<int>& shape, int fix_point,
                      const std::string& type = "INT8") {
  tarq::Op* op = g.data(name, shape, type);
  // A stored value v at fix point f stands for v / 2^f, so 5 at fix point 2 is 1.25. The expected
  // numbers below are stored values at the output's fix point.
  set_fix_point(op, fix_point);
  return op;
}

// An "eltwise-fix" op under construction over `inputs`.
OpBuilder eltwise_fix(KernelGraph& g, const std::string& name, const std::vector<tarq::Op*>& inputs,
                      const std::string& type, const std::string& nonlinear = "NONE") {
  // The builder is returned unfinished: callers still add the output type, the fix point and any
  // attributes of the operation type, and then call build().
  OpBuilder b = g.op("eltwise-fix", name);
  b.inputs("input", inputs).attr("type", type).attr("nonlinear", nonlinear).round_mode("STD_ROUND");
  return b;
}

using Extra = std::function<void(OpBuilder&)>;

// One row of the hand-computed table. `fix_points` and `values` run in parallel, one entry per
// input, and the length of each value list becomes that input's shape. `extra` is called for every
// row, so rows without extra attributes pass a no-op: calling an empty std::function would throw.
struct TypeCase {
  std::string label;
  std::string type;
  std::string nonlinear;
  std::vector<int> fix_points;             // one input per entry
  std::vector<std::vector<int>> values;    // per input, all of one length
  int fix_point_out;
  Extra extra;
  std::vector<int> expected;
};

}  // namespace

// Runs each row of a table through an int kernel and compares the stored output words exactly. The
// expected values are literals worked out by hand, so they do not depend on the reference function
// used by the broadcast test.
TEST(EltwiseFix, OperationTypesByHand) {
  const Extra none = [](OpBuilder&) {};
  const Extra prelu = [](OpBuilder& b) { b.attr("prelu_in", 1).attr("prelu_shift", 4); };
  const Extra hsigmoid = [](OpBuilder& b) { b.attr("hsigmoid_in", 4).attr("shift_hsigmoid", 11); };
  // Two rows traced: "div" is 24 / 2^4 = 1.5 over 48 / 2^4 = 3.0, so 0.5, stored as 0.5 * 2^4 = 8.
  // "max" compares 3 at fix point 0 with 5 at fix point 1, that is 3.0 with 2.5, and stores 3.0 *
  // 2 = 6; on the negative side -2.5 wins over -3.0 and gives -5.
  const TypeCase cases[] = {
      // 5 / 4 + 12 / 16 = 2.0: acc 640 + 384 = 1024, then 2^1 / 2^7.
      {"add", "ADD", "NONE", {2, 4}, {{5}, {12}}, 3, none, {16}},
      {"lower-case add", "add", "NONE", {2, 4}, {{5}, {12}}, 3, none, {16}},
      // 1.5 * 2.5 = 3.75: acc 96 * 160.
      {"mul", "MUL", "NONE", {4, 4}, {{24}, {40}}, 4, none, {60}},
      {"div", "DIV", "NONE", {4, 4}, {{24}, {48}}, 4, none, {8}},
      // A division by zero gives an infinity of the quotient's sign, clamped by the store.
      {"div by zero", "DIV", "NONE", {0, 0}, {{5, -5, 0}, {0, 0, 0}}, 0, none, {127, -128, 0}},
      {"less", "LESS", "NONE", {0, 0}, {{3, 5, 4}, {5, 3, 4}}, 0, none, {1, 0, 0}},
      {"sigmoid", "SIGMOID", "NONE", {4}, {{0}}, 7, none, {64}},
      // The slope input 8 / 2^4 applies to the negative side only.
      {"prelu", "PRELU", "NONE", {4, 4}, {{-16, 16}, {8, 8}}, 4, prelu, {-8, 16}},
      // 7.0 at fix point 4 is limited to 96; at fix point 5 the value 224 is clamped by the store.
      {"relu6 fp 4", "ADD", "RELU6", {4, 4}, {{56, -56}, {56, 0}}, 4, none, {96, 0}},
      {"relu6 fp 5", "ADD", "RELU6", {4, 4}, {{56}, {56}}, 5, none, {127}},
      // 2^4 * 8193 + x * 2731, over 2^11: 64.0, 0 and 128.02 clamped.
      {"hsigmoid", "HSIGMOID", "NONE", {0}, {{0, -48, 48}}, 0, hsigmoid, {64, 0, 127}},
      {"gelu", "GELU", "NONE", {0}, {{-5, 1, 3, 6, 100}}, 0, none, {0, 0, 2, 6, 100}},
      {"sub", "SUB", "NONE", {1, 1}, {{9, -9}, {4, 4}}, 1, none, {5, -13}},
      {"max", "MAX", "NONE", {0, 1}, {{3, -3}, {5, -5}}, 1, none, {6, -5}},
      {"abs relu", "ABS", "RELU", {2}, {{-7, 7}}, 2, none, {7, 7}},
      {"neg relu", "NEG", "RELU", {2}, {{-7, 7}}, 2, none, {7, 0}},
      {"not", "NOT", "NONE", {0}, {{0, 3}}, 0, none, {1, 0}},
      {"and", "AND", "NONE", {0, 0}, {{0, 2, 2}, {1, 0, 3}}, 0, none, {0, 0, 1}},
      {"or", "OR", "NONE", {0, 0}, {{0, 2, 0}, {0, 0, 3}}, 0, none, {0, 1, 1}},
      {"clamp", "CLAMP", "NONE", {2}, {{-20, 5, 20}}, 2,
       [](OpBuilder& b) { b.attr("min", -2).attr("max", 3); }, {-8, 5, 12}},
      // sqrt_bf16(4) = 1.9921875, times 2^4.
      {"sqrt", "SQRT", "NONE", {2}, {{16}}, 4, none, {32}},
      // elu_bf16(-1, 1) = -0.6328125, times 2^5 = -20.25.
      {"elu", "ELU", "NONE", {3}, {{-8, 8}}, 5, [](OpBuilder& b) { b.attr("alpha", 1.0f); }, {-20, 32}},
      // tanh(1) * 2^6 = 48.7.
      {"tanh", "TANH", "NONE", {4}, {{16, 0}}, 6, none, {49, 0}},
      // 100 / (e^((0 - x) / 0.5) + 1) + 3: 53 and 98.2 + 3.
      {"qlinear sigmoid", "QLINEARSIGMOID", "NONE", {0}, {{0, 2}}, 0,
       [](OpBuilder& b) {
         // These four parameters are lists, and the kernel refuses an empty one at construction,
         // see ConstructionChecks.
         b.attr("x_scale", std::vector<float>{0.5f}).attr("y_scale", std::vector<float>{100.0f});
         b.attr("x_zero_point", std::vector<int>{0}).attr("y_zero_point", std::vector<int>{3});
       },
       {53, 101}},
  };
  for (const TypeCase& c : cases) {
    // A fresh graph per row lets every row reuse the names "x0", "x1" and "y".
    KernelGraph g;
    std::vector<tarq::Op*> inputs;
    for (size_t j = 0; j < c.fix_points.size(); ++j)
      inputs.push_back(fixed_input(g, "x" + std::to_string(j), {static_cast<int>(c.values[j].size())}, c.fix_points[j]));
    OpBuilder b = eltwise_fix(g, "y", inputs, c.type, c.nonlinear);
    // The extra attributes have to be on the builder before build() creates the op.
    c.extra(b);
    tarq::Op* y = b.output_type("INT8").fix_point(c.fix_point_out).build();
    for (size_t j = 0; j < inputs.size(); ++j) set_words<int>(inputs[j], c.values[j]);
    // A mismatch here ends the whole test before the op is run, whereas a wrong result below is
    // reported with its label and the next row still runs.
    ASSERT_NE(kernel_as<EltwiseFix<int>>(y), nullptr) << c.label;
    run_op(y);
    EXPECT_EQ(words<int>(y), c.expected) << c.label;
  }
}

// Checks what the kernel derives at construction; nothing is run, so the inputs are never filled.
TEST(EltwiseFix, ShiftsAndAttributes) {
  KernelGraph g;
  tarq::Op* a = fixed_input(g, "a", {2}, 2);
  tarq::Op* b = fixed_input(g, "b", {2}, 4);
  // The sums align their inputs to the smaller fix point m = min(2, 4) = 2. Each input shift is
  // its fix point minus m, giving 0 and 2, and the output shift is m minus the output fix point, 2
  // - 3 = -1.
  auto* add = kernel_as<EltwiseFix<int>>(eltwise_fix(g, "add", {a, b}, "ADD").output_type("INT8").fix_point(3).build());
  EXPECT_EQ(add->shift_in(), (std::vector<int>{0, 2}));
  EXPECT_EQ(add->shift_out(), -1);
  EXPECT_EQ(add->kind(), EltwiseFix<int>::Kind::Add);
  // A product needs no alignment, so its input shifts stay 0. Its fix points add up instead, and
  // the output shift is 2 + 4 - 1 = 5.
  auto* mul = kernel_as<EltwiseFix<int>>(eltwise_fix(g, "mul", {a, b}, "mul").output_type("INT8").fix_point(1).build());
  EXPECT_EQ(mul->shift_in(), (std::vector<int>{0, 0}));
  EXPECT_EQ(mul->shift_out(), 5);
  // ELU takes the fix points against min(m, 0); a tensor without "fix_point" counts 0.
  tarq::Op* c = g.data("c", {2}, "INT8");
  // With the input counted as fix point 0, m is 0 and the output shift is 0 - 3 = -3.
  auto* elu = kernel_as<EltwiseFix<int>>(
      eltwise_fix(g, "elu", {c}, "ELU").attr("alpha", 0.5f).output_type("INT8").fix_point(3).build());
  EXPECT_EQ(elu->fix_point_in(), std::vector<int>{0});
  EXPECT_EQ(elu->shift_out(), -3);
  // The HSIGMOID nonlinearity moves the output shift of the sums.
  auto* hs = kernel_as<EltwiseFix<int>>(eltwise_fix(g, "hs", {a, b}, "MAX", "HSIGMOID")
                                            .attr("hsigmoid_in", 3)
                                            .attr("shift_hsigmoid", 10)
                                            .output_type("INT8")
                                            .build());
  EXPECT_EQ(hs->nonlinear(), EltwiseFix<int>::HSIGMOID);
  // By the rule of the sums the shift would be min(2, 4) - 0 = 2; the expected -1 is lower by
  // `hsigmoid_in`, 3.
  EXPECT_EQ(hs->shift_out(), -1);
  // A negative axis counts from the end.
  tarq::Op* m = fixed_input(g, "m", {2, 3}, 0);
  auto* l2 = kernel_as<EltwiseFix<int>>(eltwise_fix(g, "l2", {m}, "L2NORM")
                                            .attr("axis", std::vector<int>{-1, 0})
                                            .output_type("INT8")
                                            .build());
  // For a rank of 2, -1 becomes 1. The list keeps the order in which it was given and is not
  // sorted.
  EXPECT_EQ(l2->axis(), (std::vector<int>{1, 0}));
}

// The same attribute value, 65537 = 2^16 + 1, is read at two widths, depending on whether PRELU is
// the operation type or the nonlinearity behind another type.
TEST(EltwiseFix, PreluInIsSixteenBitsForTheTypeOnly) {
  KernelGraph g;
  // Type PRELU: 65537 is taken as its low 16 bits, 1, so the slope is 1 / 2.
  tarq::Op* x = fixed_input(g, "x", {2}, 0);
  tarq::Op* p = eltwise_fix(g, "p", {x}, "PRELU")
                    .attr("prelu_in", 65537)
                    .attr("prelu_shift", 1)
                    .output_type("INT8")
                    .fix_point(0)
                    .build();
  // -8 * 1 / 2^1 = -4, while the positive 8 passes unscaled.
  set_words<int>(x, {-8, 8});
  run_op(p);
  EXPECT_EQ(kernel_as<EltwiseFix<int>>(p)->prelu_in(), 1);
  EXPECT_EQ(words<int>(p), (std::vector<int>{-4, 8}));
  // Nonlinearity PRELU behind ADD keeps all 32 bits: 65537 / 2^16 times -65536.
  tarq::Op* w = fixed_input(g, "w", {1}, 0, "INT32");
  tarq::Op* q = eltwise_fix(g, "q", {w}, "ADD", "PRELU")
                    .attr("prelu_in", 65537)
                    .attr("prelu_shift", 16)
                    .output_type("INT32")
                    .fix_point(0)
                    .build();
  // The input is chosen so that the width shows in the result: -65536 * 65537 / 2^16 = -65537,
  // whereas a factor cut to 16 bits would give -65536 * 1 / 2^16 = -1. Both tensors are INT32
  // because these values do not fit a narrower type.
  set_words<int>(w, {-65536});
  run_op(q);
  EXPECT_EQ(kernel_as<EltwiseFix<int>>(q)->prelu_in(), 65537);
  EXPECT_EQ(words<int>(q), std::vector<int>{-65537});
}

// Covers the pre-pass that collects the sum of squares along the axis, then the normalised output
// in the int and double instances, and finally a larger map with a tolerance.
TEST(EltwiseFix, L2NormPrePassAndOutputs) {
  KernelGraph g;
  tarq::Op* x = fixed_input(g, "x", {1, 2}, 0);
  tarq::Op* y =
      eltwise_fix(g, "y", {x}, "L2NORM").attr("axis", std::vector<int>{1}).output_type("INT8").fix_point(7).build();
  set_words<int>(x, {3, 4});
  run_op(y);
  // The sum of squares at coordinate 0 of the axis; 3 * bf(1/5) rounds to 77, 4 * bf(1/5) is
  // 102.5 and goes to the even neighbour.
  EXPECT_EQ(kernel_as<EltwiseFix<int>>(y)->data_in0_f(), (std::vector<float>{25, 4}));
  // In bfloat16, 1/5 is 0.2001953125. Times 3 * 2^7 that is 76.875, hence 77; times 4 * 2^7 it is
  // exactly 102.5, a tie that goes to 102. The exact 0.8 * 128 = 102.4 would hide the tie.
  EXPECT_EQ(words<int>(y), (std::vector<int>{77, 102}));

  // The double instance clamps into the 32-bit range the base gives FLOAT64, not to 0.
  tarq::Op* xd = fixed_input(g, "xd", {1, 2}, 0, "FLOAT64");
  tarq::Op* yd = eltwise_fix(g, "yd", {xd}, "L2NORM")
                     .attr("axis", std::vector<int>{1})
                     .output_type("FLOAT64")
                     .fix_point(7)
                     .build();
  set_words<double>(xd, {3, 4});
  run_op(yd);
  // The results are whole numbers although the output is FLOAT64, so rounding applies to this
  // instance too.
  EXPECT_EQ(words<double>(yd), (std::vector<double>{77, 102}));

  // Columns of a 3 x 17 map (more rows than lanes) against a plain sum of bfloat16 squares.
  tarq::Op* big = fixed_input(g, "big", {17, 3}, 1);
  // Axis 0 normalises each of the three columns over its 17 rows. Fix point 12 scales a magnitude
  // of 1 to 4096, which needs the INT16 output.
  tarq::Op* yb = eltwise_fix(g, "yb", {big}, "L2NORM")
                     .attr("axis", std::vector<int>{0})
                     .output_type("INT16")
                     .fix_point(12)
                     .build();
  std::vector<int> values(51);
  // The values lie in -9..9. Down a column the index grows by 3, so the value moves by 111 mod 19
  // = 16 steps; 17 such steps never repeat a residue, so at most one entry is zero and no column
  // sum can be zero.
  for (int k = 0; k < 51; ++k) values[static_cast<size_t>(k)] = (k * 37) % 19 - 9;
  set_words<int>(big, values);
  run_op(yb);
  const std::vector<int> out = words<int>(yb);
  for (int col = 0; col < 3; ++col) {
    double sum = 0;
    for (int r = 0; r < 17; ++r) sum += std::pow(values[static_cast<size_t>(r * 3 + col)] / 2.0, 2);
    for (int r = 0; r < 17; ++r) {
      // The division by 2 undoes the input fix point 1, and the factor 4096 = 2^12 applies the
      // output fix point.
      const double exact = values[static_cast<size_t>(r * 3 + col)] / 2.0 / std::sqrt(sum) * 4096;
      // The relative 2 % allows for the 8 significant bits of bfloat16 in the squares and the
      // reciprocal root; the added 1 covers rounding to an integer, which dominates for small
      // values.
      EXPECT_NEAR(out[static_cast<size_t>(r * 3 + col)], exact, std::fabs(exact) * 0.02 + 1) << r << ", " << col;
    }
  }
}

TEST(EltwiseFix, GeluTruncatesFloatsWithSaturation) {
  KernelGraph g;
  tarq::Op* x = fixed_input(g, "x", {6}, 0, "FLOAT32");
  tarq::Op* y = eltwise_fix(g, "y", {x}, "GELU").output_type("FLOAT32").build();
  // 262.9 -> 262 (byte 6), -250.5 -> -250 (byte 6); far outside the int range the byte of
  // the saturated value (0xFF or 0x00) gives 0, and NaN gives 0.
  set_words<float>(x, {262.9f, -250.5f, 1e10f, -1e10f, kNaNf, 4.99f});
  run_op(y);
  // The byte of 262 is 262 - 256 = 6 and the byte of -250 is -250 + 256 = 6. Truncation goes
  // toward zero: rounding -250.5 down would give -251 and the byte 5.
  EXPECT_EQ(words<float>(y), (std::vector<float>{6, 6, 0, 0, 0, 3}));
}

namespace {

// The plain reference of the sums, extremes, products, comparisons and logic over two
// inputs: the 7-bit guard grid (4 for the product), the shifts, the round rule.
double reference(const std::string& type, double a, double b, int fa, int fb, int fo) {
  // Sums and comparisons work on the coarser of the two fix points. The input with the larger fix
  // point is shifted down, and the 7 guard bits keep the fraction it would otherwise lose.
  const int m = std::min(fa, fb);
  const double ta = std::floor(a * std::pow(2.0, 7 - (fa - m)));
  const double tb = std::floor(b * std::pow(2.0, 7 - (fb - m)));
  // Removes the guard bits and moves to the output fix point in one division. With fix points 3, 5
  // and 4, a = 10 and b = 16 give ta = 1280, tb = 16 * 32 = 512 and a divisor of 64, so ADD yields
  // 28, which is (1.25 + 0.5) * 16.
  const double sums = std::pow(2.0, m - fo) * 128;
  if (type == "ADD") return (ta + tb) / sums;
  if (type == "SUB") return (ta - tb) / sums;
  if (type == "MAX") return std::max(ta, tb) / sums;
  if (type == "MIN") return std::min(ta, tb) / sums;
  // Each factor carries 2 guard bits, hence the final division by 16. For the same a = 10 and b =
  // 16: 40 * 64 / 2^4 / 16 = 10, which is 1.25 * 0.5 * 16.
  if (type == "MUL") return std::floor(4 * a) * std::floor(4 * b) / std::pow(2.0, fa + fb - fo) / 16;
  // From here on the result is a plain 0 or 1 that the output fix point does not scale. The
  // operands are compared on the common grid, so equal real values match even when their stored
  // integers differ.
  if (type == "EQUAL") return ta == tb;
  if (type == "LESS") return ta < tb;
  if (type == "LESS-EQUAL") return ta <= tb;
  if (type == "GREATER") return ta > tb;
  if (type == "GREATER-EQUAL") return ta >= tb;
  // With two inputs, NOT looks at the last one and ignores the first.
  if (type == "NOT") return tb == 0;
  if (type == "AND") return ta != 0 && tb != 0;
  if (type == "OR") return ta != 0 || tb != 0;
  ADD_FAILURE() << type;
  return 0;
}

// STD_ROUND into int8: clamp, then nearest with ties to even.
int round_int8(double v) {
  // Clamping comes first, so the casts below only see values strictly between -128 and 127.
  if (v >= 127) return 127;
  if (v <= -128) return -128;
  const double f = std::floor(v);
  const double d = v - f;
  // A tie moves up only from an odd floor: 2.5 stays at 2, 3.5 goes to 4, and -2.5 has the floor
  // -3 and goes to -2. std::fmod(-3, 2) is -1, so the test is against 0 and not against 1.
  if (d > 0.5 || (d == 0.5 && std::fmod(f, 2.0) != 0)) return static_cast<int>(f) + 1;
  return static_cast<int>(f);
}

}  // namespace

// Compares thirteen types with the reference above, for int and float data and under two run
// modes, using inputs that both have to be broadcast.
TEST(EltwiseFix, BroadcastTypesMatchAPlainReference) {
  const char* const types[] = {"ADD",     "SUB",           "MUL", "MAX", "MIN", "EQUAL", "LESS", "LESS-EQUAL",
                               "GREATER", "GREATER-EQUAL", "NOT", "AND", "OR"};
  // The fixed seed makes a failure repeatable.
  std::mt19937 rng(65);
  std::uniform_int_distribution<int> byte(-128, 127);
  // a [2, 1, 4] against b [3, 1]: output [2, 3, 4], a element (n, w), b element h.
  std::vector<int> va(8), vb(3);
  // About half of the values are divided by 16 and so fall into -8..7.
  for (int& v : va) v = byte(rng) / (rng() % 2 == 0 ? 1 : 16);  // small values make equal pairs likely
  for (int& v : vb) v = byte(rng) / (rng() % 2 == 0 ? 1 : 16);
  // A certain zero in the middle row, so NOT yields 1 there, AND yields 0, and OR depends on `a`
  // alone.
  vb[1] = 0;
  // Three different fix points make all the shifts matter: the sums shift the inputs by 0 and 2
  // and the output by -1, and the product shifts by 3 + 5 - 4 = 4.
  const int fa = 3, fb = 5, fo = 4;
  for (const char* type : types) {
    for (bool floats : {false, true}) {
      KernelGraph g;
      const std::string data_type = floats ? "FLOAT32" : "INT8";
      tarq::Op* a = fixed_input(g, "a", {2, 1, 4}, fa, data_type);
      tarq::Op* b = fixed_input(g, "b", {3, 1}, fb, data_type);
      tarq::Op* y = eltwise_fix(g, "y", {a, b}, type).output_type(data_type).fix_point(fo).build();
      if (floats) {
        set_words<float>(a, std::vector<float>(va.begin(), va.end()));
        set_words<float>(b, std::vector<float>(vb.begin(), vb.end()));
      } else {
        set_words<int>(a, va);
        set_words<int>(b, vb);
      }
      // The same op runs under both modes and has to give the same values.
      for (int mode : {0, 3}) {
        ScopedRunMode run_mode(mode);
        run_op(y);
        std::vector<double> got;
        if (floats)
          for (float v : words<float>(y)) got.push_back(v);
        else
          for (int v : words<int>(y)) got.push_back(v);
        // 2 * 3 * 4 elements. The fatal form protects the indexing in the loop below.
        ASSERT_EQ(got.size(), 24u);
        for (int i = 0; i < 24; ++i) {
          // Splits the flat row-major index: i = 17 gives n = 1, h = 4 % 3 = 1 and w = 1, so
          // element 5 of `a` meets element 1 of `b`.
          const int n = i / 12, h = i / 4 % 3, w = i % 4;
          const double v = reference(type, va[static_cast<size_t>(n * 4 + w)], vb[static_cast<size_t>(h)], fa, fb, fo);
          // Float output is neither rounded nor clamped to the int8 range. Its values are small
          // integers over powers of two, which a float holds exactly, so both branches can be
          // compared for equality.
          const double want = floats ? static_cast<double>(static_cast<float>(v)) : round_int8(v);
          EXPECT_EQ(got[static_cast<size_t>(i)], want)
              << type << (floats ? " float" : " int") << " mode " << mode << " at " << i;
        }
      }
    }
  }
}

// Two edge rules: with a single input these types give 0 for every element, EQUAL included,
// instead of comparing the input with itself; and NaN follows the IEEE comparisons but counts as
// true in logic.
TEST(EltwiseFix, ComparisonsNeedTwoInputsAndNaNIsNonZero) {
  KernelGraph g;
  tarq::Op* x = fixed_input(g, "x", {2}, 0);
  for (const char* type : {"EQUAL", "LESS", "LESS-EQUAL", "GREATER", "GREATER-EQUAL", "AND", "OR"}) {
    tarq::Op* y = eltwise_fix(g, std::string("one_") + type, {x}, type).output_type("INT8").build();
    set_words<int>(x, {0, 3});
    run_op(y);
    EXPECT_EQ(words<int>(y), (std::vector<int>{0, 0})) << type;
  }
  tarq::Op* f = fixed_input(g, "f", {2}, 0, "FLOAT32");
  tarq::Op* e = fixed_input(g, "e", {2}, 0, "FLOAT32");
  struct Case {
    const char* type;
    std::vector<float> expected;
  };
  // f = {NaN, 1}, e = {NaN, NaN}: comparisons with NaN are false, NaN counts as non-zero.
  const Case cases[] = {{"EQUAL", {0, 0}},   {"LESS-EQUAL", {0, 0}}, {"GREATER-EQUAL", {0, 0}},
                        {"AND", {1, 1}},     {"OR", {1, 1}},         {"NOT", {0, 0}}};
  for (const Case& c : cases) {
    tarq::Op* y = eltwise_fix(g, std::string("nan_") + c.type, {f, e}, c.type).output_type("FLOAT32").build();
    set_words<float>(f, {kNaNf, 1});
    // NOT reads this second input, where both elements are NaN and so non-zero, hence its {0, 0}.
    set_words<float>(e, {kNaNf, kNaNf});
    run_op(y);
    EXPECT_EQ(words<float>(y), c.expected) << c.type;
  }
}

TEST(EltwiseFix, HswishScalesInputZero) {
  KernelGraph g;
  tarq::Op* x = fixed_input(g, "x", {3}, 0);
  tarq::Op* y = eltwise_fix(g, "y", {x}, "HSWISH")
                    .attr("hsigmoid_in", 4)
                    .attr("shift_hsigmoid", 11)
                    .attr("shift_hswish", 3)
                    .output_type("INT8")
                    .build();
  // The two zeros arise differently: at x = 0 the hsigmoid is 64 but the factor x is 0, while at x
  // = -48 the hsigmoid itself is 0. At x = 8 the product is 8 * 75 / 2^3 = 75.
  set_words<int>(x, {0, 8, -48});
  run_op(y);
  // x * round(hsigmoid(x)) / 8: hsigmoid(8) = (131088 + 21848) / 2048 = 74.67 -> 75.
  EXPECT_EQ(words<int>(y), (std::vector<int>{0, 75, 0}));
}

TEST(EltwiseFixDeathTest, ConstructionChecks) {
  // In this style the child process starts the test binary again and runs the test from its
  // beginning, so the setup below has to be repeatable.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  KernelGraph g;
  tarq::Op* a = fixed_input(g, "a", {2}, 0);
  tarq::Op* b = fixed_input(g, "b", {2}, 0);
  tarq::Op* c = fixed_input(g, "c", {2}, 0);
  tarq::Op* row = fixed_input(g, "row", {1, 2}, 0);
  tarq::Op* square = fixed_input(g, "square", {2, 2}, 0);
  auto build = [&](const std::string& name, const std::vector<tarq::Op*>& in, const std::string& type,
                   const std::string& nonlinear, const Extra& extra) {
    OpBuilder builder = eltwise_fix(g, name, in, type, nonlinear);
    extra(builder);
    return builder.output_type("INT8").build();
  };
  const Extra none = [](OpBuilder&) {};
  // Nonlinearity names must be upper case, unlike the operation types, where "add" and "mul" are
  // accepted.
  EXPECT_FATAL(make_kernel(build("relu", {a}, "ADD", "relu", none)), "Unsupported nonlinear type: relu.");
  // Types the kernel does not know, the op definition's spellings among them.
  for (const char* type : {"GREATER_EQUAL", "NOT_OP", "AND_OP", "OR_OP", "LEAKY_RELU", "EXP", "", "bogus"})
    EXPECT_FATAL(make_kernel(build(std::string("type_") + type, {a}, type, "NONE", none)),
                 std::string("Check failed: type_ is an eltwise-fix type , unsupported eltwise-fix type \"") + type +
                     "\"");
  // DIV has no one-input form, unlike the comparisons, which accept one input and yield 0.
  EXPECT_FATAL(make_kernel(build("div1", {a}, "DIV", "NONE", none)), "Check failed: input_num_ >= 2 ");
  EXPECT_FATAL(make_kernel(build("prelu3", {a, b, c}, "PRELU", "NONE",
                                 [](OpBuilder& o) { o.attr("prelu_in", 1).attr("prelu_shift", 0); })),
               "Check failed: input_num_ <= 2 , PRELU takes one or two inputs, 3 > 2");
  const Extra hswish = [](OpBuilder& o) {
    o.attr("hsigmoid_in", 4).attr("shift_hsigmoid", 11).attr("shift_hswish", 3);
  };
  // The first input has 2 elements and the broadcast output 4; HSWISH requires the counts to be
  // equal.
  EXPECT_FATAL(make_kernel(build("hswish", {row, square}, "HSWISH", "NONE", hswish)),
               "Check failed: fmap_i_.num() == fmap_o_.num() , 2 != 4");
  const Extra axis1 = [](OpBuilder& o) { o.attr("axis", std::vector<int>{1}); };
  // L2NORM is stricter than HSWISH and compares the full shapes of input 0 and the output.
  EXPECT_FATAL(make_kernel(build("l2shape", {row, square}, "L2NORM", "NONE", axis1)),
               "Check failed: fmap_i_[0].dims() == fmap_o_.dims() ");
  // A later input wider than the output would take the sums' look-up past input 0.
  tarq::Op* narrow = fixed_input(g, "narrow", {1, 3}, 0);
  tarq::Op* wide = fixed_input(g, "wide", {2, 3}, 0);
  // The output shape is forced to [1, 3], so input 0 passes the shape check and the wider input 1
  // is what fails. The op is built outside the fatal expectation, so the message has to come from
  // make_kernel.
  tarq::Op* l2wide = eltwise_fix(g, "l2wide", {narrow, wide}, "L2NORM")
                         .attr("axis", std::vector<int>{1})
                         .output_type("INT8")
                         .output_shape({1, 3})
                         .build();
  EXPECT_FATAL(make_kernel(l2wide), "Check failed: fmap_i_[1] broadcastable to the output , [2, 3] vs [1, 3]");
  // 2 and -3 lie just outside the range of a rank-2 input. The valid 0 in front shows that later
  // entries of the list are checked as well.
  for (int axis : {2, -3})
    EXPECT_FATAL(make_kernel(build("l2axis" + std::to_string(axis), {square}, "L2NORM", "NONE",
                                   [axis](OpBuilder& o) { o.attr("axis", std::vector<int>{0, axis}); })),
                 "Check failed: axis >= -2 && axis < 2 , " + std::to_string(axis) + " out of range");
  // Empties one list per round and leaves one entry in the other three, so the message must name
  // exactly the list that is empty.
  for (const char* empty : {"x_scale", "y_scale", "x_zero_point", "y_zero_point"}) {
    // A std::string makes the comparisons below compare text and not pointers, and the lambda
    // keeps its own copy.
    const std::string list = empty;
    const Extra lists = [list](OpBuilder& o) {
      o.attr("x_scale", std::vector<float>(list == "x_scale" ? 0 : 1, 0.5f));
      o.attr("y_scale", std::vector<float>(list == "y_scale" ? 0 : 1, 0.5f));
      o.attr("x_zero_point", std::vector<int>(list == "x_zero_point" ? 0 : 1, 0));
      o.attr("y_zero_point", std::vector<int>(list == "y_zero_point" ? 0 : 1, 0));
    };
    EXPECT_FATAL(make_kernel(build("qls_" + list, {a}, "QLINEARSIGMOID", "NONE", lists)),
                 "Check failed: " + list + ".size() >= 1 , 0 < 1");
  }
}
