#include "platform/os/temp_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>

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

namespace {

// Permission bits a file created by an ordinary open(0666) gets under the process's umask,
// read without changing the umask (other threads may be creating files).
mode_t default_file_mode() {
  mode_t mask = 022;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) {
      mask = static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
      break;
    }
  }
  return 0666 & ~mask;
}

}  // namespace

ReplacingFile::~ReplacingFile() { discard(); }

void ReplacingFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

bool ReplacingFile::open(const std::string& target) {
  static std::atomic<unsigned> counter{0};
  discard();
  target_ = target;
  error_ = 0;
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string temp = target + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
    fd_ = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      temp_ = std::move(temp);
      return true;
    }
    error_ = errno;
    if (error_ != EEXIST) return false;
  }
  return false;
}

bool ReplacingFile::write(const void* data, size_t size) {
  if (fd_ < 0) {
    if (error_ == 0) error_ = EBADF;
    return false;
  }
  const char* cursor = static_cast<const char*>(data);
  while (size > 0) {
    const size_t chunk = size < (size_t{1} << 30) ? size : (size_t{1} << 30);
    const ssize_t written = ::write(fd_, cursor, chunk);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      error_ = written < 0 ? errno : EIO;
      return false;
    }
    cursor += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

bool ReplacingFile::commit(bool sync_to_disk) {
  if (fd_ < 0) {
    if (error_ == 0) error_ = EBADF;
    discard();
    return false;
  }
  struct stat existing {};
  const mode_t mode = ::stat(target_.c_str(), &existing) == 0 ? (existing.st_mode & 07777) : default_file_mode();
  bool ok = ::fchmod(fd_, mode) == 0 && (!sync_to_disk || ::fsync(fd_) == 0);
  if (!ok) error_ = errno;
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && ok) {
    error_ = errno;
    ok = false;
  }
  if (ok && ::rename(temp_.c_str(), target_.c_str()) != 0) {
    error_ = errno;
    ok = false;
  }
  if (ok) {
    temp_.clear();
  } else {
    discard();
  }
  return ok;
}

std::string errno_text(int error) {
  return "errno " + std::to_string(error) + " (" + std::strerror(error) + ")";
}

}  // namespace platform::os
