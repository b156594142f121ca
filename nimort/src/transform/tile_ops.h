#pragma once

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "transform/bf16_utils.h"
#include "transform/padded_layout_ops.h"

// The 64-byte vector operations of the padded layout engine (padded_layout_ops.h), with
// what the channel-blocked conversions and the AutoTransform layout kernels add, in the
// same two forms that give the same bytes: PortableTileOps (plain C++) and
// Avx512TileOps (intrinsics, each under the target of the extensions it uses).
//
//   permute2_u16    32 lanes of 16 bits: lane i = (bit 5 of index lane i ? b : a) at lane
//                   (index lane i AND 31)
//   gather_u32      16 lanes of 4 bytes: lane i from base + 4 x (i x stride), the product
//                   taken in 32-bit two's complement as the gather's index vector is
//
// Row operations on 16 lanes (bit i of a mask selects lane i); a load reads only the
// selected lanes of its source (the others count as 0) and a store writes only the
// selected lanes, so neither touches memory outside its mask:
//   bf16_row        fp32 patterns -> bfloat16 by the round-to-nearest-even rule of
//                   bf16_utils.h (16 lanes at once in the intrinsic form)
//   widen_row       bfloat16 -> fp32 (the 16 bits shifted up)
//   copy_row_u16    16-bit values as they are
//   copy_half_rows_u16  one 32-byte store of the first 8 values of a, then those of b
//   stream_rows_u16     one non-temporal 64-byte store of the 16 values of a, then those
//                   of b, to a 64-byte aligned address (fence orders it, as in the engine)
namespace nimort::tile_ops {

struct PortableTileOps : padded_layout::PortableOps {
  static Vec permute2_u16(const Vec& a, const Vec& index, const Vec& b) {
    Vec out;
    for (int i = 0; i < 32; ++i) {
      uint16_t k;
      std::memcpy(&k, index.b + 2 * i, 2);
      const Vec& from = (k & 32u) != 0 ? b : a;
      std::memcpy(out.b + 2 * i, from.b + 2 * (k & 31u), 2);
    }
    return out;
  }
  static Vec gather_u32(const void* base, int32_t stride) {
    Vec out;
    for (uint32_t i = 0; i < 16; ++i) {
      const auto index = static_cast<int32_t>(i * static_cast<uint32_t>(stride));
      std::memcpy(out.b + 4 * i, static_cast<const uint8_t*>(base) + int64_t{index} * 4, 4);
    }
    return out;
  }
  static void bf16_row(const void* src, uint32_t load_mask, void* dst, uint32_t store_mask) {
    for (int i = 0; i < 16; ++i) {
      uint32_t b = 0;
      if (((load_mask >> i) & 1u) != 0) std::memcpy(&b, static_cast<const uint8_t*>(src) + 4 * i, 4);
      const uint16_t h = fp32_to_bf16_rne_bits(b);
      if (((store_mask >> i) & 1u) != 0) std::memcpy(static_cast<uint8_t*>(dst) + 2 * i, &h, 2);
    }
  }
  static void widen_row(const void* src, uint32_t load_mask, void* dst, uint32_t store_mask) {
    for (int i = 0; i < 16; ++i) {
      uint16_t h = 0;
      if (((load_mask >> i) & 1u) != 0) std::memcpy(&h, static_cast<const uint8_t*>(src) + 2 * i, 2);
      const uint32_t b = static_cast<uint32_t>(h) << 16;
      if (((store_mask >> i) & 1u) != 0) std::memcpy(static_cast<uint8_t*>(dst) + 4 * i, &b, 4);
    }
  }
  static void copy_row_u16(const void* src, uint32_t load_mask, void* dst, uint32_t store_mask) {
    for (int i = 0; i < 16; ++i) {
      uint16_t h = 0;
      if (((load_mask >> i) & 1u) != 0) std::memcpy(&h, static_cast<const uint8_t*>(src) + 2 * i, 2);
      if (((store_mask >> i) & 1u) != 0) std::memcpy(static_cast<uint8_t*>(dst) + 2 * i, &h, 2);
    }
  }
  static void copy_half_rows_u16(void* dst, const void* a, const void* b) {
    uint8_t out[32];
    std::memcpy(out, a, 16);
    std::memcpy(out + 16, b, 16);
    std::memcpy(dst, out, 32);
  }
  static void stream_rows_u16(void* dst, const void* a, const void* b) {
    uint8_t out[64];
    std::memcpy(out, a, 32);
    std::memcpy(out + 32, b, 32);
    std::memcpy(dst, out, 64);
  }
};

#define NIMORT_TILE_AVX __attribute__((always_inline, target("avx"))) static inline
#define NIMORT_TILE_F __attribute__((always_inline, target("avx512f"))) static inline
#define NIMORT_TILE_BW __attribute__((always_inline, target("avx512f,avx512bw"))) static inline
#define NIMORT_TILE_BWVL __attribute__((always_inline, target("avx512f,avx512bw,avx512vl"))) static inline

// As in the engine, conversions, shifts and permutes are written as their zero-masking
// forms under an all-ones mask (the gather as its merge form over zero): the unmasked
// forms start from an undefined vector that the compiler warns about.
struct Avx512TileOps : padded_layout::Avx512Ops {
  static constexpr __mmask16 kAll = 0xFFFF;

  NIMORT_TILE_BW Vec permute2_u16(Vec a, Vec index, Vec b) { return _mm512_maskz_permutex2var_epi16(__mmask32{0xFFFFFFFF}, a, index, b); }
  NIMORT_TILE_F Vec gather_u32(const void* base, int32_t stride) {
    const __m512i lanes = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m512i index = _mm512_mullo_epi32(lanes, _mm512_set1_epi32(stride));
    return _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), kAll, index, base, 4);
  }
  NIMORT_TILE_BWVL void bf16_row(const void* src, uint32_t load_mask, void* dst, uint32_t store_mask) {
    const __m512i b = _mm512_maskz_loadu_epi32(static_cast<__mmask16>(load_mask), src);
    const __m512i odd = _mm512_and_si512(_mm512_maskz_srli_epi32(kAll, b, 16), _mm512_set1_epi32(1));
    const __m512i s = _mm512_add_epi32(b, _mm512_add_epi32(odd, _mm512_set1_epi32(0x7FFF)));
    const __m512i held = _mm512_maskz_min_epu32(kAll, s, _mm512_set1_epi32(static_cast<int32_t>(0xFF7F0000u)));
    store_u16(dst, store_mask, _mm512_maskz_cvtepi32_epi16(kAll, _mm512_maskz_srli_epi32(kAll, held, 16)));
  }
  NIMORT_TILE_BWVL void widen_row(const void* src, uint32_t load_mask, void* dst, uint32_t store_mask) {
    const __m512i wide = _mm512_maskz_slli_epi32(kAll, _mm512_maskz_cvtepu16_epi32(kAll, load_u16(src, load_mask)), 16);
    if (store_mask == 0xFFFFu) {
      _mm512_storeu_si512(dst, wide);
    } else {
      _mm512_mask_storeu_epi32(dst, static_cast<__mmask16>(store_mask), wide);
    }
  }
  NIMORT_TILE_BWVL void copy_row_u16(const void* src, uint32_t load_mask, void* dst, uint32_t store_mask) {
    store_u16(dst, store_mask, load_u16(src, load_mask));
  }
  NIMORT_TILE_AVX void copy_half_rows_u16(void* dst, const void* a, const void* b) {
    const __m256i both = _mm256_set_m128i(_mm_loadu_si128(static_cast<const __m128i*>(b)),
                                          _mm_loadu_si128(static_cast<const __m128i*>(a)));
    _mm256_storeu_si256(static_cast<__m256i*>(dst), both);
  }
  NIMORT_TILE_F void stream_rows_u16(void* dst, const void* a, const void* b) {
    const __m512i both = _mm512_maskz_inserti64x4(
        __mmask8{0xFF}, _mm512_castsi256_si512(_mm256_loadu_si256(static_cast<const __m256i*>(a))),
        _mm256_loadu_si256(static_cast<const __m256i*>(b)), 1);
    _mm512_stream_si512(static_cast<__m512i*>(dst), both);
  }

 private:
  NIMORT_TILE_BWVL __m256i load_u16(const void* src, uint32_t mask) {
    if (mask == 0xFFFFu) return _mm256_loadu_si256(static_cast<const __m256i*>(src));
    return _mm256_maskz_loadu_epi16(static_cast<__mmask16>(mask), src);
  }
  // Whole rows and half rows (the last 8 values of a padded row) as plain stores.
  NIMORT_TILE_BWVL void store_u16(void* dst, uint32_t mask, __m256i v) {
    if (mask == 0xFFFFu) {
      _mm256_storeu_si256(static_cast<__m256i*>(dst), v);
    } else if (mask == 0xFFu) {
      _mm_storeu_si128(static_cast<__m128i*>(dst), _mm256_castsi256_si128(v));
    } else {
      _mm256_mask_storeu_epi16(dst, static_cast<__mmask16>(mask), v);
    }
  }
};

#undef NIMORT_TILE_AVX
#undef NIMORT_TILE_F
#undef NIMORT_TILE_BW
#undef NIMORT_TILE_BWVL

}  // namespace nimort::tile_ops
