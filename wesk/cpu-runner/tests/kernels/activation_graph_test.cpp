// The eltwise and activation kernels registered with the CPU runner, and a graph of them run
// through the runner plug-in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "cpu_op_registrations.h"
#include "kernel_harness.h"

using namespace kernel_test;

TEST(ActivationKernels, RegisteredInTheListOrder) {
  // The order of this list is part of the check, so a kernel registered in another position fails
  // the test just as a missing one does.
  const std::vector<std::string> expected = {
      "eltwise", "leaky-relu", "prelu",   "relu",    "relu6",       "softmax", "threshold", "exp",
      "exp-fix", "hard-sigmoid", "hard-sigmoid-fix", "neg", "sigmoid", "sigmoid-fix", "tanh", "tanh-fix",
  };
  const auto& registry = wesk::cpu::CPUOPRegistry::instance();
  std::vector<std::string> registered;
  // Filtering the registry's own sequence keeps its order and drops op types outside this group,
  // so registrations elsewhere can come and go without touching this test.
  for (const std::string& type : wesk::cpu::registered_op_types())
    if (std::find(expected.begin(), expected.end(), type) != expected.end()) registered.push_back(type);
  EXPECT_EQ(registered, expected);
  for (const std::string& type : expected) EXPECT_TRUE(registry.has_op(type)) << type;
}

TEST(ActivationKernels, EltwiseReluSoftmaxThroughTheRunner) {
  KernelGraph g;
  tarq::Op* a = g.data("a", {2, 2});
  tarq::Op* b = g.data("b", {2, 2});
  tarq::Op* sum = g.op("eltwise", "sum")
                      .input(a)
                      .input(b)
                      .attr("type", "ADD")
                      .attr("shape", std::vector<int>{2, 2})
                      .attr("data_type", "FLOAT32")
                      .build();
  tarq::Op* relu = g.op("relu", "relu").input(sum).build();
  // Axis -1 is the last dimension, so each row of two values is normalized by itself.
  tarq::Op* soft = g.op("softmax", "soft").input(relu).attr("axis", -1).build();
  tarq::Op* out = g.op("download", "out").input(soft).build();
  RunnerRun run(g, {sum, relu, soft, out});
  ASSERT_EQ(run.inputs().size(), 2u);
  ASSERT_EQ(run.outputs().size(), 1u);
  // Added to the second input, the rows become {1 + 0, -2 + 0} and {3 - 5, 0.5 + 0.5}; one
  // negative value in each row gives the relu something to clear.
  run.set_input<float>(0, {1, -2, 3, 0.5f});
  run.set_input<float>(1, {0, 0, -5, 0.5f});
  ASSERT_EQ(run.run(), 0);
  // The sum {1, -2, -2, 1}, its relu {1, 0, 0, 1}; softmax of {1, 0} and {0, 1}.
  const double high = 1.0 / (1.0 + std::exp(-1.0));
  const std::vector<float> y = run.output<float>(0);
  ASSERT_EQ(y.size(), 4u);
  EXPECT_NEAR(y[0], high, 1e-7);
  EXPECT_NEAR(y[1], 1.0 - high, 1e-7);
  EXPECT_NEAR(y[2], 1.0 - high, 1e-7);
  EXPECT_NEAR(y[3], high, 1e-7);
  // Another run of the same runner with new inputs.
  run.set_input<float>(0, {5, 5, -1, -1});
  run.set_input<float>(1, {0, 0, 0, 0});
  ASSERT_EQ(run.run(), 0);
  // The sums are {5, 5} and {-1, -1}, the relu makes the second row {0, 0}, and two equal values
  // share the softmax as exactly 0.5 each. Values left over from the first run would show as about
  // 0.731 and 0.269.
  EXPECT_EQ(run.output<float>(0), (std::vector<float>{0.5f, 0.5f, 0.5f, 0.5f}));
}
