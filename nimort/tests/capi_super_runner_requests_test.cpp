// One super subgraph runner handle driven through the C interface as hosts drive it: many
// threads binding and running on it at once, runs that fail, binds at indices no port has.
// The copy archive's variant "seq_128_" copies a [1, 128] uint8 input to its output.

#include <gtest/gtest.h>
#include <limits.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dorv/testing.h"
#include "nimort/nimort.h"
#include "super_archive_fixture.h"
#include "super_run_support.h"
#include "thread_end_hooks.h"

namespace {

namespace t = nimort::testing;

constexpr int64_t kShape[] = {1, 128};

class CapiSuperRunnerRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    t::register_copy_kernel();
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
  // The error text belongs to the thread whose call failed.
  std::mutex text_mutex;
  std::string first_failure;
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
          if (failed_calls++ == 0) {
            std::lock_guard<std::mutex> lock(text_mutex);
            first_failure = nimort_last_error();
          }
        } else if (out != in) {
          ++wrong_outputs;
        }
        nimort_tensor_destroy(tin);
        nimort_tensor_destroy(tout);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failed_calls.load(), 0) << first_failure;
  EXPECT_EQ(wrong_outputs.load(), 0);
}

// Two requests at once, in a fixed order: A binds and waits while B binds and runs; then
// A runs. Each run must take its own thread's bindings, whichever thread bound first.
TEST_F(CapiSuperRunnerRequests, RunTakesItsOwnThreadsBindingsWhileAnotherThreadHoldsSome) {
  init();
  struct Request {
    explicit Request(uint8_t seed) : in(t::pattern_bytes(128, seed)), out(128, 0) {}
    std::vector<uint8_t> in, out;
    int32_t bind_rc = -1, run_rc = -1;
    std::string error;
  };
  Request a(1), b(2);
  const auto bind = [this](Request& r) {
    nimort_tensor_handle tin = tensor(r.in.data());
    nimort_tensor_handle tout = tensor(r.out.data());
    r.bind_rc = nimort_super_subgraph_runner_bind_input(runner_, 0, tin) == 0 &&
                        nimort_super_subgraph_runner_bind_output(runner_, 0, tout) == 0
                    ? 0
                    : -1;
    if (r.bind_rc != 0) r.error = nimort_last_error();
    nimort_tensor_destroy(tin);
    nimort_tensor_destroy(tout);
  };
  const auto run = [this](Request& r) {
    r.run_rc = nimort_super_subgraph_runner_run(runner_);
    if (r.run_rc != 0) r.error = nimort_last_error();
  };

  std::mutex mutex;
  std::condition_variable changed;
  bool a_bound = false, b_done = false;
  std::thread thread_a([&] {
    bind(a);
    std::unique_lock<std::mutex> lock(mutex);
    a_bound = true;
    changed.notify_all();
    changed.wait(lock, [&] { return b_done; });
    lock.unlock();
    run(a);
  });
  std::thread thread_b([&] {
    {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return a_bound; });
    }
    bind(b);
    run(b);
    // A's output is untouched until A runs.
    EXPECT_EQ(a.out, std::vector<uint8_t>(128, 0)) << "B's run wrote into A's output";
    std::lock_guard<std::mutex> lock(mutex);
    b_done = true;
    changed.notify_all();
  });
  thread_a.join();
  thread_b.join();
  for (const Request* r : {&b, &a}) {
    SCOPED_TRACE(r == &a ? "A" : "B");
    EXPECT_EQ(r->bind_rc, 0) << r->error;
    EXPECT_EQ(r->run_rc, 0) << r->error;
    EXPECT_EQ(r->out, r->in);
  }
}

// A thread that binds and ends without running takes its bindings with it, also from a
// later thread that gets the same std::thread::id: that thread runs with only what it
// bound itself (an input, no output), so nothing is written into the ended thread's
// output buffer.
TEST_F(CapiSuperRunnerRequests, BindingsOfAnEndedThreadDoNotReachTheNextThreadWithItsId) {
  init();
  const std::vector<uint8_t> in_a = t::pattern_bytes(128, 5), in_b = t::pattern_bytes(128, 6);
  // The host gave this buffer up when A ended; kept here, marked, to show any late write.
  std::vector<uint8_t> given_up(128, 0xA5);
  std::thread::id id_a, id_b;
  std::thread([&] {
    id_a = std::this_thread::get_id();
    nimort_tensor_handle tin = tensor(const_cast<uint8_t*>(in_a.data()));
    nimort_tensor_handle tout = tensor(given_up.data());
    EXPECT_EQ(nimort_super_subgraph_runner_bind_input(runner_, 0, tin), 0) << nimort_last_error();
    EXPECT_EQ(nimort_super_subgraph_runner_bind_output(runner_, 0, tout), 0) << nimort_last_error();
    nimort_tensor_destroy(tin);
    nimort_tensor_destroy(tout);
  }).join();
  int32_t rc = -1;
  std::string error;
  std::thread([&] {
    id_b = std::this_thread::get_id();
    nimort_tensor_handle tin = tensor(const_cast<uint8_t*>(in_b.data()));
    EXPECT_EQ(nimort_super_subgraph_runner_bind_input(runner_, 0, tin), 0) << nimort_last_error();
    rc = nimort_super_subgraph_runner_run(runner_);
    if (rc != 0) error = nimort_last_error();
    nimort_tensor_destroy(tin);
  }).join();
  // The thread library hands the ended thread's id to the next thread: the case a host meets.
  ASSERT_EQ(id_a, id_b) << "the second thread did not get the first one's id";
  EXPECT_EQ(rc, 0) << error;
  EXPECT_EQ(given_up, std::vector<uint8_t>(128, 0xA5)) << "the run wrote into the ended thread's output";
}

// A failed run forgets its bindings: the next run of the thread must not write into an
// output the host gave up after the failure.
TEST_F(CapiSuperRunnerRequests, FailedRunLeavesNoBindingBehind) {
  init();
  std::vector<uint8_t> in = t::pattern_bytes(128, 9);
  // Kept alive and marked, so that a write through a stale binding shows in every build.
  std::vector<uint8_t> given_up(128, 0xEE);
  nimort_tensor_handle bad = tensor(in.data(), "float33");
  nimort_tensor_handle out = tensor(given_up.data());
  ASSERT_EQ(nimort_super_subgraph_runner_bind_input(runner_, 0, bad), 0);
  ASSERT_EQ(nimort_super_subgraph_runner_bind_output(runner_, 0, out), 0);
  EXPECT_EQ(nimort_super_subgraph_runner_run(runner_), -1);
  EXPECT_EQ(std::string(nimort_last_error()), "Unknown dtype: float33");
  nimort_tensor_destroy(bad);
  nimort_tensor_destroy(out);

  // Only an input: the run has no output to write.
  nimort_tensor_handle good = tensor(in.data());
  ASSERT_EQ(nimort_super_subgraph_runner_bind_input(runner_, 0, good), 0);
  EXPECT_EQ(nimort_super_subgraph_runner_run(runner_), 0) << nimort_last_error();
  nimort_tensor_destroy(good);
  EXPECT_EQ(given_up, std::vector<uint8_t>(128, 0xEE)) << "the run wrote through the failed run's output binding";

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

// A run inside a run of the same handle (a kernel of the run calls in) would wait for
// itself: it is refused with a clear error, and the outer run ends right.
TEST_F(CapiSuperRunnerRequests, RunInsideARunOfTheSameHandleIsRefused) {
  init();
  static std::atomic<nimort_super_subgraph_runner_handle> inner_target{nullptr};
  static std::string inner_error;
  static int32_t inner_rc = 0;
  inner_rc = 0;
  inner_target = runner_;
  dorv::testing::register_kernel("emu.copy", [](dorv::testing::kernel_call& call) {
    if (nimort_super_subgraph_runner_handle inner = inner_target.exchange(nullptr)) {
      inner_rc = nimort_super_subgraph_runner_run(inner);
      inner_error = nimort_last_error();
    }
    const auto from = call.buffer(0);
    const auto to = call.buffer(1);
    std::memcpy(to.data(), from.data(), std::min(from.size(), to.size()));
  });
  std::vector<uint8_t> in = t::pattern_bytes(128, 12), out(128, 0);
  nimort_tensor_handle tin = tensor(in.data());
  nimort_tensor_handle tout = tensor(out.data());
  ASSERT_EQ(nimort_super_subgraph_runner_bind_input(runner_, 0, tin), 0);
  ASSERT_EQ(nimort_super_subgraph_runner_bind_output(runner_, 0, tout), 0);
  EXPECT_EQ(nimort_super_subgraph_runner_run(runner_), 0) << nimort_last_error();
  t::register_copy_kernel();
  EXPECT_EQ(inner_rc, -1);
  EXPECT_NE(inner_error.find("] [ERROR] SharedDorvRuntimePool::lock - the run lock of a super subgraph runner: the "
                             "wait would never end (it would wait for itself)"),
            std::string::npos)
      << inner_error;
  EXPECT_EQ(out, in);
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

// A host calls in while its thread ends: from a thread_local of its own made before the
// thread's first call (destroyed after the runtime's) or after it, and from a pthread
// key destructor (run after every thread_local). Every call works, on the handle the
// thread used and on another.
TEST_F(CapiSuperRunnerRequests, CallsWhileTheThreadEndsWork) {
  init();
  nimort_super_subgraph_runner_handle other = nullptr;
  ASSERT_EQ(nimort_super_subgraph_runner_create_from_buffer(bytes_.data(), bytes_.size(), config_, &other), 0)
      << nimort_last_error();
  using t::Hook;
  for (const Hook hook : {Hook::ThreadLocalMadeFirst, Hook::ThreadLocalMadeLater, Hook::KeyMadeBefore, Hook::KeyMadeAfter}) {
    SCOPED_TRACE(static_cast<int>(hook));
    const std::vector<uint8_t> in = t::pattern_bytes(128, 8);
    std::vector<uint8_t> out(128, 0);
    std::vector<std::string> failures;
    std::function<void()> work = [&] {
      nimort_tensor_handle tin = tensor(const_cast<uint8_t*>(in.data()));
      nimort_tensor_handle tout = tensor(out.data());
      const auto call = [&](int32_t rc) {
        if (rc != 0) failures.push_back(nimort_last_error());
      };
      call(nimort_super_subgraph_runner_bind_input(runner_, 0, tin));
      call(nimort_super_subgraph_runner_bind_output(runner_, 0, tout));
      call(nimort_super_subgraph_runner_run(runner_));
      call(nimort_super_subgraph_runner_bind_output(runner_, 0, tout));
      call(nimort_super_subgraph_runner_bind_output(other, 0, tout));
      // A failing call's text is there to read.
      if (nimort_super_subgraph_runner_bind_output(runner_, 7, tout) != -1 ||
          std::string(nimort_last_error()) != "SuperSubgraphRunner::bind_output - index 7 out of range. Expected 0 to 0")
        failures.push_back(std::string("refusal: ") + nimort_last_error());
      nimort_tensor_destroy(tin);
      nimort_tensor_destroy(tout);
    };
    t::run_ending_thread(hook, work, t::key_made_after(), [&] {
      nimort_tensor_handle tin = tensor(const_cast<uint8_t*>(in.data()));
      EXPECT_EQ(nimort_super_subgraph_runner_bind_input(runner_, 0, tin), 0) << nimort_last_error();
      nimort_tensor_destroy(tin);
    });
    EXPECT_EQ(failures, std::vector<std::string>());
    EXPECT_EQ(out, in);
  }
  nimort_super_subgraph_runner_destroy(other);
}

// A host key that sets itself again in every round binds in each, whether its key was
// made before or after the runtime's and whether the thread bound in its body first:
// the runtime's cleanup runs after it in every round, its last included, so every bind
// works.
TEST_F(CapiSuperRunnerRequests, BindsInEveryRoundOfTheThreadsEndWork) {
  SKIP_THE_LAST_ROUND_UNDER_TSAN();
  init();
  for (const bool made_after : {false, true}) {
    for (const bool called_before : {true, false}) {
      SCOPED_TRACE(std::string(made_after ? "key made after the runtime's" : "key made before the runtime's") +
                   (called_before ? ", first call in the body" : ", first call in its destructor"));
      const pthread_key_t key = made_after ? t::key_made_after() : t::g_key_made_before;
      std::vector<uint8_t> out(128, 0);
      const auto bind = [&] {
        nimort_tensor_handle tout = tensor(out.data());
        const std::string outcome =
            nimort_super_subgraph_runner_bind_output(runner_, 0, tout) == 0 ? "0" : nimort_last_error();
        nimort_tensor_destroy(tout);
        return outcome;
      };
      const std::vector<std::string> outcomes = t::in_every_round(
          key,
          [&] {
            if (called_before) {
              EXPECT_EQ(bind(), "0");
            }
          },
          [&](size_t) { return bind(); });
      EXPECT_EQ(outcomes, std::vector<std::string>(t::kRounds, "0"));
    }
  }
}

}  // namespace
