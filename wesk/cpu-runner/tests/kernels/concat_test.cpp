// "concat" / "concat-fix": inputs joined along one axis, the fix variant rescaling each
// element to the output's fix point.
#include "op/concat.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "kernel_harness.h"
#include "layout_test_util.h"

using namespace kernel_test;
using wesk::cpu::Concat;
using wesk::cpu::ConcatFix;

namespace {

// Reference: output coordinate x on the axis belongs to the input whose range holds it.
std::vector<int> concat_reference(const std::vector<std::vector<int>>& shapes, const std::vector<std::vector<int>>& data,
                                  int axis) {
  // Every dimension off the axis is taken from the first input, so the caller must pass at least
  // one shape and the others must agree with it there.
  std::vector<int> out_shape = shapes[0];
  out_shape[static_cast<size_t>(axis)] = 0;
  for (const auto& s : shapes) out_shape[static_cast<size_t>(axis)] += s[static_cast<size_t>(axis)];
  // outer counts the steps before the axis and inner the elements after it. Joining {1,2,2,3} and
  // {1,2,2,5} on axis 3 gives outer 4 and inner 1, so each outer step appends 3 values and then 5.
  int outer = 1, inner = 1;
  for (int k = 0; k < axis; ++k) outer *= out_shape[static_cast<size_t>(k)];
  for (size_t k = static_cast<size_t>(axis) + 1; k < out_shape.size(); ++k) inner *= out_shape[k];
  std::vector<int> out;
  for (int o = 0; o < outer; ++o)
    for (size_t i = 0; i < shapes.size(); ++i) {
      // The source index uses this input's own row count, because each input has its own stride
      // along the axis. The output needs no index, since values are appended in its row-major
      // order.
      const int rows = shapes[i][static_cast<size_t>(axis)];
      for (int r = 0; r < rows; ++r)
        for (int c = 0; c < inner; ++c) out.push_back(data[i][static_cast<size_t>((o * rows + r) * inner + c)]);
    }
  return out;
}

}  // namespace

TEST(Concat, LastAxisByMinusOneAndFirstByMinusFour) {
  struct Case {
    int axis;
    std::vector<int> a, b, out;
  };
  // A negative axis counts from the end: at rank 4, -1 means axis 3 and -4 means axis 0. The first
  // two cases must therefore give the same result.
  for (const Case& c : {Case{-1, {1, 2, 2, 3}, {1, 2, 2, 5}, {1, 2, 2, 8}}, Case{3, {1, 2, 2, 3}, {1, 2, 2, 5}, {1, 2, 2, 8}},
                        Case{-4, {1, 2, 2, 3}, {2, 2, 2, 3}, {3, 2, 2, 3}}}) {
    KernelGraph g;
    tarq::Op* a = g.data("a", c.a, "INT32");
    tarq::Op* b = g.data("b", c.b, "INT32");
    tarq::Op* y = g.op("concat", "y").input(a).input(b).attr("axis", c.axis).output_type("INT32").build();
    // The inferred shape is settled first, because the comparison of words below depends on its
    // size.
    ASSERT_EQ(y->get_output_tensor()->get_shape(), c.out);
    const int na = static_cast<int>(element_count(c.a)), nb = static_cast<int>(element_count(c.b));
    set_words(a, iota_words(na));
    // b starts at 100 while a holds at most the values 0 to 11, so a word taken from the wrong
    // input shows up by its value.
    set_words(b, iota_words(nb, 100));
    run_op(y);
    std::vector<int> expected;
    // On the first axis the inputs are not interleaved: all of a comes before all of b in
    // row-major order.
    if (c.axis == -4) {
      expected = iota_words(na);
      for (int v : iota_words(nb, 100)) expected.push_back(v);
    } else {
      // Each of the four pixels: 3 values of a, then 5 of b.
      for (int p = 0; p < 4; ++p) {
        for (int k = 0; k < 3; ++k) expected.push_back(p * 3 + k);
        for (int k = 0; k < 5; ++k) expected.push_back(100 + p * 5 + k);
      }
    }
    EXPECT_EQ(words<int>(y), expected) << "axis " << c.axis;
  }
}

TEST(Concat, SingleInputCopiesUnchanged) {
  KernelGraph g;
  tarq::Op* a = g.data("a", {2, 3}, "FLOAT64");
  tarq::Op* y = g.op("concat", "y").input(a).attr("axis", 1).output_type("FLOAT64").build();
  const std::vector<double> in = {0.5, -1, 2.25, 3, -0.0, 7};
  set_words(a, in);
  run_op(y);
  // -0.0 == 0.0 holds for doubles, so only a comparison of bits can notice a lost sign.
  EXPECT_TRUE(same_bits(words<double>(y), in));
}

// Random shapes, axes and input counts against the reference; run modes 0 and 3 agree.
TEST(Concat, AgreesWithAReferenceInEveryRunMode) {
  std::mt19937 rng(102);
  for (int trial = 0; trial < 12; ++trial) {
    // Ranks run from 1 to 5, the largest rank the construction checks accept.
    const int rank = 1 + static_cast<int>(rng() % 5);
    const int axis = static_cast<int>(rng() % static_cast<unsigned>(rank));
    const int inputs = 1 + static_cast<int>(rng() % 4);
    std::vector<int> base(static_cast<size_t>(rank));
    for (int& d : base) d = 1 + static_cast<int>(rng() % 3);
    KernelGraph g;
    std::vector<std::vector<int>> shapes, data;
    std::vector<tarq::Op*> producers;
    for (int i = 0; i < inputs; ++i) {
      std::vector<int> s = base;
      // Only the axis dimension may differ between inputs; the others stay those of base.
      s[static_cast<size_t>(axis)] = 1 + static_cast<int>(rng() % 4);
      shapes.push_back(s);
      producers.push_back(g.data("x" + std::to_string(i), s, "INT32"));
      // An input has at most 4 * 3 * 3 * 3 * 3 = 324 elements, so starting points 1000 apart keep
      // the value ranges of the inputs disjoint.
      data.push_back(iota_words(static_cast<int>(element_count(s)), 1000 * i));
      set_words(producers.back(), data.back());
    }
    // Odd trials pass the same axis counted from the end, for example axis 2 of rank 4 as -2. The
    // reference always gets the non-negative form.
    tarq::Op* y = g.op("concat", "y").inputs("input", producers).attr("axis", axis - (trial % 2) * rank).output_type("INT32").build();
    const std::vector<int> expected = concat_reference(shapes, data, axis);
    for (int mode : {0, 3}) {
      ScopedRunMode run_mode(mode);
      // No input value is negative, so a word the kernel fails to write stays visible as -7. The
      // fill also wipes the result of mode 0 before mode 3 runs.
      set_words(y, std::vector<int>(expected.size(), -7));
      run_op(y);
      EXPECT_EQ(words<int>(y), expected) << "trial " << trial << " mode " << mode;
    }
  }
}

// The shift is the output's fix point minus the input's, so going from 2 to 1 halves the values.
// Ties go to the even neighbour on the negative side too: -5 is -2.5 and gives -2. At shift 2, -40
// becomes -160 and saturates to -128.
TEST(ConcatFix, RescalesRoundsAndSaturates) {
  struct Case {
    int fp_in, fp_out;
    std::vector<int> in, out;
  };
  // Shift -1: 5 is 2.5 and gives 2, 7 is 3.5 and gives 4 under STD_ROUND; shift 2 saturates
  // 40 (160) to 127; equal fix points pass the values through.
  for (const Case& c : {Case{2, 1, {5, 7, -5, 4}, {2, 4, -2, 2}}, Case{0, 2, {3, 40, -40, 0}, {12, 127, -128, 0}},
                        Case{3, 3, {1, -128, 127, 0}, {1, -128, 127, 0}}}) {
    KernelGraph g;
    tarq::Op* a = g.data("a", {1, 2}, "INT8");
    tarq::Op* b = g.data("b", {1, 2}, "INT8");
    set_fix_point(a, c.fp_in);
    set_fix_point(b, c.fp_in);
    tarq::Op* y = g.op("concat-fix", "y").input(a).input(b).attr("axis", 1).output_type("INT8").fix_point(c.fp_out)
                      .round_mode("STD_ROUND").build();
    // An INT8 tensor is filled with int words, which matches the ConcatFix<int> instance asserted
    // below.
    set_words(a, std::vector<int>{c.in[0], c.in[1]});
    set_words(b, std::vector<int>{c.in[2], c.in[3]});
    ASSERT_NE(kernel_as<ConcatFix<int>>(y), nullptr);
    for (int mode : {0, 3}) {
      ScopedRunMode run_mode(mode);
      run_op(y);
      EXPECT_EQ(words<int>(y), c.out) << c.fp_in << " -> " << c.fp_out << " mode " << mode;
    }
  }
}

// The factor is worked out per input. a goes from fix point 1 to 2 and is doubled, so 1.5 gives 3;
// b goes from 3 to 2 and is halved, so 5 gives 2.5 with no rounding to an integer.
TEST(ConcatFix, FloatInstanceMultipliesAndQdqIgnoresFixPoints) {
  KernelGraph g;
  tarq::Op* a = g.data("a", {2}, "FLOAT32");
  tarq::Op* b = g.data("b", {1}, "FLOAT32");
  set_fix_point(a, 1);
  set_fix_point(b, 3);
  tarq::Op* y = g.op("concat-fix", "y").input(a).input(b).attr("axis", 0).output_type("FLOAT32").fix_point(2).build();
  // No "fix_point" anywhere: "qdq_enabled" reads none.
  tarq::Op* c = g.data("c", {2}, "INT32");
  // The same op is passed twice, so its two values must appear twice in a row.
  tarq::Op* q = g.op("concat-fix", "q").input(c).input(c).attr("axis", 0).attr("qdq_enabled", true)
                    .output_type("INT32").build();
  set_words(a, std::vector<float>{1.5f, -3});
  set_words(b, std::vector<float>{5});
  run_op(y);
  EXPECT_TRUE(same_bits(words<float>(y), std::vector<float>{3, -6, 2.5f}));
  set_words(c, std::vector<int>{9, -4});
  run_op(q);
  EXPECT_EQ(words<int>(q), (std::vector<int>{9, -4, 9, -4}));
}

TEST(ConcatDeathTest, ConstructionChecks) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {1, 2, 2, 3}, "INT32");
  tarq::Op* x3 = g.data("x3", {2, 2, 3}, "INT32");
  tarq::Op* w = g.data("w", {1, 3, 2, 5}, "INT32");
  tarq::Op* x6 = g.data("x6", {1, 1, 1, 1, 2, 3}, "INT32");
  tarq::Op* d = g.data("d", {1, 2, 2, 3}, "FLOAT64");
  // The op takes its shape from an attribute, so each case can state an output that contradicts
  // its inputs. The kernel's constructor is then called directly and has to stop by itself.
  auto bare = [&](const std::string& name, const std::vector<tarq::Op*>& in, const std::vector<int>& shape, int axis) {
    OpBuilder b = g.op("layout-test", name);
    b.attr("shape", shape).attr("data_type", std::string("INT32")).attr("axis", axis);
    b.inputs("input", in);
    tarq::Op* op = b.build();
    wesk::cpu::CPUInputs inputs;
    // With no producers this loop never creates the "input" key, so the constructor has to cope
    // with a map that lacks it and count 0 inputs.
    for (tarq::Op* p : in) inputs["input"].push_back(buffer(p));
    Concat<int> kernel(g.get()->get_leaf_subgraph(op), op, inputs, buffer(op));
  };
  EXPECT_FATAL(bare("none", {}, {1, 2}, 0), "Check failed: input_num >= 1 , 0 < 1");
  EXPECT_FATAL(bare("six", {x6}, {1, 2}, 0), "Check failed: tarq_tensor_i_dims.size() <= 5 , 6 > max_dim");
  EXPECT_FATAL(bare("osix", {x}, {1, 1, 1, 1, 2, 3}, 0), "Check failed: tarq_tensor_o_dims.size() <= 5 , 6 != max_dim");
  EXPECT_FATAL(bare("big", {x, x}, {1, 2, 2, 6}, 4), "Check failed: axis_ < fmap_o_.ndims() , Err: 4 >= 4");
  // -5 + 4 is still negative after the rank is added. The message names the axis as it was given.
  EXPECT_FATAL(bare("low", {x, x}, {1, 2, 2, 6}, -5), "Check failed: axis_ >= 0 , Err: axis -5 for rank 4");
  EXPECT_FATAL(bare("rank", {x, x3}, {1, 2, 2, 6}, 3),
               "Check failed: fmap_i_[id].ndims() == fmap_o_.ndims() , Err: input 1 has 3 dims, not 4");
  // The axis sizes 3 + 5 = 8 are right here, so only dimension 1, which is 2 against 3 in the
  // second input, can fail.
  EXPECT_FATAL(bare("dims", {x, w}, {1, 2, 2, 8}, 3), "Check failed: fmap_o_.dim(i) == fmap_i_[id].dim(i) , Err: 2 != 3");
  EXPECT_FATAL(bare("sum", {x, x}, {1, 2, 2, 7}, 3), "Check failed: fmap_o_.dim(i) == tmp_dim , Err: 7 != 6");
  // All shapes agree in this case, and only the 8-byte elements of the second input are wrong.
  EXPECT_FATAL(bare("wide", {x, d}, {1, 2, 2, 6}, 3), "Check failed: input buffer->element_size() == 4 , 8 != 4");
}
