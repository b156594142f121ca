#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace nimort {

// The variable's value when it is set (also when empty), else the default. Read anew on
// every call.
std::string get_env_or(const char* name, const std::string& default_value);

// Holds the calling thread after a failed device execution when NIMORT_ENABLE_ML_DEBUG_HANG
// is "1", for ml_debug_hang_sleep_ms() milliseconds.
void sleep_on_dorv_execute_failure();

// ZOLT_ML_DEBUG_HANG_SLEEP_SEC in milliseconds: 120000 when unset or unreadable, 0 for
// values of 0 or less.
int32_t ml_debug_hang_sleep_ms();

// True when a file-system status query failed because nothing is at the path (a missing
// file or folder, a file where a folder was expected, a name too long to exist).
bool is_missing_path_error(const std::error_code& ec);

// True when the path exists; false when it is missing. Other failures throw the
// standard file-system error for "exists".
bool exists_or_throw(const std::filesystem::path& p);

// Where to find a data file named by an archive, relative to a root directory.
std::string resolve_path_under_root(const std::string& path, const std::string& root);

// The whole file.
std::vector<uint8_t> read_bin_file(const std::string& path);

// Writes (truncating) the bytes to a file.
void write_bin_file(const std::string& path, const void* data, uint64_t size);

}  // namespace nimort
