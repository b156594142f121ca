#pragma once

#include <cstdint>

#include "utils/cpu_features.h"

// The element conversions and layout kernels behind AutoTransform: free functions on
// caller-owned dense buffers, with no state, no allocation and no errors.
//
// Vector members and their processor needs. The AutoTransform's conversion routines
// take a 16-lane member when avx512_conversion_usable holds, else an 8-lane member when
// avx2_conversion_usable holds, else their own scalar loop. Every member also checks
// the flags itself (nimort::runnable_cpu_features()) and runs a plain C++ form of the
// same lanes, steps and tail where the processor lacks them: the bytes are those of the
// member either way, and no instruction runs where it is missing. The plain forms are
// reachable directly in nimort::plain for tests.
namespace nimort {

// The target of the 16-lane members, checked as a whole (clang lets avx512f code use
// AVX2, FMA and F16C too). The members that convert half precision also need f16c.
#define NIMORT_CONVERSION_512_TARGET "avx512f"
inline bool avx512_conversion_usable(const CpuFeatures& f, bool half_precision) {
  return platform::os::cpu_runs_target(f, NIMORT_CONVERSION_512_TARGET) && (!half_precision || f.f16c);
}
inline bool avx2_conversion_usable(const CpuFeatures& f, bool half_precision) {
  return f.avx2 && f.fma && (!half_precision || f.f16c);
}
// The two F16C converters, where the AutoTransform would take them under avx2.
inline bool f16c_conversion_usable(const CpuFeatures& f) { return f.avx2 && f.f16c; }

// ---- Element conversions --------------------------------------------------------------
//
// Each converts `count` elements front to back, any alignment, no overlap. fp16 values
// are binary16 bit patterns. Quantize members take m (1 / scale) and a (zero point),
// dequantize members s (scale) and a.
//
// Quantize: y = m x v + a as one fused multiply-add (an fp16 v widened exactly first).
//   Vector lanes: y clamped to [lo, hi] (a NaN passes), converted with ties to even
//     (NaN and values outside int32 give INT32_MIN), then narrowed with saturation
//     (16-lane members: a NaN ends as lo) or, in the 8-lane members, the low byte of each
//     32-bit lane is stored (a NaN stores 0). The int32 member has no clamp: a NaN or a y
//     outside int32 gives INT32_MIN, large positive values included.
//   Tail (the last count mod 16, or mod 8, elements): rounded half away from zero,
//     truncated to int32 (NaN and out of range give INT32_MIN), then min(hi), max(lo).
// Dequantize: (fp32(q) - a) x s, a subtraction and a multiplication each rounded to fp32
//   (no fused form), then for fp16 destinations the narrowing with ties to even. Lanes
//   and tail give the same bits.
// Half conversions: the widening is exact (a NaN comes out quiet, as the instruction
//   makes it), the narrowing rounds to nearest even; lanes and tail give the same bits.
//
// Main-loop steps (elements): int8 16-lane quantize 64; the other 16-lane members 32,
// except int8 -> fp16 (16); 8-lane members 8; the F16C converters 16 then 8. The 16-lane
// members of several vectors per step prefetch the next step's source (T0 hint).

void quantize_fp32_to_int8_avx512(const void* src, void* dst, uint64_t count, float m, float a);
void quantize_fp32_to_int8_avx2(const void* src, void* dst, uint64_t count, float m, float a);
void quantize_fp32_to_int16_avx512(const void* src, void* dst, uint64_t count, float m, float a);
void quantize_fp32_to_int32_avx512(const void* src, void* dst, uint64_t count, float m, float a);
void quantize_fp16_to_int8_avx512(const void* src, void* dst, uint64_t count, float m, float a);
void quantize_fp16_to_int8_avx2(const void* src, void* dst, uint64_t count, float m, float a);

void dequantize_int8_to_fp32_avx512(const void* src, void* dst, uint64_t count, float s, float a);
void dequantize_int8_to_fp32_avx2(const void* src, void* dst, uint64_t count, float s, float a);
void dequantize_int16_to_fp32_avx512(const void* src, void* dst, uint64_t count, float s, float a);
void dequantize_int32_to_fp32_avx512(const void* src, void* dst, uint64_t count, float s, float a);
void dequantize_int32_to_fp32_avx2(const void* src, void* dst, uint64_t count, float s, float a);
void dequantize_int8_to_fp16_avx512(const void* src, void* dst, uint64_t count, float s, float a);
void dequantize_int8_to_fp16_avx2(const void* src, void* dst, uint64_t count, float s, float a);

void convert_fp16_to_fp32_f16c(const void* src, void* dst, uint64_t count);
void convert_fp32_to_fp16_f16c(const void* src, void* dst, uint64_t count);

// ---- Layout kernels --------------------------------------------------------------------
//
// 4-D transposes of elements of e bytes, NCHW -> NHWC (extents in source order N, C, H,
// W) and NHWC -> NCHW (source order N, H, W, C). Any extent 0 writes nothing. Elements
// of 4 bytes move 16 at a time with gathers whose 32-bit indices are 0, S, ..., 15 S (S
// the stride of the gathered axis: H x W, or C), by pixel when H x W >= 2000 or C < 64,
// else by blocks of channels; a call whose 15 S does not fit in 31 bits copies element
// by element instead (the same bytes). Other sizes copy element by element: one block
// copy for an element of 64 bytes or more whose ranges do not overlap, else bytewise.
void transpose_nchw_to_nhwc(const void* src, void* dst, uint32_t n, uint32_t c, uint32_t h, uint32_t w, uint64_t e);
void transpose_nhwc_to_nchw(const void* src, void* dst, uint32_t n, uint32_t h, uint32_t w, uint32_t c, uint64_t e);

// De-blocking of an HCWNC tensor (storage order H, C / L blocks, W_hw, N_hw, L channels;
// CB = C_hw / L) into the dense NCHW host tensor of extents n, c, h, w. For each batch
// below min(n_hw, n), block b with b x L < c, row and position below h and w, channel
// b x L + r (r < min(L, c - b x L)) receives the element at
// (((h x CB + b) x W_hw + w) x N_hw + n) x L + r. Nothing else of the host tensor is
// written. With L = 8 the 1- and 2-byte members move eight positions at a time as an
// 8 x 8 transpose (byte permute with AVX-512 VBMI; 16-bit permutes with AVX-512 BW).
void hcwnc_to_nchw_u8(const void* src, void* dst, uint32_t n_hw, uint32_t c_hw, uint32_t w_hw, uint32_t l,
                      uint32_t n, uint32_t c, uint32_t h, uint32_t w);
void hcwnc_to_nchw_u16(const void* src, void* dst, uint32_t n_hw, uint32_t c_hw, uint32_t w_hw, uint32_t l,
                       uint32_t n, uint32_t c, uint32_t h, uint32_t w);
void hcwnc_to_nchw_u32(const void* src, void* dst, uint32_t n_hw, uint32_t c_hw, uint32_t w_hw, uint32_t l,
                       uint32_t n, uint32_t c, uint32_t h, uint32_t w);
void hcwnc_to_nchw_u64(const void* src, void* dst, uint32_t n_hw, uint32_t c_hw, uint32_t w_hw, uint32_t l,
                       uint32_t n, uint32_t c, uint32_t h, uint32_t w);

// The plain C++ forms of the vector members above (same signatures and bytes).
namespace plain {

void quantize_fp32_to_int8_avx512(const void* src, void* dst, uint64_t count, float m, float a);
void quantize_fp32_to_int8_avx2(const void* src, void* dst, uint64_t count, float m, float a);
void quantize_fp32_to_int16_avx512(const void* src, void* dst, uint64_t count, float m, float a);
void quantize_fp32_to_int32_avx512(const void* src, void* dst, uint64_t count, float m, float a);
void quantize_fp16_to_int8_avx512(const void* src, void* dst, uint64_t count, float m, float a);
void quantize_fp16_to_int8_avx2(const void* src, void* dst, uint64_t count, float m, float a);
void dequantize_int8_to_fp32_avx512(const void* src, void* dst, uint64_t count, float s, float a);
void dequantize_int8_to_fp32_avx2(const void* src, void* dst, uint64_t count, float s, float a);
void dequantize_int16_to_fp32_avx512(const void* src, void* dst, uint64_t count, float s, float a);
void dequantize_int32_to_fp32_avx512(const void* src, void* dst, uint64_t count, float s, float a);
void dequantize_int32_to_fp32_avx2(const void* src, void* dst, uint64_t count, float s, float a);
void dequantize_int8_to_fp16_avx512(const void* src, void* dst, uint64_t count, float s, float a);
void dequantize_int8_to_fp16_avx2(const void* src, void* dst, uint64_t count, float s, float a);
void convert_fp16_to_fp32_f16c(const void* src, void* dst, uint64_t count);
void convert_fp32_to_fp16_f16c(const void* src, void* dst, uint64_t count);

void transpose_nchw_to_nhwc(const void* src, void* dst, uint32_t n, uint32_t c, uint32_t h, uint32_t w, uint64_t e);
void transpose_nhwc_to_nchw(const void* src, void* dst, uint32_t n, uint32_t h, uint32_t w, uint32_t c, uint64_t e);
void hcwnc_to_nchw_u8(const void* src, void* dst, uint32_t n_hw, uint32_t c_hw, uint32_t w_hw, uint32_t l,
                      uint32_t n, uint32_t c, uint32_t h, uint32_t w);
void hcwnc_to_nchw_u16(const void* src, void* dst, uint32_t n_hw, uint32_t c_hw, uint32_t w_hw, uint32_t l,
                       uint32_t n, uint32_t c, uint32_t h, uint32_t w);

}  // namespace plain

}  // namespace nimort
