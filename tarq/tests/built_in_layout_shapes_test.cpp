// Ops of the built-in types from "quantize-linear" on, created in graphs from their
// definitions: worked shape examples, output data types and attributes, the folding of
// small integer tensors ("shape_info") and the fatal checks.
#include <gtest/gtest.h>

#include <any>
#include <set>
#include <string>
#include <vector>

#include "op_builder.h"
#include "tarq/op/built_in_ops.h"
#include "tarq/op/shape_inference.h"
#include "test_util.h"

namespace {

using namespace std::string_literals;
using tarq::Op;
using tarq_test::AttrList;
using tarq_test::DeathCase;
using tarq_test::op_text;
using tarq_test::ShapeCase;
using tarq_test::Builder;
using tarq_test::escape_regex;
using tarq_test::In;
using tarq_test::out_shape;
using VecInt = std::vector<int>;
using VecFloat = std::vector<float>;


// Both attributes are given even when keep is false, because the reductions declare keep_dims as
// required and an op without it is fatal.
AttrList reduce(const VecInt& axis, bool keep) { return {{"axis", axis}, {"keep_dims", keep}}; }
// The three sizes differ, so a result that drops or swaps the wrong dimension can't match by
// accident. The element count is 24, which a reshape target has to reach.
const std::vector<In> k234 = {{"input", {2, 3, 4}}};
// Read as NHWC: height 10, width 20 and 3 channels. With unequal height and width, a scale applied
// to the wrong one gives a different shape.
const std::vector<In> kMaps = {{"input", {1, 10, 20, 3}}};
// Builds the five inputs of a batch norm op. The four parameter tensors are one-dimensional with c
// entries, and c must equal the size of the input dimension that the op treats as channels: 16 for
// the last dimension of {1, 4, 4, 16}, 4 for dimension 1.
std::vector<In> batchnorm_inputs(const VecInt& in, int c) {
  return {{"input", in}, {"gamma", {c}}, {"beta", {c}}, {"moving_mean", {c}}, {"moving_var", {c}}};
}

// Each row holds a label for failure messages, the op type, its input tensors, its attributes and
// the expected output shape. The coverage test below reads the same table, so a row serves both as
// a worked example and as proof that its type is tested. Inputs without a type name rely on the
// default of In.
const std::vector<ShapeCase>& shape_cases() {
  // Static, so the returned reference stays valid and the table is built once, on first use. For
  // {2, 3, 4}, reducing axis 1 gives {2, 4}, or {2, 1, 4} with keep_dims. Negative axes count from
  // the end, a repeated axis counts once and an empty list reduces nothing. Reducing all axes
  // without keep_dims gives {1}, not an empty shape. In a reshape target, 0 copies the input
  // dimension at that position and -1 takes what is left: {-1, 0, 2} becomes {4, 3, 2}, since 24 /
  // (3 * 2) = 4.
  static const std::vector<ShapeCase> cases = {
      {"quantize", "quantize-linear", {{"input", {2, 3}}}, {{"data_type", "INT8"s}}, {2, 3}},
      {"dequantize", "dequantize-linear", {{"input", {2, 3}, "INT8"}}, {{"data_type", "FLOAT32"s}}, {2, 3}},

      {"reduce axis 1", "reduction_mean", k234, reduce({1}, false), {2, 4}},
      {"reduce axis 1 kept", "reduction_mean-fix", k234, reduce({1}, true), {2, 1, 4}},
      {"reduce -1 and 0", "reduction_l2", k234, reduce({-1, 0}, false), {3}},
      {"reduce all", "reduction_l2-fix", k234, reduce({0, 1, 2}, false), {1}},
      {"reduce all wrapped", "reduction_product", k234, reduce({2, -2, 0}, false), {1}},
      {"reduce all kept", "reduction_sum", k234, reduce({0, 1, 2}, true), {1, 1, 1}},
      {"reduce nothing", "reduction_sum-fix", k234, reduce({}, false), {2, 3, 4}},
      {"reduce nothing kept", "reduction_max", k234, reduce({}, true), {2, 3, 4}},
      {"reduce repeated", "reduction_max-fix", k234, reduce({1, 1}, false), {2, 4}},
      {"reduction_min", "reduction_min", k234, reduce({0}, false), {3, 4}},
      {"reduction_min-fix", "reduction_min-fix", k234, reduce({2}, true), {2, 3, 1}},
      {"qlinear mean", "qlinear-reduction-mean", {{"input", {2, 3, 4}, "INT8"}}, reduce({1}, false), {2, 4}},
      {"qlinear sum", "qlinear-reduction-sum", {{"input", {2, 3, 4}, "INT8"}}, reduce({1}, true), {2, 1, 4}},
      {"qlinear max", "qlinear-reduction-max", {{"input", {2, 3, 4}, "INT8"}}, reduce({-1}, false), {2, 3}},
      {"qlinear min", "qlinear-reduction-min", {{"input", {2, 3, 4}, "INT8"}}, reduce({0}, false), {3, 4}},
      {"qlinear prod", "qlinear-reduction-prod", {{"input", {2, 3, 4}, "INT8"}}, reduce({0, 1, 2}, false), {1}},
      {"qlinear l2", "qlinear-reduction-l2", {{"input", {2, 3, 4}, "INT8"}}, reduce({}, false), {2, 3, 4}},

      {"l2_normalize", "l2_normalize", k234, {}, {2, 3, 4}},
      {"l2_normalize-fix", "l2_normalize-fix", k234, {}, {2, 3, 4}},
      {"argmax keep", "argmax", k234, {{"axis", -1}}, {2, 3, 1}},
      {"argmax drop", "argmax", k234, {{"axis", -1}, {"keepdims", 0}}, {2, 3}},
      {"argmax-fix", "argmax-fix", k234, {{"axis", 0}}, {1, 3, 4}},
      {"argmax-fix keepdims 0", "argmax-fix", k234, {{"axis", 0}, {"keepdims", 0}}, {3, 4}},
      {"qlinear-argmax", "qlinear-argmax", k234, {{"axis", 2}}, {2, 3, 1}},
      {"argmin", "argmin", k234, {{"axis", 1}}, {2, 1, 4}},
      {"argmin ignores keepdims", "argmin-fix", k234, {{"axis", 1}, {"keepdims", 0}}, {2, 1, 4}},

      {"identity", "identity", {{"input", {4, 5}, "XINT8"}}, {}, {4, 5}},
      {"upload", "upload", {{"input", {4, 5}}}, {}, {4, 5}},
      {"download", "download", {{"input", {4, 5}, "XINT8"}}, {}, {4, 5}},
      {"placeholder", "placeholder", {{"input", {4, 5}}}, {}, {4, 5}},
      {"shape", "shape", k234, {}, {3}},
      {"reshape -1", "reshape", k234, {{"shape", VecInt{-1, 4}}}, {6, 4}},
      {"reshape 0", "reshape", k234, {{"shape", VecInt{0, 3, 4}}}, {2, 3, 4}},
      {"reshape 0 then -1", "reshape", k234, {{"shape", VecInt{0, -1}}}, {2, 12}},
      {"reshape -1 then 0", "reshape", k234, {{"shape", VecInt{-1, 0, 2}}}, {4, 3, 2}},
      {"reshape-fix", "reshape-fix", {{"input", {1, 4, 4, 2}, "XINT8"}}, {{"shape", VecInt{1, 32}}}, {1, 32}},
      {"squeeze ones", "squeeze", {{"input", {1, 3, 1, 2}}}, {}, {3, 2}},
      {"squeeze 0", "squeeze", {{"input", {1, 3, 1, 2}}}, {{"axis", VecInt{0}}}, {3, 1, 2}},
      {"squeeze 1", "squeeze", {{"input", {1, 3, 1, 2}}}, {{"axis", VecInt{1}}}, {1, 1, 2}},
      {"squeeze unsorted", "squeeze", {{"input", {1, 3, 1, 2}}}, {{"axis", VecInt{2, 0}}}, {3, 2}},
      {"transpose", "transpose", {{"input", {32, 2, 64, 4}}}, {{"order", VecInt{0, 3, 2, 1}}}, {32, 4, 64, 2}},
      {"transpose shorter", "transpose", {{"input", {32, 2, 64, 4}}}, {{"order", VecInt{1, 0}}}, {2, 32}},
      {"flatten", "flatten", {{"input", {32, 5, 5, 2, 4}}}, {{"start_axis", 1}, {"end_axis", -1}}, {32, 200}},
      {"flatten none", "flatten", {{"input", {32, 5, 5, 2, 4}}}, {{"start_axis", 0}, {"end_axis", 0}},
       {32, 5, 5, 2, 4}},
      {"flatten all", "flatten", {{"input", {32, 5, 5, 2, 4}}}, {{"start_axis", 0}, {"end_axis", 4}}, {6400}},

      {"resize scale", "resize", kMaps, {{"mode", "BILINEAR"s}, {"scale", VecFloat{2.0f, 1.5f}}}, {1, 15, 40, 3}},
      {"resize truncates", "resize", kMaps, {{"mode", "BILINEAR"s}, {"scale", VecFloat{0.33f, 0.33f}}}, {1, 3, 6, 3}},
      {"resize int scale", "resize-fix", {{"input", {1, 10, 20, 3}, "XINT8"}},
       {{"mode", "NEAREST"s}, {"scale", VecInt{2, 2}}}, {1, 20, 40, 3}},
      {"resize cubic any rank", "qlinear-resize", {{"input", {1, 10, 20}, "XINT8"}},
       {{"mode", "CUBIC"s}, {"scale", VecFloat{2.0f, 1.0f}}}, {1, 10, 40}},
      {"resize trilinear", "resize", {{"input", {1, 4, 6, 8, 3}}},
       {{"mode", "TRILINEAR"s}, {"scale", VecFloat{2.0f, 2.0f, 0.5f}}}, {1, 8, 12, 4, 3}},
      {"upsample-fix", "upsample-fix", {{"input", {1, 7, 9, 16}, "XINT8"}},
       {{"mode", "NEAREST"s}, {"scale", VecFloat{2.0f, 3.0f}}}, {1, 21, 18, 16}},
      {"downsample-fix", "downsample-fix", {{"input", {1, 7, 9, 16}, "XINT8"}},
       {{"mode", "NEAREST"s}, {"scale", VecFloat{2.0f, 2.0f}}}, {1, 4, 5, 16}},
      {"upsample", "upsample", {{"input", {1, 5, 5, 8}}}, {{"mode", "NEAREST"s}, {"scale", VecFloat{1.5f, 1.5f}}},
       {1, 7, 7, 8}},
      {"upsample int scale", "upsample", {{"input", {1, 5, 5, 8}}}, {{"mode", "NEAREST"s}, {"scale", VecInt{2, 2}}},
       {1, 10, 10, 8}},
      {"inner-product", "inner-product", {{"input", {2, 3, 4}}, {"weights", {5, 12}}}, {{"axis", 1}}, {2, 5}},

      {"concat", "concat", {{"input", {2, 3}}, {"input", {2, 5}}}, {{"axis", 1}}, {2, 8}},
      {"concat-fix", "concat-fix", {{"input", {2, 3}, "XINT8"}, {"input", {4, 3}, "XINT8"}}, {{"axis", 0}}, {6, 3}},
      {"reorg", "reorg", {{"input", {1, 8, 8, 4}}}, {{"scale", 2}, {"reverse", false}}, {1, 4, 4, 16}},
      {"reorg-fix", "reorg-fix", {{"input", {1, 4, 4, 16}}}, {{"scale", 2}, {"reverse", true}}, {1, 8, 8, 4}},
      {"pixel-shuffle up", "pixel-shuffle", {{"input", {1, 4, 4, 8}}}, {{"scale", 2}, {"upscale", true}}, {1, 8, 8, 2}},
      {"pixel-shuffle down", "pixel-shuffle-fix", {{"input", {1, 4, 6, 8}}}, {{"scale", 2}, {"upscale", false}},
       {1, 2, 3, 32}},

      {"einsum", "einsum", {{"input", {2, 3}}, {"input", {3, 4}}}, {{"equation", "ij,jk->ik"s}}, {2, 4}},
      {"einsum implicit", "einsum", {{"input", {2, 3}}, {"input", {3, 4}}}, {{"equation", "ij,jk"s}}, {2, 4}},
      {"einsum blanks", "einsum", {{"input", {2, 3}}, {"input", {3, 4}}}, {{"equation", " ij , jk -> ik "s}}, {2, 4}},
      {"einsum implicit upper first", "einsum", {{"input", {2, 3}}, {"input", {3, 5}}}, {{"equation", "bj,jA"s}},
       {5, 2}},
      {"einsum repeated output", "einsum", {{"input", {2, 3}}, {"input", {3, 4}}}, {{"equation", "ij,jk->kik"s}},
       {4, 2, 4}},
      {"softmax", "softmax", k234, {{"axis", 1}}, {2, 3, 4}},
      {"qlinear-softmax", "qlinear-softmax", {{"input", {2, 3}, "INT8"}}, {{"axis", 1}}, {2, 3}},
      {"log-softmax", "log-softmax", k234, {{"axis", 1}}, {2, 3, 4}},
      {"qlinear-log-softmax", "qlinear-log-softmax", {{"input", {2, 3}, "INT8"}}, {{"axis", 0}}, {2, 3}},
      {"hard-softmax", "hard-softmax", k234, {{"axis", 1}, {"type", "MAX"s}}, {2, 3, 4}},
      {"hard-softmax-fix", "hard-softmax-fix", k234, {{"axis", 1}, {"type", "MAX"s}}, {2, 3, 4}},
      {"qlinear-hard-softmax", "qlinear-hard-softmax", k234, {{"axis", 1}, {"type", "MAX"s}}, {2, 3, 4}},
      {"cast", "cast", {{"input", {4, 5}}}, {{"data_type", "INT32"s}}, {4, 5}},

      {"pad", "pad", {{"input", {1, 4, 4, 3}}}, {{"paddings", VecInt{0, 0, 1, 1, 2, 2, 0, 0}}, {"mode", "CONSTANT"s}},
       {1, 6, 8, 3}},
      {"pad-fix negative", "pad-fix", {{"input", {4, 6}, "XINT8"}}, {{"paddings", VecInt{-1, 0, 2, -3}}, {"mode", "REFLECT"s}},
       {3, 5}},
      {"qlinear-pad", "qlinear-pad", {{"input", {2}, "INT8"}}, {{"paddings", VecInt{1, 2}}, {"mode", "SYMMETRIC"s}},
       {5}},
      {"batchnorm", "batchnorm", batchnorm_inputs({1, 4, 4, 16}, 16), {{"axis", 3}, {"epsilon", 1e-5f}},
       {1, 4, 4, 16}},
      {"batchnorm axis 1", "batchnorm", batchnorm_inputs({1, 4, 4, 16}, 4), {{"axis", 1}, {"epsilon", 1e-5f}},
       {1, 4, 4, 16}},
      {"qlinear-batchnorm", "qlinear-batchnorm", batchnorm_inputs({1, 4, 4, 16}, 16), {{"epsilon", 1e-5f}},
       {1, 4, 4, 16}},
      {"instancenorm", "instancenorm", k234, {{"eps", 1e-5f}, {"affine", false}}, {2, 3, 4}},
      {"instancenorm-fix", "instancenorm-fix", k234, {{"eps", 1e-5f}, {"affine", true}}, {2, 3, 4}},
      {"qlinear-instancenorm", "qlinear-instancenorm", {{"input", {2, 3}, "INT8"}}, {{"eps", 1e-5f}, {"affine", true}},
       {2, 3}},
      {"groupnorm", "groupnorm", k234, {{"num_groups", 2}, {"num_channels", 4}, {"eps", 1e-5f}, {"affine", true}},
       {2, 3, 4}},
      {"qlinear-groupnorm", "qlinear-groupnorm", {{"input", {2, 3, 4}, "INT8"}},
       {{"num_groups", 2}, {"num_channels", 4}, {"eps", 1e-5f}, {"affine", false}}, {2, 3, 4}},
      {"qlinear-norm", "qlinear-norm", {{"input", {2, 3}, "INT8"}, {"weights", {3}, "INT8"}, {"psum", {2}, "INT32"}},
       {{"phase", 1}, {"norm_type", "instancenorm"s}, {"epsilon", 1e-5f}, {"output_shape", VecInt{2, 5}}}, {2, 5}},
  };
  // Rules visible in the later rows: paddings come as before and after pairs for each dimension,
  // and negative values crop, so {4, 6} with {-1, 0, 2, -3} becomes {3, 5}. An einsum without "->"
  // keeps the letters that occur once, sorted with upper case first: "bj,jA" on {2, 3} and {3, 5}
  // yields "Ab", so {5, 2}. Upward pixel shuffle with scale 2 turns 8 channels into 8 / 4 = 2 and
  // doubles height and width.
  return cases;
}

// The scales in these rows are given width first: {2.0, 1.5} on height 10 and width 20 gives
// height 15 and width 40. Fractions are handled per type. Resize and upsample cut them off, so 20
// * 0.33 = 6.6 becomes 6 and 5 * 1.5 = 7.5 becomes 7, while downsample-fix rounds up, so 7 / 2
// becomes 4 and 9 / 2 becomes 5.
TEST(LayoutShapes, WorkedExamples) {
  // EXPECT_EQ doesn't stop the loop, so one run reports each row that fails, and the label tells
  // which one it was.
  for (const ShapeCase& c : shape_cases()) EXPECT_EQ(out_shape(c.type, c.inputs, c.attrs), c.expected) << c.label;
}

// Types whose cases need input ops of their own (constants, shape_info) are covered by
// the tests below.
TEST(LayoutShapes, EveryTypeFromQuantizeLinearOnIsCovered) {
  // The three expand types have no table row because their target shape comes from a constant op;
  // ExpandTakesTheShapeOfItsConstant tests them. A type listed here without a test of its own
  // would count as covered all the same.
  const auto covered = tarq_test::covered_types(shape_cases(), {"expand", "expand-fix", "qlinear-expand"});
  // The table has no row for layernorm, so this name has to mark the end of the range without
  // being part of it.
  const auto types = tarq_test::built_in_types("quantize-linear", "layernorm");
  // Pins the size of the range: 69 types from the table and the three expand types. Adding a
  // built-in type inside the range needs a new row or test and a new count here; the loop below
  // then names a type that was forgotten.
  EXPECT_EQ(types.size(), 72u);
  for (const std::string& type : types) EXPECT_EQ(covered.count(type), 1u) << type;
}

TEST(LayoutShapes, ReshapeTargetFromInputOps) {
  Builder b;
  // The target comes from a constant op on the "shape" input instead of the attribute, and -1
  // works there too: 24 / 4 = 6.
  Op* from_const = b.add_ops("reshape", {{"input", {b.source({2, 3, 4})}}, {"shape", {b.ints({4, -1})}}}, {}, "a");
  EXPECT_EQ(from_const->get_output_tensor()->get_shape(), (VecInt{4, 6}));
  Op* info = b.source({3}, "INT32");
  // This source op has no constant data. Its values are known to inference just through the
  // attribute on its output tensor, which has to be set before the reshape is added, because
  // adding an op infers its shape. The 0 keeps dimension 0, which is 2, and -1 becomes 24 / (2 *
  // 2) = 6.
  info->get_output_tensor()->set_attr("shape_info", VecInt{0, -1, 2});
  Op* from_info = b.add_ops("reshape", {{"input", {b.source({2, 3, 4})}}, {"shape", {info}}}, {}, "b");
  EXPECT_EQ(from_info->get_output_tensor()->get_shape(), (VecInt{2, 6, 2}));
}

TEST(LayoutShapes, ExpandTakesTheShapeOfItsConstant) {
  for (const char* type : {"expand", "expand-fix", "qlinear-expand"}) {
    Builder b;
    // The shapes are broadcast from the right, so the constant is not simply the output shape: {3,
    // 1} is treated as {1, 3, 1} and meets {2, 1, 4}. Where one side is 1 the other size wins,
    // which gives {2, 3, 4}.
    Op* op = b.add_ops(type, {{"input", {b.source({3, 1})}}, {"shape", {b.ints({2, 1, 4})}}}, {});
    EXPECT_EQ(op->get_output_tensor()->get_shape(), (VecInt{2, 3, 4})) << type;
  }
}

TEST(LayoutShapes, ResizeFromSizeInputs) {
  // The size input may hold two values or a whole four-dimensional shape, and both forms must give
  // the same output.
  struct Case {
    VecInt size;
    VecInt expected;
  };
  // Two sizes are read as height, then width, the reverse of the order used for scales: {40, 80}
  // gives height 40 and width 80. Each case gets its own Builder and thus its own graph, since
  // add_ops is called here without an op name.
  for (const Case& c : {Case{{40, 80}, {1, 40, 80, 3}}, Case{{1, 40, 80, 3}, {1, 40, 80, 3}}}) {
    Builder b;
    Op* op = b.add_ops("resize", {{"input", {b.source({1, 10, 20, 3})}}, {"size", {b.ints(c.size)}}},
                       {{"mode", "NEAREST"s}});
    EXPECT_EQ(op->get_output_tensor()->get_shape(), c.expected);
  }
  // A size carried as "shape_info" works in any mode.
  Builder b;
  // Stands for a size that is computed in the graph: the tensor is declared with two INT32
  // entries, and the values travel beside it as an attribute.
  Op* info = b.source({2}, "INT32");
  info->get_output_tensor()->set_attr("shape_info", VecInt{40, 80});
  Op* op = b.add_ops("resize", {{"input", {b.source({1, 10, 20, 3})}}, {"size", {info}}}, {{"mode", "CUBIC"s}});
  EXPECT_EQ(op->get_output_tensor()->get_shape(), (VecInt{1, 40, 80, 3}));
}

TEST(LayoutShapes, OutputDataTypesAndAttributes) {
  Builder b;
  // The output type comes from the required data_type attribute, not from the FLOAT32 default of
  // the input.
  Op* q = b.add("quantize-linear", {{"input", {2, 3}}}, {{"data_type", "UINT8"s}}, "q");
  EXPECT_EQ(q->get_output_tensor()->get_data_type().to_string(), "UINT8");
  // The output carries the op's attributes, defaults included.
  EXPECT_EQ(q->get_output_tensor()->get_attr<std::string>("round_mode"), "KVU_ROUND");
  // Neither axis nor round_mode was passed above, so these values show that defaults are filled in
  // before the attributes are copied to the output tensor.
  EXPECT_EQ(q->get_output_tensor()->get_attr<int>("axis"), 1);
  EXPECT_EQ(q->get_attr<VecFloat>("scale"), VecFloat{1.0f});
  Op* dq = b.add("dequantize-linear", {{"input", {2, 3}, "INT8"}}, {{"data_type", "INT8"s}}, "dq");
  // The result is FLOAT32 although data_type asks for INT8, so the attribute does not decide the
  // output type of this op.
  EXPECT_EQ(dq->get_output_tensor()->get_data_type().to_string(), "FLOAT32");

  // argmax without "data_type" keeps the provisional output's type.
  Op* am = b.add("argmax", k234, {{"axis", 1}}, "am");
  EXPECT_EQ(am->get_output_tensor()->get_data_type().to_string(), "FLOAT32");
  // The default of 1 is why an argmax without keepdims leaves a dimension of size 1, as in the
  // "argmax keep" row.
  EXPECT_EQ(am->get_attr<int>("keepdims"), 1);
  Op* typed = b.add("argmax", k234, {{"axis", 1}, {"data_type", "INT32"s}}, "typed");
  // When data_type is given, it replaces the provisional type.
  EXPECT_EQ(typed->get_output_tensor()->get_data_type().to_string(), "INT32");

  Op* l2 = b.add("l2_normalize", k234, {}, "l2");
  // The epsilon is stored as a double. Reading it as float would throw, because typed reads don't
  // convert.
  EXPECT_EQ(l2->get_attr<double>("epsilon"), 1e-12);
  EXPECT_EQ(l2->get_attr<VecInt>("axis"), VecInt{});

  Op* src = b.source({4, 5});
  // The values are those of the {4, 5} tensor's own shape here, but inference doesn't check that
  // they belong together; the test just needs something to recognise behind the cast.
  src->get_output_tensor()->set_attr("shape_info", VecInt{4, 5});
  Op* cast = b.add_ops("cast", {{"input", {src}}}, {{"data_type", "INT32"s}}, "cast");
  EXPECT_EQ(cast->get_output_tensor()->get_data_type().to_string(), "INT32");
  // A cast must hand the known values on. If it dropped them, a chain such as shape, cast, reshape
  // would lose its target at the cast.
  EXPECT_EQ(cast->get_output_tensor()->get_attr<VecInt>("shape_info"), (VecInt{4, 5}));

  Op* s = b.add_ops("shape", {{"input", {b.source({2, 3, 4})}}}, {}, "s");
  // The output tensor has shape {3}, while shape_info holds its three values, the dimensions of
  // the input. This is where known values enter a graph, and the later ops fold them.
  EXPECT_EQ(s->get_output_tensor()->get_attr<VecInt>("shape_info"), (VecInt{2, 3, 4}));

  // reshape-fix starts its output without attributes; channel shuffle and remain keep theirs.
  Op* fixed = b.add("reshape-fix", {{"input", {1, 4, 4, 2}, "XINT8"}}, {{"shape", VecInt{1, 32}}}, "fixed");
  // The mark is set after the op was created, so the second inference run below is what has to
  // remove it. A maintainer can't rely on attributes put on this output surviving another
  // inference.
  fixed->get_output_tensor()->set_attr("mark", 1);
  fixed->shape_infer();
  EXPECT_FALSE(fixed->get_output_tensor()->has_attr("mark"));
}

// Folding means that an op whose input values are known through shape_info computes its result
// during shape inference and records it on its own output, for later ops to use.
TEST(LayoutShapes, ReductionsFoldShapeInfo) {
  struct Case {
    std::string type;
    VecInt values;
    VecInt expected;  // empty: nothing is recorded
  };
  // The negative rows catch a maximum or minimum that starts from 0 instead of from the first
  // value: the maximum of {-5, -2, -9} must be -2, not 0. The last two rows name types that infer
  // a shape but record no values, even though reduction_product does fold the same input to 24.
  const Case cases[] = {
      {"reduction_product", {2, 3, 4}, {24}},
      {"reduction_sum", {2, 3, 4}, {9}},
      {"reduction_sum-fix", {2, 3, 4}, {9}},
      {"qlinear-reduction-sum", {2, 3, 4}, {9}},
      {"reduction_max", {2, 3, 4}, {4}},
      {"reduction_max-fix", {-5, -2, -9}, {-2}},
      {"qlinear-reduction-max", {-5, -2, -9}, {-2}},
      {"reduction_min", {2, 3, 4}, {2}},
      {"reduction_min-fix", {-5, -2, -9}, {-9}},
      {"qlinear-reduction-min", {7, 3, 5}, {3}},
      {"qlinear-reduction-prod", {2, 3, 4}, {}},
      {"reduction_mean", {2, 3, 4}, {}},
  };
  for (const Case& c : cases) {
    Builder b;
    Op* x = b.source({3}, "INT32");
    // Has to come before add_ops, which infers the new op at once and would otherwise find no
    // values to fold.
    x->get_output_tensor()->set_attr("shape_info", c.values);
    Op* op = b.add_ops(c.type, {{"input", {x}}}, reduce({0}, false));
    // The folded result is still a tensor with one entry, shape {1}, which lets it serve as a
    // one-dimensional reshape target later.
    EXPECT_EQ(op->get_output_tensor()->get_shape(), VecInt{1}) << c.type;
    // An empty expectation asks for the attribute to be absent, not for an empty list. Reading it
    // with get_attr would abort the test, so has_attr is used.
    if (c.expected.empty()) {
      EXPECT_FALSE(op->get_output_tensor()->has_attr("shape_info")) << c.type;
    } else {
      EXPECT_EQ(op->get_output_tensor()->get_attr<VecInt>("shape_info"), c.expected) << c.type;
    }
  }
  // Without shape_info only the shape is inferred; axis {0, 1} of a 2-D input folds all values.
  Builder b;
  EXPECT_FALSE(b.add("reduction_sum", k234, reduce({1}, false), "plain")->get_output_tensor()->has_attr("shape_info"));
  Op* x = b.source({2, 3}, "INT32");
  // The values of a 2-D tensor are listed flat, six for the shape {2, 3}. Reducing over both axes
  // therefore multiplies the whole list: 1 * 2 * 3 * 4 * 5 * 6 = 720.
  x->get_output_tensor()->set_attr("shape_info", VecInt{1, 2, 3, 4, 5, 6});
  Op* all = b.add_ops("reduction_product", {{"input", {x}}}, reduce({0, 1}, false), "all");
  EXPECT_EQ(all->get_output_tensor()->get_shape(), VecInt{1});
  EXPECT_EQ(all->get_output_tensor()->get_attr<VecInt>("shape_info"), VecInt{720});
}

// The shape of a tensor, scaled by a constant and used as a reshape target.
TEST(LayoutShapes, ShapeMulReshapeChain) {
  Builder b;
  Op* x = b.source({2, 3, 4});
  // The first link: the op turns the dimensions of x into the known values {2, 3, 4}.
  Op* s = b.add_ops("shape", {{"input", {x}}}, {}, "s");
  // Both operands go under the one "input" name. One has its values in shape_info and the other in
  // a constant op, and the mul must combine the two kinds: {2, 3, 4} times {1, 2, 1} is {2, 6, 4}.
  Op* m = b.add_ops("mul", {{"input", {s, b.ints({1, 2, 1})}}}, {}, "m");
  EXPECT_EQ(m->get_output_tensor()->get_attr<VecInt>("shape_info"), (VecInt{2, 6, 4}));
  // The folded values are folded again: 2 * 6 * 4 = 48, the element count of the reshape below.
  Op* total = b.add_ops("reduction_product", {{"input", {m}}}, reduce({0}, false), "total");
  EXPECT_EQ(total->get_output_tensor()->get_attr<VecInt>("shape_info"), VecInt{48});
  // The source has 48 elements, not the 24 of x, because the mul doubled one dimension and a
  // reshape must keep the element count.
  Op* r = b.add_ops("reshape", {{"input", {b.source({48})}}, {"shape", {m}}}, {}, "r");
  EXPECT_EQ(r->get_output_tensor()->get_shape(), (VecInt{2, 6, 4}));
  // Uses the single folded value as a target, which flattens r back to {48}.
  Op* flat = b.add_ops("reshape", {{"input", {r}}, {"shape", {total}}}, {}, "flat");
  EXPECT_EQ(flat->get_output_tensor()->get_shape(), VecInt{48});
  // Infers the whole graph a second time. The results must be the same as after the first pass; a
  // mul that worked on its own earlier output would now give {2, 12, 4}, and the reshape would no
  // longer fit its input.
  b.graph()->infer_shape();
  EXPECT_EQ(r->get_output_tensor()->get_shape(), (VecInt{2, 6, 4}));
  EXPECT_EQ(m->get_output_tensor()->get_attr<VecInt>("shape_info"), (VecInt{2, 6, 4}));
}

TEST(LayoutShapes, EinsumOutputShapeDirectly) {
  VecInt a = {2, 3};
  VecInt b = {3, 4};
  VecInt same = {2, 3};
  // Called directly, the helper returns an empty shape when no letter occurs just once: in "ab,ab"
  // both are summed away. An op in a graph can't be given an explicitly empty output, as the
  // "einsum empty output" row shows.
  EXPECT_EQ(tarq::einsum_output_shape(a, same, "ab,ab"), VecInt{});
  // The output follows the order of the letters after the arrow: k is 4 and i is 2.
  EXPECT_EQ(tarq::einsum_output_shape(a, b, "ij,jk->ki"), (VecInt{4, 2}));
  // The helper must leave the shapes passed to it unchanged.
  EXPECT_EQ(a, (VecInt{2, 3}));
}

TEST(LayoutShapes, FlattenDims) {
  // Both ends are inclusive: dimensions 1 and 2 merge into 3 * 4 = 12, and the others stay where
  // they are.
  EXPECT_EQ(tarq::flatten_dims({2, 3, 4, 5}, 1, 2), (VecInt{2, 12, 5}));
  EXPECT_EQ(tarq::flatten_dims({2, 3, 4, 5}, 1, 3), (VecInt{2, 60}));
  // A start behind the end merges nothing and is no error here, while the flatten op treats the
  // same order as fatal.
  EXPECT_EQ(tarq::flatten_dims({2, 3, 4, 5}, 3, 1), (VecInt{2, 3, 4, 5}));
}

// ---- Fatal checks ----


const std::vector<In> kTwo = {{"input", {2, 3}}, {"input", {3, 4}}};
// Shared by the rows for three operands, an empty output and an ellipsis, which are all refused
// with one message. The text is compared character by character, so its spelling must follow the
// runtime's message.
const char* const kTwoOperands = "Current ensium op only supports case with 2 oprands.";

// Each row is an op that must abort while it is created, with the text expected in its error
// output. Part of the message is enough, since EXPECT_DEATH searches for the pattern anywhere in
// the output. Many texts quote the checked condition itself, so renaming a variable inside such a
// check in the library breaks the row here.
std::vector<DeathCase> death_cases() {
  // How some rows reach their check: start_axis -6 on five dimensions wraps to -6 + 5 = -1, still
  // below zero. Scale 3 needs channels divisible by 9, and 8 is not. With scale 4 the height 4
  // passes and the width 6 fails. Six paddings are too few for four dimensions, which need eight.
  // The reshape-fix row shows that its attribute form doesn't resolve -1 as plain reshape does, so
  // {1, -1} fails the count check against 32 elements.
  return {
      {"einsum three operands", "einsum", kTwo, {{"equation", "ij,jk,kl->il"s}}, kTwoOperands},
      {"einsum empty output", "einsum", kTwo, {{"equation", "ij,jk->"s}}, kTwoOperands},
      {"einsum ellipsis", "einsum", kTwo, {{"equation", "...ij,jk->ik"s}}, kTwoOperands},
      {"einsum rank", "einsum", {{"input", {2, 3, 1}}, {"input", {3, 4}}}, {{"equation", "ij,jk->ik"s}},
       "Oprands' dimension missmatch that defined in equation."},
      {"einsum unknown letter", "einsum", kTwo, {{"equation", "ij,jk->iz"s}},
       "Check failed: size.count(c) > 0 einsum output letter 'z' of \"ij,jk->iz\" is in neither operand."},
      {"einsum shared size", "einsum", {{"input", {2, 3}}, {"input", {4, 5}}}, {{"equation", "ij,jk->ik"s}},
       "Check failed: !in_a || known->second == b[i] einsum letter 'j' of \"ij,jk->ik\" has size 3 in the first "
       "operand and 4 in the second."},
      {"einsum one input", "einsum", {{"input", {2, 3}}}, {{"equation", "ij,jk->ik"s}},
       "Check failed: ins.size() >= 2 " + op_text("einsum") + " needs two input tensors, but has 1."},
      {"reshape count", "reshape", k234, {{"shape", VecInt{5, 5}}},
       "Check failed: in->get_element_num() == r_size " + op_text("reshape") +
           "'s input elements number is 24, but the output elements number is 25. Input shape is {2, 3, 4}, and the "
           "output shape is {5, 5}. "},
      {"reshape 0 past rank", "reshape", {{"input", {24}}}, {{"shape", VecInt{1, 0}}},
       "Check failed: i < in_shape.size() " + op_text("reshape") +
           "'s target {1, 0} keeps dimension 1 of the input {24}, which it does not have."},
      {"reshape-fix count", "reshape-fix", {{"input", {1, 4, 4, 2}, "XINT8"}}, {{"shape", VecInt{1, -1}}},
       "Check failed: input_element_num == output_element_num " + op_text("reshape-fix") +
           "'s input and output size is unmatch. The input size is {1, 4, 4, 2} and the output size is {1, -1}"},
      {"squeeze range", "squeeze", {{"input", {1, 3, 1, 2}}}, {{"axis", VecInt{4}}},
       "Check failed: axis[i] >= 0 && axis[i] < rank " + op_text("squeeze") + " squeezes position 4 of {1, 3, 1, 2}."},
      {"squeeze negative", "squeeze", {{"input", {1, 3, 1, 2}}}, {{"axis", VecInt{-1}}},
       "Check failed: axis[i] >= 0 && axis[i] < rank "},
      {"squeeze twice", "squeeze", {{"input", {1, 3, 1, 2}}}, {{"axis", VecInt{0, 0}}},
       "Check failed: i == 0 || axis[i] != axis[i - 1] " + op_text("squeeze") + " squeezes position 0 twice."},
      {"pad length", "pad", {{"input", {1, 4, 4, 3}}}, {{"paddings", VecInt{0, 0, 1, 1, 2, 2}}, {"mode", "CONSTANT"s}},
       "Check failed: padding.size() == in->get_shape().size() * 2 "},
      {"reduction index", "reduction_mean", k234, reduce({3}, false),
       "Check failed: index >= -dim_size && index < dim_size ERROR: index < -data.dims() || index >= data.dims()"},
      {"reduction without keep_dims", "reduction_sum", k234, {{"axis", VecInt{0}}},
       "Attr keep_dims has type REQUIRED, but not set."},
      {"quantize without data_type", "quantize-linear", {{"input", {2}}}, {},
       "Attr data_type has type REQUIRED, but not set."},
      // The definition gives "scale" an empty default, so an op without it fails the count check.
      {"resize without scale", "resize", kMaps, {{"mode", "NEAREST"s}},
       "Check failed: scale.size() == 2 || scale.size() == 3 "},
      {"resize scale count", "resize", kMaps, {{"mode", "NEAREST"s}, {"scale", VecFloat{2.0f}}},
       "Check failed: scale.size() == 2 || scale.size() == 3 Scale should have two dimensions (scale_w, scale_h) or "
       "three dimensions (scale_w, scale_h, scale_d)."},
      {"resize scale sign", "resize", kMaps, {{"mode", "NEAREST"s}, {"scale", VecFloat{2.0f, 0.0f}}},
       "Check failed: std::all_of(scale.begin(), scale.end(), [](auto s) { return s > 0; }) Scale should be > 0."},
      {"resize two scales trilinear", "resize", kMaps, {{"mode", "TRILINEAR"s}, {"scale", VecFloat{2.0f, 2.0f}}},
       "Check failed: mode == \"NEAREST\" || mode == \"BILINEAR\" || mode == \"CUBIC\" the number of the attribute "
       "scale of resize operation is 2, the mode of resize is TRILINEAR. We support the number of scale to be 2 for "
       "NEAREST and BILINEAR, 3 for TRILINEAR."},
      {"resize three scales bilinear", "resize", kMaps, {{"mode", "BILINEAR"s}, {"scale", VecFloat{2.0f, 2.0f, 2.0f}}},
       "Check failed: mode == \"TRILINEAR\" the number of the attribute scale of resize operation is 3"},
      {"resize rank for bilinear", "resize", {{"input", {1, 4, 6, 8, 3}}},
       {{"mode", "BILINEAR"s}, {"scale", VecFloat{2.0f, 2.0f}}},
       "Check failed: in_shape.size() == 4 We only support NEAREST and BILINEAR resize for 4-D feature maps."},
      {"resize rank for trilinear", "resize", kMaps, {{"mode", "TRILINEAR"s}, {"scale", VecFloat{2.0f, 2.0f, 2.0f}}},
       "Check failed: in_shape.size() == 5 We only support TRILINEAR resize for 5-D feature maps."},
      {"upsample rank", "upsample-fix", {{"input", {7, 9, 16}, "XINT8"}},
       {{"mode", "NEAREST"s}, {"scale", VecFloat{2.0f, 2.0f}}},
       "Check failed: input_shape.size() == 4 " + op_text("upsample-fix") +
           "'s input shape can only be 4 dimensions, but now, its input shape is {7, 9, 16}."},
      {"upsample without scale", "upsample", kMaps, {{"mode", "NEAREST"s}}, "Attr scale has type REQUIRED, but not set."},
      {"pixel-shuffle channels", "pixel-shuffle", {{"input", {1, 4, 4, 8}}}, {{"scale", 3}, {"upscale", true}},
       "Check failed: ic % scale_sq == 0 The number of input channels for pixel_shuffle layer must be multiples of "
       "the scale * scale."},
      {"pixel-shuffle width", "pixel-shuffle", {{"input", {1, 4, 6, 8}}}, {{"scale", 4}, {"upscale", false}},
       "Check failed: iw % scale == 0 The number of input width for pixel_shuffle layer must be multiples of the "
       "scale."},
      {"pixel-shuffle zero", "pixel-shuffle-fix", {{"input", {1, 4, 6, 8}}}, {{"scale", 0}, {"upscale", false}},
       "Check failed: stride > 0 " + op_text("pixel-shuffle-fix") + "'s scale is 0, but it should be greater than 0."},
      {"pixel-shuffle rank", "pixel-shuffle", {{"input", {4, 6, 8}}}, {{"scale", 2}, {"upscale", false}},
       "Check failed: in.size() >= 4 " + op_text("pixel-shuffle") +
           " needs NHWC feature maps, but its input is {4, 6, 8}."},
      {"pixel-shuffle without upscale", "pixel-shuffle", {{"input", {1, 4, 6, 8}}}, {{"scale", 2}},
       "Attr upscale has type REQUIRED, but not set."},
      {"batchnorm channels", "batchnorm",
       {{"input", {1, 4, 4, 16}}, {"gamma", {16}}, {"beta", {8}}, {"moving_mean", {16}}, {"moving_var", {16}}},
       {{"axis", 3}, {"epsilon", 1e-5f}},
       "Check failed: in_shape[axis] == gamma[0] && in_shape[axis] == beta[0] The number of input channels for bn "
       "must be equal with the number of beta and gamma."},
      {"batchnorm axis", "batchnorm", batchnorm_inputs({1, 4, 4, 16}, 16), {{"axis", -1}, {"epsilon", 1e-5f}},
       "Check failed: axis >= 0 && axis < static_cast<int>(in_shape.size()) " + op_text("batchnorm") +
           "'s axis -1 is not a dimension of its input {1, 4, 4, 16}."},
      {"qlinear-batchnorm channels", "qlinear-batchnorm",
       {{"input", {1, 4, 4, 16}}, {"gamma", {16}}, {"beta", {16}}, {"moving_mean", {16}}, {"moving_var", {4}}},
       {{"epsilon", 1e-5f}},
       "Check failed: channels == gamma[0] && channels == beta[0] && channels == moving_mean[0] && channels == "
       "moving_var[0] For qlinear-batchnorm, input last dimension must match gamma/beta/moving_mean/moving_var "
       "channel size."},
      {"argmax axis", "argmax", k234, {{"axis", 3}},
       "Check failed: axis >= -rank && axis < rank " + op_text("argmax") + "'s axis 3 is outside the input {2, 3, 4}."},
      {"argmin axis", "argmin", k234, {{"axis", -4}}, "Check failed: axis >= -rank && axis < rank "},
      {"flatten start", "flatten", {{"input", {32, 5, 5, 2, 4}}}, {{"start_axis", -6}, {"end_axis", -1}},
       "Check failed: start_dim >= 0 " + op_text("flatten") + "'s attribute \"start_dim\" is -1, less than zero."},
      {"flatten end", "flatten", {{"input", {32, 5, 5, 2, 4}}}, {{"start_axis", 0}, {"end_axis", 5}},
       "Check failed: end_dim < (std::int32_t)input_size.size() " + op_text("flatten") +
           "'s attribute \"end_dim\" is 5, larger than its input tensor's dimension number."},
      {"flatten order", "flatten", {{"input", {32, 5, 5, 2, 4}}}, {{"start_axis", 3}, {"end_axis", 1}},
       "Check failed: start_dim <= end_dim " + op_text("flatten") +
           "'s attribute \"start_dim\" is 3, but the attribute \"end_dim\" is 1, less than the \"start_dim\"."},
      {"transpose order", "transpose", {{"input", {2, 3}}}, {{"order", VecInt{0, 2}}},
       "Check failed: o >= 0 && o < static_cast<int>(in.size()) " + op_text("transpose") +
           "'s order {0, 2} names dimension 2 of {2, 3}."},
      {"concat-fix mismatch", "concat-fix", {{"input", {2, 3}, "XINT8"}, {"input", {4, 5}, "XINT8"}}, {{"axis", 0}},
       "Check failed: ins[0]->get_shape().at(d) == ins[i]->get_shape().at(d) Wrong axis!"},
  };
}

// Each statement runs in a child process, so the abort of one row doesn't keep the next from being
// tested.
TEST(LayoutShapesDeathTest, FatalChecks) {
  for (const DeathCase& c : death_cases()) {
    // The messages contain braces, brackets, parentheses and stars, which a regular expression
    // would read as operators; escaping makes them match literally.
    EXPECT_DEATH(out_shape(c.type, c.inputs, c.attrs), escape_regex(c.message)) << c.label;
  }
}

// These cases need input ops built by hand, with constants or shape_info, which the rows of the
// table above can't express.
TEST(LayoutShapesDeathTest, ShapeOpsAndFolding) {
  // A reshape whose shape op knows no values.
  EXPECT_DEATH(
      {
        Builder b;
        b.add_ops("reshape", {{"input", {b.source({2, 3})}}, {"shape", {b.source({2}, "INT32")}}}, {});
      },
      escape_regex("I don't know how to reshape the feature maps of op"));
  // Builds the same tensor with six known values as the passing case in ReductionsFoldShapeInfo
  // and varies just the axis list.
  auto fold = [](const VecInt& axis) {
    Builder b;
    Op* x = b.source({2, 3}, "INT32");
    x->get_output_tensor()->set_attr("shape_info", VecInt{1, 2, 3, 4, 5, 6});
    b.add_ops("reduction_product", {{"input", {x}}}, reduce(axis, false));
  };
  // The order of the axes matters once values are folded: {0, 1} gives 720, but {1, 0} is fatal,
  // although a plain shape inference accepts unsorted axes such as {-1, 0}.
  EXPECT_DEATH(fold({1, 0}), escape_regex("Check failed: dims.size() == 1 || dims[0] == 0 "));
  // An empty list is accepted when only the shape is inferred, as in the "reduce nothing" row;
  // with known values present it is fatal.
  EXPECT_DEATH(fold({}), escape_regex("Check failed: dims.size() == 1 || dims[0] == 0 "));
  // Resizes a {1, 10, 20, 3} input to a constant size, so that the calls below differ in the size
  // and mode alone.
  auto resize_by = [](const VecInt& size, const std::string& mode) {
    Builder b;
    b.add_ops("resize", {{"input", {b.source({1, 10, 20, 3})}}, {"size", {b.ints(size)}}}, {{"mode", mode}});
  };
  // Height and width are valid here, but the batch size would change from 1 to 2. A full
  // four-value size must repeat the batch and channel counts of the input.
  EXPECT_DEATH(resize_by({2, 40, 80, 3}, "NEAREST"),
               escape_regex("Check failed: out_shape[0] == size[0] && out_shape[3] == size[3] resize 4-d feature "
                            "maps could only implement along the diemnsion of the width and the height."));
  // A full size can't add a dimension: the input has three and the size names four. The mode is
  // CUBIC, which the "resize cubic any rank" row shows working on a 3-D input, so the rank
  // mismatch itself is what gets reported.
  EXPECT_DEATH(
      {
        Builder b;
        b.add_ops("resize", {{"input", {b.source({10, 20, 3})}}, {"size", {b.ints({1, 40, 80, 3})}}},
                  {{"mode", "CUBIC"s}});
      },
      escape_regex("Check failed: out.size() == size.size() " + op_text("resize") +
                   " resizes {10, 20, 3} to {1, 40, 80, 3}, which has another number of dimensions."));
  // Three values are read as a size for TRILINEAR, whatever the rank of the input, so NEAREST is
  // refused before the values themselves matter.
  EXPECT_DEATH(resize_by({40, 80, 2}, "NEAREST"),
               escape_regex("Check failed: mode == \"TRILINEAR\" the dimension number of the output feature maps of "
                            "resize operation is 3, the mode of resize is NEAREST. We support dimension number of "
                            "output feature maps to be 2 or 4 for NEAREST and BILINEAR, 3 or 5 for TRILINEAR."));
  // The helper never merges dimension 0, so a start of 0 is fatal. The flatten op is less strict:
  // its "flatten all" row starts at axis 0 and yields {6400}.
  EXPECT_DEATH(tarq::flatten_dims({2, 3, 4, 5}, 0, 2),
               escape_regex("Check failed: (start > 0) && (start < (std::int32_t)dims.size()) Flatten start idex error."));
  // The last valid end for four dimensions is 3; an end equal to the rank is already outside,
  // because the range is inclusive.
  EXPECT_DEATH(tarq::flatten_dims({2, 3, 4, 5}, 1, 4),
               escape_regex("Check failed: (end > 0) && (end < (std::int32_t)dims.size()) "));
}

}  // namespace
