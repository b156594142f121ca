// The float product: B packed into panels of NR columns per block of K, register blocks of
// 6 rows x NR columns with one running sum per output element. A block of K leaves its
// sums in the output (floats, so nothing is lost) and the next block adds on, so every
// element still sums its k in order, each step a product and a sum rounded to float (no
// fused multiply-add: the vector code multiplies, then adds).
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

// c (R x NR for a block of R rows, row step ldc) = the block's sums: from c when `load`,
// else from 0. The panel's rows of NR floats lie `step` floats apart.
using MicroFn = void (*)(const float* const* a, const float* panel, std::int64_t step, std::int64_t depth, float* c,
                         std::int64_t ldc, bool load);

// One register block of R rows on W-lane vectors V (two per row), written once for every
// vector width and inlined into a function of each target, so AVX-512 runs the body AVX2
// tests. A block of fewer rows than kRows does only its own rows' work.
template <typename V, int W, int R>
__attribute__((always_inline)) inline void micro_body(const float* const* a, const float* panel, std::int64_t step,
                                                      std::int64_t depth, float* c, std::int64_t ldc, bool load) {
  V acc[R][2];
#pragma GCC unroll 6
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 2
    for (int v = 0; v < 2; ++v) {
      if (load)
        std::memcpy(&acc[r][v], c + r * ldc + v * W, sizeof(V));
      else
        acc[r][v] = V{};
    }
  for (std::int64_t k = 0; k < depth; ++k, panel += step) {
    V b[2];
    std::memcpy(&b[0], panel, sizeof(V));
    std::memcpy(&b[1], panel + W, sizeof(V));
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) {
      // The broadcast as x - 0, which keeps every value (0 + x would turn -0 into +0).
      const V x = a[r][k] - V{};
#pragma GCC unroll 2
      for (int v = 0; v < 2; ++v) acc[r][v] = b[v] * x + acc[r][v];
    }
  }
#pragma GCC unroll 6
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 2
    for (int v = 0; v < 2; ++v) std::memcpy(c + r * ldc + v * W, &acc[r][v], sizeof(V));
}

typedef float Float8 __attribute__((vector_size(32)));
typedef float Float16 __attribute__((vector_size(64)));

// The targets of the two members, each checked as a whole before it runs (avx512f lets
// clang use FMA and AVX2 too).
#define MATMUL_AVX2_TARGET "avx2"
#define MATMUL_AVX512_TARGET "avx512f"

template <int R>
__attribute__((target(MATMUL_AVX2_TARGET))) void micro_avx2(const float* const* a, const float* panel,
                                                           std::int64_t step, std::int64_t depth, float* c,
                                                           std::int64_t ldc, bool load) {
  micro_body<Float8, 8, R>(a, panel, step, depth, c, ldc, load);
}

template <int R>
__attribute__((target(MATMUL_AVX512_TARGET))) void micro_avx512(const float* const* a, const float* panel,
                                                               std::int64_t step, std::int64_t depth, float* c,
                                                               std::int64_t ldc, bool load) {
  micro_body<Float16, 16, R>(a, panel, step, depth, c, ldc, load);
}

// The blocks of 1 to kRows rows of a path, by rows - 1.
using Micros = MicroFn[kRows];
constexpr Micros kMicroAvx2 = {&micro_avx2<1>, &micro_avx2<2>, &micro_avx2<3>,
                               &micro_avx2<4>, &micro_avx2<5>, &micro_avx2<6>};
constexpr Micros kMicroAvx512 = {&micro_avx512<1>, &micro_avx512<2>, &micro_avx512<3>,
                                 &micro_avx512<4>, &micro_avx512<5>, &micro_avx512<6>};
static_assert(kRows == 6, "one block per row count");

// Where the columns of B come from: `b` holds B (k x n) row by row, or its transpose (n x k,
// the weights rows of an inner product) when `transposed`.
struct BSource {
  const float* b;
  std::int64_t n;
  std::int64_t k;
  bool transposed;

  // The columns [col, col + cols) of the rows [row, row + rows) of B into a panel of NR
  // floats per row (the rest of a row left as it is).
  template <int NR>
  void pack(float* dst, std::int64_t row, std::int64_t rows, std::int64_t col, std::int64_t cols) const {
    if (!transposed) {
      for (std::int64_t kk = 0; kk < rows; ++kk)
        std::memcpy(dst + kk * NR, b + (row + kk) * n + col, static_cast<size_t>(cols) * sizeof(float));
      return;
    }
    for (std::int64_t j = 0; j < cols; ++j) {
      const float* src = b + (col + j) * k + row;
      for (std::int64_t kk = 0; kk < rows; ++kk) dst[kk * NR + j] = src[kk];
    }
  }
};

template <int NR>
void blocked(const Micros& micros, const float* a, const BSource& source, float* out, std::int64_t m) {
  const std::int64_t n = source.n, k = source.k;
  if (k == 0) {
    std::fill(out, out + m * n, 0.0f);
    return;
  }
  // Fewer rows than a register block read each panel once: they take the whole panels of a
  // row-major B where it lies (the same sums in the same order), and pack only a last,
  // narrower one.
  const bool in_place = !source.transposed && m < kRows;
  std::vector<float> packed;
  float edge[kRows * NR];
  for (std::int64_t jc = 0; jc < n; jc += kColumns) {
    const std::int64_t nc = std::min(kColumns, n - jc);
    const std::int64_t panels = (nc + NR - 1) / NR;
    for (std::int64_t pc = 0; pc < k; pc += kDepth) {
      const std::int64_t kc = std::min(kDepth, k - pc);
      // In place, the one packed panel is the last one, at packed[0].
      const std::int64_t first_packed = in_place ? nc / NR : 0;
      packed.assign(static_cast<size_t>((panels - first_packed) * kc * NR), 0.0f);
      for (std::int64_t p = first_packed; p < panels; ++p) {
        const std::int64_t cols = std::min<std::int64_t>(NR, nc - p * NR);
        source.pack<NR>(packed.data() + (p - first_packed) * kc * NR, pc, kc, jc + p * NR, cols);
      }
      const bool load = pc > 0;
      for (std::int64_t ic = 0; ic < m; ic += kRows) {
        const std::int64_t rows = std::min<std::int64_t>(kRows, m - ic);
        const MicroFn micro = micros[rows - 1];
        const float* arows[kRows];
        for (int r = 0; r < rows; ++r) arows[r] = a + (ic + r) * k + pc;
        for (std::int64_t p = 0; p < panels; ++p) {
          const std::int64_t cols = std::min<std::int64_t>(NR, nc - p * NR);
          float* c = out + ic * n + jc + p * NR;
          const bool unpacked = p < first_packed;
          const float* panel =
              unpacked ? source.b + pc * n + jc + p * NR : packed.data() + (p - first_packed) * kc * NR;
          const std::int64_t step = unpacked ? n : NR;
          if (cols == NR) {
            micro(arows, panel, step, kc, c, n, load);
            continue;
          }
          if (load)
            for (std::int64_t r = 0; r < rows; ++r)
              std::memcpy(edge + r * NR, c + r * n, static_cast<size_t>(cols) * sizeof(float));
          micro(arows, panel, step, kc, edge, NR, load);
          for (std::int64_t r = 0; r < rows; ++r)
            std::memcpy(c + r * n, edge + r * NR, static_cast<size_t>(cols) * sizeof(float));
        }
      }
    }
  }
}

// Vector code runs only on what the processor has under the cap, whatever a test claims.
bool has_avx512() { return platform::os::cpu_runs_target(platform::os::usable_cpu_features(), MATMUL_AVX512_TARGET); }
bool has_avx2() { return platform::os::cpu_runs_target(platform::os::usable_cpu_features(), MATMUL_AVX2_TARGET); }

}  // namespace

const char* matmul_float_path() {
  if (has_avx512()) return "avx512";
  if (has_avx2()) return "avx2";
  return "scalar";
}

namespace {

// The blocked product on the widest path there is; false without a vector path.
bool blocked_product(const float* a, const BSource& source, float* out, std::int64_t m) {
  if (has_avx512())
    blocked<32>(kMicroAvx512, a, source, out, m);
  else if (has_avx2())
    blocked<16>(kMicroAvx2, a, source, out, m);
  else
    return false;
  return true;
}

}  // namespace

void matmul_float(const float* a, const float* b, float* out, std::int64_t m, std::int64_t n, std::int64_t k) {
  if (!blocked_product(a, BSource{b, n, k, false}, out, m)) matmul_float_rows(a, b, out, m, n, k);
}

void inner_product_float(const float* a, const float* w, float* out, std::int64_t m, std::int64_t n,
                         std::int64_t k) {
  if (blocked_product(a, BSource{w, n, k, true}, out, m)) return;
  for (std::int64_t i = 0; i < m; ++i)
    for (std::int64_t j = 0; j < n; ++j) {
      const float* x = a + i * k;
      const float* row = w + j * k;
      float sum = 0.0f;
      for (std::int64_t kk = 0; kk < k; ++kk) sum = sum + x[kk] * row[kk];
      out[i * n + j] = sum;
    }
}

}  // namespace wesk::cpu
