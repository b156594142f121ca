/*
 * Keeps one process-wide table from constant file paths to patch records. A host adds or removes a
 * record through the C function, and the runtime looks it up with find_const_runtime_patch. Both
 * turn the path into the same key with normalize_const_path before they take the table's lock, so
 * different spellings of one path meet in one record.
 */
#include "utils/const_patch.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <system_error>

#include "capi/guard.h"
#include "utils/fork_locks.h"

namespace nimort {

namespace fs = std::filesystem;

namespace {

struct PatchTable {
  // Short-held: one of the library's object locks.
  std::mutex& mutex() { return platform::os::object_lock_of(this); }
  // The setter stores a record only with a non-zero generation and a non-null function; anything
  // else erases the key.
  std::map<std::string, ConstRuntimePatch> records;
};

PatchTable& patch_table() {
  // Never deleted, so a call during process exit still finds the table.
  static PatchTable* table = new PatchTable();
  return *table;
}

// Made at load: a fork while another thread made it on first use would leave its guard
// held in the child.
[[maybe_unused]] const bool g_patch_table_made = (patch_table(), true);

}  // namespace

std::string normalize_const_path(const fs::path& path) {
  std::string text = path.string();
  std::replace(text.begin(), text.end(), '\\', '/');
  const fs::path input(text);
  std::error_code ec;
  // weakly_canonical keeps a relative path relative when none of it exists.
  fs::path absolute = fs::absolute(input, ec);
  if (ec) absolute = input;
  ec.clear();
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  if (ec || resolved.empty()) {
    resolved = absolute;
  }
  std::string key = resolved.lexically_normal().string();
  std::replace(key.begin(), key.end(), '\\', '/');
  // Lowers ASCII bytes only: "/data\W.Bin" ends as "/data/w.bin" when no links are involved, while
  // the bytes of multi-byte UTF-8 characters stay as they are.
  for (char& c : key) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x80) c = static_cast<char>(std::tolower(u));
  }
  return key;
}

bool find_const_runtime_patch(const std::string& path, ConstRuntimePatch& out) {
  if (path.empty()) return false;
  const std::string key = normalize_const_path(fs::path(path));
  PatchTable& table = patch_table();
  std::lock_guard<std::mutex> lock(table.mutex());
  auto it = table.records.find(key);
  if (it == table.records.end() || it->second.generation == 0 || !it->second.patch_fn) return false;
  // Copied under the lock, so the caller can use the record after another thread replaces or
  // erases it. On a miss `out` is left untouched.
  out = it->second;
  return true;
}

}  // namespace nimort

int32_t nimort_set_const_runtime_patch(const char* fconst_path, int64_t generation,
                                       nimort_const_patch_fn patch_fn, uint64_t user_data) {
  static constexpr std::string_view kName = "nimort_set_const_runtime_patch: ";
  try {
    if (!fconst_path || !*fconst_path) {
      return nimort::capi::fail("nimort_set_const_runtime_patch: fconst_path must not be empty");
    }
    // File names are bytes here: the UTF-8 text is the path.
    const std::string key = nimort::normalize_const_path(std::filesystem::path(fconst_path));
    if (key.empty()) {
      return nimort::capi::fail("nimort_set_const_runtime_patch: fconst_path is not a path");
    }
    nimort::PatchTable& table = nimort::patch_table();
    std::lock_guard<std::mutex> lock(table.mutex());
    if (generation != 0 && patch_fn != nullptr) {
      table.records[key] = nimort::ConstRuntimePatch{generation, patch_fn, user_data};
    } else {
      // Generation 0 or a null function unregisters the path; doing so for an unknown path also
      // succeeds.
      table.records.erase(key);
    }
    return 0;
  } catch (const std::exception& e) {
    // Exceptions end here as an error text and -1, since they must not cross the C boundary.
    const char* what = e.what();
    nimort::capi::set_last_error(kName, what != nullptr ? what : "");
  } catch (...) {
    nimort::capi::set_last_error(kName, nimort::capi::kUnknownError);
  }
  return -1;
}
