#pragma once

// The bytes of a graph's serial_v2.Graph message, made straight from the graph without
// building the message: the same fields in the same order as protobuf writes the message
// that graph_to_message builds, map entries in key order as protobuf's deterministic
// serialization writes them: the bytes depend on the graph alone, never on the order its
// attributes were set in.

#include <any>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tarq/graph/graph.h"

namespace tarq {
class GraphImp;
class SubgraphImp;
}  // namespace tarq

namespace tarq::v2::internal {

class GraphBytes {
 public:
  explicit GraphBytes(const GraphImp* graph);
  ~GraphBytes();
  GraphBytes(const GraphBytes&) = delete;
  GraphBytes& operator=(const GraphBytes&) = delete;

  // Each call stops where graph_to_message would: at an attribute value of a type that has
  // no encoding, anywhere in the graph or in a registered definition.
  // The encoded size.
  size_t size();
  // Appends the bytes to `out`, unless they would pass `limit` bytes: then false, and `out`
  // holds a part of them. Strings that are not valid UTF-8 are written and logged as
  // protobuf logs them.
  bool append_to(std::string* out, size_t limit);
  // Writes the bytes to `out`, which has room for size() of them.
  void write(char* out);

 private:
  friend class Sizer;
  friend class Writer;

  // The message is made of pieces, the top-level fields of the Graph message: each is
  // measured and then written at once, while its parts are still in the cache.
  size_t piece_count() const;
  template <class P>
  void piece(P& p, size_t index);
  size_t measure(size_t index);
  void prefetch_ahead_(size_t index) const;
  void write_piece(size_t index, char* out, size_t size);
  // Starts a walk over all pieces.
  void start_();
  // The entries of the root's op list, once every op was written and all their names are
  // valid UTF-8; otherwise null.
  const std::string* root_names_ready_() const {
    return root_names_clean_ && root_names_count_ == order_.size() ? &root_names_ : nullptr;
  }

  const GraphImp* graph_;
  std::vector<const Op*> order_;
  // Lengths of the nested messages of the piece in the order they start, and the orders
  // of the subgraph tree, found while measuring and used again while writing.
  std::vector<size_t> lengths_;
  std::vector<std::vector<const Op*>> leaf_orders_;
  std::vector<std::vector<const Subgraph*>> child_orders_;
  // The piece's attribute maps in key order: the count of each map, and their entries.
  std::vector<size_t> attr_counts_;
  std::vector<std::pair<const std::string*, const std::any*>> attr_entries_;
  std::deque<std::string> attr_names_;
  std::shared_ptr<const std::string> op_defs_;
  std::string root_names_;
  size_t root_names_count_ = 0;
  bool root_names_clean_ = true;
};

}  // namespace tarq::v2::internal
