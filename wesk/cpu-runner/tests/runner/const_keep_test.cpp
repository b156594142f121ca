// A constant whose readers only read keeps its values in its buffer between runs; one read
// by a kernel that writes its input in place unpacks them at every run, so each run sees
// the constant's own values.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "brelan_test/hang_guard.h"
#include "cpu_op_base.h"
#include "cpu_reg_func.h"
#include "cpu_runner.h"
#include "op/const.h"
#include "runner_test_util.h"
#include "test_kernels.h"

using namespace runner_test;
using wesk::cpu::Const;
using wesk::cpu::CPURunner;

namespace {

Const<float>* const_kernel(const CPURunner& runner) {
  for (wesk::cpu::CPUOPBase* k : runner.get_cpu_ops())
    if (auto* c = dynamic_cast<Const<float>*>(k)) return c;
  return nullptr;
}

std::vector<float> run_once(CPURunner& runner) {
  const std::vector<wesk::TensorBuffer*> inputs = runner.get_inputs();
  const std::vector<wesk::TensorBuffer*> outputs = runner.get_outputs();
  for (wesk::TensorBuffer* in : inputs) put_floats(in, std::vector<float>(4, 1.0f));
  put_floats(outputs.at(0), std::vector<float>(4, -7777.0f));
  const auto [job, status] = runner.execute_async(inputs, outputs);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(runner.wait(job, brelan_test::kHangGuardMs), 0);
  return floats_at(outputs.at(0), 4);
}

TEST(ConstKeep, AnInPlaceReaderGetsTheConstantsOwnValuesAtEveryRun) {
  register_test_kernels();
  TestGraph g;
  tarq::Op* c = g.constant_of<float>("c", {4}, "FLOAT32", {1, -2, 3.5f, 0});
  tarq::Op* bump = g.op("crt_bump_in_place", "bump", {c}, {4});
  CPURunner runner(g.cpu_subgraph({c, bump}), nullptr);
  Const<float>* kernel = const_kernel(runner);
  ASSERT_NE(kernel, nullptr);
  EXPECT_FALSE(kernel->keeps_output());
  for (int run = 0; run < 3; ++run) EXPECT_EQ(run_once(runner), (std::vector<float>{2, -1, 4.5f, 1})) << run;
}

// x [1, 4] times the constant [4, 4]: the constant stays in its buffer after the first run.
TEST(ConstKeep, ReadOnlyReadersTakeTheKeptValuesRunAfterRun) {
  TestGraph g;
  tarq::Op* x = g.data("x", {1, 4});
  std::vector<float> w(16);
  for (int i = 0; i < 16; ++i) w[static_cast<size_t>(i)] = static_cast<float>(i % 5) - 1.5f;
  tarq::Op* c = g.constant_of<float>("w", {4, 4}, "FLOAT32", w);
  auto attrs = tarq::Attrs::create();
  attrs->set_attr("transpose_a", false);
  attrs->set_attr("transpose_b", false);
  tarq::Op* mm = g.get()->add_op("mm", "matmul", std::move(attrs), {{"input", {x, c}}});
  CPURunner runner(g.cpu_subgraph({c, mm}), nullptr);
  Const<float>* kernel = const_kernel(runner);
  ASSERT_NE(kernel, nullptr);
  EXPECT_TRUE(kernel->keeps_output());
  // Ones times w: the column sums.
  std::vector<float> expected(4, 0.0f);
  for (int r = 0; r < 4; ++r)
    for (int col = 0; col < 4; ++col) expected[static_cast<size_t>(col)] += w[static_cast<size_t>(r * 4 + col)];
  for (int run = 0; run < 3; ++run) EXPECT_EQ(run_once(runner), expected) << run;
}

// Four ones through a depthwise conv2d 1x1 (weights and bias constants) and a batch
// normalization (four constants): every constant stays in its buffer and each run
// gives the values worked out by hand.
TEST(ConstKeep, DepthwiseAndBatchNormReadersKeepTheirConstants) {
  struct Case {
    const char* type;
    std::vector<int> input;
    std::function<tarq::Op*(TestGraph&, tarq::Op*, std::vector<tarq::Op*>&)> build;
    std::vector<float> expected;
  };
  const Case cases[] = {
      {"depthwise-conv2d",
       {1, 1, 1, 4},
       [](TestGraph& g, tarq::Op* x, std::vector<tarq::Op*>& consts) {
         tarq::Op* w = g.constant_of<float>("w", {1, 1, 1, 4}, "FLOAT32", {2, -3, 0.5f, 0});
         tarq::Op* b = g.constant_of<float>("b", {4}, "FLOAT32", {1, 1, -1, 0.25f});
         consts = {w, b};
         auto attrs = tarq::Attrs::create();
         attrs->set_attr("kernel", std::vector<int>{1, 1});
         attrs->set_attr("stride", std::vector<int>{1, 1});
         attrs->set_attr("dilation", std::vector<int>{1, 1});
         attrs->set_attr("pad", std::vector<int>{0, 0, 0, 0});
         attrs->set_attr("pad_mode", std::string("FLOOR"));
         return g.get()->add_op("dw", "depthwise-conv2d", std::move(attrs),
                                {{"input", {x}}, {"weights", {w}}, {"bias", {b}}});
       },
       // 1 * w + b.
       {3, -2, -0.5f, 0.25f}},
      {"batchnorm",
       {1, 4},
       [](TestGraph& g, tarq::Op* x, std::vector<tarq::Op*>& consts) {
         tarq::Op* gamma = g.constant_of<float>("gamma", {4}, "FLOAT32", {2, -4, 1, 8});
         tarq::Op* beta = g.constant_of<float>("beta", {4}, "FLOAT32", {1, 0, -1, 0.5f});
         tarq::Op* mean = g.constant_of<float>("mean", {4}, "FLOAT32", {0, 1, 2, -1});
         tarq::Op* var = g.constant_of<float>("var", {4}, "FLOAT32", {4, 4, 4, 4});
         consts = {gamma, beta, mean, var};
         auto attrs = tarq::Attrs::create();
         attrs->set_attr("axis", 1);
         attrs->set_attr("epsilon", 0.0f);
         return g.get()->add_op(
             "bn", "batchnorm", std::move(attrs),
             {{"input", {x}}, {"gamma", {gamma}}, {"beta", {beta}}, {"moving_mean", {mean}}, {"moving_var", {var}}});
       },
       // (1 - mean) * gamma / sqrt(4) + beta.
       {2, 0, -1.5f, 8.5f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    TestGraph g;
    tarq::Op* x = g.data("x", c.input);
    std::vector<tarq::Op*> consts;
    tarq::Op* op = c.build(g, x, consts);
    std::vector<tarq::Op*> ops = consts;
    ops.push_back(op);
    CPURunner runner(g.cpu_subgraph(ops), nullptr);
    int kept = 0;
    for (wesk::cpu::CPUOPBase* k : runner.get_cpu_ops())
      if (auto* constant = dynamic_cast<Const<float>*>(k)) kept += constant->keeps_output() ? 1 : 0;
    EXPECT_EQ(kept, static_cast<int>(consts.size()));
    for (int run = 0; run < 3; ++run) EXPECT_EQ(run_once(runner), c.expected) << run;
  }
}

}  // namespace
