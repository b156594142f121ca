/*
 * Helpers for buffer records: attribute look-up, number parsing and pattern filling.
 */
#include "backend/const_value.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace nimort {

const std::string* find_attribute(const BufferInfo& info, const std::string& key) {
  for (const auto& [name, value] : info.attributes) {
    // The pointer leads into the record, so it is good only while the attributes stay unchanged.
    if (name == key) return &value;
  }
  return nullptr;
}

unsigned long parse_stoul(const std::string& text, int base) {
  const char* start = text.c_str();
  char* end = nullptr;
  const int saved = errno;
  // A range error is told apart only through errno, so it is cleared first and the caller's value
  // put back afterwards.
  errno = 0;
  const unsigned long value = std::strtoul(start, &end, base);
  const bool out_of_range = errno == ERANGE;
  errno = saved;
  if (end == start) throw std::invalid_argument("invalid stoul argument");
  if (out_of_range) throw std::out_of_range("stoul argument out of range");
  return value;
}

void fill_with_pattern(uint8_t* out, uint64_t size, const std::vector<uint8_t>& pattern) {
  if (size == 0) return;
  if (pattern.size() <= 1) {
    std::memset(out, pattern.empty() ? 0 : pattern[0], static_cast<size_t>(size));
    return;
  }
  // Pattern {1, 2, 3} with size 5 writes 1 2 3 1 2.
  for (uint64_t i = 0; i < size; ++i) out[i] = pattern[i % pattern.size()];
}

}  // namespace nimort
