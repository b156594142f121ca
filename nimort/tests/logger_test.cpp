#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <spdlog/sinks/stdout_color_sinks.h>

#include "brelan_test/env_suite.h"
#include "brelan_test/temp_dir.h"
#include "utils/hash.h"
#include "utils/logger.h"
#include "utils/weak_store.h"

namespace {

namespace fs = std::filesystem;

// Loggers are built once per process in the current directory: each Env suite runs in
// its own process and works in a fresh directory, removed when the test ends.
struct FreshDir {
  FreshDir() { temp.enter(); }
  brelan_test::TempDir temp{"nimort_logger_test"};
  const fs::path dir{temp.path()};
};

std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ParseLogLevel, ExactNamesOnly) {
  using spdlog::level::level_enum;
  const std::pair<const char*, level_enum> cases[] = {
      {"TRACE", spdlog::level::trace}, {"DEBUG", spdlog::level::debug}, {"INFO", spdlog::level::info},
      {"WARN", spdlog::level::warn},   {"WARNING", spdlog::level::warn}, {"ERROR", spdlog::level::err},
      {"CRITICAL", spdlog::level::critical}, {"ALL", spdlog::level::off}, {"info", spdlog::level::off},
      {"", spdlog::level::off},        {"PERF", spdlog::level::off},
  };
  for (const auto& [name, level] : cases) EXPECT_EQ(nimort::parse_log_level(name), level) << name;
}

TEST(EnvLoggerUnset, NoOutputAndNoFolder) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("nimort_env_logger_unset");
  const FreshDir fresh;
  const fs::path& dir = fresh.dir;
  const auto& loggers = nimort::get_loggers();
  EXPECT_FALSE(loggers.main_enabled);
  EXPECT_FALSE(loggers.perf_enabled);
  EXPECT_EQ(loggers.main->name(), "nimort_dummy");
  EXPECT_EQ(loggers.perf->name(), "nimort_perf_dummy");
  EXPECT_EQ(loggers.main->level(), spdlog::level::off);
  NIMORT_LOG_ERROR("test", "{}", "nothing");
  EXPECT_FALSE(fs::exists(dir / "logs"));
}

TEST(EnvLoggerInfo, FileReceivesInfoAndAboveAndFlushesWarnings) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("nimort_env_logger_info");
  const FreshDir fresh;
  const fs::path& dir = fresh.dir;
  const auto& loggers = nimort::get_loggers();
  EXPECT_TRUE(loggers.main_enabled);
  EXPECT_FALSE(loggers.perf_enabled);
  EXPECT_EQ(loggers.main->name(), "nimort_logger");
  EXPECT_EQ(spdlog::get("nimort_logger"), loggers.main);
  ASSERT_TRUE(fs::exists(dir / "logs" / "nimort.log"));
  EXPECT_EQ(read_all(dir / "logs" / "nimort.log"), "");
  EXPECT_FALSE(fs::exists(dir / "logs" / "nimort_perf.log"));

  NIMORT_LOG_DEBUG("test", "{}", "debug-line");
  NIMORT_LOG_INFO("test", "{}", "info-line");
  // A collision in a weak store logs its warning, which is flushed at once.
  nimort::WeakStore<nimort::TagKey, int, nimort::TagKeyHash> store;
  auto a = std::make_shared<int>(1);
  auto b = std::make_shared<int>(2);
  store.store(nimort::TagKey{1, 1, 0}, a);
  store.store(nimort::TagKey{1, 1, 0}, a);  // same object: no warning
  store.store(nimort::TagKey{1, 1, 0}, b);
  const std::string text = read_all(dir / "logs" / "nimort.log");
  EXPECT_EQ(text.find("debug-line"), std::string::npos);
  EXPECT_NE(text.find("info-line"), std::string::npos);
  const std::string warning =
      "WeakStore::store() called with a key that already maps to a different live object; "
      "possible tag collision — replacing with new entry";
  const size_t first = text.find(warning);
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(text.find(warning, first + 1), std::string::npos);
  EXPECT_EQ(store.find(nimort::TagKey{1, 1, 0}), b);
}

TEST(EnvLoggerLowerCase, LevelNameIsCaseSensitive) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("nimort_env_logger_lower");
  const FreshDir fresh;
  const fs::path& dir = fresh.dir;
  const auto& loggers = nimort::get_loggers();
  EXPECT_TRUE(loggers.main_enabled);
  EXPECT_EQ(loggers.main->name(), "nimort_logger");
  EXPECT_EQ(loggers.main->level(), spdlog::level::off);
  EXPECT_TRUE(fs::exists(dir / "logs" / "nimort.log"));
}

TEST(EnvLoggerPerf, OnlyThePerfFile) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("nimort_env_logger_perf");
  const FreshDir fresh;
  const fs::path& dir = fresh.dir;
  const auto& loggers = nimort::get_loggers();
  EXPECT_FALSE(loggers.main_enabled);
  EXPECT_TRUE(loggers.perf_enabled);
  EXPECT_EQ(loggers.main->name(), "nimort_dummy");
  EXPECT_EQ(loggers.perf->name(), "nimort_perf_logger");
  EXPECT_EQ(loggers.perf->level(), spdlog::level::info);
  EXPECT_TRUE(fs::exists(dir / "logs" / "nimort_perf.log"));
  EXPECT_FALSE(fs::exists(dir / "logs" / "nimort.log"));
  loggers.perf->info("a perf line");
  loggers.perf->flush();
  EXPECT_EQ(read_all(dir / "logs" / "nimort_perf.log"), "a perf line\n");
}

TEST(EnvLoggerAll, BothFilesMainOff) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("nimort_env_logger_all");
  const FreshDir fresh;
  const fs::path& dir = fresh.dir;
  const auto& loggers = nimort::get_loggers();
  EXPECT_TRUE(loggers.main_enabled);
  EXPECT_TRUE(loggers.perf_enabled);
  EXPECT_EQ(loggers.main->level(), spdlog::level::off);
  EXPECT_TRUE(fs::exists(dir / "logs" / "nimort.log"));
  EXPECT_TRUE(fs::exists(dir / "logs" / "nimort_perf.log"));
}

TEST(EnvLoggerStdout, ConsoleSinkNoFile) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("nimort_env_logger_stdout");
  const FreshDir fresh;
  const fs::path& dir = fresh.dir;
  const auto& loggers = nimort::get_loggers();
  EXPECT_EQ(loggers.main->name(), "nimort_logger");
  EXPECT_EQ(loggers.main->level(), spdlog::level::debug);
  ASSERT_EQ(loggers.main->sinks().size(), 1u);
  EXPECT_NE(dynamic_cast<spdlog::sinks::stdout_color_sink_mt*>(loggers.main->sinks()[0].get()), nullptr);
  EXPECT_FALSE(fs::exists(dir / "logs"));
}

}  // namespace
