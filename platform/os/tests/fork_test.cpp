#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "brelan_test/sanitizers.h"
#include "platform/os/fork.h"

namespace {

using namespace platform::os;

// The exit status of a child running `body` (ended by a signal: -1), with a hang guard.
template <typename Body>
int in_child(Body body) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::alarm(10);
    ::_exit(body());
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return -2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A lock another thread holds while the process forks is free in the child: the fork waits
// for it to be let go, and the child can take it (without, the child would wait for ever).
TEST(Fork, ALockHeldAcrossForkIsFreeInTheChild) {
  // The child of a process with threads ends with a report of them under the sanitizer.
  if (brelan_test::kThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer fails a child forked while another thread runs";
  static std::mutex guarded;
  static int value = 0;
  static const bool registered = (hold_across_fork(guarded, 0), true);
  ASSERT_TRUE(registered);
  for (int round = 0; round < 20; ++round) {
    std::atomic<bool> holding{false};
    std::thread holder([&holding] {
      std::lock_guard<std::mutex> lock(guarded);
      holding = true;
      value = 1;  // half of an update the child must not see
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      value = 2;
    });
    while (!holding.load()) std::this_thread::yield();
    const int status = in_child([] {
      std::lock_guard<std::mutex> lock(guarded);
      return value == 2 ? 0 : 1;
    });
    holder.join();
    EXPECT_EQ(status, 0) << "round " << round;
    // The parent's lock is free as well.
    EXPECT_TRUE(guarded.try_lock());
    guarded.unlock();
    value = 0;
  }
}

std::atomic<int> g_renewed{0};

// What the child renews runs there, once per fork, and not in the parent.
TEST(Fork, RenewRunsInTheChildOnly) {
  static const bool registered = (renew_in_fork_child([] { g_renewed.fetch_add(1); }), true);
  ASSERT_TRUE(registered);
  const int before = g_renewed.load();
  EXPECT_EQ(in_child([before] { return g_renewed.load() == before + 1 ? 0 : 1; }), 0);
  EXPECT_EQ(g_renewed.load(), before);
}

// The forking thread takes the held locks by their order, whatever order they were passed
// in: a thread that holds a lock of a lower order while it takes one of a higher order lets
// the fork through (taken in the order passed, the two would wait for each other).
TEST(Fork, HeldLocksAreTakenByTheirOrder) {
  if (brelan_test::kThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer fails a child forked while another thread runs";
  // In a child of its own: a wrong order hangs it, and the alarm ends it.
  EXPECT_EQ(in_child([] {
              static std::mutex outer, inner;
              static std::shared_mutex innermost;
              hold_across_fork(innermost, 3);
              hold_across_fork(inner, 2);
              hold_across_fork(outer, 1);
              std::atomic<bool> holding{false};
              std::thread nester([&holding] {
                std::lock_guard<std::mutex> a(outer);
                holding = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                std::lock_guard<std::mutex> b(inner);
                std::unique_lock<std::shared_mutex> c(innermost);
              });
              while (!holding.load()) std::this_thread::yield();
              const int status = in_child([] { return 0; });
              nester.join();
              return status;
            }),
            0);
}

std::atomic<int> g_many_renewed{0};

// There is no bound on how many locks a library holds across a fork, nor on how much it
// renews: each lock is held and let go in both processes, each renewal runs in the child
// (more renewals than the layer keeps room for in the library's image).
TEST(Fork, EveryHeldLockIsFreeAfterTheFork) {
  EXPECT_EQ(in_child([] {
              std::vector<std::mutex>* locks = new std::vector<std::mutex>(40);  // never freed; more than a fixed list of 32 held
              for (std::mutex& m : *locks) hold_across_fork(m, 5);
              for (int i = 0; i < 100; ++i) renew_in_fork_child([] { g_many_renewed.fetch_add(1); });
              const int status = in_child([locks] {
                for (std::mutex& m : *locks)
                  if (!m.try_lock()) return 1;
                return g_many_renewed.load() == 100 ? 0 : 3;
              });
              for (std::mutex& m : *locks)
                if (!m.try_lock()) return 2;
              return status;
            }),
            0);
}

// More held locks than the layer keeps room for in the library's image.
TEST(Fork, MoreHeldLocksThanTheImageHoldsAreFreeAfterTheFork) {
  if (brelan_test::kThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer follows at most 64 locks a thread holds";
  EXPECT_EQ(in_child([] {
              std::vector<std::mutex>* locks = new std::vector<std::mutex>(600);  // never freed
              for (std::mutex& m : *locks) hold_across_fork(m, 5);
              const int status = in_child([locks] {
                for (std::mutex& m : *locks)
                  if (!m.try_lock()) return 1;
                return 0;
              });
              for (std::mutex& m : *locks)
                if (!m.try_lock()) return 2;
              return status;
            }),
            0);
}

// A held reader/writer lock is free in the child, for a writer and for readers, however
// the parent's threads used it before (the child's thread has another id than the one that
// took it).
TEST(Fork, AHeldSharedLockIsFreeInTheChild) {
  EXPECT_EQ(in_child([] {
              static std::shared_mutex lock;
              hold_across_fork(lock, 5);
              std::thread([] { std::shared_lock<std::shared_mutex> reading(lock); }).join();
              { std::unique_lock<std::shared_mutex> writing(lock); }
              const int status = in_child([] {
                if (!lock.try_lock()) return 1;
                lock.unlock();
                if (!lock.try_lock_shared()) return 2;
                lock.unlock_shared();
                std::thread([] { std::unique_lock<std::shared_mutex> writing(lock); }).join();
                return 0;
              });
              if (!lock.try_lock()) return 3;
              lock.unlock();
              return status;
            }),
            0);
}

// A child knows it was forked; the parent does not.
TEST(Fork, AChildKnowsItWasForked) {
  EXPECT_FALSE(in_forked_child());
  EXPECT_EQ(in_child([] { return in_forked_child() ? 0 : 1; }), 0);
}

// Each forked process has an identity that none of its ancestors had, whatever process id
// it got (ids come back once they wrap), the same on all its threads; the renewals of a
// child already see the child's.
TEST(Fork, EachDescendantHasAnIdentityNoAncestorHad) {
  static std::atomic<std::uint64_t> seen_by_renewal{0};
  static const bool registered = (renew_in_fork_child([] { seen_by_renewal = process_identity(); }), true);
  ASSERT_TRUE(registered);
  const std::uint64_t parent = process_identity();
  EXPECT_NE(parent, 0u);
  std::uint64_t on_a_thread = 0;
  std::thread([&on_a_thread] { on_a_thread = process_identity(); }).join();
  EXPECT_EQ(on_a_thread, parent);
  EXPECT_EQ(in_child([parent] {
              const std::uint64_t child = process_identity();
              if (child == parent || child == 0) return 1;
              if (seen_by_renewal.load() != child) return 2;
              // Children one after another, and a grandchild's child.
              for (int i = 0; i < 3; ++i) {
                const int status = in_child([parent, child] {
                  const std::uint64_t grandchild = process_identity();
                  if (grandchild == parent || grandchild == child || seen_by_renewal.load() != grandchild) return 1;
                  return in_child([parent, child, grandchild] {
                    const std::uint64_t next = process_identity();
                    return next != parent && next != child && next != grandchild ? 0 : 2;
                  });
                });
                if (status != 0) return 10 + status;
              }
              return process_identity() == child ? 0 : 3;
            }),
            0);
  EXPECT_EQ(process_identity(), parent);
}

// A thread's identity is its own and stays with it; in a forked child only the forking thread
// and the child's own threads are in the process, down to a grandchild.
TEST(Fork, AChildHasTheForkingThreadAndItsOwnThreadsOnly) {
  if (brelan_test::kThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer ends a forked child that starts a thread";
  const std::uint64_t mine = thread_identity();
  EXPECT_NE(mine, 0u);
  EXPECT_EQ(thread_identity(), mine);
  std::uint64_t other = 0;
  std::thread([&other] { other = thread_identity(); }).join();
  EXPECT_NE(other, mine);
  EXPECT_NE(other, 0u);
  // In the process it was made in, an ended thread's identity is not told apart.
  EXPECT_TRUE(thread_in_this_process(mine));
  EXPECT_TRUE(thread_in_this_process(other));
  EXPECT_EQ(in_child([mine, other] {
              if (!thread_in_this_process(mine) || thread_identity() != mine) return 1;
              if (thread_in_this_process(other)) return 2;
              std::uint64_t own = 0;
              std::thread([&own] { own = thread_identity(); }).join();
              if (own == mine || own == other || !thread_in_this_process(own)) return 3;
              // A grandchild forked on the child's own thread has that thread alone.
              std::atomic<int> status{-3};
              std::thread([&] {
                const std::uint64_t forking = thread_identity();
                status = in_child([=] {
                  return thread_in_this_process(forking) && !thread_in_this_process(mine) &&
                                 !thread_in_this_process(own) && !thread_in_this_process(other)
                             ? 0
                             : 1;
                });
              }).join();
              return status.load() == 0 ? 0 : 4;
            }),
            0);
}

}  // namespace

namespace {

// An object's lock is held across the fork like any registered lock:
// the child finds the object's data whole and the lock free, whichever object another
// thread was in.
TEST(Fork, AnObjectsLockOfTheSetIsFreeInTheChildWithItsDataWhole) {
  if (brelan_test::kThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer fails a child forked while another thread runs";
  struct Object {
    int value = 0;
  };
  std::vector<Object> objects(64);
  for (int round = 0; round < 20; ++round) {
    std::atomic<bool> stop{false};
    std::atomic<bool> started{false};
    std::thread writer([&] {
      for (int i = 0; !stop; ++i) {
        Object& object = objects[static_cast<size_t>(i) % objects.size()];
        std::lock_guard<std::mutex> lock(object_lock_of(&object));
        started = true;
        object.value = 1;  // half of an update the child must not see
        object.value = 2;
      }
    });
    while (!started) std::this_thread::yield();
    EXPECT_EQ(in_child([&objects] {
                for (Object& object : objects) {
                  std::lock_guard<std::mutex> lock(object_lock_of(&object));
                  if (object.value == 1) return 1;
                }
                return 0;
              }),
              0)
        << "round " << round;
    stop = true;
    writer.join();
  }
}

// Objects that keep their lock, made one after another (a runner per worker thread), get
// locks of their own while there are no more of them than the set holds; past that the set
// is used evenly. Each is one of the set the fork holds (the test above covers what the
// child finds of them).
TEST(Fork, ObjectsMadeOneAfterAnotherTakeTheSetsLocksInTurn) {
  constexpr unsigned kSet = 1u << platform::os::kObjectLockBits;
  std::set<const std::mutex*> set;
  for (unsigned i = 0; i < kSet; ++i) set.insert(&platform::os::object_lock_at(i));
  std::vector<const std::mutex*> taken;
  for (unsigned i = 0; i < 3 * kSet; ++i) taken.push_back(&platform::os::next_object_lock());
  for (unsigned start = 0; start + kSet <= taken.size(); start += kSet) {
    const std::set<const std::mutex*> run(taken.begin() + start, taken.begin() + start + kSet);
    EXPECT_EQ(run, set) << "objects " << start << " to " << start + kSet - 1;
  }
}

}  // namespace
