#pragma once

#include "backend/interfaces.h"
#include "utils/hash.h"
#include "utils/weak_store.h"

namespace nimort {

// The one process-wide store of buffers that runners of a session share by tag: the key
// is (session id, buffer tag, runner slot); entries are weak, so a tag is shared exactly
// as long as some runner still holds its buffer.
using SessionBufferStore = WeakStore<TagKey, IBuffer, TagKeyHash>;
SessionBufferStore& session_buffer_store();

inline TagKey session_tag_key(uint64_t session_id, int32_t tag, int32_t slot) {
  return TagKey{session_id, static_cast<uint32_t>(tag), static_cast<uint32_t>(slot)};
}

}  // namespace nimort
