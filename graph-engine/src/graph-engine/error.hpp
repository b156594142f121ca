#pragma once

// Error texts of the graph engine; not part of the library's interface.

#include <sstream>
#include <stdexcept>
#include <string>

namespace GraphEngine::internal {

// "[file:line] message", the graph engine's usual form of an error text.
template <typename Error>
[[noreturn]] void throw_located(const char* file, int line, const std::string& message) {
  std::ostringstream text;
  text << "[" << file << ":" << line << "] " << message;
  throw Error(text.str());
}

}  // namespace GraphEngine::internal

// Throws `Error` with "[<source path>:<line>] " and the streamed message. The build maps
// source paths to their place below the top of the tree.
#define GE_THROW(Error, message)                                                           \
  do {                                                                                     \
    std::ostringstream ge_throw_text_;                                                     \
    ge_throw_text_ << message;                                                             \
    ::GraphEngine::internal::throw_located<Error>(__FILE__, __LINE__, ge_throw_text_.str()); \
  } while (0)
