/*
 * Reads integers and number lists from text and trims strings. The checked_ readers share
 * scan_integer, which collects sign and magnitude in 64 bits; read_signed and read_unsigned then
 * apply the range of the result type. The list parsers build on the trimming functions and
 * checked_stoull, so its exceptions reach their callers.
 */
#include "utils/text.h"

#include <limits>
#include <stdexcept>

namespace nimort {

namespace {

constexpr std::string_view kWhitespace = " \t\n\v\f\r";

bool is_space(char c) { return kWhitespace.find(c) != std::string_view::npos; }

// 99 lies above the largest base, 36, so any other character ends the run of digits.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

struct ScannedInteger {
  bool negative = false;
  bool overflow = false;  // the magnitude exceeds 64 bits
  uint64_t magnitude = 0;
};

// The one scanner behind every reader; `name` is the standard conversion's name.
ScannedInteger scan_integer(std::string_view text, size_t* pos, int base, const char* name) {
  const auto invalid = [name]() { return std::invalid_argument(std::string("invalid ") + name + " argument"); };
  if (base != 0 && (base < 2 || base > 36)) throw invalid();
  ScannedInteger out;
  size_t i = 0;
  while (i < text.size() && is_space(text[i])) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) out.negative = text[i++] == '-';
  const bool has_hex_prefix = i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X');
  // The prefix counts only when a hexadecimal digit follows. In "0xg" the "0" is the whole number,
  // and the index after it is 1.
  if ((base == 0 || base == 16) && has_hex_prefix && i + 2 < text.size() && digit_value(text[i + 2]) < 16) {
    base = 16;
    i += 2;
  } else if (base == 0) {
    base = (i < text.size() && text[i] == '0') ? 8 : 10;
  }
  const size_t first_digit = i;
  for (; i < text.size() && digit_value(text[i]) < base; ++i) {
    const uint64_t d = static_cast<uint64_t>(digit_value(text[i]));
    // Tested before the multiplication, which could wrap. In base 10, 1844674407370955161 may
    // still take a 5 but not a 6. The flag stays set because a wrapped magnitude can look small
    // again; the loop goes on to find the end of the digits.
    if (out.magnitude > (std::numeric_limits<uint64_t>::max() - d) / static_cast<uint64_t>(base)) out.overflow = true;
    out.magnitude = out.magnitude * static_cast<uint64_t>(base) + d;
  }
  if (i == first_digit) throw invalid();
  // Stored before the callers check the range, so the index is set even when they throw
  // out_of_range.
  if (pos != nullptr) *pos = i;
  return out;
}

std::out_of_range out_of_range(const char* name) {
  return std::out_of_range(std::string(name) + " argument out of range");
}

template <typename T>
T read_signed(std::string_view text, size_t* pos, int base, const char* name) {
  const ScannedInteger v = scan_integer(text, pos, base, name);
  const uint64_t max_positive = static_cast<uint64_t>(std::numeric_limits<T>::max());
  // The negative side reaches one further: for 32 bits, 2147483648 is accepted with a minus sign
  // and refused without.
  const uint64_t limit = v.negative ? max_positive + 1 : max_positive;
  if (v.overflow || v.magnitude > limit) throw out_of_range(name);
  if (!v.negative) return static_cast<T>(v.magnitude);
  // The lowest value is returned directly, because its magnitude does not fit T and could not be
  // negated there.
  return v.magnitude == max_positive + 1 ? std::numeric_limits<T>::min() : -static_cast<T>(v.magnitude);
}

template <typename T>
T read_unsigned(std::string_view text, size_t* pos, int base, const char* name) {
  const ScannedInteger v = scan_integer(text, pos, base, name);
  if (v.overflow || v.magnitude > std::numeric_limits<T>::max()) throw out_of_range(name);
  const T magnitude = static_cast<T>(v.magnitude);
  // The range test above applies to the magnitude, before the sign: with 32 bits "-1" gives
  // 4294967295, while "-4294967296" throws.
  return v.negative ? static_cast<T>(T{0} - magnitude) : magnitude;
}

}  // namespace

int32_t checked_stoi(std::string_view text, size_t* pos, int base) {
  return read_signed<int32_t>(text, pos, base, "stoi");
}
int32_t checked_stol(std::string_view text, size_t* pos, int base) {
  return read_signed<int32_t>(text, pos, base, "stol");
}
uint32_t checked_stoul(std::string_view text, size_t* pos, int base) {
  return read_unsigned<uint32_t>(text, pos, base, "stoul");
}
int64_t checked_stoll(std::string_view text, size_t* pos, int base) {
  return read_signed<int64_t>(text, pos, base, "stoll");
}
uint64_t checked_stoull(std::string_view text, size_t* pos, int base) {
  return read_unsigned<uint64_t>(text, pos, base, "stoull");
}

std::string trim_chars(std::string_view text, std::string_view chars) {
  const size_t begin = text.find_first_not_of(chars);
  if (begin == std::string_view::npos) return {};
  const size_t end = text.find_last_not_of(chars);
  return std::string(text.substr(begin, end - begin + 1));
}

std::string trim_whitespace(std::string_view text) { return trim_chars(text, kWhitespace); }

std::vector<uint64_t> parse_u64_list(std::string_view text) {
  std::vector<uint64_t> out;
  size_t start = 0;
  // The bound includes text.size(), where the piece after a trailing comma starts; it is empty and
  // skipped. After the last piece, start is size + 1 and the loop ends.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string piece = trim_whitespace(text.substr(start, comma - start));
    if (!piece.empty()) out.push_back(checked_stoull(piece));
    start = comma + 1;
  }
  return out;
}

std::vector<uint64_t> parse_bracketed_list(std::string_view text) {
  std::string trimmed = trim_whitespace(text);
  // One character cannot be both brackets, so the text has at least two here and the length below
  // cannot wrap. "[]" gives an empty list; an unclosed "[1" keeps its bracket and makes
  // checked_stoull throw.
  if (!trimmed.empty() && trimmed.front() == '[' && trimmed.back() == ']') {
    trimmed = trimmed.substr(1, trimmed.size() - 2);
  }
  return parse_u64_list(trimmed);
}

}  // namespace nimort
