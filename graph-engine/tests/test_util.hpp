#pragma once

// Helpers of the graph engine's own tests.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>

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

// True when `text` is `open`, "graph-engine/src/graph-engine/" and `source`, ":", a line
// number, `close` and `message`: the located form of the graph engine's error texts.
inline bool located_text(const std::string& text, const std::string& open, const std::string& source,
                         const std::string& close, const std::string& message) {
  const std::string head = open + "graph-engine/src/graph-engine/" + source + ":";
  if (text.compare(0, head.size(), head) != 0) return false;
  size_t pos = head.size();
  const size_t digits = pos;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
  return pos > digits && text.substr(pos) == close + message;
}

// "[<source path>:<line>] <message>", the graph engine's usual form.
inline bool located(const std::string& text, const std::string& source, const std::string& message) {
  return located_text(text, "[", source, "] ", message);
}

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

// A gate threads wait at until the test opens it, by looking every millisecond, never
// asleep on a condition variable: a child forked while one waits can use it.
class LookingGate {
 public:
  void open() { open_.store(true); }
  void pass() const {
    while (!open_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

 private:
  std::atomic<bool> open_{false};
};

}  // namespace graph_engine_test
