#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "backend/interfaces.h"

namespace nimort {

// Runs a CPU op of the registry with the data pointers of the bound buffers, indexed by
// their kernel argument index.
class CpuBackend final : public Backend {
 public:
  // Makes its own CpuAllocator; "CpuBackend requires CpuContext" for any other context.
  explicit CpuBackend(std::shared_ptr<IContext> context);
  // The allocator must be a CPU allocator.
  CpuBackend(std::shared_ptr<IContext> context, std::shared_ptr<IAlloc> allocator);
  ~CpuBackend() override;

  // Looks the op up; a failed look-up leaves the earlier kernel in place.
  void init_kernel(const std::string& kernel_name) override;
  // The argument lists get one entry per index up to the largest bound one; indices
  // without a buffer stay null with size 0.
  void setup_runs(const std::vector<std::shared_ptr<IBuffer>>& buffers) override;
  void set_run_arg(int32_t kernel_arg_idx, const std::shared_ptr<IBuffer>& buffer) override;
  // "add_bf16" has its arguments checked first (validate_add_bf16_args).
  void execute() override;
  BackendKind kind() const override { return BackendKind::CPU; }
  std::vector<DeviceKind> supported_device_kinds() const override { return {DeviceKind::CPU}; }
  bool supports_device_kind(DeviceKind kind) const override { return kind == DeviceKind::CPU; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Checks the arguments of "add_bf16" against their sizes: at least four (in0, in1, out
// and a params buffer holding the 32-bit element count), none null, and three tensor
// buffers of at least 2 x count bytes each.
void validate_add_bf16_args(void* const* ptrs, const uint64_t* sizes, uint64_t count);

}  // namespace nimort
