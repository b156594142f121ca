#pragma once

// The profiling store behind the access table and its front for this library. The
// switches, the record builder, is_enabled and the scopes are in profiling_front.h.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tarq/export.h"
#include "wesk/trace/profiling_api.h"
#include "wesk/trace/profiling_front.h"

namespace brelan::ai::profiling {

// ---- store ----

// A stored copy of a brelanai_profiling_event.
struct StoredEvent {
  std::uint32_t severity = 0;
  std::string name;
  std::int64_t value = 0;
  std::int64_t timestamp_us = 0;
  std::string unit;
  std::uint32_t pid = 0;
  std::uint32_t tid = 0;
  std::string subgraph_name;
  void* hw_context_handle = nullptr;
  std::int32_t id0 = -1;
  std::int32_t id1 = -1;
};

// Event records, written out once when the process ends. Each store below has a lock held
// across a fork (objects of one kind share it), and the process-wide stores are made at
// load, so a forked child finds them whole and free.
class BRELAN_EXPORT EventStore {
 public:
  // The process-wide store, made at load; it flushes when the process ends.
  static EventStore& instance();
  EventStore();
  // Flushes.
  ~EventStore();
  void add(const brelanai_profiling_event& event);
  std::vector<StoredEvent> records() const;
  size_t reserved() const;
  // Writes the records out when profiling was enabled (by HALDEN_PROFILING or by the
  // table's set_enabled): one line per record to BRNPROFILING_DUMP_PATH, or to the log
  // when that is empty. The store is empty afterwards.
  void flush();

 private:
  std::vector<StoredEvent> records_;
};

// Per-subgraph layer entries and texts, kept for the life of the process.
class BRELAN_EXPORT LayerStore {
 public:
  struct Metadata {
    std::int32_t layer_id = 0;
    std::string first_text;
    std::string second_text;
  };
  static LayerStore& instance();
  void record_layers(const brelanai_profiling_layer& layer);
  void record_metadata(const brelanai_profiling_metadata& metadata);
  // The layer document as JSON text, keys in insertion order.
  std::string layers_json() const;
  std::optional<Metadata> metadata(const std::string& subgraph_name, std::int32_t layer_id) const;

 private:
  struct Impl;
  LayerStore();
  Impl* impl_;
};

// Subgraph name to (hardware-context handle, timestamp-info path).
class BRELAN_EXPORT SubgraphMappingTable {
 public:
  struct Entry {
    void* hw_context_handle = nullptr;
    std::optional<std::string> timestamp_info_path;  // a copy; none when null was passed
  };
  static SubgraphMappingTable& instance();
  // Fatal on a null name and on a conflicting handle or path.
  void register_mapping(const char* subgraph_name, void* hw_context_handle, const char* timestamp_info_path);
  std::optional<Entry> find(const std::string& subgraph_name) const;

 private:
  std::map<std::string, Entry> entries_;
};

// Builds a record (ids -1) of a measured step and hands it to the table's record_event.
// It is stamped with process id, thread id and start time (microseconds) when profiling
// is enabled or BRNPROFILING_DETAILS is not 0.
BRELAN_EXPORT void record_event(int severity, const char* name, std::int64_t value, const std::int64_t* start_ns,
                                const char* unit, const std::string& subgraph_name, void* hw_context_handle);

}  // namespace brelan::ai::profiling
