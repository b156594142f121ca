// Generators of the layer-normalization, strided-slice, exp, correlation, cost-volume,
// pow, where, gather, broadcast-tile, quantized matmul and attention, gather-elements,
// grid-sample and quantized l2-normalize families.
#include <cstdint>
#include <string>
#include <vector>

#include "tarq/attrs/attr_def.h"
#include "tarq/op/op.h"
#include "tarq/op/op_def_generators.h"
#include "tarq/op/op_def_text.h"
#include "tarq/op/shape_inference.h"
#include "tarq/util/check.h"

namespace tarq {

using op_def_text::add_attention_core;
using op_def_text::input;
using op_def_text::kTransposeAText;
using op_def_text::kTransposeBText;
using op_def_text::kFeatureMaps;
using op_def_text::scale_attr;
using op_def_text::typed;
using op_def_text::zero_point_attr;
using VecInt = std::vector<int>;
using VecFloat = std::vector<float>;
using VecChar = std::vector<char>;

std::function<void(OpDef&)> LayerNormOpDefGenerator(DataType::Type type) {
  return [type](OpDef& def) {
    def.add_input_arg(input("input", OpArgDef::REQUIRED, type, kFeatureMaps))
        .add_input_arg(input("weights", OpArgDef::REQUIRED, type, "scale tensor."))
        .add_input_arg(input("bias", OpArgDef::OPTIONAL, type, "bias tensor."))
        .add_attr(AttrDefBuilder<int>::build("axis", AttrDef::OPTIONAL,
                                             typed("int", "The first normalization dimension."), -1))
        .add_attr(AttrDefBuilder<float>::build(
            "epsilon", AttrDef::OPTIONAL, typed("float", "The epsilon value to use to avoid division by zero."),
            1e-5f))
        .add_attr(AttrDefBuilder<int>::build(
            "stash_type", AttrDef::OPTIONAL,
            typed("int",
                  "Type of Mean and InvStdDev. This also specifies stage one's computation precision."),
            1))
        .set_shape_infer(&shape_infer_layernorm);
  };
}

std::function<void(OpDef&)> StridedSliceOpDefGenerator(DataType::Type) {
  return [](OpDef& def) {
    def.add_input_arg(input("input", OpArgDef::REQUIRED, DataType::FLOAT, kFeatureMaps))
        .add_attr(AttrDefBuilder<VecInt>::build("begin", AttrDef::REQUIRED, 0,
                                                typed("vector<int>", "start location of slicing")))
        .add_attr(AttrDefBuilder<VecInt>::build("end", AttrDef::REQUIRED, 0,
                                                typed("vector<int>", "end location of slicing")))
        .add_attr(
            AttrDefBuilder<VecInt>::build("strides", AttrDef::REQUIRED, 0, typed("vector<int>", "strides of slicing")))
        .set_annotation("This operator is NumPy-style slicing syntax,\n\n    output = input[begin:end:strides]\n")
        .set_shape_infer(&shape_infer_strided_slice);
  };
}

std::function<void(OpDef&)> ExpOpDefGenerator(DataType::Type type) {
  return [type](OpDef& def) {
    def.add_input_arg(input("input", OpArgDef::REQUIRED, type, kFeatureMaps))
        .set_annotation("This function computes the exponential of the input tensor element-wise.\n\n    f(x) = exp(x)\n")
        .set_shape_infer(&shape_infer_exp);
  };
}

namespace {
// The correlation and cost-volume families: FLOAT maps, one size attribute, the output
// shape and data type.
std::function<void(OpDef&)> correlation_family(const char* size_name, const char* size_text,
                                               void (*shape_infer)(Op*)) {
  return [size_name, size_text, shape_infer](OpDef& def) {
    def.add_input_arg(input("input", OpArgDef::REPEATED, DataType::FLOAT, ""))
        .add_attr(AttrDefBuilder<int>::build(size_name, AttrDef::REQUIRED, typed("int", size_text)))
        .add_attr(AttrDefBuilder<VecInt>::build("shape", AttrDef::REQUIRED, 0,
                                                typed("vector<int>", "The shape of the output tensor")))
        .add_attr(AttrDefBuilder<std::string>::build(
            "data_type", AttrDef::REQUIRED,
            typed("string", "The data type of the data of output feature maps, we use FLOAT32 as the default.")))
        .set_annotation("This operator is not defined by TARQ.")
        .set_shape_infer(shape_infer);
  };
}
}  // namespace

std::function<void(OpDef&)> Correlation2dOpDefGenerator(DataType::Type) {
  return correlation_family("pad_size", "pad_size for feature maps", &shape_infer_correlation2d_elemwise);
}

std::function<void(OpDef&)> Correlation1dOpDefGenerator(DataType::Type) {
  return correlation_family("pad_size", "pad_size for feature maps", &shape_infer_correlation1d_elemwise);
}

std::function<void(OpDef&)> CostVolumeOpDefGenerator(DataType::Type) {
  return correlation_family("maxdisp", "maxdisp for feature maps", &shape_infer_cost_volume);
}

std::function<void(OpDef&)> PowOpDefGenerator(DataType::Type) {
  return [](OpDef& def) {
    def.add_input_arg(input("input", OpArgDef::REQUIRED, DataType::FLOAT, kFeatureMaps))
        .add_input_arg(input("exponent", OpArgDef::REQUIRED, DataType::FLOAT, "The exponent, can be x-dimension."))
        .add_attr(scale_attr("a_scale", "Input a quantization scale, float scale or power of 2 scale ."))
        .add_attr(zero_point_attr("a_zero_point", "Zero point for input a quantization."))
        .add_attr(scale_attr("b_scale", "Input b quantization scale, float scale or power of 2 scale ."))
        .add_attr(zero_point_attr("b_zero_point", "Zero point for input b quantization."))
        .add_attr(scale_attr("y_scale", "Output quantization scale, float scale or power of 2 scale ."))
        .add_attr(zero_point_attr("y_zero_point", "Zero point for output quantization."))
        .set_annotation(
            "This function takes the power of each element in input with exponent and returns a tensor with the "
            "result.\n\n     f(x) = x ^ exponent\n")
        .set_shape_infer(&shape_infer_pow);
  };
}

namespace {
// The condition and the two value tensors.
void where_input_count(Op* op) {
  LOG_IF(FATAL, op->get_input_num() != 3)
      << "Check failed: op->get_input_num() == 3 " << op->to_string(",", "{", "}") << " has " << op->get_input_num()
      << " input arguments, but it requires has 3 input arguments.";
}
}  // namespace

std::function<void(OpDef&)> WhereOpDefGenerator(DataType::Type type) {
  return [type](OpDef& def) {
    def.add_input_arg(input("condition", OpArgDef::REQUIRED, DataType::UINT, "The condition, bool type in onnx."))
        .add_input_arg(input("input", OpArgDef::REQUIRED_AND_REPEATED, type, kFeatureMaps))
        .set_annotation(
            "This function return elements, either from input or other, depending on condition.\n\n For "
            "example,\n\nif the condition = \"nonzero\"\n\n    output = input\nif the condition = \"zero\"\n\n    "
            "output = other\n")
        .set_shape_infer(&shape_infer_where)
        .add_constraint(&where_input_count);
  };
}

namespace {
const char* const kGatherText =
    "Gather input tensor with index tensor, check ONNX Gather OP or numpy.take() definitions.";

void add_gather_axis(OpDef& def) {
  def.add_attr(AttrDefBuilder<int>::build("axis", AttrDef::OPTIONAL, typed("int", "Which axis to gather on."), 0))
      .add_attr(AttrDefBuilder<bool>::build(
          "scalar_index", AttrDef::OPTIONAL,
          typed("bool",
                "Treat single element index tensor as scalar.\n\nTARQ doesn't have scalar tensors, but using scalar "
                "tensor vs normal tensor as indices result in different output shapes.\n\nHere we add an attribute "
                "to control this behaviour."),
          false));
}
}  // namespace

std::function<void(OpDef&)> GatherOpDefGenerator(DataType::Type type) {
  return [type](OpDef& def) {
    def.add_input_arg(input("input", OpArgDef::REQUIRED, type, kFeatureMaps))
        .add_input_arg(input("indices", OpArgDef::REQUIRED, DataType::INT, "The index tensor, can be x-dimension."))
        .set_annotation(kGatherText);
    add_gather_axis(def);
    def.set_shape_infer(&shape_infer_gather);
  };
}

std::function<void(OpDef&)> QuantizedGatherOpDefGenerator(DataType::Type type) {
  return [type](OpDef& def) {
    def.add_input_arg(input("input", OpArgDef::REQUIRED, type, kFeatureMaps))
        .set_annotation(kGatherText)
        .add_attr(AttrDefBuilder<VecInt>::build("indices", AttrDef::REQUIRED, 0,
                                                typed("vector<int>", "The index tensor, can be x-dimension.")))
        .add_attr(AttrDefBuilder<VecInt>::build("indices_shape", AttrDef::REQUIRED, 0,
                                                typed("vector<int>", "The index tensor shape, can be x-dimension.")));
    add_gather_axis(def);
    def.set_shape_infer(&shape_infer_quantize_gather);
  };
}

std::function<void(OpDef&)> BroadcastTileOpDefGenerator(DataType::Type type) {
  return [type](OpDef& def) {
    def.add_input_arg(input("input", OpArgDef::REQUIRED, type, kFeatureMaps))
        .add_input_arg(input("repeats", OpArgDef::REQUIRED, DataType::INT,
                             "Includes numbers of repeated copies along input\xE2\x80\x99s dimensions."))
        .set_annotation(
            "Tile the input tensor according to repeats, support broadcast.\n\n"
            "In ONNX and TensorFlow, Tile don't support broadcast.\n"
            "The size of repeats must equal the number of dimensions of the input, for example:\n"
            "    A = [[1, 2], [3, 4]], repeats = [1, 2]\n"
            "    Tile(A, repeats) = [[1, 2, 1, 2], [3, 4, 3, 4]]\n"
            "    constraint: A.ndim == repeats.size\n\n"
            "In PyTorch and NumPy, Tile supports broadcast: the result has d = max(repeats.size, A.ndim) "
            "dimensions.\n"
            "If A.ndim < repeats.size, A is promoted to d dimensions by prepending new axes.\n"
            "For example, d=2: (3,)->(1, 3); d=4: (2, 2)->(1, 1, 2, 2)\n"
            "If A.ndim > repeats.size, repeats is promoted to d dimensions by prepending 1s to it.\n"
            "For example, d=4: [4, 2]->[1, 1, 4, 2]\n")
        .set_shape_infer(&shape_infer_broadcast_tile);
  };
}

std::function<void(OpDef&)> QLinearMatmulOpDefGenerator(DataType::Type type) {
  return [type](OpDef& def) {
    auto int32 = [](const char* name, const char* text) {
      return AttrDefBuilder<int>::build(name, AttrDef::OPTIONAL, typed("std::int32_t", text), 0);
    };
    auto shifts = [](const char* name, const char* text) {
      return AttrDefBuilder<VecChar>::build(name, AttrDef::OPTIONAL, 0, typed("char", text), VecChar{});
    };
    def.add_input_arg(input("input", OpArgDef::REQUIRED_AND_REPEATED, type, kFeatureMaps))
        .add_input_arg(input("weights", OpArgDef::OPTIONAL, type, "Contingent x-dimension weights"))
        .add_input_arg(input("bias", OpArgDef::OPTIONAL, type, "A bias tensor with shape `[N]`."));
    op_def_text::add_x_quantization(def);
    op_def_text::add_w_quantization(def);
    op_def_text::add_y_quantization(def);
    def.add_attr(AttrDefBuilder<bool>::build("transpose_a", AttrDef::REQUIRED, typed("bool", kTransposeAText)))
        .add_attr(AttrDefBuilder<bool>::build("transpose_b", AttrDef::REQUIRED, typed("bool", kTransposeBText)))
        .add_attr(int32("M0", "quantization effective number of float y_scale/(x_scale * w_scale)."))
        .add_attr(int32("M1", "-M0 * Z1."))
        .add_attr(int32("M2", "-M0 * Z2."))
        .add_attr(AttrDefBuilder<std::int64_t>::build("M3", AttrDef::OPTIONAL,
                                                      typed("std::int64_t", "M0 * K * Z1 * Z2 + Z3 << sft."),
                                                      std::int64_t{0}))
        .add_attr(shifts("sft", "quantization exp number of float y_scale/(x_scale * w_scale)."))
        .add_attr(shifts("sft1", "extra shift bit of M1(int64) exceed 32bit"))
        .add_attr(shifts("sft2", "extra shift bit of M2(int64) exceed 32bit"))
        .add_attr(shifts("shift", "log2(K)."));
  };
}

std::function<void(OpDef&)> QLinearAttentionOpDefGenerator(DataType::Type type) {
  return [type](OpDef& def) {
    auto scale = [](const char* name, const char* text) {
      return AttrDefBuilder<float>::build(name, AttrDef::OPTIONAL, typed("float", text), 1.0f);
    };
    auto zp = [](const char* name, const char* text) {
      return AttrDefBuilder<int>::build(name, AttrDef::OPTIONAL, typed("std::int32_t", text), 0);
    };
    add_attention_core(def, type);
    def.add_attr(scale("qmat_scale", "Quant scale for input (Query) tensor."))
        .add_attr(zp("qmat_zp", "Quant zero-point for input (Query) tensor."))
        .add_attr(scale("kmat_scale", "Quant scale for Key tensor."))
        .add_attr(zp("kmat_zp", "Quant zero-point for Key tensor."))
        .add_attr(scale("vmat_scale", "Quant scale for Value tensor."))
        .add_attr(zp("vmat_zp", "Quant zero-point for Value tensor."))
        .add_attr(scale("att_mask_scale", "Quant scale for the attention mask tensor."))
        .add_attr(zp("att_mask_zp", "Quant zero-point for the attention mask tensor."))
        .add_attr(scale("y_scale", "Output quantization scale."))
        .add_attr(zp("y_zp", "Zero point for output quantization."));
  };
}

std::function<void(OpDef&)> GatherElementsOpDefGenerator(DataType::Type type) {
  return [type](OpDef& def) {
    def.add_input_arg(input("input", OpArgDef::REQUIRED, type, kFeatureMaps))
        .add_input_arg(input("indices", OpArgDef::REQUIRED, DataType::INT, "The index tensor, can be x-dimension."))
        .set_annotation(
            "This operator is the inverse of ScatterElements. It is similar to Torch's gather operation.")
        .add_attr(AttrDefBuilder<int>::build("axis", AttrDef::OPTIONAL, typed("int", "Which axis to gather on."), 0));
  };
}

std::function<void(OpDef&)> GridSampleOpDefGenerator(DataType::Type type) {
  return [type](OpDef& def) {
    def.add_input_arg(input("input", OpArgDef::REQUIRED, type, kFeatureMaps))
        .add_input_arg(input("grid", OpArgDef::REQUIRED, type,
                             "The sampling grid: for an N-D input, [batch, out_dim_1, ..., out_dim_(N-2), N-2] "
                             "coordinates in [-1, 1], can be x-dimension."))
        .set_annotation(
            "The GridSample operator is often used in doing grid generator and sampler in the Spatial Transformer "
            "Networks.")
        .add_attr(AttrDefBuilder<int>::build(
            "align_corners", AttrDef::OPTIONAL,
            typed("int",
                  "If align_corners=1, the extrema (-1 and 1)  are considered as referring to the center points of "
                  "the input's corner pixels (voxels, etc.). If align_corners=0, they are instead considered as "
                  "referring to the corner points of the input's corner pixels (voxels, etc.), making the sampling "
                  "more resolution agnostic."),
            0))
        .add_attr(AttrDefBuilder<std::string>::build(
            "mode", AttrDef::OPTIONAL,
            typed("string",
                  "Three interpolation modes: linear (default), nearest and cubic. The \xE2\x80\x9Clinear\xE2\x80\x9D "
                  "mode covers linear and N-linear interpolation, depending on the number of spatial dimensions of "
                  "the input (linear for one spatial dimension, bilinear for two, and so on). The "
                  "\xE2\x80\x9C" "cubic\xE2\x80\x9D mode likewise covers N-cubic interpolation under the same rule. "
                  "The \xE2\x80\x9Cnearest\xE2\x80\x9D mode rounds to the nearest even index when the sampling point "
                  "falls halfway between two indices."),
            std::string("linear")))
        .add_attr(AttrDefBuilder<std::string>::build(
            "padding_mode", AttrDef::OPTIONAL,
            typed("string",
                  "Support padding modes for outside grid values: zeros(default), border, reflection. zeros: use 0 "
                  "for out-of-bound grid locations, border: use border values for out-of-bound grid locations, "
                  "reflection: use values at locations reflected by the border for out-of-bound grid locations. If "
                  "index 0 is the margin pixel, the value reflected at index -1 equals the value at index 1. A "
                  "location far from the border keeps being reflected until it is in bound: x = -3.5 reflects at "
                  "border -1 to x' = 1.5, then at border 1 to x'' = 0.5."),
            std::string("zeros")));
  };
}

std::function<void(OpDef&)> L2normalizeOpDefGenerator(DataType::Type type) {
  return [type](OpDef& def) {
    def.add_input_arg(input("input", OpArgDef::REQUIRED, type, kFeatureMaps))
        .add_attr(AttrDefBuilder<int>::build("axis", AttrDef::OPTIONAL, typed("int", "Which axis to norm."), 0))
        .set_annotation("This operator is calculate l2 norm result.");
  };
}

}  // namespace tarq
