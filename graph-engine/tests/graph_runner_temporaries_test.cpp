// Asynchronous jobs over buffer lists that the caller passes as temporaries: the job runs
// after the lists are gone, so it must work on copies of its own.

#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <memory>
#include <vector>

#include "brelan_test/hang_guard.h"
#include "graph-engine/engine.hpp"
#include "graph-engine/graph_runner.hpp"
#include "graph_runner_fixtures.hpp"
#include "test_util.hpp"

namespace {

using graph_engine_test::bytes_of;
using graph_engine_test::GraphRunnerTest;
using graph_engine_test::make_chain;
using graph_engine_test::put_bytes;
using Bytes = std::vector<std::int8_t>;
using Owned = std::vector<std::unique_ptr<wesk::TensorBuffer>>;

// Keeps every engine worker busy until release(), so that a job submitted meanwhile runs
// only after its submitter has returned.
class BusyEngine {
 public:
  BusyEngine() {
    Engine* engine = Engine::instance();
    const std::shared_future<void> gate = gate_.get_future().share();
    for (size_t i = 0; i < engine->worker_count(); ++i) ids_.push_back(engine->submit([gate] { gate.wait(); }));
  }
  ~BusyEngine() { release(); }
  void release() {
    if (released_) return;
    released_ = true;
    gate_.set_value();
    for (std::uint32_t id : ids_) Engine::instance()->wait(id, brelan_test::kHangGuardMs);
  }

 private:
  std::promise<void> gate_;
  std::vector<std::uint32_t> ids_;
  bool released_ = false;
};

// The lists live in this frame only; it is gone before the job starts.
template <typename Runner>
[[gnu::noinline]] std::uint32_t submit_temporaries(Runner& runner, const Owned& in, const Owned& out) {
  return runner.execute_async(brelan::ai::vector_unique_ptr_get(in), brelan::ai::vector_unique_ptr_get(out)).first;
}

// Overwrites the stack where the submitter's frame was.
[[gnu::noinline]] void overwrite_stack() {
  volatile char bytes[16384];
  for (size_t i = 0; i < sizeof(bytes); ++i) bytes[i] = 0;
}

TEST_F(GraphRunnerTest, AnAsynchronousJobCopiesTheListsItIsGiven) {
  auto g = make_chain({"test"});
  auto attrs = attrs_with(std::nullopt);
  attrs->set_attr("async_exec", true);
  GraphRunner runner(g->builder.root(), attrs.get(), false);
  ASSERT_TRUE(runner.async_exec());
  const Owned in = runner.create_inputs();
  const Owned out = runner.create_outputs();
  for (int round = 0; round < 50; ++round) {
    const std::int8_t first = static_cast<std::int8_t>(round);
    put_bytes(in[0].get(), {first, 1, 2, 3});
    put_bytes(out[0].get(), {0, 0, 0, 0});
    std::uint32_t id = 0;
    if (round % 2 == 0) {
      BusyEngine busy;
      id = submit_temporaries(runner, in, out);
      overwrite_stack();
      busy.release();
    } else {
      // Free workers: the job may start before or after the submitter returns.
      id = submit_temporaries(runner, in, out);
    }
    ASSERT_EQ(runner.wait(id, brelan_test::kHangGuardMs), 0) << round;
    ASSERT_EQ(bytes_of(out[0].get()), (Bytes{static_cast<std::int8_t>(first + 1), 2, 3, 4})) << round;
  }
}

TEST_F(GraphRunnerTest, AKernelRunnersOwnAsynchronousJobCopiesItsListsToo) {
  auto g = make_chain({"test"});
  GraphRunner runner(g->builder.root(), nullptr, false);
  ASSERT_EQ(runner.kernel_runners().size(), 1u);
  KernelRunner& kernel = *runner.kernel_runners()[0];
  const Owned in = kernel.create_inputs();
  const Owned out = kernel.create_outputs();
  for (int round = 0; round < 20; ++round) {
    put_bytes(in[0].get(), {static_cast<std::int8_t>(round), 5, 6, 7});
    put_bytes(out[0].get(), {0, 0, 0, 0});
    BusyEngine busy;
    const std::uint32_t id = submit_temporaries(kernel, in, out);
    overwrite_stack();
    busy.release();
    ASSERT_EQ(kernel.wait(id, brelan_test::kHangGuardMs), 0) << round;
    ASSERT_EQ(bytes_of(out[0].get()), (Bytes{static_cast<std::int8_t>(round + 1), 6, 7, 8})) << round;
  }
}

}  // namespace
