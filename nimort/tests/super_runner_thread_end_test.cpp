// Bindings made while their thread ends, in every way a host gets there: from the
// destructor of a C++ thread_local of its own (made before or after the thread's first
// bind, so destroyed after or before the runtime's), and from a pthread key destructor
// (run after every C++ thread_local; its key before or after the runtime's in the order
// the thread library runs them). Each binds and runs through a real runner and must
// leave nothing behind once the thread is gone; a bind so late that nothing could clean
// it up any more is refused.

#include <gtest/gtest.h>
#include <limits.h>
#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "super_archive_fixture.h"
#include "super_run_support.h"
#include "super_runner_peer.h"
#include "thread_end_hooks.h"

namespace {

using nimort::Tensor;
using nimort::testing::SuperSubgraphRunnerPeer;
namespace t = nimort::testing;

using t::g_key_below;
using t::Hook;
using t::key_above;

struct HostTensor {
  std::vector<uint8_t> bytes;
  Tensor tensor;
  HostTensor(std::vector<uint8_t> data, std::vector<uint64_t> shape)
      : bytes(std::move(data)), tensor{bytes.data(), std::move(shape), "uint8"} {}
};

class SuperRunnerThreadEnd : public ::testing::Test {
 protected:
  SuperRunnerThreadEnd() { t::register_copy_kernel(); }

  t::OwnedRunner init_runner() {
    t::OwnedRunner runner = t::make_runner(t::build_super_archive(t::copy_archive()));
    runner->init();
    runner->initialize_state_table({0});
    return runner;
  }

  t::ScopedRuntimeReset reset;
  HostTensor in{t::pattern_bytes(128, 7), {1, 128}};
  HostTensor out{std::vector<uint8_t>(128, 0), {128}};
};


TEST_F(SuperRunnerThreadEnd, BindsAndRunsWhileTheThreadEndsLeaveNothingBehind) {
  ASSERT_LT(static_cast<uint64_t>(g_key_below), t::thread_end_key());
  ASSERT_GT(static_cast<uint64_t>(key_above()), t::thread_end_key());
  for (const t::EndCase& c : t::kEndCases) {
    SCOPED_TRACE(c.name);
    t::OwnedRunner used = init_runner();
    t::OwnedRunner other = init_runner();
    SuperSubgraphRunnerPeer used_peer(*used);
    SuperSubgraphRunnerPeer other_peer(*other);
    std::fill(out.bytes.begin(), out.bytes.end(), 0);
    std::string failure = "the work never ran";
    // A whole request, then bindings left for the thread's end to clean, on the runner
    // the thread used and on one it did not.
    std::function<void()> work = [&] {
      try {
        used->bind_input(0, in.tensor);
        used->bind_output(0, out.tensor);
        used->run();
        used->bind_input(0, in.tensor);
        other->bind_output(0, out.tensor);
        failure.clear();
      } catch (const std::exception& e) {
        failure = e.what();
      }
    };
    std::function<void()> first_call;
    if (c.called_before) first_call = [&] { used->bind_input(0, in.tensor); };
    t::run_ending_thread(c.hook, work, key_above(), first_call);
    EXPECT_EQ(failure, "");
    EXPECT_EQ(out.bytes, in.bytes);
    EXPECT_EQ(used_peer.threads_with_bindings(), 0u);
    EXPECT_EQ(other_peer.threads_with_bindings(), 0u);
  }
}

// A host key that sets itself again in every round binds in each: every round the thread
// library gives is one the runtime cleans after, but its last one, where a bind after
// the runtime's last cleanup is refused with a text. Nothing stays either way.
TEST_F(SuperRunnerThreadEnd, ABindAfterTheLastCleanupIsRefused) {
  SKIP_THE_LAST_ROUND_UNDER_TSAN();
  for (const bool above : {false, true}) {
    SCOPED_TRACE(above ? "key run after the runtime's" : "key run before the runtime's");
    const pthread_key_t key = above ? key_above() : g_key_below;
    t::OwnedRunner runner = init_runner();
    SuperSubgraphRunnerPeer peer(*runner);
    const std::vector<std::string> outcomes = t::in_every_round(
        key, [&] { runner->bind_output(0, out.tensor); },
        [&]() -> std::string {
          try {
            runner->bind_input(0, in.tensor);
            return "bound";
          } catch (const std::exception& e) {
            return e.what();
          }
        });
    t::expect_only_the_last_round_refused(outcomes, "bound", above);
    EXPECT_EQ(peer.threads_with_bindings(), 0u);
  }
}

// A thread that binds on two live runners and ends leaves no entry in either, whichever
// it bound first.
TEST_F(SuperRunnerThreadEnd, AThreadOnTwoLiveRunnersLeavesNothingInEither) {
  for (const bool a_first : {true, false}) {
    SCOPED_TRACE(a_first ? "a then b" : "b then a");
    t::OwnedRunner a = init_runner();
    t::OwnedRunner b = init_runner();
    SuperSubgraphRunnerPeer a_peer(*a);
    SuperSubgraphRunnerPeer b_peer(*b);
    std::thread([&] {
      (a_first ? a : b)->bind_input(0, in.tensor);
      (a_first ? b : a)->bind_input(0, in.tensor);
      EXPECT_EQ(a_peer.threads_with_bindings(), 1u);
      EXPECT_EQ(b_peer.threads_with_bindings(), 1u);
    }).join();
    EXPECT_EQ(a_peer.threads_with_bindings(), 0u);
    EXPECT_EQ(b_peer.threads_with_bindings(), 0u);
  }
}

}  // namespace
