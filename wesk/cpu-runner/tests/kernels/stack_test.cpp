// "stack": N tensors of one shape joined by a new dim of size N.
#include "op/stack.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kernel_harness.h"
#include "layout_test_util.h"

using namespace kernel_test;
using wesk::cpu::Stack;

namespace {

// A stack op of a type no shape inference covers, so that any output shape can be tried.
tarq::Op* bare_stack(KernelGraph& g, const std::string& name, const std::vector<tarq::Op*>& in,
                     const std::vector<int>& shape, int axis, const std::string& type = "INT32") {
  OpBuilder b = g.op("layout-test", name);
  b.attr("shape", shape).attr("data_type", type).attr("axis", axis).inputs("input", in);
  return b.build();
}

// Builds the kernel on `op` with the buffers of `in` and runs it once.
void run_bare(KernelGraph& g, tarq::Op* op, const std::vector<tarq::Op*>& in) {
  wesk::cpu::CPUInputs inputs;
  for (tarq::Op* p : in) inputs["input"].push_back(buffer(p));
  Stack<int> kernel(g.get()->get_leaf_subgraph(op), op, inputs, buffer(op));
  kernel.read();
  kernel.calculate();
}

}  // namespace

TEST(Stack, AxesZeroOneAndMinusOne) {
  struct Case {
    int axis;
    std::vector<int> out_shape;
    std::vector<int> out;
  };
  // Inputs a = 0..5, b = 10..15, c = 20..25 of shape [2, 3].
  for (const Case& c : {Case{0, {3, 2, 3}, {0, 1, 2, 3, 4, 5, 10, 11, 12, 13, 14, 15, 20, 21, 22, 23, 24, 25}},
                        Case{1, {2, 3, 3}, {0, 1, 2, 10, 11, 12, 20, 21, 22, 3, 4, 5, 13, 14, 15, 23, 24, 25}},
                        Case{-1, {2, 3, 3}, {0, 1, 2, 10, 11, 12, 20, 21, 22, 3, 4, 5, 13, 14, 15, 23, 24, 25}}}) {
    KernelGraph g;
    // The graph's stack forwards constant values, so the inputs are constants.
    std::vector<tarq::Op*> in;
    for (int i = 0; i < 3; ++i)
      in.push_back(g.constant<std::int32_t>("x" + std::to_string(i), {2, 3}, "INT32", iota_words(6, 10 * i)));
    tarq::Op* y = g.op("stack", "y").inputs("input", in).attr("axis", c.axis).output_type("INT32").build();
    ASSERT_EQ(y->get_output_tensor()->get_shape(), c.out_shape) << c.axis;
    run_op(y);
    EXPECT_EQ(words<int>(y), c.out) << "axis " << c.axis;
  }
}

TEST(Stack, RanksOneAndThree) {
  KernelGraph g;
  tarq::Op* a = g.data("a", {3}, "INT32");
  tarq::Op* b = g.data("b", {3}, "INT32");
  set_words(a, std::vector<int>{1, 2, 3});
  set_words(b, std::vector<int>{4, 5, 6});
  // Any axis below 1 stacks rank-1 inputs along the first dim: -3 becomes -2.
  tarq::Op* y = bare_stack(g, "y", {a, b}, {2, 3}, -3);
  run_bare(g, y, {a, b});
  EXPECT_EQ(words<int>(y), (std::vector<int>{1, 2, 3, 4, 5, 6}));
  // Rank 3 on axis 2: output [I0, I1, N, I2].
  tarq::Op* p = g.data("p", {1, 2, 2}, "INT32");
  tarq::Op* q = g.data("q", {1, 2, 2}, "INT32");
  set_words(p, std::vector<int>{1, 2, 3, 4});
  set_words(q, std::vector<int>{5, 6, 7, 8});
  tarq::Op* z = bare_stack(g, "z", {p, q}, {1, 2, 2, 2}, 2);
  run_bare(g, z, {p, q});
  EXPECT_EQ(words<int>(z), (std::vector<int>{1, 2, 5, 6, 3, 4, 7, 8}));
}

TEST(StackDeathTest, ConstructionChecks) {
  KernelGraph g;
  tarq::Op* a = g.data("a", {2, 3}, "INT32");
  tarq::Op* t = g.data("t", {3, 2}, "INT32");
  tarq::Op* r = g.data("r", {6}, "INT32");
  tarq::Op* v = g.data("v", {3}, "INT32");
  tarq::Op* i8 = g.data("i8", {2, 3}, "INT8");
  tarq::Op* i16 = g.data("i16", {2, 3}, "INT16");
  tarq::Op* r4 = g.data("r4", {1, 1, 2, 3}, "INT32");
  tarq::Op* d = g.data("d", {2, 3}, "FLOAT64");
  auto bare = [&](const std::string& name, const std::vector<tarq::Op*>& in, const std::vector<int>& shape, int axis) {
    run_bare(g, bare_stack(g, name, in, shape, axis), in);
  };
  EXPECT_FATAL(bare("one", {a}, {1, 2, 3}, 0), "Check failed: input_num_ > 1 , 1 <= 1");
  EXPECT_FATAL(bare("type", {i8, i16}, {2, 2, 3}, 0),
               "Check failed: tarq_tensor_i->get_data_type() == tarq_input_tensors[0]->get_data_type() , INT16 != INT8");
  EXPECT_FATAL(bare("shape", {a, t}, {2, 2, 3}, 0), "Check failed: fmap_i_[0][j] == fmap_i_[i][j] , 2 != 3");
  EXPECT_FATAL(bare("rank", {a, r}, {2, 2, 3}, 0), "Check failed: fmap_i_[0].size() == fmap_i_[i].size() , 2 != 1");
  EXPECT_FATAL(bare("last", {a, a}, {2, 3, 2}, 2), "Not support axis 2");
  EXPECT_FATAL(bare("dim4", {r4, r4}, {2, 1, 1, 2, 3}, 0), "Not support dim 4");
  EXPECT_FATAL(bare("axis1", {v, v}, {3, 2}, 1), "Check failed: axis_ < 1 , 1 >= 1");
  EXPECT_FATAL(bare("osize", {a, a}, {2, 6}, 0), "Check failed: fmap_o_.size() == 3 , 2 != 3");
  EXPECT_FATAL(bare("on", {a, a}, {3, 2, 3}, 0), "Check failed: fmap_o_[0] == input_num_ , 3 != 2");
  EXPECT_FATAL(bare("oi", {a, a}, {2, 2, 2}, 1), "Check failed: fmap_o_[2] == fmap_i_[0][1] , 2 != 3");
  EXPECT_FATAL(bare("wide", {d, d}, {2, 2, 3}, 0), "Check failed: input buffer->element_size() == 4 , 8 != 4");
}

TEST(StackDeathTest, CheckParamNeedsInputs) {
  KernelGraph g;
  tarq::Op* a = g.data("a", {2, 3}, "INT32");
  tarq::Op* y = bare_stack(g, "y", {a, a}, {2, 2, 3}, 0);
  // In the check run mode the inputs map must not be empty.
  wesk::cpu::CPUInputs none;
  auto check_empty = [&] {
    Stack<int> kernel(g.get()->get_leaf_subgraph(y), y, none, buffer(y));
    visit(&kernel, 11);
  };
  EXPECT_FATAL(check_empty(), "Check failed: inputs_.size() >= 1 , Err: inputs size is 0");
}
