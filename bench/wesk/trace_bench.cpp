#include <benchmark/benchmark.h>

#include "wesk/trace/profiling_api.h"
#include "wesk/trace/trace.h"

namespace {

namespace trace = brelan::ai::trace;
using KvuRunnerEvent = trace::tevent<trace::trace_payload<std::string, int, std::uint64_t, std::uint64_t>>;

const std::vector<std::string> kFields = {"subgraph", "batch", "workload", "depth"};

// Puts into one ring buffer from 1, 4 and 16 threads. The 1 MiB budget is passed after
// about 12,600 events, so the steady state includes the batched evictions.
void BM_RingBufferPut(benchmark::State& state) {
  static trace::ringbuf* ring = nullptr;
  if (state.thread_index() == 0) ring = new trace::ringbuf(1);
  for (auto _ : state) ring->put(new KvuRunnerEvent("kvu-runner", 4, kFields, "subgraph_conv1", 1, 1000, 2));
  if (state.thread_index() == 0) {
    state.counters["held"] = static_cast<double>(ring->event_count());
    delete ring;
    ring = nullptr;
  }
}
BENCHMARK(BM_RingBufferPut)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

// An emit while tracing is off (this program does not set BRN_TRACE_ENABLE): one flag test.
void BM_TraceWhileOff(benchmark::State& state) {
  for (auto _ : state) {
    trace::trace("kvu-runner", std::string("subgraph_conv1"), 1, std::uint64_t{1000}, std::uint64_t{2});
  }
}
BENCHMARK(BM_TraceWhileOff);

// The table's record_event from 1, 4 and 16 threads: one copy under the store's mutex.
void BM_ProfilingRecordEvent(benchmark::State& state) {
  const brelanai_profiling_api* api = brelanai_profiling_resolve_api(2);
  brelanai_profiling_event event{0, "KERNEL_RUN", 250, 1000, "us", 12, 34, "subgraph_conv1", nullptr, -1, -1};
  for (auto _ : state) api->record_event(&event);
}
BENCHMARK(BM_ProfilingRecordEvent)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

}  // namespace
