/*
 * Wraps one IPv4 TCP client socket in blocking calls whose waits can be bounded in milliseconds; a
 * negative timeout waits without limit. The constructor creates the socket, connect() joins it to
 * the port, and the send and receive calls then move bytes. Bounded waits go through wait_ready(),
 * which polls before the real call. A failure leaves its errno value in error_, which failure()
 * copies into the returned SocketIo.
 */
#include "platform/os/loopback_tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace platform::os {

std::string socket_error_text(int error) { return std::to_string(error) + " (" + std::strerror(error) + ")"; }

std::string last_socket_error() { return socket_error_text(errno); }

LoopbackTcpClient::LoopbackTcpClient(uint16_t port) : port_(port) {
  in_addr address{};
  if (::inet_pton(AF_INET, kAddress, &address) != 1) {
    throw std::runtime_error(std::string("invalid server address: ") + kAddress);
  }
  // Already in network byte order, so connect() copies it as it is; the port stays in host order
  // and goes through htons there.
  address_ = address.s_addr;
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd_ < 0) throw std::runtime_error("socket() failed: " + last_socket_error());
}

LoopbackTcpClient::~LoopbackTcpClient() { close(); }

// The source is left with -1, so its destructor closes nothing and one object owns the descriptor.
LoopbackTcpClient::LoopbackTcpClient(LoopbackTcpClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(other.port_), address_(other.address_), error_(other.error_) {}

LoopbackTcpClient& LoopbackTcpClient::operator=(LoopbackTcpClient&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    port_ = other.port_;
    address_ = other.address_;
    error_ = other.error_;
  }
  return *this;
}

void LoopbackTcpClient::close() {
  if (fd_ >= 0) ::close(fd_);
  // With -1 a second close() does nothing, and later waits and connects report EBADF.
  fd_ = -1;
}

SocketIo LoopbackTcpClient::failure(size_t bytes) {
  SocketIo io;
  io.status = SocketIo::Status::failed;
  io.bytes = bytes;
  io.error = error_;
  return io;
}

SocketIo::Status LoopbackTcpClient::wait_ready(bool for_write, int timeout_ms) {
  if (fd_ < 0) {
    error_ = EBADF;
    return SocketIo::Status::failed;
  }
  // No poll here: the blocking call that follows does the waiting itself.
  if (timeout_ms < 0) return SocketIo::Status::ok;
  pollfd p{};
  p.fd = fd_;
  p.events = for_write ? POLLOUT : POLLIN;
  for (;;) {
    const int n = ::poll(&p, 1, timeout_ms);
    if (n > 0) return SocketIo::Status::ok;  // errors and hang-ups show in the call that follows
    if (n == 0) return SocketIo::Status::timed_out;
    if (errno == EINTR) continue;
    error_ = errno;
    return SocketIo::Status::failed;
  }
}

bool LoopbackTcpClient::connect(int timeout_ms) {
  if (fd_ < 0) {
    error_ = EBADF;
    return false;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_);
  addr.sin_addr.s_addr = address_;
  const auto* target = reinterpret_cast<const sockaddr*>(&addr);

  if (timeout_ms < 0) {
    while (::connect(fd_, target, sizeof addr) != 0) {
      if (errno == EINTR) continue;
      error_ = errno;
      return false;
    }
    return true;
  }

  // A bounded connect: start it without blocking, wait for the outcome, then go back to
  // blocking calls.
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) {
    error_ = errno;
    return false;
  }
  bool connected = ::connect(fd_, target, sizeof addr) == 0;
  if (!connected) {
    error_ = errno;
    // Neither error ends the attempt: it goes on in the kernel, so wait for the socket to become
    // writable instead of calling connect again.
    if (error_ == EINPROGRESS || error_ == EINTR) {
      const SocketIo::Status ready = wait_ready(true, timeout_ms);
      if (ready == SocketIo::Status::timed_out) error_ = ETIMEDOUT;
      if (ready == SocketIo::Status::ok) {
        // Writable only means that the attempt is over. SO_ERROR holds its outcome: 0 when
        // connected, ECONNREFUSED when nothing listens on the port.
        int so_error = 0;
        socklen_t length = sizeof so_error;
        if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &so_error, &length) != 0) so_error = errno;
        error_ = so_error;
        connected = so_error == 0;
      }
    }
  }
  // The saved flags go back after a failed attempt too. A failure here counts only when connected,
  // so it does not hide the earlier error.
  if (::fcntl(fd_, F_SETFL, flags) != 0 && connected) {
    error_ = errno;
    connected = false;
  }
  return connected;
}

SocketIo LoopbackTcpClient::send(const void* data, size_t size, int timeout_ms) {
  const char* cursor = static_cast<const char*>(data);
  size_t sent = 0;
  while (sent < size) {
    const SocketIo::Status ready = wait_ready(true, timeout_ms);
    if (ready == SocketIo::Status::timed_out) return {SocketIo::Status::timed_out, sent, 0};
    if (ready == SocketIo::Status::failed) return failure(sent);
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE
    // would end the process by default.
    const ssize_t n = ::send(fd_, cursor + sent, size - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      error_ = errno;
      return failure(sent);
    }
    sent += static_cast<size_t>(n);
  }
  return {SocketIo::Status::ok, sent, 0};
}

SocketIo LoopbackTcpClient::recv(void* data, size_t size, int timeout_ms) {
  // A read of zero bytes would return 0, which below means that the peer closed.
  if (size == 0) return {SocketIo::Status::ok, 0, 0};
  for (;;) {
    const SocketIo::Status ready = wait_ready(false, timeout_ms);
    if (ready == SocketIo::Status::timed_out) return {SocketIo::Status::timed_out, 0, 0};
    if (ready == SocketIo::Status::failed) return failure(0);
    const ssize_t n = ::recv(fd_, data, size, 0);
    if (n > 0) return {SocketIo::Status::ok, static_cast<size_t>(n), 0};
    if (n == 0) return {SocketIo::Status::closed, 0, 0};
    if (errno == EINTR) continue;
    error_ = errno;
    return failure(0);
  }
}

SocketIo LoopbackTcpClient::recv_all(void* data, size_t size, int timeout_ms) {
  char* cursor = static_cast<char*>(data);
  size_t received = 0;
  while (received < size) {
    // Each recv() starts with the full timeout, so the limit applies to the wait for each piece
    // and not to the whole transfer.
    SocketIo io = recv(cursor + received, size - received, timeout_ms);
    if (io.status != SocketIo::Status::ok) {
      // recv() reports 0 bytes when it does not succeed, so put in the total so far: a close after
      // 6 of 10 bytes gives closed with 6.
      io.bytes = received;
      return io;
    }
    received += io.bytes;
  }
  return {SocketIo::Status::ok, received, 0};
}

}  // namespace platform::os
