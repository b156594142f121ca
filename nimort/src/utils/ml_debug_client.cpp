/*
 * Runs a background thread that connects to a peer over loopback TCP and writes requested slices
 * of a spill buffer to files under the working directory. The constructor stores the buffer and
 * settings, then starts the thread, which retries the connection and handles one fixed-size
 * request at a time: parse, write the slice, reply. The session ends on a terminate request, a
 * closed connection or a socket error. Settings come from a mutex-guarded global that a scoped
 * object can replace for a while; each client works on its own copy. Destroying the client waits
 * for the thread, so it can block until the session ends.
 */
#include "utils/ml_debug_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "platform/os/loopback_tcp.h"
#include "utils/fork_locks.h"
#include "utils/logger.h"
#include "utils/ml_debug_console.h"

namespace nimort::ml_debug {

namespace {

constexpr const char* kFnLoop = "nimort::ml_debug::MLDebugClient::Impl::client_loop";
constexpr const char* kFnConnect = "nimort::ml_debug::connect_with_retry";
constexpr const char* kFnSlice = "nimort::ml_debug::MLDebugClient::Impl::write_spill_slice";

// Empty means that no override is active, and client_settings() then gives the defaults.
std::optional<ClientSettings> g_settings;  // guarded by settings_mutex()

// Short-held: one of the library's object locks.
std::mutex& settings_mutex() { return platform::os::object_lock_of(&g_settings); }

// An owned file descriptor.
class Fd {
 public:
  // A negative value means that nothing is owned, so the destructor closes nothing.
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice, and by then the number could belong to another
  // file.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Hands the descriptor to the caller, who must close it; the destructor then finds -1.
  int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor first, so `fd` must not be the one already held.
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Empty parts are kept: "a//b" gives "a", "", "b", and "a/" gives "a", "". The result has at least
// one part even for an empty name, so callers may use back().
std::vector<std::string> split_components(const std::string& name) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t slash = name.find('/', start);
    parts.push_back(name.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) return parts;
    start = slash + 1;
  }
}

// Opens the spill file under the working directory without following a link at any
// component; an existing regular file is truncated, anything else refused. -1 on failure.
int open_spill_file(const std::string& name) {
  const std::vector<std::string> parts = split_components(name);
  Fd dir(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return -1;
  // Walks through all parts but the last, each opened relative to the directory before it. For
  // "a/b/c.bin" it opens "a", then "b" inside it, and leaves "c.bin" for the file open.
  // Directories are not created, so a missing one fails the call.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const int next = ::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return -1;
    dir.reset(next);
  }
  // O_NONBLOCK keeps a FIFO planted at the name from blocking the open; it is refused below.
  Fd file(::openat(dir.get(), parts.back().c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
  if (file.get() < 0) return -1;
  struct stat st {};
  // The type is checked on the open descriptor rather than the path, so the answer concerns the
  // very file that will be written.
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return -1;
  // Truncation waits until the file is known to be regular, which is why O_TRUNC is not among the
  // open flags.
  if (::ftruncate(file.get(), 0) != 0) return -1;
  return file.release();
}

// Loops because write() may take fewer bytes than asked. An interrupted call is repeated; any
// other error, or a result of 0, fails. A size of 0 succeeds without a call.
bool write_all(int fd, const void* data, size_t size) {
  const char* cursor = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, cursor, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    cursor += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

uint32_t read_le32(const uint8_t* p) {
  // Bytes 10 02 00 00 (hexadecimal) give 0x210, that is 528. Each byte is widened before its
  // shift, since shifting a promoted int by 24 could reach the sign bit.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

ClientSettings client_settings() {
  std::lock_guard<std::mutex> lock(settings_mutex());
  return g_settings.value_or(ClientSettings{});
}

// Saves the optional itself, so "no override" is restored as such. Nested scopes must end in
// reverse order, or an older value would replace a newer one.
ScopedClientSettings::ScopedClientSettings(const ClientSettings& settings) {
  std::lock_guard<std::mutex> lock(settings_mutex());
  saved_ = g_settings;
  g_settings = settings;
}

ScopedClientSettings::~ScopedClientSettings() {
  std::lock_guard<std::mutex> lock(settings_mutex());
  g_settings = saved_;
}

bool is_acceptable_spill_name(const std::string& name) {
  if (name.empty() || name.front() == '/') return false;
  for (const std::string& part : split_components(name)) {
    // Refusing empty parts also rules out "a//b" and a trailing slash. Only whole parts are
    // compared, so "a..b" passes while "a/../b" does not.
    if (part.empty() || part == "." || part == "..") return false;
  }
  return true;
}

// The constructor fills the buffer and settings before the thread starts, and the thread's
// functions only read them afterwards, so they need no lock.
struct MLDebugClient::Impl {
  std::optional<dorv::bo> spill_bo;
  ClientSettings settings;
  std::thread thread;
  // The process that started the thread: a forked child has none of its parent's.
  uint64_t process = platform::os::process_identity();

  std::optional<platform::os::LoopbackTcpClient> connect_with_retry() const;
  void client_loop();
  void write_spill_slice(const std::string& name, uint32_t offset, uint32_t size);
};

std::optional<platform::os::LoopbackTcpClient> MLDebugClient::Impl::connect_with_retry() const {
  const int32_t attempts = settings.attempts;
  bool notified = false;
  // Each attempt makes a new socket, and a failure to create one uses up an attempt too. With zero
  // or fewer attempts the result is empty at once.
  for (int32_t attempt = 1; attempt <= attempts; ++attempt) {
    std::optional<platform::os::LoopbackTcpClient> socket;
    try {
      socket.emplace(static_cast<uint16_t>(settings.port));
    } catch (const std::exception& e) {
      NIMORT_LOG_WARN(kFnConnect, "{}", std::string("[ml_debug] L3 dump: cannot create socket: ") + e.what());
      std::this_thread::sleep_for(settings.retry_sleep);
      continue;
    }
    if (socket->connect()) return socket;
    socket->close();
    // The console hint appears once per call, however many attempts fail.
    if (!notified) {
      console_print_line("[nimort] ML debug: waiting for Vexscope on " +
                         std::string(platform::os::LoopbackTcpClient::kAddress) + ":" + std::to_string(settings.port) +
                         ". Launch it with -l3 for layer-wise L3 dumping.");
      notified = true;
    }
    NIMORT_LOG_DEBUG(
        kFnConnect, "{}",
        "[ml_debug] L3 dump: connect attempt " + std::to_string(attempt) + "/" + std::to_string(attempts) + " failed");
    // sleep_for measures on the steady clock.
    std::this_thread::sleep_for(settings.retry_sleep);
  }
  return std::nullopt;
}

void MLDebugClient::Impl::write_spill_slice(const std::string& name, uint32_t offset, uint32_t size) {
  if (!spill_bo || !*spill_bo) {
    NIMORT_LOG_WARN(kFnSlice, "{}", "[ml_debug] L3 dump: no spill BO available, skipping '" + name + "'");
    return;
  }
  const size_t bo_size = spill_bo->size();
  // With size at most the buffer size and offset inside it, the slice wraps at most once.
  if (size == 0 || size > bo_size || offset >= bo_size) {
    NIMORT_LOG_ERROR(kFnSlice, "{}",
                     "[ml_debug] L3 dump: request offset=" + std::to_string(offset) + " size=" + std::to_string(size) +
                         " does not fit spill BO of " + std::to_string(bo_size) + " bytes, skipping '" + name + "'");
    return;
  }
  // The peer names the file: only plain relative names under the working directory.
  if (!is_acceptable_spill_name(name)) {
    NIMORT_LOG_WARN(kFnSlice, "{}", "[ml_debug] L3 dump: refusing file name '" + name + "'");
    return;
  }
  Fd file(open_spill_file(name));
  if (file.get() < 0) {
    NIMORT_LOG_ERROR(kFnSlice, "{}", "[ml_debug] L3 dump: cannot open '" + name + "' for writing");
    return;
  }
  // The whole buffer is synced before the mapping is read, as a wrapping slice touches both its
  // ends.
  spill_bo->sync(dorv::device_to_host, bo_size, 0);
  const auto* mapped = static_cast<const uint8_t*>(spill_bo->map());

  uint8_t header[8];
  // The file begins with the slice size as 8 little-endian bytes: a size of 528 gives 10 02 and
  // six zero bytes.
  for (int i = 0; i < 8; ++i) header[i] = static_cast<uint8_t>(static_cast<uint64_t>(size) >> (8 * i));
  // The slice runs to the buffer's end and goes on from its start.
  const size_t first = std::min<size_t>(size, bo_size - offset);
  bool ok = write_all(file.get(), header, sizeof header) && write_all(file.get(), mapped + offset, first);
  if (ok && first < size) ok = write_all(file.get(), mapped, size - first);
  // release() keeps the destructor from closing again, and a close error counts as a failed write
  // because some errors surface only there.
  if (::close(file.release()) != 0) ok = false;
  if (!ok) {
    NIMORT_LOG_ERROR(kFnSlice, "{}", "[ml_debug] L3 dump: write to '" + name + "' failed");
    return;
  }
  NIMORT_LOG_DEBUG(kFnSlice, "{}",
                   "[ml_debug] L3 dump: wrote " + std::to_string(size) + " bytes from spill BO offset " +
                       std::to_string(offset) + " to '" + name + "'");
}

void MLDebugClient::Impl::client_loop() {
  std::optional<platform::os::LoopbackTcpClient> socket = connect_with_retry();
  if (!socket) {
    NIMORT_LOG_WARN(kFnLoop, "{}", "[ml_debug] L3 dump: Vexscope never connected; giving up");
    return;
  }
  NIMORT_LOG_INFO(kFnLoop, "{}", "[ml_debug] L3 dump: connected, listening for dump requests");
  // A failed send becomes an exception, so the catch below ends the session.
  const auto reply = [&socket](const char* text) {
    const platform::os::SocketIo sent = socket->send(text, std::strlen(text));
    if (sent.status != platform::os::SocketIo::Status::ok) {
      throw std::runtime_error("send() failed: " + platform::os::socket_error_text(sent.error));
    }
  };
  try {
    uint8_t request[kRequestBytes];
    for (;;) {
      std::memset(request, 0, sizeof request);
      const platform::os::SocketIo got = socket->recv_all(request, sizeof request);
      if (got.status == platform::os::SocketIo::Status::failed) {
        throw std::runtime_error("recv() failed: " + platform::os::socket_error_text(got.error));
      }
      if (got.status == platform::os::SocketIo::Status::closed) {
        NIMORT_LOG_INFO(kFnLoop, "{}",
                        "[ml_debug] L3 dump: connection closed by server after " + std::to_string(got.bytes) + " of " +
                            std::to_string(kRequestBytes) + " bytes");
        break;
      }
      // Forces a terminator, so building the string cannot run past the name field into the
      // numbers behind it.
      request[kRequestNameBytes - 1] = 0;
      const std::string name(reinterpret_cast<const char*>(request));
      const uint32_t offset = read_le32(request + kRequestNameBytes);
      const uint32_t size = read_le32(request + kRequestNameBytes + 4);
      // Termination needs the special name with both numbers zero; otherwise the name is handled
      // as a file name.
      if (name == kTerminateName && offset == 0 && size == 0) {
        NIMORT_LOG_INFO(kFnLoop, "{}", "[ml_debug] L3 dump: server requested termination");
        reply(kTerminateReply);
        break;
      }
      write_spill_slice(name, offset, size);
      // Sent after the slice call returns, so a file it wrote is already closed when the peer gets
      // the reply.
      reply(kDataReply);
    }
  } catch (const std::exception& e) {
    NIMORT_LOG_ERROR(kFnLoop, "{}", std::string("[ml_debug] L3 dump: socket error, ending session: ") + e.what());
  }
  NIMORT_LOG_INFO(kFnLoop, "{}", "[ml_debug] L3 dump: client loop terminated");
  socket->close();
}

MLDebugClient::MLDebugClient(std::optional<dorv::bo> spill_bo)
    : MLDebugClient(std::move(spill_bo), client_settings()) {}

MLDebugClient::MLDebugClient(std::optional<dorv::bo> spill_bo, const ClientSettings& settings)
    : impl_(std::make_unique<Impl>()) {
  impl_->spill_bo = std::move(spill_bo);
  impl_->settings = settings;
  Impl* impl = impl_.get();
  // Started last, once the fields are set. The raw pointer stays valid because the destructor
  // waits before the Impl is freed.
  impl_->thread = std::thread([impl] {
    // Nothing may leave the thread; the loop logs its own failures.
    try {
      impl->client_loop();
    } catch (...) {
    }
  });
}

MLDebugClient::~MLDebugClient() { wait(); }

void MLDebugClient::wait() {
  // Returns at once when the thread was already joined, so calling wait() before destruction is
  // fine.
  if (!impl_ || !impl_->thread.joinable()) return;
  if (impl_->process == platform::os::process_identity()) {
    impl_->thread.join();
  } else {
    // The client's thread is not in this process (it forked): there is nothing to wait for.
    let_go_unjoined(impl_->thread);
  }
}

}  // namespace nimort::ml_debug
