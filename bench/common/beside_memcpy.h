#pragma once

// Times a run beside memcpy of `bytes` between two other buffers, in the same iterations.
// Only the run counts as the iteration's time (use UseManualTime); "GB/s" and
// "memcpy_GB/s" both count `bytes`, and "ratio" is the run's rate over memcpy's.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

namespace brelan::bench {

inline std::vector<uint8_t> byte_pattern(uint64_t bytes) {
  std::vector<uint8_t> v(bytes);
  for (uint64_t i = 0; i < bytes; ++i) v[i] = static_cast<uint8_t>(i * 131u + 7u);
  return v;
}

template <typename Run>
void measure_beside_memcpy(benchmark::State& state, Run&& run, uint64_t bytes) {
  const std::vector<uint8_t> peer_src = byte_pattern(bytes);
  std::vector<uint8_t> peer_dst(bytes);
  run();  // pages touched before the clock runs
  std::memcpy(peer_dst.data(), peer_src.data(), bytes);

  double run_seconds = 0;
  double memcpy_seconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    run();
    benchmark::ClobberMemory();
    const auto t1 = std::chrono::steady_clock::now();
    std::memcpy(peer_dst.data(), peer_src.data(), bytes);
    benchmark::ClobberMemory();
    const auto t2 = std::chrono::steady_clock::now();
    const double t = std::chrono::duration<double>(t1 - t0).count();
    run_seconds += t;
    memcpy_seconds += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(t);
  }
  const double moved = static_cast<double>(bytes) * static_cast<double>(state.iterations());
  state.counters["GB/s"] = moved / run_seconds / 1e9;
  state.counters["memcpy_GB/s"] = moved / memcpy_seconds / 1e9;
  state.counters["ratio"] = memcpy_seconds / run_seconds;
  state.counters["MiB"] = static_cast<double>(bytes) / (1 << 20);
}

}  // namespace brelan::bench
