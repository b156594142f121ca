#pragma once

// Requests of the layer-dump debugger as its wire format has them.

#include <algorithm>
#include <cstdint>
#include <string>

namespace nimort::testing {

// 512 bytes of name (zero-filled), then offset and size, both 32-bit little-endian.
inline std::string request(const std::string& name, uint32_t offset, uint32_t size) {
  std::string bytes(520, '\0');
  bytes.replace(0, std::min<size_t>(name.size(), 512), name, 0, std::min<size_t>(name.size(), 512));
  for (int i = 0; i < 4; ++i) {
    bytes[512 + i] = static_cast<char>(offset >> (8 * i));
    bytes[516 + i] = static_cast<char>(size >> (8 * i));
  }
  return bytes;
}

inline std::string terminate_request() { return request("TERMINATE_CONNECTION", 0, 0); }

}  // namespace nimort::testing
