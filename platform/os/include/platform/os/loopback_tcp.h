#pragma once

// A TCP client that reaches only the loopback address 127.0.0.1: debugger links of the
// runtimes talk to tools on the same machine and never to another host. Errors are
// reported as "code (message)", the code being the errno value.

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform::os {

// "code (message)" for an errno value.
std::string socket_error_text(int error);

// The same for the calling thread's errno.
std::string last_socket_error();

// What one send or receive achieved.
struct SocketIo {
  enum class Status {
    ok,         // all asked bytes moved (recv: at least one byte)
    closed,     // the peer closed the connection (recv only)
    timed_out,  // the time-out passed before the call could go on
    failed,     // a socket error; `error` holds its errno
  };
  Status status = Status::failed;
  size_t bytes = 0;  // bytes moved by the call, also when it stopped early
  int error = 0;
};

class LoopbackTcpClient {
 public:
  static constexpr const char* kAddress = "127.0.0.1";

  // A socket for `port` of 127.0.0.1, not yet connected. Throws std::runtime_error
  // "socket() failed: " + error text when no socket can be made.
  explicit LoopbackTcpClient(uint16_t port);
  ~LoopbackTcpClient();
  LoopbackTcpClient(const LoopbackTcpClient&) = delete;
  LoopbackTcpClient& operator=(const LoopbackTcpClient&) = delete;
  LoopbackTcpClient(LoopbackTcpClient&& other) noexcept;
  LoopbackTcpClient& operator=(LoopbackTcpClient&& other) noexcept;

  // Connects; a negative time-out waits as long as the system does. False on failure,
  // with last_error() telling why; the socket stays open (a new client is needed to try
  // again, as a failed connect leaves a socket unusable).
  bool connect(int timeout_ms = -1);

  // Sends every byte. A time-out applies to each wait for room in the send buffer. A
  // closed peer is a failure (EPIPE); no signal is raised.
  SocketIo send(const void* data, size_t size, int timeout_ms = -1);
  // Receives what has arrived, at most `size` bytes, waiting for at least one.
  SocketIo recv(void* data, size_t size, int timeout_ms = -1);
  // Receives exactly `size` bytes unless the peer closes, the time-out of one wait passes
  // or an error ends it; `bytes` then tells how many arrived.
  SocketIo recv_all(void* data, size_t size, int timeout_ms = -1);

  void close();
  bool is_open() const { return fd_ >= 0; }
  uint16_t port() const { return port_; }
  // errno of the last failed call; 0 when none failed.
  int last_error() const { return error_; }

 private:
  // Waits until the socket can be read (or written); false on time-out or failure.
  SocketIo::Status wait_ready(bool for_write, int timeout_ms);
  SocketIo failure(size_t bytes);

  int fd_ = -1;
  uint16_t port_ = 0;
  uint32_t address_ = 0;  // network byte order
  int error_ = 0;
};

}  // namespace platform::os
