#include "tarq/util/tool_function.h"

#include "tarq/util/check.h"

namespace tarq {

std::vector<float> get_float_vec_from_any(const std::any& value) {
  if (const auto* ints = std::any_cast<std::vector<int>>(&value)) {
    return std::vector<float>(ints->begin(), ints->end());
  }
  if (const auto* floats = std::any_cast<std::vector<float>>(&value)) return *floats;
  TARQ_FATAL() << "I cannot transform this tarq::any to float.";
  return {};
}

}  // namespace tarq
