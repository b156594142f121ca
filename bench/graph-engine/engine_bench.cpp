#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "graph-engine/engine.hpp"
#include "graph-engine/graph_runner.hpp"
#include "graph-engine/host_buffer.hpp"
#include "graph-engine/kernel_runner.hpp"
#include "graph_engine_test/subgraph_builder.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// One engine per worker count, kept for the whole program.
Engine* engine_with(int workers) {
  static std::mutex mutex;
  static std::map<int, std::unique_ptr<Engine>> engines;
  std::lock_guard<std::mutex> lock(mutex);
  std::unique_ptr<Engine>& engine = engines[workers];
  if (!engine) engine = std::make_unique<Engine>(workers);
  return engine.get();
}

// A kernel runner whose run does nothing: what is measured is the hand-over alone.
class NoopKernelRunner : public KernelRunner {
 public:
  using KernelRunner::KernelRunner;
  std::vector<wesk::TensorBuffer*> get_inputs() override { return {}; }
  std::vector<wesk::TensorBuffer*> get_outputs() override { return {}; }
  int set_run_attrs(std::unique_ptr<tarq::Attrs>&) override { return 0; }
  void run(const Buffers&, const Buffers&) override {}
};

// The median of the round trips this thread measured, in microseconds, averaged over
// the submitting threads.
void report_median(benchmark::State& state, std::vector<double>& round_trips_us) {
  if (round_trips_us.empty()) return;
  auto middle = round_trips_us.begin() + static_cast<std::ptrdiff_t>(round_trips_us.size() / 2);
  std::nth_element(round_trips_us.begin(), middle, round_trips_us.end());
  state.counters["median_us"] = benchmark::Counter(*middle, benchmark::Counter::kAvgThreads);
}

template <typename RoundTrip>
void measure(benchmark::State& state, RoundTrip round_trip) {
  std::vector<double> round_trips_us;
  round_trips_us.reserve(1 << 16);
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    round_trip();
    round_trips_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  report_median(state, round_trips_us);
}

// Engine::submit of an empty job, then Engine::wait on its id.
void BM_EngineSubmitWait(benchmark::State& state) {
  Engine* engine = engine_with(static_cast<int>(state.range(0)));
  measure(state, [engine] { engine->wait(engine->submit([] {}), 0); });
}

// KernelRunner::execute_async, then KernelRunner::wait; each submitting thread has a
// runner of its own (one job per runner in flight).
void BM_KernelRunnerExecuteWait(benchmark::State& state) {
  Engine* engine = engine_with(static_cast<int>(state.range(0)));
  graph_engine_test::SubgraphBuilder builder;
  tarq::Op* in = builder.input("in", {1, 64});
  tarq::Op* out = builder.node("out", {in}, {1, 64});
  builder.place(in);
  builder.place(out);
  NoopKernelRunner runner(engine, builder.child({out}, "noop"));
  const std::vector<wesk::TensorBuffer*> inputs;
  const std::vector<wesk::TensorBuffer*> outputs;
  measure(state, [&] { runner.wait(runner.execute_async(inputs, outputs).first, 0); });
}

// GraphRunner::execute_async, then wait, over a CPU pad child (a 1x2x2x1 input padded to
// 1x4x4x1): inline (argument 0) or asynchronous on the process's engine (1). Each
// submitting thread has a runner of its own; every job takes its runner's turn.
void BM_GraphRunnerExecuteWait(benchmark::State& state) {
  const auto g = graph_engine_test::make_pad_graph({1, 2, 2, 1}, {0, 0, 1, 1, 1, 1, 0, 0});
  auto attrs = tarq::Attrs::create();
  if (state.range(0) != 0) attrs->set_attr("async_exec", true);
  GraphRunner runner(g->builder.root(), attrs.get(), false);
  const auto inputs = make_host_buffers(runner.get_input_tensors());
  const auto outputs = make_host_buffers(runner.get_output_tensors());
  const std::vector<wesk::TensorBuffer*> in = brelan::ai::vector_unique_ptr_get(inputs);
  const std::vector<wesk::TensorBuffer*> out = brelan::ai::vector_unique_ptr_get(outputs);
  measure(state, [&] { runner.wait(runner.execute_async(in, out).first, 0); });
}

void worker_and_thread_counts(benchmark::internal::Benchmark* b) {
  for (int workers : {1, 4, 16}) b->Arg(workers);
  b->ArgName("workers")->Threads(1)->Threads(8)->UseRealTime();
}

BENCHMARK(BM_EngineSubmitWait)->Apply(worker_and_thread_counts);
BENCHMARK(BM_KernelRunnerExecuteWait)->Apply(worker_and_thread_counts);
BENCHMARK(BM_GraphRunnerExecuteWait)->Arg(0)->Arg(1)->ArgName("async")->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
