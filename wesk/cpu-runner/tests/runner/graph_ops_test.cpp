// Graphs run by the CPU runner plug-in: ops of the types that only the CPU runner has
// kernels for ("batchnorm2d", "permute"), and a subgraph whose output has no elements.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "brelan_test/hang_guard.h"
#include "runner_test_util.h"
#include "wesk/runner/cpu_flat_tensor_buffer.h"
#include "wesk/runner/runner.h"

using namespace runner_test;

namespace {

// Runs the subgraph through the plug-in; inputs by tensor name, outputs by position.
std::vector<std::vector<float>> run_graph(const tarq::Subgraph* sg, const std::map<std::string, std::vector<float>>& in,
                                          const std::vector<size_t>& out_sizes) {
  // The buffers read at the end are the runner's own and the runner is local, so results are
  // handed back as plain float vectors.
  std::unique_ptr<wesk::RunnerExt> runner = wesk::RunnerExt::create_runner(sg, nullptr);
  EXPECT_NE(runner, nullptr);
  // gtest's ASSERT macros need a function returning void, so a failed creation is recorded above
  // and leaves here with an empty list, which the callers' size checks turn into a stop.
  if (!runner) return {};
  const std::vector<wesk::TensorBuffer*> inputs = runner->get_inputs();
  const std::vector<wesk::TensorBuffer*> outputs = runner->get_outputs();
  const std::vector<const tarq::Tensor*> tensors = runner->get_input_tensors();
  // inputs[i] and tensors[i] are taken to describe the same input. An input whose name is not in
  // the map is left unfilled without a failure, so a misspelt name shows only in the results.
  for (size_t i = 0; i < inputs.size(); ++i) {
    auto it = in.find(tensors[i]->get_name());
    if (it != in.end()) put_floats(inputs[i], it->second);
  }
  const auto [job, status] = runner->execute_async(inputs, outputs);
  EXPECT_EQ(status, 0);
  // The outputs may be read only after this wait, which the hang guard bounds.
  EXPECT_EQ(runner->wait(job, brelan_test::kHangGuardMs), 0);
  std::vector<std::vector<float>> results;
  // The shorter list ends the loop: a missing output gives fewer results than sizes, while surplus
  // outputs are ignored.
  for (size_t i = 0; i < out_sizes.size() && i < outputs.size(); ++i) results.push_back(floats_at(outputs[i], out_sizes[i]));
  return results;
}

TEST(CpuRunnerGraphOps, Batchnorm2dTakesItsParametersAsInputs) {
  TestGraph g;
  tarq::Op* x = g.data("x", {2, 3});
  tarq::Op* gamma = g.constant_of<float>("gamma", {3}, "FLOAT32", {2, 1, 0.5f});
  tarq::Op* beta = g.constant_of<float>("beta", {3}, "FLOAT32", {1, 0, -1});
  tarq::Op* mean = g.constant_of<float>("mean", {3}, "FLOAT32", {4, 1, 2});
  tarq::Op* var = g.constant_of<float>("var", {3}, "FLOAT32", {3, 0, 15});
  auto attrs = tarq::Attrs::create();
  // With epsilon 1 the sums var + 1 are 4, 1 and 16, whose roots are exact, and the zero variance
  // still gives a usable divisor. That lets the floats be compared for equality below.
  attrs->set_attr("epsilon", 1.0f);
  tarq::Op* bn = g.get()->add_op(
      "bn", "batchnorm2d", std::move(attrs),
      {{"input", {x}}, {"gamma", {gamma}}, {"beta", {beta}}, {"moving_mean", {mean}}, {"moving_var", {var}}});
  EXPECT_EQ(bn->get_output_tensor()->get_shape(), (std::vector<int>{2, 3}));
  EXPECT_EQ(bn->get_output_tensor()->get_data_type().to_string(), "FLOAT32");
  // gamma * (x - mean) / sqrt(var + 1) + beta, with 1 / sqrt(var + 1) = 0.5, 1, 0.25.
  const auto out = run_graph(g.cpu_subgraph({bn}), {{"x", {6, 2, 6, 0, -1, 10}}}, {6});
  ASSERT_EQ(out.size(), 1u);
  // Parameters apply along the last dimension, the same three for both rows. For the last column:
  // 0.5 * (6 - 2) * 0.25 - 1 = -0.5, then 0.5 * (10 - 2) * 0.25 - 1 = 0.
  EXPECT_EQ(out[0], (std::vector<float>{3, 1, -0.5f, -3, -2, 0}));
}

TEST(CpuRunnerGraphOps, PermuteOrdersTheDimensionsAndInfersItsShape) {
  TestGraph g;
  tarq::Op* x = g.data("x", {2, 3, 4});
  auto attrs = tarq::Attrs::create();
  // Output dimension i takes input dimension order[i], so {2, 3, 4} becomes {4, 2, 3}. The sizes
  // all differ and the inverse order would give {3, 4, 2}, so a mix-up of the two fails the shape
  // check.
  attrs->set_attr("order", std::vector<int>{2, 0, 1});
  tarq::Op* p = g.get()->add_op("p", "permute", std::move(attrs), {{"input", {x}}});
  ASSERT_EQ(p->get_output_tensor()->get_shape(), (std::vector<int>{4, 2, 3}));
  std::vector<float> in(24);
  // Each element holds its own flat index, so a misplaced one cannot go unnoticed.
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i);
  // out[a][b][c] = in[b][c][a].
  std::vector<float> expected;
  // For a = 1, b = 1, c = 2 the source index is (1 * 3 + 2) * 4 + 1 = 21, expected at output
  // position 11.
  for (int a = 0; a < 4; ++a)
    for (int b = 0; b < 2; ++b)
      for (int c = 0; c < 3; ++c) expected.push_back(in[static_cast<size_t>((b * 3 + c) * 4 + a)]);
  const auto out = run_graph(g.cpu_subgraph({p}), {{"x", in}}, {24});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], expected);
}

// The slice of [4] from 7 to 9 has no elements: the run copies nothing out and succeeds,
// with the runner's own buffers and with flat host buffers of the caller.
TEST(CpuRunnerGraphOps, AnEmptyOutputCopiesNothingAndTheRunSucceeds) {
  TestGraph g;
  tarq::Op* x = g.data("x", {4});
  auto attrs = tarq::Attrs::create();
  // Both bounds lie past the 4 elements, so the shape is {0} although end - begin is 2.
  attrs->set_attr("begin", std::vector<int>{7});
  attrs->set_attr("end", std::vector<int>{9});
  attrs->set_attr("strides", std::vector<int>{1});
  tarq::Op* y = g.get()->add_op("y", "strided_slice", std::move(attrs), {{"input", {x}}});
  ASSERT_EQ(y->get_output_tensor()->get_shape(), std::vector<int>{0});
  // A second, non-empty output shows that the job still delivers data beside the empty one.
  tarq::Op* id = g.op("identity", "id", {x}, {4});
  const tarq::Subgraph* sg = g.cpu_subgraph({y, id});
  std::unique_ptr<wesk::RunnerExt> runner = wesk::RunnerExt::create_runner(sg, nullptr);
  ASSERT_NE(runner, nullptr);
  const std::vector<wesk::TensorBuffer*> inputs = runner->get_inputs();
  ASSERT_EQ(inputs.size(), 1u);
  put_floats(inputs[0], {1, 2, 3, 4});
  const std::vector<const tarq::Tensor*> out_tensors = runner->get_output_tensors();
  ASSERT_EQ(out_tensors.size(), 2u);
  // The order of the two outputs is not assumed. The index found here serves the runner's buffers
  // and the flat ones alike.
  const size_t id_at = out_tensors[0]->get_name() == "id" ? 0 : 1;

  const auto [job, status] = runner->execute_async(inputs, runner->get_outputs());
  EXPECT_EQ(status, 0);
  EXPECT_EQ(runner->wait(job, brelan_test::kHangGuardMs), 0);
  EXPECT_EQ(floats_at(runner->get_outputs()[id_at], 4), (std::vector<float>{1, 2, 3, 4}));

  // flat owns these buffers and the job gets bare pointers, so it has to outlive the wait for
  // job2. The inputs still hold 1 to 4 from the first run.
  std::vector<std::unique_ptr<wesk::TensorBuffer>> flat = wesk::alloc_cpu_flat_tensor_buffers(out_tensors);
  const auto [job2, status2] = runner->execute_async(inputs, brelan::ai::vector_unique_ptr_get(flat));
  EXPECT_EQ(status2, 0);
  EXPECT_EQ(runner->wait(job2, brelan_test::kHangGuardMs), 0);
  EXPECT_EQ(floats_at(flat[id_at].get(), 4), (std::vector<float>{1, 2, 3, 4}));
}

}  // namespace
