#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <regex>
#include <stdexcept>
#include <vector>

#include "tarq/util/data_type.h"
#include "test_util.h"

namespace {

using tarq::DataType;
using tarq_test::escape_regex;

TEST(DataType, DefaultIsUnknownZero) {
  DataType t;
  EXPECT_EQ(t.type, DataType::UNKNOWN);
  EXPECT_EQ(t.bit_width, 0);
  EXPECT_EQ(t.to_string(), "UNKNOWN0");
  EXPECT_FALSE(t.valid());
}

TEST(DataType, TextFormsAndValidity) {
  struct Case {
    DataType type;
    const char* text;
    bool valid;
  } cases[] = {
      {{DataType::INT, 8}, "INT8", true},          {{DataType::UINT, 16}, "UINT16", true},
      {{DataType::XINT, 4}, "XINT4", true},        {{DataType::FLOAT, 32}, "FLOAT32", true},
      {{DataType::BFLOAT, 16}, "BFLOAT16", true},  {{DataType::INT, 3}, "INT3", true},
      {{DataType::FLOAT, 8}, "FLOAT8", true},      {{DataType::XINT, 24}, "XINT24", true},
      {{DataType::INT, 0}, "INT0", false},         {{DataType::UNKNOWN, 8}, "UNKNOWN8", false},
      {{DataType::XUINT, -1}, "XUINT-1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.type.to_string(), c.text);
    EXPECT_EQ(c.type.valid(), c.valid) << c.text;
  }
}

TEST(DataType, Parsing) {
  struct Case {
    const char* text;
    DataType expected;
  } cases[] = {
      {"int8", {DataType::INT, 8}},        {"INT08", {DataType::INT, 8}},
      {"XUINT4", {DataType::XUINT, 4}},    {"BFLOAT16", {DataType::BFLOAT, 16}},
      {"xint8", {DataType::XINT, 8}},      {"uint32", {DataType::UINT, 32}},
      {"float64", {DataType::FLOAT, 64}},  {"bfloat16", {DataType::BFLOAT, 16}},
      {"Float32", {DataType::UNKNOWN, 32}}, {"Int8", {DataType::UNKNOWN, 8}},
      {"INT0", {DataType::INT, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(DataType(std::string(c.text)), c.expected) << c.text;
  EXPECT_EQ(DataType(std::string("xint8")).to_string(), "XINT8");
  EXPECT_FALSE(DataType(std::string("XINT8")) == DataType(std::string("INT8")));
}

TEST(DataType, KindNames) {
  EXPECT_EQ(tarq::str_to_type("FLOAT"), DataType::FLOAT);
  EXPECT_EQ(tarq::str_to_type("xuint"), DataType::XUINT);
  for (const char* bad : {"Int", "BF", "float32", ""}) EXPECT_EQ(tarq::str_to_type(bad), DataType::UNKNOWN) << bad;
  EXPECT_EQ(tarq::type_to_str(static_cast<DataType::Type>(7)), "UNKNOWN");
  EXPECT_EQ(tarq::type_to_str(DataType::BFLOAT), "BFLOAT");
}

TEST(DataType, WidthBeyondIntThrows) {
  EXPECT_THROW(DataType(std::string("INT99999999999")), std::out_of_range);
}

TEST(DataTypeDeathTest, TextOfWrongShapeIsFatal) {
  for (const char* bad : {"INT 8", "INT-8", "8", "INT", " INT8"}) {
    const std::string expected = std::string("Check failed: std::regex_match(type, data_type_matchs, data_type_pattern) \"") +
                                 bad + "\" is an invalid data type, please check it again.";
    EXPECT_DEATH(DataType(std::string(bad)), escape_regex(expected)) << bad;
  }
}

TEST(DataType, CreateDataTypeAndBitWidth) {
  EXPECT_EQ(tarq::create_data_type<float>(), DataType(DataType::FLOAT, 32));
  EXPECT_EQ(tarq::create_data_type<double>(), DataType(DataType::FLOAT, 64));
  EXPECT_EQ(tarq::create_data_type<char>(), DataType(DataType::INT, 8));
  EXPECT_EQ(tarq::create_data_type<int16_t>(), DataType(DataType::INT, 16));
  EXPECT_EQ(tarq::create_data_type<int>(), DataType(DataType::INT, 32));
  EXPECT_EQ(tarq::create_data_type<int64_t>(), DataType(DataType::INT, 64));
  EXPECT_EQ(tarq::create_data_type<uint8_t>(), DataType(DataType::UINT, 8));
  EXPECT_EQ(tarq::create_data_type<uint16_t>(), DataType(DataType::UINT, 16));
  EXPECT_EQ(tarq::create_data_type<uint32_t>(), DataType(DataType::UINT, 32));
  EXPECT_EQ(tarq::create_data_type<uint64_t>(), DataType(DataType::UINT, 64));
  EXPECT_EQ(tarq::get_bit_width<char>(), 8);
  EXPECT_EQ(tarq::get_bit_width<uint64_t>(), 64);
  EXPECT_EQ(&tarq::get_bit_width<float>(), &tarq::get_bit_width<float>());
}

// Round to nearest even on the upper half, written from the halves rather than by the
// carry trick the library uses.
uint16_t reference_bfloat16(uint32_t u) {
  const uint32_t exponent = (u >> 23) & 0xFF;
  const uint32_t mantissa = u & 0x7FFFFF;
  const uint16_t sign = static_cast<uint16_t>(u >> 31);
  if (exponent == 0) return static_cast<uint16_t>(sign << 15);
  if (exponent == 0xFF) return mantissa == 0 ? static_cast<uint16_t>(u >> 16) : static_cast<uint16_t>((u >> 16) | 0x40);
  uint32_t upper = u >> 16;
  const uint32_t lower = u & 0xFFFF;
  if (lower > 0x8000 || (lower == 0x8000 && (upper & 1))) ++upper;
  return static_cast<uint16_t>(upper);
}

uint16_t convert(uint32_t bits) {
  tarq::bfloat16_t b;
  b = tarq::bit_cast<float>(bits);
  return b.value;
}

TEST(Bfloat16, WorkedCases) {
  struct Case {
    uint32_t in;
    uint16_t out;
  } cases[] = {
      {0x3F800000, 0x3F80}, {0x3F808000, 0x3F80}, {0x3F818000, 0x3F82}, {0x3F80FFFF, 0x3F81},
      {0x7F7FFFFF, 0x7F80}, {0xFF800000, 0xFF80}, {0x7F800001, 0x7FC0}, {0xFFC00000, 0xFFC0},
      {0x80000001, 0x8000}, {0x00000000, 0x0000}, {0x80000000, 0x8000}, {0x7F800000, 0x7F80},
      {0xFF7FFFFF, 0xFF80},
  };
  for (const auto& c : cases) EXPECT_EQ(convert(c.in), c.out) << std::hex << c.in;
}

TEST(Bfloat16, MatchesReferenceOverSampledPatterns) {
  std::vector<float> src;
  for (uint64_t u = 0; u <= 0xFFFFFFFFull; u += 1021) src.push_back(tarq::bit_cast<float>(static_cast<uint32_t>(u)));
  std::vector<tarq::bfloat16_t> dst(src.size());
  tarq::cvt_float_to_bfloat16(dst.data(), src.data(), src.size());
  for (size_t i = 0; i < src.size(); ++i) {
    const uint32_t u = tarq::bit_cast<uint32_t>(src[i]);
    ASSERT_EQ(dst[i].value, reference_bfloat16(u)) << std::hex << u;
  }
}

TEST(Bfloat16, WidenAndAdd) {
  tarq::bfloat16_t one{0x3F80};
  EXPECT_EQ(static_cast<float>(one), 1.0f);
  std::vector<tarq::bfloat16_t> in = {{0x3F80}, {0xC040}, {0x7FC0}};
  std::vector<float> out(3);
  tarq::cvt_bfloat16_to_float(out.data(), in.data(), in.size());
  EXPECT_EQ(tarq::bit_cast<uint32_t>(out[0]), 0x3F800000u);
  EXPECT_EQ(tarq::bit_cast<uint32_t>(out[1]), 0xC0400000u);
  EXPECT_EQ(tarq::bit_cast<uint32_t>(out[2]), 0x7FC00000u);

  const float a[] = {1.0f, 1.0f, -3.0f};
  const float b[] = {2.0f, tarq::bit_cast<float>(0x33800000u), 3.0f};
  tarq::bfloat16_t sum[3];
  tarq::add_floats_and_cvt_to_bfloat16(sum, a, b, 3);
  EXPECT_EQ(sum[0].value, 0x4040);
  // 1 + 2^-24 rounds to 1 in single precision before the bfloat16 rounding.
  EXPECT_EQ(sum[1].value, 0x3F80);
  EXPECT_EQ(sum[2].value, 0x0000);
}

TEST(Bfloat16, BitCastInstances) {
  EXPECT_EQ(tarq::bit_cast<float>(0x40490FDBu), 3.14159274f);
  auto halves = tarq::bit_cast<std::array<uint16_t, 2>>(1.0f);
  EXPECT_EQ(halves[0], 0x0000);
  EXPECT_EQ(halves[1], 0x3F80);
}

}  // namespace

namespace {

// The parser against the pattern it stands for, run by std::regex in the test.
TEST(DataTypeDeathTest, AcceptsExactlyTheFullMatchesOfThePattern) {
  const std::regex pattern("([A-Za-z]+)([0-9]+)", std::regex::ECMAScript);
  const std::string texts[] = {"int8",           "XUINT4",        "INT0008",          "Zz9",
                               std::string("INT8\0", 5), "INT\xc3\xa4" "8", "\xc3\x84INT8", "INT8 ",
                               "INT8x",          "_INT8",         "INT\xef\xbc\x98"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    if (std::regex_match(text, pattern)) {
      const DataType type(text);
      size_t letters = 0;
      while (std::isalpha(static_cast<unsigned char>(text[letters]))) ++letters;
      EXPECT_EQ(type.bit_width, std::stoi(text.substr(letters)));
    } else {
      // The message quotes the text, which may hold a NUL; the check text comes before it.
      EXPECT_DEATH(DataType{text},
                   escape_regex("Check failed: std::regex_match(type, data_type_matchs, data_type_pattern) "));
    }
  }
}

}  // namespace
