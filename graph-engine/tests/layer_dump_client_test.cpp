// The layer-dump debugger link: a loopback server in the test plays the debugger on an
// injected port; the run-failure handler's debugger modes run in processes of their own.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <thread>

#include "brelan_test/env_suite.h"
#include "brelan_test/hang_guard.h"
#include "brelan_test/loopback_server.h"
#include "brelan_test/temp_dir.h"
#include "graph-engine/layer_dump_client.hpp"
#include "graph-engine/settings.hpp"
#include "kvu_run_fixtures.hpp"
#include "test_util.hpp"

namespace graph_engine_test {
namespace {

namespace fs = std::filesystem;
using brelan_test::LoopbackServer;
using Bytes = std::vector<std::uint8_t>;

// Plays the debugger's side of the layer-dump protocol and checks the files and replies that
// LayerDumpClient produces. A fixed-size request carries a path, an offset and a size; the client
// copies that range of a device buffer into a file below the dump root, behind an 8-byte length,
// and acknowledges it. The fixture fills the buffer with a pattern and sets the process-wide root,
// which the tests join with a port, a hang time and an injected run failure. Those settings must
// be in place before the client or the failing run starts, and are reset afterwards.
std::string request(const std::string& path, std::uint32_t offset, std::uint32_t size) {
  std::string bytes(LayerDumpClient::kRequestSize, '\0');
  // At most 511 bytes are copied, so the path field keeps a terminating zero in front of the
  // offset at byte 512.
  std::memcpy(bytes.data(), path.data(), std::min<std::size_t>(path.size(), 511));
  for (int i = 0; i < 4; ++i) {
    // Both numbers are little-endian: offset 0x0102 puts 0x02 in byte 512 and 0x01 in byte 513.
    // The size follows in bytes 516 to 519.
    bytes[512 + i] = static_cast<char>((offset >> (8 * i)) & 0xFF);
    bytes[516 + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
  }
  return bytes;
}

Bytes file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened yields an empty vector, so a missing dump shows up as a failed
  // comparison and not as an exception.
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The length in front of the dumped data, least significant byte first: 16 becomes 16 followed by
// seven zeros. It counts the data without these 8 bytes.
Bytes header(std::uint64_t size) {
  Bytes h(8);
  for (int i = 0; i < 8; ++i) h[i] = static_cast<std::uint8_t>(size >> (8 * i));
  return h;
}

// A debugger root in a temp folder and a device buffer with a pattern, for one test.
class LayerDumpTest : public KvuRunTest {
 protected:
  void SetUp() override {
    KvuRunTest::SetUp();
    // The root is process-wide, so it is set before a test can start a client and cleared again in
    // TearDown.
    GraphEngine::set_debugger_dump_root(root_.path());
    graph_ = make_simple_kvu_graph();
    KvuKernelRunner& runner = runner_for(graph_->npu);
    // The runner's own intermediate buffer is used, so the same pattern is there to be dumped when
    // a run of this runner fails.
    bo_ = KvuKernelRunnerPeer{runner}.intermediate().at(0);
    auto image = dorv::testing::device_image(bo_);
    // Since 7 is odd, 256 consecutive bytes all differ (1, 8, 15, ...), so a slice taken at a
    // slightly wrong offset does not compare equal.
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7 + 1);
  }
  void TearDown() override {
    // These three settings outlive the fixture object; without the reset the next test in the
    // process would inherit them.
    GraphEngine::set_debugger_dump_root({});
    GraphEngine::set_layer_dump_port(0);
    GraphEngine::set_ml_debug_hang(std::chrono::milliseconds(-1));
    KvuRunTest::TearDown();
  }
  // The pattern bytes a dump must contain. The range has to lie inside the buffer; a wrapping one
  // is put together from two calls.
  Bytes device(std::size_t offset, std::size_t n) {
    const auto image = dorv::testing::device_image(bo_);
    return Bytes(image.begin() + static_cast<std::ptrdiff_t>(offset),
                 image.begin() + static_cast<std::ptrdiff_t>(offset + n));
  }
  fs::path path(const std::string& name) const { return fs::path(root_.path()) / name; }

  brelan_test::TempDir root_{"layer_dump"};
  std::unique_ptr<KvuGraph> graph_;
  dorv::bo bo_;
};

TEST_F(LayerDumpTest, RequestsAreServedRefusedOrAcknowledgedUntilTermination) {
  const std::uint32_t s = static_cast<std::uint32_t>(bo_.size());
  // The name begins with the root's own path but lies beside it, so a plain string-prefix check
  // would take it for a path inside.
  const std::string outside = root_.path() + "_outside.bin";
  std::ofstream(outside) << "keep";
  fs::create_symlink(outside, path("link.bin"));
  const std::vector<std::string> refused = {"/etc/layer_dump_outside.bin", "../up.bin", "sub/../../up.bin",
                                            "link.bin", outside};
  // Replies are awaited by length: "Client received data" has 20 characters and "Client received
  // termination command" has 35. A range may run over the buffer's end, as wrap.bin does with the
  // last 8 bytes and then the first 8. An offset equal to the buffer size, a size of 0 and a size
  // above the buffer's are refused.
  std::vector<LoopbackServer::Step> script = {
      LoopbackServer::send(request("failed.bin", 0, 8)), LoopbackServer::expect(20),
      LoopbackServer::send(request("wrap.bin", s - 8, 16)), LoopbackServer::expect(20),
      LoopbackServer::send(request(path("inside.bin").string(), 16, 4)), LoopbackServer::expect(20),
      LoopbackServer::send(request("at_end.bin", s, 4)), LoopbackServer::expect(20),
      LoopbackServer::send(request("empty.bin", 0, 0)), LoopbackServer::expect(20),
      LoopbackServer::send(request("too_big.bin", 0, s + 1)), LoopbackServer::expect(20),
  };
  for (const std::string& p : refused) {
    script.push_back(LoopbackServer::send(request(p, 0, 4)));
    script.push_back(LoopbackServer::expect(20));
  }
  // The name alone does not end the session. With a non-zero offset and size it is an ordinary
  // dump into a file of that name; with both 0 it terminates.
  script.push_back(LoopbackServer::send(request("TERMINATE_CONNECTION", 4, 8)));
  script.push_back(LoopbackServer::expect(20));
  script.push_back(LoopbackServer::send(request("TERMINATE_CONNECTION", 0, 0)));
  script.push_back(LoopbackServer::expect(35));
  LoopbackServer server(script);

  // The first request's sync fails on the client thread; the client goes on.
  dorv::testing::inject_failure(dorv::testing::fault::sync, "device lost");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  {
    // The client lives in an inner scope so that its closing message is printed before the capture
    // ends. The join returns once the termination request has ended its loop.
    LayerDumpClient client(&bo_, server.port());
    client.join();
  }
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  const LoopbackServer::Outcome outcome = server.outcome();
  ASSERT_TRUE(outcome.accepted);
  ASSERT_FALSE(outcome.timed_out);
  // Eight fixed requests: the six in the script's initial list and the two named
  // TERMINATE_CONNECTION.
  ASSERT_EQ(outcome.received.size(), 8u + refused.size());
  // Refused and failed requests get the same acknowledgement as served ones; the difference shows
  // in the error output and in the missing file.
  for (std::size_t i = 0; i + 1 < outcome.received.size(); ++i) EXPECT_EQ(outcome.received[i], "Client received data");
  EXPECT_EQ(outcome.received.back(), "Client received termination command");

  EXPECT_NE(out.find("Please Launch Vexscope for layer-wise L3 Dumping (-l3 flag). Attempting to connect to server "
                     "on port " + std::to_string(server.port()) + "..."),
            std::string::npos);
  EXPECT_NE(out.find("Connected to server. Listening for L3 data..."), std::string::npos);
  EXPECT_NE(out.find("Processing data: wrap.bin " + std::to_string(s - 8) + " 16"), std::string::npos);
  EXPECT_NE(out.find("Received termination message from server."), std::string::npos);
  EXPECT_NE(out.find("Client loop terminated."), std::string::npos);
  EXPECT_NE(out.find("Socket client stopped."), std::string::npos);
  EXPECT_NE(err.find("dump request failed: device lost"), std::string::npos) << err;

  // Expected content: the length 16, the buffer's last 8 bytes, then its first 8.
  Bytes wrap = header(16);
  const Bytes last = device(s - 8, 8);
  const Bytes first = device(0, 8);
  wrap.insert(wrap.end(), last.begin(), last.end());
  wrap.insert(wrap.end(), first.begin(), first.end());
  EXPECT_EQ(file_bytes(path("wrap.bin")), wrap);
  Bytes inside = header(4);
  const Bytes middle = device(16, 4);
  inside.insert(inside.end(), middle.begin(), middle.end());
  EXPECT_EQ(file_bytes(path("inside.bin")), inside);
  Bytes named = header(8);
  const Bytes slice = device(4, 8);
  named.insert(named.end(), slice.begin(), slice.end());
  EXPECT_EQ(file_bytes(path("TERMINATE_CONNECTION")), named);

  for (const char* line : {"Rejecting invalid dump request: offset=", "size=0 bo_size="}) {
    EXPECT_NE(err.find(line), std::string::npos) << line;
  }
  EXPECT_NE(err.find("Rejecting invalid dump request: offset=" + std::to_string(s) + " size=4 bo_size=" +
                     std::to_string(s)),
            std::string::npos);
  EXPECT_NE(err.find("Rejecting invalid dump request: offset=0 size=" + std::to_string(s + 1)), std::string::npos);
  for (const std::string& p : refused) {
    EXPECT_NE(err.find("Rejecting invalid dump request: path " + p), std::string::npos) << p << "\n" << err;
  }
  for (const char* name : {"failed.bin", "at_end.bin", "empty.bin", "too_big.bin"}) {
    EXPECT_FALSE(fs::exists(path(name))) << name;
  }
  // Both "../up.bin" and "sub/../../up.bin" would land here, in the root's parent.
  EXPECT_FALSE(fs::exists(fs::path(root_.path()).parent_path() / "up.bin"));
  // The file was reachable through link.bin and by its absolute path; its old content shows that
  // neither request wrote to it.
  std::ifstream kept(outside);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), std::istreambuf_iterator<char>()), "keep");
  // It lies beside the temp folder, so it is removed by hand.
  fs::remove(outside);
}

TEST_F(LayerDumpTest, PathsAreConfinedToTheRoot) {
  fs::create_directory(path("real"));
  fs::create_directory_symlink(fs::temp_directory_path(), path("out_dir"));
  struct Case {
    std::string request;
    bool accepted;
  };
  // A ".." component is refused even where the result would stay inside, as in "real/../f.bin",
  // while "." components and absolute paths below the root are accepted.
  const std::vector<Case> cases = {
      {"a.bin", true},
      {"real/b.bin", true},
      {path("real/c.bin").string(), true},
      {"./real/./d.bin", true},
      {"out_dir/e.bin", false},
      {"real/../f.bin", false},
      {"/tmp/g.bin", false},
      {root_.path() + "x/h.bin", false},  // a sibling whose name starts like the root
      {"", false},
  };
  for (const Case& c : cases) {
    std::string reason;
    const auto target = LayerDumpClient::confine(c.request, root_.path(), reason);
    EXPECT_EQ(target.has_value(), c.accepted) << c.request << ": " << reason;
    if (target) {
      // Finding the root at position 0 is a prefix test. The root is canonicalized first because
      // the temp folder's own path may run through a symbolic link.
      EXPECT_EQ(target->parent_path().string().rfind(fs::weakly_canonical(root_.path()).string(), 0), 0u);
    }
  }
}

// The server waits for a byte the client never sends and never sends a request itself, so
// only the client's stop ends the connection: the server sees the client close it, long
// before its own time-out would.
TEST_F(LayerDumpTest, StoppingAConnectedClientEndsItsWait) {
  LoopbackServer server({LoopbackServer::expect(1)});
  testing::internal::CaptureStdout();
  {
    LayerDumpClient client(&bo_, server.port());
    // Waiting for the accept makes sure the destructor stops a client that is connected, and not
    // one still trying to connect.
    EXPECT_TRUE(brelan_test::eventually([&] { return server.accepted(); }));
  }
  const std::string out = testing::internal::GetCapturedStdout();
  const LoopbackServer::Outcome outcome = server.outcome();
  EXPECT_TRUE(outcome.accepted);
  EXPECT_TRUE(outcome.client_closed);
  EXPECT_FALSE(outcome.timed_out);
  EXPECT_NE(out.find("Socket client stopped."), std::string::npos);
}

// ---- the run-failure handler's debugger modes (ENABLE_ML_DEBUG is read at load)

// A run whose start fails, on the runner's intermediate buffer.
void fail_next_run() { dorv::testing::inject_failure(dorv::testing::fault::run_start, "stuck"); }

// A failed run of `runner` waits out a hang of 100 ms, then ends the process, whether a
// debugger came or not (nobody listens on the client's port).
void expect_the_hang_to_end_in_the_timeout(KvuKernelRunner& runner) {
  // In this style the child process runs the test binary afresh up to the death statement, instead
  // of going on from a fork of a process that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in the child, so the variable, port, hang time and injected failure set
  // inside it never reach the parent.
  EXPECT_DEATH(
      {
        unsetenv("ZOLT_DISABLE_ML_DEBUG_HANG");
        GraphEngine::set_layer_dump_port(brelan_test::unused_loopback_port());
        GraphEngine::set_ml_debug_hang(std::chrono::milliseconds(100));
        fail_next_run();
        runner.run(runner.get_inputs(), runner.get_outputs());
      },
      "KVU timeout: \\(Exception type: dorv::error\\), Timeout layer name:\\[kvu\\], stuck");
}

// The debug mode is fixed at load, so each mode has a suite of its own that skips unless the
// process was started by the matching test entry.
class EnvKvuMlDebugOne : public LayerDumpTest {};

TEST_F(EnvKvuMlDebugOne, TheHangEndsInTheTimeout) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("graph_engine_env_kvu_ml_debug_one");
  ASSERT_EQ(GraphEngine::ENABLE_ML_DEBUG, 1);
  expect_the_hang_to_end_in_the_timeout(runner_for(graph_->npu));
}

class EnvKvuMlDebugTwo : public LayerDumpTest {};

// The debugger is served while the failed run waits out its hang: its watcher ends the
// process once the request was answered, inside a hang of a minute (a guard only) that a
// run which did not wait would not have left it.
TEST_F(EnvKvuMlDebugTwo, TheClientServesRequestsWhileTheProcessWaits) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("graph_engine_env_kvu_ml_debug_two");
  ASSERT_EQ(GraphEngine::ENABLE_ML_DEBUG, 2);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  KvuKernelRunner& runner = runner_for(graph_->npu);
  const fs::path served = path("served.bin");
  // Exit code 0 comes from the watcher alone, and the pattern proves that the request was served:
  // 8 bytes of length and 16 of data make 24.
  EXPECT_EXIT(
      {
        unsetenv("ZOLT_DISABLE_ML_DEBUG_HANG");
        LoopbackServer server({LoopbackServer::send(request("served.bin", 0, 16)), LoopbackServer::expect(20)});
        GraphEngine::set_layer_dump_port(server.port());
        GraphEngine::set_ml_debug_hang(brelan_test::kHangGuard);
        std::thread watcher([&] {
          // The outcome is awaited first, so the size is read after the client's reply; the dump
          // must be complete by the time it is acknowledged.
          const LoopbackServer::Outcome outcome = server.outcome();
          std::cerr << "debugger got: " << (outcome.received.empty() ? "" : outcome.received[0])
                    << ", file: " << fs::file_size(served) << std::endl;
          // Leaves at once without running destructors, since the main thread is still waiting
          // inside the failed run.
          std::_Exit(0);
        });
        watcher.detach();
        fail_next_run();
        runner.run(runner.get_inputs(), runner.get_outputs());
      },
      ::testing::ExitedWithCode(0), "debugger got: Client received data, file: 24");
}

// With a client as well, the failed run ends the process once the hang has passed.
TEST_F(EnvKvuMlDebugTwo, TheHangEndsInTheTimeout) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("graph_engine_env_kvu_ml_debug_two");
  ASSERT_EQ(GraphEngine::ENABLE_ML_DEBUG, 2);
  expect_the_hang_to_end_in_the_timeout(runner_for(graph_->npu));
}

TEST_F(EnvKvuMlDebugTwo, WithoutTheHangTheRunFailsAfterTheClientStops) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("graph_engine_env_kvu_ml_debug_two");
  ASSERT_EQ(GraphEngine::ENABLE_ML_DEBUG, 2);
  // With the hang disabled the failure comes back to the caller as an exception, so this test
  // needs no child process.
  ScopedEnv hang("ZOLT_DISABLE_ML_DEBUG_HANG", "1");
  GraphEngine::set_layer_dump_port(brelan_test::unused_loopback_port());
  KvuKernelRunner& runner = runner_for(graph_->npu);
  fail_next_run();
  testing::internal::CaptureStdout();
  EXPECT_THROW(runner.run(runner.get_inputs(), runner.get_outputs()), std::runtime_error);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Socket client stopped."), std::string::npos);
}

class EnvKvuMlDebugThree : public LayerDumpTest {};

TEST_F(EnvKvuMlDebugThree, TheTerminationRequestEndsTheWaitAndTheRunFails) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("graph_engine_env_kvu_ml_debug_three");
  ASSERT_EQ(GraphEngine::ENABLE_ML_DEBUG, 3);
  // One dump, then the termination request. The latter ends the wait, so no hang time is set here.
  LoopbackServer server({LoopbackServer::send(request("three.bin", 8, 8)), LoopbackServer::expect(20),
                         LoopbackServer::send(request("TERMINATE_CONNECTION", 0, 0)), LoopbackServer::expect(35)});
  GraphEngine::set_layer_dump_port(server.port());
  KvuKernelRunner& runner = runner_for(graph_->npu);
  fail_next_run();
  testing::internal::CaptureStdout();
  try {
    runner.run(runner.get_inputs(), runner.get_outputs());
    // A non-fatal failure, so that control still reaches the end of the stdout capture below.
    ADD_FAILURE() << "the failed run was reported as success";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "KVU run failed: (Exception type: dorv::error), layer name:[kvu], stuck");
  }
  const std::string out = testing::internal::GetCapturedStdout();
  const std::size_t terminated = out.find("Received termination message from server.");
  const std::size_t stopped = out.find("Socket client stopped.");
  ASSERT_NE(terminated, std::string::npos) << out;
  ASSERT_NE(stopped, std::string::npos) << out;
  // The order matters: the client stops because the termination request arrived, not before it.
  EXPECT_LT(terminated, stopped);
  // 8 bytes of length and 8 of data.
  EXPECT_EQ(file_bytes(path("three.bin")).size(), 16u);
}

}  // namespace
}  // namespace graph_engine_test
