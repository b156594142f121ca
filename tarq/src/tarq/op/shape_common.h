#pragma once

// Helpers shared by the shape functions.
#include <string>
#include <vector>

#include "tarq/op/op.h"
#include "tarq/tensor/tensor.h"
#include "tarq/util/tool_function.h"

namespace tarq::shape_common {

inline std::string op_text(const Op* op) { return op->to_string(",", "{", "}"); }
inline std::string shape_text(const std::vector<int>& shape) { return to_string(shape, ",", "{", "}"); }

inline std::vector<int> input_shape(const Op* op, const char* arg) { return op->get_input_tensor(arg, 0)->get_shape(); }

// Replaces the op's output by a tensor with the old name, `shape` and `type`, carrying a
// copy of the old output's attributes.
inline void replace_output(Op* op, const std::vector<int>& shape, const DataType& type) {
  const Tensor* old = op->get_output_tensor();
  auto tensor = Tensor::create(old->get_name(), shape, type);
  tensor->set_attrs(old->get_attrs());
  op->replace_output_tensor(std::move(tensor));
}

inline void replace_output(Op* op, const std::vector<int>& shape) {
  replace_output(op, shape, op->get_output_tensor()->get_data_type());
}

}  // namespace tarq::shape_common
