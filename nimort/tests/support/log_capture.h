#pragma once

// Captures the lines of the runtime's main logger while it lives: the logger's sinks are
// replaced by one that keeps every record, its level is opened to trace, and both are
// restored at the end. One capture at a time.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "utils/logger.h"

namespace nimort::testing {

struct LogLine {
  spdlog::level::level_enum level;
  std::string text;
};

class LogCapture {
 public:
  explicit LogCapture(spdlog::level::level_enum level = spdlog::level::trace)
      : logger_(nimort::get_loggers().main), saved_level_(logger_->level()) {
    saved_sinks_ = logger_->sinks();
    logger_->sinks() = {sink_};
    logger_->set_level(level);
  }
  ~LogCapture() {
    logger_->sinks() = saved_sinks_;
    logger_->set_level(saved_level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() const { return sink_->lines(); }
  void clear() { sink_->clear(); }

  // Texts of the lines at one level.
  std::vector<std::string> at(spdlog::level::level_enum level) const {
    std::vector<std::string> out;
    for (const LogLine& line : lines()) {
      if (line.level == level) out.push_back(line.text);
    }
    return out;
  }
  // Lines at the level that contain the text.
  size_t count(spdlog::level::level_enum level, const std::string& part) const {
    size_t n = 0;
    for (const LogLine& line : lines()) n += line.level == level && line.text.find(part) != std::string::npos;
    return n;
  }
  // Lines at the level whose text is exactly `text`.
  size_t count_exact(spdlog::level::level_enum level, const std::string& text) const {
    size_t n = 0;
    for (const LogLine& line : lines()) n += line.level == level && line.text == text;
    return n;
  }
  // Lines at the level whose text starts with `prefix`.
  size_t count_prefix(spdlog::level::level_enum level, const std::string& prefix) const {
    size_t n = 0;
    for (const LogLine& line : lines()) n += line.level == level && line.text.rfind(prefix, 0) == 0;
    return n;
  }
  // True when some line, at any level, contains the text.
  bool contains(const std::string& part) const {
    for (const LogLine& line : lines()) {
      if (line.text.find(part) != std::string::npos) return true;
    }
    return false;
  }
  // True when some line at the level is exactly the text.
  bool has(spdlog::level::level_enum level, const std::string& text) const {
    for (const LogLine& line : lines()) {
      if (line.level == level && line.text == text) return true;
    }
    return false;
  }
  // Everything, one "level: text" line each, for failure messages.
  std::string dump() const {
    std::string out;
    for (const LogLine& line : lines()) {
      out += std::string(spdlog::level::to_string_view(line.level).data()) + ": " + line.text + "\n";
    }
    return out;
  }

 private:
  class Sink final : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::vector<LogLine> lines() {
      std::lock_guard<std::mutex> lock(mutex_);
      return lines_;
    }
    void clear() {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.clear();
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      lines_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

   private:
    std::vector<LogLine> lines_;
  };

  std::shared_ptr<spdlog::logger> logger_;
  spdlog::level::level_enum saved_level_;
  std::vector<spdlog::sink_ptr> saved_sinks_;
  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
};

}  // namespace nimort::testing
