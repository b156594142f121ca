#pragma once

#include <array>
#include <cstdint>
#include <unordered_set>
#include <utility>

#include "tarq/graph/graph.h"
#include "tarq/graph/name_index.h"
#include "tarq/op/op_imp.h"
#include "tarq/tensor/tensor_imp.h"
#include "tarq/util/large_array_allocator.h"

namespace tarq {

class SubgraphImp;

class GraphImp : public Graph {
 public:
  explicit GraphImp(std::string name);
  ~GraphImp() override;

  const std::string get_name() const override { return name_; }
  const std::string& name_view_() const { return name_; }
  Op* add_op(const std::string& name, const std::string& type, std::unique_ptr<Attrs> attrs,
             const InputOps& input_ops, const DataType& output_data_type, Subgraph* subgraph) override;
  Op* add_op(const std::string& name, const std::string& type, std::unique_ptr<Attrs> attrs,
             const InputOps& input_ops, Subgraph* subgraph) override;
  std::unique_ptr<Op> remove_op(Op* op) override;
  std::pair<std::vector<std::unique_ptr<Op>>, std::vector<Op*>> replace_ops(std::map<std::string, Op*> ops,
                                                                            ReplaceFunction replace) override;

  const Op* get_op(const std::string& name) const override;
  Op* get_op(const std::string& name) override;
  const Tensor* get_tensor(const std::string& name) const override;
  Tensor* get_tensor(const std::string& name) override;
  int get_op_num() const override { return static_cast<int>(live_); }
  std::set<const Op*> get_ops() const override;
  std::set<Op*> get_ops() override;
  std::set<const Tensor*> get_tensors() const override;
  std::set<Tensor*> get_tensors() override;
  std::set<const Op*> get_head_ops() const override;
  std::set<Op*> get_head_ops() override;
  std::set<const Op*> get_tail_ops() const override;
  std::set<Op*> get_tail_ops() override;
  const Op* get_tensor_producer(const Tensor* tensor) const override;
  Op* get_tensor_producer(const Tensor* tensor) override;

  std::vector<const Op*> topological_sort() const override;
  std::vector<Op*> topological_sort() override;
  void infer_shape() override;
  std::vector<std::map<OpTemplate*, Op*>> isomorphism(GraphTemplate* graph_template) override;
  void save_to_dot(const std::string& file_name) const override;
  void visualize(const std::string& file_name, const std::string& format) const override;
  void serialize(const std::string& file_name) const override;
  void serialize_to_string(std::string* data) const override;

  Subgraph* get_root_subgraph() override;
  const Subgraph* get_root_subgraph() const override;
  const Subgraph* get_leaf_subgraph(const Op* op) const override;
  Subgraph* get_leaf_subgraph(const Op* op) override;
  const Subgraph* get_subgraph(const std::string& name) const override;
  Subgraph* get_subgraph(const std::string& name) override;

  bool has_attrs() const override { return attrs_ != nullptr; }
  std::unique_ptr<Attrs> get_attrs() const override;
  Graph* set_attrs(std::unique_ptr<Attrs> attrs) override;
  bool has_attr(const std::string& key) const override;
  const std::any get_attr(const std::string& key) const override;
  Graph* set_attr(const std::string& key, const std::any& value) override;

  const std::string to_string(const std::string& delimiter, const std::string& left_bracket,
                              const std::string& right_bracket) const override;
  void serialize_to_memory(void* data, size_t size) const override;

  std::map<std::string, size_t> compute_graph_attribute_size() const;
  std::int64_t compute_model_size() const;

  using Graph::get_attr;
  using Graph::set_attr;

  // The op of add_op with its definition already looked up and its input lists handed
  // over, for the graph file reader.
  Op* add_op_(const std::string& name, const std::string& type, const OpDef* def, std::unique_ptr<Attrs> attrs,
              InputOps&& input_ops);
  // The definition an op named `op_name` of `type` is created with (the fallback one, with
  // its warning, for a type nobody registered). Recent types are remembered per graph:
  // definitions never move.
  const OpDef* def_for_new_op_(const std::string& op_name, const std::string& type);
  // Room for `ops` more ops: in the name index, the slots, the edges and the root's list.
  void reserve_(size_t ops);
  // Asks for the place of a name that an op is about to take.
  void prefetch_name_(const std::string& name) const { names_.prefetch(name); }
  // The attribute map itself, or null.
  const Attrs* attrs_view_() const { return attrs_.get(); }

  // Index maintenance for ops and tensors.
  void register_tensor(Tensor* tensor);
  void unregister_tensor(Tensor* tensor);
  // unregister_tensor(old), then register_tensor(replacement) for the output of `op`, in
  // one look-up when both bear the same name and none while the op is being created under
  // that name.
  void replace_registered_tensor_(const OpImp* op, Tensor* old_tensor, Tensor* replacement);
  void update_op_name(const std::string& old_name, const std::string& new_name, Op* op);
  void update_tensor_name(const std::string& old_name, const std::string& new_name, Tensor* tensor);

  // Edges, for the ops. An edge u -> v means that the op at v takes the op at u as an
  // input; parallel edges are allowed and each vertex keeps its out-edges in the order
  // they were made.
  bool holds_(const OpImp* op) const { return op->graph_imp_() == this && op->in_graph_; }
  void add_edge_(const OpImp* from, const OpImp* to);
  // Removes the first edge input -> consumer in the out-edge list of `input`; nothing for
  // an input that was removed from the graph (it may be gone).
  void remove_input_edge_(const Op* input, const OpImp* consumer);
  int out_degree_(const OpImp* op) const;
  // Distinct targets of the op's out-edges, in the order of their first edge.
  std::vector<const Op*> fanout_(const OpImp* op) const;

  // Every op of the graph in vertex-list order (the order of addition).
  template <typename F>
  void for_each_op_(F&& f) const {
    for (const Vertex& v : vertices_) {
      if (v.op) f(v.op.get());
    }
  }
  // Reversed depth-first finishing order over the ops for which `member` holds (all of
  // them when it is empty), restarting at every unvisited member in vertex-list order and
  // following out-edges to members only, in their order. A cycle throws boost::not_a_dag.
  std::vector<const Op*> topological_order_(const std::vector<const Op*>* members) const;
  // The order a graph file lists the ops in: a topological order that takes next, among
  // the ops whose inputs are all placed, the one added first. A graph read from a file
  // adds its ops in the file's order, so the next write lists them the same way. A cycle
  // throws boost::not_a_dag.
  std::vector<const Op*> file_order_() const;

 private:
  static constexpr std::uint32_t kNone = UINT32_MAX;
  struct Vertex {
    std::unique_ptr<OpImp> op;  // null once the op was removed
    std::uint32_t first_out = kNone;
    std::uint32_t last_out = kNone;
    std::uint32_t out_degree = 0;
  };
  struct Edge {
    std::uint32_t target;
    std::uint32_t next;
  };
  using NameEntry = NameIndex::Entry;

  SubgraphImp* root_imp_() const;
  Op* add_op_at_(const std::string& name, const std::string& type, const OpDef* def, std::unique_ptr<Attrs> attrs,
                 const InputOps& input_ops, const DataType& output_data_type, SubgraphImp* target);
  void remove_one_edge_(const OpImp* from, const OpImp* to);
  void release_edges_of_(Vertex& vertex);
  // Drops the slots of removed ops once they outnumber the live ones.
  void compact_if_sparse_();
  // Undoes a replacement whose function failed: removes the ops it added (newest first)
  // and gives the old ops back their names and marks.
  void rollback_replacement_(const std::map<std::string, Op*>& ops, size_t slots_before);

  std::string name_;
  // The room of the ops; declared before them, though each block lasts as long as an op
  // in it does.
  OpArena ops_;
  // One slot per op added, in the order of addition.
  std::vector<Vertex, LargeArrayAllocator<Vertex>> vertices_;
  std::vector<Edge, LargeArrayAllocator<Edge>> edges_;
  std::uint32_t free_edges_ = kNone;
  size_t live_ = 0;
  int replacing_ = 0;  // slots stay where they are while a replacement runs
  std::unique_ptr<Subgraph> root_subgraph_;
  std::unique_ptr<Attrs> attrs_;
  NameIndex names_;
  // Ops removed from this graph, by address only: their owners may have destroyed them,
  // while ops that took them as inputs still list them.
  std::unordered_set<const Op*> removed_;
  // The op add_op is creating and its entry in the index.
  const OpImp* building_op_ = nullptr;
  NameEntry* building_entry_ = nullptr;
  std::array<std::pair<std::string, const OpDef*>, 4> recent_defs_;
  size_t next_recent_def_ = 0;
};

}  // namespace tarq
