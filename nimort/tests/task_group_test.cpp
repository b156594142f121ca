/*
 * Checks how a TaskGroup tracks its tasks and hands on their exceptions, over a null executor, an
 * inline one, thread pools and one that refuses work. Tasks record their runs in locals captured
 * by reference, so the pool tests wait, or let the group be destroyed, before they read the
 * totals.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "concurrency/executor.h"
#include "concurrency/task_group.h"

namespace {

using namespace nimort::concurrency;

// Gives the text of what wait() rethrows, or "" when it returns normally. The call uses the error
// up, so a second one on the same group gives "".
std::string wait_error(TaskGroup& g) {
  try {
    g.wait();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(TaskGroup, NullAndInlineExecutorsRunTasksInRun) {
  InlineExecutor inline_ex;
  for (IExecutor* ex : {static_cast<IExecutor*>(nullptr), static_cast<IExecutor*>(&inline_ex)}) {
    TaskGroup g(ex);
    int order = 0;
    g.run([&] { EXPECT_EQ(order++, 0); });
    EXPECT_EQ(order, 1);
    g.run([] { throw std::runtime_error("first"); });
    g.run([] { throw std::runtime_error("second"); });
    g.run([&] { ++order; });
    // The task after the two failures still ran: order went from 1 to 2.
    EXPECT_EQ(order, 2);
    EXPECT_EQ(wait_error(g), "first");
    EXPECT_EQ(wait_error(g), "");
  }
}

TEST(TaskGroup, EmptyGroupWaitReturns) {
  PoolExecutor pool({2, {}, "tg"});
  TaskGroup g(&pool);
  g.wait();
  EXPECT_FALSE(pool.started());
}

TEST(TaskGroup, PoolFailuresAllTasksRunOneErrorRethrown) {
  PoolExecutor pool({3, {}, "tg"});
  std::atomic<int> ran{0};
  TaskGroup g(&pool);
  g.run([&] { ++ran; });
  g.run([&] {
    ++ran;
    throw std::runtime_error("second");
  });
  g.run([&] {
    ++ran;
    throw std::runtime_error("third");
  });
  const std::string error = wait_error(g);
  EXPECT_EQ(ran.load(), 3);
  // The two failing tasks may run at once on different workers, so either error can be the one
  // kept.
  EXPECT_TRUE(error == "second" || error == "third") << error;
  EXPECT_EQ(wait_error(g), "");
  // The group can be reused after a wait.
  g.run([&] { ++ran; });
  g.wait();
  EXPECT_EQ(ran.load(), 4);
}

TEST(TaskGroup, DestructorWaitsAndSwallowsFailures) {
  PoolExecutor pool({2, {}, "tg"});
  std::atomic<int> ran{0};
  {
    TaskGroup g(&pool);
    for (int i = 0; i < 10; ++i) {
      g.run([&] {
        // The sleep makes it likely that tasks are still pending when the group's destructor
        // starts.
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        ++ran;
        throw std::runtime_error("x");
      });
    }
  }
  EXPECT_EQ(ran.load(), 10);
}

class ThrowingSchedule : public IExecutor {
 public:
  uint64_t worker_count() const override { return 1; }
  void schedule(std::function<void()>) override { throw std::runtime_error("no room"); }
  bool is_worker_thread() const override { return false; }
  // Only polls: with no task ever run, a pred that waited for the refused one would spin forever.
  void wait_until(std::function<bool()> pred) override {
    while (!pred()) {
    }
  }
};

TEST(TaskGroup, ScheduleErrorReachesCallerWithCountRepaired) {
  ThrowingSchedule ex;
  TaskGroup g(&ex);
  EXPECT_THROW(g.run([] {}), std::runtime_error);
  g.wait();  // returns: nothing is pending
}

// Outer and middle tasks block in wait() on the only worker, so the nested tasks must get run
// during those calls or the test hangs. Three levels of three give 3 * 3 * 3 = 27 leaves.
TEST(TaskGroup, NestedGroupOnSingleSaturatedWorker) {
  PoolExecutor pool({1, {}, "tg1"});
  std::atomic<int> leaves{0};
  TaskGroup outer(&pool);
  for (int i = 0; i < 3; ++i) {
    outer.run([&] {
      TaskGroup middle(&pool);
      for (int j = 0; j < 3; ++j) {
        middle.run([&] {
          TaskGroup inner(&pool);
          for (int k = 0; k < 3; ++k) inner.run([&] { ++leaves; });
          inner.wait();
        });
      }
      middle.wait();
    });
  }
  outer.wait();
  EXPECT_EQ(leaves.load(), 27);
}

}  // namespace
