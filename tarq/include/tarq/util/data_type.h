#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include "tarq/export.h"

namespace tarq {

// Element type of a tensor: a kind with a bit width. Text form: kind then width ("INT8").
struct BRELAN_EXPORT DataType {
  enum Type : std::int32_t {
    INT = 0,
    UINT = 1,
    XINT = 2,
    XUINT = 3,
    FLOAT = 4,
    BFLOAT = 5,
    UNKNOWN = 6,
  };

  DataType() = default;
  DataType(const Type& type, const int& bit_width) : type(type), bit_width(bit_width) {}
  // Parses the text form; an unknown kind gives UNKNOWN, text of the wrong shape is fatal.
  DataType(const std::string& type);

  const std::string to_string() const;
  bool valid() const { return type != UNKNOWN && bit_width > 0; }

  Type type = UNKNOWN;
  std::int32_t bit_width = 0;
};

BRELAN_EXPORT bool operator==(const DataType& a, const DataType& b);

BRELAN_EXPORT DataType::Type str_to_type(const std::string& text);
BRELAN_EXPORT std::string type_to_str(const DataType::Type& type);

template <typename T>
DataType create_data_type();
template <typename T>
const int& get_bit_width();

#define TARQ_DECLARE_DATA_TYPE_OF(T)                 \
  template <>                                        \
  BRELAN_EXPORT DataType create_data_type<T>();      \
  template <>                                        \
  BRELAN_EXPORT const int& get_bit_width<T>();
TARQ_DECLARE_DATA_TYPE_OF(float)
TARQ_DECLARE_DATA_TYPE_OF(double)
TARQ_DECLARE_DATA_TYPE_OF(char)
TARQ_DECLARE_DATA_TYPE_OF(std::int16_t)
TARQ_DECLARE_DATA_TYPE_OF(std::int32_t)
TARQ_DECLARE_DATA_TYPE_OF(std::int64_t)
TARQ_DECLARE_DATA_TYPE_OF(std::uint8_t)
TARQ_DECLARE_DATA_TYPE_OF(std::uint16_t)
TARQ_DECLARE_DATA_TYPE_OF(std::uint32_t)
TARQ_DECLARE_DATA_TYPE_OF(std::uint64_t)
#undef TARQ_DECLARE_DATA_TYPE_OF

// Reinterprets the bytes of a value as another type of the same size.
template <typename To, typename From>
To bit_cast(const From& from) {
  static_assert(sizeof(To) == sizeof(From), "bit_cast needs types of one size");
  static_assert(std::is_trivially_copyable_v<To> && std::is_trivially_copyable_v<From>);
  To to;
  std::memcpy(&to, &from, sizeof(To));
  return to;
}

// Converts one float to the bit pattern of its bfloat16 value: zeros and subnormals keep
// only the sign, infinities stay, NaNs become quiet NaNs, normals round to nearest even.
inline std::uint16_t float_to_bfloat16_bits(float value) {
  const std::uint32_t u = bit_cast<std::uint32_t>(value);
  const std::uint32_t exponent = u & 0x7F800000u;
  const std::uint32_t mantissa = u & 0x007FFFFFu;
  if (exponent == 0) return static_cast<std::uint16_t>((u >> 16) & 0x8000u);
  if (exponent == 0x7F800000u) {
    if (mantissa == 0) return static_cast<std::uint16_t>(u >> 16);
    return static_cast<std::uint16_t>((u >> 16) | 0x0040u);
  }
  return static_cast<std::uint16_t>((u + 0x7FFFu + ((u >> 16) & 1u)) >> 16);
}

// A bfloat16 number: the upper half of the single-precision pattern of the same value.
struct bfloat16_t {
  std::uint16_t value = 0;

  bfloat16_t& operator=(float f) {
    value = float_to_bfloat16_bits(f);
    return *this;
  }
  operator float() const { return bit_cast<float>(static_cast<std::uint32_t>(value) << 16); }
};
static_assert(sizeof(bfloat16_t) == 2 && std::is_trivially_copyable_v<bfloat16_t>);

BRELAN_EXPORT void cvt_float_to_bfloat16(bfloat16_t* dst, const float* src, size_t count);
BRELAN_EXPORT void cvt_bfloat16_to_float(float* dst, const bfloat16_t* src, size_t count);
BRELAN_EXPORT void add_floats_and_cvt_to_bfloat16(bfloat16_t* dst, const float* a, const float* b,
                                                  size_t count);

}  // namespace tarq
