#pragma once

#include <cstdint>
#include <string_view>

// Element kinds of the cast transform and its conversion kernels.
namespace nimort::cast {

// Converts `count` elements from src to dst.
using CastKernel = void (*)(const void* src, void* dst, uint64_t count);

// Kinds by name (exact, case-sensitive); 0 is unknown.
//   1 boolean/bool  2 int4  3 int8  4 uint8  5 int16  6 uint16  7 int32  8 uint32
//   9 int64  10 uint64  11 float16/fp16/half  12 bfloat16/bf16  13 float32/fp32/float
//  14 float64/fp64/double
inline constexpr uint8_t kUnknownKind = 0;
inline constexpr uint8_t kBfloat16Kind = 12;
inline constexpr uint8_t kFloat32Kind = 13;

uint8_t cast_kind_of(std::string_view name);

// Bytes per element of a kind (int4 data is one byte per element); 0 for unknown.
unsigned cast_kind_width(uint8_t kind);

// The kernel for a pair of kinds, or null: unknown on either side gives none; equal kinds
// a byte copy of their width; different kinds the dispatch table (float32 <-> bfloat16),
// its AVX-512 member when `avx512` (the caller checked bf16_avx512_usable: both members
// are compiled for NIMORT_BF16_AVX512_TARGET).
CastKernel resolve_cast_kernel(uint8_t source_kind, uint8_t destination_kind, bool avx512);

// Float32 to bfloat16 rounding to nearest even, a NaN kept as a quiet NaN of its sign
// (0x7FC0 / 0xFFC0), values beyond the largest finite bfloat16 giving infinity. Source and
// destination may overlap.
void cast_fp32_to_bf16_scalar(const void* src, void* dst, uint64_t count);
void cast_fp32_to_bf16_avx512(const void* src, void* dst, uint64_t count);
// Bfloat16 to float32 by widening. Source and destination may overlap.
void cast_bf16_to_fp32_scalar(const void* src, void* dst, uint64_t count);
void cast_bf16_to_fp32_avx512(const void* src, void* dst, uint64_t count);

}  // namespace nimort::cast
