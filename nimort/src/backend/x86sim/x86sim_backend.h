#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "backend/interfaces.h"

namespace nimort {

// Runs a kernel in the x86 simulator library of an X86simContext: the buffers bound at
// the context's input and output argument indices and its weights go to one run_x86sim
// call per execution. Buffers are passed as their host memory and never synced.
class X86simBackend final : public Backend {
 public:
  // Makes its own X86simAllocator; "X86simBackend requires X86simContext" otherwise.
  explicit X86simBackend(std::shared_ptr<IContext> context);
  // The allocator's kind is not examined.
  X86simBackend(std::shared_ptr<IContext> context, std::shared_ptr<IAlloc> allocator);
  ~X86simBackend() override;

  // Stores the name only (for the log).
  void init_kernel(const std::string& kernel_name) override;
  // Replaces the bound buffers by the non-empty ones of the list, at their indices.
  void setup_runs(const std::vector<std::shared_ptr<IBuffer>>& buffers) override;
  void set_run_arg(int32_t kernel_arg_idx, const std::shared_ptr<IBuffer>& buffer) override;
  // Buffers of 2^31 bytes or more are refused: the simulator takes signed 32-bit sizes.
  void execute() override;
  BackendKind kind() const override { return BackendKind::X86SIM; }
  std::vector<DeviceKind> supported_device_kinds() const override { return {DeviceKind::CPU}; }
  bool supports_device_kind(DeviceKind kind) const override { return kind == DeviceKind::CPU; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nimort
