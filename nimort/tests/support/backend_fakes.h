#pragma once

// Small stand-ins for the device-layer interfaces: a host-memory buffer, an allocator of
// such buffers, a context and a backend that record what they are asked.

#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "backend/interfaces.h"
#include "expect_error.h"

namespace nimort::testing {

// The message of a runtime error "[file:line] [ERROR] message"; a text without that
// prefix is given back whole.
inline std::string message_of(const std::string& what) {
  const size_t at = what.find("] [ERROR] ");
  return what.rfind('[', 0) == 0 && at != std::string::npos ? what.substr(at + 10) : what;
}

// The message of the runtime error `f` throws.
template <typename F>
std::string thrown_message(F&& f) {
  return message_of(thrown_text(std::forward<F>(f)));
}

// The bytes the buffer's host view holds.
inline std::vector<uint8_t> bytes_of(const IBuffer& buffer) {
  const auto* start = static_cast<const uint8_t*>(buffer.data());
  return std::vector<uint8_t>(start, start + buffer.size());
}

// A record that names only a kernel argument.
inline BufferInfo record_at(int32_t kernel_arg_idx) {
  BufferInfo record;
  record.kernel_arg_idx = kernel_arg_idx;
  return record;
}

class HostBuffer final : public IBuffer {
 public:
  explicit HostBuffer(uint64_t size, DeviceKind kind = DeviceKind::CPU) : bytes_(size), kind_(kind) {
    set_recorded_size(size);
  }

  uint64_t size() const override { return bytes_.size(); }
  const void* data() const override { return bytes_.data(); }
  void* data() override { return bytes_.data(); }
  void sync_to_device() override { ++syncs_to_device; }
  void sync_from_device() override { ++syncs_from_device; }
  DeviceKind kind() const override { return kind_; }
  void* native_handle() const override { return handle; }
  void init_impl(const BufferInfo& info) override { init_calls.push_back(info); }

  std::vector<uint8_t>& bytes() { return bytes_; }

  void* handle = nullptr;  // what native_handle() gives
  int syncs_to_device = 0;
  int syncs_from_device = 0;
  std::vector<BufferInfo> init_calls;

 private:
  std::vector<uint8_t> bytes_;
  DeviceKind kind_;
};

// Allocates HostBuffers; caller memory is copied. With `refuse` set it gives no buffer.
class FakeAlloc final : public IAlloc {
 public:
  explicit FakeAlloc(BackendKind kind = BackendKind::CPU) : kind_(kind) {}

  std::shared_ptr<IBuffer> allocate(uint64_t size, MmapPtr mapped) override {
    if (refuse) return nullptr;
    auto buffer = std::make_shared<HostBuffer>(size);
    std::memcpy(buffer->data(), mapped.get(), size);
    return buffer;
  }
  std::shared_ptr<IBuffer> allocate(uint64_t size, void* host_ptr, BufferAccess access) override {
    wrapped.emplace_back(host_ptr, access);
    if (refuse) return nullptr;
    auto buffer = std::make_shared<HostBuffer>(size);
    std::memcpy(buffer->data(), host_ptr, size);
    return buffer;
  }
  std::shared_ptr<IBuffer> allocate(uint64_t size, void* host_ptr) override {
    return allocate(size, host_ptr, BufferAccess::ReadWrite);
  }
  std::shared_ptr<IBuffer> allocate(uint64_t size, BufferAccess) override {
    ++own_allocations;
    if (refuse) return nullptr;
    return std::make_shared<HostBuffer>(size);
  }
  BackendKind kind() const override { return kind_; }

  bool refuse = false;
  int own_allocations = 0;
  std::vector<std::pair<void*, BufferAccess>> wrapped;

 private:
  BackendKind kind_;
};

// Another allocator that refuses to use memory it did not make (mappings and caller
// memory get no buffer), as a device allocator refuses memory it cannot map in place.
// Everything else goes to the inner allocator.
class NoWrapAlloc final : public IAlloc {
 public:
  explicit NoWrapAlloc(std::shared_ptr<IAlloc> inner) : inner_(std::move(inner)) {}

  std::shared_ptr<IBuffer> allocate(uint64_t, MmapPtr) override {
    ++refused;
    return nullptr;
  }
  std::shared_ptr<IBuffer> allocate(uint64_t, void*, BufferAccess) override {
    ++refused;
    return nullptr;
  }
  std::shared_ptr<IBuffer> allocate(uint64_t, void*) override {
    ++refused;
    return nullptr;
  }
  std::shared_ptr<IBuffer> allocate(uint64_t size, BufferAccess access) override {
    return inner_->allocate(size, access);
  }
  std::shared_ptr<IBuffer> allocate_sub(const std::shared_ptr<IBuffer>& parent, uint64_t size,
                                        uint64_t offset) override {
    return inner_->allocate_sub(parent, size, offset);
  }
  BackendKind kind() const override { return inner_->kind(); }
  ContentScope content_scope() const override { return inner_->content_scope(); }

  int refused = 0;

 private:
  std::shared_ptr<IAlloc> inner_;
};

// A context of any device kind; hw_context() gives what the test sets.
class FakeContext final : public IContext {
 public:
  explicit FakeContext(DeviceKind kind) : kind(kind) {}

  DeviceKind device_kind() const override { return kind; }
  void init(const ContextConfig&) override {}
  void* device_handle() const override { return nullptr; }
  std::shared_ptr<IDevice> device() const override { return nullptr; }
  dorv::hw_context* hw_context() const override { return hw; }
  bool has_registered_elf(const std::vector<uint8_t>&) const override { return false; }
  void mark_kernel_registered(const std::string&) override {}
  bool is_external() const override { return false; }
  void update_qos(const QosMap&) override {}

  DeviceKind kind;
  dorv::hw_context* hw = nullptr;
};

// Records the arguments bound through set_run_arg.
class RecordingBackend final : public Backend {
 public:
  RecordingBackend(std::shared_ptr<IContext> context, std::shared_ptr<IAlloc> allocator)
      : Backend(std::move(context), std::move(allocator)) {}

  void init_kernel(const std::string&) override {}
  void setup_runs(const std::vector<std::shared_ptr<IBuffer>>&) override {}
  void set_run_arg(int32_t kernel_arg_idx, const std::shared_ptr<IBuffer>& buffer) override {
    bound.emplace_back(kernel_arg_idx, buffer);
  }
  void execute() override {}
  BackendKind kind() const override { return BackendKind::CPU; }
  std::vector<DeviceKind> supported_device_kinds() const override { return {DeviceKind::CPU}; }
  bool supports_device_kind(DeviceKind kind) const override { return kind == DeviceKind::CPU; }

  std::vector<std::pair<int32_t, std::shared_ptr<IBuffer>>> bound;
};

}  // namespace nimort::testing
