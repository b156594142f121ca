// "inner-product": the M x N dot products of the input split at "axis" with the weights
// rows, the bias, a cleared output on every run, and the shapes refused at construction.
#include "op/inner_product.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kernel_harness.h"

using namespace kernel_test;
using wesk::cpu::InnerProduct;

namespace {

struct IpOps {
  tarq::Op* x = nullptr;
  tarq::Op* w = nullptr;
  tarq::Op* bias = nullptr;
  tarq::Op* y = nullptr;
};

IpOps build_ip(KernelGraph& g, const std::vector<int>& x, const std::vector<int>& w, int axis, const std::string& type,
               int bias = 0) {
  IpOps ops;
  ops.x = g.data("x", x, type);
  ops.w = g.data("w", w, type);
  OpBuilder b = g.op("inner-product", "y");
  b.input(ops.x).input("weights", ops.w).attr("axis", axis).output_type(type);
  if (bias > 0) {
    ops.bias = g.data("bias", {bias}, type);
    b.input("bias", ops.bias);
  }
  ops.y = b.build();
  return ops;
}

}  // namespace

TEST(InnerProduct, DotProductsPlusBiasOnEveryRun) {
  KernelGraph g;
  const IpOps ops = build_ip(g, {2, 3}, {4, 3}, 1, "INT32", 4);
  auto* k = kernel_as<InnerProduct<int, std::int64_t>>(ops.y);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->K(), 3);
  EXPECT_EQ(k->M(), 2);
  EXPECT_EQ(k->N(), 4);
  set_words<int>(ops.x, {1, 2, 3, 4, 5, 6});
  set_words<int>(ops.w, {1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1, 1});
  set_words<int>(ops.bias, {10, 20, 30, 40});
  // The second run reuses the output buffer: it must not add onto the first's results.
  for (int run = 0; run < 2; ++run) {
    run_op(ops.y);
    EXPECT_EQ(words<int>(ops.y), (std::vector<int>{11, 22, 33, 46, 14, 25, 36, 55})) << "run " << run;
  }
}

TEST(InnerProduct, AxisSplitsTheInput) {
  struct Case {
    std::vector<int> x, w;
    int axis;
    std::int64_t k, m, n;
  };
  for (const Case& c : {Case{{2, 3, 4}, {5, 12}, 1, 12, 2, 5}, Case{{2, 3, 4}, {5, 4}, 2, 4, 6, 5},
                        Case{{2, 3}, {4}, 2, 1, 6, 4}}) {
    KernelGraph g;
    const IpOps ops = build_ip(g, c.x, c.w, c.axis, "FLOAT32");
    auto* k = kernel_as<InnerProduct<float, float>>(ops.y);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->K(), c.k);
    EXPECT_EQ(k->M(), c.m);
    EXPECT_EQ(k->N(), c.n);
  }
}

TEST(InnerProduct, FloatAndDoubleSumInOrderAndIntWraps) {
  {
    KernelGraph g;
    const IpOps ops = build_ip(g, {1, 3}, {1, 3}, 1, "FLOAT32");
    // In order: (1e8 + 1) - 1e8 = 0 in float, while 1 + (1e8 - 1e8) would be 1.
    set_words<float>(ops.x, {1e8f, 1.0f, -1e8f});
    set_words<float>(ops.w, {1.0f, 1.0f, 1.0f});
    run_op(ops.y);
    EXPECT_TRUE(same_bits(words<float>(ops.y), std::vector<float>{0.0f}));
  }
  {
    KernelGraph g;
    const IpOps ops = build_ip(g, {1, 3}, {1, 3}, 1, "FLOAT64");
    ASSERT_NE((kernel_as<InnerProduct<double, double>>(ops.y)), nullptr);
    set_words<double>(ops.x, {1e17, 1.0, -1e17});
    set_words<double>(ops.w, {1.0, 1.0, 1.0});
    run_op(ops.y);
    EXPECT_TRUE(same_bits(words<double>(ops.y), std::vector<double>{0.0}));
  }
  {
    KernelGraph g;
    const IpOps ops = build_ip(g, {1, 2}, {1, 2}, 1, "INT32");
    set_words<int>(ops.x, {limits::kMax32, 1});
    set_words<int>(ops.w, {1, 1});
    run_op(ops.y);
    EXPECT_EQ(words<int>(ops.y), std::vector<int>{limits::kMin32});
  }
}

TEST(InnerProduct, ConstructionRefusesShapesOutsideTheBuffers) {
  // A producer whose tensor changed after the graph checked the op.
  struct Case {
    const char* name;
    std::vector<int> weights;
    int bias;
    const char* replaced;  // "x", "w" or "bias"
    std::vector<int> shape;
    std::string text;
  };
  const std::vector<Case> cases = {
      // Weights of 12 elements against K = 3 give N = 4, more than the output's 2 columns.
      {"output smaller than M x N", {2, 3}, 0, "w", {4, 3}, "Check failed: fmap_o_.num() >= M * N , 4 < 8"},
      {"bias shorter than N", {4, 3}, 4, "bias", {3}, "Check failed: fmap_b_.num() >= N , 3 < 4"},
      {"K of 0", {4, 3}, 0, "x", {2, 0}, "Check failed: K > 0 , 0 <= 0"},
      {"bias of two dims", {4, 3}, 4, "bias", {2, 2}, "Check failed: tarq_tensor_i_dims.size() == 1 , 2 != 1"},
  };
  for (const Case& c : cases) {
    KernelGraph g;
    const IpOps ops = build_ip(g, {2, 3}, c.weights, 1, "INT32", c.bias);
    tarq::Op* producer = std::string(c.replaced) == "x" ? ops.x : std::string(c.replaced) == "w" ? ops.w : ops.bias;
    producer->replace_output_tensor(tarq::Tensor::create(c.replaced, c.shape, tarq::DataType("INT32")));
    EXPECT_FATAL(make_kernel(ops.y), c.text) << c.name;
  }
}
