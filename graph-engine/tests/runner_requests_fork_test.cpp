// Runners whose jobs take turns in a forked child: a turn that a parent thread held for a
// job is free there, one the forking thread held stays its own, and a runner's engine jobs
// of the parent (queued, or under way on a thread the child does not have) neither run nor
// are waited for there.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "brelan_test/forked_children.h"
#include "brelan_test/hang_guard.h"
#include "graph-engine/KvuKernelRunner.hpp"
#include "graph-engine/engine.hpp"
#include "graph-engine/kernel_runner_factory.hpp"
#include "graph-engine/graph_runner.hpp"
#include "graph-engine/runner_jobs.hpp"
#include "graph_runner_fixtures.hpp"
#include "kvu_fixtures.hpp"
#include "request_fixtures.hpp"
#include "test_util.hpp"

namespace graph_engine_test {
namespace {

using namespace std::chrono_literals;

// A one-at-a-time job list whose first work a parent thread runs, held, and whose second is
// queued behind it at the fork: the child's own work on an engine of the child's runs, the
// parent's two do not, and the list closes there.
TEST(RunnerJobsFork, AChildRunsItsOwnWorksAndNotTheParentsOnes) {
  BRELAN_SKIP_UNLESS_FORKS_ARE_TESTED();
  Engine parent_engine(2);
  RunnerJobs jobs(RunnerJobs::Order::kOneAtATime);
  LookingGate gate;
  std::atomic<bool> first_started{false};
  std::atomic<int> parent_works_ran{0};
  const std::uint32_t first = jobs.submit(&parent_engine, [&] {
    first_started = true;
    gate.pass();
    ++parent_works_ran;
  });
  const std::uint32_t second = jobs.submit(&parent_engine, [&] { ++parent_works_ran; });
  ASSERT_TRUE(brelan_test::eventually([&] { return first_started.load(); }));
  brelan_test::ForkedChildren children;
  children.run([&] {
    Engine engine(2);
    std::atomic<bool> own_ran{false};
    const std::uint32_t own = jobs.submit(&engine, [&] { own_ran = true; });
    engine.wait(own, brelan_test::kHangGuardMs);
    jobs.close();
    return own_ran.load() && parent_works_ran.load() == 0 ? 0 : 1;
  });
  EXPECT_EQ(children.hung, 0);
  EXPECT_EQ(children.wrong, 0);
  gate.open();
  EXPECT_TRUE(parent_engine.wait(first, brelan_test::kHangGuardMs));
  EXPECT_TRUE(parent_engine.wait(second, brelan_test::kHangGuardMs));
  EXPECT_EQ(parent_works_ran.load(), 2);
}

// One graph runner (of a kernel runner that calls a hook) in both tests below.
class RunnerTurnForkTest : public GraphRunnerTest {
 protected:
  RunnerTurnForkTest()
      : graph_(make_chain({"test"}, {1, static_cast<int>(kCopyBytes)})),
        hooks_([this](const tarq::Subgraph*) {
          if (hook_) hook_();
        }) {}

  std::unique_ptr<GraphRunner> make_runner() { return std::make_unique<GraphRunner>(graph_->builder.root(), nullptr, false); }

  std::unique_ptr<ChainGraph> graph_;
  std::function<void()> hook_;
  HookKernelRunners hooks_;
};

// A parent thread's job holds the runner's turn at the fork: the child's request on that
// runner runs there and gets its own outputs.
TEST_F(RunnerTurnForkTest, AChildUsesARunnerWhoseJobAParentThreadWasRunning) {
  BRELAN_SKIP_UNLESS_FORKS_ARE_TESTED();
  std::unique_ptr<GraphRunner> runner = make_runner();
  LookingGate gate;
  std::atomic<bool> held{false};
  hook_ = [&] {
    if (held.exchange(true)) return;
    gate.pass();
  };
  Request parent_request(*runner, 1, 1);
  std::thread parent_thread([&] { runner->run(parent_request.inputs(), parent_request.outputs()); });
  ASSERT_TRUE(brelan_test::eventually([&] { return held.load(); }));
  brelan_test::ForkedChildren children;
  children.run([&] {
    Request request(*runner, 2, 1);
    runner->run(request.inputs(), request.outputs());
    return request.answered() ? 0 : 1;
  });
  EXPECT_EQ(children.hung, 0);
  EXPECT_EQ(children.wrong, 0);
  gate.open();
  parent_thread.join();
  EXPECT_TRUE(parent_request.answered());
}

// A job whose hook forks goes on in the child, which has its turn: another thread of the
// child that asks for the runner waits until that job has ended.
TEST_F(RunnerTurnForkTest, AJobThatForksKeepsItsTurnInTheChild) {
  BRELAN_SKIP_UNLESS_FORKS_ARE_TESTED();
  std::unique_ptr<GraphRunner> runner = make_runner();
  std::atomic<bool> forked{false};
  std::atomic<bool> second_job_met_the_first{false};
  pid_t child = -1;
  std::unique_ptr<std::thread> second;
  std::unique_ptr<Request> second_request;
  Request first(*runner, 1, 1);
  hook_ = [&] {
    if (forked.exchange(true)) {
      // The second job, in the child: the first one has written its output already.
      if (!first.answered()) second_job_met_the_first = true;
      return;
    }
    child = ::fork();
    if (child != 0) return;
    ::alarm(brelan_test::kHangGuard.count());
    second_request = std::make_unique<Request>(*runner, 2, 1);
    second = std::make_unique<std::thread>(
        [&] { runner->run(second_request->inputs(), second_request->outputs()); });
    // The second thread asks for the turn meanwhile.
    std::this_thread::sleep_for(20ms);
  };
  runner->run(first.inputs(), first.outputs());
  if (child == 0) {
    second->join();
    ::_exit(first.answered() && second_request->answered() && !second_job_met_the_first.load() ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(first.answered());
}

// A parent thread's job of a KVU runner is in the device at the fork (its device run never
// ends in the child): the child's requests on that runner, alone and inside an inline
// graph runner, run there with their own outputs.
class KvuTurnForkTest : public KvuRunTest {
 protected:
  void SetUp() override {
    KvuRunTest::SetUp();
    KernelRunnerFactory::register_builtin_creators();
    device_.install();
  }
  CopyDevice device_;
};

TEST_F(KvuTurnForkTest, AChildUsesARunnerWhoseJobAParentThreadHadInTheDevice) {
  BRELAN_SKIP_UNLESS_FORKS_ARE_TESTED();
  auto g = make_copy_kvu_graph();
  for (int mem_reduce : {0, 1}) {
    for (bool in_graph : {false, true}) {
      SCOPED_TRACE(std::string(in_graph ? "inline graph runner" : "KVU runner") + ", mem_reduce " +
                   std::to_string(mem_reduce));
      std::unique_ptr<tarq::Attrs> attrs;
      std::unique_ptr<KvuKernelRunner> kvu;
      std::unique_ptr<GraphRunner> graph;
      if (in_graph) {
        attrs = tarq::Attrs::create();
        attrs->set_attr("kupabin_raw_data", kvu_kupabin());
        if (mem_reduce != 0) attrs->set_attr("mem_reduce", mem_reduce);
        graph = std::make_unique<GraphRunner>(g->builder.root(), attrs.get(), false);
      } else {
        attrs = kvu_attrs(g->npu);
        if (mem_reduce != 0) attrs->set_attr("mem_reduce", mem_reduce);
        kvu = std::make_unique<KvuKernelRunner>(nullptr, g->npu, attrs.get());
      }
      const auto serve = [&](const Request& request) {
        if (graph) {
          graph->run(request.inputs(), request.outputs());
        } else {
          kvu->run(request.inputs(), request.outputs());
        }
      };
      KvuKernelRunner& kvu_runner = graph ? dynamic_cast<KvuKernelRunner&>(*graph->kernel_runners()[0]) : *kvu;
      // The device run of the cut job never ends in the child: the runner's next job there
      // makes its runs anew (at level 1 every job does).
      const auto run_id = [&] { return dorv::testing::id_of(KvuKernelRunnerPeer{kvu_runner}.runs().at(0)); };
      const std::uint64_t parent_run = mem_reduce == 0 ? run_id() : 0;
      Request parent_request = graph ? Request(*graph, 1) : Request(*kvu, 1);
      device_.close_gate();
      std::thread parent_thread([&] { serve(parent_request); });
      ASSERT_TRUE(device_.wait_until_held(1));
      brelan_test::ForkedChildren children;
      children.run([&] {
        device_.open_gate_in_child();
        int wrong = 0;
        for (std::uint32_t seed = 2; seed < 5; ++seed) {
          Request request = graph ? Request(*graph, seed) : Request(*kvu, seed);
          serve(request);
          wrong += request.answered() ? 0 : 1;
        }
        if (mem_reduce == 0 && run_id() == parent_run) ++wrong;
        return wrong;
      });
      EXPECT_EQ(children.hung, 0);
      EXPECT_EQ(children.wrong, 0);
      device_.open_gate();
      parent_thread.join();
      EXPECT_TRUE(parent_request.answered());
      // Where no job was cut, the runs stay.
      if (mem_reduce == 0) {
        EXPECT_EQ(run_id(), parent_run);
      }
    }
  }
}

}  // namespace
}  // namespace graph_engine_test
