/*
 * Turns an op's tensors, buffers and padding into values a CPU kernel can index with, stopping the
 * process when one does not fit. Shapes are looked up from the op, limited in rank and, where
 * needed, padded with leading 1s before they become Dimension objects. Buffer checks then compare
 * what is held with the element count or word size the kernel expects. Lookups report absence as
 * null, and the checks decide whether null is fatal. Most failures end in check_failed, which does
 * not return.
 */
#include "cpu_helper.h"

#include <glog/logging.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "tarq/graph/graph.h"

namespace wesk::cpu {

// Asks the buffer for its data at index 0 in every dimension, so the pair describes the span from
// the first element on. A zero in the second member is fatal, so callers never get an empty span.
std::pair<std::uint64_t, size_t> get_tensor_buffer_span(wesk::TensorBuffer* tb) {
  CHECK(tb != nullptr);
  const tarq::Tensor* tensor = tb->get_tensor();
  CHECK(tensor != nullptr);
  const auto buf_pair = tb->data(std::vector<int>(tensor->get_shape().size(), 0));
  CHECK(buf_pair.second != 0);
  return buf_pair;
}

std::uint64_t get_tensor_buffer_data(wesk::TensorBuffer* tb) { return get_tensor_buffer_span(tb).first; }

namespace {

// One axis of SAME padding; `front` and `back` are updated in place.
void same_pad_axis(std::int64_t in, std::int64_t out, std::int64_t kernel, std::int64_t stride, std::int32_t& front,
                   std::int32_t& back) {
  // `rest` is what the back must hold once the present `front` is counted. Taking max(kernel,
  // stride) keeps a kernel smaller than its stride from asking for negative padding: in 8, out 4,
  // kernel 1, stride 2 gives 6 + 2 - 8 = 0, not -1.
  const std::int64_t rest = stride * (out - 1) + std::max(kernel, stride) - in - front;
  const std::int64_t extra = rest - back;
  if (extra >= 0) {
    // Only the padding beyond what is already set is split, and an odd element goes to the back.
    // With no padding set, in 8, out 4, kernel 3, stride 2 gives rest 1 and half 0, so front 0 and
    // back 1; in 7 gives rest 2, so 1 and 1.
    const std::int64_t half = static_cast<std::int64_t>(std::floor(static_cast<double>(extra) * 0.5));
    back = static_cast<std::int32_t>(rest - half);
    front = static_cast<std::int32_t>(front + half);
  } else {
    // The present padding already exceeds the need: the back alone shrinks and the front stays as
    // given.
    back = static_cast<std::int32_t>(rest);
  }
}

}  // namespace

Pad_t resolve_pad(const FMap_t& fmap_i, const FMap_t& fmap_o, const Kernel_t& kernel, const Stride_t& stride,
                  const Pad_t& pad) {
  // VALID means no padding at all, so a pad that names this mode with a non-zero side is a
  // contradiction and fatal.
  if (pad.mode == Pad_t::PAD_MODE_VALID) {
    CHECK(pad.l == 0) << ", " << pad.l << " != 0";
    CHECK(pad.t == 0) << ", " << pad.t << " != 0";
    CHECK(pad.r == 0) << ", " << pad.r << " != 0";
    CHECK(pad.b == 0) << ", " << pad.b << " != 0";
    return pad;
  }
  // Modes other than SAME carry explicit amounts and pass through unchanged.
  if (pad.mode != Pad_t::PAD_MODE_SAME) return pad;
  Pad_t result = pad;
  same_pad_axis(fmap_i.w, fmap_o.w, kernel.w, stride.w, result.l, result.r);
  same_pad_axis(fmap_i.h, fmap_o.h, kernel.h, stride.h, result.t, result.b);
  // SAME is worked out for width and height only; whatever the caller had in these two is dropped.
  result.front = 0;
  result.back = 0;
  return result;
}

std::string data_type_str(const tarq::Tensor* tarq_tensor) {
  CHECK(tarq_tensor != nullptr);
  const tarq::DataType& type = tarq_tensor->get_data_type();
  // Indexed by the numeric value of the type, so the entries must keep the order of the enum. The
  // range test below has to come before the lookup.
  static const char* const prefixes[] = {"int_", "uint_", "xint_", "xuint_", "float_", "bfloat_"};
  if (type.type < 0 || type.type > tarq::DataType::BFLOAT) {
    LOG(ERROR) << "Not support data type!";
    std::abort();
  }
  return prefixes[type.type] + std::to_string(type.bit_width) + "bit";
}

bool is_signed(const tarq::DataType& data_type) {
  return data_type.type == tarq::DataType::INT || data_type.type == tarq::DataType::XINT ||
         data_type.type == tarq::DataType::FLOAT;
}

std::map<std::string, std::vector<const tarq::Op*>> get_input_ops_by_arg(const tarq::Op* op) {
  std::map<std::string, std::vector<const tarq::Op*>> result;
  for (const auto& arg : op->get_opdef()->input_args()) {
    std::vector<const tarq::Op*> ops = op->get_input_ops(arg.name);
    // Arguments without input ops get no entry, so a caller must use find() or expect a missing
    // key rather than an empty vector.
    if (!ops.empty()) result[arg.name] = std::move(ops);
  }
  return result;
}

namespace {

// Gives one entry per tensor, in the container's order. An op that produces two of the tensors
// appears twice, which keeps the result parallel to the tensor list.
template <typename Tensors>
std::vector<const tarq::Op*> producers_of(const tarq::Subgraph* subgraph, const Tensors& tensors) {
  const tarq::Graph* g = subgraph->get_graph();
  CHECK(g != nullptr);
  std::vector<const tarq::Op*> ops;
  for (const tarq::Tensor* tensor : tensors) {
    CHECK(tensor != nullptr);
    ops.push_back(g->get_tensor_producer(tensor));
  }
  return ops;
}

}  // namespace

std::vector<const tarq::Op*> get_subgraph_input_ops(const tarq::Subgraph* subgraph) {
  return producers_of(subgraph, subgraph->get_input_tensors());
}

std::vector<const tarq::Op*> get_subgraph_output_ops(const tarq::Subgraph* subgraph) {
  return producers_of(subgraph, subgraph->get_output_tensors());
}

// ---------------------------------------------------------------------------------------
// Shapes, attributes and guards

std::string upper_ascii(std::string text) {
  // Compares against the ASCII letters directly, so the result does not depend on the locale and
  // bytes outside a-z are kept.
  for (char& ch : text)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return text;
}

std::int64_t get_vec_mul(const std::vector<int>& shape) {
  // An empty shape counts 0 elements, not the 1 of a scalar; callers that accept scalars must
  // handle that case themselves, as reduced_axis_extents does for its output.
  if (shape.empty()) return 0;
  std::int64_t count = 1;
  // Overflow is tested at each step: four dims of 65536 make 2^64 and are fatal instead of
  // wrapping to 0.
  for (int d : shape)
    if (__builtin_mul_overflow(count, static_cast<std::int64_t>(d), &count))
      check_failed("get_vec_mul(shape) fits 64 bits", ", [" + vec_to_string(shape, ", ") + "]");
  return count;
}

void attr_not_found(const std::string& name) {
  LOG(FATAL) << "Not found attr " << name;
  std::abort();
}

// Callers rely on this never returning: several go straight on to dereference the pointer they
// have just found null.
void check_failed(const std::string& condition, const std::string& detail) {
  LOG(FATAL) << "Check failed: " << condition << " " << detail;
  std::abort();
}

void check_broadcastable(const std::vector<int>& input, const std::vector<int>& output, const std::string& name,
                         const std::string& condition) {
  // The rank test also guards the loop, where output.size() - k would wrap for an input of higher
  // rank.
  bool fits = input.size() <= output.size();
  for (size_t k = 1; fits && k <= input.size(); ++k) {
    // Dims are compared from the last one backwards. Input [3, 1] fits output [2, 3, 4], since 1
    // stretches to 4 and 3 equals 3; input [2, 3] does not, since 3 meets 4. Stretching goes one
    // way only: an output dim of 1 does not accept an input dim of 5.
    const int in = input[input.size() - k];
    fits = in == 1 || in == output[output.size() - k];
  }
  // A non-empty `condition` replaces the text built from `name` in the log; the test itself is the
  // same. The other checks with both parameters follow this rule.
  if (!fits)
    check_failed(condition.empty() ? name + " broadcastable to the output" : condition,
                 ", [" + vec_to_string(input, ", ") + "] vs [" + vec_to_string(output, ", ") + "]");
}

void check_buffer_elements(const CPUTensorBuffer* buffer, std::int64_t n, const std::string& name,
                           const std::string& condition) {
  if (buffer == nullptr) check_failed(condition.empty() ? name + " != nullptr" : condition, "");
  const std::uint64_t count = buffer->data_num();
  // The sign is tested before the cast, as a negative n would turn into a huge unsigned count.
  // With n of 0 or less, a buffer that is not null passes.
  if (n > 0 && count < static_cast<std::uint64_t>(n))
    check_failed(condition.empty() ? name + "->data_num() >= " + std::to_string(n) : condition,
                 ", " + std::to_string(count) + " < " + std::to_string(n));
}

void check_buffer_bytes(const CPUTensorBuffer* buffer, std::int64_t n, std::size_t element_size,
                        const std::string& name) {
  if (buffer == nullptr) check_failed(name + " != nullptr", "");
  // Compares bytes rather than elements, so the buffer's own word size may differ from
  // `element_size`: 100 elements of 4 bytes are enough for 50 words of 8.
  const std::uint64_t bytes = buffer->data_num() * buffer->element_size();
  const std::uint64_t needed = n > 0 ? static_cast<std::uint64_t>(n) * element_size : 0;
  if (bytes < needed)
    check_failed(name + " holds " + std::to_string(n) + " words of " + std::to_string(element_size) + " bytes",
                 ", " + std::to_string(bytes) + " < " + std::to_string(needed));
}

// Splits the shape around `axis`, which must already be non-negative, as check_axis returns it.
// For [2, 3, 4] and axis 1, outer is 2 and inner is 4, and the output must hold 8 elements,
// whether shaped [2, 4] or [2, 1, 4].
AxisExtents reduced_axis_extents(const std::vector<int>& fmap_i, int axis, const std::vector<int>& fmap_o) {
  const std::int64_t count = get_vec_mul(fmap_i);
  if (count < 1) check_failed("fmap_i_.num() >= 1", ", " + std::to_string(count) + " < 1");
  AxisExtents e;
  for (int d = 0; d < axis; ++d) e.outer *= fmap_i[static_cast<size_t>(d)];
  for (size_t d = static_cast<size_t>(axis) + 1; d < fmap_i.size(); ++d) e.inner *= fmap_i[d];
  // Reducing the only axis may leave an empty output shape, which here is a scalar of one element,
  // where get_vec_mul would say 0.
  const std::int64_t output_count = fmap_o.empty() ? 1 : get_vec_mul(fmap_o);
  if (output_count != e.outer * e.inner)
    check_failed("fmap_o_.num() == outer * inner",
                 ", " + std::to_string(output_count) + " != " + std::to_string(e.outer * e.inner));
  return e;
}

int check_axis(int axis, int rank, const std::string& name, const std::string& condition) {
  // For rank 4 the accepted range is -4 to 3, and -1 becomes 3. Rank 0 accepts no axis.
  if (axis < -rank || axis >= rank)
    check_failed(condition.empty() ? name + " >= -" + std::to_string(rank) + " && " + name + " < " + std::to_string(rank)
                                   : condition,
                 ", " + std::to_string(axis) + " out of range");
  return axis < 0 ? axis + rank : axis;
}

std::vector<int> align_to_rank(std::vector<int> dims, std::size_t rank, const std::string& name,
                               const std::string& condition) {
  // Must precede the insert, whose unsigned difference would wrap if there were more dims than
  // `rank`.
  if (dims.size() > rank)
    check_failed(condition.empty() ? name + ".ndims() <= fmap_o_.ndims()" : condition,
                 ", " + std::to_string(dims.size()) + " > " + std::to_string(rank));
  // The 1s go in front, so trailing dims stay lined up for broadcasting: [3, 4] at rank 4 becomes
  // [1, 1, 3, 4].
  dims.insert(dims.begin(), rank - dims.size(), 1);
  return dims;
}

// `max_rank` limits each shape as the tensor has it, while `rank` is the length of those returned.
// A shape longer than `rank` is fatal even if `max_rank` allows it.
std::vector<Dimension> aligned_input_shapes(const tarq::Op* op, const std::string& arg, int min_count,
                                           std::size_t max_rank, std::size_t rank) {
  const int input_num = op->get_input_num(arg);
  CHECK(input_num >= 1) << ", " << input_num << " < 1";
  if (input_num < min_count)
    check_failed("input_num >= " + std::to_string(min_count),
                 ", " + std::to_string(input_num) + " < " + std::to_string(min_count));
  std::vector<Dimension> shapes;
  for (int i = 0; i < input_num; ++i) {
    std::vector<int> dims = input_shape_at_most(op, arg, i, max_rank);
    // Padding would hide an empty shape, turning it into all 1s that look like a valid single
    // element.
    const Dimension as_given(dims);  // an empty shape or a dim below 1 fails here, before padding
    shapes.emplace_back(align_to_rank(std::move(dims), rank, "fmap_i_[" + std::to_string(i) + "]"));
  }
  return shapes;
}

void check_buffer_word_size(const CPUTensorBuffer* buffer, std::size_t element_size, const std::string& name,
                            const std::string& condition) {
  // Null passes here, unlike in check_buffer_elements, so an optional buffer can be checked
  // without a test first.
  if (buffer == nullptr || buffer->element_size() == element_size) return;
  check_failed(condition.empty() ? name + "->element_size() == " + std::to_string(element_size) : condition,
               ", " + std::to_string(buffer->element_size()) + " != " + std::to_string(element_size));
}

void check_input_word_size(const CPUInputs& inputs, const std::string& arg, std::size_t element_size) {
  const auto found = inputs.find(arg);
  // An absent argument passes too; whether it is required has to be checked elsewhere.
  if (found == inputs.end()) return;
  for (const CPUTensorBuffer* buffer : found->second) check_buffer_word_size(buffer, element_size, arg + " buffer");
}

void check_same_count(std::int64_t input_count, std::int64_t output_count, const std::string& condition) {
  // Counts alone are compared, so [2, 6] and [3, 4] agree.
  if (input_count != output_count)
    check_failed(condition.empty() ? "fmap_i_.num() == fmap_o_.num()" : condition,
                 ", " + std::to_string(input_count) + " != " + std::to_string(output_count));
}

// ---------------------------------------------------------------------------------------
// Tensors of the op

double element_as_double(const CPUTensorBuffer* buffer, std::uint64_t index) {
  const tarq::DataType& type = buffer->get_data_type();
  // The 8-byte test comes first and so decides before the declared type does. BFLOAT elements are
  // read as 32-bit floats. The index is not checked against the buffer here.
  if (buffer->element_size() == sizeof(double)) return buffer->data_as<double>()[index];
  if ((type.type == tarq::DataType::FLOAT && type.bit_width == 32) || type.type == tarq::DataType::BFLOAT)
    return buffer->data_as<float>()[index];
  return buffer->data_as<std::int32_t>()[index];
}

const tarq::Tensor* find_input_tensor(const tarq::Op* op, const std::string& arg, int index) {
  const std::vector<const tarq::Tensor*> tensors = op->get_input_tensors(arg);
  // The negative test comes before the cast to unsigned. Null lets callers treat the input as
  // optional; shape_at_most makes it fatal.
  if (index < 0 || static_cast<std::size_t>(index) >= tensors.size()) return nullptr;
  return tensors[static_cast<std::size_t>(index)];
}

namespace {

// The shape of `tensor`, logged as "<name>" (tarq_tensor_i or tarq_tensor_o) in the fatal
// checks: present, at most `max_rank` dims (", <rank><relation>max_dim").
std::vector<int> shape_at_most(const tarq::Tensor* tensor, const std::string& name, std::size_t max_rank,
                               const char* relation) {
  if (tensor == nullptr) check_failed(name + " != nullptr", "");
  std::vector<int> dims = tensor->get_shape();
  if (dims.size() > max_rank)
    check_failed(name + "_dims.size() <= " + std::to_string(max_rank),
                 ", " + std::to_string(dims.size()) + relation + "max_dim");
  return dims;
}

}  // namespace

std::vector<int> input_shape_at_most(const tarq::Op* op, const std::string& arg, int index, std::size_t max_rank) {
  return shape_at_most(find_input_tensor(op, arg, index), "tarq_tensor_i", max_rank, " > ");
}

std::vector<Dimension> input_shapes_at_most(const tarq::Op* op, const std::string& arg, std::size_t max_rank) {
  const int n = op->get_input_num(arg);
  if (n < 1) check_failed("input_num >= 1", ", " + std::to_string(n) + " < 1");
  std::vector<Dimension> shapes;
  for (int i = 0; i < n; ++i) shapes.emplace_back(input_shape_at_most(op, arg, i, max_rank));
  return shapes;
}

std::vector<int> output_shape_at_most(const tarq::Op* op, std::size_t max_rank) {
  // The relation text changes only the log message; the limit is "at most" for outputs as for
  // inputs.
  return shape_at_most(op->get_output_tensor(), "tarq_tensor_o", max_rank, " != ");
}

std::vector<int> feature_map_dims(const tarq::Tensor* tensor, const std::string& name) {
  if (tensor == nullptr) check_failed(name + " != nullptr", "");
  std::vector<int> dims = tensor->get_shape();
  if (dims.size() < 4) check_failed(name + "_dims.size() >= 4", ", " + std::to_string(dims.size()) + " < 4");
  const Dimension positive(dims);  // every dim at least 1: extents divide indices
  return dims;
}

std::vector<int> exact_rank_dims(const tarq::Tensor* tensor, const std::string& tensor_name, const std::string& name,
                                 std::size_t rank) {
  if (tensor == nullptr) check_failed(tensor_name + " != nullptr", "");
  std::vector<int> dims = tensor->get_shape();
  if (dims.size() != rank)
    check_failed(name + ".size() == " + std::to_string(rank),
                 ", " + std::to_string(dims.size()) + " != " + std::to_string(rank));
  // Built only for its checks, which stop a dim below 1; the plain ints are what is returned.
  const Dimension positive(dims);
  return dims;
}

const CPUTensorBuffer* find_input_buffer(const CPUInputs& inputs, const std::string& arg, std::size_t index) {
  const auto found = inputs.find(arg);
  // A missing argument and a list too short for `index` look the same to the caller: null.
  if (found == inputs.end() || index >= found->second.size()) return nullptr;
  return found->second[index];
}

void check_elementwise_input(const CPUInputs& inputs, const std::string& arg, std::int64_t input_count,
                             std::int64_t output_count, std::size_t element_size) {
  // Neither check looks at how many elements the buffers hold; check_buffer_elements does that.
  check_same_count(input_count, output_count);
  check_input_word_size(inputs, arg, element_size);
}

}  // namespace wesk::cpu
