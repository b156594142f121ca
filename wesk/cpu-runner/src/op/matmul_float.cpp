// The float product: B packed into panels of NR columns per block of K, register blocks of
// 6 rows x NR columns with one running sum per output element. A block of K leaves its
// sums in the output (floats, so nothing is lost) and the next block adds on, so every
// element still sums its k in order, each step a product and a sum rounded to float (no
// fused multiply-add: the vector code multiplies, then adds).
#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "op/matmul.h"
#include "platform/os/cpu_features.h"

namespace wesk::cpu {

namespace {

constexpr int kRows = 6;
constexpr std::int64_t kDepth = 256;     // K per packed block
constexpr std::int64_t kColumns = 1024;  // columns per packed block

// c (kRows x NR, row step ldc) = the block's sums: from c when `load`, else from 0.
using MicroFn = void (*)(const float* const* a, const float* panel, std::int64_t depth, float* c, std::int64_t ldc,
                         bool load);

__attribute__((target("avx2"))) void micro_avx2(const float* const* a, const float* panel, std::int64_t depth,
                                                float* c, std::int64_t ldc, bool load) {
  __m256 acc[kRows][2];
#pragma GCC unroll 6
  for (int r = 0; r < kRows; ++r) {
    acc[r][0] = load ? _mm256_loadu_ps(c + r * ldc) : _mm256_setzero_ps();
    acc[r][1] = load ? _mm256_loadu_ps(c + r * ldc + 8) : _mm256_setzero_ps();
  }
  const float* a0 = a[0];
  const float* a1 = a[1];
  const float* a2 = a[2];
  const float* a3 = a[3];
  const float* a4 = a[4];
  const float* a5 = a[5];
  for (std::int64_t k = 0; k < depth; ++k, panel += 16) {
    const __m256 b0 = _mm256_loadu_ps(panel);
    const __m256 b1 = _mm256_loadu_ps(panel + 8);
    const float* rows[kRows] = {a0 + k, a1 + k, a2 + k, a3 + k, a4 + k, a5 + k};
#pragma GCC unroll 6
    for (int r = 0; r < kRows; ++r) {
      const __m256 x = _mm256_broadcast_ss(rows[r]);
      acc[r][0] = _mm256_add_ps(_mm256_mul_ps(b0, x), acc[r][0]);
      acc[r][1] = _mm256_add_ps(_mm256_mul_ps(b1, x), acc[r][1]);
    }
  }
#pragma GCC unroll 6
  for (int r = 0; r < kRows; ++r) {
    _mm256_storeu_ps(c + r * ldc, acc[r][0]);
    _mm256_storeu_ps(c + r * ldc + 8, acc[r][1]);
  }
}

__attribute__((target("avx512f"))) void micro_avx512(const float* const* a, const float* panel, std::int64_t depth,
                                                     float* c, std::int64_t ldc, bool load) {
  __m512 acc[kRows][2];
#pragma GCC unroll 6
  for (int r = 0; r < kRows; ++r) {
    acc[r][0] = load ? _mm512_loadu_ps(c + r * ldc) : _mm512_setzero_ps();
    acc[r][1] = load ? _mm512_loadu_ps(c + r * ldc + 16) : _mm512_setzero_ps();
  }
  const float* a0 = a[0];
  const float* a1 = a[1];
  const float* a2 = a[2];
  const float* a3 = a[3];
  const float* a4 = a[4];
  const float* a5 = a[5];
  for (std::int64_t k = 0; k < depth; ++k, panel += 32) {
    const __m512 b0 = _mm512_loadu_ps(panel);
    const __m512 b1 = _mm512_loadu_ps(panel + 16);
    const float* rows[kRows] = {a0 + k, a1 + k, a2 + k, a3 + k, a4 + k, a5 + k};
#pragma GCC unroll 6
    for (int r = 0; r < kRows; ++r) {
      const __m512 x = _mm512_set1_ps(*rows[r]);
      acc[r][0] = _mm512_add_ps(_mm512_mul_ps(b0, x), acc[r][0]);
      acc[r][1] = _mm512_add_ps(_mm512_mul_ps(b1, x), acc[r][1]);
    }
  }
#pragma GCC unroll 6
  for (int r = 0; r < kRows; ++r) {
    _mm512_storeu_ps(c + r * ldc, acc[r][0]);
    _mm512_storeu_ps(c + r * ldc + 16, acc[r][1]);
  }
}

template <int NR>
void blocked(MicroFn micro, const float* a, const float* b, float* out, std::int64_t m, std::int64_t n,
             std::int64_t k) {
  if (k == 0) {
    std::fill(out, out + m * n, 0.0f);
    return;
  }
  std::vector<float> packed;
  float edge[kRows * NR];
  for (std::int64_t jc = 0; jc < n; jc += kColumns) {
    const std::int64_t nc = std::min(kColumns, n - jc);
    const std::int64_t panels = (nc + NR - 1) / NR;
    for (std::int64_t pc = 0; pc < k; pc += kDepth) {
      const std::int64_t kc = std::min(kDepth, k - pc);
      packed.assign(static_cast<size_t>(panels * kc * NR), 0.0f);
      for (std::int64_t p = 0; p < panels; ++p) {
        const std::int64_t cols = std::min<std::int64_t>(NR, nc - p * NR);
        float* dst = packed.data() + p * kc * NR;
        for (std::int64_t kk = 0; kk < kc; ++kk)
          std::memcpy(dst + kk * NR, b + (pc + kk) * n + jc + p * NR, static_cast<size_t>(cols) * sizeof(float));
      }
      const bool load = pc > 0;
      for (std::int64_t ic = 0; ic < m; ic += kRows) {
        const std::int64_t rows = std::min<std::int64_t>(kRows, m - ic);
        // Missing rows repeat the last one; their sums are not stored.
        const float* arows[kRows];
        for (int r = 0; r < kRows; ++r) arows[r] = a + (ic + std::min<std::int64_t>(r, rows - 1)) * k + pc;
        for (std::int64_t p = 0; p < panels; ++p) {
          const std::int64_t cols = std::min<std::int64_t>(NR, nc - p * NR);
          float* c = out + ic * n + jc + p * NR;
          const float* panel = packed.data() + p * kc * NR;
          if (rows == kRows && cols == NR) {
            micro(arows, panel, kc, c, n, load);
            continue;
          }
          if (load)
            for (std::int64_t r = 0; r < rows; ++r)
              std::memcpy(edge + r * NR, c + r * n, static_cast<size_t>(cols) * sizeof(float));
          micro(arows, panel, kc, edge, NR, load);
          for (std::int64_t r = 0; r < rows; ++r)
            std::memcpy(c + r * n, edge + r * NR, static_cast<size_t>(cols) * sizeof(float));
        }
      }
    }
  }
}

// Vector code runs only on what the processor has under the cap, whatever a test claims.
bool has_avx512() {
  return platform::os::cpu_features().avx512f &&
         platform::os::cpu_features_from(platform::os::capped_cpuid()).avx512f;
}
bool has_avx2() {
  return platform::os::cpu_features().avx2 && platform::os::cpu_features_from(platform::os::capped_cpuid()).avx2;
}

}  // namespace

const char* matmul_float_path() {
  if (has_avx512()) return "avx512";
  if (has_avx2()) return "avx2";
  return "scalar";
}

void matmul_float(const float* a, const float* b, float* out, std::int64_t m, std::int64_t n, std::int64_t k) {
  if (has_avx512())
    blocked<32>(&micro_avx512, a, b, out, m, n, k);
  else if (has_avx2())
    blocked<16>(&micro_avx2, a, b, out, m, n, k);
  else
    matmul_float_rows(a, b, out, m, n, k);
}

}  // namespace wesk::cpu
