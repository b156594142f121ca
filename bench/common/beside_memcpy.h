#pragma once

// Times a run beside memcpy between two other buffers, in the same iterations.
// Only the run counts as the iteration's time (use UseManualTime, or beside_memcpy_rounds);
// "GB/s" and "memcpy_GB/s" both count the bytes memcpy copies, and "ratio" is the run's
// rate over memcpy's.
//
// A run that reads more than it writes (or the reverse) is judged against memcpy of the
// larger of the two: pass MovedBytes, and "read_MiB" / "written_MiB" show both sides.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace brelan::bench {

inline std::vector<uint8_t> byte_pattern(uint64_t bytes) {
  std::vector<uint8_t> v(bytes);
  for (uint64_t i = 0; i < bytes; ++i) v[i] = static_cast<uint8_t>(i * 131u + 7u);
  return v;
}

// The bytes one run reads and writes.
struct MovedBytes {
  uint64_t read = 0;
  uint64_t written = 0;
  uint64_t larger() const { return read > written ? read : written; }
};

// Times run() beside peer(), another way to the same result (the yardstick), in the same
// iterations: only the run counts as the iteration's time. settle() runs after each run
// outside both clocks (to free what the run made, say). "GB/s" and "<peer>_GB/s" both
// count `bytes`; the column `ratio_name` is the run's rate over the peer's.
template <typename Run, typename Settle, typename Peer>
void measure_beside(benchmark::State& state, Run&& run, Settle&& settle, Peer&& peer, uint64_t bytes,
                    const std::string& peer_name, const char* ratio_name = "ratio") {
  run();  // pages touched before the clock runs
  settle();
  peer();

  double run_seconds = 0;
  double peer_seconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    run();
    benchmark::ClobberMemory();
    const auto t1 = std::chrono::steady_clock::now();
    settle();
    const auto t2 = std::chrono::steady_clock::now();
    peer();
    benchmark::ClobberMemory();
    const auto t3 = std::chrono::steady_clock::now();
    const double t = std::chrono::duration<double>(t1 - t0).count();
    run_seconds += t;
    peer_seconds += std::chrono::duration<double>(t3 - t2).count();
    state.SetIterationTime(t);
  }
  const double counted = static_cast<double>(bytes) * static_cast<double>(state.iterations());
  state.counters["GB/s"] = counted / run_seconds / 1e9;
  state.counters[peer_name + "_GB/s"] = counted / peer_seconds / 1e9;
  state.counters[ratio_name] = peer_seconds / run_seconds;
  state.counters["MiB"] = static_cast<double>(bytes) / (1 << 20);
}

template <typename Run>
void measure_beside_memcpy(benchmark::State& state, Run&& run, MovedBytes moved) {
  const uint64_t bytes = moved.larger();
  const std::vector<uint8_t> peer_src = byte_pattern(bytes);
  std::vector<uint8_t> peer_dst(bytes);
  measure_beside(
      state, run, [] {}, [&] { std::memcpy(peer_dst.data(), peer_src.data(), bytes); }, bytes, "memcpy");
  if (moved.read != moved.written) {
    state.counters["read_MiB"] = static_cast<double>(moved.read) / (1 << 20);
    state.counters["written_MiB"] = static_cast<double>(moved.written) / (1 << 20);
  }
}

// The same bytes read and written.
template <typename Run>
void measure_beside_memcpy(benchmark::State& state, Run&& run, uint64_t bytes) {
  measure_beside_memcpy(state, run, MovedBytes{bytes, bytes});
}

// The usual setting of a benchmark measured beside memcpy: the run's own time, `rounds`
// repetitions, and only their aggregates shown (the "_median" row is the figure to read).
inline benchmark::internal::Benchmark* beside_memcpy_rounds(benchmark::internal::Benchmark* b, int rounds = 5) {
  return b->UseManualTime()->Repetitions(rounds)->DisplayAggregatesOnly(true);
}

// The rounds, shown in milliseconds or microseconds: for a benchmark's Apply().
inline void millisecond_rounds(benchmark::internal::Benchmark* b) { beside_memcpy_rounds(b->Unit(benchmark::kMillisecond)); }
inline void microsecond_rounds(benchmark::internal::Benchmark* b) { beside_memcpy_rounds(b->Unit(benchmark::kMicrosecond)); }

}  // namespace brelan::bench
