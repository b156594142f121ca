#include "platform/os/turn_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <barrier>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "brelan_test/forked_children.h"
#include "brelan_test/hang_guard.h"
#include "brelan_test/thread_end_work.h"

namespace {

using platform::os::TurnLock;
using platform::os::TurnWait;
using platform::os::TurnWaitError;

TEST(TurnLock, ThreadsTakeTurns) {
  TurnLock turn;
  int inside = 0;
  long total = 0;
  std::atomic<int> overlaps{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        std::lock_guard<TurnLock> lock(turn);
        if (++inside != 1) overlaps.fetch_add(1);
        ++total;
        --inside;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(total, 6 * 2000);
}

TEST(TurnLock, AThreadThatHoldsTheTurnIsRefusedItsWait) {
  TurnLock turn;
  turn.lock();
  EXPECT_TRUE(turn.held_by_this_thread());
  EXPECT_THROW(turn.lock(), TurnWaitError);
  EXPECT_FALSE(turn.try_lock());
  EXPECT_THROW(TurnWait{turn}, TurnWaitError);
  turn.unlock();
  EXPECT_FALSE(turn.held_by_this_thread());
  // Still usable after the refusals.
  EXPECT_TRUE(turn.try_lock());
  turn.unlock();
  try {
    turn.lock();
    turn.lock();
  } catch (const TurnWaitError& error) {
    EXPECT_STREQ(error.what(), "the wait would never end (it would wait for itself)");
  }
  turn.unlock();
}

// Thread i holds turn i and then waits for turn i + 1 (the last one for turn 0). Whatever
// the order in which they come to wait, exactly one of them is refused: the one whose wait
// closes the ring; the others get their turns once it lets go.
TEST(TurnLock, ARingOfWaitsOfAnyLengthRefusesOneWait) {
  for (int length : {1, 2, 3, 7, 64}) {
    std::vector<std::unique_ptr<TurnLock>> turns;
    for (int i = 0; i < length; ++i) turns.push_back(std::make_unique<TurnLock>());
    std::barrier holding(length);
    std::atomic<int> refused{0};
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < length; ++i) {
      threads.emplace_back([&, i] {
        turns[i]->lock();
        holding.arrive_and_wait();
        TurnLock& next = *turns[(i + 1) % length];
        try {
          next.lock();
          taken.fetch_add(1);
          next.unlock();
        } catch (const TurnWaitError&) {
          refused.fetch_add(1);
        }
        turns[i]->unlock();
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(refused.load(), 1) << "ring of " << length;
    EXPECT_EQ(taken.load(), length - 1) << "ring of " << length;
  }
}

// A marked wait counts as a wait for the turn's holder: a thread that waits for a job queued
// behind a turn, while its holder waits for a turn the first thread holds.
TEST(TurnLock, AMarkedWaitClosesACycleToo) {
  TurnLock mine;
  TurnLock theirs;
  std::barrier holding(2);
  std::atomic<int> refused{0};
  std::atomic<bool> done{false};
  std::thread marker([&] {
    std::lock_guard<TurnLock> lock(mine);
    holding.arrive_and_wait();
    try {
      TurnWait wait(theirs);
      // Stands for a job that runs once `theirs` is let go.
      while (!theirs.try_lock()) std::this_thread::yield();
      theirs.unlock();
    } catch (const TurnWaitError&) {
      refused.fetch_add(1);
    }
  });
  std::thread holder([&] {
    std::lock_guard<TurnLock> lock(theirs);
    holding.arrive_and_wait();
    try {
      std::lock_guard<TurnLock> other(mine);
    } catch (const TurnWaitError&) {
      refused.fetch_add(1);
    }
  });
  // Which of the two closes the cycle depends on which marks its wait last; both end.
  holder.join();
  marker.join();
  done = true;
  EXPECT_EQ(refused.load(), 1);
}

// A chain that loops without the waiting thread (it waits into a ring that another thread
// closes) is no cycle of its own: it waits, and gets the turn once the ring is undone.
TEST(TurnLock, AWaitIntoALoopOfOthersWaits) {
  TurnLock a;
  TurnLock b;
  TurnLock c;
  std::barrier holding(3);
  std::atomic<int> refused{0};
  std::thread first([&] {
    std::lock_guard<TurnLock> hold(a);
    holding.arrive_and_wait();
    try {
      std::lock_guard<TurnLock> wait(b);
    } catch (const TurnWaitError&) {
      refused.fetch_add(1);
    }
  });
  std::thread second([&] {
    std::lock_guard<TurnLock> hold(b);
    holding.arrive_and_wait();
    try {
      std::lock_guard<TurnLock> wait(a);
    } catch (const TurnWaitError&) {
      refused.fetch_add(1);
    }
  });
  std::thread tail([&] {
    std::lock_guard<TurnLock> hold(c);
    holding.arrive_and_wait();
    // Never refused: nobody waits for c.
    std::lock_guard<TurnLock> wait(a);
  });
  first.join();
  second.join();
  tail.join();
  EXPECT_EQ(refused.load(), 1);
}

// Random plans against a plain model: each thread holds a few turns, then waits for one
// turn (its own, another thread's, or a free one). In the model each waiting thread points
// at the holder of its turn; every cycle of those pointers (a thread waiting for its own
// turn among them) must give exactly one refusal, by a thread on it, and no other thread
// may be refused.
TEST(TurnLock, RandomWaitPlansRefuseOneWaitPerCycle) {
  std::mt19937 random(20270103);
  for (int round = 0; round < 300; ++round) {
    const int threads_count = 2 + static_cast<int>(random() % 9);
    const int turns_count = threads_count + static_cast<int>(random() % 6);
    std::vector<std::unique_ptr<TurnLock>> turns;
    for (int i = 0; i < turns_count; ++i) turns.push_back(std::make_unique<TurnLock>());
    // holder[t] = the thread that holds turn t, or -1.
    std::vector<int> holder(turns_count, -1);
    std::vector<std::vector<int>> holds(threads_count);
    for (int t = 0; t < turns_count; ++t) {
      const int who = static_cast<int>(random() % (threads_count + 1)) - 1;
      holder[t] = who;
      if (who >= 0) holds[who].push_back(t);
    }
    std::vector<int> target(threads_count);
    for (int th = 0; th < threads_count; ++th) target[th] = static_cast<int>(random() % turns_count);

    // The model: next[th] = the thread th waits for, or -1.
    std::vector<int> next(threads_count);
    for (int th = 0; th < threads_count; ++th) next[th] = holder[target[th]];
    std::vector<int> cycle_of(threads_count, -1);
    int cycles = 0;
    for (int start = 0; start < threads_count; ++start) {
      // Follow from start; a thread reached twice in this walk lies on a cycle.
      std::vector<int> order;
      std::set<int> seen;
      int at = start;
      while (at >= 0 && !seen.count(at) && cycle_of[at] < 0) {
        seen.insert(at);
        order.push_back(at);
        at = next[at];
      }
      if (at >= 0 && seen.count(at) && cycle_of[at] < 0) {
        for (auto it = std::find(order.begin(), order.end(), at); it != order.end(); ++it) cycle_of[*it] = cycles;
        ++cycles;
      }
    }

    std::barrier holding(threads_count);
    std::vector<int> refused(threads_count, 0);
    std::vector<int> inside(turns_count, 0);
    std::atomic<int> overlaps{0};
    std::vector<std::thread> threads;
    for (int th = 0; th < threads_count; ++th) {
      threads.emplace_back([&, th] {
        for (int t : holds[th]) turns[t]->lock();
        holding.arrive_and_wait();
        try {
          std::lock_guard<TurnLock> lock(*turns[target[th]]);
          if (++inside[target[th]] != 1) overlaps.fetch_add(1);
          --inside[target[th]];
        } catch (const TurnWaitError&) {
          refused[th] = 1;
        }
        for (int t : holds[th]) turns[t]->unlock();
      });
    }
    for (std::thread& thread : threads) thread.join();

    std::vector<int> refusals_of_cycle(cycles, 0);
    for (int th = 0; th < threads_count; ++th) {
      if (!refused[th]) continue;
      ASSERT_GE(cycle_of[th], 0) << "round " << round << ": thread " << th << " refused off any cycle";
      ++refusals_of_cycle[cycle_of[th]];
    }
    for (int c = 0; c < cycles; ++c) EXPECT_EQ(refusals_of_cycle[c], 1) << "round " << round << ", cycle " << c;
    EXPECT_EQ(overlaps.load(), 0) << "round " << round;
  }
}

// The exit status of a forked child running `body`.
template <typename Body>
int status_of_child(Body body) {
  brelan_test::ForkedChildren children;
  children.run(body);
  return children.hung * 100 + children.wrong;
}

TEST(TurnLockFork, ATurnAnotherThreadHeldIsFreeInTheChild) {
  BRELAN_SKIP_UNLESS_FORKS_ARE_TESTED();
  TurnLock turn;
  std::atomic<bool> holding{false};
  std::atomic<bool> release{false};
  std::thread holder([&] {
    std::lock_guard<TurnLock> lock(turn);
    holding = true;
    while (!release) std::this_thread::yield();
  });
  while (!holding) std::this_thread::yield();
  EXPECT_EQ(status_of_child([&] {
              turn.lock();
              if (!turn.held_by_this_thread()) return 1;
              turn.unlock();
              // Another thread of the child takes it too.
              int taken = 0;
              std::thread([&] {
                std::lock_guard<TurnLock> lock(turn);
                taken = 1;
              }).join();
              return taken == 1 ? 0 : 2;
            }),
            0);
  release = true;
  holder.join();
  // The parent's holder let it go.
  EXPECT_TRUE(turn.try_lock());
  turn.unlock();
}

TEST(TurnLockFork, TheForkingThreadKeepsTheTurnsItHolds) {
  BRELAN_SKIP_UNLESS_FORKS_ARE_TESTED();
  TurnLock turn;
  turn.lock();
  EXPECT_EQ(status_of_child([&] {
              if (!turn.held_by_this_thread()) return 1;
              bool other_took = true;
              std::thread([&] { other_took = turn.try_lock(); }).join();
              if (other_took) return 2;
              try {
                turn.lock();
                return 3;
              } catch (const TurnWaitError&) {
              }
              // A child thread waits for it until the forking thread lets go.
              std::atomic<bool> got{false};
              std::thread waiter([&] {
                std::lock_guard<TurnLock> lock(turn);
                got = true;
              });
              turn.unlock();
              waiter.join();
              return got ? 0 : 4;
            }),
            0);
  turn.unlock();
}

// Generation g holds turn other[g] on one thread and forks from another that holds
// forker[g]. In generation g + 1 the forking thread still holds forker[g]; every turn of an
// earlier generation's threads (not in this process) is free.
constexpr int kGenerations = 6;
TurnLock g_other[kGenerations];
TurnLock g_forker[kGenerations];

int serve_generation(int g) {
  for (int k = 0; k < g; ++k) {
    if (!g_other[k].try_lock()) return 10 + k;
    g_other[k].unlock();
    if (k + 1 < g) {
      if (!g_forker[k].try_lock()) return 30 + k;
      g_forker[k].unlock();
    }
  }
  if (g > 0 && !g_forker[g - 1].held_by_this_thread()) return 50;
  if (g == kGenerations) return 0;
  std::atomic<bool> holding{false};
  std::atomic<bool> release{false};
  std::thread other([&] {
    std::lock_guard<TurnLock> lock(g_other[g]);
    holding = true;
    while (!release) std::this_thread::yield();
  });
  int status = 0;
  std::thread forker([&] {
    std::lock_guard<TurnLock> lock(g_forker[g]);
    while (!holding) std::this_thread::yield();
    status = status_of_child([g] { return serve_generation(g + 1); });
  });
  forker.join();
  release = true;
  other.join();
  return status;
}

// A thread's end, as a host's thread-end work meets it: turns taken in a pthread key
// destructor, after the thread's C++ thread_locals are gone. The ending thread's wait record
// stays its own there (a thread that starts meanwhile and waits for the turn it holds is not
// taken for its holder), and a thread whose first turn comes then gives its record back
// (else a leak the address sanitizer reports).
TEST(TurnLock, TurnsTakenAtAThreadsEndStayItsOwn) {
  static const pthread_key_t key = brelan_test::make_work_key();
  for (const bool used_before : {true, false}) {
    SCOPED_TRACE(used_before ? "a turn taken in the thread's body first" : "its first turn at its end");
    TurnLock held, used;
    std::atomic<bool> holding{false}, checked{false};
    std::function<void()> at_end = [&] {
      std::lock_guard<TurnLock> lock(held);
      holding = true;
      static_cast<void>(brelan_test::eventually([&] { return checked.load(); }));
    };
    std::thread ending([&] {
      if (used_before) std::lock_guard<TurnLock> lock(used);
      ASSERT_EQ(pthread_setspecific(key, &at_end), 0);
    });
    ASSERT_TRUE(brelan_test::eventually([&] { return holding.load(); }));
    bool refused = false;
    std::thread([&] {
      try {
        TurnWait wait(held);
      } catch (const TurnWaitError&) {
        refused = true;
      }
    }).join();
    checked = true;
    ending.join();
    EXPECT_FALSE(refused);
  }
}

TEST(TurnLockFork, EveryGenerationFindsTheTurnsOfThreadsItLacksFree) {
  BRELAN_SKIP_UNLESS_FORKS_ARE_TESTED();
  EXPECT_EQ(serve_generation(0), 0);
}

}  // namespace
