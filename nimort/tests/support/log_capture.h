#pragma once

// Collects what the runtime's main logger writes while an object of this class lives:
// every level passes, and the logger's own sinks are set aside until it is destroyed.
// Create it while no other thread logs.

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "utils/logger.h"

namespace nimort::test {

struct LogLine {
  spdlog::level::level_enum level;
  std::string text;
};

class LogCapture {
 public:
  LogCapture() : logger_(get_loggers().main), sink_(std::make_shared<Sink>()) {
    saved_sinks_ = logger_->sinks();
    saved_level_ = logger_->level();
    logger_->sinks() = {sink_};
    logger_->set_level(spdlog::level::trace);
  }
  ~LogCapture() {
    logger_->set_level(saved_level_);
    logger_->sinks() = saved_sinks_;
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() const { return sink_->lines(); }
  // Lines at the level whose text is exactly `text`.
  size_t count(spdlog::level::level_enum level, const std::string& text) const {
    const auto all = lines();
    return static_cast<size_t>(std::count_if(all.begin(), all.end(), [&](const LogLine& line) {
      return line.level == level && line.text == text;
    }));
  }
  // Lines at the level whose text starts with `prefix`.
  size_t count_prefix(spdlog::level::level_enum level, const std::string& prefix) const {
    const auto all = lines();
    return static_cast<size_t>(std::count_if(all.begin(), all.end(), [&](const LogLine& line) {
      return line.level == level && line.text.rfind(prefix, 0) == 0;
    }));
  }
  void clear() { sink_->clear(); }

 private:
  class Sink : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::vector<LogLine> lines() {
      std::lock_guard<std::mutex> lock(this->mutex_);
      return lines_;
    }
    void clear() {
      std::lock_guard<std::mutex> lock(this->mutex_);
      lines_.clear();
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      lines_.push_back(LogLine{msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

   private:
    std::vector<LogLine> lines_;
  };

  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<Sink> sink_;
  std::vector<spdlog::sink_ptr> saved_sinks_;
  spdlog::level::level_enum saved_level_ = spdlog::level::off;
};

}  // namespace nimort::test
