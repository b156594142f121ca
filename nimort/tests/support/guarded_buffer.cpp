/*
 * Maps whole pages plus one more, closes that last page to access and places the data so that it
 * ends where the closed page begins.
 */
#include "guarded_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace nimort::testing {

GuardedBuffer::GuardedBuffer(size_t bytes) : size_(bytes) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // Rounded up: with 4096-byte pages, 5000 bytes take 2 data pages, and 3 are mapped.
  const size_t data_pages = (bytes + page - 1) / page;
  mapped_ = (data_pages + 1) * page;
  mapping_ = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping_ == MAP_FAILED)
    throw std::runtime_error("GuardedBuffer: mmap failed: " + std::string(std::strerror(errno)));
  auto* base = static_cast<unsigned char*>(mapping_);
  if (::mprotect(base + data_pages * page, page, PROT_NONE) != 0) {
    ::munmap(mapping_, mapped_);
    throw std::runtime_error("GuardedBuffer: mprotect failed: " + std::string(std::strerror(errno)));
  }
  // Those 5000 bytes start at offset 3192, so the size decides the start's alignment.
  data_ = base + data_pages * page - bytes;
}

GuardedBuffer::~GuardedBuffer() { ::munmap(mapping_, mapped_); }

}  // namespace nimort::testing
