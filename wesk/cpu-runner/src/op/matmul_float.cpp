// The float product: B packed into panels of NR columns per block of K, register blocks of
// 6 rows x NR columns with one running sum per output element. A block of K leaves its
// sums in the output (floats, so nothing is lost) and the next block adds on, so every
// element still sums its k in order, each step a product and a sum rounded to float (no
// fused multiply-add: the vector code multiplies, then adds).
#include <algorithm>
#include <cstring>
#include <vector>

#include "alg/canonical_nan.h"
#include "alg/data_moves.h"
#include "op/matmul.h"
#include "platform/os/cpu_features.h"

namespace wesk::cpu {

namespace {

constexpr int kRows = 6;
constexpr std::int64_t kDepth = 256;     // K per packed block
constexpr std::int64_t kColumns = 1024;  // columns per packed block

// How the last block of K stores its sums: plain, or finished as the "matmul" kernel stores
// them (the bias of the block's NR columns added, when there is one, then every NaN made the
// canonical NaN).
struct Finish {
  bool on = false;
  const float* bias = nullptr;
};

// c (R x NR for a block of R rows, row step ldc) = the block's sums: from c when `load`,
// else from 0, stored as `finish` says. The panel's rows of NR floats lie `step` floats
// apart.
using MicroFn = void (*)(const float* const* a, const float* panel, std::int64_t step, std::int64_t depth, float* c,
                         std::int64_t ldc, bool load, Finish finish);

// One register block of R rows on W-lane vectors V (two per row), written once for every
// vector width and inlined into a function of each target, so AVX-512 runs the body AVX2
// tests. A block of fewer rows than kRows does only its own rows' work.
template <typename V, int W, int R>
__attribute__((always_inline)) inline void micro_body(const float* const* a, const float* panel, std::int64_t step,
                                                      std::int64_t depth, float* c, std::int64_t ldc, bool load,
                                                      Finish finish) {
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
  if (finish.on) {
    // The bias step out + y of the plain loop, then one NaN whatever the path's operand order.
    V y[2] = {V{}, V{}};
    if (finish.bias != nullptr) {
      std::memcpy(&y[0], finish.bias, sizeof(V));
      std::memcpy(&y[1], finish.bias + W, sizeof(V));
    }
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 2
      for (int v = 0; v < 2; ++v) {
        if (finish.bias != nullptr) acc[r][v] = y[v] + acc[r][v];
        canonicalize(acc[r][v]);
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
                                                           std::int64_t ldc, bool load, Finish finish) {
  micro_body<Float8, 8, R>(a, panel, step, depth, c, ldc, load, finish);
}

template <int R>
__attribute__((target(MATMUL_AVX512_TARGET))) void micro_avx512(const float* const* a, const float* panel,
                                                               std::int64_t step, std::int64_t depth, float* c,
                                                               std::int64_t ldc, bool load, Finish finish) {
  micro_body<Float16, 16, R>(a, panel, step, depth, c, ldc, load, finish);
}

// The blocks of 1 to kRows rows of a path, by rows - 1.
using Micros = MicroFn[kRows];
constexpr Micros kMicroAvx2 = {&micro_avx2<1>, &micro_avx2<2>, &micro_avx2<3>,
                               &micro_avx2<4>, &micro_avx2<5>, &micro_avx2<6>};
constexpr Micros kMicroAvx512 = {&micro_avx512<1>, &micro_avx512<2>, &micro_avx512<3>,
                                 &micro_avx512<4>, &micro_avx512<5>, &micro_avx512<6>};
static_assert(kRows == 6, "one block per row count");

// Where the columns of B come from: `b` holds B (k x n) row by row, or its transpose (n x k,
// the weights rows of an inner product) when `transposed`; or `panels` holds it packed
// already, as pack_block lays it out, block after block (pack_whole).
struct BSource {
  const float* b;
  std::int64_t n;
  std::int64_t k;
  bool transposed;
  const float* panels = nullptr;
  moves::Isa isa = moves::usable_isa();

  // The columns [col, col + cols) of the rows [row, row + rows) of B into a panel of NR
  // floats per row (the rest of a row left as it is).
  template <int NR>
  void pack(float* dst, std::int64_t row, std::int64_t rows, std::int64_t col, std::int64_t cols) const {
    if (!transposed) {
      for (std::int64_t kk = 0; kk < rows; ++kk)
        std::memcpy(dst + kk * NR, b + (row + kk) * n + col, static_cast<size_t>(cols) * sizeof(float));
      return;
    }
    // dst[kk * NR + j] = b[(col + j) * k + row + kk]: a plane transpose of the data movers.
    moves::transpose(moves::Plane{b + col * k + row, k, dst, NR, rows, cols}, sizeof(float), false, isa);
  }

  // The block of columns [jc, jc + nc) and rows [pc, pc + kc) as panels from panel `first`
  // on, zeros beyond the columns (the register blocks read whole panels).
  template <int NR>
  void pack_block(float* dst, std::int64_t jc, std::int64_t nc, std::int64_t pc, std::int64_t kc,
                  std::int64_t first) const {
    const std::int64_t panels = (nc + NR - 1) / NR;
    std::fill(dst, dst + (panels - first) * kc * NR, 0.0f);
    for (std::int64_t p = first; p < panels; ++p) {
      const std::int64_t cols = std::min<std::int64_t>(NR, nc - p * NR);
      pack<NR>(dst + (p - first) * kc * NR, pc, kc, jc + p * NR, cols);
    }
  }

  // Where the block of columns from jc and rows from pc starts in a whole packing: every
  // earlier block of columns is whole (kColumns, a multiple of NR), every earlier block of
  // rows kDepth deep.
  template <int NR>
  std::int64_t block_offset(std::int64_t jc, std::int64_t nc, std::int64_t pc) const {
    return jc * k + (nc + NR - 1) / NR * NR * pc;
  }
};

static_assert(kColumns % 32 == 0, "whole blocks of columns hold whole panels of every path");

// Floats of B (k x n) packed whole in panels of NR: the columns rounded up to whole panels.
template <int NR>
std::int64_t packed_floats(std::int64_t n, std::int64_t k) {
  return (n + NR - 1) / NR * NR * k;
}

// Every block of B packed as blocked() packs it, block after block, into `dst`
// (packed_floats<NR>(n, k) floats).
template <int NR>
void pack_whole(const BSource& source, float* dst) {
  const std::int64_t n = source.n, k = source.k;
  for (std::int64_t jc = 0; jc < n; jc += kColumns) {
    const std::int64_t nc = std::min(kColumns, n - jc);
    for (std::int64_t pc = 0; pc < k; pc += kDepth)
      source.pack_block<NR>(dst + source.block_offset<NR>(jc, nc, pc), jc, nc, pc, std::min(kDepth, k - pc), 0);
  }
}

// The plain loop's last steps on stored sums: out + y for the bias of each column, then the
// canonical NaN; `bias` may be null.
void finish_rows(float* out, const float* bias, std::int64_t m, std::int64_t n) {
  for (std::int64_t i = 0; i < m; ++i)
    for (std::int64_t j = 0; j < n; ++j) {
      float& v = out[i * n + j];
      v = canonical(bias != nullptr ? bias[j] + v : v);
    }
}

template <int NR>
void blocked(const Micros& micros, const float* a, const BSource& source, float* out, std::int64_t m,
             bool finish, const float* bias) {
  const std::int64_t n = source.n, k = source.k;
  if (k == 0) {
    std::fill(out, out + m * n, 0.0f);
    if (finish) finish_rows(out, bias, m, n);
    return;
  }
  // Fewer rows than a register block read each panel once: they take the whole panels of a
  // row-major B where it lies (the same sums in the same order), and pack only a last,
  // narrower one.
  const bool in_place = source.panels == nullptr && !source.transposed && m < kRows;
  std::vector<float> packed;
  float edge[kRows * NR];
  float edge_bias[NR];
  for (std::int64_t jc = 0; jc < n; jc += kColumns) {
    const std::int64_t nc = std::min(kColumns, n - jc);
    const std::int64_t panels = (nc + NR - 1) / NR;
    for (std::int64_t pc = 0; pc < k; pc += kDepth) {
      const std::int64_t kc = std::min(kDepth, k - pc);
      // In place, the one packed panel is the last one, at packed[0].
      const std::int64_t first_packed = in_place ? nc / NR : 0;
      const float* block = nullptr;
      if (source.panels != nullptr) {
        block = source.panels + source.block_offset<NR>(jc, nc, pc);
      } else {
        packed.resize(static_cast<size_t>((panels - first_packed) * kc * NR));
        source.pack_block<NR>(packed.data(), jc, nc, pc, kc, first_packed);
        block = packed.data();
      }
      const bool load = pc > 0;
      const bool last = pc + kc == k;
      for (std::int64_t ic = 0; ic < m; ic += kRows) {
        const std::int64_t rows = std::min<std::int64_t>(kRows, m - ic);
        const MicroFn micro = micros[rows - 1];
        const float* arows[kRows];
        for (int r = 0; r < rows; ++r) arows[r] = a + (ic + r) * k + pc;
        for (std::int64_t p = 0; p < panels; ++p) {
          const std::int64_t cols = std::min<std::int64_t>(NR, nc - p * NR);
          float* c = out + ic * n + jc + p * NR;
          const bool unpacked = p < first_packed;
          const float* panel = unpacked ? source.b + pc * n + jc + p * NR : block + (p - first_packed) * kc * NR;
          const std::int64_t step = unpacked ? n : NR;
          Finish store{finish && last, nullptr};
          if (store.on && bias != nullptr) store.bias = bias + jc + p * NR;
          if (cols == NR) {
            micro(arows, panel, step, kc, c, n, load, store);
            continue;
          }
          // A narrower last panel: its sums in a whole block of its own (its bias too).
          if (store.bias != nullptr) {
            std::fill(edge_bias, edge_bias + NR, 0.0f);
            std::memcpy(edge_bias, store.bias, static_cast<size_t>(cols) * sizeof(float));
            store.bias = edge_bias;
          }
          if (load)
            for (std::int64_t r = 0; r < rows; ++r)
              std::memcpy(edge + r * NR, c + r * n, static_cast<size_t>(cols) * sizeof(float));
          micro(arows, panel, step, kc, edge, NR, load, store);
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

// The panel width of the widest path there is (0 without vector code).
int panel_width() {
  if (has_avx512()) return 32;
  if (has_avx2()) return 16;
  return 0;
}

// The blocked product on a path of panel width `width`; false for width 0.
bool blocked_product(int width, const float* a, const BSource& source, float* out, std::int64_t m, bool finish,
                     const float* bias) {
  if (width == 32)
    blocked<32>(kMicroAvx512, a, source, out, m, finish, bias);
  else if (width == 16)
    blocked<16>(kMicroAvx2, a, source, out, m, finish, bias);
  else
    return false;
  return true;
}

// The blocked product on the widest path there is; false without a vector path.
bool blocked_product(const float* a, const BSource& source, float* out, std::int64_t m) {
  return blocked_product(panel_width(), a, source, out, m, false, nullptr);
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

void FloatPanels::pack(const float* b, bool transposed, std::int64_t matrices, std::int64_t n, std::int64_t k) {
  width_ = panel_width();
  const std::int64_t size = width_ == 32 ? packed_floats<32>(n, k) : width_ == 16 ? packed_floats<16>(n, k) : n * k;
  matrix_floats_ = size;
  data_.resize(static_cast<size_t>(size * matrices));
  for (std::int64_t i = 0; i < matrices; ++i) {
    const BSource source{b + i * n * k, n, k, transposed};
    float* dst = data_.data() + i * size;
    if (width_ == 32)
      pack_whole<32>(source, dst);
    else if (width_ == 16)
      pack_whole<16>(source, dst);
    else if (transposed)
      transpose_matrix(n, k, reinterpret_cast<const std::uint32_t*>(source.b), reinterpret_cast<std::uint32_t*>(dst));
    else
      std::memcpy(dst, source.b, static_cast<size_t>(n * k) * sizeof(float));
  }
}

bool FloatPanels::fits_path() const { return width_ >= 0 && width_ == panel_width(); }

void matmul_float_kernel(const float* a, const float* b, const FloatPanels* panels, std::int64_t matrix,
                         const float* bias, float* out, std::int64_t m, std::int64_t n, std::int64_t k) {
  if (panels != nullptr) {
    const float* packed = panels->matrix(matrix);
    const int width = panels->width();
    if (width == 0) {
      matmul_float_rows(a, packed, out, m, n, k);
      return finish_rows(out, bias, m, n);
    }
    BSource source{nullptr, n, k, false};
    source.panels = packed;
    blocked_product(width, a, source, out, m, true, bias);
    return;
  }
  if (blocked_product(panel_width(), a, BSource{b, n, k, false}, out, m, true, bias)) return;
  matmul_float_rows(a, b, out, m, n, k);
  finish_rows(out, bias, m, n);
}

}  // namespace wesk::cpu
