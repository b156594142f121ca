#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "cpu_dimension.h"
#include "cpu_op_base.h"
#include "cpu_split.h"
#include "cpu_tensor_buffer.h"
#include "cpu_types.h"
#include "cpu_util.h"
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

// int_8bit, float_32bit, ...: kind prefix, bit width, "bit".
BRELAN_EXPORT std::string data_type_str(const tarq::Tensor* tarq_tensor);
// True for INT, XINT and FLOAT.
BRELAN_EXPORT bool is_signed(const tarq::DataType& data_type);

// The op's input ops by argument name, for the arguments of its definition that have any.
BRELAN_EXPORT std::map<std::string, std::vector<const tarq::Op*>> get_input_ops_by_arg(const tarq::Op* op);
// The producer of each input / output tensor of the subgraph, in the order of its tensor set.
BRELAN_EXPORT std::vector<const tarq::Op*> get_subgraph_input_ops(const tarq::Subgraph* subgraph);
BRELAN_EXPORT std::vector<const tarq::Op*> get_subgraph_output_ops(const tarq::Subgraph* subgraph);

// Checked access that throws std::out_of_range with the texts hosts of the runtime know from
// its original platform: "invalid map<K, T> key" for a missing key, "invalid vector
// subscript" for an index past the end. Kernels bind their input buffers with them
// (checked_at(checked_at(inputs_, "input"), 0)), so a missing input throws, never crashes.
template <typename Map>
const typename Map::mapped_type& checked_at(const Map& map, const typename Map::key_type& key) {
  const auto it = map.find(key);
  if (it == map.end()) throw std::out_of_range("invalid map<K, T> key");
  return it->second;
}
template <typename V>
const V& checked_at(const std::vector<V>& values, size_t index) {
  if (index >= values.size()) throw std::out_of_range("invalid vector subscript");
  return values[index];
}

// ---------------------------------------------------------------------------------------
// Shapes and attributes

// `text` with a to z made upper case (other bytes kept): mode names such as "type" are
// matched this way whatever the locale.
BRELAN_EXPORT std::string upper_ascii(std::string text);

// The element count of a shape: the product of its entries, each widened to 64 bits; an
// empty shape counts 0, not 1. Fatal when the product does not fit 64 bits.
BRELAN_EXPORT std::int64_t get_vec_mul(const std::vector<int>& shape);

// Logs "Not found attr <name>" and ends the process.
[[noreturn]] BRELAN_EXPORT void attr_not_found(const std::string& name);

// The op's attribute `name` as T; fatal "Not found attr <name>" when the op has none. A value
// of another type throws std::bad_any_cast.
template <typename T>
T get_op_attr(const tarq::Op* op, const std::string& name) {
  if (!op->has_attr(name)) attr_not_found(name);
  return op->get_attr<T>(name);
}

// The op's attribute `name` as T when the op has it, else `fallback`. A value of another
// type throws std::bad_any_cast. Makes sure the runner settings exist, as the factories do.
template <typename T>
T get_attr_or_default(const tarq::Op* op, const std::string& name, const T& fallback) {
  CpuRunnerSettings::instance();
  return op->has_attr(name) ? op->get_attr<T>(name) : fallback;
}

// ---------------------------------------------------------------------------------------
// Fatal guards of what memory safety needs
//
// Kernels read attribute lists, per-channel tables and buffers by index. They check at
// construction (or at their first read) that every index they will use exists, with these
// guards, so that no run reads or writes out of bounds. A failed guard logs
// "Check failed: <condition> " followed by the detail and ends the process, like a failed
// CHECK. `condition` is the text logged; a kernel passes the text of its own check_param
// check so that both report alike, or leaves it empty for the guard's own text (given
// with each guard).

// Logs "Check failed: <condition> <detail>" and ends the process.
[[noreturn]] BRELAN_EXPORT void check_failed(const std::string& condition, const std::string& detail);

// The extents before and after `axis` (in [0, rank)) of a shape reduced along it, for the
// arg max / arg min kernels that write an outer x inner array. Fatal for an empty input
// ("fmap_i_.num() >= 1 , <count> < 1") and for an output of another count
// ("fmap_o_.num() == outer * inner , <output count> != <outer x inner>"); an output of no
// dims counts 1.
struct AxisExtents {
  std::int64_t outer = 1;
  std::int64_t inner = 1;
};
BRELAN_EXPORT AxisExtents reduced_axis_extents(const std::vector<int>& fmap_i, int axis,
                                               const std::vector<int>& fmap_o);

// A list of at least n values. Own text: "<name>.size() >= <n>", detail ", <size> < <n>".
template <typename V>
const std::vector<V>& check_list_size(const std::vector<V>& values, std::size_t n, const std::string& name,
                                      const std::string& condition = {}) {
  if (values.size() < n)
    check_failed(condition.empty() ? name + ".size() >= " + std::to_string(n) : condition,
                 ", " + std::to_string(values.size()) + " < " + std::to_string(n));
  return values;
}

// The op's list attribute `name` ("Not found attr " when absent) checked to hold at least n
// values.
template <typename V>
std::vector<V> get_op_list_attr(const tarq::Op* op, const std::string& name, std::size_t n,
                                const std::string& condition = {}) {
  std::vector<V> values = get_op_attr<std::vector<V>>(op, name);
  check_list_size(values, n, name, condition);
  return values;
}

// `input` broadcasts to `output`: no more dims than the output, and each dim, aligned to
// the last ones, 1 or the output's. Own text: "<name> broadcastable to the output", detail
// ", [<input dims>] vs [<output dims>]".
BRELAN_EXPORT void check_broadcastable(const std::vector<int>& input, const std::vector<int>& output,
                                       const std::string& name, const std::string& condition = {});

// A buffer that exists and holds at least n elements. Own texts: "<name> != nullptr" for a
// missing buffer; "<name>->data_num() >= <n>", detail ", <count> < <n>".
BRELAN_EXPORT void check_buffer_elements(const CPUTensorBuffer* buffer, std::int64_t n, const std::string& name,
                                         const std::string& condition = {});

// A buffer that exists and holds at least n elements of `element_size` bytes, for kernels
// whose words may be narrower than the buffer's (an instance writing floats into a FLOAT64
// output). Own texts: "<name> != nullptr"; "<name> holds <n> words of <element_size> bytes",
// detail ", <bytes> < <needed bytes>".
BRELAN_EXPORT void check_buffer_bytes(const CPUTensorBuffer* buffer, std::int64_t n, std::size_t element_size,
                                      const std::string& name);
// An axis in [-rank, rank), returned with rank added when negative. Own text:
// "<name> >= -<rank> && <name> < <rank>", detail ", <axis> out of range".
BRELAN_EXPORT int check_axis(int axis, int rank, const std::string& name, const std::string& condition = {});

// `dims` with leading 1s up to `rank`: the alignment at the last dims that broadcasting
// uses. Fatal when `dims` has more than `rank` entries. Own text
// "<name>.ndims() <= fmap_o_.ndims()", detail ", <dims count> > <rank>".
BRELAN_EXPORT std::vector<int> align_to_rank(std::vector<int> dims, std::size_t rank, const std::string& name,
                                             const std::string& condition = {});

// The shapes of the op's `arg` tensors, aligned to `rank` (the output's) at their last dims,
// for kernels that broadcast their inputs to the output. Fatal, in this order: fewer than
// one tensor ("Check failed: input_num >= 1 , <n> < 1"), fewer than `min_count`
// ("Check failed: input_num >= <min_count> , <n> < <min_count>"); then per tensor the texts
// of input_shape_at_most, those of Dimension (an empty shape, a dim below 1) and those of
// align_to_rank (named "fmap_i_[<i>]").
BRELAN_EXPORT std::vector<Dimension> aligned_input_shapes(const tarq::Op* op, const std::string& arg, int min_count,
                                                          std::size_t max_rank, std::size_t rank);

// A buffer a kernel reads as elements of `element_size` bytes (sizeof its element type):
// fatal when the buffer's elements have another size, which would take reads past its end
// (a FLOAT64 buffer holds 8-byte words, every other kind 4-byte ones). A null buffer passes:
// its absence is reported where it is looked up. Own text:
// "<name>->element_size() == <element_size>", detail ", <actual> != <element_size>".
BRELAN_EXPORT void check_buffer_word_size(const CPUTensorBuffer* buffer, std::size_t element_size,
                                          const std::string& name, const std::string& condition = {});

// Every buffer of `inputs` under `arg` is read as elements of `element_size` bytes: the
// check of check_buffer_word_size on each, named "<arg> buffer". A missing entry passes.
BRELAN_EXPORT void check_input_word_size(const CPUInputs& inputs, const std::string& arg, std::size_t element_size);

// Kernels that read their input at the output's flat indices: both element counts agree.
// Own text: "fmap_i_.num() == fmap_o_.num()", detail ", <input count> != <output count>".
BRELAN_EXPORT void check_same_count(std::int64_t input_count, std::int64_t output_count,
                                    const std::string& condition = {});

// A kernel that reads input buffer 0 of `arg` as elements of `element_size` bytes at every
// output index: check_same_count, then check_input_word_size.
BRELAN_EXPORT void check_elementwise_input(const CPUInputs& inputs, const std::string& arg, std::int64_t input_count,
                                           std::int64_t output_count, std::size_t element_size);

// The elements of buffer 0 of `arg` (std::out_of_range through checked_at when there is
// none), fatal unless the buffer holds at least n: the binding of a kernel's read.
template <typename T>
const T* bind_input(const CPUInputs& inputs, const std::string& arg, std::int64_t n) {
  const CPUTensorBuffer* input = checked_at(checked_at(inputs, arg), 0);
  check_buffer_elements(input, n, "input buffer");
  return input->template data_as<const T>();
}

// Element `index` (below data_num()) of a buffer read by its own element type: FLOAT 64 as
// a double, FLOAT 32 and BFLOAT 16 as a float, every other kind (FLOAT 16 too, as rule O
// holds it) as an int word.
BRELAN_EXPORT double element_as_double(const CPUTensorBuffer* buffer, std::uint64_t index);

// ---------------------------------------------------------------------------------------
// Tensors of the op

// Tensor `index` of the op's input argument `arg`, or null when the argument has no tensor
// there (tarq's own look-up ends the process instead), so that a kernel can log its own
// null check.
BRELAN_EXPORT const tarq::Tensor* find_input_tensor(const tarq::Op* op, const std::string& arg, int index = 0);

// The shape of a feature map of 4 or more dims, each at least 1 (the element count fitting
// 32 bits), checked under `name` (tarq_tensor_i or tarq_tensor_o): fatal
// "Check failed: <name> != nullptr " without a tensor and
// "Check failed: <name>_dims.size() >= 4 , <rank> < 4" below four dims.
BRELAN_EXPORT std::vector<int> feature_map_dims(const tarq::Tensor* tensor, const std::string& name);

// The shape of a tensor of exactly `rank` dims, each at least 1: fatal
// "Check failed: <tensor_name> != nullptr " without a tensor and
// "Check failed: <name>.size() == <rank> , <size> != <rank>" for another rank.
BRELAN_EXPORT std::vector<int> exact_rank_dims(const tarq::Tensor* tensor, const std::string& tensor_name,
                                               const std::string& name, std::size_t rank);

// Buffer `index` of `arg`, or null when the inputs hold none there.
BRELAN_EXPORT const CPUTensorBuffer* find_input_buffer(const CPUInputs& inputs, const std::string& arg,
                                                       std::size_t index = 0);

// The shape of input tensor `index` of `arg`, at most `max_rank` dims: fatal
// "Check failed: tarq_tensor_i != nullptr " when there is no such tensor and
// "Check failed: tarq_tensor_i_dims.size() <= <max_rank> , <rank> > max_dim" above the rank.
BRELAN_EXPORT std::vector<int> input_shape_at_most(const tarq::Op* op, const std::string& arg, int index,
                                                   std::size_t max_rank);
// The shapes of every tensor of `arg`, each checked as input_shape_at_most does and by
// Dimension (an empty shape, a dim below 1): fatal "Check failed: input_num >= 1 , <n> < 1"
// without any. Kernels that use the first tensor still validate the others.
BRELAN_EXPORT std::vector<Dimension> input_shapes_at_most(const tarq::Op* op, const std::string& arg,
                                                          std::size_t max_rank);

// The shape of the op's output tensor, at most `max_rank` dims: fatal
// "Check failed: tarq_tensor_o != nullptr " without one and
// "Check failed: tarq_tensor_o_dims.size() <= <max_rank> , <rank> != max_dim" above the rank.
BRELAN_EXPORT std::vector<int> output_shape_at_most(const tarq::Op* op, std::size_t max_rank);

}  // namespace wesk::cpu
