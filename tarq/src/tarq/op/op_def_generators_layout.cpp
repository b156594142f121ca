// Generators of the quantize, reduction, interface, resize, expand, concat, reorg,
// pixel-shuffle and pad families.
#include <string>
#include <vector>

#include "tarq/attrs/attr_def.h"
#include "tarq/op/op.h"
#include "tarq/op/op_def_generators.h"
#include "tarq/op/op_def_text.h"
#include "tarq/op/shape_inference.h"
#include "tarq/util/check.h"

namespace tarq {

using op_def_text::input;
using op_def_text::kFeatureMaps;
using op_def_text::typed;
using VecInt = std::vector<int>;
using VecFloat = std::vector<float>;

const char* const kRoundModeText =
    "`Datatype`: `string`\n"
    "\n"
    "The round mode function for transforming the float data.The round mode is one of `{STD_ROUND, KVU_ROUND, "
    "PY3_ROUND}`\n"
    "\n"
    "(1). If the round_mode = `STD_ROUND`:\n"
    "\n"
    "    f(x) = std::round(x)\n"
    "For example, f(2.3) = 2, f(2.5) = 3, f(-2.5) = -3, f(-2.6) = -3.\n"
    "\n"
    "(2). If the round_mode = `KVU_ROUND`:\n"
    "\n"
    "    f(x) = ((x < 0) && (x - floor(x) == 0.5))\n"
    "           ? std::ceil(x)\n"
    "           : std::round(x)\n"
    "For example, f(2.3) = 2, f(2.5) = 3, f(-2.5) = -2, f(-2.6) = -3.\n"
    "\n"
    "(3). If the round_mode = `PY3_ROUND`:\n"
    "\n"
    "Round to even.For example, f(2.3) = 2, f(2.5) = 2, f(-2.5) = -2, f(-2.6) = -3.\n"
    "\n";

std::function<void(OpDef&)> QdqOpDefGenerator(DataType::Type type) {
  return [type](OpDef& def) {
    const char* scale_text = "Quantization scale, float scale or power of 2 scale .";
    const char* zero_text = "Zero point for quantization.";
    def.add_input_arg(input("input", OpArgDef::REQUIRED, type, kFeatureMaps))
        .add_input_arg(input("scale", OpArgDef::OPTIONAL, DataType::FLOAT, scale_text))
        .add_attr(op_def_text::scale_attr("scale", scale_text))
        .add_input_arg(input("zero_point", OpArgDef::OPTIONAL, DataType::INT, zero_text))
        .add_attr(op_def_text::zero_point_attr("zero_point", zero_text))
        .add_attr(AttrDefBuilder<int>::build(
            "axis", AttrDef::OPTIONAL, typed("int", "The channel axis index, for channel-wise quantization."), 1))
        .add_attr(AttrDefBuilder<std::string>::build("round_mode", AttrDef::OPTIONAL, kRoundModeText,
                                                     std::string("KVU_ROUND")))
        .add_attr(AttrDefBuilder<std::string>::build(
            "data_type", AttrDef::REQUIRED,
            typed("string", "The data type of the data of output feature maps, we use FLOAT32 as the default.")));
  };
}

std::function<void(OpDef&)> ReductionOpDefGenerator(DataType::Type type) {
  return [type](OpDef& def) {
    def.add_input_arg(input("input", OpArgDef::REQUIRED, type, kFeatureMaps))
        .add_attr(AttrDefBuilder<VecInt>::build("axis", AttrDef::REQUIRED, 0,
                                                typed("vector<int>", "The dimensions to reduce.")))
        .add_attr(AttrDefBuilder<bool>::build(
            "keep_dims", AttrDef::REQUIRED, typed("bool", "specify whether the reduced dimension is kept or not.")));
  };
}

std::function<void(OpDef&)> QlinearReductionOpDefGenerator(DataType::Type type) {
  return [type](OpDef& def) {
    def.inherit_from(ReductionOpDefGenerator(type));
    op_def_text::add_x_quantization(def);
    op_def_text::add_y_quantization(def);
  };
}

std::function<void(OpDef&)> InterfaceOpDefGenerator(DataType::Type type) { return ActivationOpDefGenerator(type); }

std::function<void(OpDef&)> ResizeOpDefGenerator(DataType::Type type) {
  return [type](OpDef& def) {
    def.add_input_arg(input("input", OpArgDef::REQUIRED, type, kFeatureMaps))
        .add_input_arg(input("size", OpArgDef::OPTIONAL, DataType::INT,
                             "Constant values denotes the shape of the output feature maps."))
        .add_attr(AttrDefBuilder<std::string>::build("mode", AttrDef::REQUIRED,
                                                     typed("string", "NEAREST, BILINEAR, TRILINEAR or CUBIC")))
        .add_attr(AttrDefBuilder<bool>::build(
            "align_corners", AttrDef::OPTIONAL,
            typed("bool", "If true, preserving the values at the corner pixels. Defaults to false."), false))
        .add_attr(AttrDefBuilder<bool>::build("half_pixel_centers", AttrDef::OPTIONAL,
                                              typed("bool", "If true, use half-pixel as centers."), false))
        .add_attr(AttrDefBuilder<bool>::build(
            "exclude_outside", AttrDef::OPTIONAL,
            typed("bool",
                  "If true, the weight of sampling locations outside the tensor will be set to 0 and the weight "
                  "will be renormalized so that their sum is 1.0."),
            true))
        .add_attr(AttrDefBuilder<float>::build(
            "cubic_coeff", AttrDef::OPTIONAL,
            typed("float",
                  "The coefficient 'a' used in cubic interpolation. Two common choice are -0.5 (in some cases of "
                  "TensorFlow) and -0.75 (in PyTorch)."),
            -0.75f));
  };
}

std::function<void(OpDef&)> ExpandOpDefGenerator(DataType::Type type) {
  return [type](OpDef& def) {
    def.add_input_arg(input("input", OpArgDef::REQUIRED, type, kFeatureMaps))
        .add_input_arg(input("shape", OpArgDef::REQUIRED, DataType::INT, "The desired expanded shape."))
        .set_annotation("Expand the input to the shape indicated by 'shape'")
        .set_shape_infer(&shape_infer_expand);
  };
}

std::function<void(OpDef&)> ConcatOpDefGenerator(DataType::Type type) {
  return [type](OpDef& def) {
    def.add_input_arg(input("input", OpArgDef::REQUIRED_AND_REPEATED, type, kFeatureMaps))
        .add_attr(AttrDefBuilder<int>::build("axis", AttrDef::REQUIRED,
                                             typed("int", "Dimension along which to concatenate.")));
  };
}

namespace {
// The reorg and pixel-shuffle families always take FLOAT NHWC maps.
void add_nhwc_input(OpDef& def) {
  def.add_input_arg(
      input("input", OpArgDef::REQUIRED, DataType::FLOAT, "`[batch, in_height, in_width, in_channels]`."));
}
}  // namespace

std::function<void(OpDef&)> ReorgOpDefGenerator(DataType::Type) {
  return [](OpDef& def) {
    add_nhwc_input(def);
    def.add_attr(AttrDefBuilder<int>::build("scale", AttrDef::REQUIRED, typed("int", "scale for reorg")))
        .add_attr(AttrDefBuilder<bool>::build("reverse", AttrDef::REQUIRED, typed("bool", "reorg or reversed reorg")));
  };
}

std::function<void(OpDef&)> PixelShuffleOpDefGenerator(DataType::Type) {
  return [](OpDef& def) {
    add_nhwc_input(def);
    def.add_attr(AttrDefBuilder<int>::build("scale", AttrDef::REQUIRED, typed("int", "scale for PixelShuffle")))
        .add_attr(AttrDefBuilder<bool>::build("upscale", AttrDef::REQUIRED,
                                              typed("bool", "upscale or downscale PixelShuffle.")));
  };
}

namespace {
std::string pad_block(const char* mode, const char* row1, const char* row2, const char* row3) {
  return std::string("if the mode = \"") + mode +
         "\"\n\n    input = [[1, 2],\n             [3, 4]]\n    paddings = [0, 1, 1, 0]\n    output = [[" + row1 +
         "],\n              [" + row2 + "],\n              [" + row3 + "]]\n";
}

void paddings_length(Op* op) {
  const std::vector<int> in_shape = op->get_input_tensor("input", 0)->get_shape();
  const std::vector<int> pad_shape = op->get_attr<std::vector<int>>("paddings");
  CHECK(in_shape.size() * 2 == pad_shape.size())
      << "the number of attr \"paddings\" should be equal to 2 * the number of input dimensions.";
}
}  // namespace

std::function<void(OpDef&)> PadOpDefGenerator(DataType::Type type) {
  return [type](OpDef& def) {
    def.add_input_arg(input("input", OpArgDef::REQUIRED, type, kFeatureMaps))
        .add_attr(AttrDefBuilder<VecInt>::build(
            "paddings", AttrDef::REQUIRED, 0,
            typed("vector<int>",
                  "pad along different dimensions, the number of value in paddings should be 2 times the number of "
                  "dimensions of input feature maps.The n-th dimension of the output feature maps equals to:\n\n"
                  "    (n-th dim) out =\n        paddings[2n] + (n-th dim) in + paddings[2n + 1]")))
        .add_attr(AttrDefBuilder<std::string>::build("mode", AttrDef::REQUIRED,
                                                     typed("string", "`CONSTANT`,`REFLECT` or `SYMMETRIC`")))
        .set_annotation("For example,\n\n" + pad_block("CONSTANT", "0, 1, 2", "0, 3, 4", "0, 0, 0") +
                        pad_block("REFLECT", "2, 1, 2", "4, 3, 4", "2, 1, 2") +
                        pad_block("SYMMETRIC", "1, 1, 2", "3, 3, 4", "3, 3, 4"))
        .add_constraint(&paddings_length);
  };
}

}  // namespace tarq
