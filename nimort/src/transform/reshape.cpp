/*
 * Presents the same bytes under another shape. init parses the "reshape" attribute into the from
 * and to lists, which output_desc, prepare_output and run then read, so it has to come first.
 * prepare_output aliases the output to the input's bytes; run checks dtype, shapes and sizes, and
 * copies only when the output has a buffer of its own.
 */
#include "transform/reshape.h"

#include <cstring>

#include "transform/pad.h"
#include "utils/dtype.h"
#include "utils/errors.h"
#include "utils/text.h"

namespace nimort {

namespace {

void read_reshape_pieces(std::string_view text, std::vector<uint64_t>& from, std::vector<uint64_t>& to) {
  from.clear();
  to.clear();
  for (const auto& [key, value] : key_value_pieces(text)) {
    if (key == "from") from = parse_bracketed_list(value);
    if (key == "to") to = parse_bracketed_list(value);
  }
}

}  // namespace

bool parse_reshape_attr(std::string_view text, std::vector<uint64_t>& from, std::vector<uint64_t>& to) {
  read_reshape_pieces(text, from, to);
  return !from.empty() && !to.empty();
}

bool parse_reshape_depad_attr(std::string_view text, std::vector<uint64_t>& from, std::vector<uint64_t>& to) {
  read_reshape_pieces(text, from, to);
  return !from.empty() || !to.empty();
}

// Order is kept and an extent of 0 stays: {1,3,1,4} gives {3,4}, while {1,1} gives an empty list.
std::vector<uint64_t> drop_unit_dims(const std::vector<uint64_t>& shape) {
  std::vector<uint64_t> out;
  for (const uint64_t extent : shape) {
    if (extent != 1) out.push_back(extent);
  }
  return out;
}

// Order counts, not just the element count: {1,6} and {6,1} match as {6}, but {2,3} and {3,2} do
// not.
bool reshape_is_unit_only(const std::vector<uint64_t>& from, const std::vector<uint64_t>& to) {
  return from.empty() || to.empty() || drop_unit_dims(from) == drop_unit_dims(to);
}

bool ReshapeTransform::init(const zav::ITensorTransformationInfoView* info) {
  if (info == nullptr) NIMORT_THROW("Null transform info pointer");
  const std::optional<std::string> text = info->getAttribute("reshape");
  if (!text) NIMORT_THROW("Reshape attribute not found");
  if (!parse_reshape_attr(*text, from_, to_)) {
    NIMORT_THROW("Invalid reshape attribute format, expected 'from=[...];to=[...]'");
  }
  return true;
}

TensorDesc ReshapeTransform::output_desc(const TensorDesc& input) const {
  TensorDesc out = input;
  if (!to_.empty()) out.shape = to_;
  return out;
}

// Replaces the base version, which would size storage for a copy. The output borrows the input's
// buffer, so it is valid only as long as that buffer is.
void ReshapeTransform::prepare_output(const Tensor& input, Tensor& output, std::vector<uint8_t>& storage) {
  const TensorDesc desc = output_desc(TensorDesc{input.shape, input.dtype});
  output.shape = desc.shape;
  output.dtype = desc.dtype;
  output.data = input.data;
  storage.clear();
}

bool ReshapeTransform::run(const Tensor* input, Tensor* output) {
  require_tensor_pointers(input, output, __FILE__, __LINE__);
  if (input->dtype != output->dtype) {
    NIMORT_THROW(format_message("Reshape input tensor datatype({}) is not the same as output tensor datatype({})",
                                input->dtype, output->dtype));
  }
  if (!from_.empty() && input->shape != from_)
    NIMORT_THROW("Input tensor shape does not match reshape 'from' attribute");
  if (!to_.empty() && output->shape != to_) NIMORT_THROW("Output tensor shape does not match reshape 'to' attribute");
  // A count beyond 64 bits has no storage size either: the size step below reports it.
  const std::optional<uint64_t> input_count = element_count(input->shape);
  const std::optional<uint64_t> output_count = element_count(output->shape);
  // For example, {2,3} into {7} stops here with 6 against 7, before any byte size is computed.
  if (input_count && output_count && *input_count != *output_count) {
    NIMORT_THROW(format_message("Reshape element count mismatch: input={} output={}", *input_count, *output_count));
  }
  const uint64_t input_bytes = tensor_size_bytes(*input);
  const uint64_t output_bytes = tensor_size_bytes(*output);
  if (input_bytes != output_bytes) {
    NIMORT_THROW(format_message("Reshape data size mismatch: input={} output={}", input_bytes, output_bytes));
  }
  // The pointers are equal after prepare_output, so nothing moves. memmove rather than memcpy,
  // because a caller's two buffers may still overlap.
  if (input->data != output->data) std::memmove(output->data, input->data, input_bytes);
  return true;
}

}  // namespace nimort
