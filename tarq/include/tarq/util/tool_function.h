#pragma once

#include <any>
#include <sstream>
#include <string>
#include <vector>

#include "tarq/export.h"

namespace tarq {

// Writes left, the elements separated by delimiter plus one blank, then right:
// to_string(std::vector<int>{1, 2}, ",", "{", "}") gives "{1, 2}".
template <typename C>
std::string to_string(const C& container, const std::string& delimiter, const std::string& left,
                      const std::string& right) {
  std::ostringstream out;
  out << left;
  bool first = true;
  for (const auto& element : container) {
    if (!first) out << delimiter << ' ';
    first = false;
    out << element;
  }
  out << right;
  return out.str();
}

// A std::vector<int> (converted by value) or a std::vector<float> (copied) as floats.
BRELAN_EXPORT std::vector<float> get_float_vec_from_any(const std::any& value);

}  // namespace tarq
