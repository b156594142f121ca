#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform::os {

// Result of creating a new file exclusively.
struct NewFileResult {
  enum class Status { Created, Exists, Failed, WriteFailed };  // Failed: not created
  Status status = Status::Failed;
  int error = 0;  // errno of a failure
};

// Creates `path` only if nothing exists under that name (a symbolic link included,
// which is never followed), with mode 0600, and writes the bytes. A failed write
// removes the file again. Writes go in chunks of at most `max_chunk` bytes.
NewFileResult write_new_file_exclusive(const std::string& path, const void* data, size_t size,
                                       size_t max_chunk = size_t{1} << 30);

// A file written under a temporary name beside its target and renamed over the target
// when committed: the target holds either its old content or all of the new bytes, and a
// symbolic link at the target's name is replaced, never followed. The temporary is made
// exclusively (no link followed); an uncommitted one is removed at destruction.
class ReplacingFile {
 public:
  ReplacingFile() = default;
  ~ReplacingFile();
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;

  // Makes the temporary; false on failure, with error() telling why (EEXIST when no free
  // temporary name was found).
  bool open(const std::string& target);
  // Appends the bytes; false on failure.
  bool write(const void* data, size_t size);
  // Gives the temporary the permission bits of an existing target (else those of an
  // ordinary new file), flushes it to disk when asked, closes it and renames it over the
  // target. False on failure; the temporary is then removed.
  bool commit(bool sync_to_disk = false);

  int error() const { return error_; }
  const std::string& temp_path() const { return temp_; }

 private:
  void discard();

  std::string target_;
  std::string temp_;
  int fd_ = -1;
  int error_ = 0;
};

// An open file of the operating system, pointer-sized; all bits set means none.
using FileHandle = std::intptr_t;
inline constexpr FileHandle kInvalidFileHandle = -1;

// Result of writing a delete-on-close temp file. On a failure nothing is left on disk.
struct DeleteOnCloseFile {
  enum class Status { Created, CreateFailed, WriteFailed, ReopenFailed };
  Status status = Status::CreateFailed;
  int error = 0;     // errno of a failure
  std::string path;  // the file's name (also set after a write or reopen failure)
  FileHandle handle = kInvalidFileHandle;
};

// Creates a new file "<dir>/<prefix>XXXXXX" (unique, never following a link, mode 0600),
// writes all bytes, and reopens it read-only. The returned handle owns the file: closing
// it with close_file_handle removes the file.
DeleteOnCloseFile write_delete_on_close_file(const std::string& dir, const std::string& prefix, const void* data,
                                             size_t size);

// Closes a handle; one of write_delete_on_close_file also removes its file, provided the
// name still names that same file. The invalid handle is ignored.
void close_file_handle(FileHandle handle);

// "errno N (text)" for an errno value.
std::string errno_text(int error);

}  // namespace platform::os
