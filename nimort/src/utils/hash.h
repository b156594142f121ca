#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace nimort {

inline constexpr uint64_t kFnv1a64OffsetBasis = 0xcbf29ce484222325ull;
inline constexpr uint64_t kFnv1a64Prime = 0x100000001b3ull;

// FNV-1a 64 of a byte range; `seed` continues an earlier hash.
uint64_t fnv1a_64(const void* data, size_t size, uint64_t seed = kFnv1a64OffsetBasis);

// 16 bytes: FNV-1a 64 of the bytes, then their count, both little-endian.
std::vector<uint8_t> content_checksum(const void* data, uint64_t length);

// True when some byte is not zero: an empty or all-zero checksum means "none".
inline bool has_nonzero_byte(const std::vector<uint8_t>& bytes) {
  for (uint8_t b : bytes) {
    if (b != 0) return true;
  }
  return false;
}

// "0x" and the value in lowercase hexadecimal without leading zeros.
std::string to_hex_string(uint64_t value);

// The key of buffers shared inside a session.
struct TagKey {
  uint64_t session_id = 0;
  uint32_t tag = 0;
  uint32_t slot = 0;
  bool operator==(const TagKey&) const = default;
};

// FNV-1a 64 over session_id, tag and slot, each little-endian, in that order.
struct TagKeyHash {
  size_t operator()(const TagKey& key) const;
};

// FNV-1a 64 over the bytes of a byte-vector key.
struct ByteKeyHash {
  size_t operator()(const std::vector<uint8_t>& key) const {
    return static_cast<size_t>(fnv1a_64(key.data(), key.size()));
  }
};

}  // namespace nimort
