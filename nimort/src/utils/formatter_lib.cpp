#include "utils/formatter_lib.h"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "platform/os/temp_file.h"
#include "utils/env.h"
#include "utils/errors.h"
#include "utils/fork_locks.h"
#include "utils/logger.h"

namespace nimort {

namespace fs = std::filesystem;

bool archive_native_code_allowed() { return get_env_or(kAllowArchiveNativeCodeVar, "") == "1"; }

std::string last_os_error_text() { return platform::os::errno_text(errno); }

std::string sanitize_tag(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (out.size() == 64) break;
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    out.push_back(keep ? c : '_');
  }
  return out;
}

bool write_new_file(const std::string& path, const uint8_t* bytes, uint64_t count) {
  const platform::os::NewFileResult r = platform::os::write_new_file_exclusive(path, bytes, count);
  switch (r.status) {
    case platform::os::NewFileResult::Status::Created:
      return true;
    case platform::os::NewFileResult::Status::Exists:
      return false;
    case platform::os::NewFileResult::Status::Failed:
      NIMORT_THROW("Failed to create formatter temp file " + path + ": " + platform::os::errno_text(r.error));
    case platform::os::NewFileResult::Status::WriteFailed:
      break;
  }
  NIMORT_THROW("Failed to write formatter temp file " + path + ": " + platform::os::errno_text(r.error));
}

std::string write_temp_formatter_library(const std::string& tag, const uint8_t* bytes, uint64_t count) {
  const fs::path dir = fs::temp_directory_path();
  const std::string prefix = "nimort_fmt_" + sanitize_tag(tag) + "_";
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count();
    const fs::path path = dir / (prefix + std::to_string(ns) + "_" + std::to_string(attempt) + ".so");
    if (write_new_file(path.string(), bytes, count)) return path.string();
  }
  NIMORT_THROW("Failed to create a unique formatter temp file for '" + tag + "' in " + dir.string());
}

namespace {
// dlopen searches the system library folders for a bare file name; a file of the model
// is meant here, so name it as a path.
std::string as_file_path(const std::string& path) {
  return path.find('/') == std::string::npos ? "./" + path : path;
}
}  // namespace

platform::os::DynLib& FormatterLibCache::load_library(const std::string& tag, const std::string& file_path,
                                                      const uint8_t* inline_bytes, uint64_t inline_size) {
  auto cached = libraries_.find(tag);
  if (cached != libraries_.end()) return cached->second.module;
  if (!archive_native_code_allowed()) {
    NIMORT_THROW("Formatter library '" + tag +
                 "' was not loaded: loading native code named by a model archive is disabled; set " +
                 kAllowArchiveNativeCodeVar + "=1 to allow it");
  }
  LibraryEntry entry;
  if (!file_path.empty()) {
    entry.path = file_path;
    entry.module = platform::os::DynLib::open(as_file_path(file_path));
    if (!entry.module.valid()) {
      NIMORT_THROW("Failed to load formatter library '" + tag + "' from " + file_path + ": " +
                   platform::os::last_dynlib_error());
    }
  } else {
    if (inline_bytes == nullptr || inline_size == 0) {
      NIMORT_THROW("Formatter library '" + tag + "' has neither a file path nor inline bytes");
    }
    entry.path = write_temp_formatter_library(tag, inline_bytes, inline_size);
    entry.is_temp = true;
    temp_files_.push_back(entry.path);
    entry.module = platform::os::DynLib::open(entry.path);
    if (!entry.module.valid()) {
      NIMORT_THROW("Failed to load formatter library '" + tag + "' from temp file " + entry.path + ": " +
                   platform::os::last_dynlib_error());
    }
  }
  NIMORT_LOG_DEBUG("nimort::FormatterLibCache::load_library", "{}",
                   "Loaded formatter library tag=" + tag + " path=" + entry.path);
  return libraries_.emplace(tag, std::move(entry)).first->second.module;
}

void* FormatterLibCache::resolve_producer(const std::string& tag, const std::string& symbol, int32_t abi_version,
                                          const std::string& file_path, const uint8_t* inline_bytes,
                                          uint64_t inline_size) {
  const auto lock = take_turn(turn_, "FormatterLibCache - the formatter libraries' lock");
  if (symbol.empty()) NIMORT_THROW("BufferProducer symbol is empty for library tag '" + tag + "'");
  platform::os::DynLib& module = load_library(tag, file_path, inline_bytes, inline_size);
  if (abi_version != 0) {
    using AbiFn = int32_t (*)();
    auto abi = module.function<AbiFn>("wgt_format_abi_version");
    if (!abi) {
      NIMORT_THROW("Formatter library '" + tag + "' is missing wgt_format_abi_version(); required for abi_version=" +
                   std::to_string(static_cast<uint32_t>(abi_version)));
    }
    const int32_t reported = abi();
    if (reported != abi_version) {
      NIMORT_THROW("Formatter ABI version mismatch for '" + tag + "': ZAV wants " +
                   std::to_string(static_cast<uint32_t>(abi_version)) + ", library reports " +
                   std::to_string(static_cast<uint32_t>(reported)));
    }
  }
  void* producer = module.symbol(symbol);
  if (!producer) {
    NIMORT_THROW("Formatter library '" + tag + "' is missing symbol '" + symbol + "': " +
                 platform::os::last_dynlib_error());
  }
  return producer;
}

std::vector<std::string> FormatterLibCache::temp_files() const {
  const auto lock = take_turn(turn_, "FormatterLibCache - the formatter libraries' lock");
  return temp_files_;
}

FormatterLibCache::~FormatterLibCache() {
  const auto lock = take_turn(turn_, "FormatterLibCache - the formatter libraries' lock");
  for (auto& [tag, entry] : libraries_) entry.module.close();
  libraries_.clear();
  for (const std::string& path : temp_files_) {
    std::error_code ec;
    fs::remove(path, ec);
  }
}

}  // namespace nimort
