#pragma once

// Checks of thrown errors for the runtime's tests.

#include <gtest/gtest.h>

#include <exception>
#include <string>

namespace nimort::testing {

// The text of the std::exception that `call` throws; empty when it throws none.
template <typename F>
std::string thrown_text(F&& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

// True when `text` is "[<file>:<line>] [ERROR] <message>".
inline bool is_located_error(const std::string& text, const std::string& file, const std::string& message) {
  const std::string prefix = "[" + file + ":";
  if (text.rfind(prefix, 0) != 0) return false;
  const size_t close = text.find("] [ERROR] ", prefix.size());
  if (close == std::string::npos || close == prefix.size()) return false;
  for (size_t i = prefix.size(); i < close; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return text.substr(close + 10) == message;
}

}  // namespace nimort::testing

// Expects `call` to throw a runtime error located in `file` (relative to nimort/src) with
// exactly `message`.
#define EXPECT_NIMORT_ERROR(call, file, message)                                                     \
  do {                                                                                               \
    const std::string nimort_thrown_ = ::nimort::testing::thrown_text([&] { call; });                \
    EXPECT_TRUE(::nimort::testing::is_located_error(nimort_thrown_, file, message))                  \
        << "thrown: " << (nimort_thrown_.empty() ? "<no exception>" : nimort_thrown_)                \
        << "\nexpected: [" << (file) << ":N] [ERROR] " << (message);                                 \
  } while (0)
