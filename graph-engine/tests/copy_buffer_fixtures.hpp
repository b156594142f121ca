#pragma once

// Tensors, buffers and memory for the tests of GraphEngine::copy_buffer.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarq/tensor/tensor.h"
#include "wesk/runner/tensor_buffer.h"

namespace copy_buffer_test {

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

// What a test tensor carries: its type, element count and conversion attributes.
struct TensorSpec {
  tarq::DataType type;
  int elements = 16;
  std::optional<int> fix_point;
  std::optional<float> scale;
  std::optional<int> zero_point;
};

inline TensorSpec fix(tarq::DataType type, int fix_point, int elements = 16) {
  return TensorSpec{type, elements, fix_point, std::nullopt, std::nullopt};
}
inline TensorSpec quantized(tarq::DataType type, float scale, int zero_point, int elements = 16) {
  return TensorSpec{type, elements, std::nullopt, scale, zero_point};
}
inline TensorSpec plain(tarq::DataType type, int elements = 16) {
  return TensorSpec{type, elements, std::nullopt, std::nullopt, std::nullopt};
}

inline std::unique_ptr<tarq::Tensor> make_tensor(const TensorSpec& spec, const std::string& name = "t") {
  std::unique_ptr<tarq::Tensor> tensor = tarq::Tensor::create(name, {spec.elements}, spec.type);
  if (spec.fix_point) tensor->set_attr("fix_point", *spec.fix_point);
  if (spec.scale) tensor->set_attr("scale", std::vector<float>{*spec.scale});
  if (spec.zero_point) tensor->set_attr("zero_point", std::vector<int>{*spec.zero_point});
  return tensor;
}

inline const tarq::DataType kInt8{tarq::DataType::INT, 8};
inline const tarq::DataType kXint8{tarq::DataType::XINT, 8};
inline const tarq::DataType kInt16{tarq::DataType::INT, 16};
inline const tarq::DataType kFloat32{tarq::DataType::FLOAT, 32};

}  // namespace copy_buffer_test
