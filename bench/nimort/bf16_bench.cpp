// Float32 <-> bfloat16 over 64 MiB of float32 (16 Mi elements), and over 64 KiB (16 Ki,
// in cache), beside a memcpy of the destination's bytes in the same run. Bytes processed
// count source plus destination. Each member runs by itself, and the public entries run
// the member they choose on this processor (labelled): on an AVX-512 machine "chosen"
// should be at least as fast as the AVX2 member. A member the processor lacks is skipped.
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
  std::vector<uint32_t> copy = std::vector<uint32_t>(kElements);
  Buffers() {
    for (size_t i = 0; i < kElements; ++i) fp32[i] = static_cast<uint32_t>(i * 2654435761u);
    nimort::fp32_to_bf16(fp32.data(), bf16.data(), kElements, 0, false);
  }
};

Buffers& buffers() {
  static Buffers b;
  return b;
}

enum class Needs { nothing, avx2, avx512 };

using Kernel = void (*)(const void*, void*, uint64_t);

// One member over state.range(0) elements; `narrow` is the direction.
void BM_Convert(benchmark::State& state, Kernel kernel, bool narrow, Needs needs) {
  const nimort::CpuFeatures cpu = nimort::cpu_features();
  if ((needs == Needs::avx2 && !cpu.avx2) || (needs == Needs::avx512 && !nimort::bf16_avx512_usable(cpu))) {
    return state.SkipWithError("skipped: this processor lacks the member");
  }
  Buffers& b = buffers();
  const auto n = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    if (narrow) {
      kernel(b.fp32.data(), b.bf16.data(), n);
    } else {
      kernel(b.bf16.data(), b.fp32.data(), n);
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n * 6));
}

// The public entry over state.range(0) elements, labelled with the member it took.
void BM_Chosen(benchmark::State& state, bool narrow) {
  Buffers& b = buffers();
  const auto n = static_cast<size_t>(state.range(0));
  int32_t vector = 0;
  for (auto _ : state) {
    vector = narrow ? nimort::fp32_to_bf16(b.fp32.data(), b.bf16.data(), n, 0, true)
                    : nimort::bf16_to_fp32(b.bf16.data(), b.fp32.data(), n, true);
    benchmark::ClobberMemory();
  }
  const nimort::CpuFeatures cpu = nimort::cpu_features();
  state.SetLabel(vector == 1 ? "avx512 member" : (narrow && cpu.avx2 ? "avx2 member" : "scalar member"));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n * 6));
}

// The peer: a copy of what the conversion writes.
void BM_MemcpyOfDestination(benchmark::State& state, size_t width) {
  Buffers& b = buffers();
  const size_t bytes = static_cast<size_t>(state.range(0)) * width;
  for (auto _ : state) {
    std::memcpy(b.copy.data(), b.fp32.data(), bytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes * 2));
}

#define NIMORT_BF16_BENCH(...) \
  BENCHMARK_CAPTURE(__VA_ARGS__)->Arg(kElements)->Arg(16 << 10)->Unit(benchmark::kMicrosecond)
NIMORT_BF16_BENCH(BM_Convert, fp32_to_bf16_scalar, nimort::fp32_to_bf16_rne_scalar, true, Needs::nothing);
NIMORT_BF16_BENCH(BM_Convert, fp32_to_bf16_avx2, nimort::fp32_to_bf16_rne_avx2, true, Needs::avx2);
NIMORT_BF16_BENCH(BM_Convert, fp32_to_bf16_avx512, nimort::fp32_to_bf16_rne_avx512, true, Needs::avx512);
NIMORT_BF16_BENCH(BM_Chosen, fp32_to_bf16_chosen, true);
NIMORT_BF16_BENCH(BM_MemcpyOfDestination, bf16_bytes, 2);
NIMORT_BF16_BENCH(BM_Convert, bf16_to_fp32_scalar, nimort::bf16_to_fp32_scalar, false, Needs::nothing);
NIMORT_BF16_BENCH(BM_Convert, bf16_to_fp32_avx512, nimort::bf16_to_fp32_avx512, false, Needs::avx512);
NIMORT_BF16_BENCH(BM_Chosen, bf16_to_fp32_chosen, false);
NIMORT_BF16_BENCH(BM_MemcpyOfDestination, fp32_bytes, 4);

}  // namespace
