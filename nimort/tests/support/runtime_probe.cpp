// Reads libbrelan-ai-runtime.so's profiling store for the consumer's tests: loading this
// library loads the runtime, and its C functions describe what the store received.

#include <cstdint>
#include <sstream>
#include <string>

#include "wesk/trace/profiling.h"

#define PROBE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
std::string& scratch() {
  static std::string* text = new std::string;
  return *text;
}
}  // namespace

namespace profiling = brelan::ai::profiling;

// One line per stored event: kind|name|value|timestamp|unit|pid|tid|detail|extra|id0|id1.
PROBE_EXPORT const char* runtime_probe_events() {
  std::ostringstream out;
  for (const profiling::StoredEvent& e : profiling::EventStore::instance().records()) {
    out << e.severity << "|" << e.name << "|" << e.value << "|" << e.timestamp_us << "|" << e.unit << "|" << e.pid
        << "|" << e.tid << "|" << e.subgraph_name << "|" << reinterpret_cast<std::uintptr_t>(e.hw_context_handle)
        << "|" << e.id0 << "|" << e.id1 << "\n";
  }
  scratch() = out.str();
  return scratch().c_str();
}

PROBE_EXPORT const char* runtime_probe_layers() {
  scratch() = profiling::LayerStore::instance().layers_json();
  return scratch().c_str();
}

// "first|second", or "" when there is no entry.
PROBE_EXPORT const char* runtime_probe_metadata(const char* subgraph, int layer_id) {
  const auto entry = profiling::LayerStore::instance().metadata(subgraph, layer_id);
  scratch() = entry ? entry->first_text + "|" + entry->second_text : std::string();
  return scratch().c_str();
}

// The handle registered for the subgraph, and its path ("" without one); null when none.
PROBE_EXPORT void* runtime_probe_mapping(const char* subgraph, const char** path) {
  const auto entry = profiling::SubgraphMappingTable::instance().find(subgraph);
  scratch() = entry && entry->timestamp_info_path ? *entry->timestamp_info_path : std::string();
  *path = scratch().c_str();
  return entry ? entry->hw_context_handle : nullptr;
}
