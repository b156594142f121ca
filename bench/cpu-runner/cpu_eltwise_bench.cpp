// The eltwise and softmax kernels of the CPU runner on a 1 x 56 x 56 x 64 map, split over
// tasks (run mode 3) and on one thread (run mode 0), beside a plain loop of the same math;
// and the per-call cost of the split on 16 elements.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cpu_op_base.h"
#include "cpu_reg_func.h"
#include "cpu_runner.h"
#include "cpu_util.h"
#include "tarq/attrs/attrs.h"
#include "tarq/graph/graph.h"

using namespace wesk::cpu;

namespace {

std::unique_ptr<tarq::Attrs> attrs_of(const std::vector<int>& shape) {
  auto attrs = tarq::Attrs::create();
  attrs->set_attr("shape", shape);
  attrs->set_attr("data_type", std::string("FLOAT32"));
  return attrs;
}

void fill(const tarq::Op* op, std::mt19937& rng) {
  CPUTensorBuffer* tb = CPUTensorBufferPool::instance().get_or_create(op);
  std::uniform_real_distribution<float> dist(-4, 4);
  float* data = tb->data_as<float>();
  for (std::uint64_t i = 0; i < tb->data_num(); ++i) data[i] = dist(rng);
}

// The output buffer comes from the pool under the same op that Fixture::out() asks for, so the
// pointer run_kernel hands to DoNotOptimize is the kernel's own output.
CPUOPBase* kernel_of(const tarq::Op* op) {
  const tarq::Subgraph* sg = op->get_graph()->get_leaf_subgraph(op);
  return CPUOPRegistry::instance().get_op_func(op->get_type())(sg, op, input_buffers_of(op),
                                                               CPUTensorBufferPool::instance().get_or_create(op));
}

// A graph of two inputs and one op over them, the kernel and its buffers.
struct Fixture {
  std::unique_ptr<tarq::Graph> graph = tarq::Graph::create("bench");
  tarq::Op* a = nullptr;
  tarq::Op* b = nullptr;
  tarq::Op* op = nullptr;

  // Both inputs are created and filled whatever the type; a softmax takes a alone and b stays
  // unconnected.
  Fixture(const std::string& type, const std::vector<int>& shape) {
    a = graph->add_op("a", "data", attrs_of(shape), {});
    b = graph->add_op("b", "data", attrs_of(shape), {});
    auto attrs = attrs_of(shape);
    if (type == "eltwise") {
      attrs->set_attr("type", std::string("ADD"));
      op = graph->add_op("y", type, std::move(attrs), {{"input", {a, b}}});
    } else {
      attrs->set_attr("axis", -1);
      op = graph->add_op("y", type, std::move(attrs), {{"input", {a}}});
    }
    // One generator with a fixed seed fills a and then b, so fixtures of the same shape hold the
    // same values and the kernel and the plain loop work on equal data.
    std::mt19937 rng(5);
    fill(a, rng);
    fill(b, rng);
  }
  const float* in(const tarq::Op* x) const { return CPUTensorBufferPool::instance().get_or_create(x)->data_as<float>(); }
  float* out() const { return CPUTensorBufferPool::instance().get_or_create(op)->data_as<float>(); }
};

const std::vector<int> kMap = {1, 56, 56, 64};

void run_kernel(benchmark::State& state, const std::string& type, const std::vector<int>& shape) {
  Fixture f(type, shape);
  CPUOPBase* kernel = kernel_of(f.op);
  // The run mode is a setting shared through a singleton, so it goes back to 3 after the loop;
  // otherwise a mode 0 run would carry over to what follows.
  CpuRunnerSettings::instance().set_run_mode(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    kernel->read();
    kernel->calculate();
    benchmark::DoNotOptimize(f.out());
  }
  CpuRunnerSettings::instance().set_run_mode(3);
  std::int64_t count = 1;
  for (int d : shape) count *= d;
  state.SetItemsProcessed(state.iterations() * count);
}

void BM_EltwiseAdd(benchmark::State& state) { run_kernel(state, "eltwise", kMap); }
// Rates go by wall time: by default the library uses the CPU time of the calling thread, which
// leaves out work done on other threads.
BENCHMARK(BM_EltwiseAdd)->Arg(3)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_EltwiseAddPlainLoop(benchmark::State& state) {
  Fixture f("eltwise", kMap);
  const float* a = f.in(f.a);
  const float* b = f.in(f.b);
  float* y = f.out();
  // The size is written out, not taken from kMap, so a change of kMap has to be repeated here and
  // in the softmax loop.
  const std::int64_t n = 56 * 56 * 64;
  for (auto _ : state) {
    // The sum starts from zero, which matters for signed zeros: -0.0 + -0.0 is -0.0, but 0.0f +
    // -0.0 + -0.0 is +0.0.
    for (std::int64_t i = 0; i < n; ++i) y[i] = 0.0f + a[i] + b[i];
    benchmark::DoNotOptimize(y);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_EltwiseAddPlainLoop)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Softmax(benchmark::State& state) { run_kernel(state, "softmax", kMap); }
BENCHMARK(BM_Softmax)->Arg(3)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SoftmaxPlainLoop(benchmark::State& state) {
  Fixture f("softmax", kMap);
  const float* x = f.in(f.a);
  float* y = f.out();
  for (auto _ : state) {
    for (int r = 0; r < 56 * 56; ++r) {
      const float* in = x + r * 64;
      float* out = y + r * 64;
      float m = in[0];
      // With the row's maximum subtracted, the largest exponent is 0, so exp cannot overflow and
      // the sum is at least 1. A row {1, 3} gives exp(-2) = 0.135 and exp(0) = 1, then 0.119 and
      // 0.881 after division by 1.135.
      for (int k = 1; k < 64; ++k) m = m < in[k] ? in[k] : m;
      float sum = 0.0f;
      for (int k = 0; k < 64; ++k) sum += out[k] = std::exp(in[k] - m);
      for (int k = 0; k < 64; ++k) out[k] = out[k] / sum;
    }
    benchmark::DoNotOptimize(y);
  }
  state.SetItemsProcessed(state.iterations() * 56 * 56 * 64);
}
BENCHMARK(BM_SoftmaxPlainLoop)->Unit(benchmark::kMicrosecond)->UseRealTime();

// 16 elements: what one call of the split costs.
void BM_EltwiseAddTiny(benchmark::State& state) { run_kernel(state, "eltwise", {16}); }
BENCHMARK(BM_EltwiseAddTiny)->Arg(3)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
