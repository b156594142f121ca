#pragma once

// The device layer: contexts, devices, buffers, allocators and backends. Runners and the
// C interface see only these interfaces; every backend kind supplies its own family.
// All objects are held through shared pointers and none is copyable.

#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "backend/backend_kind.h"
#include "backend/buffer_info.h"
#include "utils/buffer_codes.h"
#include "utils/mmap_ptr.h"

namespace dorv {
class hw_context;
}

namespace nimort {

class IDevice;
class IBuffer;

// Options of IContext::init: each context kind reads its own keys.
using ContextConfig = std::unordered_map<std::string, std::any>;

// Quality-of-service requests: key to value.
using QosMap = std::map<std::string, uint32_t>;

// Where the buffers of an allocator live: the backend kind and the device index (the
// device runtime's index for NPUs, also for a device taken from an external hardware
// context; 0 for host memory). Buffers are shared by content only inside one scope.
struct ContentScope {
  BackendKind kind = BackendKind::CPU;
  uint32_t device_index = 0;
  bool operator==(const ContentScope&) const = default;
};

// An execution context on one device.
class IContext {
 public:
  IContext() = default;
  IContext(const IContext&) = delete;
  IContext& operator=(const IContext&) = delete;
  virtual ~IContext();

  virtual DeviceKind device_kind() const = 0;
  virtual void init(const ContextConfig& options) = 0;
  // The device runtime's handle of the context's device; null for host contexts.
  virtual void* device_handle() const = 0;
  virtual std::shared_ptr<IDevice> device() const = 0;
  // Non-null only for device-runtime contexts.
  virtual dorv::hw_context* hw_context() const = 0;
  // True when the checksum is not empty and an ELF with it is registered here. Callers
  // that get true skip registering the ELF and record the kernel name with
  // mark_kernel_registered instead.
  virtual bool has_registered_elf(const std::vector<uint8_t>& checksum) const = 0;
  virtual void mark_kernel_registered(const std::string& kernel_name) = 0;
  // True when the context wraps a hardware context the caller created.
  virtual bool is_external() const = 0;
  virtual void update_qos(const QosMap& qos) = 0;
};

// A device. Two holders refer to the same device exactly when they hold the same object.
class IDevice {
 public:
  IDevice() = default;
  IDevice(const IDevice&) = delete;
  IDevice& operator=(const IDevice&) = delete;
  virtual ~IDevice();

  virtual DeviceKind kind() const = 0;
  virtual BackendKind backend_kind() const = 0;
  virtual uint32_t id() const = 0;
  virtual std::string name() const = 0;
  // The device runtime's device object; null for host devices.
  virtual void* native_device() const = 0;
};

// A block of memory a kernel can read or write, with the record it was made for.
class IBuffer {
 public:
  IBuffer() = default;
  IBuffer(const IBuffer&) = delete;
  IBuffer& operator=(const IBuffer&) = delete;
  virtual ~IBuffer();

  virtual uint64_t size() const = 0;
  virtual const void* data() const = 0;
  // May refuse for a buffer whose access is ReadOnly.
  virtual void* data() = 0;
  virtual void sync_to_device() = 0;
  virtual void sync_from_device() = 0;
  virtual DeviceKind kind() const = 0;
  virtual void* native_handle() const;
  // Fills the initial content the record describes.
  virtual void init_impl(const BufferInfo& info) = 0;

  const BufferInfo& info() const { return info_; }
  // Copies the record into the buffer. The first call also runs init_impl with it when
  // the record has no parent (a sub-buffer shares its parent's bytes, which the parent
  // initialised).
  void set_info(const BufferInfo& info);
  // The lock of the record and of `children`: a buffer shared by content, by tag or bound
  // by the host into several runners has its record read and replaced by their allocators
  // and binds at once. Short-held (one of utils/fork_locks.h's object locks): nothing that
  // takes another lock of this library is called under it.
  std::mutex& record_lock() const;
  // set_info under the record lock, unless the record is equal already: other runners that
  // share the buffer read an equal record without the lock.
  void update_info(const BufferInfo& info);

  // Sub-buffers made over this buffer, and the buffer a sub-buffer was made over.
  std::vector<std::shared_ptr<IBuffer>> children;
  std::weak_ptr<IBuffer> parent;

 protected:
  // Implementations record the size of the memory they make.
  void set_recorded_size(uint64_t size) { info_.size = size; }

 private:
  std::atomic<bool> initialized_{false};
  BufferInfo info_;
};

// The buffer allocator of one backend.
class IAlloc {
 public:
  using BufferFactory = std::function<std::shared_ptr<IBuffer>()>;

  IAlloc() = default;
  IAlloc(const IAlloc&) = delete;
  IAlloc& operator=(const IAlloc&) = delete;
  virtual ~IAlloc();

  // A buffer over at least `size` mapped bytes; it takes the mapping over.
  virtual std::shared_ptr<IBuffer> allocate(uint64_t size, MmapPtr mapped) = 0;
  // A buffer over caller memory, which the caller keeps alive while the buffer lives.
  virtual std::shared_ptr<IBuffer> allocate(uint64_t size, void* host_ptr, BufferAccess access) = 0;
  virtual std::shared_ptr<IBuffer> allocate(uint64_t size, void* host_ptr) = 0;
  // New memory owned by the buffer.
  virtual std::shared_ptr<IBuffer> allocate(uint64_t size, BufferAccess access) = 0;
  // Bytes offset to offset+size of the parent. This base form copies them into a new
  // buffer that does not alias the parent.
  virtual std::shared_ptr<IBuffer> allocate_sub(const std::shared_ptr<IBuffer>& parent, uint64_t size,
                                                uint64_t offset);
  virtual BackendKind kind() const = 0;
  // One buffer per content and scope across the process while it lives: the bytes give
  // the key, and a live buffer counts only when its first `length` bytes equal them (else
  // the factory's buffer is returned unpublished). The factory makes and fills a new
  // buffer with those bytes on a miss.
  virtual std::shared_ptr<IBuffer> get_or_create_by_content(const void* bytes, uint64_t length,
                                                            const BufferFactory& factory);
  // The scope that keys this allocator's shared buffers; the base gives (kind(), 0), the
  // scope of host memory.
  virtual ContentScope content_scope() const;
};

// Runs one kernel with its arguments on a context.
class Backend {
 public:
  Backend(std::shared_ptr<IContext> context, std::shared_ptr<IAlloc> allocator)
      : context_(std::move(context)), allocator_(std::move(allocator)) {}
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;
  virtual ~Backend();

  virtual void init_kernel(const std::string& kernel_name) = 0;
  virtual void setup_runs(const std::vector<std::shared_ptr<IBuffer>>& buffers) = 0;
  virtual void set_run_arg(int32_t kernel_arg_idx, const std::shared_ptr<IBuffer>& buffer) = 0;
  // Wraps caller memory through the allocator and binds it; the caller keeps the
  // returned buffer alive while the argument stays bound.
  virtual std::shared_ptr<IBuffer> bind_run_arg(int32_t kernel_arg_idx, void* host_ptr, uint64_t size,
                                                BufferAccess access);
  virtual void execute() = 0;
  virtual BackendKind kind() const = 0;
  virtual std::vector<DeviceKind> supported_device_kinds() const = 0;
  virtual bool supports_device_kind(DeviceKind kind) const = 0;
  virtual std::shared_ptr<IAlloc> allocator() const { return allocator_; }
  virtual std::shared_ptr<IContext> context() const { return context_; }

 protected:
  std::shared_ptr<IContext> context_;
  std::shared_ptr<IAlloc> allocator_;
};

}  // namespace nimort
