#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "tarq/export.h"
#include "tarq/tensor/tensor.h"
#include "wesk/runner/tensor_buffer.h"

// A tensor's data in host memory it owns: the tensor's data size in bytes, zero when
// made. Whatever the index, data() gives the first byte and the whole size; the
// location is host-virtual and there is no physical address.
template <typename T>
class HostBuffer : public wesk::TensorBuffer {
 public:
  explicit HostBuffer(const tarq::Tensor* tensor)
      : wesk::TensorBuffer(tensor),
        storage_((static_cast<size_t>(tensor->get_data_size()) + sizeof(T) - 1) / sizeof(T)),
        data_(storage_.data()),
        size_(static_cast<size_t>(tensor->get_data_size())) {}

  std::pair<std::uint64_t, size_t> data(std::vector<int>) override {
    return {reinterpret_cast<std::uint64_t>(data_), size_};
  }
  location_t get_location() const override { return location_t::HOST_VIRT; }
  void sync_for_read(std::uint64_t, size_t) override {}
  void sync_for_write(std::uint64_t, size_t) override {}

 private:
  std::vector<T> storage_;
  T* data_;
  size_t size_;
};

// One zero-filled HostBuffer<int8_t> per tensor, in order.
BRELAN_EXPORT std::vector<std::unique_ptr<wesk::TensorBuffer>> make_host_buffers(
    const std::vector<const tarq::Tensor*>& tensors);
