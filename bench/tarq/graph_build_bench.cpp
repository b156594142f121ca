// Building graphs through add_op must stay close to linear in the op count.
#include <benchmark/benchmark.h>

#include <mutex>

#include "tarq/attrs/attr_def.h"
#include "tarq/graph/graph.h"
#include "tarq/op/op_def_factory.h"
#include "tarq/op/shape_inference.h"

namespace {

// Every benchmark that needs these types calls this first, and the library may enter a benchmark
// function several times while it settles the iteration count; the once flag keeps each type
// registered a single time.
void register_bench_types() {
  static std::once_flag once;
  std::call_once(once, [] {
    using namespace tarq;
    OpDef src("bench_src");
    // Both attributes are required, so each bench_src op must be given the set that src_attrs
    // builds.
    src.add_attr(AttrDefBuilder<std::vector<int>>::build("shape", AttrDef::REQUIRED, 0, ""))
        .add_attr(AttrDefBuilder<std::string>::build("data_type", AttrDef::REQUIRED, ""))
        .set_shape_infer(&shape_infer_data);
    op_def_factory()->register_h(src);
    OpDef unary("bench_unary");
    // The callers pass empty attributes, which is allowed because alpha is optional with a default
    // of 0.5. The shape inference does nothing, so the chain and fan-out times show the cost of
    // add_op itself.
    unary.add_input_arg(OpArgDef{"input", OpArgDef::REQUIRED, DataType::FLOAT, ""})
        .add_attr(AttrDefBuilder<float>::build("alpha", AttrDef::OPTIONAL, "", 0.5f))
        .set_shape_infer([](Op*) {});
    op_def_factory()->register_h(unary);
  });
}

// Returns a new set on each call because add_op takes ownership of the one it is given.
std::unique_ptr<tarq::Attrs> src_attrs() {
  auto attrs = tarq::Attrs::create();
  attrs->set_attr("shape", std::vector<int>{1, 64});
  attrs->set_attr("data_type", std::string("FLOAT32"));
  return attrs;
}

// A chain: every op takes the previous one.
void BM_BuildChain(benchmark::State& state) {
  register_bench_types();
  // n counts the source too: 1000 means op0 and 999 unary ops.
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    // The graph lives inside the loop, so its destruction is timed along with the building.
    auto g = tarq::Graph::create("chain");
    tarq::Op* prev = g->add_op("op0", "bench_src", src_attrs(), {});
    for (int i = 1; i < n; ++i) {
      prev = g->add_op("op" + std::to_string(i), "bench_unary", tarq::Attrs::create(), {{"input", {prev}}});
    }
    benchmark::DoNotOptimize(g->get_op_num());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
// From 1000 to 50000 ops the work grows 50 times; if building is linear, the time does too and
// items per second stay level.
BENCHMARK(BM_BuildChain)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

// A wide fan-out: every op takes the same source, which builds one long out-edge list.
void BM_BuildFanOut(benchmark::State& state) {
  register_bench_types();
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto g = tarq::Graph::create("fan");
    tarq::Op* src = g->add_op("src", "bench_src", src_attrs(), {});
    for (int i = 1; i < n; ++i) {
      // The source's out-edges grow to n - 1, so any scan of that list on insertion would make the
      // total quadratic.
      g->add_op("op" + std::to_string(i), "bench_unary", tarq::Attrs::create(), {{"input", {src}}});
    }
    benchmark::DoNotOptimize(g->get_op_num());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_BuildFanOut)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

// Ops of a type nobody registered: the fallback definition is looked up for each op.
void BM_BuildUnregistered(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto g = tarq::Graph::create("unregistered");
    // These ops have no inputs, which leaves the type lookup and the insertion as the work per op.
    for (int i = 0; i < n; ++i) g->add_op("op" + std::to_string(i), "bench_unregistered_type", src_attrs(), {});
    benchmark::DoNotOptimize(g->get_op_num());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_BuildUnregistered)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

// The chain is built once before the loop, so only the sort is timed. Each op depends on the one
// before, which leaves a single valid order and a dependency depth of n.
void BM_TopologicalSort(benchmark::State& state) {
  register_bench_types();
  const int n = static_cast<int>(state.range(0));
  auto g = tarq::Graph::create("chain");
  tarq::Op* prev = g->add_op("op0", "bench_src", src_attrs(), {});
  for (int i = 1; i < n; ++i) {
    prev = g->add_op("op" + std::to_string(i), "bench_unary", tarq::Attrs::create(), {{"input", {prev}}});
  }
  for (auto _ : state) benchmark::DoNotOptimize(g->topological_sort());
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_TopologicalSort)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace
