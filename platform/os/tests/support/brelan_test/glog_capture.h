#pragma once

// Keeps the glog messages written while it lives, for tests of code that logs through
// glog. Every test program can include it (cmake/Testing.cmake adds this folder); the
// program links glog through what it tests.

#include <glog/logging.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace brelan_test {

class GlogCapture : public google::LogSink {
 public:
  GlogCapture() { google::AddLogSink(this); }
  ~GlogCapture() override { google::RemoveLogSink(this); }
  GlogCapture(const GlogCapture&) = delete;
  GlogCapture& operator=(const GlogCapture&) = delete;

  void send(google::LogSeverity severity, const char*, const char*, int, const google::LogMessageTime&,
            const char* message, size_t message_len) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.emplace_back(severity, std::string(message, message_len));
  }

  // The messages of one severity, in order.
  std::vector<std::string> at(google::LogSeverity severity) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [s, text] : lines_) {
      if (s == severity) out.push_back(text);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<google::LogSeverity, std::string>> lines_;
};

}  // namespace brelan_test
