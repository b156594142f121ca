#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <string>
#include <typeinfo>
#include <vector>

#include "tarq/export.h"
#include "tarq/util/data_type.h"

namespace tarq {

class Op;

// One attribute of an op type.
struct BRELAN_EXPORT AttrDef {
  enum OccurenceType : std::int32_t {
    REQUIRED = 0,
    OPTIONAL = 1,  // the default is filled in when the attribute is absent
  };

  std::string name;
  const std::type_info& data_type;
  OccurenceType occur_type;
  std::int32_t list_length;  // 1 for scalars; 0 for a list of free length
  std::string annotation;
  std::any default_value;
};

// One input argument of an op type.
struct BRELAN_EXPORT OpArgDef {
  enum OccurType : std::int32_t {
    REQUIRED = 0,               // exactly one input op
    OPTIONAL = 1,               // zero or one
    REPEATED = 2,               // any number
    REQUIRED_AND_REPEATED = 3,  // one or more
  };

  std::string name;
  OccurType occur_type;
  DataType::Type data_type;  // descriptive only
  std::string annotation;
};

// The definition of an op type: arguments, attributes, shape function, constraints and
// documentation. The builder members return *this so that calls chain.
class BRELAN_EXPORT OpDef {
 public:
  explicit OpDef(const std::string& name);
  OpDef(const std::string& name, const std::vector<OpArgDef>& input_args, const std::vector<AttrDef>& attrs,
        const std::function<void(Op*)>& shape_infer, const std::string& annotation);
  OpDef(const OpDef& other) = default;
  OpDef(OpDef&& other) = default;
  ~OpDef();

  OpDef& add_input_arg(const OpArgDef& arg_def);
  OpDef& add_attr(const AttrDef& attr_def);
  OpDef& set_annotation(const std::string& annotation);
  OpDef& set_shape_infer(const std::function<void(Op*)>& shape_infer);
  OpDef& add_constraint(const std::function<void(Op*)>& constraint);
  OpDef& inherit_from(const std::function<void(OpDef&)>& generator);

  const std::string& name() const { return name_; }
  const std::vector<OpArgDef>& input_args() const { return input_args_; }
  const std::vector<AttrDef>& attrs() const { return attrs_; }
  const std::function<void(Op*)>& shape_infer() const { return shape_infer_; }
  const std::vector<std::function<void(Op*)>>& constraints() const { return constraints_; }
  const std::string& annotation() const { return annotation_; }

 private:
  std::string name_;
  std::vector<OpArgDef> input_args_;
  std::vector<AttrDef> attrs_;
  std::function<void(Op*)> shape_infer_;
  std::vector<std::function<void(Op*)>> constraints_;
  std::string annotation_;
};

namespace internal {
// Stops unless a builder call without a default is REQUIRED and one with a default OPTIONAL.
BRELAN_EXPORT void check_attr_occurrence(AttrDef::OccurenceType occur_type, bool has_default);
}  // namespace internal

}  // namespace tarq
