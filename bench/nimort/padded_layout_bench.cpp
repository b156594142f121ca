// The padded layout engine beside memcpy in the same iterations.
//
// Depad row copies (the inner-stride modes, and the generic modes of 4-D and 5-D) on
// dense results of 64 MiB, whose padded sources are larger. Each iteration runs the plan
// once (the measured time) and then copies with memcpy, between two other buffers, as many
// bytes as the larger side of the plan: the padded tensor (read by a depad, written by a
// pad). "ratio" is the plan's rate over memcpy's; the figure to read is the "_median" row
// of 5 rounds (goal: at least 0.5). Cases whose plan moves single bytes also run under the
// lower processor-feature caps, which force the fallbacks of their vector loops.
//
// The vector modes (pad permute and zero extension, depad row compaction and
// downconvert) run only where the processor has the AVX-512 extensions their members
// use; elsewhere they report "skipped". Plans follow the processor's own flags.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <vector>

#include "beside_memcpy.h"
#include "cpu_cap_cases.h"
#include "transform/padded_layout_engine.h"

namespace {

using nimort::AlignUnalignDepadDynamic;
using nimort::AlignUnalignDynamic;

using brelan::bench::cap_label;
using platform::os::CpuCap;

// A depad of the given lists under a cap; `mode` is the one the shapes should select.
void BM_Depad(benchmark::State& state, std::vector<int32_t> shapes, std::vector<int32_t> strides, int32_t mode,
              std::optional<CpuCap> cap = std::nullopt) {
  std::optional<platform::os::ScopedCpuCap> scoped;
  if (!brelan::bench::enter_cap(state, cap, scoped)) return;
  const AlignUnalignDepadDynamic plan(shapes, strides);
  if (plan.mode() != mode) {
    return state.SkipWithError((std::string("skipped: this processor selects ") + plan.mode_name()).c_str());
  }
  if ((plan.is_downconvert_mode() || plan.mode() == AlignUnalignDepadDynamic::k4dMtoN ||
       plan.mode() == AlignUnalignDepadDynamic::k5dMtoN) &&
      !plan.runs_intrinsics()) {
    return state.SkipWithError("skipped: this processor lacks the AVX-512 member");
  }
  const std::vector<uint8_t> src = brelan::bench::byte_pattern(static_cast<size_t>(plan.src_bytes()));
  std::vector<uint8_t> dst(static_cast<size_t>(plan.dense_bytes()));
  brelan::bench::measure_beside_memcpy(state, [&] { plan.run(src.data(), dst.data()); },
                                       brelan::bench::MovedBytes{src.size(), dst.size()});
  state.SetLabel(cap_label(cap));
}

// A pad of dense rows of n bytes into rows of p bytes (a vector mode).
void BM_Pad(benchmark::State& state, int32_t rows, int32_t n, int32_t p) {
  const AlignUnalignDynamic plan({1, 1, rows, p}, {{0, 1}, {0, 1}, {0, rows}, {0, n}});
  if (!plan.simd_eligible() || !plan.runs_intrinsics()) {
    return state.SkipWithError("skipped: this processor lacks the AVX-512 member");
  }
  const std::vector<uint8_t> src = brelan::bench::byte_pattern(static_cast<size_t>(plan.total_bytes()));
  std::vector<uint8_t> dst(plan.padded_bytes());
  brelan::bench::measure_beside_memcpy(state, [&] { plan.run(src.data(), dst.data()); },
                                       brelan::bench::MovedBytes{src.size(), dst.size()});
}

constexpr auto rounds = brelan::bench::millisecond_rounds;

using D = AlignUnalignDepadDynamic;
constexpr int32_t kMiB = 1 << 20;

// Rows of W bytes at a pitch of P bytes, 64 MiB of rows in all.
std::vector<int32_t> rows_4d(int32_t w) { return {1, 64, kMiB / w, w}; }
std::vector<int32_t> pitch_4d(int32_t w, int32_t p) { return {64 * (kMiB / w) * p, (kMiB / w) * p, p, 1}; }

BENCHMARK_CAPTURE(BM_Depad, inner_stride1_64_of_96, rows_4d(64), pitch_4d(64, 96), D::k4dInnerStride1)
    ->Apply(rounds);
BENCHMARK_CAPTURE(BM_Depad, inner_stride1_64_of_128, rows_4d(64), pitch_4d(64, 128), D::k4dInnerStride1)
    ->Apply(rounds);
BENCHMARK_CAPTURE(BM_Depad, inner_stride1_256_of_320, rows_4d(256), pitch_4d(256, 320), D::k4dInnerStride1)
    ->Apply(rounds);
// Planes of 256 rows of 256 bytes, each plane followed by 4 KiB of padding.
BENCHMARK_CAPTURE(BM_Depad, inner_stride2_planes_64k, std::vector<int32_t>{1, 1024, 256, 256},
                  std::vector<int32_t>{1024 * 69632, 69632, 256, 1}, D::k4dInnerStride2)
    ->Apply(rounds);
BENCHMARK_CAPTURE(BM_Depad, generic_5d_64_of_96, std::vector<int32_t>{1, 4, 16, 16384, 64},
                  std::vector<int32_t>{4 * 16 * 16384 * 96, 16 * 16384 * 96, 16384 * 96, 96, 1}, D::k5dGeneric)
    ->Apply(rounds);
// Bytes two apart: one byte per element (no rows), also under the lower caps; and the
// same bytes as rows of one byte (which processors with AVX-512BW downconvert instead).
std::vector<int32_t> stride2_shapes() { return {1, 64, 1024, 1024}; }
std::vector<int32_t> stride2_strides() { return {64 * 1024 * 2048, 1024 * 2048, 2048, 2}; }
BENCHMARK_CAPTURE(BM_Depad, generic_4d_stride2, stride2_shapes(), stride2_strides(), D::k4dGeneric)->Apply(rounds);
BENCHMARK_CAPTURE(BM_Depad, generic_4d_stride2_avx2, stride2_shapes(), stride2_strides(), D::k4dGeneric, CpuCap::avx2)
    ->Apply(rounds);
BENCHMARK_CAPTURE(BM_Depad, generic_4d_stride2_none, stride2_shapes(), stride2_strides(), D::k4dGeneric, CpuCap::none)
    ->Apply(rounds);
BENCHMARK_CAPTURE(BM_Depad, no_inner_stride2, std::vector<int32_t>{1, 64, kMiB, 1},
                  std::vector<int32_t>{64 * kMiB * 2, kMiB * 2, 2, 1}, D::k4dNoInner)
    ->Apply(rounds);

// Vector modes.
BENCHMARK_CAPTURE(BM_Depad, mton_8_of_5, std::vector<int32_t>{1, 64, kMiB / 5 / 8 * 8, 5},
                  std::vector<int32_t>{64 * (kMiB / 5 / 8 * 8) * 8, (kMiB / 5 / 8 * 8) * 8, 8, 1}, D::k4dMtoN)
    ->Apply(rounds);
BENCHMARK_CAPTURE(BM_Depad, mton_4_of_3, std::vector<int32_t>{1, 64, kMiB / 3 / 16 * 16, 3},
                  std::vector<int32_t>{64 * (kMiB / 3 / 16 * 16) * 4, (kMiB / 3 / 16 * 16) * 4, 4, 1}, D::k4dMtoN)
    ->Apply(rounds);
BENCHMARK_CAPTURE(BM_Depad, mton_12_of_10, std::vector<int32_t>{1, 64, kMiB / 10 / 5 * 5, 10},
                  std::vector<int32_t>{64 * (kMiB / 10 / 5 * 5) * 12, (kMiB / 10 / 5 * 5) * 12, 12, 1}, D::k4dMtoN)
    ->Apply(rounds);
BENCHMARK_CAPTURE(BM_Depad, downconvert_2_to_1, std::vector<int32_t>{1, 64, kMiB, 1},
                  std::vector<int32_t>{64 * kMiB * 2, kMiB * 2, 2, 1}, D::kDownconvert2to1)
    ->Apply(rounds);
BENCHMARK_CAPTURE(BM_Pad, permute_3_to_4_224x224, 224 * 224, 3, 4)
    ->Apply(brelan::bench::microsecond_rounds);
BENCHMARK_CAPTURE(BM_Pad, permute_3_to_4_64mib, (64 * kMiB) / 3, 3, 4)->Apply(rounds);
BENCHMARK_CAPTURE(BM_Pad, zext_2_to_4_64mib, 32 * kMiB, 2, 4)->Apply(rounds);

}  // namespace
