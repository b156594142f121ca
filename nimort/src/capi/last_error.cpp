#include "capi/last_error.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "nimort/nimort.h"
#include "utils/thread_end.h"

namespace nimort::capi {

namespace {

// Trivially destructible, so that the text can be set and read at every point of the
// thread's end. The text lives on the heap while the thread can still clean it up; after
// that it is copied, cut to the room there is, into t_late.
constexpr size_t kLateRoom = 512;
thread_local std::string* t_text = nullptr;
thread_local char t_late[kLateRoom] = {};
// Set instead of the text when storing it failed, or to t_late; null otherwise.
thread_local const char* t_fixed_error = nullptr;

void keep_late(std::string_view text) noexcept {
  const size_t n = std::min(text.size(), kLateRoom - 1);
  std::memcpy(t_late, text.data(), n);
  t_late[n] = '\0';
  t_fixed_error = t_late;
}

// At the thread's end; a text read before stays valid until the destructor that read it
// returns, since no cleanup runs inside one.
void release_text() noexcept {
  if (t_text == nullptr) return;
  if (t_fixed_error == nullptr) keep_late(*t_text);
  delete t_text;
  t_text = nullptr;
}

}  // namespace

void set_last_error(std::string_view head, std::string_view tail) noexcept {
  try {
    // Built apart first: a failed allocation leaves the old text whole and is
    // reported by the fixed text.
    std::string text;
    text.reserve(head.size() + tail.size());
    text.append(head).append(tail);
    if (t_text == nullptr) {
      if (!thread_end::arm(&release_text)) {
        keep_late(text);
        return;
      }
      t_text = new std::string();
    }
    t_text->swap(text);
    t_fixed_error = nullptr;
  } catch (...) {
    t_fixed_error = kLastErrorStoreFailed;
  }
}

std::string_view last_error() noexcept {
  if (t_fixed_error != nullptr) return t_fixed_error;
  return t_text != nullptr ? std::string_view(*t_text) : std::string_view();
}

}  // namespace nimort::capi

const char* nimort_last_error(void) {
  if (nimort::capi::t_fixed_error != nullptr) return nimort::capi::t_fixed_error;
  return nimort::capi::t_text != nullptr ? nimort::capi::t_text->c_str() : "";
}
