/*
 * Tests pin down which kernel element types are chosen for given tensor types, first on the
 * choose_by_* functions alone and then through the rule_* factories. The rule tests turn type
 * names into DataType values, call a chooser and compare its answer as comma-joined text. The
 * factory tests create an op with args_op, run the factory through build_with and read back which
 * template instance was constructed. That answer travels through the one string behind built(),
 * which the probe constructors overwrite. Refused combinations are checked as process deaths with
 * a matching message.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <typeinfo>
#include <vector>

#include "cpu_op_choice.h"
#include "runner_test_util.h"

using namespace wesk::cpu;
using runner_test::escape_regex;
using runner_test::TestGraph;
using tarq::DataType;

namespace {

DataType T(const std::string& text) { return DataType(text); }

// The pair and triple overloads join with a bare comma, the same format the probes write, so the
// rule tests and the factory tests can state their expectations alike, as in "float,int,float".
std::string text(Elem e) { return elem_name(e); }
std::string text(ElemPair p) { return text(p.first) + "," + text(p.second); }
std::string text(ElemTriple t) { return text(t.a) + "," + text(t.b) + "," + text(t.y); }

// Names of the element types of the kernel instances the factories build.
template <typename V>
std::string type_name() {
  // std::is_same_v matches exact types only, so a kernel element type that is not listed here
  // shows up as "?" and fails the comparison instead of passing as a similar type.
  if (std::is_same_v<V, int>) return "int";
  if (std::is_same_v<V, float>) return "float";
  if (std::is_same_v<V, double>) return "double";
  if (std::is_same_v<V, unsigned short>) return "unsigned short";
  if (std::is_same_v<V, std::int64_t>) return "int64_t";
  return "?";
}

// A factory returns a plain CPUOPBase pointer, which hides the template arguments. The probes
// therefore leave their type names in this one process-wide string, and it holds only the most
// recent construction.
std::string& built() {
  static std::string name;
  return name;
}

// Stands in for a kernel with one element type. The constructor has the parameter list the
// factories call with and does its recording there, so building the object is enough; the tests
// never run calculate().
template <typename A>
struct Probe1 : CPUOPBase {
  Probe1(const tarq::Subgraph* s, const tarq::Op* o, CPUInputs i, CPUTensorBuffer* b) : CPUOPBase(s, o, i, b) {
    built() = type_name<A>();
  }
  void calculate() override {}
};
// Two-type probe, used for the weights and cast factories, and with fixed arguments for rule_s.
template <typename A, typename B>
struct Probe2 : CPUOPBase {
  Probe2(const tarq::Subgraph* s, const tarq::Op* o, CPUInputs i, CPUTensorBuffer* b) : CPUOPBase(s, o, i, b) {
    built() = type_name<A>() + "," + type_name<B>();
  }
  void calculate() override {}
};
// Three-type probe for the operand factories; the names are written in the order A, B, Y.
template <typename A, typename B, typename Y>
struct Probe3 : CPUOPBase {
  Probe3(const tarq::Subgraph* s, const tarq::Op* o, CPUInputs i, CPUTensorBuffer* b) : CPUOPBase(s, o, i, b) {
    built() = type_name<A>() + "," + type_name<B>() + "," + type_name<Y>();
  }
  void calculate() override {}
};

// "crc_args": a test op type with the arguments the rules read.
void register_args_type() {
  // args_op calls this for every op it makes, so the once_flag keeps the op type from being
  // registered again on the second and later calls in the same process.
  static std::once_flag once;
  std::call_once(once, [] {
    using namespace tarq;
    OpDef def("crc_args");
    def.add_input_arg(OpArgDef{"input", OpArgDef::REPEATED, DataType::FLOAT, ""})
        .add_input_arg(OpArgDef{"weights", OpArgDef::OPTIONAL, DataType::FLOAT, ""})
        .add_input_arg(OpArgDef{"scale", OpArgDef::OPTIONAL, DataType::FLOAT, ""})
        .add_input_arg(OpArgDef{"bias", OpArgDef::OPTIONAL, DataType::FLOAT, ""})
        .add_attr(AttrDefBuilder<std::vector<int>>::build("shape", AttrDef::REQUIRED, 0, ""))
        .add_attr(AttrDefBuilder<std::string>::build("data_type", AttrDef::REQUIRED, ""))
        .set_shape_infer(&shape_infer_data);
    op_def_factory()->register_h(def);
  });
}

// An op of "crc_args" with data producers of the given types ("" leaves an argument out).
tarq::Op* args_op(TestGraph& g, const std::vector<std::string>& inputs, const std::string& out,
                  const std::string& weights = "", const std::string& bias = "", const std::string& scale = "") {
  // The type has to be registered before add_op below looks it up by the name "crc_args".
  register_args_type();
  // The counter is static, so names stay distinct across calls and across graphs: the first op in
  // a process is "a0_op" with "a0_in0", the next one "a1_op". Several ops can then share one
  // TestGraph.
  static int counter = 0;
  const std::string p = "a" + std::to_string(counter++) + "_";
  tarq::Graph::InputOps ops;
  for (size_t i = 0; i < inputs.size(); ++i) ops["input"].push_back(g.data(p + "in" + std::to_string(i), {2}, inputs[i]));
  // An empty type adds no entry to the map at all, which is how a test gets an op without that
  // optional argument. Note the parameter order weights, bias, scale when passing "" to skip one.
  if (!weights.empty()) ops["weights"] = {g.data(p + "w", {2}, weights)};
  if (!bias.empty()) ops["bias"] = {g.data(p + "b", {2}, bias)};
  if (!scale.empty()) ops["scale"] = {g.data(p + "s", {2}, scale)};
  auto attrs = tarq::Attrs::create();
  attrs->set_attr("shape", std::vector<int>{2});
  // The output type comes from this attribute, independently of the input types, so a test can
  // pair any input with any output.
  attrs->set_attr("data_type", out);
  return g.get()->add_op(p + "op", "crc_args", std::move(attrs), ops);
}

std::string build_with(const RegFunc& factory, TestGraph& g, tarq::Op* op) {
  // Clearing first means that a factory which constructs nothing yields an empty string here, not
  // the name left by an earlier call.
  built().clear();
  // The probes only pass the empty inputs and the null buffer on to the base constructor, so no
  // real tensor buffers are needed.
  factory(g.root(), op, {}, nullptr);
  return built();
}

}  // namespace

TEST(OpChoiceRules, OutputRule) {
  // BFLOAT16 selects float, but FLOAT16 selects int, as the integer types of every listed width
  // do.
  const std::pair<const char*, const char*> cases[] = {
      {"FLOAT32", "float"}, {"FLOAT64", "double"}, {"BFLOAT16", "float"}, {"FLOAT16", "int"},
      {"INT8", "int"},      {"UINT8", "int"},      {"XINT8", "int"},      {"XUINT32", "int"},
      {"INT64", "int"},     {"UINT64", "int"},     {"XINT4", "int"},      {"INT16", "int"},
  };
  for (const auto& [type, elem] : cases) EXPECT_EQ(text(choose_by_output_type(T(type))), elem) << type;
}

TEST(OpChoiceRulesDeathTest, OutputRuleRefusesOtherFloatWidths) {
  // EXPECT_DEATH runs the statement in a child process, so the test goes on after each refusal.
  // Its second argument is a regular expression, hence the escaping of the literal message.
  EXPECT_DEATH(choose_by_output_type(T("FLOAT8")), escape_regex("Not support bit_width 8"));
  EXPECT_DEATH(choose_by_output_type(T("BFLOAT8")), escape_regex("Not support bit_width 8"));
  EXPECT_DEATH(choose_by_output_type(DataType(DataType::FLOAT, 128)), escape_regex("Not support bit_width 128"));
}

TEST(OpChoiceRules, WeightsRule) {
  struct Case {
    const char* in;
    const char* w;
    const char* elems;
  };
  // The two sides are not chosen independently. FLOAT32 with INT8 keeps float for the input, while
  // FLOAT32 with UINT8 turns both sides into int; likewise BFLOAT16 gives float only when the
  // weights are BFLOAT16 too.
  const Case cases[] = {
      {"FLOAT32", "FLOAT32", "float,float"},  {"FLOAT32", "FLOAT64", "float,double"},
      {"FLOAT32", "INT8", "float,int"},       {"FLOAT32", "XUINT16", "float,int"},
      {"FLOAT32", "UINT8", "int,int"},        {"FLOAT32", "INT64", "int,int"},
      {"FLOAT32", "BFLOAT16", "int,int"},     {"FLOAT64", "FLOAT32", "double,float"},
      {"FLOAT64", "FLOAT64", "double,double"}, {"FLOAT64", "XINT32", "double,int"},
      {"INT8", "FLOAT32", "int,float"},       {"XINT8", "FLOAT64", "int,double"},
      {"INT8", "INT8", "int,int"},            {"UINT8", "FLOAT32", "int,int"},
      {"BFLOAT16", "BFLOAT16", "float,float"}, {"BFLOAT16", "FLOAT32", "int,int"},
      {"FLOAT16", "FLOAT32", "int,int"},      {"INT64", "FLOAT32", "int,int"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(text(choose_by_weights_types(T(c.in), T(c.w))), c.elems) << c.in << " " << c.w;
}

// The checked rule refuses what would read float data as integer codes.
TEST(OpChoiceRules, CheckedWeightsRuleKeepsTheOtherRows) {
  // The expected value is the answer of the unchecked rule, so a change to that rule's mapping for
  // these pairs does not fail here; WeightsRule is where concrete element names are fixed.
  const std::pair<const char*, const char*> accepted[] = {
      {"FLOAT32", "FLOAT32"}, {"FLOAT32", "INT8"},    {"FLOAT64", "XINT32"}, {"INT8", "FLOAT32"},
      {"INT8", "INT8"},       {"UINT8", "UINT8"},     {"INT64", "INT8"},     {"BFLOAT16", "BFLOAT16"},
  };
  for (const auto& [in, w] : accepted)
    EXPECT_EQ(text(choose_by_weights_types_checked("Conv2d", T(in), T(w))), text(choose_by_weights_types(T(in), T(w))))
        << in << " " << w;
}

TEST(OpChoiceRulesDeathTest, CheckedWeightsRuleRefusesFloatSidesOfIntInstances) {
  // Landing on int,int is not by itself a reason for refusal: INT8 with INT8 does so and is
  // accepted above. These pairs have a floating-point side as well, such as FLOAT32 with UINT8,
  // which the unchecked rule also maps to int,int.
  const std::pair<const char*, const char*> refused[] = {
      {"FLOAT32", "UINT8"}, {"FLOAT32", "INT64"},   {"FLOAT32", "BFLOAT16"}, {"BFLOAT16", "FLOAT32"},
      {"FLOAT16", "FLOAT32"}, {"UINT8", "FLOAT32"}, {"INT64", "FLOAT32"},    {"BFLOAT16", "INT8"},
  };
  for (const auto& [in, w] : refused)
    EXPECT_DEATH(choose_by_weights_types_checked("Conv2d", T(in), T(w)),
                 escape_regex(std::string("Not support Conv2d<") + in + ", " + w + ">"))
        << in << " " << w;
}

TEST(OpChoiceRules, CastRule) {
  struct Case {
    const char* in;
    const char* out;
    const char* elems;
  };
  // UINT16 input depends on the output: it is read as unsigned short for FLOAT32 and FLOAT16, but
  // as int for FLOAT64. An INT64 output gets its own int64_t element, whereas the narrower integer
  // outputs share int.
  const Case cases[] = {
      {"UINT16", "FLOAT32", "unsigned short,float"}, {"UINT16", "FLOAT64", "int,double"},
      {"UINT16", "FLOAT16", "unsigned short,float"}, {"FLOAT32", "FLOAT32", "float,float"},
      {"FLOAT32", "FLOAT64", "float,double"},       {"FLOAT32", "BFLOAT16", "float,float"},
      {"FLOAT32", "INT64", "float,int64_t"},        {"FLOAT32", "INT32", "float,int"},
      {"FLOAT32", "XINT8", "float,int"},            {"FLOAT32", "XUINT16", "float,int"},
      {"BFLOAT16", "FLOAT32", "float,float"},       {"BFLOAT16", "INT32", "float,int"},
      {"BFLOAT16", "XUINT32", "float,int"},         {"INT8", "XINT16", "int,int"},
      {"XUINT8", "INT32", "int,int"},               {"INT16", "FLOAT32", "int,float"},
      {"INT32", "FLOAT64", "int,double"},           {"INT8", "BFLOAT16", "int,float"},
      {"XINT8", "INT64", "int,int64_t"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(text(choose_by_cast_types("Cast", T(c.in), T(c.out))), c.elems) << c.in << " " << c.out;
}

TEST(OpChoiceRulesDeathTest, CastRuleRefusals) {
  // Integer outputs from FLOAT32 depend on kind and width: INT32 and XINT8 are accepted in
  // CastRule, while INT8, INT16 and XINT32 are refused.
  const std::pair<const char*, const char*> refused[] = {
      {"FLOAT32", "INT8"},  {"FLOAT32", "INT16"},   {"FLOAT32", "XINT32"}, {"FLOAT32", "UINT8"},
      {"FLOAT32", "FLOAT16"}, {"FLOAT64", "FLOAT32"}, {"FLOAT16", "FLOAT32"}, {"INT64", "INT32"},
      {"UINT8", "INT32"},   {"BFLOAT16", "INT8"},   {"INT8", "UINT8"},
  };
  for (const auto& [in, out] : refused)
    EXPECT_DEATH(choose_by_cast_types("Cast", T(in), T(out)),
                 escape_regex(std::string("Not support Cast<") + in + ", " + out + ">"))
        << in << " " << out;
  // The first argument only has to reappear in the message here, which lets a refusal be traced to
  // the op that asked.
  EXPECT_DEATH(choose_by_cast_types("ArgMax", T("FLOAT64"), T("INT32")), escape_regex("Not support ArgMax<FLOAT64, INT32>"));
}

TEST(OpChoiceRules, OperandRule) {
  struct Case {
    const char* a;
    const char* b;
    const char* y;
    const char* elems;
  };
  // The output type is part of the choice, so FLOAT32 with FLOAT64 needs a FLOAT64 output to give
  // float,double,double. Unlike in the cast rule, an INT64 output maps to int.
  const Case cases[] = {
      {"FLOAT32", "FLOAT32", "FLOAT32", "float,float,float"},
      {"BFLOAT16", "BFLOAT16", "BFLOAT16", "float,float,float"},
      {"FLOAT32", "FLOAT64", "FLOAT64", "float,double,double"},
      {"FLOAT64", "FLOAT32", "FLOAT64", "double,float,double"},
      {"FLOAT64", "FLOAT64", "FLOAT64", "double,double,double"},
      {"FLOAT32", "INT8", "FLOAT32", "float,int,float"},
      {"FLOAT32", "UINT16", "FLOAT32", "float,int,float"},
      {"FLOAT64", "XINT8", "FLOAT64", "double,int,double"},
      {"INT32", "FLOAT32", "FLOAT32", "int,float,float"},
      {"UINT8", "FLOAT64", "FLOAT64", "int,double,double"},
      {"INT8", "UINT8", "INT64", "int,int,int"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(text(choose_by_operand_types("BinaryDiv", T(c.a), T(c.b), T(c.y), true)), c.elems)
        << c.a << " " << c.b << " " << c.y;
}

TEST(OpChoiceRulesDeathTest, OperandRuleRefusals) {
  // Neither operand is FLOAT64, so a FLOAT64 result is refused even though both operands are
  // floating point.
  EXPECT_DEATH(choose_by_operand_types("BinaryDiv", T("FLOAT32"), T("FLOAT32"), T("FLOAT64"), true),
               escape_regex("Not support BinaryDiv<FLOAT32, FLOAT32, FLOAT64>"));
  // OperandRule accepts this same BFLOAT16 triple with true as the last argument; here it is
  // false.
  EXPECT_DEATH(choose_by_operand_types("Matmul", T("BFLOAT16"), T("BFLOAT16"), T("BFLOAT16"), false),
               escape_regex("Not support Matmul<BFLOAT16, BFLOAT16, BFLOAT16>"));
  EXPECT_DEATH(choose_by_operand_types("Mul", T("INT8"), T("INT8"), T("FLOAT32"), true),
               escape_regex("Not support Mul<INT8, INT8, FLOAT32>"));
  EXPECT_DEATH(choose_by_operand_types("Mul", T("FLOAT16"), T("FLOAT32"), T("FLOAT32"), true),
               escape_regex("Not support Mul<FLOAT16, FLOAT32, FLOAT32>"));
}

// The factories read the types from the op's tensors and build the instance chosen.
TEST(OpChoiceFactories, InstancesBuiltFromTheOpsTensors) {
  TestGraph g;
  const RegFunc o = rule_o<Probe1>();
  // The input is FLOAT32 in all three calls, so the differing answers can come only from the
  // output type.
  EXPECT_EQ(build_with(o, g, args_op(g, {"FLOAT32"}, "BFLOAT16")), "float");
  EXPECT_EQ(build_with(o, g, args_op(g, {"FLOAT32"}, "FLOAT64")), "double");
  EXPECT_EQ(build_with(o, g, args_op(g, {"FLOAT32"}, "XINT8")), "int");

  const RegFunc w = rule_w<Probe2>("Conv2d");
  EXPECT_EQ(build_with(w, g, args_op(g, {"INT8"}, "INT8", "INT8")), "int,int");
  EXPECT_EQ(build_with(w, g, args_op(g, {"UINT8"}, "UINT8", "INT8")), "int,int");
  EXPECT_EQ(build_with(w, g, args_op(g, {"BFLOAT16"}, "BFLOAT16", "BFLOAT16")), "float,float");
  EXPECT_EQ(build_with(w, g, args_op(g, {"FLOAT64"}, "FLOAT64", "XINT8")), "double,int");
  // The FLOAT32 output plays no part: INT8 input and FLOAT64 weights alone give int,double.
  EXPECT_EQ(build_with(w, g, args_op(g, {"INT8"}, "FLOAT32", "FLOAT64")), "int,double");
  // "scale" reads its second type from the "scale" argument.
  EXPECT_EQ(build_with(rule_w<Probe2>("Scale", "scale"), g, args_op(g, {"FLOAT32"}, "FLOAT32", "", "", "FLOAT64")),
            "float,double");

  const RegFunc c = rule_c<Probe2>("Cast");
  EXPECT_EQ(build_with(c, g, args_op(g, {"FLOAT32"}, "XINT8")), "float,int");
  EXPECT_EQ(build_with(c, g, args_op(g, {"UINT16"}, "FLOAT64")), "int,double");
  EXPECT_EQ(build_with(c, g, args_op(g, {"FLOAT32"}, "INT64")), "float,int64_t");
  EXPECT_EQ(build_with(c, g, args_op(g, {"INT8"}, "INT64")), "int,int64_t");
  EXPECT_EQ(build_with(c, g, args_op(g, {"INT8"}, "FLOAT64")), "int,double");

  const RegFunc b = rule_b<Probe3>("BinaryDiv");
  EXPECT_EQ(build_with(b, g, args_op(g, {"FLOAT32", "INT8"}, "FLOAT32")), "float,int,float");
  EXPECT_EQ(build_with(b, g, args_op(g, {"INT8", "FLOAT64"}, "FLOAT64")), "int,double,double");
  EXPECT_EQ(build_with(b, g, args_op(g, {"FLOAT64", "FLOAT32"}, "FLOAT64")), "double,float,double");

  // Matrix products: a second "input" wins over "weights"; without "bias" Y is B.
  const RegFunc m = rule_b_matmul<Probe3>("Matmul");
  // B is double from the second input despite the INT8 weights, and Y repeats B although the
  // output tensor is FLOAT32.
  EXPECT_EQ(build_with(m, g, args_op(g, {"FLOAT32", "FLOAT64"}, "FLOAT32", "INT8")), "float,double,double");
  // With the INT8 weights as B, Y would be int if it followed B; the FLOAT32 bias makes it float.
  EXPECT_EQ(build_with(m, g, args_op(g, {"FLOAT32"}, "FLOAT32", "INT8", "FLOAT32")), "float,int,float");
  EXPECT_EQ(build_with(m, g, args_op(g, {"INT8"}, "FLOAT32", "FLOAT64")), "int,double,double");

  const RegFunc s = rule_s<Probe2<double, float>>();
  // rule_s takes a finished type instead of a template, so the INT8 tensors have no influence on
  // the instance.
  EXPECT_EQ(build_with(s, g, args_op(g, {"INT8"}, "INT8")), "double,float");
}

TEST(OpChoiceFactories, ASecondCallReturnsTheFirstKernel) {
  TestGraph g;
  tarq::Op* op = args_op(g, {"FLOAT32"}, "FLOAT32");
  const RegFunc o = rule_o<Probe1>();
  // Called directly and not through build_with, because the returned pointer is what the test
  // compares.
  CPUOPBase* first = o(g.root(), op, {}, nullptr);
  // The output type changes; the cache still answers the first kernel.
  op->replace_output_tensor(tarq::Tensor::create(op->get_output_tensor()->get_name(), {2}, T("INT8")));
  EXPECT_EQ(o(g.root(), op, {}, nullptr), first);
  // The second call did construct a Probe1<int>, as the recorded name shows, yet it returned the
  // earlier pointer. The recorded name therefore tells what was built last, not which kernel the
  // caller received.
  EXPECT_EQ(built(), "int");
  EXPECT_NE(dynamic_cast<Probe1<float>*>(first), nullptr);
}

TEST(OpChoiceFactoriesDeathTest, FactoriesEndTheProcessOnRefusedTypes) {
  TestGraph g;
  // The ops are made outside EXPECT_DEATH, so the only step expected to end the process is the
  // factory call.
  tarq::Op* op = args_op(g, {"FLOAT32"}, "INT8");
  EXPECT_DEATH(rule_c<Probe2>("Cast")(g.root(), op, {}, nullptr), escape_regex("Not support Cast<FLOAT32, INT8>"));
  tarq::Op* div = args_op(g, {"FLOAT32", "FLOAT32"}, "FLOAT64");
  EXPECT_DEATH(rule_b<Probe3>("BinaryDiv")(g.root(), div, {}, nullptr),
               escape_regex("Not support BinaryDiv<FLOAT32, FLOAT32, FLOAT64>"));
  // The unchecked weights rule would answer int,int for this pair; the refusal shows that rule_w
  // goes by the checked one.
  tarq::Op* punned = args_op(g, {"FLOAT32"}, "FLOAT32", "UINT8");
  EXPECT_DEATH(rule_w<Probe2>("QLinearDWConv2d")(g.root(), punned, {}, nullptr),
               escape_regex("Not support QLinearDWConv2d<FLOAT32, UINT8>"));
  tarq::Op* bf = args_op(g, {"FLOAT32"}, "BFLOAT8");
  EXPECT_DEATH(rule_o<Probe1>()(g.root(), bf, {}, nullptr), escape_regex("Not support bit_width 8"));
}
