#pragma once

#include <functional>

#include "tarq/export.h"
#include "tarq/op/op_def.h"
#include "tarq/util/data_type.h"

// Generators of the built-in op families. Each returns the function that appends a
// family's input arguments (of the given data-type kind), attributes and constraints to
// a definition, always in the same order; op makers apply it with OpDef::inherit_from.
namespace tarq {

// "shape" and "data_type" of the ops without inputs.
BRELAN_EXPORT std::function<void(OpDef&)> SrcOpGenerator();

BRELAN_EXPORT std::function<void(OpDef&)> Conv1dOpDefGenerator(DataType::Type type);
BRELAN_EXPORT std::function<void(OpDef&)> ConvOpDefGenerator(DataType::Type type);
BRELAN_EXPORT std::function<void(OpDef&)> Conv3dOpDefGenerator(DataType::Type type);
// Fix-point convolutions: a fused activation with its shift values, checked on every op.
BRELAN_EXPORT std::function<void(OpDef&)> FixedConvOpDefGenerator(DataType::Type type);
BRELAN_EXPORT std::function<void(OpDef&)> FixedConv3dOpDefGenerator(DataType::Type type);
// Quantized-linear convolutions: scales and zero points of input, weights and output.
BRELAN_EXPORT std::function<void(OpDef&)> QLinearConvOpDefGenerator(DataType::Type type);
BRELAN_EXPORT std::function<void(OpDef&)> QLinearConv3dOpDefGenerator(DataType::Type type);

BRELAN_EXPORT std::function<void(OpDef&)> Pool1dOpDefGenerator(DataType::Type type);
BRELAN_EXPORT std::function<void(OpDef&)> Pool2dOpDefGenerator(DataType::Type type);

// One repeated "input", the common annotation and an at-least-two-inputs constraint.
BRELAN_EXPORT std::function<void(OpDef&)> BroadcastOpDefGenerator(DataType::Type type);

// Fixed-point format and block floating-point settings.
BRELAN_EXPORT std::function<void(OpDef&)> FixOpDefGenerator(DataType::Type type);

// One "input"; the quantized-linear form adds input and output scales and zero points.
BRELAN_EXPORT std::function<void(OpDef&)> ActivationOpDefGenerator(DataType::Type type);
BRELAN_EXPORT std::function<void(OpDef&)> QlinearActivationOpDefGenerator(DataType::Type type);

// "input", a scale and a zero point as inputs and attributes, the channel axis, the round
// mode and the output data type.
BRELAN_EXPORT std::function<void(OpDef&)> QdqOpDefGenerator(DataType::Type type);
// "input" with the reduced "axis" list and "keep_dims"; the quantized form adds input and
// output scales and zero points.
BRELAN_EXPORT std::function<void(OpDef&)> ReductionOpDefGenerator(DataType::Type type);
BRELAN_EXPORT std::function<void(OpDef&)> QlinearReductionOpDefGenerator(DataType::Type type);
// One "input"; the same body as ActivationOpDefGenerator.
BRELAN_EXPORT std::function<void(OpDef&)> InterfaceOpDefGenerator(DataType::Type type);
// "input", an optional "size" input and the interpolation settings.
BRELAN_EXPORT std::function<void(OpDef&)> ResizeOpDefGenerator(DataType::Type type);
// "input" and "shape"; also sets the annotation and the shape function.
BRELAN_EXPORT std::function<void(OpDef&)> ExpandOpDefGenerator(DataType::Type type);
BRELAN_EXPORT std::function<void(OpDef&)> ConcatOpDefGenerator(DataType::Type type);
// The reorg and pixel-shuffle inputs are FLOAT whatever type is given.
BRELAN_EXPORT std::function<void(OpDef&)> ReorgOpDefGenerator(DataType::Type type);
BRELAN_EXPORT std::function<void(OpDef&)> PixelShuffleOpDefGenerator(DataType::Type type);
// "input", "paddings" and "mode", the annotation and the paddings-length constraint.
BRELAN_EXPORT std::function<void(OpDef&)> PadOpDefGenerator(DataType::Type type);

// "input", "weights", "bias" and the normalization settings; sets the shape function.
BRELAN_EXPORT std::function<void(OpDef&)> LayerNormOpDefGenerator(DataType::Type type);
// A FLOAT "input" whatever type is given, "begin", "end" and "strides"; sets the
// annotation and the shape function.
BRELAN_EXPORT std::function<void(OpDef&)> StridedSliceOpDefGenerator(DataType::Type type);
// One "input"; sets the annotation and the shape function.
BRELAN_EXPORT std::function<void(OpDef&)> ExpOpDefGenerator(DataType::Type type);
// Repeated FLOAT maps whatever type is given, a size attribute, "shape" and "data_type".
BRELAN_EXPORT std::function<void(OpDef&)> Correlation2dOpDefGenerator(DataType::Type type);
BRELAN_EXPORT std::function<void(OpDef&)> Correlation1dOpDefGenerator(DataType::Type type);
BRELAN_EXPORT std::function<void(OpDef&)> CostVolumeOpDefGenerator(DataType::Type type);
// FLOAT "input" and "exponent" whatever type is given, with quantization settings.
BRELAN_EXPORT std::function<void(OpDef&)> PowOpDefGenerator(DataType::Type type);
// "condition" and two value tensors, with an input-count constraint.
BRELAN_EXPORT std::function<void(OpDef&)> WhereOpDefGenerator(DataType::Type type);
// "input" with an "indices" input, or with the indices as attributes.
BRELAN_EXPORT std::function<void(OpDef&)> GatherOpDefGenerator(DataType::Type type);
BRELAN_EXPORT std::function<void(OpDef&)> QuantizedGatherOpDefGenerator(DataType::Type type);
// "input" and "repeats"; sets the annotation and the shape function.
BRELAN_EXPORT std::function<void(OpDef&)> BroadcastTileOpDefGenerator(DataType::Type type);
// Inputs and quantization settings only; the makers set the shape function.
BRELAN_EXPORT std::function<void(OpDef&)> QLinearMatmulOpDefGenerator(DataType::Type type);
BRELAN_EXPORT std::function<void(OpDef&)> QLinearAttentionOpDefGenerator(DataType::Type type);
// Inputs, attributes and annotation; the makers set the shape function.
BRELAN_EXPORT std::function<void(OpDef&)> GatherElementsOpDefGenerator(DataType::Type type);
BRELAN_EXPORT std::function<void(OpDef&)> GridSampleOpDefGenerator(DataType::Type type);
BRELAN_EXPORT std::function<void(OpDef&)> L2normalizeOpDefGenerator(DataType::Type type);

}  // namespace tarq
