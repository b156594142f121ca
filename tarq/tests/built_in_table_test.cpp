// The built-in definitions against a table written out by hand:
// input arguments, attributes with types, occurrence, list lengths and defaults in order,
// constraint counts, shape functions and the annotations whose texts are fixed.
#include <gtest/gtest.h>

#include <any>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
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

// One expected input argument. DefinitionsMatchTable compares it by position with the definition's
// own list, so the order of the rows' arguments counts as much as their content. Argument texts
// are not held here; they are checked separately in the tests that quote texts.
struct Arg {
  std::string name;
  OpArgDef::OccurType occur;
  DataType::Type kind;
};

// One expected attribute, matched by position, not looked up by name. The type is kept as a
// pointer because std::type_info cannot be copied; the object behind typeid lives for the whole
// program, so the pointer never dangles.
struct Attr {
  std::string name;
  const std::type_info* type;
  AttrDef::OccurenceType occur;
  // Scalars use 1, lists with a fixed size use that size, and lists such as shape, paddings or the
  // quantization scales use 0. It is compared on its own and says nothing about how many elements
  // the default holds.
  int list_length;
  std::any default_value;  // REQUIRED attributes hold the value-initialised value
};

// Builds a REQUIRED entry. The expected default is a real T{}, not an empty std::any, because
// same_default compares the contained types first. req<int>("axis") therefore expects an int 0,
// and req<VecInt>("kernel", 2) expects an empty vector although its list length is 2.
template <typename T>
Attr req(const std::string& name, int list_length = 1) {
  return {name, &typeid(T), AttrDef::REQUIRED, list_length, std::any(T{})};
}

// Builds an OPTIONAL entry. Callers spell T out because it decides what the std::any contains:
// opt<std::int64_t>("block_size", 0) stores a 64-bit zero and opt<std::string>("type", "ADD")
// stores a std::string. With T left to deduction the first would hold an int, and same_default
// would reject it.
template <typename T>
Attr opt(const std::string& name, const T& value, int list_length = 1) {
  return {name, &typeid(T), AttrDef::OPTIONAL, list_length, std::any(value)};
}

// One row of the table, holding what a built-in definition has to contain. The type name is both
// the key for the factory lookup and the name expected from the maker at the same index, so a row
// serves two tests at once.
struct Def {
  std::string type;
  std::vector<Arg> args;
  std::vector<Attr> attrs;
  // Only the number of constraints is held. The constraints themselves are not run or told apart
  // by the table test, so swapping one for another leaves this number unchanged.
  size_t constraints;
  // Compared by address. Several types may share one function, as gelu and qlinear-gelu do, so the
  // function cannot be worked out from the type name and each row states it.
  ShapeFn shape_fn;
  const char* annotation;  // null where only the content is fixed
};

// Joins attribute lists from left to right. The argument order is the expected attribute order,
// and it differs between related types: transposed-conv2d takes output_padding before group,
// qlinear-transposed-conv2d takes group first. A bare brace list cannot be deduced as a Part,
// which is why callers write std::vector<Attr>{...} in full.
template <typename... Parts>
std::vector<Attr> cat(const Parts&... parts) {
  std::vector<Attr> out;
  (out.insert(out.end(), parts.begin(), parts.end()), ...);
  return out;
}

constexpr auto R = OpArgDef::REQUIRED;
constexpr auto O = OpArgDef::OPTIONAL;
// The same value as REP below. Rows use either name, so a row with RR and one with REP expect the
// same occurrence.
constexpr auto RR = OpArgDef::REQUIRED_AND_REPEATED;
constexpr auto F = DataType::FLOAT;
// XINT and INT are separate kinds to the comparison. A row that says X where the definition says
// INT fails, so pick the kind from the definition and not from a suffix in the type name.
constexpr auto X = DataType::XINT;
constexpr auto I = DataType::INT;

// The three inputs of the convolution types. One kind covers input, weights and bias alike, and
// only the bias may be left out.
std::vector<Arg> conv_args(DataType::Type k) { return {{"input", R, k}, {"weights", R, k}, {"bias", O, k}}; }

// The attributes shared by the source types, which have no inputs. The const rows append data and
// the random row appends its seeds, so these two have to stay in front.
const std::vector<Attr> kSrc = {req<VecInt>("shape", 0), req<std::string>("data_type")};

// Attributes of the float convolutions over n spatial dimensions. Round brackets matter in
// VecInt(n, 1): for n = 2 they give {1, 1}, and for n = 3 {1, 1, 1}, while braces would give the
// two elements n and 1. The pad list has two values per dimension, so conv2d expects four zeros
// and a list length of 4.
std::vector<Attr> float_conv(int n) {
  return {req<VecInt>("kernel", n), req<VecInt>("stride", n), opt<VecInt>("dilation", VecInt(n, 1), n),
          req<std::string>("pad_mode"), opt<VecInt>("pad", VecInt(2 * n, 0), 2 * n)};
}

// The fixed-point counterpart of float_conv. It has no pad_mode, so pad follows dilation directly,
// and it ends with the nonlinear string and three int attributes that default to -128. For n = 3
// the pad list has six zeros.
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

// An optional float list whose default is the single element 1.0f, with list length 0. Quantized
// types use it for per-tensor and per-channel scales under different names, so the name is the
// only parameter.
Attr scale(const std::string& name) { return opt<VecFloat>(name, VecFloat{1.0f}, 0); }
// The default is a list with one zero in it, not an empty list: VecInt{0} has size 1, whereas
// VecInt(0) would have size 0 and would not compare equal.
Attr zero_point(const std::string& name) { return opt<VecInt>(name, VecInt{0}, 0); }

// Three scale and zero point pairs come first, for x, w and y, and the window attributes follow.
// The padding attribute is named auto_pad here and pad_mode in float_conv, so the two helpers
// cannot stand in for each other. The result has 11 attributes; qlinear-conv2d reaches 12 with
// group.
std::vector<Attr> qlinear_conv(int n) {
  return {scale("x_scale"),        zero_point("x_zero_point"), scale("w_scale"),
          zero_point("w_zero_point"), scale("y_scale"),        zero_point("y_zero_point"),
          req<std::string>("auto_pad"), req<VecInt>("kernel", n), req<VecInt>("stride", n),
          opt<VecInt>("dilation", VecInt(n, 1), n), opt<VecInt>("pad", VecInt(2 * n, 0), 2 * n)};
}

// A list of one entry and not a bare Attr, because cat reads begin and end of each part it is
// given.
const std::vector<Attr> kGroup = {opt<int>("group", 1)};
// One value per spatial dimension, unlike pad with its two. For n = 2 the default is {0, 0} with
// list length 2, for n = 3 it is {0, 0, 0} with list length 3.
std::vector<Attr> output_padding(int n) { return {opt<VecInt>("output_padding", VecInt(n, 0), n)}; }

// Window attributes of the float pools. Here pad_mode stands before pad, and global comes last;
// avgpool2d appends its two count flags after global. For maxpool1d, n = 1 gives a kernel of
// length 1 and a pad of length 2.
std::vector<Attr> pool(int n) {
  return {req<VecInt>("kernel", n), req<VecInt>("stride", n), req<std::string>("pad_mode"),
          opt<VecInt>("pad", VecInt(2 * n, 0), 2 * n), opt<bool>("global", false)};
}

// Shared by pool-fix and qlinear-pool, the latter placing it after its four quantization
// attributes. It is written out for two dimensions only and has a required type string in place of
// pad_mode.
const std::vector<Attr> kFixPoolWindow = {req<VecInt>("kernel", 2), req<VecInt>("stride", 2),
                                          opt<VecInt>("pad", VecInt{0, 0, 0, 0}, 4), req<std::string>("type")};

// Shared by fix, fix2float and float2fix: four required attributes, then six optional ones. From
// block_size on, the values are 64-bit while fix_point and bit_width are int. The width is part of
// the expected type, so changing one of them to opt<int> makes both the type check and the default
// check fail.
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

// Scale and zero point for the input, then for the output. It is the tail of the quantized
// reductions, the head of several quantized activations and of qlinear-pool, and
// GeneratorsAppendInTheirOrder checks the same four names against the generator itself.
const std::vector<Attr> kQlinearAct = {scale("x_scale"), zero_point("x_zero_point"), scale("y_scale"),
                                       zero_point("y_zero_point")};

// A single required FLOAT input. Some types with a -fix or qlinear- name use it as well, among
// them mish-fix, strided_slice-fix and qlinear-sigmoid, so the suffix of a name does not settle
// the input kind.
const std::vector<Arg> kIn = {{"input", R, F}};

// Shared by gelu and qlinear-gelu. Annotations are compared as whole strings, so line breaks,
// indentation and the final newline are all part of the expectation.
const char* const kGeluText = "Computes the gelu function element-wise:\n\n    f(x) = x * 1 / 2 * (1 + erf(x / sqrt(2))).\n";
// The hex escapes spell one non-ASCII character in UTF-8, byte by byte. A hex escape takes in
// every hex digit that follows it, so the space after the last one is what ends it; a letter from
// a to f placed there would change the byte.
const char* const kMishText = "Computes the mish function element-wise:\n\n    f(x) = x \xE2\x88\x97 Tanh(Softplus(x)) .\n";
const char* const kSigmoidText = "Computes the sigmoid function element-wise:\n\n    f(x) = 1 / (1 + exp(-x)).\n";
const char* const kTanhText = "Computes the tanh function element-wise:\n\n    f(x) = tanh(x).\n";


// ---- Second half ----

constexpr auto REP = OpArgDef::REQUIRED_AND_REPEATED;

// Shared by quantize-linear and dequantize-linear. Scale and zero point come first as attributes,
// and both types can also take them as optional inputs, see qdq_args. The axis default is 1, while
// other types in the table default theirs to -1 or 0.
const std::vector<Attr> kQdq = {scale("scale"), zero_point("zero_point"), opt<int>("axis", 1),
                                opt<std::string>("round_mode", "KVU_ROUND"), req<std::string>("data_type")};
// Only the main input follows k. The scale is FLOAT and the zero point INT in both directions, so
// qdq_args(F) and qdq_args(I) differ in their first entry alone.
std::vector<Arg> qdq_args(DataType::Type k) { return {{"input", R, k}, {"scale", O, F}, {"zero_point", O, I}}; }
// Reduction types take a list of axes of no fixed length, unlike argmax and softmax, whose axis is
// a single int.
const std::vector<Attr> kReduction = {req<VecInt>("axis", 0), req<bool>("keep_dims")};
// Built from two earlier lists while the program starts. Objects at namespace scope in one
// translation unit are initialised in the order they are written, so kReduction and kQlinearAct
// must stay above this line; moved below it, they would be read before they are constructed.
const std::vector<Attr> kQlinearReduction = cat(kReduction, kQlinearAct);
// The epsilon here is a double, the one attribute of that type in the table; the epsilons of the
// normalization types are float. The axis default is an empty list.
const std::vector<Attr> kL2 = {opt<VecInt>("axis", VecInt{}, 0), opt<double>("epsilon", 1e-12)};
// A single required int axis, used by argmin, concat, stack, inner-product and others. The
// expected default is 0, but only as the value-initialised int of a REQUIRED attribute.
const std::vector<Attr> kAxis = {req<int>("axis")};
// The common head of the resize, upsample and downsample types. The flags differ in their
// defaults: exclude_outside starts as true, the two before it as false. The value -0.75f is exact
// in binary, so its bit comparison has no rounding to consider.
const std::vector<Attr> kResize = {req<std::string>("mode"), opt<bool>("align_corners", false),
                                   opt<bool>("half_pixel_centers", false), opt<bool>("exclude_outside", true),
                                   opt<float>("cubic_coeff", -0.75f)};
std::vector<Arg> resize_args(DataType::Type k) { return {{"input", R, k}, {"size", O, I}}; }
// The scale is optional here, with an empty default and list length 0, which suits types that may
// take a size input in its place.
const std::vector<Attr> kResizeScale = cat(kResize, std::vector<Attr>{opt<VecFloat>("scale", VecFloat{}, 0)});
// The scale is required here and has list length 2. Its expected default is still an empty vector,
// since req stores VecFloat{} whatever the length is. Occurrence, length and position of this one
// attribute are what separates upsample from resize, apart from the constraint count and shape
// function.
const std::vector<Attr> kUpsampleScale = cat(kResize, std::vector<Attr>{req<VecFloat>("scale", 2)});
// The target shape is a required input of INT kind for all three expand types; k sets the kind of
// the data input alone.
std::vector<Arg> expand_args(DataType::Type k) { return {{"input", R, k}, {"shape", R, I}}; }
const std::vector<Attr> kSoftmax = {req<int>("axis")};
// The softmax axis plus a required type string. All three hard-softmax rows use it together with
// the FLOAT input of kIn.
const std::vector<Attr> kHardSoftmax = {req<int>("axis"), req<std::string>("type")};
// The value to pad with is left out because its type differs: pad appends constant_values as a
// float list, pad-fix and qlinear-pad append it as a vector<char>.
const std::vector<Attr> kPad = {req<VecInt>("paddings", 0), req<std::string>("mode")};
// Five required FLOAT inputs, also used for qlinear-batchnorm. The two batchnorm rows differ in
// their attributes, as only the first one has an axis.
const std::vector<Arg> kBatchnormArgs = {
    {"input", R, F}, {"gamma", R, F}, {"beta", R, F}, {"moving_mean", R, F}, {"moving_var", R, F}};
// Weights and bias are both optional for instancenorm and groupnorm. Compare layernorm_args, where
// the weights are required.
std::vector<Arg> norm_args(DataType::Type k) { return {{"input", R, k}, {"weights", O, k}, {"bias", O, k}}; }
// The attribute is named eps here, while batchnorm, layernorm and qlinear-norm say epsilon. Names
// are compared exactly. The groupnorm rows put their own attributes in front of these two.
const std::vector<Attr> kInstancenorm = {req<float>("eps"), req<bool>("affine")};

// Used for identity and placeholder. The upload and download rows have texts of their own.
const char* const kInterfaceText = "An interface operator that holds the data. Do nothing here.";
const char* const kSoftmaxText =
    "Softmax Operator performs softmax along the dimension of axis.\n\n    f(o) = exp(i) / sum_{i}(exp(i))";
const char* const kLogSoftmaxText =
    "Log Softmax Operator performs calculations along the dimension of axis.\n\n    f(o) = log(exp(i) / "
    "sum_{i}(exp(i)))";
const char* const kHardSoftmaxText =
    "hard-softmax Operator performs hard-softmax along the dimension of axis.\n\n    f(o) = exp(i) / "
    "sum_{i}(exp(i))";
// Shared by the three expand rows. SecondHalfGeneratorsAppendInTheirOrder repeats the sentence in
// full to check the generator, so a change of wording has to be made in both places.
const char* const kExpandText = "Expand the input to the shape indicated by 'shape'";
const char* const kL2NormText =
    "For a 1-D tensor with `axis = 0`, computes\n\n    output = x / sqrt(max(sum(x ^ 2), epsilon))\nFor x with more "
    "dimensions,\nindependently normalizes each 1-D slice along dimension axis.\n";
const char* const kBatchnormText =
    "implements batchnorm along the last dimension of input feature maps.\n\n    output = (input - moving_mean) /\n"
    "             sqrt(moving_var + epsilon) * gamma + beta";
// Differs from kBatchnormText in one word only, the name of the operation. The texts are kept
// apart so that each can be compared as a whole.
const char* const kInstancenormText =
    "implements instancenorm along the last dimension of input feature maps.\n\n    output = (input - moving_mean) /\n"
    "             sqrt(moving_var + epsilon) * gamma + beta";
const char* const kGroupnormText =
    "Applies Group Normalization over a mini-batch of inputs as described in `BRN-SRC-CONF-MAP-15`.\n\n..math::y = "
    "frac{x - mathrm{E}[x]}{ sqrt{mathrm{Var}[x] + epsilon}} * gamma + beta";

// Weights are required and only the bias is optional, which is the difference from norm_args.
std::vector<Arg> layernorm_args(DataType::Type k) { return {{"input", R, k}, {"weights", R, k}, {"bias", O, k}}; }
// The f suffix on 1e-5f matters twice: it matches the float type of the attribute, and it fixes
// the rounded value whose bits LayernormEpsilonHoldsItsSinglePrecisionBits checks for the three
// layernorm types.
const std::vector<Attr> kLayernorm = {opt<int>("axis", -1), opt<float>("epsilon", 1e-5f), opt<int>("stash_type", 1)};
// Three required integer lists with no fixed length, shared by both strided_slice rows.
const std::vector<Attr> kSlice = {req<VecInt>("begin", 0), req<VecInt>("end", 0), req<VecInt>("strides", 0)};
// Used alone by matmul and matmul-fix. qlinear-matmul has the same two attributes in the middle of
// a longer list and spells them out there.
const std::vector<Attr> kTranspose = {req<bool>("transpose_a"), req<bool>("transpose_b")};
// Query, key and value are required and the mask is optional. All four take the same kind, the
// mask included.
std::vector<Arg> attention_args(DataType::Type k) {
  return {{"input", R, k}, {"key_mat", R, k}, {"value_mat", R, k}, {"attn_mask", O, k}};
}
// The head of both attention types. Names are compared letter by letter, so is_casual has to stay
// spelled as it is in the definitions. It is an int with default 0, not a bool.
const std::vector<Attr> kAttention = {req<int>("kv_num_heads"), req<int>("q_num_heads"), req<float>("qk_scale"),
                                      opt<int>("is_casual", 0)};
const std::vector<Attr> kTiling = {req<bool>("reverse"), req<int>("stride")};
// The correlation and cost volume rows differ in the name of their first attribute, pad_size or
// maxdisp; the shape and data_type that follow are the same. They come in the opposite order from
// types where kSrc leads the list.
const std::vector<Attr> kCorrelation = {req<int>("pad_size"), req<VecInt>("shape", 0), req<std::string>("data_type")};
const std::vector<Attr> kCostVolume = {req<int>("maxdisp"), req<VecInt>("shape", 0), req<std::string>("data_type")};
// The one argument in the table with plain REPEATED occurrence. The other lists of inputs are
// REQUIRED_AND_REPEATED, and swapping the two fails the occurrence check.
const std::vector<Arg> kRepeatedFloat = {{"input", OpArgDef::REPEATED, F}};
// Scale and zero point for both operands and the output. All three pow rows carry these
// attributes, the float one too.
const std::vector<Attr> kPow = {scale("a_scale"), zero_point("a_zero_point"), scale("b_scale"),
                                zero_point("b_zero_point"), scale("y_scale"), zero_point("y_zero_point")};
// The condition is UINT in all three where rows; k sets only the second argument, a repeated one
// that carries the values to choose from.
std::vector<Arg> where_args(DataType::Type k) { return {{"condition", R, DataType::UINT}, {"input", REP, k}}; }
// Only k is required. The other three have defaults: the last axis, largest first and sorted.
const std::vector<Attr> kTopk = {req<int>("k"), opt<int>("axis", -1), opt<bool>("largest", true),
                                 opt<bool>("sorted", true)};
// For gather the indices are an input. For gather-fix they are attributes placed in front of these
// two, so this list has to stay free of them.
const std::vector<Attr> kGatherAxis = {opt<int>("axis", 0), opt<bool>("scalar_index", false)};
// Sixteen attributes of mixed types. M0 to M2 are int while M3 is 64-bit, and the four shift
// entries are vector<char> with an empty default. The bare {} works as a value there because T is
// given explicitly, so it converts to an empty vector.
const std::vector<Attr> kQlinearMatmul = {
    scale("x_scale"), zero_point("x_zero_point"), scale("w_scale"), zero_point("w_zero_point"), scale("y_scale"),
    zero_point("y_zero_point"), req<bool>("transpose_a"), req<bool>("transpose_b"), opt<int>("M0", 0),
    opt<int>("M1", 0), opt<int>("M2", 0), opt<std::int64_t>("M3", 0), opt<std::vector<char>>("sft", {}, 0),
    opt<std::vector<char>>("sft1", {}, 0), opt<std::vector<char>>("sft2", {}, 0),
    opt<std::vector<char>>("shift", {}, 0)};
// The scales and zero points are plain floats and ints with list length 1, not the lists that
// scale() and zero_point() produce. With the four entries of kAttention in front, the type has 14
// attributes.
const std::vector<Attr> kQlinearAttention = cat(
    kAttention,
    std::vector<Attr>{opt<float>("qmat_scale", 1.0f), opt<int>("qmat_zp", 0), opt<float>("kmat_scale", 1.0f),
                      opt<int>("kmat_zp", 0), opt<float>("vmat_scale", 1.0f), opt<int>("vmat_zp", 0),
                      opt<float>("att_mask_scale", 1.0f), opt<int>("att_mask_zp", 0), opt<float>("y_scale", 1.0f),
                      opt<int>("y_zp", 0)});
// The indices are INT whatever kind the data has. Shared by gather and the three gather-elements
// rows.
std::vector<Arg> gather_args(DataType::Type k) { return {{"input", R, k}, {"indices", R, I}}; }
// align_corners is an int with default 0 here, whereas in kResize the attribute of the same name
// is a bool. The type comparison keeps the two apart.
const std::vector<Attr> kGrid = {opt<int>("align_corners", 0), opt<std::string>("mode", "linear"),
                                 opt<std::string>("padding_mode", "zeros")};
// Here type comes before nonlinear; the eltwise-fix row has them the other way round. Both orders
// are checked by position, so the rows cannot share one list for these.
const std::vector<Attr> kQuantizedElementwise = {scale("a_scale"),     zero_point("a_zero_point"),
                                                 scale("b_scale"),     zero_point("b_zero_point"),
                                                 scale("y_scale"),     zero_point("y_zero_point"),
                                                 opt<std::string>("type", "ADD"), opt<std::string>("nonlinear", "NONE")};
// Four scale and zero point pairs, in the order input, first constant, second constant, output.
// The arguments of the row follow the same order, without the output.
const std::vector<Attr> kRequantize = {scale("ifm_scale"), zero_point("ifm_zero_point"), scale("c1_scale"),
                                       zero_point("c1_zero_point"), scale("c2_scale"), zero_point("c2_zero_point"),
                                       scale("ofm_scale"), zero_point("ofm_zero_point")};

// LongTextsOfTheLastTypes also pins the length of this text to 303 bytes, so an edit has to change
// that number as well. Shared by the three layernorm rows.
const char* const kLayernormText =
    "The overall computation can be split into two stages.\n The first stage is standardization\n math::\n  "
    "output_first_stage = frac{x - mathrm{E}[x]}{ sqrt{mathrm{Var}[x] + epsilon}}\n The second stage then scales "
    "and shifts the outcome of the first stage:\n math::\n  output = output_first_stage * scale + bias\n";
// Six rows share this text: both correlation types and the cost volume, each with and without
// -fix.
const char* const kCorrelationText = "This operator is not defined by TARQ.";
const char* const kExpText = "This function computes the exponential of the input tensor element-wise.\n\n    f(x) = exp(x)\n";
const char* const kPowText =
    "This function takes the power of each element in input with exponent and returns a tensor with the result.\n\n"
    "     f(x) = x ^ exponent\n";
// The inner quotes are escaped because they belong to the text. The three where rows share it.
const char* const kWhereText =
    "This function return elements, either from input or other, depending on condition.\n\n For example,\n\nif the "
    "condition = \"nonzero\"\n\n    output = input\nif the condition = \"zero\"\n\n    output = other\n";
const char* const kTopkText =
    "Returns the k largest elements of the given\ninput tensor along a given dimension.\n\nIf axis  is not given, the "
    "last dimension of the input is chosen.";
const char* const kGatherText =
    "Gather input tensor with index tensor, check ONNX Gather OP or numpy.take() definitions.";
const char* const kGatherElementsText =
    "This operator is the inverse of ScatterElements. It is similar to Torch's gather operation.";
const char* const kGridText =
    "The GridSample operator is often used in doing grid generator and sampler in the Spatial Transformer Networks.";

// The built-in types in registration order.
const std::vector<Def>& table() {
  using namespace tarq;
  // Built on the first call, from inside a test, when the lists above have long been constructed.
  // Each row reads: type, inputs, attributes, constraint count, shape function, annotation. Rows
  // stand in registration order. Adding a type means adding a row at its place, raising 209 in two
  // checks of EntriesFollowTableOrder, and moving positions 77 and 78 if the row comes before
  // them.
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

      {"quantize-linear", qdq_args(F), kQdq, 0, &shape_infer_quantize_linear,
       "Transform the float value x into quantized value:\n\n    saturate (round (x * scale) + zero_point)\n\n    "
       "saturation is done according to:\n     uint16: [0, 65535] \n     int16: [-32768, 32767]\n     uint8: [0, "
       "255] \n     int8: [-128, 127] \n"},
      {"dequantize-linear", qdq_args(I), kQdq, 0, &shape_infer_dequantize_linear,
       "Transform the quantized value x into float output:\n\n    output = (x - zero_point) / scale\n"},
      {"reduction_l2", kIn, kReduction, 0, &shape_infer_reduction_l2,
       "Implement the l2 norm square along each of the axis dimensions."},
      {"reduction_l2-fix", {{"input", R, X}}, kReduction, 0, &shape_infer_reduction_l2_fix,
       "Implement the l2 norm square along each of the axis dimensions."},
      {"reduction_mean", kIn, kReduction, 0, &shape_infer_reduction_mean,
       "Implement the mean along each of the axis dimensions."},
      {"reduction_mean-fix", {{"input", R, X}}, kReduction, 0, &shape_infer_reduction_mean_fix,
       "Implement the mean along each of the axis dimensions."},
      {"reduction_product", kIn, kReduction, 0, &shape_infer_reduction_product,
       "Implement the product along each of the axis dimensions."},
      {"reduction_sum", kIn, kReduction, 0, &shape_infer_reduction_sum,
       "Implement the sum along each of the axis dimensions."},
      {"reduction_sum-fix", {{"input", R, X}}, kReduction, 0, &shape_infer_reduction_sum_fix,
       "Implement the sum along each of the axis dimensions."},
      {"reduction_max", kIn, kReduction, 0, &shape_infer_reduction_max,
       "Find the maximum value along each of the axis dimensions."},
      {"reduction_max-fix", {{"input", R, X}}, kReduction, 0, &shape_infer_reduction_max_fix,
       "Find the maximum value along each of the axis dimensions."},
      {"reduction_min", kIn, kReduction, 0, &shape_infer_reduction_min,
       "Find the minimum value along each of the axis dimensions."},
      {"reduction_min-fix", {{"input", R, X}}, kReduction, 0, &shape_infer_reduction_min_fix,
       "Find the minimum value along each of the axis dimensions."},
      {"qlinear-reduction-mean", {{"input", R, I}}, kQlinearReduction, 0, &shape_infer_qlinear_reduction_mean,
       "Implement the mean along each of the axis dimensions."},
      {"qlinear-reduction-sum", {{"input", R, I}}, kQlinearReduction, 0, &shape_infer_qlinear_reduction_sum,
       "Implement the sum along each of the axis dimensions."},
      {"qlinear-reduction-max", {{"input", R, I}}, kQlinearReduction, 0, &shape_infer_qlinear_reduction_max,
       "Find the maximum value along each of the axis dimensions."},
      {"qlinear-reduction-min", {{"input", R, I}}, kQlinearReduction, 0, &shape_infer_qlinear_reduction_min,
       "Find the minimum value along each of the axis dimensions."},
      {"qlinear-reduction-prod", {{"input", R, I}}, kQlinearReduction, 0, &shape_infer_qlinear_reduction_prod,
       "Implement the product along each of the axis dimensions."},
      {"qlinear-reduction-l2", {{"input", R, I}}, kQlinearReduction, 0, &shape_infer_qlinear_reduction_l2,
       "Implement the l2 norm square along each of the axis dimensions."},

      {"l2_normalize", kIn, kL2, 0, &shape_infer_l2_normalize, kL2NormText},
      {"l2_normalize-fix", {{"input", R, X}}, kL2, 0, &shape_infer_l2_normalize, kL2NormText},
      {"argmax", kIn, {req<int>("axis"), opt<int>("keepdims", 1)}, 0, &shape_infer_argmax,
       "Computes the index of the maximum of values along dimension axis.\n\n"},
      {"argmax-fix", {{"input", R, X}}, kAxis, 0, &shape_infer_argmax,
       "Computes the index of the maximum of values along dimension axis.\n\n"},
      {"qlinear-argmax", {{"input", R, I}}, kAxis, 0, &shape_infer_qlinear_argmax,
       "Computes the index of the maximum of values along dimension axis.\n\n"},
      {"argmin", kIn, kAxis, 0, &shape_infer_argmin,
       "Computes the index of the minimum of values along dimension axis.\n\n"},
      {"argmin-fix", {{"input", R, X}}, kAxis, 0, &shape_infer_argmin,
       "Computes the index of the minimum of values along dimension axis.\n\n"},

      {"identity", {{"input", R, X}}, {}, 0, &shape_infer_identity, kInterfaceText},
      {"upload", kIn, {}, 0, &shape_infer_upload,
       "An interface operator that holds the data achieved by a CPU-runner, and would be sent to a KVU-runner "
       "later."},
      {"download", {{"input", R, X}}, {}, 0, &shape_infer_download,
       "An interface operator that holds the data achieved by a KVU-runner, and would be sent to a CPU-runner "
       "later."},
      {"placeholder", kIn, {}, 0, &shape_infer_placeholder, kInterfaceText},
      {"shape", kIn, {}, 0, &shape_infer_shape, "Return the shape of the input feature maps."},
      {"reshape", {{"input", R, F}, {"shape", O, I}}, {opt<VecInt>("shape", VecInt{0}, 0)}, 0, &shape_infer_reshape,
       "Reshape the feature maps or constant data into new shape without changing the layout of data in memory."},
      {"reshape-fix", {{"input", R, X}}, {req<VecInt>("shape", 0)}, 0, &shape_infer_reshape_fix, ""},
      {"squeeze", kIn, {opt<VecInt>("axis", VecInt{}, 0)}, 0, &shape_infer_squeeze,
       "For example:\n\n    input.shape  = [32, 2, 1, 1]\n    axis = {2, 3}\n    output.shape = [32, 2]"},
      {"transpose", kIn, {req<VecInt>("order", 0)}, 0, &shape_infer_transpose,
       "For example:\n\n    input.shape  = [32, 2, 64, 4]\n    order = {0, 3, 2, 1}\n    output = "
       "input.transpose([0, 3, 2, 1]\n    output.shape = [32, 4, 64, 2]"},
      {"flatten", kIn, {req<int>("start_axis"), req<int>("end_axis")}, 0, &shape_infer_flatten,
       "For example:\n\n    input.shape  = [32, 5, 5, 2, 4]\n    start_axis = 1\n    end_axis = -1\n    "
       "output.shape = [32, 200]"},

      {"resize", resize_args(F), kResizeScale, 1, &shape_infer_resize, nullptr},
      {"resize-fix", resize_args(X), kResizeScale, 1, &shape_infer_resize, nullptr},
      {"qlinear-resize", resize_args(X), kResizeScale, 1, &shape_infer_resize, nullptr},
      {"upsample-fix", resize_args(X), kUpsampleScale, 0, &shape_infer_upsample_fix, ""},
      {"upsample", resize_args(F), kUpsampleScale, 0, &shape_infer_upsample_fix, ""},
      {"downsample-fix", resize_args(X), kUpsampleScale, 0, &shape_infer_downsample_fix, ""},
      {"expand", expand_args(F), {}, 0, &shape_infer_expand, kExpandText},
      {"expand-fix", expand_args(X), {}, 0, &shape_infer_expand, kExpandText},
      {"qlinear-expand", expand_args(I), {}, 0, &shape_infer_expand, kExpandText},
      {"inner-product", {{"input", R, F}, {"weights", R, F}, {"bias", O, F}}, kAxis, 0, &shape_infer_inner_product,
       "Do inner-product for the input feature maps.\n\nFor example, the shape of the input is [n, a, b, c], axis = "
       "1, Firstly, flatten the input feature maps starting from the `axis` dimension to the end. the input would "
       "be reshaped to [n, a * b * c].\n\nSecondly, the weights would be reshaped to [k, a * b * c], \n\nThirdly, "
       "the inner-product would be implemented:\n\n    output[n, k] = sum_{i} input(n, i) * weights(k, i)\nThe "
       "number of bias equals to k."},

      {"concat", {{"input", REP, F}}, kAxis, 0, &shape_infer_concat,
       "Concatenates different feature maps along the dimension `axis`.\nAll dimensions except axis must be equal."},
      {"concat-fix", {{"input", REP, X}}, kAxis, 0, &shape_infer_concat_fix, ""},
      {"reorg", kIn, {req<int>("scale"), req<bool>("reverse")}, 0, &shape_infer_reorg,
       "Reorg Operator in YOLO.The implementations can be seen in "
       "caffe/blob/master/include/caffe/layers/reorg_layer.hpp."},
      {"reorg-fix", kIn, {req<int>("scale"), req<bool>("reverse")}, 0, &shape_infer_reorg_fix, ""},
      {"pixel-shuffle", kIn, {req<int>("scale"), req<bool>("upscale")}, 0, &shape_infer_pixel_shuffle, nullptr},
      {"pixel-shuffle-fix", kIn, {req<int>("scale"), req<bool>("upscale")}, 0, &shape_infer_pixel_shuffle_fix, ""},

      {"einsum", {{"input", REP, F}}, {req<std::string>("equation")}, 0, &shape_infer_einsum,
       "Computes the einsum with the equation.\n\n"},
      {"softmax", kIn, kSoftmax, 0, &shape_infer_softmax, kSoftmaxText},
      {"qlinear-softmax", {{"input", R, I}}, kSoftmax, 0, &shape_infer_softmax, kSoftmaxText},
      {"log-softmax", kIn, kSoftmax, 0, &shape_infer_softmax, kLogSoftmaxText},
      {"qlinear-log-softmax", {{"input", R, I}}, kSoftmax, 0, &shape_infer_softmax, kLogSoftmaxText},
      {"hard-softmax", kIn, kHardSoftmax, 0, &shape_infer_softmax, kHardSoftmaxText},
      {"hard-softmax-fix", kIn, kHardSoftmax, 0, &shape_infer_softmax, kHardSoftmaxText},
      {"qlinear-hard-softmax", kIn, kHardSoftmax, 0, &shape_infer_softmax, kHardSoftmaxText},
      {"cast", kIn, {req<std::string>("data_type")}, 0, &shape_infer_cast, "Cast Operator cast input tensor to dtype.\n\n"},

      {"pad", kIn, cat(kPad, std::vector<Attr>{opt<VecFloat>("constant_values", VecFloat{}, 0)}), 1, &shape_infer_pad,
       nullptr},
      {"pad-fix", {{"input", R, X}},
       cat(kPad, std::vector<Attr>{opt<std::vector<char>>("constant_values", std::vector<char>{}, 0)}), 1,
       &shape_infer_pad_fix, nullptr},
      {"qlinear-pad", {{"input", R, I}},
       cat(kPad, std::vector<Attr>{opt<std::vector<char>>("constant_values", std::vector<char>{}, 0)}), 1,
       &shape_infer_pad, nullptr},
      {"batchnorm", kBatchnormArgs, {req<int>("axis"), req<float>("epsilon")}, 0, &shape_infer_batchnorm,
       kBatchnormText},
      {"qlinear-batchnorm", kBatchnormArgs, {req<float>("epsilon")}, 0, &shape_infer_qlinear_batchnorm,
       kBatchnormText},
      {"instancenorm", norm_args(F), kInstancenorm, 0, &shape_infer_instancenorm, kInstancenormText},
      {"instancenorm-fix", norm_args(F), kInstancenorm, 0, &shape_infer_instancenorm, kInstancenormText},
      {"qlinear-instancenorm", norm_args(I), kInstancenorm, 0, &shape_infer_instancenorm, kInstancenormText},
      {"groupnorm", norm_args(F), cat(std::vector<Attr>{req<int>("num_groups"), req<int>("num_channels")}, kInstancenorm),
       0, &shape_infer_groupnorm, kGroupnormText},
      {"qlinear-groupnorm", norm_args(I),
       cat(std::vector<Attr>{req<int>("num_groups"), scale("x_scale"), scale("w_scale"), scale("y_scale"),
                             scale("b_scale"), zero_point("x_zero_point"), zero_point("y_zero_point"),
                             zero_point("w_zero_point"), zero_point("b_zero_point"), req<int>("num_channels")},
           kInstancenorm),
       0, &shape_infer_groupnorm, kGroupnormText},
      {"qlinear-norm",
       {{"input", R, I}, {"weights", R, I}, {"psum", R, I}, {"bias", O, I}, {"fusion_ifm", O, I}, {"fusion_wts", O, I}},
       {req<int>("phase"), req<std::string>("norm_type"), req<float>("epsilon"), req<VecInt>("output_shape", 0),
        opt<int>("num_groups", 0), opt<int>("num_channels", 0), opt<bool>("affine", false), scale("x_scale"),
        zero_point("x_zero_point"), scale("w_scale"), zero_point("w_zero_point"), scale("b_scale"),
        zero_point("b_zero_point"), scale("y_scale"), zero_point("y_zero_point")},
       0, &shape_infer_qlinear_norm,
       "Two-phase quantized normalization op. phase 0 produces psum; phase 1 consumes psum and emits final output."},

      {"layernorm", layernorm_args(F), kLayernorm, 0, &shape_infer_layernorm, kLayernormText},
      {"qlinear-layernorm", layernorm_args(I), kLayernorm, 0, &shape_infer_layernorm, kLayernormText},
      {"layernorm-fix", layernorm_args(X), kLayernorm, 0, &shape_infer_layernorm, kLayernormText},

      {"strided_slice", kIn, kSlice, 0, &shape_infer_strided_slice,
       "This operator is NumPy-style slicing syntax,\n\n    output = input[begin:end:strides]\n"},
      {"strided_slice-fix", kIn, kSlice, 0, &shape_infer_strided_slice,
       "This operator is NumPy-style slicing syntax,\n\n    output = input[begin:end:strides]\n"},
      {"priorbox", {{"input", REP, F}},
       {req<VecFloat>("min_sizes", 0), opt<VecFloat>("max_sizes", VecFloat{}, 0),
        opt<VecFloat>("aspect_ratio", VecFloat{}, 0), req<bool>("flip"), req<bool>("clip"),
        req<VecFloat>("variance", 0), req<VecFloat>("step", 0), req<float>("offset")},
       0, &shape_infer_priorbox, ""},
      {"stack", {{"input", REP, F}}, kAxis, 0, &shape_infer_stack,
       "Stacks a list of `rank-R` tensors into one `rank-(R+1)` tensor.\n\nFor example, given a list of length N of "
       "tensors of shape `(A, B, C)`;\n\nif axis == 0 then the output tensor will have the shape `(N, A, B, C)`.\n\n"
       "if axis == 1 then the output tensor will have the shape `(A, N, B, C)`."},
      {"matmul", {{"input", REP, F}, {"bias", O, F}}, kTranspose, 0, &shape_infer_matmul, nullptr},
      {"attention", attention_args(F), kAttention, 0, &shape_infer_attention,
       "Multi-headed Attention. \n\ninput : [batch_size, q_num_heads, q_seq_len, vec_dim] \n\nkey_mat : [batch_size, "
       "kv_num_heads, kv_seq_len, vec_dim] \nvalue_mat : [batch_size, kv_num_heads, kv_seq_len, vec_dim] \nattn_mask "
       ": Shape must be broadcastable to [batch_size, q_num_heads, q_seq_len, kv_seq_len]. \n"},
      {"gstiling", kIn, kTiling, 0, &shape_infer_gstiling, ""},
      {"space_to_depth", kIn, {req<int>("block_size"), opt<std::string>("data_format", "NHWC")}, 0,
       &shape_infer_space_to_depth,
       "Rearranges blocks of spatial data, into depth. \nThis op outputs a copy of the input tensor where values from "
       "the\nheight and width dimensions are moved to the depth dimension.\nThe attr block_size indicates the input "
       "block size. \n"},
      {"tile-fix", {{"input", R, X}}, kTiling, 0, &shape_infer_tile_fix, ""},

      {"eltwise-fix", {{"input", REP, X}}, {opt<std::string>("nonlinear", "NONE"), opt<std::string>("type", "ADD")}, 0,
       &shape_infer_eltwise_fix, ""},
      {"mac-fix", {{"input", REP, X}}, {opt<std::string>("nonlinear", "NONE")}, 0, &shape_infer_mac_fix, ""},
      {"qlinear-mac", {{"input", REP, X}},
       {opt<VecInt>("shape", VecInt{}, 0), opt<std::string>("data_type", "INT8"),
        opt<std::vector<char>>("broadcast_data", {}, 0), opt<VecFloat>("quant_scales", VecFloat{}, 0),
        opt<VecInt>("quant_zero_points", VecInt{}, 0)},
       0, &shape_infer_qlinear_mac, ""},
      {"qlinear-eltwise", {{"input", REP, X}}, kQuantizedElementwise, 0, &shape_infer_qlinear_eltwise, ""},
      {"qlinear-requantize-channelwise", {{"ifm", R, X}, {"c1", R, X}, {"c2", R, X}}, kRequantize, 0,
       &shape_infer_qlinear_requantize_channelwise, nullptr},
      {"depthwise-fix", {{"input", REP, X}}, {opt<std::string>("type", "MUL")}, 0, &shape_infer_depthwise_fix, ""},

      {"exp", kIn, {}, 0, &shape_infer_exp, kExpText},
      {"exp-fix", {{"input", R, X}}, {}, 0, &shape_infer_exp, kExpText},
      {"erf", kIn, {}, 0, &shape_infer_erf,
       "erf(x) measures the probability that a normally distributed random variable with mean 0 and variance 1/2 "
       "falls within the range[-x, x]\n"},
      {"neg", kIn, {}, 0, &shape_infer_neg,
       "This function computes the numerical negative value element-wise.\n\n    f(x) = -x\n"},
      {"scale", {{"input", R, F}, {"scale", R, F}, {"bias", O, F}}, {opt<int>("axis", -1)}, 0, &shape_infer_scale,
       "This function computes the channel-wise dot product and adds the bias. For example, axis = -1:\n\n    "
       "output[b, h, w, c] = input[b, h, w, c] * scale[c] + bias[c]\n"},
      {"correlation2d_elemwise", kRepeatedFloat, kCorrelation, 0, &shape_infer_correlation2d_elemwise,
       kCorrelationText},
      {"correlation2d_elemwise-fix", kRepeatedFloat, kCorrelation, 0, &shape_infer_correlation2d_elemwise,
       kCorrelationText},
      {"correlation1d_elemwise", kRepeatedFloat, kCorrelation, 0, &shape_infer_correlation1d_elemwise,
       kCorrelationText},
      {"correlation1d_elemwise-fix", kRepeatedFloat, kCorrelation, 0, &shape_infer_correlation1d_elemwise,
       kCorrelationText},
      {"cost_volume", kRepeatedFloat, kCostVolume, 0, &shape_infer_cost_volume, kCorrelationText},
      {"cost_volume-fix", kRepeatedFloat, kCostVolume, 0, &shape_infer_cost_volume, kCorrelationText},

      {"clamp", {{"input", R, F}, {"min", O, F}, {"max", O, F}}, {opt<float>("min", 0.0f), opt<float>("max", 0.0f)}, 0,
       &shape_infer_clamp, nullptr},
      {"round", kIn, {}, 0, &shape_infer_round,
       "This function computes the numerical round value.\n\n     f(x) = round(x)\n"},
      {"sqrt", kIn, {}, 0, &shape_infer_sqrt, "This function computes the numerical sqrt value.\n     f(x) = sqrt(x)\n"},
      {"not", kIn, {}, 0, &shape_infer_not, "This function computes the numerical not value.\n     f(x) = not(x)\n"},
      {"abs", kIn, {}, 0, &shape_infer_abs, "This function computes the numerical abs value.\n\n     f(x) = abs(x)\n"},
      {"channel-shuffle", kIn, {req<int>("group")}, 0, &shape_infer_channel_shuffle,
       "ChannelShuffle divides the channel dimension into several groups,\n\nshuffles the channels within each group "
       "randomly,\n\nand then concatenates all the shuffled groups in order to form a new tensor.\n"},
      {"pow", {{"input", R, F}, {"exponent", R, F}}, kPow, 0, &shape_infer_pow, kPowText},
      {"pow-fix", {{"input", R, F}, {"exponent", R, F}}, kPow, 0, &shape_infer_pow, kPowText},
      {"qlinear-pow", {{"input", R, F}, {"exponent", R, F}}, kPow, 0, &shape_infer_pow, kPowText},
      {"mod", {{"input", REP, F}}, {req<int>("fmod")}, 0, &shape_infer_mod,
       "This function computes the numerical mod value.\n     f(x) = mod(x,y)\n"},
      {"softplus", kIn, {}, 0, &shape_infer_softplus,
       "This function computes the numerical softplus value.\n     f(x) = softplus(x)\n"},
      {"where", where_args(F), {}, 1, &shape_infer_where, kWhereText},
      {"where-fix", where_args(X), {}, 1, &shape_infer_where, kWhereText},
      {"qlinear-where", where_args(I), {}, 1, &shape_infer_where, kWhereText},

      {"topk", kIn, kTopk, 0, &shape_infer_topk, kTopkText},
      {"qlinear-topk", {{"input", R, I}}, kTopk, 0, &shape_infer_topk, kTopkText},
      {"gather", gather_args(F), kGatherAxis, 0, &shape_infer_gather, kGatherText},
      {"gather-fix", {{"input", R, X}},
       cat(std::vector<Attr>{req<VecInt>("indices", 0), req<VecInt>("indices_shape", 0)}, kGatherAxis), 0,
       &shape_infer_quantize_gather, kGatherText},
      {"broadcast_tile", {{"input", R, F}, {"repeats", R, I}}, {}, 0, &shape_infer_broadcast_tile, nullptr},
      {"broadcast_tile-fix", {{"input", R, X}, {"repeats", R, I}}, {}, 0, &shape_infer_broadcast_tile, nullptr},
      {"qlinear-matmul", {{"input", REP, I}, {"weights", O, I}, {"bias", O, I}}, kQlinearMatmul, 0,
       &shape_infer_matmul_fix, ""},
      {"matmul-fix", {{"input", REP, I}, {"weights", O, I}, {"bias", O, I}}, kTranspose, 0, &shape_infer_matmul_fix,
       nullptr},
      {"qlinear_attention", attention_args(I), kQlinearAttention, 0, &shape_infer_attention, ""},

      {"gather-elements", gather_args(F), {opt<int>("axis", 0)}, 0, &shape_infer_gather_elements, kGatherElementsText},
      {"gather-elements-fix", gather_args(X), {opt<int>("axis", 0)}, 0, &shape_infer_gather_elements_fix,
       kGatherElementsText},
      {"qlinear-gather-elements", gather_args(I), {opt<int>("axis", 0)}, 0, &shape_infer_qlinear_gather_elements,
       kGatherElementsText},
      {"grid-sample", {{"input", R, F}, {"grid", R, F}}, kGrid, 0, &shape_infer_grid_sample, kGridText},
      {"grid-sample-fix", {{"input", R, X}, {"grid", R, X}}, kGrid, 0, &shape_infer_grid_sample_fix, kGridText},
      {"qlinear-grid-sample", {{"input", R, I}, {"grid", R, I}}, kGrid, 0, &shape_infer_qlinear_grid_sample,
       kGridText},
      {"qlinear-l2_normalize", {{"input", R, I}}, {opt<int>("axis", 0)}, 0, &shape_infer_qlinear_l2_normalize,
       "This operator is calculate l2 norm result."},
  };
  // Callers get a reference to the one table, so calling table() again inside a loop condition
  // costs no copy.
  return defs;
}

// any_cast to a value throws std::bad_any_cast when the contained type is not T. same_default has
// compared the types before it calls this, so here both sides hold a T.
template <typename T>
bool same_value(const std::any& a, const std::any& b) {
  return std::any_cast<T>(a) == std::any_cast<T>(b);
}

// std::any has no comparison of its own, so the contained type is looked up among the types the
// table uses and both sides are unpacked as that type.
bool same_default(const std::any& a, const std::any& b) {
  // Types come first and no conversion is made: an int 0 and a 64-bit 0 are different defaults
  // here, and so are a float 1 and a double 1. It also makes the casts below valid for both sides,
  // since only the type of a is examined from here on.
  if (a.type() != b.type()) return false;
  const std::type_info& t = a.type();
  if (t == typeid(int)) return same_value<int>(a, b);
  if (t == typeid(std::int64_t)) return same_value<std::int64_t>(a, b);
  if (t == typeid(bool)) return same_value<bool>(a, b);
  if (t == typeid(std::string)) return same_value<std::string>(a, b);
  if (t == typeid(VecInt)) return same_value<VecInt>(a, b);
  // Lists of floats are compared element by element with ==, so 0.0f and -0.0f count as equal
  // inside a list. The stricter bit comparison below applies to single floats only.
  if (t == typeid(VecFloat)) return same_value<VecFloat>(a, b);
  if (t == typeid(std::vector<char>)) return same_value<std::vector<char>>(a, b);
  if (t == typeid(double)) return same_value<double>(a, b);
  if (t == typeid(float)) {
    // Bit for bit: 0.2f and the value nearest 1/6 are fixed to their single-precision bits.
    const float x = std::any_cast<float>(a), y = std::any_cast<float>(b);
    // Unlike ==, this tells 0.0f from -0.0f and accepts two NaNs with the same bits. A constant
    // that is one step away in single precision fails.
    return std::memcmp(&x, &y, sizeof(float)) == 0;
  }
  // Reached for a type with no branch above, and also for two empty std::any objects, whose types
  // are equal. An attribute of a new type therefore fails its default check until a branch is
  // added here, even if both values agree.
  return false;
}

// Gives the address of the definition held by the factory, without copying it. The pointer is good
// for as long as the factory keeps that object in place; the tests use it at once and do not store
// it beyond their own scope.
const tarq::OpDef* def_of(const std::string& type) { return &tarq::op_def_factory()->get_const_op_def(type); }

// Goes through the makers themselves and not the factory, because the list of makers carries the
// registration order. Each maker is called to build a definition, and its name is compared with
// the row at the same index.
TEST(BuiltInTable, EntriesFollowTableOrder) {
  const auto& makers = BuiltInOPsRegister::makers();
  // The count is a literal so that removing a type from both the table and the registration does
  // not pass unnoticed.
  ASSERT_EQ(table().size(), 209u);
  // This has to be an ASSERT: the loop below takes its bound from the table and indexes makers
  // with it, so a shorter list of makers would be read past its end.
  ASSERT_EQ(makers.size(), table().size());
  // The message counts entries from one, while the index in the fixed checks below counts from
  // zero.
  for (size_t i = 0; i < table().size(); ++i) EXPECT_EQ(makers[i]().name(), table()[i].type) << "entry " << i + 1;
  EXPECT_EQ(makers.front()().name(), "data");
  // Position 77 counts from zero, so threshold is entry 78. Together with the next line it marks
  // the seam where the second half of the definitions begins. These checks name the types directly
  // and so hold even if table and registration were shifted together.
  EXPECT_EQ(makers[77]().name(), "threshold");
  EXPECT_EQ(makers[78]().name(), "quantize-linear");
  EXPECT_EQ(makers.back()().name(), "qlinear-l2_normalize");
  // The factory holds every built-in type once, and nothing else was registered by it.
  std::set<std::string> names;
  for (auto maker : makers) names.insert(maker().name());
  // A set drops repeated names, so the count shows that no two makers build the same type: with
  // one repetition it would be 208.
  EXPECT_EQ(names.size(), 209u);
  for (const std::string& name : names) EXPECT_NE(def_of(name), nullptr) << name;
}

// Looks up each row's type in the factory and compares the definition field by field, inputs and
// attributes by index. Attribute and input texts are left to the tests that quote them; the
// annotation of the type is compared here when the row has one.
TEST(BuiltInTable, DefinitionsMatchTable) {
  for (const Def& expected : table()) {
    // Adds the type name to every failure reported in this pass of the loop, which is why the
    // checks below mention at most the argument or attribute.
    SCOPED_TRACE(expected.type);
    const tarq::OpDef* def = def_of(expected.type);
    ASSERT_NE(def, nullptr);
    // Equal sizes are needed before the loop indexes both lists. A failed ASSERT leaves the whole
    // test, so rows after the first mismatch in size are not examined in that run; the EXPECT
    // lines let the loop go on.
    ASSERT_EQ(def->input_args().size(), expected.args.size());
    for (size_t i = 0; i < expected.args.size(); ++i) {
      const OpArgDef& arg = def->input_args()[i];
      EXPECT_EQ(arg.name, expected.args[i].name);
      EXPECT_EQ(arg.occur_type, expected.args[i].occur) << arg.name;
      EXPECT_EQ(arg.data_type, expected.args[i].kind) << arg.name;
    }
    // For conv2d both sides have six entries: five from float_conv(2) and then group. An attribute
    // that is present but in another place passes this line and fails on its name below.
    ASSERT_EQ(def->attrs().size(), expected.attrs.size());
    for (size_t i = 0; i < expected.attrs.size(); ++i) {
      const AttrDef& attr = def->attrs()[i];
      const Attr& want = expected.attrs[i];
      EXPECT_EQ(attr.name, want.name);
      // The pointer is dereferenced so that types are compared, not addresses. The language does
      // not promise a single type_info object per type, so comparing addresses could fail for
      // equal types.
      EXPECT_EQ(attr.data_type, *want.type) << attr.name;
      EXPECT_EQ(attr.occur_type, want.occur) << attr.name;
      EXPECT_EQ(attr.list_length, want.list_length) << attr.name;
      // A std::any cannot be printed usefully, so the result of the comparison is checked as a
      // bool and the attribute name is given in the message.
      EXPECT_TRUE(same_default(attr.default_value, want.default_value)) << attr.name;
    }
    EXPECT_EQ(def->constraints().size(), expected.constraints);
    // target returns the stored callable only if it is exactly a plain function pointer of this
    // signature. It gives null for an empty function and also for a lambda or bind expression
    // around the right function, so definitions have to store the shape function directly.
    const ShapeFn* fn = def->shape_infer().target<ShapeFn>();
    ASSERT_NE(fn, nullptr);
    EXPECT_EQ(*fn, expected.shape_fn);
    // The test is on the pointer and not on the length of the text. Any string literal in a row is
    // compared in full, and nullptr skips the comparison for types whose long texts are covered by
    // the tests further down.
    if (expected.annotation) {
      EXPECT_EQ(def->annotation(), expected.annotation);
    }
  }
}

// Builds every definition twice and compares the two. A maker that kept something between calls,
// such as text or attributes added to a shared object, would give a different second result.
TEST(BuiltInTable, MakerCalledTwiceGivesEqualDefinitions) {
  for (size_t i = 0; i < table().size(); ++i) {
    const tarq::OpDef a = BuiltInOPsRegister::makers()[i]();
    const tarq::OpDef b = BuiltInOPsRegister::makers()[i]();
    EXPECT_EQ(a.name(), b.name());
    EXPECT_EQ(a.annotation(), b.annotation());
    // Guards the loop on the next line, which uses the size of a to index both definitions.
    ASSERT_EQ(a.attrs().size(), b.attrs().size());
    // The attribute texts are compared here because the table does not hold them; their defaults
    // are covered by DefinitionsMatchTable.
    for (size_t j = 0; j < a.attrs().size(); ++j) EXPECT_EQ(a.attrs()[j].annotation, b.attrs()[j].annotation);
    EXPECT_EQ(a.constraints().size(), b.constraints().size());
  }
}

// The 13 broadcasting rows have a null annotation in the table. Their text is covered here: the
// opening of the one for add is checked, and the other twelve must equal it entirely.
TEST(BuiltInTable, BroadcastFamilyShareOneAnnotation) {
  const std::string add = def_of("add")->annotation();
  // rfind with position 0 can match only at the very start, so a result of 0 means that the text
  // begins with this phrase. The same form is used for every prefix check in the tests below.
  EXPECT_EQ(add.rfind("We support broadcasting operations:", 0), 0u);
  for (const char* type : {"sub", "mul", "div", "min", "max", "equal", "greater", "greater-equal", "less",
                           "less-equal", "or", "and"}) {
    EXPECT_EQ(def_of(type)->annotation(), add) << type;
  }
  EXPECT_EQ(def_of("add")->input_args()[0].annotation, "The feature maps, can be x-dimension.");
}

// Returns a copy of the text of the first attribute with that name. The attributes are searched in
// order, since a definition keeps them as a list.
std::string attr_annotation(const std::string& type, const std::string& name) {
  for (const AttrDef& attr : def_of(type)->attrs()) {
    if (attr.name == name) return attr.annotation;
  }
  // A marker and not an exception, so that a missing attribute shows up as an ordinary mismatch
  // with this word in the output and the remaining cases still run.
  return "<absent>";
}

// Attribute texts of the first half, written out and compared exactly. The texts do not follow one
// pattern: most begin with a datatype line, the ones for the fix types do not, and some have a
// space before the final full stop. All of that is part of the expectation.
TEST(BuiltInTable, QuotedAttributeAndInputTexts) {
  struct Case {
    const char* type;
    const char* attr;
    const char* text;
  };
  // Each entry names a type, an attribute and the full text. Where a generator supplies the same
  // attribute to several types, one of them stands for the family, as conv2d-fix and conv3d-fix do
  // for the hsigmoid and hswish attributes.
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
  // EXPECT with type and attribute in the message, so one wrong text does not hide the others.
  for (const Case& c : cases) EXPECT_EQ(attr_annotation(c.type, c.attr), c.text) << c.type << " " << c.attr;

  // This text is too long to repeat, so it is pinned by its length in bytes, its opening and its
  // last character. An edit that keeps all three unchanged is not noticed here.
  const std::string pattern = attr_annotation("qlinear-swish", "pattern_type");
  EXPECT_EQ(pattern.size(), 675u);
  EXPECT_EQ(pattern.rfind("`Datatype`: `string`\n\nThis field defines the pattern type from which swish originates.\n", 0), 0u);
  EXPECT_EQ(pattern.back(), '\n');

  // The index picks the argument in declaration order: for prelu 1 is the weight, for threshold 1
  // is the threshold input, and for conv2d 2 is the bias.
  EXPECT_EQ(def_of("prelu")->input_args()[1].annotation, "A learnable parameter with shape 1 or `in_channels`.");
  EXPECT_EQ(def_of("threshold")->input_args()[1].annotation, "1-dimension, 24-bit XINT");
  EXPECT_EQ(def_of("conv2d")->input_args()[2].annotation, "A bias tensor with shape `[output_channels]`.");
  EXPECT_EQ(def_of("relu")->input_args()[0].annotation, "The feature maps, can be x-dimension.");
  // The row for const has a null annotation, so this check of the opening is what holds its text.
  EXPECT_EQ(def_of("const")->annotation().rfind("A placeholder which stores the parameters, \nsuch as weights, bias, "
                                                "etc.\n\nHow to transform float-point values into vector<char>: \n\n",
                                                0),
            0u);
  for (const char* type : {"random_standard_normal"}) {
    // The prefix is spelled DataType with a capital T for the seeds, while the texts above use
    // Datatype. Comparison is exact, so the two spellings are not interchangeable.
    EXPECT_EQ(attr_annotation(type, "seed").rfind("`DataType`: `int`\n\nDefaults to 0.", 0), 0u);
    EXPECT_EQ(attr_annotation(type, "seed2").rfind("`DataType`: `int`\n\nDefaults to 0.", 0), 0u);
  }
}

// Pins three defaults to hexadecimal bit patterns. The table writes them as decimal literals; the
// patterns state the stored result independently of how a decimal is rounded.
TEST(BuiltInTable, FloatDefaultsHoldTheirSinglePrecisionBits) {
  auto bits = [](const std::string& type, const std::string& name) {
    for (const AttrDef& attr : def_of(type)->attrs()) {
      if (attr.name != name) continue;
      // Throws std::bad_any_cast if the default is held as another type, a double for instance,
      // and that fails the test.
      const float value = std::any_cast<float>(attr.default_value);
      std::uint32_t out;
      // Copying the bytes is the well-defined way to read a float as an integer; reading it
      // through a converted pointer would break the aliasing rules.
      std::memcpy(&out, &value, sizeof(out));
      return out;
    }
    // Reached when the type has no such attribute; zero matches none of the patterns below. The u
    // suffix is needed because the lambda's return type is deduced from both return statements,
    // which have to agree on an unsigned 32-bit type.
    return 0u;
  };
  // This is 0.2f: the exponent bits hold 124, which gives 2^-3 = 0.125, and the fraction bits give
  // about 1.6, so the product is 0.2 rounded to single precision.
  EXPECT_EQ(bits("hard-sigmoid", "alpha"), 0x3E4CCCCDu);
  EXPECT_EQ(bits("qlinear-hsigmoid", "alpha"), 0x3E4CCCCDu);
  // The float nearest to one sixth: again 0.125 from the exponent, this time multiplied by about
  // 1.3333334.
  EXPECT_EQ(bits("qlinear-hswish", "alpha"), 0x3E2AAAABu);
}

// Applies a generator to a fresh definition that is not registered, which shows what the generator
// adds by itself, apart from what a built-in type sets on top.
TEST(BuiltInTable, GeneratorsAppendInTheirOrder) {
  tarq::OpDef def("gen_test");
  // XUINT does not occur in the table, so finding it on the input below shows that the generator
  // passes on the kind it was given.
  def.inherit_from(tarq::QlinearActivationOpDefGenerator(DataType::XUINT));
  ASSERT_EQ(def.input_args().size(), 1u);
  EXPECT_EQ(def.input_args()[0].data_type, DataType::XUINT);
  std::vector<std::string> names;
  for (const auto& attr : def.attrs()) names.push_back(attr.name);
  EXPECT_EQ(names, (std::vector<std::string>{"x_scale", "x_zero_point", "y_scale", "y_zero_point"}));
  // This generator supplies an input and attributes only. Annotation and shape function are still
  // unset afterwards, so a type that uses it has to set both for itself.
  EXPECT_TRUE(def.annotation().empty());
  EXPECT_FALSE(def.shape_infer());
}

}  // namespace

namespace {

// Covers types whose row has a null annotation because the text is long, and the long round_mode
// attribute. Length, opening and a telling fragment are checked, and types that share a text are
// compared with each other in full.
TEST(BuiltInTable, LongTextsOfTheSecondHalf) {
  const std::string round_mode = attr_annotation("quantize-linear", "round_mode");
  // The length is counted in bytes and includes the line breaks. Any insertion or deletion changes
  // it, so this is the check that most edits to the text will meet first.
  EXPECT_EQ(round_mode.size(), 593u);
  EXPECT_EQ(round_mode, attr_annotation("dequantize-linear", "round_mode"));
  // find returns npos when the fragment is missing, so not equal to npos means that it occurs
  // somewhere in the text. The spaces and line breaks of the fragment count too.
  EXPECT_NE(round_mode.find("    f(x) = ((x < 0) && (x - floor(x) == 0.5))\n           ? std::ceil(x)\n"),
            std::string::npos);
  // Takes the last three bytes. If the text were shorter than that, the subtraction would wrap
  // round and substr would throw std::out_of_range, which fails the test.
  EXPECT_EQ(round_mode.substr(round_mode.size() - 3), ".\n\n");

  const std::string resize = def_of("resize")->annotation();
  EXPECT_EQ(resize.size(), 1287u);
  EXPECT_EQ(resize.rfind("Operator resize the feature maps. For example,", 0), 0u);
  // The fragment repeats the definition's text letter by letter, its spelling included; altering
  // it on one side only makes the search fail.
  EXPECT_NE(resize.find("    reisze[oh, ow, c] = (image[top, left, c] * (1 - x_lerp) +\n"), std::string::npos);
  EXPECT_EQ(def_of("resize-fix")->annotation(), resize);
  EXPECT_EQ(def_of("qlinear-resize")->annotation(), resize);

  const std::string pad = def_of("pad")->annotation();
  EXPECT_EQ(pad.size(), 527u);
  // The example in the text follows the rule given for paddings, two values per dimension. With
  // [0, 1, 1, 0] a 2 by 2 input becomes 0 + 2 + 1 = 3 rows and 1 + 2 + 0 = 3 columns, with the
  // zeros in the last row and the first column.
  EXPECT_EQ(pad.rfind("For example,\n\nif the mode = \"CONSTANT\"\n\n    input = [[1, 2],\n             [3, 4]]\n"
                      "    paddings = [0, 1, 1, 0]\n    output = [[0, 1, 2],\n              [0, 3, 4],\n"
                      "              [0, 0, 0]]\nif the mode = \"REFLECT\"",
                      0),
            0u);
  EXPECT_NE(pad.find("[[1, 1, 2],\n              [3, 3, 4],\n              [3, 3, 4]]\n"), std::string::npos);
  EXPECT_EQ(def_of("pad-fix")->annotation(), pad);
  EXPECT_EQ(def_of("qlinear-pad")->annotation(), pad);
  // Only the start of the text is fixed; what follows the scheme is not compared.
  EXPECT_EQ(def_of("pixel-shuffle")->annotation().rfind("https://", 0), 0u);
}

// The counterpart of QuotedAttributeAndInputTexts for the second half, with attribute texts first
// and input texts after them.
TEST(BuiltInTable, QuotedTextsOfTheSecondHalf) {
  struct Case {
    const char* type;
    const char* attr;
    const char* text;
  };
  // Attributes of the same name can have different texts. The x_scale of qlinear-reduction-l2 has
  // the long wording shared by many quantized types, while that of qlinear-norm is a short
  // sentence without the datatype line. The axis of argmax, concat and inner-product differs as
  // well.
  const Case cases[] = {
      {"quantize-linear", "scale", "`Datatype`: `vector<float>`\n\nQuantization scale, float scale or power of 2 scale ."},
      {"quantize-linear", "zero_point", "`Datatype`: `vector<int>`\n\nZero point for quantization."},
      {"quantize-linear", "axis", "`Datatype`: `int`\n\nThe channel axis index, for channel-wise quantization."},
      {"dequantize-linear", "data_type",
       "`Datatype`: `string`\n\nThe data type of the data of output feature maps, we use FLOAT32 as the default."},
      {"reduction_sum", "axis", "`Datatype`: `vector<int>`\n\nThe dimensions to reduce."},
      {"qlinear-reduction-l2", "keep_dims", "`Datatype`: `bool`\n\nspecify whether the reduced dimension is kept or not."},
      {"qlinear-reduction-l2", "x_scale",
       "`Datatype`: `vector<float>`\n\nInput quantization scale, float scale or power of 2 scale ."},
      {"l2_normalize", "axis", "`Datatype`: `vector<int>`\n\nDimension along which to normalize."},
      {"l2_normalize-fix", "epsilon", "`Datatype`: `double`\n\nA lower bound value for the norm."},
      {"argmax", "axis", "`Datatype`: `int`\n\naxis"},
      {"argmax", "keepdims",
       "`Datatype`: `int`\n\nKeep the reduced dimension or not, default 1 means keep reduced dimension."},
      {"reshape", "shape", "`Datatype`: `vector<int>`\n\nConstant values that define the shape of the output."},
      {"reshape-fix", "shape", "`Datatype`: `vector<int>`\n\nshape"},
      {"squeeze", "axis",
       "`Datatype`: `vector<int>`\n\nThe dimensions to be squeezed.\nIf axis is not specified, all dimensions equal "
       "to 1 would be squeezed."},
      {"transpose", "order", "`Datatype`: `vector<int>`\n\nThe order to be transposed."},
      {"flatten", "end_axis", "`Datatype`: `int`\n\nend axis to be flattened"},
      {"resize", "mode", "`Datatype`: `string`\n\nNEAREST, BILINEAR, TRILINEAR or CUBIC"},
      {"resize", "exclude_outside",
       "`Datatype`: `bool`\n\nIf true, the weight of sampling locations outside the tensor will be set to 0 and the "
       "weight will be renormalized so that their sum is 1.0."},
      {"resize", "cubic_coeff",
       "`Datatype`: `float`\n\nThe coefficient 'a' used in cubic interpolation. Two common choice are -0.5 (in some "
       "cases of TensorFlow) and -0.75 (in PyTorch)."},
      {"resize-fix", "scale",
       "`Datatype`: `vector<float>`\n\nConstant values denotes the scale to resize the input. scale = out / in"},
      {"upsample", "scale", "`DataType` : `std::vector<float>` {scale_w, scale_h}"},
      {"inner-product", "axis", "`Datatype`: `int`\n\n[axis:-1] for flatten"},
      {"concat", "axis", "`Datatype`: `int`\n\nDimension along which to concatenate."},
      {"reorg-fix", "reverse", "`Datatype`: `bool`\n\nreorg or reversed reorg"},
      {"pixel-shuffle-fix", "upscale", "`Datatype`: `bool`\n\nupscale or downscale PixelShuffle."},
      {"einsum", "equation", "`Datatype`: `string`\n\nthe equation einsum would be performed on."},
      {"log-softmax", "axis", "`Datatype`: `int`\n\nDescribes the dimension log softmax will be performed on."},
      {"hard-softmax-fix", "type", "`Datatype`: `string`\n\nthe type hard-softmax would be performed on."},
      {"cast", "data_type", "`Datatype`: `string`\n\nthe data type would cast."},
      {"pad", "mode", "`Datatype`: `string`\n\n`CONSTANT`,`REFLECT` or `SYMMETRIC`"},
      {"pad", "paddings",
       "`Datatype`: `vector<int>`\n\npad along different dimensions, the number of value in paddings should be 2 "
       "times the number of dimensions of input feature maps.The n-th dimension of the output feature maps equals "
       "to:\n\n    (n-th dim) out =\n        paddings[2n] + (n-th dim) in + paddings[2n + 1]"},
      {"pad", "constant_values",
       "`Datatype`: `vector<float>`\n\nthe value set into the padded locations, len(paddings)"},
      {"qlinear-pad", "constant_values",
       "`Datatype`: `vector<int32_t>`\n\nthe value set into the padded locations, len(paddings)"},
      {"batchnorm", "epsilon", "`Datatype`: `float`\n\na value added to the denominator for numerical stability"},
      {"instancenorm", "affine",
       "`Datatype`: `bool`\n\na boolean value that when set to ``True``, this module has learnable affine "
       "parameters, initialized the same way as done for batch normalization."},
      {"qlinear-groupnorm", "b_scale",
       "`Datatype`: `vector<float>`\n\nInput bias quantization scale, float scale or power of 2 scale ."},
      {"qlinear-groupnorm", "b_zero_point", "`Datatype`: `vector<int>`\n\nZero point for bias quantization."},
      {"qlinear-norm", "x_scale", "Input quantization scale."},
      {"qlinear-norm", "y_zero_point", "Output quantization zero point."},
      {"qlinear-norm", "num_groups", "`Datatype`: `int`\n\nGroupnorm-only: number of groups."},
  };
  for (const Case& c : cases) EXPECT_EQ(attr_annotation(c.type, c.attr), c.text) << c.type << " " << c.attr;

  // at checks the index, so a definition with too few inputs throws and fails the test instead of
  // reading past the list. The lambda returns a copy of the text.
  auto arg_text = [](const std::string& type, size_t i) { return def_of(type)->input_args().at(i).annotation; };
  EXPECT_EQ(arg_text("quantize-linear", 1), "Quantization scale, float scale or power of 2 scale .");
  EXPECT_EQ(arg_text("argmax-fix", 0), "x-dimension");
  EXPECT_EQ(arg_text("reshape", 1), "Constant values that define the shape of the output.");
  EXPECT_EQ(arg_text("resize", 1), "Constant values denotes the shape of the output feature maps.");
  EXPECT_EQ(arg_text("expand", 1), "The desired expanded shape.");
  EXPECT_EQ(arg_text("inner-product", 2), "1-dimension, OC");
  EXPECT_EQ(arg_text("reorg", 0), "`[batch, in_height, in_width, in_channels]`.");
  EXPECT_EQ(arg_text("batchnorm", 4), "`[in.shape[axis]]`");
  EXPECT_EQ(arg_text("qlinear-instancenorm", 1), "gamma: channel-wise.");
  // Index 5 is fusion_wts, the last of the six inputs of qlinear-norm, so this line also depends
  // on all of the inputs being present.
  EXPECT_EQ(arg_text("qlinear-norm", 5),
            "Optional weights / constant tensor consumed by the fused post-norm op chain alongside `fusion_ifm`.");
}

// Runs several generators on unregistered definitions. They differ in how much they set: some add
// inputs only, others also an annotation, a shape function or a constraint, and the checks record
// which does what.
TEST(BuiltInTable, SecondHalfGeneratorsAppendInTheirOrder) {
  tarq::OpDef qdq("gen_qdq");
  // Three inputs are expected, as in qdq_args, and the kind passed in reaches the first one.
  qdq.inherit_from(tarq::QdqOpDefGenerator(DataType::XINT));
  ASSERT_EQ(qdq.input_args().size(), 3u);
  EXPECT_EQ(qdq.input_args()[0].data_type, DataType::XINT);
  tarq::OpDef interface_def("gen_interface");
  interface_def.inherit_from(tarq::InterfaceOpDefGenerator(DataType::INT));
  ASSERT_EQ(interface_def.input_args().size(), 1u);
  EXPECT_EQ(interface_def.input_args()[0].data_type, DataType::INT);
  EXPECT_TRUE(interface_def.attrs().empty());
  // Reorg and pixel shuffle take FLOAT maps whatever they are given.
  for (auto generator : {tarq::ReorgOpDefGenerator(DataType::XINT), tarq::PixelShuffleOpDefGenerator(DataType::INT)}) {
    // A new definition for each generator, because each adds its own input. Applying two of them
    // to the same object would add to what the first had left there.
    tarq::OpDef def("gen_layout");
    def.inherit_from(generator);
    EXPECT_EQ(def.input_args()[0].data_type, DataType::FLOAT);
  }
  tarq::OpDef expand("gen_expand");
  expand.inherit_from(tarq::ExpandOpDefGenerator(DataType::XINT));
  EXPECT_EQ(expand.annotation(), "Expand the input to the shape indicated by 'shape'");
  // Needed before the next line dereferences the result of target, which is null if no plain
  // function pointer is stored.
  ASSERT_NE(expand.shape_infer().target<ShapeFn>(), nullptr);
  EXPECT_EQ(*expand.shape_infer().target<ShapeFn>(), &tarq::shape_infer_expand);
  tarq::OpDef pad("gen_pad");
  pad.inherit_from(tarq::PadOpDefGenerator(DataType::XINT));
  // The constraint comes from the generator itself, so the three pad types get it without adding
  // their own.
  EXPECT_EQ(pad.constraints().size(), 1u);
  // Only paddings and mode are added here. Each pad type appends constant_values afterwards with
  // its own element type, which makes three in the table.
  EXPECT_EQ(pad.attrs().size(), 2u);
}

// Applying one generator twice would declare the same things again, and the definition ends the
// process instead of keeping duplicates. The suite name ends in DeathTest because GoogleTest runs
// such suites before the others.
TEST(BuiltInTableDeathTest, GeneratorAppliedTwiceStops) {
  tarq::OpDef def("twice");
  // The first application belongs in the test body itself and has to succeed. Only the second one
  // is expected to stop the process.
  def.inherit_from(tarq::ReductionOpDefGenerator(DataType::FLOAT));
  // The statement runs in a child process, so the test program survives. It passes only if the
  // child dies and its error output contains "input".
  EXPECT_DEATH(def.inherit_from(tarq::ReductionOpDefGenerator(DataType::FLOAT)), "input");
}

}  // namespace

namespace {

// Lengths, openings, endings and fragments for the last group of types. Apart from layernorm, the
// annotations examined here belong to rows that have nullptr in the table.
TEST(BuiltInTable, LongTextsOfTheLastTypes) {
  EXPECT_EQ(def_of("layernorm")->annotation().size(), 303u);
  const std::string matmul = def_of("matmul")->annotation();
  EXPECT_EQ(matmul.size(), 429u);
  // The run of 22 spaces is built by count, since it aligns a formula in the text and would be
  // easy to miscount in a literal. The leading line break ties the spaces to the start of a line,
  // so a deeper indentation does not match.
  EXPECT_NE(matmul.find("\n" + std::string(22, ' ') + "input[0][..., a, i] * input[1][..., i, c]\n"),
            std::string::npos);
  // The expected ending is exactly 15 bytes long, backticks and full stop included. If one is
  // changed, the other has to follow.
  EXPECT_EQ(matmul.substr(matmul.size() - 15), "`(k, j, m, p)`.");
  const std::string matmul_fix = def_of("matmul-fix")->annotation();
  // The same length as the matmul text, but the two are not compared with each other. The opening
  // checked next is what identifies this one.
  EXPECT_EQ(matmul_fix.size(), 429u);
  EXPECT_EQ(matmul_fix.rfind("This operator is batched matmul.\n\n    input[0] : [..., a, b]\n    input[1] : [..., b, "
                             "c]\n    output   : [..., a, c]\n",
                             0),
            0u);
  const std::string requantize = def_of("qlinear-requantize-channelwise")->annotation();
  EXPECT_EQ(requantize.size(), 462u);
  EXPECT_NE(requantize.find("+ ofm_zp - ifm_zp*M[c]. All scale/zero_point attributes are per-tensor scalars; only "
                            "the const arrays c1/c2 are per-channel. Output shape equals the ifm."),
            std::string::npos);
  const std::string tile = def_of("broadcast_tile")->annotation();
  EXPECT_EQ(tile.rfind("Tile the input tensor according to repeats, support broadcast.\n\nIn ONNX and TensorFlow, "
                       "Tile don't support broadcast.\n",
                       0),
            0u);
  // The ending is held in a string so that its own size gives the cut position on the next line,
  // with no separate number to keep in step.
  const std::string tile_end = "For example, d=4: [4, 2]->[1, 1, 4, 2]\n";
  EXPECT_EQ(tile.substr(tile.size() - tile_end.size()), tile_end);
  EXPECT_EQ(def_of("broadcast_tile-fix")->annotation(), tile);
  EXPECT_EQ(def_of("clamp")->annotation().rfind("For example:", 0), 0u);
  // The opening is compared up to the first special character, and the next check looks for a word
  // in typographic quotes, written as UTF-8 bytes. The n after the last escape is not a hex digit,
  // so it ends the escape.
  const std::string mode = attr_annotation("grid-sample", "mode");
  EXPECT_EQ(mode.rfind("`Datatype`: `string`\n\nThree interpolation modes: linear (default), nearest and cubic. The ",
                       0),
            0u);
  EXPECT_NE(mode.find("\xE2\x80\x9Cnearest\xE2\x80\x9D"), std::string::npos);
  EXPECT_EQ(attr_annotation("qlinear-grid-sample", "padding_mode")
                .rfind("`Datatype`: `string`\n\nSupport padding modes for outside grid values: zeros(default), border, "
                       "reflection. zeros: use 0 for out-of-bound grid locations, border: use border values for "
                       "out-of-bound grid locations, reflection: use values at locations reflected by the border for "
                       "out-of-bound grid locations.",
                       0),
            0u);
}

// Attribute and input texts for the last group of types, compared exactly as in the two earlier
// tests of this kind.
TEST(BuiltInTable, QuotedTextsOfTheLastTypes) {
  struct Case {
    const char* type;
    const char* attr;
    const char* text;
  };
  // Types with a shared generator are again sampled and not listed in full: begin is taken from
  // strided_slice and strides from strided_slice-fix, and the axis, epsilon and stash_type of
  // layernorm each come from a different one of its three types.
  const Case cases[] = {
      {"layernorm", "axis", "`Datatype`: `int`\n\nThe first normalization dimension."},
      {"qlinear-layernorm", "epsilon", "`Datatype`: `float`\n\nThe epsilon value to use to avoid division by zero."},
      {"layernorm-fix", "stash_type",
       "`Datatype`: `int`\n\nType of Mean and InvStdDev. This also specifies stage one's computation precision."},
      {"strided_slice", "begin", "`Datatype`: `vector<int>`\n\nstart location of slicing"},
      {"strided_slice-fix", "strides", "`Datatype`: `vector<int>`\n\nstrides of slicing"},
      {"priorbox", "aspect_ratio", "`Datatype`: `vector<float>`\n\nvarious of aspect ratios"},
      {"priorbox", "flip", "`Datatype`: `bool`\n\nif true, will flip each aspect ratio, default True"},
      {"priorbox", "offset", "`Datatype`: `vector<float>`\n\noffset to the top left corner of each cell."},
      {"stack", "axis",
       "`Datatype`: `int`\n\nDimension along which to pack. Negative values wrap around, so the valid range is "
       "[-(R+1), R+1)"},
      {"matmul", "transpose_a",
       "`Datatype`: `bool`\n\nIf true, input[0] is transposed before multiplication.\n\ntranspose(input[0]):\n\n    "
       "[..., a, b] -> [..., b, a]\n"},
      {"qlinear-matmul", "transpose_b",
       "`Datatype`: `bool`\n\nIf true, input[1] is transposed before multiplication.\n\ntranspose(input[1]):\n\n    "
       "[..., b, c] -> [..., c, b]\n"},
      {"attention", "kv_num_heads", "`Datatype`: `std::int32_t`\n\nNumber of heads of key and value."},
      {"attention", "qk_scale", "`Datatype`: `float`\n\nScaling factor applied to Q*K^{T}."},
      {"qlinear_attention", "is_casual",
       "`Datatype`: `std::int32_t`\n\nIf set to 1, the attention masking is a lower triangular matrix when the mask "
       "is a square matrix.\n\nThe attention masking has the form of the upper left causal bias due to the "
       "alignment."},
      {"qlinear_attention", "qmat_zp", "`Datatype`: `std::int32_t`\n\nQuant zero-point for input (Query) tensor."},
      {"qlinear_attention", "y_scale", "`Datatype`: `float`\n\nOutput quantization scale."},
      {"space_to_depth", "data_format",
       "`Datatype`: `string`\n\nthe layout of the input and output tensors, only supports\"NHWC\",  Default is "
       "\"NHWC\""},
      {"tile-fix", "stride", "`Datatype`: `int`\n\nstride for feature maps"},
      {"eltwise-fix", "nonlinear",
       "`Datatype`: `string`\n\nnonlinear type, \"NONE\", \"RELU\", \"PRELU\", \"LEAKYRELU\",\"RELU6\". Default is "
       "\"NONE\""},
      {"eltwise-fix", "type",
       "`Datatype`: `string`\n\neltwise type, \"ADD\", \"MUL\", \"MAX\", \"MIN\", \"DIV\", \"EQUAL\", \"GREATER\", "
       "\"GREATER_EQUAL\", \"LESS\", \"NOT_OP\", \"NEG\", \"ABS\", \"EXP\", \"ELU\", \"SQRT\", \"AND_OP\", \"OR_OP\", "
       "\"CLAMP\", \"RELU\", \"RELU6\", \"PRELU\", \"LEAKY_RELU\", \"NEG\", \"ABS\", \"EXP\". Default is \"ADD\""},
      {"qlinear-eltwise", "type",
       "`Datatype`: `string`\n\neltwise type, \"ADD\", \"RELU\", \"REQUANTIZE\", \"MUL\", \"TANH\", \"SUB\", \"DIV\", "
       "\"SQRT\", \"GELU\", \"EXP\", \"ELU\", \"COS\", \"SIN\", \"LEAKY_RELU\", \"MAX\", \"MIN\", \"EQUAL\", \"LESS\", "
       "\"GREATER\", \"LESS_EQUAL\", \"GREATER_EQUAL\", \"NEG\", \"CLAMP\", \"MOD\", \"SOFTPLUS\", \"ABS\". Default is "
       "\"ADD\""},
      {"qlinear-eltwise", "a_scale", "`Datatype`: `vector<float>`\n\nInput a quantization scale, float scale or power of 2 scale ."},
      {"qlinear-mac", "quant_zero_points",
       "`Datatype`: `vector<int>`\n\nZero points matching `quant_scales` (four entries when present)."},
      {"qlinear-requantize-channelwise", "c2_scale",
       "`Datatype`: `vector<float>`\n\nPer-channel const2 (bias) quantization scale (per-tensor scalar)."},
      {"depthwise-fix", "type", "`Datatype`: `string`\n\ndepthwise type, \"ADD\", \"MUL\". Default is \"ADD\""},
      {"scale", "axis", "`Datatype`: `int`\n\nthe axis of the input to implement scale"},
      {"cost_volume", "maxdisp", "`Datatype`: `int`\n\nmaxdisp for feature maps"},
      {"correlation1d_elemwise", "pad_size", "`Datatype`: `int`\n\npad_size for feature maps"},
      {"correlation2d_elemwise-fix", "data_type",
       "`Datatype`: `string`\n\nThe data type of the data of output feature maps, we use FLOAT32 as the default."},
      {"clamp", "max", "`Datatype`: `float`\n\nupper-bound of the range to be clamped"},
      {"channel-shuffle", "group", "`Datatype`: `int`\n\nnumber of groups to divide channels in."},
      {"pow-fix", "b_zero_point", "`Datatype`: `vector<int>`\n\nZero point for input b quantization."},
      {"mod", "fmod", "`Datatype`: `int`\n\n the behavior of mod operator."},
      {"topk", "k", "`Datatype`: `int`\n\nThe k in \xE2\x80\x9Ctop-k\xE2\x80\x9D."},
      {"qlinear-topk", "largest", "`Datatype`: `bool`\n\nWhether to return the top-K largest or smallest elements."},
      {"gather", "scalar_index",
       "`Datatype`: `bool`\n\nTreat single element index tensor as scalar.\n\nTARQ doesn't have scalar tensors, but "
       "using scalar tensor vs normal tensor as indices result in different output shapes.\n\nHere we add an "
       "attribute to control this behaviour."},
      {"gather-fix", "indices_shape", "`Datatype`: `vector<int>`\n\nThe index tensor shape, can be x-dimension."},
      {"qlinear-matmul", "M3", "`Datatype`: `std::int64_t`\n\nM0 * K * Z1 * Z2 + Z3 << sft."},
      {"qlinear-matmul", "sft1", "`Datatype`: `char`\n\nextra shift bit of M1(int64) exceed 32bit"},
      {"qlinear-matmul", "M0",
       "`Datatype`: `std::int32_t`\n\nquantization effective number of float y_scale/(x_scale * w_scale)."},
      {"gather-elements", "axis", "`Datatype`: `int`\n\nWhich axis to gather on."},
      {"grid-sample-fix", "align_corners",
       "`Datatype`: `int`\n\nIf align_corners=1, the extrema (-1 and 1)  are considered as referring to the center "
       "points of the input's corner pixels (voxels, etc.). If align_corners=0, they are instead considered as "
       "referring to the corner points of the input's corner pixels (voxels, etc.), making the sampling more "
       "resolution agnostic."},
      {"qlinear-l2_normalize", "axis", "`Datatype`: `int`\n\nWhich axis to norm."},
  };
  // A missing attribute appears here as the marker from attr_annotation, next to the type and
  // attribute names.
  for (const Case& c : cases) EXPECT_EQ(attr_annotation(c.type, c.attr), c.text) << c.type << " " << c.attr;

  // The indices below follow the argument lists in the table: for attention 3 is the mask, for
  // where 0 is the condition, and for qlinear-matmul 2 is the bias, after the repeated input and
  // the weights, which count as one entry each.
  auto arg_text = [](const std::string& type, size_t i) { return def_of(type)->input_args().at(i).annotation; };
  EXPECT_EQ(arg_text("layernorm", 1), "scale tensor.");
  EXPECT_EQ(arg_text("attention", 3), "The attetnion mask matrix, can be x-dimension.");
  EXPECT_EQ(arg_text("tile-fix", 0), "4-dimension, N H W C");
  EXPECT_EQ(arg_text("mac-fix", 0),
            "The feature maps, can be x-dimension. mac-fix operator implements element-wise multiply and add "
            "operations.");
  EXPECT_EQ(arg_text("qlinear-requantize-channelwise", 1),
            "Per-channel quantized scale const c1[c] (length == channels).");
  EXPECT_EQ(arg_text("correlation2d_elemwise", 0), "");
  EXPECT_EQ(arg_text("pow", 1), "The exponent, can be x-dimension.");
  EXPECT_EQ(arg_text("where", 0), "The condition, bool type in onnx.");
  // The escape bytes form a typographic apostrophe. The s behind them is not a hex digit, so the
  // literal needs no break there.
  EXPECT_EQ(arg_text("broadcast_tile", 1), "Includes numbers of repeated copies along input\xE2\x80\x99s dimensions.");
  EXPECT_EQ(arg_text("qlinear-matmul", 2), "A bias tensor with shape `[N]`.");
  EXPECT_EQ(arg_text("matmul-fix", 2), "1-dimension");
  EXPECT_EQ(arg_text("gather-elements", 1), "The index tensor, can be x-dimension.");
}

// Does for the layernorm epsilon what FloatDefaultsHoldTheirSinglePrecisionBits does for the
// activation constants. That the attribute exists at all is established by DefinitionsMatchTable;
// here its value is examined once it is found.
TEST(BuiltInTable, LayernormEpsilonHoldsItsSinglePrecisionBits) {
  for (const char* type : {"layernorm", "qlinear-layernorm", "layernorm-fix"}) {
    for (const AttrDef& attr : def_of(type)->attrs()) {
      if (attr.name != "epsilon") continue;
      const float value = std::any_cast<float>(attr.default_value);
      std::uint32_t bits;
      std::memcpy(&bits, &value, sizeof(bits));
      // This is 1e-5f: the exponent bits hold 110, which gives 2^-17, and the fraction bits give
      // about 1.31072; 1.31072 / 131072 = 0.00001.
      EXPECT_EQ(bits, 0x3727C5ACu) << type;
    }
  }
}

}  // namespace
