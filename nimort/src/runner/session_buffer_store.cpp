#include "runner/session_buffer_store.h"

namespace nimort {

SessionBufferStore& session_buffer_store() {
  // Leaked on purpose: buffers may still be dropped by other static destructors.
  static SessionBufferStore* store = new SessionBufferStore();
  return *store;
}

}  // namespace nimort
