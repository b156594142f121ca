// The timed loop of a CPU kernel benchmark: read + calculate as the run pass drives them.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>

#include "cpu_op_base.h"
#include "cpu_util.h"

namespace bench_kernel {

// Sets the run mode (left set for the caller to restore), runs the kernel `warm_runs` times
// untimed so that its scratch and output are touched, then once per iteration; returns the
// wall seconds of the timed runs.
inline double time_kernel_runs(benchmark::State& state, wesk::cpu::CPUOPBase* kernel, int run_mode,
                               int warm_runs = 1) {
  wesk::cpu::CpuRunnerSettings::instance().set_run_mode(run_mode);
  for (int warm = 0; warm < warm_runs; ++warm) {
    kernel->read();
    kernel->calculate();
  }
  const std::int64_t start = wesk::cpu::steady_now_ns();
  for (auto _ : state) {
    kernel->read();
    kernel->calculate();
    benchmark::ClobberMemory();
  }
  return (wesk::cpu::steady_now_ns() - start) * 1e-9;
}

}  // namespace bench_kernel
