// The "maxpool2d" and "avgpool2d" kernels of the CPU runner (read + calculate as the run
// pass drives them) in run mode 0 (one pass) and 3 (the output pixels on the pooling tasks),
// each beside a naive single-threaded loop over an explicitly padded input (the copy timed
// with it). FLOAT32, 3 x 3 stride 2 SAME and 2 x 2 stride 2 unpadded, on 1x112x112x64 and
// 1x56x56x256. The summary gives mode 0 / naive and mode 3 / mode 0 as time ratios (goals:
// at most 2 and below 1). "mismatches" counts output elements whose bits differ from the
// naive loop's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "cpu_op_base.h"
#include "kernel_timing.h"
#include "cpu_reg_func.h"
#include "cpu_runner.h"
#include "cpu_util.h"
#include "tarq/graph/graph.h"

using namespace wesk::cpu;

namespace {

struct Shape {
  int h, w, c;
};
struct Window {
  const char* name;
  int k, s;
  bool same;
};

const Shape kShapes[] = {{112, 112, 64}, {56, 56, 256}};
const Window kWindows[] = {{"3x3 s2 SAME", 3, 2, true}, {"2x2 s2", 2, 2, false}};

std::string shape_name(const Shape& s) {
  return "1x" + std::to_string(s.h) + "x" + std::to_string(s.w) + "x" + std::to_string(s.c);
}

// Seconds per iteration by run name.
std::map<std::string, double>& seconds_per_run() {
  static std::map<std::string, double> r;
  return r;
}

const std::vector<float>& input_values(const Shape& s) {
  static std::map<int, std::vector<float>> cache;
  std::vector<float>& v = cache[s.h];
  if (v.empty()) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    v.resize(size_t(s.h) * s.w * s.c);
    for (float& x : v) x = dist(rng);
  }
  return v;
}

// The output extent and the pads before and after of one axis.
struct Axis {
  int out, before, after;
};
Axis axis(int in, const Window& w) {
  if (!w.same) return {(in - w.k) / w.s + 1, 0, 0};
  const int out = (in + w.s - 1) / w.s;
  const int total = std::max(0, w.s * (out - 1) + std::max(w.k, w.s) - in);
  return {out, total / 2, total - total / 2};
}

// The plain loop: the input copied into a padded map (lowest value for max, 0 for the
// average), then per output element the window in row, column order; averages divide by
// the full window, as both count flags true do.
void naive_pool(const float* x, const Shape& s, const Window& win, bool max, std::vector<float>& padded, float* y) {
  const Axis a = axis(s.w, win);
  const int PH = s.h + a.before + a.after, PW = s.w + a.before + a.after;
  const float pad_value = max ? std::numeric_limits<float>::lowest() : 0.0f;
  padded.assign(size_t(PH) * PW * s.c, pad_value);
  for (int r = 0; r < s.h; ++r)
    std::memcpy(&padded[(size_t(r + a.before) * PW + a.before) * s.c], x + size_t(r) * s.w * s.c,
                size_t(s.w) * s.c * sizeof(float));
  const double factor = (1.0 / win.k) / win.k;
  for (int oy = 0; oy < a.out; ++oy)
    for (int ox = 0; ox < a.out; ++ox)
      for (int c = 0; c < s.c; ++c) {
        float acc = max ? std::numeric_limits<float>::lowest() : 0.0f;
        for (int ky = 0; ky < win.k; ++ky)
          for (int kx = 0; kx < win.k; ++kx) {
            const int iy = oy * win.s + ky, ix = ox * win.s + kx;
            if (iy >= PH || ix >= PW) continue;
            const float v = padded[(size_t(iy) * PW + ix) * s.c + c];
            if (max)
              acc = v > acc ? v : acc;
            else
              acc = acc + v;
          }
        y[(size_t(oy) * a.out + ox) * s.c + c] = max ? acc : static_cast<float>(static_cast<double>(acc) * factor);
      }
}

std::string run_name(const char* type, const Window& w, const Shape& s, const std::string& who) {
  return std::string(type) + " " + w.name + " " + shape_name(s) + " " + who;
}

void BM_Ours(benchmark::State& state, const char* type, Window win, Shape s, int run_mode) {
  auto graph = tarq::Graph::create("pool_bench");
  auto data_attrs = tarq::Attrs::create();
  data_attrs->set_attr("shape", std::vector<int>{1, s.h, s.w, s.c});
  data_attrs->set_attr("data_type", std::string("FLOAT32"));
  tarq::Op* x = graph->add_op("x", "data", std::move(data_attrs), {});
  auto attrs = tarq::Attrs::create();
  attrs->set_attr("kernel", std::vector<int>{win.k, win.k});
  attrs->set_attr("stride", std::vector<int>{win.s, win.s});
  attrs->set_attr("pad_mode", std::string(win.same ? "SAME" : "FLOOR"));
  tarq::Op* pool_op = graph->add_op("pool", type, std::move(attrs), {{"input", {x}}});
  CPUTensorBufferPool& pool = CPUTensorBufferPool::instance();
  const std::vector<float>& in = input_values(s);
  std::memcpy(pool.get_or_create(x)->data_ptr(), in.data(), in.size() * sizeof(float));
  CPUOPBase* kernel = CPUOPRegistry::instance().get_op_func(type)(graph->get_leaf_subgraph(pool_op), pool_op,
                                                                  input_buffers_of(pool_op), pool.get_or_create(pool_op));
  const int saved = CpuRunnerSettings::instance().get_run_mode();
  const double seconds = bench_kernel::time_kernel_runs(state, kernel, run_mode);
  if (state.iterations() > 0)
    seconds_per_run()[run_name(type, win, s, "mode " + std::to_string(run_mode))] = seconds / state.iterations();
  const Axis a = axis(s.w, win);
  std::vector<float> expected(size_t(a.out) * a.out * s.c), padded;
  naive_pool(in.data(), s, win, std::string(type) == "maxpool2d", padded, expected.data());
  const float* out = pool.get_or_create(pool_op)->data_as<float>();
  std::int64_t mismatches = 0;
  for (size_t i = 0; i < expected.size(); ++i) mismatches += std::memcmp(&out[i], &expected[i], sizeof(float)) != 0;
  state.counters["mismatches"] = static_cast<double>(mismatches);
  CpuRunnerSettings::instance().set_run_mode(saved);
  OpInstanceCache::instance().forget(pool_op);
  for (tarq::Op* op : {x, pool_op}) pool.forget(op);
}

void BM_Naive(benchmark::State& state, const char* type, Window win, Shape s) {
  const Axis a = axis(s.w, win);
  std::vector<float> out(size_t(a.out) * a.out * s.c), padded;
  const bool max = std::string(type) == "maxpool2d";
  const std::int64_t start = steady_now_ns();
  for (auto _ : state) {
    naive_pool(input_values(s).data(), s, win, max, padded, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  if (state.iterations() > 0)
    seconds_per_run()[run_name(type, win, s, "naive")] = (steady_now_ns() - start) * 1e-9 / state.iterations();
}

}  // namespace

int main(int argc, char** argv) {
  for (const char* type : {"maxpool2d", "avgpool2d"})
    for (const Window& w : kWindows)
      for (const Shape& s : kShapes) {
        for (int mode : {0, 3})
          benchmark::RegisterBenchmark(run_name(type, w, s, "mode " + std::to_string(mode)).c_str(), BM_Ours, type, w,
                                       s, mode)
              ->UseRealTime()
              ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(run_name(type, w, s, "naive").c_str(), BM_Naive, type, w, s)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
      }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\n%-40s %10s %10s %10s %14s %14s\n", "", "naive ms", "mode 0 ms", "mode 3 ms", "mode0/naive",
              "mode3/mode0");
  for (const char* type : {"maxpool2d", "avgpool2d"})
    for (const Window& w : kWindows)
      for (const Shape& s : kShapes) {
        auto& r = seconds_per_run();
        const double naive = r[run_name(type, w, s, "naive")], m0 = r[run_name(type, w, s, "mode 0")],
                     m3 = r[run_name(type, w, s, "mode 3")];
        std::printf("%-40s %10.3f %10.3f %10.3f %14.2f %14.2f\n",
                    (std::string(type) + " " + w.name + " " + shape_name(s)).c_str(), naive * 1e3, m0 * 1e3,
                    m3 * 1e3, naive > 0 ? m0 / naive : 0.0, m0 > 0 ? m3 / m0 : 0.0);
      }
  return 0;
}
