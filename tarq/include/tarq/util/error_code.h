#pragma once

#include <map>
#include <memory>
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

// The process-wide registry, created empty on first use.
BRELAN_EXPORT std::map<std::string, std::shared_ptr<ErrorCode>>& error_code_map();
// Stores a new entry under `id`, replacing one of the same id.
BRELAN_EXPORT void register_error_code(const std::string& id, const std::string& description);

BRELAN_EXPORT extern const std::string library_name;
// The working directory at load joined with "log".
BRELAN_EXPORT extern const std::string default_log_dir;

}  // namespace kestra
