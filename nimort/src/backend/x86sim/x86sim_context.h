#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "backend/interfaces.h"

namespace nimort {

// The entry point of an x86 simulator library: ifm pointers, count and sizes; weight
// pointers, count (0 or 1) and sizes; ofm pointers, count and sizes; then a pointer, an
// integer and a pointer that are always null, 0 and null. 0 is success.
using RunX86simFn = int32_t (*)(void** ifm, int32_t ifm_count, int32_t* ifm_sizes, void** wts, int32_t wts_count,
                                int32_t* wts_sizes, void** ofm, int32_t ofm_count, int32_t* ofm_sizes, void* reserved0,
                                int32_t reserved1, void* reserved2);

// Largest byte count a simulator can be told about (weights and buffers alike): its size
// arguments are signed 32-bit.
inline constexpr uint64_t kX86simMaxSizeArgument = 2147483647;

// The context of backend kind X86SIM: a loaded simulator library, the kernel argument
// indices of the inputs and outputs, and the weights. It has no device.
class X86simContext final : public IContext {
 public:
  X86simContext();
  // Unloads the library, then closes the library file handle.
  ~X86simContext() override;

  DeviceKind device_kind() const override { return DeviceKind::CPU; }
  // Options: "x86sim_lib_path" (text; else NIMORT_X86SIM_LIB_PATH), "x86sim_lib_handle"
  // (intptr_t file descriptor, -1 for none: a library file taken out of a model archive,
  // which the context owns from this call on and closes), "x86sim_ifm_arg_idxs" and
  // "x86sim_ofm_arg_idxs" (vectors of int32_t, required), "x86sim_wts_path" (text) or
  // "x86sim_wts_data" (const uint8_t*) with "x86sim_wts_size" (uint64_t). A value of
  // another type is logged and counts as absent. A library out of an archive is loaded
  // only when NIMORT_ALLOW_ARCHIVE_NATIVE_CODE allows it.
  void init(const ContextConfig& options) override;
  void* device_handle() const override { return nullptr; }
  std::shared_ptr<IDevice> device() const override { return nullptr; }
  dorv::hw_context* hw_context() const override { return nullptr; }
  bool has_registered_elf(const std::vector<uint8_t>&) const override { return false; }
  void mark_kernel_registered(const std::string&) override {}
  bool is_external() const override { return false; }
  void update_qos(const QosMap&) override {}

  const std::string& lib_path() const;
  // Null until a library was loaded.
  RunX86simFn run_x86sim_fn() const;
  const std::vector<uint8_t>& weights() const;
  const std::vector<int32_t>& ifm_arg_idxs() const;
  const std::vector<int32_t>& ofm_arg_idxs() const;
  // The library file handle held (-1 for none).
  intptr_t lib_handle() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nimort
