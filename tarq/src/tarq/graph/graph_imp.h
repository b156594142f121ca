#pragma once

#include <boost/graph/adjacency_list.hpp>
#include <unordered_map>
#include <unordered_set>

#include "tarq/graph/graph.h"
#include "tarq/op/op_imp.h"

namespace tarq {

class SubgraphImp;

struct OpVertex {
  std::size_t index = 0;
  std::unique_ptr<OpImp> op;
  OpImp* operator->() const { return op.get(); }
};

// An edge u -> v: the op at v takes the op at u as an input. Parallel edges are allowed.
using OpAdjacencyList =
    boost::adjacency_list<boost::listS, boost::listS, boost::bidirectionalS, OpVertex, boost::no_property,
                          boost::property<boost::graph_name_t, std::string>, boost::listS>;
using OpVertexDescriptor = OpAdjacencyList::vertex_descriptor;

class GraphImp : public Graph {
 public:
  explicit GraphImp(std::string name);
  ~GraphImp() override;

  const std::string get_name() const override;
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
  int get_op_num() const override { return static_cast<int>(boost::num_vertices(*graph_)); }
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

  // Index maintenance for ops and tensors.
  void register_tensor(Tensor* tensor);
  void unregister_tensor(Tensor* tensor);
  void update_op_name(const std::string& old_name, const std::string& new_name, Op* op);
  void update_tensor_name(const std::string& old_name, const std::string& new_name, Tensor* tensor);

  // Edges and vertices, for the ops.
  bool has_vertex_(void* vd) const { return vertices_.count(vd) > 0; }
  void add_edge_(void* from, void* to);
  // Removes the first edge from -> to in the out-edge list of `from`.
  void remove_one_edge_(void* from, void* to);
  const OpAdjacencyList& adjacency_list_() const { return *graph_; }
  // Makes vertex indexes 0..n-1 in vertex-list order, if a change left them stale.
  void update_vertex_index() const;

 private:
  std::unique_ptr<OpAdjacencyList> graph_;
  std::unique_ptr<Subgraph> root_subgraph_;
  std::unique_ptr<Attrs> attrs_;
  std::unordered_map<std::string, OpVertexDescriptor> name_to_vertex_;
  std::unordered_map<std::string, Tensor*> name_to_tensor_;
  // Live vertices, for constant-time membership tests.
  std::unordered_set<void*> vertices_;
  // Adding at the end keeps the indexes dense; only removals make them stale.
  mutable bool vertex_index_stale_ = false;

  SubgraphImp* root_imp_() const;
  // Undoes a replacement whose function failed: removes the ops it added (newest first)
  // and gives the old ops back their names and marks.
  void rollback_replacement_(const std::map<std::string, Op*>& ops, bool was_empty,
                             OpAdjacencyList::vertex_iterator last_before);
};

}  // namespace tarq
