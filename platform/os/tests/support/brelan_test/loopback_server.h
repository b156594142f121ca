#pragma once

// A TCP server on 127.0.0.1 for tests of loopback clients. It listens on an ephemeral
// port, accepts one connection and plays a script on a thread of its own: send bytes,
// expect a number of bytes, pause. After the script it closes the connection. Every wait
// has a time-out (by default the hang guard: a client on a busy machine may be slow, never
// that slow), so the server stops on its own even when the client never comes or stops
// talking; the destructor joins the thread.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "brelan_test/hang_guard.h"

namespace brelan_test {

class LoopbackServer {
 public:
  struct Step {
    enum class Kind { send, expect, pause };
    Kind kind = Kind::send;
    std::string bytes;  // send
    size_t count = 0;   // expect: bytes to read; pause: milliseconds
  };
  static Step send(std::string bytes) { return {Step::Kind::send, std::move(bytes), 0}; }
  static Step expect(size_t count) { return {Step::Kind::expect, {}, count}; }
  static Step pause(size_t milliseconds) { return {Step::Kind::pause, {}, milliseconds}; }

  // What happened, once the script ended.
  struct Outcome {
    bool accepted = false;
    bool timed_out = false;             // a wait passed its time-out
    bool client_closed = false;         // an expect step saw the connection end
    std::vector<std::string> received;  // one text per expect step that ran, possibly short
  };

  explicit LoopbackServer(std::vector<Step> script, int timeout_ms = kHangGuardMs)
      : script_(std::move(script)), timeout_ms_(timeout_ms) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::system_error(errno, std::generic_category(), "test server socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t length = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 4) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
      const int error = errno;
      ::close(listen_fd_);
      throw std::system_error(error, std::generic_category(), "test server bind");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~LoopbackServer() { join(); }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  uint16_t port() const { return port_; }

  // Whether a client has connected (the script runs or has run).
  bool accepted() const { return accepted_.load(); }

  // Waits for the script to end.
  Outcome outcome() {
    join();
    return outcome_;
  }

 private:
  void join() {
    if (thread_.joinable()) thread_.join();
  }

  // False when the time-out passed first.
  bool wait_readable(int fd) {
    pollfd p{};
    p.fd = fd;
    p.events = POLLIN;
    for (;;) {
      const int n = ::poll(&p, 1, timeout_ms_);
      if (n > 0) return true;
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
  }

  void serve() {
    int fd = -1;
    if (wait_readable(listen_fd_)) fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      outcome_.timed_out = true;
    } else {
      outcome_.accepted = true;
      accepted_ = true;
      play(fd);
      ::close(fd);
    }
    ::close(listen_fd_);
  }

  void play(int fd) {
    for (const Step& step : script_) {
      if (step.kind == Step::Kind::pause) {
        std::this_thread::sleep_for(std::chrono::milliseconds(step.count));
      } else if (step.kind == Step::Kind::send) {
        size_t sent = 0;
        while (sent < step.bytes.size()) {
          const ssize_t n = ::send(fd, step.bytes.data() + sent, step.bytes.size() - sent, MSG_NOSIGNAL);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) return;
          sent += static_cast<size_t>(n);
        }
      } else {
        std::string got;
        while (got.size() < step.count) {
          if (!wait_readable(fd)) {
            outcome_.timed_out = true;
            outcome_.received.push_back(got);
            return;
          }
          char chunk[4096];
          const size_t want = std::min(sizeof chunk, step.count - got.size());
          const ssize_t n = ::recv(fd, chunk, want, 0);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) {
            outcome_.client_closed = true;
            outcome_.received.push_back(got);
            return;
          }
          got.append(chunk, static_cast<size_t>(n));
        }
        outcome_.received.push_back(got);
      }
    }
  }

  std::vector<Step> script_;
  int timeout_ms_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  Outcome outcome_;
  std::atomic<bool> accepted_{false};
  std::thread thread_;
};

// A port of 127.0.0.1 that nobody listens on: bound once and released again.
inline uint16_t unused_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    const int error = errno;
    ::close(fd);
    throw std::system_error(error, std::generic_category(), "bind");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace brelan_test
