/*
 * Pins down the exact results, and the exact exception texts, of the dtype tables, the tensor size
 * arithmetic and the text-to-integer readers. Expected values are written out as literals, so a
 * change to a code, a name, a size or a message has to be repeated here. Failing calls go through
 * one shared helper that runs a callable and compares both the exception class and its message.
 * The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "utils/dtype.h"
#include "utils/text.h"
#include "zav/views.h"

namespace {

using nimort::Tensor;

// Expects `call` to throw exactly type E with exactly `text`.
template <typename E, typename F>
void expect_throw_text(F call, const std::string& text) {
  // The handler for E has to come before the one for std::exception, which would otherwise take
  // the expected exception too. It also accepts classes derived from E: overflow_error derives
  // from runtime_error, for example, and there the text tells them apart. All failures are
  // non-fatal, so the remaining checks of the calling test still run.
  try {
    call();
    ADD_FAILURE() << "no exception, expected: " << text;
  } catch (const E& e) {
    EXPECT_EQ(std::string(e.what()), text);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "other exception type: " << e.what();
  }
}

TEST(Dtype, NamesCodesAndSizesOfEveryType) {
  struct Row {
    uint8_t code;
    const char* name;
    const char* alias;
    unsigned size;
  };
  // Code 15 has size 0 because its storage is counted in blocks and not per element; the storage
  // tests below give 9 bytes for 8 elements.
  const Row rows[] = {
      {0, "float32", "float", 4}, {1, "float64", nullptr, 8},   {2, "float16", nullptr, 2},
      {3, "bfloat16", "bf16", 2}, {4, "int4", nullptr, 1},       {5, "int8", nullptr, 1},
      {6, "int16", nullptr, 2},   {7, "int32", nullptr, 4},      {8, "int64", nullptr, 8},
      {9, "uint8", nullptr, 1},   {10, "uint16", nullptr, 2},    {11, "uint32", nullptr, 4},
      {12, "uint64", nullptr, 8}, {13, "boolean", "bool", 1},    {14, "float8e4m3fn", nullptr, 1},
      {15, "mxint8_ebs8", nullptr, 0},
  };
  for (const Row& r : rows) {
    // Adds the row's name to any failure message, since the checks in the loop share their line
    // numbers.
    SCOPED_TRACE(r.name);
    EXPECT_EQ(nimort::dtype_to_string(r.code), r.name);
    EXPECT_EQ(zav::tensor_data_type_name(r.code), r.name);
    EXPECT_EQ(nimort::parse_dtype(r.name), r.code);
    // Aliases work in one direction only: "bool" parses to 13, but 13 prints as "boolean". Rows
    // without an alias hold null, which must not reach the parser.
    if (r.alias) {
      EXPECT_EQ(nimort::parse_dtype(r.alias), r.code);
    }
    EXPECT_EQ(nimort::dtype_size(r.code), r.size);
  }
  // 16 is the first code past the table and 255 the largest a byte can hold; both report 0 instead
  // of throwing.
  EXPECT_EQ(nimort::dtype_size(16), 0u);
  EXPECT_EQ(nimort::dtype_size(255), 0u);
}

TEST(Dtype, ToStringTakesTheLowByteAndNeverFails) {
  EXPECT_EQ(nimort::dtype_to_string(13), "boolean");
  EXPECT_EQ(nimort::dtype_to_string(16), "unknown");
  EXPECT_EQ(nimort::dtype_to_string(255), "unknown");
  // 259 is 256 + 3, so its low byte is 3, the code of bfloat16.
  EXPECT_EQ(nimort::dtype_to_string(259), "bfloat16");
  // The reader's name of a full code: only codes below 16 have one.
  EXPECT_EQ(zav::tensor_data_type_name(259), "unknown");
}

TEST(Dtype, ParseIsExactAndCaseSensitive) {
  for (const char* name : {"Float32", "FLOAT", "fp32", "bfloat", "", " float32", "boolean "}) {
    // The rejected name is repeated unchanged in the message, surrounding spaces included.
    expect_throw_text<std::runtime_error>([&] { nimort::parse_dtype(name); }, std::string("Unknown dtype: ") + name);
  }
}

TEST(Dtype, StorageBytes) {
  using nimort::tensor_storage_bytes;
  EXPECT_EQ(tensor_storage_bytes({2, 3}, 3), 12u);
  // Innermost extent 16 makes 2 blocks per row, so 4 rows * 2 blocks * 9 bytes = 72.
  EXPECT_EQ(tensor_storage_bytes({4, 16}, 15), 72u);
  EXPECT_EQ(tensor_storage_bytes({8}, 15), 9u);
  EXPECT_EQ(tensor_storage_bytes({0, 16}, 15), 0u);
  EXPECT_EQ(tensor_storage_bytes({2, 0, 3}, 0), 0u);
  EXPECT_EQ(tensor_storage_bytes({5}, 16), 0u);  // a code without a size
  // An empty shape counts as 0 bytes, not as a scalar of one element. Code 15 is left out of the
  // loop because it throws for that shape.
  for (uint8_t code = 0; code < 15; ++code) EXPECT_EQ(tensor_storage_bytes({}, code), 0u) << int(code);
  expect_throw_text<std::invalid_argument>([] { tensor_storage_bytes({}, 15); },
                                           "block-packed tensor must have an innermost dimension");
  expect_throw_text<std::invalid_argument>([] { tensor_storage_bytes({4, 12}, 15); },
                                           "innermost dimension must be a multiple of block elements");
  const uint32_t big = 0xFFFFFFFFu;
  // (2^32 - 1)^2 is 2^64 - 2^33 + 1, which still fits; the next cases double or quadruple it and
  // overflow.
  EXPECT_EQ(tensor_storage_bytes({big, big}, 9), uint64_t{big} * big);
  const char* overflow = "tensor storage size overflows uint64_t";
  expect_throw_text<std::overflow_error>([&] { tensor_storage_bytes({big, big, 2}, 9); }, overflow);
  expect_throw_text<std::overflow_error>([&] { tensor_storage_bytes({big, big}, 0); }, overflow);  // times 4
  // Block-packed: outer product, then blocks, then 9 bytes per block.
  expect_throw_text<std::overflow_error>([&] { tensor_storage_bytes({big, big, 16}, 15); }, overflow);
  // Here the element product, about 2^62, fits with its single block, and only the final factor of
  // 9 overflows.
  expect_throw_text<std::overflow_error>([&] { tensor_storage_bytes({big, 0x3FFFFFFF, 8}, 15); }, overflow);
  // The outer product overflows before the innermost extent is looked at.
  expect_throw_text<std::overflow_error>([&] { tensor_storage_bytes({big, big, big, 12}, 15); }, overflow);
}

TEST(Dtype, TensorSizeBytes) {
  using nimort::tensor_size_bytes;
  // The size comes from the shape and the dtype name alone, so the tensors are built with null as
  // their first member.
  EXPECT_EQ(tensor_size_bytes(Tensor{nullptr, {2, 3}, "bf16"}), 12u);
  EXPECT_EQ(tensor_size_bytes(Tensor{nullptr, {2, 3}, "bfloat16"}), 12u);
  EXPECT_EQ(tensor_size_bytes(Tensor{nullptr, {4, 16}, "mxint8_ebs8"}), 72u);
  EXPECT_EQ(tensor_size_bytes(Tensor{nullptr, {}, "float32"}), 0u);
  EXPECT_EQ(tensor_size_bytes(Tensor{nullptr, {7}, "float"}), 28u);
  expect_throw_text<std::invalid_argument>([] { tensor_size_bytes(Tensor{nullptr, {4, 12}, "mxint8_ebs8"}); },
                                           "innermost dimension must be a multiple of block elements");
  expect_throw_text<std::invalid_argument>([] { tensor_size_bytes(Tensor{nullptr, {}, "mxint8_ebs8"}); },
                                           "block-packed tensor must have an innermost dimension");
  // 2^32 - 1 is the largest extent accepted; one more is rejected even though the byte count would
  // fit in 64 bits.
  EXPECT_EQ(tensor_size_bytes(Tensor{nullptr, {0xFFFFFFFFull}, "int8"}), 0xFFFFFFFFull);
  expect_throw_text<std::overflow_error>([] { tensor_size_bytes(Tensor{nullptr, {0x100000000ull}, "int8"}); },
                                         "tensor dimension exceeds uint32_t");
  // A negative extent of the C layer arrives as a huge unsigned one.
  expect_throw_text<std::overflow_error>(
      [] { tensor_size_bytes(Tensor{nullptr, {2, static_cast<uint64_t>(int64_t{-1})}, "int8"}); },
      "tensor dimension exceeds uint32_t");
  // Extents are checked before the name.
  expect_throw_text<std::overflow_error>([] { tensor_size_bytes(Tensor{nullptr, {0x100000000ull}, "nope"}); },
                                         "tensor dimension exceeds uint32_t");
  expect_throw_text<std::runtime_error>([] { tensor_size_bytes(Tensor{nullptr, {2}, "Float32"}); },
                                        "Unknown dtype: Float32");
}

TEST(Dtype, ElementSizeOf) {
  EXPECT_EQ(nimort::element_size_of("bfloat16"), 2u);
  EXPECT_EQ(nimort::element_size_of("bool"), 1u);
  EXPECT_EQ(nimort::element_size_of("uint64"), 8u);
  // A name that parse_dtype accepts is refused here with the unknown-name text, as this type has
  // no size per element.
  expect_throw_text<std::runtime_error>([] { nimort::element_size_of("mxint8_ebs8"); }, "Unknown dtype: mxint8_ebs8");
  expect_throw_text<std::runtime_error>([] { nimort::element_size_of("fp16"); }, "Unknown dtype: fp16");
}

TEST(Text, TrimWhitespace) {
  // Whitespace between the letters stays; only the two ends are trimmed.
  EXPECT_EQ(nimort::trim_whitespace(" \t\n\v\f\r a b \r\n"), "a b");
  EXPECT_EQ(nimort::trim_whitespace(" \t "), "");
  EXPECT_EQ(nimort::trim_whitespace(""), "");
  EXPECT_EQ(nimort::trim_whitespace("x"), "x");
  // Only the characters passed in are stripped, so the \v at each end shields the space behind it.
  EXPECT_EQ(nimort::trim_chars("\v x\v", " "), "\v x\v");
}

TEST(Text, U64Lists) {
  using List = std::vector<uint64_t>;
  struct Case {
    const char* text;
    List list;
  };
  // Blank items are skipped, and each number ends at its first non-digit: "3x" gives 3 and "0x10"
  // gives 0. A minus sign wraps modulo 2^64, so "-1" becomes the maximum.
  const Case cases[] = {
      {"1, ,2,", {1, 2}},
      {"3x", {3}},
      {"-1", {18446744073709551615ull}},
      {"+7", {7}},
      {" 4 ,\t5\n", {4, 5}},
      {"", {}},
      {",,", {}},
      {"18446744073709551615", {18446744073709551615ull}},
      {"007", {7}},  // decimal: a leading zero is not octal here
      {"0x10", {0}},
  };
  for (const Case& c : cases) EXPECT_EQ(nimort::parse_u64_list(c.text), c.list) << c.text;
  // Unlike a blank item, an item with text but no leading number fails the whole list, even after
  // a good one, as in "1,x".
  for (const char* text : {"x", "[1", "1,x", "-", "+"}) {
    expect_throw_text<std::invalid_argument>([&] { nimort::parse_u64_list(text); }, "invalid stoull argument");
  }
  expect_throw_text<std::out_of_range>([] { nimort::parse_u64_list("1,18446744073709551616"); },
                                       "stoull argument out of range");
}

TEST(Text, BracketedLists) {
  using List = std::vector<uint64_t>;
  EXPECT_EQ(nimort::parse_bracketed_list("[1,2,3]"), (List{1, 2, 3}));
  EXPECT_EQ(nimort::parse_bracketed_list("1,2,3"), (List{1, 2, 3}));
  EXPECT_EQ(nimort::parse_bracketed_list("  [ 1 , 2 ,3 ]  "), (List{1, 2, 3}));
  EXPECT_EQ(nimort::parse_bracketed_list("[]"), List{});
  EXPECT_EQ(nimort::parse_bracketed_list("   "), List{});
  // Unbalanced or nested brackets have no message of their own; they surface as the number
  // reader's error.
  expect_throw_text<std::invalid_argument>([] { nimort::parse_bracketed_list("[1,2"); }, "invalid stoull argument");
  expect_throw_text<std::invalid_argument>([] { nimort::parse_bracketed_list("[[1]]"); }, "invalid stoull argument");
}

TEST(Text, IntegerReadersFollowTheStandardConversions) {
  size_t pos = 0;
  EXPECT_EQ(nimort::checked_stoi("  -42abc", &pos), -42);
  // Two spaces, the sign and two digits were consumed, so the position counts skipped whitespace.
  EXPECT_EQ(pos, 5u);
  EXPECT_EQ(nimort::checked_stoi("2147483647"), 2147483647);
  EXPECT_EQ(nimort::checked_stoi("-2147483648"), std::numeric_limits<int32_t>::min());
  // The long readers keep a 32-bit range whatever the platform's long is: 3000000000 is out of
  // range below, and "-1" read unsigned gives 2^32 - 1.
  EXPECT_EQ(nimort::checked_stol("-2147483648"), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(nimort::checked_stoll("-9223372036854775808"), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(nimort::checked_stoll("9223372036854775807"), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(nimort::checked_stoul("4294967295"), 4294967295u);
  EXPECT_EQ(nimort::checked_stoul("-1"), 4294967295u);
  EXPECT_EQ(nimort::checked_stoull("-1"), std::numeric_limits<uint64_t>::max());
  // Bases: automatic, and an optional prefix in base 16.
  EXPECT_EQ(nimort::checked_stoul("0x1F", nullptr, 0), 31u);
  // With base 0 a leading zero selects octal: 1 * 8 + 7 = 15.
  EXPECT_EQ(nimort::checked_stoul("017", nullptr, 0), 15u);
  EXPECT_EQ(nimort::checked_stoul("0", nullptr, 0), 0u);
  EXPECT_EQ(nimort::checked_stoul("ff", nullptr, 16), 255u);
  EXPECT_EQ(nimort::checked_stoul("0XfF", nullptr, 16), 255u);
  EXPECT_EQ(nimort::checked_stoul("0xg", &pos, 0), 0u);  // "0x" without a digit reads the "0"
  EXPECT_EQ(pos, 1u);
  EXPECT_EQ(nimort::checked_stoul("019", &pos, 0), 1u);  // octal stops at 9
  EXPECT_EQ(pos, 2u);

  struct Bad {
    // Each lambda has its own type; std::function lets them share one array.
    std::function<void()> call;
    bool invalid;  // else out of range
    const char* text;
  };
  // In the last row the magnitude 2^64 is already out of range, so the minus sign does not wrap it
  // to 0.
  const Bad bad[] = {
      {[] { nimort::checked_stoi("x"); }, true, "invalid stoi argument"},
      {[] { nimort::checked_stoi(""); }, true, "invalid stoi argument"},
      {[] { nimort::checked_stoi("2147483648"); }, false, "stoi argument out of range"},
      {[] { nimort::checked_stoi("-2147483649"); }, false, "stoi argument out of range"},
      {[] { nimort::checked_stol("-"); }, true, "invalid stol argument"},
      {[] { nimort::checked_stol("3000000000"); }, false, "stol argument out of range"},
      {[] { nimort::checked_stoul(" z", nullptr, 0); }, true, "invalid stoul argument"},
      {[] { nimort::checked_stoul("4294967296"); }, false, "stoul argument out of range"},
      {[] { nimort::checked_stoll("9223372036854775808"); }, false, "stoll argument out of range"},
      {[] { nimort::checked_stoull("+"); }, true, "invalid stoull argument"},
      {[] { nimort::checked_stoull("99999999999999999999"); }, false, "stoull argument out of range"},
      {[] { nimort::checked_stoull("-18446744073709551616"); }, false, "stoull argument out of range"},
  };
  for (const Bad& b : bad) {
    // The exception class is a template argument, fixed at compile time, so the flag has to choose
    // between two instantiations.
    if (b.invalid) {
      expect_throw_text<std::invalid_argument>(b.call, b.text);
    } else {
      expect_throw_text<std::out_of_range>(b.call, b.text);
    }
  }
}

}  // namespace
