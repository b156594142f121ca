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

// The attributes of a 1x1 window, stride 1, no padding.
std::unique_ptr<tarq::Attrs> window_attrs() {
  auto attrs = tarq::Attrs::create();
  attrs->set_attr("kernel", std::vector<int>{1, 1});
  attrs->set_attr("stride", std::vector<int>{1, 1});
  attrs->set_attr("dilation", std::vector<int>{1, 1});
  attrs->set_attr("pad", std::vector<int>{0, 0, 0, 0});
  attrs->set_attr("pad_mode", std::string("FLOOR"));
  return attrs;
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
         return g.get()->add_op("dw", "depthwise-conv2d", window_attrs(),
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

namespace {

// Readers of a kept constant that only read: a 1x1 conv2d, a 1x1 depthwise-conv2d and a
// matmul whose B is the constant transposed; each over an input of four ones.
struct KeptReader {
  const char* type;
  std::vector<int> input;
  std::vector<int> weights;
  std::function<tarq::Op*(TestGraph&, tarq::Op*, tarq::Op*)> build;
  // The output for inputs of ones, from the weights.
  std::function<std::vector<float>(const std::vector<float>&)> expected;
};

const KeptReader kKeptReaders[] = {
    {"conv2d", {1, 1, 1, 4}, {4, 1, 1, 4},
     [](TestGraph& g, tarq::Op* x, tarq::Op* w) {
       tarq::Op* b = g.constant_of<float>("b", {4}, "FLOAT32", {0, 0, 0, 0});
       return g.get()->add_op("y", "conv2d", window_attrs(), {{"input", {x}}, {"weights", {w}}, {"bias", {b}}});
     },
     // Each output channel sums its weights.
     [](const std::vector<float>& w) {
       std::vector<float> out(4, 0.0f);
       for (size_t oc = 0; oc < 4; ++oc)
         for (size_t c = 0; c < 4; ++c) out[oc] += w[oc * 4 + c];
       return out;
     }},
    {"depthwise-conv2d", {1, 1, 1, 4}, {1, 1, 1, 4},
     [](TestGraph& g, tarq::Op* x, tarq::Op* w) {
       tarq::Op* b = g.constant_of<float>("b", {4}, "FLOAT32", {0, 0, 0, 0});
       return g.get()->add_op("y", "depthwise-conv2d", window_attrs(),
                              {{"input", {x}}, {"weights", {w}}, {"bias", {b}}});
     },
     [](const std::vector<float>& w) { return w; }},
    {"matmul", {1, 4}, {4, 4},
     [](TestGraph& g, tarq::Op* x, tarq::Op* w) {
       auto attrs = tarq::Attrs::create();
       attrs->set_attr("transpose_a", false);
       attrs->set_attr("transpose_b", true);
       return g.get()->add_op("y", "matmul", std::move(attrs), {{"input", {x, w}}});
     },
     // Ones times the transposed weights: the row sums.
     [](const std::vector<float>& w) {
       std::vector<float> out(4, 0.0f);
       for (size_t r = 0; r < 4; ++r)
         for (size_t c = 0; c < 4; ++c) out[r] += w[r * 4 + c];
       return out;
     }},
};

// A host that took the address of a kept constant's working buffer before the first run and
// writes through it between runs: every reader, whether it keeps a working copy of the
// constant (conv2d, matmul) or reads the buffer (depthwise), computes with the constant's own
// values at every run.
TEST(ConstKeep, WritesThroughAnAddressTakenBeforeTheFirstRunReachNoReader) {
  for (const KeptReader& c : kKeptReaders) {
    SCOPED_TRACE(c.type);
    TestGraph g;
    tarq::Op* x = g.data("x", c.input);
    size_t count = 1;
    for (int d : c.weights) count *= static_cast<size_t>(d);
    std::vector<float> w(count);
    for (size_t i = 0; i < count; ++i) w[i] = static_cast<float>(static_cast<int>(i % 7) - 3) * 0.5f;
    tarq::Op* wc = g.constant_of<float>("w", c.weights, "FLOAT32", w);
    tarq::Op* y = c.build(g, x, wc);
    std::vector<tarq::Op*> ops;
    for (const auto& [arg, producers] : y->get_input_ops())
      for (const tarq::Op* p : producers)
        if (p != x) ops.push_back(const_cast<tarq::Op*>(p));
    ops.push_back(y);
    CPURunner runner(g.cpu_subgraph(ops), nullptr);
    wesk::cpu::CPUTensorBuffer* buffer = wesk::cpu::CPUTensorBufferPool::instance().get_or_create(wc);
    const auto [address, bytes] = buffer->data({});
    ASSERT_GE(bytes, count * sizeof(float));
    float* held = reinterpret_cast<float*>(address);
    const std::vector<float> expected = c.expected(w);
    EXPECT_EQ(run_once(runner), expected) << "first run";
    for (int run = 0; run < 3; ++run) {
      for (size_t i = 0; i < count; ++i) held[i] = 100.0f + static_cast<float>(run);
      EXPECT_EQ(run_once(runner), expected) << "after host writes, run " << run;
    }
  }
}

}  // namespace
