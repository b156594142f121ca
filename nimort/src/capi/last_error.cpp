#include "capi/last_error.h"

#include <cstring>
#include <string>

#include "nimort/nimort.h"
#include "platform/os/utf8_cut.h"
#include "utils/thread_end.h"

namespace nimort::capi {

namespace {

// Trivially destructible, so that the text can be set and read at every point of the
// thread's end. A text that fits in t_room is kept there, where it stays valid through
// every destructor of the thread's end. A longer one lives on the heap while the thread
// can still clean it up; the cleanup cuts it into t_room.
constexpr size_t kRoom = 512;
thread_local char t_room[kRoom] = {};
thread_local std::string* t_long = nullptr;
// What nimort_last_error() gives: t_room, *t_long or the fixed out-of-memory text; null
// before the thread's first failure.
thread_local const char* t_text = nullptr;

// The text in t_room, cut on a character boundary. `text` may lie in t_room itself.
void keep_in_room(std::string_view text) noexcept {
  const size_t n = platform::os::utf8_cut_length(text, kRoom - 1);
  std::memmove(t_room, text.data(), n);
  t_room[n] = '\0';
  t_text = t_room;
}

// At the thread's end, after every other destructor of the round of key destructors the
// long text was kept in: what is read from here on is its cut copy.
void release_text() noexcept {
  if (t_long == nullptr) return;
  if (t_text == t_long->c_str()) keep_in_room(*t_long);
  delete t_long;
  t_long = nullptr;
}

}  // namespace

void set_last_error(std::string_view head, std::string_view tail) noexcept {
  const size_t size = head.size() + tail.size();
  if (size < kRoom) {
    // Built apart first: head or tail may be the thread's current text.
    char text[kRoom];
    if (!head.empty()) std::memcpy(text, head.data(), head.size());
    if (!tail.empty()) std::memcpy(text + head.size(), tail.data(), tail.size());
    if (size > 0) std::memcpy(t_room, text, size);
    t_room[size] = '\0';
    t_text = t_room;
    return;
  }
  try {
    // Built apart first: a failed allocation leaves the old text whole and is
    // reported by the fixed text.
    std::string text;
    text.reserve(size);
    text.append(head).append(tail);
    if (t_long == nullptr) {
      if (thread_end::arm(&release_text) != thread_end::Armed::yes) {
        keep_in_room(text);
        return;
      }
      t_long = new std::string();
    }
    t_long->swap(text);
    t_text = t_long->c_str();
  } catch (...) {
    t_text = kLastErrorStoreFailed;
  }
}

std::string_view last_error() noexcept {
  if (t_long != nullptr && t_text == t_long->c_str()) return *t_long;
  return t_text != nullptr ? std::string_view(t_text) : std::string_view();
}

}  // namespace nimort::capi

const char* nimort_last_error(void) { return nimort::capi::t_text != nullptr ? nimort::capi::t_text : ""; }
