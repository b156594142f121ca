// The task splits of the threaded kernels.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cpu_split.h"
#include "kernel_harness.h"

using namespace wesk::cpu;
using kernel_test::ScopedRunMode;

namespace {

using Ranges = std::vector<std::pair<std::int64_t, std::int64_t>>;

std::string thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

// A worker of the split pool: "cpu-split-" and its index.
bool is_split_worker(const std::string& name) {
  const std::string prefix = "cpu-split-";
  if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](unsigned char c) { return std::isdigit(c) != 0; });
}

// The ranges the bodies were called with, in order, and the threads they ran on, with the
// name of each.
struct Recorder {
  std::mutex mutex;
  Ranges ranges;
  std::set<std::thread::id> threads;
  std::map<std::thread::id, std::string> names;

  TaskBody body() {
    return [this](std::int64_t begin, std::int64_t end) {
      std::lock_guard<std::mutex> lock(mutex);
      ranges.emplace_back(begin, end);
      threads.insert(std::this_thread::get_id());
      names[std::this_thread::get_id()] = thread_name();
    };
  }
  Ranges sorted() {
    Ranges copy = ranges;
    std::sort(copy.begin(), copy.end());
    return copy;
  }
};

}  // namespace

TEST(RunTasks, ChunksOfTheCeilingForFourTasks) {
  const std::pair<std::int64_t, Ranges> cases[] = {
      {0, {{0, 0}, {0, 0}, {0, 0}, {0, 0}}},
      {1, {{0, 1}, {1, 1}, {1, 1}, {1, 1}}},
      {2, {{0, 1}, {1, 2}, {2, 2}, {2, 2}}},
      {5, {{0, 2}, {2, 4}, {4, 5}, {5, 5}}},
      {10, {{0, 3}, {3, 6}, {6, 9}, {9, 10}}},
  };
  for (const auto& [total, expected] : cases) {
    Recorder recorder;
    run_tasks(total, 4, recorder.body());
    EXPECT_EQ(recorder.sorted(), expected) << total;
    // Each task ran on the calling thread or on a worker of the split pool.
    for (const auto& [id, name] : recorder.names)
      EXPECT_TRUE(id == std::this_thread::get_id() || is_split_worker(name)) << total << ", thread " << name;
  }
  Recorder recorder;
  run_tasks(7, recorder.body());  // get_thread_num() tasks
  EXPECT_EQ(recorder.sorted(), (Ranges{{0, 2}, {2, 4}, {4, 6}, {6, 7}}));
  Recorder one;
  run_tasks(7, 1, one.body());
  EXPECT_EQ(one.sorted(), (Ranges{{0, 7}}));
}

TEST(RunTasksDeathTest, AtLeastOneTask) {
  EXPECT_FATAL(run_tasks(5, 0, [](std::int64_t, std::int64_t) {}), "Check failed: tasks >= 1 , 0 < 1");
}

// Each pixel goes to the task whose chunk holds its first channel.
TEST(RunPixelTasks, PixelsByTheirFirstChannel) {
  EXPECT_EQ(log_task_num(), 2);
  struct Case {
    std::int64_t pixels;
    std::int64_t channels;
    int tasks;
    Ranges expected;
  };
  const Case cases[] = {
      {1, 5, 2, {{0, 1}, {1, 1}}},          // chunk 3: the pixel's channels run into task 1
      {3, 3, 2, {{0, 2}, {2, 3}}},          // chunk 5: pixel 1 (elements 3..5) stays with task 0
      {3, 4, 2, {{0, 2}, {2, 3}}},          // chunk 6
      {9, 1, 2, {{0, 5}, {5, 9}}},
      {2, 8, 4, {{0, 1}, {1, 1}, {1, 2}, {2, 2}}},
      {0, 8, 2, {{0, 0}, {0, 0}}},
      {4, 0, 2, {{0, 0}, {0, 0}}},
      // One task: every pixel, or none where there are no elements.
      {7, 3, 1, {{0, 7}}},
      {4, 0, 1, {{0, 0}}},
      {0, 3, 1, {{0, 0}}},
  };
  for (const Case& c : cases) {
    Recorder recorder;
    run_pixel_tasks(c.pixels, c.channels, c.tasks, recorder.body());
    EXPECT_EQ(recorder.sorted(), c.expected) << c.pixels << "x" << c.channels << " over " << c.tasks;
  }
}

TEST(RunUnitTasks, ChunksStartOnCacheLinesAndSmallWorkTakesFewerTasks) {
  struct Case {
    std::int64_t units, unit_bytes, unit_work;
    int tasks;
    Ranges expected;
  };
  const std::int64_t big = kMinTaskWork;  // one unit fills a task
  const Case cases[] = {
      // 128-byte units: any cut is on a line; 10 over 4 as ceil(10 / 4) = 3.
      {10, 128, big, 4, {{0, 3}, {3, 6}, {6, 9}, {9, 10}}},
      // 28-byte units (7 floats): cuts every 16 units, the first multiple with whole lines.
      {40, 28, big, 4, {{0, 16}, {16, 32}, {32, 40}, {40, 40}}},
      // 12-byte units: 16 per step.
      {100, 12, big, 4, {{0, 32}, {32, 64}, {64, 96}, {96, 100}}},
      // Too little work for four: 3 units' worth of tasks, then one.
      {48, 64, big / 16, 4, {{0, 16}, {16, 32}, {32, 48}}},
      {5, 64, 1, 4, {{0, 5}}},
      {0, 64, big, 4, {{0, 0}}},
  };
  for (const Case& c : cases) {
    Recorder recorder;
    run_unit_tasks(c.units, c.unit_bytes, c.unit_work, c.tasks, recorder.body());
    EXPECT_EQ(recorder.sorted(), c.expected) << c.units << " units of " << c.unit_bytes << " bytes";
  }
}

// A task's worth is kMinTaskWork steps: fewer units than that take fewer tasks, never
// fewer than one nor more than asked.
TEST(TasksWorth, EachTaskGetsATasksWorthOfWork) {
  struct Case {
    std::int64_t units, unit_work;
    int tasks, expected;
  };
  const std::int64_t full = kMinTaskWork;
  const Case cases[] = {
      {0, 1, 4, 1},  {-5, 1, 4, 1},         {1, full, 4, 1},          {4, full, 4, 4},
      {9, full, 4, 4}, {3, full, 4, 3},     {2, full / 2, 4, 1},      {4, full / 2, 4, 2},
      {7, full / 2, 4, 3}, {100, 0, 4, 1},  {3 * full, 1, 4, 3},      {3 * full - 1, 1, 4, 2},
      {8, 4 * full, 2, 2}, {8, full, 1, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(tasks_worth(c.units, c.unit_work, c.tasks), c.expected)
        << c.units << " units of " << c.unit_work << " over " << c.tasks;
  // An element-wise task gets kElementSplitMin / 4 elements or more.
  EXPECT_EQ(element_tasks(kElementSplitMin / 4 - 1, 4), 1);
  EXPECT_EQ(element_tasks(kElementSplitMin / 2, 4), 2);
  EXPECT_EQ(element_tasks(kElementSplitMin, 4), 4);
  EXPECT_EQ(element_tasks(kElementSplitMin, 2), 2);
}

TEST(TasksWorthDeathTest, AtLeastOneTask) {
  EXPECT_DEATH(tasks_worth(10, 1, 0), "tasks >= 1");
}

// Splits of two or more tasks count on the thread that started them, on the pool or not
// (a nested split on the thread that runs it); one task or none counts nothing.
TEST(SplitsStartedHere, CountsTheCallersOwnSplitsOfTwoOrMore) {
  const std::uint64_t before = splits_started_here();
  run_tasks(10, 1, [](std::int64_t, std::int64_t) {});
  run_task_list(0, [](std::int64_t) {});
  run_task_list(1, [](std::int64_t) {});
  EXPECT_EQ(splits_started_here(), before);
  std::atomic<std::uint64_t> nested{0};
  run_task_list(2, [&](std::int64_t i) {
    if (i != 1) return;
    const std::uint64_t at = splits_started_here();
    run_tasks(8, 4, [](std::int64_t, std::int64_t) {});
    nested = splits_started_here() - at;
  });
  EXPECT_EQ(nested.load(), 1u);
  // The nested split counted where it ran: on this thread when task 1 ran here.
  const std::uint64_t here = splits_started_here() - before;
  EXPECT_TRUE(here == 1 || here == 2) << here;
  std::uint64_t on_thread = 0;
  std::thread([&] {
    run_tasks(8, 4, [](std::int64_t, std::int64_t) {});
    on_thread = splits_started_here();
  }).join();
  EXPECT_EQ(on_thread, 1u);
}

TEST(RunTasks, AFailingTaskReachesTheCallerAfterAllEnded) {
  std::atomic<int> finished{0};
  auto body = [&](std::int64_t begin, std::int64_t) {
    if (begin == 3) throw std::runtime_error("task 1 failed");
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ++finished;
  };
  try {
    run_tasks(10, 4, body);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "task 1 failed");
  }
  EXPECT_EQ(finished.load(), 3);

  // Of several failures the first in task order comes out.
  auto two = [](std::int64_t begin, std::int64_t) {
    if (begin == 6) throw std::runtime_error("task 2");
    if (begin == 3) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      throw std::runtime_error("task 1");
    }
  };
  EXPECT_THROW(
      {
        try {
          run_tasks(10, 4, two);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "task 1");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_THROW(run_pixel_tasks(3, 3, 2, [](std::int64_t begin, std::int64_t) {
                 if (begin == 2) throw std::logic_error("pixel task");
               }),
               std::logic_error);
}

// The print, check, workload, op-list and read-only passes (10 to 14) call no calculate;
// every other mode does.
TEST(RunSplit, EveryModeButTenToFourteenCalculates) {
  for (int mode : {-1, 0, 1, 2, 3, 7, 9, 15, 16, 100}) EXPECT_TRUE(run_mode_calculates(mode)) << mode;
  for (int mode : {10, 11, 12, 13, 14}) EXPECT_FALSE(run_mode_calculates(mode)) << mode;
}

TEST(RunSplit, TasksOnlyInRunModesOneAndThree) {
  for (int mode : {1, 3}) {
    ScopedRunMode run_mode(mode);
    Recorder recorder;
    run_split(5, recorder.body());
    EXPECT_EQ(recorder.sorted(), (Ranges{{0, 2}, {2, 4}, {4, 5}, {5, 5}})) << mode;
    EXPECT_TRUE(run_mode_splits(mode));
  }
  for (int mode : {0, 2, 10, 14}) {
    ScopedRunMode run_mode(mode);
    Recorder recorder;
    run_split(5, recorder.body());
    EXPECT_EQ(recorder.sorted(), (Ranges{{0, 5}})) << mode;
    EXPECT_EQ(recorder.threads, std::set<std::thread::id>{std::this_thread::get_id()}) << mode;
    EXPECT_FALSE(run_mode_splits(mode));
  }
  ScopedRunMode run_mode(3);
  Recorder two;
  run_split(5, two.body(), 2);
  EXPECT_EQ(two.sorted(), (Ranges{{0, 3}, {3, 5}}));
  // One call on the calling thread rethrows as it is.
  ScopedRunMode direct(0);
  EXPECT_THROW(run_split(5, [](std::int64_t, std::int64_t) { throw std::runtime_error("direct"); }),
               std::runtime_error);
}
