#include "utils/hash.h"

#include <cstdio>

namespace nimort {

uint64_t fnv1a_64(const void* data, size_t size, uint64_t seed) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  uint64_t hash = seed;
  for (size_t i = 0; i < size; ++i) {
    hash ^= bytes[i];
    hash *= kFnv1a64Prime;
  }
  return hash;
}

namespace {
void put_le64(uint8_t* out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}
}  // namespace

std::vector<uint8_t> content_checksum(const void* data, uint64_t length) {
  std::vector<uint8_t> out(16);
  put_le64(out.data(), fnv1a_64(data, static_cast<size_t>(length)));
  put_le64(out.data() + 8, length);
  return out;
}

std::string bytes_to_hex(const std::vector<uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const uint8_t b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 0xF];
  }
  return text;
}

std::string to_hex_string(uint64_t value) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(value));
  return buf;
}

size_t TagKeyHash::operator()(const TagKey& key) const {
  uint8_t bytes[16];
  put_le64(bytes, key.session_id);
  for (int i = 0; i < 4; ++i) bytes[8 + i] = static_cast<uint8_t>(key.tag >> (8 * i));
  for (int i = 0; i < 4; ++i) bytes[12 + i] = static_cast<uint8_t>(key.slot >> (8 * i));
  return static_cast<size_t>(fnv1a_64(bytes, sizeof bytes));
}

}  // namespace nimort
