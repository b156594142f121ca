#include "tarq/serial/serialize_v2.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <fstream>

#include "platform/os/temp_file.h"
#include "tarq/graph/graph_imp.h"
#include "tarq/graph/subgraph_imp.h"
#include "tarq/op/op_imp.h"
#include "tarq/serial/convert_internal.h"
#include "tarq/serial/decode.h"
#include "tarq/serial/encode.h"
#include "tarq/util/check.h"

namespace tarq::v2 {

namespace {

// The largest message protobuf writes or parses.
constexpr size_t kMaxMessageSize = static_cast<size_t>(INT_MAX);

template <typename T>
std::map<std::string, size_t> attribute_sizes(const T* object) {
  std::map<std::string, size_t> sizes;
  for (const auto& [name, value] : internal::attrs_to_message(object->get_attrs().get())) {
    sizes.emplace(name, value.ByteSizeLong());
  }
  return sizes;
}

// Writes the bytes to a new file beside the target and renames it over the target, so the
// target holds either its old content or all of the new bytes. An existing target keeps
// its permission bits.
bool replace_file(const std::string& target, const std::string& bytes) {
  platform::os::ReplacingFile file;
  if (!file.open(target)) {
    if (file.error() == EEXIST) {
      LOG(ERROR) << "cannot find a free temporary name beside " << target;
    } else {
      LOG(ERROR) << "cannot write a temporary file beside " << target << ": " << platform::os::errno_text(file.error());
    }
    return false;
  }
  if (!file.write(bytes.data(), bytes.size())) {
    LOG(ERROR) << "cannot write " << file.temp_path() << ": " << platform::os::errno_text(file.error());
    return false;
  }
  const std::string temp = file.temp_path();
  if (!file.commit(true)) {
    LOG(ERROR) << "cannot put " << temp << " in place of " << target << ": " << platform::os::errno_text(file.error());
    return false;
  }
  return true;
}

}  // namespace

namespace {

// A message read only to build a graph lives in an arena: its many small parts are
// allocated in blocks and dropped at once.
class ArenaMessage {
 public:
  explicit ArenaMessage(size_t input_size) : arena_(options(input_size)) {
    msg_ = google::protobuf::Arena::CreateMessage<serial_v2::Graph>(&arena_);
  }
  serial_v2::Graph& operator*() const { return *msg_; }
  serial_v2::Graph* operator->() const { return msg_; }

 private:
  static google::protobuf::ArenaOptions options(size_t input_size) {
    google::protobuf::ArenaOptions options;
    constexpr size_t kSmallest = size_t{64} << 10;
    constexpr size_t kLargest = size_t{1} << 20;
    // The arena places its own records at the end of a block: a block size that is not a
    // multiple of their alignment would misalign them.
    constexpr size_t kAlign = alignof(std::max_align_t);
    options.start_block_size = (std::clamp(input_size, kSmallest, kLargest) + kAlign - 1) / kAlign * kAlign;
    options.max_block_size = kLargest;
    return options;
  }

  google::protobuf::Arena arena_;
  serial_v2::Graph* msg_;
};

// Only a hint for the arena; pipes and the like have none.
size_t file_size_or_zero(const std::string& file_name) {
  struct stat st {};
  return ::stat(file_name.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<size_t>(st.st_size) : 0;
}

}  // namespace

std::unique_ptr<Graph> Serialize::read(const std::string& file_name) {
  std::ifstream in(file_name, std::ios::in | std::ios::binary);
  ArenaMessage msg(file_size_or_zero(file_name));
  const bool parsed = in.is_open() && msg->ParseFromIstream(&in) && in.eof();
  if (!parsed) TARQ_FATAL() << "file = " << file_name;
  return internal::graph_from_message(*msg);
}

std::unique_ptr<Graph> Serialize::read_from_string(const std::string& str) {
  bool malformed = false;
  if (auto graph = internal::graph_from_bytes(str.data(), str.size(), &malformed)) return graph;
  ArenaMessage msg(str.size());
  if (malformed || !msg->ParseFromString(str)) TARQ_FATAL() << "fail to generate pb struct from string.";
  return internal::graph_from_message(*msg);
}

std::unique_ptr<Graph> Serialize::read_from_memory(const void* data, size_t size) {
  if (size > kMaxMessageSize) {
    TARQ_FATAL() << "fail to generate graph from memory." << " The image has " << size
                 << " bytes, more than the largest graph message of " << kMaxMessageSize << " bytes.";
  }
  bool malformed = false;
  if (auto graph = internal::graph_from_bytes(data, size, &malformed)) return graph;
  ArenaMessage msg(size);
  if (malformed || !msg->ParseFromArray(data, static_cast<int>(size))) TARQ_FATAL() << "fail to generate graph from memory.";
  return internal::graph_from_message(*msg);
}

namespace {

// A graph of this library is written straight from its objects; another implementation,
// or a message above protobuf's limit (which protobuf refuses with its own error line),
// goes through the message.
const GraphImp* direct(const Graph* graph) { return dynamic_cast<const GraphImp*>(graph); }

}  // namespace

void Serialize::write(const Graph* graph, const std::string& file_name) {
  std::string bytes;
  bool written = false;
  if (const GraphImp* imp = direct(graph)) written = internal::GraphBytes(imp).append_to(&bytes, kMaxMessageSize);
  if (!written) {
    bytes.clear();
    written = internal::write_deterministic(internal::graph_to_message(graph), &bytes);
  }
  if (!written || !replace_file(file_name, bytes)) TARQ_FATAL() << "file = " << file_name;
}

void Serialize::write_to_string(const Graph* graph, std::string* str) {
  str->clear();
  if (const GraphImp* imp = direct(graph)) {
    if (internal::GraphBytes(imp).append_to(str, kMaxMessageSize)) return;
    str->clear();
  }
  const serial_v2::Graph msg = internal::graph_to_message(graph);
  if (!internal::write_deterministic(msg, str)) TARQ_FATAL() << "fail to parse pb struct to string.";
}

void Serialize::write_to_memory(const Graph* graph, void* data, size_t size) {
  if (const GraphImp* imp = direct(graph)) {
    internal::GraphBytes encoded(imp);
    const size_t needed = encoded.size();
    if (needed <= kMaxMessageSize) {
      // Nothing is written into a buffer that is too small.
      if (size < needed) TARQ_FATAL() << "fail to write data to memory.";
      encoded.write(static_cast<char*>(data));
      return;
    }
  }
  const serial_v2::Graph msg = internal::graph_to_message(graph);
  // protobuf refuses (and logs) a message above its limit and a buffer that is too small.
  const int capacity = static_cast<int>(std::min(size, kMaxMessageSize));
  if (!internal::write_deterministic(msg, data, capacity)) TARQ_FATAL() << "fail to write data to memory.";
}

std::int64_t Serialize::compute_model_size(const Graph* graph) {
  if (const GraphImp* imp = direct(graph)) return static_cast<std::int64_t>(internal::GraphBytes(imp).size());
  return static_cast<std::int64_t>(internal::graph_to_message(graph).ByteSizeLong());
}

std::map<std::string, size_t> Serialize::compute_subgraph_attribute_size(const Subgraph* subgraph) {
  return get_attribute_size_map<Subgraph>(subgraph);
}

std::map<std::string, size_t> Serialize::compute_op_attribute_size(const Op* op) {
  return get_attribute_size_map<Op>(op);
}

std::map<std::string, size_t> Serialize::compute_graph_attribute_size(const Graph* graph) {
  return get_attribute_size_map<Graph>(graph);
}

template <>
std::map<std::string, size_t> get_attribute_size_map<Graph>(const Graph* object) {
  return attribute_sizes(object);
}
template <>
std::map<std::string, size_t> get_attribute_size_map<Op>(const Op* object) {
  return attribute_sizes(object);
}
template <>
std::map<std::string, size_t> get_attribute_size_map<Subgraph>(const Subgraph* object) {
  return attribute_sizes(object);
}

}  // namespace tarq::v2

// ---- the graph IR's doors to the file format ----

namespace tarq {

std::unique_ptr<Graph> Graph::deserialize(const std::string& file_name) { return v2::Serialize().read(file_name); }

std::unique_ptr<Graph> Graph::deserialize_from_string(const std::string& data) {
  return v2::Serialize().read_from_string(data);
}

std::unique_ptr<Graph> Graph::deserialize_from_memory(const void* data, size_t size) {
  return v2::Serialize().read_from_memory(data, size);
}

std::map<std::string, size_t> Graph::compute_graph_attribute_size() const {
  const auto* imp = dynamic_cast<const GraphImp*>(this);
  return imp ? imp->compute_graph_attribute_size() : std::map<std::string, size_t>();
}

std::int64_t Graph::compute_model_size() const {
  const auto* imp = dynamic_cast<const GraphImp*>(this);
  return imp ? imp->compute_model_size() : 0;
}

std::map<std::string, size_t> GraphImp::compute_graph_attribute_size() const {
  return v2::get_attribute_size_map<Graph>(this);
}

std::int64_t GraphImp::compute_model_size() const { return v2::Serialize().compute_model_size(this); }

void GraphImp::serialize(const std::string& file_name) const { v2::Serialize().write(this, file_name); }

void GraphImp::serialize_to_string(std::string* data) const { v2::Serialize().write_to_string(this, data); }

void GraphImp::serialize_to_memory(void* data, size_t size) const {
  v2::Serialize().write_to_memory(this, data, size);
}

std::map<std::string, size_t> OpImp::compute_op_attribute_size() const { return v2::get_attribute_size_map<Op>(this); }

std::map<std::string, size_t> SubgraphImp::compute_subgraph_attribute_size() const {
  return v2::get_attribute_size_map<Subgraph>(this);
}

}  // namespace tarq

std::unique_ptr<tarq::Graph> tarq_deserialize_cif(const std::string& file_name) {
  return tarq::Graph::deserialize(file_name);
}
