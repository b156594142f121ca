// The "transposed-conv2d" kernel of the CPU runner (read + calculate as the run pass drives
// them) in run modes 0 to 3 beside a naive single-threaded scatter loop (each input pixel
// adds itself times the flipped weights to the outputs it reaches). FLOAT32, 1 x 32 x 32 x
// 64 to 32 channels, 4 x 4, stride 2, pad 1: a 64 x 64 output. GMAC/s count the MACs of
// the transposed convolution itself (32 * 32 * 64 * 32 * 16), not the inserted zeros the
// kernel multiplies too; no target. "max_abs_diff" compares the output with the loop's
// (the sums run in another order).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cpu_op_base.h"
#include "cpu_reg_func.h"
#include "cpu_runner.h"
#include "cpu_util.h"
#include "mac_rate.h"
#include "tarq/graph/graph.h"

using namespace wesk::cpu;

namespace {

constexpr int kH = 32, kW = 32, kC = 64, kO = 32, kK = 4, kS = 2, kPad = 1;
constexpr int kOH = (kH - 1) * kS + kK - 2 * kPad, kOW = (kW - 1) * kS + kK - 2 * kPad;

double macs() { return double(kH) * kW * kC * kO * kK * kK; }

const std::vector<float>& input_values() {
  static const std::vector<float> v = bench_mac::random_floats(size_t(kH) * kW * kC, 1);
  return v;
}
const std::vector<float>& weight_values() {
  static const std::vector<float> v = bench_mac::random_floats(size_t(kO) * kK * kK * kC, 2);
  return v;
}

// The scatter loop: y[i * s + p - pad, j * s + q - pad, o] += x[i, j, c] * w[o, K-1-p, K-1-q, c].
void naive_tconv(const float* x, const float* w, float* y) {
  std::fill(y, y + size_t(kOH) * kOW * kO, 0.0f);
  for (int i = 0; i < kH; ++i)
    for (int j = 0; j < kW; ++j)
      for (int p = 0; p < kK; ++p) {
        const int oy = i * kS + p - kPad;
        if (oy < 0 || oy >= kOH) continue;
        for (int q = 0; q < kK; ++q) {
          const int ox = j * kS + q - kPad;
          if (ox < 0 || ox >= kOW) continue;
          float* out = y + (std::int64_t(oy) * kOW + ox) * kO;
          const float* in = x + (std::int64_t(i) * kW + j) * kC;
          for (int o = 0; o < kO; ++o) {
            const float* wr = w + ((std::int64_t(o) * kK + (kK - 1 - p)) * kK + (kK - 1 - q)) * kC;
            float sum = out[o];
            for (int c = 0; c < kC; ++c) sum = sum + in[c] * wr[c];
            out[o] = sum;
          }
        }
      }
}

using bench_mac::add_data;

void BM_Ours(benchmark::State& state, int run_mode) {
  auto graph = tarq::Graph::create("tconv2d_bench");
  tarq::Op* x = add_data(graph.get(), "x", {1, kH, kW, kC});
  tarq::Op* w = add_data(graph.get(), "w", {kO, kK, kK, kC});
  auto attrs = tarq::Attrs::create();
  attrs->set_attr("kernel", std::vector<int>{kK, kK});
  attrs->set_attr("stride", std::vector<int>{kS, kS});
  attrs->set_attr("dilation", std::vector<int>{1, 1});
  attrs->set_attr("pad", std::vector<int>{kPad, kPad, kPad, kPad});
  attrs->set_attr("pad_mode", std::string("FLOOR"));
  tarq::Op* conv = graph->add_op("tconv", "transposed-conv2d", std::move(attrs), {{"input", {x}}, {"weights", {w}}},
                                 tarq::DataType(std::string("FLOAT32")));
  CPUTensorBufferPool& pool = CPUTensorBufferPool::instance();
  std::memcpy(pool.get_or_create(x)->data_ptr(), input_values().data(), input_values().size() * sizeof(float));
  std::memcpy(pool.get_or_create(w)->data_ptr(), weight_values().data(), weight_values().size() * sizeof(float));
  CPUOPBase* kernel = CPUOPRegistry::instance().get_op_func("transposed-conv2d")(
      graph->get_leaf_subgraph(conv), conv, input_buffers_of(conv), pool.get_or_create(conv));
  bench_mac::time_runs(state, kernel, run_mode, macs());
  std::vector<float> expected(size_t(kOH) * kOW * kO);
  naive_tconv(input_values().data(), weight_values().data(), expected.data());
  const float* out = pool.get_or_create(conv)->data_as<float>();
  state.counters["max_abs_diff"] = bench_mac::max_abs_diff(out, expected);
  OpInstanceCache::instance().forget(conv);
  for (tarq::Op* op : {x, w, conv}) pool.forget(op);
}

void BM_Naive(benchmark::State& state) {
  std::vector<float> out(size_t(kOH) * kOW * kO);
  bench_mac::time_naive(state, macs(), [&] {
    naive_tconv(input_values().data(), weight_values().data(), out.data());
    benchmark::DoNotOptimize(out.data());
  });
}

}  // namespace

int main(int argc, char** argv) {
  for (int mode : {0, 1, 2, 3})
    benchmark::RegisterBenchmark(("Ours/1x32x32x64 to 32 4x4 s2/run mode " + std::to_string(mode)).c_str(), BM_Ours,
                                 mode)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Naive/1x32x32x64 to 32 4x4 s2", BM_Naive)->UseRealTime()->Unit(benchmark::kMillisecond);
  return bench_mac::run_and_print(argc, argv, {"mode 0", "mode 1", "mode 2", "mode 3"});
}
