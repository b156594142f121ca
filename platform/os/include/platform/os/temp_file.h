#pragma once

#include <cstddef>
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

// "errno N (text)" for an errno value.
std::string errno_text(int error);

}  // namespace platform::os
