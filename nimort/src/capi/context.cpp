// The context functions of the C interface: a host's device-runtime hardware context
// wrapped as a runtime context, and quality-of-service updates.

#include <cstdint>

#include "backend/backend_factory.h"
#include "capi/guard.h"
#include "capi/handles.h"
#include "capi/parsers.h"

int32_t nimort_wrap_external_context(int32_t backend_kind, void* native, nimort_context_handle* out) {
  if (out == nullptr) return nimort::capi::fail("nimort_wrap_external_context: out is required");
  *out = nullptr;
  return nimort::capi::guarded([&]() -> int32_t {
    const auto kind = static_cast<nimort::BackendKind>(nimort::capi::checked_backend_kind(backend_kind));
    auto handle = std::make_unique<nimort_context>();
    // The factory takes the address of the host's hardware context by reference.
    const uint64_t address = reinterpret_cast<uintptr_t>(native);
    handle->context = nimort::WrapExternalContext(kind, native != nullptr ? &address : nullptr);
    *out = handle.release();
    return 0;
  });
}

void nimort_context_destroy(nimort_context_handle context) { delete context; }

int32_t nimort_context_update_qos(nimort_context_handle context, const nimort_qos_entry* entries, uint64_t count) {
  if (context == nullptr || !context->context) return nimort::capi::fail("nimort_context_update_qos: ctx is required");
  return nimort::capi::guarded([&]() -> int32_t {
    context->context->update_qos(nimort::capi::qos_map(entries, count));
    return 0;
  });
}
