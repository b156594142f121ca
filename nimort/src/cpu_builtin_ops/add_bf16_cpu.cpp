/*
 * Checks the argument list, reads the element count from the fourth argument and adds two bfloat16
 * arrays element by element through single precision.
 */
#include "cpu_builtin_ops/add_bf16_cpu.h"

#include <bit>
#include <cstring>

#include "utils/errors.h"

namespace nimort {

namespace {

// Element loads go through memcpy: argument memory need not be 2-byte aligned.
void add_bf16_elements(const uint8_t* in0, const uint8_t* in1, uint8_t* out, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    uint16_t a;
    uint16_t b;
    // The index is widened before doubling, as 2 * i would wrap in 32 bits from i = 2^31.
    std::memcpy(&a, in0 + 2 * static_cast<size_t>(i), 2);
    std::memcpy(&b, in1 + 2 * static_cast<size_t>(i), 2);
    const float sum = std::bit_cast<float>(uint32_t{a} << 16) + std::bit_cast<float>(uint32_t{b} << 16);
    // For example, 0x3F80 (1.0) plus 0x3B80 (2^-8) gives 0x3F808000, stored as 0x3F80.
    const auto high = static_cast<uint16_t>(std::bit_cast<uint32_t>(sum) >> 16);
    std::memcpy(out + 2 * static_cast<size_t>(i), &high, 2);
  }
}

}  // namespace

void add_bf16_cpu(void** args, uint64_t count) {
  // `count` is the number of arguments, not of elements.
  if (count < 4 || args == nullptr || args[0] == nullptr || args[1] == nullptr || args[2] == nullptr ||
      args[3] == nullptr) {
    NIMORT_THROW("add_bf16: expected 4 non-null args (in0, in1, out, count)");
  }
  uint32_t elements;
  std::memcpy(&elements, args[3], sizeof elements);
  add_bf16_elements(static_cast<const uint8_t*>(args[0]), static_cast<const uint8_t*>(args[1]),
                    static_cast<uint8_t*>(args[2]), elements);
}

}  // namespace nimort
