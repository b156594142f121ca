#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace nimort {

namespace detail {

template <typename T>
std::string to_message_text(const T& value) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(value));
  } else {
    std::ostringstream out;
    out << value;
    return out.str();
  }
}

std::string substitute_placeholders(std::string_view pattern, const std::vector<std::string>& args);

}  // namespace detail

// Replaces each "{}" of the pattern, left to right, by the next argument's text. The
// inserted texts are never scanned again; placeholders beyond the arguments stay as
// "{}"; surplus arguments are ignored. There is no escape for braces.
template <typename... Args>
std::string format_message(std::string_view pattern, const Args&... args) {
  std::vector<std::string> texts;
  texts.reserve(sizeof...(Args));
  (texts.push_back(detail::to_message_text(args)), ...);
  return detail::substitute_placeholders(pattern, texts);
}

// Throws std::runtime_error("[file:line] [ERROR] message").
[[noreturn]] void throw_runtime_error(std::string message, const char* file, uint64_t line);

}  // namespace nimort

// __FILE__ is relative to nimort/src (the build maps the prefix away).
#define NIMORT_THROW(message) ::nimort::throw_runtime_error((message), __FILE__, __LINE__)
