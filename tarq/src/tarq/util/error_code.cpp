#include "tarq/util/error_code.h"

#include <filesystem>

#include "tarq/util/fork_order.h"

namespace kestra {

namespace {

// Never destroyed (trivially destructible): registered for the fork at load below.
constinit std::mutex g_registry_mutex;

}  // namespace

// Defined in this order so that the log folder comes first, then the name, then the
// sample entry, as the component sets them up at load.
const std::string default_log_dir = (std::filesystem::current_path() / "log").string();
const std::string library_name = "KESTRA";

std::map<std::string, std::shared_ptr<ErrorCode>>& error_code_map() {
  static std::map<std::string, std::shared_ptr<ErrorCode>> registry;
  return registry;
}

void register_error_code(const std::string& id, const std::string& description) {
  auto entry = std::make_shared<ErrorCode>(ErrorCode{id, description, "", ""});
  {
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    // The replaced entry leaves the lock in `entry`: its last owner may free it here.
    error_code_map()[id].swap(entry);
  }
}

std::shared_ptr<ErrorCode> find_error_code(const std::string& id) {
  std::lock_guard<std::mutex> lock(g_registry_mutex);
  const auto& registry = error_code_map();
  const auto found = registry.find(id);
  return found == registry.end() ? nullptr : found->second;
}

ErrorCodeLock::ErrorCodeLock() : lock_(g_registry_mutex) {}

ErrorCodeLock::~ErrorCodeLock() = default;

namespace {
// The registry is made here, at load, so no fork meets its first construction; its lock is
// held by the forking thread, so a child finds the map whole and the lock free.
const bool sample_registered = (platform::os::hold_across_fork(g_registry_mutex, tarq::internal::kLeafForkLockOrder),
                                register_error_code("ERROR_SAMPLE", "Error without ID assigned occur!"), true);
}  // namespace

}  // namespace kestra
