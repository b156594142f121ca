#pragma once

#include <vector>

#include "tarq/export.h"
#include "tarq/op/op.h"

namespace tarq {

// Output shape from the attribute "shape", data type from "data_type" when present.
BRELAN_EXPORT void shape_infer_data(Op* op);
BRELAN_EXPORT void shape_infer_const(Op* op);
BRELAN_EXPORT void shape_infer_data_fix(Op* op);
BRELAN_EXPORT void shape_infer_const_fix(Op* op);

// The elements of a constant op's "data" blob, read as the output data type, as ints.
template <typename T>
std::vector<T> read_data_in_attr(Op* op);
template <>
BRELAN_EXPORT std::vector<int> read_data_in_attr<int>(Op* op);

}  // namespace tarq
