#include "graph-engine/layer_dump_client.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <system_error>
#include <vector>

#include "graph-engine/settings.hpp"
#include "platform/os/loopback_tcp.h"

namespace fs = std::filesystem;

namespace {

constexpr int kReceiveSliceMs = 100;  // how often a waiting receive looks at the running flag
constexpr int kRestOfRequestMs = 1000;
constexpr const char* kAck = "Client received data";
constexpr const char* kTerminationAck = "Client received termination command";

void out_line(const std::string& text) { std::cout << text << std::endl; }
void err_line(const std::string& text) { std::cerr << text << std::endl; }

std::uint32_t le32(const unsigned char* bytes) {
  return std::uint32_t{bytes[0]} | (std::uint32_t{bytes[1]} << 8) | (std::uint32_t{bytes[2]} << 16) |
         (std::uint32_t{bytes[3]} << 24);
}

bool write_all(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Whether `path` lies at or below `root` (both absolute and normalised).
bool lies_below(const fs::path& path, const fs::path& root) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

}  // namespace

LayerDumpClient::LayerDumpClient(dorv::bo* bo, int port) : port_(port), bo_(bo) {
  running_.exchange(true);
  thread_ = std::thread([this] { client_loop(); });
}

LayerDumpClient::~LayerDumpClient() {
  if (running_.exchange(false)) {
    if (thread_.joinable()) thread_.join();
    out_line("Socket client stopped.");
  } else if (thread_.joinable()) {
    thread_.join();
  }
}

void LayerDumpClient::join() {
  if (thread_.get_id() == std::this_thread::get_id()) {
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
  }
  if (thread_.joinable()) thread_.join();
}

void LayerDumpClient::pause(int ms) const {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (running_.load() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 20)));
  }
}

void LayerDumpClient::client_loop() {
  bool ended = false;
  const auto port = static_cast<std::uint16_t>(port_ & 0xFFFF);
  while (running_.load() && !ended) {
    std::optional<platform::os::LoopbackTcpClient> socket;
    try {
      socket.emplace(port);
    } catch (const std::exception& error) {
      err_line(std::string("Error creating socket: ") + error.what());
      pause(1000);
      continue;
    }
    out_line(
        "Please Launch Vexscope for layer-wise L3 Dumping (-l3 flag). Attempting to connect to server on port " +
        std::to_string(port_) + "...");
    if (!socket->connect(1000)) {
      socket->close();
      pause(4000);
      continue;
    }
    out_line("Connected to server. Listening for L3 data...");
    while (running_.load()) {
      unsigned char request[kRequestSize];
      std::memset(request, 0, sizeof request);
      platform::os::SocketIo got = socket->recv(request, sizeof request, kReceiveSliceMs);
      if (got.status == platform::os::SocketIo::Status::timed_out) continue;
      if (got.status == platform::os::SocketIo::Status::ok && got.bytes < sizeof request) {
        // The rest of a request split on its way.
        const platform::os::SocketIo rest =
            socket->recv_all(request + got.bytes, sizeof request - got.bytes, kRestOfRequestMs);
        got.bytes += rest.bytes;
      }
      if (got.status == platform::os::SocketIo::Status::closed) {
        out_line("Connection closed by server (gracefully).");
        ended = true;
        break;
      }
      if (got.status == platform::os::SocketIo::Status::failed) {
        err_line("recv failed: " + platform::os::socket_error_text(got.error));
        break;
      }
      if (got.bytes != sizeof request) {
        err_line("recv received " + std::to_string(got.bytes) + " bytes, but expected " +
                 std::to_string(kRequestSize) + " bytes.");
        break;
      }
      request[511] = 0;
      const char* path = reinterpret_cast<const char*>(request);
      const std::uint32_t offset = le32(request + 512);
      const std::uint32_t size = le32(request + 516);
      if (std::strcmp(path, "TERMINATE_CONNECTION") == 0 && offset == 0 && size == 0) {
        out_line("Received termination message from server.");
        socket->send(kTerminationAck, std::strlen(kTerminationAck), kRestOfRequestMs);
        ended = true;
        break;
      }
      try {
        handle_request(path, offset, size);
      } catch (const std::exception& error) {
        // A device error ends this request, not the client.
        err_line(std::string("dump request failed: ") + error.what());
      }
      if (socket->send(kAck, std::strlen(kAck), kRestOfRequestMs).status != platform::os::SocketIo::Status::ok) {
        err_line("send (ack) failed: " + platform::os::socket_error_text(socket->last_error()));
        break;
      }
    }
    socket->close();
    if (running_.load()) pause(100);
  }
  out_line("Client loop terminated.");
}

std::optional<fs::path> LayerDumpClient::confine(const std::string& path, const fs::path& root, std::string& reason) {
  if (path.empty()) {
    reason = "empty path";
    return std::nullopt;
  }
  const fs::path requested(path);
  for (const fs::path& part : requested) {
    if (part == "..") {
      reason = "path " + path + " has a \"..\" component";
      return std::nullopt;
    }
  }
  std::error_code ec;
  const fs::path base = fs::weakly_canonical(fs::absolute(root, ec), ec);
  if (ec) {
    reason = "dump root " + root.string() + " cannot be resolved";
    return std::nullopt;
  }
  const fs::path full = requested.is_absolute() ? requested.lexically_normal() : (base / requested).lexically_normal();
  // Folders on the way may be links themselves: where they lead must stay below the root.
  const fs::path parent = fs::weakly_canonical(full.parent_path(), ec);
  if (ec || !lies_below(full, base) || !lies_below(parent, base) || full.filename().empty()) {
    reason = "path " + path + " lies outside the dump root " + base.string();
    return std::nullopt;
  }
  if (fs::is_symlink(fs::symlink_status(full, ec))) {
    reason = "path " + path + " is a symbolic link";
    return std::nullopt;
  }
  return parent / full.filename();
}

void LayerDumpClient::handle_request(const char* path, std::uint32_t offset, std::uint32_t size) {
  out_line(std::string("Processing data: ") + path + " " + std::to_string(offset) + " " + std::to_string(size));
  const std::uint64_t s = bo_ != nullptr && *bo_ ? bo_->size() : 0;
  if (size == 0 || offset >= s || size > s) {
    err_line("Rejecting invalid dump request: offset=" + std::to_string(offset) + " size=" + std::to_string(size) +
             " bo_size=" + std::to_string(s));
    return;
  }
  std::string reason;
  const std::optional<fs::path> target = confine(path, GraphEngine::debugger_dump_root(), reason);
  if (!target) {
    err_line("Rejecting invalid dump request: " + reason);
    return;
  }
  // O_NOFOLLOW: a link put in place after the check is not followed either.
  const int fd = ::open(target->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    out_line(std::string("Unable to open file ") + path);
    return;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  const char* bytes = nullptr;
  try {
    bo_->sync(dorv::device_to_host, static_cast<std::size_t>(s), 0);
    bytes = bo_->map<const char*>();
  } catch (...) {
    // No empty file stays behind for a request that could not be served.
    ::unlink(target->c_str());
    throw;
  }
  unsigned char header[8];
  for (int i = 0; i < 8; ++i) header[i] = static_cast<unsigned char>((std::uint64_t{size} >> (8 * i)) & 0xFF);
  write_all(fd, header, sizeof header);
  if (std::uint64_t{offset} + size <= s) {
    write_all(fd, bytes + offset, size);
  } else {
    // The slice wraps around the end of the buffer.
    write_all(fd, bytes + offset, static_cast<std::size_t>(s - offset));
    write_all(fd, bytes, static_cast<std::size_t>(std::uint64_t{offset} + size - s));
  }
}
