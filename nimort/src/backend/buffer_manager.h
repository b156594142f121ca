#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "backend/buffer_info.h"
#include "backend/content_store.h"
#include "backend/interfaces.h"
#include "utils/mmap_ptr.h"

namespace nimort {

// Turns buffer records into buffers through one runner's allocator. ReadOnly records are
// shared across the process through the content store, inside the allocator's scope
// (backend kind and device); every other record gets a buffer of its own. Where the
// caller hands the bytes, a shared buffer is taken only when it starts with those bytes
// ("[BM CACHE MISMATCH]" otherwise, and the caller's buffer stays private). Log lines are
// debug level, "[BM CACHE HIT|MISS|SKIP] ..." with the size in decimal. The operations that
// take a checksum can tell how the look-up ended (`outcome`; Miss when the cache is
// skipped), so that a caller who trusted a declared checksum learns of a mismatch.
class BufferManager {
 public:
  using BufferFactory = std::function<std::shared_ptr<IBuffer>()>;

  // "BufferManager requires an allocator" for an empty one.
  explicit BufferManager(std::shared_ptr<IAlloc> allocator);

  std::shared_ptr<IAlloc> allocator() const { return allocator_; }

  // By source type: ZeroInitialized to allocate_zero_initialized, ConstInitialized to
  // allocate_const_initialized, ProduceBuffer refused, every other type a new buffer from
  // the allocator with its content as the allocator leaves it.
  std::shared_ptr<IBuffer> allocate(const BufferInfo& info);
  // `size` zero bytes, synced; ReadOnly records share one buffer per size.
  std::shared_ptr<IBuffer> allocate_zero_initialized(const BufferInfo& info);
  // The "const_value" content as the allocator's own buffers read it, synced; ReadOnly
  // records share one buffer per size and pattern. Without "const_value" (or with a
  // pattern of no bytes) the zero path.
  std::shared_ptr<IBuffer> allocate_const_initialized(const BufferInfo& info);
  // Over mapped bytes; ReadOnly records are shared by their non-zero checksum, else by the
  // content of the first `size` mapped bytes. A mapping that is not taken over is
  // released when the call ends.
  std::shared_ptr<IBuffer> allocate(const BufferInfo& info, MmapPtr mapping, ContentOutcome* outcome = nullptr);
  // A buffer the factory makes and fills from the `length` bytes at data; ReadOnly records
  // are shared by their non-zero checksum, else by the content of those bytes.
  std::shared_ptr<IBuffer> allocate_with_factory(const void* data, uint64_t length, const BufferInfo& info,
                                                 const BufferFactory& factory, ContentOutcome* outcome = nullptr);
  // Shared by the given checksum, which is trusted: callers key it by checksums they
  // computed over the content, or compare what they get with their bytes. An empty
  // checksum or a record that is not ReadOnly skips.
  std::shared_ptr<IBuffer> allocate_with_checksum(const std::vector<uint8_t>& checksum, const BufferInfo& info,
                                                  const BufferFactory& factory, ContentOutcome* outcome = nullptr);
  // Over mapped bytes, shared by the content of the first `size` of them.
  std::shared_ptr<IBuffer> allocate_readonly(uint64_t size, MmapPtr mapping);
  // A sub-buffer of the record's size at its offset; never shared.
  std::shared_ptr<IBuffer> allocate_sub(const std::shared_ptr<IBuffer>& parent, const BufferInfo& info);

  // The bytes a buffer of the backend kind repeats for a "const_value" text: the DORV
  // byte pattern, or the one byte that host buffers read.
  static std::vector<uint8_t> const_value_fill(BackendKind kind, const std::string& text);

 private:
  std::shared_ptr<IBuffer> filled_buffer(const BufferInfo& info, const std::vector<uint8_t>& pattern);
  std::shared_ptr<IBuffer> shared(const std::vector<uint8_t>& key, const void* bytes, uint64_t length, const char* op,
                                  uint64_t size, const BufferFactory& creator, ContentOutcome* outcome = nullptr);

  std::shared_ptr<IAlloc> allocator_;
};

}  // namespace nimort
