/*
 * Decides whether a buffer record gets a private buffer or one shared through the content store.
 * Records that are not ReadOnly skip the store, since a write through a shared buffer would reach
 * its other users. The sharing paths build a key from a checksum, or from size and fill, and pass
 * it with a creator to shared(), which adds the allocator's scope and logs the outcome. On a hit
 * the creator does not run, so a mapping it would have taken over is released with the caller's
 * argument.
 */
#include "backend/buffer_manager.h"

#include <algorithm>

#include "backend/const_value.h"
#include "backend/content_store.h"
#include "backend/cpu/cpu_buffer.h"
#include "backend/dorv/dorv_buffer.h"
#include "utils/errors.h"
#include "utils/hash.h"
#include "utils/logger.h"

namespace nimort {

namespace {

constexpr const char* kWhere = "nimort::BufferManager";

// A four-byte tag, the 64-bit size little-endian, then the pattern.
std::vector<uint8_t> sized_key(const char (&tag)[5], uint64_t size, const std::vector<uint8_t>& pattern = {}) {
  // The array's fifth char is the terminating NUL and stays out of the key. With "CNST", size 258
  // and pattern {7} the key is the four letters, then 02 01 00 00 00 00 00 00, then 07: 13 bytes.
  std::vector<uint8_t> key(tag, tag + 4);
  for (int i = 0; i < 8; ++i) key.push_back(static_cast<uint8_t>(size >> (8 * i)));
  key.insert(key.end(), pattern.begin(), pattern.end());
  return key;
}

// A skipped cache counts as a miss.
void note_skip(ContentOutcome* outcome) {
  if (outcome) *outcome = ContentOutcome::Miss;
}

}  // namespace

BufferManager::BufferManager(std::shared_ptr<IAlloc> allocator) : allocator_(std::move(allocator)) {
  // Checked once here, because the methods use the allocator without testing it.
  if (!allocator_) NIMORT_THROW("BufferManager requires an allocator");
}

std::vector<uint8_t> BufferManager::const_value_fill(BackendKind kind, const std::string& text) {
  // Only this branch can yield an empty pattern; the other one returns exactly one byte.
  if (kind == BackendKind::DORV) return DORVBuffer::const_value_pattern(text);
  return {CpuBuffer::const_value_byte(text)};
}

// Writes no more than info.size bytes and no more than the buffer holds, so in a larger buffer the
// tail keeps what the allocator left there. A null from the allocator is handed on unfilled.
std::shared_ptr<IBuffer> BufferManager::filled_buffer(const BufferInfo& info, const std::vector<uint8_t>& pattern) {
  std::shared_ptr<IBuffer> buffer = allocator_->allocate(info.size, info.access);
  if (!buffer) return buffer;
  // The buffer is not published yet and has no record: its mutable view is open.
  fill_with_pattern(static_cast<uint8_t*>(buffer->data()), std::min(info.size, buffer->size()), pattern);
  // Must follow the fill, which wrote through the host view.
  buffer->sync_to_device();
  return buffer;
}

std::shared_ptr<IBuffer> BufferManager::shared(const std::vector<uint8_t>& key, const void* bytes, uint64_t length,
                                               const char* op, uint64_t size, const BufferFactory& creator,
                                               ContentOutcome* outcome) {
  // With null `bytes` the key alone decides, and Mismatch cannot come back.
  SharedBuffer result =
      share_in_content_store(content_store_key(allocator_->content_scope(), key), bytes, length, creator);
  if (outcome) *outcome = result.outcome;
  switch (result.outcome) {
    case ContentOutcome::Hit: NIMORT_LOG_DEBUG(kWhere, "[BM CACHE HIT] {}, size: {}", op, size); break;
    case ContentOutcome::Miss: NIMORT_LOG_DEBUG(kWhere, "[BM CACHE MISS] {}, size: {}", op, size); break;
    case ContentOutcome::Mismatch: NIMORT_LOG_WARN(kWhere, "[BM CACHE MISMATCH] {}, size: {}", op, length); break;
  }
  return std::move(result.buffer);
}

std::shared_ptr<IBuffer> BufferManager::allocate(const BufferInfo& info) {
  switch (info.source_type) {
    case SrcType::ZeroInitialized: return allocate_zero_initialized(info);
    case SrcType::ConstInitialized: return allocate_const_initialized(info);
    case SrcType::ProduceBuffer:
      NIMORT_THROW("BufferManager::allocate(info) cannot initialize ProduceBuffer; use SubgraphBufferAllocator");
    // ReadOnly records that land here are not shared either: their content is not known yet, so
    // there is nothing to key them by.
    default: return allocator_->allocate(info.size, info.access);
  }
}

std::shared_ptr<IBuffer> BufferManager::allocate_zero_initialized(const BufferInfo& info) {
  if (info.access != BufferAccess::ReadOnly) return filled_buffer(info, {});
  // No bytes are compared on this path, so the size has to be in the key; without it a request for
  // 4096 zero bytes could be given a live buffer of 64.
  return shared(sized_key("OREZ", info.size), nullptr, 0, "zero_initialized", info.size,
                [&] { return filled_buffer(info, {}); });
}

std::shared_ptr<IBuffer> BufferManager::allocate_const_initialized(const BufferInfo& info) {
  const std::string* text = find_attribute(info, "const_value");
  if (text == nullptr) return allocate_zero_initialized(info);
  const std::vector<uint8_t> pattern = const_value_fill(allocator_->kind(), *text);
  if (pattern.empty()) return allocate_zero_initialized(info);
  // The pattern is part of the key below, so two ReadOnly records of one size share a buffer only
  // if their fills are equal too.
  if (info.access != BufferAccess::ReadOnly) return filled_buffer(info, pattern);
  return shared(sized_key("CNST", info.size, pattern), nullptr, 0, "const_initialized", info.size,
                [&] { return filled_buffer(info, pattern); });
}

std::shared_ptr<IBuffer> BufferManager::allocate(const BufferInfo& info, MmapPtr mapping, ContentOutcome* outcome) {
  note_skip(outcome);
  const uint64_t size = info.size;
  if (info.access != BufferAccess::ReadOnly) {
    NIMORT_LOG_DEBUG(kWhere, "[BM CACHE SKIP] ReadWrite, mmap, size: {}", size);
    return allocator_->allocate(size, std::move(mapping));
  }
  if (!has_nonzero_byte(info.checksum)) return allocate_readonly(size, std::move(mapping));
  // The allocator refuses an empty mapping; there are no bytes to compare.
  if (mapping == nullptr) return allocator_->allocate(size, std::move(mapping));
  // `size` must not exceed the mapped length, as that many bytes may be compared. Once the creator
  // has moved the mapping away, the store compares with the new buffer instead of this pointer.
  const uint8_t* bytes = mapping.get();
  // The creator captures the mapping by reference and gives it away, which holds up because it
  // runs at most once and before this call returns.
  return shared(info.checksum, bytes, size, "mmap(checksum)", size,
                [&] { return allocator_->allocate(size, std::move(mapping)); }, outcome);
}

std::shared_ptr<IBuffer> BufferManager::allocate_with_factory(const void* data, uint64_t length, const BufferInfo& info,
                                                              const BufferFactory& factory, ContentOutcome* outcome) {
  note_skip(outcome);
  if (info.access != BufferAccess::ReadOnly) {
    NIMORT_LOG_DEBUG(kWhere, "[BM CACHE SKIP] ReadWrite, allocate_with_factory, size: {}", info.size);
    return factory();
  }
  // Tested only on the sharing path, where the bytes are hashed or compared. Null with length 0
  // passes, and the store then goes by the key alone.
  if (data == nullptr && length != 0) {
    NIMORT_THROW(format_message("BufferManager::allocate_with_factory: data is null for {} bytes", length));
  }
  const std::vector<uint8_t> key = has_nonzero_byte(info.checksum) ? info.checksum : content_checksum(data, length);
  return shared(key, data, length, "with_factory", info.size, factory, outcome);
}

std::shared_ptr<IBuffer> BufferManager::allocate_with_checksum(const std::vector<uint8_t>& checksum,
                                                               const BufferInfo& info, const BufferFactory& factory,
                                                               ContentOutcome* outcome) {
  note_skip(outcome);
  const bool read_only = info.access == BufferAccess::ReadOnly;
  if (!read_only || checksum.empty()) {
    NIMORT_LOG_DEBUG(kWhere, "[BM CACHE SKIP] {}, with_checksum, size: {}", read_only ? "no checksum" : "ReadWrite",
                     info.size);
    return factory();
  }
  // The key holds the checksum without the size and nothing is compared, so one checksum must not
  // be used for contents of different sizes.
  return shared(checksum, nullptr, 0, "with_checksum", info.size, factory, outcome);
}

std::shared_ptr<IBuffer> BufferManager::allocate_readonly(uint64_t size, MmapPtr mapping) {
  if (mapping == nullptr) return allocator_->allocate(size, std::move(mapping));
  const uint8_t* bytes = mapping.get();
  // Hashing reads `size` bytes, so the mapping must be at least that long.
  return shared(content_checksum(bytes, size), bytes, size, "readonly(mmap)", size,
                [&] { return allocator_->allocate(size, std::move(mapping)); });
}

std::shared_ptr<IBuffer> BufferManager::allocate_sub(const std::shared_ptr<IBuffer>& parent, const BufferInfo& info) {
  NIMORT_LOG_DEBUG(kWhere, "[BM] allocate_sub: parent_tag={}, size={}, offset={}", info.parent_tag, info.size,
                   info.offset);
  return allocator_->allocate_sub(parent, info.size, info.offset);
}

}  // namespace nimort
