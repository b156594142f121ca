#pragma once

// The profiling code that both runtimes carry: the profiling switches, the event record
// builder, the enabled check and the profiling scopes. Each library that carries it
// binds it to a profiling access table of its own (bound_profiling_table): this library
// to its own store, libnimort.so to the provider it resolves at run time. libnimort.so
// keeps its copy hidden, so that the two copies never bind to each other's symbols.

#include <cstdint>

#include "tarq/export.h"
#include "wesk/trace/profiling_api.h"

namespace brelan::ai::profiling {

// ---- switches ----
// Each is read from the environment once, at its first call; the library that carries
// this code calls them while it loads. Integers as a formatted stream read gives them
// (text that does not start a number counts as 0); not 0 means on.

// PROFILING_BACKEND_ETL: the scopes write begin and end events.
BRELAN_EXPORT int profiling_backend_etl();
// PROFILING_BACKEND_ETL_DEBUG_FORCE_PAYLOAD: scope events always carry their "tic" and
// "toc" parts.
BRELAN_EXPORT int profiling_backend_etl_force_payload();
// BRNPROFILING_DETAILS: records are stamped even while profiling is not enabled.
BRELAN_EXPORT int profiling_details();

// ---- the table ----

// The access table this library's profiling calls go to. Defined by each library that
// carries this code, never exported.
const brelanai_profiling_api& bound_profiling_table();

// True once the bound table's is_enabled has answered not 0 (then remembered for the
// process); until then the table is asked on each call.
BRELAN_EXPORT bool is_enabled();

// An event record (72 bytes, see profiling_api.h) of kind, name, value, unit, detail text
// and extra value, with the two ids. Process id, thread id and time stamp (the start
// time in microseconds; 0 without a start) are filled when BRNPROFILING_DETAILS is not 0
// or profiling is enabled (is_enabled), else they are 0. The texts are borrowed.
BRELAN_EXPORT brelanai_profiling_event make_event_record(int kind, const char* name, std::int64_t value,
                                                         const std::int64_t* start_ns, const char* unit,
                                                         const char* detail, void* extra, std::int32_t id0 = -1,
                                                         std::int32_t id1 = -1);

// ---- scopes ----

struct ScopeToken {
  bool active = false;
  std::int64_t start_ns = 0;
  std::uint64_t detail_id = 0;
};

// Active only when PROFILING_BACKEND_ETL is not 0.
BRELAN_EXPORT ScopeToken begin_scope(const char* name, const char* detail = nullptr);
BRELAN_EXPORT void end_scope(const char* name, const ScopeToken& token, const char* message = nullptr);
// Details of scopes begun and not yet ended.
BRELAN_EXPORT size_t pending_scope_details();

}  // namespace brelan::ai::profiling
