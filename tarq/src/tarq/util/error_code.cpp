#include "tarq/util/error_code.h"

#include <filesystem>

namespace kestra {

// Defined in this order so that the log folder comes first, then the name, then the
// sample entry, as the component sets them up at load.
const std::string default_log_dir = (std::filesystem::current_path() / "log").string();
const std::string library_name = "KESTRA";

std::map<std::string, std::shared_ptr<ErrorCode>>& error_code_map() {
  static std::map<std::string, std::shared_ptr<ErrorCode>> registry;
  return registry;
}

void register_error_code(const std::string& id, const std::string& description) {
  error_code_map()[id] = std::make_shared<ErrorCode>(ErrorCode{id, description, "", ""});
}

namespace {
const bool sample_registered = (register_error_code("ERROR_SAMPLE", "Error without ID assigned occur!"), true);
}  // namespace

}  // namespace kestra
