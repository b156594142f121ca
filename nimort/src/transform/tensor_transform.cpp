#include "transform/tensor_transform.h"

#include "utils/dtype.h"
#include "utils/errors.h"

namespace nimort {

void ITensorTransform::prepare_output(const Tensor& input, Tensor& output, std::vector<uint8_t>& storage) {
  const TensorDesc desc = output_desc(TensorDesc{input.shape, input.dtype});
  output.shape = desc.shape;
  output.dtype = desc.dtype;
  const uint64_t bytes = tensor_size_bytes(output);
  // Some capacity even for an empty tensor, so that its data pointer is not null.
  storage.reserve(bytes > 0 ? bytes : 1);
  storage.resize(bytes);
  output.data = storage.data();
}

void check_output_holds(const Tensor& output, uint64_t conversion_elements, uint64_t element_bytes, const char* file,
                        uint64_t line) {
  // Saturated: an overflowing conversion is larger than any output can hold.
  uint64_t conversion_bytes = 0;
  if (__builtin_mul_overflow(conversion_elements, element_bytes, &conversion_bytes)) conversion_bytes = UINT64_MAX;
  uint64_t size = 0;
  if (output.dtype.empty()) {
    // Undescribed: the transform describes it (its memory is the caller's to size).
    if (output.shape.empty()) return;
    // No dtype to size it by: its shape in the conversion's elements is what it holds.
    const std::optional<uint64_t> count = element_count(output.shape);
    if (!count || __builtin_mul_overflow(*count, element_bytes, &size)) size = UINT64_MAX;
  } else {
    size = tensor_size_bytes(output);
  }
  if (size < conversion_bytes) {
    throw_runtime_error(
        format_message("Output tensor size ({}) is smaller than conversion size ({})", size, conversion_bytes), file,
        line);
  }
}

}  // namespace nimort
