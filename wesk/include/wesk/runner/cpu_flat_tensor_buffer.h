#pragma once

#include <memory>
#include <vector>

#include "tarq/export.h"
#include "wesk/runner/tensor_buffer.h"

namespace wesk {

// A tensor's elements in row-major order from one host address that the caller owns.
class BRELAN_EXPORT CpuFlatTensorBuffer : public TensorBuffer {
 public:
  CpuFlatTensorBuffer(void* data, const tarq::Tensor* tensor);
  ~CpuFlatTensorBuffer() override;

  // An empty index gives the whole data. Otherwise the index needs one entry per
  // dimension, each inside its dimension (std::out_of_range otherwise).
  std::pair<std::uint64_t, size_t> data(std::vector<int> idx) override;

 protected:
  void* data_;
};

// A flat host buffer that owns its zero-filled storage.
class BRELAN_EXPORT CpuFlatTensorBufferOwned : public CpuFlatTensorBuffer {
 public:
  explicit CpuFlatTensorBufferOwned(const tarq::Tensor* tensor);
  ~CpuFlatTensorBufferOwned() override;

 private:
  std::vector<char> buffer_;
};

BRELAN_EXPORT std::unique_ptr<TensorBuffer> alloc_cpu_flat_tensor_buffer(const tarq::Tensor* tensor);
BRELAN_EXPORT std::vector<std::unique_ptr<TensorBuffer>> alloc_cpu_flat_tensor_buffers(
    const std::vector<const tarq::Tensor*>& tensors);

}  // namespace wesk
