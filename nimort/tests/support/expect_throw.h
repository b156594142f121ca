#pragma once

#include <gtest/gtest.h>

#include <string>

namespace nimort::testing {

// Expects `call` to throw an E whose text is exactly `text`.
template <typename E, typename Call>
void expect_throw_text(Call&& call, const std::string& text) {
  try {
    call();
    ADD_FAILURE() << "nothing thrown, expected: " << text;
  } catch (const E& e) {
    EXPECT_EQ(std::string(e.what()), text);
  }
}

}  // namespace nimort::testing
