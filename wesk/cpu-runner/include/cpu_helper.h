#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "cpu_types.h"
#include "tarq/export.h"
#include "tarq/graph/subgraph.h"
#include "tarq/op/op.h"
#include "tarq/tensor/tensor.h"
#include "tarq/util/data_type.h"
#include "wesk/runner/tensor_buffer.h"

namespace wesk::cpu {

// Host address of the buffer's element at the all-zero index; fatal for a buffer without
// tensor or data.
BRELAN_EXPORT std::uint64_t get_tensor_buffer_data(wesk::TensorBuffer* tb);
// The same address with the bytes from there to the end of the buffer's data.
BRELAN_EXPORT std::pair<std::uint64_t, size_t> get_tensor_buffer_span(wesk::TensorBuffer* tb);

// The padding a 2-D window op applies: VALID requires zero pads, SAME derives them from
// the output extent (the odd unit going to the right / bottom), other modes keep `pad`.
// `kernel.h` and `kernel.w` are the dilated extents.
BRELAN_EXPORT Pad_t resolve_pad(const FMap_t& fmap_i, const FMap_t& fmap_o, const Kernel_t& kernel,
                                const Stride_t& stride, const Pad_t& pad);

// Number of tasks the threaded kernels split their work into.
BRELAN_EXPORT int get_thread_num();

// Exact ceiling of a / b for a >= 0 and b > 0.
inline std::int64_t ceil_div(std::int64_t a, std::int64_t b) { return a / b + (a % b != 0 ? 1 : 0); }
// Elements per task when `total` elements are split over get_thread_num() tasks.
inline std::int64_t thread_workload(std::int64_t total) { return ceil_div(total, get_thread_num()); }

// Runs body(begin, end) on get_thread_num() asynchronous tasks over consecutive chunks of
// thread_workload(total) elements of [0, total) (tasks past the end get empty ranges) and
// waits for them in task order. An exception of a task is rethrown after all finished.
BRELAN_EXPORT void run_tasks(std::int64_t total, const std::function<void(std::int64_t, std::int64_t)>& body);

// int_8bit, float_32bit, ...: kind prefix, bit width, "bit".
BRELAN_EXPORT std::string data_type_str(const tarq::Tensor* tarq_tensor);
// True for INT, XINT and FLOAT.
BRELAN_EXPORT bool is_signed(const tarq::DataType& data_type);

// The op's input ops by argument name, for the arguments of its definition that have any.
BRELAN_EXPORT std::map<std::string, std::vector<const tarq::Op*>> get_input_ops_by_arg(const tarq::Op* op);
// The producer of each input / output tensor of the subgraph, in the order of its tensor set.
BRELAN_EXPORT std::vector<const tarq::Op*> get_subgraph_input_ops(const tarq::Subgraph* subgraph);
BRELAN_EXPORT std::vector<const tarq::Op*> get_subgraph_output_ops(const tarq::Subgraph* subgraph);

}  // namespace wesk::cpu
