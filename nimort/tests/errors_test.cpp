#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "utils/errors.h"

namespace {

using nimort::format_message;

TEST(FormatMessage, SubstitutesLeftToRightWithoutRescanning) {
  struct Case {
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {format_message("Opening file: {} ...", "/data/{}/w.bin"), "Opening file: /data/{}/w.bin ..."},
      {format_message("{} and {}", "one"), "one and {}"},
      {format_message("no placeholders", 1, 2), "no placeholders"},
      {format_message("", "x"), ""},
      {format_message("{{}}", "a"), "{a}"},
      {format_message("{}{}", uint64_t{18446744073709551615ull}, int64_t{-5}), "18446744073709551615-5"},
      {format_message("{} then {}", std::string("text"), "c-text"), "text then c-text"},
      {format_message("{", "x"), "{"},
      {format_message("a{}", "x", "surplus"), "ax"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(ThrowRuntimeError, TextNamesFileAndLine) {
  try {
    nimort::throw_runtime_error("Failed to allocate sub-buffer at index " + std::to_string(3),
                                "runner/subgraph_buffer_allocator.cpp", 477);
    FAIL() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "[runner/subgraph_buffer_allocator.cpp:477] [ERROR] Failed to allocate sub-buffer at index 3");
  }
  try {
    nimort::throw_runtime_error("keeps {} literally", "x.cpp", 0);
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "[x.cpp:0] [ERROR] keeps {} literally");
  }
}

}  // namespace
