#pragma once

// Helpers shared by the shape functions.
#include <string>
#include <string_view>
#include <vector>

#include "tarq/op/op_imp.h"
#include "tarq/tensor/tensor_imp.h"
#include "tarq/util/tool_function.h"

namespace tarq::shape_common {

inline std::string op_text(const Op* op) { return op->to_string(",", "{", "}"); }
inline std::string shape_text(const std::vector<int>& shape) { return to_string(shape, ",", "{", "}"); }

// get_input_tensor(arg, 0) without a temporary name; a missing input takes that call for
// its message.
inline const Tensor* first_input(const Op* op, std::string_view arg) {
  const auto ops = op_down_cast_const(op)->input_ops_view_().find(arg);
  if (ops && !ops->empty()) return ops->front()->get_output_tensor();
  return op->get_input_tensor(std::string(arg), 0);
}

inline std::vector<int> input_shape(const Op* op, const char* arg) { return op->get_input_tensor(arg, 0)->get_shape(); }

// A new output for the op: a tensor with the old output's name, `shape` (a vector or the
// dimensions of another tensor) and `type`, carrying a copy of the old output's attributes
// (a tensor without attributes needs no map).
template <class Shape>
std::unique_ptr<TensorImp> next_output(const Op* op, Shape&& shape, const DataType& type) {
  const auto* old = static_cast<const TensorImp*>(op->get_output_tensor());
  auto tensor = std::make_unique<TensorImp>(old->name_view_(), std::forward<Shape>(shape), type);
  if (!old->attrs_empty_()) tensor->set_attrs(old->get_attrs());
  return tensor;
}

// The op's output set to `shape` and `type`, as replace_output leaves it: in place while
// nothing but the shape function has seen it, otherwise null (make a new one).
inline TensorImp* reshape_unseen_output(Op* op, const std::int32_t* dims, size_t count, const DataType& type) {
  TensorImp* unseen = op_down_cast(op)->unseen_output_();
  if (unseen) unseen->reshape_(dims, count, type);
  return unseen;
}

// Replaces the op's output by next_output(op, shape, type).
inline void replace_output(Op* op, std::vector<int> shape, const DataType& type) {
  if (reshape_unseen_output(op, shape.data(), shape.size(), type)) return;
  op->replace_output_tensor(next_output(op, std::move(shape), type));
}

inline void replace_output(Op* op, std::vector<int> shape) {
  const DataType type = op->get_output_tensor()->get_data_type();
  replace_output(op, std::move(shape), type);
}

// A typed attribute, read as Op::get_attr<T> and Tensor::get_attr<T> read it (the same
// fatal error for a missing one, the same exception for another type), copied once.
template <typename T>
T attr_of(const Op* op, const std::string& key) {
  return std::any_cast<T>(op_down_cast_const(op)->attr_ref_(key));
}
template <typename T>
T attr_of(const Tensor* tensor, const std::string& key) {
  return std::any_cast<T>(static_cast<const TensorImp*>(tensor)->attr_ref_(key));
}

// The output tensors of all input ops, in the order of Op::get_input_tensors().
template <typename F>
void for_each_input_tensor(const Op* op, F&& f) {
  for (const auto& entry : op_down_cast_const(op)->input_ops_view_()) {
    for (const Op* input : entry.second) f(input->get_output_tensor());
  }
}

}  // namespace tarq::shape_common
