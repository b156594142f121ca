/*
 * Creates files under names that must be new, replaces files in one step, and ties a file's
 * removal to the closing of its handle. ReplacingFile goes through open(), write() and commit():
 * data goes to a temporary file beside the target, which a rename then puts in place, and
 * discard() cleans up otherwise. Delete-on-close files are written, reopened for reading and
 * entered in a map under owned_mutex(), where close_file_handle() finds the path to remove.
 */
#include "platform/os/temp_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <unordered_map>

namespace platform::os {

NewFileResult write_new_file_exclusive(const std::string& path, const void* data, size_t size, size_t max_chunk) {
  NewFileResult result;
  // O_EXCL refuses an existing name, even a symbolic link, so the unlink calls below act on a name
  // this call created.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    result.error = errno;
    result.status = result.error == EEXIST ? NewFileResult::Status::Exists : NewFileResult::Status::Failed;
    return result;
  }
  const char* cursor = static_cast<const char*>(data);
  size_t left = size;
  // A chunk of 0 would make write() return 0, which counts as an error below.
  if (max_chunk == 0) max_chunk = 1;
  while (left > 0) {
    const size_t chunk = left < max_chunk ? left : max_chunk;
    ssize_t written = ::write(fd, cursor, chunk);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      // A write that returns 0 sets no errno, so EIO is reported.
      result.error = written < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(path.c_str());
      result.status = NewFileResult::Status::WriteFailed;
      return result;
    }
    cursor += written;
    left -= static_cast<size_t>(written);
  }
  // close() can report a write error that was delayed until now, so the file counts as created
  // only after it.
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
  // Used when the status text has no Umask line.
  mode_t mask = 022;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) {
      // The value is octal: "0022" gives 022, and 0666 without those bits is 0644.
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
  // An empty temp_ means there is nothing to remove, so repeated calls and the destructor after a
  // commit do no harm.
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

bool ReplacingFile::open(const std::string& target) {
  static std::atomic<unsigned> counter{0};
  discard();
  target_ = target;
  error_ = 0;
  for (int attempt = 0; attempt < 16; ++attempt) {
    // Beside the target, so that the rename stays within one file system. The process id and the
    // counter keep names apart between processes and threads, as in "a.txt.tmp.42.0".
    std::string temp = target + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
    fd_ = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      temp_ = std::move(temp);
      return true;
    }
    error_ = errno;
    // Only a taken name is worth another try.
    if (error_ != EEXIST) return false;
  }
  return false;
}

bool ReplacingFile::write(const void* data, size_t size) {
  if (fd_ < 0) {
    // Keeps the cause that a failed open() left; EBADF stands for a file that has no recorded
    // error.
    if (error_ == 0) error_ = EBADF;
    return false;
  }
  const char* cursor = static_cast<const char*>(data);
  while (size > 0) {
    // Pieces of at most 1 GiB stay under the Linux limit for one write.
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
  // An existing target passes its permission bits on; without this step the replacement would keep
  // the temporary file's 0600.
  const mode_t mode = ::stat(target_.c_str(), &existing) == 0 ? (existing.st_mode & 07777) : default_file_mode();
  // The sync comes before the rename, so the target's name does not move to data that has yet to
  // reach the disk.
  bool ok = ::fchmod(fd_, mode) == 0 && (!sync_to_disk || ::fsync(fd_) == 0);
  if (!ok) error_ = errno;
  const int fd = fd_;
  // Cleared before the close, so that discard() cannot close the same number again after another
  // thread has been given it.
  fd_ = -1;
  if (::close(fd) != 0 && ok) {
    error_ = errno;
    ok = false;
  }
  // The rename swaps the file in one step: a reader that opens the target gets the old content or
  // the new, not a mix.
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

namespace {

// The files behind delete-on-close handles, by descriptor, with the identity they had.
struct OwnedFile {
  std::string path;
  // Device and inode identify the file itself, whatever its path names later.
  dev_t device = 0;
  ino_t inode = 0;
};

std::mutex& owned_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::unordered_map<int, OwnedFile>& owned_files() {
  static std::unordered_map<int, OwnedFile> files;
  return files;
}

std::string unique_suffix() {
  static std::atomic<uint64_t> counter{0};
  // One generator per thread, so it needs no lock; the shared counter mixes a different value into
  // each call.
  static thread_local std::mt19937_64 rng(
      std::random_device{}() ^ static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  uint64_t bits = rng() ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
  std::string out;
  for (int i = 0; i < 8; ++i) {
    out += kChars[bits % 36];
    bits /= 36;
  }
  return out;
}

}  // namespace

DeleteOnCloseFile write_delete_on_close_file(const std::string& dir, const std::string& prefix, const void* data,
                                             size_t size) {
  DeleteOnCloseFile out;
  const std::string base = dir.empty() || dir.back() == '/' ? dir : dir + "/";
  NewFileResult created;
  for (int attempt = 0; attempt < 100; ++attempt) {
    out.path = base + prefix + unique_suffix();
    created = write_new_file_exclusive(out.path, data, size);
    // Only a taken name leads to a new suffix; success and other errors end the loop.
    if (created.status != NewFileResult::Status::Exists) break;
  }
  if (created.status != NewFileResult::Status::Created) {
    out.status = created.status == NewFileResult::Status::WriteFailed ? DeleteOnCloseFile::Status::WriteFailed
                                                                      : DeleteOnCloseFile::Status::CreateFailed;
    out.error = created.error;
    return out;
  }
  const int fd = ::open(out.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    // Saved before the cleanup calls, which may change errno.
    out.error = errno;
    if (fd >= 0) ::close(fd);
    ::unlink(out.path.c_str());
    out.status = DeleteOnCloseFile::Status::ReopenFailed;
    return out;
  }
  {
    std::lock_guard<std::mutex> lock(owned_mutex());
    // Assignment also replaces an entry left under a descriptor number that has since been reused.
    owned_files()[fd] = OwnedFile{out.path, st.st_dev, st.st_ino};
  }
  out.handle = static_cast<FileHandle>(fd);
  out.status = DeleteOnCloseFile::Status::Created;
  return out;
}

void close_file_handle(FileHandle handle) {
  if (handle == kInvalidFileHandle || handle < 0) return;
  const int fd = static_cast<int>(handle);
  std::lock_guard<std::mutex> lock(owned_mutex());
  // A handle without an entry is just closed, and no file is removed.
  const auto it = owned_files().find(fd);
  if (it != owned_files().end()) {
    // Remove the name only while it still names the file this handle holds.
    struct stat st {};
    if (::lstat(it->second.path.c_str(), &st) == 0 && st.st_dev == it->second.device && st.st_ino == it->second.inode) {
      ::unlink(it->second.path.c_str());
    }
    // Erased before the close frees the number, so a new file that gets the same number does not
    // meet this entry.
    owned_files().erase(it);
  }
  ::close(fd);
}

std::string errno_text(int error) { return "errno " + std::to_string(error) + " (" + std::strerror(error) + ")"; }

}  // namespace platform::os
