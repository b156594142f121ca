#pragma once

// Graph conversions on borrowed const objects, behind the convert_t pairs and the entry
// points of the serializer.

#include "tarq/serial/convert.h"

namespace tarq::v2::internal {

serial_v2::Graph graph_to_message(const Graph* graph);
std::unique_ptr<Graph> graph_from_message(const serial_v2::Graph& msg);

AttrValueMap attrs_to_message(const Attrs* attrs);

}  // namespace tarq::v2::internal
