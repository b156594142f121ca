#include "utils/ml_debug_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "brelan_test/loopback_server.h"
#include "diag_test_util.h"
#include "log_capture.h"
#include "ml_debug_test_util.h"
#include "utils/ml_debug_console.h"

namespace nimort::testing {
namespace {

namespace fs = std::filesystem;
using brelan_test::LoopbackServer;
using ml_debug::ClientSettings;
using ml_debug::MLDebugClient;

constexpr auto kWarn = spdlog::level::warn;
constexpr auto kError = spdlog::level::err;
constexpr auto kInfo = spdlog::level::info;

// A spill buffer of 4096 bytes whose device image holds 0, 1, 2, ...; its host view is
// stale, so only a client that reads the device back writes the right bytes.
struct Spill {
  FreshDevice device{dorv::testing::memory_mode::strict};
  dorv::bo bo = dorv::ext::bo(dorv::device(0), 4096);
  std::vector<uint8_t> image = pattern_bytes(4096);
  Spill() {
    bo.write(image.data(), image.size(), 0);
    bo.sync(dorv::host_to_device, image.size(), 0);
    std::memset(bo.map(), 0xEE, image.size());
  }
};

class MLDebugClientTest : public ::testing::Test {
 protected:
  WorkDir work;
  LogCapture log;
  std::ostringstream console_out;
  std::istringstream console_in;
  ml_debug::ScopedConsole console{console_out, console_in};

  static ClientSettings settings(uint16_t port, int32_t attempts = 3) {
    return ClientSettings{port, attempts, std::chrono::milliseconds(10)};
  }
  // Runs a client against a server playing the script, until both have ended.
  LoopbackServer::Outcome serve(std::vector<LoopbackServer::Step> script, std::optional<dorv::bo> spill) {
    LoopbackServer server(std::move(script));
    { MLDebugClient client(std::move(spill), settings(server.port())); }
    return server.outcome();
  }
};

TEST_F(MLDebugClientTest, SliceWrapsAroundTheSpillBufferAfterASizeHeader) {
  Spill spill;
  const auto outcome = serve({LoopbackServer::send(request("slice.bin", 4000, 200)), LoopbackServer::expect(20),
                              LoopbackServer::send(terminate_request()), LoopbackServer::expect(35)},
                             spill.bo);
  ASSERT_EQ(outcome.received.size(), 2u);
  EXPECT_EQ(outcome.received[0], "Client received data");
  EXPECT_EQ(outcome.received[1], "Client received termination command");
  std::vector<uint8_t> expected = {200, 0, 0, 0, 0, 0, 0, 0};
  expected.insert(expected.end(), spill.image.begin() + 4000, spill.image.end());
  expected.insert(expected.end(), spill.image.begin(), spill.image.begin() + 104);
  EXPECT_EQ(read_bytes("slice.bin"), expected);
  EXPECT_EQ(expected.size(), 208u);
  EXPECT_TRUE(log.has(kInfo, "[ml_debug] L3 dump: connected, listening for dump requests"));
  EXPECT_TRUE(log.has(kInfo, "[ml_debug] L3 dump: server requested termination"));
  EXPECT_TRUE(
      log.has(spdlog::level::debug, "[ml_debug] L3 dump: wrote 200 bytes from spill BO offset 4000 to 'slice.bin'"));
  EXPECT_TRUE(log.has(kInfo, "[ml_debug] L3 dump: client loop terminated"));
}

TEST_F(MLDebugClientTest, RequestsThatDoNotFitOrNameBadPathsWriteNothingButAreAnswered) {
  Spill spill;
  fs::create_directories("dir");
  const std::pair<std::string, std::pair<uint32_t, uint32_t>> requests[] = {
      {"zero.bin", {0, 0}},
      {"big.bin", {0, 5000}},
      {"end.bin", {4096, 1}},
      {"/tmp/abs.bin", {0, 8}},
      {"../up.bin", {0, 8}},
      {"dir/./x.bin", {0, 8}},
      {"dir/../x.bin", {0, 8}},
      {"dir/", {0, 8}},
      {"dir//x.bin", {0, 8}},
      {".", {0, 8}},
      {"", {0, 8}},
  };
  std::vector<LoopbackServer::Step> script;
  for (const auto& [name, span] : requests) {
    script.push_back(LoopbackServer::send(request(name, span.first, span.second)));
    script.push_back(LoopbackServer::expect(20));
  }
  script.push_back(LoopbackServer::send(terminate_request()));
  script.push_back(LoopbackServer::expect(35));
  const auto outcome = serve(script, spill.bo);
  ASSERT_EQ(outcome.received.size(), std::size(requests) + 1);
  for (size_t i = 0; i < std::size(requests); ++i) EXPECT_EQ(outcome.received[i], "Client received data") << i;
  EXPECT_TRUE(fs::is_empty("dir"));
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(".")) ++entries;
  EXPECT_EQ(entries, 1u);  // "dir" alone
  EXPECT_TRUE(log.has(kError,
                      "[ml_debug] L3 dump: request offset=0 size=5000 does not fit spill BO of 4096 bytes, skipping "
                      "'big.bin'"));
  EXPECT_EQ(log.count_prefix(kError, "[ml_debug] L3 dump: request offset="), 3u);
  EXPECT_TRUE(log.has(kWarn, "[ml_debug] L3 dump: refusing file name '../up.bin'"));
  EXPECT_EQ(log.count_prefix(kWarn, "[ml_debug] L3 dump: refusing file name '"), 8u);
}

TEST_F(MLDebugClientTest, TerminationNameWithAnOffsetIsADumpRequest) {
  Spill spill;
  const auto outcome = serve({LoopbackServer::send(request("TERMINATE_CONNECTION", 1, 16)), LoopbackServer::expect(20),
                              LoopbackServer::send(terminate_request()), LoopbackServer::expect(35)},
                             spill.bo);
  EXPECT_EQ(outcome.received.at(0), "Client received data");
  EXPECT_EQ(read_bytes("TERMINATE_CONNECTION").size(), 24u);
}

TEST_F(MLDebugClientTest, NameFieldWithoutZeroKeepsItsFirst511Bytes) {
  Spill spill;
  const std::string a(200, 'a'), b(200, 'b'), c(109, 'c');
  fs::create_directories(a + "/" + b);
  const std::string name = a + "/" + b + "/" + c;  // 511 bytes
  ASSERT_EQ(name.size(), 511u);
  std::string req = request(name + "X", 0, 4);
  const auto outcome = serve({LoopbackServer::send(req), LoopbackServer::expect(20)}, spill.bo);
  EXPECT_EQ(outcome.received.at(0), "Client received data");
  EXPECT_EQ(read_bytes(name).size(), 12u);
}

TEST_F(MLDebugClientTest, LinksAndSpecialFilesAreNotWrittenThroughAndOldFilesAreTruncated) {
  Spill spill;
  write_bytes("victim", {1, 2, 3});
  fs::create_directories("real");
  fs::create_symlink(work.path / "victim", "link.bin");
  fs::create_directory_symlink(work.path / "real", "linkdir");
  ASSERT_EQ(::mkfifo("pipe.bin", 0600), 0);
  write_bytes("old.bin", pattern_bytes(1000));
  const auto outcome = serve({LoopbackServer::send(request("link.bin", 0, 8)), LoopbackServer::expect(20),
                              LoopbackServer::send(request("linkdir/x.bin", 0, 8)), LoopbackServer::expect(20),
                              LoopbackServer::send(request("pipe.bin", 0, 8)), LoopbackServer::expect(20),
                              LoopbackServer::send(request("old.bin", 0, 8)), LoopbackServer::expect(20)},
                             spill.bo);
  ASSERT_EQ(outcome.received.size(), 4u);
  EXPECT_EQ(read_bytes("victim"), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_TRUE(fs::is_empty("real"));
  EXPECT_EQ(read_bytes("old.bin").size(), 16u);
  EXPECT_TRUE(log.has(kError, "[ml_debug] L3 dump: cannot open 'link.bin' for writing"));
  EXPECT_TRUE(log.has(kError, "[ml_debug] L3 dump: cannot open 'linkdir/x.bin' for writing"));
  EXPECT_TRUE(log.has(kError, "[ml_debug] L3 dump: cannot open 'pipe.bin' for writing"));
}

TEST_F(MLDebugClientTest, WithoutASpillBufferRequestsAreSkipped) {
  const auto outcome = serve({LoopbackServer::send(request("x.bin", 0, 8)), LoopbackServer::expect(20)}, std::nullopt);
  EXPECT_EQ(outcome.received.at(0), "Client received data");
  EXPECT_FALSE(fs::exists("x.bin"));
  EXPECT_TRUE(log.has(kWarn, "[ml_debug] L3 dump: no spill BO available, skipping 'x.bin'"));
}

TEST_F(MLDebugClientTest, CloseInTheMiddleOfARequestEndsTheConnection) {
  Spill spill;
  const auto outcome = serve({LoopbackServer::send(std::string(100, 'r'))}, spill.bo);
  EXPECT_TRUE(outcome.accepted);
  EXPECT_TRUE(log.has(kInfo, "[ml_debug] L3 dump: connection closed by server after 100 of 520 bytes")) << log.dump();
  EXPECT_TRUE(log.has(kInfo, "[ml_debug] L3 dump: client loop terminated"));
}

TEST_F(MLDebugClientTest, DeviceFailureEndsTheConnectionLikeASocketError) {
  Spill spill;
  dorv::testing::inject_failure(dorv::testing::fault::sync, "sync broke");
  const auto outcome = serve({LoopbackServer::send(request("x.bin", 0, 8)), LoopbackServer::expect(20)}, spill.bo);
  EXPECT_TRUE(outcome.client_closed);
  EXPECT_TRUE(log.has(kError, "[ml_debug] L3 dump: socket error, ending session: sync broke")) << log.dump();
}

TEST_F(MLDebugClientTest, NoDebuggerEndsAfterTheLastAttempt) {
  const uint16_t port = brelan_test::unused_loopback_port();
  { MLDebugClient client(std::nullopt, settings(port, 3)); }
  EXPECT_EQ(console_out.str(), "[nimort] ML debug: waiting for Vexscope on 127.0.0.1:" + std::to_string(port) +
                                   ". Launch it with -l3 for layer-wise L3 dumping.\n");
  for (int attempt = 1; attempt <= 3; ++attempt) {
    EXPECT_TRUE(
        log.has(spdlog::level::debug, "[ml_debug] L3 dump: connect attempt " + std::to_string(attempt) + "/3 failed"));
  }
  EXPECT_EQ(log.count_prefix(spdlog::level::debug, "[ml_debug] L3 dump: connect attempt"), 3u);
  EXPECT_TRUE(log.has(kWarn, "[ml_debug] L3 dump: Vexscope never connected; giving up"));
}

TEST(MLDebugClientSettings, DefaultsAndScopedOverride) {
  const ClientSettings defaults = ml_debug::client_settings();
  EXPECT_EQ(defaults.port, 9000);
  EXPECT_EQ(defaults.attempts, 75);
  EXPECT_EQ(defaults.retry_sleep, std::chrono::seconds(4));
  {
    ml_debug::ScopedClientSettings scoped({1234, 2, std::chrono::milliseconds(1)});
    EXPECT_EQ(ml_debug::client_settings().port, 1234);
  }
  EXPECT_EQ(ml_debug::client_settings().port, 9000);
}

TEST(MLDebugClientNames, OnlyPlainRelativeNamesAreAccepted) {
  for (const char* ok : {"a.bin", "dir/a.bin", "a/b/c", "TERMINATE_CONNECTION", "..a", "a..", ".hidden"}) {
    EXPECT_TRUE(ml_debug::is_acceptable_spill_name(ok)) << ok;
  }
  for (const char* bad : {"", "/a", "..", ".", "a/..", "../a", "a/./b", "a//b", "a/"}) {
    EXPECT_FALSE(ml_debug::is_acceptable_spill_name(bad)) << bad;
  }
}

}  // namespace
}  // namespace nimort::testing
