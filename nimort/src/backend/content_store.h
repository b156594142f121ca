#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "utils/hash.h"
#include "utils/weak_store.h"

namespace nimort {

class IBuffer;

// The process-wide store of buffers shared by content or checksum: a 16-byte (or
// longer) byte key to a weak reference. Allocators and the buffer manager share it.
using ContentStore = WeakStore<std::vector<uint8_t>, IBuffer, ByteKeyHash>;
ContentStore& content_store();

}  // namespace nimort
