// The "depthwise-conv2d" kernel of the CPU runner (read + calculate as the run pass drives
// them) in run mode 0 (one pass) and 3 (the output positions on 4 tasks), beside a naive
// single-threaded loop of the same convolution (padding by bounds tests). FLOAT32,
// 1 x 112 x 112 x 32, 3 x 3, multiplier 1, pad 1; then in run mode 0 the narrow channel
// counts of a MobileNetV3-style classifier at 1 x 3 x 48 x 192 (8 to 48 channels on maps of
// 24 x 96 down to 6 x 24: rests after the vectors' lanes). Every benchmark reports GMAC/s;
// the summary gives the ratios and the 4-task speed-up of mode 3 over mode 0 (reported, no
// target). "mismatches" counts output elements whose bits differ from the naive loop's.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "mac_rate.h"
#include "cpu_op_base.h"
#include "cpu_reg_func.h"
#include "cpu_runner.h"
#include "cpu_split.h"
#include "cpu_util.h"
#include "tarq/graph/graph.h"

using namespace wesk::cpu;

namespace {

constexpr int kK = 3, kPad = 1;

struct Shape {
  int h, w, c;
  std::string name() const { return "1x" + std::to_string(h) + "x" + std::to_string(w) + "x" + std::to_string(c); }
  std::int64_t elements() const { return std::int64_t(h) * w * c; }
  double macs() const { return double(elements()) * kK * kK; }
};

constexpr Shape kMain{112, 112, 32};
// The classifier's depthwise maps: channels of whole vectors and with rests of 8 and more.
constexpr Shape kNarrow[] = {{24, 96, 8}, {24, 96, 24}, {12, 48, 40}, {12, 48, 48}, {6, 24, 40}};

std::vector<float> input_values(const Shape& s) { return bench_mac::random_floats(size_t(s.elements()), 1); }
std::vector<float> weight_values(const Shape& s) { return bench_mac::random_floats(size_t(kK) * kK * s.c, 2); }

// The plain loop: per element the sum over ky, kx of input times weights [0][ky][kx][c],
// product and sum rounded one after the other, the padding taps multiplied as zeros.
void naive_dwconv(const Shape& s, const float* x, const float* w, float* y) {
  const int kH = s.h, kW = s.w, kC = s.c;
  for (int oy = 0; oy < kH; ++oy)
    for (int ox = 0; ox < kW; ++ox)
      for (int c = 0; c < kC; ++c) {
        float sum = 0;
        for (int ky = 0; ky < kK; ++ky)
          for (int kx = 0; kx < kK; ++kx) {
            const int iy = oy + ky - kPad, ix = ox + kx - kPad;
            const bool inside = iy >= 0 && iy < kH && ix >= 0 && ix < kW;
            const float v = inside ? x[(std::int64_t(iy) * kW + ix) * kC + c] : 0.0f;
            const float p = v * w[(ky * kK + kx) * kC + c];
            sum = sum + p;
          }
        y[(std::int64_t(oy) * kW + ox) * kC + c] = sum;
      }
}

using bench_mac::results;

using bench_mac::add_data;

void BM_Ours(benchmark::State& state, Shape shape, int run_mode) {
  const std::vector<float> input = input_values(shape), weights = weight_values(shape);
  auto graph = tarq::Graph::create("dwconv_bench");
  tarq::Op* x = add_data(graph.get(), "x", {1, shape.h, shape.w, shape.c});
  tarq::Op* w = add_data(graph.get(), "w", {1, kK, kK, shape.c});
  auto attrs = tarq::Attrs::create();
  attrs->set_attr("kernel", std::vector<int>{kK, kK});
  attrs->set_attr("stride", std::vector<int>{1, 1});
  attrs->set_attr("dilation", std::vector<int>{1, 1});
  attrs->set_attr("pad", std::vector<int>{kPad, kPad, kPad, kPad});
  attrs->set_attr("pad_mode", std::string("FLOOR"));
  tarq::Op* conv = graph->add_op("dw", "depthwise-conv2d", std::move(attrs), {{"input", {x}}, {"weights", {w}}},
                                 tarq::DataType(std::string("FLOAT32")));
  CPUTensorBufferPool& pool = CPUTensorBufferPool::instance();
  std::memcpy(pool.get_or_create(x)->data_ptr(), input.data(), input.size() * sizeof(float));
  std::memcpy(pool.get_or_create(w)->data_ptr(), weights.data(), weights.size() * sizeof(float));
  CPUOPBase* kernel = CPUOPRegistry::instance().get_op_func("depthwise-conv2d")(
      graph->get_leaf_subgraph(conv), conv, input_buffers_of(conv), pool.get_or_create(conv));
  // A narrow shape's rate by its name, the main shape's by the run mode.
  const std::string key = "mode " + std::to_string(run_mode);
  const double main_rate = bench_mac::results()[key];
  bench_mac::time_runs(state, kernel, run_mode, shape.macs());
  if (shape.c != kMain.c) {
    bench_mac::results()[shape.name()] = bench_mac::results()[key];
    bench_mac::results()[key] = main_rate;
  }
  state.counters["tasks"] = run_mode == 0 ? 1 : get_thread_num();
  std::vector<float> expected(size_t(shape.elements()));
  naive_dwconv(shape, input.data(), weights.data(), expected.data());
  const float* out = pool.get_or_create(conv)->data_as<float>();
  state.counters["mismatches"] = static_cast<double>(bench_mac::bit_mismatches(out, expected));
  OpInstanceCache::instance().forget(conv);
  for (tarq::Op* op : {x, w, conv}) pool.forget(op);
}

void BM_Naive(benchmark::State& state) {
  const std::vector<float> input = input_values(kMain), weights = weight_values(kMain);
  std::vector<float> out(size_t(kMain.elements()));
  bench_mac::time_naive(state, kMain.macs(), [&] {
    naive_dwconv(kMain, input.data(), weights.data(), out.data());
    benchmark::DoNotOptimize(out.data());
  });
}

}  // namespace

int main(int argc, char** argv) {
  for (int mode : {0, 3})
    benchmark::RegisterBenchmark(("Ours/" + kMain.name() + " 3x3/run mode " + std::to_string(mode)).c_str(), BM_Ours,
                                 kMain, mode)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(("Naive/" + kMain.name() + " 3x3").c_str(), BM_Naive)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  for (const Shape& shape : kNarrow)
    benchmark::RegisterBenchmark(("Ours/" + shape.name() + " 3x3/run mode 0").c_str(), BM_Ours, shape, 0)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
  const int failed = bench_mac::run_and_print(argc, argv);
  if (failed != 0) return failed;
  for (const Shape& shape : kNarrow) std::printf("%-16s %10.3f GMAC/s in run mode 0\n", shape.name().c_str(), results()[shape.name()]);
  const double m0 = results()["mode 0"];
  std::printf("4-task speed-up (mode 3 / mode 0): %.2f\n", m0 > 0 ? results()["mode 3"] / m0 : 0.0);
  return 0;
}
