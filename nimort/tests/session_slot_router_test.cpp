/*
 * Drives the process-wide slot router the way runners do: register a runner, enter a request to
 * lease a slot, complete it, and unregister at the end. The tests then read the result through
 * inspect() snapshots and the exact text of captured log lines. The thread that runs through them
 * is when a lease ends: after enough completions for the runners that count, or earlier when the
 * request is abandoned, dropped as failed, or left without runners. Later tests cover the context
 * ids kept per session and the C request scopes, which supply the key when enter() and complete()
 * get none. Sessions and captured logs are set up per test, but the router, the context id counter
 * and each thread's current key outlive a test, so tests put back what they change there.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "brelan_test/hang_guard.h"
#include "expect_throw.h"
#include "log_capture.h"
#include "nimort/nimort.h"
#include "runner/next_context_id.h"
#include "runner/session_slot_router.h"

namespace {

using nimort::RequestKey;
using nimort::SessionSlotRouter;
using nimort::testing::LogCapture;
using Router = SessionSlotRouter;
constexpr auto kDebug = spdlog::level::debug;
constexpr auto kInfo = spdlog::level::info;
constexpr auto kWarn = spdlog::level::warn;

// The router is process-wide: every test works on sessions of its own.
uint64_t fresh_session() {
  // Taking a number creates nothing in the router. State appears with the first register_runner,
  // enter or slot_context_id, so a fresh number also serves as a session without state.
  static std::atomic<uint64_t> next{0x5E55000};
  return next++;
}

// The key is an address used purely as an identity; nothing here reads through it. The 0x1000
// offset keeps request(0) from being null, which would mean the thread's own request. request(1)
// is 0x1001, printed as 4097 in the log.
RequestKey request(uintptr_t n) { return reinterpret_cast<RequestKey>(0x1000 + n); }

// The closing space ends the number, so a prefix count for session 12 cannot also match lines of
// session 123.
std::string prefix(uint64_t session) { return "SessionSlotRouter session=" + std::to_string(session) + " "; }

// A session without state fails the test but still yields an empty view, so the caller runs on and
// reports its own mismatches too.
Router::SessionView view(uint64_t session) {
  auto v = Router::inspect(session);
  EXPECT_TRUE(v.has_value());
  return v.value_or(Router::SessionView{});
}

// Gives 0 both for a session without leases and for one without state; tests that must tell these
// apart call inspect() themselves.
size_t leases(uint64_t session) {
  auto v = Router::inspect(session);
  return v ? v->leases.size() : 0;
}

// A thread that enters the request in the session and stays inside until leave(),
// when it completes.
class ThreadInside {
 public:
  // Returns once the thread has entered, so the caller can count on the lease being there. If
  // enter() has to wait for a slot, so does this constructor, until the helper gives up.
  ThreadInside(uint64_t session, RequestKey key)
      : thread_([this, session, key] {
          Router::enter(session, key);
          inside_ = true;
          while (!leave_) std::this_thread::yield();
          Router::complete(session, key);
        }) {
    // EXPECT because GoogleTest's fatal assertions cannot be used in a constructor.
    EXPECT_TRUE(brelan_test::eventually([&] { return inside_.load(); }));
  }
  // Covers a test that returns early from a failed ASSERT: destroying a std::thread that is still
  // joinable would terminate the process.
  ~ThreadInside() { leave(); }
  // May be called again, as the destructor does after an explicit leave(): the second call finds
  // the thread no longer joinable. The join also means complete() has returned before the caller
  // looks at the session.
  void leave() {
    leave_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  // Both flags must stay declared before thread_. Members are initialised in declaration order,
  // and the thread uses the flags as soon as it starts.
  std::atomic<bool> inside_{false};
  std::atomic<bool> leave_{false};
  std::thread thread_;
};

// ---------------------------------------------------------------- registration

TEST(SessionSlotRouter, SlotCountsAreClampedToOneAndSixtyFour) {
  LogCapture log;
  const uint64_t a = fresh_session();
  const uint64_t b = fresh_session();
  Router::register_runner(a, 0);
  Router::register_runner(b, 100);
  EXPECT_EQ(view(a).free_slots, std::vector<bool>(1, true));
  EXPECT_EQ(view(b).free_slots, std::vector<bool>(64, true));
  EXPECT_EQ(log.count_exact(kInfo, prefix(a) + "registered runner, count=1 pool=1"), 1u);
  EXPECT_EQ(log.count_exact(kInfo, prefix(b) + "registered runner, count=1 pool=64"), 1u);
  Router::unregister_runner(a, false);
  Router::unregister_runner(b, false);
  EXPECT_FALSE(Router::inspect(a).has_value());
  EXPECT_EQ(log.count_exact(kInfo, prefix(a) + "unregistered last runner"), 1u);
}

// The pool follows the smallest registration: 4, then 2, then 8 leaves 2 slots. The step from 4 to
// 2 warns; the later 8 neither grows the pool nor warns.
TEST(SessionSlotRouter, PoolOnlyShrinksAndWarnsOnce) {
  LogCapture log;
  const uint64_t s = fresh_session();
  Router::register_runner(s, 4);
  Router::register_runner(s, 2);
  Router::register_runner(s, 8);
  const auto v = view(s);
  EXPECT_EQ(v.free_slots.size(), 2u);
  EXPECT_EQ(v.registered, 3u);
  EXPECT_EQ(v.high_water, 3u);
  EXPECT_EQ(log.count_prefix(kWarn, prefix(s)), 1u);
  EXPECT_EQ(log.count_exact(kWarn, prefix(s) + "runner registered with fewer slots (2); session pool reduced to 2"), 1u);
  EXPECT_EQ(log.count_exact(kInfo, prefix(s) + "registered runner, count=3 pool=2"), 1u);
  Router::unregister_runner(s, false);
  EXPECT_EQ(log.count_exact(kInfo, prefix(s) + "unregistered runner, count=2"), 1u);
  Router::unregister_runner(s, false);
  Router::unregister_runner(s, false);
  // More unregistrations than registrations change nothing further.
  Router::unregister_runner(s, false);
  // A session that has no state at all is accepted as well.
  Router::unregister_runner(fresh_session(), false);
}

// ---------------------------------------------------------------- leases

TEST(SessionSlotRouter, SameRequestSameSlotFromAnyThread) {
  LogCapture log;
  const uint64_t s = fresh_session();
  Router::register_runner(s, 4);
  bool is_new = false;
  const uint32_t slot = Router::enter(s, request(1), &is_new);
  EXPECT_EQ(slot, 0u);
  EXPECT_TRUE(is_new);
  // The second enter on this thread is served by the lease cache.
  EXPECT_EQ(Router::enter(s, request(1), &is_new), slot);
  EXPECT_FALSE(is_new);
  // threads_inside counts threads and not calls: two enters from this thread still make 1.
  EXPECT_EQ(view(s).leases.at(0).threads_inside, 1u);
  std::thread([&] {
    // Starts as true so that the check below proves enter() wrote false.
    bool other_new = true;
    EXPECT_EQ(Router::enter(s, request(1), &other_new), slot);
    EXPECT_FALSE(other_new);
  }).join();
  // The helper thread has ended, but it did not complete the request, so it is still counted.
  EXPECT_EQ(view(s).leases.at(0).threads_inside, 2u);
  // One lease out of four slots gives 1/4. The key appears as a decimal number.
  EXPECT_EQ(log.count_exact(kDebug, prefix(s) + "leased slot 0 request=" + std::to_string(0x1001) + " in_flight=1/4"), 1u);
  // A request on another key takes the next slot.
  EXPECT_EQ(Router::enter(s, request(2)), 1u);
  // One completion ends the lease although two threads are counted inside, because with one runner
  // registered a single completion is enough.
  Router::complete(s, request(1));
  Router::complete(s, request(2));
  EXPECT_EQ(leases(s), 0u);
  Router::unregister_runner(s, false);
}

TEST(SessionSlotRouter, NullRequestIsTheThreadsOwn) {
  const uint64_t s = fresh_session();
  Router::register_runner(s, 2);
  EXPECT_EQ(Router::enter(s), 0u);
  const auto v = view(s);
  ASSERT_EQ(v.leases.size(), 1u);
  // With no scope open on this thread, a missing key resolves to the thread's default key, and the
  // lease is recorded under it.
  EXPECT_EQ(v.leases[0].request, reinterpret_cast<uintptr_t>(nimort::default_request_key()));
  EXPECT_NE(nimort::default_request_key(), nimort::thread_identity());
  // Other threads have other default keys, so they lease other slots.
  const RequestKey main_key = nimort::default_request_key();
  std::thread([&] {
    EXPECT_NE(nimort::default_request_key(), main_key);
    // The main thread still holds slot 0 here, so a second key has to get slot 1. The matching
    // complete() must run on this same thread, since without an argument it resolves the key of
    // whichever thread calls it.
    EXPECT_EQ(Router::enter(s), 1u);
    Router::complete(s);
  }).join();
  Router::complete(s);
  EXPECT_EQ(leases(s), 0u);
  Router::unregister_runner(s, false);
}

// With three runners the request passes through three enter/complete pairs, and the lease survives
// the first two. With one runner each completion frees the slot, and the next enter leases slot 0
// anew.
TEST(SessionSlotRouter, SlotIsFreedAtTheMarkOfRegisteredRunners) {
  LogCapture log;
  const uint64_t three = fresh_session();
  for (int i = 0; i < 3; ++i) Router::register_runner(three, 2);
  for (int runner = 0; runner < 3; ++runner) {
    EXPECT_EQ(Router::enter(three, request(1)), 0u);
    EXPECT_EQ(leases(three), 1u) << "before completion " << runner;
    Router::complete(three, request(1));
  }
  EXPECT_EQ(leases(three), 0u);
  EXPECT_EQ(log.count_exact(kDebug, prefix(three) + "released slot 0 after 3 runner(s)"), 1u);

  const uint64_t one = fresh_session();
  Router::register_runner(one, 2);
  for (int run = 0; run < 3; ++run) {
    EXPECT_EQ(Router::enter(one, request(1)), 0u);
    Router::complete(one, request(1));
    EXPECT_EQ(leases(one), 0u);
  }
  // Completing what holds no lease, or a session without state, does nothing.
  Router::complete(one, request(99));
  Router::complete(fresh_session(), request(1));
  for (int i = 0; i < 3; ++i) Router::unregister_runner(three, false);
  Router::unregister_runner(one, false);
}

// Requests 1 and 2 take slots 0 and 1. Once request 1 completes, request 3 gets the returned slot
// 0 rather than the untouched slot 2, which then goes to request 4.
TEST(SessionSlotRouter, LowestFreeSlotWins) {
  const uint64_t s = fresh_session();
  Router::register_runner(s, 3);
  EXPECT_EQ(Router::enter(s, request(1)), 0u);
  EXPECT_EQ(Router::enter(s, request(2)), 1u);
  Router::complete(s, request(1));
  EXPECT_EQ(Router::enter(s, request(3)), 0u);
  EXPECT_EQ(Router::enter(s, request(4)), 2u);
  for (int r : {2, 3, 4}) Router::complete(s, request(r));
  EXPECT_EQ(view(s).free_slots, std::vector<bool>(3, true));
  Router::unregister_runner(s, false);
}

TEST(SessionSlotRouter, ThirdRequestWaitsForAFreeSlot) {
  const uint64_t s = fresh_session();
  Router::register_runner(s, 2);
  EXPECT_EQ(Router::enter(s, request(1)), 0u);
  EXPECT_EQ(Router::enter(s, request(2)), 1u);
  std::atomic<bool> entered{false};
  // 99 lies outside the pool, so a slot that was never stored cannot pass for slot 0.
  std::atomic<uint32_t> third_slot{99};
  std::thread third([&] {
    third_slot = Router::enter(s, request(3));
    entered = true;
    Router::complete(s, request(3));
  });
  // Gives the third thread time to reach enter() and block. A thread that is slow to start leaves
  // the next check true without proving the wait, but cannot make it fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(entered.load());
  // Returns slot 0, which lets the waiter go on; joining before this line would hang.
  Router::complete(s, request(1));
  third.join();
  EXPECT_EQ(third_slot.load(), 0u);
  Router::complete(s, request(2));
  EXPECT_EQ(leases(s), 0u);
  Router::unregister_runner(s, false);
}

TEST(SessionSlotRouter, WaiterTakesTheSlotsOfARunnerRegisteredLater) {
  // A session without runners has a pool of one slot; the first runner brings more.
  const uint64_t s = fresh_session();
  EXPECT_EQ(Router::enter(s, request(1)), 0u);
  std::atomic<uint32_t> second_slot{99};
  std::thread second([&] { second_slot = Router::enter(s, request(2)); });
  // Lets the second request start waiting on the single slot, so that the registration is what
  // provides slot 1. Should the thread start late, it finds two slots and the result is the same.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Router::register_runner(s, 2);
  second.join();
  EXPECT_EQ(second_slot.load(), 1u);
  Router::complete(s, request(1));
  // A completion is matched by request key: this thread did not enter request 2, yet it ends the
  // lease.
  std::thread([&] { Router::complete(s, request(2)); }).join();
  EXPECT_EQ(leases(s), 0u);
  Router::unregister_runner(s, false);
}

TEST(SessionSlotRouter, LeaseBeyondAShrunkPoolDoesNotComeBack) {
  const uint64_t s = fresh_session();
  Router::register_runner(s, 4);
  for (int r = 0; r < 4; ++r) EXPECT_EQ(Router::enter(s, request(r)), static_cast<uint32_t>(r));
  // This registration also raises the number of completions each lease needs from one to two,
  // including leases made before it.
  Router::register_runner(s, 2);  // the pool shrinks to slots 0 and 1, both leased
  EXPECT_EQ(view(s).free_slots, (std::vector<bool>{false, false}));
  // Each lease now needs both runners.
  Router::complete(s, request(3));
  Router::complete(s, request(3));
  EXPECT_EQ(view(s).free_slots, (std::vector<bool>{false, false}));
  EXPECT_EQ(leases(s), 3u);
  Router::complete(s, request(0));
  Router::complete(s, request(0));
  EXPECT_EQ(view(s).free_slots, (std::vector<bool>{true, false}));
  // Request 1 gives back slot 1, while slot 2 of request 2 disappears like slot 3 did. The pool
  // ends with two free slots and not four.
  for (int r : {1, 2}) {
    Router::complete(s, request(r));
    Router::complete(s, request(r));
  }
  EXPECT_EQ(view(s).free_slots, (std::vector<bool>{true, true}));
  Router::unregister_runner(s, false);
  Router::unregister_runner(s, false);
}

// Abandoning takes back an enter that led to no run. With no completion recorded the lease goes at
// once, although two runners are registered; with one recorded, just the thread's presence is
// taken back.
TEST(SessionSlotRouter, AbandonFreesOnlyAnUnusedLease) {
  LogCapture log;
  const uint64_t s = fresh_session();
  Router::register_runner(s, 2);
  Router::register_runner(s, 2);
  bool is_new = false;
  EXPECT_EQ(Router::enter(s, request(1), &is_new), 0u);
  ASSERT_TRUE(is_new);
  Router::abandon_if_idle(s, request(1));
  EXPECT_EQ(leases(s), 0u);
  EXPECT_EQ(log.count_exact(kDebug, prefix(s) + "abandoned unused slot 0"), 1u);

  // After a completion the lease stays for the request's other runner.
  Router::enter(s, request(2));
  Router::complete(s, request(2));
  // The lease already exists with one completion, so is_new is false even though this thread had
  // left the request.
  Router::enter(s, request(2), &is_new);
  EXPECT_FALSE(is_new);
  Router::abandon_if_idle(s, request(2));
  const auto v = view(s);
  ASSERT_EQ(v.leases.size(), 1u);
  EXPECT_EQ(v.leases[0].completions, 1u);
  EXPECT_EQ(v.leases[0].threads_inside, 0u);
  // The abandoned enter did not count as a run, so one more enter and complete bring the
  // completions to two and free the slot.
  Router::enter(s, request(2));
  Router::complete(s, request(2));
  EXPECT_EQ(leases(s), 0u);
  Router::abandon_if_idle(s, request(2));  // no lease: nothing
  Router::unregister_runner(s, false);
  Router::unregister_runner(s, false);
}

// ---------------------------------------------------------------- failed requests

TEST(SessionSlotRouter, DroppedRequestIsFreedOnceNoThreadIsInside) {
  LogCapture log;
  const uint64_t s = fresh_session();
  Router::register_runner(s, 2);
  Router::register_runner(s, 2);

  // Nobody inside: freed at once.
  Router::enter(s, request(1));
  // One completion of the two needed leaves an idle lease, which would wait for the second runner
  // if the request were not dropped.
  Router::complete(s, request(1));
  nimort::drop_request(request(1));
  EXPECT_EQ(leases(s), 0u);
  EXPECT_EQ(log.count_exact(kWarn, prefix(s) + "released slot 0 of a failed request after 1 completion(s)"), 1u);

  // One thread still inside: the slot stays until it leaves.
  ThreadInside worker(s, request(2));
  // The worker is inside on another thread, so the drop marks the lease as failed and leaves the
  // slot taken. Handing it out now would let another request share the slot with a running one.
  nimort::drop_request(request(2));
  EXPECT_EQ(log.count_exact(kWarn, prefix(s) + "failed request keeps slot 0 until 1 in-flight subgraph(s) finish"), 1u);
  auto v = view(s);
  ASSERT_EQ(v.leases.size(), 1u);
  EXPECT_TRUE(v.leases[0].failed);
  // The worker's completion is the first of two, but a failed lease does not wait for the other
  // runner.
  worker.leave();
  EXPECT_EQ(leases(s), 0u);
  // Both requests used slot 0 and had one completion when released, so the same text is logged
  // twice.
  EXPECT_EQ(log.count_exact(kWarn, prefix(s) + "released slot 0 of a failed request after 1 completion(s)"), 2u);
  nimort::drop_request(request(3));  // no lease anywhere: nothing
  Router::unregister_runner(s, false);
  Router::unregister_runner(s, false);
}

TEST(SessionSlotRouter, DropReachesEverySessionOfTheRequest) {
  const uint64_t a = fresh_session();
  const uint64_t b = fresh_session();
  Router::register_runner(a, 1);
  Router::register_runner(b, 2);
  Router::register_runner(b, 2);
  Router::enter(b, request(2));  // another request keeps its lease
  std::thread([&] { Router::enter(b, request(2)); }).join();
  Router::enter(b, request(1));
  Router::enter(a, request(1));
  // This thread entered request 1 in both sessions without completing it, and still both leases
  // end at once: the caller's own unfinished enters do not hold the slot back, unlike the worker
  // thread's in the test above.
  nimort::drop_request(request(1));
  EXPECT_EQ(leases(a), 0u);
  EXPECT_EQ(leases(b), 1u);
  // The next enter of the dropped request on this thread must not use the cache.
  EXPECT_EQ(Router::enter(a, request(1)), 0u);
  EXPECT_EQ(leases(a), 1u);
  Router::complete(a, request(1));
  Router::complete(b, request(2));
  Router::complete(b, request(2));
  EXPECT_EQ(leases(b), 0u);
  Router::unregister_runner(a, false);
  Router::unregister_runner(b, false);
  Router::unregister_runner(b, false);
}

// ---------------------------------------------------------------- runners leaving

TEST(SessionSlotRouter, RequestInFlightWhileARunnerIsReplacedStillNeedsEveryRunner) {
  const uint64_t s = fresh_session();
  for (int i = 0; i < 3; ++i) Router::register_runner(s, 1);
  Router::enter(s, request(1));
  Router::complete(s, request(1));  // runner A
  Router::unregister_runner(s, false);  // runner B is destroyed ...
  // Despite its name the mark comes down when a runner leaves, from 3 to 2 here.
  EXPECT_EQ(view(s).high_water, 2u);
  Router::enter(s, request(1));
  Router::complete(s, request(1));  // runner C, while B is away
  // Two completions equal the lowered mark, but this lease was made under three runners and still
  // needs three. Freeing it now would let another request take the slot before this one has run in
  // the rebuilt runner.
  ASSERT_EQ(leases(s), 1u) << "the request has not run in runner B yet";
  Router::register_runner(s, 1);  // ... and built again
  EXPECT_EQ(Router::enter(s, request(1)), 0u);
  Router::complete(s, request(1));  // runner B'
  EXPECT_EQ(leases(s), 0u);
  for (int i = 0; i < 3; ++i) Router::unregister_runner(s, false);
}

TEST(SessionSlotRouter, SessionThatLostARunnerLeaksNoSlots) {
  LogCapture log;
  const uint64_t s = fresh_session();
  for (int i = 0; i < 3; ++i) Router::register_runner(s, 1);
  // Requests that enter after this point need two completions. If they waited for three, the
  // single slot would stay leased after the first request.
  Router::unregister_runner(s, false);  // one runner is gone for good
  for (int r = 0; r < 3; ++r) {
    // Each request now passes the two runners left; the one slot is free after each.
    for (int runner = 0; runner < 2; ++runner) {
      EXPECT_EQ(Router::enter(s, request(10 + r)), 0u);
      Router::complete(s, request(10 + r));
    }
    // ASSERT rather than EXPECT: if the slot were still taken, the next request's enter() would
    // wait for it forever.
    ASSERT_EQ(view(s).free_slots, std::vector<bool>(1, true)) << "request " << r;
  }
  EXPECT_EQ(log.count_exact(kDebug, prefix(s) + "released slot 0 after 2 runner(s)"), 3u);
  Router::unregister_runner(s, false);
  Router::unregister_runner(s, false);
}

TEST(SessionSlotRouter, LoweredMarkFreesRequestsThatRanInEveryRemainingRunner) {
  LogCapture log;
  const uint64_t s = fresh_session();
  Router::register_runner(s, 2);
  Router::enter(s, request(1));  // made while one runner was registered
  Router::register_runner(s, 2);
  Router::complete(s, request(1));
  EXPECT_EQ(leases(s), 1u);  // the second runner counts now
  // The mark falls back to 1. The lease was made under one runner and already has one completion,
  // so unregistering has to free it itself; no further completion may come.
  Router::unregister_runner(s, false);
  EXPECT_EQ(leases(s), 0u);
  EXPECT_EQ(log.count_exact(kDebug, prefix(s) + "released slot 0 after 1 runner(s)"), 1u);
  Router::unregister_runner(s, false);
}

TEST(SessionSlotRouter, LastRunnerLeavingReleasesIdleLeases) {
  LogCapture log;
  const uint64_t s = fresh_session();
  Router::register_runner(s, 3);
  Router::register_runner(s, 3);
  Router::enter(s, request(1));
  Router::complete(s, request(1));  // idle, one runner to go
  ThreadInside worker(s, request(2));
  // The mark is now 1, but request 1 was leased under two runners and has one completion, so it
  // stays until the last runner leaves.
  Router::unregister_runner(s, false);
  Router::unregister_runner(s, false);
  // The idle lease is gone; the other ends when its thread leaves.
  auto v = view(s);
  // The session state outlives its last runner as long as a lease with a thread inside remains.
  ASSERT_EQ(v.leases.size(), 1u);
  EXPECT_EQ(v.leases[0].slot, 1u);
  EXPECT_EQ(log.count_exact(kDebug, prefix(s) + "released slot 0 of a request without runners"), 1u);
  // One completion is enough here, as no runner is left to bring another.
  worker.leave();
  EXPECT_EQ(leases(s), 0u);
  // The next runner finds every slot free.
  Router::register_runner(s, 3);
  EXPECT_EQ(view(s).free_slots, std::vector<bool>(3, true));
  Router::unregister_runner(s, false);
  EXPECT_FALSE(Router::inspect(s).has_value());
}

TEST(SessionSlotRouter, LeaseReleasedByAnotherThreadOfItsRequestIsNotReused) {
  const uint64_t s = fresh_session();
  Router::register_runner(s, 2);
  ASSERT_EQ(Router::enter(s, request(1)), 0u);  // this thread's cache remembers slot 0
  std::thread([&] {
    EXPECT_EQ(Router::enter(s, request(1)), 0u);
    Router::complete(s, request(1));  // the request's run completes on this thread
  }).join();
  EXPECT_EQ(leases(s), 0u);
  std::atomic<uint32_t> other{99};
  // Taken on another thread so that this thread's cache keeps its entry for request 1.
  std::thread taker([&] { other = Router::enter(s, request(2)); });
  taker.join();
  ASSERT_EQ(other.load(), 0u);
  // The cached lease was released: the locked path gives the request a slot of its own.
  bool is_new = false;
  // Trusting the cached slot would return 0 and put requests 1 and 2 on the same slot.
  EXPECT_EQ(Router::enter(s, request(1), &is_new), 1u);
  EXPECT_TRUE(is_new);
  Router::complete(s, request(1));
  std::thread([&] { Router::complete(s, request(2)); }).join();
  EXPECT_EQ(leases(s), 0u);
  Router::unregister_runner(s, false);
}

// ---------------------------------------------------------------- context ids

TEST(SessionSlotRouter, ContextIdsAreGeneratedInSlotOrderAndKept) {
  LogCapture log;
  const uint64_t s = fresh_session();
  // Asking for slot 3 also generates the ids of slots 1 and 2. The ids sit at index slot - 1,
  // since slot 0 has none. No runner is needed: the call creates the session's state.
  const uint32_t third = Router::slot_context_id(s, 3);
  const auto ids = view(s).context_ids;
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_GE(ids[0], NIMORT_AUTO_CONTEXT_BASE);
  EXPECT_EQ(ids[1], ids[0] + 1);
  EXPECT_EQ(ids[2], ids[0] + 2);
  EXPECT_EQ(third, ids[2]);
  for (uint32_t slot = 1; slot <= 3; ++slot) {
    EXPECT_EQ(log.count_exact(kDebug, prefix(s) + "generated context_id " + std::to_string(ids[slot - 1]) + " for slot " +
                                    std::to_string(slot)),
              1u);
  }
  // Emptied so that the next check sees the second lookup alone, which must return the stored id
  // without generating or logging.
  log.clear();
  EXPECT_EQ(Router::slot_context_id(s, 2), ids[1]);
  EXPECT_TRUE(log.lines().empty());
  // Another session never shares one.
  EXPECT_GT(Router::slot_context_id(fresh_session(), 1), ids[2]);
}

TEST(SessionSlotRouter, SlotZeroHasNoAutomaticContextId) {
  const uint64_t s = fresh_session();
  try {
    Router::slot_context_id(s, 0);
    FAIL() << "slot 0 accepted";
  } catch (const std::runtime_error& e) {
    // The line number in the message is matched as any digits, so edits to the router's source do
    // not break the test.
    EXPECT_THAT(e.what(), ::testing::MatchesRegex("\\[runner/session_slot_router\\.cpp:[0-9]+\\] \\[ERROR\\] "
                                                  "SessionSlotRouter::slot_context_id - slot 0 uses the configured "
                                                  "context_id"));
  }
  // The call is refused before it creates any state for the session.
  EXPECT_FALSE(Router::inspect(s).has_value());
}

TEST(SessionSlotRouter, KeepStateKeepsContextIdsForTheNextRunner) {
  const uint64_t kept = fresh_session();
  Router::register_runner(kept, 2);
  const uint32_t id = Router::slot_context_id(kept, 1);
  // true keeps the state after the last runner leaves, and the ids with it; false, used below,
  // erases both.
  Router::unregister_runner(kept, true);
  ASSERT_TRUE(Router::inspect(kept).has_value());
  Router::register_runner(kept, 2);
  EXPECT_EQ(Router::slot_context_id(kept, 1), id);
  Router::unregister_runner(kept, false);

  const uint64_t erased = fresh_session();
  Router::register_runner(erased, 2);
  const uint32_t first = Router::slot_context_id(erased, 1);
  Router::unregister_runner(erased, false);
  EXPECT_FALSE(Router::inspect(erased).has_value());
  // The session starts over with an id from the shared counter, which does not go back to ids
  // handed out earlier.
  EXPECT_NE(Router::slot_context_id(erased, 1), first);
}

TEST(NextContextId, CountsUpFromTheBaseAndStaysExhausted) {
  // Remembered so that the counter can be put back at the end of the test.
  const uint32_t taken = nimort::next_context_id();
  EXPECT_GE(taken, NIMORT_AUTO_CONTEXT_BASE);
  EXPECT_EQ(nimort::next_context_id(), taken + 1);

  nimort::testing::set_next_context_id(0xFFFFFFFEu);
  EXPECT_EQ(nimort::next_context_id(), 0xFFFFFFFEu);
  EXPECT_EQ(nimort::next_context_id(), 0xFFFFFFFFu);
  // Repeated to show that a failed call does not wrap the counter round to small ids.
  for (int i = 0; i < 3; ++i) {
    nimort::testing::expect_throw_text<std::overflow_error>([] { nimort::next_context_id(); },
                                                         "nimort::next_context_id() exhausted auto-context range");
  }

  // Ids made before the failure stay with the session; the router stays usable.
  const uint64_t s = fresh_session();
  // One id is left. The call for slot 3 stores it for slot 1, then throws on slot 2, so
  // context_ids holds one entry and slot 1 can still be answered.
  nimort::testing::set_next_context_id(0xFFFFFFFFu);
  EXPECT_THROW(Router::slot_context_id(s, 3), std::overflow_error);
  EXPECT_EQ(view(s).context_ids, std::vector<uint32_t>{0xFFFFFFFFu});
  EXPECT_EQ(Router::slot_context_id(s, 1), 0xFFFFFFFFu);
  EXPECT_EQ(Router::enter(s, request(1)), 0u);
  Router::complete(s, request(1));

  // The test consumed taken and taken + 1, so counting resumes at the next id. Without this, later
  // calls in the process would throw. The sum is made in 64 bits so that it cannot wrap.
  nimort::testing::set_next_context_id(uint64_t{taken} + 2);
}

// ---------------------------------------------------------------- session request scope

TEST(SessionRequestScope, NestedScopesRestoreWhatTheyFound) {
  EXPECT_EQ(nimort::current_request_key(), nullptr);
  nimort_session_request_handle a = nullptr;
  nimort_session_request_handle b = nullptr;
  ASSERT_EQ(nimort_session_request_begin(const_cast<void*>(request(1)), &a), 0);
  EXPECT_EQ(nimort::current_request_key(), request(1));
  ASSERT_EQ(nimort_session_request_begin(const_cast<void*>(request(2)), &b), 0);
  EXPECT_EQ(nimort::current_request_key(), request(2));
  // A missing key resolves to the innermost open scope first, and to the thread's default key when
  // no scope is open.
  EXPECT_EQ(nimort::resolve_request_key(nullptr), request(2));
  // Scopes end in reverse order of their begin, because each one puts back the key it found.
  nimort_session_request_end(b);
  EXPECT_EQ(nimort::current_request_key(), request(1));
  nimort_session_request_end(a);
  EXPECT_EQ(nimort::current_request_key(), nullptr);
  EXPECT_EQ(nimort::resolve_request_key(nullptr), nimort::default_request_key());

  // A null key leaves the thread on its default key.
  ASSERT_EQ(nimort_session_request_begin(nullptr, &a), 0);
  EXPECT_EQ(nimort::current_request_key(), nullptr);
  nimort_session_request_end(a);
  nimort_session_request_end(nullptr);
  EXPECT_EQ(nimort_session_request_begin(nullptr, nullptr), -1);
  EXPECT_STREQ(nimort_last_error(), "nimort_session_request_begin: out is required");
}

TEST(SessionRequestScope, RunsOfAScopeShareTheSlotAcrossRunners) {
  const uint64_t s = fresh_session();
  Router::register_runner(s, 4);
  Router::register_runner(s, 4);
  // Another request holds slot 0.
  std::thread([&] { Router::enter(s, request(9)); }).join();
  nimort_session_request_handle scope = nullptr;
  ASSERT_EQ(nimort_session_request_begin(const_cast<void*>(request(1)), &scope), 0);
  EXPECT_EQ(Router::enter(s), 1u);
  Router::complete(s);
  std::thread([&] {
    // The host's key reaches the router on another thread through a scope of its own.
    nimort_session_request_handle other = nullptr;
    ASSERT_EQ(nimort_session_request_begin(const_cast<void*>(request(1)), &other), 0);
    EXPECT_EQ(Router::enter(s), 1u);
    Router::complete(s);
    nimort_session_request_end(other);
  }).join();
  nimort_session_request_end(scope);
  // Both runs counted for the scope's request, which ended its lease; the one left belongs to
  // request 9.
  ASSERT_EQ(leases(s), 1u);
  Router::complete(s, request(9));
  Router::complete(s, request(9));
  EXPECT_EQ(leases(s), 0u);
  Router::unregister_runner(s, false);
  Router::unregister_runner(s, false);
}

struct ScopeEndedByDestructor {
  nimort_session_request_handle scope = nullptr;
  // Runs on normal exit and while an exception unwinds the stack, which are the two cases the
  // scope's end has to tell apart.
  ~ScopeEndedByDestructor() { nimort_session_request_end(scope); }
};

TEST(SessionRequestScope, ScopeEndedDuringAThrowDropsItsRequest) {
  const uint64_t s = fresh_session();
  Router::register_runner(s, 2);
  Router::register_runner(s, 2);
  // The null key checks that a failure also drops the thread's default request, which has no host
  // key to go by.
  for (void* key : {const_cast<void*>(request(1)), static_cast<void*>(nullptr)}) {
    SCOPED_TRACE(key == nullptr ? "thread's own request" : "host's request");
    try {
      ScopeEndedByDestructor guard;
      ASSERT_EQ(nimort_session_request_begin(key, &guard.scope), 0);
      Router::enter(s);  // inside runner A; the request never reaches runner B
      throw std::runtime_error("run failed");
    } catch (const std::runtime_error&) {
    }
    // The request had entered one of two runners and completed in none, so without the drop its
    // lease would still be here.
    EXPECT_EQ(leases(s), 0u);
    EXPECT_EQ(nimort::current_request_key(), nullptr);
  }

  // Ended normally, the scope leaves the lease to the request's other runner.
  {
    ScopeEndedByDestructor guard;
    ASSERT_EQ(nimort_session_request_begin(const_cast<void*>(request(3)), &guard.scope), 0);
    Router::enter(s);
    Router::complete(s);
  }
  EXPECT_EQ(leases(s), 1u);
  // A throw that began before the scope does not count as the scope's failure.
  try {
    // The destructor begins and ends a scope while an exception is already in flight. Treating any
    // exception in flight as a failure would drop request 3 here; what matters is whether a throw
    // started after the scope began.
    struct EndsScopeWhileUnwinding {
      ~EndsScopeWhileUnwinding() {
        nimort_session_request_handle scope = nullptr;
        EXPECT_EQ(nimort_session_request_begin(const_cast<void*>(request(3)), &scope), 0);
        nimort_session_request_end(scope);
      }
    } unwinding;
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(leases(s), 1u);
  // The lease is idle after its one completion, so dropping the request frees it at once and
  // leaves the session without leases for the unregistrations.
  nimort::drop_request(request(3));
  EXPECT_EQ(leases(s), 0u);
  Router::unregister_runner(s, false);
  Router::unregister_runner(s, false);
}

}  // namespace
