// Input pads beside memcpy: fastPad and AlignUnalignDynamic per pixel layout, tensor
// size and path. A pad reads the dense source and writes the larger padded tensor:
// memcpy of the padded size runs in the same iterations, "GB/s" counts padded bytes and
// "ratio" is the pad's rate over memcpy's; medians of 5 rounds.
//
// Rows: <routine>/<data>to<padded>/<size>/<path>. Sizes: "rows<64B" (1 MiB of rows under
// 64 source bytes, with column padding, so the pads go row by row), "1MiB" and "64MiB"
// (whole tensors). Paths: "scalar", "avx" (fastPad) or "avx2" (AlignUnalignDynamic), and
// "avx512"; a path the processor lacks is reported as skipped.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "beside_memcpy.h"
#include "graph-engine/kernel_runners/utils/AlignUnalignDynamic.hpp"
#include "graph-engine/kernel_runners/utils/FastPad.hpp"
#include "graph-engine/settings.hpp"
#include "platform/os/cpu_features.h"

namespace {

using GraphEngine::PadShape;
using GraphEngine::PadSlices;
using platform::os::CpuCap;

struct Layout {
  int data;
  int padded;
};

const Layout kLayouts[] = {{1, 4}, {2, 4}, {3, 4}, {2, 8}, {3, 8}, {3, 16}, {6, 8}};

enum class Size { small_rows, mib1, mib64 };

struct Case {
  PadShape shape;
  PadSlices slices;
};

Case make_case(const Layout& layout, Size size) {
  if (size == Size::small_rows) {
    const int width = 63 / layout.data;  // source rows under 64 bytes
    const int padded_width = width + 4;
    const int rows = (1 << 20) / (padded_width * layout.padded);
    return {{1, rows, padded_width, layout.padded}, {{0, 1}, {0, rows}, {0, width}, {0, layout.data}}};
  }
  const int width = size == Size::mib1 ? 256 : 1024;
  const int rows = (size == Size::mib1 ? (1 << 20) : (64 << 20)) / (width * layout.padded);
  return {{1, rows, width, layout.padded}, {{0, 1}, {0, rows}, {0, width}, {0, layout.data}}};
}

std::uint64_t product(const PadShape& shape) {
  return GraphEngine::fast_pad_detail::check_pad_layout(shape, PadSlices(shape.size(), {0, 1})).output;
}

std::uint64_t source_size(const Case& c) { return GraphEngine::fast_pad_detail::check_pad_layout(c.shape, c.slices).input; }

struct FreeDeleter {
  void operator()(std::uint8_t* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<std::uint8_t, FreeDeleter>;

// 64-byte aligned, every page touched.
Buffer make_buffer(std::uint64_t bytes, std::uint8_t fill) {
  const std::uint64_t rounded = (bytes + 63) / 64 * 64;
  Buffer buffer(static_cast<std::uint8_t*>(std::aligned_alloc(64, rounded == 0 ? 64 : rounded)));
  std::memset(buffer.get(), fill, rounded);
  return buffer;
}

// Times `pad` beside memcpy of the padded size, which is larger than the source.
template <typename Pad>
void measure(benchmark::State& state, const Case& c, Pad pad) {
  brelan::bench::measure_beside_memcpy(state, pad, brelan::bench::MovedBytes{source_size(c), product(c.shape)});
}

const char* size_name(Size size) {
  return size == Size::small_rows ? "rows<64B" : size == Size::mib1 ? "1MiB" : "64MiB";
}

struct PathChoice {
  const char* name;
  CpuCap cap;
};

bool has_fastpad_kernel(const Layout& l) {
  return l.padded == 4 && l.data <= 3;  // 1, 2, 3 -> 4 have AVX kernels; 2 -> 8 needs AVX-512
}

void register_all() {
  const GraphEngine::CpuFlags flags = GraphEngine::cpu_flags();
  const bool fastpad_avx512 = GraphEngine::fast_pad_detail::avx512_kernel_flags(flags);
  for (const Layout& layout : kLayouts) {
    for (const Size size : {Size::small_rows, Size::mib1, Size::mib64}) {
      const std::string layout_name = std::to_string(layout.data) + "to" + std::to_string(layout.padded);
      const std::string tail = layout_name + "/" + size_name(size) + "/";

      std::vector<PathChoice> fastpad_paths{{"scalar", CpuCap::none}};
      if (has_fastpad_kernel(layout)) fastpad_paths.push_back({"avx", CpuCap::avx});
      if (has_fastpad_kernel(layout) || (layout.data == 2 && layout.padded == 8)) {
        fastpad_paths.push_back({"avx512", CpuCap::avx512});
      }
      for (const PathChoice& path : fastpad_paths) {
        const bool available = path.cap != CpuCap::avx512 || fastpad_avx512;
        brelan::bench::beside_memcpy_rounds(benchmark::RegisterBenchmark(
            ("fastPad/" + tail + path.name).c_str(),
            [layout, size, path, available](benchmark::State& state) {
              if (!available) {
                state.SkipWithError("skipped: the processor lacks the AVX-512 extensions of this path");
                return;
              }
              const Case c = make_case(layout, size);
              Buffer source = make_buffer(source_size(c), 7), destination = make_buffer(product(c.shape), 0);
              platform::os::ScopedCpuCap cap(path.cap);
              measure(state, c, [&] { GraphEngine::fastPad(source.get(), destination.get(), c.shape, c.slices); });
            })->Unit(benchmark::kMicrosecond));
      }

      for (const PathChoice& path :
           {PathChoice{"scalar", CpuCap::none}, PathChoice{"avx2", CpuCap::avx2}, PathChoice{"avx512", CpuCap::avx512}}) {
        brelan::bench::beside_memcpy_rounds(benchmark::RegisterBenchmark(
            ("AlignUnalignDynamic/" + tail + path.name).c_str(),
            [layout, size, path](benchmark::State& state) {
              const Case c = make_case(layout, size);
              const GraphEngine::AlignUnalignDynamic pad(c.shape, c.slices);
              platform::os::ScopedCpuCap cap(path.cap);
              const auto taken = pad.path(GraphEngine::cpu_flags());
              const auto wanted = path.cap == CpuCap::none   ? GraphEngine::AlignUnalignDynamic::Path::scalar_4d
                                  : path.cap == CpuCap::avx2 ? GraphEngine::AlignUnalignDynamic::Path::avx2
                                                             : GraphEngine::AlignUnalignDynamic::Path::avx512;
              if (taken != wanted) {
                state.SkipWithError("skipped: the processor lacks the extensions of this path");
                return;
              }
              // The destination is cleared once, as the runner does when it makes it.
              Buffer source = make_buffer(source_size(c), 7), destination = make_buffer(product(c.shape), 0);
              measure(state, c, [&] { pad.run(source.get(), destination.get()); });
            })->Unit(benchmark::kMicrosecond));
      }
    }
  }
}

const bool registered = (register_all(), true);

}  // namespace
