#pragma once

// Collects the messages logged through glog while it lives.

#include <glog/logging.h>

#include <mutex>
#include <string>
#include <vector>

namespace graph_engine_test {

class LogCapture : public google::LogSink {
 public:
  LogCapture() { google::AddLogSink(this); }
  ~LogCapture() override { google::RemoveLogSink(this); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  void send(google::LogSeverity severity, const char*, const char*, int, const google::LogMessageTime&,
            const char* message, size_t message_len) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (severity == google::GLOG_INFO) info_.emplace_back(message, message_len);
  }

  // The INFO messages so far, in order.
  std::vector<std::string> info() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return info_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> info_;
};

}  // namespace graph_engine_test
