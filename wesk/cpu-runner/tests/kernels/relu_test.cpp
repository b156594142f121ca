// The relu family: "relu", "relu6", "leaky-relu" and "prelu".
#include <gtest/gtest.h>

#include <any>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "kernel_harness.h"
#include "op/relu_base.h"

using namespace kernel_test;
using namespace kernel_test::limits;
using wesk::cpu::CPUInputs;

namespace {

// `alpha` is taken as a float on purpose: the kernel reads the attribute by its exact type, and
// another type makes construction throw.
tarq::Op* leaky(KernelGraph& g, const std::string& name, tarq::Op* x, float alpha) {
  return g.op("leaky-relu", name).input(x).attr("alpha", alpha).build();
}

}  // namespace

// Negative values become 0, and whatever does not compare below 0 passes unchanged, so -0.0 keeps
// its sign and NaN stays NaN. That is why the results are compared by bits: with ==, -0.0 equals
// 0.0 and NaN equals nothing.
TEST(Relu, FloatAndDoubleRules) {
  KernelGraph g;
  // A NaN with payload bits of its own, so that a kernel which produced a fresh NaN instead of
  // passing this one through would be noticed.
  const float nan = wesk::cpu::float_from_bits(0x7FC01234u);
  tarq::Op* x = g.data("x", {6});
  tarq::Op* relu = g.op("relu", "relu").input(x).build();
  tarq::Op* relu6 = g.op("relu6", "relu6").input(x).build();
  set_words<float>(x, {-1.5f, -0.0f, 0.0f, nan, 2.0f, 6.5f});
  run_op(relu);
  EXPECT_TRUE(same_bits(words<float>(relu), {0.0f, -0.0f, 0.0f, nan, 2.0f, 6.5f}));
  run_op(relu6);
  EXPECT_TRUE(same_bits(words<float>(relu6), {0.0f, -0.0f, 0.0f, nan, 2.0f, 6.0f}));

  tarq::Op* xd = g.data("xd", {4}, "FLOAT64");
  tarq::Op* relud = g.op("relu", "relud").input(xd).build();
  tarq::Op* relu6d = g.op("relu6", "relu6d").input(xd).build();
  // Values that tell double arithmetic from float: as a float, 6.000000001 would round to 6 and
  // -1e-300 would vanish to -0.0.
  set_words<double>(xd, {-1e-300, 6.0, 6.000000001, kInf});
  run_op(relud);
  EXPECT_TRUE(same_bits(words<double>(relud), {0.0, 6.0, 6.000000001, kInf}));
  run_op(relu6d);
  EXPECT_TRUE(same_bits(words<double>(relu6d), {0.0, 6.0, 6.0, 6.0}));
}

TEST(Relu, IntegerRules) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {5}, "INT32");
  tarq::Op* relu = g.op("relu", "relu").input(x).build();
  tarq::Op* relu6 = g.op("relu6", "relu6").input(x).build();
  set_words<int>(x, {-3, 0, 6, 7, 100});
  run_op(relu);
  EXPECT_EQ(words<int>(relu), (std::vector<int>{0, 0, 6, 7, 100}));
  // Raw integers against 6, whatever the fix point.
  run_op(relu6);
  EXPECT_EQ(words<int>(relu6), (std::vector<int>{0, 0, 6, 6, 6}));
  // A second run with new data rewrites everything from the input.
  set_words<int>(x, {kMin32, 1, -1, 5, kMax32});
  run_op(relu6);
  EXPECT_EQ(words<int>(relu6), (std::vector<int>{0, 1, 0, 5, 6}));
}

// Non-negative inputs pass unchanged and negative ones are multiplied by alpha. In the int
// instance -7 x 0.1 = -0.7 gives 0 and -25 x 0.1 = -2.5 gives -2.
TEST(LeakyRelu, SlopeOfTheNegativeSide) {
  KernelGraph g;
  tarq::Op* xi = g.data("xi", {5}, "INT32");
  tarq::Op* li = leaky(g, "li", xi, 0.1f);
  set_words<int>(xi, {-7, -25, 0, 9, -1000});
  run_op(li);
  // The float product truncated toward zero.
  EXPECT_EQ(words<int>(li), (std::vector<int>{0, -2, 0, 9, -100}));
  tarq::Op* xf = g.data("xf", {3});
  tarq::Op* lf = leaky(g, "lf", xf, 0.1f);
  set_words<float>(xf, {-25.0f, -0.0f, 3.0f});
  run_op(lf);
  EXPECT_TRUE(same_bits(words<float>(lf), {-25.0f * 0.1f, -0.0f, 3.0f}));
  tarq::Op* xd = g.data("xd", {1}, "FLOAT64");
  tarq::Op* ld = leaky(g, "ld", xd, 0.1f);
  set_words<double>(xd, {-25.0});
  run_op(ld);
  // The slope remains the float 0.1f widened to double, which differs from the double 0.1, so the
  // expected value is formed the same way.
  EXPECT_EQ(words<double>(ld), std::vector<double>{-25.0 * static_cast<double>(0.1f)});

  // Products beyond the int range saturate; a NaN slope gives 0.
  tarq::Op* big = leaky(g, "big", xi, 1e10f);
  tarq::Op* nan = leaky(g, "nan", xi, kNaNf);
  // Both ops read `xi`, so one write serves both runs. -7 x 1e10 is far below the int range and
  // gives the smallest int; 7, 0 and 1 bypass the slope, even a NaN one.
  set_words<int>(xi, {-7, 7, -1, 0, 1});
  run_op(big);
  EXPECT_EQ(words<int>(big), (std::vector<int>{kMin32, 7, kMin32, 0, 1}));
  run_op(nan);
  EXPECT_EQ(words<int>(nan), (std::vector<int>{0, 7, 0, 0, 1}));
}

// The literal 1 is stored as an int, and `any_cast` does not convert between types. Building the
// op succeeds; the exception comes from making the kernel.
TEST(LeakyRelu, AlphaOfAnotherTypeThrows) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {2});
  tarq::Op* y = g.op("leaky-relu", "y").input(x).attr("alpha", 1).build();
  EXPECT_THROW(make_kernel(y), std::bad_any_cast);
}

// Element i uses slope i % 3 here, so the expected output repeats -0.5, -1, -2. The one positive
// input, element 4, ignores its slope and stays 3.
TEST(PRelu, SlopesAlongTheLastAxis) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {1, 2, 2, 3});
  tarq::Op* w = g.constant<float>("w", {3}, "FLOAT32", {0.5f, 1.0f, 2.0f});
  tarq::Op* y = g.op("prelu", "y").input(x).input("weight", w).build();
  std::vector<float> in(12, -1.0f);
  in[4] = 3.0f;
  set_words(x, in);
  run_op(y);
  EXPECT_EQ(words<float>(y), (std::vector<float>{-0.5f, -1, -2, -0.5f, 3, -2, -0.5f, -1, -2, -0.5f, -1, -2}));

  // The int instance multiplies in 32 bits and wraps.
  tarq::Op* xi = g.data("xi", {2, 2}, "INT32");
  tarq::Op* wi = g.constant<std::int32_t>("wi", {2}, "INT32", {65536, -3});
  tarq::Op* yi = g.op("prelu", "yi").input(xi).input("weight", wi).build();
  // -65536 x 65536 = -2^32 leaves 0 in 32 bits, and -2^31 x -3 = 3 x 2^31 leaves the bit pattern
  // of the smallest int. The leaky int kernel, which multiplies in float, saturates instead.
  set_words<int>(xi, {-65536, -5, 4, kMin32});
  run_op(yi);
  EXPECT_EQ(words<int>(yi), (std::vector<int>{0, 15, 4, kMin32}));
  // The relu family reports no workload.
  EXPECT_EQ(make_kernel(yi)->get_workload(), 0);

  tarq::Op* xd = g.data("xd", {2}, "FLOAT64");
  tarq::Op* wd = g.constant<double>("wd", {2}, "FLOAT64", {0.25, 4.0});
  tarq::Op* yd = g.op("prelu", "yd").input(xd).input("weight", wd).build();
  set_words<double>(xd, {-2.0, -0.5});
  run_op(yd);
  EXPECT_EQ(words<double>(yd), (std::vector<double>{-0.5, -2.0}));
}

// These failures come from constructing the kernel. The rank limits are 5 for input and output and
// 3 for the slopes; `six` and `w4` have workable element counts, so it is the rank that gets
// refused.
TEST(ReluDeathTest, ConstructionChecks) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {2, 3});
  tarq::Op* six = g.data("six", {1, 1, 1, 1, 2, 3});
  EXPECT_FATAL(make_kernel(g.op("relu", "r6").input(six).build()),
               "Check failed: tarq_tensor_i_dims.size() <= 5 , 6 > max_dim");
  EXPECT_FATAL(make_kernel(g.op("relu6", "o6").input(x).output_shape({1, 1, 1, 1, 2, 3}).build()),
               "Check failed: tarq_tensor_o_dims.size() <= 5 , 6 != max_dim");
  // Every kernel of the family reads the input at each output index.
  for (const char* type : {"relu", "relu6"})
    EXPECT_FATAL(make_kernel(g.op(type, std::string("count_") + type).input(x).output_shape({8}).build()),
                 "Check failed: fmap_i_.num() == fmap_o_.num() , 6 != 8");
  EXPECT_FATAL(make_kernel(g.op("leaky-relu", "lcount").input(x).attr("alpha", 0.5f).output_shape({4}).build()),
               "Check failed: fmap_i_.num() == fmap_o_.num() , 6 != 4");
  tarq::Op* w4 = g.data("w4", {1, 1, 1, 3});
  EXPECT_FATAL(make_kernel(g.op("prelu", "pw4").input(x).input("weight", w4).build()),
               "Check failed: tarq_tensor_i_dims.size() <= 3 , 4 > max_dim");
  // The graph refuses a "prelu" without slopes; an op of no defined type gets that far.
  tarq::Op* bare =
      g.op("prelu-test", "bare").input(x).attr("shape", std::vector<int>{2, 3}).attr("data_type", "FLOAT32").build();
  // The kernel is constructed directly, since the op's type has no registered meaning to rely on;
  // the op has no "weight" input, so the lookup of the slopes finds null.
  EXPECT_FATAL(wesk::cpu::PRelu<float>(g.get()->get_leaf_subgraph(bare), bare, CPUInputs{}, buffer(bare)),
               "Check failed: tarq_tensor_i != nullptr ");
  // A double kernel reading FLOAT32 slopes would read past them.
  tarq::Op* xd = g.data("xd", {2, 3}, "FLOAT64");
  tarq::Op* wf = g.data("wf", {3});
  EXPECT_FATAL(make_kernel(g.op("prelu", "pmixed").input(xd).input("weight", wf).build()),
               "Check failed: weight buffer->element_size() == 8 , 4 != 8");
  // The output type FLOAT32 selects the float kernel, whose 4-byte elements do not match the
  // 8-byte input buffer.
  tarq::Op* xf = g.data("xf", {2, 3}, "FLOAT64");
  EXPECT_FATAL(make_kernel(g.op("relu", "rmixed").input(xf).output_type("FLOAT32").build()),
               "Check failed: input buffer->element_size() == 4 , 8 != 4");
}

// The second line of checks: these kernels are constructed without complaint and fail when
// visited. Here {1, 8} and {8} both hold 8 elements, but their dims differ.
TEST(ReluDeathTest, CheckParam) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {1, 8});
  tarq::Op* flat = g.op("relu", "flat").input(x).output_shape({8}).build();
  // Equal counts pass construction; the check wants equal dims.
  EXPECT_FATAL(visit(make_kernel(flat), 11), "Check failed: fmap_i_ == fmap_o_ ");
  tarq::Op* y = g.data("y", {2, 3});
  tarq::Op* w3 = g.data("w3", {3});
  tarq::Op* w4 = g.data("w4", {4});
  // A matching slope count must pass the visit, which shows that the next failure is due to the 4
  // slopes against a last dim of 3.
  visit(make_kernel(g.op("prelu", "good").input(y).input("weight", w3).build()), 11);
  EXPECT_FATAL(visit(make_kernel(g.op("prelu", "bad").input(y).input("weight", w4).build()), 11),
               "Check failed: fmap_i_.back() == fmap_alpha_.num() 3 != 4");
  tarq::Op* p = g.op("prelu", "p").input(y).input("weight", w3).build();
  const tarq::Subgraph* sg = g.get()->get_leaf_subgraph(p);
  // The op has its weight, so the constructor is satisfied, but the buffer map lacks it. The visit
  // reports the missing input, while calling `read` directly throws from the map lookup.
  wesk::cpu::PRelu<float> only_input(sg, p, CPUInputs{{"input", {buffer(y)}}}, buffer(p));
  EXPECT_FATAL(visit(&only_input, 11), "Check failed: this->inputs_.size() == 2 ");
  EXPECT_THROW(only_input.read(), std::out_of_range);
  // A relu kernel can be put on the prelu op because its constructor accepts the op's shapes; the
  // empty buffer map is noticed at the visit.
  wesk::cpu::Relu<float> unbound(sg, p, CPUInputs{}, buffer(p));
  EXPECT_FATAL(visit(&unbound, 11), "Check failed: inputs_.size() >= 1 ");
}
