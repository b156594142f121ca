// Super subgraph runner handles of the C interface in children forked while a thread of the
// parent is inside a run of one: the child runs on the inherited handle and on handles of
// its own, with its own outputs. The copy archive's variant "seq_128_" copies a [1, 128]
// uint8 input to its output on the emulated device.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "brelan_test/forked_children.h"
#include "brelan_test/hang_guard.h"
#include "brelan_test/prefork_host.h"
#include "brelan_test/temp_dir.h"
#include "platform/os/process.h"
#include "dorv/testing.h"
#include "nimort/nimort.h"
#include "super_archive_fixture.h"
#include "super_run_support.h"

namespace {

namespace t = nimort::testing;
using brelan_test::eventually;
using brelan_test::ForkedChildren;

constexpr int64_t kShape[] = {1, 128};

// "emu.copy" as the copy archive runs it, held inside the kernel while `g_hold` is set
// (counted in `g_inside`), for a fork to find a run under way.
std::atomic<bool> g_hold{false};
std::atomic<int> g_inside{0};

void register_holding_copy_kernel() {
  dorv::testing::register_kernel("emu.copy", [](dorv::testing::kernel_call& call) {
    if (g_hold.load()) {
      ++g_inside;
      while (g_hold.load()) std::this_thread::yield();
      --g_inside;
    }
    const auto from = call.buffer(0);
    const auto to = call.buffer(1);
    std::memcpy(to.data(), from.data(), std::min(from.size(), to.size()));
  });
}

// A handle made from the archive's bytes and initialized; null (and a failed expectation)
// where a call fails.
nimort_super_subgraph_runner_handle made_runner(const std::vector<uint8_t>& bytes,
                                                nimort_runtime_config_handle config) {
  nimort_super_subgraph_runner_handle runner = nullptr;
  if (nimort_super_subgraph_runner_create_from_buffer(bytes.data(), bytes.size(), config, &runner) != 0) return nullptr;
  const uint32_t state[] = {3};
  if (nimort_super_subgraph_runner_init(runner) != 0 ||
      nimort_super_subgraph_runner_initialize_state_table(runner, state, 1) != 0) {
    nimort_super_subgraph_runner_destroy(runner);
    return nullptr;
  }
  return runner;
}

// One request on the handle: 0 where its output is its input.
int copies(nimort_super_subgraph_runner_handle runner, uint8_t seed) {
  std::vector<uint8_t> in = t::pattern_bytes(128, seed), out(128, 0);
  nimort_tensor_handle tin = nullptr, tout = nullptr;
  if (nimort_tensor_create(in.data(), kShape, 2, "uint8", &tin) != 0 ||
      nimort_tensor_create(out.data(), kShape, 2, "uint8", &tout) != 0)
    return 1;
  int status = 0;
  if (nimort_super_subgraph_runner_bind_input(runner, 0, tin) != 0 ||
      nimort_super_subgraph_runner_bind_output(runner, 0, tout) != 0 || nimort_super_subgraph_runner_run(runner) != 0)
    status = 2;
  else if (out != in)
    status = 3;
  nimort_tensor_destroy(tin);
  nimort_tensor_destroy(tout);
  return status;
}

// A thread of the parent is inside a run of the handle (its kernel executing) at the fork:
// the child's requests on that handle run, as do those of a handle of its own.
TEST(CapiSuperRunnerFork, ChildRunsOnAHandleAParentThreadWasRunning) {
  BRELAN_SKIP_UNLESS_FORKS_ARE_TESTED();
  register_holding_copy_kernel();
  const std::vector<uint8_t> bytes = t::build_super_archive(t::copy_archive());
  nimort_runtime_config_handle config = nullptr;
  ASSERT_EQ(nimort_runtime_config_create(&config), 0);
  nimort_super_subgraph_runner_handle runner = made_runner(bytes, config);
  ASSERT_NE(runner, nullptr) << nimort_last_error();
  ASSERT_EQ(copies(runner, 1), 0);
  g_hold = true;
  std::atomic<int> held_status{-1};
  std::thread running([&] { held_status = copies(runner, 2); });
  ASSERT_TRUE(eventually([] { return g_inside.load() == 1; }));
  ForkedChildren children;
  children.run([&] {
    g_hold = false;
    for (uint8_t seed = 10; seed < 13; ++seed)
      if (copies(runner, seed) != 0) return 10 + seed;
    nimort_super_subgraph_runner_handle own = made_runner(bytes, config);
    if (own == nullptr) return 30;
    const int own_status = copies(own, 20);
    nimort_super_subgraph_runner_destroy(own);
    nimort_super_subgraph_runner_destroy(runner);
    return own_status == 0 ? 0 : 31;
  });
  EXPECT_EQ(children.hung, 0);
  EXPECT_EQ(children.wrong, 0);
  g_hold = false;
  running.join();
  EXPECT_EQ(held_status.load(), 0);
  EXPECT_EQ(copies(runner, 40), 0);
  nimort_super_subgraph_runner_destroy(runner);
  nimort_runtime_config_destroy(config);
  t::register_copy_kernel();
}

// A pre-fork server (prefork_host.cpp) serves requests on three threads, on a subgraph
// runner whose buffers the worker pool makes, a two-slot subgraph runner on the device and
// a super subgraph runner, and forks workers at random moments meanwhile, in rounds; each
// worker serves on threads of its own on what it inherited and on runners of its own, some
// fork workers of their own, each destroys some runners (one by its static destructors)
// and ends by exit() or by returning from main. Every process reports a line once every
// request it served was right and every worker it forked ended with 0.
TEST(NimortPreFork, WorkersForkedWhileThreadsServeServeRightAndEndWell) {
  BRELAN_SKIP_UNLESS_FORKS_ARE_TESTED();
  for (const char* seed : {"1", "2", "3"}) {
    SCOPED_TRACE(seed);
    brelan_test::TempDir dir("nimort-prefork");
    std::filesystem::copy_file(NIMORT_TEST_FMT_NOABI, std::filesystem::path(dir.path()) / "fmt.so");
    const std::string report = dir.dir() + "report";
    EXPECT_EQ(platform::os::spawn_and_wait({NIMORT_PREFORK_HOST, dir.path(), report, seed}), 0);
    EXPECT_EQ(brelan_test::check_report(report), "");
  }
}

}  // namespace
