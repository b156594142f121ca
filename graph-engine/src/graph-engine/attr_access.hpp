#pragma once

// Reads of optional attributes of subgraphs and runner maps; not part of the library's
// interface. A present attribute of another type than the one read throws
// std::bad_any_cast, as a plain attribute read does.

#include <any>
#include <string>

#include "tarq/attrs/attrs.h"
#include "tarq/graph/subgraph.h"

namespace GraphEngine::internal {

template <typename T>
T subgraph_attr_or(const tarq::Subgraph* subgraph, const std::string& name, T fallback) {
  if (!subgraph->has_attr(name)) return fallback;
  return subgraph->get_attr<T>(name);
}

// A missing bool attribute counts as false.
inline bool subgraph_flag(const tarq::Subgraph* subgraph, const std::string& name) {
  return subgraph_attr_or<bool>(subgraph, name, false);
}

inline bool attrs_flag(const tarq::Attrs* attrs, const std::string& name) {
  return attrs != nullptr && attrs->has_attr(name) && attrs->get_attr<bool>(name);
}

template <typename T>
T attrs_attr_or(const tarq::Attrs* attrs, const std::string& name, T fallback) {
  if (attrs == nullptr || !attrs->has_attr(name)) return fallback;
  return attrs->get_attr<T>(name);
}

// True when the subgraph has a string attribute `name` equal to `value`; an attribute of
// another type is no match.
inline bool subgraph_string_is(const tarq::Subgraph* subgraph, const std::string& name, const std::string& value) {
  if (!subgraph->has_attr(name)) return false;
  const std::any attr = subgraph->get_attr(name);
  const std::string* text = std::any_cast<std::string>(&attr);
  return text != nullptr && *text == value;
}

}  // namespace GraphEngine::internal
