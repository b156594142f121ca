#pragma once

#include <cstdint>
#include <memory>

#include "backend/interfaces.h"

namespace nimort {

// The backend of a kind over the context: DORV, CPU or X86SIM. An empty allocator lets the
// backend make its own. Kinds that are not built and unknown kinds are refused.
std::shared_ptr<Backend> createBackend(BackendKind kind, std::shared_ptr<IContext> context,
                                       std::shared_ptr<IAlloc> allocator);

// A context over a hardware context the host made: `handle` points at the 64-bit address
// of the host's dorv::hw_context, which the host keeps alive and unchanged while it uses
// the result. Kind DORV only; one context per address while it lives. Failures are thrown
// as their plain texts (std::invalid_argument for a null handle, else std::runtime_error).
std::shared_ptr<IContext> WrapExternalContext(BackendKind kind, const void* handle);

// A DORV buffer over `size` bytes of host memory starting on a 4096-byte boundary, which
// the host keeps alive while the buffer lives. An empty context is the DORV context of id 0
// on device 0.
std::shared_ptr<IBuffer> bind_host_buffer(uint64_t size, void* host_ptr, std::shared_ptr<IContext> context);

}  // namespace nimort
