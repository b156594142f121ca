// The slot router and the subgraph runner in children forked while threads of the parent
// hold leases, wait for slots or are inside requests: a lease no thread of the child will
// complete is given up there, the forking thread keeps its own, and the child's requests
// run on the slots with their own outputs.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "add_bf16_model.h"
#include "add_bf16_runs.h"
#include "brelan_test/forked_children.h"
#include "brelan_test/hang_guard.h"
#include "runner/session_slot_router.h"
#include "runner/subgraph_runner.h"

namespace {

using namespace nimort;
using brelan_test::eventually;
using brelan_test::ForkedChildren;
using nimort::testing::AddModel;
using nimort::testing::cpu_config;
using nimort::testing::fresh_session;
using nimort::testing::host_tensor;
using nimort::testing::random_floats;
using Router = SessionSlotRouter;
using Archive = nimort::testing::LoadedArchive;

// A thread that does `enter` and then stays, until released, inside whatever it entered;
// it does `leave` before it ends.
class Holder {
 public:
  template <typename Enter, typename Leave>
  Holder(Enter enter, Leave leave)
      : thread_([this, enter, leave] {
          enter();
          entered_ = true;
          while (!release_.load()) std::this_thread::yield();
          leave();
        }) {
    EXPECT_TRUE(eventually([this] { return entered_.load(); }));
  }
  ~Holder() {
    release_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> entered_{false}, release_{false};
  std::thread thread_;
};

std::optional<Router::LeaseView> lease_on(uint64_t session, uint32_t slot) {
  const auto view = Router::inspect(session);
  if (!view) return std::nullopt;
  for (const Router::LeaseView& lease : view->leases)
    if (lease.slot == slot) return lease;
  return std::nullopt;
}

// Which leases a child keeps of those the parent's threads hold at the fork: one per
// session of a runner of one slot (two runners where a lease lies between them), entered in
// the way each case names.
TEST(SlotRouterFork, ChildGivesUpTheLeasesOfThreadsItLacks) {
  BRELAN_SKIP_UNLESS_FORKS_ARE_TESTED();
  struct Case {
    const char* what;
    // Run in the parent on the test's thread (forking) or another (held by a thread the
    // child lacks); `session` has two runners registered.
    void (*enter)(uint64_t session, const void* key);
    bool on_forking_thread;
    bool kept;
    size_t inside_in_child;
  };
  static int host_key_anchor = 0;
  const Case cases[] = {
      {"inside, default key, another thread", [](uint64_t s, const void*) { Router::enter(s); }, false, false, 0},
      {"inside, host key, another thread", [](uint64_t s, const void* k) { Router::enter(s, k); }, false, false, 0},
      {"between runners, default key, another thread",
       [](uint64_t s, const void*) {
         Router::enter(s);
         Router::complete(s);
       },
       false, false, 0},
      {"between runners, host key, another thread",
       [](uint64_t s, const void* k) {
         Router::enter(s, k);
         Router::complete(s, k);
       },
       false, true, 0},
      {"inside, the forking thread", [](uint64_t s, const void*) { Router::enter(s); }, true, true, 1},
      {"between runners, the forking thread",
       [](uint64_t s, const void*) {
         Router::enter(s);
         Router::complete(s);
       },
       true, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t session = fresh_session();
    Router::register_runner(session, 1);
    Router::register_runner(session, 1);
    const void* key = &host_key_anchor;
    std::optional<Holder> holder;
    if (c.on_forking_thread) {
      c.enter(session, key);
    } else {
      holder.emplace([&] { c.enter(session, key); }, [&] {
        drop_request(key);
        drop_request(nullptr);
      });
    }
    ASSERT_TRUE(lease_on(session, 0).has_value());
    ForkedChildren children;
    children.run([&] {
      const auto lease = lease_on(session, 0);
      if (lease.has_value() != c.kept) return 1;
      if (lease && lease->threads_inside != c.inside_in_child) return 2;
      if (c.kept) return 0;
      // The slot is free: a request of the child's takes it and runs in both runners.
      if (Router::enter(session) != 0) return 3;
      Router::complete(session);
      Router::complete(session);
      return lease_on(session, 0) ? 4 : 0;
    });
    EXPECT_EQ(children.hung, 0);
    EXPECT_EQ(children.wrong, 0);
    holder.reset();
    drop_request(key);
    drop_request(nullptr);
    EXPECT_FALSE(lease_on(session, 0).has_value());
    Router::unregister_runner(session, false);
    Router::unregister_runner(session, false);
  }
}

// A parent thread waits for the session's one slot at the fork: the child's requests on the
// session neither hang nor wake that thread's wait.
TEST(SlotRouterFork, ChildRunsWhereAParentThreadWaitedForASlot) {
  BRELAN_SKIP_UNLESS_FORKS_ARE_TESTED();
  const uint64_t session = fresh_session();
  Router::register_runner(session, 1);
  std::atomic<bool> waiter_done{false};
  Router::enter(session);  // the forking thread's lease
  std::thread waiter([&] {
    Router::enter(session);
    Router::complete(session);
    waiter_done = true;
  });
  // The waiter has no slot; give it a moment to sleep in its wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ForkedChildren children;
  children.run([&] {
    Router::complete(session);  // the forking thread's request ends here
    std::thread other([&] {
      Router::enter(session);
      Router::complete(session);
    });
    other.join();
    return waiter_done.load() ? 1 : 0;
  });
  EXPECT_EQ(children.hung, 0);
  EXPECT_EQ(children.wrong, 0);
  Router::complete(session);
  waiter.join();
  EXPECT_TRUE(waiter_done.load());
  Router::unregister_runner(session, false);
}

// One request on the runner: 0 where its output is the reference's.
int runs_right(SubGraphRunner& runner, uint32_t n, uint32_t seed) {
  return nimort::testing::first_wrong_element(runner, n, seed) == -1 ? 0 : 1;
}

// A parent thread's request holds the CPU runner's one slot (inputs bound, not run yet) at
// the fork: the child's requests on that runner run, and so do those of a runner of its own.
TEST(SubGraphRunnerFork, ChildRunsTheSlotAParentThreadHeld) {
  BRELAN_SKIP_UNLESS_FORKS_ARE_TESTED();
  constexpr uint32_t n = 64;
  Archive archive({AddModel("add", n)});
  SubGraphRunner runner(*archive.view, "add", cpu_config());
  runner.init();
  ASSERT_EQ(runs_right(runner, n, 1), 0);
  std::vector<float> a = random_floats(n, 5);
  Tensor ta = host_tensor(a);
  {
    Holder bound([&] { runner.bind_input(0, ta); }, [] { drop_request(nullptr); });
    ForkedChildren children;
    children.run([&] {
      for (uint32_t seed = 10; seed < 13; ++seed)
        if (runs_right(runner, n, seed) != 0) return 1;
      SubGraphRunner own(*archive.view, "add", cpu_config());
      own.init();
      return runs_right(own, n, 20);
    });
    EXPECT_EQ(children.hung, 0);
    EXPECT_EQ(children.wrong, 0);
  }
  // The parent's held request was dropped: the runner runs on.
  EXPECT_EQ(runs_right(runner, n, 30), 0);
}

}  // namespace
