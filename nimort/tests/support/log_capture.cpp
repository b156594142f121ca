/*
 * Swaps the main logger's sinks for one that appends records to a store shared with the capture,
 * and puts the saved sinks and level back on destruction. Readers search a copy of the lines, so
 * the store's mutex is not held while they compare.
 */
#include "log_capture.h"

#include <spdlog/sinks/base_sink.h>

#include "utils/logger.h"

namespace nimort::testing {

namespace {

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit CaptureSink(std::shared_ptr<LogCapture::Store> store) : store_(std::move(store)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The base sink's own mutex is held here too, but readers take only the store's.
    std::lock_guard<std::mutex> lock(store_->mutex);
    // The payload is a view into the logger's buffer, so its text is copied.
    store_->lines.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  // Shared, so that a sink outliving the capture still has a store to write to.
  std::shared_ptr<LogCapture::Store> store_;
};

}  // namespace

LogCapture::LogCapture(spdlog::level::level_enum level) : store_(std::make_shared<Store>()) {
  const auto& logger = get_loggers().main;
  saved_sinks_ = logger->sinks();
  saved_level_ = logger->level();
  logger->sinks() = {std::make_shared<CaptureSink>(store_)};
  logger->set_level(level);
}

LogCapture::~LogCapture() {
  const auto& logger = get_loggers().main;
  logger->sinks() = saved_sinks_;
  logger->set_level(saved_level_);
}

std::vector<CapturedLine> LogCapture::lines() const {
  std::lock_guard<std::mutex> lock(store_->mutex);
  return store_->lines;
}

std::vector<std::string> LogCapture::texts(spdlog::level::level_enum level) const {
  std::vector<std::string> out;
  for (const CapturedLine& line : lines()) {
    if (line.level == level) out.push_back(line.text);
  }
  return out;
}

bool LogCapture::contains(const std::string& part) const {
  for (const CapturedLine& line : lines()) {
    if (line.text.find(part) != std::string::npos) return true;
  }
  return false;
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> lock(store_->mutex);
  store_->lines.clear();
}

}  // namespace nimort::testing
