#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "tarq/export.h"

// Statics of the logging and error-code component the library carries. Nothing in the
// library reads them; fatal checks do not go through this registry.
namespace kestra {

struct ErrorCode {
  std::string id;
  std::string description;
  std::string extra1;
  std::string extra2;
};

// The process-wide registry, created empty on first use. Any thread may register while
// others read: a thread that reads or changes the map through this reference holds an
// ErrorCodeLock meanwhile (find_error_code takes it by itself).
BRELAN_EXPORT std::map<std::string, std::shared_ptr<ErrorCode>>& error_code_map();
// Stores a new entry under `id`, replacing one of the same id. Takes the registry's lock:
// never call it with an ErrorCodeLock held.
BRELAN_EXPORT void register_error_code(const std::string& id, const std::string& description);
// The entry under `id`, or null: a shared reference that stays valid when the entry is
// replaced meanwhile.
BRELAN_EXPORT std::shared_ptr<ErrorCode> find_error_code(const std::string& id);

// Holds the registry's lock while it lives. Held briefly: a fork waits for it, and the
// thread holding it must not fork, register or wait for another thread meanwhile.
class BRELAN_EXPORT ErrorCodeLock {
 public:
  ErrorCodeLock();
  ~ErrorCodeLock();
  ErrorCodeLock(const ErrorCodeLock&) = delete;
  ErrorCodeLock& operator=(const ErrorCodeLock&) = delete;

 private:
  std::unique_lock<std::mutex> lock_;
};

BRELAN_EXPORT extern const std::string library_name;
// The working directory at load joined with "log".
BRELAN_EXPORT extern const std::string default_log_dir;

}  // namespace kestra
