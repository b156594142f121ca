/*
 * Builds message text by filling "{}" marks from left to right, and throws runtime errors that
 * carry a source file and line.
 */
#include "utils/errors.h"

#include <stdexcept>

namespace nimort {

namespace detail {

std::string substitute_placeholders(std::string_view pattern, const std::vector<std::string>& args) {
  std::string out;
  out.reserve(pattern.size());
  size_t used = 0;
  size_t pos = 0;
  while (pos + 2 <= pattern.size()) {
    const size_t hit = pattern.find("{}", pos);
    if (hit == std::string_view::npos) break;
    out.append(pattern.substr(pos, hit - pos));
    if (used < args.size()) {
      // Inserted text is not scanned again, so an argument containing "{}" stays intact. Surplus
      // marks remain as written: "{}-{}" with "a" gives "a-{}".
      out.append(args[used++]);
    } else {
      out.append("{}");
    }
    pos = hit + 2;
  }
  if (pos < pattern.size()) out.append(pattern.substr(pos));
  return out;
}

}  // namespace detail

void throw_runtime_error(std::string message, const char* file, uint64_t line) {
  throw std::runtime_error(format_message("[{}:{}] [ERROR] {}", file, line, message));
}

}  // namespace nimort
