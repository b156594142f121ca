// The worker pool behind the task split: persistent workers, nested splits, failures, the
// caller's floating-point environment, splits while the process ends and in a forked child.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cfenv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "brelan_test/hang_guard.h"
#include "cpu_split.h"

using namespace wesk::cpu;

namespace {

std::string thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

// Runs body on a thread of its own and fails (ending the process, whose pool would hang)
// when it does not finish within the limit: a deadlock shows as a failure, not a hang.
void within_seconds(int seconds, const std::function<void()>& body) {
  std::future<void> done = std::async(std::launch::async, body);
  if (done.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
    ADD_FAILURE() << "not finished within " << seconds << " s";
    std::_Exit(1);
  }
  done.get();
}

// Splits `tasks` tasks over 0..999 and ends the process with status 3 unless every element
// was counted once.
void split_and_check(int tasks) {
  std::atomic<std::int64_t> sum{0};
  run_tasks(1000, tasks, [&sum](std::int64_t b, std::int64_t e) {
    for (std::int64_t i = b; i < e; ++i) sum += i;
  });
  if (sum.load() != 999 * 1000 / 2) std::_Exit(3);
}

// An object whose destructor splits: as a function-local static made before the first
// split, it is destroyed after everything that split made, at the very end of the process.
struct SplitsWhenDestroyed {
  ~SplitsWhenDestroyed() {
    split_and_check(4);
    std::fputs("split at exit: right result\n", stderr);
  }
};

SplitsWhenDestroyed& splits_when_destroyed() {
  static SplitsWhenDestroyed probe;
  return probe;
}

// Runs a case of the pool probe (tests/pool_probe) in a process of its own and expects
// exit status 0 and `line` in its output. A ThreadSanitizer build would end a forked child
// that starts threads, which its pool of its own needs; the probe may start them.
void expect_pool_probe(const std::string& mode, const std::string& line) {
  const std::string command = std::string("TSAN_OPTIONS=\"${TSAN_OPTIONS:-} die_after_fork=0\" '") +
                              CPU_SPLIT_POOL_PROBE + "' " + mode + " '" + CPU_RUNTIME_LIBRARY + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr) << command;
  std::string output;
  char chunk[256];
  for (size_t got; (got = std::fread(chunk, 1, sizeof(chunk), pipe)) > 0;) output.append(chunk, got);
  const int status = ::pclose(pipe);
  ASSERT_TRUE(WIFEXITED(status)) << command << "\n" << output;
  const int exit_code = WEXITSTATUS(status);
  EXPECT_EQ(exit_code, 0) << command << "\n" << output;
  EXPECT_NE(output.find(line), std::string::npos) << command << "\n" << output;
}

// Ends the probe process with SIGALRM when it has not ended within 20 s, so a hang at exit
// shows as a failure.
void end_within_20_seconds() { ::alarm(20); }

// The pool's behaviour holds whether its threads wait for the next split as they do between
// inferences or as they do inside one (a SplitRun open).
class SplitPoolWaiting : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) run_.emplace();
  }
  void TearDown() override { run_.reset(); }

 private:
  std::optional<SplitRun> run_;
};

INSTANTIATE_TEST_SUITE_P(InARunOrNot, SplitPoolWaiting, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("InARun") : std::string("OutsideARun");
                         });

}  // namespace

TEST_P(SplitPoolWaiting, TasksRunOnTheSameWorkersEverySplit) {
  within_seconds(60, [] {
    const int threads = get_thread_num();
    std::mutex mutex;
    // Kernel thread ids: a std::thread::id may come back for a new thread once one has
    // exited, which would hide workers that are replaced between splits.
    std::set<pid_t> seen;
    std::set<std::string> names;
    // Each task waits until all of the split's tasks have started, so every split runs one
    // task on each of the pool's threads, however busy the machine.
    for (int split = 0; split < 21; ++split) {
      std::atomic<int> started{0};
      run_tasks(40, threads, [&](std::int64_t, std::int64_t) {
        {
          std::lock_guard<std::mutex> lock(mutex);
          seen.insert(static_cast<pid_t>(syscall(SYS_gettid)));
          names.insert(thread_name());
        }
        ++started;
        while (started.load() < threads) std::this_thread::yield();
      });
    }
    // 21 splits on get_thread_num() threads in all, the caller's among them: the workers
    // persist.
    EXPECT_EQ(seen.size(), static_cast<size_t>(threads));
    names.erase(thread_name());
    EXPECT_EQ(names.size(), static_cast<size_t>(threads - 1));
    for (const std::string& name : names) EXPECT_EQ(name.rfind("cpu-split-", 0), 0u) << name;
  });
}

// The four tasks of a split run at the same time: each waits until all four have started.
TEST_P(SplitPoolWaiting, TheTasksOfOneSplitRunAtOnce) {
  within_seconds(60, [] {
    for (int round = 0; round < 20; ++round) {
      std::atomic<int> started{0};
      run_tasks(4, 4, [&](std::int64_t, std::int64_t) {
        ++started;
        while (started.load() < 4) std::this_thread::yield();
      });
      EXPECT_EQ(started.load(), 4);
    }
  });
}

// A splitting thread runs tasks of its own split only: a caller whose tasks are short never
// takes up another caller's long task, nor the other way round.
TEST_P(SplitPoolWaiting, ACallerRunsOnlyItsOwnTasks) {
  within_seconds(60, [] {
    std::mutex mutex;
    std::set<std::thread::id> long_threads, short_threads;
    std::thread::id long_caller, short_caller;
    std::atomic<bool> long_running{false};
    std::thread slow([&] {
      long_caller = std::this_thread::get_id();
      run_task_list(8, [&](std::int64_t) {
        long_running = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::lock_guard<std::mutex> lock(mutex);
        long_threads.insert(std::this_thread::get_id());
      });
    });
    while (!long_running.load()) std::this_thread::yield();
    short_caller = std::this_thread::get_id();
    for (int i = 0; i < 10; ++i)
      run_task_list(4, [&](std::int64_t) {
        std::lock_guard<std::mutex> lock(mutex);
        short_threads.insert(std::this_thread::get_id());
      });
    slow.join();
    EXPECT_EQ(long_threads.count(short_caller), 0u);
    EXPECT_EQ(short_threads.count(long_caller), 0u);
  });
}

TEST_P(SplitPoolWaiting, TaskListsRunEveryIndexOnceAndRethrowTheFirstFailure) {
  std::atomic<int> calls{0};
  run_task_list(0, [&](std::int64_t) { ++calls; });
  run_task_list(-3, [&](std::int64_t) { ++calls; });
  EXPECT_EQ(calls.load(), 0);

  // More tasks than workers: every index once.
  std::mutex mutex;
  std::multiset<std::int64_t> seen;
  run_task_list(11, [&](std::int64_t i) {
    std::lock_guard<std::mutex> lock(mutex);
    seen.insert(i);
  });
  EXPECT_EQ(seen, (std::multiset<std::int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));

  // Task 9 fails at once, task 2 late: task 2's failure comes out, after all have ended.
  std::atomic<int> ended{0};
  try {
    run_task_list(11, [&](std::int64_t i) {
      if (i == 9) throw std::runtime_error("task 9");
      if (i == 2) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        throw std::runtime_error("task 2");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ++ended;
    });
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "task 2");
  }
  EXPECT_EQ(ended.load(), 9);
  // The pool serves the next split as before.
  std::atomic<int> after{0};
  run_tasks(8, 4, [&](std::int64_t b, std::int64_t e) { after += static_cast<int>(e - b); });
  EXPECT_EQ(after.load(), 8);
}

// Task 2 fails at once, task 9 only after task 2 has failed: the lowest index still wins,
// not the failure that came last.
TEST_P(SplitPoolWaiting, TheLowestFailingIndexWinsWhenItFailsFirst) {
  within_seconds(60, [] {
    for (int round = 0; round < 5; ++round) {
      std::atomic<bool> two_failed{false};
      try {
        run_task_list(11, [&](std::int64_t i) {
          if (i == 2) {
            two_failed = true;
            throw std::runtime_error("task 2");
          }
          if (i == 9) {
            while (!two_failed.load()) std::this_thread::yield();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            throw std::runtime_error("task 9");
          }
        });
        ADD_FAILURE() << "no exception";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "task 2") << "round " << round;
      }
    }
  });
}

// Every worker busy in a task that splits again, three levels deep, from several callers
// at once: the workers that wait run the queued tasks, so every split ends.
TEST_P(SplitPoolWaiting, NestedSplitsFromSeveralCallersEnd) {
  within_seconds(60, [] {
    std::atomic<std::int64_t> leaves{0};
    auto caller = [&leaves] {
      for (int repeat = 0; repeat < 5; ++repeat)
        run_tasks(8, 4, [&leaves](std::int64_t b1, std::int64_t e1) {
          for (std::int64_t i = b1; i < e1; ++i)
            run_tasks(4, 4, [&leaves](std::int64_t b2, std::int64_t e2) {
              for (std::int64_t j = b2; j < e2; ++j)
                run_tasks(6, 3, [&leaves](std::int64_t b3, std::int64_t e3) { leaves += e3 - b3; });
            });
        });
    };
    std::vector<std::thread> callers;
    for (int t = 0; t < 3; ++t) callers.emplace_back(caller);
    for (std::thread& t : callers) t.join();
    // 3 callers x 5 repeats x 8 x 4 x 6 elements.
    EXPECT_EQ(leaves.load(), 3 * 5 * 8 * 4 * 6);
  });
}

TEST_P(SplitPoolWaiting, ANestedFailureReachesTheOutermostCaller) {
  within_seconds(60, [] {
    std::atomic<int> inner_ended{0};
    try {
      run_tasks(4, 4, [&](std::int64_t b, std::int64_t) {
        run_tasks(4, 4, [&, b](std::int64_t c, std::int64_t) {
          if (b == 1 && c == 2) throw std::logic_error("inner 1.2");
          ++inner_ended;
        });
      });
      ADD_FAILURE() << "no exception";
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "inner 1.2");
    }
    EXPECT_EQ(inner_ended.load(), 15);
  });
}

// Tasks on threads of their own would inherit the splitting thread's rounding mode (and the
// rest of its floating-point environment); the pool's tasks run under it as well.
TEST_P(SplitPoolWaiting, TasksRunUnderTheSplittingThreadsRounding) {
  within_seconds(60, [] {
    const int saved = std::fegetround();
    for (int mode : {FE_UPWARD, FE_DOWNWARD, FE_TONEAREST, FE_TOWARDZERO}) {
      ASSERT_EQ(std::fesetround(mode), 0);
      std::mutex mutex;
      std::set<int> seen;
      std::set<int> nested;
      run_tasks(8, 4, [&](std::int64_t, std::int64_t) {
        const int own = std::fegetround();
        // A nested split keeps the mode, and the task keeps its own after it.
        run_tasks(4, 4, [&](std::int64_t, std::int64_t) {
          std::lock_guard<std::mutex> lock(mutex);
          nested.insert(std::fegetround());
        });
        std::lock_guard<std::mutex> lock(mutex);
        seen.insert(own);
        seen.insert(std::fegetround());
      });
      EXPECT_EQ(seen, std::set<int>{mode}) << mode;
      EXPECT_EQ(nested, std::set<int>{mode}) << mode;
      EXPECT_EQ(std::fegetround(), mode);
    }
    std::fesetround(saved);
  });
}

// Tasks that change the rounding mode leave the caller's mode as it was, whichever of them
// ran on the splitting thread: one task alone, and two, where task 0 ends only once task 1
// has started elsewhere (so the caller takes no task after task 0).
TEST(SplitPool, TasksThatChangeTheRoundingModeLeaveTheCallersModeAsItWas) {
  within_seconds(60, [] {
    const int saved = std::fegetround();
    for (int tasks : {1, 2})
      for (int caller : {FE_TONEAREST, FE_DOWNWARD})
        for (int round = 0; round < 20; ++round) {
          ASSERT_EQ(std::fesetround(caller), 0);
          std::atomic<bool> second_started{false};
          run_task_list(tasks, [&](std::int64_t index) {
            if (index == 1) second_started.store(true);
            if (index == 0 && tasks == 2) {
              const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
              while (!second_started.load() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
            }
            std::fesetround(FE_UPWARD);
          });
          EXPECT_EQ(std::fegetround(), caller) << tasks << " tasks, round " << round;
        }
    std::fesetround(saved);
  });
}

// A split from a static object's destructor, after the pool's own statics are gone, ends
// with the right result and the process exits 0 (it hung on the freed pool before).
TEST(SplitPoolDeathTest, ASplitFromAStaticDestructorEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        end_within_20_seconds();
        splits_when_destroyed();
        split_and_check(4);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "split at exit: right result");
}

// A host thread still splitting while the process ends, with an inference open or not:
// every split it finishes is right, and the exit neither hangs nor frees the pool under it.
TEST(SplitPoolDeathTest, AHostThreadSplittingWhileTheProcessEndsExitsCleanly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int round = 0; round < 6; ++round) {
    const bool in_run = round % 2 == 1;
    EXPECT_EXIT(
        {
          end_within_20_seconds();
          std::atomic<bool> started{false};
          std::thread host([&started, in_run] {
            for (;;) {
              std::optional<SplitRun> run;
              if (in_run) run.emplace();
              split_and_check(4);
              split_and_check(7);
              started = true;
            }
          });
          while (!started.load()) std::this_thread::yield();
          host.detach();
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "")
        << "round " << round;
  }
}

// Unloading the runtime after a split leaves it loaded: its workers are never joined, so its
// code must stay mapped until the process ends, where its statics then retire the pool. (A
// GCC build holds unique symbols, which the loader never unloads anyway; a clang build has
// none, and there the pin alone keeps the runtime.)
TEST(SplitPool, TheRuntimeStaysLoadedAfterAnUnloadOnceItSplit) {
  const std::string command = std::string(CPU_SPLIT_UNLOAD_PROBE) + " '" + CPU_RUNTIME_LIBRARY + "'";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status)) << command;
  EXPECT_EQ(WEXITSTATUS(status), 0) << command;
}

// A split from an exit handler that runs after the runtime's statics are destroyed (it was
// registered before the runtime was loaded) finds the pool retired: every task runs on the
// handler's thread, in task order, all of them although two fail, and the lower failing
// task's error comes out; each task starts under the handler's rounding mode, which the
// tasks that changed it leave as it was.
// With an inference open around it the same holds.
TEST(SplitPool, ASplitAfterThePoolIsRetiredRunsEveryTaskOnTheCaller) {
  expect_pool_probe("exit", "retired pool: right");
  expect_pool_probe("exit-in-run", "retired pool: right");
}

// A child forked after the parent's pool started has none of its workers: its split of
// get_thread_num() tasks that wait for each other ends only on a pool of the child's own,
// also when the parent forks inside an inference, its workers spinning for the next split.
TEST(SplitPool, AForkedChildSplitsOnAPoolOfItsOwn) {
  expect_pool_probe("fork", "forked child: right");
  expect_pool_probe("fork-in-run", "forked child: right");
}

// A thread that is slow with its task takes no other: the rest go to the threads that come
// free. Task 0 (the caller's own) ends only once every other task has, however long the
// workers take (a pool that left them to the caller would hang, which within_seconds ends).
TEST_P(SplitPoolWaiting, ThreadsThatComeFreeTakeTheRemainingTasks) {
  within_seconds(60, [] {
    constexpr std::int64_t kTasks = 12;
    std::atomic<int> others{0};
    std::mutex mutex;
    std::set<std::thread::id> threads;
    const std::thread::id caller = std::this_thread::get_id();
    run_task_list(kTasks, [&](std::int64_t i) {
      if (i == 0) {
        while (others.load() < kTasks - 1) std::this_thread::yield();
        return;
      }
      std::lock_guard<std::mutex> lock(mutex);
      threads.insert(std::this_thread::get_id());
      ++others;
    });
    EXPECT_EQ(others.load(), kTasks - 1);
    EXPECT_EQ(threads.count(caller), 0u);
  });
}

// Six threads split at once, split after split: the pool's threads keep stopping to take
// offers (a listed split found, a spin over) while splitting threads offer them theirs, so
// offers are lost. Each lost offer takes back all it counted for its worker, so every split
// ends, with every task run once.
TEST_P(SplitPoolWaiting, SplitsEndWhereOffersToWorkersThatStopTakingAreLost) {
  within_seconds(static_cast<int>(brelan_test::kHangGuard.count()), [] {
    constexpr int kThreads = 6, kSplits = 2000, kTasks = 4;
    std::atomic<std::int64_t> tasks{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&tasks] {
        for (int s = 0; s < kSplits; ++s) run_task_list(kTasks, [&tasks](std::int64_t i) { tasks += i + 1; });
      });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(tasks.load(), std::int64_t{kThreads} * kSplits * (1 + 2 + 3 + 4));
  });
}
