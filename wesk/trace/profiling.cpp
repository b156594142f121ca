#include "wesk/trace/profiling.h"

#include <glog/logging.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "trace/trace_internal.h"
#include "wesk/util/env.h"

namespace brelan::ai::profiling {

namespace {

// HALDEN_PROFILING: not 0 enables profiling; the event store then reserves room for
// 2,048 records and writes them out when the process ends.
BRELAN_ENV_INT_PARAM(HALDEN_PROFILING, "0");
// The switches of the shared profiling code are read while the library loads too.
[[maybe_unused]] const bool shared_switches_read =
    (profiling_backend_etl(), profiling_backend_etl_force_payload(), profiling_details(), true);

constexpr size_t kReservedRecords = 2048;

// Only ever goes from clear to set.
std::atomic<bool> enabled_flag{false};

std::string text_or_empty(const char* text) { return text ? std::string(text) : std::string(); }

extern "C" {

void api_set_enabled(void) { enabled_flag.store(true, std::memory_order_release); }

int api_is_enabled(void) { return HALDEN_PROFILING != 0 || enabled_flag.load(std::memory_order_acquire) ? 1 : 0; }

void api_register_subgraph_mapping(const char* subgraph_name, void* hw_context_handle,
                                   const char* timestamp_info_path) {
  SubgraphMappingTable::instance().register_mapping(subgraph_name, hw_context_handle, timestamp_info_path);
}

void api_record_event(const brelanai_profiling_event* event) {
  if (event == nullptr) return;
  EventStore::instance().add(*event);
}

void api_record_layers(const brelanai_profiling_layer* layer) {
  if (layer == nullptr || layer->subgraph_name == nullptr) return;
  LayerStore::instance().record_layers(*layer);
}

void api_record_metadata(const brelanai_profiling_metadata* metadata) {
  if (metadata == nullptr || metadata->subgraph_name == nullptr) return;
  LayerStore::instance().record_metadata(*metadata);
}

}  // extern "C"

const brelanai_profiling_api api_table = {
    2u,
    static_cast<std::uint32_t>(sizeof(brelanai_profiling_api)),
    &api_set_enabled,
    &api_is_enabled,
    &api_register_subgraph_mapping,
    &api_record_event,
    &api_record_layers,
    &api_record_metadata,
};

}  // namespace

namespace {
// Writes the records out when the process ends or the library unloads. The store itself
// is never destroyed, so that a record arriving from another thread at that moment
// still finds it.
struct ExitFlush {
  EventStore* store;
  ~ExitFlush() { store->flush(); }
};
}  // namespace

EventStore& EventStore::instance() {
  static EventStore* const store = new EventStore;
  static const ExitFlush exit_flush{store};
  return *store;
}

EventStore::EventStore() {
  if (HALDEN_PROFILING != 0) records_.reserve(kReservedRecords);
}

EventStore::~EventStore() { flush(); }

void EventStore::add(const brelanai_profiling_event& event) {
  StoredEvent record;
  record.severity = event.severity;
  record.name = text_or_empty(event.name);
  record.value = event.value;
  record.timestamp_us = event.timestamp_us;
  record.unit = text_or_empty(event.unit);
  record.pid = event.pid;
  record.tid = event.tid;
  record.subgraph_name = text_or_empty(event.subgraph_name);
  record.hw_context_handle = event.hw_context_handle;
  record.id0 = event.id0;
  record.id1 = event.id1;
  std::lock_guard<std::mutex> lock(trace::internal::event_store_mutex);
  records_.push_back(std::move(record));
}

std::vector<StoredEvent> EventStore::records() const {
  std::lock_guard<std::mutex> lock(trace::internal::event_store_mutex);
  return records_;
}

size_t EventStore::reserved() const {
  std::lock_guard<std::mutex> lock(trace::internal::event_store_mutex);
  return records_.capacity();
}

void EventStore::flush() {
  // Records made while profiling was enabled by set_enabled alone are written too.
  if (api_is_enabled() == 0) return;
  std::vector<StoredEvent> records;
  {
    std::lock_guard<std::mutex> lock(trace::internal::event_store_mutex);
    records.swap(records_);
  }
  if (records.empty()) return;
  const std::string path = env_or_default("BRNPROFILING_DUMP_PATH", "");
  if (!path.empty()) {
    std::ofstream out(path, std::ios::out | std::ios::trunc);
    if (!out.is_open()) return;
    for (const StoredEvent& record : records) {
      out << "[" << record.pid << ":" << record.tid << "] " << record.timestamp_us << " " << record.name << " : "
          << record.value << " " << record.unit << "\n";
      out.flush();
    }
    return;
  }
  for (const StoredEvent& record : records) {
    switch (record.severity) {
      case 1:
        LOG(WARNING) << record.name << " : " << record.value << " " << record.unit;
        break;
      case 2:
        LOG(ERROR) << record.name << " : " << record.value << " " << record.unit;
        break;
      case 3:
        LOG(FATAL) << record.name << " : " << record.value << " " << record.unit;
        break;
      default:
        LOG(INFO) << record.name << " : " << record.value << " " << record.unit;
        break;
    }
  }
}

struct LayerStore::Impl {
  nlohmann::ordered_json layers = nlohmann::ordered_json::object();
  std::unordered_map<std::string, std::unordered_map<std::int32_t, Metadata>> metadata;
};

LayerStore::LayerStore() : impl_(new Impl) {}

LayerStore& LayerStore::instance() {
  // Kept for the life of the process; nothing reads it at exit.
  static LayerStore* store = new LayerStore;
  return *store;
}

void LayerStore::record_layers(const brelanai_profiling_layer& layer) {
  const std::string key = "layer_" + std::to_string(layer.layer_id);
  std::lock_guard<std::mutex> lock(trace::internal::layer_store_mutex);
  impl_->layers[layer.subgraph_name][key] = nlohmann::ordered_json::array({layer.first, layer.second});
}

void LayerStore::record_metadata(const brelanai_profiling_metadata& metadata) {
  Metadata entry{metadata.layer_id, text_or_empty(metadata.first_text), text_or_empty(metadata.second_text)};
  std::lock_guard<std::mutex> lock(trace::internal::layer_store_mutex);
  impl_->metadata[metadata.subgraph_name][metadata.layer_id] = std::move(entry);
}

std::string LayerStore::layers_json() const {
  std::lock_guard<std::mutex> lock(trace::internal::layer_store_mutex);
  return impl_->layers.dump();
}

std::optional<LayerStore::Metadata> LayerStore::metadata(const std::string& subgraph_name,
                                                         std::int32_t layer_id) const {
  std::lock_guard<std::mutex> lock(trace::internal::layer_store_mutex);
  auto subgraph = impl_->metadata.find(subgraph_name);
  if (subgraph == impl_->metadata.end()) return std::nullopt;
  auto entry = subgraph->second.find(layer_id);
  if (entry == subgraph->second.end()) return std::nullopt;
  return entry->second;
}

SubgraphMappingTable& SubgraphMappingTable::instance() {
  static SubgraphMappingTable* table = new SubgraphMappingTable;
  return *table;
}

void SubgraphMappingTable::register_mapping(const char* subgraph_name, void* hw_context_handle,
                                            const char* timestamp_info_path) {
  if (subgraph_name == nullptr) LOG(FATAL) << "register_subgraph_mapping: subgraph_name cannot be null";
  std::lock_guard<std::mutex> lock(trace::internal::mapping_table_mutex);
  auto found = entries_.find(subgraph_name);
  if (found == entries_.end()) {
    Entry entry;
    entry.hw_context_handle = hw_context_handle;
    // The caller's text is copied: it need not outlive the call.
    if (timestamp_info_path) entry.timestamp_info_path = std::string(timestamp_info_path);
    entries_.emplace(subgraph_name, std::move(entry));
    return;
  }
  Entry& entry = found->second;
  if (entry.hw_context_handle != nullptr && hw_context_handle != nullptr && entry.hw_context_handle != hw_context_handle) {
    LOG(FATAL) << "register_subgraph_mapping: conflicting hw_context_handle " << "for subgraph '" << subgraph_name
               << "': existing=" << entry.hw_context_handle << " new=" << hw_context_handle;
  }
  if (entry.timestamp_info_path && timestamp_info_path != nullptr && *entry.timestamp_info_path != timestamp_info_path) {
    LOG(FATAL) << "register_subgraph_mapping: conflicting timestamp_info_path " << "for subgraph '" << subgraph_name
               << "': existing=" << *entry.timestamp_info_path << " new=" << timestamp_info_path;
  }
  if (hw_context_handle != nullptr) entry.hw_context_handle = hw_context_handle;
  if (timestamp_info_path != nullptr) entry.timestamp_info_path = std::string(timestamp_info_path);
}

std::optional<SubgraphMappingTable::Entry> SubgraphMappingTable::find(const std::string& subgraph_name) const {
  std::lock_guard<std::mutex> lock(trace::internal::mapping_table_mutex);
  auto found = entries_.find(subgraph_name);
  if (found == entries_.end()) return std::nullopt;
  return found->second;
}

namespace {
// Made at load, so that no fork meets one half made.
[[maybe_unused]] const bool g_stores_made =
    (EventStore::instance(), LayerStore::instance(), SubgraphMappingTable::instance(), true);
}  // namespace

// This library's profiling calls go straight to its own store.
const brelanai_profiling_api& bound_profiling_table() { return api_table; }

void record_event(int severity, const char* name, std::int64_t value, const std::int64_t* start_ns,
                  const char* unit, const std::string& subgraph_name, void* hw_context_handle) {
  const brelanai_profiling_event event =
      make_event_record(severity, name, value, start_ns, unit, subgraph_name.c_str(), hw_context_handle);
  api_table.record_event(&event);
}

}  // namespace brelan::ai::profiling

const brelanai_profiling_api* brelanai_profiling_resolve_api(int version) {
  return version == 2 ? &brelan::ai::profiling::api_table : nullptr;
}
