#pragma once

#include <memory>
#include <string>
#include <vector>

#include "backend/interfaces.h"

namespace nimort {

// The context of backend kind CPU: a CPU device and nothing else. Its kernels are the
// ops of the CPU op registry.
class CpuContext final : public IContext {
 public:
  // An empty device is the shared CPU device 0; a device of another kind is refused.
  explicit CpuContext(std::shared_ptr<IDevice> device);
  ~CpuContext() override;

  DeviceKind device_kind() const override { return DeviceKind::CPU; }
  // Reads "kernel_name" (text): a name that is given must be a registered CPU op.
  void init(const ContextConfig& options) override;
  void* device_handle() const override { return nullptr; }
  std::shared_ptr<IDevice> device() const override { return device_; }
  dorv::hw_context* hw_context() const override { return nullptr; }
  bool has_registered_elf(const std::vector<uint8_t>&) const override { return false; }
  void mark_kernel_registered(const std::string&) override {}
  bool is_external() const override { return false; }
  void update_qos(const QosMap&) override {}

 private:
  std::shared_ptr<IDevice> device_;
};

}  // namespace nimort
