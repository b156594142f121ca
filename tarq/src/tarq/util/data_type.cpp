/*
 * Converts data types between their text form, such as "INT8", and a kind with a bit width, maps
 * C++ arithmetic types to the same pair, and converts float arrays to and from bfloat16. The text
 * constructor splits letters from digits and hands the letters to str_to_type, so a malformed text
 * fails a check while a well-formed one with an unfamiliar kind becomes UNKNOWN.
 */
#include "tarq/util/data_type.h"

#include <climits>
#include <string_view>

#include "tarq/util/check.h"

namespace tarq {

namespace {
// Explicit ranges, unlike isalpha, do not depend on the locale and are well defined for negative
// char values.
bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

// The whole text must be ASCII letters followed by decimal digits, one or more of each:
// the full match of "([A-Za-z]+)([0-9]+)". Ops parse their "data_type" attributes with
// it, so it takes no regular expression.
DataType::DataType(const std::string& type) {
  size_t letters = 0;
  while (letters < type.size() && ascii_letter(type[letters])) ++letters;
  size_t end = letters;
  while (end < type.size() && ascii_digit(type[end])) ++end;
  // "INT8" gives letters 3 and end 4, the full size. "INT" fails because end equals letters, "8"
  // because there are no letters, and "INT8x" because end stops short of the size.
  const bool matched = letters > 0 && end > letters && end == type.size();
  TARQ_CHECK_TEXT(matched, "std::regex_match(type, data_type_matchs, data_type_pattern)")
      << "\"" << type << "\" is an invalid data type, please check it again.";
  this->type = str_to_type(type.substr(0, letters));
  // Decimal digits only: stoi is needed just for its out-of-range error.
  long long width = 0;
  // Stopping once the width passes INT_MAX keeps the long long from overflowing on a long run of
  // digits. 2147483648 ends above the limit and goes to stoi, which throws std::out_of_range.
  for (size_t i = letters; i < end && width <= INT_MAX; ++i) width = width * 10 + (type[i] - '0');
  this->bit_width = width <= INT_MAX ? static_cast<int>(width) : std::stoi(type.substr(letters));
}

// Writes the kind in upper case, so a type parsed from "int8" prints as "INT8".
const std::string DataType::to_string() const { return type_to_str(type) + std::to_string(bit_width); }

bool operator==(const DataType& a, const DataType& b) { return a.type == b.type && a.bit_width == b.bit_width; }

// Accepts a kind in all upper or all lower case only: "Int" falls through to UNKNOWN with a
// warning, not an error.
DataType::Type str_to_type(const std::string& text) {
  static const struct {
    std::string_view upper;
    std::string_view lower;
    DataType::Type type;
  } kinds[] = {
      {"INT", "int", DataType::INT},       {"UINT", "uint", DataType::UINT},
      {"XINT", "xint", DataType::XINT},    {"XUINT", "xuint", DataType::XUINT},
      {"FLOAT", "float", DataType::FLOAT}, {"BFLOAT", "bfloat", DataType::BFLOAT},
  };
  const std::string_view view(text);
  for (const auto& kind : kinds) {
    if (view == kind.upper || view == kind.lower) return kind.type;
  }
  LOG(WARNING) << "The type \"" << text << "\" is set to tarq::DataType::UNKNOWN.";
  return DataType::UNKNOWN;
}

std::string type_to_str(const DataType::Type& type) {
  switch (type) {
    case DataType::INT: return "INT";
    case DataType::UINT: return "UINT";
    case DataType::XINT: return "XINT";
    case DataType::XUINT: return "XUINT";
    case DataType::FLOAT: return "FLOAT";
    case DataType::BFLOAT: return "BFLOAT";
    default: return "UNKNOWN";
  }
}

// Defines both specializations from one line, so the kind and width of a C++ type cannot drift
// apart. The width is a static because get_bit_width returns a reference.
#define TARQ_DEFINE_DATA_TYPE_OF(T, KIND, BITS)                 \
  template <>                                                  \
  DataType create_data_type<T>() {                             \
    return DataType(DataType::KIND, BITS);                     \
  }                                                            \
  template <>                                                  \
  const int& get_bit_width<T>() {                              \
    static const int width = BITS;                             \
    return width;                                              \
  }
// char counts as signed here, even on platforms where plain char is unsigned.
TARQ_DEFINE_DATA_TYPE_OF(float, FLOAT, 32)
TARQ_DEFINE_DATA_TYPE_OF(double, FLOAT, 64)
TARQ_DEFINE_DATA_TYPE_OF(char, INT, 8)
TARQ_DEFINE_DATA_TYPE_OF(std::int16_t, INT, 16)
TARQ_DEFINE_DATA_TYPE_OF(std::int32_t, INT, 32)
TARQ_DEFINE_DATA_TYPE_OF(std::int64_t, INT, 64)
TARQ_DEFINE_DATA_TYPE_OF(std::uint8_t, UINT, 8)
TARQ_DEFINE_DATA_TYPE_OF(std::uint16_t, UINT, 16)
TARQ_DEFINE_DATA_TYPE_OF(std::uint32_t, UINT, 32)
TARQ_DEFINE_DATA_TYPE_OF(std::uint64_t, UINT, 64)
#undef TARQ_DEFINE_DATA_TYPE_OF

void cvt_float_to_bfloat16(bfloat16_t* dst, const float* src, size_t count) {
  for (size_t i = 0; i < count; ++i) dst[i].value = float_to_bfloat16_bits(src[i]);
}

void cvt_bfloat16_to_float(float* dst, const bfloat16_t* src, size_t count) {
  for (size_t i = 0; i < count; ++i) dst[i] = static_cast<float>(src[i]);
}

void add_floats_and_cvt_to_bfloat16(bfloat16_t* dst, const float* a, const float* b, size_t count) {
  // The sum is formed in float and converted once; the operands are not reduced to bfloat16 first.
  for (size_t i = 0; i < count; ++i) dst[i].value = float_to_bfloat16_bits(a[i] + b[i]);
}

}  // namespace tarq
