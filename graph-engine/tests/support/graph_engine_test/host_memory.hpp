#pragma once

// Host memory at a chosen alignment and tensor buffers over memory the caller owns, for
// tests and benchmarks of host copies.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "tarq/tensor/tensor.h"
#include "wesk/runner/tensor_buffer.h"

namespace graph_engine_test {

// Heap memory of exactly `bytes` bytes starting `offset` bytes after a 64-byte boundary,
// so that the sanitizer reports any access before or past it. Elements are read and
// written through memcpy, which any offset allows.
class Region {
 public:
  explicit Region(size_t bytes, size_t offset = 0)
      : offset_(offset),
        bytes_(bytes),
        block_(static_cast<unsigned char*>(
            ::operator new(std::max<size_t>(offset + bytes, 1), std::align_val_t{64}))) {}
  ~Region() { ::operator delete(block_, std::align_val_t{64}); }
  Region(const Region&) = delete;
  Region& operator=(const Region&) = delete;

  unsigned char* data() const { return block_ + offset_; }
  size_t bytes() const { return bytes_; }
  template <typename T>
  T* as() const {
    return reinterpret_cast<T*>(data());
  }
  template <typename T>
  T get(size_t i) const {
    T value;
    std::memcpy(&value, data() + i * sizeof(T), sizeof(T));
    return value;
  }
  template <typename T>
  void set(size_t i, T value) {
    std::memcpy(data() + i * sizeof(T), &value, sizeof(T));
  }
  void fill(unsigned char byte) {
    if (bytes_ > 0) std::memset(data(), byte, bytes_);
  }
  std::vector<unsigned char> snapshot() const { return std::vector<unsigned char>(data(), data() + bytes_); }

 private:
  size_t offset_;
  size_t bytes_;
  unsigned char* block_;
};

// A tensor buffer over memory the test owns: data() gives the address and size it was
// made with, whatever the index.
class ViewBuffer : public wesk::TensorBuffer {
 public:
  ViewBuffer(const tarq::Tensor* tensor, void* address, size_t bytes)
      : wesk::TensorBuffer(tensor), address_(address), bytes_(bytes) {}
  ViewBuffer(const tarq::Tensor* tensor, const Region& region)
      : ViewBuffer(tensor, region.data(), region.bytes()) {}

  std::pair<std::uint64_t, size_t> data(std::vector<int>) override {
    return {reinterpret_cast<std::uint64_t>(address_), bytes_};
  }

 private:
  void* address_;
  size_t bytes_;
};

}  // namespace graph_engine_test
