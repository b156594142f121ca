#pragma once

// add_bf16 on the emulated device, for runner tests on the DORV backend: the kernel as the
// device runs it and the control-code ELF that lists a kernel.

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

// add_bf16 on the device images of its four arguments: a + b in single precision,
// truncated to bfloat16.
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

}  // namespace nimort::testing
