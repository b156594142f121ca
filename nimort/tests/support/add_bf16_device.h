#pragma once

// add_bf16 archives (add_bf16_model.h) on the emulated device: the kernel as the device
// runs it, and archives whose control-code ELF names it, carried in the inline record
// "elf". Needs only the device runtime's headers, so that C hosts' fixtures use it too.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "add_bf16_model.h"
#include "dorv/formats.h"
#include "dorv/testing.h"

namespace nimort::testing {

inline std::vector<uint8_t> control_elf(const std::string& kernel) {
  const std::vector<char> bytes = dorv::format::write_control_elf({{kernel}, {}});
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// add_bf16 as the device runs it: the device images of the four arguments.
inline void add_bf16_on_device(dorv::testing::kernel_call& call) {
  const uint16_t* a = call.data<uint16_t>(0);
  const uint16_t* b = call.data<uint16_t>(1);
  uint16_t* out = call.data<uint16_t>(2);
  const uint32_t n = *call.data<uint32_t>(3);
  for (uint32_t i = 0; i < n; ++i) {
    const float sum = widen_bf16(a[i]) + widen_bf16(b[i]);
    uint32_t bits;
    std::memcpy(&bits, &sum, 4);
    out[i] = static_cast<uint16_t>(bits >> 16);
  }
}

// A fresh emulated device that runs add_bf16; strict memory keeps the device's memory
// apart from the host's, so that a missing sync shows as wrong data.
inline void fresh_add_device(bool strict) {
  dorv::testing::reset();
  if (strict) dorv::testing::set_memory_mode(dorv::testing::memory_mode::strict);
  dorv::testing::register_kernel("add_bf16", add_bf16_on_device);
}

// The archive of `model` for the device: its kernel's code is the inline record "elf",
// a control-code ELF that names add_bf16.
inline std::vector<uint8_t> device_add_archive(AddModel model) {
  model.lib_name = "elf";
  zav::testing::DataDesc elf;
  elf.tag = "elf";
  elf.inline_data = control_elf("add_bf16");
  elf.source_size = static_cast<int64_t>(elf.inline_data->size());
  return add_archive({model}, 2, {elf});
}

}  // namespace nimort::testing
