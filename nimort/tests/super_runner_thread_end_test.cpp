// Bindings made while their thread ends, in every way a host gets there: from the
// destructor of a C++ thread_local of its own (made before or after the thread's first
// bind, so destroyed after or before the runtime's), and from a pthread key destructor
// (run after every C++ thread_local; its key made before or after the runtime's, run
// before the runtime's either way). Each binds and runs through a real runner and must
// leave nothing behind once the thread is gone; a bind so late that nothing could clean
// it up any more is refused.

#include <gtest/gtest.h>
#include <limits.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "brelan_test/env_suite.h"
#include "super_archive_fixture.h"
#include "super_run_support.h"
#include "super_runner_peer.h"
#include "counted_new.h"
#include "thread_end_hooks.h"

namespace {

using nimort::Tensor;
using nimort::testing::SuperSubgraphRunnerPeer;
namespace t = nimort::testing;

using t::g_key_made_before;
using t::Hook;
using t::key_made_after;

// Work for the process's exit, run by a handler registered before the runtime's objects
// are made, so after they are gone.
std::function<void()>* g_at_exit_work = nullptr;
[[gnu::constructor(101)]] void register_at_exit_work() {
  std::atexit([] {
    if (g_at_exit_work != nullptr) (*g_at_exit_work)();
  });
}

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

  // "bound", or the text of the refusal.
  std::string bind(t::OwnedRunner& runner) {
    try {
      runner->bind_input(0, in.tensor);
      return "bound";
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  t::ScopedRuntimeReset reset;
  HostTensor in{t::pattern_bytes(128, 7), {1, 128}};
  HostTensor out{std::vector<uint8_t>(128, 0), {128}};
};

TEST_F(SuperRunnerThreadEnd, BindsAndRunsWhileTheThreadEndsLeaveNothingBehind) {
  t::expect_the_runtime_key_runs_last(key_made_after());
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
    t::run_ending_thread(c.hook, work, key_made_after(), first_call);
    EXPECT_EQ(failure, "");
    EXPECT_EQ(out.bytes, in.bytes);
    EXPECT_EQ(used_peer.threads_with_bindings(), 0u);
    EXPECT_EQ(other_peer.threads_with_bindings(), 0u);
  }
}

// A host key that sets itself again in every round binds in each, or only in the last
// one, whether its key was made before or after the runtime's and whether the thread
// bound in its body first: the runtime's cleanup runs after it in every round, its last
// included, so each bind is taken and none stays.
TEST_F(SuperRunnerThreadEnd, BindsInEveryRoundOfKeyDestructorsAreTakenAndLeaveNothing) {
  SKIP_THE_LAST_ROUND_UNDER_TSAN();
  for (const bool only_the_last : {false, true}) {
    for (const t::RoundCase& c : t::kRoundCases) {
      SCOPED_TRACE(std::string(c.name) + (only_the_last ? ", binding only in the last round" : ""));
      t::OwnedRunner runner = init_runner();
      SuperSubgraphRunnerPeer peer(*runner);
      std::vector<std::string> outcomes;
      const long kept = t::blocks_kept_by([&] {
        outcomes = t::in_every_round(
            c.key(), [&] { if (c.called_before) runner->bind_output(0, out.tensor); },
            [&](size_t round) -> std::string {
              return only_the_last && round + 1 < t::kRounds ? "" : bind(runner);
            });
        EXPECT_EQ(peer.threads_with_bindings(), 0u);
      });
      std::vector<std::string> expected(t::kRounds, only_the_last ? "" : "bound");
      expected.back() = "bound";
      EXPECT_EQ(outcomes, expected);
      EXPECT_EQ(kept, 0);
    }
  }
}

// At the process's exit, after the runtime's objects are gone (its key among them), a
// bind from a handler registered before they were made is taken: the tables it would go
// to go with the process. In a child process.
TEST_F(SuperRunnerThreadEnd, ABindAtExitAfterTheRuntimesObjectsAreGoneIsTaken) {
  EXPECT_EXIT(
      {
        static t::OwnedRunner* const used = new t::OwnedRunner(init_runner());
        static t::OwnedRunner* const fresh = new t::OwnedRunner(init_runner());
        // Bound before, so the runtime's key is there when its objects go; the bind at
        // exit is the thread's first on the other runner.
        if (bind(*used) != "bound") std::_Exit(3);
        g_at_exit_work = new std::function<void()>([this] {
          const std::string outcome = bind(*fresh);
          std::fprintf(stderr, "bind at exit: %s\n", outcome.c_str());
          std::fflush(stderr);
          _exit(outcome == "bound" ? 0 : 1);
        });
        std::exit(2);
      },
      ::testing::ExitedWithCode(0), "bind at exit: bound");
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

namespace {

// A key made by the host with the last key number before the runtime made its own:
// the one way a key destructor runs after the runtime's cleanup in a round of a process
// that loaded the runtime while it ran one thread. Binds made from it are cleaned up to
// the thread's last round, where one after the runtime's last cleanup is refused and
// leaves nothing. The number must be taken before the runtime makes its key at its load,
// hence in the program's preinit array, in a process of its own.
class EnvThreadEndLastKeyTaken : public SuperRunnerThreadEnd {
 protected:
  void SetUp() override { BRELAN_SKIP_UNLESS_ENV_ENTRY("nimort_env_thread_end_last_key_taken"); }
};

constexpr std::string_view kLastKeyEntry = "BRELAN_TEST_ENTRY=nimort_env_thread_end_last_key_taken";
pthread_key_t g_last_key = 0;

// Takes every free key number, keeps the last one as a work key and lets the others go;
// only in the entry above (the environment is read from the preinit function's argument).
void take_the_last_key_number(int, char**, char** environment) {
  bool in_entry = false;
  for (char** variable = environment; variable != nullptr && *variable != nullptr; ++variable)
    in_entry = in_entry || *variable == kLastKeyEntry;
  if (!in_entry) return;
  pthread_key_t held[PTHREAD_KEYS_MAX];
  size_t count = 0;
  pthread_key_t key;
  while (count < PTHREAD_KEYS_MAX &&
         pthread_key_create(&key, [](void* work) { (*static_cast<std::function<void()>*>(work))(); }) == 0) {
    held[count++] = key;
    if (key + 1 == PTHREAD_KEYS_MAX) break;
  }
  for (size_t i = 0; i + 1 < count; ++i) pthread_key_delete(held[i]);
  if (count > 0) g_last_key = held[count - 1];
}
[[gnu::section(".preinit_array"), gnu::used]] void (*const g_take_the_last_key_number)(int, char**, char**) =
    take_the_last_key_number;

TEST_F(EnvThreadEndLastKeyTaken, ABindAfterTheRuntimesLastCleanupIsRefused) {
  SKIP_THE_LAST_ROUND_UNDER_TSAN();
  const pthread_key_t last = g_last_key;
  ASSERT_EQ(last + 1u, static_cast<unsigned>(PTHREAD_KEYS_MAX));
  // The runtime's key took the highest number left.
  ASSERT_EQ(t::thread_end_key() + 2, uint64_t{PTHREAD_KEYS_MAX});
  for (const bool only_the_last : {false, true}) {
    SCOPED_TRACE(only_the_last ? "binding only in the last round" : "binding in every round");
    t::OwnedRunner runner = init_runner();
    SuperSubgraphRunnerPeer peer(*runner);
    const std::vector<std::string> outcomes = t::in_every_round(
        last, [&] { runner->bind_output(0, out.tensor); },
        [&](size_t round) -> std::string { return only_the_last && round + 1 < t::kRounds ? "" : bind(runner); });
    ASSERT_EQ(outcomes.size(), t::kRounds);
    for (size_t round = 0; round + 1 < t::kRounds; ++round)
      EXPECT_EQ(outcomes[round], only_the_last ? "" : "bound") << round;
    EXPECT_NE(outcomes.back().find(t::kBindAfterThreadEnd), std::string::npos) << outcomes.back();
    EXPECT_EQ(peer.threads_with_bindings(), 0u);
  }
}

}  // namespace
