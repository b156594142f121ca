#pragma once

// Memory whose last byte is followed by an inaccessible page, so that a read or write
// past the end faults at once (also where no sanitizer watches).

#include <cstddef>
#include <cstdint>

namespace nimort::testing {

class GuardedBuffer {
 public:
  explicit GuardedBuffer(size_t bytes);
  ~GuardedBuffer();
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;

  // The first of `size()` bytes; the byte after the last one is in the guard page.
  void* data() const { return data_; }
  size_t size() const { return size_; }
  template <typename T>
  T* as() const {
    return static_cast<T*>(data_);
  }

 private:
  void* mapping_ = nullptr;
  size_t mapped_ = 0;
  void* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace nimort::testing
