#include "runner/session_buffer_store.h"

namespace nimort {

SessionBufferStore& session_buffer_store() {
  // Leaked on purpose: buffers may still be dropped by other static destructors.
  static SessionBufferStore* store = new SessionBufferStore();
  return *store;
}

namespace {

// Made at load: a fork while another thread made it on first use would leave its guard
// held in the child.
[[maybe_unused]] const bool g_session_buffer_store_made = (session_buffer_store(), true);

}  // namespace

}  // namespace nimort
