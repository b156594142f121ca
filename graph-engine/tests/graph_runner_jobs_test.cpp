// Jobs in flight: two jobs of one asynchronous graph runner, the order a runner's works run
// in, runners destroyed while a job of theirs runs or waits, and runners made, run and
// destroyed on several threads.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "brelan_test/env_suite.h"
#include "brelan_test/hang_guard.h"
#include "graph-engine/engine.hpp"
#include "graph-engine/graph_runner.hpp"
#include "graph-engine/runner_jobs.hpp"
#include "graph_runner_fixtures.hpp"
#include "test_util.hpp"

namespace {

using graph_engine_test::bytes_of;
using graph_engine_test::ChainGraph;
using graph_engine_test::error_text;
using graph_engine_test::GraphRunnerTest;
using graph_engine_test::make_chain;
using graph_engine_test::put_bytes;
using graph_engine_test::StubKvuRunner;
using Buffers = std::vector<wesk::TensorBuffer*>;
using Bytes = std::vector<std::int8_t>;
using OwnedBuffers = std::vector<std::unique_ptr<wesk::TensorBuffer>>;

constexpr int kBigRow = 4 << 20;

// Byte k is first + k * step, wrapping in 8 bits.
Bytes pattern(size_t size, int first, int step) {
  Bytes bytes(size);
  for (size_t k = 0; k < size; ++k) bytes[k] = static_cast<std::int8_t>(first + static_cast<int>(k) * step);
  return bytes;
}

// What `stages` stand-ins (each adds one to every byte) make of the input.
Bytes plus(const Bytes& in, int stages) {
  Bytes out(in.size());
  for (size_t k = 0; k < in.size(); ++k) out[k] = static_cast<std::int8_t>(in[k] + stages);
  return out;
}

size_t wrong_bytes(const Bytes& got, const Bytes& want) {
  if (got.size() != want.size()) return want.size();
  size_t wrong = 0;
  for (size_t k = 0; k < want.size(); ++k) wrong += got[k] != want[k] ? 1 : 0;
  return wrong;
}

std::unique_ptr<tarq::Attrs> async_attrs() {
  auto attrs = tarq::Attrs::create();
  attrs->set_attr("async_exec", true);
  return attrs;
}

// The caller's buffers of one job.
struct JobBuffers {
  explicit JobBuffers(GraphRunner& runner) : in(runner.create_inputs()), out(runner.create_outputs()) {}
  Buffers inputs() const { return {in[0].get()}; }
  Buffers outputs() const { return {out[0].get()}; }
  OwnedBuffers in;
  OwnedBuffers out;
};

enum class Submit { kOneThread, kTwoThreads };

// Jobs A and B on one runner of three stand-ins over {1, 4 Mi} bytes, both started before
// either is waited for, the waits in both orders: every output is the input plus 3.
void run_two_jobs_in_flight(Submit submit, int rounds) {
  auto g = make_chain({"kvu", "kvu", "kvu"}, {1, kBigRow});
  auto attrs = async_attrs();
  GraphRunner runner(g->builder.root(), attrs.get(), false);
  JobBuffers a(runner), b(runner);
  const Buffers a_in = a.inputs(), a_out = a.outputs(), b_in = b.inputs(), b_out = b.outputs();
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const Bytes a_bytes = pattern(kBigRow, round, 1);
    const Bytes b_bytes = pattern(kBigRow, 100 + round, 3);
    put_bytes(a.in[0].get(), a_bytes);
    put_bytes(b.in[0].get(), b_bytes);
    std::uint32_t a_id = 0, b_id = 0;
    if (submit == Submit::kOneThread) {
      a_id = runner.execute_async(a_in, a_out).first;
      b_id = runner.execute_async(b_in, b_out).first;
    } else {
      std::thread other([&] { b_id = runner.execute_async(b_in, b_out).first; });
      a_id = runner.execute_async(a_in, a_out).first;
      other.join();
    }
    if (round % 2 == 0) {
      EXPECT_EQ(runner.wait(b_id, 0), 0);
      EXPECT_EQ(runner.wait(a_id, 0), 0);
    } else {
      EXPECT_EQ(runner.wait(a_id, 0), 0);
      EXPECT_EQ(runner.wait(b_id, 0), 0);
    }
    EXPECT_EQ(wrong_bytes(bytes_of(a.out[0].get()), plus(a_bytes, 3)), 0u);
    EXPECT_EQ(wrong_bytes(bytes_of(b.out[0].get()), plus(b_bytes, 3)), 0u);
  }
}

// A job whose kernel runner fails and a good one after it, both in flight: each wait
// gets its own job's outcome, in either order.
void run_failing_job_then_good_one() {
  auto g = make_chain({"test", "test"});
  auto attrs = async_attrs();
  GraphRunner runner(g->builder.root(), attrs.get(), false);
  JobBuffers good(runner);
  const Buffers no_outputs;
  const Buffers in = good.inputs(), out = good.outputs();
  for (bool good_first : {true, false}) {
    put_bytes(good.in[0].get(), {1, 2, 3, static_cast<std::int8_t>(good_first ? 4 : 40)});
    const std::uint32_t bad_id = runner.execute_async(in, no_outputs).first;
    const std::uint32_t good_id = runner.execute_async(in, out).first;
    const auto bad_wait = [&] {
      const std::string text = error_text<std::runtime_error>([&] { runner.wait(bad_id, 0); });
      EXPECT_NE(text.find("TestKernelRunner for subgraph c1"), std::string::npos) << text;
    };
    if (!good_first) bad_wait();
    EXPECT_EQ(runner.wait(good_id, 0), 0);
    if (good_first) bad_wait();
    EXPECT_EQ(bytes_of(good.out[0].get()), (Bytes{3, 4, 5, static_cast<std::int8_t>(good_first ? 6 : 42)}));
  }
}

TEST_F(GraphRunnerTest, TwoJobsInFlightOnOneRunnerRunOneAfterTheOther) {
  run_two_jobs_in_flight(Submit::kOneThread, 10);
  run_two_jobs_in_flight(Submit::kTwoThreads, 10);
  // Every job ran each stand-in once.
  for (const char* child : {"c0", "c1", "c2"}) EXPECT_EQ(log().calls_of(child).size(), 40u) << child;
}

TEST_F(GraphRunnerTest, EachJobInFlightGetsItsOwnError) { run_failing_job_then_good_one(); }

// The same on an engine of one worker: no job of the runner waits for one that cannot
// start.
class EnvGraphRunnerOneWorker : public GraphRunnerTest {};

TEST_F(EnvGraphRunnerOneWorker, TwoJobsInFlightEndWithoutADeadlock) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("graph_engine_env_graph_runner_one_worker");
  ASSERT_EQ(Engine::instance()->worker_count(), 1u);
  run_two_jobs_in_flight(Submit::kOneThread, 10);
  run_two_jobs_in_flight(Submit::kTwoThreads, 10);
  run_failing_job_then_good_one();
}

// ---- the order of a runner's works ----

// Holds every worker of an engine in a job of its own until open() is called.
class HeldWorkers {
 public:
  explicit HeldWorkers(Engine& engine) : engine_(engine) {
    const size_t workers = engine.worker_count();
    for (size_t w = 0; w < workers; ++w)
      ids_.push_back(engine.submit([this] {
        std::unique_lock<std::mutex> lock(mutex_);
        ++held_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
      }));
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return held_ == workers; });
  }
  ~HeldWorkers() { open(); }
  void open() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (open_) return;
      open_ = true;
    }
    changed_.notify_all();
    for (std::uint32_t id : ids_) EXPECT_TRUE(engine_.wait(id, brelan_test::kHangGuardMs));
  }

 private:
  Engine& engine_;
  std::vector<std::uint32_t> ids_;
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t held_ = 0;
  bool open_ = false;
};

// Submits `works` works of one one-at-a-time runner and waits for their jobs: they ran in
// the order they were submitted, never two at once. With `queued_first` every worker is
// held until all are submitted, so each job a worker starts finds every work queued.
void expect_works_in_submission_order(int workers, bool queued_first) {
  constexpr int kWorks = 12;
  Engine engine(workers);
  auto held = queued_first ? std::make_unique<HeldWorkers>(engine) : nullptr;
  RunnerJobs jobs(RunnerJobs::Order::kOneAtATime);
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::uint32_t> ids;
  for (int k = 0; k < kWorks; ++k)
    ids.push_back(jobs.submit(&engine, [&, k] {
      if (++running > 1) overlapped = true;
      {
        std::lock_guard<std::mutex> lock(mutex);
        order.push_back(k);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      --running;
    }));
  if (held) held->open();
  for (std::uint32_t id : ids) EXPECT_TRUE(engine.wait(id, brelan_test::kHangGuardMs));
  std::vector<int> submitted(kWorks);
  for (int k = 0; k < kWorks; ++k) submitted[k] = k;
  EXPECT_EQ(order, submitted);
  EXPECT_FALSE(overlapped.load());
}

TEST(RunnerJobsOrder, WorksRunInTheOrderTheyWereSubmitted) {
  for (int workers : {1, 4}) {
    for (bool queued_first : {true, false}) {
      SCOPED_TRACE(std::to_string(workers) + " workers" + (queued_first ? ", all queued first" : ""));
      for (int round = 0; round < 5; ++round) expect_works_in_submission_order(workers, queued_first);
    }
  }
}

// ---- a runner destroyed with a job in flight ----

// Once a job of the runner is held at the gate, destroys the runner on another thread;
// no stand-in may go before the gate opens.
template <typename Runner>
void destroy_while_held(std::unique_ptr<Runner>& runner, graph_engine_test::KvuLog& log) {
  log.wait_until_held();
  std::thread destroyer([&] { runner.reset(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(log.destroyed_count(), 0u);
  log.open_gate();
  destroyer.join();
}

// Destroys the runner on another thread while its job is held in c1's run: the
// destruction waits for the job, which ends with every output right.
TEST_F(GraphRunnerTest, DestroyingARunnerWaitsForTheJobInFlight) {
  auto g = make_chain({"kvu", "kvu"});
  auto attrs = async_attrs();
  auto runner = std::make_unique<GraphRunner>(g->builder.root(), attrs.get(), false);
  JobBuffers job(*runner);
  put_bytes(job.in[0].get(), {1, 2, 3, 4});
  log().held_run = "c1";
  const std::uint32_t id = runner->execute_async(job.inputs(), job.outputs()).first;
  destroy_while_held(runner, log());
  EXPECT_EQ(log().destroyed, (std::vector<std::string>{"c0", "c1"}));
  EXPECT_TRUE(Engine::instance()->wait(id, brelan_test::kHangGuardMs));
  EXPECT_EQ(bytes_of(job.out[0].get()), (Bytes{3, 4, 5, 6}));
}

// Destroyed right after execute_async, the job queued or running, and with a second job
// queued behind it: both jobs end with every output right.
TEST_F(GraphRunnerTest, ARunnerDestroyedRightAfterItsJobsStartedLetsThemEnd) {
  auto g = make_chain({"kvu", "kvu", "kvu"}, {1, kBigRow});
  auto attrs = async_attrs();
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto runner = std::make_unique<GraphRunner>(g->builder.root(), attrs.get(), false);
    JobBuffers a(*runner), b(*runner);
    const Bytes a_bytes = pattern(kBigRow, round, 5);
    const Bytes b_bytes = pattern(kBigRow, round, 7);
    put_bytes(a.in[0].get(), a_bytes);
    put_bytes(b.in[0].get(), b_bytes);
    const std::uint32_t a_id = runner->execute_async(a.inputs(), a.outputs()).first;
    const std::uint32_t b_id = round % 2 == 0 ? runner->execute_async(b.inputs(), b.outputs()).first : 0;
    runner.reset();
    EXPECT_TRUE(Engine::instance()->wait(a_id, brelan_test::kHangGuardMs));
    EXPECT_EQ(wrong_bytes(bytes_of(a.out[0].get()), plus(a_bytes, 3)), 0u);
    if (round % 2 == 0) {
      EXPECT_TRUE(Engine::instance()->wait(b_id, brelan_test::kHangGuardMs));
      EXPECT_EQ(wrong_bytes(bytes_of(b.out[0].get()), plus(b_bytes, 3)), 0u);
    }
  }
}

// A kernel runner used as a runner of its own, on an engine of the test's: its
// destruction waits for its job in flight too.
TEST_F(GraphRunnerTest, DestroyingAHostRunnerWaitsForItsJobInFlight) {
  Engine engine(2);
  auto g = make_chain({"kvu"});
  auto runner = std::make_unique<StubKvuRunner>(&engine, g->children[0], stubs_.log, "KvuKernelRunner");
  OwnedBuffers in = runner->create_inputs(), out = runner->create_outputs();
  put_bytes(in[0].get(), {9, 8, 7, 6});
  log().held_run = "c0";
  const std::uint32_t id = runner->execute_async({in[0].get()}, {out[0].get()}).first;
  destroy_while_held(runner, log());
  EXPECT_EQ(log().destroyed, std::vector<std::string>{"c0"});
  EXPECT_TRUE(engine.wait(id, brelan_test::kHangGuardMs));
  EXPECT_EQ(bytes_of(out[0].get()), (Bytes{10, 9, 8, 7}));
}

// A job that the stopped engine will never run does not hold the destruction up, and
// the runner is not touched afterwards.
TEST_F(GraphRunnerTest, ARunnerWhoseJobTheStoppedEngineNeverRunsIsDestroyedAtOnce) {
  Engine engine(1);
  auto g = make_chain({"kvu", "kvu"});
  auto busy = std::make_unique<StubKvuRunner>(&engine, g->children[0], stubs_.log, "KvuKernelRunner");
  auto queued = std::make_unique<StubKvuRunner>(&engine, g->children[1], stubs_.log, "KvuKernelRunner");
  OwnedBuffers in = busy->create_inputs(), out = busy->create_outputs();
  log().held_run = "c0";
  const std::uint32_t busy_id = busy->execute_async({in[0].get()}, {out[0].get()}).first;
  log().wait_until_held();
  const std::uint32_t queued_id = queued->execute_async({in[0].get()}, {out[0].get()}).first;
  std::thread stopper([&] { engine.stop(); });
  while (!engine.stopped()) std::this_thread::yield();
  queued.reset();
  log().open_gate();
  stopper.join();
  busy.reset();
  EXPECT_TRUE(engine.wait(busy_id, brelan_test::kHangGuardMs));
  EXPECT_EQ(error_text<std::runtime_error>([&] { engine.wait(queued_id, brelan_test::kHangGuardMs); }), "Error: engine stopped");
  EXPECT_EQ(log().calls_of("c1"), std::vector<std::string>{});
}

// ---- the stand-ins on several threads ----

// Runners made, run and destroyed on eight threads at once record every creation, run
// and destruction.
TEST_F(GraphRunnerTest, RunnersOnSeveralThreadsAreAllRecorded) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 3;
  std::vector<std::thread> threads;
  std::vector<size_t> wrong(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        auto g = make_chain({"kvu", "kvu"});
        auto attrs = round % 2 == 0 ? async_attrs() : tarq::Attrs::create();
        GraphRunner runner(g->builder.root(), attrs.get(), false);
        JobBuffers job(runner);
        const Bytes bytes = pattern(4, t, round + 1);
        put_bytes(job.in[0].get(), bytes);
        runner.execute_and_wait(job.inputs(), job.outputs(), 0);
        wrong[t] += wrong_bytes(bytes_of(job.out[0].get()), plus(bytes, 2));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<size_t>(kThreads, 0));
  EXPECT_EQ(log().created.size(), 2u * kThreads * kRounds);
  EXPECT_EQ(log().destroyed.size(), 2u * kThreads * kRounds);
  EXPECT_EQ(log().calls_of("c0").size(), 1u * kThreads * kRounds);
  EXPECT_EQ(log().calls_of("c1").size(), 1u * kThreads * kRounds);
}

}  // namespace
