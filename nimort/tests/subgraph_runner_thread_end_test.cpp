// Requests of a session runner made while their thread ends, in every way a host gets
// there: from the destructor of a C++ thread_local of its own (made before or after the
// thread's first request, so destroyed after or before the runtime's), and from a pthread
// key destructor (run after every C++ thread_local; its key made before or after the
// runtime's, run before the runtime's either way). Each must run, and its slot must go
// back to the session's pool: another thread's request gets it afterwards; nothing the
// thread kept (its lease cache) stays.

#include <gtest/gtest.h>
#include <limits.h>
#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "add_bf16_runs.h"
#include "runner/session_slot_router.h"
#include "runner/subgraph_runner.h"
#include "counted_new.h"
#include "thread_end_hooks.h"

namespace {

using nimort::SessionSlotRouter;
using nimort::SubGraphRunner;
using nimort::Tensor;
namespace t = nimort::testing;

using t::Hook;
using t::key_made_after;

// One add runner of a session with one slot: a request that kept its slot would leave
// every later request of the session waiting.
class SubGraphRunnerThreadEnd : public ::testing::Test {
 protected:
  static constexpr uint32_t n = 37;

  SubGraphRunnerThreadEnd() { runner->init(); }

  // A whole request on the calling thread: "" when it ran and gave the sum.
  std::string request(uint32_t seed) {
    std::vector<float> a = t::random_floats(n, seed), b = t::random_floats(n, seed + 1), out(n, 0.0f);
    Tensor ta = t::host_tensor(a), tb = t::host_tensor(b), to = t::host_tensor(out);
    try {
      runner->bind_input(0, ta);
      runner->bind_input(1, tb);
      runner->bind_output(0, to);
      runner->run();
    } catch (const std::exception& e) {
      return e.what();
    }
    for (uint32_t i = 0; i < n; ++i)
      if (out[i] != t::add_bf16_reference(a[i], b[i])) return "wrong sum at " + std::to_string(i);
    return "";
  }

  // No lease is left and the one slot is free; then a request of this thread gets it.
  void expect_slot_back() {
    const auto view = SessionSlotRouter::inspect(session);
    ASSERT_TRUE(view.has_value());
    EXPECT_TRUE(view->leases.empty());
    ASSERT_EQ(view->free_slots, std::vector<bool>{true});
    EXPECT_EQ(request(99), "");
  }

  const uint64_t session = t::fresh_session();
  t::LoadedArchive archive{std::vector<t::AddModel>{t::AddModel("add", n)}};
  std::unique_ptr<SubGraphRunner> runner =
      std::make_unique<SubGraphRunner>(*archive.view, "add", t::cpu_config(session, 1));
};

TEST_F(SubGraphRunnerThreadEnd, RequestsWhileTheThreadEndsRunAndGiveTheirSlotBack) {
  t::expect_the_runtime_key_runs_last(key_made_after());
  uint32_t seed = 1;
  for (const t::EndCase& c : t::kEndCases) {
    SCOPED_TRACE(c.name);
    std::string failure = "the work never ran";
    // Two requests, so the second finds what the first left in the thread.
    std::function<void()> work = [&] {
      failure = request(seed += 2);
      if (failure.empty()) failure = request(seed += 2);
    };
    std::string before;
    std::function<void()> first_call;
    if (c.called_before) first_call = [&] { before = request(seed += 2); };
    t::run_ending_thread(c.hook, work, key_made_after(), first_call);
    EXPECT_EQ(before, "");
    EXPECT_EQ(failure, "");
    expect_slot_back();
  }
}

// A host key that sets itself again in every round makes a request in each, its last
// round included, whether its key was made before or after the runtime's and whether the
// thread made a request in its body first: each runs and gives the slot back, and the
// thread's lease cache goes with the thread.
TEST_F(SubGraphRunnerThreadEnd, RequestsInEveryRoundOfKeyDestructorsRun) {
  SKIP_THE_LAST_ROUND_UNDER_TSAN();
  for (const t::RoundCase& c : t::kRoundCases) {
    SCOPED_TRACE(c.name);
    uint32_t seed = 1000;
    std::vector<std::string> outcomes;
    std::string before;
    const long kept = t::blocks_kept_by([&] {
      outcomes = t::in_every_round(
          c.key(), [&] { if (c.called_before) before = request(seed += 2); },
          [&](size_t) {
            const std::string first = request(seed += 2);
            return first + request(seed += 2);
          });
    });
    EXPECT_EQ(before, "");
    EXPECT_EQ(outcomes, std::vector<std::string>(PTHREAD_DESTRUCTOR_ITERATIONS, ""));
    EXPECT_EQ(kept, 0);
    expect_slot_back();
  }
}

}  // namespace
