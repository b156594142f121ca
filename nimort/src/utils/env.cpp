/*
 * Reads settings from environment variables, finds data files under a root folder, and reads or
 * writes whole binary files. Path lookup goes through one existence test that separates a missing
 * path from a failed query, so only the former leads on to the next candidate. File errors are
 * thrown as exceptions, while an unusable sleep setting falls back to a default.
 */
#include "utils/env.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "utils/errors.h"
#include "utils/logger.h"

namespace nimort {

namespace fs = std::filesystem;

std::string get_env_or(const char* name, const std::string& default_value) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : default_value;
}

int32_t ml_debug_hang_sleep_ms() {
  constexpr int32_t kDefaultMs = 120000;
  const char* value = std::getenv("ZOLT_ML_DEBUG_HANG_SLEEP_SEC");
  if (!value) return kDefaultMs;
  // strtol reports overflow only through errno and does not clear it, so an old ERANGE would be
  // mistaken for a new one.
  errno = 0;
  char* end = nullptr;
  const long seconds = std::strtol(value, &end, 10);
  // No digits or an out-of-range number selects the default; trailing text is ignored, so "5s"
  // means 5 seconds.
  if (end == value || errno == ERANGE || seconds > INT32_MAX || seconds < INT32_MIN) return kDefaultMs;
  if (seconds <= 0) return 0;
  // Durations that do not fit the millisecond count are capped at the largest one.
  if (seconds > INT32_MAX / 1000) return INT32_MAX;
  return static_cast<int32_t>(seconds * 1000);
}

void sleep_on_dorv_execute_failure() {
  // Just the exact text "1" enables the sleep; "true" does not.
  if (get_env_or("NIMORT_ENABLE_ML_DEBUG_HANG", "0") != "1") return;
  const int32_t ms = ml_debug_hang_sleep_ms();
  if (ms <= 0) return;
  const int32_t seconds = ms / 1000;
  std::cerr << "[nimort] ML debug hang: entering sleep for " << seconds
            << " seconds (ZOLT_ML_DEBUG_HANG_SLEEP_SEC)" << std::endl;
  NIMORT_LOG_WARN("nimort::sleep_on_dorv_execute_failure", "{}",
                  "DORV execute failed; sleeping for " + std::to_string(seconds) +
                      " seconds (set NIMORT_ENABLE_ML_DEBUG_HANG to disable/enable, or "
                      "ZOLT_ML_DEBUG_HANG_SLEEP_SEC to override duration)");
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool is_missing_path_error(const std::error_code& ec) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
         ec == std::errc::filename_too_long;
}

bool exists_or_throw(const fs::path& p) {
  std::error_code ec;
  const fs::file_status st = fs::status(p, ec);
  if (ec) {
    // A missing path can arrive as an error code too, and must give false instead of an exception.
    if (is_missing_path_error(ec)) return false;
    throw fs::filesystem_error("exists", p, ec);
  }
  return fs::exists(st);
}

// With root "/r", a missing "/a/w.bin" becomes "/r/w.bin" without a further check. A relative
// "sub/w.bin" is tried as "/r/sub/w.bin", then "/r/w.bin"; if neither exists the first is
// returned, so a later open error names the expected place.
std::string resolve_path_under_root(const std::string& path, const std::string& root) {
  if (path.empty()) return path;
  const fs::path p(path);
  const fs::path r(root);
  if (p.is_absolute()) {
    if (exists_or_throw(p)) return path;
    return (r / p.filename()).string();
  }
  if (root.empty()) return path;
  const fs::path joined = r / p;
  if (exists_or_throw(joined)) return joined.string();
  const fs::path by_name = r / p.filename();
  if (exists_or_throw(by_name)) return by_name.string();
  return joined.string();
}

std::vector<uint8_t> read_bin_file(const std::string& path) {
  NIMORT_LOG_TRACE("nimort::read_bin_file", "{}", format_message("Opening file: {} ...", path));
  std::ifstream in(path, std::ios::binary);
  // A folder opens as a stream here, but its "size" is no size to allocate.
  std::error_code folder_ec;
  if (!in.is_open() || fs::is_directory(path, folder_ec)) {
    throw std::runtime_error(format_message("Couldn't open file for reading : {}", path));
  }
  NIMORT_LOG_TRACE("nimort::read_bin_file", "{}", format_message("Loading data from {}...", path));
  std::vector<uint8_t> bytes;
  try {
    in.seekg(0, std::ios::end);
    const std::streamoff end = in.tellg();
    // tellg returns -1 on failure, which would turn into a huge size in the resize below.
    if (end < 0) throw std::runtime_error("cannot determine the file size");
    in.seekg(0, std::ios::beg);
    bytes.resize(static_cast<size_t>(end));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A short read is reported instead of leaving a zero tail.
    if (static_cast<size_t>(in.gcount()) != bytes.size()) {
      throw std::runtime_error("read " + std::to_string(in.gcount()) + " of " +
                               std::to_string(bytes.size()) + " bytes");
    }
  } catch (const std::exception& e) {
    throw std::runtime_error(
        format_message("Failed to read contents from file {}, error: {}", path, e.what()));
  }
  NIMORT_LOG_TRACE("nimort::read_bin_file", "{}", format_message("Loading data from {} ... DONE", path));
  return bytes;
}

void write_bin_file(const std::string& path, const void* data, uint64_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out.is_open()) throw std::runtime_error("Failed to create output file: " + path);
  if (size > 0) out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  // Buffered bytes may reach the file only at the flush, so the stream state is tested after it to
  // catch late write errors.
  out.flush();
  if (!out) throw std::runtime_error("Failed to write to file: " + path);
}

}  // namespace nimort
