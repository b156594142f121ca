// The shared shape rules on their own: broadcasting, window sizes, and the shape functions
// of eltwise, mac, concat, expand, inner product, reorg and the quantized pass-through
// types and the functions no built-in definition stores under their own name, run
// through test op types that store them.
#include <gtest/gtest.h>

#include <any>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "graph_builder.h"
#include "tarq/graph/graph.h"
#include "tarq/op/op_def_factory.h"
#include "tarq/op/shape_inference.h"
#include "tarq/util/tool_function.h"
#include "test_util.h"

namespace {

using namespace std::string_literals;
using tarq::Op;
using tarq_test::escape_regex;
using VecInt = std::vector<int>;
using AttrList = std::vector<std::pair<std::string, std::any>>;
using ShapeFn = void (*)(Op*);

// Shapes are aligned at their last dimension and a missing leading dimension takes the other
// side's value. {4, 1, 5} with {3, 1} gives 5 from 5 and 1, 3 from 1 and 3, and 4 from the
// dimension that has no partner. A 1 gives way even to 0, and -1 is matched like an ordinary
// value: it passes against 1 but fails against 4.
TEST(SizeBroadcast, Table) {
  struct Case {
    VecInt a, b;
    bool ok;
    // Compared only when ok is true, so the values listed in the two failing rows are not checked.
    VecInt out;
  };
  const Case cases[] = {
      {{2, 3}, {3}, true, {2, 3}},
      {{4, 1, 5}, {3, 1}, true, {4, 3, 5}},
      {{}, {5, 6}, true, {5, 6}},
      {{1}, {0}, true, {0}},
      {{-1, 3}, {1, 3}, true, {-1, 3}},
      {{-1}, {4}, false, {0}},
      {{2, 3}, {3, 2}, false, {0, 0}},
      {{2, 3}, {2, 3}, true, {2, 3}},
      {{3, 1}, {1, 5}, true, {3, 5}},
  };
  for (const Case& c : cases) {
    const auto [ok, out] = tarq::size_broadcast(c.a, c.b);
    EXPECT_EQ(ok, c.ok) << tarq::to_string(c.a, ",", "{", "}") << " " << tarq::to_string(c.b, ",", "{", "}");
    // What a failing walk returns is checked after the loop: {7, 2, 3} with {5, 3} settles 3 at
    // the last position, stops at 2 against 5, and leaves zeros in the two positions before it.
    if (c.ok) {
      EXPECT_EQ(out, c.out);
    }
  }
  // A failed walk keeps the entries already decided.
  EXPECT_EQ(std::get<1>(tarq::size_broadcast({7, 2, 3}, {5, 3})), (VecInt{0, 0, 3}));
}

TEST(WindowSize, PadModes) {
  struct Case {
    int x, k, s, p;
    std::string mode;
    int expected;
  };
  // For 7 with window 2 and stride 2 the quotient is (7 - 2) / 2 = 2.5, so FLOOR gives 2 + 1 = 3
  // and CEIL gives 3 + 1 = 4. SAME ignores the window: 7 / 2 rounds up to 4, and with one padded
  // cell at each end 9 / 2 rounds up to 5. VALID rounds (7 - 3 + 1) / 2 = 2.5 up to 3. A window
  // larger than its input yields a result below zero, such as 3 - 5 + 1 = -1; it is not clamped.
  const Case cases[] = {
      {7, 2, 2, 0, "FLOOR", 3}, {7, 2, 2, 0, "CEIL", 4},  {7, 1, 2, 0, "SAME", 4}, {7, 1, 2, 1, "SAME", 5},
      {7, 3, 2, 0, "VALID", 3}, {3, 5, 1, 0, "VALID", -1}, {2, 5, 1, 0, "VALID", -2},
      // The floor of a negative quotient rounds toward minus infinity.
      {1, 5, 2, 0, "FLOOR", -1},
  };
  for (const Case& c : cases) {
    // The size under test sits between two outer dimensions of 1. The padding is the same at both
    // ends and the dilation is 1, so k is the full width of the window.
    EXPECT_EQ(tarq::cal_out_1d({1, c.x, 1}, {c.p, c.p}, {c.k}, {c.s}, {1}, c.mode), c.expected) << c.mode << c.x;
  }
  // Height from in[1] with the second entries, width from in[2] with the first.
  EXPECT_EQ(tarq::cal_out({1, 9, 7, 1}, {1, 0, 0, 0}, {3, 1}, {2, 1}, {1, 1}, "FLOOR"), (VecInt{9, 3}));
  // The second and third window entries are crossed against the axes. 4 with window 1 and stride 1
  // stays 4, 10 goes with window 5 and gives ceil(5 / 2) + 1 = 4, and 20 goes with window 3 and
  // gives ceil(17 / 2) + 1 = 10. Pairing them in plain order would give 5 and 9 for the last two.
  EXPECT_EQ(tarq::cal_out_3d({1, 4, 10, 20, 1}, {0, 0, 0, 0, 0, 0}, {1, 3, 5}, {1, 2, 2}, {1, 1, 1}, "CEIL"),
            (VecInt{4, 4, 10}));
  // Dilation widens the window: (3 - 1) * 2 + 1 = 5.
  EXPECT_EQ(tarq::cal_out_1d({1, 9, 1}, {0, 0}, {3}, {1}, {2}, "VALID"), 5);
}

TEST(WindowSizeDeathTest, BadArguments) {
  // Mode names are case-sensitive: "same" is rejected although "SAME" is valid. The expected text
  // passes through escape_regex because EXPECT_DEATH takes a regular expression and the messages
  // contain braces, dots and parentheses.
  EXPECT_DEATH(tarq::cal_out_1d({1, 9, 1}, {0, 0}, {3}, {1}, {1}, "same"),
               escape_regex("pad_mode here is same, but it should be one of \"FLOOR\",\"CEIL\", \"SAME\" or \"VALID\"."));
  EXPECT_DEATH(tarq::cal_out({1, 9}, {0, 0, 0, 0}, {3, 3}, {1, 1}, {1, 1}, "SAME"),
               escape_regex("A window over 2 dimensions needs an input of more than 2 dimensions"));
  // The stride is the divisor of the size formula, so zero has to be stopped before the division.
  EXPECT_DEATH(tarq::cal_out_1d({1, 9, 1}, {0, 0}, {3}, {0}, {1}, "SAME"),
               escape_regex("Check failed: stride > 0 The strides of a window should be greater than 0, but they are "
                            "{0}."));
}

// Test op types that store one shape function; every argument is REPEATED.
std::string rule_type(const std::string& name, ShapeFn fn) {
  // The set and the op factory outlive a single test, so both the lookup and the registration
  // happen under one lock and a type is registered once per process.
  static std::mutex mutex;
  static std::set<std::string> registered;
  const std::string type = "t_rule_" + name;
  std::lock_guard<std::mutex> lock(mutex);
  // The type depends on the name alone. A second call with the same name and another function
  // would keep the first function, so every name in the tables has to stay paired with one shape
  // function.
  if (registered.insert(type).second) {
    tarq::OpDef def(type);
    // These are all the argument names the tests below use. REPEATED lets one definition serve ops
    // that leave an argument out, pass an empty list or pass several inputs, which the checks on
    // missing inputs need.
    for (const char* arg : {"condition", "input", "weights", "shape", "ifm"}) {
      def.add_input_arg(tarq::OpArgDef{arg, tarq::OpArgDef::REPEATED, tarq::DataType::FLOAT, ""});
    }
    def.set_shape_infer(fn);
    tarq::op_def_factory()->register_h(def);
  }
  return type;
}

// Builds a small graph around one op under test. Sources and constants take unique names from a
// shared counter (i0, c1 and so on), while the tested op is named "op" each time, so a test makes
// a new Rules for each op it examines. The shape function runs while add() inserts the op, which
// is why results can be read, and fatal checks expected, right after it.
class Rules {
 public:
  Op* source(const VecInt& shape) {
    return graph_->add_op("i" + std::to_string(count_++), "data", tarq_test::src_attrs(shape), {});
  }
  // A constant whose values are stored as raw int bytes in the "data" attribute: {2, 1, 6} becomes
  // a tensor of shape {3} with 3 * sizeof(int) bytes. An op can then read the values themselves
  // during shape inference, not just the shape.
  Op* ints(const VecInt& values) {
    auto attrs = tarq_test::src_attrs({static_cast<int>(values.size())}, "INT32");
    std::vector<char> bytes(values.size() * sizeof(int));
    std::memcpy(bytes.data(), values.data(), bytes.size());
    attrs->set_attr("data", bytes);
    return graph_->add_op("c" + std::to_string(count_++), "const", std::move(attrs), {});
  }
  Op* add(const std::string& name, ShapeFn fn, const tarq::Graph::InputOps& ops, const AttrList& attrs = {}) {
    auto map = tarq::Attrs::create();
    for (const auto& [key, value] : attrs) map->set_attr(key, value);
    return graph_->add_op("op", rule_type(name, fn), std::move(map), ops);
  }
  // Inputs of the given shapes under "input".
  VecInt shape_of(const std::string& name, ShapeFn fn, const std::vector<VecInt>& inputs, const AttrList& attrs = {}) {
    // The sources are created in the order of the list, so in a fresh Rules the first input is
    // named i0, a name one expected message below contains. An empty list still passes the "input"
    // argument, with no ops in it.
    std::vector<Op*> ops;
    for (const VecInt& shape : inputs) ops.push_back(source(shape));
    return add(name, fn, {{"input", ops}}, attrs)->get_output_tensor()->get_shape();
  }

 private:
  std::unique_ptr<tarq::Graph> graph_ = tarq::Graph::create("g");
  int count_ = 0;
};

// How the tested op prints inside a fatal message. It has to follow the fixed name in add() and
// the type prefix in rule_type().
std::string text(const std::string& name) { return "tarq::Op{name = op, type = t_rule_" + name + "}"; }

TEST(ShapeRules, EltwiseMacConcat) {
  struct Case {
    std::string name;
    ShapeFn fn;
    std::vector<VecInt> inputs;
    AttrList attrs;
    VecInt expected;
  };
  // Two eltwise inputs are broadcast, while three have to be equal. With axis -1 concat adds the
  // last dimension, 3 + 5 = 8, and with axis 0 it adds 2 + 5 + 1 = 8. qlinear_mac with a "shape"
  // attribute returns that attribute and accepts two inputs; without it three are needed. pow
  // broadcasts step by step: {2, 1} and {1, 3} give {2, 3}, and {4, 1, 1} then adds the leading 4.
  const Case cases[] = {
      {"eltwise", &tarq::shape_infer_eltwise, {{2, 3}, {2, 3}, {2, 3}}, {}, {2, 3}},
      {"eltwise", &tarq::shape_infer_eltwise, {{2, 3}, {3}}, {}, {2, 3}},
      {"eltwise", &tarq::shape_infer_eltwise, {{4, 1}}, {}, {4, 1}},
      {"eltwise_fix", &tarq::shape_infer_eltwise_fix, {{2, 3}, {3}}, {}, {2, 3}},
      {"qlinear_eltwise", &tarq::shape_infer_qlinear_eltwise, {{2, 3}, {1, 3}}, {}, {2, 3}},
      {"mac", &tarq::shape_infer_mac, {{2, 3}, {3}, {2, 1}}, {}, {2, 3}},
      {"mac_fix", &tarq::shape_infer_mac_fix, {{4}, {4}, {4}}, {}, {4}},
      {"qlinear_mac", &tarq::shape_infer_qlinear_mac, {{4}, {4}}, {{"shape", VecInt{1, 49}}}, {1, 49}},
      {"qlinear_mac", &tarq::shape_infer_qlinear_mac, {{4}, {4}, {1}}, {}, {4}},
      {"concat", &tarq::shape_infer_concat, {{1, 4, 4, 3}, {1, 4, 4, 5}}, {{"axis", -1}}, {1, 4, 4, 8}},
      {"concat_fix", &tarq::shape_infer_concat_fix, {{2, 3}, {5, 3}, {1, 3}}, {{"axis", 0}}, {8, 3}},
      {"depthwise_fix", &tarq::shape_infer_depthwise_fix, {{1, 4, 4, 8}, {8}}, {}, {1, 4, 4, 8}},
      {"pow", &tarq::shape_infer_pow, {{2, 1}, {1, 3}, {4, 1, 1}}, {}, {4, 2, 3}},
      {"identity", &tarq::shape_infer_identity, {{1, 8}}, {}, {1, 8}},
  };
  for (const Case& c : cases) {
    Rules r;
    EXPECT_EQ(r.shape_of(c.name, c.fn, c.inputs, c.attrs), c.expected) << c.name;
  }
}

TEST(ShapeRules, ExpandInnerProductReorg) {
  struct ExpandCase {
    VecInt in, target, expected;
  };
  // Broadcasting works in both directions: {3, 1} to {2, 1, 6} keeps the 3, stretches the 1 to 6
  // and gains a leading 2, while {2, 3, 4} keeps its rank with the shorter target {4}. A target of
  // 0 leaves the input's 5 in place.
  for (const ExpandCase& c : {ExpandCase{{3, 1}, {2, 1, 6}, {2, 3, 6}}, ExpandCase{{2, 3, 4}, {4}, {2, 3, 4}},
                              ExpandCase{{5}, {0}, {5}}, ExpandCase{{2, 1, 4}, {3, 1}, {2, 3, 4}}}) {
    Rules r;
    Op* op = r.add("expand", &tarq::shape_infer_expand, {{"input", {r.source(c.in)}}, {"shape", {r.ints(c.target)}}});
    EXPECT_EQ(op->get_output_tensor()->get_shape(), c.expected);
  }
  {
    Rules r;
    // Axis 1 splits {2, 3, 4} into an outer part of 2 and k = 3 * 4 = 12 values per row. The
    // weights hold 120 elements, so the output has 120 / 12 = 10 channels.
    Op* op = r.add("inner_product", &tarq::shape_infer_inner_product,
                   {{"input", {r.source({2, 3, 4})}}, {"weights", {r.source({120})}}}, {{"axis", 1}});
    EXPECT_EQ(op->get_output_tensor()->get_shape(), (VecInt{2, 10}));
  }
  struct ReorgCase {
    int scale;
    bool reverse;
    VecInt expected;
  };
  // The element count stays at 8 * 8 * 4 = 256 in both directions. Scale 2 halves height and width
  // and multiplies the channels by 4, giving 4 * 4 * 16; reversed, it doubles both and divides the
  // channels by 4, giving 16 * 16 * 1.
  for (const ReorgCase& c : {ReorgCase{2, false, {1, 4, 4, 16}}, ReorgCase{2, true, {1, 16, 16, 1}}}) {
    Rules r;
    EXPECT_EQ(r.shape_of("reorg", &tarq::shape_infer_reorg, {{1, 8, 8, 4}}, {{"scale", c.scale}, {"reverse", c.reverse}}),
              c.expected);
    Rules f;
    EXPECT_EQ(f.shape_of("reorg_fix", &tarq::shape_infer_reorg_fix, {{1, 8, 8, 4}},
                         {{"scale", c.scale}, {"reverse", c.reverse}}),
              c.expected);
  }
}

TEST(ShapeRules, QuantizedPassThrough) {
  Rules r;
  // The output shape comes from the attribute alone: the input has 4 elements and the output 1 *
  // 49 * 768 = 37632, and the two are not compared.
  Op* norm = r.add("qlinear_norm", &tarq::shape_infer_qlinear_norm, {{"input", {r.source({2, 2})}}},
                   {{"output_shape", VecInt{1, 49, 768}}});
  EXPECT_EQ(norm->get_output_tensor()->get_shape(), (VecInt{1, 49, 768}));

  Rules q;
  // The "shape" attribute of {1} must not leak into the result, which has to be the shape of the
  // "ifm" input. The s suffix matters because std::any keeps the exact type, and a plain literal
  // would be stored as const char*.
  AttrList src = {{"shape", VecInt{1}}, {"data_type", "FLOAT32"s}};
  Op* req = q.add("qlinear_requantize_channelwise", &tarq::shape_infer_qlinear_requantize_channelwise,
                  {{"ifm", {q.source({1, 28, 28, 96})}}}, src);
  EXPECT_EQ(req->get_output_tensor()->get_shape(), (VecInt{1, 28, 28, 96}));
  // Re-inferred, the output keeps the attributes of the former output.
  req->get_output_tensor()->set_attr("mark", 1);
  req->shape_infer();
  EXPECT_TRUE(req->get_output_tensor()->has_attr("mark"));

  Rules s;
  Op* split = s.add("split_fix", &tarq::shape_infer_split_fix, {{"input", {s.source({3, 4})}}});
  // The opposite of the requantize case: inferring split_fix again drops the attribute, so a mark
  // set on its output does not survive a new inference.
  split->get_output_tensor()->set_attr("mark", 1);
  split->shape_infer();
  EXPECT_EQ(split->get_output_tensor()->get_shape(), (VecInt{3, 4}));
  EXPECT_FALSE(split->get_output_tensor()->has_attr("mark"));
}

TEST(ShapeRulesDeathTest, FatalChecks) {
  struct Case {
    std::string name;
    ShapeFn fn;
    std::vector<VecInt> inputs;
    AttrList attrs;
    std::string message;
  };
  // Given to the rows that have no input tensors, so that the op carries a shape and a data type
  // of its own and the expected stop is the one in the shape function.
  const AttrList src = {{"shape", VecInt{1}}, {"data_type", "FLOAT32"s}};
  // Messages are matched as literal text, so a change of wording in a shape function has to be
  // repeated here. Some rows also fix the order of checks: for reorg with scale 3 both 8 % 3 tests
  // would fail and the width is the one reported. With {1, 6, 8, 4} and scale 4 the width 8 passes
  // and the height 6 fails. Scale 0 is caught before it is used in a remainder.
  const Case cases[] = {
      {"eltwise", &tarq::shape_infer_eltwise, {{2, 3}, {2, 3}, {3, 2}}, {},
       "Check failed: t->get_shape() == ins[0]->get_shape() shape of input tensors in element-wise add op should be "
       "same. But here one of the shapes is {3, 2}. one of the shape is {2, 3}"},
      {"eltwise", &tarq::shape_infer_eltwise, {}, src, text("eltwise") + " requires at least one input."},
      {"mac", &tarq::shape_infer_mac, {{2}, {2}}, {},
       text("mac") + "has input number of 2but mac-fix only support 3term input."},
      {"qlinear_mac", &tarq::shape_infer_qlinear_mac, {{2}, {2}}, {},
       text("qlinear_mac") + "has input number of 2but mac-fix only support 3term input."},
      {"broadcast", &tarq::shape_infer_broadcast, {}, src,
       "Check failed: !ins.empty() " + text("broadcast") + " has no input tensor to broadcast."},
      {"concat", &tarq::shape_infer_concat, {{1, 4, 4, 3}, {1, 4, 4, 5}}, {{"axis", 1}},
       "Check failed: ins[0]->get_shape().at(d) == ins[i]->get_shape().at(d) Wrong axis! The dimensions except the "
       "axis defined by user of input feature maps of concat op should be same. But here one of the shapes is {1, 4, "
       "4, 5}, one of the shape is {1, 4, 4, 3}, and the axis is 1"},
      {"concat", &tarq::shape_infer_concat, {}, {{"axis", 0}, {"shape", VecInt{1}}, {"data_type", "FLOAT32"s}},
       "Check failed: !ins.empty() " + text("concat") + " requires at least one input."},
      {"reorg", &tarq::shape_infer_reorg, {{1, 8, 8, 4}}, {{"scale", 3}, {"reverse", false}},
       "Check failed: iw % scale == 0 The number of input width for reorg layer must be multiples of the scale."},
      {"reorg", &tarq::shape_infer_reorg, {{1, 6, 8, 4}}, {{"scale", 4}, {"reverse", false}},
       "Check failed: ih % scale == 0 The number of input height for reorg layer must be multiples of the scale."},
      {"reorg", &tarq::shape_infer_reorg, {{1, 8, 8, 6}}, {{"scale", 2}, {"reverse", true}},
       "Check failed: ic % scale_sq == 0 The number of input channels for reorg layer must be multiples of the "
       "scale * scale."},
      {"reorg", &tarq::shape_infer_reorg, {{1, 8, 8, 4}}, {{"scale", 0}, {"reverse", true}},
       "Check failed: scale > 0 The value of scale here is 0, but the value of scale should be greater than 0."},
      {"qlinear_norm", &tarq::shape_infer_qlinear_norm, {{2}}, {},
       "Check failed: cur->has_attr(\"output_shape\") " + text("qlinear_norm") + " requires attr \"output_shape\"."},
      {"qlinear_norm", &tarq::shape_infer_qlinear_norm, {{2}}, {{"output_shape", VecInt{}}},
       "Check failed: !out_shape.empty() " + text("qlinear_norm") + " attr \"output_shape\" can not be empty."},
      {"unsupported", &tarq::shape_infer_unsupported, {{2}}, {},
       "\"op\" is a \"t_rule_unsupported\" op which is not supported now. So, it's shape can't be infered."},
  };
  for (const Case& c : cases) {
    // The statement runs in a child process, so the graph and the type registration made in it are
    // gone afterwards and the loop in the parent goes on to the next row.
    EXPECT_DEATH(
        {
          Rules r;
          r.shape_of(c.name, c.fn, c.inputs, c.attrs);
        },
        escape_regex(c.message))
        << c.name;
  }
}

TEST(ShapeRulesDeathTest, ExpandAndInnerProduct) {
  // shape_ops sets how many ops go under "shape", and with_data chooses between constants that
  // hold values and plain sources without a "data" attribute.
  auto expand = [](int shape_ops, bool with_data) {
    Rules r;
    std::vector<Op*> shapes;
    for (int i = 0; i < shape_ops; ++i) shapes.push_back(with_data ? r.ints({2, 3}) : r.source({2}));
    r.add("expand", &tarq::shape_infer_expand, {{"input", {r.source({3})}}, {"shape", shapes}});
  };
  const std::string op = text("expand");
  EXPECT_DEATH(expand(2, true), escape_regex("Check failed: shape_ops.size() == 1 " + op +
                                             " requires one and only one shape arg."));
  // The pattern needs to match only a part of the output, so the start of the message is enough
  // here.
  EXPECT_DEATH(expand(0, true), escape_regex("Check failed: shape_ops.size() == 1 "));
  EXPECT_DEATH(expand(1, false), escape_regex("Check failed: shape_op->has_attr(\"data\") "));

  auto inner = [](const VecInt& in, int weights, int axis) {
    Rules r;
    r.add("inner_product", &tarq::shape_infer_inner_product,
          {{"input", {r.source(in)}}, {"weights", {r.source({weights})}}}, {{"axis", axis}});
  };
  // With axis 1, k is 12. 100 is not a multiple of 12: 8 channels would need 96 weights, so the
  // product check fails.
  EXPECT_DEATH(inner({2, 3, 4}, 100, 1),
               escape_regex("Check failed: k * c == cur->get_input_tensor(\"weights\")->get_element_num() "));
  // The check allows an axis equal to the number of dimensions, so 4 is the first value refused
  // for a 3-dimensional input.
  EXPECT_DEATH(inner({2, 3, 4}, 24, 4),
               escape_regex("Check failed: axis <= static_cast<int>(in_shape.size()) " + text("inner_product") +
                            "'s axis here is 4, but its input has only 3 dimensions."));
}

// The shape functions that no built-in definition stores under their own name.
TEST(ShapeRules, FunctionsStoredUnderOtherNames) {
  struct Case {
    std::string name;
    ShapeFn fn;
    std::vector<VecInt> inputs;
    AttrList attrs;
    VecInt expected;
  };
  const AttrList reduce = {{"axis", VecInt{1}}, {"keep_dims", true}};
  // ddr_flatten_concat keeps the batch and flattens the rest: 3 * 4 = 12 plus 5 gives 17. The
  // reductions keep axis 1 as a 1 because of keep_dims, while argmax_fix with keepdims 0 removes
  // the last axis. Note the two spellings, one a bool and the other an int.
  const Case cases[] = {
      {"ddr_flatten_concat", &tarq::shape_infer_ddr_flatten_concat, {{2, 3, 4}, {2, 5}}, {}, {2, 17}},
      {"ddr_flatten_concat_fix", &tarq::shape_infer_ddr_flatten_concat_fix, {{3, 2, 2, 2}}, {}, {3, 8}},
      {"reduction", &tarq::shape_infer_reduction, {{2, 3, 4}}, reduce, {2, 1, 4}},
      {"reduction_prod", &tarq::shape_infer_reduction_prod, {{2, 3, 4}}, reduce, {2, 1, 4}},
      {"reduction_prod_fix", &tarq::shape_infer_reduction_prod_fix, {{2, 3, 4}}, reduce, {2, 1, 4}},
      {"argmax_fix", &tarq::shape_infer_argmax_fix, {{2, 3, 4}}, {{"axis", -1}, {"keepdims", 0}}, {2, 3}},
      {"qlinear_matmul", &tarq::shape_infer_qlinear_matmul, {{2, 3}, {3, 4}},
       {{"transpose_a", false}, {"transpose_b", false}}, {2, 4}},
      {"final", &tarq::shape_infer_final, {{2, 3}}, {}, {2, 3}},
      {"remain", &tarq::shape_infer_remain, {{5}}, {}, {5}},
  };
  for (const Case& c : cases) {
    Rules r;
    EXPECT_EQ(r.shape_of(c.name, c.fn, c.inputs, c.attrs), c.expected) << c.name;
  }
  for (ShapeFn fn : {&tarq::shape_infer_where_fix, &tarq::shape_infer_qlinear_where}) {
    Rules r;
    // The type name is chosen from the function, since rule_type() binds a name to the first
    // function it sees. The condition takes part in the broadcast: {4, 1}, {1, 5} and {5} give {4,
    // 5}.
    Op* op = r.add(fn == &tarq::shape_infer_where_fix ? "where_fix" : "qlinear_where", fn,
                   {{"condition", {r.source({4, 1})}}, {"input", {r.source({1, 5}), r.source({5})}}});
    EXPECT_EQ(op->get_output_tensor()->get_shape(), (VecInt{4, 5}));
  }
}

// A shape function that reads its first input stops with the words of get_input_tensor
// when there is none: no list at all, or an empty one.
TEST(ShapeRulesDeathTest, RemainWithoutInput) {
  const AttrList source = {{"shape", VecInt{1}}, {"data_type", "FLOAT32"s}};
  // No "input" key exists here, so the lookup by name fails; in the next case the key exists and
  // the index 0 is refused because its list is empty.
  EXPECT_DEATH(Rules().add("remain", &tarq::shape_infer_remain, {}, source),
               escape_regex("Check failed: input_ops_.count(arg_name) > 0 input"));
  EXPECT_DEATH(Rules().add("remain", &tarq::shape_infer_remain, {{"input", {}}}, source),
               escape_regex("Check failed: idx >= 0 && idx < static_cast<int>(input_ops_.at(arg_name).size()) 0 "
                            "out of range. num of input is 0"));
}

TEST(ShapeRulesDeathTest, FlattenedConcatenation) {
  auto concat = [](const std::vector<VecInt>& inputs) {
    Rules r;
    // Without inputs the "input" argument is left out altogether, unlike in shape_of(), which
    // would pass an empty list.
    if (inputs.empty()) {
      r.add("ddr_flatten_concat", &tarq::shape_infer_ddr_flatten_concat, {},
            {{"shape", VecInt{1}}, {"data_type", "FLOAT32"s}});
    } else {
      r.shape_of("ddr_flatten_concat", &tarq::shape_infer_ddr_flatten_concat, inputs);
    }
  };
  const std::string op = text("ddr_flatten_concat");
  // The first dimension is the batch and has to agree: here 2 meets 3, although the second
  // dimensions are equal.
  EXPECT_DEATH(concat({{2, 3}, {3, 3}}),
               escape_regex("Check failed: flatten_size[0] == batch " + op + "'s inputs batch size error."));
  EXPECT_DEATH(concat({{8}}), escape_regex("Check failed: dims.size() > 1 " + op +
                                           "'s input tarq::Op{name = i0, type = data}'s input dims size is less "
                                           "than 2, its dims are {8}"));
  EXPECT_DEATH(concat({}), escape_regex("Check failed: !inputs.empty() " + op + " has no input to concatenate."));
}

}  // namespace
