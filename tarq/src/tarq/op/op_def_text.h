/*
 * Supplies shared pieces of operator definitions: documentation strings, argument and attribute
 * builders, and functions that append whole groups to an OpDef. typed() formats the annotations,
 * scale_attr() and zero_point_attr() wrap it for optional quantization attributes, and the add_
 * functions chain the results onto the definition passed by reference. Nothing here keeps state,
 * so a definition is changed only by the calls made on it.
 */
#pragma once

// Small builders for the built-in definitions: typed annotations, input arguments and the
// quantization attributes shared by the quantized-linear families.
#include <string>
#include <vector>

#include "tarq/attrs/attr_def.h"
#include "tarq/op/op_def.h"

namespace tarq::op_def_text {

// An attribute annotation: the value type line, an empty line, then the description.
inline std::string typed(const char* type, const std::string& text) {
  // typed("float", "Scale.") gives the line "`Datatype`: `float`", a blank line and then "Scale.".
  return std::string("`Datatype`: `") + type + "`\n\n" + text;
}

// The same annotation pointer is handed to the OpArgDef; the callers here pass string literals,
// which outlive any definition.
inline OpArgDef input(const char* name, OpArgDef::OccurType occur, DataType::Type type, const char* annotation) {
  return OpArgDef{name, occur, type, annotation};
}

inline const char* const kFeatureMaps = "The feature maps, can be x-dimension.";

// Being OPTIONAL, the attribute is filled in by OpImp::check_attrs_ when an op comes without it,
// so shape functions and other readers find the one-element list {1.0f}.
inline AttrDef scale_attr(const char* name, const char* text) {
  return AttrDefBuilder<std::vector<float>>::build(name, AttrDef::OPTIONAL, 0, typed("vector<float>", text), {1.0f});
}

// The integer counterpart of scale_attr(): an op that leaves the attribute out gets the list {0}.
inline AttrDef zero_point_attr(const char* name, const char* text) {
  return AttrDefBuilder<std::vector<int>>::build(name, AttrDef::OPTIONAL, 0, typed("vector<int>", text), {0});
}

inline void add_x_quantization(OpDef& def) {
  def.add_attr(scale_attr("x_scale", "Input quantization scale, float scale or power of 2 scale ."))
      .add_attr(zero_point_attr("x_zero_point", "Zero point for input quantization."));
}

inline void add_w_quantization(OpDef& def) {
  def.add_attr(scale_attr("w_scale", "Weights quantization scale, float scale or power of 2 scale ."))
      .add_attr(zero_point_attr("w_zero_point", "Zero point for weights quantization."));
}

inline void add_y_quantization(OpDef& def) {
  def.add_attr(scale_attr("y_scale", "Output quantization scale, float scale or power of 2 scale ."))
      .add_attr(zero_point_attr("y_zero_point", "Zero point for output quantization."));
}

// The dimension letters match those in the text for input[1]: after both optional transposes, the
// last dimension of one operand meets the second to last of the other.
inline const char* const kTransposeAText =
    "If true, input[0] is transposed before multiplication.\n\ntranspose(input[0]):\n\n    [..., a, b] -> [..., b, "
    "a]\n";
inline const char* const kTransposeBText =
    "If true, input[1] is transposed before multiplication.\n\ntranspose(input[1]):\n\n    [..., b, c] -> [..., c, "
    "b]\n";

// The query, key, value and mask inputs with the head counts, scale and causal flag.
inline void add_attention_core(OpDef& def, DataType::Type type) {
  // All four inputs accept the one type given. The mask alone may be left out; the other three
  // must each be given exactly one op. Of the attributes only the causal flag has a default, so an
  // op without the head counts or the scale fails its attribute check.
  def.add_input_arg(input("input", OpArgDef::REQUIRED, type, "The mha query matrix, can be x-dimension."))
      .add_input_arg(input("key_mat", OpArgDef::REQUIRED, type, "The mha key matrix, can be x-dimension."))
      .add_input_arg(input("value_mat", OpArgDef::REQUIRED, type, "The mha value matrix, can be x-dimension."))
      .add_input_arg(input("attn_mask", OpArgDef::OPTIONAL, type, "The attetnion mask matrix, can be x-dimension."))
      .add_attr(AttrDefBuilder<int>::build("kv_num_heads", AttrDef::REQUIRED,
                                           typed("std::int32_t", "Number of heads of key and value.")))
      .add_attr(
          AttrDefBuilder<int>::build("q_num_heads", AttrDef::REQUIRED, typed("std::int32_t", "Number of heads of query.")))
      .add_attr(AttrDefBuilder<float>::build("qk_scale", AttrDef::REQUIRED,
                                             typed("float", "Scaling factor applied to Q*K^{T}.")))
      .add_attr(AttrDefBuilder<int>::build(
          "is_casual", AttrDef::OPTIONAL,
          typed("std::int32_t",
                "If set to 1, the attention masking is a lower triangular matrix when the mask is a square "
                "matrix.\n\nThe attention masking has the form of the upper left causal bias due to the alignment."),
          0));
}

}  // namespace tarq::op_def_text
