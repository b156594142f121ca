#pragma once

#include <any>
#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <functional>
#include <map>

#include "tarq/attrs/attrs.h"
#include "tarq/export.h"
#include "tarq/op/op.h"

namespace tarq {

class Graph;
class GraphTemplate;
class OpTemplate;

// A node of the tree of subgraphs over a graph. The root holds every op; the children of
// a subgraph partition its ops. Sets of pointers are ordered by address.
class BRELAN_EXPORT Subgraph {
 public:
  virtual const std::string get_name() const = 0;
  virtual Subgraph* set_name(const std::string& name) = 0;
  virtual int get_op_num() const = 0;
  virtual std::set<const Op*> get_ops() const = 0;
  virtual std::set<Op*> get_ops() = 0;
  virtual const Op* get_tensor_producer(const Tensor* tensor) const = 0;
  virtual Op* get_tensor_producer(const Tensor* tensor) = 0;

  // Ops with an input op outside this subgraph / with no fanout or a fanout op outside it.
  virtual std::set<const Op*> get_input_ops() const = 0;
  virtual std::set<Op*> get_input_ops() = 0;
  virtual std::set<const Op*> get_output_ops() const = 0;
  virtual std::set<Op*> get_output_ops() = 0;
  // Outputs of the outside input ops / of the output ops.
  virtual std::set<const Tensor*> get_input_tensors() const = 0;
  virtual std::set<Tensor*> get_input_tensors() = 0;
  virtual std::vector<const Tensor*> get_sorted_input_tensors(
      const std::function<bool(Tensor*, Tensor*)>& compare) const = 0;
  virtual std::vector<Tensor*> get_sorted_input_tensors(const std::function<bool(Tensor*, Tensor*)>& compare) = 0;
  virtual std::set<const Tensor*> get_output_tensors() const = 0;
  virtual std::set<Tensor*> get_output_tensors() = 0;
  virtual std::vector<const Tensor*> get_sorted_output_tensors(
      const std::function<bool(Tensor*, Tensor*)>& compare) const = 0;
  virtual std::vector<Tensor*> get_sorted_output_tensors(const std::function<bool(Tensor*, Tensor*)>& compare) = 0;

  virtual bool has_op(const Op* op) const = 0;
  // Fatal when more than one op bears the name.
  virtual bool has_op(const std::string& op_name) const = 0;
  // Const: the direct child that holds the op. Non-const: the leaf that holds it.
  virtual const Subgraph* find_op(const std::string& op_name) const = 0;
  virtual Subgraph* find_op(const std::string& op_name) = 0;
  virtual const Subgraph* find_op(const Op* op) const = 0;
  virtual Subgraph* find_op(const Op* op) = 0;

  virtual bool is_root() const = 0;
  virtual bool is_leaf() const = 0;
  virtual const Subgraph* get_root() const = 0;
  virtual Subgraph* get_root() = 0;
  virtual int get_depth() const = 0;
  virtual const Subgraph* get_parent() const = 0;
  virtual Subgraph* get_parent() = 0;

  virtual int get_children_num() const = 0;
  virtual std::set<const Subgraph*> get_children() const = 0;
  virtual std::set<Subgraph*> get_children() = 0;
  // One leaf child per op; this subgraph must be a leaf.
  virtual void create_children() = 0;
  virtual bool is_child(Subgraph* subgraph) const = 0;
  // Replaces the given leaf children by one child holding all their ops.
  virtual Subgraph* merge_children(std::set<Subgraph*> subgraphs) = 0;

  virtual const Graph* get_graph() const = 0;
  virtual Graph* get_graph() = 0;
  // First descendant (depth first, children in address order) of that name.
  virtual const Subgraph* get_subgraph(const std::string& name) const = 0;
  virtual Subgraph* get_subgraph(const std::string& name) = 0;

  virtual bool has_attrs() const = 0;
  virtual std::unique_ptr<Attrs> get_attrs() const = 0;
  virtual Subgraph* set_attrs(std::unique_ptr<Attrs> attrs) = 0;
  virtual bool has_attr(const std::string& key) const = 0;
  virtual const std::any get_attr(const std::string& key) const = 0;
  virtual Subgraph* set_attr(const std::string& key, const std::any& value) = 0;

  // This subgraph's ops after their producers inside it.
  virtual std::vector<const Op*> topological_sort() const = 0;
  virtual std::vector<Op*> topological_sort() = 0;
  // The children in dependency order; fatal when they depend on each other in a cycle.
  virtual std::vector<const Subgraph*> children_topological_sort() const = 0;
  virtual std::vector<Subgraph*> children_topological_sort() = 0;
  // Every match of the template among this subgraph's ops, in search order.
  virtual std::vector<std::map<OpTemplate*, Op*>> isomorphism(GraphTemplate* graph_template) = 0;
  // Graphviz drawing of this subgraph with its subtree as clusters; fatal when the file
  // cannot be written.
  virtual void save_to_dot(const std::string& file_name) const = 0;

  virtual const std::string to_string(const std::string& delimiter = ",", const std::string& left_bracket = "{",
                                      const std::string& right_bracket = "}") const = 0;
  virtual ~Subgraph() = default;
  // Encoded size of each attribute in the graph file.
  virtual std::map<std::string, size_t> compute_subgraph_attribute_size() const = 0;

  template <typename T>
  const T get_attr(const std::string& key) const {
    return std::any_cast<T>(get_attr(key));
  }
  template <typename T>
  Subgraph* set_attr(const std::string& key, const T& value) {
    return set_attr(key, std::any(value));
  }
};

}  // namespace tarq
