// Graph runners in forked children: a child of a parent that built runners (inline ones
// only, or asynchronous ones that ran jobs) ends with its own status, runs jobs on the
// runners it inherited and on its own, is not held up by a job that was under way on a
// thread of the parent at the fork, and builds runners whatever the parent's threads were
// registering or setting at the fork. The kernel runners are the stand-ins of
// graph_runner_fixtures.hpp (each adds one to every byte).

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "brelan_test/forked_children.h"
#include "brelan_test/hang_guard.h"
#include "fork_fixtures.hpp"
#include "graph-engine/engine.hpp"
#include "graph-engine/graph_runner.hpp"
#include "graph-engine/kernel_runner_factory.hpp"
#include "graph-engine/settings.hpp"
#include "graph_runner_fixtures.hpp"
#include "test_util.hpp"

namespace {

using graph_engine_test::bytes_of;
using graph_engine_test::child_status;
using graph_engine_test::ChildEnd;
using graph_engine_test::end_child;
using graph_engine_test::error_text;
using graph_engine_test::GraphRunnerTest;
using graph_engine_test::make_chain;
using graph_engine_test::put_bytes;
using Bytes = std::vector<std::int8_t>;
using Buffers = std::vector<wesk::TensorBuffer*>;
using OwnedBuffers = std::vector<std::unique_ptr<wesk::TensorBuffer>>;

std::unique_ptr<tarq::Attrs> async_attrs() {
  auto attrs = tarq::Attrs::create();
  attrs->set_attr("async_exec", true);
  return attrs;
}

// One request on `runner` (a chain of `stages` stand-ins) with buffers of its own: whether
// it came back with the input plus `stages` in every byte.
bool serves(GraphRunner& runner, int stages, std::int8_t first = 1) {
  OwnedBuffers in = runner.create_inputs();
  OwnedBuffers out = runner.create_outputs();
  const Bytes input{first, static_cast<std::int8_t>(first + 1), static_cast<std::int8_t>(first + 2),
                    static_cast<std::int8_t>(first + 3)};
  put_bytes(in[0].get(), input);
  runner.execute_and_wait({in[0].get()}, {out[0].get()}, brelan_test::kHangGuardMs);
  Bytes want = input;
  for (std::int8_t& b : want) b = static_cast<std::int8_t>(b + stages);
  return bytes_of(out[0].get()) == want;
}

class GraphRunnerForks : public GraphRunnerTest {
 protected:
  void SetUp() override {
    BRELAN_SKIP_UNLESS_FORKS_ARE_TESTED();
    GraphRunnerTest::SetUp();
  }
};

// A parent that built and ran inline runners only (it never used the engine), or an
// asynchronous one too: its child serves requests on the inherited runner and on one of its
// own, and ends with the status it chose, by exit() or by returning as from main (the
// runners it made destroyed first), whatever the static destructors find.
TEST_F(GraphRunnerForks, AChildEndsWithItsOwnStatus) {
  auto g = make_chain({"kvu", "kvu"});
  for (bool parent_async : {false, true}) {
    auto attrs = parent_async ? async_attrs() : nullptr;
    GraphRunner inherited(g->builder.root(), attrs.get(), false);
    ASSERT_TRUE(serves(inherited, 2));
    for (ChildEnd end : {ChildEnd::kExit, ChildEnd::kReturnFromMain}) {
      const int status = child_status([&] {
        end_child(end, [&](auto finish) {
          if (!serves(inherited, 2)) return 2;
          GraphRunner own(g->builder.root(), nullptr, false);
          if (!serves(own, 2)) return 3;
          auto own_async_attrs = async_attrs();
          GraphRunner own_async(g->builder.root(), own_async_attrs.get(), false);
          if (!serves(own_async, 2)) return 4;
          return finish(7);
        });
        return 1;
      });
      EXPECT_EQ(status, 7) << "parent's runner asynchronous " << parent_async << ", "
                           << (end == ChildEnd::kExit ? "exit" : "return from main");
    }
  }
}

// Asynchronous runners serve a child and its grandchild: the runner inherited from the
// parent, and the child's own, both destroyed there at the end.
TEST_F(GraphRunnerForks, AsynchronousRunnersServeChildrenAndGrandchildren) {
  auto g = make_chain({"kvu", "kvu", "kvu"});
  auto attrs = async_attrs();
  auto* inherited = new GraphRunner(g->builder.root(), attrs.get(), false);
  ASSERT_TRUE(serves(*inherited, 3));
  const auto child_body = [&] {
    for (std::int8_t first = 0; first < 20; ++first) {
      if (!serves(*inherited, 3, first)) return 2;
    }
    auto own = std::make_unique<GraphRunner>(g->builder.root(), attrs.get(), false);
    if (!serves(*own, 3)) return 3;
    const int grandchild = child_status([&] { return serves(*inherited, 3) && serves(*own, 3) ? 0 : 4; });
    if (grandchild != 0) return 10 + (grandchild < 0 ? 0 : grandchild);
    own.reset();
    delete inherited;
    return 0;
  };
  EXPECT_EQ(child_status(child_body), 0);
  EXPECT_TRUE(serves(*inherited, 3));
  delete inherited;
}

// A job held inside its runner on a parent worker at the fork, and a second one waiting for
// its turn: in the child each wait says it was under way (or queued) at the fork, a new job
// on that runner runs at once with right outputs, and destroying the runner does not wait
// for the parent's jobs. An inline runner whose run a parent thread is inside serves the
// child too. In the parent every job ends as usual.
TEST_F(GraphRunnerForks, JobsUnderWayAtTheForkAreNotWaitedForInTheChild) {
  auto g = make_chain({"kvu", "kvu"});
  auto attrs = async_attrs();
  auto* runner = new GraphRunner(g->builder.root(), attrs.get(), false);
  GraphRunner inline_runner(g->builder.root(), nullptr, false);
  OwnedBuffers in = runner->create_inputs(), out = runner->create_outputs();
  OwnedBuffers later_out = runner->create_outputs();
  put_bytes(in[0].get(), {1, 2, 3, 4});
  log().held_run = "c1";
  const std::uint32_t held = runner->execute_async({in[0].get()}, {out[0].get()}).first;
  const std::uint32_t queued = runner->execute_async({in[0].get()}, {later_out[0].get()}).first;
  log().wait_until_held();
  EXPECT_EQ(child_status([&] {
              // The stand-ins of the child's own runs must not stop at the gate.
              log().held_run.clear();
              const std::string cut = " when the process forked, and it does not run in this process";
              if (error_text<std::runtime_error>([&] { runner->wait(held, 0); }) !=
                  "Error: job " + std::to_string(held) + " was under way" + cut)
                return 2;
              // The second job waited for its turn, on a worker or in the engine's queue.
              const std::string second = error_text<std::runtime_error>([&] { runner->wait(queued, 0); });
              if (second != "Error: job " + std::to_string(queued) + " was queued" + cut &&
                  second != "Error: job " + std::to_string(queued) + " was under way" + cut)
                return 3;
              if (!serves(*runner, 2) || !serves(*runner, 2, 50)) return 4;
              delete runner;
              return serves(inline_runner, 2) ? 0 : 5;
            }),
            0);
  log().open_gate();
  EXPECT_EQ(runner->wait(held, brelan_test::kHangGuardMs), 0);
  EXPECT_EQ(runner->wait(queued, brelan_test::kHangGuardMs), 0);
  EXPECT_EQ(bytes_of(out[0].get()), (Bytes{3, 4, 5, 6}));
  EXPECT_EQ(bytes_of(later_out[0].get()), (Bytes{3, 4, 5, 6}));
  delete runner;
}

// Children forked while the parent's threads register kernel-runner creators, set the
// diagnostics and Norvane folders and build runners: each child builds runners of its own
// and runs them.
TEST_F(GraphRunnerForks, ChildrenForkedWhileThreadsRegisterAndSetBuildRunners) {
  auto g = make_chain({"kvu", "kvu"});
  auto built_graph = make_chain({"test", "test"});
  const KernelRunnerCreator test_creator = KernelRunnerFactory::find_creator("TestKernelRunner");
  ASSERT_TRUE(test_creator);
  const auto child_body = [&] {
    GraphRunner inline_runner(g->builder.root(), nullptr, false);
    auto attrs = async_attrs();
    GraphRunner async_runner(g->builder.root(), attrs.get(), false);
    if (GraphEngine::default_dump_root().empty() || GraphEngine::norvane_folder().empty()) return 2;
    return serves(inline_runner, 2) && serves(async_runner, 2) ? 0 : 3;
  };
  brelan_test::ForkedChildren children;
  {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
      while (!stop.load()) KernelRunnerFactory::register_creator("TestKernelRunner", test_creator);
    });
    threads.emplace_back([&] {
      for (int i = 0; !stop.load(); ++i) {
        // Paths past the small-string buffer: a torn copy would show.
        GraphEngine::set_default_dump_root(std::string(40, static_cast<char>('a' + i % 2)));
        GraphEngine::set_norvane_folder(std::string(40, static_cast<char>('c' + i % 2)));
      }
    });
    // Over TestKernelRunner children (built, never run): the stand-ins record under a lock
    // of the test's that is not held across a fork.
    threads.emplace_back([&] {
      while (!stop.load()) GraphRunner built(built_graph->builder.root(), nullptr, false);
    });
    for (int i = 0; i < 100; ++i) children.fork(child_body);
    stop = true;
    for (std::thread& t : threads) t.join();
  }
  children.wait_all();
  GraphEngine::set_default_dump_root({});
  GraphEngine::set_norvane_folder({});
  EXPECT_EQ(children.hung, 0);
  EXPECT_EQ(children.wrong, 0);
}

}  // namespace
