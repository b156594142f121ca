#pragma once

#include <immintrin.h>

#include <cstdint>
#include <cstring>

// The 64-byte vector operations the padded layout kernels are written over, in two forms
// that give the same bytes:
//   PortableOps  plain C++ arrays; runs on every processor (and under the sanitizers)
//   Avx512Ops    AVX-512 intrinsics; each operation carries the target of the extensions
//                it uses, and a kernel runs it only after checking those flags
// Conventions of both forms:
//   load            64 bytes, any alignment
//   load_masked     byte i read only when bit i of the mask is set, else 0; bytes outside
//                   the mask are never touched (the AVX-512 form suppresses their faults)
//   zext_*          reads 32 bytes and widens its little-endian units of 1, 2 or 4 bytes
//                   to 2, 4 or 8 bytes
//   permute         byte i = v[index[i] mod 64]
//   maskz_permute   the same where bit i of the mask is set, else 0
//   truncate_*      keeps the low 1, 2 or 4 bytes of each 2-, 4- or 8-byte unit of v and
//                   writes the 32 bytes; v is read whole before the store, so the store
//                   may overlap the bytes v was loaded from
//   store           64 bytes, any alignment; store_masked writes byte i only when bit i
//                   of the mask is set
//   stream          a non-temporal 64-byte store to a 64-byte aligned address; fence
//                   orders the streamed bytes before every later store
//   prefetch_l2     a hint to bring the line of p into the second-level cache
namespace nimort::padded_layout {

struct PortableOps {
  struct Vec {
    uint8_t b[64];
  };

  static Vec load(const uint8_t* p) {
    Vec v;
    std::memcpy(v.b, p, 64);
    return v;
  }
  static Vec load_masked(const uint8_t* p, uint64_t mask) {
    Vec v;
    for (int i = 0; i < 64; ++i) v.b[i] = ((mask >> i) & 1u) != 0 ? p[i] : 0;
    return v;
  }
  static Vec zext_u8_u16(const uint8_t* p) { return widen<1>(p); }
  static Vec zext_u16_u32(const uint8_t* p) { return widen<2>(p); }
  static Vec zext_u32_u64(const uint8_t* p) { return widen<4>(p); }
  static Vec permute(const Vec& index, const Vec& v) {
    Vec out;
    for (int i = 0; i < 64; ++i) out.b[i] = v.b[index.b[i] & 63u];
    return out;
  }
  static Vec maskz_permute(uint64_t mask, const Vec& index, const Vec& v) {
    Vec out;
    for (int i = 0; i < 64; ++i) out.b[i] = ((mask >> i) & 1u) != 0 ? v.b[index.b[i] & 63u] : 0;
    return out;
  }
  static void truncate_u16_u8(uint8_t* dst, const Vec& v) { narrow<2>(dst, v); }
  static void truncate_u32_u16(uint8_t* dst, const Vec& v) { narrow<4>(dst, v); }
  static void truncate_u64_u32(uint8_t* dst, const Vec& v) { narrow<8>(dst, v); }
  static void store(uint8_t* p, const Vec& v) { std::memcpy(p, v.b, 64); }
  static void store_masked(uint8_t* p, uint64_t mask, const Vec& v) {
    for (int i = 0; i < 64; ++i) {
      if (((mask >> i) & 1u) != 0) p[i] = v.b[i];
    }
  }
  static void stream(uint8_t* p, const Vec& v) { std::memcpy(p, v.b, 64); }
  static void fence() {}
  static void prefetch_l2(const uint8_t* p) { __builtin_prefetch(p, 0, 2); }

 private:
  // Units of W bytes of the first 32 bytes become units of 2W bytes, high half zero.
  template <int W>
  static Vec widen(const uint8_t* p) {
    Vec v{};
    for (int u = 0; u < 32 / W; ++u) std::memcpy(v.b + 2 * W * u, p + W * u, W);
    return v;
  }
  // Units of W bytes keep their low W / 2 bytes.
  template <int W>
  static void narrow(uint8_t* dst, const Vec& v) {
    uint8_t out[32];
    for (int u = 0; u < 64 / W; ++u) std::memcpy(out + (W / 2) * u, v.b + W * u, W / 2);
    std::memcpy(dst, out, 32);
  }
};

// The target of each operation names exactly the extensions its instructions need:
// F for 512-bit moves, widenings of 2- and 4-byte units and the 4- and 8-byte
// truncations; BW for byte masks, the byte widening and the 2-byte truncation; VBMI for
// the byte permutes. The widenings, truncations and the plain permute are written as
// their zero-masking forms under an all-ones mask (the same instruction): the unmasked
// forms start from an undefined vector that the compiler warns about.
#define NIMORT_PL_F __attribute__((always_inline, target("avx512f"))) static inline
#define NIMORT_PL_BW __attribute__((always_inline, target("avx512f,avx512bw"))) static inline
#define NIMORT_PL_VBMI __attribute__((always_inline, target("avx512f,avx512bw,avx512vbmi"))) static inline

struct Avx512Ops {
  using Vec = __m512i;

  NIMORT_PL_F Vec load(const uint8_t* p) { return _mm512_loadu_si512(p); }
  NIMORT_PL_BW Vec load_masked(const uint8_t* p, uint64_t mask) {
    return _mm512_maskz_loadu_epi8(static_cast<__mmask64>(mask), p);
  }
  NIMORT_PL_BW Vec zext_u8_u16(const uint8_t* p) {
    return _mm512_maskz_cvtepu8_epi16(__mmask32{0xFFFFFFFF}, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
  }
  NIMORT_PL_F Vec zext_u16_u32(const uint8_t* p) {
    return _mm512_maskz_cvtepu16_epi32(__mmask16{0xFFFF}, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
  }
  NIMORT_PL_F Vec zext_u32_u64(const uint8_t* p) {
    return _mm512_maskz_cvtepu32_epi64(__mmask8{0xFF}, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
  }
  NIMORT_PL_VBMI Vec permute(Vec index, Vec v) { return _mm512_maskz_permutexvar_epi8(~__mmask64{0}, index, v); }
  NIMORT_PL_VBMI Vec maskz_permute(uint64_t mask, Vec index, Vec v) {
    return _mm512_maskz_permutexvar_epi8(static_cast<__mmask64>(mask), index, v);
  }
  NIMORT_PL_BW void truncate_u16_u8(uint8_t* dst, Vec v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm512_maskz_cvtepi16_epi8(__mmask32{0xFFFFFFFF}, v));
  }
  NIMORT_PL_F void truncate_u32_u16(uint8_t* dst, Vec v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm512_maskz_cvtepi32_epi16(__mmask16{0xFFFF}, v));
  }
  NIMORT_PL_F void truncate_u64_u32(uint8_t* dst, Vec v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm512_maskz_cvtepi64_epi32(__mmask8{0xFF}, v));
  }
  NIMORT_PL_F void store(uint8_t* p, Vec v) { _mm512_storeu_si512(p, v); }
  NIMORT_PL_BW void store_masked(uint8_t* p, uint64_t mask, Vec v) {
    _mm512_mask_storeu_epi8(p, static_cast<__mmask64>(mask), v);
  }
  NIMORT_PL_F void stream(uint8_t* p, Vec v) { _mm512_stream_si512(reinterpret_cast<__m512i*>(p), v); }
  static void fence() { _mm_sfence(); }
  static void prefetch_l2(const uint8_t* p) { _mm_prefetch(reinterpret_cast<const char*>(p), _MM_HINT_T1); }
};

#undef NIMORT_PL_F
#undef NIMORT_PL_BW
#undef NIMORT_PL_VBMI

}  // namespace nimort::padded_layout
