/*
 * Maps a whole regular file into memory, either read-only or as a private copy that can be
 * written. Both ways of opening share open_mapped, which reports a failure as the step reached and
 * an error code, and returns an empty map. A FileMap owns its descriptor and view until close or a
 * move.
 */
#include "platform/os/file_map.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace platform::os {

// The source is left with no descriptor and no view, so closing it cannot release what now belongs
// here.
FileMap::FileMap(FileMap&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      writable_(std::exchange(other.writable_, false)),
      id_(std::exchange(other.id_, FileId{})) {}

FileMap& FileMap::operator=(FileMap&& other) noexcept {
  // Moving onto itself would otherwise close the mapping and then take over the emptied fields.
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    writable_ = std::exchange(other.writable_, false);
    id_ = std::exchange(other.id_, FileId{});
  }
  return *this;
}

FileMap FileMap::open_read_only(const std::string& path, FileMapError* error) {
  return open_mapped(path, false, error);
}

FileMap FileMap::open_copy_on_write(const std::string& path, FileMapError* error) {
  return open_mapped(path, true, error);
}

namespace {

// Notes the failure, closes the descriptor (keeping the code) and gives the empty map.
FileMap failed(FileMapError* error, FileMapError::Step step, int code, int fd) {
  if (error) *error = FileMapError{step, code};
  if (fd >= 0) ::close(fd);
  return FileMap();
}

}  // namespace

FileMap FileMap::open_mapped(const std::string& path, bool writable, FileMapError* error) {
  if (error) *error = FileMapError{};
  FileMap map;
  // Not blocking: a FIFO under the name would otherwise wait for a writer before it is
  // found not to be a regular file. Regular files read and map the same either way.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return failed(error, FileMapError::Step::Open, errno, -1);
  struct stat st {};
  if (fstat(fd, &st) != 0) return failed(error, FileMapError::Step::Size, errno, fd);
  // Opening a directory for reading succeeds on Linux, so it has to be turned away here.
  if (S_ISDIR(st.st_mode)) return failed(error, FileMapError::Step::Open, EISDIR, fd);
  if (!S_ISREG(st.st_mode)) return failed(error, FileMapError::Step::Mapping, EINVAL, fd);
  // mmap refuses a length of zero; a step of its own lets the caller tell an empty file from a
  // failed mapping.
  if (st.st_size <= 0) return failed(error, FileMapError::Step::Empty, EINVAL, fd);
  const size_t size = static_cast<size_t>(st.st_size);
  // With MAP_PRIVATE, writes go to the process's own copies of the pages and never to the file,
  // which is why a read-only descriptor is enough for PROT_WRITE.
  void* view = mmap(nullptr, size, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_PRIVATE, fd, 0);
  if (view == MAP_FAILED) return failed(error, FileMapError::Step::View, errno, fd);
  map.fd_ = fd;
  map.data_ = view;
  map.size_ = size;
  map.writable_ = writable;
  // Device and inode together identify the file, so two paths linked to the same file give equal
  // ids.
  map.id_ = FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  return map;
}

// May be called again: the first call resets what it released. The view goes before size_ is
// cleared, since munmap needs the length.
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
  id_ = FileId{};
}

}  // namespace platform::os
