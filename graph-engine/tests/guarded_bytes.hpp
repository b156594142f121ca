#pragma once

// Bytes between two inaccessible pages, the last byte right before the second one: a
// read or write past the end (or far enough before the start) faults at once, also where
// no sanitizer watches.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace graph_engine_test {

class GuardedBytes {
 public:
  explicit GuardedBytes(size_t size) : size_(size) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t data_pages = (size + page - 1) / page;
    mapped_ = (data_pages + 2) * page;
    void* mapping = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) throw std::runtime_error("GuardedBytes: mmap failed");
    mapping_ = static_cast<std::uint8_t*>(mapping);
    std::uint8_t* end = mapping_ + (data_pages + 1) * page;
    if (mprotect(mapping_, page, PROT_NONE) != 0 || mprotect(end, page, PROT_NONE) != 0) {
      munmap(mapping_, mapped_);
      throw std::runtime_error("GuardedBytes: mprotect failed");
    }
    data_ = end - size;
  }
  ~GuardedBytes() { munmap(mapping_, mapped_); }
  GuardedBytes(const GuardedBytes&) = delete;
  GuardedBytes& operator=(const GuardedBytes&) = delete;

  std::uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  void fill(std::uint8_t value) const { std::memset(data_, value, size_); }

 private:
  std::uint8_t* mapping_ = nullptr;
  size_t mapped_ = 0;
  std::uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace graph_engine_test
