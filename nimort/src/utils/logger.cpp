#include "utils/logger.h"

#include <cstdlib>
#include <mutex>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace nimort {

namespace {
std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}
}  // namespace

spdlog::level::level_enum parse_log_level(const std::string& name) {
  if (name == "CRITICAL") return spdlog::level::critical;
  if (name == "ERROR") return spdlog::level::err;
  if (name == "WARN") return spdlog::level::warn;
  if (name == "WARNING") return spdlog::level::warn;
  if (name == "INFO") return spdlog::level::info;
  if (name == "DEBUG") return spdlog::level::debug;
  if (name == "TRACE") return spdlog::level::trace;
  return spdlog::level::off;
}

LoggerPair init_loggers() {
  LoggerPair pair;
  const std::string level = env_text("NIMORT_LOG_LEVEL");
  pair.main_enabled = !level.empty() && level != "PERF";
  pair.perf_enabled = level == "PERF" || level == "ALL";

  if (pair.main_enabled) {
    const std::string to_stdout = env_text("NIMORT_LOG_STDOUT");
    if (to_stdout == "1" || to_stdout == "true") {
      pair.main = spdlog::stdout_color_mt("nimort_logger");
    } else {
      pair.main = spdlog::basic_logger_mt("nimort_logger", "logs/nimort.log", true);
    }
    pair.main->set_level(parse_log_level(level));
    pair.main->flush_on(spdlog::level::warn);
  } else {
    pair.main = spdlog::stdout_color_mt("nimort_dummy");
    pair.main->set_level(spdlog::level::off);
  }

  if (pair.perf_enabled) {
    pair.perf = spdlog::basic_logger_mt("nimort_perf_logger", "logs/nimort_perf.log", true);
    pair.perf->set_level(spdlog::level::info);
    pair.perf->set_pattern("%v", spdlog::pattern_time_type::local);
  } else {
    pair.perf = spdlog::stdout_color_mt("nimort_perf_dummy");
    pair.perf->set_level(spdlog::level::off);
  }
  return pair;
}

const LoggerPair& get_loggers() {
  // Leaked on purpose: other static destructors may still log at exit.
  static const LoggerPair* pair = new LoggerPair(init_loggers());
  return *pair;
}

}  // namespace nimort
