// One super subgraph runner request through the C functions (bind input, bind output,
// run; one 4 KiB port each way) on the emulated device, beside a bare execute and wait of
// the same runner's runlist: the difference is what the C layer and the runner add per
// request. The kernel has no host function, the device's call log and the runtime's
// logging are off. Also with one C trace callback registered.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "capi/handles.h"
#include "dorv/testing.h"
#include "nimort/nimort.h"
#include "super_archive_fixture.h"
#include "super_runner_peer.h"
#include "utils/logger.h"

namespace {

namespace t = nimort::testing;

constexpr uint64_t kPort = 4096;

t::SuperArchive port_archive() {
  t::SuperArchive a;
  a.ops = {{"pass", "bench.nop", true, {}, {{t::kTagInput, 0, 0, kPort}, {t::kTagOutput, 1, 0, kPort}, {t::kTagConst, 2, 0, 16}}}};
  a.variants = {{"main", {0}, {{0, kPort}}, {{0, kPort}}, {}}};
  a.global_buffers = {t::global_buffer(t::kTagInput, kPort), t::global_buffer(t::kTagOutput, kPort),
                      t::const_buffer(16, {t::whole_range("wts", 16)})};
  a.data = {t::inline_data("wts", t::pattern_bytes(16, 3))};
  return a;
}

// A runner made and initialised through the C functions, with its tensors.
struct Setup {
  std::vector<uint8_t> bytes = t::build_super_archive(port_archive());
  std::vector<uint8_t> in = std::vector<uint8_t>(kPort, 1), out = std::vector<uint8_t>(kPort, 0);
  int64_t shape[1] = {static_cast<int64_t>(kPort)};
  nimort_runtime_config_handle config = nullptr;
  nimort_super_subgraph_runner_handle runner = nullptr;
  nimort_tensor_handle tin = nullptr, tout = nullptr;
  bool ok = true;

  Setup() {
    dorv::testing::set_call_log(false);
    nimort::get_loggers().main->set_level(spdlog::level::off);
    ok = nimort_runtime_config_create(&config) == 0 &&
         nimort_super_subgraph_runner_create_from_buffer(bytes.data(), bytes.size(), config, &runner) == 0 &&
         nimort_super_subgraph_runner_init(runner) == 0 &&
         nimort_tensor_create(in.data(), shape, 1, "uint8", &tin) == 0 &&
         nimort_tensor_create(out.data(), shape, 1, "uint8", &tout) == 0 && request() == 0;
  }
  ~Setup() {
    nimort_tensor_destroy(tin);
    nimort_tensor_destroy(tout);
    nimort_super_subgraph_runner_destroy(runner);
    nimort_runtime_config_destroy(config);
  }
  int32_t request() {
    if (nimort_super_subgraph_runner_bind_input(runner, 0, tin) != 0) return -1;
    if (nimort_super_subgraph_runner_bind_output(runner, 0, tout) != 0) return -1;
    return nimort_super_subgraph_runner_run(runner);
  }
};

std::vector<dorv::runlist>* runlists_of(Setup& setup) {
  t::SuperSubgraphRunnerPeer peer(*setup.runner->runner);
  auto found = peer.rtobjs().find("main");
  if (found == peer.rtobjs().end() || found->second.runtime.runlists.empty()) return nullptr;
  return &found->second.runtime.runlists;
}

void execute_and_wait(std::vector<dorv::runlist>& runlists) {
  for (dorv::runlist& list : runlists) {
    list.execute();
    list.wait(std::chrono::milliseconds(0));
  }
}

// Microseconds per bare execute and wait of the runner's runlists.
double bare_us(Setup& setup) {
  std::vector<dorv::runlist>* runlists = runlists_of(setup);
  if (runlists == nullptr) return 0.0;
  constexpr int kRounds = 20000;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) execute_and_wait(*runlists);
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / kRounds;
}

void on_event(const nimort_bo_trace_event* event) { benchmark::DoNotOptimize(event->size); }

void run_requests(benchmark::State& state, bool with_callback) {
  Setup setup;
  if (!setup.ok) {
    state.SkipWithError(nimort_last_error());
    return;
  }
  if (with_callback && nimort_add_bo_trace_callback(&on_event) != 0) {
    state.SkipWithError(nimort_last_error());
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (setup.request() != 0) {
      state.SkipWithError(nimort_last_error());
      break;
    }
  }
  const double request_us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() /
                            static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  if (with_callback) nimort_remove_bo_trace_callback(&on_event);
  // The bare execute and wait of the same runlists, timed here so the overhead is printed.
  const double bare = bare_us(setup);
  state.counters["request_us"] = request_us;
  state.counters["bare_us"] = bare;
  state.counters["overhead_us"] = request_us - bare;
}

void BM_CapiSuperRunnerRequest(benchmark::State& state) { run_requests(state, false); }
BENCHMARK(BM_CapiSuperRunnerRequest)->Unit(benchmark::kMicrosecond);

void BM_CapiSuperRunnerRequestWithTraceCallback(benchmark::State& state) { run_requests(state, true); }
BENCHMARK(BM_CapiSuperRunnerRequestWithTraceCallback)->Unit(benchmark::kMicrosecond);

// The peer: execute and wait of the runner's runlists alone.
void BM_BareRunlistExecuteWait(benchmark::State& state) {
  Setup setup;
  if (!setup.ok) {
    state.SkipWithError(nimort_last_error());
    return;
  }
  std::vector<dorv::runlist>* runlists = runlists_of(setup);
  if (runlists == nullptr) {
    state.SkipWithError("the variant has no runlist");
    return;
  }
  for (auto _ : state) execute_and_wait(*runlists);
}
BENCHMARK(BM_BareRunlistExecuteWait)->Unit(benchmark::kMicrosecond);

}  // namespace
