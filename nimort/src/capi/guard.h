#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#include "capi/last_error.h"

namespace nimort::capi {

inline constexpr const char* kUnknownError = "unknown error";

// Records a failed argument check and gives the status of the failing call.
inline int32_t fail(const char* text) noexcept {
  set_last_error(text);
  return -1;
}

// The text of a refused index: the archive views read as empty past their counts, so an
// index there names nothing and the call fails instead of handing out an empty element.
inline std::string index_out_of_range(const char* function, uint64_t index, const char* counted, uint64_t count) {
  return std::string(function) + ": index " + std::to_string(index) + " is out of range (" + counted +
         " count = " + std::to_string(count) + ")";
}

// Runs the body of a C function that returns a value. An exception derived from
// std::exception records its what() text (or the empty text), any other exception
// `unknown_text`; either way the call gives `neutral`.
template <typename T, typename Body>
T guarded_value(T neutral, Body&& body, const char* unknown_text = kUnknownError) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (const std::exception& e) {
    const char* what = e.what();
    set_last_error(what != nullptr ? what : "");
  } catch (...) {
    set_last_error(unknown_text);
  }
  return neutral;
}

// Runs the body of a C function that returns a status: the body gives 0, or the -1 of a
// failed argument check (`fail`); an exception gives -1.
template <typename Body>
int32_t guarded(Body&& body, const char* unknown_text = kUnknownError) noexcept {
  return guarded_value<int32_t>(-1, std::forward<Body>(body), unknown_text);
}

}  // namespace nimort::capi
