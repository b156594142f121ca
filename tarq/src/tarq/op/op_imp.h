#pragma once

#include <cstdint>
#include <optional>

#include "tarq/op/input_lists.h"
#include "tarq/op/op.h"
#include "tarq/op/op_arena.h"
#include "tarq/tensor/tensor_imp.h"

namespace tarq {

class GraphImp;

class OpImp : public Op {
 public:
  using InputOps = std::map<std::string, std::vector<Op*>>;

  // Only records the fields; initialize_() runs the checks against the definition once
  // the graph has stored the op in its vertex.
  OpImp(std::uint32_t vertex, const std::string& name, const std::string& type, GraphImp* graph);
  ~OpImp() override;

  // A graph makes its ops in its arena; delete frees either kind of op.
  static void* operator new(std::size_t bytes, OpArena& arena) { return arena.allocate(bytes); }
  static void* operator new(std::size_t bytes) { return OpArena::allocate_alone(bytes); }
  static void operator delete(void* op, OpArena&) noexcept { OpArena::release(op); }
  static void operator delete(void* op) noexcept { OpArena::release(op); }

  // With the definition of the op's type: attribute check, input counts and edges, output
  // tensor, shape function and constraints, in that order.
  void initialize_(const OpDef* def, std::unique_ptr<Attrs> attrs, const InputOps& input_ops,
                   const DataType& data_type);

  const std::string get_name() const override { return name_; }
  const std::string& name_view_() const { return name_; }
  const std::string& type_view_() const { return type_; }
  const std::string get_type() const override { return type_; }
  int get_input_num(std::string arg) const override;
  int get_input_num() const override;
  std::vector<const Op*> get_input_ops(std::string arg) const override;
  std::vector<Op*> get_input_ops(std::string arg) override;
  std::map<std::string, std::vector<const Op*>> get_input_ops() const override;
  std::map<std::string, std::vector<Op*>> get_input_ops() override;
  const Op* get_input_op(std::string arg, int idx) const override;
  Op* get_input_op(std::string arg, int idx) override;
  Op* set_input_ops(std::string arg, std::vector<Op*> ops) override;
  void replace_input_op(Op* op_old, Op* op_new) override;
  int get_fanout_num() const override;
  std::vector<const Op*> get_fanout_ops() const override;
  std::vector<Op*> get_fanout_ops() override;
  std::vector<const Tensor*> get_input_tensors(std::string arg) const override;
  std::vector<Tensor*> get_input_tensors(std::string arg) override;
  std::vector<const Tensor*> get_input_tensors() const override;
  std::vector<Tensor*> get_input_tensors() override;
  const Tensor* get_input_tensor(std::string arg, int idx) const override;
  Tensor* get_input_tensor(std::string arg, int idx) override;
  const Tensor* get_output_tensor() const override { return output_; }
  Tensor* get_output_tensor() override { return output_; }
  void replace_output_tensor(std::unique_ptr<Tensor> tensor) override;
  const Graph* get_graph() const override;
  Graph* get_graph() override;
  // Ops always have attributes; no map stands for none.
  bool has_attrs() const override { return true; }
  std::unique_ptr<Attrs> get_attrs() const override;
  Op* set_attrs(std::unique_ptr<Attrs> attrs) override;
  bool has_attr(const std::string& key) const override;
  const std::any get_attr(const std::string& key) const override;
  Op* set_attr(const std::string& key, const std::any& value) override;
  bool del_attr(const std::string& key) override;
  Op* rename(const std::string& name) override;
  void shape_infer() override;
  const OpDef* get_opdef() const override { return def_; }
  const std::string to_string(const std::string& delimiter, const std::string& left_bracket,
                              const std::string& right_bracket) const override;
  std::map<std::string, size_t> compute_op_attribute_size() const override;

  using Op::get_attr;

  GraphImp* graph_imp_() const { return graph_; }
  // While the op is being created, its first output, which only its shape function has
  // seen: that function may set its shape in place instead of making a new tensor.
  TensorImp* unseen_output_() const;
  // The input lists as the map get_input_ops() gives, without making it.
  InputListsView input_ops_view_() const { return {inputs_, def_ ? &def_->input_args() : nullptr}; }
  // The stored value of get_attr, not copied.
  const std::any& attr_ref_(const std::string& key) const;
  // The attribute map itself, or null for an op without attributes.
  const Attrs* attrs_view_() const { return attrs_.get(); }

  std::uint32_t vertex_;  // the graph's slot for this op
  bool in_graph_ = true;  // false once the graph removed the op
  bool to_be_removed_ = false;

 private:
  // Fills absent OPTIONAL attributes with their defaults; a missing REQUIRED one is fatal.
  std::unique_ptr<Attrs> check_attrs_(std::unique_ptr<Attrs> attrs) const;
  void check_input_count_(const OpArgDef& arg, int num) const;
  // The checks and edges of set_input_ops for a list that replaces an empty one.
  void add_input_edges_(std::span<Op* const> ops);
  void create_output_tensor_(const DataType& data_type);

  std::string name_;
  std::string type_;
  const OpDef* def_ = nullptr;
  std::unique_ptr<Attrs> attrs_;
  InputLists inputs_;
  // The output made at creation lives inside the op (one heap block for both); an output
  // put in its place later is owned apart.
  std::optional<TensorImp> own_output_;
  std::unique_ptr<Tensor> replaced_output_;
  Tensor* output_ = nullptr;
  // The output made at creation while the shape function runs.
  const Tensor* first_output_ = nullptr;
  GraphImp* graph_;
};

inline OpImp* op_down_cast(Op* op) { return static_cast<OpImp*>(op); }
inline const OpImp* op_down_cast_const(const Op* op) { return static_cast<const OpImp*>(op); }

}  // namespace tarq
