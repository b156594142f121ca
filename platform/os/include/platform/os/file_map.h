#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform::os {

// Why a file could not be mapped: the step that failed and the system's error code.
struct FileMapError {
  enum class Step {
    None,
    Open,     // opening the file (a folder fails here with EISDIR)
    Size,     // querying its size
    Empty,    // an empty regular file: no bytes to map (EINVAL)
    Mapping,  // not a regular file (EINVAL)
    View,     // mapping its bytes
  };
  Step step = Step::None;
  int code = 0;  // errno
};

// The file itself, whatever name it was opened by: hard links of one file, and every path
// that leads to it, have one identity.
struct FileId {
  uint64_t device = 0;
  uint64_t inode = 0;
  auto operator<=>(const FileId&) const = default;
};

// A whole file mapped read-only. Move-only; the mapping and the descriptor are
// released by close() or the destructor, each exactly once.
class FileMap {
 public:
  FileMap() = default;
  ~FileMap() { close(); }
  FileMap(FileMap&& other) noexcept;
  FileMap& operator=(FileMap&& other) noexcept;
  FileMap(const FileMap&) = delete;
  FileMap& operator=(const FileMap&) = delete;

  // Maps an existing regular file. Fails (empty map) when the file cannot be
  // opened, sized or mapped, and for an empty file.
  // With `error`, a failure says where and why.
  static FileMap open_read_only(const std::string& path, FileMapError* error = nullptr);
  // The same with a writable view whose writes stay private to the process (copy on
  // write): the file itself never changes. For regions that a device may write back
  // into, such as a buffer object made over the mapping.
  static FileMap open_copy_on_write(const std::string& path, FileMapError* error = nullptr);

  bool valid() const { return data_ != nullptr; }
  const unsigned char* data() const { return static_cast<const unsigned char*>(data_); }
  // Writable only for a copy-on-write map.
  unsigned char* mutable_data() const { return writable_ ? static_cast<unsigned char*>(data_) : nullptr; }
  size_t size() const { return size_; }
  int fd() const { return fd_; }
  // The file that was opened and mapped.
  FileId id() const { return id_; }

  void close();

 private:
  static FileMap open_mapped(const std::string& path, bool writable, FileMapError* error);

  int fd_ = -1;
  void* data_ = nullptr;
  size_t size_ = 0;
  bool writable_ = false;
  FileId id_;
};

}  // namespace platform::os
