// The "conv3d" kernel of the CPU runner (read + calculate as the run pass drives them) in
// run modes 0 to 3 beside a naive single-threaded loop over the N, D, H, W, C tensors.
// FLOAT32, 1 x 8 x 28 x 28 x 32 to 32 channels, kernel 3, pad 1: an output of the input's
// size. GMAC/s count 8 * 28 * 28 * 32 * 32 * 27 MACs; no target. "max_abs_diff" compares the
// output with the loop's (run mode 3 carries the block floating-point rounding).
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

constexpr int kD = 8, kH = 28, kW = 28, kC = 32, kO = 32, kK = 3, kPad = 1;

double macs() { return double(kD) * kH * kW * kC * kO * kK * kK * kK; }

const std::vector<float>& input_values() {
  static const std::vector<float> v = bench_mac::random_floats(size_t(kD) * kH * kW * kC, 1);
  return v;
}
const std::vector<float>& weight_values() {
  static const std::vector<float> v = bench_mac::random_floats(size_t(kO) * kK * kK * kK * kC, 2);
  return v;
}

// y[d, h, w, o] = sum over kd, kh, kw, c of x[d + kd - pad, h + kh - pad, w + kw - pad, c] *
// w[o, kd, kh, kw, c], the taps outside the input skipped.
void naive_conv3d(const float* x, const float* w, float* y) {
  for (int d = 0; d < kD; ++d)
    for (int h = 0; h < kH; ++h)
      for (int ww = 0; ww < kW; ++ww)
        for (int o = 0; o < kO; ++o) {
          float sum = 0;
          for (int kh = 0; kh < kK; ++kh)
            for (int kw = 0; kw < kK; ++kw)
              for (int kd = 0; kd < kK; ++kd) {
                const int id = d + kd - kPad, ih = h + kh - kPad, iw = ww + kw - kPad;
                if (id < 0 || id >= kD || ih < 0 || ih >= kH || iw < 0 || iw >= kW) continue;
                const float* in = x + ((std::int64_t(id) * kH + ih) * kW + iw) * kC;
                const float* wr = w + (((std::int64_t(o) * kK + kd) * kK + kh) * kK + kw) * kC;
                for (int c = 0; c < kC; ++c) sum = sum + in[c] * wr[c];
              }
          y[((std::int64_t(d) * kH + h) * kW + ww) * kO + o] = sum;
        }
}

using bench_mac::add_data;

void BM_Ours(benchmark::State& state, int run_mode) {
  auto graph = tarq::Graph::create("conv3d_bench");
  tarq::Op* x = add_data(graph.get(), "x", {1, kD, kH, kW, kC});
  tarq::Op* w = add_data(graph.get(), "w", {kO, kK, kK, kK, kC});
  auto attrs = tarq::Attrs::create();
  attrs->set_attr("kernel", std::vector<int>{kK, kK, kK});
  attrs->set_attr("stride", std::vector<int>{1, 1, 1});
  attrs->set_attr("dilation", std::vector<int>{1, 1, 1});
  attrs->set_attr("pad", std::vector<int>{kPad, kPad, kPad, kPad, kPad, kPad});
  attrs->set_attr("pad_mode", std::string("FLOOR"));
  tarq::Op* conv = graph->add_op("conv", "conv3d", std::move(attrs), {{"input", {x}}, {"weights", {w}}},
                                 tarq::DataType(std::string("FLOAT32")));
  CPUTensorBufferPool& pool = CPUTensorBufferPool::instance();
  std::memcpy(pool.get_or_create(x)->data_ptr(), input_values().data(), input_values().size() * sizeof(float));
  std::memcpy(pool.get_or_create(w)->data_ptr(), weight_values().data(), weight_values().size() * sizeof(float));
  CPUOPBase* kernel = CPUOPRegistry::instance().get_op_func("conv3d")(graph->get_leaf_subgraph(conv), conv,
                                                                     input_buffers_of(conv), pool.get_or_create(conv));
  bench_mac::time_runs(state, kernel, run_mode, macs());
  std::vector<float> expected(size_t(kD) * kH * kW * kO);
  naive_conv3d(input_values().data(), weight_values().data(), expected.data());
  state.counters["max_abs_diff"] = bench_mac::max_abs_diff(pool.get_or_create(conv)->data_as<float>(), expected);
  OpInstanceCache::instance().forget(conv);
  for (tarq::Op* op : {x, w, conv}) pool.forget(op);
}

void BM_Naive(benchmark::State& state) {
  std::vector<float> out(size_t(kD) * kH * kW * kO);
  bench_mac::time_naive(state, macs(), [&] {
    naive_conv3d(input_values().data(), weight_values().data(), out.data());
    benchmark::DoNotOptimize(out.data());
  });
}

}  // namespace

int main(int argc, char** argv) {
  for (int mode : {0, 1, 2, 3})
    benchmark::RegisterBenchmark(("Ours/1x8x28x28x32 to 32 k3/run mode " + std::to_string(mode)).c_str(), BM_Ours,
                                 mode)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Naive/1x8x28x28x32 to 32 k3", BM_Naive)->UseRealTime()->Unit(benchmark::kMillisecond);
  return bench_mac::run_and_print(argc, argv, {"mode 0", "mode 1", "mode 2", "mode 3"});
}
