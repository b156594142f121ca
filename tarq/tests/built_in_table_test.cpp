// The definitions of the first 78 built-in op types against a table written out by hand:
// input arguments, attributes with types, occurrence, list lengths and defaults in order,
// constraint counts, shape functions and the annotations whose texts are fixed.
#include <gtest/gtest.h>

#include <any>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <typeinfo>
#include <vector>

#include "tarq/op/built_in_ops.h"
#include "tarq/op/op_def_factory.h"
#include "tarq/op/op_def_generators.h"
#include "tarq/op/shape_inference.h"

namespace {

using tarq::AttrDef;
using tarq::DataType;
using tarq::OpArgDef;
using VecInt = std::vector<int>;
using VecFloat = std::vector<float>;
using ShapeFn = void (*)(tarq::Op*);

struct Arg {
  std::string name;
  OpArgDef::OccurType occur;
  DataType::Type kind;
};

struct Attr {
  std::string name;
  const std::type_info* type;
  AttrDef::OccurenceType occur;
  int list_length;
  std::any default_value;  // REQUIRED attributes hold the value-initialised value
};

template <typename T>
Attr req(const std::string& name, int list_length = 1) {
  return {name, &typeid(T), AttrDef::REQUIRED, list_length, std::any(T{})};
}

template <typename T>
Attr opt(const std::string& name, const T& value, int list_length = 1) {
  return {name, &typeid(T), AttrDef::OPTIONAL, list_length, std::any(value)};
}

struct Def {
  std::string type;
  std::vector<Arg> args;
  std::vector<Attr> attrs;
  size_t constraints;
  ShapeFn shape_fn;
  const char* annotation;  // null where only the content is fixed
};

template <typename... Parts>
std::vector<Attr> cat(const Parts&... parts) {
  std::vector<Attr> out;
  (out.insert(out.end(), parts.begin(), parts.end()), ...);
  return out;
}

constexpr auto R = OpArgDef::REQUIRED;
constexpr auto O = OpArgDef::OPTIONAL;
constexpr auto RR = OpArgDef::REQUIRED_AND_REPEATED;
constexpr auto F = DataType::FLOAT;
constexpr auto X = DataType::XINT;
constexpr auto I = DataType::INT;

std::vector<Arg> conv_args(DataType::Type k) { return {{"input", R, k}, {"weights", R, k}, {"bias", O, k}}; }

const std::vector<Attr> kSrc = {req<VecInt>("shape", 0), req<std::string>("data_type")};

std::vector<Attr> float_conv(int n) {
  return {req<VecInt>("kernel", n), req<VecInt>("stride", n), opt<VecInt>("dilation", VecInt(n, 1), n),
          req<std::string>("pad_mode"), opt<VecInt>("pad", VecInt(2 * n, 0), 2 * n)};
}

std::vector<Attr> fixed_conv(int n) {
  return {req<VecInt>("kernel", n),
          req<VecInt>("stride", n),
          opt<VecInt>("dilation", VecInt(n, 1), n),
          opt<VecInt>("pad", VecInt(2 * n, 0), 2 * n),
          opt<std::string>("nonlinear", ""),
          opt<int>("hsigmoid_in", -128),
          opt<int>("shift_hsigmoid", -128),
          opt<int>("shift_hswish", -128)};
}

Attr scale(const std::string& name) { return opt<VecFloat>(name, VecFloat{1.0f}, 0); }
Attr zero_point(const std::string& name) { return opt<VecInt>(name, VecInt{0}, 0); }

std::vector<Attr> qlinear_conv(int n) {
  return {scale("x_scale"),        zero_point("x_zero_point"), scale("w_scale"),
          zero_point("w_zero_point"), scale("y_scale"),        zero_point("y_zero_point"),
          req<std::string>("auto_pad"), req<VecInt>("kernel", n), req<VecInt>("stride", n),
          opt<VecInt>("dilation", VecInt(n, 1), n), opt<VecInt>("pad", VecInt(2 * n, 0), 2 * n)};
}

const std::vector<Attr> kGroup = {opt<int>("group", 1)};
std::vector<Attr> output_padding(int n) { return {opt<VecInt>("output_padding", VecInt(n, 0), n)}; }

std::vector<Attr> pool(int n) {
  return {req<VecInt>("kernel", n), req<VecInt>("stride", n), req<std::string>("pad_mode"),
          opt<VecInt>("pad", VecInt(2 * n, 0), 2 * n), opt<bool>("global", false)};
}

const std::vector<Attr> kFixPoolWindow = {req<VecInt>("kernel", 2), req<VecInt>("stride", 2),
                                          opt<VecInt>("pad", VecInt{0, 0, 0, 0}, 4), req<std::string>("type")};

const std::vector<Attr> kFix = {req<int>("fix_point"),
                                req<int>("bit_width"),
                                req<std::string>("round_mode"),
                                req<bool>("if_signed"),
                                opt<std::string>("bfp_method", "none"),
                                opt<std::int64_t>("block_size", 0),
                                opt<std::int64_t>("sub_block_size", 0),
                                opt<std::int64_t>("sub_block_shift_bits", 0),
                                opt<std::int64_t>("convert_to_bfloat_before_bfp", 0),
                                opt<std::int64_t>("axis", -1)};

const std::vector<Attr> kQlinearAct = {scale("x_scale"), zero_point("x_zero_point"), scale("y_scale"),
                                       zero_point("y_zero_point")};

const std::vector<Arg> kIn = {{"input", R, F}};

const char* const kGeluText = "Computes the gelu function element-wise:\n\n    f(x) = x * 1 / 2 * (1 + erf(x / sqrt(2))).\n";
const char* const kMishText = "Computes the mish function element-wise:\n\n    f(x) = x \xE2\x88\x97 Tanh(Softplus(x)) .\n";
const char* const kSigmoidText = "Computes the sigmoid function element-wise:\n\n    f(x) = 1 / (1 + exp(-x)).\n";
const char* const kTanhText = "Computes the tanh function element-wise:\n\n    f(x) = tanh(x).\n";

// The 78 types in registration order.
const std::vector<Def>& table() {
  using namespace tarq;
  static const std::vector<Def> defs = {
      {"data", {}, kSrc, 0, &shape_infer_data,
       "A placeholder which stores the float-point input data, \ndata operator would always be fed by users."},
      {"const", {}, cat(kSrc, std::vector<Attr>{req<std::vector<char>>("data", 0)}), 0, &shape_infer_const, nullptr},
      {"data-fix", {}, kSrc, 0, &shape_infer_data_fix,
       "A placeholder which stores the fixed-point input data, \ndata operator would always be fed by users."},
      {"const-fix", {}, cat(kSrc, std::vector<Attr>{req<std::vector<char>>("data", 0)}), 0, &shape_infer_const_fix,
       "A placeholder which stores the parameters, \nsuch as fixed-point weights, bias, etc."},
      {"random_standard_normal", {}, cat(kSrc, std::vector<Attr>{opt<int>("seed", 0), opt<int>("seed2", 0)}), 0,
       &shape_infer_data,
       "Outputs random values from a normal distribution.\n\nAnd the generated values will have mean 0 and standard "
       "deviation 1."},

      {"conv1d", conv_args(F), float_conv(1), 0, &shape_infer_conv1d, nullptr},
      {"depthwise-conv1d", conv_args(F), float_conv(1), 1, &shape_infer_depthwise_conv1d, nullptr},
      {"conv2d", conv_args(F), cat(float_conv(2), kGroup), 0, &shape_infer_conv2d, nullptr},
      {"depthwise-conv2d", conv_args(F), float_conv(2), 1, &shape_infer_depthwise_conv2d, nullptr},
      {"transposed-conv2d", conv_args(F), cat(float_conv(2), output_padding(2), kGroup), 0,
       &shape_infer_transposed_conv2d, nullptr},
      {"transposed-depthwise-conv2d", conv_args(F), float_conv(2), 0, &shape_infer_transposed_depthwise_conv2d,
       nullptr},
      {"conv3d", conv_args(F), float_conv(3), 0, &shape_infer_conv3d, "3D convolution.\n\n"},
      {"depthwise-conv3d", conv_args(F), float_conv(3), 1, &shape_infer_depthwise_conv3d,
       "Depth-wise 3D convolution.\n\n"},
      {"transposed-conv3d", conv_args(F), float_conv(3), 0, &shape_infer_transposed_conv3d,
       "Transposed 3D convolution.\n\n"},
      {"transposed-depthwise-conv3d", conv_args(F), float_conv(3), 1, &shape_infer_transposed_depthwise_conv3d,
       "Transposed depth-wise 3D convolution.\n\n"},

      {"conv2d-fix", conv_args(X), cat(fixed_conv(2), kGroup), 1, &shape_infer_conv2d_fix, ""},
      {"depthwise-conv2d-fix", conv_args(X), fixed_conv(2), 1, &shape_infer_depthwise_conv2d_fix, ""},
      {"transposed-conv2d-fix", conv_args(X), cat(fixed_conv(2), output_padding(2), kGroup), 1,
       &shape_infer_transposed_conv2d_fix, ""},
      {"transposed-depthwise-conv2d-fix", conv_args(X), fixed_conv(2), 1,
       &shape_infer_transposed_depthwise_conv2d_fix, ""},

      {"qlinear-conv2d", conv_args(I), cat(qlinear_conv(2), kGroup), 0, &shape_infer_qlinear_conv2d, ""},
      {"qlinear-transposed-conv2d", conv_args(I), cat(qlinear_conv(2), kGroup, output_padding(2)), 0,
       &shape_infer_qlinear_transposed_conv2d, ""},
      {"qlinear-depthwise-conv2d", conv_args(I), qlinear_conv(2), 1, &shape_infer_qlinear_depthwise_conv2d, ""},
      {"qlinear-conv3d", conv_args(I), cat(qlinear_conv(3), kGroup), 0, &shape_infer_qlinear_conv3d, ""},
      {"qlinear-transposed-conv3d", conv_args(I), cat(qlinear_conv(3), kGroup, output_padding(3)), 0,
       &shape_infer_qlinear_transposed_conv3d, ""},

      {"conv3d-fix", conv_args(X), fixed_conv(3), 1, &shape_infer_conv3d_fix, ""},
      {"depthwise-conv3d-fix", conv_args(X), fixed_conv(3), 1, &shape_infer_depthwise_conv3d_fix, ""},
      {"transposed-conv3d-fix", conv_args(X), fixed_conv(3), 1, &shape_infer_transposed_conv3d_fix, ""},
      {"transposed-depthwise-conv3d-fix", conv_args(X), fixed_conv(3), 1,
       &shape_infer_transposed_depthwise_conv3d_fix, ""},

      {"maxpool1d", kIn, pool(1), 0, &shape_infer_maxpool1d, nullptr},
      {"maxpool2d", kIn, pool(2), 0, &shape_infer_maxpool2d, nullptr},
      {"avgpool2d", kIn,
       cat(pool(2), std::vector<Attr>{opt<bool>("count_include_pad", true), opt<bool>("count_include_invalid", true)}),
       0, &shape_infer_avgpool2d, nullptr},
      {"pool-fix", {{"input", R, X}}, kFixPoolWindow, 0, &shape_infer_pool_fix, ""},
      {"qlinear-pool", {{"input", R, X}}, cat(kQlinearAct, kFixPoolWindow), 0, &shape_infer_qlinear_pool, ""},

      {"add", {{"input", RR, F}}, {}, 1, &shape_infer_add, nullptr},
      {"sub", {{"input", RR, F}}, {}, 1, &shape_infer_sub, nullptr},
      {"mul", {{"input", RR, F}}, {}, 1, &shape_infer_mul, nullptr},
      {"div", {{"input", RR, F}}, {}, 1, &shape_infer_div, nullptr},
      {"min", {{"input", RR, F}}, {}, 1, &shape_infer_min, nullptr},
      {"max", {{"input", RR, F}}, {}, 1, &shape_infer_max, nullptr},
      {"equal", {{"input", RR, F}}, {}, 1, &shape_infer_equal, nullptr},
      {"greater", {{"input", RR, F}}, {}, 1, &shape_infer_greater, nullptr},
      {"greater-equal", {{"input", RR, F}}, {}, 1, &shape_infer_greater_equal, nullptr},
      {"less", {{"input", RR, F}}, {}, 1, &shape_infer_less, nullptr},
      {"less-equal", {{"input", RR, F}}, {}, 1, &shape_infer_less_equal, nullptr},
      {"or", {{"input", RR, F}}, {}, 1, &shape_infer_or, nullptr},
      {"and", {{"input", RR, F}}, {}, 1, &shape_infer_and, nullptr},

      {"relu", kIn, {}, 0, &shape_infer_relu, "Computes the rectified linear element-wise:\n\n    f(x) = max(0, x).\n"},
      {"leaky-relu", kIn, {req<float>("alpha")}, 0, &shape_infer_leaky_relu,
       "Computes the leaky relu function element-wise:\n\n    f(x) = max(x, 0) + alpha * min(x, 0).\n"},
      {"prelu", {{"input", R, F}, {"weight", R, F}}, {}, 0, &shape_infer_prelu,
       "Computes the prelu function element-wise:\n\n    f(x) = max(0, x) + weight * min(0, x).\n"},
      {"relu6", kIn, {}, 0, &shape_infer_relu6,
       "Computes the relu6 function element-wise:\n\n    f(x) = min(max(x, 0), 6).\n"},
      {"elu", kIn, {opt<float>("alpha", 1.0f)}, 0, &shape_infer_elu,
       "Computes the elu function element-wise:\n\n    f(x) = x if x > 0.\n    f(x) = alpha * (exp(x) - 1) if x <= 0.\n"},
      {"celu", kIn, {opt<float>("alpha", 1.0f)}, 0, &shape_infer_celu,
       "Computes the celu function element-wise:\n\n    f(x) = max(0, x) + min(0, alpha * (exp(x / alpha) - 1)).\n"},
      {"gelu", kIn, {}, 0, &shape_infer_gelu, kGeluText},
      {"sin", kIn, {}, 0, &shape_infer_sin, "Computes the sin function element-wise:\n\n    f(x) = sin(x).\n"},
      {"cos", kIn, {}, 0, &shape_infer_cos, "Computes the cos function element-wise:\n\n    f(x) = cos(x).\n"},
      {"qlinear-gelu", {{"input", R, I}}, {}, 0, &shape_infer_gelu, kGeluText},
      {"mish", kIn, {}, 0, &shape_infer_mish, kMishText},
      {"mish-fix", kIn, {}, 0, &shape_infer_mish, kMishText},
      {"selu", kIn, {}, 0, &shape_infer_selu,
       "Computes the selu function element-wise:\n\n    f(x) = scale * (max(0, x) + min(0, alpha * (exp(x) - 1))).\n"
       "alpha and scale are constant value.\n"},
      {"sigmoid", kIn, {}, 0, &shape_infer_sigmoid, kSigmoidText},
      {"qlinear-sigmoid", kIn, kQlinearAct, 0, &shape_infer_sigmoid,
       "Computes the qlinear-sigmoid function element-wise:\n\n    f(x) = y_scale * 1 / (exp ((x_zero_point - x) / "
       "x_scale) + 1) + y_zero_point.\n"},
      {"qlinear-hsigmoid", kIn,
       cat(kQlinearAct, std::vector<Attr>{opt<float>("alpha", 0.2f), opt<float>("beta", 0.5f)}), 0,
       &shape_infer_hard_sigmoid,
       "Computes the qlinear-hsigmoid function element-wise:\n\n    f(x) = y_scale * max(0, min(1, alpha * ((x - "
       "x_zero_point) / x_scale) + beta)) + y_zero_point.\n"},
      {"qlinear-hswish", kIn,
       cat(kQlinearAct, std::vector<Attr>{opt<float>("alpha", 0.16666667f), opt<float>("beta", 0.5f)}), 0,
       &shape_infer_hard_swish,
       "Computes the qlinear-hswish function element-wise:\n\n    f(x) = y_scale * (a - a_zero_point) / a_scale) * "
       "max(0, min(1, alpha * ((a - a_zero_point) / a_scale) + beta)) + y_zero_point.\n"},
      {"swish", kIn, {opt<float>("beta", 1.0f)}, 0, &shape_infer_swish,
       "Computes the swish function element-wise:\n\n    f(x) = x * sigmoid(x).\n"},
      {"qlinear-swish", {{"input", R, I}},
       cat(kQlinearAct, std::vector<Attr>{opt<float>("beta", 1.0f), opt<std::string>("pattern_type", "native")}), 0,
       &shape_infer_swish, "Computes the qlinear-swish function element-wise:\n\n   f(x) = sigmoid(x) * x \n"},
      {"tanh", kIn, {}, 0, &shape_infer_tanh, kTanhText},
      {"tanh-fix", kIn, {}, 0, &shape_infer_tanh, kTanhText},
      {"hard-sigmoid", kIn, {opt<float>("alpha", 0.2f), opt<float>("beta", 0.5f)}, 0, &shape_infer_hard_sigmoid,
       "Computes the hard sigmoid function element-wise:\n\n    f(x) = relu6(x + 3) / 6.\n"},
      {"hard-sigmoid-fix", kIn, {}, 0, &shape_infer_hard_sigmoid,
       "Computes the hard sigmoid function element-wise:\n\n    f(x) = relu6(x + 3) * 2731 / 2 ^ 14.\n"},
      {"hard-swish", kIn, {}, 0, &shape_infer_hard_swish,
       "Computes the hard swish function element-wise:\n\n    f(x) = x * relu6(x + 3) / 6.\n"},
      {"hard-swish-fix", kIn, {}, 0, &shape_infer_hard_swish,
       "Computes the hard swish function element-wise:\n\n    f(x) = relu6(x + 3) * 2731 / 2 ^ 14.\n"},
      {"hard-tanh", kIn, {}, 0, &shape_infer_hard_tanh,
       "Computes the hard tanh function element-wise:\n\n    f(x) = clip(x, -1, 1).\n"},
      {"sigmoid-fix", kIn, {}, 0, &shape_infer_sigmoid, kSigmoidText},
      {"reciprocal", kIn, {}, 0, &shape_infer_reciprocal,
       "Computes the reciprocal function element-wise:\n\n    f(x) = 1 / x.\n"},

      {"fix", kIn, kFix, 0, &shape_infer_fix, nullptr},
      {"fix2float", {{"input", R, X}}, kFix, 0, &shape_infer_fix2float, nullptr},
      {"float2fix", kIn, kFix, 0, &shape_infer_float2fix, nullptr},
      {"threshold", {{"input", R, X}, {"threshold", R, X}}, {}, 0, &shape_infer_threshold, nullptr},
  };
  return defs;
}

template <typename T>
bool same_value(const std::any& a, const std::any& b) {
  return std::any_cast<T>(a) == std::any_cast<T>(b);
}

bool same_default(const std::any& a, const std::any& b) {
  if (a.type() != b.type()) return false;
  const std::type_info& t = a.type();
  if (t == typeid(int)) return same_value<int>(a, b);
  if (t == typeid(std::int64_t)) return same_value<std::int64_t>(a, b);
  if (t == typeid(bool)) return same_value<bool>(a, b);
  if (t == typeid(std::string)) return same_value<std::string>(a, b);
  if (t == typeid(VecInt)) return same_value<VecInt>(a, b);
  if (t == typeid(VecFloat)) return same_value<VecFloat>(a, b);
  if (t == typeid(std::vector<char>)) return same_value<std::vector<char>>(a, b);
  if (t == typeid(float)) {
    // Bit for bit: 0.2f and the value nearest 1/6 are fixed to their single-precision bits.
    const float x = std::any_cast<float>(a), y = std::any_cast<float>(b);
    return std::memcmp(&x, &y, sizeof(float)) == 0;
  }
  return false;
}

const tarq::OpDef* def_of(const std::string& type) { return &tarq::op_def_factory()->get_const_op_def(type); }

TEST(BuiltInTable, FirstEntriesFollowTableOrder) {
  const auto& makers = BuiltInOPsRegister::makers();
  ASSERT_GE(makers.size(), table().size());
  for (size_t i = 0; i < table().size(); ++i) EXPECT_EQ(makers[i]().name(), table()[i].type) << "entry " << i + 1;
  EXPECT_EQ(makers.front()().name(), "data");
  EXPECT_EQ(makers[77]().name(), "threshold");
}

TEST(BuiltInTable, DefinitionsMatchTable) {
  for (const Def& expected : table()) {
    SCOPED_TRACE(expected.type);
    const tarq::OpDef* def = def_of(expected.type);
    ASSERT_NE(def, nullptr);
    ASSERT_EQ(def->input_args().size(), expected.args.size());
    for (size_t i = 0; i < expected.args.size(); ++i) {
      const OpArgDef& arg = def->input_args()[i];
      EXPECT_EQ(arg.name, expected.args[i].name);
      EXPECT_EQ(arg.occur_type, expected.args[i].occur) << arg.name;
      EXPECT_EQ(arg.data_type, expected.args[i].kind) << arg.name;
    }
    ASSERT_EQ(def->attrs().size(), expected.attrs.size());
    for (size_t i = 0; i < expected.attrs.size(); ++i) {
      const AttrDef& attr = def->attrs()[i];
      const Attr& want = expected.attrs[i];
      EXPECT_EQ(attr.name, want.name);
      EXPECT_EQ(attr.data_type, *want.type) << attr.name;
      EXPECT_EQ(attr.occur_type, want.occur) << attr.name;
      EXPECT_EQ(attr.list_length, want.list_length) << attr.name;
      EXPECT_TRUE(same_default(attr.default_value, want.default_value)) << attr.name;
    }
    EXPECT_EQ(def->constraints().size(), expected.constraints);
    const ShapeFn* fn = def->shape_infer().target<ShapeFn>();
    ASSERT_NE(fn, nullptr);
    EXPECT_EQ(*fn, expected.shape_fn);
    if (expected.annotation) {
      EXPECT_EQ(def->annotation(), expected.annotation);
    }
  }
}

TEST(BuiltInTable, MakerCalledTwiceGivesEqualDefinitions) {
  for (size_t i = 0; i < table().size(); ++i) {
    const tarq::OpDef a = BuiltInOPsRegister::makers()[i]();
    const tarq::OpDef b = BuiltInOPsRegister::makers()[i]();
    EXPECT_EQ(a.name(), b.name());
    EXPECT_EQ(a.annotation(), b.annotation());
    ASSERT_EQ(a.attrs().size(), b.attrs().size());
    for (size_t j = 0; j < a.attrs().size(); ++j) EXPECT_EQ(a.attrs()[j].annotation, b.attrs()[j].annotation);
    EXPECT_EQ(a.constraints().size(), b.constraints().size());
  }
}

TEST(BuiltInTable, BroadcastFamilyShareOneAnnotation) {
  const std::string add = def_of("add")->annotation();
  EXPECT_EQ(add.rfind("We support broadcasting operations:", 0), 0u);
  for (const char* type : {"sub", "mul", "div", "min", "max", "equal", "greater", "greater-equal", "less",
                           "less-equal", "or", "and"}) {
    EXPECT_EQ(def_of(type)->annotation(), add) << type;
  }
  EXPECT_EQ(def_of("add")->input_args()[0].annotation, "The feature maps, can be x-dimension.");
}

std::string attr_annotation(const std::string& type, const std::string& name) {
  for (const AttrDef& attr : def_of(type)->attrs()) {
    if (attr.name == name) return attr.annotation;
  }
  return "<absent>";
}

TEST(BuiltInTable, QuotedAttributeAndInputTexts) {
  struct Case {
    const char* type;
    const char* attr;
    const char* text;
  };
  const Case cases[] = {
      {"data", "shape", "`Datatype`: `vector<int>`\n\nThe shape of the output tensor"},
      {"data", "data_type",
       "`Datatype`: `string`\n\nThe data type of the data of output feature maps, we use FLOAT32 as the default."},
      {"const", "data",
       "`Datatype`: `vector<char>`\n\nConstant values stored in this operator, \nfloat-point data in vector<char>.\n"},
      {"const-fix", "data",
       "`Datatype`: `vector<char>`\n\nConstant values stored in this operator, \nfixed-point data in vector<char>.\n"},
      {"conv2d", "group",
       "`Datatype`: `int`\n\ncontrols the connections between inputs and outputs.in_channels and out_channels must "
       "both be divisible by groups"},
      {"transposed-conv2d", "output_padding",
       "`Datatype`: `vector<int>`\n\ndetermine output shape if the output shape is not given.it doesn't pad zeros or "
       "anything to output"},
      {"conv2d-fix", "nonlinear",
       "`Datatype`: `string`\n\nnonlinear type, \"NONE\", \"RELU\", \"PRELU\", \"LEAKYRELU\",\"RELU6\",\"HSIGMOID\","
       "\"HSWISH\"."},
      {"conv3d-fix", "hsigmoid_in", "`Datatype`: `int`\n\nfix_point of hsigmoid"},
      {"conv3d-fix", "shift_hsigmoid", "`Datatype`: `int`\n\nshift value after hsigmoid"},
      {"conv2d-fix", "shift_hswish", "`Datatype`: `int`\n\nshift value after hswish"},
      {"qlinear-conv2d", "x_scale", "`Datatype`: `vector<float>`\n\nInput quantization scale, float scale or power of 2 scale ."},
      {"qlinear-conv3d", "w_zero_point", "`Datatype`: `vector<int>`\n\nZero point for weights quantization."},
      {"qlinear-sigmoid", "y_scale", "`Datatype`: `vector<float>`\n\nOutput quantization scale, float scale or power of 2 scale ."},
      {"qlinear-swish", "y_zero_point", "`Datatype`: `vector<int>`\n\nZero point for output quantization."},
      {"leaky-relu", "alpha", "`Datatype`: `float`\n\nSlope of the activation function at x < 0."},
      {"elu", "alpha", "`Datatype`: `float`\n\nSlope of the activation function at x <= 0."},
      {"celu", "alpha", "`Datatype`: `float`\n\nSlope of the activation function."},
      {"swish", "beta", "`Datatype`: `float`\n\nBeta value for Swish computation: x * sigmoid(beta * x). Defaults to 1."},
      {"hard-sigmoid", "alpha", "`Datatype`: `float`\n\nAlpha value for qlinear-hsigmoid computation. Defaults to 0.2."},
      {"qlinear-hswish", "alpha",
       "`Datatype`: `float`\n\nAlpha value for qlinear-hswish computation. Defaults to 0.166666667."},
      {"qlinear-hswish", "beta", "`Datatype`: `float`\n\nBeta value for qlinear-hswish computation. Defaults to 0.5."},
      {"qlinear-swish", "beta",
       "`Datatype`: `float`\n\nBeta value for swish computation: x * sigmoid(beta * x). Defaults to 1."},
      {"fix", "bfp_method",
       "method adopted to apply bfp quantization. none, to_bfp, to_bfp_v2, to_bfp_prime_shared are allowed"},
      {"fix2float", "block_size", "block size for applying bfp quantization."},
      {"float2fix", "sub_block_size",
       "sub block size for high precision quantization, only valid in bfp_method = to_bfp_prime_shared."},
  };
  for (const Case& c : cases) EXPECT_EQ(attr_annotation(c.type, c.attr), c.text) << c.type << " " << c.attr;

  const std::string pattern = attr_annotation("qlinear-swish", "pattern_type");
  EXPECT_EQ(pattern.size(), 675u);
  EXPECT_EQ(pattern.rfind("`Datatype`: `string`\n\nThis field defines the pattern type from which swish originates.\n", 0), 0u);
  EXPECT_EQ(pattern.back(), '\n');

  EXPECT_EQ(def_of("prelu")->input_args()[1].annotation, "A learnable parameter with shape 1 or `in_channels`.");
  EXPECT_EQ(def_of("threshold")->input_args()[1].annotation, "1-dimension, 24-bit XINT");
  EXPECT_EQ(def_of("conv2d")->input_args()[2].annotation, "A bias tensor with shape `[output_channels]`.");
  EXPECT_EQ(def_of("relu")->input_args()[0].annotation, "The feature maps, can be x-dimension.");
  EXPECT_EQ(def_of("const")->annotation().rfind("A placeholder which stores the parameters, \nsuch as weights, bias, "
                                                "etc.\n\nHow to transform float-point values into vector<char>: \n\n",
                                                0),
            0u);
  for (const char* type : {"random_standard_normal"}) {
    EXPECT_EQ(attr_annotation(type, "seed").rfind("`DataType`: `int`\n\nDefaults to 0.", 0), 0u);
    EXPECT_EQ(attr_annotation(type, "seed2").rfind("`DataType`: `int`\n\nDefaults to 0.", 0), 0u);
  }
}

TEST(BuiltInTable, FloatDefaultsHoldTheirSinglePrecisionBits) {
  auto bits = [](const std::string& type, const std::string& name) {
    for (const AttrDef& attr : def_of(type)->attrs()) {
      if (attr.name != name) continue;
      const float value = std::any_cast<float>(attr.default_value);
      std::uint32_t out;
      std::memcpy(&out, &value, sizeof(out));
      return out;
    }
    return 0u;
  };
  EXPECT_EQ(bits("hard-sigmoid", "alpha"), 0x3E4CCCCDu);
  EXPECT_EQ(bits("qlinear-hsigmoid", "alpha"), 0x3E4CCCCDu);
  EXPECT_EQ(bits("qlinear-hswish", "alpha"), 0x3E2AAAABu);
}

TEST(BuiltInTable, GeneratorsAppendInTheirOrder) {
  tarq::OpDef def("gen_test");
  def.inherit_from(tarq::QlinearActivationOpDefGenerator(DataType::XUINT));
  ASSERT_EQ(def.input_args().size(), 1u);
  EXPECT_EQ(def.input_args()[0].data_type, DataType::XUINT);
  std::vector<std::string> names;
  for (const auto& attr : def.attrs()) names.push_back(attr.name);
  EXPECT_EQ(names, (std::vector<std::string>{"x_scale", "x_zero_point", "y_scale", "y_zero_point"}));
  EXPECT_TRUE(def.annotation().empty());
  EXPECT_FALSE(def.shape_infer());
}

}  // namespace
