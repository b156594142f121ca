#pragma once

// The profiling consumer of libnimort.so. The runtime keeps no profiling records of its
// own: its profiling calls go through a profiling access table (profiling_api.h) that
// another module provides through its exported resolver brelanai_profiling_resolve_api,
// found at run time in a module the process has already loaded (libbrelan-ai-runtime.so,
// the host's execution-provider library, or any module exporting a resolver of the same
// contract). When forwarding is off or no provider is found, the calls land in a local
// table that drops them and warns once per process.
//
// Settings, each read once, at the first profiling call:
//   WESK_PROFILING_FORWARD_MODE   "0", "false", "off" or "local" (any case): forwarding
//                                 off; anything else, and unset ("auto"): on
//   WESK_PROFILING_OWNER_MODULE   the provider module's name as the loader knows it (file
//                                 name, soname or path), used as given; default
//                                 default_owner_module()

#include <cstdint>
#include <string>

#include "platform/os/dynlib.h"
#include "wesk/trace/profiling_api.h"
#include "wesk/trace/profiling_front.h"

namespace wesk::profiling {

// ---- fronts ----

// The shared profiling scopes; active when PROFILING_BACKEND_ETL is not 0.
using Scope = brelan::ai::profiling::ScopeToken;
using brelan::ai::profiling::begin_scope;
using brelan::ai::profiling::end_scope;

// True once the current table's is_enabled has answered not 0 (then remembered for the
// process); until then the table is asked on each call.
bool is_enabled();

// One event record with both ids -1 to the current table's record_event. Process id,
// thread id and time stamp (start / 1000) are filled only when profiling is on
// (BRNPROFILING_DETAILS not 0, or is_enabled()).
void record_event(int32_t kind, const char* name, uint64_t value, const int64_t* start_ns, const char* unit,
                  const std::string& detail, uint64_t extra);
// As record_event, with the two ids given.
void record_event_with_ids(int32_t kind, const char* name, uint64_t value, const int64_t* start_ns,
                           const char* unit, const std::string& detail, uint64_t extra, int32_t id0, int32_t id1);
// An id record (the two values widened to 64 bits) to the current table's record_layers.
void record_subgraph_ids(const std::string& subgraph_name, int32_t index, int32_t first, int32_t second);
// A text record to the current table's record_metadata.
void record_subgraph_strings(const std::string& subgraph_name, int32_t index, const char* first_text,
                             const char* second_text);
// The current table's register_subgraph_mapping; the path may be null.
void register_subgraph_mapping(const std::string& subgraph_name, void* hw_context_handle,
                               const char* timestamp_info_path);

// One forwarding function per table entry but set_enabled: each calls the entry of the
// current table with its arguments and gives back its result.
namespace forward {
int is_enabled();
void register_subgraph_mapping(const char* subgraph_name, void* hw_context_handle, const char* timestamp_info_path);
void record_event(const brelanai_profiling_event* event);
void record_layers(const brelanai_profiling_layer* layer);
void record_metadata(const brelanai_profiling_metadata* metadata);
}  // namespace forward

// ---- the consumer ----

// The host's execution-provider library as the target platform names it;
// default_owner_module() gives this platform's file name of it.
inline constexpr const char* kDefaultOwnerModuleName = "onnxruntime_brelanai_ep.dll";
std::string default_owner_module();

// The provider's table while forwarding is on and a provider resolves (then kept for the
// life of the process), else the local table. A failed resolution is not remembered, so
// a provider loaded later is picked up by the next call.
const brelanai_profiling_api* current_profiling_table();

// The table that drops every call: version 2, size 56, is_enabled gives 0, the other
// entries run report_provider_lookup_failure.
const brelanai_profiling_api& local_profiling_table();

// A provider's table, or the reason there is none. A found provider module is held by
// `module` (a reference of its own); the caller keeps it to keep the table valid.
struct ProviderResolution {
  const brelanai_profiling_api* table = nullptr;
  std::string reason;
  platform::os::DynLib module;
};

// With the process settings.
ProviderResolution resolve_profiling_provider();
// The steps, for given settings: "forwarding is disabled", "provider module is not
// loaded" (never loads it), "provider resolver symbol is missing", "provider resolver
// rejected access API version" (null for version 2), "provider access table is invalid"
// (version not 2, size below 56, or a null entry).
ProviderResolution resolve_profiling_provider(bool forwarding_disabled, const std::string& owner_module);

// True for the forward-mode texts that switch forwarding off.
bool forward_mode_is_off(const std::string& mode);
// WESK_PROFILING_FORWARD_MODE, read once.
bool profiling_forwarding_disabled();
// WESK_PROFILING_OWNER_MODULE, read once.
const std::string& profiling_owner_module();

// The lower-cased file name of the module holding this code, "<unknown-module>" when
// the loader cannot tell.
std::string consumer_module_name();

// Run by the local table: resolves again for the reason ("provider lookup failed" if it
// succeeds by now) and, the first time for this consumer module, writes one glog warning
// "WESK profiling consumer module '<consumer>' could not resolve provider module
// '<owner>' (<reason>); profiling events will be dropped".
void report_provider_lookup_failure();

}  // namespace wesk::profiling
