#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nimort {

// Integer readers that behave as the standard string conversions of the runtime's
// reference platform (where long is 32 bits): leading whitespace is skipped, then an
// optional sign, an optional base prefix (base 0: "0x" hexadecimal, a leading "0" octal,
// else decimal; base 16: an optional "0x"), and the longest run of digits; the rest is
// ignored and `pos`, when given, receives the index after the last digit. A text without
// digits throws std::invalid_argument "invalid <name> argument", a value outside the
// result type throws std::out_of_range "<name> argument out of range". The unsigned
// readers negate a value with a minus sign modulo their width.
int32_t checked_stoi(std::string_view text, size_t* pos = nullptr, int base = 10);
int32_t checked_stol(std::string_view text, size_t* pos = nullptr, int base = 10);
uint32_t checked_stoul(std::string_view text, size_t* pos = nullptr, int base = 10);
int64_t checked_stoll(std::string_view text, size_t* pos = nullptr, int base = 10);
uint64_t checked_stoull(std::string_view text, size_t* pos = nullptr, int base = 10);

// The text without leading and trailing characters of `chars`.
std::string trim_chars(std::string_view text, std::string_view chars);

// The text without leading and trailing space, tab, line feed, vertical tab, form feed
// and carriage return.
std::string trim_whitespace(std::string_view text);

// Numbers separated by ",": each piece is trimmed, empty pieces are skipped, the others
// are read by checked_stoull (its errors pass through). No brackets.
std::vector<uint64_t> parse_u64_list(std::string_view text);

// As parse_u64_list, after trimming and removing one enclosing pair of "[" "]".
std::vector<uint64_t> parse_bracketed_list(std::string_view text);

}  // namespace nimort
