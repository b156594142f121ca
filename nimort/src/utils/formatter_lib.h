#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/os/dynlib.h"
#include "platform/os/turn_lock.h"

namespace nimort {

// Setting that lets archives bring native code (weight-formatter libraries named by or
// carried inside an archive). Off unless exactly "1".
inline constexpr const char* kAllowArchiveNativeCodeVar = "NIMORT_ALLOW_ARCHIVE_NATIVE_CODE";
bool archive_native_code_allowed();

// Weight-formatter libraries of one buffer allocator: each tag is loaded once; inline
// library bytes go to a new private temp file first. Destruction unloads every library
// and removes the temp files.
class FormatterLibCache {
 public:
  FormatterLibCache() = default;
  ~FormatterLibCache();
  FormatterLibCache(const FormatterLibCache&) = delete;
  FormatterLibCache& operator=(const FormatterLibCache&) = delete;

  // Address of the producer function, never null. ABI version 0 skips the ABI query.
  void* resolve_producer(const std::string& tag, const std::string& symbol, int32_t abi_version,
                         const std::string& file_path, const uint8_t* inline_bytes, uint64_t inline_size);

  // Temp files written so far (for tests and diagnostics).
  std::vector<std::string> temp_files() const;

 private:
  struct LibraryEntry {
    platform::os::DynLib module;
    std::string path;
    bool is_temp = false;
  };

  // Mutex held.
  platform::os::DynLib& load_library(const std::string& tag, const std::string& file_path,
                                     const uint8_t* inline_bytes, uint64_t inline_size);

  // Held while a library is opened and asked for its ABI (its own code runs under it), and
  // while libraries are closed: a turn (platform/os/turn_lock.h), not a lock held across a
  // fork (a library's initializer may register fork handlers, which waits for a fork under
  // way).
  mutable platform::os::TurnLock turn_;

  std::unordered_map<std::string, LibraryEntry> libraries_;
  std::vector<std::string> temp_files_;
};

// A new temp file "nimort_fmt_<tag>_<ns>_<attempt>.so" holding the bytes.
std::string write_temp_formatter_library(const std::string& tag, const uint8_t* bytes, uint64_t count);

// True when the file was created and written; false when the name already exists.
bool write_new_file(const std::string& path, const uint8_t* bytes, uint64_t count);

// Letters, digits, '-' and '_' kept, everything else '_', at most 64 characters.
std::string sanitize_tag(const std::string& text);

// "errno N (text)" of the calling thread's last system error.
std::string last_os_error_text();

}  // namespace nimort
