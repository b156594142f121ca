/*
 * Answers whether profiling is switched on and builds the event records that carry its data. Three
 * integer settings are taken from the environment, each on its first use and then kept for the
 * life of the process. The switch combines a latched flag with a question to the bound profiling
 * table, and record building consults it to decide on stamping.
 */
#include "wesk/trace/profiling_front.h"

#include <unistd.h>

#include <atomic>

#include "wesk/util/env.h"

namespace brelan::ai::profiling {

int profiling_backend_etl() {
  static const int value = env_int_param("PROFILING_BACKEND_ETL", "0");
  return value;
}

int profiling_backend_etl_force_payload() {
  static const int value = env_int_param("PROFILING_BACKEND_ETL_DEBUG_FORCE_PAYLOAD", "0");
  return value;
}

int profiling_details() {
  static const int value = env_int_param("BRNPROFILING_DETAILS", "0");
  return value;
}

namespace {
// Only ever goes from clear to set.
std::atomic<bool> enabled_seen{false};
}  // namespace

bool is_enabled() {
  // Once set, the flag answers alone, so a table that later reports disabled is not noticed.
  if (enabled_seen.load(std::memory_order_acquire)) return true;
  if (bound_profiling_table().is_enabled() != 0) {
    enabled_seen.store(true, std::memory_order_release);
    return true;
  }
  return false;
}

brelanai_profiling_event make_event_record(int kind, const char* name, std::int64_t value,
                                           const std::int64_t* start_ns, const char* unit, const char* detail,
                                           void* extra, std::int32_t id0, std::int32_t id1) {
  const bool stamped = profiling_details() != 0 || is_enabled();
  brelanai_profiling_event event{};
  event.severity = static_cast<std::uint32_t>(kind);
  event.name = name;
  event.value = value;
  event.unit = unit;
  event.subgraph_name = detail;
  event.hw_context_handle = extra;
  event.id0 = id0;
  event.id1 = id1;
  if (stamped) {
    event.pid = static_cast<std::uint32_t>(::getpid());
    event.tid = static_cast<std::uint32_t>(::gettid());
    // A start of 1234567 ns becomes 1234; a null start gives 0.
    event.timestamp_us = start_ns ? *start_ns / 1000 : 0;
  }
  return event;
}

}  // namespace brelan::ai::profiling
