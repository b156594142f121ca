#pragma once

// Graph conversions on borrowed const objects, behind the convert_t pairs and the entry
// points of the serializer.

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string_view>
#include <vector>

#include "tarq/serial/convert.h"

namespace tarq::v2::internal {

// Who holds an attribute, for the fatal messages of a read: printed as
// ` of the <kind> "<name>" in the graph "<graph>"`, each part only when it is set.
struct AttrOwner {
  const char* kind = nullptr;
  const std::string* name = nullptr;
  const std::string* graph = nullptr;
};
std::ostream& operator<<(std::ostream& out, const AttrOwner& owner);

// One attribute value, and a whole map of them; a value without a readable case stops
// with a message naming the attribute and its owner.
std::any value_from_message(const serial_v2::AttrValue& msg, const std::string& key, const AttrOwner& owner);
bool value_readable(const serial_v2::AttrValue& msg);
std::unique_ptr<Attrs> attrs_from_message(const AttrValueMap& map, const AttrOwner& owner);

// The value of a message whose case an attribute type has; false for one without.
bool read_value(const serial_v2::AttrValue& msg, std::any* out);

// The values of the list and bytes kinds from their elements, one way for a message and
// for the decoder that reads them straight from the bytes.
template <typename E>
std::vector<E> list_of(const E* begin, const E* end) {
  return std::vector<E>(begin, end);
}
inline std::vector<char> bytes_of(const char* begin, size_t size) { return std::vector<char>(begin, begin + size); }

// ---- light views of an op node, made from a message or straight from file bytes ----

// One attribute already converted from the bytes; the value is moved out when the
// attributes are built.
struct AttrEntry {
  std::string_view key;
  std::any value;
};

// The attributes of an op or tensor: a message map, or converted entries.
struct AttrsView {
  const AttrValueMap* map = nullptr;
  AttrEntry* entries = nullptr;
  size_t count = 0;

  bool empty() const { return map ? map->empty() : count == 0; }
  // A new attribute object; a message value without a readable case is fatal.
  std::unique_ptr<Attrs> take(const AttrOwner& owner) const;
};

// One input argument: the names of its ops from a message or as views into the bytes.
struct ArgView {
  std::string_view name;
  const RepeatedOf<std::string>* message_ops = nullptr;
  const std::string_view* ops = nullptr;
  size_t count = 0;

  size_t size() const { return message_ops ? static_cast<size_t>(message_ops->size()) : count; }
  std::string_view op(size_t i) const { return message_ops ? std::string_view(message_ops->Get(static_cast<int>(i))) : ops[i]; }
};

struct TensorView {
  std::string_view name;
  const std::uint32_t* dims = nullptr;
  size_t dim_count = 0;
  std::int32_t data_type = 0;
  std::int32_t bit_width = 0;
  AttrsView attrs;
};

struct OpNodeView {
  std::string_view name;
  std::string_view type;
  AttrsView attrs;
  const ArgView* args = nullptr;
  size_t arg_count = 0;
  TensorView tensor;
};

// The graph of a message's top-level parts (name, subgraph tree, attributes, definitions)
// and of `count` op nodes, the i-th given by `node(i)`. Every check and error text of a
// read lives behind this one entry.
class NodeSource {
 public:
  virtual ~NodeSource() = default;
  virtual size_t count() const = 0;
  virtual OpNodeView node(size_t i) = 0;
  // The name of the i-th node, ahead of its turn.
  virtual std::string_view name(size_t i) const = 0;
};
std::unique_ptr<Graph> graph_from_nodes(const serial_v2::Graph& msg, NodeSource& nodes);

serial_v2::Graph graph_to_message(const Graph* graph);
std::unique_ptr<Graph> graph_from_message(const serial_v2::Graph& msg);

AttrValueMap attrs_to_message(const Attrs* attrs);

// The bytes of a message with map entries in key order (protobuf's deterministic form), so
// that the same graph always gives the same bytes. False where SerializeToString and
// SerializeToArray fail: a message above protobuf's limit, or an array that is too small
// (then nothing is written).
bool write_deterministic(const google::protobuf::MessageLite& msg, std::string* out);
bool write_deterministic(const google::protobuf::MessageLite& msg, void* data, int capacity);

}  // namespace tarq::v2::internal
