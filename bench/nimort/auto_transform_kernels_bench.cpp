// AutoTransform element conversions and channel-blocked conversions: each vector member
// where the processor has it, its plain C++ form, and a plain per-element loop as the
// peer. Figures are bytes of source per second.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "transform/auto_transform_kernels.h"
#include "transform/bf16_utils.h"
#include "transform/channel_blocked_convert.h"
#include "transform/half_precision.h"
#include "utils/cpu_features.h"

namespace {

// Times three conversions of float32 data: to int8 with a scale and offset, to half precision, and
// to channel-blocked bf16. The first two take their kernel as a function pointer and share the
// input from values(), so the contenders differ only in the call inside the loop; the third
// selects its form by number. Buffers and the plan are made before the timed loop, and set_bytes
// then turns the iteration count into a source-byte rate.
constexpr uint64_t kCount = 1 << 20;

// The fixed seed gives every contender the same input. The range stays well below 65504, the
// largest finite half-precision value, so narrowing never overflows to infinity.
std::vector<float> values() {
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> d(-200.0f, 200.0f);
  std::vector<float> v(kCount);
  for (auto& x : v) x = d(rng);
  return v;
}

void set_bytes(benchmark::State& state, uint64_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

using Quantize = void (*)(const void*, void*, uint64_t, float, float);

void BM_QuantizeInt8(benchmark::State& state, Quantize k, bool needs_avx2) {
  // The test has to precede the call through k, since running AVX2 code on a processor without it
  // faults. Returning here also avoids building the buffers.
  if (needs_avx2 && !nimort::avx2_conversion_usable(nimort::runnable_cpu_features(), false)) {
    state.SkipWithError("skipped: no AVX2/FMA on this processor");
    return;
  }
  const std::vector<float> src = values();
  std::vector<int8_t> dst(kCount);
  for (auto _ : state) {
    // Scale 0.5 and offset 3 map inputs of -200 to 200 onto -97 to 103, so the results fit int8
    // without saturating.
    k(src.data(), dst.data(), kCount, 0.5f, 3.0f);
    benchmark::DoNotOptimize(dst.data());
  }
  set_bytes(state, kCount * 4);
}

// The peer: one element at a time, rounded half away from zero and clamped.
void scalar_quantize(const void* src, void* dst, uint64_t count, float m, float a) {
  const auto* s = static_cast<const float*>(src);
  auto* d = static_cast<int8_t*>(dst);
  for (uint64_t i = 0; i < count; ++i) {
    // The clamp comes before the cast because converting a float beyond int8's range is undefined.
    // With m = 0.5 and a = 3, an input of -1 gives 2.5 and is stored as 3, while 300 would give
    // 153 and be stored as 127.
    const float r = std::round(std::fma(m, s[i], a));
    d[i] = static_cast<int8_t>(r > 127.0f ? 127.0f : r < -128.0f ? -128.0f : r);
  }
}

BENCHMARK_CAPTURE(BM_QuantizeInt8, avx2_member, nimort::quantize_fp32_to_int8_avx2, true);
BENCHMARK_CAPTURE(BM_QuantizeInt8, plain_form, nimort::plain::quantize_fp32_to_int8_avx2, false);
BENCHMARK_CAPTURE(BM_QuantizeInt8, scalar_loop, scalar_quantize, false);

using Convert = void (*)(const void*, void*, uint64_t);

void BM_NarrowToHalf(benchmark::State& state, Convert k, bool needs_f16c) {
  if (needs_f16c && !nimort::runnable_cpu_features().f16c) {
    state.SkipWithError("skipped: no F16C on this processor");
    return;
  }
  const std::vector<float> src = values();
  std::vector<uint16_t> dst(kCount);
  for (auto _ : state) {
    k(src.data(), dst.data(), kCount);
    benchmark::DoNotOptimize(dst.data());
  }
  set_bytes(state, kCount * 4);
}

void scalar_narrow(const void* src, void* dst, uint64_t count) {
  const auto* s = static_cast<const uint32_t*>(src);
  auto* d = static_cast<uint16_t*>(dst);
  for (uint64_t i = 0; i < count; ++i) d[i] = nimort::fp32_to_fp16_bits(s[i]);
}

BENCHMARK_CAPTURE(BM_NarrowToHalf, f16c_member, nimort::convert_fp32_to_fp16_f16c, true);
BENCHMARK_CAPTURE(BM_NarrowToHalf, scalar_loop, scalar_narrow, false);

// fp32 NCHW [1, 64, 32, 32] -> bf16 NHCWC with S = 32: the element loop (what runs without
// AVX-512) beside the tile path's plain form and, where the processor has it, its
// intrinsic form.
void BM_ChannelBlockedBf16(benchmark::State& state, int which) {
  const nimort::CpuFeatures f = nimort::runnable_cpu_features();
  // Form 2 calls the intrinsic member directly, with no fallback, so it alone needs this test.
  if (which == 2 && !(f.avx512f && f.avx512bw && f.avx512vl)) {
    state.SkipWithError("skipped: no AVX-512 F/BW/VL on this processor");
    return;
  }
  const uint64_t n = 1, c = 64, h = 32, w = 32;
  // 64 channels in blocks of 32 give the 2 in the destination shape. The blocks divide evenly, so
  // source and destination both hold 65,536 elements. Planning happens once and is not timed.
  const nimort::ChannelBlockedPlan plan =
      nimort::plan_channel_blocked_conversion(0, {n, c, h, w}, 0, 32, {n, h, 2, w, 32}, false, false);
  std::vector<float> src(n * c * h * w);
  std::mt19937 rng(2);
  for (auto& x : src) x = static_cast<float>(rng() % 1000) / 7.0f;
  std::vector<uint16_t> dst(n * h * 2 * w * 32);
  for (auto _ : state) {
    if (which == 0) {
      // The cap lasts for this branch only and makes the public entry take the element loop even
      // on an AVX-512 machine. Setting and lifting it falls inside the timed iteration.
      platform::os::ScopedCpuCap none(platform::os::CpuCap::none);
      nimort::nchw_to_channel_blocked_bf16(src.data(), dst.data(), n, c, h, w, plan);
    } else if (which == 1) {
      nimort::plain::nchw_to_channel_blocked_bf16_avx512(src.data(), dst.data(), n, c, h, w, plan);
    } else {
      nimort::nchw_to_channel_blocked_bf16_avx512(src.data(), dst.data(), n, c, h, w, plan);
    }
    benchmark::DoNotOptimize(dst.data());
  }
  set_bytes(state, src.size() * 4);
}

BENCHMARK_CAPTURE(BM_ChannelBlockedBf16, element_loop, 0);
BENCHMARK_CAPTURE(BM_ChannelBlockedBf16, tile_plain_form, 1);
BENCHMARK_CAPTURE(BM_ChannelBlockedBf16, tile_avx512, 2);

}  // namespace
