// What the convolution benchmarks share: the MAC rate of each run, kept by name, and the
// table of our runs beside the naive loop printed after Google Benchmark's own.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <initializer_list>
#include <map>
#include <string>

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
