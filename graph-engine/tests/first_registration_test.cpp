/*
 * Checks how the factory's built-in kernel runner creators behave when first needed in a process.
 * One test runs a pad graph through a CpuKernelRunner with no explicit registration before it; the
 * other registers from two threads at once, then puts its own creator under a built-in name. The
 * registered names outlive a single call, so the order of steps matters.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "brelan_test/env_suite.h"
#include "graph-engine/kernel_runner_factory.hpp"
#include "graph-engine/kernel_runners/CpuKernelRunner.hpp"
#include "graph-engine/kernel_runners/TestKernelRunner.hpp"
#include "graph_engine_test/subgraph_builder.hpp"

namespace {

using graph_engine_test::make_pad_graph;

// A process of its own: nothing has registered a creator yet.

// A runner that is not the built-in one, to see whether a registration replaced it.
class MarkedRunner : public TestKernelRunner {
 public:
  using TestKernelRunner::TestKernelRunner;
};

std::unique_ptr<KernelRunner> create_marked(Engine* engine, const tarq::Subgraph* subgraph, tarq::Attrs*) {
  return std::make_unique<MarkedRunner>(engine, subgraph);
}

// The threads spin on `go` until all have been created, so their registration calls overlap as
// closely as possible. Joining before the return keeps `go`, captured by reference, alive for
// them.
void register_from_threads(int count) {
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&go] {
      while (!go.load()) std::this_thread::yield();
      KernelRunnerFactory::register_builtin_creators();
    });
  }
  go = true;
  for (std::thread& t : threads) t.join();
}

TEST(EnvFirstRegistration, CpuKernelRunnerNeedsNoEarlierOpRunnerRegistration) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("graph_engine_env_first_registration");
  // The pads are before/after pairs per dimension: 1 on each side of the two middle ones turns
  // 1x2x2x1 into 1x4x4x1, hence 16 output bytes.
  auto g = make_pad_graph({1, 2, 2, 1}, {0, 0, 1, 1, 1, 1, 0, 0});
  CpuKernelRunner runner(nullptr, g->cpu, nullptr);
  graph_engine_test::put_bytes(runner.get_inputs()[0], {1, 2, 3, 4});
  runner.run(runner.get_inputs(), runner.get_outputs());
  EXPECT_EQ(graph_engine_test::bytes_of(runner.get_outputs()[0]),
            (std::vector<std::int8_t>{0, 0, 0, 0, 0, 1, 2, 0, 0, 3, 4, 0, 0, 0, 0, 0}));
}

TEST(EnvFirstRegistration, BuiltInCreatorsAreRegisteredOnceFromThreadsAtOnce) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("graph_engine_env_first_registration");
  // Must come before any registration, or the names would no longer be empty.
  EXPECT_TRUE(KernelRunnerFactory::registered_names().empty());
  register_from_threads(2);
  EXPECT_EQ(KernelRunnerFactory::registered_names(),
            (std::vector<std::string>{"CpuKernelRunner", "FakeKvuKernelRunner", "KvuKernelRunner", "PadKernelRunner",
                                      "TestKernelRunner"}));
  // A later registration under a built-in name stays: the built-ins are not entered again.
  KernelRunnerFactory::register_creator("TestKernelRunner", &create_marked);
  register_from_threads(2);
  KernelRunnerFactory::register_builtin_creators();
  auto g = make_pad_graph({1, 2, 2, 1}, {0, 0, 1, 1, 1, 1, 0, 0});
  auto runner = KernelRunnerFactory::create("TestKernelRunner", nullptr, g->cpu, nullptr);
  // A plain TestKernelRunner would make this cast null, so non-null proves create_marked was still
  // the creator used.
  EXPECT_NE(dynamic_cast<MarkedRunner*>(runner.get()), nullptr);
}

}  // namespace
