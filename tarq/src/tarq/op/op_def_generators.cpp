// Generators of the built-in op families.
#include "tarq/op/op_def_generators.h"

#include <string>
#include <vector>

#include "tarq/attrs/attr_def.h"
#include "tarq/op/op.h"
#include "tarq/op/op_def_text.h"
#include "tarq/util/check.h"

namespace tarq {

using op_def_text::input;
using op_def_text::kFeatureMaps;
using op_def_text::typed;
using VecInt = std::vector<int>;

// Gives a definition the two attributes that OpDefFactoryImp::register_h demands of an op without
// input arguments: "shape" as an int vector and "data_type" as a string. Renaming either one or
// changing its type would make the registration of such an op fail. Both are REQUIRED and carry no
// default, since there is no input to take the values from.
std::function<void(OpDef&)> SrcOpGenerator() {
  return [](OpDef& def) {
    def.add_attr(AttrDefBuilder<VecInt>::build("shape", AttrDef::REQUIRED, 0,
                                               typed("vector<int>", "The shape of the output tensor")))
        .add_attr(AttrDefBuilder<std::string>::build(
            "data_type", AttrDef::REQUIRED,
            typed("string", "The data type of the data of output feature maps, we use FLOAT32 as the default.")));
  };
}

namespace {

// Texts of one window rank: 1-D, 2-D or 3-D.
struct WindowText {
  // The three tables below fill these fields by position. As all of them are const char*, two
  // swapped entries still compile and only show up as wrong texts, so a field added or moved here
  // has to be added or moved in each table too.
  const char* input;
  const char* weights;
  const char* kernel;
  const char* stride;
  const char* dilation;
  const char* pad;
};

// The tables hold nothing but pointers to string literals, so they are ready before any dynamic
// initialization and live until the process ends. The generators rely on that lifetime, because
// their lambdas keep a reference to a table. As an example of the transposed padding rule, a
// kernel of 4 with an actual padding of 1 is stored as 4 - 1 - 1 = 2.
const WindowText kWindow1d = {
    "An input tensor with shape `[batch, in_length, in_channels]`.",
    "A filter tensor with shape `[output_channels, kernel_length, in_channels]`.",
    "The kernel size of the filter: {kernel_length}.",
    "The stride of the filter: {stride_length}.",
    "The dilation of the filter: {dilation_length}. The dilation in the batch or depth dimension is 1.",
    "The padding of the input feature maps: {left, right}. For transposed convolutions each entry is "
    "kernel_size - 1 - actual_padding.",
};

// The attributes list width before height, while the tensor shapes list height before width. A
// filter of shape `[64, 3, 5, 16]` therefore goes with the kernel {5, 3}, and its four pads run
// left, right, top, bottom.
const WindowText kWindow2d = {
    "An input tensor with shape `[batch, in_height, in_width, in_channels]`.",
    "A filter tensor with shape `[output_channels, kernel_height, kernel_width, in_channels]`.",
    "The kernel sizes of the filter: {kernel_width, kernel_height}.",
    "The strides of the filter: {stride_width, stride_height}.",
    "The dilation of the filter: {dilation_width, dilation_height}. The dilation in the batch or depth dimension "
    "is 1.",
    "The padding of the input feature maps: {left, right, top, bottom}. For transposed convolutions each entry is "
    "kernel_size - 1 - actual_padding.",
};

// Depth comes first in both the shapes and the attributes, but width still precedes height in the
// attributes. A filter of shape `[64, 2, 3, 5, 16]` goes with the kernel {2, 5, 3}.
const WindowText kWindow3d = {
    "An input tensor with shape `[batch, depth, in_height, in_width, in_channels]`.",
    "A filter tensor with shape `[output_channels, kernel_depth, kernel_height, kernel_width, in_channels]`.",
    "The kernel sizes of the filter: {kernel_depth, kernel_width, kernel_height}.",
    "The strides of the filter: {stride_depth, stride_width, stride_height}.",
    "The dilation of the filter: {dilation_depth, dilation_width, dilation_height}. The dilation in the batch or "
    "depth dimension is 1.",
    "The padding of the input feature maps: {near, far, left, right, top, bottom}. For transposed convolutions each "
    "entry is kernel_size - 1 - actual_padding.",
};

const char* const kBias = "A bias tensor with shape `[output_channels]`.";
// Differs from kWindow3d.input just in calling the second dimension in_depth; the fix-point and
// qlinear 3-D families pass it in place of the table's text.
const char* const kInput3dFix = "An input tensor with shape `[batch, in_depth, in_height, in_width, in_channels]`.";
// Starts with a space because it is appended directly to the full stop of a pad text.
const char* const kNotNeededForSameValid = " Not needed when pad_mode is SAME or VALID.";

// The inputs shared by the float, fix-point and qlinear convolutions. add_input_arg appends, so
// input, weights and bias take the next three places in that order. All three get the same data
// type, and bias alone may be left out.
void add_conv_inputs(OpDef& def, DataType::Type type, const char* input_text, const char* weights_text) {
  def.add_input_arg(input("input", OpArgDef::REQUIRED, type, input_text))
      .add_input_arg(input("weights", OpArgDef::REQUIRED, type, weights_text))
      .add_input_arg(input("bias", OpArgDef::OPTIONAL, type, kBias));
}

AttrDef kernel_attr(const WindowText& text, std::uint32_t dims) {
  return AttrDefBuilder<VecInt>::build("kernel", AttrDef::REQUIRED, dims, typed("vector<int>", text.kernel));
}

AttrDef stride_attr(const WindowText& text, std::uint32_t dims) {
  return AttrDefBuilder<VecInt>::build("stride", AttrDef::REQUIRED, dims, typed("vector<int>", text.stride));
}

// The default has one entry of 1 per window dimension, which means no dilation: {1, 1} for dims =
// 2. It has to stay as long as the declared length, so both come from dims.
AttrDef dilation_attr(const WindowText& text, std::uint32_t dims) {
  return AttrDefBuilder<VecInt>::build("dilation", AttrDef::OPTIONAL, dims, typed("vector<int>", text.dilation),
                                       VecInt(dims, 1));
}

// Padding has two entries per dimension, one for each side, hence 2 * dims for both the length and
// the default: dims = 3 gives six zeros. The text is a std::string because some callers append a
// sentence to the table's text.
AttrDef pad_attr(const std::string& text, std::uint32_t dims) {
  return AttrDefBuilder<VecInt>::build("pad", AttrDef::OPTIONAL, 2 * dims, typed("vector<int>", text),
                                       VecInt(2 * dims, 0));
}

AttrDef pad_mode_attr() {
  return AttrDefBuilder<std::string>::build(
      "pad_mode", AttrDef::REQUIRED,
      typed("string",
            "One of the padding modes FLOOR, CEIL, SAME and VALID. Models parsed from Caffe or PyTorch use FLOOR, "
            "models parsed from TensorFlow use SAME or VALID."));
}

// The returned lambda does its work when it is applied to a definition, long after this function
// has returned. It holds `text` by reference, so callers must pass an object of static lifetime
// such as the tables above; a local WindowText would dangle. The captures are never changed, so
// one generator can be applied to several definitions.
std::function<void(OpDef&)> float_conv_generator(DataType::Type type, const WindowText& text, std::uint32_t dims) {
  return [type, &text, dims](OpDef& def) {
    add_conv_inputs(def, type, text.input, text.weights);
    // The names used here are taken from then on: a definition that inherits this family and adds
    // its own "pad" or "pad_mode" fails the duplicate check in add_attr. The conversion of
    // text.pad to std::string is needed because two const char pointers cannot be joined with +.
    def.add_attr(kernel_attr(text, dims))
        .add_attr(stride_attr(text, dims))
        .add_attr(dilation_attr(text, dims))
        .add_attr(pad_mode_attr())
        .add_attr(pad_attr(std::string(text.pad) + kNotNeededForSameValid, dims));
  };
}

// The shift values of the hard sigmoid and hard swish activations must be set when a
// fix-point convolution fuses one of them.
void check_fused_activation(Op* op) {
  // An op without the attribute, or with a value other than the two names below, passes without
  // its shifts being looked at. That covers the default, an empty string, as well as "RELU".
  if (!op->has_attr("nonlinear")) return;
  const std::string nonlinear = op->get_attr<std::string>("nonlinear");
  if (nonlinear != "HSIGMOID" && nonlinear != "HSWISH") return;
  // -128 is the default that fixed_conv_generator gives these attributes and stands for "not set".
  // A shift that is really meant to be -128 is therefore rejected as well. If the defaults change,
  // the comparisons here must change with them.
  CHECK(op->get_attr<int>("hsigmoid_in") != -128 && op->get_attr<int>("shift_hsigmoid") != -128)
      << "the activation type is " << nonlinear << " but you do not set the shift value for this operation.";
  // HSWISH needs the two hard sigmoid values and one more. With hsigmoid_in = 4, shift_hsigmoid =
  // 7 and shift_hswish left at -128, an HSIGMOID op passes this point while an HSWISH op fails.
  if (nonlinear == "HSWISH") {
    CHECK(op->get_attr<int>("shift_hswish") != -128)
        << "the activation type is " << nonlinear << " but you do not set the shift_hswish for this operation.";
  }
  // Presence is tested here instead of a value, because fixed_conv_generator does not declare
  // shift_bias or shift_cut and so gives them no default to compare with.
  CHECK(op->has_attr("shift_bias") && op->has_attr("shift_cut"))
      << "the activation type is " << nonlinear << " you need to set shift_bias and shift_cut for it..";
}

// `text` is held by reference and must have static lifetime, and `input_text` is kept as a bare
// pointer, so the characters behind it must live as long. `pad_text` is copied into the lambda
// instead, because callers pass temporary strings that are gone once this function returns.
std::function<void(OpDef&)> fixed_conv_generator(DataType::Type type, const WindowText& text, const char* input_text,
                                                 std::uint32_t dims, const std::string& pad_text) {
  return [type, &text, input_text, dims, pad_text](OpDef& def) {
    add_conv_inputs(def, type, input_text, text.weights);
    // Unlike the float and qlinear families, this one adds no padding mode attribute. The
    // activation attributes are OPTIONAL so that a convolution without a fused activation need not
    // mention them; their defaults mark them as not set, and the constraint added last rejects an
    // op that fuses a hard activation but leaves them that way.
    def.add_attr(kernel_attr(text, dims))
        .add_attr(stride_attr(text, dims))
        .add_attr(dilation_attr(text, dims))
        .add_attr(pad_attr(pad_text, dims))
        .add_attr(AttrDefBuilder<std::string>::build(
            "nonlinear", AttrDef::OPTIONAL,
            typed("string",
                  "nonlinear type, \"NONE\", \"RELU\", \"PRELU\", \"LEAKYRELU\",\"RELU6\",\"HSIGMOID\",\"HSWISH\"."),
            ""))
        .add_attr(AttrDefBuilder<int>::build("hsigmoid_in", AttrDef::OPTIONAL, typed("int", "fix_point of hsigmoid"),
                                             -128))
        .add_attr(AttrDefBuilder<int>::build("shift_hsigmoid", AttrDef::OPTIONAL,
                                             typed("int", "shift value after hsigmoid"), -128))
        .add_attr(AttrDefBuilder<int>::build("shift_hswish", AttrDef::OPTIONAL,
                                             typed("int", "shift value after hswish"), -128))
        .add_constraint(&check_fused_activation);
  };
}

// The same lifetime rules hold as for the fix-point family: `text` and `input_text` must refer to
// static data. The padding mode is called "auto_pad" in this family, not "pad_mode", so code that
// reads the mode of any convolution has to know both names.
std::function<void(OpDef&)> qlinear_conv_generator(DataType::Type type, const WindowText& text,
                                                   const char* input_text, std::uint32_t dims) {
  return [type, &text, input_text, dims](OpDef& def) {
    add_conv_inputs(def, type, input_text, text.weights);
    // These come after the shared inputs, so whatever they append to the definition lies behind
    // input, weights and bias. Changing the order of the calls would change the order of the
    // definition's lists.
    op_def_text::add_x_quantization(def);
    op_def_text::add_w_quantization(def);
    op_def_text::add_y_quantization(def);
    def.add_attr(AttrDefBuilder<std::string>::build(
                     "auto_pad", AttrDef::REQUIRED,
                     typed("string",
                           "We support 4 padding mode: FLOOR, CEIL, SAME, VALID. For example, when you parsing models "
                           "from other frameworks, `caffe->\"CEIL\",  tensorflow->\"SAME\" or \"VALID\", "
                           "pytorch->\"FLOOR\"(default) or \"CEIL\".`")))
        .add_attr(kernel_attr(text, dims))
        .add_attr(stride_attr(text, dims))
        .add_attr(dilation_attr(text, dims))
        .add_attr(pad_attr(text.pad, dims));
  };
}

}  // namespace

std::function<void(OpDef&)> Conv1dOpDefGenerator(DataType::Type type) {
  return float_conv_generator(type, kWindow1d, 1);
}

// With dims = 2, kernel and stride are declared with two entries, dilation defaults to {1, 1} and
// pad to {0, 0, 0, 0}. The table and the number must describe the same rank, as nothing checks one
// against the other.
std::function<void(OpDef&)> ConvOpDefGenerator(DataType::Type type) {
  return float_conv_generator(type, kWindow2d, 2);
}

std::function<void(OpDef&)> Conv3dOpDefGenerator(DataType::Type type) {
  return float_conv_generator(type, kWindow3d, 3);
}

// The pad text turns into a temporary std::string in this call, which the generator copies.
std::function<void(OpDef&)> FixedConvOpDefGenerator(DataType::Type type) {
  return fixed_conv_generator(type, kWindow2d, kWindow2d.input, 2, kWindow2d.pad);
}

// The added sentence starts with a space, as it follows the table's text directly. The joined
// string is a temporary, which is why fixed_conv_generator captures its pad text by value.
std::function<void(OpDef&)> FixedConv3dOpDefGenerator(DataType::Type type) {
  return fixed_conv_generator(
      type, kWindow3d, kInput3dFix, 3,
      std::string(kWindow3d.pad) + " This attribute is optional and need not be given when the pad mode is SAME or "
                                   "VALID.");
}

std::function<void(OpDef&)> QLinearConvOpDefGenerator(DataType::Type type) {
  return qlinear_conv_generator(type, kWindow2d, kWindow2d.input, 2);
}

std::function<void(OpDef&)> QLinearConv3dOpDefGenerator(DataType::Type type) {
  return qlinear_conv_generator(type, kWindow3d, kInput3dFix, 3);
}

namespace {

const char* const kPoolPadMode =
    "The padding mode, one of FLOOR, CEIL, SAME and VALID. Models from other frameworks map to them as caffe -> "
    "CEIL, tensorflow -> SAME or VALID, pytorch -> FLOOR (its default) or CEIL.";

// Captures plain values only, so the generator has no lifetime rule of its own. Window sizes,
// strides and pads follow from dims: for 2 they have two, two and four entries, and the pad
// default is {0, 0, 0, 0}.
std::function<void(OpDef&)> pool_generator(DataType::Type type, std::uint32_t dims) {
  return [type, dims](OpDef& def) {
    // Selects between two sets of texts: any value other than 1 gets the 2-D ones. A 3-D pool
    // would need texts of its own, though its attribute lengths would already come out right.
    const bool one = dims == 1;
    def.add_input_arg(input("input", OpArgDef::REQUIRED, type,
                            one ? "An input tensor with shape `[batch, in_length, in_channels]`."
                                : "An input tensor with shape `[batch, in_height, in_width, in_channels]`."))
        .add_attr(AttrDefBuilder<VecInt>::build(
            "kernel", AttrDef::REQUIRED, dims,
            typed("vector<int>", one ? "The kernel size of the pooling window: {kernel_length}."
                                     : "The kernel sizes of the pooling window: {kernel_width, kernel_height}.")))
        .add_attr(AttrDefBuilder<VecInt>::build(
            "stride", AttrDef::REQUIRED, dims,
            typed("vector<int>", one ? "The stride of the pooling window: {stride_length}."
                                     : "The strides of the pooling window: {stride_width, stride_height}.")))
        .add_attr(AttrDefBuilder<std::string>::build("pad_mode", AttrDef::REQUIRED, typed("string", kPoolPadMode)))
        .add_attr(AttrDefBuilder<VecInt>::build(
            "pad", AttrDef::OPTIONAL, 2 * dims,
            typed("vector<int>", one ? "The padding of the input feature maps: {left, right}. Zero padding is the "
                                       "default."
                                     : "The padding of the input feature maps: {left, right, top, bottom}. Zero "
                                       "padding is the default."),
            VecInt(2 * dims, 0)))
        .add_attr(AttrDefBuilder<bool>::build(
            "global", AttrDef::OPTIONAL,
            typed("bool", one ? "Global pooling: the window covers the whole feature map and the output length is 1."
                              : "Global pooling: the window covers the whole feature map and the output width and "
                                "height are 1."),
            false));
  };
}

// Every op of the family needs at least two inputs.
void check_two_inputs(Op* op) {
  // The argument is declared REQUIRED_AND_REPEATED, which does not by itself ask for a second
  // input, so this constraint does. One input fails, while two or more pass.
  CHECK(op->get_input_num() > 1) << op->to_string(",", "{", "}") << " only has " << op->get_input_num()
                                 << " input arguments, but it requires at least 2 inputs.";
}

// Documentation text only; no code here compares shapes. In the third example the trailing
// dimensions pair up as 10 with 1, 32 with 1 and 32 with 32, and the leading 1 has no partner, so
// the result is 1 x 32 x 32 x 10. The last example fails at once on 10 against 2.
const char* const kBroadcastAnnotation =
    "We support broadcasting operations:\n"
    "    \"add\": input[0] + input[1]\n"
    "    \"sub\": input[0] - input[1]\n"
    "    \"mul\": input[0] * input[1]\n"
    "    \"div\": input[0] / input[1]\n"
    "    \"min\": min(input[0], input[1])\n"
    "    \"max\": max(input[0], input[1])\n"
    "    \"equal\": equal(input[0], input[1])\n"
    "    \"greater\": greater(input[0], input[1])\n"
    "    \"greater_or_equal\": greater_or_equal(input[0], input[1])\n"
    "    \"less\": less(input[0], input[1])\n"
    "    \"less_or_equal\": less_or_equal(input[0], input[1])\n"
    "    \"or\": or(input[0], input[1])\n"
    "    \"and\": and(input[0], input[1])\n"
    "\n"
    "Broadcasting compares the two shapes element-wise, starting with the trailing dimensions. Two dimensions are "
    "compatible when they are equal or one of them is 1; otherwise the shapes mismatch. The result takes the larger "
    "size along each dimension. Examples:\n"
    "    channel-wise bias add: 1 x 112 x 112 x 64 (4-d) with 64 (1-d) gives 1 x 112 x 112 x 64\n"
    "    element-wise add: 32 x 32 x 10 with 32 x 32 x 10 gives 32 x 32 x 10\n"
    "    1 x 32 x 32 x 10 with 32 x 1 x 1 gives 1 x 32 x 32 x 10\n"
    "    1 x 32 x 32 x 10 with 1 x 32 x 2 mismatch\n";

const char* const kRoundModes =
    "The rounding of the float data, f(x):\n"
    "    STD_ROUND: the nearest integer, halves away from zero (std::round): f(2.3) = 2, f(2.5) = 3, f(-2.5) = -3, "
    "f(-2.6) = -3\n"
    "    KVU_ROUND: ceil(x) when x < 0 and x - floor(x) == 0.5, else std::round(x), so halves go toward positive "
    "infinity: f(2.3) = 2, f(2.5) = 3, f(-2.5) = -2, f(-2.6) = -3\n"
    "    PY3_ROUND: the nearest integer, halves to even: f(2.3) = 2, f(2.5) = 2, f(-2.5) = -2, f(-2.6) = -3";

}  // namespace

std::function<void(OpDef&)> Pool1dOpDefGenerator(DataType::Type type) { return pool_generator(type, 1); }
std::function<void(OpDef&)> Pool2dOpDefGenerator(DataType::Type type) { return pool_generator(type, 2); }

std::function<void(OpDef&)> BroadcastOpDefGenerator(DataType::Type type) {
  return [type](OpDef& def) {
    // set_annotation replaces the text, so a definition that wants its own must set it after
    // inheriting. The constraint is appended and stays in force next to those the definition adds.
    def.add_input_arg(input("input", OpArgDef::REQUIRED_AND_REPEATED, type, kFeatureMaps))
        .set_annotation(kBroadcastAnnotation)
        .add_constraint(&check_two_inputs);
  };
}

std::function<void(OpDef&)> FixOpDefGenerator(DataType::Type type) {
  return [type](OpDef& def) {
    using I64 = std::int64_t;
    // Only the first four attributes must be given; the bfp ones have defaults, with "none" as the
    // method. As an example, fix_point = 4 with bit_width = 8 and if_signed = true means steps of
    // 1/16 and a range from -8 to 7.9375. For the sub-block limit, sub_block_shift_bits = 2 allows
    // shifts up to 2 * 2 - 1 = 3.
    def.add_input_arg(input("input", OpArgDef::REQUIRED, type, kFeatureMaps))
        .add_attr(AttrDefBuilder<int>::build(
            "fix_point", AttrDef::REQUIRED,
            typed("int", "The fixed position of the output feature maps: the number of fraction bits.")))
        .add_attr(AttrDefBuilder<int>::build("bit_width", AttrDef::REQUIRED,
                                             typed("int", "The bit width of the output feature maps.")))
        .add_attr(AttrDefBuilder<std::string>::build("round_mode", AttrDef::REQUIRED, typed("string", kRoundModes)))
        .add_attr(AttrDefBuilder<bool>::build("if_signed", AttrDef::REQUIRED,
                                              typed("bool", "Whether the output feature maps are signed.")))
        .add_attr(AttrDefBuilder<std::string>::build(
            "bfp_method", AttrDef::OPTIONAL,
            "method adopted to apply bfp quantization. none, to_bfp, to_bfp_v2, to_bfp_prime_shared are allowed",
            "none"))
        .add_attr(AttrDefBuilder<I64>::build("block_size", AttrDef::OPTIONAL,
                                             "block size for applying bfp quantization.", 0))
        .add_attr(AttrDefBuilder<I64>::build(
            "sub_block_size", AttrDef::OPTIONAL,
            "sub block size for high precision quantization, only valid in bfp_method = to_bfp_prime_shared.", 0))
        .add_attr(AttrDefBuilder<I64>::build(
            "sub_block_shift_bits", AttrDef::OPTIONAL,
            "Each sub-block shift is the difference between the shared exponent and the largest exponent in the "
            "sub-block, at most pow(2, sub_block_shift_bits) - 1; only valid in bfp_method = to_bfp_prime_shared.",
            0))
        .add_attr(AttrDefBuilder<I64>::build(
            "convert_to_bfloat_before_bfp", AttrDef::OPTIONAL,
            "When 1, a quantize-dequantize step comes before the bfp conversion: bfp' = qdq + bfp.", 0))
        .add_attr(AttrDefBuilder<I64>::build(
            "axis", AttrDef::OPTIONAL,
            "The axis along which the feature map is first padded with 0 to a multiple of block_size before "
            "quantization.",
            -1));
  };
}

// Declares a single input and nothing else, so attributes, annotation and shape inference are left
// to the inheriting definition. The input alone lets register_h accept it without the "shape" and
// "data_type" hints.
std::function<void(OpDef&)> ActivationOpDefGenerator(DataType::Type type) {
  return [type](OpDef& def) { def.add_input_arg(input("input", OpArgDef::REQUIRED, type, kFeatureMaps)); };
}

// Calls the x and y helpers but not the w one that the qlinear convolutions also use, as this
// family declares no weights.
std::function<void(OpDef&)> QlinearActivationOpDefGenerator(DataType::Type type) {
  return [type](OpDef& def) {
    def.add_input_arg(input("input", OpArgDef::REQUIRED, type, kFeatureMaps));
    op_def_text::add_x_quantization(def);
    op_def_text::add_y_quantization(def);
  };
}

}  // namespace tarq
