/*
 * Gives tensors flat CPU memory, either supplied by the caller or owned by the buffer object, and
 * turns an index into an address and the bytes left from there. The owning variant allocates
 * zeroed storage and then points data_ at it, which is where data() starts its arithmetic. The
 * allocation functions at the end make owning buffers.
 */
#include "wesk/runner/cpu_flat_tensor_buffer.h"

#include <algorithm>
#include <stdexcept>

#include "runner/internal.h"

namespace wesk {

namespace {

// Storage of an owned buffer: the tensor's data size, or its "stride" (the padded size
// of a device layout) when that is larger. A smaller "stride" never shrinks the storage
// below the range that data() reports.
size_t get_tensor_buffer_size(const tarq::Tensor* tensor) {
  size_t size = tensor->get_data_size();
  if (tensor->has_attr("stride")) {
    const std::vector<int> stride = tensor->get_attr<std::vector<int>>("stride");
    const std::int64_t first = stride.at(0);
    // Must come before the cast below: a negative value turned into size_t would be huge and win
    // the max. An empty "stride" has already thrown in at(0).
    if (first < 0) WESK_THROW(std::length_error, "negative \"stride\" " << first << " of tensor " << tensor->get_name());
    size = std::max(size, static_cast<size_t>(first));
  }
  return size;
}

}  // namespace

CpuFlatTensorBuffer::CpuFlatTensorBuffer(void* data, const tarq::Tensor* tensor) : TensorBuffer(tensor), data_(data) {}

CpuFlatTensorBuffer::~CpuFlatTensorBuffer() = default;

std::pair<std::uint64_t, size_t> CpuFlatTensorBuffer::data(std::vector<int> idx) {
  const tarq::Tensor* tensor = get_tensor();
  const std::uint64_t base = reinterpret_cast<std::uint64_t>(data_);
  // No index means the whole tensor; the size is the tensor's data size, without any "stride"
  // padding.
  if (idx.empty()) return {base, tensor->get_data_size()};
  const std::vector<int> shape = tensor->get_shape();
  // The loop below reads one entry per dimension, so a short index throws here. Entries beyond the
  // last dimension are ignored.
  if (idx.size() < shape.size())
    WESK_THROW(std::out_of_range, "index of " << idx.size() << " entries for the " << shape.size()
                                              << " dimensions of tensor " << tensor->get_name());
  std::int64_t offset = 0;
  for (size_t k = 0; k < shape.size(); ++k) {
    if (idx[k] < 0 || idx[k] >= shape[k])
      WESK_THROW(std::out_of_range, "index " << idx[k] << " outside dimension " << k << " of size " << shape[k]
                                             << " of tensor " << tensor->get_name());
    // Row-major, last dimension fastest: shape {2, 3, 4} with index {1, 2, 3} gives 1, then 1 * 3
    // + 2 = 5, then 5 * 4 + 3 = 23. With 32-bit elements that is 92 bytes past the base, with (24
    // - 23) * 4 = 4 bytes left.
    offset = offset * shape[k] + idx[k];
  }
  const std::int64_t element_bytes = tensor->get_bit_width() / 8;
  return {base + static_cast<std::uint64_t>(offset * element_bytes),
          static_cast<size_t>((tensor->get_element_num() - offset) * element_bytes)};
}

// The base class is built before buffer_ exists, so it gets null first and the body sets the real
// address. A tensor of size 0 keeps null.
CpuFlatTensorBufferOwned::CpuFlatTensorBufferOwned(const tarq::Tensor* tensor)
    : CpuFlatTensorBuffer(nullptr, tensor), buffer_(get_tensor_buffer_size(tensor), 0) {
  data_ = buffer_.empty() ? nullptr : buffer_.data();
}

CpuFlatTensorBufferOwned::~CpuFlatTensorBufferOwned() = default;

std::unique_ptr<TensorBuffer> alloc_cpu_flat_tensor_buffer(const tarq::Tensor* tensor) {
  return std::make_unique<CpuFlatTensorBufferOwned>(tensor);
}

// Results keep the order of the input, and a tensor listed twice gets two separate buffers. If one
// allocation throws, the buffers already made are freed with the vector.
std::vector<std::unique_ptr<TensorBuffer>> alloc_cpu_flat_tensor_buffers(const std::vector<const tarq::Tensor*>& tensors) {
  std::vector<std::unique_ptr<TensorBuffer>> buffers;
  buffers.reserve(tensors.size());
  for (const tarq::Tensor* tensor : tensors) buffers.push_back(alloc_cpu_flat_tensor_buffer(tensor));
  return buffers;
}

}  // namespace wesk
