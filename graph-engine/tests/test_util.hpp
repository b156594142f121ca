#pragma once

// Helpers of the graph engine's own tests.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <regex>
#include <string>

namespace graph_engine_test {

// The text of the `Error` the call throws, or "(no error)".
template <typename Error>
std::string error_text(const std::function<void()>& call) {
  try {
    call();
  } catch (const Error& e) {
    return e.what();
  }
  return "(no error)";
}

// The "[<source path>:<line>] " prefix of the graph engine's errors, as a regex.
inline std::string located(const std::string& source, const std::string& message_regex) {
  return "^\\[graph-engine/src/graph-engine/" + source + ":[0-9]+\\] " + message_regex + "$";
}

inline bool matches(const std::string& text, const std::string& regex) { return std::regex_match(text, std::regex(regex)); }

// Sets (or, with no value, unsets) an environment variable for the scope's life.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) previous_ = std::string(old);
    if (value) {
      setenv(name_.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (previous_) {
      setenv(name_.c_str(), previous_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace graph_engine_test
