// The transposed working copy of a matmul operand (transpose_matrix, as the "matmul" kernel
// makes it for transpose_a and transpose_b) beside memcpy of the same bytes, on one thread:
// 4-byte words at 96 x 96 (a linear layer of a dense head), 1000 x 512 (a classifier's
// weights), 2048 x 1024 (8 MiB, beyond the second-level cache but not streamed) and
// 4096 x 4096 (64 MiB, streamed), 8-byte words at 1000 x 512; with the processor's own
// features and under the caps avx and none. "ratio" is the transposition's rate over
// memcpy's (the goal: at least 0.5 with the processor's own features).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "beside_memcpy.h"
#include "cpu_cap_cases.h"
#include "op/matmul.h"

namespace {

template <typename W>
void transpose_case(benchmark::State& state, std::int64_t rows, std::int64_t cols,
                    std::optional<platform::os::CpuCap> cap) {
  std::optional<platform::os::ScopedCpuCap> scoped;
  if (!brelan::bench::enter_cap(state, cap, scoped)) return;
  const std::uint64_t count = static_cast<std::uint64_t>(rows * cols);
  std::vector<W> src(count), dst(count);
  for (std::uint64_t i = 0; i < count; ++i) src[i] = static_cast<W>(i * 2654435761u);
  brelan::bench::measure_beside_memcpy(
      state, [&] { wesk::cpu::transpose_matrix(rows, cols, src.data(), dst.data()); }, count * sizeof(W));
  state.SetLabel(brelan::bench::cap_label(cap));
}

void register_cases() {
  struct Shape {
    std::int64_t rows, cols;
  };
  const std::optional<platform::os::CpuCap> caps[] = {std::nullopt, platform::os::CpuCap::avx,
                                                      platform::os::CpuCap::none};
  for (const auto& cap : caps) {
    const std::string label = cap ? std::string("/") + platform::os::cpu_cap_name(*cap) : "/own";
    for (const Shape s : {Shape{96, 96}, Shape{1000, 512}, Shape{2048, 1024}, Shape{4096, 4096}}) {
      const std::string name = "transpose_4byte/" + std::to_string(s.rows) + "x" + std::to_string(s.cols) + label;
      brelan::bench::microsecond_rounds(benchmark::RegisterBenchmark(
          name.c_str(), [s, cap](benchmark::State& st) { transpose_case<std::uint32_t>(st, s.rows, s.cols, cap); }));
    }
    const std::string name = "transpose_8byte/1000x512" + label;
    brelan::bench::microsecond_rounds(benchmark::RegisterBenchmark(
        name.c_str(), [cap](benchmark::State& st) { transpose_case<std::uint64_t>(st, 1000, 512, cap); }));
  }
}

}  // namespace

int main(int argc, char** argv) {
  register_cases();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
