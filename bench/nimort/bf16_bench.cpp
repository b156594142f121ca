// Float32 <-> bfloat16 over 64 MiB of float32 (16 Mi elements), and over 64 KiB (16 Ki,
// in cache), beside a memcpy of the destination's bytes in the same run. Bytes processed
// count source plus destination.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "transform/bf16_utils.h"
#include "utils/cpu_features.h"

namespace {

constexpr size_t kElements = size_t{16} << 20;

struct Buffers {
  std::vector<uint32_t> fp32 = std::vector<uint32_t>(kElements);
  std::vector<uint16_t> bf16 = std::vector<uint16_t>(kElements);
  Buffers() {
    for (size_t i = 0; i < kElements; ++i) fp32[i] = static_cast<uint32_t>(i * 2654435761u);
    nimort::fp32_to_bf16(fp32.data(), bf16.data(), kElements, 0, false);
  }
};

Buffers& buffers() {
  static Buffers b;
  return b;
}

size_t count(const benchmark::State& state) { return static_cast<size_t>(state.range(0)); }

void finish(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * count(state) * 6));
}

void BM_Fp32ToBf16_Scalar(benchmark::State& state) {
  Buffers& b = buffers();
  for (auto _ : state) nimort::fp32_to_bf16_rne_scalar(b.fp32.data(), b.bf16.data(), count(state));
  finish(state);
}

void BM_Fp32ToBf16_Avx2(benchmark::State& state) {
  if (!nimort::cpu_features().avx2) return state.SkipWithError("no AVX2");
  Buffers& b = buffers();
  for (auto _ : state) nimort::fp32_to_bf16_rne_avx2(b.fp32.data(), b.bf16.data(), count(state));
  finish(state);
}

void BM_Fp32ToBf16_Avx512(benchmark::State& state) {
  if (!nimort::cpu_features().avx512f) return state.SkipWithError("no AVX-512");
  Buffers& b = buffers();
  for (auto _ : state) nimort::fp32_to_bf16_rne_avx512(b.fp32.data(), b.bf16.data(), count(state));
  finish(state);
}

void BM_Fp32ToBf16_MemcpyOfDestination(benchmark::State& state) {
  Buffers& b = buffers();
  std::vector<uint16_t> copy(kElements);
  for (auto _ : state) {
    std::memcpy(copy.data(), b.bf16.data(), count(state) * 2);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * count(state) * 4));
}

void BM_Bf16ToFp32_Scalar(benchmark::State& state) {
  Buffers& b = buffers();
  for (auto _ : state) nimort::bf16_to_fp32_scalar(b.bf16.data(), b.fp32.data(), count(state));
  finish(state);
}

void BM_Bf16ToFp32_Avx512(benchmark::State& state) {
  if (!nimort::cpu_features().avx512f) return state.SkipWithError("no AVX-512");
  Buffers& b = buffers();
  for (auto _ : state) nimort::bf16_to_fp32_avx512(b.bf16.data(), b.fp32.data(), count(state));
  finish(state);
}

void BM_Bf16ToFp32_MemcpyOfDestination(benchmark::State& state) {
  Buffers& b = buffers();
  std::vector<uint32_t> copy(kElements);
  for (auto _ : state) {
    std::memcpy(copy.data(), b.fp32.data(), count(state) * 4);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * count(state) * 8));
}

BENCHMARK(BM_Fp32ToBf16_Scalar)->Arg(kElements)->Arg(16 << 10)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Fp32ToBf16_Avx2)->Arg(kElements)->Arg(16 << 10)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Fp32ToBf16_Avx512)->Arg(kElements)->Arg(16 << 10)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Fp32ToBf16_MemcpyOfDestination)->Arg(kElements)->Arg(16 << 10)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Bf16ToFp32_Scalar)->Arg(kElements)->Arg(16 << 10)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Bf16ToFp32_Avx512)->Arg(kElements)->Arg(16 << 10)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Bf16ToFp32_MemcpyOfDestination)->Arg(kElements)->Arg(16 << 10)->Unit(benchmark::kMicrosecond);

}  // namespace
