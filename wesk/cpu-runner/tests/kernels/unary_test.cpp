// The unary ops: "exp", "neg", "sigmoid", "tanh", "hard-sigmoid" and "hard-sigmoid-fix".
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "kernel_harness.h"
#include "op/unary_base.h"

using namespace kernel_test;
using namespace kernel_test::limits;
using wesk::cpu::CPUInputs;

namespace {

// Inputs that cover the interesting ranges of the functions.
const std::vector<float> kFloatInputs = {-1000.0f, -100.0f, -44.0f, -20.0f, -3.5f, -3.0f, -1.0f, -0.25f,
                                         -1e-6f,   -0.0f,   0.0f,   1e-6f,  0.5f,  1.0f,  2.9f,  3.0f,
                                         7.0f,     20.0f,   44.0f,  88.0f,  89.0f, 100.0f, kInff, -kInff};

template <typename T>
std::vector<T> run_unary(const std::string& type, const std::vector<T>& in, const std::string& data_type) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {static_cast<int>(in.size())}, data_type);
  tarq::Op* y = g.op(type, "y").input(x).build();
  set_words<T>(x, in);
  run_op(y);
  return words<T>(y);
}

std::vector<int> run_int(const std::string& type, const std::vector<int>& in) {
  return run_unary<int>(type, in, "INT32");
}

float hard_sigmoid_reference(double v) { return static_cast<float>(std::min(std::max(v + 3.0, 0.0), 6.0) / 6.0); }

}  // namespace

TEST(Unary, FloatResultsMatchTheLibraryFunctions) {
  struct Case {
    const char* type;
    std::function<float(float)> reference;
  };
  const Case cases[] = {
      {"exp", [](float x) { return std::exp(x); }},
      {"sigmoid", [](float x) { return static_cast<float>(1.0 / (static_cast<double>(std::exp(-x)) + 1.0)); }},
      {"hard-sigmoid", [](float x) { return hard_sigmoid_reference(x); }},
  };
  for (const Case& c : cases) {
    std::vector<float> expected;
    for (float x : kFloatInputs) expected.push_back(c.reference(x));
    EXPECT_TRUE(same_bits(run_unary<float>(c.type, kFloatInputs, "FLOAT32"), expected)) << c.type;
  }
  const std::vector<float> tanh = run_unary<float>("tanh", kFloatInputs, "FLOAT32");
  for (size_t i = 0; i < kFloatInputs.size(); ++i)
    EXPECT_NEAR(tanh[i], std::tanh(static_cast<double>(kFloatInputs[i])), 2e-7) << kFloatInputs[i];
  // Where expf(2x) overflows the quotient would be inf / inf.
  EXPECT_EQ(run_unary<float>("tanh", {50.0f, 88.0f, kInff, -50.0f, -kInff}, "FLOAT32"),
            (std::vector<float>{1, 1, 1, -1, -1}));
  EXPECT_EQ(run_unary<float>("exp", {0.0f, 89.0f, -110.0f}, "FLOAT32"), (std::vector<float>{1, kInff, 0}));
  EXPECT_TRUE(same_bits(run_unary<float>("hard-sigmoid", {0, -3, 3, 10, kNaNf}, "FLOAT32"), {0.5f, 0, 1, 1, 0}));
  EXPECT_TRUE(std::isnan(run_unary<float>("tanh", {kNaNf}, "FLOAT32")[0]));
}

TEST(Unary, DoubleResultsMatchTheLibraryFunctions) {
  std::vector<double> in;
  for (float x : kFloatInputs) in.push_back(x);
  in.insert(in.end(), {400.0, -400.0, 710.0, 0.1, -0.1});
  std::vector<double> exp, sigmoid, hsig;
  for (double x : in) {
    exp.push_back(std::exp(x));
    sigmoid.push_back(1.0 / (std::exp(-x) + 1.0));
    hsig.push_back(std::min(std::max(x + 3.0, 0.0), 6.0) / 6.0);
  }
  EXPECT_TRUE(same_bits(run_unary<double>("exp", in, "FLOAT64"), exp));
  EXPECT_TRUE(same_bits(run_unary<double>("sigmoid", in, "FLOAT64"), sigmoid));
  EXPECT_TRUE(same_bits(run_unary<double>("hard-sigmoid", in, "FLOAT64"), hsig));
  const std::vector<double> tanh = run_unary<double>("tanh", in, "FLOAT64");
  for (size_t i = 0; i < in.size(); ++i) EXPECT_NEAR(tanh[i], std::tanh(in[i]), 1e-15) << in[i];
  EXPECT_EQ(run_unary<double>("tanh", {400.0, -400.0, 0.0}, "FLOAT64"), (std::vector<double>{1, -1, 0}));
  EXPECT_EQ(run_unary<double>("sigmoid", {0.0}, "FLOAT64"), std::vector<double>{0.5});
}

TEST(Unary, Negation) {
  EXPECT_EQ(run_int("neg", {kMin32, kMax32, 0, -5}), (std::vector<int>{kMin32, -kMax32, 0, 5}));
  const float nan = wesk::cpu::float_from_bits(0x7FC00001u);
  EXPECT_TRUE(same_bits(run_unary<float>("neg", {0.0f, -0.0f, 1.5f, nan, -kInff}, "FLOAT32"),
                        {-0.0f, 0.0f, -1.5f, wesk::cpu::float_from_bits(0xFFC00001u), kInff}));
  EXPECT_TRUE(same_bits(run_unary<double>("neg", {0.0, -2.5}, "FLOAT64"), {-0.0, 2.5}));
}

// The int instances truncate toward zero; conversions of doubles outside the int range
// saturate, and the integer steps wrap.
TEST(Unary, IntegerInstances) {
  struct Case {
    const char* type;
    std::vector<int> in;
    std::vector<int> expected;
  };
  const Case cases[] = {
      {"exp", {0, 1, 2, -5, 21, 22, 1000, kMin32}, {1, 2, 7, 0, 1318815734, kMax32, kMax32, 0}},
      {"sigmoid", {-2147483647, -1, 0, 36, 37, kMax32}, {0, 0, 0, 0, 1, 1}},
      // -x of the smallest int wraps to itself, and the sigmoid of that is 1.
      {"sigmoid", {kMin32}, {1}},
      {"tanh", {-18, 0, 18, 19, -19, 354, 355, 1000000, -1000000}, {0, 0, 0, 1, -1, 1, 1, 1, -1}},
      // x + x wraps: 2^30 doubles to -2^31, the largest int to -2.
      {"tanh", {1073741824, kMax32}, {-1, 0}},
      {"hard-sigmoid", {2, 3, -3, -100, 100, kMin32}, {0, 1, 0, 0, 1, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(run_int(c.type, c.in), c.expected) << c.type;
}

TEST(Unary, HardSigmoidFix) {
  KernelGraph g;
  auto op = [&g](const std::string& name, tarq::Op* x, const std::string& type) {
    return g.op("hard-sigmoid-fix", name).input(x).attr("hsigmoid_in", 4).attr("shift_hsigmoid", 14)
        .output_type(type).round_mode("STD_ROUND").build();
  };
  tarq::Op* xi = g.data("xi", {5}, "INT32");
  tarq::Op* yi = op("yi", xi, "INT32");
  tarq::Op* y8 = op("y8", xi, "INT8");
  set_words<int>(xi, {16, -100, 0, kMax32, 5});
  // 16: (2^4 * 8193 + 16 * 2731) / 2^14 = 174784 / 16384 = 10.66796875.
  // 0: 131088 / 16384 = 8.0009765625. 5: 144743 / 16384 = 8.83435...
  // The largest int: the sum is capped at 2^32, 2^32 / 2^14 = 262144.
  run_op(yi);
  EXPECT_EQ(words<int>(yi), (std::vector<int>{11, 0, 8, 262144, 9}));
  run_op(y8);
  EXPECT_EQ(words<int>(y8), (std::vector<int>{11, 0, 8, 127, 9}));
  tarq::Op* xf = g.data("xf", {2});
  tarq::Op* yf = op("yf", xf, "FLOAT32");
  set_words<float>(xf, {16.0f, 0.5f});
  run_op(yf);
  EXPECT_EQ(words<float>(yf), (std::vector<float>{10.66796875f, static_cast<float>((131088.0 + 1365.5) / 16384.0)}));
  tarq::Op* xd = g.data("xd", {1}, "FLOAT64");
  tarq::Op* yd = op("yd", xd, "FLOAT64");
  set_words<double>(xd, {0.1});
  run_op(yd);
  EXPECT_EQ(words<double>(yd), std::vector<double>{(131088.0 + 0.1 * 2731.0) / 16384.0});
  EXPECT_EQ(kernel_as<wesk::cpu::UnaryHSigmoidFix<int>>(yi)->unary_type(), 2);
}

TEST(Unary, RunsAgainOnTheSameBuffers) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {2, 2});
  tarq::Op* y = g.op("sigmoid", "y").input(x).build();
  set_words<float>(x, {0, 1, -1, 2});
  run_op(y);
  const std::vector<float> first = words<float>(y);
  run_op(y);
  EXPECT_TRUE(same_bits(words<float>(y), first));
  EXPECT_EQ(first[0], 0.5f);
  EXPECT_EQ(make_kernel(y)->get_workload(), 4);
}

TEST(UnaryDeathTest, Checks) {
  KernelGraph g;
  tarq::Op* five = g.data("five", {1, 1, 1, 2, 3});
  tarq::Op* x = g.data("x", {2, 3});
  EXPECT_FATAL(make_kernel(g.op("exp", "in5").input(five).build()),
               "Check failed: tarq_tensor_i_dims.size() <= 4 , 5 > max_dim");
  EXPECT_FATAL(make_kernel(g.op("neg", "out5").input(x).output_shape({1, 1, 1, 2, 3}).build()),
               "Check failed: tarq_tensor_o_dims.size() <= 4 , 5 != max_dim");
  for (const char* type : {"exp", "neg", "sigmoid", "tanh", "hard-sigmoid"})
    EXPECT_FATAL(make_kernel(g.op(type, std::string("count_") + type).input(x).output_shape({2, 4}).build()),
                 "Check failed: fmap_i_.num() == fmap_o_.num() , 6 != 8");
  EXPECT_FATAL(make_kernel(g.op("hard-sigmoid-fix", "no_in").input(x).attr("shift_hsigmoid", 14).build()),
               "Attrs doesn't contain attribute hsigmoid_in");
  EXPECT_FATAL(make_kernel(g.op("hard-sigmoid-fix", "no_shift").input(x).attr("hsigmoid_in", 4).build()),
               "Attrs doesn't contain attribute shift_hsigmoid");
  // Equal counts pass construction; the check wants equal dims.
  tarq::Op* t = g.op("tanh", "t").input(x).output_shape({3, 2}).build();
  EXPECT_FATAL(visit(make_kernel(t), 11), "Check failed: fmap_i_ == fmap_o_ ");
  wesk::cpu::UnaryExp<float> unbound(g.get()->get_leaf_subgraph(t), t, CPUInputs{}, buffer(t));
  EXPECT_FATAL(visit(&unbound, 11), "Check failed: inputs_.size() == 1 ");
  EXPECT_THROW(unbound.read(), std::out_of_range);
}
