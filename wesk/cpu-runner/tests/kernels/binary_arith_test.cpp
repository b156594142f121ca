// "div", "binary_mul", "sub" (on BinaryBase) and "max", "min", "mul" (on the two-input
// broadcast layout): hand values of every instance family, integer edge cases, NaN order,
// the instance choice and the checks of factories and constructors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cpu_reg_func.h"
#include "cpu_runner.h"
#include "kernel_harness.h"
#include "op/binary_div.h"
#include "op/binary_mul.h"
#include "op/binary_sub.h"
#include "op/max.h"
#include "op/min.h"
#include "op/mul.h"
#include "platform/os/cpu_features.h"

using namespace kernel_test;

namespace {

// "binary_mul" has no definition of its own in the graph: its output is given as for any
// op without one.
tarq::Op* binary(KernelGraph& g, const std::string& type, const std::string& name, tarq::Op* a, tarq::Op* b,
                 const std::vector<int>& shape, const std::string& out_type) {
  // Type and shape of the output are passed in, not derived from the inputs, so a test can ask for
  // pairs the factory refuses or for an output wider than both operands.
  OpBuilder op = g.op(type, name);
  op.input(a).input(b).output_type(out_type).output_shape(shape);
  if (type == "binary_mul") op.attr("shape", shape).attr("data_type", out_type);
  return op.build();
}

}  // namespace

// Covers the operand pairs for which a plain C++ integer division is undefined: a zero divisor and
// kMin32 / -1.
TEST(BinaryArith, IntegerDivisionNeverTraps) {
  KernelGraph g;
  tarq::Op* a = g.data("a", {7}, "INT32");
  tarq::Op* b = g.data("b", {7}, "INT32");
  tarq::Op* q = binary(g, "div", "q", a, b, {7}, "INT32");
  // The extra parentheses keep the commas of the template argument list from splitting the macro
  // argument.
  EXPECT_TRUE((kernel_as<wesk::cpu::BinaryDiv<int, int, int>>(q) != nullptr));
  set_words<int>(a, {-7, 7, 0, 5, -5, limits::kMin32, limits::kMin32});
  set_words<int>(b, {2, -2, 0, 0, 0, -1, 1});
  // Quotients truncate toward zero, so -7 / 2 and 7 / -2 both give -3. With a zero divisor the
  // sign of the dividend decides: 0 gives 0, 5 gives kMax32, -5 gives kMin32. kMin32 / -1 would be
  // 2^31, one above the range, and saturates to kMax32, while kMin32 / 1 stays as it is.
  run_op(q);
  EXPECT_EQ(words<int>(q), (std::vector<int>{-3, -3, 0, limits::kMax32, limits::kMin32, limits::kMax32,
                                             limits::kMin32}));
}

TEST(BinaryArith, FloatDivisionAndMixedInstances) {
  KernelGraph g;
  tarq::Op* a = g.data("a", {3});
  tarq::Op* b = g.data("b", {3});
  tarq::Op* q = binary(g, "div", "q", a, b, {3}, "FLOAT32");
  set_words<float>(a, {1, -1, 0});
  set_words<float>(b, {0, 0, 0});
  // Floats follow IEEE 754 instead of the integer rule: 1 / 0 is +inf, -1 / 0 is -inf and 0 / 0 is
  // NaN. The last needs isnan, because a NaN compares unequal even to itself.
  run_op(q);
  const std::vector<float> out = words<float>(q);
  EXPECT_EQ(out[0], limits::kInff);
  EXPECT_EQ(out[1], -limits::kInff);
  EXPECT_TRUE(std::isnan(out[2]));
  // INT8 a with a FLOAT32 b: <int,float,float>, 3 / 2 = 1.5.
  tarq::Op* i = g.data("i", {1}, "INT8");
  tarq::Op* f = g.data("f", {1});
  tarq::Op* mixed = binary(g, "div", "mixed", i, f, {1}, "FLOAT32");
  EXPECT_TRUE((kernel_as<wesk::cpu::BinaryDiv<int, float, float>>(mixed) != nullptr));
  // An INT8 buffer is filled through int words, which is why the instance takes int for it.
  set_words<int>(i, {3});
  set_words<float>(f, {2});
  run_op(mixed);
  EXPECT_EQ(words<float>(mixed), std::vector<float>{1.5f});
  // FLOAT64 a with INT32 b: <double,int,double>.
  tarq::Op* d = g.data("d", {1}, "FLOAT64");
  tarq::Op* n = g.data("n", {1}, "INT32");
  // Only the choice of the instance is checked for this pair; the kernel is not run.
  tarq::Op* dq = binary(g, "div", "dq", d, n, {1}, "FLOAT64");
  EXPECT_TRUE((kernel_as<wesk::cpu::BinaryDiv<double, int, double>>(dq) != nullptr));
}

TEST(BinaryArith, ProductsAndDifferencesWrap) {
  KernelGraph g;
  tarq::Op* a = g.data("a", {3}, "INT8");
  tarq::Op* b = g.data("b", {3}, "INT8");
  tarq::Op* p = binary(g, "binary_mul", "p", a, b, {3}, "INT8");
  tarq::Op* s = binary(g, "sub", "s", a, b, {3}, "INT8");
  // INT8 operands are computed as 32-bit words, so 100 * 3 stays 300. Results wrap modulo 2^32:
  // kMax32 * 2 is 2^32 - 2, read back as -2, and kMin32 - 1 becomes kMax32.
  set_words<int>(a, {100, limits::kMax32, limits::kMin32});
  set_words<int>(b, {3, 2, 1});
  run_op(p);
  run_op(s);
  EXPECT_EQ(words<int>(p), (std::vector<int>{300, -2, limits::kMin32}));
  EXPECT_EQ(words<int>(s), (std::vector<int>{97, limits::kMax32 - 2, limits::kMax32}));
  // BFLOAT16 products are not rounded to bfloat16.
  tarq::Op* x = g.data("x", {1}, "BFLOAT16");
  tarq::Op* y = g.data("y", {1}, "BFLOAT16");
  tarq::Op* bp = binary(g, "binary_mul", "bp", x, y, {1}, "BFLOAT16");
  // 1.0078125 is 1 + 2^-7, and its square 1 + 2^-6 + 2^-14 fits a float exactly. Rounding to the 7
  // fraction bits of bfloat16 would drop the 2^-14 and give 1.015625, so the exact comparison
  // below tells the two apart.
  set_words<float>(x, {1.0078125f});
  set_words<float>(y, {1.0078125f});
  run_op(bp);
  EXPECT_EQ(words<float>(bp), std::vector<float>{1.0078125f * 1.0078125f});
}

TEST(BinaryArith, CyclicReadOutsideTheCheckMode) {
  KernelGraph g;
  tarq::Op* a = g.data("a", {2, 2}, "INT32");
  tarq::Op* b = g.data("b", {1}, "INT32");
  // The last dim of a is 2 against 4 in the output, which is no ordinary broadcast. The column is
  // taken modulo 2, so the first row reads 1, 2, 1, 2 and the second 3, 4, 3, 4, each less 1.
  tarq::Op* s = binary(g, "sub", "s", a, b, {2, 4}, "INT32");
  set_words<int>(a, {1, 2, 3, 4});
  set_words<int>(b, {1});
  run_op(s);
  EXPECT_EQ(words<int>(s), (std::vector<int>{0, 1, 0, 1, 2, 3, 2, 3}));
  // Run mode 11 applies the strict rule: a dim has to equal the output's or be 1. The same op that
  // just ran is refused here, with index 0 naming the first input.
  EXPECT_FATAL(visit(make_kernel(s), 11), "Check failed: fmap_i_[0][dim_iter] == 1");
}

TEST(BinaryArithDeathTest, FactoryRefusals) {
  KernelGraph g;
  tarq::Op* f = g.data("f", {2});
  tarq::Op* i = g.data("i", {2}, "INT32");
  tarq::Op* bf = g.data("bf", {2}, "BFLOAT16");
  // Building the op succeeds for these type triples; the refusal comes from the factory when the
  // kernel is made, and the message lists the types in the order a, b, output.
  EXPECT_FATAL(make_kernel(binary(g, "div", "d1", f, i, {2}, "FLOAT64")),
               "Not support BinaryDiv<FLOAT32, INT32, FLOAT64>");
  EXPECT_FATAL(make_kernel(binary(g, "sub", "s1", i, i, {2}, "FLOAT32")), "Not support BinarySub<INT32, INT32, FLOAT32>");
  EXPECT_FATAL(make_kernel(binary(g, "binary_mul", "m1", bf, f, {2}, "FLOAT32")),
               "Not support BinaryMul<BFLOAT16, FLOAT32, FLOAT32>");
  // One "input" tensor (the graph refuses it for "div"; the factory too, before it reads a
  // second type).
  tarq::Op* one = g.op("div-test", "one").input(f).attr("shape", std::vector<int>{2}).attr("data_type", "FLOAT32")
                      .build();
  // The factory is fetched by name and called directly, so that it can be handed an op of another
  // type with a single input.
  const wesk::cpu::RegFunc div = wesk::cpu::CPUOPRegistry::instance().get_op_func("div");
  EXPECT_FATAL(div(g.root(), one, wesk::cpu::input_buffers_of(one), buffer(one)), "has no second \"input\" tensor");
}

TEST(MaxMin, NaNOrderEqualValuesAndBroadcast) {
  KernelGraph g;
  tarq::Op* a = g.data("a", {4});
  tarq::Op* b = g.data("b", {4});
  tarq::Op* mx = g.op("max", "mx").input(a).input(b).build();
  tarq::Op* mn = g.op("min", "mn").input(a).input(b).build();
  // The first two pairs put NaN once on each side. The results match the rule "keep a unless b
  // compares better": a comparison with NaN is false, so a NaN in a stays and a NaN in b is passed
  // over. Swapping the operands would therefore change the result.
  set_words<float>(a, {limits::kNaNf, 1.0f, 5.0f, -0.0f});
  set_words<float>(b, {1.0f, limits::kNaNf, 5.0f, 0.0f});
  run_op(mx);
  run_op(mn);
  const std::vector<float> x = words<float>(mx), n = words<float>(mn);
  EXPECT_TRUE(std::isnan(x[0]));
  EXPECT_EQ(x[1], 1.0f);
  EXPECT_TRUE(std::isnan(n[0]));
  EXPECT_EQ(n[1], 1.0f);
  // Equal values give the first operand.
  EXPECT_TRUE(same_bits(x[3], -0.0f));
  // Compared by bits, since -0.0f == 0.0f holds and a plain comparison would accept either
  // operand.
  EXPECT_TRUE(same_bits(n[3], -0.0f));

  tarq::Op* big = g.data("big", {4, 1, 3, 2}, "INT8");
  tarq::Op* small = g.data("small", {3, 2}, "INT8");
  tarq::Op* bm = g.op("max", "bm").input(big).input(small).output_type("INT8").build();
  auto* k = kernel_as<wesk::cpu::Max<int>>(bm);
  ASSERT_NE(k, nullptr);
  // The kernel keeps two views of the second shape: one padded with leading ones to the output's
  // rank, and the raw one as the graph gave it.
  EXPECT_EQ(k->fmap_ib().dims(), (std::vector<int>{1, 1, 3, 2}));
  EXPECT_EQ(k->raw_fmap_ib().dims(), (std::vector<int>{3, 2}));
  EXPECT_EQ(k->get_workload(), 24);
  std::vector<int> big_words(24), expected(24);
  for (int i = 0; i < 24; ++i) big_words[static_cast<size_t>(i)] = i - 12;
  const std::vector<int> small_words = {-3, 2, 0, -20, 5, 9};
  // The small shape covers the last two dims, 3 * 2 = 6 elements, and so repeats every 6 outputs.
  // Either side can win: at i = 16, 4 loses to small_words[4] = 5, and at i = 23, 11 beats
  // small_words[5] = 9.
  for (int i = 0; i < 24; ++i) expected[static_cast<size_t>(i)] = std::max(i - 12, small_words[static_cast<size_t>(i % 6)]);
  set_words<int>(big, big_words);
  set_words<int>(small, small_words);
  run_op(bm);
  EXPECT_EQ(words<int>(bm), expected);
}

TEST(Mul, ProductsOfEveryFamily) {
  KernelGraph g;
  tarq::Op* a = g.data("a", {3}, "INT32");
  tarq::Op* b = g.data("b", {3}, "INT32");
  tarq::Op* p = g.op("mul", "p").input(a).input(b).output_type("INT32").build();
  set_words<int>(a, {65536, 46341, 100});
  set_words<int>(b, {65536, 46341, 3});
  run_op(p);
  // 65536 squared is 2^32 and wraps to 0. 46341 is the smallest int whose square, 2147488281,
  // passes kMax32; it wraps to -2147479015. The expected value is worked out in 64 bits, so the
  // test itself does not overflow.
  EXPECT_EQ(words<int>(p), (std::vector<int>{0, static_cast<int>(46341LL * 46341LL - 4294967296LL), 300}));
  // 2^24 + 1 is rounded to float before the product.
  tarq::Op* i = g.data("i", {1}, "INT32");
  tarq::Op* f = g.data("f", {1});
  tarq::Op* if_ = g.op("mul", "if").input(i).input(f).output_type("FLOAT32").build();
  tarq::Op* fi = g.op("mul", "fi").input(f).input(i).output_type("FLOAT32").build();
  EXPECT_TRUE((kernel_as<wesk::cpu::Mul<int, float, float>>(if_) != nullptr));
  EXPECT_TRUE((kernel_as<wesk::cpu::Mul<float, int, float>>(fi) != nullptr));
  // 16777217 lies halfway between two floats and goes to the even one, 16777216. Both operand
  // orders are run because each has its own instance.
  set_words<int>(i, {16777217});
  set_words<float>(f, {1.0f});
  run_op(if_);
  run_op(fi);
  EXPECT_EQ(words<float>(if_), std::vector<float>{16777216.0f});
  EXPECT_EQ(words<float>(fi), std::vector<float>{16777216.0f});
  // Rows of a FLOAT64 [2, 3] times a FLOAT32 [3].
  tarq::Op* d = g.data("d", {2, 3}, "FLOAT64");
  tarq::Op* v = g.data("v", {3});
  tarq::Op* dv = g.op("mul", "dv").input(d).input(v).output_type("FLOAT64").build();
  set_words<double>(d, {1, 2, 3, 4, 5, 6});
  set_words<float>(v, {0.1f, 10, -1});
  run_op(dv);
  // The float 0.1f widened to double is not the double 0.1, so the expected products start from
  // the widened value.
  const double t = static_cast<double>(0.1f);
  EXPECT_EQ(words<double>(dv), (std::vector<double>{t, 20, -3, 4 * t, 50, -6}));
}

TEST(MaxMinMulDeathTest, ConstructionChecks) {
  KernelGraph g;
  tarq::Op* f = g.data("f", {2});
  tarq::Op* d = g.data("d", {2}, "FLOAT64");
  tarq::Op* i = g.data("i", {2}, "INT32");
  // Inputs of another element type than the output's instance reads.
  EXPECT_FATAL(make_kernel(g.op("max", "mx").input(f).input(d).output_type("FLOAT64").build()),
               "Check failed: Max<double,double,double> input 0 holds double elements , f is FLOAT32");
  EXPECT_FATAL(make_kernel(g.op("min", "mn").input(i).input(f).output_type("FLOAT32").build()),
               "Check failed: Min<float,float,float> input 0 holds float elements , i is INT32");
  // Three inputs.
  EXPECT_FATAL(make_kernel(g.op("max", "three").input(f).input(f).input(f).build()),
               "Check failed: tarq_input_tensors.size() == 2 , 3 != 2");
  // A dim neither 1 nor the output's.
  tarq::Op* two = g.data("two", {2, 2});
  // Unlike the cyclic read of BinaryBase, a dim of 2 against 4 is refused here as soon as the
  // kernel is made.
  EXPECT_FATAL(make_kernel(g.op("min", "wide").input(two).input(two).output_shape({2, 4}).build()),
               "Check failed: Min<float,float,float> input 0 broadcastable to the output , [2, 2] vs [2, 4]");
  // A wider output type does not widen the operands: two FLOAT32 inputs with a FLOAT64 output have
  // no instance.
  EXPECT_FATAL(make_kernel(g.op("mul", "m1").input(f).input(f).output_type("FLOAT64").build()),
               "Not support Mul<FLOAT32, FLOAT32, FLOAT64>");
  tarq::Op* bf = g.data("bf", {2}, "BFLOAT16");
  EXPECT_FATAL(make_kernel(g.op("mul", "m2").input(bf).input(f).output_type("FLOAT32").build()),
               "Not support Mul<BFLOAT16, FLOAT32, FLOAT32>");
  tarq::Op* i8 = g.data("i8", {2}, "INT8");
  EXPECT_FATAL(make_kernel(g.op("mul", "m3").input(i8).input(i8).output_type("FLOAT32").build()),
               "Not support Mul<INT8, INT8, FLOAT32>");
  // Ranks checked in the check run mode.
  tarq::Op* r4 = g.data("r4", {4, 1, 3, 2});
  tarq::Op* r2 = g.data("r2", {3, 2});
  tarq::Op* low = g.op("max", "low").input(r4).input(r2).output_shape({4, 3, 2}).build();
  EXPECT_FATAL(make_kernel(low), "broadcastable to the output");
}

TEST(BinaryArith, FourTasksCoverEveryElement) {
  // 5 is not divisible by the four tasks, and 16777217 is 2^24 + 1, the first integer a float
  // cannot hold, so a split computed in float would lose the last element.
  for (int n : {5, 16777217}) {
    KernelGraph g;
    tarq::Op* a = g.data("a", {n}, "INT32");
    tarq::Op* b = g.data("b", {1}, "INT32");
    tarq::Op* s = binary(g, "sub", "s", a, b, {n}, "INT32");
    auto* k = kernel_as<wesk::cpu::BinarySub<int, int, int>>(s);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->thread_num(), 4u);
    // The chunk is rounded up. For 5 it is 2, giving [0, 2), [2, 4), [4, 5) and one empty range;
    // for 16777217 it is 4194305, and the last task gets 4194302 elements.
    EXPECT_EQ(k->chunk(), (n + 3) / 4);
    std::vector<int> values(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) values[static_cast<size_t>(i)] = i;
    set_words<int>(a, values);
    set_words<int>(b, {1});
    // The output is filled beforehand so that a range no task wrote shows up as wrong values.
    set_words<int>(s, std::vector<int>(static_cast<size_t>(n), 12345));
    ScopedRunMode run_mode(3);
    run_op(s);
    const std::vector<int> out = words<int>(s);
    // Mismatches are counted and compared once, which avoids millions of assertions and a flood of
    // failure messages.
    int wrong = 0;
    for (int i = 0; i < n; ++i) wrong += out[static_cast<size_t>(i)] != i - 1;
    EXPECT_EQ(wrong, 0) << n;
    // The last element is checked by itself, as it sits at the end of the rounded split.
    EXPECT_EQ(out.back(), n - 2);
  }
}

// The broadcast shapes the vector rows take (a row of channels against every pixel, rows
// against rows, one value against all), each op and float family against a plain loop over
// output coordinates written here, bit for bit, under every cap and in run modes 0 and 3.
TEST(BinaryArith, BroadcastRowsEqualThePlainLoopUnderEveryCap) {
  struct Shapes {
    std::vector<int> a, b, out;
  };
  std::vector<Shapes> shapes;
  // Row lengths around vector widths: 1 and 7 are shorter than 8 lanes, 8 and 64 fill them
  // exactly, and 17 leaves one element over for 4, 8 or 16 lanes.
  for (int c : {1, 7, 8, 17, 64, 100}) {
    // The broadcast operand is a in some cases and b in others, because sub and div are not
    // symmetric and a kernel that swapped the operands would pass with mul alone.
    shapes.push_back({{1, 1, 1, c}, {1, 3, 5, c}, {1, 3, 5, c}});
    shapes.push_back({{2, 3, 5, c}, {2, 1, 1, c}, {2, 3, 5, c}});
    shapes.push_back({{1, 3, 1, c}, {2, 3, 4, c}, {2, 3, 4, c}});
    shapes.push_back({{2, 3, 4, c}, {2, 3, 4, c}, {2, 3, 4, c}});
  }
  shapes.push_back({{1}, {3, 4, 5}, {3, 4, 5}});
  // Here b has one value for each row of 5, repeated over the outer dim of 3.
  shapes.push_back({{3, 4, 5}, {4, 1}, {3, 4, 5}});
  struct Op {
    // Separate float and double functions, so that expected values are computed in the precision
    // of the tested instance.
    const char* type;
    std::function<float(float, float)> f;
    std::function<double(double, double)> d;
  };
  const Op ops[] = {
      {"mul", [](float a, float b) { return a * b; }, [](double a, double b) { return a * b; }},
      {"binary_mul", [](float a, float b) { return a * b; }, [](double a, double b) { return a * b; }},
      {"sub", [](float a, float b) { return a - b; }, [](double a, double b) { return a - b; }},
      {"div", [](float a, float b) { return a / b; }, [](double a, double b) { return a / b; }},
  };
  // Index of output element `o` in an input of `dims` aligned at the last dims.
  auto at = [](const std::vector<int>& out, const std::vector<int>& dims, std::int64_t o) {
    std::int64_t index = 0, stride = 1;
    // Peels coordinates off the flat index from the last dim on. With out {3, 4, 5}, dims {4, 1}
    // and o = 27, the last coordinate is 2 but is read at 0, the next is 1 and adds 1 * 1, and the
    // outermost has no counterpart in dims: the index is 1.
    for (size_t k = out.size(); k-- > 0;) {
      const std::int64_t coord = o % out[k];
      o /= out[k];
      const size_t back = out.size() - 1 - k;
      // The output dims beyond the input's rank add nothing to the index.
      if (back >= dims.size()) continue;
      const int extent = dims[dims.size() - 1 - back];
      // The modulo turns a coordinate into 0 for an extent of 1 and leaves it unchanged for a full
      // extent.
      index += (coord % extent) * stride;
      stride *= extent;
    }
    return index;
  };
  auto count = [](const std::vector<int>& dims) {
    std::int64_t n = 1;
    for (int d : dims) n *= d;
    return static_cast<size_t>(n);
  };
  auto values = [](size_t n, unsigned seed) {
    std::vector<double> v(n);
    // Takes 23 different values from -1.9 to 1.906 and none of them is 0, so the quotients stay
    // finite. No row length here is a multiple of 23, hence reading a wrong row gives other
    // values. The seed shifts the sequence so that a and b differ.
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<double>((i * 37 + seed * 11) % 23) * 0.173 - 1.9;
    return v;
  };
  for (const Op& op : ops)
    for (const Shapes& sh : shapes)
      for (const char* type : {"FLOAT32", "FLOAT64"}) {
        const bool is_double = std::string(type) == "FLOAT64";
        KernelGraph g;
        tarq::Op* a = g.data("a", sh.a, type);
        tarq::Op* b = g.data("b", sh.b, type);
        tarq::Op* y = binary(g, op.type, "y", a, b, sh.out, type);
        const std::vector<double> va = values(count(sh.a), 1), vb = values(count(sh.b), 2);
        const size_t total = count(sh.out);
        std::vector<float> ef(total);
        std::vector<double> ed(total);
        for (size_t o = 0; o < total; ++o) {
          const std::int64_t ia = at(sh.out, sh.a, static_cast<std::int64_t>(o));
          const std::int64_t ib = at(sh.out, sh.b, static_cast<std::int64_t>(o));
          // Operands are narrowed to float before the operation, as the FLOAT32 buffers hold them;
          // narrowing the double result instead could differ in the last bit.
          ef[o] = op.f(static_cast<float>(va[ia]), static_cast<float>(vb[ib]));
          ed[o] = op.d(va[ia], vb[ib]);
        }
        if (is_double) {
          set_words<double>(a, va);
          set_words<double>(b, vb);
        } else {
          set_words<float>(a, std::vector<float>(va.begin(), va.end()));
          set_words<float>(b, std::vector<float>(vb.begin(), vb.end()));
        }
        // One kernel serves all caps and modes and is made before a cap is set, so the cap under
        // test is the one in force during visit.
        wesk::cpu::CPUOPBase* kernel = make_kernel(y);
        for (platform::os::CpuCap cap : platform::os::available_cpu_caps()) {
          platform::os::ScopedCpuCap scoped(cap);
          // Mode 3 can start a task in the middle of a row. For the BinaryBase ops and output {1,
          // 3, 5, 7} the chunk is (105 + 3) / 4 = 27, so the second range begins at channel 6.
          for (int mode : {0, 3}) {
            ScopedRunMode run_mode(mode);
            // A run that leaves an element unwritten shows.
            if (is_double)
              set_words<double>(y, std::vector<double>(ed.size(), -7777.0));
            else
              set_words<float>(y, std::vector<float>(ef.size(), -7777.0f));
            // The smallest operand magnitude is about 0.003, so quotients stay below 1000 in size
            // and cannot be mistaken for the fill value.
            visit(kernel);
            const bool same = is_double ? same_bits(words<double>(y), ed) : same_bits(words<float>(y), ef);
            EXPECT_TRUE(same) << op.type << " " << type << " " << sh.a.size() << "-d a of " << sh.a.back()
                              << " channels, cap " << platform::os::cpu_cap_name(cap) << ", run mode " << mode;
          }
        }
      }
}
