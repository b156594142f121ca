#pragma once

// Reading a graph file straight from its bytes, without building the serial_v2.Graph
// message of its op nodes. Only files whose every op node has the plain form the writer
// produces are read this way; for anything else (an unknown field, an unexpected wire
// type, a field given twice, malformed bytes, a value protobuf would refuse or treat in
// a way of its own) the decoder gives up before building anything, and the caller reads
// the same bytes through protobuf's parser, which then decides.

#include <cstddef>
#include <memory>

#include "tarq/export.h"
#include "tarq/graph/graph.h"

namespace tarq::v2::internal {

// The graph of the bytes, or null where the caller must read them through protobuf; then
// `*malformed` tells that protobuf is known to refuse them (and has logged what it logs).
// Errors found while building the graph are fatal, with the texts of the message path.
std::unique_ptr<Graph> graph_from_bytes(const void* data, size_t size, bool* malformed);

// For tests: off makes every read go through protobuf's parser. On by default.
BRELAN_EXPORT void set_direct_decoding_for_testing(bool on);
// For tests: how many reads of this process the decoder has built.
BRELAN_EXPORT size_t direct_reads_for_testing();
bool direct_decoding_enabled();

}  // namespace tarq::v2::internal
