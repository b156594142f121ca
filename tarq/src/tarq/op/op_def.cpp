/*
 * Builds op definitions by chaining: adders and setters change the object and return it, so an op
 * can be declared in one expression. Adders append and keep argument and attribute names unique,
 * while setters replace the earlier value.
 */
#include "tarq/op/op_def.h"

#include <algorithm>

#include "tarq/util/check.h"

namespace tarq {

OpDef::OpDef(const std::string& name) : name_(name) {}

OpDef::OpDef(const std::string& name, const std::vector<OpArgDef>& input_args, const std::vector<AttrDef>& attrs,
             const std::function<void(Op*)>& shape_infer, const std::string& annotation)
    : name_(name), input_args_(input_args), attrs_(attrs), shape_infer_(shape_infer), annotation_(annotation) {}

OpDef::~OpDef() = default;

OpDef& OpDef::add_input_arg(const OpArgDef& arg_def) {
  CHECK(std::none_of(this->input_args_.begin(), this->input_args_.end(), [&](auto arg) { return arg.name == arg_def.name; }))
      << "Arg " << arg_def.name << " has been set twice;";
  input_args_.push_back(arg_def);
  return *this;
}

OpDef& OpDef::add_attr(const AttrDef& attr_def) {
  CHECK(std::none_of(this->attrs_.begin(), this->attrs_.end(), [&](auto attr) { return attr.name == attr_def.name; }))
      << "Attr " << attr_def.name << " has been set twice;";
  attrs_.push_back(attr_def);
  return *this;
}

OpDef& OpDef::set_annotation(const std::string& annotation) {
  annotation_ = annotation;
  return *this;
}

OpDef& OpDef::set_shape_infer(const std::function<void(Op*)>& shape_infer) {
  shape_infer_ = shape_infer;
  return *this;
}

OpDef& OpDef::add_constraint(const std::function<void(Op*)>& constraint) {
  constraints_.push_back(constraint);
  return *this;
}

// The generator runs at once on this object, so setters called afterwards override what it set. A
// name it shares with an argument or attribute already present fails the adders' check, and an
// empty generator throws std::bad_function_call.
OpDef& OpDef::inherit_from(const std::function<void(OpDef&)>& generator) {
  generator(*this);
  return *this;
}

namespace internal {
// A default and OPTIONAL go together: OPTIONAL without a default fails here, and so does REQUIRED
// with one.
void check_attr_occurrence(AttrDef::OccurenceType occur_type, bool has_default) {
  if (has_default) {
    CHECK(occur_type == AttrDef::OccurenceType::OPTIONAL) << "OPTIONAL item needs to have a default value";
  } else {
    CHECK(occur_type == AttrDef::OccurenceType::REQUIRED) << "REQUIRED item does not need to have a default value";
  }
}
}  // namespace internal

}  // namespace tarq
