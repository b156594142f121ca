/*
 * Copies a fixed number of bytes from input to output. init takes that number from the host
 * tensor's storage size, so it has to come before run, which tests both tensors against it before
 * touching the output.
 */
#include "transform/copy.h"

#include <cstring>

#include "utils/dtype.h"
#include "utils/errors.h"

namespace nimort {

bool CopyTransform::init(const zav::ITensorTransformationInfoView* info) {
  if (info == nullptr) NIMORT_THROW("Null transform info pointer");
  const std::unique_ptr<zav::ITensorInfoView> host = info->hasHostTensor() ? info->getHostTensor() : nullptr;
  // Without a host tensor the size stays unset, and run refuses to copy.
  expected_bytes_ = host ? tensor_storage_bytes(host->shape(), static_cast<uint8_t>(host->type())) : 0;
  return true;
}

bool CopyTransform::run(const Tensor* input, Tensor* output) {
  if (input == nullptr || output == nullptr) NIMORT_THROW("Null tensor pointer");
  if (input->data == nullptr) NIMORT_THROW("Input data pointer can't be NULL");
  if (output->data == nullptr) NIMORT_THROW("Output data pointer can't be NULL");
  if (expected_bytes_ == 0) NIMORT_THROW("Expected data size not set in transform info");
  const uint64_t input_bytes = tensor_size_bytes(*input);
  if (input_bytes < expected_bytes_) {
    NIMORT_THROW(format_message("Input tensor size ({}) is smaller than copy size ({})", input_bytes, expected_bytes_));
  }
  const uint64_t output_bytes = tensor_size_bytes(*output);
  if (output_bytes < expected_bytes_) {
    NIMORT_THROW(
        format_message("Output tensor size ({}) is smaller than copy size ({})", output_bytes, expected_bytes_));
  }
  // Both size checks are lower bounds: a larger tensor is accepted on either side, and its bytes
  // past expected_bytes_ are left alone. memmove keeps the result right when input and output
  // overlap or share one buffer.
  std::memmove(output->data, input->data, expected_bytes_);
  return true;
}

}  // namespace nimort
