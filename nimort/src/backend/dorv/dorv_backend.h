#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "backend/interfaces.h"
#include "dorv/dorv.h"

namespace nimort {

// Runs one NPU kernel through the device runtime: one run of the kernel, DORV buffers
// bound as its arguments, start and wait per execution. Callers sync the inputs before
// execute and the outputs after it.
class DORVBackend final : public Backend {
 public:
  // Gets its allocator from createAllocator.
  explicit DORVBackend(std::shared_ptr<IContext> context);
  DORVBackend(std::shared_ptr<IContext> context, std::shared_ptr<IAlloc> allocator);
  ~DORVBackend() override;

  // A second call replaces kernel and run; arguments must then be bound again. A failed
  // call leaves the earlier kernel in place.
  void init_kernel(const std::string& kernel_name) override;
  // Binds each non-empty buffer at its record's kernel argument index.
  void setup_runs(const std::vector<std::shared_ptr<IBuffer>>& buffers) override;
  void set_run_arg(int32_t kernel_arg_idx, const std::shared_ptr<IBuffer>& buffer) override;
  // Throws unless the run completes.
  void execute() override;
  BackendKind kind() const override { return BackendKind::DORV; }
  std::vector<DeviceKind> supported_device_kinds() const override { return {DeviceKind::NPU}; }
  bool supports_device_kind(DeviceKind kind) const override { return kind == DeviceKind::NPU; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The device runtime's name of the state, with its number for a state it does not know:
// "idle", "queued", "completed", "error", "timeout", "aborted", else "unknown (<n>)".
std::string dorv_run_state_name(dorv::run::state state);

}  // namespace nimort
