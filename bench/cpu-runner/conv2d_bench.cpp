// The float "conv2d" kernel of the CPU runner in run modes 3 (read + calculate, 4 tasks) and
// 0 (one thread), its weights from a "const" op (packed once, as the runner keeps them),
// beside oneDNN's f32 convolution (NHWC data, weights reordered once outside the timing, 4
// OpenMP threads) and a naive single-threaded loop, on five layers at batch 1 and 8. Every
// benchmark reports GFLOP/s (2 * N * OH * OW * OC * KH * KW * IC per run); the summary after
// the runs gives the medians over the repetitions (--benchmark_repetitions) and the ratios
// per layer and batch. Ours must equal the naive loop bit for bit ("mismatches" counts the
// elements that do not). Our float matmul at 512^3 on one thread runs beside them: the
// summary gives each layer's one-thread rate over it.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "alg/conv_direct.h"
#include "cpu_op_base.h"
#include "median.h"
#include "cpu_reg_func.h"
#include "cpu_runner.h"
#include "cpu_split.h"
#include "cpu_util.h"
#include "oneapi/dnnl/dnnl.hpp"
#include "op/matmul.h"
#include "tarq/graph/graph.h"

using namespace wesk::cpu;

namespace {

struct Layer {
  const char* name;
  int h, w, c;  // input
  int oc, k;    // output channels, square kernel
  int pad;      // on every side (SAME at stride 1)
};

const Layer kLayers[] = {
    {"56x56x64 3x3 to 64 SAME", 56, 56, 64, 64, 3, 1},
    {"28x28x128 3x3 to 128 SAME", 28, 28, 128, 128, 3, 1},
    {"14x14x256 1x1 to 1024", 14, 14, 256, 1024, 1, 0},
    // The pointwise layers of mobilenet_bench with the fewest and the most channels.
    {"112x112x32 1x1 to 64", 112, 112, 32, 64, 1, 0},
    {"56x56x128 1x1 to 128", 56, 56, 128, 128, 1, 0},
};
const int kBatches[] = {1, 8};

double flops(const Layer& l, int batch) {
  return 2.0 * batch * l.h * l.w * l.oc * l.k * l.k * l.c;  // stride 1, output extent = input extent
}

std::vector<float> random_values(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1, 1);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

// The plain loop: every output element from 0 over ky, kx, c, padding by bounds tests.
void naive_conv(const Layer& l, int batch, const float* x, const float* w, float* y) {
  for (int n = 0; n < batch; ++n)
    for (int oy = 0; oy < l.h; ++oy)
      for (int ox = 0; ox < l.w; ++ox)
        for (int oc = 0; oc < l.oc; ++oc) {
          float acc = 0;
          for (int ky = 0; ky < l.k; ++ky)
            for (int kx = 0; kx < l.k; ++kx) {
              const int iy = oy + ky - l.pad, ix = ox + kx - l.pad;
              const float* wk = w + ((static_cast<std::int64_t>(oc) * l.k + ky) * l.k + kx) * l.c;
              if (iy < 0 || iy >= l.h || ix < 0 || ix >= l.w) {
                for (int c = 0; c < l.c; ++c) acc = acc + 0.0f * wk[c];
                continue;
              }
              const float* xi = x + ((static_cast<std::int64_t>(n) * l.h + iy) * l.w + ix) * l.c;
              for (int c = 0; c < l.c; ++c) acc = acc + xi[c] * wk[c];
            }
          y[((static_cast<std::int64_t>(n) * l.h + oy) * l.w + ox) * l.oc + oc] = acc;
        }
}

std::vector<float> input_of(const Layer& l, int batch) { return random_values(size_t(batch) * l.h * l.w * l.c, 1); }
std::vector<float> weights_of(const Layer& l) { return random_values(size_t(l.oc) * l.k * l.k * l.c, 2); }

// GFLOP/s of every repetition of every benchmark by layer and batch, for the summary.
std::map<std::string, std::vector<double>>& results() {
  static std::map<std::string, std::vector<double>> r;
  return r;
}

double median_of(const std::string& k) { return brelan::bench::median(results()[k]); }
std::string key(const char* who, const Layer& l, int batch) {
  return std::string(who) + "|" + l.name + "|" + std::to_string(batch);
}

void report(benchmark::State& state, const Layer& l, int batch) {
  const double f = flops(l, batch);
  state.counters["GFLOP/s"] = benchmark::Counter(f * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel(std::string(l.name) + ", batch " + std::to_string(batch));
}

void record(const benchmark::State& state, const char* who, const Layer& l, int batch, double seconds) {
  if (state.iterations() > 0 && seconds > 0)
    results()[key(who, l, batch)].push_back(flops(l, batch) * 1e-9 * state.iterations() / seconds);
}

// ---------------------------------------------------------------------------------------
// Ours: the runner's "conv2d" kernel, as the run pass drives it in the given run mode.

void BM_Ours(benchmark::State& state, Layer l, int batch, int run_mode) {
  auto graph = tarq::Graph::create("conv2d_bench");
  auto data_attrs = [](std::vector<int> shape) {
    auto attrs = tarq::Attrs::create();
    attrs->set_attr("shape", shape);
    attrs->set_attr("data_type", std::string("FLOAT32"));
    return attrs;
  };
  tarq::Op* x = graph->add_op("x", "data", data_attrs({batch, l.h, l.w, l.c}), {});
  const std::vector<float> in = input_of(l, batch), weights = weights_of(l);
  auto weight_attrs = data_attrs({l.oc, l.k, l.k, l.c});
  std::vector<char> bytes(weights.size() * sizeof(float));
  std::memcpy(bytes.data(), weights.data(), bytes.size());
  weight_attrs->set_attr("data", bytes);
  tarq::Op* w = graph->add_op("w", "const", std::move(weight_attrs), {});
  auto attrs = tarq::Attrs::create();
  attrs->set_attr("kernel", std::vector<int>{l.k, l.k});
  attrs->set_attr("stride", std::vector<int>{1, 1});
  attrs->set_attr("pad", std::vector<int>{l.pad, l.pad, l.pad, l.pad});
  attrs->set_attr("pad_mode", std::string("FLOOR"));
  tarq::Op* conv = graph->add_op("conv", "conv2d", std::move(attrs), {{"input", {x}}, {"weights", {w}}});
  CPUTensorBufferPool& pool = CPUTensorBufferPool::instance();
  std::memcpy(pool.get_or_create(x)->data_ptr(), in.data(), in.size() * sizeof(float));
  std::memcpy(pool.get_or_create(w)->data_ptr(), weights.data(), weights.size() * sizeof(float));
  CPUOPBase* kernel = CPUOPRegistry::instance().get_op_func("conv2d")(graph->get_leaf_subgraph(conv), conv,
                                                                      input_buffers_of(conv), pool.get_or_create(conv));
  const int saved_mode = CpuRunnerSettings::instance().get_run_mode();
  CpuRunnerSettings::instance().set_run_mode(run_mode);
  // Untimed first runs: the scratch blocks and the output are touched before the timing.
  for (int warm = 0; warm < 2; ++warm) {
    kernel->read();
    kernel->calculate();
  }
  const std::int64_t start = steady_now_ns();
  std::int64_t read_ns = 0;
  for (auto _ : state) {
    const std::int64_t t0 = steady_now_ns();
    kernel->read();
    read_ns += steady_now_ns() - t0;
    kernel->calculate();
    benchmark::ClobberMemory();
  }
  state.counters["read_ms"] = read_ns * 1e-6 / state.iterations();
  const double seconds = (steady_now_ns() - start) * 1e-9;
  report(state, l, batch);
  record(state, run_mode == 0 ? "ours mode 0" : "ours", l, batch, seconds);
  CpuRunnerSettings::instance().set_run_mode(saved_mode);
  state.counters["tasks"] = run_mode == 0 ? 1 : get_thread_num();
  state.SetLabel(std::string(l.name) + ", batch " + std::to_string(batch) + ", " +
                 direct_conv_path_name(direct_conv_path()));
  // The same bits as the naive loop.
  std::vector<float> expected(size_t(batch) * l.h * l.w * l.oc);
  naive_conv(l, batch, in.data(), weights.data(), expected.data());
  const float* out = pool.get_or_create(conv)->data_as<float>();
  std::int64_t mismatches = 0;
  for (size_t i = 0; i < expected.size(); ++i) mismatches += std::memcmp(&out[i], &expected[i], sizeof(float)) != 0;
  state.counters["mismatches"] = static_cast<double>(mismatches);
  OpInstanceCache::instance().forget(conv);
  for (tarq::Op* op : {x, w, conv}) pool.forget(op);
}

// ---------------------------------------------------------------------------------------
// oneDNN f32 convolution.

void BM_OneDnn(benchmark::State& state, Layer l, int batch) {
  using namespace dnnl;
  using tag = memory::format_tag;
  using dt = memory::data_type;
  engine eng(engine::kind::cpu, 0);
  stream s(eng);
  const memory::dims src_dims = {batch, l.c, l.h, l.w}, w_dims = {l.oc, l.c, l.k, l.k},
                     dst_dims = {batch, l.oc, l.h, l.w};
  const memory::desc src_md(src_dims, dt::f32, tag::nhwc), dst_md(dst_dims, dt::f32, tag::nhwc);
  const memory::desc w_any(w_dims, dt::f32, tag::any);
  const convolution_forward::desc desc(prop_kind::forward_inference, algorithm::convolution_direct, src_md, w_any,
                                       dst_md, {1, 1}, {l.pad, l.pad}, {l.pad, l.pad});
  const convolution_forward::primitive_desc pd(desc, eng);
  std::vector<float> in = input_of(l, batch), weights = weights_of(l), out(size_t(batch) * l.h * l.w * l.oc);
  memory src(src_md, eng, in.data()), dst(dst_md, eng, out.data());
  // Our weights are [oc][kh][kw][ic]: reordered once, untimed, to the primitive's layout.
  memory user_w({w_dims, dt::f32, tag::ohwi}, eng, weights.data());
  memory conv_w(pd.weights_desc(), eng);
  reorder(user_w, conv_w).execute(s, user_w, conv_w);
  s.wait();
  convolution_forward conv(pd);
  const std::unordered_map<int, memory> args = {{DNNL_ARG_SRC, src}, {DNNL_ARG_WEIGHTS, conv_w}, {DNNL_ARG_DST, dst}};
  for (int warm = 0; warm < 2; ++warm) {
    conv.execute(s, args);
    s.wait();
  }
  const std::int64_t start = steady_now_ns();
  for (auto _ : state) {
    conv.execute(s, args);
    s.wait();
  }
  const double seconds = (steady_now_ns() - start) * 1e-9;
  report(state, l, batch);
  record(state, "onednn", l, batch, seconds);
  state.counters["threads"] = omp_get_max_threads();
  state.SetLabel(std::string(l.name) + ", batch " + std::to_string(batch) + ", " + pd.impl_info_str());
}

// ---------------------------------------------------------------------------------------
// The naive loop, one thread.

void BM_Naive(benchmark::State& state, Layer l, int batch) {
  const std::vector<float> in = input_of(l, batch), weights = weights_of(l);
  std::vector<float> out(size_t(batch) * l.h * l.w * l.oc);
  const std::int64_t start = steady_now_ns();
  for (auto _ : state) {
    naive_conv(l, batch, in.data(), weights.data(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
  const double seconds = (steady_now_ns() - start) * 1e-9;
  report(state, l, batch);
  record(state, "naive", l, batch, seconds);
}

// ---------------------------------------------------------------------------------------
// Our float matmul at 512^3, one thread: the rate a convolution's sums of products can be
// held to on the same core.

constexpr int kMatmulSize = 512;
std::vector<double>& matmul_rates() {
  static std::vector<double> r;
  return r;
}

void BM_Matmul(benchmark::State& state) {
  const int n = kMatmulSize;
  const std::vector<float> a = random_values(size_t(n) * n, 3), b = random_values(size_t(n) * n, 4);
  std::vector<float> out(size_t(n) * n);
  matmul_float(a.data(), b.data(), out.data(), n, n, n);
  const double f = 2.0 * n * n * n;
  const std::int64_t start = steady_now_ns();
  for (auto _ : state) {
    matmul_float(a.data(), b.data(), out.data(), n, n, n);
    benchmark::DoNotOptimize(out.data());
  }
  const double seconds = (steady_now_ns() - start) * 1e-9;
  state.counters["GFLOP/s"] = benchmark::Counter(f * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
  if (state.iterations() > 0 && seconds > 0) matmul_rates().push_back(f * 1e-9 * state.iterations() / seconds);
  state.SetLabel(std::string("512x512x512, ") + matmul_float_path());
}

void register_all() {
  benchmark::RegisterBenchmark("OurMatmul/512x512x512", BM_Matmul)->UseRealTime()->Unit(benchmark::kMillisecond);
  for (const Layer& l : kLayers)
    for (int batch : kBatches) {
      const std::string suffix = std::string("/") + l.name + "/batch " + std::to_string(batch);
      benchmark::RegisterBenchmark(("Ours/mode 3" + suffix).c_str(), BM_Ours, l, batch, 3)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("Ours/mode 0" + suffix).c_str(), BM_Ours, l, batch, 0)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("OneDnn" + suffix).c_str(), BM_OneDnn, l, batch)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("Naive" + suffix).c_str(), BM_Naive, l, batch)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond)
          ->Iterations(batch == 1 ? 3 : 1);
    }
}

void print_summary() {
  std::printf("\n%-28s %5s %10s %10s %10s %10s %12s %12s %12s\n", "layer", "batch", "ours", "ours 1t", "oneDNN",
              "naive", "ours/oneDNN", "ours/ours 1t", "ours/naive");
  for (const Layer& l : kLayers)
    for (int batch : kBatches) {
      const double ours = median_of(key("ours", l, batch)), one = median_of(key("ours mode 0", l, batch)),
                   dnn = median_of(key("onednn", l, batch)), naive = median_of(key("naive", l, batch));
      std::printf("%-28s %5d %10.1f %10.1f %10.1f %10.2f %12.2f %12.2f %12.1f\n", l.name, batch, ours, one, dnn, naive,
                  dnn > 0 ? ours / dnn : 0.0, one > 0 ? ours / one : 0.0, naive > 0 ? ours / naive : 0.0);
    }
  std::printf("(GFLOP/s, medians of the repetitions; ours: run mode 3, 4 tasks; ours 1t: run mode 0; goals: ours /\n"
              " oneDNN >= 0.25 for every layer and batch, ours / ours 1t >= 1)\n");
  const double matmul = brelan::bench::median(matmul_rates());
  std::printf("\nour float matmul 512^3, one thread: %.1f GFLOP/s (%s)\n", matmul, matmul_float_path());
  for (const Layer& l : kLayers) {
    const double one = median_of(key("ours mode 0", l, 1));
    std::printf("%-28s ours 1t %6.1f  / matmul %5.2f\n", l.name, one, matmul > 0 ? one / matmul : 0.0);
  }
  std::printf("(batch 1; goal: ours 1t / matmul >= 0.85 for the 56x56x64 3x3 and 14x14x256 1x1 layers)\n");
}

}  // namespace

int main(int argc, char** argv) {
  // The peer runs on as many threads as our kernels split into, and on the vector width we
  // have (AVX2): on an AVX-512 host oneDNN is capped at AVX2.
  omp_set_num_threads(get_thread_num());
  dnnl::set_max_cpu_isa(dnnl::cpu_isa::avx2);
  register_all();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_summary();
  return 0;
}
