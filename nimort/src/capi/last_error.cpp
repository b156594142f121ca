#include "capi/last_error.h"

#include <string>

#include "nimort/nimort.h"

namespace nimort::capi {

namespace {
thread_local std::string t_last_error;
// Set instead of the text when storing it failed; null otherwise.
thread_local const char* t_fixed_error = nullptr;
}  // namespace

void set_last_error(std::string_view head, std::string_view tail) noexcept {
  try {
    // Built apart first: a failed allocation leaves the old text whole and is
    // reported by the fixed text.
    std::string text;
    text.reserve(head.size() + tail.size());
    text.append(head).append(tail);
    t_last_error.swap(text);
    t_fixed_error = nullptr;
  } catch (...) {
    t_fixed_error = kLastErrorStoreFailed;
  }
}

std::string_view last_error() noexcept {
  if (t_fixed_error != nullptr) return t_fixed_error;
  return t_last_error;
}

}  // namespace nimort::capi

const char* nimort_last_error(void) {
  if (nimort::capi::t_fixed_error != nullptr) return nimort::capi::t_fixed_error;
  return nimort::capi::t_last_error.c_str();
}
