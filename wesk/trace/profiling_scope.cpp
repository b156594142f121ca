#include <atomic>
#include <chrono>
#include <mutex>
#include <unordered_map>

#include "platform/os/fork.h"
#include "wesk/trace/profiling_front.h"
#include "wesk/trace/tracelogging.h"

namespace brelan::ai::profiling {

namespace {

// The detail texts of open scopes by detail id. Never destroyed, so that a scope ending
// during process exit still finds it.
struct DetailMap {
  std::mutex mutex;
  std::unordered_map<std::uint64_t, std::string> details;
};

DetailMap& detail_map() {
  static DetailMap* map = new DetailMap;
  return *map;
}

// Made at load, its lock held by the forking thread across a fork (no other lock is taken
// under it, so after every other lock of the library), so a forked child finds the map
// whole and free.
[[maybe_unused]] const bool g_detail_map_held_across_fork =
    (platform::os::hold_across_fork(detail_map().mutex, 1'000'000), true);

std::atomic<std::uint64_t> next_detail_id{1};

std::int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string name_or_empty(const char* name) { return name ? std::string(name) : std::string(); }

}  // namespace

ScopeToken begin_scope(const char* name, const char* detail) {
  ScopeToken token;
  if (profiling_backend_etl() == 0) return token;
  token.active = true;
  token.start_ns = steady_now_ns();
  const bool has_detail = detail != nullptr && detail[0] != '\0';
  if (has_detail) {
    token.detail_id = next_detail_id.fetch_add(1, std::memory_order_relaxed);
    DetailMap& map = detail_map();
    std::lock_guard<std::mutex> lock(map.mutex);
    map.details[token.detail_id] = detail;
  }
  tracelogging::Trace trace(name_or_empty(name));
  if (has_detail || profiling_backend_etl_force_payload() != 0) {
    trace << " tic{" << (detail ? detail : "") << "}";
  }
  return token;
}

void end_scope(const char* name, const ScopeToken& token, const char* message) {
  // Forcing the payload also lets an inactive token end its scope.
  const bool force = profiling_backend_etl_force_payload() != 0;
  std::string detail;
  if (token.active) {
    if (token.detail_id != 0) {
      DetailMap& map = detail_map();
      std::lock_guard<std::mutex> lock(map.mutex);
      auto found = map.details.find(token.detail_id);
      if (found != map.details.end()) {
        detail = std::move(found->second);
        map.details.erase(found);
      }
    }
  } else if (!(force && profiling_backend_etl() != 0)) {
    return;
  }
  const std::int64_t now = steady_now_ns();
  tracelogging::Trace trace(name_or_empty(name) + "_end");
  if (!detail.empty() || force) trace << " tic{" << detail << "}";
  const bool has_message = message != nullptr && message[0] != '\0';
  if (has_message || force) trace << " toc{" << (message ? message : "") << "}";
  const std::int64_t start = token.active ? token.start_ns / 1000 : 0;
  const std::int64_t duration = token.active ? (now - token.start_ns) / 1000 : 0;
  trace << " start_time:" << start << " dur:" << duration << "us" << " etl_debug_now_us:" << now / 1000;
}

size_t pending_scope_details() {
  DetailMap& map = detail_map();
  std::lock_guard<std::mutex> lock(map.mutex);
  return map.details.size();
}

}  // namespace brelan::ai::profiling
