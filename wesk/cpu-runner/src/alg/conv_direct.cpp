#include "alg/conv_direct.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "cpu_split.h"
#include "platform/os/cpu_features.h"

namespace wesk::cpu {

namespace {

constexpr std::int64_t kLanes = kDirectConvLanes;
// A register block: up to kMaxRows positions times kMaxVectors blocks of 8 output channels
// (12 running-sum registers of the 16 AVX2 has).
constexpr int kMaxRows = 6;
constexpr int kMaxVectors = 2;
// Positions per cache tile: every block of output channels passes over the tile's input
// while it is in cache.
constexpr std::int64_t kTile = 48;

// What one register block computes: the sums of `rows` positions for up to 16 output
// channels of one group.
struct Block {
  const float* const* rows;   // each position's window origin at the group's first channel
  float* const* outs;         // each position's output at the block's first channel
  const float* weights;       // packed weights of the block's first 8 lanes
  std::int64_t weights_step;  // floats from one 8-lane block to the next
  std::int64_t kernel_h;
  std::int64_t kernel_w;
  std::int64_t channels;    // input channels of the group
  std::int64_t row_step;    // floats between input rows
  std::int64_t pixel_step;  // floats between input pixels
  int lanes;                // output channels to store, at most NV * 8
  const float* bias;        // the block's first channel's bias, or null
};

using BlockFn = void (*)(const Block&);

template <int NV, int R>
void block_scalar(const Block& b) {
  float acc[R][NV * kLanes] = {};
  const float* w = b.weights;
  for (std::int64_t ky = 0; ky < b.kernel_h; ++ky)
    for (std::int64_t kx = 0; kx < b.kernel_w; ++kx) {
      const std::int64_t off = ky * b.row_step + kx * b.pixel_step;
      for (std::int64_t c = 0; c < b.channels; ++c, w += kLanes)
        for (int r = 0; r < R; ++r) {
          const float x = b.rows[r][off + c];
          for (int v = 0; v < NV; ++v)
            for (int l = 0; l < kLanes; ++l)
              acc[r][v * kLanes + l] = acc[r][v * kLanes + l] + x * w[v * b.weights_step + l];
        }
    }
  if (b.bias != nullptr)
    for (int r = 0; r < R; ++r)
      for (int l = 0; l < b.lanes; ++l) acc[r][l] = acc[r][l] + b.bias[l];
  for (int r = 0; r < R; ++r) std::memcpy(b.outs[r], acc[r], static_cast<size_t>(b.lanes) * sizeof(float));
}

template <int NV, int R>
__attribute__((target("avx2"))) void block_avx2(const Block& b) {
  __m256 acc[R][NV];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 2
    for (int v = 0; v < NV; ++v) acc[r][v] = _mm256_setzero_ps();
  const float* w = b.weights;
  const std::int64_t step = b.weights_step, channels = b.channels, kernel_h = b.kernel_h, kernel_w = b.kernel_w;
  for (std::int64_t ky = 0; ky < kernel_h; ++ky)
    for (std::int64_t kx = 0; kx < kernel_w; ++kx) {
      const std::int64_t off = ky * b.row_step + kx * b.pixel_step;
      const float* p[R];
#pragma GCC unroll 8
      for (int r = 0; r < R; ++r) p[r] = b.rows[r] + off;
      for (std::int64_t c = 0; c < channels; ++c, w += kLanes) {
        __m256 wv[NV];
#pragma GCC unroll 2
        for (int v = 0; v < NV; ++v) wv[v] = _mm256_loadu_ps(w + v * step);
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
          const __m256 x = _mm256_broadcast_ss(p[r] + c);
#pragma GCC unroll 2
          for (int v = 0; v < NV; ++v) acc[r][v] = _mm256_add_ps(acc[r][v], _mm256_mul_ps(x, wv[v]));
        }
      }
    }
  if (b.lanes == NV * kLanes) {
    if (b.bias != nullptr) {
#pragma GCC unroll 2
      for (int v = 0; v < NV; ++v) {
        const __m256 bias = _mm256_loadu_ps(b.bias + v * kLanes);
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) acc[r][v] = _mm256_add_ps(acc[r][v], bias);
      }
    }
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 2
      for (int v = 0; v < NV; ++v) _mm256_storeu_ps(b.outs[r] + v * kLanes, acc[r][v]);
    return;
  }
  // Every index into acc is a constant, so the sums stay in registers.
  float lanes[R][NV * kLanes];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 2
    for (int v = 0; v < NV; ++v) _mm256_storeu_ps(lanes[r] + v * kLanes, acc[r][v]);
  if (b.bias != nullptr)
    for (int r = 0; r < R; ++r)
      for (int l = 0; l < b.lanes; ++l) lanes[r][l] = lanes[r][l] + b.bias[l];
  for (int r = 0; r < R; ++r) std::memcpy(b.outs[r], lanes[r], static_cast<size_t>(b.lanes) * sizeof(float));
}

using BlockTable = std::array<std::array<BlockFn, kMaxRows>, kMaxVectors>;

template <template <int, int> class Kernel, int NV, int... R>
constexpr std::array<BlockFn, kMaxRows> rows_of(std::integer_sequence<int, R...>) {
  return {&Kernel<NV, R + 1>::run...};
}

template <int NV, int R>
struct Scalar {
  static void run(const Block& b) { block_scalar<NV, R>(b); }
};
template <int NV, int R>
struct Avx2 {
  static void run(const Block& b) { block_avx2<NV, R>(b); }
};

template <template <int, int> class Kernel, int... V>
constexpr BlockTable vectors_of(std::integer_sequence<int, V...>) {
  return {rows_of<Kernel, V + 1>(std::make_integer_sequence<int, kMaxRows>())...};
}

template <template <int, int> class Kernel>
constexpr BlockTable table_of() {
  return vectors_of<Kernel>(std::make_integer_sequence<int, kMaxVectors>());
}

constexpr BlockTable kScalarBlocks = table_of<Scalar>();
constexpr BlockTable kAvx2Blocks = table_of<Avx2>();

std::int64_t blocks_per_group(const DirectConvShape& s) { return ceil_div(s.group_out_c(), kLanes); }

// Input of a position's window origin (channel 0).
const float* window_of(const float* input, const DirectConvShape& s, std::int64_t position) {
  const std::int64_t plane = s.out_h * s.out_w;
  const std::int64_t n = position / plane, rest = position % plane;
  const std::int64_t oy = rest / s.out_w, ox = rest % s.out_w;
  return input + ((n * s.in_h + oy * s.stride_h) * s.in_w + ox * s.stride_w) * s.in_c;
}

// Single output elements, for the channels of positions a range cuts.
void run_elements(const float* input, const float* packed, float* output, const DirectConvShape& s, std::int64_t begin,
                  std::int64_t end, const float* bias) {
  const std::int64_t cpg = s.group_in_c(), opg = s.group_out_c(), blocks = blocks_per_group(s), taps = s.taps();
  for (std::int64_t e = begin; e < end; ++e) {
    const std::int64_t oc = e % s.out_c, g = oc / opg, local = oc % opg;
    const float* row = window_of(input, s, e / s.out_c) + g * cpg;
    const float* w = packed + ((g * blocks + local / kLanes) * taps) * kLanes + local % kLanes;
    float acc = 0.0f;
    for (std::int64_t ky = 0; ky < s.kernel_h; ++ky)
      for (std::int64_t kx = 0; kx < s.kernel_w; ++kx) {
        const float* x = row + (ky * s.in_w + kx) * s.in_c;
        for (std::int64_t c = 0; c < cpg; ++c, w += kLanes) acc = acc + x[c] * *w;
      }
    output[e] = bias != nullptr ? acc + bias[oc] : acc;
  }
}

// Whole positions [begin, end), by tiles and register blocks.
void run_positions(const float* input, const float* packed, float* output, const DirectConvShape& s, std::int64_t begin,
                   std::int64_t end, const BlockTable& table, const float* bias) {
  const std::int64_t cpg = s.group_in_c(), opg = s.group_out_c(), blocks = blocks_per_group(s), taps = s.taps();
  const float* rows[kTile];
  float* outs[kTile];
  for (std::int64_t tile = begin; tile < end; tile += kTile) {
    const std::int64_t count = std::min(kTile, end - tile);
    for (std::int64_t i = 0; i < count; ++i) {
      rows[i] = window_of(input, s, tile + i);
      outs[i] = output + (tile + i) * s.out_c;
    }
    for (std::int64_t g = 0; g < s.group; ++g)
      for (std::int64_t first = 0; first < blocks; first += kMaxVectors) {
        const int nv = static_cast<int>(std::min<std::int64_t>(kMaxVectors, blocks - first));
        const int lanes = static_cast<int>(std::min<std::int64_t>(nv * kLanes, opg - first * kLanes));
        const float* w = packed + (g * blocks + first) * taps * kLanes;
        for (std::int64_t i = 0; i < count; i += kMaxRows) {
          const int r = static_cast<int>(std::min<std::int64_t>(kMaxRows, count - i));
          const float* block_rows[kMaxRows];
          float* block_outs[kMaxRows];
          for (int j = 0; j < r; ++j) {
            block_rows[j] = rows[i + j] + g * cpg;
            block_outs[j] = outs[i + j] + g * opg + first * kLanes;
          }
          const float* block_bias = bias != nullptr ? bias + g * opg + first * kLanes : nullptr;
          const Block b{block_rows, block_outs,      w,      taps * kLanes, s.kernel_h, s.kernel_w,
                        cpg,        s.in_w * s.in_c, s.in_c, lanes,         block_bias};
          table[nv - 1][r - 1](b);
        }
      }
  }
}

}  // namespace

std::int64_t direct_conv_packed_size(const DirectConvShape& s) {
  return direct_conv_packed_blocks(s) * s.taps() * kLanes;
}

std::int64_t direct_conv_packed_blocks(const DirectConvShape& s) { return s.group * blocks_per_group(s); }

void direct_conv_pack(const float* weights, float* packed, const DirectConvShape& s, std::int64_t begin,
                      std::int64_t end) {
  const std::int64_t opg = s.group_out_c(), blocks = blocks_per_group(s), taps = s.taps();
  for (std::int64_t i = begin; i < end; ++i) {
    const std::int64_t g = i / blocks, b = i % blocks;
    float* block = packed + i * taps * kLanes;
    for (std::int64_t l = 0; l < kLanes; ++l) {
      const std::int64_t local = b * kLanes + l;
      if (local >= opg) {
        for (std::int64_t k = 0; k < taps; ++k) block[k * kLanes + l] = 0.0f;
        continue;
      }
      const float* row = weights + (g * opg + local) * taps;
      for (std::int64_t k = 0; k < taps; ++k) block[k * kLanes + l] = row[k];
    }
  }
}

DirectConvPath direct_conv_path() {
  // The registers the processor really has (under the cap): a test override that claims
  // features never sends this code to instructions the processor lacks.
  return platform::os::usable_cpu_features().avx2 ? DirectConvPath::avx2 : DirectConvPath::scalar;
}

const char* direct_conv_path_name(DirectConvPath path) { return path == DirectConvPath::avx2 ? "avx2" : "scalar"; }

void direct_conv(const float* input, const float* packed, float* output, const DirectConvShape& s, std::int64_t begin,
                 std::int64_t end, const float* bias) {
  const std::int64_t C = s.out_c;
  if (end <= begin || C <= 0) return;
  // The channels of a position the range cuts go one by one; whole positions by blocks.
  const std::int64_t first = ceil_div(begin, C), last = end / C;
  const std::int64_t head_end = std::min(end, first * C);
  run_elements(input, packed, output, s, begin, head_end, bias);
  if (first < last)
    run_positions(input, packed, output, s, first, last,
                  direct_conv_path() == DirectConvPath::avx2 ? kAvx2Blocks : kScalarBlocks, bias);
  run_elements(input, packed, output, s, std::max(head_end, last * C), end, bias);
}

}  // namespace wesk::cpu
