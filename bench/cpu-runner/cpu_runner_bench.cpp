/*
 * Times the building blocks under the CPU runner's kernels one at a time: padding, window columns
 * with their matrix product, a single multiply-accumulate window, copying external bytes into a
 * tensor buffer, rounding with clamping, and starting tasks. Inputs are prepared before the timed
 * loop from a fixed seed or byte pattern, so runs are repeatable. The data benchmarks report bytes
 * or items per second, the two task benchmarks time alone.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <future>
#include <random>
#include <vector>

#include "alg/conv_2_gemm.h"
#include "cpu_split.h"
#include "cpu_tensor_buffer.h"
#include "cpu_util.h"
#include "tarq/graph/graph.h"

using namespace wesk::cpu;

namespace {

std::vector<float> random_values(size_t n) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> dist(-1, 1);
  std::vector<float> v(n);
  for (auto& x : v) x = dist(rng);
  return v;
}

// 1 x 56 x 56 x 64 padded by one pixel on each side.
void BM_PadInput(benchmark::State& state) {
  const FMap_t src(1, 56, 56, 1, 64), dst(1, 58, 58, 1, 64);
  const FMapPadder padder(src, dst, Pad_t(Pad_t::PAD_MODE_SAME, 1, 1, 1, 1), Stride_t{});
  const auto in = random_values(src.num());
  std::vector<float> out(dst.num());
  for (auto _ : state) {
    padder.run(in.data(), out.data(), 0.0f);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * dst.num() * 4);
}
BENCHMARK(BM_PadInput);

// Columns of a 3 x 3 window over 1 x 30 x 30 x 32, then the product with 32 filters.
void BM_Im2ColGemm(benchmark::State& state) {
  // An unpadded 3 x 3 window fits 30 - 3 + 1 = 28 times along each side. Every position becomes a
  // column of 3 * 3 * 32 = 288 values, the length of one filter, so gemm can multiply 784 columns
  // by 32 filters.
  const FMap_t src(1, 30, 30, 1, 32), w(32, 3, 3, 1, 32), dst(1, 28, 28, 1, 3 * 3 * 32);
  Kernel_t kernel;
  kernel.h = 3;
  kernel.w = 3;
  const Im2Col im2col(src, dst, w, kernel, Stride_t{});
  const auto in = random_values(src.num());
  const auto weights = random_values(w.num());
  std::vector<float> columns(dst.num()), out(28 * 28 * 32);
  for (auto _ : state) {
    im2col.run(in.data(), columns.data());
    gemm<float, float>(columns.data(), weights.data(), out.data(), 28 * 28, 32, dst.c);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * 28 * 28 * 32 * dst.c);
}
BENCHMARK(BM_Im2ColGemm);

void BM_BfpMac(benchmark::State& state) {
  const FMap_t fmap(1, 3, 3, 1, 64);
  Kernel_t kernel;
  kernel.h = 3;
  kernel.w = 3;
  const auto a = random_values(fmap.num());
  // The generator restarts from the same seed on each call, so w equals a and the result is a sum
  // of squares.
  const auto w = random_values(fmap.num());
  float out = 0;
  for (auto _ : state) {
    bfp_mac(a.data(), w.data(), &out, fmap, fmap, kernel);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * fmap.num());
}
BENCHMARK(BM_BfpMac);

void BM_CopyIn(benchmark::State& state, const char* type, size_t element_bytes_x2) {
  auto g = tarq::Graph::create("bench");
  auto attrs = tarq::Attrs::create();
  attrs->set_attr("shape", std::vector<int>{1, 256, 256, 16});
  attrs->set_attr("data_type", std::string(type));
  tarq::Op* op = g->add_op("x", "bench_node", std::move(attrs), {});
  CPUTensorBuffer tb(op, op->get_output_tensor());
  // The size per element is passed doubled so that a half-byte type stays an integer: 1048576
  // elements take 1048576 bytes for INT8, 524288 for XINT4 and 2097152 for BFLOAT16, each plus one
  // byte that would cover an odd half.
  std::vector<std::uint8_t> external(tb.data_num() * element_bytes_x2 / 2 + 1, 0x5A);
  for (auto _ : state) {
    tb.copy_in(external.data(), external.size());
    benchmark::DoNotOptimize(tb.data_ptr());
  }
  state.SetItemsProcessed(state.iterations() * tb.data_num());
}
BENCHMARK_CAPTURE(BM_CopyIn, int8, "INT8", 2);
BENCHMARK_CAPTURE(BM_CopyIn, xint4, "XINT4", 1);
BENCHMARK_CAPTURE(BM_CopyIn, bfloat16, "BFLOAT16", 4);

void BM_RoundClamp(benchmark::State& state, const char* mode) {
  const auto values = random_values(4096);
  const std::string round_mode = mode;
  for (auto _ : state) {
    std::int32_t sum = 0;
    // Scaling by 300 spreads the values over about -300 to 300, so both the clamped and the
    // unclamped results occur. The sum cannot overflow: 4096 * 128 is 524288.
    for (float v : values) sum += round_clamp(round_mode, v * 300.0, -128, 127);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * values.size());
}
BENCHMARK_CAPTURE(BM_RoundClamp, std, "STD_ROUND");
BENCHMARK_CAPTURE(BM_RoundClamp, kvu, "KVU_ROUND");
BENCHMARK_CAPTURE(BM_RoundClamp, py3, "PY3_ROUND");

// A split of four empty tasks on the runner's pool (the caller waits for all four), beside
// the same four tasks each started with std::async, as every split started them before.
void BM_SplitEmptyTasks(benchmark::State& state) {
  const TaskBody empty = [](std::int64_t, std::int64_t) {};
  for (auto _ : state) run_tasks(4, 4, empty);
}
BENCHMARK(BM_SplitEmptyTasks)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_AsyncEmptyTasks(benchmark::State& state) {
  for (auto _ : state) {
    std::future<void> tasks[4];
    // The async policy rules out deferred tasks, which would run inside get() on this thread.
    // Keeping the futures matters too: the destructor of a discarded one waits for its task, so
    // the four would run one after another.
    for (std::future<void>& task : tasks) task = std::async(std::launch::async, [] {});
    for (std::future<void>& task : tasks) task.get();
  }
}
BENCHMARK(BM_AsyncEmptyTasks)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
