// The "qlinear-conv2d" kernel of the CPU runner (read + calculate as the run pass drives
// them; the accumulation always on 4 tasks) in run modes 0 and 3, beside a naive
// single-threaded loop of the same quantized convolution (zero points taken out per
// product, padding by bounds tests, requantized in double with ties to even). INT8 codes,
// 1 x 56 x 56 x 64 to 64 channels, 3 x 3, pad 1. Every benchmark reports GMAC/s
// (56 * 56 * 64 * 3 * 3 * 64 multiply-adds per run); the summary gives the ratios. Ours must
// be within one code of the naive loop ("off_by_more" counts the elements that are not).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "mac_rate.h"
#include "cpu_op_base.h"
#include "cpu_reg_func.h"
#include "cpu_runner.h"
#include "cpu_split.h"
#include "cpu_util.h"
#include "op/q_linear_conv2d.h"
#include "tarq/graph/graph.h"

using namespace wesk::cpu;

namespace {

constexpr int kH = 56, kW = 56, kC = 64, kOC = 64, kK = 3, kPad = 1;
constexpr float kXScale = 20, kWScale = 50, kYScale = 30;
constexpr int kXZero = 5, kWZero = 3, kYZero = -7;

double macs() { return double(kH) * kW * kOC * kK * kK * kC; }

std::vector<int> random_codes(size_t n, int lo, int hi, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> dist(lo, hi);
  std::vector<int> v(n);
  for (int& x : v) x = dist(rng);
  return v;
}

const std::vector<int>& input_codes() {
  static const std::vector<int> v = random_codes(size_t(kH) * kW * kC, -128, 127, 1);
  return v;
}
const std::vector<int>& weight_codes() {
  static const std::vector<int> v = random_codes(size_t(kOC) * kK * kK * kC, -12, 12, 2);
  return v;
}
const std::vector<int>& bias_codes() {
  static const std::vector<int> v = random_codes(kOC, -2000, 2000, 3);
  return v;
}

// The plain loop: per element the sum of (x - xz)(w - wz) over the window, the padding
// holding real zeros, then (sum + bias) * y_scale / (x_scale * w_scale) + yz rounded, ties
// to even, and clamped to INT8.
void naive_qconv(const int* x, const int* w, const int* bias, int* y) {
  const double f = double(kYScale) / (double(kXScale) * kWScale);
  for (int oy = 0; oy < kH; ++oy)
    for (int ox = 0; ox < kW; ++ox)
      for (int oc = 0; oc < kOC; ++oc) {
        std::int64_t sum = 0;
        for (int ky = 0; ky < kK; ++ky)
          for (int kx = 0; kx < kK; ++kx) {
            const int iy = oy + ky - kPad, ix = ox + kx - kPad;
            if (iy < 0 || iy >= kH || ix < 0 || ix >= kW) continue;
            const int* xi = x + (std::int64_t(iy) * kW + ix) * kC;
            const int* wk = w + ((std::int64_t(oc) * kK + ky) * kK + kx) * kC;
            for (int c = 0; c < kC; ++c) sum += std::int64_t(xi[c] - kXZero) * (wk[c] - kWZero);
          }
        const double q = std::nearbyint(double(sum + bias[oc]) * f + kYZero);
        y[(std::int64_t(oy) * kW + ox) * kOC + oc] = int(std::clamp(q, -128.0, 127.0));
      }
}

using bench_mac::results;

using bench_mac::add_data;

// ---------------------------------------------------------------------------------------
// Ours

void BM_Ours(benchmark::State& state, int run_mode) {
  auto graph = tarq::Graph::create("qlinear_conv2d_bench");
  tarq::Op* x = add_data(graph.get(), "x", {1, kH, kW, kC}, "INT8");
  tarq::Op* w = add_data(graph.get(), "w", {kOC, kK, kK, kC}, "INT8");
  tarq::Op* b = add_data(graph.get(), "b", {kOC}, "INT32");
  auto attrs = tarq::Attrs::create();
  attrs->set_attr("kernel", std::vector<int>{kK, kK});
  attrs->set_attr("stride", std::vector<int>{1, 1});
  attrs->set_attr("dilation", std::vector<int>{1, 1});
  attrs->set_attr("pad", std::vector<int>{kPad, kPad, kPad, kPad});
  attrs->set_attr("auto_pad", std::string("FLOOR"));
  attrs->set_attr("group", 1);
  attrs->set_attr("x_scale", std::vector<float>{kXScale});
  attrs->set_attr("x_zero_point", std::vector<int>{kXZero});
  attrs->set_attr("w_scale", std::vector<float>{kWScale});
  attrs->set_attr("w_zero_point", std::vector<int>{kWZero});
  attrs->set_attr("b_scale", std::vector<float>{1});
  attrs->set_attr("y_scale", std::vector<float>{kYScale});
  attrs->set_attr("y_zero_point", std::vector<int>{kYZero});
  attrs->set_attr("nonlinear", std::string("NONE"));
  tarq::Op* conv =
      graph->add_op("q", "qlinear-conv2d", std::move(attrs), {{"input", {x}}, {"weights", {w}}, {"bias", {b}}},
                    tarq::DataType(std::string("INT8")));
  CPUTensorBufferPool& pool = CPUTensorBufferPool::instance();
  std::memcpy(pool.get_or_create(x)->data_ptr(), input_codes().data(), input_codes().size() * sizeof(int));
  std::memcpy(pool.get_or_create(w)->data_ptr(), weight_codes().data(), weight_codes().size() * sizeof(int));
  std::memcpy(pool.get_or_create(b)->data_ptr(), bias_codes().data(), bias_codes().size() * sizeof(int));
  CPUOPBase* kernel = CPUOPRegistry::instance().get_op_func("qlinear-conv2d")(
      graph->get_leaf_subgraph(conv), conv, input_buffers_of(conv), pool.get_or_create(conv));
  bench_mac::time_runs(state, kernel, run_mode, macs());
  state.counters["tasks"] = get_thread_num();
  state.SetLabel(std::string("run mode ") + std::to_string(run_mode) + ", " + qlinear_conv2d_dot_path());
  std::vector<int> expected(size_t(kH) * kW * kOC);
  naive_qconv(input_codes().data(), weight_codes().data(), bias_codes().data(), expected.data());
  const int* out = pool.get_or_create(conv)->data_as<int>();
  std::int64_t off = 0;
  for (size_t i = 0; i < expected.size(); ++i) off += std::abs(out[i] - expected[i]) > 1;
  state.counters["off_by_more"] = static_cast<double>(off);
  OpInstanceCache::instance().forget(conv);
  for (tarq::Op* op : {x, w, b, conv}) pool.forget(op);
}

// ---------------------------------------------------------------------------------------
// The naive loop, one thread.

void BM_Naive(benchmark::State& state) {
  std::vector<int> out(size_t(kH) * kW * kOC);
  bench_mac::time_naive(state, macs(), [&] {
    naive_qconv(input_codes().data(), weight_codes().data(), bias_codes().data(), out.data());
    benchmark::DoNotOptimize(out.data());
  });
}

}  // namespace

int main(int argc, char** argv) {
  for (int mode : {0, 3})
    benchmark::RegisterBenchmark(("Ours/1x56x56x64 3x3 to 64/run mode " + std::to_string(mode)).c_str(), BM_Ours, mode)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Naive/1x56x56x64 3x3 to 64", BM_Naive)->UseRealTime()->Unit(benchmark::kMillisecond);
  return bench_mac::run_and_print(argc, argv);
}
