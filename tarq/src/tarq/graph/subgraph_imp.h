#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "tarq/graph/subgraph.h"
#include "tarq/util/large_array_allocator.h"

namespace tarq {

class GraphImp;
class SubgraphImp;

// Orders owned children by the address of the child object and finds them by raw pointer.
struct ChildAddressOrder {
  using is_transparent = void;
  static const SubgraphImp* ptr(const std::unique_ptr<SubgraphImp>& p) { return p.get(); }
  static const SubgraphImp* ptr(const SubgraphImp* p) { return p; }
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const {
    return std::less<const SubgraphImp*>()(ptr(a), ptr(b));
  }
};

class SubgraphImp : public Subgraph {
 public:
  SubgraphImp(GraphImp* graph, SubgraphImp* parent, std::set<Op*> ops);
  ~SubgraphImp() override;

  const std::string get_name() const override { return name_; }
  Subgraph* set_name(const std::string& name) override;
  int get_op_num() const override { return static_cast<int>(op_set_().size()); }
  std::set<const Op*> get_ops() const override;
  std::set<Op*> get_ops() override { return op_set_(); }
  const Op* get_tensor_producer(const Tensor* tensor) const override;
  Op* get_tensor_producer(const Tensor* tensor) override;

  std::set<const Op*> get_input_ops() const override;
  std::set<Op*> get_input_ops() override;
  std::set<const Op*> get_output_ops() const override;
  std::set<Op*> get_output_ops() override;
  std::set<const Tensor*> get_input_tensors() const override;
  std::set<Tensor*> get_input_tensors() override;
  std::vector<const Tensor*> get_sorted_input_tensors(
      const std::function<bool(Tensor*, Tensor*)>& compare) const override;
  std::vector<Tensor*> get_sorted_input_tensors(const std::function<bool(Tensor*, Tensor*)>& compare) override;
  std::set<const Tensor*> get_output_tensors() const override;
  std::set<Tensor*> get_output_tensors() override;
  std::vector<const Tensor*> get_sorted_output_tensors(
      const std::function<bool(Tensor*, Tensor*)>& compare) const override;
  std::vector<Tensor*> get_sorted_output_tensors(const std::function<bool(Tensor*, Tensor*)>& compare) override;

  bool has_op(const Op* op) const override;
  bool has_op(const std::string& op_name) const override;
  const Subgraph* find_op(const std::string& op_name) const override;
  Subgraph* find_op(const std::string& op_name) override;
  const Subgraph* find_op(const Op* op) const override;
  Subgraph* find_op(const Op* op) override;

  bool is_root() const override { return parent_ == nullptr; }
  bool is_leaf() const override { return children_.empty(); }
  const Subgraph* get_root() const override;
  Subgraph* get_root() override;
  int get_depth() const override;
  const Subgraph* get_parent() const override { return parent_; }
  Subgraph* get_parent() override { return parent_; }

  int get_children_num() const override { return static_cast<int>(children_.size()); }
  std::set<const Subgraph*> get_children() const override;
  std::set<Subgraph*> get_children() override;
  void create_children() override;
  bool is_child(Subgraph* subgraph) const override;
  Subgraph* merge_children(std::set<Subgraph*> subgraphs) override;

  const Graph* get_graph() const override;
  Graph* get_graph() override;
  const Subgraph* get_subgraph(const std::string& name) const override;
  Subgraph* get_subgraph(const std::string& name) override;

  bool has_attrs() const override { return attrs_ != nullptr; }
  std::unique_ptr<Attrs> get_attrs() const override;
  Subgraph* set_attrs(std::unique_ptr<Attrs> attrs) override;
  bool has_attr(const std::string& key) const override;
  const std::any get_attr(const std::string& key) const override;
  Subgraph* set_attr(const std::string& key, const std::any& value) override;

  std::vector<const Op*> topological_sort() const override;
  std::vector<Op*> topological_sort() override;
  std::vector<const Subgraph*> children_topological_sort() const override;
  std::vector<Subgraph*> children_topological_sort() override;
  std::vector<std::map<OpTemplate*, Op*>> isomorphism(GraphTemplate* graph_template) override;
  void save_to_dot(const std::string& file_name) const override;

  const std::string to_string(const std::string& delimiter, const std::string& left_bracket,
                              const std::string& right_bracket) const override;
  std::map<std::string, size_t> compute_subgraph_attribute_size() const override;

  using Subgraph::get_attr;
  using Subgraph::set_attr;

  unsigned get_id_() const { return id_; }
  void update_id_();
  unsigned update_id_helper_(unsigned next);
  std::set<Op*> filter_op_by_name_(const std::string& name) const;
  int count_op_(const std::set<std::string>& types) const;
  // Adds the op here (in a new child when this subgraph has children) and to every ancestor.
  void add_op(Op* op);
  // Root only: takes the op out of the tree; a child left without ops is destroyed.
  void remove_op(Op* op);
  // Root only: room for `ops` more ops added before the ops are next read.
  void reserve_pending_(size_t ops) { pending_.reserve(pending_.size() + ops); }

  // For the graph file reader, which numbers the tree once when it is complete:
  // create_children, and merge_children of leaves known to be children of this subgraph,
  // without renumbering.
  void create_children_unnumbered_();
  SubgraphImp* merge_leaves_unnumbered_(const std::set<SubgraphImp*>& leaves);
  const std::set<Op*>& ops_view_() const { return op_set_(); }
  const std::string& name_view_() const { return name_; }
  const Attrs* attrs_view_() const { return attrs_.get(); }
  template <typename F>
  void for_each_child_(F&& f) const {
    for (const auto& child : children_) f(child.get());
  }

 private:
  void add_op_helper_(Op* op);
  void remove_op_helper_(Op* op);
  // The first direct child, in address order, whose op set holds `op`.
  SubgraphImp* child_holding_(const Op* op) const;

  std::string name_;
  unsigned id_ = 0;
  GraphImp* graph_;
  SubgraphImp* parent_;
  std::set<std::unique_ptr<SubgraphImp>, ChildAddressOrder> children_;
  // The ops of this subgraph, ordered by address. The root collects the ops added to it
  // and sorts them in on the next read.
  const std::set<Op*>& op_set_() const;
  std::set<Op*>& op_set_mut_();
  mutable std::set<Op*> ops_store_;
  mutable std::vector<Op*, LargeArrayAllocator<Op*>> pending_;
  mutable std::atomic<bool> pending_dirty_{false};
  mutable std::mutex pending_mutex_;
  std::unique_ptr<Attrs> attrs_;
};

}  // namespace tarq
