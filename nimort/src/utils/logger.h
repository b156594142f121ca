#pragma once

#include <memory>
#include <string>

#include <spdlog/spdlog.h>

namespace nimort {

// The process-wide loggers, built on first use from NIMORT_LOG_LEVEL and
// NIMORT_LOG_STDOUT. Nothing is printed and no file is created unless the level is set.
struct LoggerPair {
  std::shared_ptr<spdlog::logger> main;
  std::shared_ptr<spdlog::logger> perf;
  bool main_enabled = false;
  bool perf_enabled = false;
};

const LoggerPair& get_loggers();
LoggerPair init_loggers();
spdlog::level::level_enum parse_log_level(const std::string& name);

}  // namespace nimort

// Logs on the main logger only when its level lets the message through, so that the
// message is not built otherwise. `function` names the emitting function.
#define NIMORT_LOG_AT(level, function, ...)                                              \
  do {                                                                                   \
    const auto& nimort_logger_ = ::nimort::get_loggers().main;                           \
    if (nimort_logger_->should_log(level)) {                                             \
      nimort_logger_->log(::spdlog::source_loc{__FILE__, __LINE__, function}, level,     \
                          __VA_ARGS__);                                                  \
    }                                                                                    \
  } while (0)

#define NIMORT_LOG_TRACE(function, ...) NIMORT_LOG_AT(::spdlog::level::trace, function, __VA_ARGS__)
#define NIMORT_LOG_DEBUG(function, ...) NIMORT_LOG_AT(::spdlog::level::debug, function, __VA_ARGS__)
#define NIMORT_LOG_INFO(function, ...) NIMORT_LOG_AT(::spdlog::level::info, function, __VA_ARGS__)
#define NIMORT_LOG_WARN(function, ...) NIMORT_LOG_AT(::spdlog::level::warn, function, __VA_ARGS__)
#define NIMORT_LOG_ERROR(function, ...) NIMORT_LOG_AT(::spdlog::level::err, function, __VA_ARGS__)
