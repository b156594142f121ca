// The shape-only kernels: "reshape" (with "reshape-fix" and "qlinear-reshape"), "flatten",
// "squeeze" copy the element array; "shape" writes the input's dims.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "kernel_harness.h"
#include "op/flatten.h"
#include "op/reshape.h"
#include "op/shape.h"
#include "op/squeeze.h"

using namespace kernel_test;
using namespace kernel_test::limits;
using wesk::cpu::Flatten;
using wesk::cpu::Reshape;
using wesk::cpu::Shape;
using wesk::cpu::Squeeze;

namespace {

// Counts up by one from `start`, so the elements are distinct and a misplaced copy shows:
// ramp<float>(24, -3.5f) runs from -3.5 to 19.5.
template <typename T>
std::vector<T> ramp(int n, T start = T(0)) {
  std::vector<T> v(static_cast<size_t>(n));
  std::iota(v.begin(), v.end(), start);
  return v;
}

// `forced` replaces the output shape that would follow from `shape`, which lets a test build an op
// whose output disagrees with its attribute. An empty `forced` means no override, so this helper
// can't force an output without dims.
tarq::Op* reshape_op(KernelGraph& g, tarq::Op* x, const std::vector<int>& shape, const std::string& type,
                     const std::vector<int>& forced = {}) {
  OpBuilder b = g.op("reshape", "y");
  b.input(x).attr("shape", shape).output_type(type);
  if (!forced.empty()) b.output_shape(forced);
  return b.build();
}

// Builds the op inside the statement, for death tests.
template <typename Build>
void build_kernel(Build build) {
  // The graph is local, so the whole graph and its kernel are made within the one statement that
  // is expected to die. The callback only has to return the op whose kernel is wanted.
  KernelGraph g;
  make_kernel(build(g));
}

}  // namespace

TEST(Reshape, CopiesTheElementsInOrder) {
  {
    KernelGraph g;
    tarq::Op* x = g.data("x", {2, 3, 4}, "FLOAT32");
    tarq::Op* y = reshape_op(g, x, {4, 6}, "FLOAT32");
    EXPECT_EQ(y->get_output_tensor()->get_shape(), (std::vector<int>{4, 6}));
    ASSERT_NE(kernel_as<Reshape<float>>(y), nullptr);
    std::vector<float> in = ramp<float>(24, -3.5f);
    // A NaN never compares equal to itself, so the check below has to compare bits instead of
    // values. It also shows that the element is moved and not computed with.
    in[5] = kNaNf;
    set_words(x, in);
    run_op(y);
    EXPECT_TRUE(same_bits(words<float>(y), in));
  }
  // The int instance serves INT8 and moves 4-byte words; BFLOAT16 takes the float one and
  // FLOAT64 the double one.
  {
    KernelGraph g;
    tarq::Op* x = g.data("x", {2, 3}, "INT8");
    tarq::Op* y = reshape_op(g, x, {3, 2}, "INT8");
    ASSERT_NE(kernel_as<Reshape<int>>(y), nullptr);
    // The words are full ints even though the tensor type is INT8; the values include both ends of
    // the 8-bit range.
    set_words<int>(x, {-128, 127, 0, 1, -1, 5});
    run_op(y);
    EXPECT_EQ(words<int>(y), (std::vector<int>{-128, 127, 0, 1, -1, 5}));
  }
  {
    KernelGraph g;
    tarq::Op* x = g.data("x", {4}, "BFLOAT16");
    // Only the choice of instance is checked for BFLOAT16; the kernel isn't run.
    EXPECT_NE(kernel_as<Reshape<float>>(reshape_op(g, x, {2, 2}, "BFLOAT16")), nullptr);
    tarq::Op* d = g.data("d", {4}, "FLOAT64");
    tarq::Op* y = g.op("reshape", "yd").input(d).attr("shape", std::vector<int>{2, 2}).output_type("FLOAT64").build();
    ASSERT_NE(kernel_as<Reshape<double>>(y), nullptr);
    // 0.1 has more digits than a float keeps and 1e300 is beyond its range, so a detour through
    // float would change them. -0.0 equals 0.0 by value and needs the comparison of bits.
    set_words<double>(d, {0.1, -0.2, 1e300, -0.0});
    run_op(y);
    EXPECT_TRUE(same_bits(words<double>(y), {0.1, -0.2, 1e300, -0.0}));
  }
}

// The target shape comes as a second input named "shape". The attribute is deleted before the
// kernel is first requested, so construction has to manage without it.
TEST(Reshape, ShapeInputNeedsNoAttribute) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {2, 3, 4}, "INT32");
  tarq::Op* s = g.constant<std::int32_t>("s", {2}, "INT32", {4, 6});
  tarq::Op* y = g.op("reshape", "y").input(x).input("shape", s).output_type("INT32").build();
  auto attrs = y->get_attrs();
  attrs->del_attr("shape");
  y->set_attrs(std::move(attrs));
  auto* kernel = kernel_as<Reshape<int>>(y);
  ASSERT_NE(kernel, nullptr);
  EXPECT_EQ(kernel->shape(), std::vector<int>{2});  // the dims of the shape tensor, not its values
  const std::vector<int> in = ramp<int>(24, 100);
  set_words(x, in);
  run_op(y);
  EXPECT_EQ(words<int>(y), in);
}

// Quantization parameters that differ between input and output must not lead to rescaling, because
// both forms are plain copies.
TEST(Reshape, FixAndQLinearFormsMoveValuesUnchanged) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {2, 3}, "INT8");
  // Input fix point 3 against output fix point 5 would, if applied, multiply by 4 and turn 1 into
  // 4. The expected 1 shows that the words are left alone.
  set_fix_point(x, 3);
  tarq::Op* f = g.op("reshape-fix", "f").input(x).attr("shape", std::vector<int>{6}).output_type("INT8")
                    .fix_point(5).build();
  // Dividing by the scale 0.5 and adding the zero point 7 would turn 1 into 9; the expected output
  // still holds 1.
  tarq::Op* q = g.op("qlinear-reshape", "q")
                    .input(x)
                    .attr("shape", std::vector<int>{3, 2})
                    .attr("data_type", "INT8")
                    .attr("y_scale", std::vector<float>{0.5f})
                    .attr("y_zero_point", std::vector<int>{7})
                    .build();
  set_words<int>(x, {1, -2, 3, -4, 5, -128});
  run_op(f);
  run_op(q);
  EXPECT_EQ(words<int>(f), (std::vector<int>{1, -2, 3, -4, 5, -128}));
  EXPECT_EQ(words<int>(q), (std::vector<int>{1, -2, 3, -4, 5, -128}));
}

TEST(Reshape, EmptyInputsCopyNothing) {
  KernelGraph g;
  // A producer of no elements (graph inputs have dims above 0).
  tarq::Op* x = g.op("identity", "x").input(g.data("d", {5})).output_shape({0, 5}).build();
  // {0, 5} and {5, 0} both hold zero elements, so the equal-count rule is met although the dims
  // differ, and the run must cope with a count of 0.
  tarq::Op* y = reshape_op(g, x, {0, 5}, "FLOAT32", {5, 0});
  EXPECT_EQ(kernel_as<Reshape<float>>(y)->count(), 0);
  run_op(y);
}

// Each case breaks a single rule and satisfies the ones that could hide it, because the expected
// text names one particular check.
TEST(Reshape, Refusals) {
  // The seven dims multiply to 6, the same as the output, so only the rank limit of 6 can refuse
  // this input.
  EXPECT_FATAL(build_kernel([](KernelGraph& g) {
                 return reshape_op(g, g.data("x", {1, 1, 1, 1, 1, 2, 3}), {6}, "FLOAT32");
               }),
               "Check failed: tarq_tensor_i_dims.size() <= 6 , 7 > max_dim");
  // The same seven dims on the output side: the count still matches and the rank alone is wrong.
  EXPECT_FATAL(build_kernel([](KernelGraph& g) {
                 return reshape_op(g, g.data("x", {6}), {6}, "FLOAT32", {1, 1, 1, 1, 1, 2, 3});
               }),
               "Check failed: tarq_tensor_o_dims.size() <= 6 , 7 != max_dim");
  // The forced output {25} overrides the valid {24}, leaving 24 elements to copy into 25.
  EXPECT_FATAL(build_kernel([](KernelGraph& g) { return reshape_op(g, g.data("x", {2, 3, 4}), {24}, "FLOAT32", {25}); }),
               "Check failed: get_vec_mul(fmap_i_) == get_vec_mul(fmap_o_) , 24 != 25");
  // Elements of another width on the two sides.
  EXPECT_FATAL(build_kernel([](KernelGraph& g) { return reshape_op(g, g.data("x", {2, 3}), {6}, "FLOAT64"); }),
               "Check failed: input buffer->element_size() == 8 , 4 != 8");
  // The output type picks the instance, so a FLOAT32 output gives a kernel of 4-byte elements,
  // which the 8-byte input buffer doesn't fit.
  EXPECT_FATAL(
      build_kernel([](KernelGraph& g) { return reshape_op(g, g.data("x", {2, 3}, "FLOAT64"), {6}, "FLOAT32"); }),
      "Check failed: input buffer->element_size() == 4 , 8 != 4");
}

TEST(Reshape, CheckParam) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {2, 3});
  tarq::Op* s = g.constant<std::int32_t>("s", {1}, "INT32", {6});
  tarq::Op* z = g.data("z", {1});
  tarq::Op* y = reshape_op(g, x, {6}, "FLOAT32");
  visit(make_kernel(y), 11);
  // An inputs map of three argument names.
  std::unique_ptr<Reshape<float>> three(new Reshape<float>(
      g.root(), y, {{"input", {buffer(x)}}, {"shape", {buffer(s)}}, {"other", {buffer(z)}}}, buffer(y)));
  // The constructor accepts the map with three names; the limit of one or two is enforced only
  // when check_param() is called, so the kernel above is built outside the death statement.
  EXPECT_FATAL(three->check_param(), "Check failed: inputs_.size() == 1 || inputs_.size() == 2 ");
}

// Axis -1 counts from the end and resolves to 3, so dims 1 to 3 merge into 5 * 5 * 8 = 200 and the
// first dim stays 32. The element count is 6400 on both sides.
TEST(Flatten, MergesTheAxesAndCopies) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {32, 5, 5, 8}, "INT32");
  tarq::Op* y = g.op("flatten", "y").input(x).attr("start_axis", 1).attr("end_axis", -1).output_type("INT32").build();
  EXPECT_EQ(y->get_output_tensor()->get_shape(), (std::vector<int>{32, 200}));
  auto* kernel = kernel_as<Flatten<int>>(y);
  ASSERT_NE(kernel, nullptr);
  EXPECT_EQ(kernel->start_dim(), 1);
  EXPECT_EQ(kernel->end_dim(), 3);
  const std::vector<int> in = ramp<int>(6400, -3000);
  set_words(x, in);
  run_op(y);
  EXPECT_EQ(words<int>(y), in);
  visit(kernel, 11);
}

// These mistakes pass construction, since every output here holds 6400 elements in at most 4 dims.
// They are caught when the kernel is visited.
TEST(Flatten, CheckParamTexts) {
  struct Case {
    const char* name;
    int start;
    int end;
    std::vector<int> out;
    const char* text;
  };
  // Start -5 resolves to -5 + 4 = -1, below the first axis. End 4 is one past the last axis of
  // rank 4. Start 2 with end 1 merges nothing and keeps four dims against two. Axes 1 to 2 merge
  // into {32, 25, 8}, which agrees with {32, 8, 25} in rank and count and first differs at index
  // 1.
  const Case cases[] = {
      {"start below the rank", -5, -1, {32, 200}, "Check failed: start_dim_ >= 0 , -1 < 0"},
      {"end past the rank", 1, 4, {32, 200}, "Check failed: end_dim_ < (int)fmap_i_.size() , 4 >= 4"},
      {"nothing merged, other output", 2, 1, {32, 200}, "Check failed: fmap_tmp.size() == fmap_o_.size() , 4 != 2"},
      {"merged dim elsewhere", 1, 2, {32, 8, 25}, "Check failed: fmap_tmp[i] == fmap_o_[i] , 25 != 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KernelGraph g;
    tarq::Op* x = g.data("x", {32, 5, 5, 8});
    tarq::Op* y = g.op("flatten", "y").input(x).attr("start_axis", 1).attr("end_axis", -1).output_shape(c.out).build();
    // The op is built with valid axes, and the pair under test is written over them before the
    // kernel is made.
    y->set_attr("start_axis", c.start);
    y->set_attr("end_axis", c.end);
    EXPECT_FATAL(visit(make_kernel(y), 11), c.text);
  }
  // Nothing merged is accepted when the output is the input's shape.
  KernelGraph g;
  tarq::Op* x = g.data("x", {32, 5, 5, 8});
  tarq::Op* y = g.op("flatten", "y").input(x).attr("start_axis", 1).attr("end_axis", -1).output_shape({32, 5, 5, 8}).build();
  y->set_attr("start_axis", 2);
  y->set_attr("end_axis", 1);
  visit(make_kernel(y), 11);
}

// The output type is fixed to FLOAT32 while `type` sets the input's, so passing FLOAT64 alone
// creates the mismatch in element width. In the two rank cases both sides hold 16 elements, which
// leaves the limit of 4 dims as the only broken rule.
TEST(Flatten, ConstructionRefusals) {
  auto flatten = [](KernelGraph& g, const std::vector<int>& in, const std::vector<int>& out, const char* type) {
    return g.op("flatten", "y").input(g.data("x", in, type)).attr("start_axis", 1).attr("end_axis", -1)
        .output_type("FLOAT32").output_shape(out).build();
  };
  EXPECT_FATAL(build_kernel([&](KernelGraph& g) { return flatten(g, {1, 2, 2, 2, 2}, {1, 16}, "FLOAT32"); }),
               "Check failed: tarq_tensor_i_dims.size() <= 4 , 5 > max_dim");
  EXPECT_FATAL(build_kernel([&](KernelGraph& g) { return flatten(g, {1, 16}, {1, 2, 2, 2, 2}, "FLOAT32"); }),
               "Check failed: tarq_tensor_o_dims.size() <= 4 , 5 != max_dim");
  EXPECT_FATAL(build_kernel([&](KernelGraph& g) { return flatten(g, {32, 5, 5, 8}, {32, 201}, "FLOAT32"); }),
               "Check failed: get_vec_mul(fmap_i_) == get_vec_mul(fmap_o_) , 6400 != 6432");
  EXPECT_FATAL(build_kernel([&](KernelGraph& g) { return flatten(g, {2, 3}, {2, 3}, "FLOAT64"); }),
               "Check failed: input buffer->element_size() == 4 , 8 != 4");
}

TEST(Squeeze, CopiesTheOutputCount) {
  struct Case {
    std::vector<int> in;
    std::vector<int> axis;
    std::vector<int> out;
  };
  // An empty axis list drops every dim of 1, so {1, 3, 1, 5} becomes {3, 5} with 15 elements.
  // Naming axis 0 drops just that one, and the remaining 0 leaves nothing to copy.
  const Case cases[] = {
      {{1, 3, 1, 5}, {}, {3, 5}},
      {{1, 0, 3}, {0}, {0, 3}},
  };
  for (const Case& c : cases) {
    KernelGraph g;
    // Through a producer of that exact shape (graph inputs have dims above 0).
    tarq::Op* x = g.op("identity", "x").input(g.data("d", {1})).output_shape(c.in).build();
    OpBuilder b = g.op("squeeze", "y");
    b.input(x).output_type("FLOAT32");
    // The attribute is left unset for an empty list, so this case covers an op without "axis".
    if (!c.axis.empty()) b.attr("axis", c.axis);
    tarq::Op* y = b.build();
    EXPECT_EQ(y->get_output_tensor()->get_shape(), c.out);
    auto* kernel = kernel_as<Squeeze<float>>(y);
    ASSERT_NE(kernel, nullptr);
    const int n = static_cast<int>(buffer(x)->data_num());
    EXPECT_EQ(kernel->count(), n);
    std::vector<float> in = ramp<float>(n, 1.5f);
    // The guard is needed for the case of zero elements, where `in` is empty. The negated NaN
    // checks that its sign bit survives the copy too.
    if (n > 2) in[2] = -kNaNf;
    set_words(x, in);
    run_op(y);
    EXPECT_TRUE(same_bits(words<float>(y), in));
  }
}

TEST(Squeeze, ScalarOutputIsRefused) {
  // The squeeze of a scalar has one element to copy, but the buffers of this runtime hold
  // none for a tensor without dims: refused rather than written past the buffer.
  KernelGraph g;
  tarq::Op* x = g.data("x", {1, 1});
  tarq::Op* y = g.op("squeeze", "y").input(x).build();
  ASSERT_TRUE(y->get_output_tensor()->get_shape().empty());
  ASSERT_EQ(buffer(y)->data_num(), 0u);
  EXPECT_FATAL(make_kernel(y), "Check failed: output->data_num() >= 1 , 0 < 1");
}

TEST(Squeeze, Refusals) {
  // No producer under "input": the kernel is built straight on an op of a type of its own.
  EXPECT_FATAL(
      {
        KernelGraph g;
        tarq::Op* op = g.op("squeeze-probe", "y").attr("shape", std::vector<int>{3}).attr("data_type", "FLOAT32").build();
        Squeeze<float> kernel(g.root(), op, {}, buffer(op));
      },
      "Check failed: tarq_tensor_i != nullptr ");
  // Squeezing {1, 3} leaves 3 elements, and the forced output of 4 must be refused because the
  // kernel copies by the output count.
  EXPECT_FATAL(build_kernel([](KernelGraph& g) {
                 return g.op("squeeze", "y").input(g.data("x", {1, 3})).output_shape({4}).build();
               }),
               "Check failed: fmap_i_.num() == fmap_o_.num() , 3 != 4");
  // The FLOAT64 output selects the instance with 8-byte elements while the input's are 4 bytes
  // wide.
  EXPECT_FATAL(build_kernel([](KernelGraph& g) {
                 return g.op("squeeze", "y").input(g.data("x", {1, 3})).output_type("FLOAT64").build();
               }),
               "Check failed: input buffer->element_size() == 8 , 4 != 8");
}

// The output type selects the instance: float for FLOAT32 and BFLOAT16, double for FLOAT64, int
// for INT32 and INT8. The input stays FLOAT32 throughout, as only its dims matter.
TEST(Shape, WritesTheInputDims) {
  const char* types[] = {"INT32", "INT8", "FLOAT32", "BFLOAT16", "FLOAT64"};
  for (const char* type : types) {
    SCOPED_TRACE(type);
    KernelGraph g;
    tarq::Op* x = g.data("x", {1, 224, 224, 3}, "FLOAT32");
    tarq::Op* y = g.op("shape", "y").input(x).output_type(type).build();
    ASSERT_EQ(y->get_output_tensor()->get_shape(), std::vector<int>{4});
    CPUOPBase* kernel = make_kernel(y);
    const std::string t = type;
    if (t == "FLOAT32" || t == "BFLOAT16") {
      ASSERT_NE(dynamic_cast<Shape<float>*>(kernel), nullptr);
      run_op(y);
      EXPECT_TRUE(same_bits(words<float>(y), {1.0f, 224.0f, 224.0f, 3.0f}));
    } else if (t == "FLOAT64") {
      ASSERT_NE(dynamic_cast<Shape<double>*>(kernel), nullptr);
      run_op(y);
      EXPECT_TRUE(same_bits(words<double>(y), {1.0, 224.0, 224.0, 3.0}));
    } else {
      ASSERT_NE(dynamic_cast<Shape<int>*>(kernel), nullptr);
      run_op(y);
      // This branch also serves INT8, where 224 would not fit a signed byte; it survives because
      // the output holds int words.
      EXPECT_EQ(words<int>(y), (std::vector<int>{1, 224, 224, 3}));
    }
    visit(kernel, 11);
  }
}

// With no input dims the output is {0}: still one dim, as the kernel requires, but with no element
// to write. Both the run and the visit must accept that.
TEST(Shape, ScalarInputWritesNothing) {
  KernelGraph g;
  // A producer whose output has no dims (graph inputs always have some).
  tarq::Op* x = g.op("identity", "x").input(g.data("d", {1})).output_shape({}).build();
  tarq::Op* y = g.op("shape", "y").input(x).output_type("INT32").build();
  ASSERT_EQ(y->get_output_tensor()->get_shape(), std::vector<int>{0});
  run_op(y);
  visit(make_kernel(y), 11);
}

// `out` overrides the output shape, so it can contradict the input's rank.
TEST(Shape, Refusals) {
  auto shape = [](KernelGraph& g, const std::vector<int>& in, const std::vector<int>& out) {
    return g.op("shape", "y").input(g.data("x", in)).output_type("INT32").output_shape(out).build();
  };
  // {5} is the right output for an input of five dims, so the limit of 4 input dims is what
  // refuses it.
  EXPECT_FATAL(build_kernel([&](KernelGraph& g) { return shape(g, {1, 1, 1, 2, 3}, {5}); }),
               "Check failed: tarq_tensor_i_dims.size() <= 4 , 5 > max_dim");
  EXPECT_FATAL(build_kernel([&](KernelGraph& g) { return shape(g, {2, 3}, {2, 1}); }),
               "Check failed: tarq_tensor_o_dims.size() <= 1 , 2 != max_dim");
  // An output without dims passes the upper limit of one dim, so a separate check for exactly one
  // has to catch it.
  EXPECT_FATAL(build_kernel([&](KernelGraph& g) { return shape(g, {2, 3}, {}); }),
               "Check failed: fmap_o_.size() == 1 , 0 != 1");
  // The single output dim must equal the input's rank; here there are 4 dims to write and room
  // declared for 5.
  EXPECT_FATAL(build_kernel([&](KernelGraph& g) { return shape(g, {1, 2, 3, 4}, {5}); }),
               "Check failed: (int)fmap_i_.size() == fmap_o_[0] , 4 != 5");
}
