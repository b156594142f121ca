#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "tarq/op/op_def.h"

namespace tarq {

// Makes typed attribute definitions. Scalars get list length 1; lists (std::vector)
// take their declared length. Without a default the attribute must be REQUIRED and
// carries a value-initialised default; with one it must be OPTIONAL.
template <typename T>
class AttrDefBuilder {
 public:
  static const AttrDef build(std::string name, AttrDef::OccurenceType occur_type, std::string annotation) {
    internal::check_attr_occurrence(occur_type, false);
    return AttrDef{std::move(name), typeid(T), occur_type, 1, std::move(annotation), std::any(T{})};
  }
  static const AttrDef build(std::string name, AttrDef::OccurenceType occur_type, std::string annotation,
                             const T& default_value) {
    internal::check_attr_occurrence(occur_type, true);
    return AttrDef{std::move(name), typeid(T), occur_type, 1, std::move(annotation), std::any(default_value)};
  }
};

template <typename E>
class AttrDefBuilder<std::vector<E>> {
 public:
  using T = std::vector<E>;
  static const AttrDef build(std::string name, AttrDef::OccurenceType occur_type, std::uint32_t list_length,
                             std::string annotation) {
    internal::check_attr_occurrence(occur_type, false);
    return AttrDef{std::move(name), typeid(T), occur_type, static_cast<std::int32_t>(list_length),
                   std::move(annotation), std::any(T{})};
  }
  static const AttrDef build(std::string name, AttrDef::OccurenceType occur_type, std::uint32_t list_length,
                             std::string annotation, const T& default_value) {
    internal::check_attr_occurrence(occur_type, true);
    return AttrDef{std::move(name), typeid(T), occur_type, static_cast<std::int32_t>(list_length),
                   std::move(annotation), std::any(default_value)};
  }
};

}  // namespace tarq
