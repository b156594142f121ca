/*
 * Runs a loopback TCP client against a server that follows a script of expect and send steps, and
 * checks the status, byte count and error code that come back. The script is set when the server
 * is made, the client then connects to its port, and outcome() hands over what the expect steps
 * received. Refused and closed clients need no server and take an unused port instead. Receives
 * that should get an answer wait with kHangGuardMs, so a lost message fails the test rather than
 * blocking it.
 */
#include "platform/os/loopback_tcp.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "brelan_test/hang_guard.h"
#include "brelan_test/loopback_server.h"

namespace {

using brelan_test::kHangGuardMs;
using brelan_test::LoopbackServer;
using platform::os::LoopbackTcpClient;
using platform::os::SocketIo;

TEST(LoopbackTcp, ErrorTextIsCodeAndMessage) {
  EXPECT_EQ(platform::os::socket_error_text(ECONNREFUSED),
            std::to_string(ECONNREFUSED) + " (" + std::strerror(ECONNREFUSED) + ")");
  // errno is set right before the call that reads it, since a library call in between could
  // overwrite it.
  errno = EPIPE;
  EXPECT_EQ(platform::os::last_socket_error(), std::to_string(EPIPE) + " (" + std::strerror(EPIPE) + ")");
}

TEST(LoopbackTcp, SendsAndReceivesWholeMessages) {
  const std::string big(200000, 'x');  // larger than one socket buffer
  LoopbackServer server(
      {LoopbackServer::expect(5), LoopbackServer::send("hello world"), LoopbackServer::expect(big.size())});
  LoopbackTcpClient client(server.port());
  ASSERT_TRUE(client.connect(kHangGuardMs)) << platform::os::socket_error_text(client.last_error());
  EXPECT_EQ(client.send("ping!", 5).status, SocketIo::Status::ok);
  // Exactly the 11 characters of the reply with no room for a terminator, so the text is built
  // from got.bytes.
  char reply[11];
  const SocketIo got = client.recv_all(reply, sizeof reply, kHangGuardMs);
  EXPECT_EQ(got.status, SocketIo::Status::ok);
  EXPECT_EQ(std::string(reply, got.bytes), "hello world");
  const SocketIo sent = client.send(big.data(), big.size(), kHangGuardMs);
  EXPECT_EQ(sent.status, SocketIo::Status::ok);
  EXPECT_EQ(sent.bytes, big.size());
  const LoopbackServer::Outcome outcome = server.outcome();
  // Only expect steps leave an entry: the script has three steps, but its send step adds none.
  ASSERT_EQ(outcome.received.size(), 2u);
  EXPECT_EQ(outcome.received[0], "ping!");
  EXPECT_EQ(outcome.received[1], big);
}

TEST(LoopbackTcp, ReceiveReportsCloseWithTheBytesSoFar) {
  LoopbackServer server({LoopbackServer::send("abc")});
  LoopbackTcpClient client(server.port());
  ASSERT_TRUE(client.connect());
  char buffer[10];
  // Asks for 10 bytes while the script ends after 3, so the close, not a full buffer, ends the
  // call.
  const SocketIo got = client.recv_all(buffer, sizeof buffer, kHangGuardMs);
  EXPECT_EQ(got.status, SocketIo::Status::closed);
  EXPECT_EQ(got.bytes, 3u);
  EXPECT_EQ(std::string(buffer, 3), "abc");
}

// The server sends nothing until the client has spoken, so the first receive can only time
// out, however late it comes; after the client's byte the server ends its script and closes.
TEST(LoopbackTcp, ReceiveTimesOut) {
  LoopbackServer server({LoopbackServer::expect(1)});
  LoopbackTcpClient client(server.port());
  ASSERT_TRUE(client.connect(kHangGuardMs));
  char byte = 0;
  EXPECT_EQ(client.recv(&byte, 1, 20).status, SocketIo::Status::timed_out);
  EXPECT_EQ(client.send("x", 1).status, SocketIo::Status::ok);
  EXPECT_EQ(client.recv(&byte, 1, kHangGuardMs).status, SocketIo::Status::closed);
}

TEST(LoopbackTcp, RefusedConnectIsReportedWithAnyTimeout) {
  for (const int timeout : {-1, 1000}) {
    // A new client for each timeout, so the error checked cannot be left over from the round
    // before.
    LoopbackTcpClient client(brelan_test::unused_loopback_port());
    EXPECT_FALSE(client.connect(timeout));
    EXPECT_EQ(client.last_error(), ECONNREFUSED) << timeout;
  }
}

TEST(LoopbackTcp, ClosedClientFailsCleanly) {
  LoopbackTcpClient client(brelan_test::unused_loopback_port());
  client.close();
  EXPECT_FALSE(client.is_open());
  // Closing is final: a later connect fails with EBADF instead of opening a new socket.
  EXPECT_FALSE(client.connect());
  EXPECT_EQ(client.last_error(), EBADF);
  char byte = 0;
  const SocketIo io = client.recv(&byte, 1);
  EXPECT_EQ(io.status, SocketIo::Status::failed);
  EXPECT_EQ(io.error, EBADF);
  EXPECT_EQ(client.send(&byte, 1).status, SocketIo::Status::failed);
}

TEST(LoopbackTcp, SendToAClosedPeerFailsWithoutASignal) {
  LoopbackServer server({});
  LoopbackTcpClient client(server.port());
  ASSERT_TRUE(client.connect());
  server.outcome();  // the server has closed its end
  const std::string chunk(65536, 'y');
  SocketIo io{SocketIo::Status::ok, 0, 0};
  // The first send after the peer's close can still succeed, because the kernel only buffers the
  // bytes; a later one fails once the peer's reset has arrived. The loop gives up after 64 chunks
  // of 65536 bytes, 4 MiB in all.
  for (int i = 0; i < 64 && io.status != SocketIo::Status::failed; ++i) io = client.send(chunk.data(), chunk.size());
  EXPECT_EQ(io.status, SocketIo::Status::failed);
  EXPECT_TRUE(io.error == EPIPE || io.error == ECONNRESET) << io.error;
}

TEST(LoopbackTcp, MovedClientKeepsTheConnection) {
  LoopbackServer server({LoopbackServer::expect(2)});
  LoopbackTcpClient first(server.port());
  ASSERT_TRUE(first.connect());
  LoopbackTcpClient second = std::move(first);
  // The moved-from client is read on purpose: it must count as closed, with the connection
  // belonging to the second one alone.
  EXPECT_FALSE(first.is_open());
  EXPECT_EQ(second.port(), server.port());
  EXPECT_EQ(second.send("ok", 2).status, SocketIo::Status::ok);
  EXPECT_EQ(server.outcome().received.at(0), "ok");
}

}  // namespace
