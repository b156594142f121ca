// In-place output depad (AlignUnalignDepadDynamic and fastDepad) per layout and path,
// beside memcpy in the same iterations. A depad reads the strided tensor and writes the
// dense one, p/d times smaller: memcpy copies the larger side, the strided bytes, and the
// sizes ("1MiB", "64MiB") are those of the strided tensor. "GB/s" counts strided bytes,
// 10^9 per second, and "ratio" is that rate over memcpy's; medians of 5 rounds.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "beside_memcpy.h"
#include "graph-engine/kernel_runners/utils/AlignUnalignDepadDynamic.hpp"
#include "graph-engine/kernel_runners/utils/FastDepad.hpp"
#include "platform/os/cpu_features.h"

namespace {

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

void depad(benchmark::State& state, const Pair& pair, size_t strided_bytes, const PathRow& path, bool dynamic) {
  const std::string why = missing(path.cap);
  if (!why.empty()) {
    state.SkipWithError(("skipped: " + why).c_str());
    return;
  }
  platform::os::ScopedCpuCap cap(path.cap);
  const std::int32_t row_stride = kWidth * pair.padded;
  const std::int32_t rows = static_cast<std::int32_t>(strided_bytes / static_cast<size_t>(row_stride));
  const std::vector<std::int32_t> shapes{1, rows, kWidth, pair.data};
  const std::vector<std::int32_t> strides{rows * row_stride, row_stride, pair.padded, 1};
  const size_t dense = size_t{kWidth} * pair.data * rows;
  const size_t strided = static_cast<size_t>(rows) * static_cast<size_t>(row_stride);
  std::vector<std::uint8_t> buffer(strided, 1);

  const GraphEngine::AlignUnalignDepadDynamic dyn(shapes, strides);
  // Every run moves the same bytes, whatever they hold after the first.
  brelan::bench::measure_beside_memcpy(
      state,
      [&] {
        if (dynamic)
          dyn.run(buffer.data());
        else
          GraphEngine::fastDepad(shapes, strides, buffer.data());
      },
      brelan::bench::MovedBytes{strided, dense});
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
          brelan::bench::beside_memcpy_rounds(
              benchmark::RegisterBenchmark(name.c_str(), [&pair, &path, mib, dynamic](benchmark::State& state) {
                depad(state, pair, mib << 20, path, dynamic);
              })->Unit(benchmark::kMicrosecond)->MinTime(mib > 1 ? 0.3 : 0.1));
        }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
