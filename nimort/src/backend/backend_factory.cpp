/*
 * Chooses and builds the runtime's backends, and adapts memory and hardware contexts that the host
 * already owns. Backend creation turns a kind into a concrete class that takes over the caller's
 * context and optional allocator. Wrapping a host context goes through one process-wide store
 * keyed by hardware address, so repeated calls for an address can share a context. Binding host
 * memory validates the pointer first, then goes from context to allocator to buffer. Bad arguments
 * end in exceptions, not null results.
 */
#include "backend/backend_factory.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "backend/context_manager.h"
#include "backend/cpu/cpu_backend.h"
#include "backend/dorv/dorv_allocator.h"
#include "backend/dorv/dorv_backend.h"
#include "backend/dorv/dorv_context.h"
#include "backend/x86sim/x86sim_backend.h"
#include "dorv/dorv.h"
#include "utils/errors.h"
#include "utils/hash.h"
#include "utils/logger.h"
#include "utils/weak_store.h"

namespace nimort {

namespace {

template <typename B>
std::shared_ptr<Backend> make_backend(std::shared_ptr<IContext> context, std::shared_ptr<IAlloc> allocator) {
  // Only one of the two returns runs, so the context is moved from once. With no allocator the
  // one-argument constructor is chosen, so B must offer both forms.
  if (allocator) return std::make_shared<B>(std::move(context), std::move(allocator));
  return std::make_shared<B>(std::move(context));
}

// FNV-1a 64 over the address's eight bytes, least significant first.
struct AddressHash {
  size_t operator()(uint64_t address) const {
    uint8_t bytes[8];
    // Shifting instead of copying memory fixes the byte order on any host: address 0x1000 gives 00
    // 10 00 00 00 00 00 00.
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(address >> (8 * i));
    return static_cast<size_t>(fnv1a_64(bytes, sizeof bytes));
  }
};

using ExternalContextStore = WeakStore<uint64_t, DORVContext, AddressHash>;

ExternalContextStore& external_context_store() {
  // Leaked on purpose: contexts may be released by other static destructors.
  static ExternalContextStore* store = new ExternalContextStore();
  return *store;
}

// Made at load: a fork while another thread made it on first use would leave its guard
// held in the child.
[[maybe_unused]] const bool g_external_context_store_made = (external_context_store(), true);

}  // namespace

std::shared_ptr<Backend> createBackend(BackendKind kind, std::shared_ptr<IContext> context,
                                       std::shared_ptr<IAlloc> allocator) {
  const char* const where = "nimort::createBackend";
  if (!context) NIMORT_THROW("Context must not be null for backend creation");
  switch (kind) {
    case BackendKind::DORV:
      NIMORT_LOG_DEBUG(where, "{}", "Creating DORV backend");
      return make_backend<DORVBackend>(std::move(context), std::move(allocator));
    case BackendKind::CPU:
      NIMORT_LOG_DEBUG(where, "{}", "Creating CPU backend");
      return make_backend<CpuBackend>(std::move(context), std::move(allocator));
    case BackendKind::X86SIM:
      NIMORT_LOG_DEBUG(where, "{}", "Creating X86SIM backend");
      return make_backend<X86simBackend>(std::move(context), std::move(allocator));
    default: break;
  }
  // A null text means the kind is not a known but unbuilt one, and control falls through to the
  // unknown-kind error.
  if (const char* text = unbuilt_backend_text(kind)) NIMORT_THROW(text);
  NIMORT_THROW("Unknown backend kind: " + backend_kind_name(kind));
}

std::shared_ptr<IContext> WrapExternalContext(BackendKind kind, const void* handle) {
  const std::string prefix = "WrapExternalContext: ";
  // Tested before the kind, so a null handle gives std::invalid_argument even for a kind that
  // cannot be wrapped.
  if (handle == nullptr) {
    throw std::invalid_argument(prefix + "handle must not be null (backend=" + backend_kind_name(kind) + ")");
  }
  // Switches on the raw number so that a value outside the enumerators reaches default and is
  // reported as that number. Only 0 goes on to the wrapping below.
  switch (static_cast<uint32_t>(kind)) {
    case 0: break;
    case 1: throw std::runtime_error(prefix + "CPU backend does not support external context wrapping");
    case 2: throw std::runtime_error(prefix + "CORVEL backend does not support external context wrapping");
    case 3:
    case 4:
    case 5:
      throw std::runtime_error(prefix + backend_kind_name(kind) +
                               " backend does not support external context wrapping (construct a fresh context per "
                               "runner instead)");
    default:
      throw std::runtime_error(prefix + "unknown backend kind (raw value " +
                               std::to_string(static_cast<uint32_t>(kind)) + ")");
  }
  uint64_t address;
  // The handle points at the address and is not the address itself. memcpy reads the eight bytes
  // without requiring the handle to be aligned.
  std::memcpy(&address, handle, sizeof address);
  if (address == 0) {
    throw std::invalid_argument(prefix + "hardware context address must not be null (backend=DORV)");
  }
  // Dereferenced only inside the factory lambda, when a new DORVContext has to be built.
  const auto* host_context = reinterpret_cast<const dorv::hw_context*>(static_cast<uintptr_t>(address));
  // With NIMORT_DISABLE_WEAKSTORE=1 the store runs the factory alone: a new context per call.
  return external_context_store().get_or_create(address, [&] { return std::make_shared<DORVContext>(*host_context); });
}

std::shared_ptr<IBuffer> bind_host_buffer(uint64_t size, void* host_ptr, std::shared_ptr<IContext> context) {
  if (size == 0) NIMORT_THROW("bind_host_buffer: size must be greater than zero");
  if (host_ptr == nullptr) NIMORT_THROW("bind_host_buffer: host_ptr must not be null");
  const auto address = reinterpret_cast<uintptr_t>(host_ptr);
  // 8192 passes; 8200 leaves remainder 8 and throws. Only the start is tested here, so the size
  // need not be a multiple of 4096.
  if (address % 4096 != 0) {
    NIMORT_THROW(format_message("bind_host_buffer: host_ptr ({}) is not 4096-byte (4K) aligned", address));
  }
  // Runs after the argument checks, so a bad size or pointer throws before any default context is
  // requested.
  if (!context) context = getContextForBackend(BackendKind::DORV, "", 0, {}, 0);
  if (!context) NIMORT_THROW("bind_host_buffer: failed to obtain context for backend: DORV");
  std::shared_ptr<IAlloc> allocator = createAllocator(context);
  if (!allocator) NIMORT_THROW("bind_host_buffer: failed to create allocator for backend: DORV");
  return allocator->allocate(size, host_ptr);
}

}  // namespace nimort
