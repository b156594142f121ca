// One request of a 64-element add_bf16 subgraph through the subgraph runner on the CPU
// backend (lease, input transforms, kernel, output transform, completion) beside the
// backend's execute alone on the same runner's buffers: the difference is what the
// runner adds per request. Also 4 threads of their own requests over num_runners 4.

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "add_bf16_model.h"
#include "runner/session_slot_router.h"
#include "runner/subgraph_runner.h"
#include "zav/loader.h"

namespace {

using namespace nimort;

constexpr uint32_t kElements = 64;

struct Model {
  std::vector<uint8_t> bytes = testing::add_archive({testing::AddModel("add", kElements)});
  std::unique_ptr<zav::IZAVView> view = zav::load_from_memory(bytes.data(), bytes.size());
};

const Model& model() {
  static const Model m;
  return m;
}

NIMORuntimeConfig cpu_config(uint64_t session, uint32_t runners) {
  NIMORuntimeConfig config;
  config.backend = static_cast<uint32_t>(BackendKind::CPU);
  config.session_id = session;
  config.num_runners = runners;
  return config;
}

// Host tensors of one request.
struct Request {
  std::vector<float> a = std::vector<float>(kElements, 1.5f), b = std::vector<float>(kElements, 2.25f),
                     out = std::vector<float>(kElements);
  Tensor ta{a.data(), {kElements}, "float32"}, tb{b.data(), {kElements}, "float32"},
      to{out.data(), {kElements}, "float32"};
  void bind(SubGraphRunner& runner) {
    runner.bind_input(0, ta);
    runner.bind_input(1, tb);
    runner.bind_output(0, to);
  }
};

void BM_SubGraphRunnerRun(benchmark::State& state) {
  SubGraphRunner runner(*model().view, "add", cpu_config(0x8E0000001ull, 1));
  runner.init();
  Request request;
  request.bind(runner);
  for (auto _ : state) runner.run();
  if (request.out[0] != 3.75f) state.SkipWithError("wrong sum");
}
BENCHMARK(BM_SubGraphRunnerRun);

void BM_CpuBackendExecuteAlone(benchmark::State& state) {
  SubGraphRunner runner(*model().view, "add", cpu_config(0x8E0000002ull, 1));
  runner.init();
  Backend& backend = *runner.slot0().backend;
  for (auto _ : state) backend.execute();
}
BENCHMARK(BM_CpuBackendExecuteAlone);

// Each thread is a request of its own on one runner of 4 slots.
void BM_SubGraphRunnerRunFourSlots(benchmark::State& state) {
  // Made by the first thread; the loop starts on a barrier of all threads.
  static std::unique_ptr<SubGraphRunner> runner;
  if (state.thread_index() == 0) {
    runner = std::make_unique<SubGraphRunner>(*model().view, "add", cpu_config(0x8E0000003ull, 4));
    runner->init();
  }
  Request request;
  int key = 0;
  const RequestKey previous = exchange_current_request_key(&key);
  for (auto _ : state) {
    request.bind(*runner);
    runner->run();
  }
  exchange_current_request_key(previous);
  if (request.out[0] != 3.75f) state.SkipWithError("wrong sum");
}
BENCHMARK(BM_SubGraphRunnerRunFourSlots)->Threads(4)->UseRealTime();

}  // namespace
