// One runner answering several request threads: a KVU kernel runner's jobs and an inline
// graph runner's take turns whatever thread starts them, each caller getting its own
// outputs; a job that runs or waits for a job of its own runner, or closes a cycle of waits
// through other runners, is refused instead of hanging; a request that timed out gives its
// job id back, and its job writes no buffer after the runner said they were free again.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "brelan_test/hang_guard.h"
#include "graph-engine/KvuKernelRunner.hpp"
#include "graph-engine/engine.hpp"
#include "graph-engine/graph_runner.hpp"
#include "graph-engine/kernel_runner_factory.hpp"
#include "graph_runner_fixtures.hpp"
#include "guarded_bytes.hpp"
#include "graph_engine_test/host_memory.hpp"
#include "request_fixtures.hpp"
#include "test_util.hpp"

namespace graph_engine_test {
namespace {

using Buffers = std::vector<wesk::TensorBuffer*>;

constexpr int kThreads = 4;
constexpr int kRounds = 30;

// How a request thread hands its request to the runner.
enum class Entry { kAsyncThenWait, kExecuteAndWait, kRun };

const char* name_of(Entry entry) {
  switch (entry) {
    case Entry::kAsyncThenWait:
      return "execute_async + wait";
    case Entry::kExecuteAndWait:
      return "execute_and_wait";
    case Entry::kRun:
      return "run";
  }
  return "?";
}

template <typename Runner>
void serve(Runner& runner, Entry entry, const Request& request) {
  switch (entry) {
    case Entry::kAsyncThenWait:
      runner.wait(runner.execute_async(request.inputs(), request.outputs()).first, brelan_test::kHangGuardMs);
      break;
    case Entry::kExecuteAndWait:
      runner.execute_and_wait(request.inputs(), request.outputs(), brelan_test::kHangGuardMs);
      break;
    case Entry::kRun:
      runner.run(request.inputs(), request.outputs());
      break;
  }
}

struct Served {
  int wrong = 0;
  int failed = 0;
  std::string first_error;
};

// kThreads threads, kRounds requests each, of their own buffers on one runner that adds
// `added` to each byte.
template <typename Runner>
Served serve_from_threads(Runner& runner, Entry entry, int added = 0) {
  std::mutex mutex;
  Served served;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        Request request(runner, static_cast<std::uint32_t>(t * 1000 + round + 1), added);
        std::string error;
        try {
          serve(runner, entry, request);
        } catch (const std::exception& e) {
          error = e.what();
        }
        std::lock_guard<std::mutex> lock(mutex);
        if (!error.empty()) {
          ++served.failed;
          if (served.first_error.empty()) served.first_error = error;
        } else if (!request.answered()) {
          ++served.wrong;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  return served;
}

class RunnerRequestsTest : public KvuRunTest {
 protected:
  void SetUp() override {
    KvuRunTest::SetUp();
    KernelRunnerFactory::register_builtin_creators();
    device_.install();
  }

  // Attributes of a graph runner over make_copy_kvu_graph's root.
  static std::unique_ptr<tarq::Attrs> graph_attrs(bool async, int mem_reduce = 0) {
    auto attrs = tarq::Attrs::create();
    attrs->set_attr("kupabin_raw_data", kvu_kupabin());
    if (async) attrs->set_attr("async_exec", true);
    if (mem_reduce != 0) attrs->set_attr("mem_reduce", mem_reduce);
    return attrs;
  }

  CopyDevice device_;
  // A failed device run is thrown, not the end of the process: the faults these tests look
  // for show as wrong outputs and errors.
  ScopedEnv no_hang_{"ZOLT_DISABLE_ML_DEBUG_HANG", "1"};
};

// ---- jobs of one runner from several threads ----

TEST_F(RunnerRequestsTest, OneKvuRunnerAnswersEveryRequestThreadWithItsOwnOutputs) {
  auto g = make_copy_kvu_graph();
  Engine engine(kThreads);
  for (int mem_reduce : {0, 1}) {
    auto attrs = kvu_attrs(g->npu);
    if (mem_reduce != 0) attrs->set_attr("mem_reduce", mem_reduce);
    KvuKernelRunner runner(&engine, g->npu, attrs.get());
    for (Entry entry : {Entry::kAsyncThenWait, Entry::kExecuteAndWait, Entry::kRun}) {
      SCOPED_TRACE(std::string(name_of(entry)) + ", mem_reduce " + std::to_string(mem_reduce));
      const Served served = serve_from_threads(runner, entry);
      EXPECT_EQ(served.failed, 0) << served.first_error;
      EXPECT_EQ(served.wrong, 0);
    }
  }
}

// With one KVU child, and with a second kernel runner that reads the buffer list the KVU
// child writes: a job's list is no other job's while it runs.
TEST_F(RunnerRequestsTest, OneInlineGraphRunnerAnswersEveryRequestThreadWithItsOwnOutputs) {
  for (bool two_kernel_runners : {false, true}) {
    auto g = two_kernel_runners ? make_copy_then_plus_one_graph() : make_copy_kvu_graph();
    for (int mem_reduce : {0, 1}) {
      auto attrs = graph_attrs(false, mem_reduce);
      GraphRunner runner(g->builder.root(), attrs.get(), false);
      ASSERT_EQ(runner.kernel_runners().size(), two_kernel_runners ? 2u : 1u);
      for (Entry entry : {Entry::kAsyncThenWait, Entry::kExecuteAndWait, Entry::kRun}) {
        SCOPED_TRACE(std::string(name_of(entry)) + ", mem_reduce " + std::to_string(mem_reduce) +
                     (two_kernel_runners ? ", two kernel runners" : ""));
        const Served served = serve_from_threads(runner, entry, two_kernel_runners ? 1 : 0);
        EXPECT_EQ(served.failed, 0) << served.first_error;
        EXPECT_EQ(served.wrong, 0);
      }
    }
  }
}

// A second request waits for the first one's job to end: the first job is held in the
// device while the second one's thread starts, and both end with their own outputs.
TEST_F(RunnerRequestsTest, ARequestWaitsForTheJobInTheDevice) {
  auto g = make_copy_kvu_graph();
  Engine engine(2);
  auto kvu_attributes = kvu_attrs(g->npu);
  KvuKernelRunner kvu(&engine, g->npu, kvu_attributes.get());
  auto attrs = graph_attrs(false);
  GraphRunner graph(g->builder.root(), attrs.get(), false);
  const auto first_and_second = [&](auto& runner, Entry entry) {
    SCOPED_TRACE(name_of(entry));
    Request first(runner, 1), second(runner, 2);
    device_.close_gate();
    std::thread held([&] { serve(runner, Entry::kRun, first); });
    ASSERT_TRUE(device_.wait_until_held(1));
    std::string error;
    std::thread next([&] {
      try {
        serve(runner, entry, second);
      } catch (const std::exception& e) {
        error = e.what();
      }
    });
    // Let the second request get as far as it can before the first job goes on.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    device_.open_gate();
    held.join();
    next.join();
    EXPECT_EQ(error, "");
    EXPECT_TRUE(first.answered());
    EXPECT_TRUE(second.answered());
  };
  for (Entry entry : {Entry::kAsyncThenWait, Entry::kRun}) first_and_second(kvu, entry);
  for (Entry entry : {Entry::kAsyncThenWait, Entry::kRun}) first_and_second(graph, entry);
}

// ---- jobs that run or wait for jobs of their own runner ----

// Where a nested call inside a job lands: a thread that holds the runner's turn runs it.
struct Nested {
  const char* what;
  // Makes the runner and returns the call that the job's device run makes on it.
  std::function<void()> call;
};

constexpr const char* kItself = "(it would wait for itself)";

// Inside the first device run of a job, the hook calls `nested` once; its error is kept.
// The job itself ends with its own outputs, the runner answers the next request, and the
// nested call's job (if it made one) never ran.
template <typename Runner>
void expect_nested_call_refused(CopyDevice& device, Runner& runner, const std::function<void()>& nested,
                                const std::string& expected_start) {
  std::atomic<bool> once{false};
  std::string error = "(no error)";
  device.set_hook([&] {
    if (once.exchange(true)) return;
    try {
      nested();
    } catch (const std::exception& e) {
      error = e.what();
    }
  });
  const int runs_before = device.runs();
  Request outer(runner, 7);
  serve(runner, Entry::kExecuteAndWait, outer);
  device.set_hook(nullptr);
  EXPECT_EQ(error.compare(0, expected_start.size(), expected_start), 0) << error;
  EXPECT_NE(error.find(kItself), std::string::npos) << error;
  EXPECT_TRUE(outer.answered());
  Request next(runner, 8);
  serve(runner, Entry::kExecuteAndWait, next);
  EXPECT_TRUE(next.answered());
  // The outer job and the next one; the nested job was refused before it reached the device.
  EXPECT_EQ(device.runs() - runs_before, 2);
}

TEST_F(RunnerRequestsTest, AJobThatRunsOrWaitsForALaterJobOfItsOwnRunnerIsRefused) {
  auto g = make_copy_kvu_graph();
  Engine engine(2);
  const std::size_t ids_before = engine.ids_in_use();
  auto kvu_attributes = kvu_attrs(g->npu);
  KvuKernelRunner kvu(&engine, g->npu, kvu_attributes.get());
  Request inner(kvu, 9);
  {
    SCOPED_TRACE("KVU runner: run");
    expect_nested_call_refused(device_, kvu, [&] { kvu.run(inner.inputs(), inner.outputs()); },
                               "Error: a job of this KVU kernel runner cannot run here: ");
  }
  {
    SCOPED_TRACE("KVU runner: execute_and_wait");
    expect_nested_call_refused(
        device_, kvu, [&] { kvu.execute_and_wait(inner.inputs(), inner.outputs(), brelan_test::kHangGuardMs); },
        "Error: job ");
  }
  EXPECT_TRUE(brelan_test::eventually([&] { return engine.ids_in_use() == ids_before; }));

  auto inline_attrs = graph_attrs(false);
  GraphRunner inline_graph(g->builder.root(), inline_attrs.get(), false);
  {
    SCOPED_TRACE("inline graph runner: execute_async");
    expect_nested_call_refused(device_, inline_graph,
                               [&] { inline_graph.execute_async(inner.inputs(), inner.outputs()); },
                               "Error: a job of this graph runner cannot run here: ");
  }
  auto async_attrs = graph_attrs(true);
  GraphRunner async_graph(g->builder.root(), async_attrs.get(), false);
  {
    SCOPED_TRACE("asynchronous graph runner: execute_and_wait");
    const std::size_t before = Engine::instance()->ids_in_use();
    expect_nested_call_refused(
        device_, async_graph,
        [&] { async_graph.execute_and_wait(inner.inputs(), inner.outputs(), brelan_test::kHangGuardMs); },
        "Error: job ");
    EXPECT_TRUE(brelan_test::eventually([&] { return Engine::instance()->ids_in_use() == before; }));
  }
}

// A job that waits for itself: its id, read inside its device run.
TEST_F(RunnerRequestsTest, AJobThatWaitsForItselfIsRefused) {
  auto g = make_copy_kvu_graph();
  auto attrs = graph_attrs(true);
  GraphRunner runner(g->builder.root(), attrs.get(), false);
  Request request(runner, 3);
  std::atomic<std::uint32_t> own_id{ENGINE_MAX_JOBS};
  std::string error = "(no error)";
  device_.close_gate();
  device_.set_hook([&] {
    try {
      runner.wait(own_id.load(), brelan_test::kHangGuardMs);
    } catch (const std::exception& e) {
      error = e.what();
    }
  });
  const std::uint32_t id = runner.execute_async(request.inputs(), request.outputs()).first;
  own_id = id;
  device_.open_gate();
  EXPECT_EQ(runner.wait(id, brelan_test::kHangGuardMs), 0);
  device_.set_hook(nullptr);
  EXPECT_EQ(error, "Error: job " + std::to_string(id) +
                       " of this runner cannot be waited for here: it cannot end before the job that waits for it " +
                       kItself);
  EXPECT_TRUE(request.answered());
}

// Two asynchronous graph runners whose first jobs each wait for a job of the other: one of
// the two waits is refused, and every job ends.
TEST_F(RunnerRequestsTest, WaitsThatCloseACycleThroughTwoRunnersAreRefusedOnce) {
  auto g1 = make_chain({"test"}, {1, static_cast<int>(kCopyBytes)});
  auto g2 = make_chain({"test"}, {1, static_cast<int>(kCopyBytes)});
  std::unique_ptr<GraphRunner> r1, r2;
  std::mutex mutex;
  std::vector<std::string> errors;
  std::atomic<int> first_runs{0};
  std::vector<std::unique_ptr<Request>> inner;
  HookKernelRunners hooks([&](const tarq::Subgraph* subgraph) {
    GraphRunner* other = subgraph == g1->children[0] ? r2.get() : r1.get();
    // Only the first job of each runner waits for the other.
    if (first_runs.fetch_add(1) >= 2) return;
    Request* request = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex);
      inner.push_back(std::make_unique<Request>(*other, 100 + first_runs.load()));
      request = inner.back().get();
    }
    try {
      other->execute_and_wait(request->inputs(), request->outputs(), brelan_test::kHangGuardMs);
    } catch (const std::exception& e) {
      std::lock_guard<std::mutex> lock(mutex);
      errors.push_back(e.what());
    }
  });
  auto a1 = tarq::Attrs::create(), a2 = tarq::Attrs::create();
  a1->set_attr("async_exec", true);
  a2->set_attr("async_exec", true);
  r1 = std::make_unique<GraphRunner>(g1->builder.root(), a1.get(), false);
  r2 = std::make_unique<GraphRunner>(g2->builder.root(), a2.get(), false);
  Request outer(*r1, 1);
  EXPECT_EQ(r1->execute_and_wait(outer.inputs(), outer.outputs(), brelan_test::kHangGuardMs).second, 0);
  r1->wait_for_timed_out_jobs();
  r2->wait_for_timed_out_jobs();
  r1.reset();
  r2.reset();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find(kItself), std::string::npos) << errors[0];
}

// ---- requests that time out ----

// The runners that hand their jobs to the engine, over make_copy_kvu_graph: a KVU kernel
// runner on an engine of the test's and an asynchronous graph runner on the process's.
struct EngineRunners {
  explicit EngineRunners(RunnerRequestsTest& test) : g(make_copy_kvu_graph()), engine(2) {
    kvu_attributes = test.kvu_attrs(g->npu);
    kvu = std::make_unique<KvuKernelRunner>(&engine, g->npu, kvu_attributes.get());
    graph_attributes = tarq::Attrs::create();
    graph_attributes->set_attr("kupabin_raw_data", kvu_kupabin());
    graph_attributes->set_attr("async_exec", true);
    graph = std::make_unique<GraphRunner>(g->builder.root(), graph_attributes.get(), false);
  }
  template <typename Each>
  void for_each(Each each) {
    {
      SCOPED_TRACE("KVU kernel runner");
      each(*kvu, engine);
    }
    {
      SCOPED_TRACE("asynchronous graph runner");
      each(*graph, *Engine::instance());
    }
  }

  std::unique_ptr<KvuGraph> g;
  Engine engine;
  std::unique_ptr<tarq::Attrs> kvu_attributes;
  std::unique_ptr<KvuKernelRunner> kvu;
  std::unique_ptr<tarq::Attrs> graph_attributes;
  std::unique_ptr<GraphRunner> graph;
};

// Output memory a request may have freed: a read or write of it faults once it is gone.
struct FreeableOutput {
  explicit FreeableOutput(const tarq::Tensor* tensor)
      : memory(std::make_unique<GuardedBytes>(kCopyBytes)), buffer(tensor, memory->data(), kCopyBytes) {
    memory->fill(0);
  }
  void free_memory() { memory.reset(); }

  std::unique_ptr<GuardedBytes> memory;
  ViewBuffer buffer;
};

// A request whose job is queued behind a job held in the device times out: the call throws
// the engine's text, its job never runs (its output memory, freed right after the throw, is
// not touched), the next request is answered, and every id comes back.
TEST_F(RunnerRequestsTest, ARequestThatTimedOutBeforeItsJobStartedNeverRunsAndGivesItsIdBack) {
  EngineRunners runners(*this);
  runners.for_each([&](auto& runner, Engine& engine) {
    const std::size_t ids_before = engine.ids_in_use();
    const int runs_before = device_.runs();
    Request held(runner, 1), late(runner, 2), next(runner, 3);
    FreeableOutput late_output(runner.get_output_tensors()[0]);
    device_.close_gate();
    const std::uint32_t held_id = runner.execute_async(held.inputs(), held.outputs()).first;
    ASSERT_TRUE(device_.wait_until_held(1));
    std::string error = "(no error)";
    try {
      runner.execute_and_wait(late.inputs(), {&late_output.buffer}, 20);
    } catch (const EngineTimeoutError& e) {
      error = e.what();
    }
    EXPECT_EQ(error.rfind("Error: task timeout: ", 0), 0u) << error;
    late_output.free_memory();
    device_.open_gate();
    EXPECT_EQ(runner.wait(held_id, brelan_test::kHangGuardMs), 0);
    runner.execute_and_wait(next.inputs(), next.outputs(), brelan_test::kHangGuardMs);
    EXPECT_TRUE(held.answered());
    EXPECT_TRUE(next.answered());
    EXPECT_EQ(device_.runs() - runs_before, 2);
    EXPECT_TRUE(brelan_test::eventually([&] { return engine.ids_in_use() == ids_before; }))
        << engine.ids_in_use() << " ids in use, " << ids_before << " before";
  });
}

// A request that times out while its job is in the device: the job ends with its outputs
// once the device goes on, and after the runner says the buffers are free again (a later
// request collected, or wait_for_timed_out_jobs returned) nothing writes them.
TEST_F(RunnerRequestsTest, ARequestThatTimedOutInTheDeviceHasEndedWhenTheRunnerSaysItsBuffersAreFree) {
  enum class Told { kLaterRequest, kWaitForTimedOut };
  for (Told told : {Told::kLaterRequest, Told::kWaitForTimedOut}) {
    SCOPED_TRACE(told == Told::kLaterRequest ? "a later request collected" : "wait_for_timed_out_jobs");
    EngineRunners runners(*this);
    runners.for_each([&](auto& runner, Engine& engine) {
      const std::size_t ids_before = engine.ids_in_use();
      Request timed_out(runner, 11), later(runner, 12);
      device_.close_gate();
      // The job must be in the device when the time runs out. On a busy machine it may not
      // have started yet (then it never runs, and wait_for_timed_out_jobs returns at once
      // with the gate closed): the limit grows until it was.
      std::unique_ptr<std::thread> waiter;
      std::atomic<bool> returned{false};
      std::atomic<bool> answered_on_return{false};
      for (int limit = 5; !waiter && limit < brelan_test::kHangGuardMs; limit *= 2) {
        EXPECT_THROW(runner.execute_and_wait(timed_out.inputs(), timed_out.outputs(), limit), EngineTimeoutError);
        returned = false;
        auto candidate = std::make_unique<std::thread>([&] {
          runner.wait_for_timed_out_jobs();
          answered_on_return = timed_out.answered();
          returned = true;
        });
        ASSERT_TRUE(brelan_test::eventually([&] { return device_.held_now() == 1 || returned.load(); }));
        if (device_.held_now() == 1) {
          waiter = std::move(candidate);
        } else {
          candidate->join();
        }
      }
      ASSERT_TRUE(waiter);
      if (told == Told::kLaterRequest) {
        std::thread opener([&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          device_.open_gate();
        });
        runner.execute_and_wait(later.inputs(), later.outputs(), brelan_test::kHangGuardMs);
        EXPECT_TRUE(later.answered());
        EXPECT_TRUE(timed_out.answered());
        opener.join();
        waiter->join();
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        device_.open_gate();
        waiter->join();
        EXPECT_TRUE(answered_on_return.load());
      }
      // The caller reuses the buffers: nothing of the old job lands there any more.
      put_bytes(timed_out.out[0].get(), std::vector<std::int8_t>(kCopyBytes, 0x55));
      Request after(runner, 13);
      runner.execute_and_wait(after.inputs(), after.outputs(), brelan_test::kHangGuardMs);
      EXPECT_TRUE(after.answered());
      EXPECT_EQ(bytes_of(timed_out.out[0].get()), std::vector<std::int8_t>(kCopyBytes, 0x55));
      EXPECT_TRUE(brelan_test::eventually([&] { return engine.ids_in_use() == ids_before; }));
    });
  }
}

}  // namespace
}  // namespace graph_engine_test
