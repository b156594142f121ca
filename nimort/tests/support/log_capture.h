#pragma once

// Captures what the runtime's main logger writes while the object lives. The logger's own
// sinks and level are set aside meanwhile and restored afterwards. Not for tests that log
// from several threads while the capture starts or ends.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

namespace nimort::testing {

struct CapturedLine {
  spdlog::level::level_enum level;
  std::string text;
};

class LogCapture {
 public:
  explicit LogCapture(spdlog::level::level_enum level = spdlog::level::trace);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedLine> lines() const;
  // The texts of the lines at one level, in order.
  std::vector<std::string> texts(spdlog::level::level_enum level) const;
  // True when some line's text contains `part`.
  bool contains(const std::string& part) const;
  void clear();

  struct Store {
    mutable std::mutex mutex;
    std::vector<CapturedLine> lines;
  };

 private:
  std::shared_ptr<Store> store_;
  std::vector<spdlog::sink_ptr> saved_sinks_;
  spdlog::level::level_enum saved_level_;
};

}  // namespace nimort::testing
