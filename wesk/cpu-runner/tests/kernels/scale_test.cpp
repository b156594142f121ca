// "scale": channel indexes on every axis, the arithmetic of the instance families, the bias
// rules, the instance choice and its refusals, and the construction checks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel_harness.h"
#include "op/scale.h"

using namespace kernel_test;
using wesk::cpu::Scale;

namespace {

tarq::Op* scale_op(KernelGraph& g, const std::string& name, tarq::Op* x, tarq::Op* s, tarq::Op* b, int axis) {
  OpBuilder op = g.op("scale", name);
  op.input(x).input("scale", s).attr("axis", axis);
  if (b != nullptr) op.input("bias", b);
  return op.build();
}

}  // namespace

TEST(Scale, ChannelIndexOnEveryAxis) {
  // [2, 3, 2]: the channel of flat index j on axis a is (j / inner) % dims[a].
  const std::vector<int> shape = {2, 3, 2};
  for (int axis : {0, 1, 2, -1, -3}) {
    KernelGraph g;
    const int a = axis < 0 ? axis + 3 : axis;
    tarq::Op* x = g.data("x", shape);
    tarq::Op* s = g.data("s", {shape[static_cast<size_t>(a)]});
    tarq::Op* b = g.data("b", {shape[static_cast<size_t>(a)]});
    tarq::Op* y = scale_op(g, "y", x, s, b, axis);
    auto* k = kernel_as<Scale<float, float>>(y);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->axis(), a);
    std::vector<float> xs(12), ss, bs, expected(12);
    for (int c = 0; c < shape[static_cast<size_t>(a)]; ++c) {
      ss.push_back(static_cast<float>(c + 2));
      bs.push_back(static_cast<float>(100 * c));
    }
    int inner = 1;
    for (int d = a + 1; d < 3; ++d) inner *= shape[static_cast<size_t>(d)];
    for (int j = 0; j < 12; ++j) {
      xs[static_cast<size_t>(j)] = static_cast<float>(j);
      const int c = (j / inner) % shape[static_cast<size_t>(a)];
      expected[static_cast<size_t>(j)] = static_cast<float>(j) * ss[static_cast<size_t>(c)] + bs[static_cast<size_t>(c)];
    }
    set_words<float>(x, xs);
    set_words<float>(s, ss);
    set_words<float>(b, bs);
    run_op(y);
    EXPECT_EQ(words<float>(y), expected) << "axis " << axis;
  }
}

TEST(Scale, IntegerAndMixedInstances) {
  KernelGraph g;
  // An int map with a float scale: truncated toward zero (7 * 0.5 = 3), saturating.
  tarq::Op* x = g.data("x", {1, 4}, "INT32");
  tarq::Op* sf = g.data("sf", {4});
  tarq::Op* y = scale_op(g, "y", x, sf, nullptr, 1);
  ASSERT_TRUE((kernel_as<Scale<int, float>>(y) != nullptr));
  set_words<int>(x, {7, -7, 2000000000, 3});
  set_words<float>(sf, {0.5f, 0.5f, 4.0f, -1.0f});
  run_op(y);
  EXPECT_EQ(words<int>(y), (std::vector<int>{3, -3, limits::kMax32, -3}));
  // Int by int wraps.
  tarq::Op* si = g.data("si", {4}, "INT32");
  tarq::Op* yi = scale_op(g, "yi", x, si, nullptr, -1);
  ASSERT_TRUE((kernel_as<Scale<int, int>>(yi) != nullptr));
  set_words<int>(si, {2, 2, 2, 2});
  run_op(yi);
  EXPECT_EQ(words<int>(yi), (std::vector<int>{14, -14, static_cast<int>(4000000000LL - 4294967296LL), 6}));
  // A float map with a double scale: the product in double, rounded once.
  tarq::Op* xf = g.data("xf", {2});
  tarq::Op* sd = g.data("sd", {2}, "FLOAT64");
  tarq::Op* bd = g.data("bd", {2}, "FLOAT64");
  tarq::Op* yd = scale_op(g, "yd", xf, sd, bd, 0);
  ASSERT_TRUE((kernel_as<Scale<float, double>>(yd) != nullptr));
  set_words<float>(xf, {0.1f, 3.0f});
  set_words<double>(sd, {0.1, 1.0 / 3.0});
  set_words<double>(bd, {1.0, -1.0});
  run_op(yd);
  EXPECT_EQ(words<float>(yd), (std::vector<float>{static_cast<float>(static_cast<float>(static_cast<double>(0.1f) * 0.1) + 1.0),
                                                  static_cast<float>(static_cast<float>(3.0 * (1.0 / 3.0)) - 1.0)}));
  // bfloat16 with bfloat16.
  tarq::Op* xb = g.data("xb", {2}, "BFLOAT16");
  tarq::Op* sb = g.data("sb", {2}, "BFLOAT16");
  ASSERT_TRUE((kernel_as<Scale<float, float>>(scale_op(g, "yb", xb, sb, nullptr, 0)) != nullptr));
}

TEST(ScaleDeathTest, RefusalsAndChecks) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {2, 3});
  tarq::Op* s = g.data("s", {3});
  // Pairs that would read float words as integers.
  tarq::Op* u8 = g.data("u8", {2, 3}, "UINT8");
  EXPECT_FATAL(make_kernel(scale_op(g, "u8s", u8, s, nullptr, 1)), "Not support Scale<UINT8, FLOAT32>");
  tarq::Op* sbf = g.data("sbf", {3}, "BFLOAT16");
  EXPECT_FATAL(make_kernel(scale_op(g, "mixed", x, sbf, nullptr, 1)), "Not support Scale<FLOAT32, BFLOAT16>");
  // The axis after its adjustment.
  EXPECT_FATAL(make_kernel(scale_op(g, "axis2", x, s, nullptr, 2)), "Check failed: axis >= -2 && axis < 2 , 2 out of range");
  EXPECT_FATAL(make_kernel(scale_op(g, "axism3", x, s, nullptr, -3)), "Check failed: axis >= -2 && axis < 2 , -3 out of range");
  // Scale and bias must cover dims[axis].
  tarq::Op* s2 = g.data("s2", {2});
  EXPECT_FATAL(make_kernel(scale_op(g, "short", x, s2, nullptr, 1)), "Check failed: scale_num >= dims[axis] , 2 < 3");
  EXPECT_FATAL(make_kernel(scale_op(g, "short_bias", x, s, s2, 1)), "Check failed: bias_num >= dims[axis] , 2 < 3");
  tarq::Op* s23 = g.data("s23", {2, 3});
  EXPECT_FATAL(make_kernel(scale_op(g, "flat", x, s23, nullptr, 1)), "Check failed: tarq_tensor_i_dims.size() == 1 , 2 != 1");
  // An input smaller than the output.
  tarq::Op* small = g.data("small", {3});
  tarq::Op* big = g.op("scale", "big").input(small).input("scale", s).attr("axis", 1).output_shape({2, 3}).build();
  EXPECT_FATAL(make_kernel(big), "Check failed: fmap_i_.num() >= fmap_o_.num() , 3 < 6");
  tarq::Op* deep = g.data("deep", {1, 1, 1, 2, 3});
  EXPECT_FATAL(make_kernel(scale_op(g, "deep_s", deep, s, nullptr, -1)),
               "Check failed: tarq_tensor_i_dims.size() <= 4 , 5 > max_dim");
  // An integer map with a bias: the fixed text, at calculate.
  tarq::Op* xi = g.data("xi", {2, 3}, "INT32");
  tarq::Op* si = g.data("si", {3}, "INT32");
  tarq::Op* bi = g.data("bi", {3}, "INT32");
  tarq::Op* yi = scale_op(g, "yi", xi, si, bi, 1);
  CPUOPBase* k = make_kernel(yi);
  EXPECT_FATAL(visit(k, 0), "Pls do not use conv_base's bias while do scale!");
  // check_param wants all three inputs.
  tarq::Op* no_bias = scale_op(g, "no_bias", x, s, nullptr, 1);
  EXPECT_FATAL(visit(make_kernel(no_bias), 11), "Check failed: inputs_.size() == 3 , Err: inputs size is 2");
}
