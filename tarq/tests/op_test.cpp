/*
 * Exercises ops inside a live graph: creation with defaults and count rules, output tensors,
 * edges, input changes, renaming, and reading constant bytes as numbers. The fixture gives each
 * test an empty graph and registers the test types before an op is made. Tests hold ops as raw
 * pointers because the graph owns them, until remove_op hands one back. Death tests run the
 * failing call in a child process, so the graph in the test itself is unchanged and later checks
 * can reuse it and the same op names.
 */
#include <gtest/gtest.h>

#include "graph_builder.h"
#include "tarq/op/shape_inference.h"
#include "test_util.h"

namespace {

using tarq::Attrs;
using tarq::DataType;
using tarq::Graph;
using tarq::Op;
using tarq_test::add_src;
using tarq_test::add_unary;
using tarq_test::escape_regex;

class OpTest : public ::testing::Test {
 protected:
  // This has to come before any add_op: an unregistered type is not refused but gets a permissive
  // fallback definition, so the rules tested here would not apply. It runs once per test, so
  // registration must bear repeated calls.
  void SetUp() override { tarq_test::register_test_types(); }
  std::unique_ptr<Graph> g = Graph::create("g");
};
using OpDeathTest = OpTest;

// "mode" plus the output hints that an op without an "input" op needs.
std::unique_ptr<Attrs> mode_attrs(bool with_hints = true) {
  // Without hints only "mode" is set, which lets a test reach the check for missing "shape" and
  // "data_type" without failing on "mode" first.
  auto attrs = with_hints ? tarq_test::src_attrs({1}) : Attrs::create();
  attrs->set_attr("mode", std::string("m"));
  return attrs;
}

TEST_F(OpTest, OptionalDefaultsAreFilledGivenValuesKept) {
  Op* src = add_src(g.get(), "src");
  Op* r1 = add_unary(g.get(), "r1", src);
  EXPECT_EQ(r1->get_attr<float>("alpha"), 0.5f);
  auto attrs = Attrs::create();
  attrs->set_attr("alpha", 2.0f);
  Op* r2 = g->add_op("r2", "t_unary", std::move(attrs), {{"input", {src}}});
  EXPECT_EQ(r2->get_attr<float>("alpha"), 2.0f);
  // The text form carries only the name and type, although the op also holds "alpha".
  EXPECT_EQ(r1->to_string(",", "{", "}"), "tarq::Op{name = r1, type = t_unary}");
  EXPECT_EQ(r1->get_opdef()->name(), "t_unary");
  EXPECT_EQ(r1->get_graph(), g.get());
}

TEST_F(OpTest, OutputTensorFollowsInputAndShapeFunction) {
  Op* src = g->add_op("src", "t_src", tarq_test::src_attrs({2, 3}, "INT8"), {});
  Op* r = add_unary(g.get(), "r", src);
  EXPECT_EQ(r->get_output_tensor()->get_shape(), (std::vector<int>{2, 3}));
  EXPECT_EQ(r->get_output_tensor()->get_data_type(), DataType(DataType::INT, 8));
  EXPECT_EQ(r->get_output_tensor()->get_producer(), r);
  EXPECT_EQ(g->get_tensor("r"), r->get_output_tensor());
  // A requested data type wins over the input's and the attribute's.
  Op* r16 = g->add_op("r16", "t_unary", Attrs::create(), {{"input", {src}}}, DataType(DataType::INT, 16));
  EXPECT_EQ(r16->get_output_tensor()->get_data_type(), DataType(DataType::INT, 16));
  // The data shape function then takes the type from the attribute again.
  Op* s16 = g->add_op("s16", "t_src", tarq_test::src_attrs({1}, "INT8"), {}, DataType(DataType::UINT, 16));
  // The shape function runs after the requested type has been put on the output, so the last
  // writer wins: UINT16 was requested, yet "INT8" from the attribute is what remains.
  EXPECT_EQ(s16->get_output_tensor()->get_data_type(), DataType(DataType::INT, 8));
}

// The output an op gets at creation is set by its shape function; a later shape function
// run, a replacement and a removal each leave one registered output with the same content.
TEST_F(OpTest, OutputOfCreationThenRecomputedReplacedAndHandedOut) {
  const std::vector<int> shape = {1, 2, 3, 4, 5, 6, 7};  // more dimensions than a tensor keeps inline
  Op* d = g->add_op("d", "data", tarq_test::src_attrs(shape), {});
  // Set before the relu op exists, so that finding it on r's output shows that tensor attributes
  // travel with the shape when the op is created.
  d->get_output_tensor()->set_attr("shape_info", std::vector<int>{7});
  Op* r = g->add_op("r", "relu", nullptr, {{"input", {d}}});
  // The producer must be r at every stage, including for the tensor supplied from outside and
  // after r has left the graph.
  auto expect_output = [&](const tarq::Tensor* t, const std::string& name) {
    EXPECT_EQ(t->get_name(), name);
    EXPECT_EQ(t->get_shape(), shape);
    EXPECT_EQ(t->get_data_type(), DataType("FLOAT32"));
    EXPECT_EQ(t->get_producer(), r);
  };
  expect_output(r->get_output_tensor(), "r");
  EXPECT_EQ(r->get_output_tensor()->get_attr<std::vector<int>>("shape_info"), std::vector<int>{7});
  EXPECT_EQ(g->get_tensor("r"), r->get_output_tensor());

  // After the second run only content and registration are checked, not the tensor's address, so
  // pointers to the earlier output should not be relied on.
  r->shape_infer();
  expect_output(r->get_output_tensor(), "r");
  EXPECT_EQ(r->get_output_tensor()->get_attr<std::vector<int>>("shape_info"), std::vector<int>{7});
  EXPECT_EQ(g->get_tensor("r"), r->get_output_tensor());

  auto own = tarq::Tensor::create("r_out", shape, DataType("FLOAT32"));
  // Taken before the move, since `own` is null afterwards. It lets the test check that the op
  // keeps this very tensor and not a copy.
  const tarq::Tensor* own_ptr = own.get();
  r->replace_output_tensor(std::move(own));
  EXPECT_EQ(r->get_output_tensor(), own_ptr);
  expect_output(own_ptr, "r_out");
  EXPECT_EQ(g->get_tensor("r_out"), own_ptr);
  // The new tensor is registered under its own name, and the old name must go with the old tensor.
  // The op itself is still called "r".
  EXPECT_EQ(g->get_tensor("r"), nullptr);

  // Ownership passes to `removed`, so r stays valid only as long as that pointer lives. The op
  // keeps its output, while the graph forgets the tensor's name.
  std::unique_ptr<Op> removed = g->remove_op(r);
  ASSERT_EQ(removed.get(), r);
  expect_output(removed->get_output_tensor(), "r_out");
  EXPECT_EQ(g->get_tensor("r_out"), nullptr);
}

TEST_F(OpTest, ParallelEdgesCountTwiceConsumersOnce) {
  Op* src = add_src(g.get(), "src");
  // One source listed twice makes two edges to a single consumer, so the edge count is 2 while the
  // list of consumers holds m once.
  Op* m = g->add_op("m", "t_multi", mode_attrs(), {{"b", {src, src}}});
  EXPECT_EQ(m->get_input_num(), 2);
  EXPECT_EQ(m->get_input_num("b"), 2);
  EXPECT_EQ(m->get_input_num("a"), 0);
  EXPECT_TRUE(m->get_input_ops("a").empty());
  EXPECT_EQ(src->get_fanout_num(), 2);
  ASSERT_EQ(src->get_fanout_ops().size(), 1u);
  EXPECT_EQ(src->get_fanout_ops()[0], m);
  EXPECT_EQ(m->get_input_tensors().size(), 2u);
}

TEST_F(OpTest, FanoutInOrderOfFirstEdge) {
  Op* src = add_src(g.get(), "src");
  Op* x = add_unary(g.get(), "x", src);
  Op* y = add_unary(g.get(), "y", src);
  Op* m = g->add_op("m", "t_multi", mode_attrs(), {{"b", {src}}, {"input", {x, y, src}}});
  EXPECT_EQ(tarq_test::names_of(src->get_fanout_ops()), (std::vector<std::string>{"x", "y", "m"}));
  // x and y take one edge each and m takes two, one through "b" and one through "input": 1 + 1 + 2
  // = 4.
  EXPECT_EQ(src->get_fanout_num(), 4);
  // Flattened inputs: arguments by name, each list in order.
  std::vector<std::string> inputs;
  for (auto* t : m->get_input_tensors()) inputs.push_back(t->get_name());
  // "b" sorts before "input", so its src comes first, followed by x, y and src in the order given.
  EXPECT_EQ(inputs, (std::vector<std::string>{"src", "x", "y", "src"}));
}

TEST_F(OpTest, SetAndReplaceInputs) {
  Op* s1 = add_src(g.get(), "s1");
  Op* s2 = add_src(g.get(), "s2");
  Op* m = g->add_op("m", "t_multi", mode_attrs(), {{"b", {s1}}, {"input", {s1, s2, s1}}});
  // The replacement covers every argument and every repeat: one place in "b" and two in "input"
  // move from s1 to s2. With the s2 already there, s2 ends with four edges and s1 with none.
  m->replace_input_op(s1, s2);
  EXPECT_EQ(tarq_test::names_of(m->get_input_ops("b")), std::vector<std::string>{"s2"});
  EXPECT_EQ(tarq_test::names_of(m->get_input_ops("input")), (std::vector<std::string>{"s2", "s2", "s2"}));
  EXPECT_EQ(s1->get_fanout_num(), 0);
  EXPECT_EQ(s2->get_fanout_num(), 4);
  Op* other = add_src(g.get(), "other");
  m->replace_input_op(other, s1);  // not an input: nothing changes
  EXPECT_EQ(s2->get_fanout_num(), 4);

  m->set_input_ops("input", {s1});
  // Setting "input" releases its three s2 edges and leaves "b" alone, so one s2 edge remains and
  // s1 gains one.
  EXPECT_EQ(s2->get_fanout_num(), 1);
  EXPECT_EQ(s1->get_fanout_num(), 1);
  EXPECT_EQ(m->get_input_op("input", 0), s1);
  EXPECT_EQ(m->get_input_tensor("input", 0), s1->get_output_tensor());
}

TEST_F(OpDeathTest, ReplaceWithOtherShapeOrGraphIsFatal) {
  Op* s1 = add_src(g.get(), "s1", {1, 4});
  Op* s2 = add_src(g.get(), "s2", {1, 5});
  Op* r = add_unary(g.get(), "r", s1);
  // The shapes must match because replacing an input does not stand for a new shape: {1, 4}
  // against {1, 5} is refused even though both have two dimensions.
  EXPECT_DEATH(r->replace_input_op(s1, s2),
               escape_regex("Check failed: ori_shape == new_shape Using tarq::Op{name = s2, type = t_src} to replace "
                            "tarq::Op{name = r, type = t_unary}'s input tarq::Op{name = s1, type = t_src} failed. "
                            "Size is unmatching, the original input shape is {1, 4} but the new input shape is {1, 5}."));
  auto other = Graph::create("other");
  // Given the same shape as s1, so the shape check can't be what fails and the test reaches the
  // graph membership check.
  Op* foreign = add_src(other.get(), "f", {1, 4});
  EXPECT_DEATH(r->replace_input_op(s1, foreign),
               escape_regex("Check failed: std::find(op_range.first, op_range.second, static_cast<OpImp*>(op_new)->vd_) "
                            "!= op_range.second tarq::Op{name = f, type = t_src} is not in the current graph."));
  // set_input_ops makes its own membership check, and its message ends with the op's name alone.
  EXPECT_DEATH(r->set_input_ops("input", {foreign}),
               escape_regex("Check failed: std::find(op_range.first, op_range.second, input_op->vd_) != "
                            "op_range.second f"));
}

TEST_F(OpDeathTest, CountRulesAndArguments) {
  Op* src = add_src(g.get(), "src");
  // Each call breaks a single rule. REQUIRED wants exactly one op, so zero fails.
  EXPECT_DEATH(g->add_op("r", "t_unary", Attrs::create(), {}),
               escape_regex("Check failed: num == 1 Arg input has type REQUIRED, but try set 0 elements"));
  // OPTIONAL allows zero or one, so two fail. "b" is filled so that its own rule is met.
  EXPECT_DEATH(g->add_op("m", "t_multi", mode_attrs(), {{"a", {src, src}}, {"b", {src}}}),
               escape_regex("Check failed: num < 2 Arg a has type OPTIONAL, but try set 2 elements"));
  // An argument given as an empty list counts as zero, which REQUIRED_AND_REPEATED refuses.
  EXPECT_DEATH(g->add_op("m", "t_multi", mode_attrs(), {{"b", {}}}),
               escape_regex("Check failed: num > 0 Arg b has type REQUIRED_AND_REPEATED, but try set 0 elements"));
  // "input" is correct here, so the failure comes from "weights", a name that the definition does
  // not declare.
  EXPECT_DEATH(g->add_op("r", "t_unary", Attrs::create(), {{"input", {src}}, {"weights", {src}}}),
               escape_regex("Check failed: iter_arg != def_->input_args().end() weights"));
  EXPECT_DEATH(g->add_op("m", "t_multi", Attrs::create(), {{"b", {src}}}),
               escape_regex("Check failed: attr.occur_type != AttrDef::REQUIRED || attrs->has_attr(attr.name) "
                            "tarq::Op{name = m, type = t_multi} : Attr mode has type REQUIRED, but not set."));
  // The pattern is searched for within the output, so matching the end of the message is enough.
  EXPECT_DEATH(g->add_op("s", "t_src", Attrs::create(), {}), escape_regex("Attr shape has type REQUIRED, but not set."));
}

TEST_F(OpDeathTest, OutputWithoutInputNeedsShapeHints) {
  Op* src = add_src(g.get(), "src");
  const std::string hint_check =
      "Check failed: this->attrs_->has_attr(\"shape\") && this->attrs_->has_attr(\"data_type\") ";
  // Requesting a data type does not replace the hints: with nothing under "input", both "shape"
  // and "data_type" must be attributes.
  EXPECT_DEATH(g->add_op("m", "t_multi", mode_attrs(false), {{"b", {src}}}, DataType(DataType::INT, 8)),
               escape_regex(hint_check));
  // With an op under "input" no hint is needed; the shape stays {1} until the shape function sets it.
  Op* m = g->add_op("m", "t_multi", mode_attrs(false), {{"b", {src}}, {"input", {src}}});
  EXPECT_EQ(m->get_output_tensor()->get_shape(), std::vector<int>{1});
  EXPECT_EQ(m->get_output_tensor()->get_data_type(), DataType(DataType::FLOAT, 32));
}

TEST_F(OpDeathTest, InputIndexChecks) {
  Op* src = add_src(g.get(), "src");
  Op* r = add_unary(g.get(), "r", src);
  // Fetching a single input is strict where the list getters are lenient: an argument with no
  // entry is fatal here, while get_input_ops returns an empty list for one. The index must also
  // lie below the list's size, so 1 fails for one input.
  EXPECT_DEATH(r->get_input_op("weights", 0), escape_regex("Check failed: input_ops_.count(arg_name) > 0 weights"));
  EXPECT_DEATH(r->get_input_tensor("input", 1),
               escape_regex("Check failed: idx >= 0 && idx < static_cast<int>(input_ops_.at(arg_name).size()) 1 out "
                            "of range. num of input is 1"));
}

TEST_F(OpTest, AttributesAndRename) {
  Op* src = add_src(g.get(), "src");
  Op* r = add_unary(g.get(), "r", src);
  // A float attribute becomes a string here. set_attr does not compare the value's type with the
  // definition, so later readers must ask for the type that was stored last.
  r->set_attr("alpha", std::string("no check against the definition"));
  EXPECT_EQ(r->get_attr<std::string>("alpha"), "no check against the definition");
  r->set_attr("extra", 1);
  EXPECT_TRUE(r->del_attr("extra"));
  EXPECT_FALSE(r->del_attr("extra"));
  // A wrong type throws std::bad_any_cast, whereas a missing key is fatal.
  EXPECT_THROW(r->get_attr<int64_t>("alpha"), std::bad_any_cast);
  EXPECT_TRUE(r->has_attrs());
  auto copy = r->get_attrs();
  // get_attrs returns a separate copy, so changes to it do not reach the op.
  copy->set_attr("k", 1);
  EXPECT_FALSE(r->has_attr("k"));

  // Renaming an op to its current name must succeed, although that name is in use, by the op
  // itself.
  r->rename("r");
  EXPECT_EQ(g->get_op("r"), r);
  r->rename("r_new");
  EXPECT_EQ(g->get_op("r"), nullptr);
  EXPECT_EQ(g->get_op("r_new"), r);
  // Renaming the op leaves its output tensor's name alone, so the two can differ afterwards.
  EXPECT_EQ(r->get_output_tensor()->get_name(), "r");
}

TEST_F(OpDeathTest, ProtectedAttributesAndNameClash) {
  Op* src = add_src(g.get(), "src");
  Op* r = add_unary(g.get(), "r", src);
  // "alpha" is OPTIONAL but declared, and declared attributes can't be deleted. An undeclared key
  // such as "extra" can be.
  EXPECT_DEATH(r->del_attr("alpha"),
               escape_regex("Check failed: std::none_of(def_->attrs().begin(), def_->attrs().end(), [key](const AttrDef& "
                            "attr) { return attr.name == key; }) attr alpha is protected and can't be deleted."));
  EXPECT_DEATH(r->rename("src"),
               escape_regex("Check failed: graph_->get_op(name) == nullptr r can't be renamed to src, because this name "
                            "is already used astarq::Op{name = src, type = t_src}"));
  EXPECT_DEATH(r->get_attr("nope"), escape_regex("Attrs doesn't contain attribute nope"));
}

TEST_F(OpTest, SetAttrsChecksAgainstDefinition) {
  Op* src = add_src(g.get(), "src");
  Op* r = add_unary(g.get(), "r", src);
  // The new set is empty, so "alpha" can only be read afterwards because set_attrs fills in the
  // defaults again, as creation does.
  r->set_attrs(Attrs::create());
  EXPECT_EQ(r->get_attr<float>("alpha"), 0.5f);
}

TEST_F(OpTest, UnregisteredTypeGetsFallbackDefinition) {
  // With no definition to compute an output, the shape and type come straight from the hint
  // attributes.
  Op* u = g->add_op("u", "op_test_unknown", tarq_test::src_attrs({2, 2}, "INT16"), {});
  EXPECT_EQ(u->get_output_tensor()->get_shape(), (std::vector<int>{2, 2}));
  EXPECT_EQ(u->get_output_tensor()->get_data_type(), DataType(DataType::INT, 16));
  const tarq::OpDef* def = u->get_opdef();
  ASSERT_EQ(def->input_args().size(), 1u);
  EXPECT_EQ(def->input_args()[0].name, "input");
  EXPECT_EQ(def->input_args()[0].occur_type, tarq::OpArgDef::REPEATED);
  EXPECT_EQ(def->annotation(), "This operator is not defined by TARQ.");
  // Any number of inputs.
  Op* u2 = g->add_op("u2", "op_test_unknown", tarq_test::src_attrs({2, 2}), {{"input", {u, u, u}}});
  // Pointer equality: ops of the same unknown type share one fallback definition instead of each
  // getting their own.
  EXPECT_EQ(u2->get_opdef(), def);
  EXPECT_EQ(u2->get_input_num(), 3);
}

TEST_F(OpTest, ReadDataInAttr) {
  // `bytes` are in little-endian order and `values` are the elements after conversion to int.
  // Wider elements keep only their low 32 bits, so the INT64 row expects 5 although its fifth byte
  // is set, and the largest UINT32 comes out as -1.
  struct Case {
    const char* type;
    std::vector<char> bytes;
    std::vector<int> values;
  } cases[] = {
      {"INT8", {'\xFF', '\x01'}, {-1, 1}},
      {"UINT8", {'\xFF', '\x01'}, {255, 1}},
      {"INT16", {'\x00', '\x80', '\x01', '\x00'}, {-32768, 1}},
      {"UINT16", {'\x00', '\x80', '\x01', '\x00'}, {32768, 1}},
      {"INT32", {'\xFE', '\xFF', '\xFF', '\xFF', '\x10', '\x00', '\x00', '\x00'}, {-2, 16}},
      {"UINT32", {'\xFF', '\xFF', '\xFF', '\xFF', '\x10', '\x00', '\x00', '\x00'}, {-1, 16}},
      {"INT64", {'\x05', '\x00', '\x00', '\x00', '\x01', '\x00', '\x00', '\x00', '\xFF', '\xFF', '\xFF', '\xFF', '\xFF',
                 '\xFF', '\xFF', '\xFF'}, {5, -1}},
      {"UINT64", {'\x07', '\x00', '\x00', '\x00', '\x09', '\x00', '\x00', '\x00', '\x00', '\x00', '\x00', '\x00',
                  '\x00', '\x00', '\x00', '\x00'}, {7, 0}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const int count = static_cast<int>(c.values.size());
    // The number of elements read comes from the shape, not from the length of the blob.
    auto attrs = tarq_test::src_attrs({count}, c.type);
    attrs->set_attr("data", c.bytes);
    // All cases share one graph, so the counter keeps the op names distinct.
    Op* op = g->add_op("c" + std::to_string(n++), "t_src", std::move(attrs), {});
    EXPECT_EQ(tarq::read_data_in_attr<int>(op), c.values) << c.type;
  }
  // Conversion to int drops the fraction towards zero: -2.7 gives -2, where rounding down would
  // give -3, and 3.9 gives 3.
  const float f[] = {-2.7f, 3.9f};
  const double d[] = {-1.5, 100.99};
  std::vector<char> fb(reinterpret_cast<const char*>(f), reinterpret_cast<const char*>(f) + sizeof f);
  std::vector<char> db(reinterpret_cast<const char*>(d), reinterpret_cast<const char*>(d) + sizeof d);
  auto fa = tarq_test::src_attrs({2}, "FLOAT32");
  fa->set_attr("data", fb);
  EXPECT_EQ(tarq::read_data_in_attr<int>(g->add_op("f32", "t_src", std::move(fa), {})), (std::vector<int>{-2, 3}));
  // The element count is the product of the dimensions, 1 * 2 = 2.
  auto da = tarq_test::src_attrs({1, 2}, "FLOAT64");
  da->set_attr("data", db);
  EXPECT_EQ(tarq::read_data_in_attr<int>(g->add_op("f64", "t_src", std::move(da), {})), (std::vector<int>{-1, 100}));
}

TEST_F(OpDeathTest, ReadDataInAttrRefusesShortBlobsAndOtherTypes) {
  // Three INT16 elements need 3 * 2 = 6 bytes, so five is one short.
  auto attrs = tarq_test::src_attrs({3}, "INT16");
  attrs->set_attr("data", std::vector<char>(5));
  Op* op = g->add_op("c", "t_src", std::move(attrs), {});
  EXPECT_DEATH(tarq::read_data_in_attr<int>(op),
               escape_regex("Check failed: data.size() >= element_num * element_bytes tarq::Op{name = c, type = "
                            "t_src}'s attribute data holds 5 bytes, but 3 elements of INT16 need 3 * 2 bytes."));
  // One byte is given for each of the three elements, so it is the type that is refused and not
  // the length.
  auto xattrs = tarq_test::src_attrs({3}, "XINT8");
  xattrs->set_attr("data", std::vector<char>(3));
  Op* x = g->add_op("x", "t_src", std::move(xattrs), {});
  EXPECT_DEATH(tarq::read_data_in_attr<int>(x), escape_regex("do not support this data type."));
}

TEST_F(OpDeathTest, DataShapeFunctionChecks) {
  // An empty shape needs its own check, because a test over all dimensions passes when there are
  // none. The shape function runs during creation, so add_op itself dies.
  EXPECT_DEATH(g->add_op("e", "t_src", tarq_test::src_attrs({}), {}),
               escape_regex("Check failed: out_shape.size() > 0 tarq::Op{name = e, type = t_src}'s output tensor's "
                            "shape is zero dimension."));
  // Every dimension must be above zero, so 0 is refused just as a negative one is.
  EXPECT_DEATH(g->add_op("n", "t_src", tarq_test::src_attrs({2, 0}), {}),
               escape_regex("Check failed: std::all_of(out_shape.begin(), out_shape.end(), [](const std::int32_t& dim) "
                            "{ return (dim > 0); }) tarq::Op{name = n, type = t_src} has negtive shape : {2, 0}."));
}

}  // namespace
