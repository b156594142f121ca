#pragma once

// Float32 bit patterns for checking conversions to bfloat16 against reference loops: a
// strided sweep over all 2^32 patterns, plus every upper half with the lower halves where
// rounding decides (0, just below, at and just above the tie, all ones).

#include <cstdint>
#include <vector>

namespace nimort::testing {

inline std::vector<uint32_t> fp32_test_patterns() {
  std::vector<uint32_t> out;
  for (uint64_t b = 0; b <= 0xFFFFFFFFull; b += 65521) out.push_back(static_cast<uint32_t>(b));
  for (uint32_t high = 0; high <= 0xFFFF; ++high) {
    for (const uint32_t low : {0x0000u, 0x7FFFu, 0x8000u, 0x8001u, 0xFFFFu}) out.push_back(high << 16 | low);
  }
  return out;
}

}  // namespace nimort::testing
