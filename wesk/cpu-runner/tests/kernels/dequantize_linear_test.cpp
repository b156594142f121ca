// "dequantize-linear": y = (x - zero_point) * scale.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel_harness.h"
#include "op/dequantize_linear.h"

using namespace kernel_test;
using namespace kernel_test::limits;
using wesk::cpu::DequantizeLinear_impl;

namespace {

// By default, three INT8 words with zero point -128 and scale 0.5, which maps the type's whole
// range onto 0 to 127.5. An empty out_shape leaves the output shape to the graph.
struct DqSetup {
  std::vector<int> shape = {3};
  std::string in_type = "INT8";
  std::string out_type = "FLOAT32";
  std::vector<float> scale = {0.5f};
  std::vector<int> zero_point = {-128};
  std::vector<int> out_shape;
};

// Builds the op with its scale and zero point as attributes, and adds them as inputs too where an
// op is passed. The attributes are set in either case, so a test can show which of the two the
// kernel follows.
tarq::Op* dq_op(KernelGraph& g, const DqSetup& s, tarq::Op* scale_in = nullptr, tarq::Op* zp_in = nullptr) {
  tarq::Op* x = g.data("x", s.shape, s.in_type);
  OpBuilder b = g.op("dequantize-linear", "y");
  b.input(x).attr("scale", s.scale).attr("zero_point", s.zero_point).attr("axis", 1).attr("data_type", s.out_type)
      .force_output_type(s.out_type);
  if (scale_in) b.input("scale", scale_in);
  if (zp_in) b.input("zero_point", zp_in);
  // Set only to force an output shape that disagrees with the input's.
  if (!s.out_shape.empty()) b.output_shape(s.out_shape);
  return b.build();
}

tarq::Op* input_of(tarq::Op* op) { return op->get_input_ops("input")[0]; }

// The plain formula, one product in float.
std::vector<float> reference(const std::vector<int>& x, int zp, float scale) {
  std::vector<float> y;
  // The subtraction is done in int and its result, at most a few hundred for the INT8 words used
  // here, converts to float exactly. That leaves one rounding step at most, which lets the tests
  // compare bits.
  for (int v : x) y.push_back(static_cast<float>(v - zp) * scale);
  return y;
}

}  // namespace

TEST(DequantizeLinear, FromAttributes) {
  KernelGraph g;
  tarq::Op* y = dq_op(g, DqSetup{});
  ASSERT_NE(kernel_as<DequantizeLinear_impl>(y), nullptr);
  set_words<int>(input_of(y), {-128, 0, 127});
  run_op(y);
  // With zero point -128 the differences are 0, 128 and 255, each then halved by the scale.
  EXPECT_TRUE(same_bits(words<float>(y), {0.0f, 64.0f, 127.5f}));
}

TEST(DequantizeLinear, ScaleAndZeroPointInputsByTheirOwnTypes) {
  const std::vector<int> in = {4, -8, 127, -128};
  {
    // No "zero_point" input: 0, whatever the attribute holds.
    KernelGraph g;
    DqSetup s;
    s.shape = {4};
    // An attribute that must not be used: with it the first word would become (4 - 5) * 0.25 =
    // -0.25 instead of 1.
    s.zero_point = {5};
    tarq::Op* sc = g.constant<float>("sc", {1}, "FLOAT32", {0.25f});
    tarq::Op* y = dq_op(g, s, sc);
    set_words<int>(input_of(y), in);
    run_op(y);
    EXPECT_TRUE(same_bits(words<float>(y), reference(in, 0, 0.25f)));
    // The kernel's own list is empty too, so the attribute's 5 was not taken over and cancelled
    // out later.
    EXPECT_TRUE(kernel_as<DequantizeLinear_impl>(y)->zero_point().empty());
  }
  {
    // A FLOAT64 scale and an INT32 zero point, each read as its own words.
    KernelGraph g;
    DqSetup s;
    s.shape = {4};
    // 0.125 is a power of two, so it is the same value in double and in float and the reference
    // can use 0.125f.
    tarq::Op* sc = g.constant<double>("sc", {1}, "FLOAT64", {0.125});
    tarq::Op* zp = g.constant<std::int32_t>("zp", {1}, "INT32", {3});
    tarq::Op* y = dq_op(g, s, sc, zp);
    set_words<int>(input_of(y), in);
    run_op(y);
    EXPECT_TRUE(same_bits(words<float>(y), reference(in, 3, 0.125f)));
  }
  {
    // An INT8 scale and a FLOAT32 zero point; a BFLOAT16 output.
    KernelGraph g;
    DqSetup s;
    s.shape = {4};
    s.out_type = "BFLOAT16";
    tarq::Op* sc = g.constant<std::int8_t>("sc", {1}, "INT8", {2});
    tarq::Op* zp = g.constant<float>("zp", {1}, "FLOAT32", {-2.0f});
    tarq::Op* y = dq_op(g, s, sc, zp);
    // With scale 2 and zero point -2 the word -8 becomes (-8 + 2) * 2 = -12. The BFLOAT16 output
    // is read back as float words.
    set_words<int>(input_of(y), in);
    run_op(y);
    EXPECT_TRUE(same_bits(words<float>(y), reference(in, -2, 2.0f)));
  }
}

TEST(DequantizeLinear, NoDimsWritesNothing) {
  KernelGraph g;
  // A producer whose output has no dims (graph inputs always have some).
  tarq::Op* x = g.op("identity", "x").input(g.data("d", {1}, "INT8")).output_shape({}).build();
  tarq::Op* y = g.op("dequantize-linear", "y")
                    .input(x)
                    .attr("scale", std::vector<float>{0.5f})
                    .attr("zero_point", std::vector<int>{0})
                    .attr("axis", 1)
                    .attr("data_type", "FLOAT32")
                    .output_type("FLOAT32")
                    .build();
  // An empty shape counts as 0 elements here, not as a scalar of one. The run below only has to
  // finish, as there is no output to compare.
  EXPECT_EQ(kernel_as<DequantizeLinear_impl>(y)->data_num(), 0);
  run_op(y);
}

TEST(DequantizeLinear, Refusals) {
  // Attributes the graph's definition always fills: the kernel is built straight on an op
  // of a type of its own.
  auto without = [](const char* attr) {
    // Gives back a function that builds the op with the named attribute left out and the other two
    // present, so each call reaches the check of just that attribute. The name is captured as a
    // pointer, which is enough for string literals.
    return [attr] {
      KernelGraph g;
      OpBuilder b = g.op("dequantize-probe", "y");
      b.input(g.data("x", {3}, "INT8")).attr("shape", std::vector<int>{3}).attr("data_type", "FLOAT32");
      if (std::string(attr) != "scale") b.attr("scale", std::vector<float>{0.5f});
      if (std::string(attr) != "zero_point") b.attr("zero_point", std::vector<int>{0});
      if (std::string(attr) != "axis") b.attr("axis", 1);
      tarq::Op* y = b.build();
      // The empty input map means that no scale or zero point arrives as an input, so the kernel
      // has to look for the attributes.
      DequantizeLinear_impl kernel(g.root(), y, {}, buffer(y));
    };
  };
  EXPECT_FATAL(without("axis")(), "Check failed: tarq_op_->has_attr(\"axis\") attr `axis` is required");
  EXPECT_FATAL(without("scale")(), "Check failed: tarq_op_->has_attr(\"scale\") attr `scale` is required");
  EXPECT_FATAL(without("zero_point")(),
               "Check failed: tarq_op_->has_attr(\"zero_point\") attr `zero_point` is required");
  struct Case {
    const char* name;
    DqSetup setup;
    const char* text;
  };
  // Starts from the default setup and applies one change, so each row below differs from a working
  // op only in what it names.
  auto setup = [](auto change) {
    DqSetup s;
    change(s);
    return s;
  };
  const Case cases[] = {
      {"two scales", setup([](DqSetup& s) {
         // Both lists get two entries, so their sizes agree and the refusal comes from the demand
         // for exactly one.
         s.scale = {0.1f, 0.2f};
         s.zero_point = {0, 0};
       }),
       "Check failed: zero_point.size() == scale.size() && zero_point.size() == 1 zero_point's shape must match scale"},
      {"float input", setup([](DqSetup& s) { s.in_type = "FLOAT32"; }),
       "Check failed: DequantizeLinear<int,float> takes an integer input and a FLOAT32 or BFLOAT16 output , input is "
       "FLOAT32, output is FLOAT32"},
      {"double output", setup([](DqSetup& s) { s.out_type = "FLOAT64"; }),
       "Check failed: DequantizeLinear<int,float> takes an integer input and a FLOAT32 or BFLOAT16 output , input is "
       "INT8, output is FLOAT64"},
      {"integer output", setup([](DqSetup& s) { s.out_type = "INT16"; }),
       "Check failed: DequantizeLinear<int,float> takes an integer input and a FLOAT32 or BFLOAT16 output , input is "
       "INT8, output is INT16"},
      {"longer output", setup([](DqSetup& s) { s.out_shape = {4}; }),
       "Check failed: fmap_i_.num() == fmap_o_.num() , 3 != 4"},
      {"seven dims", setup([](DqSetup& s) { s.shape = {1, 1, 1, 1, 1, 1, 3}; }),
       "Check failed: tarq_tensor_i_dims.size() <= 6 , 7 > max_dim"},
  };
  for (const Case& c : cases) {
    // Adds the case's name to a failure, since all rows fail at the same source line.
    SCOPED_TRACE(c.name);
    EXPECT_FATAL(
        {
          KernelGraph g;
          make_kernel(dq_op(g, c.setup));
        },
        c.text);
  }
  // A scale input of shape {0} has a buffer without elements, and is refused before a first
  // element could be read from it.
  EXPECT_FATAL(
      {
        KernelGraph g;
        tarq::Op* sc = g.op("identity", "sc").input(g.data("d", {1})).output_shape({0}).build();
        make_kernel(dq_op(g, DqSetup{}, sc));
      },
      "Check failed: scale buffer->data_num() >= 1 , 0 < 1");
  // The scale input is a usable one here, so the empty zero point is what stops the construction.
  EXPECT_FATAL(
      {
        KernelGraph g;
        tarq::Op* sc = g.constant<float>("sc", {1}, "FLOAT32", {1.0f});
        tarq::Op* zp = g.op("identity", "zp").input(g.data("d", {1}, "INT32")).output_shape({0}).build();
        make_kernel(dq_op(g, DqSetup{}, sc, zp));
      },
      "Check failed: zero_point buffer->data_num() >= 1 , 0 < 1");
}
