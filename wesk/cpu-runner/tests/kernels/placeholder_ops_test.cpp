// The kernels that accept their op but compute nothing: "priorbox" and the sample "example".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel_harness.h"
#include "op/priorbox.h"
#include "sample/example.h"

using namespace kernel_test;
using wesk::cpu::Example;
using wesk::cpu::PriorBox;

namespace {

// Takes and returns the builder by reference so that callers can go on chaining. The argument must
// be an lvalue, hence the named builders in the tests below.
OpBuilder& priorbox_attrs(OpBuilder& b) {
  return b.attr("min_sizes", std::vector<float>{30.0f})
      .attr("max_sizes", std::vector<float>{60.0f})
      .attr("aspect_ratio", std::vector<float>{2.0f})
      .attr("flip", true)
      .attr("clip", false)
      .attr("variance", std::vector<float>{0.1f, 0.1f, 0.2f, 0.2f})
      .attr("step", std::vector<float>{8.0f})
      .attr("offset", 0.5f);
}

int occurrences(const std::string& text, const std::string& part) {
  int n = 0;
  // The search resumes one character after each match, so overlapping matches would count too.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace

TEST(PriorBox, LeavesTheOutputAndWarnsOnce) {
  KernelGraph g;
  tarq::Op* a = g.data("a", {1, 4, 4, 8});
  tarq::Op* b = g.data("b", {1, 32, 32, 3});
  OpBuilder builder = g.op("priorbox", "boxes");
  tarq::Op* y = priorbox_attrs(builder.input(a).input(b)).output_type("FLOAT32").build();
  auto* kernel = kernel_as<PriorBox<float>>(y);
  ASSERT_NE(kernel, nullptr);
  EXPECT_EQ(kernel->input_num(), 2);
  // The output is filled with a different value per element, so a write to it would show up in the
  // comparison after the runs.
  std::vector<float> before(buffer(y)->data_num());
  for (size_t i = 0; i < before.size(); ++i) before[i] = static_cast<float>(i) * 0.5f;
  set_words(y, before);
  ::testing::internal::CaptureStderr();
  run_op(y);
  run_op(y);
  const std::string log = ::testing::internal::GetCapturedStderr();
  // Two runs must leave one warning, so the kernel has to remember that it has already given it.
  EXPECT_EQ(occurrences(log, "priorbox boxes: the output is not computed on the CPU"), 1) << log;
  EXPECT_TRUE(same_bits(words<float>(y), before));
  // Although nothing is computed, the kernel still exposes one data pointer per input, in input
  // order.
  ASSERT_EQ(kernel->data_in_ptrs().size(), 2u);
  EXPECT_EQ(kernel->data_in_ptrs()[0], buffer(a)->data_as<float>());
  EXPECT_EQ(kernel->data_in_ptrs()[1], buffer(b)->data_as<float>());
  // The instances by output type.
  OpBuilder ib = g.op("priorbox", "int_boxes");
  // INT16 output is served by the int instance and FLOAT64 by the double one, even with a single
  // input.
  EXPECT_NE(kernel_as<PriorBox<int>>(priorbox_attrs(ib.input(a)).output_type("INT16").build()), nullptr);
  OpBuilder db = g.op("priorbox", "double_boxes");
  EXPECT_NE(kernel_as<PriorBox<double>>(priorbox_attrs(db.input(a)).output_type("FLOAT64").build()), nullptr);
}

TEST(PriorBox, Refusals) {
  // Inputs the graph's own definition would refuse: the kernel is built straight on an op
  // of a type of its own.
  EXPECT_FATAL(
      {
        KernelGraph g;
        OpBuilder b = g.op("priorbox-probe", "y");
        tarq::Op* op = priorbox_attrs(b).attr("shape", std::vector<int>{1, 4}).attr("data_type", "FLOAT32").build();
        PriorBox<float> kernel(g.root(), op, {}, buffer(op));
      },
      "Check failed: input_num >= 1 , 0 < 1");
  // The input has rank 5. The op itself carries that input, while the list handed to the
  // constructor is empty, so the dims being checked come from the op.
  EXPECT_FATAL(
      {
        KernelGraph g;
        OpBuilder b = g.op("priorbox-probe", "y");
        tarq::Op* op = priorbox_attrs(b.input(g.data("x", {1, 1, 4, 4, 8})))
                           .attr("shape", std::vector<int>{1, 4})
                           .attr("data_type", "FLOAT32")
                           .build();
        PriorBox<float> kernel(g.root(), op, {}, buffer(op));
      },
      "Check failed: tarq_tensor_i_dims.size() <= 4 , 5 > max_dim");
  // Here the input has an accepted rank of 4 and the output has 5 dims. The registered type is
  // used, and the check fires while the kernel is being made.
  EXPECT_FATAL(
      {
        KernelGraph g;
        OpBuilder b = g.op("priorbox", "y");
        make_kernel(priorbox_attrs(b.input(g.data("x", {1, 4, 4, 8}))).output_shape({1, 1, 2, 2, 4}).build());
      },
      "Check failed: tarq_tensor_o_dims.size() <= 4 , 5 != max_dim");
}

TEST(Example, BuildsAndLeavesTheOutput) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {1, 8, 8, 3});
  tarq::Op* y = g.op("example", "y")
                    .input(x)
                    .attr("shape", std::vector<int>{1, 8, 8, 3})
                    .attr("data_type", "FLOAT32")
                    .build();
  auto* kernel = kernel_as<Example<float>>(y);
  ASSERT_NE(kernel, nullptr);
  // 1 * 8 * 8 * 3 = 192 elements, the size used for the buffers below.
  EXPECT_EQ(kernel->fmap_i().count(), 192);
  std::vector<float> before(192, 0.25f);
  set_words(y, before);
  // The input value 9 differs from the 0.25 in the output, so a kernel that copied its input would
  // fail the comparison.
  set_words(x, std::vector<float>(192, 9.0f));
  run_op(y);
  EXPECT_TRUE(same_bits(words<float>(y), before));
  // An INT8 output selects the int instance, and its shape {4} need not match the input's.
  tarq::Op* i = g.op("example", "i").input(x).attr("shape", std::vector<int>{4}).attr("data_type", "INT8").build();
  EXPECT_NE(kernel_as<Example<int>>(i), nullptr);
}

TEST(Example, Refusals) {
  // Only builds the kernel and never runs it; each refusal must come from construction.
  auto example = [](const std::vector<int>& in, const std::vector<int>& out) {
    KernelGraph g;
    // The input through a producer of that exact shape (graph inputs have dims above 0).
    tarq::Op* x = g.op("identity", "x").input(g.data("d", {1})).output_shape(in).build();
    tarq::Op* y = g.op("example", "y")
                      .input(x)
                      .attr("shape", out)
                      .attr("data_type", "FLOAT32")
                      .build();
    make_kernel(y);
  };
  // Both shapes hold 12 elements, so the rank of 5 is the sole reason for refusal; the next case
  // swaps them to test the output side.
  EXPECT_FATAL(example({1, 1, 2, 2, 3}, {12}), "Check failed: tarq_tensor_i_dims.size() <= 4 , 5 > max_dim");
  EXPECT_FATAL(example({12}, {1, 1, 2, 2, 3}), "Check failed: tarq_tensor_o_dims.size() <= 4 , 5 != max_dim");
  // An input shape with no dims at all is refused, and so is one with a zero dim in the next case.
  EXPECT_FATAL(example({}, {1}), "Check failed: v.size() > 0 ");
  EXPECT_FATAL(example({2, 0}, {1}), "Check failed: v[i] > 0 ");
}
