// Ops of the built-in types from "layernorm" to "qlinear-l2_normalize", created in graphs
// from their definitions: worked shape examples, the folding of "shape_info" through
// slices and stacks, output names and types, and the fatal checks.
#include <gtest/gtest.h>

#include <any>
#include <cstring>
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
using tarq_test::Builder;
using tarq_test::DeathCase;
using tarq_test::escape_regex;
using tarq_test::In;
using tarq_test::op_text;
using tarq_test::out_shape;
using tarq_test::ShapeCase;
using VecInt = std::vector<int>;
using VecFloat = std::vector<float>;

// One NHWC feature map, 48 high, 64 wide and 32 channels deep, shared by the correlation and cost
// volume cases, so their expected shapes all start with {1, 48, 64}.
const std::vector<In> kMaps = {{"input", {1, 48, 64, 32}}};
// matmul has no default for either flag: leaving one out is fatal, as the "matmul without
// transpose_b" case shows. Cases that don't test transposing therefore still have to pass both.
const AttrList kNoTranspose = {{"transpose_a", false}, {"transpose_b", false}};
// Two operands in a fixed order. With the default `arg` both go to the repeated "input" argument;
// otherwise the second goes to a named one such as "weights", "indices" or "grid".
std::vector<In> two(const VecInt& a, const VecInt& b, const std::string& arg = "input") {
  return {{"input", a}, {arg, b}};
}
// Head counts for the attention cases. Heads divide the last dimension: a query {8, 512} with 8
// heads and a value {8, 256} with 4 both give 64 per head, which the rank 2 check requires to be
// equal. With 2 value heads, 256 / 2 = 128 no longer matches and the op is fatal. The output's
// last dimension is query heads times value head size: 8 * 64 = 512 at rank 2, and 8 * (32 / 8) =
// 32 in the rank 3 case.
AttrList heads(int q, int kv) { return {{"q_num_heads", q}, {"kv_num_heads", kv}, {"qk_scale", 0.125f}}; }
// Key and value share one shape, so no case here tells which of the two a dimension was taken
// from.
std::vector<In> attention(const VecInt& q, const VecInt& v) {
  return {{"input", q}, {"key_mat", v}, {"value_mat", v}};
}
// The expected {1, 2, N} has N = height * width * boxes * 4. Each min size gives a box, a max size
// one more, and each ratio one, or two with `flip` (the ratio and its inverse). Ratio 1 and ratios
// already present add nothing. For 19 x 19 cells with min 60, max 111 and ratio 2 flipped, there
// are 1 + 1 + 2 = 4 boxes, so N = 361 * 4 * 4 = 5776. Adding 0.5 to the ratios changes nothing,
// because flipping 2 already produced it.
AttrList priorbox(const VecFloat& min, const VecFloat& max, const VecFloat& ratios, bool flip) {
  // Only the sizes, ratios and `flip` vary between cases; the remaining attributes are held
  // constant so that a changed count can come only from the parameters. An empty `max` means no
  // max size box.
  return {{"min_sizes", min},       {"max_sizes", max},          {"aspect_ratio", ratios}, {"flip", flip},
          {"clip", false},          {"variance", VecFloat{0.1f}}, {"step", VecFloat{8.0f}}, {"offset", 0.5f}};
}
// The {1} in "shape" doesn't survive: inference replaces it with the real result. "data_type" must
// still be given, since leaving it out is fatal. With pad_size 4 the 2-D form inserts (2 * 4 +
// 1)^2 = 81 before the channels and the 1-D form 4 + 1 = 5; with pad_size 0 both insert 1. The s
// suffix makes the value a std::string, the type string attributes are read back as.
const AttrList kCorrelation = {{"pad_size", 4}, {"shape", VecInt{1}}, {"data_type", "FLOAT32"s}};
// The output gets maxdisp / 4 as its fourth dimension, rounded down, and twice the input's
// channels: 192 gives 48 and 64. The rounding shows at 6, which gives 1, and at 3, which gives a
// dimension of 0 that is accepted and not fatal.
AttrList cost_volume(int maxdisp) { return {{"maxdisp", maxdisp}, {"shape", VecInt{1}}, {"data_type", "FLOAT32"s}}; }

// Each row holds a label, an op type, its inputs, its attributes and the expected output shape.
// The table feeds both the shape test and the coverage test, so a new built-in type in the covered
// range needs a row here, or an entry in the coverage test's list of exceptions. Tiling rows work
// like this: {1, 8, 8, 4} with stride 2 becomes 8 / 2, 8 / 2 and 4 * 2 * 2 = 16, and in reverse 8
// * 2, 8 * 2 and 4 / 4 = 1.
const std::vector<ShapeCase>& shape_cases() {
  // Built on the first call, which happens inside a test, so namespace-scope constants such as
  // `kMaps` are already initialised when the rows copy them. For the topk rows, the axis dimension
  // becomes k and then the first dimension is doubled: {2, 10} with k = 3 gives {4, 3}, and on
  // axis 0 {5, 10} gives 3 * 2 = 6, so {6, 10}. The "qlinear-mac shape" row shows that an explicit
  // "shape" attribute wins over broadcasting the inputs.
  static const std::vector<ShapeCase> cases = {
      {"layernorm", "layernorm", two({2, 3, 4}, {4}, "weights"), {}, {2, 3, 4}},
      {"qlinear-layernorm", "qlinear-layernorm", {{"input", {2, 3}, "INT8"}, {"weights", {3}, "INT8"}}, {}, {2, 3}},
      {"layernorm-fix", "layernorm-fix", {{"input", {2, 3}, "XINT8"}, {"weights", {3}, "XINT8"}}, {}, {2, 3}},
      {"strided_slice", "strided_slice", {{"input", {10, 6}}},
       {{"begin", VecInt{1, 0}}, {"end", VecInt{9, 6}}, {"strides", VecInt{2, 3}}}, {4, 2}},
      {"strided_slice-fix", "strided_slice-fix", {{"input", {10}}},
       {{"begin", VecInt{0}}, {"end", VecInt{5}}, {"strides", VecInt{1}}}, {5}},
      {"priorbox", "priorbox", {{"input", {1, 19, 19, 512}}}, priorbox({60}, {111}, {2}, true), {1, 2, 5776}},
      {"priorbox two ratios", "priorbox", {{"input", {1, 19, 19, 512}}}, priorbox({60}, {111}, {2, 3}, true),
       {1, 2, 8664}},
      {"priorbox close ratio skipped", "priorbox", {{"input", {1, 19, 19, 512}}},
       priorbox({60}, {111}, {2, 0.5f}, true), {1, 2, 5776}},
      {"priorbox no flip", "priorbox", {{"input", {1, 19, 19, 512}}}, priorbox({60}, {}, {2, 2}, false),
       {1, 2, 2888}},
      {"priorbox ratio 1", "priorbox", {{"input", {1, 19, 19, 512}}}, priorbox({60}, {}, {1}, true), {1, 2, 1444}},
      {"priorbox batch ignored", "priorbox", {{"input", {4, 10, 10, 256}}}, priorbox({30, 60}, {}, {}, false),
       {1, 2, 800}},
      {"matmul", "matmul", {{"input", {2, 3}}, {"input", {3, 4}}}, kNoTranspose, {2, 4}},
      {"matmul batch", "matmul", {{"input", {5, 2, 3}}, {"input", {3, 4}}}, kNoTranspose, {5, 2, 4}},
      {"matmul broadcast", "matmul", {{"input", {1, 7, 2, 3}}, {"input", {6, 1, 3, 4}}}, kNoTranspose, {6, 7, 2, 4}},
      {"matmul ranks", "matmul", {{"input", {2, 2, 3}}, {"input", {3, 2, 3, 4}}}, kNoTranspose, {3, 2, 2, 4}},
      {"matmul transposed", "matmul", {{"input", {3, 2}}, {"input", {4, 3}}},
       {{"transpose_a", true}, {"transpose_b", true}}, {2, 4}},
      {"matmul bias", "matmul", {{"input", {2, 3}}, {"input", {3, 4}}, {"bias", {4}}}, kNoTranspose, {2, 4}},
      {"matmul-fix weights", "matmul-fix", {{"input", {2, 3}, "INT8"}, {"weights", {3, 4}, "INT8"}}, kNoTranspose,
       {2, 4}},
      {"matmul-fix two inputs", "matmul-fix", {{"input", {2, 3}, "INT8"}, {"input", {3, 4}, "INT8"}}, kNoTranspose,
       {2, 4}},
      {"qlinear-matmul", "qlinear-matmul", {{"input", {4, 2, 3}, "INT8"}, {"weights", {3, 5}, "INT8"}},
       {{"transpose_a", false}, {"transpose_b", false}}, {4, 2, 5}},
      {"attention rank 2", "attention", attention({8, 512}, {8, 256}), heads(8, 4), {8, 512}},
      {"attention rank 3", "attention", attention({1, 8, 64}, {1, 8, 32}), heads(8, 8), {1, 8, 32}},
      {"attention rank 4", "attention", attention({1, 12, 128, 64}, {1, 4, 256, 64}), heads(12, 4), {1, 12, 128, 64}},
      {"qlinear_attention", "qlinear_attention",
       {{"input", {1, 8, 64}, "INT8"}, {"key_mat", {1, 8, 32}, "INT8"}, {"value_mat", {1, 8, 32}, "INT8"}},
       heads(8, 8), {1, 8, 32}},
      {"gstiling", "gstiling", {{"input", {1, 8, 8, 4}}}, {{"reverse", false}, {"stride", 2}}, {1, 4, 4, 16}},
      {"gstiling reverse", "gstiling", {{"input", {1, 8, 8, 4}}}, {{"reverse", true}, {"stride", 2}}, {1, 16, 16, 1}},
      {"gstiling 5-D", "gstiling", {{"input", {1, 6, 8, 8, 4}}}, {{"reverse", false}, {"stride", 2}},
       {1, 6, 4, 4, 16}},
      {"space_to_depth", "space_to_depth", {{"input", {1, 4, 6, 3}}}, {{"block_size", 2}}, {1, 2, 3, 12}},
      {"tile-fix", "tile-fix", {{"input", {1, 8, 8, 4}, "XINT8"}}, {{"reverse", false}, {"stride", 2}},
       {1, 4, 4, 16}},

      {"eltwise-fix", "eltwise-fix", {{"input", {2, 3}, "XINT8"}, {"input", {3}, "XINT8"}}, {}, {2, 3}},
      {"eltwise-fix three", "eltwise-fix",
       {{"input", {2, 3}, "XINT8"}, {"input", {2, 3}, "XINT8"}, {"input", {2, 3}, "XINT8"}}, {}, {2, 3}},
      {"mac-fix", "mac-fix", {{"input", {2, 3}, "XINT8"}, {"input", {3}, "XINT8"}, {"input", {1}, "XINT8"}}, {},
       {2, 3}},
      {"qlinear-mac shape", "qlinear-mac", {{"input", {2, 3}, "XINT8"}, {"input", {3}, "XINT8"}, {"input", {1}, "XINT8"}},
       {{"shape", VecInt{4, 5}}}, {4, 5}},
      {"qlinear-mac broadcast", "qlinear-mac",
       {{"input", {2, 3}, "XINT8"}, {"input", {3}, "XINT8"}, {"input", {1}, "XINT8"}}, {}, {2, 3}},
      {"qlinear-eltwise", "qlinear-eltwise", {{"input", {4, 1}, "XINT8"}, {"input", {1, 5}, "XINT8"}}, {}, {4, 5}},
      {"qlinear-requantize-channelwise", "qlinear-requantize-channelwise",
       {{"ifm", {1, 4, 4, 8}, "XINT8"}, {"c1", {8}, "XINT8"}, {"c2", {8}, "XINT8"}},
       // Without an "input" argument the provisional output comes from "shape" and "data_type".
       {{"shape", VecInt{1}}, {"data_type", "XINT8"s}}, {1, 4, 4, 8}},
      {"depthwise-fix", "depthwise-fix", {{"input", {1, 4, 4, 8}, "XINT8"}, {"input", {8}, "XINT8"}}, {},
       {1, 4, 4, 8}},

      {"exp", "exp", {{"input", {2, 3}}}, {}, {2, 3}},
      {"exp-fix", "exp-fix", {{"input", {2, 3}, "XINT8"}}, {}, {2, 3}},
      {"erf", "erf", {{"input", {2, 3}}}, {}, {2, 3}},
      {"neg", "neg", {{"input", {2, 3}}}, {}, {2, 3}},
      {"scale", "scale", {{"input", {1, 4, 4, 8}}, {"scale", {8}}}, {}, {1, 4, 4, 8}},
      {"correlation2d", "correlation2d_elemwise", kMaps, kCorrelation, {1, 48, 64, 81, 32}},
      {"correlation2d-fix", "correlation2d_elemwise-fix", kMaps, kCorrelation, {1, 48, 64, 81, 32}},
      {"correlation1d", "correlation1d_elemwise", kMaps, kCorrelation, {1, 48, 64, 5, 32}},
      {"correlation1d-fix pad 0", "correlation1d_elemwise-fix", kMaps,
       {{"pad_size", 0}, {"shape", VecInt{1}}, {"data_type", "FLOAT32"s}}, {1, 48, 64, 1, 32}},
      {"correlation second input ignored", "correlation2d_elemwise", {{"input", {1, 48, 64, 32}}, {"input", {2, 2}}},
       {{"pad_size", 0}, {"shape", VecInt{1}}, {"data_type", "FLOAT32"s}}, {1, 48, 64, 1, 32}},
      {"cost_volume", "cost_volume", kMaps, cost_volume(192), {1, 48, 64, 48, 64}},
      {"cost_volume-fix 6", "cost_volume-fix", kMaps, cost_volume(6), {1, 48, 64, 1, 64}},
      {"cost_volume 3", "cost_volume", kMaps, cost_volume(3), {1, 48, 64, 0, 64}},

      {"clamp", "clamp", {{"input", {2, 3}}}, {}, {2, 3}},
      {"round", "round", {{"input", {2, 3}}}, {}, {2, 3}},
      {"sqrt", "sqrt", {{"input", {2, 3}}}, {}, {2, 3}},
      {"not", "not", {{"input", {2, 3}}}, {}, {2, 3}},
      {"abs", "abs", {{"input", {2, 3}}}, {}, {2, 3}},
      {"channel-shuffle", "channel-shuffle", {{"input", {1, 4, 4, 8}}}, {{"group", 3}}, {1, 4, 4, 8}},
      {"pow", "pow", two({2, 3}, {3}, "exponent"), {}, {2, 3}},
      {"pow-fix", "pow-fix", two({2, 1}, {1, 4}, "exponent"), {}, {2, 4}},
      {"qlinear-pow", "qlinear-pow", two({3}, {2, 3}, "exponent"), {}, {2, 3}},
      {"mod", "mod", {{"input", {2, 3}}, {"input", {3}}}, {{"fmod", 0}}, {2, 3}},
      {"softplus", "softplus", {{"input", {2, 3}}}, {}, {2, 3}},
      {"where", "where", {{"condition", {4, 1}, "UINT8"}, {"input", {1, 5}}, {"input", {5}}}, {}, {4, 5}},
      {"where-fix", "where-fix", {{"condition", {3}, "UINT8"}, {"input", {2, 3}, "XINT8"}, {"input", {1}, "XINT8"}},
       {}, {2, 3}},
      {"qlinear-where", "qlinear-where", {{"condition", {1}, "UINT8"}, {"input", {2}, "INT8"}, {"input", {2}, "INT8"}},
       {}, {2}},

      {"topk", "topk", {{"input", {2, 10}}}, {{"k", 3}}, {4, 3}},
      {"topk axis 0", "qlinear-topk", {{"input", {5, 10}, "INT8"}}, {{"k", 3}, {"axis", 0}}, {6, 10}},
      {"gather", "gather", two({5, 6, 7}, {2, 3}, "indices"), {{"axis", 1}}, {5, 2, 3, 7}},
      {"gather last axis", "gather", two({5, 6, 7}, {2, 3}, "indices"), {{"axis", -1}}, {5, 6, 2, 3}},
      {"gather default axis", "gather", two({5, 6, 7}, {4}, "indices"), {}, {4, 6, 7}},
      {"gather scalar", "gather", two({5}, {1}, "indices"), {{"scalar_index", true}}, {1}},
      {"gather-fix", "gather-fix", {{"input", {10, 3}, "XINT8"}},
       {{"indices", VecInt{0, 1, 2, 3}}, {"indices_shape", VecInt{4}}}, {4, 3}},
      {"gather-elements", "gather-elements", two({4, 5}, {4, 2}, "indices"), {}, {4, 2}},
      {"gather-elements-fix", "gather-elements-fix", {{"input", {4, 5}, "XINT8"}, {"indices", {3, 5}}}, {}, {3, 5}},
      {"qlinear-gather-elements", "qlinear-gather-elements", {{"input", {4, 5}, "INT8"}, {"indices", {1, 5}}}, {},
       {1, 5}},
      {"grid-sample", "grid-sample", two({1, 32, 32, 8}, {1, 16, 20, 2}, "grid"), {}, {1, 16, 20, 8}},
      {"grid-sample-fix", "grid-sample-fix", {{"input", {2, 8, 8, 3}, "XINT8"}, {"grid", {2, 4, 4, 2}, "XINT8"}}, {},
       {2, 4, 4, 3}},
      {"qlinear-grid-sample 5-D", "qlinear-grid-sample",
       {{"input", {1, 4, 8, 8, 3}, "INT8"}, {"grid", {1, 2, 4, 4, 3}, "INT8"}}, {}, {1, 2, 4, 4, 3}},
      {"qlinear-l2_normalize", "qlinear-l2_normalize", {{"input", {2, 3}, "INT8"}}, {}, {2, 3}},
  };
  // Returning a reference is fine because the table is static and outlives every caller.
  return cases;
}

TEST(TensorShapes, WorkedExamples) {
  // EXPECT_EQ lets the loop go on after a mismatch, and the label tells which row failed, as
  // several rows share one type.
  for (const ShapeCase& c : shape_cases()) EXPECT_EQ(out_shape(c.type, c.inputs, c.attrs), c.expected) << c.label;
}

// Types whose inputs must hold known values are covered by the tests below.
TEST(TensorShapes, EveryTypeFromLayernormOnIsCovered) {
  // The second argument names the types that have no row in the table, because their inputs need
  // constant data that a plain shape can't express. An entry here should be matched by a test of
  // its own.
  const auto covered = tarq_test::covered_types(shape_cases(), {"stack", "broadcast_tile", "broadcast_tile-fix"});
  const auto types = tarq_test::built_in_types("layernorm", "");
  // Pins how many types the range holds. Without it, a range that came back empty or too short
  // would let the loop below pass without checking anything.
  EXPECT_EQ(types.size(), 59u);
  for (const std::string& type : types) EXPECT_EQ(covered.count(type), 1u) << type;
}

// A "const" op of `shape` holding int32 values.
Op* constant(Builder& b, const std::string& name, const VecInt& shape, const VecInt& values) {
  // The shape and the number of values are not compared here, so the caller has to keep them in
  // step: {2, 5} needs 10 values.
  auto attrs = tarq_test::src_attrs(shape, "INT32");
  // The "data" attribute holds raw bytes in the host's int layout, which is why the values are
  // copied with memcpy and not converted one by one.
  std::vector<char> bytes(values.size() * sizeof(int));
  std::memcpy(bytes.data(), values.data(), bytes.size());
  // This has to come before the add_op call, which takes `attrs` over with std::move and leaves
  // nothing here to change.
  attrs->set_attr("data", bytes);
  return b.graph()->add_op(name, "const", std::move(attrs), {});
}

// A source op whose output tensor claims to hold the values `info`. The attribute is set directly,
// with no check against `shape`, which lets a test pass fewer values than there are elements. Call
// it before adding the op that consumes it, since the consumer's output is read as soon as it has
// been added.
Op* with_info(Builder& b, const VecInt& shape, const VecInt& info) {
  Op* op = b.source(shape, "INT32");
  op->get_output_tensor()->set_attr("shape_info", info);
  return op;
}

AttrList slice(const VecInt& begin, const VecInt& end, const VecInt& strides) {
  return {{"begin", begin}, {"end", end}, {"strides", strides}};
}

// `shape_info` carries the values of a small integer tensor through the graph while shapes are
// inferred. A slice has to pick the same elements from those values as it does from the tensor, in
// row-major order.
TEST(TensorShapes, StridedSliceFoldsShapeInfo) {
  struct Case {
    VecInt shape;
    VecInt info;
    AttrList attrs;
    VecInt expected_shape;
    VecInt expected_info;
  };
  // In the first row, begin 1 and end 3 keep indices 1 and 2 of {1, 3, 224, 224, 8}, so {3, 224}.
  // In the 2-D rows the six values are read as rows {10, 11, 12} and {20, 21, 22}; a column stride
  // of 2 keeps columns 0 and 2 of each row, giving {10, 12, 20, 22}. The end is exclusive for a
  // negative stride too: from 4 down to 0 visits 4, 3, 2, 1.
  const Case cases[] = {
      {{5}, {1, 3, 224, 224, 8}, slice({1}, {3}, {1}), {2}, {3, 224}},
      {{5}, {1, 3, 224, 224, 8}, slice({0}, {5}, {2}), {3}, {1, 224, 8}},
      {{2, 3}, {10, 11, 12, 20, 21, 22}, slice({1, 0}, {2, 2}, {1, 1}), {1, 2}, {20, 21}},
      {{2, 3}, {10, 11, 12, 20, 21, 22}, slice({0, 0}, {2, 3}, {1, 2}), {2, 2}, {10, 12, 20, 22}},
      // A negative stride walks down from begin.
      {{5}, {1, 2, 3, 4, 5}, slice({4}, {0}, {-1}), {4}, {5, 4, 3, 2}},
      // Only the values there are: a "shape_info" shorter than the element count.
      {{4}, {7, 8}, slice({0}, {4}, {1}), {4}, {7, 8}},
  };
  for (const Case& c : cases) {
    Builder b;
    Op* op = b.add_ops("strided_slice", {{"input", {with_info(b, c.shape, c.info)}}}, c.attrs);
    EXPECT_EQ(op->get_output_tensor()->get_shape(), c.expected_shape);
    EXPECT_EQ(op->get_output_tensor()->get_attr<VecInt>("shape_info"), c.expected_info);
  }
  Builder b;
  // With no known values on the input, the slice still infers its shape but must not invent a
  // `shape_info`, as later ops would take it for real data.
  Op* plain = b.add("strided_slice-fix", {{"input", {6}}}, slice({0}, {3}, {1}));
  EXPECT_EQ(plain->get_output_tensor()->get_shape(), VecInt{3});
  EXPECT_FALSE(plain->get_output_tensor()->has_attr("shape_info"));
  // Every dimension shrunk away leaves shape {1}.
  AttrList shrink = slice({2}, {3}, {1});
  // Bit 0 of the mask drops axis 0, the only one. The slice picks index 2 of {9, 8, 7, 6, 5},
  // which is 7, and that value has to survive although its axis is gone.
  shrink.emplace_back("shrink_axis_mask", 1);
  // Given its own name because `plain` already sits in the same graph under the default one.
  Op* shrunk = b.add_ops("strided_slice", {{"input", {with_info(b, {5}, {9, 8, 7, 6, 5})}}}, shrink, "shrunk");
  EXPECT_EQ(shrunk->get_output_tensor()->get_shape(), VecInt{1});
  EXPECT_EQ(shrunk->get_output_tensor()->get_attr<VecInt>("shape_info"), VecInt{7});
}

TEST(TensorShapes, StackShapesAndFolds) {
  // A new dimension of size 3, the number of inputs, is inserted at `axis`. A negative axis counts
  // from the rank of the output, which is 3: -1 becomes 2 and -3 becomes 0.
  for (const auto& [axis, expected] : std::vector<std::pair<int, VecInt>>{
           {0, {3, 2, 5}}, {1, {2, 3, 5}}, {2, {2, 5, 3}}, {-1, {2, 5, 3}}, {-3, {3, 2, 5}}}) {
    Builder b;
    // Parentheses matter here: this is ten ones, enough to fill {2, 5}, while braces would make
    // the two values 10 and 1.
    const VecInt values(10, 1);
    // The inputs are constants because stack needs known values even when only its shape is of
    // interest; a plain source without them is fatal, as the "stack unknown values" case shows.
    Op* op = b.add_ops("stack",
                       {{"input",
                         {constant(b, "a", {2, 5}, values), constant(b, "b", {2, 5}, values),
                          constant(b, "c", {2, 5}, values)}}},
                       {{"axis", axis}});
    EXPECT_EQ(op->get_output_tensor()->get_shape(), expected) << axis;
  }
  Builder b;
  // The -1 must pass through unchanged, since a reshape target may use it for a dimension still to
  // be worked out.
  Op* op = b.add_ops("stack", {{"input", {b.ints({1}), b.ints({-1}), b.ints({64})}}}, {{"axis", 0}});
  EXPECT_EQ(op->get_output_tensor()->get_shape(), (VecInt{3, 1}));
  EXPECT_EQ(op->get_output_tensor()->get_attr<VecInt>("shape_info"), (VecInt{1, -1, 64}));
}

// shape -> strided_slice -> mul -> stack -> reshape: a reshape target computed while the
// graph is built.
TEST(TensorShapes, FoldingChainGivesReshapeTarget) {
  Builder b;
  // The values flow as {2, 3, 4} from `shape`, split into {2} and {3, 4}, then {3 * 2, 4 * 2} =
  // {6, 8}, and joined again to {2, 6, 8}. Each step reads the `shape_info` left by the one
  // before, so the ops have to be added in this order.
  Op* x = b.source({2, 3, 4});
  Op* s = b.add_ops("shape", {{"input", {x}}}, {}, "s");
  Op* head = b.add_ops("strided_slice", {{"input", {s}}}, slice({0}, {1}, {1}), "head");
  Op* tail = b.add_ops("strided_slice", {{"input", {s}}}, slice({1}, {3}, {1}), "tail");
  Op* scaled = b.add_ops("mul", {{"input", {tail, b.ints({2})}}}, {}, "scaled");
  Op* target = b.add_ops("stack", {{"input", {head, scaled}}}, {{"axis", 0}}, "target");
  // The input has 8 * 12 = 96 elements, which equals 2 * 6 * 8, so the computed target is a valid
  // reshape.
  Op* y = b.add_ops("reshape", {{"input", {b.source({8, 12})}}, {"shape", {target}}}, {}, "y");
  EXPECT_EQ(head->get_output_tensor()->get_attr<VecInt>("shape_info"), VecInt{2});
  EXPECT_EQ(tail->get_output_tensor()->get_attr<VecInt>("shape_info"), (VecInt{3, 4}));
  EXPECT_EQ(scaled->get_output_tensor()->get_attr<VecInt>("shape_info"), (VecInt{6, 8}));
  // The stack's shape and its values are separate results: the shape counts two inputs shaped like
  // `head`, while `shape_info` joins the one value of `head` and the two of `scaled`. The reshape
  // takes its dimensions from the latter.
  EXPECT_EQ(target->get_output_tensor()->get_shape(), (VecInt{2, 1}));
  EXPECT_EQ(target->get_output_tensor()->get_attr<VecInt>("shape_info"), (VecInt{2, 6, 8}));
  EXPECT_EQ(y->get_output_tensor()->get_shape(), (VecInt{2, 6, 8}));
  // Inferring again gives the same values.
  b.graph()->infer_shape();
  // A fold that appended to an existing `shape_info` and didn't replace it would have grown past
  // {2, 6, 8} after these runs.
  b.graph()->infer_shape();
  EXPECT_EQ(target->get_output_tensor()->get_attr<VecInt>("shape_info"), (VecInt{2, 6, 8}));
  EXPECT_EQ(y->get_output_tensor()->get_shape(), (VecInt{2, 6, 8}));
}

// Input and repeats are aligned on the right and the shorter one is padded with ones. {2, 3} with
// repeats {2, 1, 2} is treated as {1, 2, 3} and gives {2, 2, 6}; {1, 4, 4, 3} with {2} multiplies
// only the last dimension, giving 6. The repeats must be a constant, since their values decide the
// shape.
TEST(TensorShapes, BroadcastTileTakesItsRepeatsConstant) {
  struct Case {
    std::string type;
    VecInt input;
    VecInt repeats;
    VecInt expected;
  };
  const Case cases[] = {
      {"broadcast_tile", {2, 3}, {2, 1, 2}, {2, 2, 6}},
      {"broadcast_tile-fix", {1, 4, 4, 3}, {2}, {1, 4, 4, 6}},
      {"broadcast_tile", {2, 3}, {3, 1}, {6, 3}},
  };
  for (const Case& c : cases) {
    Builder b;
    Op* op = b.add_ops(c.type, {{"input", {b.source(c.input)}}, {"repeats", {b.ints(c.repeats)}}}, {});
    EXPECT_EQ(op->get_output_tensor()->get_shape(), c.expected) << c.type;
  }
}

TEST(TensorShapes, TopkOutputIsNamedAfterTheOp) {
  Builder b;
  Op* in = b.source({2, 10}, "INT8");
  // An arbitrary attribute on the input tensor, set before the op is created. Finding it on the
  // output shows that the renamed tensor still inherits the input's attributes along with its data
  // type.
  in->get_output_tensor()->set_attr("mark", 7);
  Op* op = b.add_ops("qlinear-topk", {{"input", {in}}}, {{"k", 3}}, "best");
  const tarq::Tensor* out = op->get_output_tensor();
  EXPECT_EQ(out->get_name(), "best_values");
  EXPECT_EQ(out->get_shape(), (VecInt{4, 3}));
  EXPECT_EQ(out->get_data_type().to_string(), "INT8");
  EXPECT_EQ(out->get_attr<int>("mark"), 7);
  // Neither attribute was passed, so these are the defaults. Axis -1 explains the shape above: the
  // last dimension goes from 10 to k = 3.
  EXPECT_EQ(op->get_attr<int>("axis"), -1);
  EXPECT_TRUE(op->get_attr<bool>("sorted"));
}

// Creates ops with their optional attributes left out and reads back what the definitions filled
// in. All of them share one graph, hence the distinct names.
TEST(TensorShapes, DefaultsOfTheLastTypes) {
  Builder b;
  Op* ln = b.add("layernorm", two({2, 3}, {3}, "weights"), {}, "ln");
  EXPECT_EQ(ln->get_attr<int>("axis"), -1);
  EXPECT_EQ(ln->get_attr<float>("epsilon"), 1e-5f);
  EXPECT_EQ(ln->get_attr<int>("stash_type"), 1);
  Op* depthwise = b.add("depthwise-fix", {{"input", {2, 3}, "XINT8"}}, {}, "dw");
  EXPECT_EQ(depthwise->get_attr<std::string>("type"), "MUL");
  Op* eltwise = b.add("qlinear-eltwise", {{"input", {2, 3}, "XINT8"}}, {}, "qe");
  // A list holding one element, not a plain float, so it has to be read as a vector.
  EXPECT_EQ(eltwise->get_attr<VecFloat>("b_scale"), VecFloat{1.0f});
  EXPECT_EQ(eltwise->get_attr<std::string>("nonlinear"), "NONE");
  Op* space = b.add("space_to_depth", {{"input", {1, 4, 4, 3}}}, {{"block_size", 2}}, "sd");
  EXPECT_EQ(space->get_attr<std::string>("data_format"), "NHWC");
  Op* grid = b.add("grid-sample", two({1, 8, 8, 3}, {1, 4, 4, 2}, "grid"), {}, "gs");
  EXPECT_EQ(grid->get_attr<std::string>("padding_mode"), "zeros");
  EXPECT_EQ(grid->get_attr<int>("align_corners"), 0);
  Op* attn = b.add("attention", attention({8, 512}, {8, 256}), heads(8, 4), "attn");
  EXPECT_EQ(attn->get_attr<int>("is_casual"), 0);
  Op* pb = b.add("priorbox", {{"input", {1, 4, 4, 8}}}, priorbox({30}, {}, {}, false), "pb");
  // One min size with no max size or ratios leaves a single box per cell: 4 * 4 * 1 * 4 = 64.
  EXPECT_EQ(pb->get_output_tensor()->get_shape(), (VecInt{1, 2, 64}));
}

// Space-to-batch and batch-to-space are stored by no definition; they run on any op that
// carries their attributes.
TEST(TensorShapes, SpaceToBatchAndBack) {
  struct Case {
    bool to_batch;
    VecInt input;
    VecInt block;
    VecInt pads;
    VecInt expected;
  };
  // The first entry of the block and the first pair of pads or crops belong to the width, not the
  // height. Block {2, 3} turns 6 x 8 into 6 / 3 = 2 by 8 / 2 = 4. Crops {1, 1, 0, 0} turn 3 x 4
  // with block {2, 2} into 6 by 8 - 1 - 1 = 6. The padding row can't show this order, as both of
  // its pairs add up to 1: 5 + 1 = 6 and 7 + 1 = 8.
  const Case cases[] = {
      {true, {1, 6, 8, 3}, {2, 2}, {0, 0, 0, 0}, {4, 3, 4, 3}},
      // The batch grows by the product of the two scales.
      {true, {1, 6, 8, 3}, {2, 3}, {0, 0, 0, 0}, {6, 2, 4, 3}},
      {true, {1, 5, 7, 3}, {2, 2}, {1, 0, 0, 1}, {4, 3, 4, 3}},
      {false, {4, 3, 4, 3}, {2, 2}, {0, 0, 0, 0}, {1, 6, 8, 3}},
      {false, {4, 3, 4, 3}, {2, 2}, {1, 1, 0, 0}, {1, 6, 6, 3}},
      {false, {6, 2, 4, 3}, {2, 3}, {0, 0, 0, 0}, {1, 6, 8, 3}},
  };
  for (const Case& c : cases) {
    Builder b;
    // The placeholder only carries the input and the attributes. Its own definition doesn't run
    // either function, so the test calls them directly and then reads the shape they wrote.
    Op* op = b.add("placeholder", {{"input", c.input}},
                   {{"block_shape", c.block}, {c.to_batch ? "paddings" : "crops", c.pads}});
    if (c.to_batch) {
      tarq::shape_infer_space_to_batch_nd(op);
    } else {
      tarq::shape_infer_batch_to_space_nd(op);
    }
    EXPECT_EQ(op->get_output_tensor()->get_shape(), c.expected);
  }
}

// ---- Fatal checks ----

const std::vector<In> kMatmul23 = {{"input", {2, 3}}, {"input", {3, 4}}};

// Messages are compared as literal text, spelling and spacing included, so rewording a check in
// the library means changing it here as well. Some show values after they were normalised: topk
// axis -3 on rank 2 is reported as -3 + 2 = -1. Others depend on the order of checks: the "stack
// axis" input has no known values either, but the axis is refused first. In the where cases the
// condition is broadcast with the first value, and that result with the second.
std::vector<DeathCase> death_cases() {
  // The table is built afresh on each call, as its one caller runs through it once. "correlation
  // without input" still gives "shape" and "data_type", so that the op gets as far as the check
  // for an empty input list.
  return {
      {"matmul three inputs", "matmul", {{"input", {2, 3}}, {"input", {3, 4}}, {"input", {4, 5}}}, kNoTranspose,
       "Check failed: inputs.size() == 2 \"op\"(\"matmul\") requires two and only two inputs, but there's 3 input(s) "
       "in the graph."},
      {"matmul rank 1", "matmul", {{"input", {2, 3}}, {"input", {3}}}, kNoTranspose,
       "Check failed: mat_b_size.size() > 1 " + op_text("matmul") + "'s input tarq::Op{name = i1, type = data}'s "
       "output tensor shape is {3}, it should be larger than 1 dimensions."},
      {"matmul unmatched", "matmul", {{"input", {3, 2}}, {"input", {4, 3}}}, kNoTranspose,
       "Check failed: (mat_a_size.at(mat_a_size.size() - 1) == mat_b_size.at(mat_b_size.size() - 2)) && "
       "std::get<0>(sbc_rlt) " + op_text("matmul") + "'s two inputs shape unmatch, the multiplier's shape is {3, 2}, "
       "but the multiplicand's shape is {4, 3}, according to the definetion of tarq::matmul, their shape are "
       "unmatching."},
      {"matmul batch", "matmul", {{"input", {2, 2, 3}}, {"input", {3, 3, 4}}}, kNoTranspose,
       "their shape are unmatching."},
      {"matmul bias rank", "matmul", {{"input", {2, 3}}, {"input", {3, 4}}, {"bias", {1, 4}}}, kNoTranspose,
       "Check failed: bias_shape.size() == 1 " + op_text("matmul") +
           "'s bias' shape is {1, 4}, but tarq only support one dimension bias."},
      {"matmul bias size", "matmul", {{"input", {2, 3}}, {"input", {3, 4}}, {"bias", {5}}}, kNoTranspose,
       "Check failed: bias_shape.at(0) == (*mat_b_size.rbegin()) " + op_text("matmul") +
           "'s bias' shape is {5}, but the last dimension of the output tensor is 4, so they are not matching."},
      {"matmul without transpose_b", "matmul", kMatmul23, {{"transpose_a", false}},
       "Attr transpose_b has type REQUIRED, but not set."},
      {"matmul-fix operands", "matmul-fix",
       {{"input", {2, 3}, "INT8"}, {"input", {3, 4}, "INT8"}, {"weights", {3, 4}, "INT8"}}, kNoTranspose,
       "Check failed: (inputs.size() == 1 && weights.size() == 1) || (inputs.size() == 2 && weights.size() == 0) "
       "\"op\"(\"matmul-fix\") requires more than two inputs, but there's 2 input(s) in the graph."},
      {"attention heads", "attention", attention({8, 512}, {8, 256}), heads(8, 2),
       "Check failed: q_head_size == v_head_size q_head_size (64) must equal v_head_size (128)"},
      {"attention zero heads", "attention", attention({8, 512}, {8, 256}), heads(0, 2),
       "Check failed: qh > 0 && kvh > 0 " + op_text("attention") +
           " has 0 query heads and 2 key and value heads; both should be positive."},
      {"attention query rank", "attention", attention({8}, {8, 256}), heads(8, 4),
       "Check failed: q.size() >= 2 " + op_text("attention") + "'s query {8} needs at least 2 dimensions."},
      {"attention value rank", "attention", attention({1, 8, 64, 4}, {1, 8, 32}), heads(8, 8),
       "Check failed: v.size() > v_last " + op_text("attention") +
           "'s value {1, 8, 32} needs more than 3 dimensions for the query {1, 8, 64, 4}."},
      {"priorbox rank", "priorbox", {{"input", {19, 19, 512}}}, priorbox({60}, {}, {}, false),
       "Check failed: input_shape.size() == 4 " + op_text("priorbox") + " requires 4 dimensions input tensor."},
      {"priorbox without flip", "priorbox", {{"input", {1, 19, 19, 512}}},
       {{"min_sizes", VecFloat{60.0f}}, {"clip", false}, {"variance", VecFloat{0.1f}}, {"step", VecFloat{8.0f}},
        {"offset", 0.5f}},
       "Attr flip has type REQUIRED, but not set."},
      {"stack axis", "stack", {{"input", {2}}}, {{"axis", 3}},
       "Check failed: axis >= -(rank + 1) && axis <= rank " + op_text("stack") +
           "'s axis 3 is outside [-2, 2) for inputs {2}."},
      {"stack unknown values", "stack", {{"input", {2}}}, {{"axis", 0}}, "Attrs doesn't contain attribute data"},
      {"gstiling width", "gstiling", {{"input", {1, 8, 6, 4}}}, {{"reverse", false}, {"stride", 4}},
       "Check failed: iw % stride == 0 The number of input width for tiling layer must be multiples of the stride."},
      {"gstiling channels", "tile-fix", {{"input", {1, 8, 8, 6}, "XINT8"}}, {{"reverse", true}, {"stride", 2}},
       "Check failed: ic % stride_sq == 0 The number of input channels for tiling layer must be multiples of the "
       "stride * stride."},
      {"gstiling rank", "gstiling", {{"input", {8, 8, 4}}}, {{"reverse", false}, {"stride", 2}},
       "Check failed: in.size() == 4 || in.size() == 5 " + op_text("gstiling") +
           " tiles 4-D or 5-D feature maps, but its input is {8, 8, 4}."},
      {"gstiling stride", "gstiling", {{"input", {1, 8, 8, 4}}}, {{"reverse", false}, {"stride", 0}},
       "Check failed: stride > 0 " + op_text("gstiling") + "'s stride is 0, but it should be greater than 0."},
      {"space_to_depth format", "space_to_depth", {{"input", {1, 4, 6, 3}}},
       {{"block_size", 2}, {"data_format", "NCHW"s}},
       "Check failed: data_format == \"NHWC\" " + op_text("space_to_depth") +
           "'s data_format is NCHW, but tarq only support data_format is NHWC."},
      {"space_to_depth height", "space_to_depth", {{"input", {1, 3, 6, 3}}}, {{"block_size", 2}},
       "Check failed: ih % block_size == 0 The number of input height for tiling layer must be multiples of the "
       "block_size."},
      {"mac-fix two inputs", "mac-fix", {{"input", {2, 3}, "XINT8"}, {"input", {3}, "XINT8"}}, {},
       op_text("mac-fix") + "has input number of 2but mac-fix only support 3term input."},
      {"channel-shuffle group", "channel-shuffle", {{"input", {1, 4, 4, 8}}}, {{"group", 0}},
       "Check failed: group > 0 The value of group here is 0, but the value of group should be greater than 0."},
      {"mod without fmod", "mod", {{"input", {2}}, {"input", {2}}}, {}, "Attr fmod has type REQUIRED, but not set."},
      {"where condition", "where", {{"condition", {3}, "UINT8"}, {"input", {4}}, {"input", {4}}}, {},
       "Check failed: std::get<0>(r1) Broadcast failed between condition and x."},
      {"where y", "where", {{"condition", {4}, "UINT8"}, {"input", {4}}, {"input", {3}}}, {},
       "Check failed: std::get<0>(r2) Broadcast failed between (condition,x) and y."},
      {"where one value", "where-fix", {{"condition", {4}, "UINT8"}, {"input", {4}, "XINT8"}}, {},
       "Check failed: input_tensors.size() == 2 Where op must have 2 inputs besides condition."},
      {"topk k", "topk", {{"input", {2, 10}}}, {{"k", 11}},
       "Check failed: k > 0 && k <= input_shape[axis] Invalid k: 11. Dimension size at axis 1: 10"},
      {"topk zero", "topk", {{"input", {2, 10}}}, {{"k", 0}}, "Check failed: k > 0 && k <= input_shape[axis] Invalid k: 0."},
      {"topk axis", "topk", {{"input", {2, 10}}}, {{"k", 1}, {"axis", -3}},
       "Check failed: axis >= 0 && axis < rank Invalid axis: -1. Rank: 2"},
      {"gather axis", "gather", two({5, 6, 7}, {2, 3}, "indices"), {{"axis", 3}},
       "Check failed: (axis >= -in_rank) && (axis <= in_rank - 1) gather op axis out of bound."},
      {"gather negative axis", "gather", two({5, 6, 7}, {2, 3}, "indices"), {{"axis", -4}},
       "gather op axis out of bound."},
      {"gather scalar", "gather", two({5}, {2}, "indices"), {{"scalar_index", true}},
       "Check failed: (idx_shape.size() == 1) && (idx_shape[0] == 1) gather op can only treat tensor shape of [1] as "
       "scalar."},
      {"gather-fix without indices_shape", "gather-fix", {{"input", {10, 3}, "XINT8"}}, {{"indices", VecInt{1}}},
       "Attr indices_shape has type REQUIRED, but not set."},
      {"broadcast_tile repeats", "broadcast_tile", two({2, 3}, {2}, "repeats"), {},
       "Check failed: repeats_op->has_attr(\"data\") " + op_text("broadcast_tile") +
           "'s repeats op must have data attr."},
      {"grid batch", "grid-sample", two({1, 32, 32, 8}, {2, 16, 20, 2}, "grid"), {},
       "Check failed: in_shape[0] == grid_shape[0] the input and grid batch size are different."},
      {"grid input rank", "grid-sample", two({32, 8}, {32, 2}, "grid"), {},
       "Check failed: in_rank > 2 the input rank is less than 2."},
      {"grid rank", "grid-sample-fix", {{"input", {1, 32, 32, 8}, "XINT8"}, {"grid", {1, 16}, "XINT8"}}, {},
       "Check failed: grid_shape.size() >= static_cast<size_t>(in_rank - 1) " + op_text("grid-sample-fix") +
           "'s grid {1, 16} needs at least 3 dimensions for the input {1, 32, 32, 8}."},
      {"correlation rank", "correlation2d_elemwise", {{"input", {48, 64, 32}}}, kCorrelation,
       "Check failed: in.size() >= 4 " + op_text("correlation2d_elemwise") +
           " needs NHWC feature maps, but its input is {48, 64, 32}."},
      {"correlation without input", "cost_volume", {}, cost_volume(8),
       "Check failed: !ins.empty() " + op_text("cost_volume") + " has no input tensor."},
      {"correlation without data_type", "correlation1d_elemwise", kMaps, {{"pad_size", 1}, {"shape", VecInt{1}}},
       "Attr data_type has type REQUIRED, but not set."},
      {"layernorm without weights", "layernorm", {{"input", {2, 3}}}, {},
       "Arg weights has type REQUIRED, but try set 0 elements"},
      {"qlinear_attention without heads", "qlinear_attention",
       {{"input", {1, 8, 64}, "INT8"}, {"key_mat", {1, 8, 32}, "INT8"}, {"value_mat", {1, 8, 32}, "INT8"}},
       {{"q_num_heads", 8}, {"qk_scale", 1.0f}}, "Attr kv_num_heads has type REQUIRED, but not set."},
  };
}

// The DeathTest suffix makes googletest run this suite ahead of the others, before they can start
// threads that would make forking unreliable.
TEST(TensorShapesDeathTest, FatalChecks) {
  for (const DeathCase& c : death_cases()) {
    // EXPECT_DEATH runs the statement in a child process, so a fatal check ends only that child
    // and the loop goes on to the next case. It takes a regular expression, and the messages are
    // full of parentheses, braces and dots, hence the escaping.
    EXPECT_DEATH(out_shape(c.type, c.inputs, c.attrs), escape_regex(c.message)) << c.label;
  }
}

TEST(TensorShapesDeathTest, SpaceToBatchChecks) {
  // The graph is built inside the lambda, so all of the work happens in the child process of each
  // EXPECT_DEATH.
  auto run = [](bool to_batch, const VecInt& input, const VecInt& block, const VecInt& pads) {
    Builder b;
    Op* op = b.add("placeholder", {{"input", input}}, {{"block_shape", block}, {to_batch ? "paddings" : "crops", pads}});
    if (to_batch) {
      tarq::shape_infer_space_to_batch_nd(op);
    } else {
      tarq::shape_infer_batch_to_space_nd(op);
    }
  };
  // Each of the five calls breaks a single rule and keeps the rest valid, so the expected message
  // can't be hidden by another check. Here the block has three entries where only height and width
  // can be scaled.
  EXPECT_DEATH(run(true, {1, 6, 8, 3}, {2, 2, 2}, {0, 0, 0, 0}),
               escape_regex("Check failed: scale.size() == 2 the dim_num of block_shape should be 2."));
  EXPECT_DEATH(run(true, {1, 6, 8, 3}, {2, 2}, {0, 0}),
               escape_regex("Check failed: pad.size() == 4 the dim_num of pad should be 4."));
  EXPECT_DEATH(run(false, {4, 3, 4, 3}, {2, 2}, {0}),
               escape_regex("Check failed: crops.size() == 4 the dim_num of crops should be 4."));
  // The batch is divided by the product of the block entries, as in 4 / (2 * 2) = 1, so a zero
  // entry would make that divisor 0.
  EXPECT_DEATH(run(false, {4, 3, 4, 3}, {0, 2}, {0, 0, 0, 0}),
               escape_regex("Check failed: scale[0] > 0 && scale[1] > 0 tarq::Op{name = op, type = placeholder}'s "
                            "block_shape {0, 2} should be positive."));
  // Three dimensions leave no batch to multiply, so the input is refused and not read as a single
  // image.
  EXPECT_DEATH(run(true, {6, 8, 3}, {2, 2}, {0, 0, 0, 0}),
               escape_regex("Check failed: in.size() == 4 tarq::Op{name = op, type = placeholder} needs NHWC feature "
                            "maps, but its input is {6, 8, 3}."));
}

}  // namespace
