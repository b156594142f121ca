#include "utils/logger.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include "utils/fork_locks.h"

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

namespace {

// The pair, made at the first log line under a lock the forking thread holds across a fork
// (no once guard, which a fork while another thread made the pair would leave held in the
// child; one maker at a time, since spdlog refuses a second logger of a name). Leaked on
// purpose: other static destructors may still log at exit.
constinit std::mutex g_loggers_mutex;
constinit std::atomic<const LoggerPair*> g_loggers{nullptr};

// In a forked child, on the forking thread before any other runs: a logger that writes gets
// sinks of its own, whose locks no thread of the parent holds (the file is appended to), and
// a pattern without the time of day (the C library's time-zone lock may be held too).
void renew_in_child() {
  const LoggerPair* made = g_loggers.load(std::memory_order_relaxed);
  if (made == nullptr || (!made->main_enabled && !made->perf_enabled)) return;
  auto* renewed = new LoggerPair(*made);
  const auto anew = [](const std::shared_ptr<spdlog::logger>& old, spdlog::sink_ptr sink) {
    auto logger = std::make_shared<spdlog::logger>(old->name(), std::move(sink));
    logger->set_level(old->level());
    logger->flush_on(old->flush_level());
    logger->set_pattern("[%n] [%l] %v");
    return logger;
  };
  try {
    if (made->main_enabled) {
      const std::string to_stdout = env_text("NIMORT_LOG_STDOUT");
      spdlog::sink_ptr sink;
      if (to_stdout == "1" || to_stdout == "true") {
        sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
      } else {
        sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>("logs/nimort.log", false);
      }
      renewed->main = anew(made->main, std::move(sink));
    }
    if (made->perf_enabled) {
      renewed->perf = anew(made->perf, std::make_shared<spdlog::sinks::basic_file_sink_mt>("logs/nimort_perf.log", false));
      renewed->perf->set_pattern("%v");
    }
  } catch (...) {
    // A logger that cannot be made anew stays as it was.
  }
  g_loggers.store(renewed, std::memory_order_release);
}

[[maybe_unused]] const bool g_loggers_ready = [] {
  platform::os::hold_across_fork(g_loggers_mutex, kLoggerForkOrder);
  platform::os::renew_in_fork_child(&renew_in_child);
  return true;
}();

}  // namespace

const LoggerPair& get_loggers() {
  if (const LoggerPair* made = g_loggers.load(std::memory_order_acquire)) return *made;
  std::lock_guard<std::mutex> lock(g_loggers_mutex);
  if (const LoggerPair* made = g_loggers.load(std::memory_order_relaxed)) return *made;
  const LoggerPair* made = new LoggerPair(init_loggers());
  g_loggers.store(made, std::memory_order_release);
  return *made;
}

}  // namespace nimort
