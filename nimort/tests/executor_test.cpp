#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "brelan_test/env_suite.h"
#include "brelan_test/hang_guard.h"
#include "concurrency/executor.h"
#include "concurrency/task_group.h"
#include "platform/os/thread.h"

namespace {

using namespace nimort::concurrency;
using brelan_test::eventually;

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(ExecutorSettingsParsing, NumThreads) {
  EXPECT_EQ(parse_num_threads("4", 6), 4u);
  EXPECT_EQ(parse_num_threads(" \t4\n ", 6), 3u + 1u);
  EXPECT_EQ(parse_num_threads("0", 6), 6u);
  EXPECT_EQ(parse_num_threads("100000", 6), 100000u);
  EXPECT_EQ(parse_num_threads("18446744073709551615", 6), 18446744073709551615ull);
  for (const char* bad : {"+4", "-4", "4x", "   ", "18446744073709551616", "4 4"}) {
    EXPECT_EQ(error_of([&] { parse_num_threads(bad, 6); }),
              std::string("NIMORT_NUM_THREADS must be 0 or a positive integer, got '") + bad + "'");
  }
}

TEST(ExecutorSettingsParsing, Affinity) {
  EXPECT_EQ(parse_affinity("3, 0 - 2 ,2", 8), (std::vector<uint32_t>{0, 1, 2, 3}));
  EXPECT_EQ(parse_affinity("5", 8), (std::vector<uint32_t>{5}));
  struct Case {
    const char* value;
    const char* reason;
  };
  const Case cases[] = {
      {"1,2,", "must not contain empty items"},
      {",1", "must not contain empty items"},
      {"1,,2", "must not contain empty items"},
      {"3-1", "must not contain reversed ranges"},
      {"a", "must be comma-separated CPU ids or ranges like 0-3"},
      {"-3", "must be comma-separated CPU ids or ranges like 0-3"},
      {"3-", "must be comma-separated CPU ids or ranges like 0-3"},
      {"1-2-3", "must be comma-separated CPU ids or ranges like 0-3"},
      {"4294967296", "must be comma-separated CPU ids or ranges like 0-3"},
      {"  ", "must not be empty"},
      {"8", "names CPU 8 but only 8 logical CPUs exist"},
      {"9-1", "names CPU 9 but only 8 logical CPUs exist"},
      {"1-9", "names CPU 9 but only 8 logical CPUs exist"},
      {"x,9", "must be comma-separated CPU ids or ranges like 0-3"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { parse_affinity(c.value, 8); }),
              std::string("NIMORT_THREADPOOL_AFFINITY ") + c.reason + ", got '" + c.value + "'");
  }
}

TEST(ExecutorSettingsParsing, DefaultCountIsClamped) {
  const uint64_t n = default_thread_count();
  EXPECT_GE(n, 1u);
  EXPECT_LE(n, 8u);
}

TEST(InlineExecutor, RunsNowAndDropsExceptions) {
  InlineExecutor ex;
  EXPECT_EQ(ex.worker_count(), 0u);
  EXPECT_FALSE(ex.is_worker_thread());
  int ran = 0;
  ex.schedule([&] { ++ran; });
  ex.schedule([] { throw std::runtime_error("dropped"); });
  ex.schedule([&] { ++ran; });
  EXPECT_EQ(ran, 2);
  int calls = 0;
  ex.wait_until([&] { return ++calls == 3; });
  EXPECT_EQ(calls, 3);
  EXPECT_THROW(ex.wait_until(std::function<bool()>()), std::bad_function_call);
}

TEST(PoolExecutor, ConstructorRefusals) {
  EXPECT_EQ(error_of([] { PoolExecutor({0, {}, "p"}); }), "taskflow executor requires a positive num_threads");
  EXPECT_EQ(error_of([] { PoolExecutor({2, {1, 64}, "p"}); }),
            "thread pool affinity names CPU 64 but only processor group 0 (CPUs 0-63) is supported");
}

TEST(PoolExecutor, StartsLazilyNamesWorkersAndDropsExceptions) {
  // What the tasks use outlives the executor, whose end waits for them.
  std::mutex m;
  std::set<std::string> names;
  std::atomic<int> done{0};
  std::atomic<bool> release{false};
  std::atomic<bool> after{false};
  PoolExecutor ex({3, {}, "tpool"});
  EXPECT_EQ(ex.worker_count(), 3u);
  EXPECT_FALSE(ex.started());
  EXPECT_FALSE(ex.is_worker_thread());
  // Three blocking tasks occupy all three workers, so each runs on its own thread.
  for (int i = 0; i < 3; ++i) {
    ex.schedule([&] {
      {
        std::lock_guard<std::mutex> lock(m);
        names.insert(platform::os::current_thread_name());
      }
      EXPECT_TRUE(ex.is_worker_thread());
      ++done;
      while (!release) std::this_thread::yield();
    });
  }
  EXPECT_TRUE(ex.started());
  ex.wait_until([&] { return done == 3; });
  release = true;
  EXPECT_EQ(names, (std::set<std::string>{"tpool-0", "tpool-1", "tpool-2"}));
  ex.schedule([] { throw std::runtime_error("dropped"); });
  ex.schedule([&] { after = true; });
  ex.wait_until([&] { return after.load(); });
}

TEST(PoolExecutor, DestructionWaitsForEverySubmittedTask) {
  std::atomic<int> finished{0};
  {
    PoolExecutor ex({2, {}, "drain"});
    for (int i = 0; i < 50; ++i) {
      ex.schedule([&] {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        ++finished;
      });
    }
  }
  EXPECT_EQ(finished.load(), 50);
}

TEST(PoolExecutor, NeverScheduledStartsNothing) {
  PoolExecutor ex({4, {}, "idle"});
  EXPECT_FALSE(ex.started());
}

TEST(PoolExecutor, LastReferenceDroppedOnItsOwnWorker) {
  std::atomic<bool> destroyed_on_worker{false};
  std::atomic<int> others{0};
  {
    auto ex = std::make_shared<PoolExecutor>(PoolExecutor::Options{1, {}, "selfdrop"});
    std::weak_ptr<PoolExecutor> weak = ex;
    for (int i = 0; i < 5; ++i) ex->schedule([&] { ++others; });
    std::shared_ptr<PoolExecutor> holder = ex;
    ex.reset();
    // The only owner is moved into a task; dropping it there destroys the executor on
    // its only worker, which must run the queued tasks instead of joining itself.
    auto* raw = holder.get();
    raw->schedule([h = std::move(holder), &destroyed_on_worker]() mutable {
      for (int i = 0; i < 3; ++i) h->schedule([] {});
      h.reset();
      destroyed_on_worker = true;
    });
    EXPECT_TRUE(eventually([&] { return weak.expired(); }));
  }
  EXPECT_TRUE(eventually([&] { return destroyed_on_worker.load(); }));
  EXPECT_EQ(others.load(), 5);
}

// The scheduling thread hands the executor's only owner to the task it schedules, so a
// worker may destroy the executor while schedule() is still running. Repeated thousands of
// times with the workers busy, spinning and asleep (then schedule() has to wake one),
// sixteen executors at a time; a thread sanitizer build reports any touch of an executor
// after its task is queued.
TEST(PoolExecutor, LastOwnerHandedToTheScheduledTaskManyTimes) {
  constexpr int kBatches = 250;
  constexpr int kPerBatch = 16;
  // Shared with the tasks, which may outlive a failed test.
  const auto ran = std::make_shared<std::atomic<int>>(0);
  for (int batch = 0; batch < kBatches; ++batch) {
    std::vector<std::shared_ptr<PoolExecutor>> owners;
    std::vector<std::weak_ptr<PoolExecutor>> watched;
    // Most pools run a first task, so their workers are up when the owner is handed over.
    std::atomic<int> warm{0};
    int warming = 0;
    for (int i = 0; i < kPerBatch; ++i) {
      owners.emplace_back(new PoolExecutor({1 + static_cast<uint64_t>(i % 2), {}, "handoff"}));
      watched.push_back(owners.back());
      if (i % 4 != 0) {
        owners.back()->schedule([&] { ++warm; });
        ++warming;
      }
    }
    owners.front()->wait_until([&] { return warm.load() == warming; });
    // Every other batch gives the workers time to go to sleep.
    if (batch % 2 == 1) std::this_thread::sleep_for(std::chrono::microseconds(500));
    for (auto& owner : owners) {
      PoolExecutor* raw = owner.get();
      raw->schedule([owner = std::move(owner), ran]() mutable {
        if (ran->fetch_add(1) % 3 == 0) owner->schedule([] {});
        owner.reset();
      });
    }
    const auto deadline = std::chrono::steady_clock::now() + brelan_test::kHangGuard;
    for (const auto& weak : watched) {
      while (!weak.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      ASSERT_TRUE(weak.expired()) << "batch " << batch;
    }
  }
  EXPECT_EQ(ran->load(), kBatches * kPerBatch);
}

TEST(PoolExecutor, OffPoolWaitEventuallySleeps) {
  PoolExecutor ex({1, {}, "w"});
  const auto start = std::chrono::steady_clock::now();
  int calls = 0;
  ex.wait_until([&] { return ++calls > 420 && std::chrono::steady_clock::now() - start > std::chrono::milliseconds(20); });
  // 400 yields then sleeps of at most 1 ms: a 20 ms wait takes far fewer calls than spinning.
  EXPECT_LT(calls, 5000);
}

TEST(SharedExecutor, SharedWhileAliveThenRecreated) {
  auto a = shared_executor();
  auto b = shared_executor();
  EXPECT_EQ(a, b);
  IExecutor* first = a.get();
  std::weak_ptr<IExecutor> weak = a;
  a.reset();
  b.reset();
  EXPECT_TRUE(weak.expired());
  auto c = shared_executor();
  ASSERT_NE(c, nullptr);
  (void)first;
}

// Environment suites: each runs in its own process (see CMakeLists.txt).

TEST(EnvExecutorFour, ThreeNamedWorkersWithTheAskedAffinity) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("nimort_env_executor_four");
  const ExecutorSettings& s = executor_settings();
  ASSERT_FALSE(s.error.has_value()) << *s.error;
  EXPECT_EQ(s.num_threads, 4u);
  EXPECT_EQ(s.affinity, (std::vector<uint32_t>{0, 1}));
  auto ex = shared_executor();
  ASSERT_EQ(ex->worker_count(), 3u);
  std::mutex m;
  std::set<std::string> names;
  std::set<std::vector<uint32_t>> affinities;
  std::atomic<int> arrived{0};
  std::atomic<int> left{0};  // the last thing a task touches here: the pool outlives this test
  for (int i = 0; i < 3; ++i) {
    ex->schedule([&] {
      {
        std::lock_guard<std::mutex> lock(m);
        names.insert(platform::os::current_thread_name());
        affinities.insert(platform::os::current_thread_affinity());
      }
      ++arrived;
      while (arrived < 3) std::this_thread::yield();
      ++left;
    });
  }
  ex->wait_until([&] { return left == 3; });
  EXPECT_EQ(names, (std::set<std::string>{"nimort-worker-0", "nimort-worker-1", "nimort-worker-2"}));
  EXPECT_EQ(affinities, (std::set<std::vector<uint32_t>>{{0, 1}}));
}

TEST(EnvExecutorFour, NestedGroupsThreeDeepOnASaturatedPool) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("nimort_env_executor_four");
  auto ex = shared_executor();
  IExecutor* pool = ex.get();
  std::atomic<int> leaves{0};
  TaskGroup outer(pool);
  // More blocking-capable tasks than workers: every worker waits on a nested group.
  for (int i = 0; i < 6; ++i) {
    outer.run([&] {
      TaskGroup middle(pool);
      for (int j = 0; j < 4; ++j) {
        middle.run([&] {
          TaskGroup inner(pool);
          for (int k = 0; k < 4; ++k) inner.run([&] { ++leaves; });
          inner.wait();
        });
      }
      middle.wait();
    });
  }
  outer.wait();
  EXPECT_EQ(leaves.load(), 6 * 4 * 4);
}

TEST(EnvExecutorOne, InlineExecutorAffinityStillValidated) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("nimort_env_executor_one");
  const ExecutorSettings& s = executor_settings();
  ASSERT_FALSE(s.error.has_value());
  EXPECT_EQ(s.num_threads, 1u);
  EXPECT_EQ(s.affinity, std::vector<uint32_t>{0});
  auto ex = shared_executor();
  EXPECT_EQ(ex->worker_count(), 0u);
  EXPECT_NE(dynamic_cast<InlineExecutor*>(ex.get()), nullptr);
}

TEST(EnvExecutorDefault, ZeroSelectsPhysicalCoresClamped) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("nimort_env_executor_default");
  auto ex = shared_executor();
  EXPECT_EQ(executor_settings().num_threads, default_thread_count());
  EXPECT_EQ(ex->worker_count(), default_thread_count() <= 1 ? 0u : default_thread_count() - 1);
}

TEST(EnvExecutorBad, EveryCallRaisesTheStoredText) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("nimort_env_executor_bad");
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(error_of([] { shared_executor(); }), "NIMORT_NUM_THREADS must be 0 or a positive integer, got '+4'");
  }
}

TEST(EnvExecutorBadAffinity, ThreadCountKeptErrorStored) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("nimort_env_executor_bad_affinity");
  const ExecutorSettings& s = executor_settings();
  EXPECT_EQ(s.num_threads, 3u);
  ASSERT_TRUE(s.error.has_value());
  EXPECT_EQ(*s.error, "NIMORT_THREADPOOL_AFFINITY must not contain reversed ranges, got '3-1'");
  EXPECT_EQ(error_of([] { create_executor(); }), *s.error);
}

}  // namespace
