#include "platform/os/temp_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform::os {

NewFileResult write_new_file_exclusive(const std::string& path, const void* data, size_t size,
                                       size_t max_chunk) {
  NewFileResult result;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    result.error = errno;
    result.status = result.error == EEXIST ? NewFileResult::Status::Exists
                                           : NewFileResult::Status::Failed;
    return result;
  }
  const char* cursor = static_cast<const char*>(data);
  size_t left = size;
  if (max_chunk == 0) max_chunk = 1;
  while (left > 0) {
    const size_t chunk = left < max_chunk ? left : max_chunk;
    ssize_t written = ::write(fd, cursor, chunk);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      result.error = written < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(path.c_str());
      result.status = NewFileResult::Status::WriteFailed;
      return result;
    }
    cursor += written;
    left -= static_cast<size_t>(written);
  }
  if (::close(fd) != 0) {
    result.error = errno;
    ::unlink(path.c_str());
    result.status = NewFileResult::Status::WriteFailed;
    return result;
  }
  result.status = NewFileResult::Status::Created;
  return result;
}

std::string errno_text(int error) {
  return "errno " + std::to_string(error) + " (" + std::strerror(error) + ")";
}

}  // namespace platform::os
