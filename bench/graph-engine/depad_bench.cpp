// In-place output depad (AlignUnalignDepadDynamic and fastDepad) per layout and path,
// beside memcpy of the dense size measured in the same run. "GB/s" counts dense (output)
// bytes, 10^9 per second, and "ratio" is that rate over memcpy's; "src_GB/s" and
// "src_ratio" count the strided bytes the depad reads (p/d times as many).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "graph-engine/kernel_runners/utils/AlignUnalignDepadDynamic.hpp"
#include "graph-engine/kernel_runners/utils/FastDepad.hpp"
#include "platform/os/cpu_features.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Pair {
  const char* name;
  std::int32_t padded;
  std::int32_t data;
};
constexpr Pair kPairs[] = {{"4to1", 4, 1},   {"4to3", 4, 3},     {"8to3", 8, 3}, {"8to6", 8, 6},
                           {"12to10", 12, 10}, {"16to10", 16, 10}, {"2to1", 2, 1}};

// 960 pixels per row: a multiple of every kernel's and plan's pixels per block.
constexpr std::int32_t kWidth = 960;

struct PathRow {
  const char* name;
  platform::os::CpuCap cap;
};
constexpr PathRow kPaths[] = {{"scalar", platform::os::CpuCap::none},
                              {"avx2", platform::os::CpuCap::avx2},
                              {"avx512", platform::os::CpuCap::avx512}};

std::string missing(platform::os::CpuCap cap) {
  for (platform::os::CpuCap c : platform::os::available_cpu_caps())
    if (c == cap) return "";
  return std::string("no ") + platform::os::cpu_cap_name(cap);
}

// memcpy of `bytes` between two buffers, repeated for about 0.2 s: dense bytes per second.
double memcpy_rate(std::uint8_t* dst, const std::uint8_t* src, size_t bytes) {
  std::memcpy(dst, src, bytes);
  size_t copies = 0;
  const Clock::time_point start = Clock::now();
  Clock::duration spent{};
  while (spent < std::chrono::milliseconds(200)) {
    std::memcpy(dst, src, bytes);
    benchmark::ClobberMemory();
    ++copies;
    spent = Clock::now() - start;
  }
  return static_cast<double>(bytes) * static_cast<double>(copies) / std::chrono::duration<double>(spent).count();
}

void depad(benchmark::State& state, const Pair& pair, size_t out_bytes, const PathRow& path, bool dynamic) {
  const std::string why = missing(path.cap);
  if (!why.empty()) {
    state.SkipWithError(("skipped: " + why).c_str());
    return;
  }
  platform::os::ScopedCpuCap cap(path.cap);
  const std::int32_t rows = static_cast<std::int32_t>(out_bytes / (size_t{kWidth} * pair.data));
  const std::int32_t row_stride = kWidth * pair.padded;
  const std::vector<std::int32_t> shapes{1, rows, kWidth, pair.data};
  const std::vector<std::int32_t> strides{rows * row_stride, row_stride, pair.padded, 1};
  const size_t dense = size_t{kWidth} * pair.data * rows;
  std::vector<std::uint8_t> buffer(static_cast<size_t>(rows) * static_cast<size_t>(row_stride), 1);
  std::vector<std::uint8_t> copy(dense, 2);

  const GraphEngine::AlignUnalignDepadDynamic dyn(shapes, strides);
  // Every run moves the same bytes, whatever they hold after the first.
  for (auto _ : state) {
    if (dynamic)
      dyn.run(buffer.data());
    else
      GraphEngine::fastDepad(shapes, strides, buffer.data());
    benchmark::ClobberMemory();
  }
  const double rate = static_cast<double>(dense) * static_cast<double>(state.iterations());
  const double mem = memcpy_rate(copy.data(), buffer.data(), dense);
  state.counters["GB/s"] = benchmark::Counter(rate / 1e9, benchmark::Counter::kIsRate);
  state.counters["memcpy_GB/s"] = mem / 1e9;
  state.counters["ratio"] = benchmark::Counter(rate / mem, benchmark::Counter::kIsRate);
  const double read = rate * pair.padded / pair.data;
  state.counters["src_GB/s"] = benchmark::Counter(read / 1e9, benchmark::Counter::kIsRate);
  state.counters["src_ratio"] = benchmark::Counter(read / mem, benchmark::Counter::kIsRate);
  if (dynamic) {
    std::string label = "kind " + std::to_string(dyn.kind());
    if (dyn.fixed_kernel() != 0) label += " fixed " + std::to_string(dyn.fixed_kernel());
    if (dyn.uses_avx2_blocks()) label += " avx2 blocks";
    state.SetLabel(label);
  } else {
    state.SetLabel(GraphEngine::to_string(
        GraphEngine::fast_depad_routine(shapes, strides, GraphEngine::process_depad_isa())));
  }
}

const bool kRegistered = [] {
  for (size_t mib : {size_t{1}, size_t{64}})
    for (const Pair& pair : kPairs)
      for (const PathRow& path : kPaths)
        for (bool dynamic : {true, false}) {
          const std::string name = std::string("Depad/") + (dynamic ? "dynamic/" : "fastDepad/") + pair.name + "/" +
                                   std::to_string(mib) + "MiB/" + path.name;
          benchmark::RegisterBenchmark(name.c_str(), [&pair, &path, mib, dynamic](benchmark::State& state) {
            depad(state, pair, mib << 20, path, dynamic);
          })->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(mib > 1 ? 0.5 : 0.2);
        }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
