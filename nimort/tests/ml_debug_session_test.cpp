#include "utils/ml_debug_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "backend_fakes.h"
#include "brelan_test/env_suite.h"
#include "brelan_test/loopback_server.h"
#include "diag_test_util.h"
#include "log_capture.h"
#include "ml_debug_test_util.h"
#include "platform/os/driver_store_locator.h"
#include "utils/ml_debug_client.h"
#include "utils/ml_debug_console.h"
#include "utils/qte_detector.h"

namespace nimort::testing {
namespace {

namespace fs = std::filesystem;
using brelan_test::LoopbackServer;
using ml_debug::DebugSession;

constexpr auto kWarn = spdlog::level::warn;
constexpr auto kInfo = spdlog::level::info;

// --- the mask and the spill buffer ---

TEST(MLDebugMask, TextsGiveTheirMaskOrZeroWithAWarning) {
  struct Case {
    std::string text;
    int32_t mask;
    std::string warning;  // empty: none
  };
  const Case cases[] = {
      {"0x26", 38, ""},
      {"0X1f", 31, ""},
      {"2", 2, ""},
      {" 7", 7, ""},
      {"+4", 4, ""},
      {"12abc", 12, ""},
      {"0", 0, ""},
      {"-1", 0, "[ml_debug] negative feature mask '-1' ignored, ML debug hooks stay off"},
      {"abc", 0, "[ml_debug] unparseable feature mask 'abc' (invalid stoi argument), ML debug hooks stay off"},
      {"99999999999", 0,
       "[ml_debug] unparseable feature mask '99999999999' (stoi argument out of range), ML debug hooks stay off"},
      {"0x", 0, ""},  // the "0" before the prefix is the number
  };
  for (const Case& c : cases) {
    LogCapture log;
    EXPECT_EQ(ml_debug::parse_feature_mask(c.text), c.mask) << c.text;
    if (c.warning.empty()) {
      EXPECT_TRUE(log.at(kWarn).empty()) << c.text << log.dump();
    } else {
      EXPECT_TRUE(log.has(kWarn, c.warning)) << c.text << log.dump();
    }
  }
}

TEST(MLDebugSpill, TheFirstDeviceBufferWithTagTwoIsTheSpillBuffer) {
  FreshDevice device;
  EXPECT_FALSE(ml_debug::find_spill_bo(nullptr));
  auto host = std::make_shared<HostBuffer>(16, DeviceKind::CPU);
  BufferInfo info;
  info.tag = 2;
  host->set_info(info);
  auto npu_without_bo = std::make_shared<HostBuffer>(16, DeviceKind::NPU);  // no buffer object behind it
  npu_without_bo->set_info(info);
  const auto other = device_buffer(64, 3, 0);
  const auto first = device_buffer(128, 2, 1);
  const auto second = device_buffer(256, 2, 2);
  const std::vector<std::shared_ptr<IBuffer>> none = {nullptr, host, npu_without_bo, other};
  EXPECT_FALSE(ml_debug::find_spill_bo(&none));
  const std::vector<std::shared_ptr<IBuffer>> buffers = {nullptr, host, npu_without_bo, other, first, second};
  const std::optional<dorv::bo> spill = ml_debug::find_spill_bo(&buffers);
  ASSERT_TRUE(spill);
  EXPECT_EQ(dorv::testing::id_of(*spill), dorv::testing::id_of(*static_cast<const dorv::bo*>(first->native_handle())));
}

// Without a mask (this process has none) a failure is reported: nothing is held, the
// core dump is attempted (no NPU generation is detected here) and nothing is suppressed.
TEST(MLDebugSession, MaskZeroReportsTheFailure) {
  LogCapture log;
  ASSERT_EQ(ml_debug::enabled_features(), 0);
  FakeContext context(DeviceKind::NPU);
  std::ostringstream out;
  std::istringstream in;
  ml_debug::ScopedConsole console(out, in);
  DebugSession session(&context, nullptr);
  session.start_client_if_early();
  EXPECT_FALSE(session.has_client());
  EXPECT_FALSE(session.suppress_on_mldebug_done());
  EXPECT_FALSE(session.suppress_on_mldebug_done());
  EXPECT_TRUE(out.str().empty());
  EXPECT_EQ(log.count_exact(kWarn, "[ml_debug] core dump: not supported on Unknown, skipping"), 1u) << log.dump();
}

// --- the mask table: each mask in a process of its own ---

platform::os::TableDeviceSource::Device qte4_device() {
  platform::os::TableDeviceSource::Device device;
  device.class_guid = "{F01A9D53-3FF6-48D2-9F97-C8A7004BE10C}";
  device.record.instance_id = "PCI\\VEN_7E51&DEV_4A30&SUBSYS_00000000&REV_01\\4&1";
  device.record.hardware_id = "PCI\\VEN_7E51&DEV_4A30&SUBSYS_00000000&REV_01";
  device.record.description = "QTE NPU";
  device.record.driver_version = 0x0020000400060008ull;
  return device;
}

// One failed NPU execution of a runner with a spill buffer on a generation-3 NPU whose
// core dump holds five bytes, with a debugger server playing `script`.
struct FailedRun {
  FreshDevice device;
  WorkDir work;
  platform::os::TableDeviceSource source;
  std::optional<platform::os::ScopedDeviceSource> use_source;
  LogCapture log;
  dorv::hw_context hw{dorv::device(0), dorv::qos_type{}, dorv::hw_context::shared};
  FakeContext context{DeviceKind::NPU};
  std::vector<std::shared_ptr<IBuffer>> buffers;
  std::ostringstream out;
  std::istringstream in{"\n"};
  ml_debug::ScopedConsole console{out, in};
  // A client no test asked for gives up at once instead of waiting for a debugger.
  ml_debug::ScopedClientSettings no_debugger{{brelan_test::unused_loopback_port(), 1, std::chrono::milliseconds(1)}};
  const std::vector<uint8_t> core = {1, 2, 3, 4, 5};

  FailedRun() {
    source.devices.push_back(qte4_device());
    use_source.emplace(source);
    context.hw = &hw;
    dorv::testing::set_coredump(core);
    buffers = {device_buffer(4096, 2, 3)};
  }

  std::vector<fs::path> core_dumps() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(work.path)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("npu_core_dump_", 0) == 0) found.push_back(entry.path());
    }
    return found;
  }
  bool prompted() const {
    return out.str().find(
               "[nimort] ML debug: NPU execution failed. Attach Vexscope now, then press Enter to "
               "continue.\n") != std::string::npos;
  }
};

std::vector<LoopbackServer::Step> one_dump_then_terminate() {
  return {LoopbackServer::send(request("layer0.bin", 0, 64)), LoopbackServer::expect(20),
          LoopbackServer::send(terminate_request()), LoopbackServer::expect(35)};
}

ml_debug::ClientSettings quick(uint16_t port) { return {port, 3, std::chrono::milliseconds(10)}; }

TEST(EnvMlDebugMask26, EarlyClientIsWaitedForThenTheCoreDumpIsWrittenAndTheFailureSuppressed) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("nimort_env_ml_debug_mask26");
  FailedRun run;
  EXPECT_EQ(detect_qte_device(), 3);
  EXPECT_TRUE(run.log.has(kInfo, "[qte_detector] generation=QTE4 name='QTE NPU' driver='32.4.6.8'"));
  EXPECT_EQ(ml_debug::enabled_features(), 38);
  EXPECT_TRUE(run.log.has(kInfo, "[ml_debug] enabled, feature mask = 38"));
  LoopbackServer server(one_dump_then_terminate());
  ml_debug::ScopedClientSettings settings(quick(server.port()));
  {
    DebugSession session(&run.context, &run.buffers);
    session.start_client_if_early();  // before the NPU runs
    EXPECT_TRUE(session.has_client());
    EXPECT_TRUE(session.suppress_on_mldebug_done());
    // The debugger has finished by now.
    EXPECT_TRUE(run.log.has(kInfo, "[ml_debug] Vexscope reported completion"));
    EXPECT_TRUE(session.suppress_on_mldebug_done());
  }
  const LoopbackServer::Outcome outcome = server.outcome();
  ASSERT_EQ(outcome.received.size(), 2u);
  EXPECT_EQ(outcome.received[1], "Client received termination command");
  EXPECT_EQ(read_bytes(run.work.path / "layer0.bin").size(), 72u);
  EXPECT_TRUE(run.log.has(kInfo, "[ml_debug] waiting for Vexscope to finish"));
  EXPECT_FALSE(run.prompted());
  const std::vector<fs::path> dumps = run.core_dumps();
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_EQ(read_bytes(dumps[0]), run.core);
  EXPECT_NE(
      run.out.str().find("[nimort] [ml_debug] core dump: wrote 5 bytes (header 0 + payload 5) to " + dumps[0].string()),
      std::string::npos)
      << run.out.str();
}

TEST(EnvMlDebugFallback2, ClientAfterTheFailureThenThePromptThenTheCoreDump) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("nimort_env_ml_debug_fallback2");
  FailedRun run;
  EXPECT_EQ(ml_debug::enabled_features(), 2);
  LoopbackServer server(one_dump_then_terminate());
  ml_debug::ScopedClientSettings settings(quick(server.port()));
  {
    DebugSession session(&run.context, &run.buffers);
    session.start_client_if_early();
    EXPECT_FALSE(session.has_client());  // 32 is not set
    EXPECT_TRUE(session.suppress_on_mldebug_done());
    EXPECT_TRUE(session.has_client());
    EXPECT_TRUE(run.prompted());
    EXPECT_EQ(run.core_dumps().size(), 1u);
  }
  EXPECT_EQ(server.outcome().received.size(), 2u);
}

// Masks without the debugger client: they hold and dump as asked, then the failure is
// reported.
struct MaskCase {
  bool core_dump;
  bool prompt;
};

void expect_reported(const MaskCase& expected) {
  FailedRun run;
  {
    DebugSession session(&run.context, &run.buffers);
    session.start_client_if_early();
    EXPECT_FALSE(session.suppress_on_mldebug_done());
    EXPECT_FALSE(session.has_client());
    EXPECT_FALSE(session.suppress_on_mldebug_done());
  }
  EXPECT_EQ(run.core_dumps().size(), expected.core_dump ? 1u : 0u);
  EXPECT_EQ(run.prompted(), expected.prompt);
  EXPECT_FALSE(run.log.contains("waiting for Vexscope"));
}

TEST(EnvMlDebugNegative, WarnsAndReports) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("nimort_env_ml_debug_negative");
  {
    LogCapture log;
    EXPECT_EQ(ml_debug::enabled_features(), 0);
    EXPECT_TRUE(log.has(kWarn, "[ml_debug] negative feature mask '-1' ignored, ML debug hooks stay off"));
  }
  expect_reported({true, false});
}

TEST(EnvMlDebugUnparseable, WarnsAndReports) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("nimort_env_ml_debug_unparseable");
  {
    LogCapture log;
    EXPECT_EQ(ml_debug::enabled_features(), 0);
    EXPECT_TRUE(
        log.has(kWarn, "[ml_debug] unparseable feature mask 'abc' (invalid stoi argument), ML debug hooks stay off"));
  }
  expect_reported({true, false});
}

TEST(EnvMlDebugTrailingText, TwelveMeansWaitAndNoCoreDump) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("nimort_env_ml_debug_trailingtext");
  EXPECT_EQ(ml_debug::enabled_features(), 12);
  expect_reported({false, false});
}

TEST(EnvMlDebugMask8, NoCoreDumpNoPromptNoClientAndTheFailureIsReported) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("nimort_env_ml_debug_mask8");
  EXPECT_EQ(ml_debug::enabled_features(), 8);
  expect_reported({false, false});
}

TEST(EnvMlDebugMask4, NothingToWaitForTheCoreDumpIsWrittenAndTheFailureIsReported) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("nimort_env_ml_debug_mask4");
  EXPECT_EQ(ml_debug::enabled_features(), 4);
  expect_reported({true, false});
}

TEST(EnvMlDebugMask1, PromptsDumpsAndReports) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("nimort_env_ml_debug_mask1");
  EXPECT_EQ(ml_debug::enabled_features(), 1);
  expect_reported({true, true});
}

}  // namespace
}  // namespace nimort::testing
