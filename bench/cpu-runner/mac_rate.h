// What the convolution benchmarks share: the MAC rate of each run, kept by name, and the
// table of our runs beside the naive loop printed after Google Benchmark's own.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "cpu_op_base.h"
#include "cpu_runner.h"
#include "cpu_util.h"
#include "kernel_timing.h"
#include "tarq/graph/graph.h"

namespace bench_mac {

// GMAC/s of each run, by name ("mode 0", "mode 3", "naive").
inline std::map<std::string, double>& results() {
  static std::map<std::string, double> r;
  return r;
}

// Sets the run's GMAC/s counter and keeps its rate over the measured wall time.
inline void report(benchmark::State& state, const std::string& who, double macs, double seconds) {
  state.counters["GMAC/s"] = benchmark::Counter(macs * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
  if (state.iterations() > 0 && seconds > 0) results()[who] = macs * 1e-9 * state.iterations() / seconds;
}

// n floats drawn uniformly from [-1, 1) with the seed.
inline std::vector<float> random_floats(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

// The elements of `out` whose bits differ from `expected`'s.
inline std::int64_t bit_mismatches(const float* out, const std::vector<float>& expected) {
  std::int64_t mismatches = 0;
  for (size_t i = 0; i < expected.size(); ++i) mismatches += std::memcmp(&out[i], &expected[i], sizeof(float)) != 0;
  return mismatches;
}

// The largest |out[i] - expected[i]| over expected's elements.
inline double max_abs_diff(const float* out, const std::vector<float>& expected) {
  double diff = 0;
  for (size_t i = 0; i < expected.size(); ++i) diff = std::max(diff, double(std::fabs(out[i] - expected[i])));
  return diff;
}

// A graph input ("data") of that shape and type.
inline tarq::Op* add_data(tarq::Graph* graph, const std::string& name, std::vector<int> shape,
                          const std::string& type = "FLOAT32") {
  auto attrs = tarq::Attrs::create();
  attrs->set_attr("shape", shape);
  attrs->set_attr("data_type", type);
  return graph->add_op(name, "data", std::move(attrs), {});
}

// The kernel's read + calculate as the run pass drives them, timed in `run_mode` after two
// untimed runs (which touch the scratch blocks and the output), reported as "mode <run_mode>";
// the settings' run mode is restored after.
inline void time_runs(benchmark::State& state, wesk::cpu::CPUOPBase* kernel, int run_mode, double macs) {
  wesk::cpu::CpuRunnerSettings& settings = wesk::cpu::CpuRunnerSettings::instance();
  const int saved = settings.get_run_mode();
  const double seconds = bench_kernel::time_kernel_runs(state, kernel, run_mode, 2);
  report(state, "mode " + std::to_string(run_mode), macs, seconds);
  settings.set_run_mode(saved);
}

// The naive loop `run` timed and reported as "naive".
template <typename F>
void time_naive(benchmark::State& state, double macs, F&& run) {
  const std::int64_t start = wesk::cpu::steady_now_ns();
  for (auto _ : state) run();
  report(state, "naive", macs, (wesk::cpu::steady_now_ns() - start) * 1e-9);
}

// Runs the registered benchmarks and prints our runs (run modes 0 and 3 unless named)
// beside the naive loop.
inline int run_and_print(int argc, char** argv,
                         std::initializer_list<const char*> ours_names = {"mode 0", "mode 3"}) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const double naive = results()["naive"];
  std::printf("\n%-12s %10s %12s\n", "", "GMAC/s", "ours/naive");
  for (const char* who : ours_names) {
    const double ours = results()[who];
    std::printf("%-12s %10.3f %12.2f\n", who, ours, naive > 0 ? ours / naive : 0.0);
  }
  std::printf("%-12s %10.3f\n", "naive", naive);
  return 0;
}

}  // namespace bench_mac
