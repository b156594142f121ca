// A host that builds a runner per request: an inline GraphRunner over one NPU subgraph,
// with an automatic context index, built and destroyed. What one build and destroy costs
// once the process has built N runners before, and what the device-context registry and
// the process hold then: both flat in N where the registry keeps only what live runners use.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dorv/formats.h"
#include "dorv/testing.h"
#include "graph-engine/dorv_context.hpp"
#include "graph-engine/graph_runner.hpp"
#include "graph_engine_test/subgraph_builder.hpp"
#include "platform/os/process_memory.h"

namespace {

// A root with one NPU child: an 8-bit [1, 4, 4, 4] input at REG_2 copied to an output at
// REG_3, its kupabin on the subgraph.
struct NpuGraph {
  NpuGraph() {
    using graph_engine_test::Placement;
    tarq::Op* in = builder.input("in", {1, 4, 4, 4});
    builder.place(in, Placement().reg(2).ddr(0));
    tarq::Op* out = builder.node("out", {in}, {1, 4, 4, 4});
    builder.place(out, Placement().reg(3).ddr(0));
    tarq::Subgraph* npu = builder.child({out}, "kvu");
    npu->set_attr("device", std::string("KVU"));
    npu->set_attr("kvu_fingerprint", std::uint64_t{17});
    const std::map<std::string, std::int32_t> register_sizes{
        {"REG_0", 64}, {"REG_1", 8192}, {"REG_2", 8192}, {"REG_3", 8192}};
    npu->set_attr("reg_id_to_size", register_sizes);
    npu->set_attr("mc_code", std::vector<char>(64, 1));
    dorv::format::kupabin_desc desc;
    desc.kernels.push_back({"KVU_1x4_kernel", 8});
    desc.fingerprints = {17};
    npu->set_attr("kupabin", dorv::format::write_kupabin(desc));
  }
  graph_engine_test::SubgraphBuilder builder;
};

NpuGraph& graph() {
  static NpuGraph* g = [] {
    // A host serving requests never reads the device's call log.
    dorv::testing::set_call_log(false);
    return new NpuGraph;
  }();
  return *g;
}

std::int64_t g_builds = 0;

void build_and_destroy() {
  GraphRunner runner(graph().builder.root(), nullptr, false);
  benchmark::DoNotOptimize(runner.ctx_idx());
  ++g_builds;
}

// Entries the registry holds: indices with users, made kernels' names, kernel entries.
double registry_entries() {
  const DorvContext::Snapshot s = DorvContext::GetInstance().snapshot();
  return static_cast<double>(s.users.size() + s.kernel_names.size() + s.kernels.size() + s.kupabin_indices.size() +
                             s.hw_context_indices.size() + s.qos.size());
}

double resident_mib() {
  const auto memory = platform::os::process_memory();
  return memory ? static_cast<double>(memory->working_set) / (1024.0 * 1024.0) : 0.0;
}

// Arg: the builds the process makes (untimed) before the timed ones.
void BM_BuildAndDestroyAfterBuilds(benchmark::State& state) {
  while (g_builds < state.range(0)) build_and_destroy();
  const double before = static_cast<double>(g_builds);
  for (auto _ : state) build_and_destroy();
  state.counters["builds_before"] = before;
  state.counters["registry_entries"] = registry_entries();
  state.counters["rss_mib"] = resident_mib();
}
BENCHMARK(BM_BuildAndDestroyAfterBuilds)
    ->Arg(0)
    ->Arg(5000)
    ->Arg(30000)
    ->Arg(120000)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();
