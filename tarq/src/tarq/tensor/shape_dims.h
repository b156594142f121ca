#pragma once

// The dimensions of a tensor. Nearly every tensor has six or fewer, which live inside the
// tensor itself; a graph of many ops then makes no heap block per shape.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tarq {

class ShapeDims {
 public:
  static constexpr size_t kInline = 6;

  ShapeDims() = default;
  ShapeDims(const std::int32_t* first, size_t count) { assign(first, first + count); }
  explicit ShapeDims(const std::vector<std::int32_t>& dims) : ShapeDims(dims.data(), dims.size()) {}
  ShapeDims(const ShapeDims& other) : ShapeDims(other.data(), other.size()) {}
  ShapeDims& operator=(const ShapeDims& other) {
    if (this != &other) assign(other.begin(), other.end());
    return *this;
  }
  // Inline dimensions are copied; a heap block changes hands.
  ShapeDims(ShapeDims&& other) noexcept { take_(std::move(other)); }
  ShapeDims& operator=(ShapeDims&& other) noexcept {
    if (this != &other) {
      heap_.reset();
      take_(std::move(other));
    }
    return *this;
  }

  void assign(const std::int32_t* first, const std::int32_t* last) {
    const size_t count = static_cast<size_t>(last - first);
    std::int32_t* target = inline_;
    if (count > kInline) {
      // `first` may point into the block being replaced: fill a new one before dropping it.
      if (!heap_ || count > capacity_) {
        auto block = std::make_unique<std::int32_t[]>(count);
        std::copy(first, last, block.get());
        heap_ = std::move(block);
        capacity_ = static_cast<std::uint32_t>(count);
        size_ = static_cast<std::uint32_t>(count);
        return;
      }
      target = heap_.get();
    }
    std::copy(first, last, target);
    if (count <= kInline) heap_.reset();
    size_ = static_cast<std::uint32_t>(count);
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::int32_t* data() const { return heap_ ? heap_.get() : inline_; }
  const std::int32_t* begin() const { return data(); }
  const std::int32_t* end() const { return data() + size_; }
  std::int32_t operator[](size_t i) const { return data()[i]; }
  std::vector<std::int32_t> to_vector() const { return std::vector<std::int32_t>(begin(), end()); }

  friend bool operator==(const ShapeDims& a, const std::vector<std::int32_t>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  void take_(ShapeDims&& other) {
    size_ = other.size_;
    if (other.heap_) {
      heap_ = std::move(other.heap_);
      capacity_ = other.capacity_;
    } else {
      std::copy(other.inline_, other.inline_ + other.size_, inline_);
    }
    other.size_ = 0;
  }

  std::int32_t inline_[kInline] = {};
  std::uint32_t size_ = 0;
  std::uint32_t capacity_ = 0;  // of heap_, when there is one
  std::unique_ptr<std::int32_t[]> heap_;
};

}  // namespace tarq
