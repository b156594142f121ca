// The table of built-in op types: one maker per type and one registration object per
// maker. Every registration object lives in this one unit so that the makers reach the
// list in table order.
#include "tarq/op/built_in_ops.h"

#include <string>
#include <vector>

#include "tarq/attrs/attr_def.h"
#include "tarq/op/op.h"
#include "tarq/op/op_def_generators.h"
#include "tarq/op/op_def_text.h"
#include "tarq/op/shape_inference.h"
#include "tarq/util/check.h"

// Defines the built-in op types as maker functions that return an OpDef put together from shared
// generators, arguments, attributes, annotations and shape functions. During static initialization
// the registration objects at the end pass their maker's address to the constructor here, which
// appends it to the list owned by makers(). The makers themselves run later, when
// register_built_in_ops() walks that list in order and hands each result to the factory, so it has
// to be called after those objects are constructed. Many makers go through the same helpers and
// text constants, so an edit to a helper changes the op types built through it. Two further
// definitions for the runner are returned separately and never enter the list.
BuiltInOPsRegister::BuiltInOPsRegister(tarq::OpDef (*maker)()) { makers().push_back(maker); }

// Holding the list in a function-local static means it is constructed on the first call, whichever
// registration object makes that call. A namespace-scope vector would depend on being initialized
// before the first push_back. The reference returned is to the one shared list, so callers see and
// change the same vector.
std::vector<tarq::OpDef (*)()>& BuiltInOPsRegister::makers() {
  static std::vector<tarq::OpDef (*)()> registered;
  return registered;
}

// Needs a non-null factory, since it is dereferenced for each maker. The definitions reach it in
// the order of the registration objects. Nothing here remembers an earlier call: a second call
// runs every maker again and passes a fresh set of definitions to whichever factory is given.
void register_built_in_ops(tarq::OpDefFactory* factory) {
  for (auto maker : BuiltInOPsRegister::makers()) {
    // The definition is built here and not at static initialization, so a maker may freely use
    // generators and strings that live in other units. The local lives for one iteration only, and
    // register_h() receives it as a const object.
    const tarq::OpDef def = maker();
    factory->register_h(def);
  }
}

namespace {

using tarq::AttrDef;
using tarq::AttrDefBuilder;
using tarq::DataType;
using tarq::Op;
using tarq::OpArgDef;
using tarq::OpDef;
using tarq::op_def_text::input;
using tarq::op_def_text::kFeatureMaps;
using tarq::op_def_text::typed;
using VecInt = std::vector<int>;

// ---- Source and constant ops ----

OpDef src_op(const char* type, const char* annotation, void (*shape_infer)(Op*)) {
  // The generator comes first, and the annotation and shape function follow in the same chain, so
  // the values set last are the ones passed in by the maker. Used where the source op needs no
  // attribute beyond those of the generator.
  OpDef def(type);
  def.inherit_from(tarq::SrcOpGenerator()).set_annotation(annotation).set_shape_infer(shape_infer);
  return def;
}

// Marked REQUIRED and therefore built without a default value. The payload is raw bytes whatever
// the element type is, so its size counts bytes and not elements: three 4-byte floats take 12
// entries. The length argument is 0 because the amount of data differs from constant to constant.
AttrDef const_data_attr(const char* text) {
  return AttrDefBuilder<std::vector<char>>::build("data", AttrDef::REQUIRED, 0, typed("vector<char>", text));
}

// Shares everything with "data-fix" except the wording and the shape function, which is why both
// go through src_op().
OpDef make_data() {
  return src_op("data", "A placeholder which stores the float-point input data, \ndata operator would always be fed by users.",
                &tarq::shape_infer_data);
}

// Assembled by hand because src_op() has no parameter for the additional data attribute. The loop
// in the annotation copies the in-memory bytes of each float, so the values {1.0f, 2.0f} become 8
// chars in the byte order of the machine that ran it.
OpDef make_const() {
  OpDef def("const");
  def.inherit_from(tarq::SrcOpGenerator())
      .add_attr(const_data_attr("Constant values stored in this operator, \nfloat-point data in vector<char>.\n"))
      .set_annotation(
          "A placeholder which stores the parameters, \nsuch as weights, bias, etc.\n\nHow to transform float-point "
          "values into vector<char>: \n\n"
          "    std::vector<char> data;\n"
          "    for (float value : values) {\n"
          "      const char* bytes = reinterpret_cast<const char*>(&value);\n"
          "      data.insert(data.end(), bytes, bytes + sizeof(float));\n"
          "    }\n")
      .set_shape_infer(&tarq::shape_infer_const);
  return def;
}

OpDef make_data_fix() {
  return src_op("data-fix",
                "A placeholder which stores the fixed-point input data, \ndata operator would always be fed by users.",
                &tarq::shape_infer_data_fix);
}

// Takes the same REQUIRED byte attribute as "const"; a change to const_data_attr() therefore
// reaches both constant types, while the texts and shape functions stay separate.
OpDef make_const_fix() {
  OpDef def("const-fix");
  def.inherit_from(tarq::SrcOpGenerator())
      .add_attr(const_data_attr("Constant values stored in this operator, \nfixed-point data in vector<char>.\n"))
      .set_annotation("A placeholder which stores the parameters, \nsuch as fixed-point weights, bias, etc.")
      .set_shape_infer(&tarq::shape_infer_const_fix);
  return def;
}

// Both seeds are optional and default to 0, the combination that the text describes as seeding
// from a random seed. With seed = 0 and seed2 = 7 one of them is non-zero, so the generator counts
// as seeded. The shape function is the one "data" uses, so a change to it affects both types.
OpDef make_random_standard_normal() {
  OpDef def("random_standard_normal");
  def.inherit_from(tarq::SrcOpGenerator())
      .add_attr(AttrDefBuilder<int>::build("seed", AttrDef::OPTIONAL,
                                           "`DataType`: `int`\n\nDefaults to 0. If either seed or seed2 is non-zero, "
                                           "the random number generator is seeded by the given seed; otherwise by a "
                                           "random seed.",
                                           0))
      .add_attr(AttrDefBuilder<int>::build(
          "seed2", AttrDef::OPTIONAL, "`DataType`: `int`\n\nDefaults to 0. A second seed to avoid seed collision.", 0))
      .set_annotation(
          "Outputs random values from a normal distribution.\n\nAnd the generated values will have mean 0 and standard "
          "deviation 1.")
      .set_shape_infer(&tarq::shape_infer_data);
  return def;
}

// ---- Convolutions ----

AttrDef group_attr() {
  // The default of 1 keeps all inputs connected to all outputs. As an example of the divisibility
  // rule, 32 input channels and 64 output channels with group = 4 split into four groups of 8
  // inputs and 16 outputs, while group = 5 divides neither count.
  return AttrDefBuilder<int>::build(
      "group", AttrDef::OPTIONAL,
      typed("int",
            "controls the connections between inputs and outputs.in_channels and out_channels must both be divisible "
            "by groups"),
      1);
}

// The dims argument serves twice, as the length given to the builder and as the length of the
// zero-filled default, so the two cannot drift apart. Passing 2 gives the default {0, 0}, and
// passing 3 gives {0, 0, 0}.
AttrDef output_padding_attr(std::uint32_t dims) {
  return AttrDefBuilder<VecInt>::build(
      "output_padding", AttrDef::OPTIONAL, dims,
      typed("vector<int>",
            "determine output shape if the output shape is not given.it doesn't pad zeros or anything to output"),
      VecInt(dims, 0));
}

// The last weight dimension of a depthwise convolution must be the input channel count.
void check_depthwise_channels(Op* op, size_t i, const char* message) {
  // Both input tensors have to be connected to the op by the time this runs, because the returned
  // tensors are dereferenced at once. The argument names "weights" and "input" are not added by
  // the makers that install this constraint, so they have to come from the generator those makers
  // inherit from.
  const std::vector<int> w_shape = op->get_input_tensor("weights", 0)->get_shape();
  const std::vector<int> in_shape = op->get_input_tensor("input", 0)->get_shape();
  // The rank test has to stay ahead of the comparison that follows, since that one indexes both
  // shapes at i. For i = 3 a weights shape such as [3, 3, 32] has size 3, so 3 <= 3 holds and the
  // op is reported together with its text form.
  LOG_IF(FATAL, w_shape.size() <= i || in_shape.size() <= i)
      << "Check failed: w_shape.size() > " << i << " && in_shape.size() > " << i << " "
      << op->to_string(",", "{", "}") << " needs weights and input with more than " << i << " dimensions.";
  // With i = 3, weights of shape [1, 3, 3, 32] and input of shape [1, 224, 224, 32] compare 32
  // with 32 and pass. An input with 16 channels would compare 32 with 16 and fail with the
  // caller's message attached.
  LOG_IF(FATAL, w_shape[i] != in_shape[i]) << "Check failed: w_shape[" << i << "] == in_shape[" << i << "] " << message;
}

// A constraint is a plain function that takes just the op, so this wrapper and its siblings bind
// the channel index and the message. Index 2 is the last dimension of a [batch, length, channel]
// input and of a three-dimensional filter.
void depthwise_conv1d_channels(Op* op) {
  check_depthwise_channels(op, 2, "The channel of weights should be equal to the channel of input in depthwise conv1d");
}
// Index 3 is the channel position of a four-dimensional [batch, height, width, channel] input. The
// same position holds the channels in the [m, kh, kw, c] filter.
void depthwise_conv2d_channels(Op* op) {
  check_depthwise_channels(op, 3, "The channel of weights should be equal to the channel of input in depthwise conv2d");
}
// Index 4 is the last dimension of a five-dimensional tensor. Both "depthwise-conv3d" and
// "transposed-depthwise-conv3d" install this function, so its message appears for either type.
void depthwise_conv3d_channels(Op* op) {
  check_depthwise_channels(op, 4, "The channel of weights should be equal to the channel of input in depthwise conv3d");
}
// Runs the same comparison as the floating-point 2-D wrapper. The separate function exists for its
// message, which names the quantized op.
void qlinear_depthwise_conv2d_channels(Op* op) {
  check_depthwise_channels(
      op, 3, "The channel of weights should be equal to the channel of input in qlinear_depthwise conv2d");
}

// Worked example with in = 224, p = 2, kernel = 3, dilation = 1 and stride = 2: FLOOR gives
// floor(223 / 2) + 1 = 112, CEIL gives ceil(223 / 2) + 1 = 113, SAME gives ceil(226 / 2) = 113 and
// VALID gives ceil(224 / 2) = 112. The text is appended to several convolution annotations, so it
// must stay valid for 1-D and 2-D alike.
const char* const kForwardRules =
    "Output size per pad_mode, with p the sum of both pads of a dimension:\n"
    "    FLOOR: floor((in + p - (kernel - 1) * dilation - 1) / stride) + 1\n"
    "    CEIL: ceil((in + p - (kernel - 1) * dilation - 1) / stride) + 1\n"
    "    SAME: ceil((in + p) / stride)\n"
    "    VALID: ceil((in + p - (kernel - 1) * dilation) / stride)\n";

// Worked example with in = 4, stride = 2, kernel = 3, dilation = 1 and a pad of 1 on both sides:
// FLOOR and CEIL give 3 * 2 + 2 * 1 + 1 - 1 - 1 = 7, SAME gives 4 * 2 = 8 and VALID gives 3 * 2 +
// 3 = 9.
const char* const kTransposedRules =
    "Output size per pad_mode, with pad_before and pad_after the pads of a dimension:\n"
    "    FLOOR, CEIL: (in - 1) * stride + (kernel - 1) * dilation + 1 - pad_before - pad_after\n"
    "    SAME: in * stride\n"
    "    VALID: (in - 1) * stride + kernel\n";

// Nothing in the body is particular to convolutions, and the floating-point pooling makers use it
// as well. The annotation is a std::string because most callers join an op-specific formula with a
// shared rule text. Attributes and constraints that belong to one type are added by the maker on
// the returned definition.
OpDef conv_op(const char* type, const std::function<void(OpDef&)>& generator, const std::string& annotation,
              void (*shape_infer)(Op*)) {
  OpDef def(type);
  def.inherit_from(generator).set_annotation(annotation).set_shape_infer(shape_infer);
  return def;
}

// The first literal is wrapped in std::string because kForwardRules is a char pointer, and C++ has
// no operator+ for two char pointers. The other makers that join texts follow the same pattern.
OpDef make_conv1d() {
  return conv_op("conv1d", tarq::Conv1dOpDefGenerator(DataType::FLOAT),
                 std::string("1D convolution.\n\n"
                             "    output[b, ol, oc] = sum_{kl, ic} input[b, strides[0] * ol + kl, ic] * "
                             "filter[oc, kl, ic]\n\n") +
                     kForwardRules,
                 &tarq::shape_infer_conv1d);
}

OpDef make_depthwise_conv1d() {
  OpDef def = conv_op("depthwise-conv1d", tarq::Conv1dOpDefGenerator(DataType::FLOAT),
                      std::string("Depth-wise 1D convolution.\n\n"
                                  "    output[b, ol, b * c] = sum_{kl} input[b, strides[0] * ol + kl, c] * "
                                  "filter[b, kl, c]\n\n") +
                          kForwardRules,
                      &tarq::shape_infer_depthwise_conv1d);
  // Added on top of what the generator supplies, so the plain "conv1d" built from the same
  // generator stays free of the channel rule.
  def.add_constraint(&depthwise_conv1d_channels);
  return def;
}

// In the formula the height uses strides[1] and the width uses strides[0]. Two-dimensional
// attributes thus list width before height, although the tensors are laid out with height before
// width.
OpDef make_conv2d() {
  OpDef def = conv_op("conv2d", tarq::ConvOpDefGenerator(DataType::FLOAT),
                      std::string("2D convolution.\n\n"
                                  "    output[b, oh, ow, oc] = sum_{kh, kw, ic} input[b, strides[1] * oh + kh, "
                                  "strides[0] * ow + kw, ic] * filter[oc, kh, kw, ic]\n\n") +
                          kForwardRules,
                      &tarq::shape_infer_conv2d);
  // The attribute is added here and not in conv_op(), because that helper also builds depthwise
  // and pooling types that are not given a group.
  def.add_attr(group_attr());
  return def;
}

// The layout note matters for the constraint added below. A filter of shape [3, 3, 32, 1] in the
// other layout becomes [1, 3, 3, 32] here, and it is index 3, now 32, that is compared with the
// input channels.
OpDef make_depthwise_conv2d() {
  OpDef def = conv_op(
      "depthwise-conv2d", tarq::ConvOpDefGenerator(DataType::FLOAT),
      std::string("Depth-wise 2D convolution.\n\n"
                  "    output[b, oh, ow, m * c] = sum_{kh, kw} input[b, strides[1] * oh + kh, strides[0] * ow + kw, c] "
                  "* filter[m, kh, kw, c]\n\n") +
          kForwardRules +
          "\nA TensorFlow depthwise convolution with the filter [filter_height, filter_width, in_channels, "
          "channel_multiplier] is this op with the filter transposed to [channel_multiplier, filter_height, "
          "filter_width, in_channels] in TARQ. A Caffe convolution whose group equals its input channels is a "
          "depthwise convolution too.\n",
      &tarq::shape_infer_depthwise_conv2d);
  def.add_constraint(&depthwise_conv2d_channels);
  return def;
}

// The two descriptions in the annotation agree. For in = 4, stride = 2, kernel = 3 and pad = 1,
// dilating gives (4 - 1) * 2 + 1 = 7 positions, actual_padding = 3 - 1 - 1 = 1 adds one on each
// side for 9, and a kernel of 3 leaves 9 - 3 + 1 = 7, which is the FLOOR result.
OpDef make_transposed_conv2d() {
  OpDef def = conv_op(
      "transposed-conv2d", tarq::ConvOpDefGenerator(DataType::FLOAT),
      std::string("2D transposed convolution, our equivalent implementations:\n\n"
                  "The input is first dilated by the strides (zeros between its rows and columns), then convolved "
                  "with the filter [oc, kh, kw, ic]. A set pad gives actual_padding = kernel - 1 - pad zeros before "
                  "and after in height and width.\n\n") +
          kTransposedRules +
          "\nA TensorFlow transposed convolution maps onto this op by flipping its filter along width and height "
          "and transposing it to {oc, h, w, ic}.\n",
      &tarq::shape_infer_transposed_conv2d);
  // The 2 matches the two spatial dimensions, giving output_padding the default {0, 0}. With both
  // defaults in place, a graph that names neither attribute describes an ungrouped op without
  // additional output size.
  def.add_attr(output_padding_attr(2)).add_attr(group_attr());
  return def;
}

OpDef make_transposed_depthwise_conv2d() {
  return conv_op("transposed-depthwise-conv2d", tarq::ConvOpDefGenerator(DataType::FLOAT),
                 std::string("2D depth-wise transposed convolution, our equivalent implementations::\n\n"
                             "The input is first dilated by the strides, then convolved channel by channel with the "
                             "filter [m, kh, kw, c]. A set pad gives actual_padding = kernel - 1 - pad zeros before "
                             "and after in height and width.\n\n") +
                     kTransposedRules,
                 &tarq::shape_infer_transposed_depthwise_conv2d);
}

OpDef make_conv3d() {
  return conv_op("conv3d", tarq::Conv3dOpDefGenerator(DataType::FLOAT), "3D convolution.\n\n",
                 &tarq::shape_infer_conv3d);
}

// Follows the pattern of the 1-D and 2-D depthwise makers, with the channel comparison moved to
// index 4 for five-dimensional tensors.
OpDef make_depthwise_conv3d() {
  OpDef def = conv_op("depthwise-conv3d", tarq::Conv3dOpDefGenerator(DataType::FLOAT),
                      "Depth-wise 3D convolution.\n\n", &tarq::shape_infer_depthwise_conv3d);
  def.add_constraint(&depthwise_conv3d_channels);
  return def;
}

OpDef make_transposed_conv3d() {
  return conv_op("transposed-conv3d", tarq::Conv3dOpDefGenerator(DataType::FLOAT), "Transposed 3D convolution.\n\n",
                 &tarq::shape_infer_transposed_conv3d);
}

OpDef make_transposed_depthwise_conv3d() {
  OpDef def = conv_op("transposed-depthwise-conv3d", tarq::Conv3dOpDefGenerator(DataType::FLOAT),
                      "Transposed depth-wise 3D convolution.\n\n", &tarq::shape_infer_transposed_depthwise_conv3d);
  def.add_constraint(&depthwise_conv3d_channels);
  return def;
}

// Fix-point and quantized-linear convolutions carry no op annotation.
OpDef plain_op(const char* type, const std::function<void(OpDef&)>& generator, void (*shape_infer)(Op*)) {
  // This overload takes a generator and sets no annotation. A second overload further down takes
  // an input argument and an attribute list; the two differ in their number of parameters, so the
  // compiler picks by the call's shape. Keep those counts distinct when changing either.
  OpDef def(type);
  def.inherit_from(generator).set_shape_infer(shape_infer);
  return def;
}

// Uses the same optional group attribute as "conv2d", so the name, text and default of 1 are
// identical in the floating-point and fix-point types.
OpDef make_conv2d_fix() {
  OpDef def = plain_op("conv2d-fix", tarq::FixedConvOpDefGenerator(DataType::XINT), &tarq::shape_infer_conv2d_fix);
  def.add_attr(group_attr());
  return def;
}

OpDef make_depthwise_conv2d_fix() {
  return plain_op("depthwise-conv2d-fix", tarq::FixedConvOpDefGenerator(DataType::XINT),
                  &tarq::shape_infer_depthwise_conv2d_fix);
}

// Carries the same two additional attributes as "transposed-conv2d", in the same order and with
// the same defaults. What differs is the generator, the data type and the shape function.
OpDef make_transposed_conv2d_fix() {
  OpDef def = plain_op("transposed-conv2d-fix", tarq::FixedConvOpDefGenerator(DataType::XINT),
                       &tarq::shape_infer_transposed_conv2d_fix);
  def.add_attr(output_padding_attr(2)).add_attr(group_attr());
  return def;
}

OpDef make_transposed_depthwise_conv2d_fix() {
  return plain_op("transposed-depthwise-conv2d-fix", tarq::FixedConvOpDefGenerator(DataType::XINT),
                  &tarq::shape_infer_transposed_depthwise_conv2d_fix);
}

// The quantized family passes INT to its generators while the fix-point family passes XINT. The
// maker has to choose the generator and the type together.
OpDef make_qlinear_conv2d() {
  OpDef def =
      plain_op("qlinear-conv2d", tarq::QLinearConvOpDefGenerator(DataType::INT), &tarq::shape_infer_qlinear_conv2d);
  def.add_attr(group_attr());
  return def;
}

OpDef make_qlinear_transposed_conv2d() {
  OpDef def = plain_op("qlinear-transposed-conv2d", tarq::QLinearConvOpDefGenerator(DataType::INT),
                       &tarq::shape_infer_qlinear_transposed_conv2d);
  def.add_attr(group_attr()).add_attr(output_padding_attr(2));
  return def;
}

// Installs its own wrapper instead of the one of "depthwise-conv2d", so that a failed channel
// check names the quantized op.
OpDef make_qlinear_depthwise_conv2d() {
  OpDef def = plain_op("qlinear-depthwise-conv2d", tarq::QLinearConvOpDefGenerator(DataType::INT),
                       &tarq::shape_infer_qlinear_depthwise_conv2d);
  def.add_constraint(&qlinear_depthwise_conv2d_channels);
  return def;
}

OpDef make_qlinear_conv3d() {
  OpDef def =
      plain_op("qlinear-conv3d", tarq::QLinearConv3dOpDefGenerator(DataType::INT), &tarq::shape_infer_qlinear_conv3d);
  def.add_attr(group_attr());
  return def;
}

// With three spatial dimensions output_padding is built with length 3 and default {0, 0, 0}. The
// 2-D sibling passes 2; copying a maker between the two ranks means changing this number.
OpDef make_qlinear_transposed_conv3d() {
  OpDef def = plain_op("qlinear-transposed-conv3d", tarq::QLinearConv3dOpDefGenerator(DataType::INT),
                       &tarq::shape_infer_qlinear_transposed_conv3d);
  def.add_attr(group_attr()).add_attr(output_padding_attr(3));
  return def;
}

OpDef make_conv3d_fix() {
  return plain_op("conv3d-fix", tarq::FixedConv3dOpDefGenerator(DataType::XINT), &tarq::shape_infer_conv3d_fix);
}

OpDef make_depthwise_conv3d_fix() {
  return plain_op("depthwise-conv3d-fix", tarq::FixedConv3dOpDefGenerator(DataType::XINT),
                  &tarq::shape_infer_depthwise_conv3d_fix);
}

OpDef make_transposed_conv3d_fix() {
  return plain_op("transposed-conv3d-fix", tarq::FixedConv3dOpDefGenerator(DataType::XINT),
                  &tarq::shape_infer_transposed_conv3d_fix);
}

OpDef make_transposed_depthwise_conv3d_fix() {
  return plain_op("transposed-depthwise-conv3d-fix", tarq::FixedConv3dOpDefGenerator(DataType::XINT),
                  &tarq::shape_infer_transposed_depthwise_conv3d_fix);
}

// ---- Pooling ----

const char* const kPoolRules1d =
    "Output length per pad_mode, with L = in_length + pad_left + pad_right:\n"
    "    FLOOR: floor((L - kernel) / stride) + 1\n"
    "    CEIL: ceil((L - kernel) / stride) + 1\n"
    "    SAME: ceil(L / stride)\n"
    "    VALID: ceil((L - kernel + 1) / stride)\n";

// Worked example with L = 112, kernel = 3 and stride = 2: FLOOR gives floor(109 / 2) + 1 = 55,
// CEIL gives ceil(109 / 2) + 1 = 56, SAME gives ceil(112 / 2) = 56 and VALID gives ceil(110 / 2) =
// 55. Width and height are worked out separately with their own kernel, stride and pads.
const char* const kPoolRules2d =
    "Output width and height per pad_mode, with L the padded input size of the dimension:\n"
    "    FLOOR: floor((L - kernel) / stride) + 1\n"
    "    CEIL: ceil((L - kernel) / stride) + 1\n"
    "    SAME: ceil(L / stride)\n"
    "    VALID: ceil((L - kernel + 1) / stride)\n";

// Worked example for the 1-D rules, with in_length = 7, no padding, kernel = 2 and stride = 2:
// FLOOR gives floor(5 / 2) + 1 = 3, CEIL gives ceil(5 / 2) + 1 = 4, SAME gives ceil(7 / 2) = 4 and
// VALID gives ceil(6 / 2) = 3.
OpDef make_maxpool1d() {
  return conv_op("maxpool1d", tarq::Pool1dOpDefGenerator(DataType::FLOAT),
                 std::string("1D max-pooling.\n\n"
                             "    output[b, ol, c] = max_{kl} input[b, strides[0] * ol + kl, c]\n\n") +
                     kPoolRules1d,
                 &tarq::shape_infer_maxpool1d);
}

// As with the convolutions, strides[1] belongs to the height and strides[0] to the width, so a
// stride of {2, 1} halves the width and keeps the height steps at one.
OpDef make_maxpool2d() {
  return conv_op("maxpool2d", tarq::Pool2dOpDefGenerator(DataType::FLOAT),
                 std::string("2D max-pooling.\n\n"
                             "    output[b, oh, ow, c] = max_{kw, kh} input[b, strides[1] * oh + kh, strides[0] * ow + "
                             "kw, c]\n\n") +
                     kPoolRules2d,
                 &tarq::shape_infer_maxpool2d);
}

OpDef make_avgpool2d() {
  OpDef def = conv_op("avgpool2d", tarq::Pool2dOpDefGenerator(DataType::FLOAT),
                      std::string("2D average-pooling.\n\n"
                                  "    output[b, oh, ow, c] = mean_{kw, kh} input[b, strides[1] * oh + kh, strides[0] "
                                  "* ow + kw, c]\n\n") +
                          kPoolRules2d,
                      &tarq::shape_infer_avgpool2d);
  // The flags decide the divisor of the mean. Take a 2 x 2 window with the values 1, 2 and 3 and
  // one padded position: counting the pad gives 6 / 4 = 1.5, leaving it out gives 6 / 3 = 2. Both
  // flags default to true, so frameworks that exclude such positions have to set them explicitly.
  def.add_attr(AttrDefBuilder<bool>::build(
                   "count_include_pad", AttrDef::OPTIONAL,
                   typed("bool", "Whether the padded positions count in the average: caffe true, tensorflow false, "
                                 "pytorch true by default."),
                   true))
      .add_attr(AttrDefBuilder<bool>::build(
          "count_include_invalid", AttrDef::OPTIONAL,
          typed("bool", "Whether positions outside the padded input feature maps count in the average: caffe false, "
                        "tf true, pytorch true."),
          true));
  return def;
}

// Shared by "pool-fix" and "qlinear-pool", and appended to a definition the caller has already
// started. The lengths are fixed at 2, 2 and 4, with width before height and the pads ordered
// left, right, top, bottom. The kernel, stride and pooling type are REQUIRED; an omitted pad means
// four zeros.
void add_fix_pool_window(OpDef& def) {
  def.add_attr(AttrDefBuilder<VecInt>::build(
                   "kernel", AttrDef::REQUIRED, 2,
                   typed("vector<int>", "The kernel sizes of the pooling window: {kernel_width, kernel_height}.")))
      .add_attr(AttrDefBuilder<VecInt>::build(
          "stride", AttrDef::REQUIRED, 2,
          typed("vector<int>", "The strides of the pooling window: {stride_width, stride_height}.")))
      .add_attr(AttrDefBuilder<VecInt>::build(
          "pad", AttrDef::OPTIONAL, 4,
          typed("vector<int>",
                "The padding of the input feature maps: {left, right, top, bottom}. This attribute is optional and "
                "not needed when the pad mode is SAME or VALID."),
          VecInt{0, 0, 0, 0}))
      .add_attr(AttrDefBuilder<std::string>::build("type", AttrDef::REQUIRED,
                                                   typed("string", "The pooling type of the KVU: MAX or AVG.")));
}

const char* const kPoolInput = "An input tensor with shape `[batch, in_height, in_width, in_channels]`.";

// Built without a generator: the input, the window attributes and the shape function are
// everything this definition holds. The floating-point pools use separate types for max and
// average, while here the "type" attribute tells them apart.
OpDef make_pool_fix() {
  OpDef def("pool-fix");
  def.add_input_arg(input("input", OpArgDef::REQUIRED, DataType::XINT, kPoolInput));
  add_fix_pool_window(def);
  def.set_shape_infer(&tarq::shape_infer_pool_fix);
  return def;
}

// Adds the quantization attributes for the input side and the output side between the input
// argument and the window attributes. The window part is the same as in "pool-fix", so a change in
// add_fix_pool_window() reaches both.
OpDef make_qlinear_pool() {
  OpDef def("qlinear-pool");
  def.add_input_arg(input("input", OpArgDef::REQUIRED, DataType::XINT, kPoolInput));
  tarq::op_def_text::add_x_quantization(def);
  tarq::op_def_text::add_y_quantization(def);
  add_fix_pool_window(def);
  def.set_shape_infer(&tarq::shape_infer_qlinear_pool);
  return def;
}

// ---- Broadcast arithmetic and comparison ----

OpDef broadcast_op(const char* type, void (*shape_infer)(Op*)) {
  // All broadcast types use the FLOAT form of one generator, comparisons and logic included, and
  // they get no annotation here. The maker contributes just the type string and the shape
  // function.
  OpDef def(type);
  def.inherit_from(tarq::BroadcastOpDefGenerator(DataType::FLOAT)).set_shape_infer(shape_infer);
  return def;
}

OpDef make_add() { return broadcast_op("add", &tarq::shape_infer_add); }
OpDef make_sub() { return broadcast_op("sub", &tarq::shape_infer_sub); }
OpDef make_mul() { return broadcast_op("mul", &tarq::shape_infer_mul); }
OpDef make_div() { return broadcast_op("div", &tarq::shape_infer_div); }
OpDef make_min() { return broadcast_op("min", &tarq::shape_infer_min); }
OpDef make_max() { return broadcast_op("max", &tarq::shape_infer_max); }
OpDef make_equal() { return broadcast_op("equal", &tarq::shape_infer_equal); }
OpDef make_greater() { return broadcast_op("greater", &tarq::shape_infer_greater); }
// Type strings of two words use a hyphen, while the maker and shape function names use an
// underscore. A graph has to spell the type as "greater-equal".
OpDef make_greater_equal() { return broadcast_op("greater-equal", &tarq::shape_infer_greater_equal); }
OpDef make_less() { return broadcast_op("less", &tarq::shape_infer_less); }
OpDef make_less_equal() { return broadcast_op("less-equal", &tarq::shape_infer_less_equal); }
OpDef make_or() { return broadcast_op("or", &tarq::shape_infer_or); }
OpDef make_and() { return broadcast_op("and", &tarq::shape_infer_and); }

// ---- Activations ----

OpDef activation_op(const char* type, DataType::Type kind, const char* annotation, void (*shape_infer)(Op*)) {
  // The data type goes to the generator, so one helper serves both the FLOAT activations and those
  // that ask for INT. Parameters such as a slope are not part of it and are added by the maker
  // afterwards.
  OpDef def(type);
  def.inherit_from(tarq::ActivationOpDefGenerator(kind)).set_annotation(annotation).set_shape_infer(shape_infer);
  return def;
}

OpDef qlinear_activation_op(const char* type, DataType::Type kind, const char* annotation,
                            void (*shape_infer)(Op*)) {
  OpDef def(type);
  // Differs from activation_op() in the generator alone. Choosing between the two helpers
  // therefore decides which arguments and attributes the definition inherits, not how its text or
  // shape function are set.
  def.inherit_from(tarq::QlinearActivationOpDefGenerator(kind))
      .set_annotation(annotation)
      .set_shape_infer(shape_infer);
  return def;
}

// This three-parameter form yields an OPTIONAL attribute with a default. An overload with two
// parameters, declared further down, yields a REQUIRED one. Dropping the last argument of a call
// in the later part of the code thus still compiles and silently changes the attribute from
// optional to required.
AttrDef float_attr(const char* name, const char* text, float default_value) {
  return AttrDefBuilder<float>::build(name, AttrDef::OPTIONAL, typed("float", text), default_value);
}

// For x = 1 the formula gives 0.5 * (1 + erf(0.7071)) = 0.5 * 1.6827, about 0.841. The text is
// shared by "gelu" and "qlinear-gelu".
const char* const kGelu = "Computes the gelu function element-wise:\n\n    f(x) = x * 1 / 2 * (1 + erf(x / sqrt(2))).\n";
// The universal character name is turned into the multiplication sign by the compiler, which keeps
// the source itself plain ASCII. For x = 1, Softplus gives about 1.313 and Tanh of that about
// 0.865, so the result is 0.865.
const char* const kMish = "Computes the mish function element-wise:\n\n    f(x) = x \u2217 Tanh(Softplus(x)) .\n";
const char* const kSigmoid = "Computes the sigmoid function element-wise:\n\n    f(x) = 1 / (1 + exp(-x)).\n";
const char* const kTanh = "Computes the tanh function element-wise:\n\n    f(x) = tanh(x).\n";

OpDef make_relu() {
  return activation_op("relu", DataType::FLOAT, "Computes the rectified linear element-wise:\n\n    f(x) = max(0, x).\n",
                       &tarq::shape_infer_relu);
}

OpDef make_leaky_relu() {
  OpDef def = activation_op("leaky-relu", DataType::FLOAT,
                            "Computes the leaky relu function element-wise:\n\n    f(x) = max(x, 0) + alpha * min(x, 0).\n",
                            &tarq::shape_infer_leaky_relu);
  // Uses the builder directly because the slope is REQUIRED here and the float_attr() visible at
  // this point makes optional attributes. With alpha = 0.1 and x = -2 the formula gives max(-2, 0)
  // + 0.1 * min(-2, 0) = -0.2.
  def.add_attr(AttrDefBuilder<float>::build("alpha", AttrDef::REQUIRED,
                                            typed("float", "Slope of the activation function at x < 0.")));
  return def;
}

OpDef make_prelu() {
  OpDef def = activation_op("prelu", DataType::FLOAT,
                            "Computes the prelu function element-wise:\n\n    f(x) = max(0, x) + weight * min(0, x).\n",
                            &tarq::shape_infer_prelu);
  // The slope is an input tensor and not an attribute, since it is learned and may hold one value
  // per channel. With a weight of 0.25, x = -4 gives 0 + 0.25 * -4 = -1, while positive inputs
  // pass unchanged.
  def.add_input_arg(input("weight", OpArgDef::REQUIRED, DataType::FLOAT, "A learnable parameter with shape 1 or `in_channels`."));
  return def;
}

OpDef make_relu6() {
  return activation_op("relu6", DataType::FLOAT,
                       "Computes the relu6 function element-wise:\n\n    f(x) = min(max(x, 0), 6).\n",
                       &tarq::shape_infer_relu6);
}

OpDef make_elu() {
  OpDef def = activation_op(
      "elu", DataType::FLOAT,
      "Computes the elu function element-wise:\n\n    f(x) = x if x > 0.\n    f(x) = alpha * (exp(x) - 1) if x <= 0.\n",
      &tarq::shape_infer_elu);
  // With the default alpha of 1, x = -1 gives exp(-1) - 1, about -0.632. At x = 0 both branches
  // give 0, so the function is continuous there for any alpha.
  def.add_attr(float_attr("alpha", "Slope of the activation function at x <= 0.", 1.0f));
  return def;
}

OpDef make_celu() {
  OpDef def = activation_op(
      "celu", DataType::FLOAT,
      "Computes the celu function element-wise:\n\n    f(x) = max(0, x) + min(0, alpha * (exp(x / alpha) - 1)).\n",
      &tarq::shape_infer_celu);
  // With alpha = 1 the formula matches elu. For alpha = 2 and x = -2 it gives 2 * (exp(-1) - 1),
  // about -1.264. Alpha is also a divisor in the formula, so zero is not a meaningful value.
  def.add_attr(float_attr("alpha", "Slope of the activation function.", 1.0f));
  return def;
}

OpDef make_gelu() { return activation_op("gelu", DataType::FLOAT, kGelu, &tarq::shape_infer_gelu); }

OpDef make_sin() {
  return activation_op("sin", DataType::FLOAT, "Computes the sin function element-wise:\n\n    f(x) = sin(x).\n",
                       &tarq::shape_infer_sin);
}

OpDef make_cos() {
  return activation_op("cos", DataType::FLOAT, "Computes the cos function element-wise:\n\n    f(x) = cos(x).\n",
                       &tarq::shape_infer_cos);
}

// Goes through activation_op() with INT, so it inherits from the plain activation generator and
// shares both the text and the shape function of "gelu".
OpDef make_qlinear_gelu() { return activation_op("qlinear-gelu", DataType::INT, kGelu, &tarq::shape_infer_gelu); }
OpDef make_mish() { return activation_op("mish", DataType::FLOAT, kMish, &tarq::shape_infer_mish); }
// Keeps the FLOAT type, the text and the shape function of "mish"; the type string is the single
// difference between the two definitions.
OpDef make_mish_fix() { return activation_op("mish-fix", DataType::FLOAT, kMish, &tarq::shape_infer_mish); }

OpDef make_selu() {
  return activation_op("selu", DataType::FLOAT,
                       "Computes the selu function element-wise:\n\n    f(x) = scale * (max(0, x) + min(0, alpha * "
                       "(exp(x) - 1))).\nalpha and scale are constant value.\n",
                       &tarq::shape_infer_selu);
}

OpDef make_sigmoid() { return activation_op("sigmoid", DataType::FLOAT, kSigmoid, &tarq::shape_infer_sigmoid); }

// Reads the text as dequantize, sigmoid, quantize. At x equal to x_zero_point the exponent is 0,
// the sigmoid is 1 / (1 + 1) = 0.5 and the result is y_scale * 0.5 + y_zero_point. The shape
// function is that of the plain sigmoid, as quantization does not change the shape.
OpDef make_qlinear_sigmoid() {
  return qlinear_activation_op("qlinear-sigmoid", DataType::FLOAT,
                               "Computes the qlinear-sigmoid function element-wise:\n\n    f(x) = y_scale * 1 / (exp "
                               "((x_zero_point - x) / x_scale) + 1) + y_zero_point.\n",
                               &tarq::shape_infer_sigmoid);
}

OpDef make_qlinear_hsigmoid() {
  OpDef def = qlinear_activation_op("qlinear-hsigmoid", DataType::FLOAT,
                                    "Computes the qlinear-hsigmoid function element-wise:\n\n    f(x) = y_scale * max(0, "
                                    "min(1, alpha * ((x - x_zero_point) / x_scale) + beta)) + y_zero_point.\n",
                                    &tarq::shape_infer_hard_sigmoid);
  // The defaults place the linear part around the input zero point: at x equal to x_zero_point it
  // evaluates to 0.2 * 0 + 0.5 = 0.5. The line reaches 0 at a real value of -2.5 and 1 at 2.5, and
  // beyond these the min and max clip it.
  def.add_attr(float_attr("alpha", "Alpha value for qlinear-hsigmoid computation. Defaults to 0.2.", 0.2f))
      .add_attr(float_attr("beta", "Beta value for qlinear-hsigmoid computation. Defaults to 0.5.", 0.5f));
  return def;
}

OpDef make_qlinear_hswish() {
  OpDef def = qlinear_activation_op(
      "qlinear-hswish", DataType::FLOAT,
      "Computes the qlinear-hswish function element-wise:\n\n    f(x) = y_scale * (a - a_zero_point) / a_scale) * "
      "max(0, min(1, alpha * ((a - a_zero_point) / a_scale) + beta)) + y_zero_point.\n",
      &tarq::shape_infer_hard_swish);
  // The default is computed as 1.0f / 6.0f, so it is the nearest float to one sixth instead of a
  // typed-out decimal. With beta = 0.5 the clipped line equals relu6(x + 3) / 6: at a real value
  // of 1 both give 4 / 6, about 0.667.
  def.add_attr(float_attr("alpha", "Alpha value for qlinear-hswish computation. Defaults to 0.166666667.", 1.0f / 6.0f))
      .add_attr(float_attr("beta", "Beta value for qlinear-hswish computation. Defaults to 0.5.", 0.5f));
  return def;
}

OpDef make_swish() {
  OpDef def = activation_op("swish", DataType::FLOAT,
                            "Computes the swish function element-wise:\n\n    f(x) = x * sigmoid(x).\n",
                            &tarq::shape_infer_swish);
  // The default of 1 reduces the general form x * sigmoid(beta * x) to the x * sigmoid(x) of the
  // annotation. With beta = 0 the sigmoid is 0.5 for every input and the function becomes x / 2.
  def.add_attr(float_attr("beta", "Beta value for Swish computation: x * sigmoid(beta * x). Defaults to 1.", 1.0f));
  return def;
}

// Complete attribute text including its type heading, which is why it is handed to the builder
// directly and not through typed(). The three names differ in where qdq pairs sit in the matched
// graph: "qsigmoid_mul" has an additional one between the sigmoid and the multiplication, which
// adds a rounding step to the result.
const char* const kPatternType =
    "`Datatype`: `string`\n"
    "\n"
    "This field defines the pattern type from which swish originates.\n"
    "The value must be one of {\"native\", \"sigmoid_mul\", \"qsigmoid_mul\"}.\n"
    "\n"
    "Suppose that the input of swish has been quantized x' = qdq(x):\n"
    "- \"native\": the qlinear-swish is from the swish operator.\n"
    "   pattern: qdq->swish->qdq, y = swish(x')\n"
    "\n"
    "- \"sigmoid_mul\": the qlinear-swish is originating from the sigmoid * mul pattern with sigmoid not being "
    "quantized.\n"
    "    pattern: qdq->sigmoid->mul->qdq, y=x'*sigmoid(x')\n"
    "\n"
    "- \"qsigmoid_mul\": the qlinear-swish is originating from the sigmoid * mul pattern with sigmoid being quantized "
    "as well.\n"
    "   pattern: qdq->sigmoid->qdq->mul->qdq, y=x'*qdq(sigmoid(x'))\n";

// The pattern attribute is OPTIONAL with the default "native", so a graph that leaves it out is
// read as coming from the swish operator itself. The accepted values are listed in the text; this
// maker installs no constraint that compares them.
OpDef make_qlinear_swish() {
  OpDef def = qlinear_activation_op("qlinear-swish", DataType::INT,
                                    "Computes the qlinear-swish function element-wise:\n\n   f(x) = sigmoid(x) * x \n",
                                    &tarq::shape_infer_swish);
  def.add_attr(float_attr("beta", "Beta value for swish computation: x * sigmoid(beta * x). Defaults to 1.", 1.0f))
      .add_attr(AttrDefBuilder<std::string>::build("pattern_type", AttrDef::OPTIONAL, kPatternType, "native"));
  return def;
}

OpDef make_tanh() { return activation_op("tanh", DataType::FLOAT, kTanh, &tarq::shape_infer_tanh); }
OpDef make_tanh_fix() { return activation_op("tanh-fix", DataType::FLOAT, kTanh, &tarq::shape_infer_tanh); }

OpDef make_hard_sigmoid() {
  OpDef def = activation_op("hard-sigmoid", DataType::FLOAT,
                            "Computes the hard sigmoid function element-wise:\n\n    f(x) = relu6(x + 3) / 6.\n",
                            &tarq::shape_infer_hard_sigmoid);
  def.add_attr(float_attr("alpha", "Alpha value for qlinear-hsigmoid computation. Defaults to 0.2.", 0.2f))
      .add_attr(float_attr("beta", "Beta value for qlinear-hsigmoid computation. Defaults to 0.5.", 0.5f));
  return def;
}

// In the text, 2731 / 2 ^ 14 takes the place of the division by 6 in "hard-sigmoid". At x = 0 it
// gives 3 * 2731 / 16384, about 0.50006, against exactly 0.5 from the division. No alpha or beta
// is added here, unlike in the floating-point maker.
OpDef make_hard_sigmoid_fix() {
  return activation_op("hard-sigmoid-fix", DataType::FLOAT,
                       "Computes the hard sigmoid function element-wise:\n\n    f(x) = relu6(x + 3) * 2731 / 2 ^ 14.\n",
                       &tarq::shape_infer_hard_sigmoid);
}

OpDef make_hard_swish() {
  return activation_op("hard-swish", DataType::FLOAT,
                       "Computes the hard swish function element-wise:\n\n    f(x) = x * relu6(x + 3) / 6.\n",
                       &tarq::shape_infer_hard_swish);
}

OpDef make_hard_swish_fix() {
  return activation_op("hard-swish-fix", DataType::FLOAT,
                       "Computes the hard swish function element-wise:\n\n    f(x) = relu6(x + 3) * 2731 / 2 ^ 14.\n",
                       &tarq::shape_infer_hard_swish);
}

OpDef make_hard_tanh() {
  return activation_op("hard-tanh", DataType::FLOAT,
                       "Computes the hard tanh function element-wise:\n\n    f(x) = clip(x, -1, 1).\n",
                       &tarq::shape_infer_hard_tanh);
}

OpDef make_sigmoid_fix() { return activation_op("sigmoid-fix", DataType::FLOAT, kSigmoid, &tarq::shape_infer_sigmoid); }

OpDef make_reciprocal() {
  return activation_op("reciprocal", DataType::FLOAT,
                       "Computes the reciprocal function element-wise:\n\n    f(x) = 1 / x.\n",
                       &tarq::shape_infer_reciprocal);
}

// ---- Fix-point conversion and threshold ----

OpDef fix_op(const char* type, DataType::Type kind, const std::string& annotation, void (*shape_infer)(Op*)) {
  // The annotation is a std::string because its callers build it partly from clamp_rules(). The
  // data type passed to the generator is FLOAT for the two types that read floats and XINT for
  // "fix2float".
  OpDef def(type);
  def.inherit_from(tarq::FixOpDefGenerator(kind)).set_annotation(annotation).set_shape_infer(shape_infer);
  return def;
}

// Builds both branches of the saturation text from one value expression and a trailing factor.
// With bit_width = 8 the signed branch limits the value to [-128, 127] and the unsigned one to [0,
// 255]. The factor is placed outside the clamp, so scaling follows saturation; swapping the two
// would describe different limits.
std::string clamp_rules(const std::string& value, const std::string& scale) {
  return "    if_signed true: output = max(-pow(2, bit_width - 1), min(" + value + ", pow(2, bit_width - 1) - 1))" +
         scale + "\n    if_signed false: output = max(0, min(" + value + ", pow(2, bit_width) - 1))" + scale + "\n";
}

OpDef make_fix() {
  return fix_op("fix", DataType::FLOAT,
                "fix operator transforms float-point value into fixed-point value into float-point format.\n\n"
                "    fixed_value = round(x * pow(2, fix_point))\n" +
                    clamp_rules("fixed_value", " * pow(2, -fix_point)") +
                    "\nWith bfp_method set, the float values become block floating-point values and then float "
                    "again: the feature map is grouped into blocks of block_size and each block is quantized with "
                    "its largest exponent max_sub_exp (the exponent of its largest absolute value):\n"
                    "    mantissa = round(mantissa >> min(max_sub_exp - exp - 16, 32)) >> 1\n"
                    "    output = sign * pow(2, max_sub_exp - 127 + 1 - 7) * mantissa\n",
                &tarq::shape_infer_fix);
}

// The opposite direction of "float2fix": the stored integer is clamped first and then scaled by
// pow(2, -fix_point). A value of 21 with fix_point = 4 becomes 1.3125.
OpDef make_fix2float() {
  return fix_op("fix2float", DataType::XINT,
                "Transform the fixed value x into float output:\n\n" + clamp_rules("x", " * pow(2, -fix_point)"),
                &tarq::shape_infer_fix2float);
}

// Produces the integer itself. An input of 10.0 with fix_point = 4 gives 160, which the signed
// 8-bit branch saturates to 127 and the unsigned one keeps. Rounding is left to the round_mode
// attribute, which this maker does not add and so expects from the generator.
OpDef make_float2fix() {
  return fix_op("float2fix", DataType::FLOAT,
                "Transform the float value x into fixed value:\n\n"
                "    f(x) = round(x * pow(2, fix_point)), rounded as round_mode says\n" +
                    clamp_rules("f(x)", ""),
                &tarq::shape_infer_float2fix);
}

// The word layout adds up to 13 + 10 + 1 = 24 bits. For base = 1.0 and delta = 0.5, an input of
// 2.3 maps to 2, because 1.0 + 2 * 0.5 = 2.0 <= 2.3 and 2.3 < 2.5. Two fraction bits mean that
// base and delta move in steps of 0.25.
OpDef make_threshold() {
  OpDef def("threshold");
  def.add_input_arg(input("input", OpArgDef::REQUIRED, DataType::XINT, kFeatureMaps))
      .add_input_arg(input("threshold", OpArgDef::REQUIRED, DataType::XINT, "1-dimension, 24-bit XINT"))
      .set_annotation(
          "Threshold operator is used to transform fixed-point values into fixed-point values of another bit "
          "width.\n\n"
          "Each 24-bit threshold word holds a 13-bit base, a 10-bit delta and a 1-bit signal. The base is a "
          "per-channel int_13 number with 11 integer and 2 fraction bits; the delta is a per-channel uint_10 number "
          "with 8 integer and 2 fraction bits. The output out of an input in satisfies\n"
          "    base + out * delta <= in < base + (out + 1) * delta\n"
          "The signal tells whether the actual step is positive: 0 positive, 1 negative.\n")
      .set_shape_infer(&tarq::shape_infer_threshold);
  return def;
}

// ==== The second half of the table ====

using VecFloat = std::vector<float>;

// Makes a REQUIRED attribute and thus takes no default. The next few helpers do the same for other
// value types; optional attributes are built where they are needed, so that the default is visible
// beside the name.
AttrDef int_attr(const char* name, const char* text) {
  return AttrDefBuilder<int>::build(name, AttrDef::REQUIRED, typed("int", text));
}
AttrDef string_attr(const char* name, const char* text) {
  return AttrDefBuilder<std::string>::build(name, AttrDef::REQUIRED, typed("string", text));
}
// Overloads the earlier float_attr() that takes a default. Leaving the default out is what makes
// the attribute REQUIRED.
AttrDef float_attr(const char* name, const char* text) {
  return AttrDefBuilder<float>::build(name, AttrDef::REQUIRED, typed("float", text));
}
// The 0 passed as the length goes with lists whose size depends on the graph, such as a target
// shape or a dimension order. Attributes of a set size pass it instead, as the pooling kernel does
// with 2.
AttrDef ints_attr(const char* name, const char* text) {
  return AttrDefBuilder<VecInt>::build(name, AttrDef::REQUIRED, 0, typed("vector<int>", text));
}

// Fixes the argument name to "input" and the occurrence to REQUIRED, leaving the data type open.
// Makers that need a repeated input, another name or another text call input() directly.
OpArgDef feature_input(DataType::Type type) { return input("input", OpArgDef::REQUIRED, type, kFeatureMaps); }

// A definition made by one generator, with its annotation and shape function.
OpDef generated(const char* type, const std::function<void(OpDef&)>& generator, const std::string& annotation,
                void (*shape_infer)(Op*)) {
  // Sets the annotation and shape function after the generator has been applied. It covers types
  // that need nothing beyond those three parts; makers with additional attributes add them to the
  // returned definition.
  OpDef def(type);
  def.inherit_from(generator);
  // An empty text skips the call, so the definition keeps whatever annotation state the generator
  // left. Calling set_annotation() unconditionally would hand it the empty string instead.
  if (!annotation.empty()) def.set_annotation(annotation);
  def.set_shape_infer(shape_infer);
  return def;
}

// A definition made by one generator alone.
OpDef with_generator(const char* type, const std::function<void(OpDef&)>& generator) {
  // Sets neither an annotation nor a shape function, so a type built this way depends on its
  // generator for both. Use shaped() or generated() when the maker has to name the shape function.
  OpDef def(type);
  def.inherit_from(generator);
  return def;
}

// ---- Quantize, dequantize and reductions ----

OpDef make_quantize_linear() {
  // Example for uint8 with scale = 100 and zero_point = 128: x = 1.5 gives round(150) + 128 = 278,
  // which saturates to 255. Saturation comes after adding the zero point, so the limits apply to
  // the final stored value.
  return generated("quantize-linear", tarq::QdqOpDefGenerator(DataType::FLOAT),
                   "Transform the float value x into quantized value:\n\n    saturate (round (x * scale) + "
                   "zero_point)\n\n    saturation is done according to:\n     uint16: [0, 65535] \n     int16: "
                   "[-32768, 32767]\n     uint8: [0, 255] \n     int8: [-128, 127] \n",
                   &tarq::shape_infer_quantize_linear);
}

// Inverts the quantize formula. With scale = 100 and zero_point = 128 the stored 255 becomes (255
// - 128) / 100 = 1.27, so an original 1.5 that was saturated does not come back.
OpDef make_dequantize_linear() {
  return generated("dequantize-linear", tarq::QdqOpDefGenerator(DataType::INT),
                   "Transform the quantized value x into float output:\n\n    output = (x - zero_point) / scale\n",
                   &tarq::shape_infer_dequantize_linear);
}

// These texts are shared between the floating-point, fix-point and quantized reductions, so a
// wording change shows up in each variant that uses the constant.
const char* const kMeanText = "Implement the mean along each of the axis dimensions.";
const char* const kProductText = "Implement the product along each of the axis dimensions.";
const char* const kSumText = "Implement the sum along each of the axis dimensions.";
const char* const kMaxText = "Find the maximum value along each of the axis dimensions.";
const char* const kMinText = "Find the minimum value along each of the axis dimensions.";
const char* const kL2Text = "Implement the l2 norm square along each of the axis dimensions.";

// Serves the plain and the fix-point reductions, which differ in the data type given to the same
// generator. The quantized ones have a generator of their own and go through the next helper.
OpDef reduction(const char* type, DataType::Type t, const char* text, void (*fn)(Op*)) {
  return generated(type, tarq::ReductionOpDefGenerator(t), text, fn);
}
OpDef qlinear_reduction(const char* type, const char* text, void (*fn)(Op*)) {
  return generated(type, tarq::QlinearReductionOpDefGenerator(DataType::INT), text, fn);
}

OpDef make_reduction_mean() {
  return reduction("reduction_mean", DataType::FLOAT, kMeanText, &tarq::shape_infer_reduction_mean);
}
// The spelling mixes an underscore and a hyphen: "reduction_mean-fix" here,
// "qlinear-reduction-mean" for the quantized type. The strings are the op's identity, so they have
// to be matched character for character.
OpDef make_reduction_mean_fix() {
  return reduction("reduction_mean-fix", DataType::XINT, kMeanText, &tarq::shape_infer_reduction_mean_fix);
}
OpDef make_reduction_product() {
  return reduction("reduction_product", DataType::FLOAT, kProductText, &tarq::shape_infer_reduction_product);
}
OpDef make_reduction_sum() {
  return reduction("reduction_sum", DataType::FLOAT, kSumText, &tarq::shape_infer_reduction_sum);
}
OpDef make_reduction_sum_fix() {
  return reduction("reduction_sum-fix", DataType::XINT, kSumText, &tarq::shape_infer_reduction_sum_fix);
}
OpDef make_reduction_max() {
  return reduction("reduction_max", DataType::FLOAT, kMaxText, &tarq::shape_infer_reduction_max);
}
OpDef make_reduction_max_fix() {
  return reduction("reduction_max-fix", DataType::XINT, kMaxText, &tarq::shape_infer_reduction_max_fix);
}
OpDef make_reduction_min() {
  return reduction("reduction_min", DataType::FLOAT, kMinText, &tarq::shape_infer_reduction_min);
}
OpDef make_reduction_min_fix() {
  return reduction("reduction_min-fix", DataType::XINT, kMinText, &tarq::shape_infer_reduction_min_fix);
}
OpDef make_reduction_l2() {
  return reduction("reduction_l2", DataType::FLOAT, kL2Text, &tarq::shape_infer_reduction_l2);
}
OpDef make_reduction_l2_fix() {
  return reduction("reduction_l2-fix", DataType::XINT, kL2Text, &tarq::shape_infer_reduction_l2_fix);
}
OpDef make_qlinear_reduction_mean() {
  return qlinear_reduction("qlinear-reduction-mean", kMeanText, &tarq::shape_infer_qlinear_reduction_mean);
}
OpDef make_qlinear_reduction_sum() {
  return qlinear_reduction("qlinear-reduction-sum", kSumText, &tarq::shape_infer_qlinear_reduction_sum);
}
OpDef make_qlinear_reduction_max() {
  return qlinear_reduction("qlinear-reduction-max", kMaxText, &tarq::shape_infer_qlinear_reduction_max);
}
OpDef make_qlinear_reduction_min() {
  return qlinear_reduction("qlinear-reduction-min", kMinText, &tarq::shape_infer_qlinear_reduction_min);
}
OpDef make_qlinear_reduction_prod() {
  return qlinear_reduction("qlinear-reduction-prod", kProductText, &tarq::shape_infer_qlinear_reduction_prod);
}
OpDef make_qlinear_reduction_l2() {
  return qlinear_reduction("qlinear-reduction-l2", kL2Text, &tarq::shape_infer_qlinear_reduction_l2);
}

// ---- L2-normalize, argmax and argmin ----

OpDef l2_normalize(const char* type, DataType::Type t) {
  // For [3, 4] along axis 0 the sum of squares is 25 and the result is [0.6, 0.8]. Epsilon bounds
  // the sum and not the root: an all-zero slice divides by sqrt(1e-12) = 1e-6 and yields zeros,
  // where a plain norm would divide by zero. The axis defaults to an empty list.
  OpDef def(type);
  def.add_input_arg(feature_input(t))
      .add_attr(AttrDefBuilder<VecInt>::build("axis", AttrDef::OPTIONAL, 0,
                                              typed("vector<int>", "Dimension along which to normalize."), VecInt{}))
      .add_attr(AttrDefBuilder<double>::build("epsilon", AttrDef::OPTIONAL,
                                              typed("double", "A lower bound value for the norm."), 1e-12))
      .set_annotation(
          "For a 1-D tensor with `axis = 0`, computes\n\n    output = x / sqrt(max(sum(x ^ 2), epsilon))\nFor x "
          "with more dimensions,\nindependently normalizes each 1-D slice along dimension axis.\n")
      .set_shape_infer(&tarq::shape_infer_l2_normalize);
  return def;
}

OpDef make_l2_normalize() { return l2_normalize("l2_normalize", DataType::FLOAT); }
// Shares the helper with "l2_normalize", including the default epsilon and the shape function, and
// changes the data type of the input to XINT.
OpDef make_l2_normalize_fix() { return l2_normalize("l2_normalize-fix", DataType::XINT); }

const char* const kArgmaxText = "Computes the index of the maximum of values along dimension axis.\n\n";
const char* const kArgminText = "Computes the index of the minimum of values along dimension axis.\n\n";

OpDef arg_reduction(const char* type, DataType::Type t, const char* input_text, const char* text,
                    void (*fn)(Op*)) {
  // The input text is a parameter because some variants use the shared feature-map text and others
  // a shorter one. The axis is REQUIRED for all of them, so there is no implied default dimension.
  OpDef def(type);
  def.add_input_arg(input("input", OpArgDef::REQUIRED, t, input_text)).add_attr(int_attr("axis", "axis"));
  // The comparison goes through std::string because comparing two char pointers would compare
  // addresses. It matches the exact type "argmax" alone: "argmax-fix", "qlinear-argmax" and the
  // argmin types get no keepdims attribute. Renaming the type in make_argmax() without changing
  // this string would drop the attribute.
  if (std::string(type) == "argmax") {
    def.add_attr(AttrDefBuilder<int>::build(
        "keepdims", AttrDef::OPTIONAL,
        typed("int", "Keep the reduced dimension or not, default 1 means keep reduced dimension."), 1));
  }
  def.set_annotation(text).set_shape_infer(fn);
  return def;
}

OpDef make_argmax() {
  return arg_reduction("argmax", DataType::FLOAT, kFeatureMaps, kArgmaxText, &tarq::shape_infer_argmax);
}
// Uses the same shape function as "argmax" although this definition has no keepdims attribute.
// Anything that function does with keepdims has to cope with both cases.
OpDef make_argmax_fix() {
  return arg_reduction("argmax-fix", DataType::XINT, "x-dimension", kArgmaxText, &tarq::shape_infer_argmax);
}
OpDef make_qlinear_argmax() {
  return arg_reduction("qlinear-argmax", DataType::INT, "x-dimension", kArgmaxText,
                       &tarq::shape_infer_qlinear_argmax);
}
OpDef make_argmin() {
  return arg_reduction("argmin", DataType::FLOAT, kFeatureMaps, kArgminText, &tarq::shape_infer_argmin);
}
OpDef make_argmin_fix() {
  return arg_reduction("argmin-fix", DataType::XINT, kFeatureMaps, kArgminText, &tarq::shape_infer_argmin);
}

// ---- Interface and shape-manipulation ops ----

const char* const kHoldsData = "An interface operator that holds the data. Do nothing here.";

// Shares its text with "placeholder"; the two definitions differ in the data type given to the
// generator and in their shape functions.
OpDef make_identity() {
  return generated("identity", tarq::InterfaceOpDefGenerator(DataType::XINT), kHoldsData,
                   &tarq::shape_infer_identity);
}
// Forms a pair with "download". This one marks data going from the CPU side to the KVU side and is
// declared FLOAT, and the other marks the way back and is declared XINT.
OpDef make_upload() {
  return generated("upload", tarq::InterfaceOpDefGenerator(DataType::FLOAT),
                   "An interface operator that holds the data achieved by a CPU-runner, and would be sent to a "
                   "KVU-runner later.",
                   &tarq::shape_infer_upload);
}
OpDef make_download() {
  return generated("download", tarq::InterfaceOpDefGenerator(DataType::XINT),
                   "An interface operator that holds the data achieved by a KVU-runner, and would be sent to a "
                   "CPU-runner later.",
                   &tarq::shape_infer_download);
}
OpDef make_placeholder() {
  return generated("placeholder", tarq::InterfaceOpDefGenerator(DataType::FLOAT), kHoldsData,
                   &tarq::shape_infer_placeholder);
}

// Has one input and no attributes. For feature maps of shape [1, 224, 224, 3] the annotation
// describes an output holding those four numbers.
OpDef make_shape() {
  OpDef def("shape");
  def.add_input_arg(feature_input(DataType::FLOAT))
      .set_annotation("Return the shape of the input feature maps.")
      .set_shape_infer(&tarq::shape_infer_shape);
  return def;
}

// The target shape can arrive in two ways under the same name, as an input tensor or as an
// attribute. Both are OPTIONAL, so a graph may give either one, and both use the one local text.
// The attribute's default is a list holding a single 0, not an empty list, so code that looks for
// a missing shape has to test for that value.
OpDef make_reshape() {
  const char* text = "Constant values that define the shape of the output.";
  OpDef def("reshape");
  def.add_input_arg(feature_input(DataType::FLOAT))
      .add_input_arg(input("shape", OpArgDef::OPTIONAL, DataType::INT, text))
      .add_attr(AttrDefBuilder<VecInt>::build("shape", AttrDef::OPTIONAL, 0, typed("vector<int>", text), VecInt{0}))
      .set_annotation(
          "Reshape the feature maps or constant data into new shape without changing the layout of data in memory.")
      .set_shape_infer(&tarq::shape_infer_reshape);
  return def;
}

// Here the shape is a REQUIRED attribute and there is no shape input, so the target is always
// known from the definition's attributes, without a default.
OpDef make_reshape_fix() {
  OpDef def("reshape-fix");
  def.add_input_arg(input("input", OpArgDef::REQUIRED, DataType::XINT, "x-dimension"))
      .add_attr(ints_attr("shape", "shape"))
      .set_shape_infer(&tarq::shape_infer_reshape_fix);
  return def;
}

// An empty axis list is the default and stands for every dimension of size 1. With it, [1, 32, 1,
// 4] becomes [32, 4]; with axis = {2} the same input becomes [1, 32, 4].
OpDef make_squeeze() {
  OpDef def("squeeze");
  def.add_input_arg(feature_input(DataType::FLOAT))
      .add_attr(AttrDefBuilder<VecInt>::build(
          "axis", AttrDef::OPTIONAL, 0,
          typed("vector<int>",
                "The dimensions to be squeezed.\nIf axis is not specified, all dimensions equal to 1 would be "
                "squeezed."),
          VecInt{}))
      .set_annotation("For example:\n\n    input.shape  = [32, 2, 1, 1]\n    axis = {2, 3}\n    output.shape = [32, 2]")
      .set_shape_infer(&tarq::shape_infer_squeeze);
  return def;
}

// Takes the type as a parameter because the runner's "permute" is built from it too, so an edit
// here changes both types. Output dimension i has the size of input dimension order[i]: for [32,
// 2, 64, 4] and {0, 3, 2, 1} that gives [32, 4, 64, 2].
OpDef transpose_def(const char* type) {
  OpDef def(type);
  def.add_input_arg(feature_input(DataType::FLOAT))
      .add_attr(ints_attr("order", "The order to be transposed."))
      .set_annotation(
          "For example:\n\n    input.shape  = [32, 2, 64, 4]\n    order = {0, 3, 2, 1}\n    output = "
          "input.transpose([0, 3, 2, 1]\n    output.shape = [32, 4, 64, 2]")
      .set_shape_infer(&tarq::shape_infer_transpose);
  return def;
}
OpDef make_transpose() { return transpose_def("transpose"); }

// Both ends of the range are included and a negative end counts from the back. In the example -1
// means dimension 4, so 5 * 5 * 2 * 4 = 200 values are merged and the leading 32 stays.
OpDef make_flatten() {
  OpDef def("flatten");
  def.add_input_arg(feature_input(DataType::FLOAT))
      .add_attr(int_attr("start_axis", "start axis to be flattened"))
      .add_attr(int_attr("end_axis", "end axis to be flattened"))
      .set_annotation(
          "For example:\n\n    input.shape  = [32, 5, 5, 2, 4]\n    start_axis = 1\n    end_axis = -1\n    "
          "output.shape = [32, 200]")
      .set_shape_infer(&tarq::shape_infer_flatten);
  return def;
}

// ---- Resize, upsample, expand and inner product ----

const char* const kResizeText =
    "Operator resize the feature maps. For example, if the input is an image, and the shape of this image is [h, w, "
    "c], after 2d resize, the shape of the output image is [oh, ow, c].\n"
    "\n"
    "    scale = (align_corners && out > 1)\n"
    "            ? (in - 1) / (out - 1)\n"
    "            : in / out\n"
    "When given the index of output, how to find the corresponding input pixels:\n"
    "\n"
    "    scaler = half_pixel_centers\n"
    "             ? (out + 0.5) * scale - 0.5\n"
    "             : out * scale\n"
    "(1). for NEAREST resize:\n"
    "\n"
    "    w_idx[ow] = min((w - 1),\n"
    "                    align_corners ? round(scaler(ow))\n"
    "                                  : floor(scaler(ow)))\n"
    "    h_idx[oh] = min((h - 1),\n"
    "                    align_corners ? round(scaler(oh))\n"
    "                                  : floor(scaler(oh)))\n"
    "    resize[oh, ow, c] = image[h_idx[oh], w_idx[ow], c]\n"
    "(2). for BILINEAR resize:\n"
    "\n"
    "    top = floor(scaler(oh))\n"
    "    bottom = min(h - 1, top + 1)\n"
    "    left = floor(scaler(ow))\n"
    "    right = min(w - 1, left + 1)\n"
    "    x_lerp = scaler(ow) - left\n"
    "    y_lerp = scaler(oh) - top\n"
    "    reisze[oh, ow, c] = (image[top, left, c] * (1 - x_lerp) +\n"
    "                         image[top, right, c] * x_lerp) * (1 - y_lerp)\n"
    "                        (image[bottom, left, c] * (1 - x_lerp) +\n"
    "                         image[bottom, right, c] * x_lerp) * y_lerp\n";

// The interpolation modes and the input rank they work on.
void resize_mode_rank(Op* op) {
  // The "mode" attribute is not added by resize(), so it has to come from the generator that
  // resize() inherits from. The input tensor must be connected as well, since its shape is read
  // before the mode is looked at.
  const std::string mode = op->get_attr<std::string>("mode");
  const std::vector<int> in_shape = op->get_input_tensor("input", 0)->get_shape();
  // The two-dimensional modes expect a batch, two spatial dimensions and channels, so an image
  // without a batch dimension, [h, w, c], fails with rank 3. A mode that is none of the three
  // names compared here passes through without a rank check.
  if (mode == "NEAREST" || mode == "BILINEAR") {
    CHECK(in_shape.size() == 4) << "We only support NEAREST and BILINEAR resize for 4-D feature maps.";
  } else if (mode == "TRILINEAR") {
    // The third spatial dimension accounts for the fifth entry of the shape.
    CHECK(in_shape.size() == 5) << "We only support TRILINEAR resize for 5-D feature maps.";
  }
}

// Worked example of the text for one axis with in = 4 and out = 8, no align_corners and
// half_pixel_centers set: scale = 0.5, and output index 3 maps to 3.5 * 0.5 - 0.5 = 1.25. NEAREST
// takes pixel 1; BILINEAR mixes pixels 1 and 2 with weights 0.75 and 0.25. The out > 1 test in the
// text keeps out - 1 from becoming a zero divisor.
OpDef resize(const char* type, DataType::Type t) {
  OpDef def = generated(type, tarq::ResizeOpDefGenerator(t), kResizeText, &tarq::shape_infer_resize);
  // This attribute is out / in, the inverse of the "scale" in the formulas above, which is in /
  // out: going from 4 to 8 is 2 here and 0.5 there. It is optional with an empty default, unlike
  // the scale of the upsample types.
  def.add_attr(AttrDefBuilder<VecFloat>::build(
                   "scale", AttrDef::OPTIONAL, 0,
                   typed("vector<float>", "Constant values denotes the scale to resize the input. scale = out / in"),
                   VecFloat{}))
      .add_constraint(&resize_mode_rank);
  return def;
}

OpDef make_resize() { return resize("resize", DataType::FLOAT); }
OpDef make_resize_fix() { return resize("resize-fix", DataType::XINT); }
OpDef make_qlinear_resize() { return resize("qlinear-resize", DataType::XINT); }

// Builds on the resize generator but makes scale REQUIRED with exactly two entries, width first.
// It installs no mode and rank constraint, so resize_mode_rank() does not run for these types.
OpDef upsample(const char* type, DataType::Type t, void (*fn)(Op*)) {
  OpDef def = generated(type, tarq::ResizeOpDefGenerator(t), "", fn);
  def.add_attr(AttrDefBuilder<VecFloat>::build("scale", AttrDef::REQUIRED, 2,
                                               "`DataType` : `std::vector<float>` {scale_w, scale_h}"));
  return def;
}

OpDef make_upsample_fix() { return upsample("upsample-fix", DataType::XINT, &tarq::shape_infer_upsample_fix); }
// Shares the shape function of "upsample-fix", so a change to it affects the floating-point type
// as well.
OpDef make_upsample() { return upsample("upsample", DataType::FLOAT, &tarq::shape_infer_upsample_fix); }
OpDef make_downsample_fix() {
  return upsample("downsample-fix", DataType::XINT, &tarq::shape_infer_downsample_fix);
}

// Neither an annotation nor a shape function is named for the three expand types; the generator is
// their single source, and they differ only in type string and data type.
OpDef expand(const char* type, DataType::Type t) { return with_generator(type, tarq::ExpandOpDefGenerator(t)); }

OpDef make_expand() { return expand("expand", DataType::FLOAT); }
OpDef make_expand_fix() { return expand("expand-fix", DataType::XINT); }
OpDef make_qlinear_expand() { return expand("qlinear-expand", DataType::INT); }

// Example with axis = 1: input [8, 7, 7, 64] flattens to [8, 3136], weights [10, 7, 7, 64] flatten
// to [10, 3136], and the output is [8, 10] with 10 bias values. The flattened lengths of input and
// weights have to agree, because the sum runs over both with one index.
OpDef make_inner_product() {
  OpDef def("inner-product");
  def.add_input_arg(feature_input(DataType::FLOAT))
      .add_input_arg(input("weights", OpArgDef::REQUIRED, DataType::FLOAT, kFeatureMaps))
      .add_input_arg(input("bias", OpArgDef::OPTIONAL, DataType::FLOAT, "1-dimension, OC"))
      .add_attr(int_attr("axis", "[axis:-1] for flatten"))
      .set_annotation(
          "Do inner-product for the input feature maps.\n\nFor example, the shape of the input is [n, a, b, c], axis "
          "= 1, Firstly, flatten the input feature maps starting from the `axis` dimension to the end. the input "
          "would be reshaped to [n, a * b * c].\n\nSecondly, the weights would be reshaped to [k, a * b * c], "
          "\n\nThirdly, the inner-product would be implemented:\n\n    output[n, k] = sum_{i} input(n, i) * "
          "weights(k, i)\nThe number of bias equals to k.")
      .set_shape_infer(&tarq::shape_infer_inner_product);
  return def;
}

// ---- Concat, reorg and pixel shuffle ----

OpDef make_concat() {
  // Example: [1, 8, 8, 16] and [1, 8, 8, 32] along axis 3 give [1, 8, 8, 48]. Sizes on the other
  // axes are not broadcast, so a second input of [1, 4, 8, 32] does not fit.
  return generated("concat", tarq::ConcatOpDefGenerator(DataType::FLOAT),
                   "Concatenates different feature maps along the dimension `axis`.\nAll dimensions except axis must "
                   "be equal.",
                   &tarq::shape_infer_concat);
}
OpDef make_concat_fix() {
  return generated("concat-fix", tarq::ConcatOpDefGenerator(DataType::XINT), "", &tarq::shape_infer_concat_fix);
}
OpDef make_reorg() {
  return generated("reorg", tarq::ReorgOpDefGenerator(DataType::FLOAT),
                   "Reorg Operator in YOLO.The implementations can be seen in "
                   "caffe/blob/master/include/caffe/layers/reorg_layer.hpp.",
                   &tarq::shape_infer_reorg);
}
OpDef make_reorg_fix() {
  return generated("reorg-fix", tarq::ReorgOpDefGenerator(DataType::FLOAT), "", &tarq::shape_infer_reorg_fix);
}
OpDef make_pixel_shuffle() {
  return generated("pixel-shuffle", tarq::PixelShuffleOpDefGenerator(DataType::FLOAT),
                   "https://pytorch.org/docs/stable/generated/torch.nn.PixelShuffle.html",
                   &tarq::shape_infer_pixel_shuffle);
}
OpDef make_pixel_shuffle_fix() {
  return generated("pixel-shuffle-fix", tarq::PixelShuffleOpDefGenerator(DataType::FLOAT), "",
                   &tarq::shape_infer_pixel_shuffle_fix);
}

// ---- Einsum, softmax family and cast ----

// One input and the given attributes, all REQUIRED.
OpDef plain_op(const char* type, const OpArgDef& in, const std::vector<AttrDef>& attrs, const char* annotation,
               void (*fn)(Op*)) {
  // Unlike the overload that takes a generator, this one starts from an empty definition, so the
  // input and attributes passed in are all it has.
  OpDef def(type);
  def.add_input_arg(in);
  // Attributes are added in the order of the list. An empty list is allowed and leaves the
  // definition without attributes, which is what unary() relies on.
  for (const AttrDef& attr : attrs) def.add_attr(attr);
  def.set_annotation(annotation).set_shape_infer(fn);
  return def;
}

// The input is REQUIRED_AND_REPEATED, so all operands of the equation arrive under the one name
// "input" and are told apart by their index. Their order therefore has to follow the order of the
// terms in the equation.
OpDef make_einsum() {
  return plain_op("einsum", input("input", OpArgDef::REQUIRED_AND_REPEATED, DataType::FLOAT, kFeatureMaps),
                  {string_attr("equation", "the equation einsum would be performed on.")},
                  "Computes the einsum with the equation.\n\n", &tarq::shape_infer_einsum);
}

const char* const kSoftmaxText =
    "Softmax Operator performs softmax along the dimension of axis.\n\n    f(o) = exp(i) / sum_{i}(exp(i))";
const char* const kLogSoftmaxText =
    "Log Softmax Operator performs calculations along the dimension of axis.\n\n    f(o) = log(exp(i) / "
    "sum_{i}(exp(i)))";
const char* const kHardSoftmaxText =
    "hard-softmax Operator performs hard-softmax along the dimension of axis.\n\n    f(o) = exp(i) / "
    "sum_{i}(exp(i))";

// Small functions instead of shared objects: every maker gets a fresh AttrDef and no static
// initialization order is involved. The softmax and log-softmax versions both name the attribute
// "axis" and differ in wording.
AttrDef softmax_axis() { return int_attr("axis", "the dimension softmax would be performed on."); }
AttrDef log_softmax_axis() { return int_attr("axis", "Describes the dimension log softmax will be performed on."); }
AttrDef hard_softmax_type() { return string_attr("type", "the type hard-softmax would be performed on."); }

// Over the values [1, 2, 3] the formula gives about [0.09, 0.245, 0.665], which add up to 1. The
// braces around softmax_axis() build the one-element attribute list that plain_op() expects.
OpDef make_softmax() {
  return plain_op("softmax", feature_input(DataType::FLOAT), {softmax_axis()}, kSoftmaxText,
                  &tarq::shape_infer_softmax);
}
OpDef make_qlinear_softmax() {
  return plain_op("qlinear-softmax", feature_input(DataType::INT), {softmax_axis()}, kSoftmaxText,
                  &tarq::shape_infer_softmax);
}
// Uses the softmax shape function, since taking the logarithm leaves the shape alone. For [1, 2,
// 3] the results are about [-2.41, -1.41, -0.41].
OpDef make_log_softmax() {
  return plain_op("log-softmax", feature_input(DataType::FLOAT), {log_softmax_axis()}, kLogSoftmaxText,
                  &tarq::shape_infer_softmax);
}
OpDef make_qlinear_log_softmax() {
  return plain_op("qlinear-log-softmax", feature_input(DataType::INT), {log_softmax_axis()}, kLogSoftmaxText,
                  &tarq::shape_infer_softmax);
}
// Passes two attributes, axis first and then the kind of hard-softmax. Both are REQUIRED, so a
// graph has to name the kind even when it wants the usual one.
OpDef make_hard_softmax() {
  return plain_op("hard-softmax", feature_input(DataType::FLOAT), {softmax_axis(), hard_softmax_type()},
                  kHardSoftmaxText, &tarq::shape_infer_softmax);
}
OpDef make_hard_softmax_fix() {
  return plain_op("hard-softmax-fix", feature_input(DataType::FLOAT), {softmax_axis(), hard_softmax_type()},
                  kHardSoftmaxText, &tarq::shape_infer_softmax);
}
OpDef make_qlinear_hard_softmax() {
  return plain_op("qlinear-hard-softmax", feature_input(DataType::FLOAT), {softmax_axis(), hard_softmax_type()},
                  kHardSoftmaxText, &tarq::shape_infer_softmax);
}
// The target type is given as a string and not as a DataType value, so it is text that has to be
// interpreted when the op is used. The input argument itself is declared FLOAT.
OpDef make_cast() {
  return plain_op("cast", feature_input(DataType::FLOAT), {string_attr("data_type", "the data type would cast.")},
                  "Cast Operator cast input tensor to dtype.\n\n", &tarq::shape_infer_cast);
}

// ---- Pad and normalizations ----

const char* const kPaddedValues = "the value set into the padded locations, len(paddings)";

// The padding value is a list of floats here, and an empty list when the graph gives none. The
// amounts and the mode of padding are not added by this maker and are left to the generator.
OpDef make_pad() {
  OpDef def("pad");
  def.inherit_from(tarq::PadOpDefGenerator(DataType::FLOAT))
      .add_attr(AttrDefBuilder<VecFloat>::build("constant_values", AttrDef::OPTIONAL, 0,
                                                typed("vector<float>", kPaddedValues), VecFloat{}))
      .set_shape_infer(&tarq::shape_infer_pad);
  return def;
}
// Stores the values as raw bytes where the floating-point type stores floats, so code that reads
// "constant_values" has to ask for the vector type that belongs to the op type.
OpDef make_pad_fix() {
  OpDef def("pad-fix");
  def.inherit_from(tarq::PadOpDefGenerator(DataType::XINT))
      .add_attr(AttrDefBuilder<std::vector<char>>::build("constant_values", AttrDef::OPTIONAL, 0,
                                                         typed("vector<char>", kPaddedValues), std::vector<char>{}))
      .set_shape_infer(&tarq::shape_infer_pad_fix);
  return def;
}
// Uses the byte container of "pad-fix" but the shape function of "pad". The attribute name is the
// same in all three pad types.
OpDef make_qlinear_pad() {
  OpDef def("qlinear-pad");
  def.inherit_from(tarq::PadOpDefGenerator(DataType::INT))
      .add_attr(AttrDefBuilder<std::vector<char>>::build("constant_values", AttrDef::OPTIONAL, 0,
                                                         typed("vector<int32_t>", kPaddedValues),
                                                         std::vector<char>{}))
      .set_shape_infer(&tarq::shape_infer_pad);
  return def;
}

const char* const kBatchnormText =
    "implements batchnorm along the last dimension of input feature maps.\n\n    output = (input - moving_mean) /\n"
    "             sqrt(moving_var + epsilon) * gamma + beta";
// Wording shared by the epsilon attributes of the batch, instance and group normalizations, and by
// the annotation of "batchnorm2d", where it is joined into a longer sentence.
const char* const kStability = "a value added to the denominator for numerical stability";

// The flag separates "batchnorm", which declares a REQUIRED axis, from "qlinear-batchnorm", which
// has none. Both have the same five inputs and the same REQUIRED epsilon.
OpDef batchnorm(const char* type, bool with_axis, void (*fn)(Op*)) {
  OpDef def(type);
  def.add_input_arg(feature_input(DataType::FLOAT));
  // The loop fixes the argument order after "input" as gamma, beta, moving_mean, moving_var.
  // batchnorm2d_def() repeats the same list, so the two have to be kept in step if a parameter is
  // added or renamed.
  for (const char* name : {"gamma", "beta", "moving_mean", "moving_var"}) {
    def.add_input_arg(input(name, OpArgDef::REQUIRED, DataType::FLOAT, "`[in.shape[axis]]`"));
  }
  if (with_axis) def.add_attr(int_attr("axis", "the axis of the input to implement batchnorm"));
  def.add_attr(float_attr("epsilon", kStability)).set_annotation(kBatchnormText).set_shape_infer(fn);
  return def;
}

// "batchnorm2d" runs the CPU kernel of "batchnorm", which takes the channels from the last
// dimension and reads no "axis". Its parameters are optional, so that graphs naming only
// the input, as the definition made on first use allowed, still read; the kernel refuses
// an op without them and reads the float attribute "epsilon" itself.
OpDef batchnorm2d_def() {
  OpDef def("batchnorm2d");
  def.add_input_arg(feature_input(DataType::FLOAT));
  // The same four names as in batchnorm(), with OPTIONAL in place of REQUIRED and the last
  // dimension in place of the axis in the text.
  for (const char* name : {"gamma", "beta", "moving_mean", "moving_var"}) {
    def.add_input_arg(input(name, OpArgDef::OPTIONAL, DataType::FLOAT, "`[in.shape[-1]]`"));
  }
  // Epsilon is mentioned in the annotation without being declared as an attribute. Wrapping
  // kBatchnormText in std::string is what allows the following pieces to be joined with +.
  def.set_annotation(std::string(kBatchnormText) + "\n\nepsilon (float): " + kStability + ".")
      .set_shape_infer(&tarq::shape_infer_remain);
  return def;
}

OpDef make_batchnorm() { return batchnorm("batchnorm", true, &tarq::shape_infer_batchnorm); }
OpDef make_qlinear_batchnorm() {
  return batchnorm("qlinear-batchnorm", false, &tarq::shape_infer_qlinear_batchnorm);
}

const char* const kInstancenormText =
    "implements instancenorm along the last dimension of input feature maps.\n\n    output = (input - moving_mean) "
    "/\n             sqrt(moving_var + epsilon) * gamma + beta";
const char* const kGroupnormText =
    "Applies Group Normalization over a mini-batch of inputs as described in `BRN-SRC-CONF-MAP-15`.\n\n..math::y = "
    "frac{x - mathrm{E}[x]}{ sqrt{mathrm{Var}[x] + epsilon}} * gamma + beta";

// Calls the builder with its own type heading instead of going through typed(). The attribute is
// REQUIRED, so a graph always states whether scale and shift apply, even though the matching
// weights and bias inputs are optional.
AttrDef affine_attr() {
  return AttrDefBuilder<bool>::build(
      "affine", AttrDef::REQUIRED,
      "`Datatype`: `bool`\n\na boolean value that when set to ``True``, this module has learnable affine "
      "parameters, initialized the same way as done for batch normalization.");
}

// Shared by the instance and group normalizations, with all three inputs given one data type. The
// weights play the part of gamma and the bias that of beta; either may be missing from a graph.
void add_norm_inputs(OpDef& def, DataType::Type t) {
  def.add_input_arg(feature_input(t))
      .add_input_arg(input("weights", OpArgDef::OPTIONAL, t, "gamma: channel-wise."))
      .add_input_arg(input("bias", OpArgDef::OPTIONAL, t, "beta: channel-wise."));
}

// The stability attribute is called "eps" here and in the group normalizations, but "epsilon" in
// the batch normalization. The REQUIRED form of float_attr() is chosen by passing no default.
OpDef instancenorm(const char* type, DataType::Type t) {
  OpDef def(type);
  add_norm_inputs(def, t);
  def.add_attr(float_attr("eps", kStability))
      .add_attr(affine_attr())
      .set_annotation(kInstancenormText)
      .set_shape_infer(&tarq::shape_infer_instancenorm);
  return def;
}

OpDef make_instancenorm() { return instancenorm("instancenorm", DataType::FLOAT); }
OpDef make_instancenorm_fix() { return instancenorm("instancenorm-fix", DataType::FLOAT); }
OpDef make_qlinear_instancenorm() { return instancenorm("qlinear-instancenorm", DataType::INT); }

AttrDef num_groups_attr() { return int_attr("num_groups", "number of groups to separate the channels into"); }
AttrDef num_channels_attr() { return int_attr("num_channels", "number of channels expected in input"); }

// Both counts are REQUIRED. The channels are separated into the groups, so 32 channels with
// num_groups = 4 are normalized 8 at a time.
OpDef make_groupnorm() {
  OpDef def("groupnorm");
  add_norm_inputs(def, DataType::FLOAT);
  def.add_attr(num_groups_attr())
      .add_attr(num_channels_attr())
      .add_attr(float_attr("eps", kStability))
      .add_attr(affine_attr())
      .set_annotation(kGroupnormText)
      .set_shape_infer(&tarq::shape_infer_groupnorm);
  return def;
}

// Extends the floating-point definition with a scale and zero point for the input x, the weights
// w, the bias b and the output y. The function-local using declarations keep the short names
// scale_attr and zero_point_attr out of the rest of the namespace.
OpDef make_qlinear_groupnorm() {
  using tarq::op_def_text::scale_attr;
  using tarq::op_def_text::zero_point_attr;
  OpDef def("qlinear-groupnorm");
  add_norm_inputs(def, DataType::INT);
  def.add_attr(num_groups_attr())
      .add_attr(scale_attr("x_scale", "Input quantization scale, float scale or power of 2 scale ."))
      .add_attr(scale_attr("w_scale", "Weights quantization scale, float scale or power of 2 scale ."))
      .add_attr(scale_attr("y_scale", "Output quantization scale, float scale or power of 2 scale ."))
      .add_attr(scale_attr("b_scale", "Input bias quantization scale, float scale or power of 2 scale ."))
      .add_attr(zero_point_attr("x_zero_point", "Zero point for input quantization."))
      .add_attr(zero_point_attr("y_zero_point", "Zero point for output quantization."))
      .add_attr(zero_point_attr("w_zero_point", "Zero point for weights quantization."))
      .add_attr(zero_point_attr("b_zero_point", "Zero point for bias quantization."))
      .add_attr(num_channels_attr())
      .add_attr(float_attr("eps", kStability))
      .add_attr(affine_attr())
      .set_annotation(kGroupnormText)
      .set_shape_infer(&tarq::shape_infer_groupnorm);
  return def;
}

OpDef make_qlinear_norm() {
  // Local helper for OPTIONAL scales with the default {1.0f}. Together with the zero point default
  // of 0 below, an omitted pair stands for unscaled, unshifted values. The text is passed as it
  // is, without the type heading that typed() is used for elsewhere.
  auto scale = [](const char* name, const char* text) {
    return AttrDefBuilder<VecFloat>::build(name, AttrDef::OPTIONAL, 0, text, VecFloat{1.0f});
  };
  // The counterpart for zero points, holding integers with the default {0}. Both lambdas give list
  // attributes with a length argument of 0, so a graph may supply one entry or several.
  auto zero = [](const char* name, const char* text) {
    return AttrDefBuilder<VecInt>::build(name, AttrDef::OPTIONAL, 0, text, VecInt{0});
  };
  // One definition covers both phases, selected by the REQUIRED "phase" attribute: 0 accumulates
  // into psum and 1 normalizes from it. Input, weights and psum are REQUIRED whichever phase is
  // chosen. The output shape is given outright as an attribute, and the group counts default to 0
  // because they apply to groupnorm alone.
  OpDef def("qlinear-norm");
  def.add_input_arg(input("input", OpArgDef::REQUIRED, DataType::INT, "Input feature maps."))
      .add_input_arg(input("weights", OpArgDef::REQUIRED, DataType::INT, "Scale/weights tensor."))
      .add_input_arg(input("psum", OpArgDef::REQUIRED, DataType::INT, "Phase-dependent partial sum tensor."))
      .add_input_arg(input("bias", OpArgDef::OPTIONAL, DataType::INT, "Optional bias tensor."))
      .add_input_arg(input("fusion_ifm", OpArgDef::OPTIONAL, DataType::INT,
                           "Optional extra input tensor produced upstream and consumed by the fused post-norm op "
                           "chain (e.g. matmul output split into modulation tensors)."))
      .add_input_arg(input("fusion_wts", OpArgDef::OPTIONAL, DataType::INT,
                           "Optional weights / constant tensor consumed by the fused post-norm op chain alongside "
                           "`fusion_ifm`."))
      .add_attr(int_attr("phase", "Execution phase: 0 for accumulation, 1 for normalization."))
      .add_attr(string_attr("norm_type", "Normalization type, e.g. instancenorm or groupnorm."))
      .add_attr(float_attr("epsilon", "Numerical stability epsilon."))
      .add_attr(ints_attr("output_shape", "Explicit output shape used by qlinear-norm shape inference."))
      .add_attr(AttrDefBuilder<int>::build("num_groups", AttrDef::OPTIONAL,
                                           typed("int", "Groupnorm-only: number of groups."), 0))
      .add_attr(AttrDefBuilder<int>::build("num_channels", AttrDef::OPTIONAL,
                                           typed("int", "Groupnorm-only: expected channels."), 0))
      .add_attr(AttrDefBuilder<bool>::build("affine", AttrDef::OPTIONAL,
                                            typed("bool", "Whether affine transform is enabled."), false))
      .add_attr(scale("x_scale", "Input quantization scale."))
      .add_attr(zero("x_zero_point", "Input quantization zero point."))
      .add_attr(scale("w_scale", "Weight quantization scale."))
      .add_attr(zero("w_zero_point", "Weight quantization zero point."))
      .add_attr(scale("b_scale", "Bias quantization scale."))
      .add_attr(zero("b_zero_point", "Bias quantization zero point."))
      .add_attr(scale("y_scale", "Output quantization scale."))
      .add_attr(zero("y_zero_point", "Output quantization zero point."))
      .set_annotation(
          "Two-phase quantized normalization op. phase 0 produces psum; phase 1 consumes psum and emits final "
          "output.")
      .set_shape_infer(&tarq::shape_infer_qlinear_norm);
  return def;
}

// ---- Layer normalization ----

OpDef layernorm(const char* type, DataType::Type t) {
  // Sets the annotation but no shape function, so the shape function has to come from the
  // generator, as it does for the types built by with_generator(). The three layer normalizations
  // differ in type string and data type.
  OpDef def(type);
  def.inherit_from(tarq::LayerNormOpDefGenerator(t))
      .set_annotation(
          "The overall computation can be split into two stages.\n The first stage is standardization\n math::\n  "
          "output_first_stage = frac{x - mathrm{E}[x]}{ sqrt{mathrm{Var}[x] + epsilon}}\n The second stage then "
          "scales and shifts the outcome of the first stage:\n math::\n  output = output_first_stage * scale + "
          "bias\n");
  return def;
}

OpDef make_layernorm() { return layernorm("layernorm", DataType::FLOAT); }
OpDef make_qlinear_layernorm() { return layernorm("qlinear-layernorm", DataType::INT); }
OpDef make_layernorm_fix() { return layernorm("layernorm-fix", DataType::XINT); }

// ---- Strided slice, priorbox, stack, matmul, attention and tiling ----

OpDef strided_slice(const char* type) { return with_generator(type, tarq::StridedSliceOpDefGenerator(DataType::FLOAT)); }

OpDef make_strided_slice() { return strided_slice("strided_slice"); }
// Both strided slice types come out of the same helper with a FLOAT generator; the type string is
// the single difference between them.
OpDef make_strided_slice_fix() { return strided_slice("strided_slice-fix"); }

// REQUIRED list of floats, the counterpart of ints_attr(). The optional lists of "priorbox" call
// the builder directly because they need an empty default.
AttrDef floats_attr(const char* name, const char* text) {
  return AttrDefBuilder<VecFloat>::build(name, AttrDef::REQUIRED, 0, typed("vector<float>", text));
}
AttrDef bool_attr(const char* name, const char* text) {
  return AttrDefBuilder<bool>::build(name, AttrDef::REQUIRED, typed("bool", text));
}

// The input is repeated, so the feature map and any further tensors share the name "input" and are
// found by index. The minimum sizes, variance, step, offset and both flags have to be given; the
// maximum sizes and aspect ratios may be left out and are then empty lists. The flip flag is
// REQUIRED, so the default named in its text is not applied here.
OpDef make_priorbox() {
  OpDef def("priorbox");
  def.add_input_arg(input("input", OpArgDef::REQUIRED_AND_REPEATED, DataType::FLOAT,
                          "`[batch, in_height, in_width, in_channels]`."))
      .add_attr(floats_attr("min_sizes", "minimum box size (in pixels)"))
      .add_attr(AttrDefBuilder<VecFloat>::build("max_sizes", AttrDef::OPTIONAL, 0,
                                                typed("vector<float>", "maximum box size (in pixels)"), VecFloat{}))
      .add_attr(AttrDefBuilder<VecFloat>::build("aspect_ratio", AttrDef::OPTIONAL, 0,
                                                typed("vector<float>", "various of aspect ratios"), VecFloat{}))
      .add_attr(bool_attr("flip", "if true, will flip each aspect ratio, default True"))
      .add_attr(bool_attr("clip", "if true, will clip the prior so that it is within [0, 1]."))
      .add_attr(floats_attr("variance", "variance for adjusting the prior bboxes"))
      .add_attr(floats_attr("step", "step size"))
      .add_attr(AttrDefBuilder<float>::build("offset", AttrDef::REQUIRED,
                                             typed("vector<float>", "offset to the top left corner of each cell.")))
      .set_shape_infer(&tarq::shape_infer_priorbox);
  return def;
}

// The valid axis range is one wider than the rank because a new dimension is created. For three
// tensors of shape (4, 5), R is 2: axis = 1 gives (4, 3, 5) and axis = -1 gives (4, 5, 3), while
// -4 lies outside [-3, 3).
OpDef make_stack() {
  OpDef def("stack");
  def.add_input_arg(input("input", OpArgDef::REQUIRED_AND_REPEATED, DataType::FLOAT, kFeatureMaps))
      .add_attr(int_attr("axis",
                         "Dimension along which to pack. Negative values wrap around, so the valid range is [-(R+1), "
                         "R+1)"))
      .set_annotation(
          "Stacks a list of `rank-R` tensors into one `rank-(R+1)` tensor.\n\nFor example, given a list of length N "
          "of tensors of shape `(A, B, C)`;\n\nif axis == 0 then the output tensor will have the shape `(N, A, B, "
          "C)`.\n\nif axis == 1 then the output tensor will have the shape `(A, N, B, C)`.")
      .set_shape_infer(&tarq::shape_infer_stack);
  return def;
}

// Broadcast example: (1, 8, 16, 32) times (4, 1, 32, 64) gives (4, 8, 16, 64). The last two
// dimensions follow the matrix rule with 32 as the shared size, and the leading ones expand
// wherever one side is 1.
const char* const kMatmulText =
    "This operator is batched matmul.\n"
    "\n"
    "    input[0] : [..., a, b]\n"
    "    input[1] : [..., b, c]\n"
    "    output   : [..., a, c]\n"
    "    output[..., a, c] = sum_{i}\n"
    "                      input[0][..., a, i] * input[1][..., i, c]\n"
    "In this operator, ... denotes non-matrix dimensions,\n"
    "and non-matrix dimensions are broadcasted.\n"
    "For example,  if input[0].shape is `(1, j, m, n)`, and the other is `(k, 1, n, p)`, the out.shape would be `(k, "
    "j, m, p)`.";

// Both flags are REQUIRED, so a graph has to state them even when neither operand is transposed.
// "matmul" and "matmul-fix" use this same function, which keeps names and texts alike.
void add_transpose_flags(OpDef& def) {
  def.add_attr(bool_attr("transpose_a", tarq::op_def_text::kTransposeAText))
      .add_attr(bool_attr("transpose_b", tarq::op_def_text::kTransposeBText));
}

// The two operands are both passed under the repeated "input" argument, the left one at index 0
// and the right one at index 1. Since matrix multiplication does not commute, their order matters.
// The bias has an argument name of its own, so it cannot be mistaken for a third operand.
OpDef make_matmul() {
  OpDef def("matmul");
  def.add_input_arg(input("input", OpArgDef::REQUIRED_AND_REPEATED, DataType::FLOAT, kFeatureMaps))
      .add_input_arg(input("bias", OpArgDef::OPTIONAL, DataType::FLOAT, "1-dimension"));
  add_transpose_flags(def);
  def.set_annotation(kMatmulText).set_shape_infer(&tarq::shape_infer_matmul);
  return def;
}

// add_attention_core() is applied to the definition before the annotation and shape function are
// set here. The mask need only be broadcastable to [batch_size, q_num_heads, q_seq_len,
// kv_seq_len]: a mask of shape [1, 1, 10, 10] fits 8 heads with both lengths equal to 10.
OpDef make_attention() {
  OpDef def("attention");
  tarq::op_def_text::add_attention_core(def, DataType::FLOAT);
  def.set_annotation(
         "Multi-headed Attention. \n\ninput : [batch_size, q_num_heads, q_seq_len, vec_dim] \n\nkey_mat : "
         "[batch_size, kv_num_heads, kv_seq_len, vec_dim] \nvalue_mat : [batch_size, kv_num_heads, kv_seq_len, "
         "vec_dim] \nattn_mask : Shape must be broadcastable to [batch_size, q_num_heads, q_seq_len, kv_seq_len]. "
         "\n")
      .set_shape_infer(&tarq::shape_infer_attention);
  return def;
}

// The input argument is a parameter because "gstiling" takes FLOAT maps and "tile-fix" takes XINT
// ones with a different text. The direction flag and the stride are REQUIRED for both, and no
// annotation is set.
OpDef tiling(const char* type, const OpArgDef& in, void (*fn)(Op*)) {
  OpDef def(type);
  def.add_input_arg(in)
      .add_attr(bool_attr("reverse", "if reverse"))
      .add_attr(int_attr("stride", "stride for feature maps"))
      .set_shape_infer(fn);
  return def;
}

OpDef make_gstiling() { return tiling("gstiling", feature_input(DataType::FLOAT), &tarq::shape_infer_gstiling); }

// Example with block_size = 2: [1, 4, 4, 3] becomes [1, 2, 2, 12], as each 2 x 2 block of
// positions moves into the channels. The number of values stays at 48, so height and width have to
// be multiples of the block size for this to work out.
OpDef make_space_to_depth() {
  OpDef def("space_to_depth");
  def.add_input_arg(feature_input(DataType::FLOAT))
      .add_attr(int_attr("block_size", "the input block size."))
      .add_attr(AttrDefBuilder<std::string>::build(
          "data_format", AttrDef::OPTIONAL,
          typed("string",
                "the layout of the input and output tensors, only supports\"NHWC\",  Default is \"NHWC\""),
          std::string("NHWC")))
      .set_annotation(
          "Rearranges blocks of spatial data, into depth. \nThis op outputs a copy of the input tensor where values "
          "from the\nheight and width dimensions are moved to the depth dimension.\nThe attr block_size indicates "
          "the input block size. \n")
      .set_shape_infer(&tarq::shape_infer_space_to_depth);
  return def;
}

OpDef make_tile_fix() {
  return tiling("tile-fix", input("input", OpArgDef::REQUIRED, DataType::XINT, "4-dimension, N H W C"),
                &tarq::shape_infer_tile_fix);
}

// ---- Fixed-point and quantized element-wise ops ----

AttrDef optional_string(const char* name, const char* text, const char* value) {
  // The default is passed as a char pointer and turned into a std::string for the builder, whose
  // value type is std::string. Makers use it for attributes that name a kind or a data type.
  return AttrDefBuilder<std::string>::build(name, AttrDef::OPTIONAL, typed("string", text), std::string(value));
}

// Shared by the element-wise and multiply-add types. Each of them passes "NONE" as the default, so
// no activation follows the operation unless the graph asks for one.
const char* const kNonlinearText =
    "nonlinear type, \"NONE\", \"RELU\", \"PRELU\", \"LEAKYRELU\",\"RELU6\". Default is \"NONE\"";

// A repeated input lets one definition serve operations with one, two or more operands, so the
// number of operands actually given is not fixed by the definition.
OpArgDef xint_maps(const char* text) { return input("input", OpArgDef::REQUIRED_AND_REPEATED, DataType::XINT, text); }

// The operation is an attribute of one op type, unlike the floating-point side, where "add", "mul"
// and the others are types of their own. Leaving "type" out selects ADD. No constraint is
// installed here to compare the string with the listed names.
OpDef make_eltwise_fix() {
  OpDef def("eltwise-fix");
  def.add_input_arg(
         xint_maps("The feature maps, can be x-dimension. eltwise-fix operator implements element-wise operations."))
      .add_attr(optional_string("nonlinear", kNonlinearText, "NONE"))
      .add_attr(optional_string(
          "type",
          "eltwise type, \"ADD\", \"MUL\", \"MAX\", \"MIN\", \"DIV\", \"EQUAL\", \"GREATER\", \"GREATER_EQUAL\", "
          "\"LESS\", \"NOT_OP\", \"NEG\", \"ABS\", \"EXP\", \"ELU\", \"SQRT\", \"AND_OP\", \"OR_OP\", \"CLAMP\", "
          "\"RELU\", \"RELU6\", \"PRELU\", \"LEAKY_RELU\", \"NEG\", \"ABS\", \"EXP\". Default is \"ADD\"",
          "ADD"))
      .set_shape_infer(&tarq::shape_infer_eltwise_fix);
  return def;
}

// Has no "type" attribute because the operation is fixed to a multiplication followed by an
// addition; what remains selectable is the activation afterwards.
OpDef make_mac_fix() {
  OpDef def("mac-fix");
  def.add_input_arg(xint_maps(
         "The feature maps, can be x-dimension. mac-fix operator implements element-wise multiply and add "
         "operations."))
      .add_attr(optional_string("nonlinear", kNonlinearText, "NONE"))
      .set_shape_infer(&tarq::shape_infer_mac_fix);
  return def;
}

// The three maps are told apart by index alone: two factors, then the addend. Scales and zero
// points are parallel lists ordered IFM1, IFM2, IFM3, OFM, so entry 3 of both belongs to the
// output. The shape and both lists default to empty, and the output data type defaults to INT8.
OpDef make_qlinear_mac() {
  OpDef def("qlinear-mac");
  def.add_input_arg(xint_maps(
         "Three quantized feature maps for fused multiply-add (MAC): two mul operands and one broadcast/add term."))
      .add_attr(AttrDefBuilder<VecInt>::build(
          "shape", AttrDef::OPTIONAL, 0,
          typed("vector<int>", "Output tensor shape (e.g. NHWC). When set with `data_type`, defines the MAC output "
                               "tensor."),
          VecInt{}))
      .add_attr(optional_string("data_type", "Output tensor data type (e.g. INT8, XINT).", "INT8"))
      .add_attr(AttrDefBuilder<std::vector<char>>::build(
          "broadcast_data", AttrDef::OPTIONAL, 0,
          typed("vector<char>", "Serialized broadcast-side constant data for the MAC addend."), std::vector<char>{}))
      .add_attr(AttrDefBuilder<VecFloat>::build(
          "quant_scales", AttrDef::OPTIONAL, 0,
          typed("vector<float>",
                "Quantization scales for IFM1, IFM2 (broadcast mul), IFM3 (add), and OFM (four entries when "
                "present)."),
          VecFloat{}))
      .add_attr(AttrDefBuilder<VecInt>::build(
          "quant_zero_points", AttrDef::OPTIONAL, 0,
          typed("vector<int>", "Zero points matching `quant_scales` (four entries when present)."), VecInt{}))
      .set_shape_infer(&tarq::shape_infer_qlinear_mac);
  return def;
}

// Inputs a and b and output y each have a scale and a zero point, added in pairs. As in
// "eltwise-fix" the operation is a string attribute that falls back to ADD, but the set of names
// in the text is not the same, so the lists cannot be swapped.
OpDef make_qlinear_eltwise() {
  using tarq::op_def_text::scale_attr;
  using tarq::op_def_text::zero_point_attr;
  OpDef def("qlinear-eltwise");
  def.add_input_arg(xint_maps(
         "The feature maps, can be x-dimension. qlinear-eltwise operator implements element-wise operations."))
      .add_attr(scale_attr("a_scale", "Input a quantization scale, float scale or power of 2 scale ."))
      .add_attr(zero_point_attr("a_zero_point", "Zero point for input a quantization."))
      .add_attr(scale_attr("b_scale", "Input b quantization scale, float scale or power of 2 scale ."))
      .add_attr(zero_point_attr("b_zero_point", "Zero point for input b quantization."))
      .add_attr(scale_attr("y_scale", "Output quantization scale, float scale or power of 2 scale ."))
      .add_attr(zero_point_attr("y_zero_point", "Zero point for output quantization."))
      .add_attr(optional_string(
          "type",
          "eltwise type, \"ADD\", \"RELU\", \"REQUANTIZE\", \"MUL\", \"TANH\", \"SUB\", \"DIV\", \"SQRT\", \"GELU\", "
          "\"EXP\", \"ELU\", \"COS\", \"SIN\", \"LEAKY_RELU\", \"MAX\", \"MIN\", \"EQUAL\", \"LESS\", \"GREATER\", "
          "\"LESS_EQUAL\", \"GREATER_EQUAL\", \"NEG\", \"CLAMP\", \"MOD\", \"SOFTPLUS\", \"ABS\". Default is \"ADD\"",
          "ADD"))
      .add_attr(optional_string("nonlinear", kNonlinearText, "NONE"))
      .set_shape_infer(&tarq::shape_infer_qlinear_eltwise);
  return def;
}

// Worked example: ifm_scale 0.5, ifm_zp 10, c1 = 4 with scale 0.25, c2 = 6 with scale 0.5, both
// with zero point 0, ofm_scale 1 and ofm_zp 3. Then M = 0.5 * 4 * 0.25 = 0.5 and B = 3 + 3 - 10 *
// 0.5 = 1, so IFM = 30 gives 16. Step by step, (30 - 10) * 0.5 = 10, times 1, plus 3 is 13, and
// adding ofm_zp gives 16 as well.
OpDef make_qlinear_requantize_channelwise() {
  using tarq::op_def_text::scale_attr;
  using tarq::op_def_text::zero_point_attr;
  OpDef def("qlinear-requantize-channelwise");
  def.add_input_arg(
         input("ifm", OpArgDef::REQUIRED, DataType::XINT, "Quantized input feature map (per-tensor quantized)."))
      .add_input_arg(input("c1", OpArgDef::REQUIRED, DataType::XINT,
                           "Per-channel quantized scale const c1[c] (length == channels)."))
      .add_input_arg(input("c2", OpArgDef::REQUIRED, DataType::XINT,
                           "Per-channel quantized bias const c2[c] (length == channels)."))
      .add_attr(scale_attr("ifm_scale", "Input feature map quantization scale (per-tensor scalar)."))
      .add_attr(zero_point_attr("ifm_zero_point", "Zero point for input feature map quantization."))
      .add_attr(scale_attr("c1_scale", "Per-channel const1 (scale) quantization scale (per-tensor scalar)."))
      .add_attr(zero_point_attr("c1_zero_point", "Zero point for per-channel const1 (scale) quantization."))
      .add_attr(scale_attr("c2_scale", "Per-channel const2 (bias) quantization scale (per-tensor scalar)."))
      .add_attr(zero_point_attr("c2_zero_point", "Zero point for per-channel const2 (bias) quantization."))
      .add_attr(scale_attr("ofm_scale", "Output feature map quantization scale (per-tensor scalar)."))
      .add_attr(zero_point_attr("ofm_zero_point", "Zero point for output feature map quantization."))
      .set_annotation(
          "Per-channel affine requantize fused from a quantized mul (per-channel scale const c1) followed by a "
          "quantized add (per-channel bias const c2): OFM[c] = clamp(round(IFM[c]*M[c] + B[c])) along the channel "
          "axis, where M[c] = ifm_scale*(c1[c]-c1_zp)*c1_scale/ofm_scale and B[c] = (c2[c]-c2_zp)*c2_scale/ofm_scale "
          "+ ofm_zp - ifm_zp*M[c]. All scale/zero_point attributes are per-tensor scalars; only the const arrays "
          "c1/c2 are per-channel. Output shape equals the ifm.")
      .set_shape_infer(&tarq::shape_infer_qlinear_requantize_channelwise);
  return def;
}

OpDef make_depthwise_fix() {
  OpDef def("depthwise-fix");
  def.add_input_arg(xint_maps(
         "The feature maps, can be x-dimension. depthwise-fix operator implements channel-wise operations."))
      .add_attr(optional_string("type", "depthwise type, \"ADD\", \"MUL\". Default is \"ADD\"", "MUL"))
      .set_shape_infer(&tarq::shape_infer_depthwise_fix);
  return def;
}

// ---- Exp, unary, scale, correlation and cost volume ----

OpDef make_exp() { return with_generator("exp", tarq::ExpOpDefGenerator(DataType::FLOAT)); }
// Differs from "exp" in the type string and in the data type handed to the generator, which
// supplies everything else for both.
OpDef make_exp_fix() { return with_generator("exp-fix", tarq::ExpOpDefGenerator(DataType::XINT)); }

// One FLOAT "input", no attributes.
OpDef unary(const char* type, const char* annotation, void (*fn)(Op*)) {
  // The empty braces become an empty attribute list for plain_op(). An op that needs an attribute
  // has to call plain_op() itself, as "channel-shuffle" does.
  return plain_op(type, feature_input(DataType::FLOAT), {}, annotation, fn);
}

// For x = 1 the function is about 0.843, and it is odd, so erf(-x) = -erf(x). The gelu formula
// above is written in terms of it.
OpDef make_erf() {
  return unary("erf",
               "erf(x) measures the probability that a normally distributed random variable with mean 0 and "
               "variance 1/2 falls within the range[-x, x]\n",
               &tarq::shape_infer_erf);
}
OpDef make_neg() {
  return unary("neg", "This function computes the numerical negative value element-wise.\n\n    f(x) = -x\n",
               &tarq::shape_infer_neg);
}

// The scale and bias are input tensors with one value per entry of the chosen axis. With the
// default axis of -1, an input value of 2 in a channel with scale 3 and bias 1 gives 7. The bias
// may be absent, and "scale" names both the op type and one of its inputs.
OpDef make_scale() {
  OpDef def("scale");
  def.add_input_arg(feature_input(DataType::FLOAT))
      .add_input_arg(input("scale", OpArgDef::REQUIRED, DataType::FLOAT, "1-dimension, channel-wise."))
      .add_input_arg(input("bias", OpArgDef::OPTIONAL, DataType::FLOAT, "1-dimension, channel-wise."))
      .add_attr(AttrDefBuilder<int>::build("axis", AttrDef::OPTIONAL,
                                           typed("int", "the axis of the input to implement scale"), -1))
      .set_annotation(
          "This function computes the channel-wise dot product and adds the bias. For example, axis = -1:\n\n    "
          "output[b, h, w, c] = input[b, h, w, c] * scale[c] + bias[c]\n")
      .set_shape_infer(&tarq::shape_infer_scale);
  return def;
}

// The two correlation families use different generators for 1-D and 2-D, and each generator is
// used twice, with FLOAT for the plain type and XINT for the "-fix" one.
OpDef make_correlation2d_elemwise() {
  return with_generator("correlation2d_elemwise", tarq::Correlation2dOpDefGenerator(DataType::FLOAT));
}
OpDef make_correlation2d_elemwise_fix() {
  return with_generator("correlation2d_elemwise-fix", tarq::Correlation2dOpDefGenerator(DataType::XINT));
}
OpDef make_correlation1d_elemwise() {
  return with_generator("correlation1d_elemwise", tarq::Correlation1dOpDefGenerator(DataType::FLOAT));
}
OpDef make_correlation1d_elemwise_fix() {
  return with_generator("correlation1d_elemwise-fix", tarq::Correlation1dOpDefGenerator(DataType::XINT));
}
OpDef make_cost_volume() { return with_generator("cost_volume", tarq::CostVolumeOpDefGenerator(DataType::FLOAT)); }
OpDef make_cost_volume_fix() {
  return with_generator("cost_volume-fix", tarq::CostVolumeOpDefGenerator(DataType::XINT));
}

// ---- Clamp, rounding, channel shuffle, pow, mod, softplus and where ----

OpDef make_clamp() {
  // The bounds exist twice under the same names, as optional inputs and as optional attributes, so
  // add_input_arg() and add_attr() each see "min" and "max". Both attribute defaults are 0.0, so a
  // graph that gives no bounds at all carries the range [0, 0], and not an unlimited one.
  OpDef def("clamp");
  def.add_input_arg(feature_input(DataType::FLOAT))
      .add_input_arg(input("min", OpArgDef::OPTIONAL, DataType::FLOAT, "The min values."))
      .add_input_arg(input("max", OpArgDef::OPTIONAL, DataType::FLOAT, "The max values."))
      .add_attr(AttrDefBuilder<float>::build("min", AttrDef::OPTIONAL,
                                             typed("float", "lower-bound of the range to be clamped"), 0.0f))
      .add_attr(AttrDefBuilder<float>::build("max", AttrDef::OPTIONAL,
                                             typed("float", "upper-bound of the range to be clamped"), 0.0f))
      .set_annotation(
          "For example:\n\n    input = [-2.0, 0.5, 3.0]\n    min = 0.0\n    max = 1.0\n    output = [0.0, 0.5, "
          "1.0]\n")
      .set_shape_infer(&tarq::shape_infer_clamp);
  return def;
}

OpDef make_round() {
  return unary("round", "This function computes the numerical round value.\n\n     f(x) = round(x)\n",
               &tarq::shape_infer_round);
}
OpDef make_sqrt() {
  return unary("sqrt", "This function computes the numerical sqrt value.\n     f(x) = sqrt(x)\n",
               &tarq::shape_infer_sqrt);
}
OpDef make_not() {
  return unary("not", "This function computes the numerical not value.\n     f(x) = not(x)\n", &tarq::shape_infer_not);
}
OpDef make_abs() {
  return unary("abs", "This function computes the numerical abs value.\n\n     f(x) = abs(x)\n", &tarq::shape_infer_abs);
}

// The group count is REQUIRED here, whereas the "group" attribute of the convolutions is optional
// with a default of 1. It is the only attribute, passed as a one-element list.
OpDef make_channel_shuffle() {
  return plain_op("channel-shuffle", feature_input(DataType::FLOAT),
                  {int_attr("group", "number of groups to divide channels in.")},
                  "ChannelShuffle divides the channel dimension into several groups,\n\nshuffles the channels within "
                  "each group randomly,\n\nand then concatenates all the shuffled groups in order to form a new "
                  "tensor.\n",
                  &tarq::shape_infer_channel_shuffle);
}

OpDef make_pow() { return with_generator("pow", tarq::PowOpDefGenerator(DataType::FLOAT)); }
OpDef make_pow_fix() { return with_generator("pow-fix", tarq::PowOpDefGenerator(DataType::XINT)); }
// The three pow types use one generator with FLOAT, XINT and INT, following the plain, "-fix" and
// "qlinear-" naming.
OpDef make_qlinear_pow() { return with_generator("qlinear-pow", tarq::PowOpDefGenerator(DataType::INT)); }

// The two operands x and y both arrive under the repeated "input" argument, x first. Order
// matters: mod(7, 3) is 1, while mod(3, 7) is 3. The integer attribute "fmod" is REQUIRED and
// selects the behaviour.
OpDef make_mod() {
  return plain_op("mod", input("input", OpArgDef::REQUIRED_AND_REPEATED, DataType::FLOAT, kFeatureMaps),
                  {int_attr("fmod", " the behavior of mod operator.")},
                  "This function computes the numerical mod value.\n     f(x) = mod(x,y)\n", &tarq::shape_infer_mod);
}

OpDef make_softplus() {
  return unary("softplus", "This function computes the numerical softplus value.\n     f(x) = softplus(x)\n",
               &tarq::shape_infer_softplus);
}

OpDef make_where() { return with_generator("where", tarq::WhereOpDefGenerator(DataType::FLOAT)); }
OpDef make_where_fix() { return with_generator("where-fix", tarq::WhereOpDefGenerator(DataType::XINT)); }
// Like the pow types, the where types differ only in their type string and the data type given to
// the shared generator, so argument changes belong in that generator.
OpDef make_qlinear_where() { return with_generator("qlinear-where", tarq::WhereOpDefGenerator(DataType::INT)); }

// ---- Top-k, gather, broadcast tile, quantized matmul and attention ----

OpDef topk(const char* type, DataType::Type t) {
  // For [3, 1, 4, 1, 5] with k = 2 the defaults return [5, 4]: the last axis, the largest
  // elements, in sorted order. Setting largest to false selects the two smallest instead. Only k
  // is REQUIRED.
  OpDef def(type);
  def.add_input_arg(feature_input(t))
      .add_attr(int_attr("k", "The k in \xE2\x80\x9Ctop-k\xE2\x80\x9D."))
      .add_attr(AttrDefBuilder<int>::build("axis", AttrDef::OPTIONAL, typed("int", "The dimension to sort along."), -1))
      .add_attr(AttrDefBuilder<bool>::build(
          "largest", AttrDef::OPTIONAL, typed("bool", "Whether to return the top-K largest or smallest elements."),
          true))
      .add_attr(AttrDefBuilder<bool>::build("sorted", AttrDef::OPTIONAL,
                                            typed("bool", "Whether to return the elements in sorted order."), true))
      .set_annotation(
          "Returns the k largest elements of the given\ninput tensor along a given dimension.\n\nIf axis  is not "
          "given, the last dimension of the input is chosen.")
      .set_shape_infer(&tarq::shape_infer_topk);
  return def;
}

OpDef make_topk() { return topk("topk", DataType::FLOAT); }
// Shares every attribute default with "topk" and changes the input data type to INT.
OpDef make_qlinear_topk() { return topk("qlinear-topk", DataType::INT); }

OpDef make_gather() { return with_generator("gather", tarq::GatherOpDefGenerator(DataType::FLOAT)); }
// Takes a generator of its own, QuantizedGatherOpDefGenerator, where most other "-fix" types reuse
// the generator of their plain type. A change to the generator of "gather" therefore does not
// reach this type.
OpDef make_gather_fix() { return with_generator("gather-fix", tarq::QuantizedGatherOpDefGenerator(DataType::XINT)); }
OpDef make_broadcast_tile() {
  return with_generator("broadcast_tile", tarq::BroadcastTileOpDefGenerator(DataType::FLOAT));
}
OpDef make_broadcast_tile_fix() {
  return with_generator("broadcast_tile-fix", tarq::BroadcastTileOpDefGenerator(DataType::XINT));
}

// A generator's definition with the shape function the maker names.
OpDef shaped(const char* type, const std::function<void(OpDef&)>& generator, void (*fn)(Op*)) {
  // The shape function is set after the generator has been applied, so the maker's choice is the
  // last one set. This lets types share a generator and still use separate shape functions, as the
  // gather-elements and grid-sample types do.
  OpDef def = with_generator(type, generator);
  def.set_shape_infer(fn);
  return def;
}

// Uses the same shape function as "matmul-fix", although the two definitions are built
// differently: this one from a generator, the other argument by argument.
OpDef make_qlinear_matmul() {
  return shaped("qlinear-matmul", tarq::QLinearMatmulOpDefGenerator(DataType::INT), &tarq::shape_infer_matmul_fix);
}

// Adds an optional "weights" input to the layout of "matmul". The right operand can thus come as
// the second "input" or under its own name, and code that reads the op has to look in both places.
// The transpose flags and the annotation are the shared ones.
OpDef make_matmul_fix() {
  OpDef def("matmul-fix");
  def.add_input_arg(input("input", OpArgDef::REQUIRED_AND_REPEATED, DataType::INT, kFeatureMaps))
      .add_input_arg(input("weights", OpArgDef::OPTIONAL, DataType::INT, "Contingent x-dimension weights"))
      .add_input_arg(input("bias", OpArgDef::OPTIONAL, DataType::INT, "1-dimension"));
  add_transpose_flags(def);
  def.set_annotation(kMatmulText).set_shape_infer(&tarq::shape_infer_matmul_fix);
  return def;
}

// The type string uses an underscore, "qlinear_attention", where most quantized types have a
// hyphen after the prefix. The shape function is the one of the floating-point "attention".
OpDef make_qlinear_attention() {
  return shaped("qlinear_attention", tarq::QLinearAttentionOpDefGenerator(DataType::INT),
                &tarq::shape_infer_attention);
}

// ---- Gather elements, grid sample and quantized l2-normalize ----

OpDef make_gather_elements() {
  return shaped("gather-elements", tarq::GatherElementsOpDefGenerator(DataType::FLOAT),
                &tarq::shape_infer_gather_elements);
}
// The generator is the same for the three gather-elements types, while each maker names its own
// shape function. A new variant needs both a data type and a shape function.
OpDef make_gather_elements_fix() {
  return shaped("gather-elements-fix", tarq::GatherElementsOpDefGenerator(DataType::XINT),
                &tarq::shape_infer_gather_elements_fix);
}
OpDef make_qlinear_gather_elements() {
  return shaped("qlinear-gather-elements", tarq::GatherElementsOpDefGenerator(DataType::INT),
                &tarq::shape_infer_qlinear_gather_elements);
}
OpDef make_grid_sample() {
  return shaped("grid-sample", tarq::GridSampleOpDefGenerator(DataType::FLOAT), &tarq::shape_infer_grid_sample);
}
OpDef make_grid_sample_fix() {
  return shaped("grid-sample-fix", tarq::GridSampleOpDefGenerator(DataType::XINT),
                &tarq::shape_infer_grid_sample_fix);
}
OpDef make_qlinear_grid_sample() {
  return shaped("qlinear-grid-sample", tarq::GridSampleOpDefGenerator(DataType::INT),
                &tarq::shape_infer_qlinear_grid_sample);
}
// The plain and fix-point versions are put together by l2_normalize(), whereas this type takes its
// arguments and attributes from a generator. An attribute added to that helper does not appear
// here.
OpDef make_qlinear_l2_normalize() {
  return shaped("qlinear-l2_normalize", tarq::L2normalizeOpDefGenerator(DataType::INT),
                &tarq::shape_infer_qlinear_l2_normalize);
}

}  // namespace

namespace tarq::internal {

// Not built-ins: the table and its order stay as they are. "permute" runs the CPU kernel
// of "transpose".
std::vector<OpDef> runner_op_defs() { return {batchnorm2d_def(), transpose_def("permute")}; }

}  // namespace tarq::internal

// The registration objects, in table order.
#define BUILT_IN_OP(maker) static const BuiltInOPsRegister register_##maker(&maker)

// Source and constant ops.
BUILT_IN_OP(make_data);
// Expands to a static object named register_make_const whose constructor receives &make_const. The
// object's name contains the maker's name, so listing a maker twice is a redefinition error and
// not a duplicate entry. Objects in one unit are initialized in the order they are written, so
// moving a line moves its entry.
BUILT_IN_OP(make_const);
BUILT_IN_OP(make_data_fix);
BUILT_IN_OP(make_const_fix);
BUILT_IN_OP(make_random_standard_normal);
// Floating-point convolutions.
BUILT_IN_OP(make_conv1d);
// The ten floating-point convolutions are entries 6 to 15. A maker without a line in this table is
// never called by register_built_in_ops(), however complete its definition is.
BUILT_IN_OP(make_depthwise_conv1d);
BUILT_IN_OP(make_conv2d);
BUILT_IN_OP(make_depthwise_conv2d);
BUILT_IN_OP(make_transposed_conv2d);
BUILT_IN_OP(make_transposed_depthwise_conv2d);
BUILT_IN_OP(make_conv3d);
BUILT_IN_OP(make_depthwise_conv3d);
BUILT_IN_OP(make_transposed_conv3d);
BUILT_IN_OP(make_transposed_depthwise_conv3d);
// Fix-point 2-D convolutions.
BUILT_IN_OP(make_conv2d_fix);
// Entries 16 to 19. The fix-point convolutions stand in two groups, 2-D here and 3-D after the
// quantized ones, so the table does not follow one sorting rule; a new line placed between
// existing ones shifts all later entries.
BUILT_IN_OP(make_depthwise_conv2d_fix);
BUILT_IN_OP(make_transposed_conv2d_fix);
BUILT_IN_OP(make_transposed_depthwise_conv2d_fix);
// Quantized-linear convolutions.
BUILT_IN_OP(make_qlinear_conv2d);
// Entries 20 to 24, in which the transposed 2-D type comes before the depthwise one, the reverse
// of the order in the other convolution groups.
BUILT_IN_OP(make_qlinear_transposed_conv2d);
BUILT_IN_OP(make_qlinear_depthwise_conv2d);
BUILT_IN_OP(make_qlinear_conv3d);
BUILT_IN_OP(make_qlinear_transposed_conv3d);
// Fix-point 3-D convolutions.
BUILT_IN_OP(make_conv3d_fix);
// Entries 25 to 28, which complete the convolutions.
BUILT_IN_OP(make_depthwise_conv3d_fix);
BUILT_IN_OP(make_transposed_conv3d_fix);
BUILT_IN_OP(make_transposed_depthwise_conv3d_fix);
// Pooling.
BUILT_IN_OP(make_maxpool1d);
// Entries 29 to 33: three floating-point pools, then the fix-point and the quantized pool.
BUILT_IN_OP(make_maxpool2d);
BUILT_IN_OP(make_avgpool2d);
BUILT_IN_OP(make_pool_fix);
BUILT_IN_OP(make_qlinear_pool);
// Broadcast arithmetic, comparison and logic.
BUILT_IN_OP(make_add);
// Entries 34 to 46: arithmetic first, then min and max, the comparisons, and the two logic types.
BUILT_IN_OP(make_sub);
BUILT_IN_OP(make_mul);
BUILT_IN_OP(make_div);
BUILT_IN_OP(make_min);
BUILT_IN_OP(make_max);
BUILT_IN_OP(make_equal);
BUILT_IN_OP(make_greater);
BUILT_IN_OP(make_greater_equal);
BUILT_IN_OP(make_less);
BUILT_IN_OP(make_less_equal);
BUILT_IN_OP(make_or);
BUILT_IN_OP(make_and);
// Activations.
BUILT_IN_OP(make_relu);
// Entries 47 to 74, the largest group with 28 types. Plain, fix-point and quantized activations
// are mixed here, so a variant is not necessarily next to its floating-point type.
BUILT_IN_OP(make_leaky_relu);
BUILT_IN_OP(make_prelu);
BUILT_IN_OP(make_relu6);
BUILT_IN_OP(make_elu);
BUILT_IN_OP(make_celu);
BUILT_IN_OP(make_gelu);
BUILT_IN_OP(make_sin);
BUILT_IN_OP(make_cos);
BUILT_IN_OP(make_qlinear_gelu);
BUILT_IN_OP(make_mish);
BUILT_IN_OP(make_mish_fix);
BUILT_IN_OP(make_selu);
BUILT_IN_OP(make_sigmoid);
BUILT_IN_OP(make_qlinear_sigmoid);
BUILT_IN_OP(make_qlinear_hsigmoid);
BUILT_IN_OP(make_qlinear_hswish);
BUILT_IN_OP(make_swish);
BUILT_IN_OP(make_qlinear_swish);
BUILT_IN_OP(make_tanh);
BUILT_IN_OP(make_tanh_fix);
BUILT_IN_OP(make_hard_sigmoid);
BUILT_IN_OP(make_hard_sigmoid_fix);
BUILT_IN_OP(make_hard_swish);
BUILT_IN_OP(make_hard_swish_fix);
BUILT_IN_OP(make_hard_tanh);
BUILT_IN_OP(make_sigmoid_fix);
BUILT_IN_OP(make_reciprocal);
// Fix-point conversion and threshold: entries 75 to 78.
BUILT_IN_OP(make_fix);
// The numbers in these group headings are positions counted from 1 over all lines above, 74 of
// which come before this group. Adding or removing an earlier line means renumbering the headings
// that follow.
BUILT_IN_OP(make_fix2float);
BUILT_IN_OP(make_float2fix);
BUILT_IN_OP(make_threshold);

// Quantize, dequantize and reductions: entries 79 to 97.
BUILT_IN_OP(make_quantize_linear);
BUILT_IN_OP(make_dequantize_linear);
// The l2 reductions come first here although their makers are defined after those for min. The
// order of these lines decides the table order, and the order of the function definitions plays no
// part in it.
BUILT_IN_OP(make_reduction_l2);
BUILT_IN_OP(make_reduction_l2_fix);
BUILT_IN_OP(make_reduction_mean);
BUILT_IN_OP(make_reduction_mean_fix);
BUILT_IN_OP(make_reduction_product);
BUILT_IN_OP(make_reduction_sum);
BUILT_IN_OP(make_reduction_sum_fix);
BUILT_IN_OP(make_reduction_max);
BUILT_IN_OP(make_reduction_max_fix);
BUILT_IN_OP(make_reduction_min);
BUILT_IN_OP(make_reduction_min_fix);
BUILT_IN_OP(make_qlinear_reduction_mean);
BUILT_IN_OP(make_qlinear_reduction_sum);
BUILT_IN_OP(make_qlinear_reduction_max);
BUILT_IN_OP(make_qlinear_reduction_min);
BUILT_IN_OP(make_qlinear_reduction_prod);
BUILT_IN_OP(make_qlinear_reduction_l2);
// L2-normalize and arg-reductions.
BUILT_IN_OP(make_l2_normalize);
// Entries 98 to 104. The quantized l2-normalize is not among them; it is registered as the last
// entry of the table.
BUILT_IN_OP(make_l2_normalize_fix);
BUILT_IN_OP(make_argmax);
BUILT_IN_OP(make_argmax_fix);
BUILT_IN_OP(make_qlinear_argmax);
BUILT_IN_OP(make_argmin);
BUILT_IN_OP(make_argmin_fix);
// Interface and shape-manipulation ops.
BUILT_IN_OP(make_identity);
// Entries 105 to 114. The "permute" type, built by the same helper as "transpose", is deliberately
// absent here and reaches the runner through runner_op_defs().
BUILT_IN_OP(make_upload);
BUILT_IN_OP(make_download);
BUILT_IN_OP(make_placeholder);
BUILT_IN_OP(make_shape);
BUILT_IN_OP(make_reshape);
BUILT_IN_OP(make_reshape_fix);
BUILT_IN_OP(make_squeeze);
BUILT_IN_OP(make_transpose);
BUILT_IN_OP(make_flatten);
// Resize, upsample, expand and inner product.
BUILT_IN_OP(make_resize);
// Entries 115 to 124, with "upsample-fix" ahead of "upsample", unlike the usual order of plain
// type first.
BUILT_IN_OP(make_resize_fix);
BUILT_IN_OP(make_qlinear_resize);
BUILT_IN_OP(make_upsample_fix);
BUILT_IN_OP(make_upsample);
BUILT_IN_OP(make_downsample_fix);
BUILT_IN_OP(make_expand);
BUILT_IN_OP(make_expand_fix);
BUILT_IN_OP(make_qlinear_expand);
BUILT_IN_OP(make_inner_product);
// Concat, reorg and pixel shuffle.
BUILT_IN_OP(make_concat);
// Entries 125 to 130, in pairs of plain and fix-point type.
BUILT_IN_OP(make_concat_fix);
BUILT_IN_OP(make_reorg);
BUILT_IN_OP(make_reorg_fix);
BUILT_IN_OP(make_pixel_shuffle);
BUILT_IN_OP(make_pixel_shuffle_fix);
// Einsum, softmax family and cast.
BUILT_IN_OP(make_einsum);
// Entries 131 to 139, with the seven softmax types between einsum and cast.
BUILT_IN_OP(make_softmax);
BUILT_IN_OP(make_qlinear_softmax);
BUILT_IN_OP(make_log_softmax);
BUILT_IN_OP(make_qlinear_log_softmax);
BUILT_IN_OP(make_hard_softmax);
BUILT_IN_OP(make_hard_softmax_fix);
BUILT_IN_OP(make_qlinear_hard_softmax);
BUILT_IN_OP(make_cast);
// Pad and normalizations.
BUILT_IN_OP(make_pad);
// Entries 140 to 150. As with "permute", "batchnorm2d" has no line here, so it does not shift the
// entries that follow.
BUILT_IN_OP(make_pad_fix);
BUILT_IN_OP(make_qlinear_pad);
BUILT_IN_OP(make_batchnorm);
BUILT_IN_OP(make_qlinear_batchnorm);
BUILT_IN_OP(make_instancenorm);
BUILT_IN_OP(make_instancenorm_fix);
BUILT_IN_OP(make_qlinear_instancenorm);
BUILT_IN_OP(make_groupnorm);
BUILT_IN_OP(make_qlinear_groupnorm);
BUILT_IN_OP(make_qlinear_norm);
// Layer normalization.
BUILT_IN_OP(make_layernorm);
// Entries 151 to 153.
BUILT_IN_OP(make_qlinear_layernorm);
BUILT_IN_OP(make_layernorm_fix);
// Strided slice, priorbox, stack, matmul, attention and tiling.
BUILT_IN_OP(make_strided_slice);
// Entries 154 to 162.
BUILT_IN_OP(make_strided_slice_fix);
BUILT_IN_OP(make_priorbox);
BUILT_IN_OP(make_stack);
BUILT_IN_OP(make_matmul);
BUILT_IN_OP(make_attention);
BUILT_IN_OP(make_gstiling);
BUILT_IN_OP(make_space_to_depth);
BUILT_IN_OP(make_tile_fix);
// Fixed-point and quantized element-wise ops.
BUILT_IN_OP(make_eltwise_fix);
// Entries 163 to 168.
BUILT_IN_OP(make_mac_fix);
BUILT_IN_OP(make_qlinear_mac);
BUILT_IN_OP(make_qlinear_eltwise);
BUILT_IN_OP(make_qlinear_requantize_channelwise);
BUILT_IN_OP(make_depthwise_fix);
// Exp, unary, scale, correlation and cost volume.
BUILT_IN_OP(make_exp);
// Entries 169 to 179.
BUILT_IN_OP(make_exp_fix);
BUILT_IN_OP(make_erf);
BUILT_IN_OP(make_neg);
BUILT_IN_OP(make_scale);
BUILT_IN_OP(make_correlation2d_elemwise);
BUILT_IN_OP(make_correlation2d_elemwise_fix);
BUILT_IN_OP(make_correlation1d_elemwise);
BUILT_IN_OP(make_correlation1d_elemwise_fix);
BUILT_IN_OP(make_cost_volume);
BUILT_IN_OP(make_cost_volume_fix);
// Clamp, rounding, channel shuffle, pow, mod, softplus and where.
BUILT_IN_OP(make_clamp);
// Entries 180 to 193, ending with the three where types.
BUILT_IN_OP(make_round);
BUILT_IN_OP(make_sqrt);
BUILT_IN_OP(make_not);
BUILT_IN_OP(make_abs);
BUILT_IN_OP(make_channel_shuffle);
BUILT_IN_OP(make_pow);
BUILT_IN_OP(make_pow_fix);
BUILT_IN_OP(make_qlinear_pow);
BUILT_IN_OP(make_mod);
BUILT_IN_OP(make_softplus);
BUILT_IN_OP(make_where);
BUILT_IN_OP(make_where_fix);
BUILT_IN_OP(make_qlinear_where);
// Top-k, gather, broadcast tile, quantized matmul and attention.
BUILT_IN_OP(make_topk);
// Entries 194 to 202. The floating-point "matmul" and "attention" stand further up as entries 158
// and 159, apart from the quantized versions here.
BUILT_IN_OP(make_qlinear_topk);
BUILT_IN_OP(make_gather);
BUILT_IN_OP(make_gather_fix);
BUILT_IN_OP(make_broadcast_tile);
BUILT_IN_OP(make_broadcast_tile_fix);
BUILT_IN_OP(make_qlinear_matmul);
BUILT_IN_OP(make_matmul_fix);
BUILT_IN_OP(make_qlinear_attention);
// Gather elements, grid sample and quantized l2-normalize: entries 203 to 209.
BUILT_IN_OP(make_gather_elements);
BUILT_IN_OP(make_gather_elements_fix);
BUILT_IN_OP(make_qlinear_gather_elements);
BUILT_IN_OP(make_grid_sample);
BUILT_IN_OP(make_grid_sample_fix);
BUILT_IN_OP(make_qlinear_grid_sample);
// The last line of the table, entry 209. A type added after it leaves the position of every
// existing entry unchanged, whereas one inserted higher up shifts those below it.
BUILT_IN_OP(make_qlinear_l2_normalize);
