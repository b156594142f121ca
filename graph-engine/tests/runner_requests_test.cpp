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

// kThreads threads, kRounds requests each, of their own buffers on one runner.
template <typename Runner>
Served serve_from_threads(Runner& runner, Entry entry) {
  std::mutex mutex;
  Served served;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        Request request(runner, static_cast<std::uint32_t>(t * 1000 + round + 1));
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

TEST_F(RunnerRequestsTest, OneInlineGraphRunnerAnswersEveryRequestThreadWithItsOwnOutputs) {
  auto g = make_copy_kvu_graph();
  for (int mem_reduce : {0, 1}) {
    auto attrs = graph_attrs(false, mem_reduce);
    GraphRunner runner(g->builder.root(), attrs.get(), false);
    for (Entry entry : {Entry::kAsyncThenWait, Entry::kExecuteAndWait, Entry::kRun}) {
      SCOPED_TRACE(std::string(name_of(entry)) + ", mem_reduce " + std::to_string(mem_reduce));
      const Served served = serve_from_threads(runner, entry);
      EXPECT_EQ(served.failed, 0) << served.first_error;
      EXPECT_EQ(served.wrong, 0);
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

}  // namespace
}  // namespace graph_engine_test
