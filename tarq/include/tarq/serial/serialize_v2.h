#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "tarq/export.h"
#include "tarq/graph/graph.h"

namespace tarq::v2 {

// Reads and writes graphs as one serial_v2.Graph message (the protobuf binary encoding,
// nothing before or after it) in files, strings and caller memory. Holds no state.
// Every failure is fatal.
class BRELAN_EXPORT Serialize {
 public:
  std::unique_ptr<Graph> read(const std::string& file_name);
  std::unique_ptr<Graph> read_from_string(const std::string& str);
  // Refuses images of more than 2147483647 bytes, the largest message protobuf parses.
  std::unique_ptr<Graph> read_from_memory(const void* data, size_t size);

  // Converts and serializes the whole graph first, then writes a new file beside the
  // target and renames it over the target, so a failure never leaves a damaged file.
  void write(const Graph* graph, const std::string& file_name);
  void write_to_string(const Graph* graph, std::string* str);
  // Writes compute_model_size(graph) bytes at the start of the buffer; the rest of it is
  // left as it was. Fatal when the buffer is smaller.
  void write_to_memory(const Graph* graph, void* data, size_t size);

  std::int64_t compute_model_size(const Graph* graph);
  std::map<std::string, size_t> compute_subgraph_attribute_size(const Subgraph* subgraph);
  std::map<std::string, size_t> compute_op_attribute_size(const Op* op);
  std::map<std::string, size_t> compute_graph_attribute_size(const Graph* graph);
};

// Attribute name to the encoded size of its value message. Names beginning with "__"
// stay in memory only and are left out.
template <typename T>
std::map<std::string, size_t> get_attribute_size_map(const T* object);

template <>
BRELAN_EXPORT std::map<std::string, size_t> get_attribute_size_map<Graph>(const Graph* object);
template <>
BRELAN_EXPORT std::map<std::string, size_t> get_attribute_size_map<Op>(const Op* object);
template <>
BRELAN_EXPORT std::map<std::string, size_t> get_attribute_size_map<Subgraph>(const Subgraph* object);

}  // namespace tarq::v2
