// One super subgraph runner handle driven through the C interface as hosts drive it: many
// threads binding and running on it at once, runs that fail, binds at indices no port has.
// The copy archive's variant "seq_128_" copies a [1, 128] uint8 input to its output.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dorv/testing.h"
#include "nimort/nimort.h"
#include "super_archive_fixture.h"

namespace {

namespace t = nimort::testing;

constexpr int64_t kShape[] = {1, 128};

class CapiSuperRunnerRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    dorv::testing::register_kernel("emu.copy", [](dorv::testing::kernel_call& call) {
      const auto from = call.buffer(0);
      const auto to = call.buffer(1);
      std::memcpy(to.data(), from.data(), std::min(from.size(), to.size()));
    });
    bytes_ = t::build_super_archive(t::copy_archive());
    ASSERT_EQ(nimort_runtime_config_create(&config_), 0);
    ASSERT_EQ(nimort_super_subgraph_runner_create_from_buffer(bytes_.data(), bytes_.size(), config_, &runner_), 0)
        << nimort_last_error();
  }
  void TearDown() override {
    nimort_super_subgraph_runner_destroy(runner_);
    nimort_runtime_config_destroy(config_);
  }

  void init() {
    ASSERT_EQ(nimort_super_subgraph_runner_init(runner_), 0) << nimort_last_error();
    const uint32_t state[] = {3};
    ASSERT_EQ(nimort_super_subgraph_runner_initialize_state_table(runner_, state, 1), 0) << nimort_last_error();
  }
  // A tensor over host bytes; the caller destroys it.
  static nimort_tensor_handle tensor(void* data, const char* dtype = "uint8") {
    nimort_tensor_handle h = nullptr;
    EXPECT_EQ(nimort_tensor_create(data, kShape, 2, dtype, &h), 0) << nimort_last_error();
    return h;
  }

  std::vector<uint8_t> bytes_;
  nimort_runtime_config_handle config_ = nullptr;
  nimort_super_subgraph_runner_handle runner_ = nullptr;
};

// Every thread binds its own buffers and runs; each run must use the tensors its own
// thread bound, never another thread's.
TEST_F(CapiSuperRunnerRequests, EightThreadsOnOneHandleEachGetTheirOwnOutput) {
  init();
  constexpr int kThreads = 8;
  constexpr int kRuns = 500;
  std::atomic<int> failed_calls{0};
  std::atomic<int> wrong_outputs{0};
  std::vector<std::thread> threads;
  for (int thread_index = 0; thread_index < kThreads; ++thread_index) {
    threads.emplace_back([&, thread_index] {
      std::vector<uint8_t> in(128), out(128);
      for (int run = 0; run < kRuns; ++run) {
        const uint8_t seed = static_cast<uint8_t>(thread_index * 31 + run);
        for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(seed + i * (thread_index + 1));
        std::fill(out.begin(), out.end(), 0);
        nimort_tensor_handle tin = tensor(in.data());
        nimort_tensor_handle tout = tensor(out.data());
        if (nimort_super_subgraph_runner_bind_input(runner_, 0, tin) != 0 ||
            nimort_super_subgraph_runner_bind_output(runner_, 0, tout) != 0 ||
            nimort_super_subgraph_runner_run(runner_) != 0) {
          ++failed_calls;
        } else if (out != in) {
          ++wrong_outputs;
        }
        nimort_tensor_destroy(tin);
        nimort_tensor_destroy(tout);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failed_calls.load(), 0) << nimort_last_error();
  EXPECT_EQ(wrong_outputs.load(), 0);
}

// A failed run forgets its bindings: the next run of the thread must not write into an
// output the host freed after the failure.
TEST_F(CapiSuperRunnerRequests, FailedRunLeavesNoBindingBehind) {
  init();
  std::vector<uint8_t> in = t::pattern_bytes(128, 9);
  auto freed = std::make_unique<uint8_t[]>(128);
  nimort_tensor_handle bad = tensor(in.data(), "float33");
  nimort_tensor_handle out = tensor(freed.get());
  ASSERT_EQ(nimort_super_subgraph_runner_bind_input(runner_, 0, bad), 0);
  ASSERT_EQ(nimort_super_subgraph_runner_bind_output(runner_, 0, out), 0);
  EXPECT_EQ(nimort_super_subgraph_runner_run(runner_), -1);
  EXPECT_EQ(std::string(nimort_last_error()), "Unknown dtype: float33");
  nimort_tensor_destroy(bad);
  nimort_tensor_destroy(out);
  freed.reset();

  // Only an input: the run has no output to write (the address sanitizer build sees any
  // write into the freed block).
  nimort_tensor_handle good = tensor(in.data());
  ASSERT_EQ(nimort_super_subgraph_runner_bind_input(runner_, 0, good), 0);
  EXPECT_EQ(nimort_super_subgraph_runner_run(runner_), 0) << nimort_last_error();
  nimort_tensor_destroy(good);

  // The runner stays usable: a full request after the failure runs.
  std::vector<uint8_t> result(128, 0);
  nimort_tensor_handle tin = tensor(in.data());
  nimort_tensor_handle tout = tensor(result.data());
  ASSERT_EQ(nimort_super_subgraph_runner_bind_input(runner_, 0, tin), 0);
  ASSERT_EQ(nimort_super_subgraph_runner_bind_output(runner_, 0, tout), 0);
  EXPECT_EQ(nimort_super_subgraph_runner_run(runner_), 0) << nimort_last_error();
  EXPECT_EQ(result, in);
  nimort_tensor_destroy(tin);
  nimort_tensor_destroy(tout);
}

// An index that no port has: refused once the ports are known; before init it is kept
// for the run to refuse, and then forgotten.
TEST_F(CapiSuperRunnerRequests, BindAtAnIndexWithoutPortDoesNotPoisonTheRunner) {
  std::vector<uint8_t> in = t::pattern_bytes(128, 4), out(128, 0);
  nimort_tensor_handle tin = tensor(in.data());
  nimort_tensor_handle tout = tensor(out.data());
  const auto full_run = [&] {
    std::fill(out.begin(), out.end(), 0);
    EXPECT_EQ(nimort_super_subgraph_runner_bind_input(runner_, 0, tin), 0) << nimort_last_error();
    EXPECT_EQ(nimort_super_subgraph_runner_bind_output(runner_, 0, tout), 0) << nimort_last_error();
    EXPECT_EQ(nimort_super_subgraph_runner_run(runner_), 0) << nimort_last_error();
    EXPECT_EQ(out, in);
  };

  // Before init: kept, then the run refuses (it cannot run yet) and forgets it.
  EXPECT_EQ(nimort_super_subgraph_runner_bind_input(runner_, 99, tin), 0);
  EXPECT_EQ(nimort_super_subgraph_runner_run(runner_), -1);
  EXPECT_EQ(std::string(nimort_last_error()), "[SuperSubgraphRunner] run called before init");
  // Kept until init, which forgets what was bound for the state it replaces.
  EXPECT_EQ(nimort_super_subgraph_runner_bind_input(runner_, 99, tin), 0);
  init();
  full_run();

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(nimort_super_subgraph_runner_bind_input(runner_, 99, tin), -1);
    EXPECT_EQ(std::string(nimort_last_error()),
              "SuperSubgraphRunner::bind_input - index 99 out of range. Expected 0 to 0");
    EXPECT_EQ(nimort_super_subgraph_runner_bind_output(runner_, 1, tout), -1);
    EXPECT_EQ(std::string(nimort_last_error()),
              "SuperSubgraphRunner::bind_output - index 1 out of range. Expected 0 to 0");
    full_run();
    // A second init keeps refusing and running.
    init();
  }
  nimort_tensor_destroy(tin);
  nimort_tensor_destroy(tout);
}

}  // namespace
