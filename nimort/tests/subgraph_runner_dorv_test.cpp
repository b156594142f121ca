// The subgraph runner on the emulated device (strict memory, so a missing sync shows as
// wrong data): the order of syncs, start and wait; a failed start with the failure dump;
// the debugger taking a failure over (in a process of its own, the debugger mask being
// read once); and the session and context id counters (each in a process of its own).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "add_bf16_model.h"
#include "add_bf16_runs.h"
#include "brelan_test/env_suite.h"
#include "dorv/formats.h"
#include "dorv/testing.h"
#include "expect_error.h"
#include "log_capture.h"
#include "runner/next_context_id.h"
#include "runner/subgraph_runner.h"
#include "test_files.h"
#include "utils/ml_debug_client.h"
#include "zav/loader.h"

namespace {

namespace fs = std::filesystem;
using namespace nimort;
using nimort::testing::AddModel;
using nimort::testing::add_bf16_reference;

// An add_bf16 subgraph whose kernel comes from the inline ELF "elf", on a fresh strict
// device, with a runner over an external device context.
struct DorvRun {
  static constexpr uint32_t n = 32;
  std::vector<uint8_t> bytes;
  std::unique_ptr<zav::IZAVView> view;
  std::unique_ptr<SubGraphRunner> runner;
  std::vector<float> a, b, out;

  DorvRun() {
    nimort::testing::fresh_add_device(true);
    bytes = nimort::testing::device_add_archive(AddModel("add", n));
    view = zav::load_from_memory(bytes.data(), bytes.size());
    const NIMORuntimeConfig config =
        nimort::testing::dorv_config(0x0D0B0000001ull + reinterpret_cast<uintptr_t>(this) % 4096);
    runner = std::make_unique<SubGraphRunner>(*view, "add", config, nimort::testing::elf_context());
    runner->init();
    std::mt19937 gen(5);
    std::uniform_real_distribution<float> dist(-10.0f, 10.0f);
    for (uint32_t i = 0; i < n; ++i) {
      a.push_back(dist(gen));
      b.push_back(dist(gen));
    }
    out.assign(n, -7.0f);
    Tensor ta{a.data(), {n}, "float32"}, tb{b.data(), {n}, "float32"}, to{out.data(), {n}, "float32"};
    runner->bind_input(0, ta);
    runner->bind_input(1, tb);
    runner->bind_output(0, to);
  }
  ~DorvRun() {
    runner.reset();
    dorv::testing::reset();
  }
};

TEST(SubGraphRunnerDorv, SyncsInputsStartsWaitsAndSyncsOutputs) {
  DorvRun run;
  dorv::testing::clear_calls();
  run.runner->run();
  for (uint32_t i = 0; i < DorvRun::n; ++i) EXPECT_EQ(run.out[i], add_bf16_reference(run.a[i], run.b[i]));
  std::vector<std::string> order;
  for (const dorv::testing::call_record& call : dorv::testing::calls()) {
    if (call.type == "bo" && call.method == "sync") order.push_back("sync" + std::to_string(call.direction));
    if (call.type == "run" && (call.method == "start" || call.method == "wait")) order.push_back(call.method);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"sync0", "sync0", "start", "wait", "sync1"}));
}

// A failed start is dumped as "fail" under the working directory and rethrown; the
// outputs stay as they were.
void expect_failed_start(DorvRun& run, const std::string& message) {
  nimort::testing::TempDir work;
  nimort::testing::ScopedWorkingDirectory in_work(work.path);
  nimort::testing::ScopedEnv dump("NIMORT_DUMP_ON_EXEC_FAILURE", "1");
  dorv::testing::inject_failure(dorv::testing::fault::run_start, "start refused");
  const std::string thrown = nimort::testing::thrown_text([&] { run.runner->run(); });
  EXPECT_NE(thrown.find(message), std::string::npos) << thrown;
  EXPECT_TRUE(fs::is_directory(work.path / "debug_dump" / "add" / "run_0" / "fail"));
  EXPECT_EQ(run.runner->slot0().run_count, 0u);
  for (float v : run.out) EXPECT_EQ(v, -7.0f);
}

TEST(SubGraphRunnerDorv, FailedStartIsDumpedAndRethrown) {
  DorvRun run;
  expect_failed_start(run, "start refused");
  // The next request runs normally.
  run.runner->run();
  EXPECT_EQ(run.out[0], add_bf16_reference(run.a[0], run.b[0]));
}

// Mask 14: a debugger client after the failure, waited for, no core dump. No debugger
// listens, so the client gives up at once; it still took the failure over.
TEST(EnvSubgraphMlDebug, TakenOverFailureStillFailsTheRun) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("nimort_env_subgraph_ml_debug");
  DorvRun run;
  ml_debug::ScopedClientSettings settings({1, 1, std::chrono::milliseconds(1)});
  nimort::testing::LogCapture logs;
  expect_failed_start(run, "[ERROR] SubGraphRunner::execute - NPU failure handed to the ML debugger; output tensors "
                           "are not updated");
  EXPECT_EQ(logs.count_exact(spdlog::level::warn,
                             "SubGraphRunner::execute - suppressing NPU failure for Vexscope; output tensors are not "
                             "updated"),
            1u);
}

// ---------------------------------------------------------------- id counters

// A small add_bf16 archive and a CPU configuration with automatic ids.
struct CpuModel {
  std::vector<uint8_t> bytes = nimort::testing::add_archive({AddModel("add", 8)});
  std::unique_ptr<zav::IZAVView> view = zav::load_from_memory(bytes.data(), bytes.size());
  NIMORuntimeConfig config;
  CpuModel() { config.backend = static_cast<uint32_t>(BackendKind::CPU); }
};

template <typename F>
void expect_overflow(F&& construct, const char* message) {
  try {
    construct();
    ADD_FAILURE() << "no overflow";
  } catch (const std::overflow_error& e) {
    EXPECT_STREQ(e.what(), message);
  }
}

TEST(EnvSubgraphSessionIds, AutomaticSessionsStartAtTwoToTheSixtySecond) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("nimort_env_subgraph_session_ids");
  CpuModel cpu;
  const zav::IZAVView* view = cpu.view.get();
  NIMORuntimeConfig& config = cpu.config;
  SubGraphRunner first(*view, "add", config);
  SubGraphRunner second(*view, "add", config);
  EXPECT_EQ(first.slot0().config.session_id, uint64_t{1} << 62);
  EXPECT_EQ(second.slot0().config.session_id, (uint64_t{1} << 62) + 1);
  EXPECT_EQ(config.session_id, 0u);
  config.session_id = 77;
  EXPECT_EQ(SubGraphRunner(*view, "add", config).slot0().config.session_id, 77u);
  config.session_id = 0;
  nimort::testing::set_next_session_id(std::numeric_limits<int64_t>::max());
  EXPECT_EQ(SubGraphRunner(*view, "add", config).slot0().config.session_id,
            static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
  expect_overflow([&] { SubGraphRunner exhausted(*view, "add", config); },
                  "nimort::next_session_id() exhausted auto-session range");
}

TEST(EnvSubgraphContextIds, NewContextPerSubgraphTakesAutomaticIds) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("nimort_env_subgraph_context_ids");
  CpuModel cpu;
  const zav::IZAVView* view = cpu.view.get();
  NIMORuntimeConfig& config = cpu.config;
  config.context_id = 9;
  for (const char* other : {"TRUE", "2"}) {
    nimort::testing::ScopedEnv env("NIMORT_NEW_CONTEXT_PER_SUBGRAPH", other);
    EXPECT_EQ(SubGraphRunner(*view, "add", config).slot0().config.context_id, 9u) << other;
  }
  ASSERT_STREQ(std::getenv("NIMORT_NEW_CONTEXT_PER_SUBGRAPH"), "1");
  EXPECT_EQ(SubGraphRunner(*view, "add", config).slot0().config.context_id, 0x80000000u);
  EXPECT_EQ(SubGraphRunner(*view, "add", config).slot0().config.context_id, 0x80000001u);
  nimort::testing::set_next_context_id(uint64_t{1} << 32);
  expect_overflow([&] { SubGraphRunner exhausted(*view, "add", config); },
                  "nimort::next_context_id() exhausted auto-context range");
}

}  // namespace
