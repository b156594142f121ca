#pragma once

#include <cstdint>
#include <vector>

#include "utils/cpu_features.h"

// Conversions between float32 and bfloat16 bit patterns on caller-owned buffers (any
// alignment, no overlap), and the bfloat16 depad that crops while widening.
//
// Float32 to bfloat16, per 32-bit pattern b (no special case for infinity or NaN):
//   mode 0, round to nearest even: s = b + 0x7FFF + ((b >> 16) & 1) modulo 2^32,
//           h = s >> 16, held at 0xFF7F when above it
//   mode other than 0, truncation: h = b >> 16, held at 0xFF00 when above it
// Bfloat16 to float32: b = h << 16.
namespace nimort {

// The round-to-nearest-even rule of one pattern (mode 0 above).
inline uint16_t fp32_to_bf16_rne_bits(uint32_t b) {
  const uint32_t s = b + 0x7FFFu + ((b >> 16) & 1u);
  return static_cast<uint16_t>((s < 0xFF7F0000u ? s : 0xFF7F0000u) >> 16);
}

// The extensions the AVX-512 members are compiled for: at 512 bits the 16-bit lanes need
// avx512bw, and g++ finishes the loops on 256-bit registers, which needs avx512vl.
#define NIMORT_BF16_AVX512_TARGET "avx512f,avx512bw,avx512vl"

// Whether the flags let the AVX-512 members run; fp32_to_bf16, bf16_to_fp32 and the
// bfloat16 casts choose them by it.
inline bool bf16_avx512_usable(const CpuFeatures& f) {
  return platform::os::cpu_runs_target(f, NIMORT_BF16_AVX512_TARGET);
}

// Returns 1 when the AVX-512 kernel did the work (allow_simd set and
// bf16_avx512_usable(cpu_features())), else 0.
int32_t fp32_to_bf16(const void* src, void* dst, uint64_t count, int32_t mode, bool allow_simd);
int32_t bf16_to_fp32(const void* src, void* dst, uint64_t count, bool allow_simd);

// The kernels, each giving the bytes of the rule above, all from one loop compiled for
// each target. The AVX-512 members need bf16_avx512_usable, the AVX2 members avx2;
// callers check the flags (nimort::cpu_features()). fp32_to_bf16
// takes the AVX2 members on processors without AVX-512.
void fp32_to_bf16_rne_scalar(const void* src, void* dst, uint64_t count);
void fp32_to_bf16_trunc_scalar(const void* src, void* dst, uint64_t count);
void bf16_to_fp32_scalar(const void* src, void* dst, uint64_t count);
void fp32_to_bf16_rne_avx2(const void* src, void* dst, uint64_t count);
void fp32_to_bf16_trunc_avx2(const void* src, void* dst, uint64_t count);
void fp32_to_bf16_rne_avx512(const void* src, void* dst, uint64_t count);
void fp32_to_bf16_trunc_avx512(const void* src, void* dst, uint64_t count);
void bf16_to_fp32_avx512(const void* src, void* dst, uint64_t count);

// Widens the dense bfloat16 tensor of src_shape at src into the float32 tensor of
// dst_shape at dst, cropping every axis to its first dst_shape[k] entries. Ranks 1 to 6.
// Returns 3 when the last row was widened by the AVX-512 kernel, else 2. Shape errors
// throw before anything is written.
int32_t bf16_depad_to_fp32(const void* src, void* dst, const std::vector<uint64_t>& src_shape,
                           const std::vector<uint64_t>& dst_shape, bool allow_simd);

}  // namespace nimort
