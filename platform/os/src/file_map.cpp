#include "platform/os/file_map.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace platform::os {

FileMap::FileMap(FileMap&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      writable_(std::exchange(other.writable_, false)) {}

FileMap& FileMap::operator=(FileMap&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    writable_ = std::exchange(other.writable_, false);
  }
  return *this;
}

FileMap FileMap::open_read_only(const std::string& path) { return open_mapped(path, false); }

FileMap FileMap::open_copy_on_write(const std::string& path) { return open_mapped(path, true); }

FileMap FileMap::open_mapped(const std::string& path, bool writable) {
  FileMap map;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return map;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
    ::close(fd);
    return map;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  void* view = mmap(nullptr, size, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_PRIVATE, fd, 0);
  if (view == MAP_FAILED) {
    ::close(fd);
    return map;
  }
  map.fd_ = fd;
  map.data_ = view;
  map.size_ = size;
  map.writable_ = writable;
  return map;
}

void FileMap::close() {
  if (data_) {
    munmap(data_, size_);
    data_ = nullptr;
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  size_ = 0;
  writable_ = false;
}

}  // namespace platform::os
