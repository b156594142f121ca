#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "brelan_test/hang_guard.h"
#include "graph-engine/engine.hpp"
#include "test_util.hpp"

namespace {

using graph_engine_test::error_text;
using Gate = graph_engine_test::LookingGate;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

TEST(Engine, FirstSubmitsOfAFreshEngineAreZeroOneTwo) {
  Engine engine(2);
  EXPECT_EQ(engine.worker_count(), 2u);
  std::atomic<int> ran{0};
  std::vector<std::uint32_t> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(engine.submit([&ran] { ++ran; }));
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{0, 1, 2}));
  for (std::uint32_t id : ids) EXPECT_TRUE(engine.wait(id, 0));
  EXPECT_EQ(ran.load(), 3);
}

// The lower bounds hold on any machine: the clock starts before the job is submitted, and
// the job sleeps at least its time. How far a wait overshoots its limit is a matter of
// load, not checked here.
TEST(Engine, WaitTimesOutAndALaterWaitCollectsTheJob) {
  Engine engine(1);
  const Clock::time_point start = Clock::now();
  const std::uint32_t id = engine.submit([] { std::this_thread::sleep_for(1s); });
  EXPECT_EQ(error_text<std::runtime_error>([&] { engine.wait(id, 100); }), "Error: task timeout: " + std::to_string(id));
  EXPECT_GE(ms_since(start), 100.0);
  // The id is still in use: the job runs on and the next wait collects it.
  EXPECT_TRUE(engine.wait(id, 0));
  EXPECT_GE(ms_since(start), 1000.0);
}

TEST(Engine, UnlimitedWaitReturnsOnceTheJobIsDone) {
  Engine engine(1);
  const Clock::time_point start = Clock::now();
  const std::uint32_t id = engine.submit([] { std::this_thread::sleep_for(300ms); });
  EXPECT_TRUE(engine.wait(id, 0));
  EXPECT_GE(ms_since(start), 300.0);
  const std::uint32_t negative = engine.submit([] { std::this_thread::sleep_for(50ms); });
  EXPECT_TRUE(engine.wait(negative, -5));
}

TEST(Engine, JobEndingBeforeTheDeadlineIsCollected) {
  Engine engine(1);
  // A deadline far past the job's end: a loaded machine may start the job late.
  const std::uint32_t id = engine.submit([] { std::this_thread::sleep_for(20ms); });
  EXPECT_TRUE(engine.wait(id, brelan_test::kHangGuardMs));
  // The order the wait decides in: the job's state before the deadline, so a job done in
  // the last slice is collected even when the wait wakes past the deadline.
  using Step = Engine::WaitStep;
  struct Case {
    int state;
    bool stopped;
    bool deadline_passed;
    Step step;
  };
  const Case cases[] = {
      {Engine::kDone, false, true, Step::kCollect},       {Engine::kDone, true, true, Step::kCollect},
      {Engine::kDone, false, false, Step::kCollect},      {Engine::kRunning, false, true, Step::kTimeout},
      {Engine::kQueued, false, true, Step::kTimeout},     {Engine::kRunning, false, false, Step::kKeepWaiting},
      {Engine::kQueued, true, false, Step::kStopped},     {Engine::kQueued, true, true, Step::kStopped},
      {Engine::kRunning, true, false, Step::kKeepWaiting}, {Engine::kFree, false, false, Step::kNotOutstanding},
      {Engine::kFree, true, true, Step::kNotOutstanding},
      {Engine::kQueuedReleased, false, false, Step::kNotOutstanding},
      {Engine::kRunningReleased, true, true, Step::kNotOutstanding},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Engine::wait_step(c.state, c.stopped, c.deadline_passed), c.step)
        << "state " << c.state << " stopped " << c.stopped << " deadline passed " << c.deadline_passed;
  }
}

TEST(Engine, WaitOnAnIdThatIsNotOutstandingIsRefusedAndFreesNothing) {
  Engine engine(2);
  const std::uint32_t id = engine.submit([] {});
  EXPECT_TRUE(engine.wait(id, 0));
  const std::string collected = error_text<std::invalid_argument>([&] { engine.wait(id, 0); });
  EXPECT_NE(collected.find("job id " + std::to_string(id) + " is not outstanding"), std::string::npos) << collected;
  for (std::uint32_t bad : {9999u, ENGINE_MAX_JOBS, 4000000000u}) {
    const std::string text = error_text<std::invalid_argument>([&] { engine.wait(bad, 10); });
    EXPECT_NE(text.find("job id " + std::to_string(bad) + " is not outstanding"), std::string::npos) << text;
  }
  // Nothing was given back twice: the next ENGINE_MAX_JOBS submits all get distinct ids.
  std::vector<bool> seen(ENGINE_MAX_JOBS, false);
  std::vector<std::uint32_t> ids;
  for (std::uint32_t i = 0; i < ENGINE_MAX_JOBS; ++i) {
    const std::uint32_t next = engine.submit([] {});
    ASSERT_LT(next, ENGINE_MAX_JOBS);
    ASSERT_FALSE(seen[next]) << "id " << next << " handed out twice";
    seen[next] = true;
    ids.push_back(next);
  }
  for (std::uint32_t next : ids) engine.wait(next, 0);
}

TEST(Engine, JobErrorReachesTheWaitAndTheWorkerGoesOn) {
  Engine engine(1);
  const std::uint32_t failing = engine.submit([] { throw std::logic_error("job failed on purpose"); });
  EXPECT_EQ(error_text<std::logic_error>([&] { engine.wait(failing, 0); }), "job failed on purpose");
  // The failed job's id was given back with the error.
  EXPECT_THROW(engine.wait(failing, 0), std::invalid_argument);
  std::atomic<bool> ran{false};
  const std::uint32_t later = engine.submit([&ran] { ran = true; });
  EXPECT_TRUE(engine.wait(later, brelan_test::kHangGuardMs));
  EXPECT_TRUE(ran.load());
  const std::uint32_t empty = engine.submit(std::function<void()>());
  EXPECT_THROW(engine.wait(empty, brelan_test::kHangGuardMs), std::bad_function_call);
}

TEST(Engine, SubmitBlocksWhileEveryIdIsInUse) {
  Engine engine(4);
  std::vector<std::uint32_t> ids;
  for (std::uint32_t i = 0; i < ENGINE_MAX_JOBS; ++i) ids.push_back(engine.submit([] {}));
  std::atomic<bool> returned{false};
  std::future<std::uint32_t> blocked = std::async(std::launch::async, [&] {
    const std::uint32_t id = engine.submit([] {});
    returned = true;
    return id;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(returned.load());
  engine.wait(ids[5], 0);
  ASSERT_EQ(blocked.wait_for(brelan_test::kHangGuard), std::future_status::ready);
  EXPECT_EQ(blocked.get(), ids[5]);
  for (std::uint32_t id : ids) engine.wait(id, 0);
}

TEST(Engine, StoppedEngineRunsNoMoreJobs) {
  auto engine = std::make_unique<Engine>(1);
  Gate gate;
  std::atomic<bool> later_ran{false};
  std::atomic<bool> started{false};
  const std::uint32_t running = engine->submit([&gate, &started] {
    started = true;
    gate.pass();
  });
  const std::uint32_t queued = engine->submit([&later_ran] { later_ran = true; });
  // A waiter without limit on the queued job must not be left blocked by the stop.
  std::future<std::string> unlimited =
      std::async(std::launch::async, [&] { return error_text<std::runtime_error>([&] { engine->wait(queued, 0); }); });
  while (!started.load()) std::this_thread::sleep_for(1ms);
  std::thread stopper([&] { engine->stop(); });
  while (!engine->stopped()) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(unlimited.get(), "Error: engine stopped");
  gate.open();
  stopper.join();
  EXPECT_TRUE(engine->wait(running, 0));
  EXPECT_EQ(error_text<std::runtime_error>([&] { engine->wait(queued, 100); }), "Error: engine stopped");
  EXPECT_FALSE(later_ran.load());
  EXPECT_EQ(error_text<std::runtime_error>([&] { engine->submit([] {}); }), "Error: engine stopped");
  engine->stop();  // a second stop returns at once
  engine.reset();
}

TEST(Engine, WorkerCountBelowOneIsRefused) {
  for (int count : {0, -1, -16}) {
    const std::string text = error_text<std::invalid_argument>([count] { Engine engine(count); });
    EXPECT_NE(text.find("at least one worker"), std::string::npos) << text;
  }
}

TEST(Engine, ManyThreadsSubmitAndWaitAtOnce) {
  Engine engine(4);
  std::atomic<int> sum{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&engine, &sum] {
      for (int i = 0; i < 500; ++i) engine.wait(engine.submit([&sum] { sum.fetch_add(1); }), 0);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(sum.load(), 4000);
}

// ---- jobs given up ----

// A job given up where it stands (queued behind a busy worker, running, or done): it still
// runs once, nobody may wait on its id any more, a second give-up is refused, and the id
// comes back once the job has ended.
TEST(Engine, AJobGivenUpRunsOnceAndGivesItsIdBackWhenItEnds) {
  enum class Where { kQueued, kRunning, kDone };
  for (Where where : {Where::kQueued, Where::kRunning, Where::kDone}) {
    SCOPED_TRACE(static_cast<int>(where));
    Engine engine(1);
    Gate gate;
    std::atomic<bool> started{false};
    std::atomic<int> ran{0};
    const std::uint32_t first = engine.submit([&] {
      started = true;
      gate.pass();
      ++ran;
    });
    const std::uint32_t second = engine.submit([&ran] { ++ran; });
    while (!started.load()) std::this_thread::sleep_for(1ms);
    if (where == Where::kDone) {
      gate.open();
      ASSERT_TRUE(brelan_test::eventually([&] { return ran.load() == 2; }));
    }
    const std::uint32_t given_up = where == Where::kQueued ? second : first;
    const std::uint32_t kept = where == Where::kQueued ? first : second;
    engine.release_when_done(given_up);
    EXPECT_THROW(engine.wait(given_up, 10), std::invalid_argument);
    EXPECT_THROW(engine.release_when_done(given_up), std::invalid_argument);
    gate.open();
    EXPECT_TRUE(engine.wait(kept, brelan_test::kHangGuardMs));
    EXPECT_TRUE(brelan_test::eventually([&] { return engine.ids_in_use() == 0; }));
    EXPECT_EQ(ran.load(), 2);
  }
  Engine engine(1);
  EXPECT_THROW(engine.release_when_done(7), std::invalid_argument);
  EXPECT_THROW(engine.release_when_done(ENGINE_MAX_JOBS), std::invalid_argument);
}

// A host that gives up every job (a deadline per request that always passes) goes on
// submitting past ENGINE_MAX_JOBS: the ids come back as the jobs end, and an error of a
// job given up reaches nobody.
TEST(Engine, GivingUpJobsKeepsIdsFlowingPastTheTable) {
  Engine engine(2);
  std::atomic<std::uint32_t> ran{0};
  for (std::uint32_t i = 0; i < ENGINE_MAX_JOBS + 500; ++i) {
    const std::uint32_t id = engine.submit([&ran, i] {
      ++ran;
      if (i % 7 == 0) throw std::runtime_error("nobody hears this");
    });
    engine.release_when_done(id);
  }
  EXPECT_TRUE(brelan_test::eventually([&] { return engine.ids_in_use() == 0; }));
  EXPECT_EQ(ran.load(), ENGINE_MAX_JOBS + 500);
  EXPECT_TRUE(engine.wait(engine.submit([] {}), brelan_test::kHangGuardMs));
}

// Threads submit jobs and collect them with and without limits, give up some (right away,
// or after a wait timed out) and wait again for others, against a plain model: every wait
// that returns saw its own job end (an id handed out twice at once would let a wait
// collect another job), every job runs once, and every id comes back.
TEST(Engine, RandomSubmitsWaitsAndGiveUpsAgainstAModel) {
  constexpr int kThreads = 4;
  constexpr int kRequests = 1500;
  Engine engine(3);
  struct Request {
    std::atomic<int> runs{0};
  };
  std::atomic<int> wrong{0};
  std::atomic<int> timeouts{0};
  std::vector<std::unique_ptr<Request>> requests(static_cast<size_t>(kThreads) * kRequests);
  for (auto& request : requests) request = std::make_unique<Request>();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(t) * 7919u + 1u);
      for (int k = 0; k < kRequests; ++k) {
        Request& request = *requests[static_cast<size_t>(t) * kRequests + k];
        const int spin_us = random() % 4 == 0 ? static_cast<int>(random() % 3000) : 0;
        const std::uint32_t id = engine.submit([&request, spin_us] {
          if (spin_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(spin_us));
          ++request.runs;
        });
        switch (random() % 4) {
          case 0:  // collected without a limit
            engine.wait(id, 0);
            if (request.runs.load() != 1) ++wrong;
            break;
          case 1:  // given up at once
            engine.release_when_done(id);
            break;
          default:  // a short limit: collected, or given up / waited for again after a timeout
            try {
              engine.wait(id, 1 + static_cast<int>(random() % 2));
              if (request.runs.load() != 1) ++wrong;
            } catch (const EngineTimeoutError&) {
              ++timeouts;
              if (random() % 2 == 0) {
                engine.release_when_done(id);
              } else {
                engine.wait(id, 0);
                if (request.runs.load() != 1) ++wrong;
              }
            }
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_TRUE(brelan_test::eventually([&] { return engine.ids_in_use() == 0; }));
  EXPECT_EQ(wrong.load(), 0);
  std::printf("%d timed-out waits\n", timeouts.load());
  int not_once = 0;
  for (const auto& request : requests) not_once += request->runs.load() != 1 ? 1 : 0;
  EXPECT_EQ(not_once, 0);
}

}  // namespace
