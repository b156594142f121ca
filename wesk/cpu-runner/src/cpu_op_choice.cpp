/*
 * Turns the data types of an op's tensors into the Elem values that pick a kernel's template
 * instance, such as {Float, Int}. The choose functions that take an op read the types from its
 * inputs, weights or output, then hand them to a sibling that works on types alone and holds the
 * rules. Combinations without a rule fall back to Int or end the process with a fatal log,
 * depending on the rule set. The check functions go the other way and test that a tensor really
 * holds the elements of a chosen Elem. Nothing is stored between calls.
 */
#include "cpu_op_choice.h"

#include <glog/logging.h>

#include "cpu_helper.h"

namespace wesk::cpu {

namespace {

using Type = tarq::DataType;

// Callers such as choose_by_cast_types end in this call without a return value, so it must not
// come back. The fatal log already ends the process, and the abort keeps the noreturn promise
// visible to the compiler.
[[noreturn]] void not_support(const std::string& text) {
  LOG(FATAL) << "Not support " << text;
  std::abort();
}

std::string signature(const std::string& class_name, std::initializer_list<tarq::DataType> types) {
  std::string text = class_name + "<";
  bool first = true;
  for (const tarq::DataType& t : types) {
    if (!first) text += ", ";
    text += t.to_string();
    first = false;
  }
  return text + ">";
}

// Tensor `index` of the op's argument `arg`, or null when there is none.
const tarq::Tensor* input_tensor(const tarq::Op* op, const std::string& arg, size_t index) {
  const std::vector<const tarq::Tensor*> tensors = op->get_input_tensors(arg);
  return index < tensors.size() ? tensors[index] : nullptr;
}

const tarq::Tensor* first_input(const tarq::Op* op) {
  const tarq::Tensor* tensor = input_tensor(op, "input", 0);
  CHECK(tensor != nullptr) << ", op " << op->get_name() << " has no \"input\" tensor";
  return tensor;
}

}  // namespace

const char* elem_name(Elem elem) {
  switch (elem) {
    case Elem::Int:
      return "int";
    case Elem::Float:
      return "float";
    case Elem::Double:
      return "double";
    case Elem::UShort:
      return "unsigned short";
    case Elem::Int64:
      return "int64_t";
  }
  return "?";
}

// Joins with a bare comma, unlike signature() above: "Conv2d" with Float and Int gives
// "Conv2d<float,int>". The result is passed as the class_signature text of the check functions.
std::string class_signature(const std::string& name, std::initializer_list<Elem> elems) {
  std::string text = name + "<";
  bool first = true;
  for (Elem elem : elems) {
    if (!first) text += ",";
    text += elem_name(elem);
    first = false;
  }
  return text + ">";
}

// BFLOAT16 counts as Float, matching the choose functions, which give it Elem::Float. FLOAT16
// matches no Elem at all. UShort and Int64 fall to the default, so they return false even for
// UINT16 and INT64 tensors.
bool holds_elements_of(Elem elem, const tarq::DataType& t) {
  switch (elem) {
    case Elem::Int:
      return is_not_float(t);
    case Elem::Float:
      return is_f32(t) || is_bf16(t);
    case Elem::Double:
      return is_f64(t);
    default:
      return false;
  }
}

void check_holds_elements(const std::string& class_signature, const std::string& role, Elem elem,
                          const tarq::Tensor* tensor) {
  // Must come before the type test, which dereferences the tensor. check_broadcast_operand also
  // relies on this when it reads the shape afterwards.
  CHECK(tensor != nullptr) << ", " << class_signature << " has no " << role << " tensor";
  if (!holds_elements_of(elem, tensor->get_data_type()))
    check_failed(class_signature + " " + role + " holds " + elem_name(elem) + " elements",
                 ", " + tensor->get_name() + " is " + tensor->get_data_type().to_string());
}

void check_broadcast_operand(const std::string& class_signature, const std::string& role, Elem elem,
                             const tarq::Tensor* tensor, const std::vector<int>& output_dims) {
  check_holds_elements(class_signature, role, elem, tensor);
  check_broadcastable(tensor->get_shape(), output_dims, class_signature + " " + role);
}

bool is_f32(const tarq::DataType& t) { return t.type == Type::FLOAT && t.bit_width == 32; }
bool is_f64(const tarq::DataType& t) { return t.type == Type::FLOAT && t.bit_width == 64; }
bool is_f16(const tarq::DataType& t) { return t.type == Type::FLOAT && t.bit_width == 16; }
bool is_bf16(const tarq::DataType& t) { return t.type == Type::BFLOAT && t.bit_width == 16; }
// Narrower than is_not_float: UINT and widths above 32 bits are left out. A UINT8 type therefore
// fails here but passes there, which decides which rule it meets below.
bool is_integer(const tarq::DataType& t) {
  return (t.type == Type::INT || t.type == Type::XINT || t.type == Type::XUINT) && t.bit_width <= 32;
}
bool is_i64(const tarq::DataType& t) { return t.type == Type::INT && t.bit_width == 64; }
bool is_u16(const tarq::DataType& t) { return t.type == Type::UINT && t.bit_width == 16; }
bool is_not_float(const tarq::DataType& t) { return t.type != Type::FLOAT && t.type != Type::BFLOAT; }

Elem choose_by_output_type(const tarq::DataType& t) {
  if (is_f32(t) || is_bf16(t)) return Elem::Float;
  if (is_f64(t)) return Elem::Double;
  // FLOAT16 selects the int instance. This test has to stay above the next one, where a FLOAT of
  // another width is fatal.
  if (is_f16(t)) return Elem::Int;
  if (t.type == Type::FLOAT || t.type == Type::BFLOAT) {
    LOG(FATAL) << "Not support bit_width " << t.bit_width;
    std::abort();
  }
  return Elem::Int;
}

Elem choose_by_output(const tarq::Op* op) {
  const tarq::Tensor* output = op->get_output_tensor();
  data_type_str(output);
  return choose_by_output_type(output->get_data_type());
}

// The final {Int, Int} is both the answer for two integer types and the fallback for pairs without
// a rule, so the result alone does not tell them apart. FLOAT32 input with XINT8 weights gives
// {Float, Int}, while BFLOAT16 input with FLOAT32 weights drops through to {Int, Int}.
ElemPair choose_by_weights_types(const tarq::DataType& in, const tarq::DataType& w) {
  if (is_f32(in)) {
    if (is_f32(w)) return {Elem::Float, Elem::Float};
    if (is_f64(w)) return {Elem::Float, Elem::Double};
    if (is_integer(w)) return {Elem::Float, Elem::Int};
  } else if (is_f64(in)) {
    if (is_f32(w)) return {Elem::Double, Elem::Float};
    if (is_f64(w)) return {Elem::Double, Elem::Double};
    if (is_integer(w)) return {Elem::Double, Elem::Int};
  } else if (is_integer(in)) {
    if (is_f32(w)) return {Elem::Int, Elem::Float};
    if (is_f64(w)) return {Elem::Int, Elem::Double};
  } else if (is_bf16(in) && is_bf16(w)) {
    return {Elem::Float, Elem::Float};
  }
  return {Elem::Int, Elem::Int};
}

namespace {

// The output type of the first producer of the op's argument `weights_arg`.
tarq::DataType weights_type(const tarq::Op* op, const std::string& weights_arg) {
  const std::vector<const tarq::Op*> producers = op->get_input_ops(weights_arg);
  CHECK(!producers.empty()) << ", op " << op->get_name() << " has no \"" << weights_arg << "\" input";
  return producers.front()->get_output_tensor()->get_data_type();
}

}  // namespace

ElemPair choose_by_weights(const tarq::Op* op, const std::string& weights_arg) {
  return choose_by_weights_types(first_input(op)->get_data_type(), weights_type(op, weights_arg));
}

ElemPair choose_by_weights_types_checked(const std::string& class_name, const tarq::DataType& in,
                                         const tarq::DataType& w) {
  const ElemPair pair = choose_by_weights_types(in, w);
  // Separates the two meanings of {Int, Int}. XINT8 with XINT8 passes since neither side is a
  // float; BFLOAT16 with FLOAT32 arrives with the same pair but is refused here. UINT types still
  // pass, because the test is is_not_float and not is_integer.
  if (pair == ElemPair{Elem::Int, Elem::Int} && (!is_not_float(in) || !is_not_float(w)))
    not_support(signature(class_name, {in, w}));
  return pair;
}

ElemPair choose_by_weights_checked(const std::string& class_name, const tarq::Op* op, const std::string& weights_arg) {
  return choose_by_weights_types_checked(class_name, first_input(op)->get_data_type(), weights_type(op, weights_arg));
}

ElemPair choose_by_cast_types(const std::string& class_name, const tarq::DataType& in, const tarq::DataType& out) {
  const bool x8_16 = (out.type == Type::XINT || out.type == Type::XUINT) && (out.bit_width == 8 || out.bit_width == 16);
  // Used for BFLOAT16 inputs alone, which may become any 32-bit INT, XINT or XUINT but not an 8 or
  // 16-bit integer. FLOAT32 inputs follow a different list: INT32, or XINT and XUINT of 8 or 16
  // bits.
  const bool any32 =
      (out.type == Type::INT || out.type == Type::XINT || out.type == Type::XUINT) && out.bit_width == 32;
  // A FLOAT64 output holds doubles: the int instance converts the UINT16 words into them.
  if (is_u16(in) && is_f64(out)) return {Elem::Int, Elem::Double};
  // Depends on the FLOAT64 case having returned already, as this one accepts a FLOAT of any width.
  // With the two swapped, UINT16 to FLOAT64 would get {UShort, Float}.
  if (is_u16(in) && out.type == Type::FLOAT) return {Elem::UShort, Elem::Float};
  if (is_f32(in)) {
    if (is_f32(out) || is_bf16(out)) return {Elem::Float, Elem::Float};
    if (is_f64(out)) return {Elem::Float, Elem::Double};
    if (is_i64(out)) return {Elem::Float, Elem::Int64};
    if ((out.type == Type::INT && out.bit_width == 32) || x8_16) return {Elem::Float, Elem::Int};
  } else if (is_bf16(in)) {
    if (is_f32(out)) return {Elem::Float, Elem::Float};
    if (any32) return {Elem::Float, Elem::Int};
  } else if (is_integer(in)) {
    if (is_integer(out)) return {Elem::Int, Elem::Int};
    if (is_f32(out) || is_bf16(out)) return {Elem::Int, Elem::Float};
    if (is_f64(out)) return {Elem::Int, Elem::Double};
    if (is_i64(out)) return {Elem::Int, Elem::Int64};
  }
  not_support(signature(class_name, {in, out}));
}

ElemPair choose_by_cast(const std::string& class_name, const tarq::Op* op) {
  return choose_by_cast_types(class_name, first_input(op)->get_data_type(),
                              op->get_output_tensor()->get_data_type());
}

// Whatever holds neither doubles nor floats comes out as Int, FLOAT16 included.
Elem held_elem(const tarq::DataType& t) {
  if (holds_elements_of(Elem::Double, t)) return Elem::Double;
  if (holds_elements_of(Elem::Float, t)) return Elem::Float;
  return Elem::Int;
}

// The triple is accepted as a whole: a float operand mixed with an integer one needs an output of
// that same float type. FLOAT32 with XINT8 and a FLOAT32 output gives {Float, Int, Float}; with an
// integer output it matches no row and is fatal. The bf16 flag opens the all-BFLOAT16 row, which
// choose_by_operands enables and choose_by_matmul_operands does not.
ElemTriple choose_by_operand_types(const std::string& class_name, const tarq::DataType& a, const tarq::DataType& b,
                                   const tarq::DataType& y, bool bf16) {
  if (is_f32(a) && is_f32(b) && is_f32(y)) return {Elem::Float, Elem::Float, Elem::Float};
  if (bf16 && is_bf16(a) && is_bf16(b) && is_bf16(y)) return {Elem::Float, Elem::Float, Elem::Float};
  if (is_f32(a) && is_f64(b) && is_f64(y)) return {Elem::Float, Elem::Double, Elem::Double};
  if (is_f64(a) && is_f32(b) && is_f64(y)) return {Elem::Double, Elem::Float, Elem::Double};
  if (is_f64(a) && is_f64(b) && is_f64(y)) return {Elem::Double, Elem::Double, Elem::Double};
  if (is_f32(a) && is_not_float(b) && is_f32(y)) return {Elem::Float, Elem::Int, Elem::Float};
  if (is_f64(a) && is_not_float(b) && is_f64(y)) return {Elem::Double, Elem::Int, Elem::Double};
  if (is_not_float(a) && is_f32(b) && is_f32(y)) return {Elem::Int, Elem::Float, Elem::Float};
  if (is_not_float(a) && is_f64(b) && is_f64(y)) return {Elem::Int, Elem::Double, Elem::Double};
  if (is_not_float(a) && is_not_float(b) && is_not_float(y)) return {Elem::Int, Elem::Int, Elem::Int};
  not_support(signature(class_name, {a, b, y}));
}

ElemTriple choose_by_operands(const std::string& class_name, const tarq::Op* op) {
  const tarq::Tensor* a = first_input(op);
  const tarq::Tensor* b = input_tensor(op, "input", 1);
  CHECK(b != nullptr) << ", op " << op->get_name() << " has no second \"input\" tensor";
  return choose_by_operand_types(class_name, a->get_data_type(), b->get_data_type(),
                                 op->get_output_tensor()->get_data_type(), true);
}

ElemTriple choose_by_matmul_operands(const std::string& class_name, const tarq::Op* op) {
  const tarq::DataType a = first_input(op)->get_data_type();
  tarq::DataType b;
  if (op->get_input_num("input") > 1) {
    b = input_tensor(op, "input", 1)->get_data_type();
  } else {
    const std::vector<const tarq::Op*> weights = op->get_input_ops("weights");
    CHECK(!weights.empty()) << ", op " << op->get_name() << " has neither a second \"input\" nor \"weights\"";
    b = weights.front()->get_output_tensor()->get_data_type();
  }
  const tarq::Tensor* bias = input_tensor(op, "bias", 0);
  // The third type comes from the bias, or from the second operand when there is no bias; the op's
  // output type is not consulted. FLOAT32 times FLOAT64 without a bias thus resolves to {Float,
  // Double, Double}.
  const tarq::DataType y = bias != nullptr ? bias->get_data_type() : b;
  return choose_by_operand_types(class_name, a, b, y, false);
}

}  // namespace wesk::cpu
