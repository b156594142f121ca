#pragma once

// 64-byte vector registers of the pad kernels, in two forms with the same operations:
// AVX-512 intrinsics, and plain arrays of 64 bytes that run on any processor.
//
// A kernel's loop is written once, as a template over the register file. The intrinsic
// form is instantiated inside a function compiled for GE_PAD_AVX512_TARGET (with
// `flatten`, so that every operation is inlined there) and runs only after the flag
// check; the plain form runs anywhere, which lets the tests check step counts, tails,
// masks and index tables on machines without AVX-512. The operations take register
// numbers, never vector values, so no vector crosses a function of another target.
//
// Not part of the library's interface.

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "graph-engine/settings.hpp"

// Every AVX-512 extension the pad kernels use: F (loads, stores, streaming stores, the
// 16- and 32-bit zero extensions), BW (byte masks, the 8-bit zero extension) and VBMI
// (byte permutes). Their flag check is `avx512_permute_flags`.
#define GE_PAD_AVX512_TARGET "avx512f,avx512bw,avx512vbmi"

namespace GraphEngine::pad_vec {

// Register numbers of the kernels.
inline constexpr int kRegs = 6;

// Bit b set for each of the first `n` bytes.
constexpr uint64_t low_bytes(int n) { return n >= 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1; }

// The flags of every extension in GE_PAD_AVX512_TARGET.
inline bool avx512_permute_flags(const CpuFlags& f) { return f.avx512f && f.avx512bw && f.avx512vbmi; }

inline bool aligned64(const void* p) { return (reinterpret_cast<uintptr_t>(p) & 63) == 0; }

// The plain form. Masked loads read only the bytes their mask selects, as the
// instructions do, so a wrong mask shows as a read past the source.
struct Vec64Plain {
  alignas(64) uint8_t r[kRegs][64];
  // Streaming stores whose address was not 64-byte aligned: the instruction would fault.
  uint64_t misaligned_streams = 0;

  void load(int d, const uint8_t* p) { std::memcpy(r[d], p, 64); }
  void maskz_load(int d, uint64_t mask, const uint8_t* p) {
    for (int i = 0; i < 64; ++i) r[d][i] = ((mask >> i) & 1) ? p[i] : 0;
  }
  // Byte i of d is byte (index i mod 64) of s where the mask bit is set, else 0.
  void maskz_permute(int d, uint64_t mask, int index, int s) {
    uint8_t out[64];
    for (int i = 0; i < 64; ++i) out[i] = ((mask >> i) & 1) ? r[s][r[index][i] & 63] : 0;
    std::memcpy(r[d], out, 64);
  }
  // The `unit`-byte elements (1, 2 or 4) of the low 32 bytes of s, each widened with
  // zeros to twice its width.
  void zero_extend(int d, int s, int unit) {
    uint8_t out[64] = {};
    for (int e = 0; e < 32 / unit; ++e) std::memcpy(out + 2 * unit * e, r[s] + unit * e, static_cast<size_t>(unit));
    std::memcpy(r[d], out, 64);
  }
  void store(uint8_t* p, int s) { std::memcpy(p, r[s], 64); }
  void stream(uint8_t* p, int s) {
    if (!aligned64(p)) ++misaligned_streams;
    store(p, s);
  }
  void prefetch(const uint8_t*) {}
  void fence() {}
};

// The intrinsic form; its operations run only inside functions compiled for
// GE_PAD_AVX512_TARGET.
struct Vec64Avx512 {
  __m512i r[kRegs];

  __attribute__((target(GE_PAD_AVX512_TARGET))) void load(int d, const uint8_t* p) {
    r[d] = _mm512_loadu_si512(p);
  }
  __attribute__((target(GE_PAD_AVX512_TARGET))) void maskz_load(int d, uint64_t mask, const uint8_t* p) {
    r[d] = _mm512_maskz_loadu_epi8(mask, p);
  }
  __attribute__((target(GE_PAD_AVX512_TARGET))) void maskz_permute(int d, uint64_t mask, int index, int s) {
    r[d] = _mm512_maskz_permutexvar_epi8(mask, r[index], r[s]);
  }
  __attribute__((target(GE_PAD_AVX512_TARGET))) void zero_extend(int d, int s, int unit) {
    // The zero-masking forms: the plain ones start from an undefined register, which
    // GCC 12 reports as possibly uninitialized.
    const __m256i low = _mm512_maskz_extracti64x4_epi64(0xFF, r[s], 0);
    r[d] = unit == 1   ? _mm512_maskz_cvtepu8_epi16(~__mmask32{0}, low)
           : unit == 2 ? _mm512_maskz_cvtepu16_epi32(~__mmask16{0}, low)
                       : _mm512_maskz_cvtepu32_epi64(~__mmask8{0}, low);
  }
  __attribute__((target(GE_PAD_AVX512_TARGET))) void store(uint8_t* p, int s) { _mm512_storeu_si512(p, r[s]); }
  __attribute__((target(GE_PAD_AVX512_TARGET))) void stream(uint8_t* p, int s) {
    _mm512_stream_si512(reinterpret_cast<__m512i*>(p), r[s]);
  }
  __attribute__((target(GE_PAD_AVX512_TARGET))) void prefetch(const uint8_t* p) {
    _mm_prefetch(reinterpret_cast<const char*>(p), _MM_HINT_T1);
  }
  __attribute__((target(GE_PAD_AVX512_TARGET))) void fence() { _mm_sfence(); }
};

}  // namespace GraphEngine::pad_vec
