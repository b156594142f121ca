#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "backend/buffer_info.h"

namespace nimort {

// The value of the record's first attribute named `key`, or null.
const std::string* find_attribute(const BufferInfo& info, const std::string& key);

// Reads an unsigned integer as stoul does (leading blanks, a sign, base 0 meaning
// automatic: decimal, "0x" hexadecimal, leading "0" octal; trailing text ignored).
// Throws std::invalid_argument("invalid stoul argument") when no digit is read and
// std::out_of_range("stoul argument out of range").
unsigned long parse_stoul(const std::string& text, int base);

// Writes `size` bytes repeating the pattern (zeros for an empty pattern).
void fill_with_pattern(uint8_t* out, uint64_t size, const std::vector<uint8_t>& pattern);

}  // namespace nimort
