/*
 * Builds profiling records from the caller's arguments and sends them through the table that
 * current_profiling_table() gives at that moment. The fronts fill a record, the forward functions
 * look the table up anew on each call, and bound_profiling_table() puts the library's shared
 * profiling code on the same route. The look-up tries the kept provider table, then a remembered
 * absence, then a full resolution, and falls back to the local table. What it remembers sits in
 * two atomics, so the usual call takes no lock here.
 */
#include "profiling_glue/backend_consumer.h"

#include <glog/logging.h>

#include <atomic>
#include <cctype>
#include <mutex>
#include <set>

#include "wesk/util/env.h"

namespace wesk::profiling {

namespace {

constexpr std::uint32_t kTableVersion = 2;
// The least size a provider's table must state, as calls made here may read any entry up to it.
constexpr std::uint32_t kTableSize = sizeof(brelanai_profiling_api);
constexpr const char* kResolverSymbol = "brelanai_profiling_resolve_api";

using ResolverFn = const brelanai_profiling_api* (*)(int);

std::string ascii_lower(std::string text) {
  // The cast to unsigned char keeps std::tolower defined for bytes above 127 where char is signed.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

void local_set_enabled() { report_provider_lookup_failure(); }
// The one entry that does not warn: asking whether profiling is on loses no event.
int local_is_enabled() { return 0; }
void local_register_subgraph_mapping(const char*, void*, const char*) { report_provider_lookup_failure(); }
void local_record_event(const brelanai_profiling_event*) { report_provider_lookup_failure(); }
void local_record_layers(const brelanai_profiling_layer*) { report_provider_lookup_failure(); }
void local_record_metadata(const brelanai_profiling_metadata*) { report_provider_lookup_failure(); }

// Filled by position, so the order must follow the fields of brelanai_profiling_api.
const brelanai_profiling_api local_table = {
    kTableVersion,         kTableSize,          &local_set_enabled,     &local_is_enabled,
    &local_register_subgraph_mapping,           &local_record_event,    &local_record_layers,
    &local_record_metadata,
};

// Written once a resolution succeeds, read afterwards; racing resolutions store the same
// table.
std::atomic<const brelanai_profiling_api*> provider_table{nullptr};
// The loaded-modules generation at which the provider module was last found absent.
std::atomic<std::uint64_t> provider_absent_generation{~std::uint64_t{0}};

// The entries are tested for null here because the forward functions call through the table
// without a check. The version must match exactly, while a larger size passes, so a table may
// carry further entries after the known ones.
bool table_is_valid(const brelanai_profiling_api& t) {
  return t.version == kTableVersion && t.size >= kTableSize && t.set_enabled && t.is_enabled &&
         t.register_subgraph_mapping && t.record_event && t.record_layers && t.record_metadata;
}

ProviderResolution failed(std::string reason) {
  ProviderResolution out;
  out.reason = std::move(reason);
  return out;
}

}  // namespace

// ---- fronts ----

bool is_enabled() { return brelan::ai::profiling::is_enabled(); }

void record_event(int32_t kind, const char* name, uint64_t value, const int64_t* start_ns, const char* unit,
                  const std::string& detail, uint64_t extra) {
  record_event_with_ids(kind, name, value, start_ns, unit, detail, extra, -1, -1);
}

void record_event_with_ids(int32_t kind, const char* name, uint64_t value, const int64_t* start_ns,
                           const char* unit, const std::string& detail, uint64_t extra, int32_t id0, int32_t id1) {
  const brelanai_profiling_event event = brelan::ai::profiling::make_event_record(
      kind, name, static_cast<std::int64_t>(value), start_ns, unit, detail.c_str(),
      reinterpret_cast<void*>(static_cast<std::uintptr_t>(extra)), id0, id1);
  forward::record_event(&event);
}

void record_subgraph_ids(const std::string& subgraph_name, int32_t index, int32_t first, int32_t second) {
  // The record borrows the characters of subgraph_name, which are sure to last only for this call;
  // a table that keeps the record must copy the text. The braces zero whatever is not set below.
  brelanai_profiling_layer record{};
  record.subgraph_name = subgraph_name.c_str();
  record.layer_id = index;
  record.first = first;
  record.second = second;
  forward::record_layers(&record);
}

void record_subgraph_strings(const std::string& subgraph_name, int32_t index, const char* first_text,
                             const char* second_text) {
  brelanai_profiling_metadata record{};
  record.subgraph_name = subgraph_name.c_str();
  record.layer_id = index;
  record.first_text = first_text;
  record.second_text = second_text;
  forward::record_metadata(&record);
}

void register_subgraph_mapping(const std::string& subgraph_name, void* hw_context_handle,
                               const char* timestamp_info_path) {
  forward::register_subgraph_mapping(subgraph_name.c_str(), hw_context_handle, timestamp_info_path);
}

namespace forward {
int is_enabled() { return current_profiling_table()->is_enabled(); }
void register_subgraph_mapping(const char* subgraph_name, void* hw_context_handle, const char* timestamp_info_path) {
  current_profiling_table()->register_subgraph_mapping(subgraph_name, hw_context_handle, timestamp_info_path);
}
void record_event(const brelanai_profiling_event* event) { current_profiling_table()->record_event(event); }
void record_layers(const brelanai_profiling_layer* layer) { current_profiling_table()->record_layers(layer); }
void record_metadata(const brelanai_profiling_metadata* metadata) {
  current_profiling_table()->record_metadata(metadata);
}
}  // namespace forward

// ---- the consumer ----

std::string default_owner_module() { return platform::os::library_file_name(kDefaultOwnerModuleName); }

// The whole text must match: "OFF" counts, but "off " with a trailing blank does not and leaves
// forwarding on.
bool forward_mode_is_off(const std::string& mode) {
  const std::string lower = ascii_lower(mode);
  return lower == "0" || lower == "false" || lower == "off" || lower == "local";
}

bool profiling_forwarding_disabled() {
  static const bool disabled = forward_mode_is_off(brelan::ai::env_or_default("WESK_PROFILING_FORWARD_MODE", "auto"));
  return disabled;
}

const std::string& profiling_owner_module() {
  // Kept for the life of the process: profiling calls may come from other static
  // destructors.
  static const std::string* owner =
      new std::string(brelan::ai::env_or_default("WESK_PROFILING_OWNER_MODULE", default_owner_module()));
  return *owner;
}

ProviderResolution resolve_profiling_provider() {
  // The owner's name is not needed on this path, so its setting is not read here.
  if (profiling_forwarding_disabled()) return resolve_profiling_provider(true, {});
  return resolve_profiling_provider(false, profiling_owner_module());
}

ProviderResolution resolve_profiling_provider(bool forwarding_disabled, const std::string& owner_module) {
  if (forwarding_disabled) return failed("forwarding is disabled");
  ProviderResolution out;
  // Only a module the process has loaded already; the runtime never loads one.
  out.module = platform::os::DynLib::open_loaded(owner_module);
  if (!out.module.valid()) return failed("provider module is not loaded");
  const auto resolver = out.module.function<ResolverFn>(kResolverSymbol);
  const char* reason = nullptr;
  const brelanai_profiling_api* table = nullptr;
  // Each test relies on the one before it: the resolver is called only when it was found, and the
  // table is read only when it is not null. The first failure gives the reason.
  if (resolver == nullptr) {
    reason = "provider resolver symbol is missing";
  } else if ((table = resolver(static_cast<int>(kTableVersion))) == nullptr) {
    reason = "provider resolver rejected access API version";
  } else if (!table_is_valid(*table)) {
    reason = "provider access table is invalid";
  }
  if (reason != nullptr) {
    // Gives up the reference taken by open_loaded, since without a usable table there is no cause
    // to keep the module.
    out.module.close();
    return failed(reason);
  }
  out.table = table;
  return out;
}

const brelanai_profiling_api* current_profiling_table() {
  if (!profiling_forwarding_disabled()) {
    // The acquire pairs with the release store below, so a thread that sees the pointer also sees
    // what the resolving thread wrote before it.
    if (const brelanai_profiling_api* held = provider_table.load(std::memory_order_acquire)) return held;
    // Without a provider every event would ask the loader again; that answer can only
    // change once a module is loaded or unloaded.
    const std::uint64_t generation = platform::os::loaded_modules_generation();
    // The remembered value starts with all bits set, so an ordinary generation count does not
    // match it and the first call goes on to resolve.
    if (generation == provider_absent_generation.load(std::memory_order_acquire)) return &local_table;
    ProviderResolution found = resolve_profiling_provider();
    if (found.table != nullptr) {
      // The module's reference is kept for the life of the process (the handle is
      // dropped without closing), so the table cannot go away under later calls.
      provider_table.store(found.table, std::memory_order_release);
      return found.table;
    }
    // Stores the generation read before the resolution, not a fresh one. If it was 7 and a module
    // loaded meanwhile makes it 8, the next call sees 8 against 7 and resolves again; storing 8
    // could hide that module.
    if (!found.module.valid()) provider_absent_generation.store(generation, std::memory_order_release);
  }
  return &local_table;
}

const brelanai_profiling_api& local_profiling_table() { return local_table; }

std::string consumer_module_name() {
  static const char anchor = 0;  // any address inside this module
  const std::string path = platform::os::module_path_of(&anchor);
  // Either separator ends the folder part: "/opt/lib/Abc.so" gives "abc.so". A path without one is
  // used whole.
  const size_t slash = path.find_last_of("/\\");
  const std::string name = ascii_lower(slash == std::string::npos ? path : path.substr(slash + 1));
  return name.empty() ? "<unknown-module>" : name;
}

void report_provider_lookup_failure() {
  // These three objects are never deleted, so a profiling call made during process exit can still
  // use them.
  static const std::string* consumer = new std::string(consumer_module_name());
  static std::mutex* mutex = new std::mutex;
  static std::set<std::string>* reported = new std::set<std::string>;
  {
    // Reported once per consumer; the look-up for the reason is done only then.
    std::lock_guard<std::mutex> lock(*mutex);
    if (!reported->insert(*consumer).second) return;
  }
  // Runs with the mutex released. The consumer is already in the set, so other threads return at
  // once instead of waiting for the look-up and the log.
  ProviderResolution again = resolve_profiling_provider();
  const std::string reason = again.table != nullptr ? "provider lookup failed" : again.reason;
  // Closed explicitly, because dropping the handle would keep the module's reference. The reason
  // is a copy and stays usable.
  again.module.close();

  LOG(WARNING) << "WESK profiling consumer module '" << *consumer << "' could not resolve provider module '"
               << profiling_owner_module() << "' (" << reason << "); profiling events will be dropped";
}

}  // namespace wesk::profiling

namespace brelan::ai::profiling {
// The shared profiling code of this library goes to the current table.
const brelanai_profiling_api& bound_profiling_table() { return *wesk::profiling::current_profiling_table(); }
}  // namespace brelan::ai::profiling
