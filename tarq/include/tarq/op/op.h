#pragma once

#include <any>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tarq/attrs/attrs.h"
#include "tarq/export.h"
#include "tarq/op/op_def.h"
#include "tarq/tensor/tensor.h"

namespace tarq {

class Graph;

// A node of a graph: input ops grouped by argument name, one output tensor and attributes.
// Ops are created and destroyed only by their graph.
class BRELAN_EXPORT Op {
 public:
  virtual const std::string get_name() const = 0;
  virtual const std::string get_type() const = 0;
  virtual int get_input_num(std::string arg) const = 0;
  // Number of edges ending at this op.
  virtual int get_input_num() const = 0;
  virtual std::vector<const Op*> get_input_ops(std::string arg) const = 0;
  virtual std::vector<Op*> get_input_ops(std::string arg) = 0;
  virtual std::map<std::string, std::vector<const Op*>> get_input_ops() const = 0;
  virtual std::map<std::string, std::vector<Op*>> get_input_ops() = 0;
  virtual const Op* get_input_op(std::string arg, int idx) const = 0;
  virtual Op* get_input_op(std::string arg, int idx) = 0;
  virtual Op* set_input_ops(std::string arg, std::vector<Op*> ops) = 0;
  virtual void replace_input_op(Op* op_old, Op* op_new) = 0;
  // Number of edges starting at this op.
  virtual int get_fanout_num() const = 0;
  // Distinct consumers, in the order of their first edge from this op.
  virtual std::vector<const Op*> get_fanout_ops() const = 0;
  virtual std::vector<Op*> get_fanout_ops() = 0;
  virtual std::vector<const Tensor*> get_input_tensors(std::string arg) const = 0;
  virtual std::vector<Tensor*> get_input_tensors(std::string arg) = 0;
  virtual std::vector<const Tensor*> get_input_tensors() const = 0;
  virtual std::vector<Tensor*> get_input_tensors() = 0;
  virtual const Tensor* get_input_tensor(std::string arg, int idx) const = 0;
  virtual Tensor* get_input_tensor(std::string arg, int idx) = 0;
  virtual const Tensor* get_output_tensor() const = 0;
  virtual Tensor* get_output_tensor() = 0;
  virtual void replace_output_tensor(std::unique_ptr<Tensor> tensor) = 0;
  virtual const Graph* get_graph() const = 0;
  virtual Graph* get_graph() = 0;
  virtual bool has_attrs() const = 0;
  virtual std::unique_ptr<Attrs> get_attrs() const = 0;
  virtual Op* set_attrs(std::unique_ptr<Attrs> attrs) = 0;
  virtual bool has_attr(const std::string& key) const = 0;
  virtual const std::any get_attr(const std::string& key) const = 0;
  virtual Op* set_attr(const std::string& key, const std::any& value) = 0;
  // Refuses keys that the op's definition names.
  virtual bool del_attr(const std::string& key) = 0;
  virtual Op* rename(const std::string& name) = 0;
  virtual void shape_infer() = 0;
  virtual const OpDef* get_opdef() const = 0;
  virtual const std::string to_string(const std::string& delimiter = ",", const std::string& left_bracket = "{",
                                      const std::string& right_bracket = "}") const = 0;
  virtual ~Op() = default;
  // Encoded size of each attribute in the graph file.
  virtual std::map<std::string, size_t> compute_op_attribute_size() const = 0;

  template <typename T>
  const T get_attr(const std::string& key) const {
    return std::any_cast<T>(get_attr(key));
  }
};

// Code that keeps state per op, such as the CPU runner's kernel cache, learns here when an
// op goes away, so that a later op at the same address never meets that state. Observers
// are added once each, from any thread at any time (as a rule at load, before any op
// exists), and never removed. Every op whose destruction starts after an observer's
// add_op_destroyed_observer returned calls it, after the observers added before it, at the
// start of its destruction while the op is still whole. They run on the thread that
// destroys the op, with no lock of the graph IR held: ops destroyed on several threads call
// them at the same time.
using OpDestroyedObserver = void (*)(const Op*);
BRELAN_EXPORT void add_op_destroyed_observer(OpDestroyedObserver observer);

namespace internal {

// All input lists in ascending argument order, each in its order, repeats kept.
template <typename T>
std::vector<T*> vec_input_ops(const std::map<std::string, std::vector<T*>>& input_ops) {
  std::vector<T*> all;
  for (const auto& entry : input_ops) all.insert(all.end(), entry.second.begin(), entry.second.end());
  return all;
}

}  // namespace internal

}  // namespace tarq
