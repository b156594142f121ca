#pragma once

// Graph conversions on borrowed const objects, behind the convert_t pairs and the entry
// points of the serializer.

#include <ostream>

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

serial_v2::Graph graph_to_message(const Graph* graph);
std::unique_ptr<Graph> graph_from_message(const serial_v2::Graph& msg);

AttrValueMap attrs_to_message(const Attrs* attrs);

}  // namespace tarq::v2::internal
