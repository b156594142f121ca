#pragma once

#include <any>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tarq/attrs/attrs.h"
#include "tarq/export.h"
#include "tarq/graph/cast.h"
#include "tarq/graph/graph_template.h"
#include "tarq/graph/subgraph.h"
#include "tarq/op/op.h"
#include "tarq/tensor/tensor.h"
#include "tarq/util/data_type.h"

namespace tarq {

// A graph of ops. It owns its ops (and through them their output tensors), indexes ops
// and tensors by name and keeps the root of the subgraph tree.
class BRELAN_EXPORT Graph {
 public:
  using InputOps = std::map<std::string, std::vector<Op*>>;
  using ReplaceFunction = std::function<std::map<Op*, Op*>(Graph*, std::map<std::string, Op*>)>;

  virtual const std::string get_name() const = 0;
  virtual Op* add_op(const std::string& name, const std::string& type, std::unique_ptr<Attrs> attrs,
                     const InputOps& input_ops, const DataType& output_data_type, Subgraph* subgraph = nullptr) = 0;
  virtual Op* add_op(const std::string& name, const std::string& type, std::unique_ptr<Attrs> attrs,
                     const InputOps& input_ops, Subgraph* subgraph = nullptr) = 0;
  virtual std::unique_ptr<Op> remove_op(Op* op) = 0;
  // Marks `ops` as being removed, lets `replace` add their replacements, moves every
  // consumer over and removes the old ops: (removed ops, replacing ops).
  virtual std::pair<std::vector<std::unique_ptr<Op>>, std::vector<Op*>> replace_ops(std::map<std::string, Op*> ops,
                                                                                    ReplaceFunction replace) = 0;

  virtual const Op* get_op(const std::string& name) const = 0;
  virtual Op* get_op(const std::string& name) = 0;
  virtual const Tensor* get_tensor(const std::string& name) const = 0;
  virtual Tensor* get_tensor(const std::string& name) = 0;
  virtual int get_op_num() const = 0;
  virtual std::set<const Op*> get_ops() const = 0;
  virtual std::set<Op*> get_ops() = 0;
  virtual std::set<const Tensor*> get_tensors() const = 0;
  virtual std::set<Tensor*> get_tensors() = 0;
  virtual std::set<const Op*> get_head_ops() const = 0;
  virtual std::set<Op*> get_head_ops() = 0;
  virtual std::set<const Op*> get_tail_ops() const = 0;
  virtual std::set<Op*> get_tail_ops() = 0;
  virtual const Op* get_tensor_producer(const Tensor* tensor) const = 0;
  virtual Op* get_tensor_producer(const Tensor* tensor) = 0;

  // Every op after its inputs: reversed depth-first finishing order, starting in the
  // order the ops were added.
  virtual std::vector<const Op*> topological_sort() const = 0;
  virtual std::vector<Op*> topological_sort() = 0;
  virtual void infer_shape() = 0;
  virtual std::vector<std::map<OpTemplate*, Op*>> isomorphism(GraphTemplate* graph_template) = 0;
  virtual void save_to_dot(const std::string& file_name) const = 0;
  // Renders the drawing into file_name with the Graphviz dot program (no extension added).
  virtual void visualize(const std::string& file_name, const std::string& format) const = 0;
  // The graph file: one serial_v2.Graph message (tarq/serial/serialize_v2.h).
  virtual void serialize(const std::string& file_name) const = 0;
  virtual void serialize_to_string(std::string* data) const = 0;

  virtual Subgraph* get_root_subgraph() = 0;
  virtual const Subgraph* get_root_subgraph() const = 0;
  virtual const Subgraph* get_leaf_subgraph(const Op* op) const = 0;
  virtual Subgraph* get_leaf_subgraph(const Op* op) = 0;
  virtual const Subgraph* get_subgraph(const std::string& name) const = 0;
  virtual Subgraph* get_subgraph(const std::string& name) = 0;

  virtual bool has_attrs() const = 0;
  virtual std::unique_ptr<Attrs> get_attrs() const = 0;
  virtual Graph* set_attrs(std::unique_ptr<Attrs> attrs) = 0;
  virtual bool has_attr(const std::string& key) const = 0;
  virtual const std::any get_attr(const std::string& key) const = 0;
  virtual Graph* set_attr(const std::string& key, const std::any& value) = 0;

  virtual const std::string to_string(const std::string& delimiter = ",", const std::string& left_bracket = "{",
                                      const std::string& right_bracket = "}") const = 0;
  virtual ~Graph() = default;
  // Fatal when the buffer is smaller than compute_model_size().
  virtual void serialize_to_memory(void* data, size_t size) const = 0;

  // Encoded size of each attribute, and of the whole graph file; for graphs of other
  // implementations an empty map and 0.
  std::map<std::string, size_t> compute_graph_attribute_size() const;
  std::int64_t compute_model_size() const;

  template <typename T>
  const T get_attr(const std::string& key) const {
    return std::any_cast<T>(get_attr(key));
  }
  template <typename T>
  Graph* set_attr(const std::string& key, const T& value) {
    return set_attr(key, std::any(value));
  }

  static std::unique_ptr<Graph> create(std::string name);
  static std::unique_ptr<Graph> deserialize(const std::string& file_name);
  static std::unique_ptr<Graph> deserialize_from_string(const std::string& data);
  static std::unique_ptr<Graph> deserialize_from_memory(const void* data, size_t size);
};

}  // namespace tarq

// Same as tarq::Graph::deserialize, for hosts that look the reader up by name; the caller
// owns the graph.
BRELAN_CXX_RESULTS_BEGIN
BRELAN_C_EXPORT std::unique_ptr<tarq::Graph> tarq_deserialize_cif(const std::string& file_name);
BRELAN_CXX_RESULTS_END
