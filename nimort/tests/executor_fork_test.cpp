// Executors and task groups in children forked while the parent's workers run, wait or
// sleep: a child serves its tasks on threads of its own, never runs or waits for the
// parent's, and destroys the executors it inherited (also at its exit) without touching
// the parent's threads.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "brelan_test/forked_children.h"
#include "brelan_test/hang_guard.h"
#include "concurrency/executor.h"
#include "concurrency/task_group.h"

namespace {

using namespace nimort::concurrency;
using brelan_test::eventually;
using brelan_test::ForkedChildren;

// A pool of 16 workers that has run tasks, with `blocked` of them inside a task that waits
// for `release` and more tasks queued behind them: what a fork finds of a busy server.
struct BusyPool {
  explicit BusyPool(int blocked) : pool(std::make_shared<PoolExecutor>(PoolExecutor::Options{16, {}, "busy"})) {
    for (int i = 0; i < 64; ++i) pool->schedule([this] { ++warm; });
    pool->wait_until([this] { return warm.load() == 64; });
    for (int i = 0; i < blocked; ++i) {
      pool->schedule([this] {
        ++inside;
        while (!release.load()) std::this_thread::yield();
      });
    }
    EXPECT_TRUE(eventually([&] { return inside.load() == blocked; }));
    for (int i = 0; i < 8; ++i) pool->schedule([this] { ++queued_ran; });
  }
  ~BusyPool() {
    release = true;
    pool.reset();
  }

  std::atomic<int> warm{0}, inside{0}, queued_ran{0};
  std::atomic<bool> release{false};
  std::shared_ptr<PoolExecutor> pool;
};

// The status of a child that runs `tasks` tasks on `executor` and waits for them: 0 where
// every one ran, on a worker of the executor and not on the calling thread.
int runs_tasks_on_own_workers(IExecutor& executor, int tasks) {
  std::atomic<int> ran{0}, on_worker{0};
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<int> on_caller{0};
  for (int i = 0; i < tasks; ++i) {
    executor.schedule([&] {
      if (executor.is_worker_thread()) ++on_worker;
      if (std::this_thread::get_id() == caller) ++on_caller;
      ++ran;
    });
  }
  executor.wait_until([&] { return ran.load() == tasks; });
  if (on_worker.load() != tasks) return 2;
  if (on_caller.load() != 0) return 3;
  return executor.is_worker_thread() ? 4 : 0;
}

// Children of a parent whose 16 workers run (some blocked in tasks, more tasks queued):
// each runs tasks of its own on the inherited executor, then destroys it, by a reset, by
// exit() with the executor held by a static, or by returning with it still held.
TEST(PoolExecutorFork, ChildServesItsOwnTasksAndDestroysWhatItInherited) {
  BRELAN_SKIP_UNLESS_FORKS_ARE_TESTED();
  BusyPool busy(16);
  ForkedChildren children;
  children.run([&] {
    if (busy.pool->started()) return 10;  // the parent's workers are not this process's
    const int status = runs_tasks_on_own_workers(*busy.pool, 40);
    if (status != 0) return status;
    if (!busy.pool->started()) return 11;
    // The parent's queued tasks never ran here, nor do the blocked ones end here.
    if (busy.queued_ran.load() != 0 || busy.inside.load() != 16) return 12;
    busy.pool.reset();
    return 0;
  });
  children.run([&] {
    // Never scheduled on here: destroyed at once.
    busy.pool.reset();
    return 0;
  });
  children.run([&]() -> int {
    static std::shared_ptr<PoolExecutor> kept;
    kept = std::move(busy.pool);
    if (runs_tasks_on_own_workers(*kept, 8) != 0) return 20;
    // The static destructors destroy the executor: the child's own workers are joined
    // there, the parent's left alone.
    std::exit(0);
  });
  children.run([&]() -> int {
    // Still held by the parent's stack: the process ends without joining anything.
    static std::shared_ptr<PoolExecutor> kept = busy.pool;
    std::exit(runs_tasks_on_own_workers(*kept, 8));
  });
  EXPECT_EQ(children.hung, 0);
  EXPECT_EQ(children.wrong, 0);
  // The parent's pool is whole: its queued tasks run once the blocked ones end.
  busy.release = true;
  EXPECT_TRUE(eventually([&] { return busy.queued_ran.load() == 8; }));
  EXPECT_EQ(runs_tasks_on_own_workers(*busy.pool, 16), 0);
}

// A grandchild serves its tasks on a crew of its own too, whether or not its parent had
// started one.
TEST(PoolExecutorFork, GrandchildrenServeTheirOwnTasks) {
  BRELAN_SKIP_UNLESS_FORKS_ARE_TESTED();
  BusyPool busy(3);
  ForkedChildren children;
  for (const bool child_schedules : {false, true}) {
    children.run([&] {
      if (child_schedules && runs_tasks_on_own_workers(*busy.pool, 8) != 0) return 30;
      ForkedChildren grandchildren;
      grandchildren.run([&] { return runs_tasks_on_own_workers(*busy.pool, 8); });
      if (grandchildren.hung != 0 || grandchildren.wrong != 0) return 31;
      return runs_tasks_on_own_workers(*busy.pool, 8) == 0 ? 0 : 32;
    });
  }
  EXPECT_EQ(children.hung, 0);
  EXPECT_EQ(children.wrong, 0);
}

// The parent's shared executor in a child: runners made there get it, and its tasks run.
TEST(PoolExecutorFork, SharedExecutorServesAChild) {
  BRELAN_SKIP_UNLESS_FORKS_ARE_TESTED();
  const auto parent = std::make_shared<PoolExecutor>(PoolExecutor::Options{4, {}, "shared"});
  std::shared_ptr<IExecutor> shared = shared_executor();
  if (shared->worker_count() == 0) shared = parent;
  std::atomic<int> warm{0};
  shared->schedule([&] { ++warm; });
  shared->wait_until([&] { return warm.load() == 1; });
  ForkedChildren children;
  children.run([&] {
    if (shared_executor().get() != shared.get() && shared.get() != parent.get()) return 40;
    return runs_tasks_on_own_workers(*shared, 12);
  });
  EXPECT_EQ(children.hung, 0);
  EXPECT_EQ(children.wrong, 0);
}

// A group whose tasks are queued or under way on the parent's workers at the fork: the
// child's wait fails with a clear error instead of waiting for ever, its destructor returns,
// and the child's own groups run to the end.
TEST(TaskGroupFork, WaitForTheParentsTasksFailsInAChild) {
  BRELAN_SKIP_UNLESS_FORKS_ARE_TESTED();
  PoolExecutor pool({2, {}, "group"});
  std::atomic<bool> release{false};
  std::atomic<int> inside{0}, ran{0};
  TaskGroup group(&pool);
  for (int i = 0; i < 2; ++i) {
    group.run([&] {
      ++inside;
      while (!release.load()) std::this_thread::yield();
      ++ran;
    });
  }
  for (int i = 0; i < 3; ++i) group.run([&] { ++ran; });
  ASSERT_TRUE(eventually([&] { return inside.load() == 2; }));
  ForkedChildren children;
  children.run([&] {
    std::string error;
    try {
      group.wait();
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    if (error.find("[ERROR] TaskGroup::wait - 5 task(s) of the group were queued or under way on threads of the "
                   "parent process when this process forked; they do not run in this process") == std::string::npos)
      return 50;
    if (ran.load() != 0) return 51;
    // Tasks the child hands to the same group are waited for; the stranded ones still fail.
    std::atomic<int> own{0};
    for (int i = 0; i < 6; ++i) group.run([&] { ++own; });
    try {
      group.wait();
      return 52;
    } catch (const std::runtime_error&) {
    }
    if (own.load() != 6) return 53;
    TaskGroup fresh(&pool);
    for (int i = 0; i < 6; ++i) fresh.run([&] { ++own; });
    fresh.wait();
    return own.load() == 12 ? 0 : 54;
  });
  EXPECT_EQ(children.hung, 0);
  EXPECT_EQ(children.wrong, 0);
  release = true;
  group.wait();
  EXPECT_EQ(ran.load(), 5);
}

// A task that forks on a worker goes on in the child: there it uses the pool (on workers of
// the child's), and where it co-ran inside another task's wait for a group, that wait fails
// for the group's tasks the parent's other workers ran.
TEST(TaskGroupFork, TaskThatForksOnAWorkerGoesOnInTheChild) {
  BRELAN_SKIP_UNLESS_FORKS_ARE_TESTED();
  PoolExecutor pool({2, {}, "forker"});
  std::atomic<bool> release{false};
  std::atomic<int> blocked{0};
  std::atomic<pid_t> child{-1};
  std::atomic<bool> in_a_child{false};
  // What the forking task does in the child, and the status it ends the child with.
  const auto in_child = [&](bool in_outer_wait) {
    ::alarm(brelan_test::kHangGuard.count());
    in_a_child = true;
    if (pool.is_worker_thread()) ::_exit(60);
    if (!in_outer_wait) ::_exit(runs_tasks_on_own_workers(pool, 10));
  };
  {
    // The outer task waits for a group of three: one blocks its worker, the outer worker
    // co-runs the others, and the first of those forks.
    TaskGroup outer(&pool);
    outer.run([&] {
      TaskGroup inner(&pool);
      inner.run([&] {
        ++blocked;
        while (!release.load()) std::this_thread::yield();
      });
      ASSERT_TRUE(eventually([&] { return blocked.load() == 1; }));
      inner.run([&] {
        const pid_t forked = ::fork();
        if (forked == 0) {
          in_child(true);
          return;
        }
        child = forked;
      });
      inner.run([] {});
      std::string error;
      try {
        inner.wait();
      } catch (const std::runtime_error& e) {
        error = e.what();
      }
      if (!in_a_child.load()) return;
      // The blocked task is stranded; the third ran here or not, but never on another
      // thread of this process.
      const bool clear = error.find("task(s) of the group were queued or under way on threads of the parent") !=
                         std::string::npos;
      ::_exit(clear ? runs_tasks_on_own_workers(pool, 10) : 61);
    });
    ASSERT_TRUE(eventually([&] { return child.load() > 0; }));
    release = true;
    outer.wait();
  }
  int wait_status = 0;
  ASSERT_EQ(::waitpid(child.load(), &wait_status, 0), child.load());
  EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) << "status " << wait_status;
  // A plain task that forks.
  child = -1;
  {
    TaskGroup group(&pool);
    group.run([&] {
      const pid_t forked = ::fork();
      if (forked == 0) in_child(false);
      child = forked;
    });
    group.wait();
  }
  ASSERT_GT(child.load(), 0);
  ASSERT_EQ(::waitpid(child.load(), &wait_status, 0), child.load());
  EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) << "status " << wait_status;
}

}  // namespace
