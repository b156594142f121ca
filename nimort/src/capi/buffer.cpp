// The buffer functions of the C interface: host memory wrapped as a device buffer object.

#include <cstdint>

#include "backend/backend_factory.h"
#include "capi/guard.h"
#include "capi/handles.h"

namespace {

using nimort::capi::fail;
using nimort::capi::guarded;

// Address and length are both tested against this unit: 8192 bytes at 0x20001000 pass, while 6000
// bytes or an address ending in 0x800 are refused.
constexpr uint64_t kPageBytes = 4096;

// A null handle and a handle with an empty shared pointer both give null, so callers need one
// test. The result is borrowed and adds no owner.
nimort::IBuffer* buffer_of(nimort_buffer_handle buffer) { return buffer != nullptr ? buffer->buffer.get() : nullptr; }

// The handle is checked before the guard, and `body` runs inside it. An exception gives -1;
// `unknown` is recorded only if it does not derive from std::exception.
template <typename Sync>
int32_t sync(nimort_buffer_handle buffer, const char* missing, const char* unknown, Sync&& body) noexcept {
  nimort::IBuffer* b = buffer_of(buffer);
  if (b == nullptr) return fail(missing);
  return guarded(
      [&]() -> int32_t {
        body(*b);
        return 0;
      },
      unknown);
}

}  // namespace

int32_t nimort_bind_dorv_bo(void* host_ptr, uint64_t size_bytes, nimort_buffer_handle* out_bo) {
  // Comes first because the next step writes through out_bo. From then on a failing call leaves
  // *out_bo null, not a stale handle.
  if (out_bo == nullptr) return fail("nimort_bind_dorv_bo: out_bo must not be null");
  *out_bo = nullptr;
  if (host_ptr == nullptr) return fail("nimort_bind_dorv_bo: host_ptr must not be null");
  if (reinterpret_cast<uintptr_t>(host_ptr) % kPageBytes != 0) {
    return fail("nimort_bind_dorv_bo: host_ptr must be 4096-byte (4K) aligned");
  }
  // Zero needs its own check, since 0 % 4096 is 0 and would pass the next one.
  if (size_bytes == 0) return fail("nimort_bind_dorv_bo: size_bytes must not be zero");
  if (size_bytes % kPageBytes != 0) return fail("nimort_bind_dorv_bo: size_bytes must be a multiple of 4096 (4K)");
  return guarded(
      [&]() -> int32_t {
        // The unique_ptr owns the wrapper until release, so a throwing bind frees it.
        auto handle = std::make_unique<nimort_buffer>();
        handle->buffer = nimort::bind_host_buffer(size_bytes, host_ptr, nullptr);
        *out_bo = handle.release();
        return 0;
      },
      "nimort_bind_dorv_bo: unknown error");
}

void* nimort_buffer_data(nimort_buffer_handle buffer) {
  nimort::IBuffer* b = buffer_of(buffer);
  return nimort::capi::guarded_value<void*>(nullptr, [&]() -> void* { return b != nullptr ? b->data() : nullptr; });
}

uint64_t nimort_buffer_size(nimort_buffer_handle buffer) {
  nimort::IBuffer* b = buffer_of(buffer);
  return b != nullptr ? b->size() : 0;
}

int32_t nimort_buffer_sync_to_device(nimort_buffer_handle buffer) {
  return sync(buffer, "nimort_buffer_sync_to_device: null buffer handle", "nimort_buffer_sync_to_device: unknown error",
              [](nimort::IBuffer& b) { b.sync_to_device(); });
}

int32_t nimort_buffer_sync_from_device(nimort_buffer_handle buffer) {
  return sync(buffer, "nimort_buffer_sync_from_device: null buffer handle",
              "nimort_buffer_sync_from_device: unknown error", [](nimort::IBuffer& b) { b.sync_from_device(); });
}

// Drops only the handle's share; the buffer lives on while another shared owner holds it.
void nimort_buffer_free(nimort_buffer_handle buffer) { delete buffer; }
