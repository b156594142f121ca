#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "backend/interfaces.h"
#include "utils/hash.h"
#include "utils/weak_store.h"

namespace nimort {

// The process-wide store of buffers shared by content or checksum: a byte key to a weak
// reference. Allocators and the buffer manager share it. Every key begins with the
// 8-byte scope of the allocator that made the buffer (content_store_key), so that a
// buffer is only ever handed to users of the same backend kind and device.
using ContentStore = WeakStore<std::vector<uint8_t>, IBuffer, ByteKeyHash>;
ContentStore& content_store();

// The scope (backend kind, then device index, each four bytes little-endian) followed by
// the key bytes.
std::vector<uint8_t> content_store_key(const ContentScope& scope, const void* key, size_t size);
inline std::vector<uint8_t> content_store_key(const ContentScope& scope, const std::vector<uint8_t>& key) {
  return content_store_key(scope, key.data(), key.size());
}

// How a shared look-up ended.
enum class ContentOutcome {
  Hit,       // a live buffer with the key (and, where bytes were given, equal bytes)
  Miss,      // the creator ran; its buffer was published (or the stores are disabled)
  Mismatch,  // a live buffer with the key holds other bytes: the creator's buffer is private
};

struct SharedBuffer {
  std::shared_ptr<IBuffer> buffer;
  ContentOutcome outcome = ContentOutcome::Miss;
};

// Get-or-create in the content store. With `bytes`, a live buffer under the key is taken
// only when it holds at least `length` bytes and its first `length` equal them; otherwise
// the creator's buffer is returned and not published. Without bytes the key is trusted.
// The creator runs outside the store's lock, at most once; when it ran and another thread
// published first, that buffer is compared with the creator's (which holds the caller's
// bytes, possibly handed over to it). NIMORT_DISABLE_WEAKSTORE: the creator alone runs.
SharedBuffer share_in_content_store(const std::vector<uint8_t>& key, const void* bytes, uint64_t length,
                                    const std::function<std::shared_ptr<IBuffer>()>& creator);

// True when the buffer holds at least `length` bytes and its first `length` equal `bytes`.
bool buffer_starts_with(const IBuffer& buffer, const void* bytes, uint64_t length);

}  // namespace nimort
