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

void check_output_holds(const Tensor& output, uint64_t conversion_bytes, const char* file, uint64_t line) {
  if (output.dtype.empty()) return;
  const uint64_t size = tensor_size_bytes(output);
  if (size < conversion_bytes) {
    throw_runtime_error(
        format_message("Output tensor size ({}) is smaller than conversion size ({})", size, conversion_bytes), file,
        line);
  }
}

}  // namespace nimort
