#include "alg/conv_direct.h"

#include <xmmintrin.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

#include "alg/canonical_nan.h"
#include "alg/float_vectors.h"
#include "alg/store_clamp.h"
#include "cpu_split.h"
#include "platform/os/cpu_features.h"

namespace wesk::cpu {

namespace {

constexpr std::int64_t kLanes = kDirectConvLanes;
// A register block: up to kMaxVectors vectors of output channels times up to a path's rows
// of positions. AVX2 (16 registers) takes 6 rows of 2 x 8 lanes: 12 running sums, 2 weight
// vectors and the broadcast input. AVX-512 (32 registers) takes 12 rows of 2 x 16 lanes:
// 24 sums, 2 weights and room for the products.
constexpr int kMaxVectors = 2;
constexpr int kMaxRows = 12;
// Positions per cache tile (a multiple of every path's rows): every block of output
// channels passes over the tile's input while it is in cache.
constexpr std::int64_t kTile = 48;

// What one register block computes: the sums of `rows` positions for up to kMaxVectors
// vectors of output channels of one group.
struct Block {
  const float* const* rows;   // each position's window origin (channel 0)
  // Or, for positions whose windows reach into the padding, each position's taps (channel
  // 0 of the pixel each window row and column reads, a row of zeros in the padding):
  // kernel_h * kernel_w of them per position.
  const float* const* taps;
  float* const* outs;         // each position's output (channel 0)
  std::int64_t row_offset;    // floats from a window origin to the group's first channel
  std::int64_t out_offset;    // floats from an output to the block's first channel
  const float* weights;       // packed weights of the block's first lane
  std::int64_t vector_step;   // floats from one vector's lanes to the next vector's
  std::int64_t kernel_h;
  std::int64_t kernel_w;
  std::int64_t channels;    // input channels of the group
  std::int64_t row_step;    // floats between the input rows of two window rows
  std::int64_t pixel_step;  // floats between the input pixels of two window columns
  int lanes;                // output channels to store, at most NV vectors' lanes
  const float* bias;        // the block's first channel's bias, or null
  StoreClamp clamp;         // applied to each stored value, after the bias
};

using BlockFn = void (*)(const Block&);

// One element as stored: the bias added, every NaN the canonical one, then the clamp.
inline float stored(float sum, const float* bias, StoreClamp clamp) {
  return clamped(canonical(bias != nullptr ? sum + *bias : sum), clamp);
}

// The sums of a block's positions as stored.
template <int R, int N>
void store_lanes(float (&sums)[R][N], const Block& b) {
  for (int r = 0; r < R; ++r)
    for (int l = 0; l < b.lanes; ++l)
      b.outs[r][b.out_offset + l] = stored(sums[r][l], b.bias != nullptr ? b.bias + l : nullptr, b.clamp);
}

// The input of tap (ky, kx) of each of a block's R positions, at the group's first channel:
// from the listed taps (kListed) or the window origins. Each kind of block is built apart, so
// that the blocks of windows inside the input keep their pointers as they were.
template <int R, bool kListed>
__attribute__((always_inline)) inline void tap_pointers(const Block& b, std::int64_t ky, std::int64_t kx,
                                                        const float* (&p)[R]) {
  if constexpr (kListed) {
    const std::int64_t t = ky * b.kernel_w + kx, per_position = b.kernel_h * b.kernel_w;
#pragma GCC unroll 12
    for (int r = 0; r < R; ++r) p[r] = b.taps[r * per_position + t] + b.row_offset;
  } else {
    const std::int64_t off = b.row_offset + ky * b.row_step + kx * b.pixel_step;
#pragma GCC unroll 12
    for (int r = 0; r < R; ++r) p[r] = b.rows[r] + off;
  }
}

// The plain block: NV vectors of 8 lanes, as the AVX2 block lays them out.
template <int NV, int R, bool kListed>
void block_scalar(const Block& b) {
  constexpr int W = 8;
  float acc[R][NV * W] = {};
  const float* w = b.weights;
  for (std::int64_t ky = 0; ky < b.kernel_h; ++ky)
    for (std::int64_t kx = 0; kx < b.kernel_w; ++kx) {
      const float* p[R];
      tap_pointers<R, kListed>(b, ky, kx, p);
      for (std::int64_t c = 0; c < b.channels; ++c, w += kLanes)
        for (int r = 0; r < R; ++r) {
          const float x = p[r][c];
          for (int v = 0; v < NV; ++v)
            for (int l = 0; l < W; ++l)
              acc[r][v * W + l] = acc[r][v * W + l] + x * w[v * b.vector_step + l];
        }
    }
  store_lanes(acc, b);
}

// One register block on W-lane vectors V, written once for every vector width and inlined
// into a function of each target, so AVX-512 runs the body AVX2 tests. Each step is a
// product and then a sum (the build never contracts them into a multiply-add). A vector
// that holds fewer channels than its lanes (the last of a group whose channels are not a
// multiple of the lanes) takes its bias from a copy of its channels' and, its sums
// finished as whole vectors, moves only their lanes out.
template <typename V, int W, int NV, int R, bool kListed>
__attribute__((always_inline)) inline void block_body(const Block& b) {
  V acc[R][NV];
#pragma GCC unroll 12
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 2
    for (int v = 0; v < NV; ++v) acc[r][v] = V{};
  const float* w = b.weights;
  const std::int64_t step = b.vector_step, channels = b.channels, kernel_h = b.kernel_h, kernel_w = b.kernel_w;
  for (std::int64_t ky = 0; ky < kernel_h; ++ky)
    for (std::int64_t kx = 0; kx < kernel_w; ++kx) {
      const float* p[R];
      tap_pointers<R, kListed>(b, ky, kx, p);
      for (std::int64_t c = 0; c < channels; ++c, w += kLanes) {
        V wv[NV];
#pragma GCC unroll 2
        for (int v = 0; v < NV; ++v) std::memcpy(&wv[v], w + v * step, sizeof(V));
#pragma GCC unroll 12
        for (int r = 0; r < R; ++r) {
          // The broadcast as x - 0, which keeps every value (0 + x would turn -0 into +0).
          const V x = p[r][c] - V{};
#pragma GCC unroll 2
          for (int v = 0; v < NV; ++v) acc[r][v] = acc[r][v] + x * wv[v];
        }
      }
    }
  // The stores: the bias, every NaN the canonical one and the clamp of whole vectors; of the
  // last vector of a short block only its channels move out.
  auto finish = [&](auto full) __attribute__((always_inline)) {
    constexpr bool kFull = decltype(full)::value;
    // The channels of each vector: W but in the last vector of a short block.
    int count[NV];
#pragma GCC unroll 2
    for (int v = 0; v < NV; ++v) count[v] = kFull ? W : std::min(W, b.lanes - v * W);
    if (b.bias != nullptr) {
#pragma GCC unroll 2
      for (int v = 0; v < NV; ++v) {
        V bias;
        if (kFull || count[v] == W) {
          std::memcpy(&bias, b.bias + v * W, sizeof(V));
        } else {
          float lanes[W] = {};
          std::copy(b.bias + v * W, b.bias + v * W + count[v], lanes);
          std::memcpy(&bias, lanes, sizeof(V));
        }
#pragma GCC unroll 12
        for (int r = 0; r < R; ++r) acc[r][v] = acc[r][v] + bias;
      }
    }
    // One store loop per clamp, so that no vector tests which.
    auto store = [&](auto clamp) __attribute__((always_inline)) {
#pragma GCC unroll 12
      for (int r = 0; r < R; ++r)
#pragma GCC unroll 2
        for (int v = 0; v < NV; ++v) {
          canonicalize(acc[r][v]);
          clamp_each<decltype(clamp)::value>(acc[r][v]);
          float* out = b.outs[r] + b.out_offset + v * W;
          if (kFull || count[v] == W) {
            std::memcpy(out, &acc[r][v], sizeof(V));
          } else {
            float lanes[W];
            std::memcpy(lanes, &acc[r][v], sizeof(V));
            for (int l = 0; l < count[v]; ++l) out[l] = lanes[l];
          }
        }
    };
    switch (b.clamp) {
      case StoreClamp::none:
        return store(std::integral_constant<StoreClamp, StoreClamp::none>{});
      case StoreClamp::relu:
        return store(std::integral_constant<StoreClamp, StoreClamp::relu>{});
      case StoreClamp::relu6:
        return store(std::integral_constant<StoreClamp, StoreClamp::relu6>{});
    }
  };
  if (b.lanes == NV * W) return finish(std::true_type{});
  finish(std::false_type{});
}

#define CONV_AVX2_TARGET BRELAN_FLOAT_AVX2_TARGET
#define CONV_AVX512_TARGET BRELAN_FLOAT_AVX512_TARGET

template <int NV, int R, bool kListed>
__attribute__((target(CONV_AVX2_TARGET))) void block_avx2(const Block& b) {
  block_body<Float8, 8, NV, R, kListed>(b);
}

template <int NV, int R, bool kListed>
__attribute__((target(CONV_AVX512_TARGET))) void block_avx512(const Block& b) {
  block_body<Float16, 16, NV, R, kListed>(b);
}

// The AVX-512 blocks (16-lane vectors, their rows and weight steps) built for AVX2, where
// each vector is a pair of registers: never chosen, it runs the wide blocking on
// processors without AVX-512.
template <int NV, int R, bool kListed>
__attribute__((target(CONV_AVX2_TARGET))) void block_wide_avx2(const Block& b) {
  block_body<Float16, 16, NV, R, kListed>(b);
}

using BlockTable = std::array<std::array<BlockFn, kMaxRows>, kMaxVectors>;

// A path's blocks: `width` lanes per vector, 1 to `rows` positions.
struct Blocks {
  int width;
  int rows;
  BlockTable table;   // [vectors - 1][rows - 1]: from the window origins
  BlockTable listed;  // the same from listed taps
};

template <template <int, int, bool> class Kernel, bool kListed, int NV, int MaxR, int... R>
constexpr std::array<BlockFn, kMaxRows> rows_of(std::integer_sequence<int, R...>) {
  return {(R < MaxR ? &Kernel<NV, std::min(R + 1, MaxR), kListed>::run : nullptr)...};
}

template <template <int, int, bool> class Kernel, bool kListed, int MaxR, int... V>
constexpr BlockTable vectors_of(std::integer_sequence<int, V...>) {
  return {rows_of<Kernel, kListed, V + 1, MaxR>(std::make_integer_sequence<int, kMaxRows>())...};
}

template <template <int, int, bool> class Kernel, int W, int MaxR>
constexpr Blocks blocks_of() {
  return {W, MaxR, vectors_of<Kernel, false, MaxR>(std::make_integer_sequence<int, kMaxVectors>()),
          vectors_of<Kernel, true, MaxR>(std::make_integer_sequence<int, kMaxVectors>())};
}

template <int NV, int R, bool kListed>
struct Scalar {
  static void run(const Block& b) { block_scalar<NV, R, kListed>(b); }
};
template <int NV, int R, bool kListed>
struct Avx2 {
  static void run(const Block& b) { block_avx2<NV, R, kListed>(b); }
};
template <int NV, int R, bool kListed>
struct Avx512 {
  static void run(const Block& b) { block_avx512<NV, R, kListed>(b); }
};
template <int NV, int R, bool kListed>
struct WideAvx2 {
  static void run(const Block& b) { block_wide_avx2<NV, R, kListed>(b); }
};

constexpr Blocks kScalarBlocks = blocks_of<Scalar, 8, 6>();
constexpr Blocks kAvx2Blocks = blocks_of<Avx2, 8, 6>();
constexpr Blocks kAvx512Blocks = blocks_of<Avx512, 16, 12>();
constexpr Blocks kWideAvx2Blocks = blocks_of<WideAvx2, 16, 12>();

std::int64_t blocks_per_group(const DirectConvShape& s) { return ceil_div(s.group_out_c(), kLanes); }

// The window of one position: its first row and column in the input (negative, or past
// the input, where the window reaches into the padding) and batch item.
struct Window {
  std::int64_t n, y, x;
};

Window window_at(const DirectConvShape& s, std::int64_t position) {
  const std::int64_t plane = s.out_h * s.out_w;
  const std::int64_t n = position / plane, rest = position % plane;
  return {n, rest / s.out_w * s.stride_h - s.pad_top, rest % s.out_w * s.stride_w - s.pad_left};
}

// Each tap of a window: channel 0 of the input pixel it reads, or `zeros` in the padding.
void window_taps(const float* input, const DirectConvShape& s, const Window& win, const float* zeros,
                 const float** taps) {
  for (std::int64_t ky = 0; ky < s.kernel_h; ++ky) {
    const std::int64_t iy = win.y + ky * s.dilation_h;
    const bool row_in = iy >= 0 && iy < s.in_h;
    for (std::int64_t kx = 0; kx < s.kernel_w; ++kx) {
      const std::int64_t ix = win.x + kx * s.dilation_w;
      *taps++ = row_in && ix >= 0 && ix < s.in_w ? input + ((win.n * s.in_h + iy) * s.in_w + ix) * s.in_c : zeros;
    }
  }
}

// Single output elements, for the channels of positions a range cuts.
void run_elements(const float* input, const float* packed, float* output, const DirectConvShape& s, std::int64_t begin,
                  std::int64_t end, const float* bias, StoreClamp clamp, const float* zeros) {
  const std::int64_t cpg = s.group_in_c(), opg = s.group_out_c(), blocks = blocks_per_group(s), taps = s.taps();
  std::vector<const float*> window(static_cast<size_t>(s.kernel_h * s.kernel_w));
  for (std::int64_t e = begin; e < end; ++e) {
    const std::int64_t oc = e % s.out_c, g = oc / opg, local = oc % opg;
    window_taps(input, s, window_at(s, e / s.out_c), zeros, window.data());
    const float* w = packed + ((g * blocks + local / kLanes) * taps) * kLanes + local % kLanes;
    float acc = 0.0f;
    for (const float* tap : window) {
      const float* x = tap + g * cpg;
      for (std::int64_t c = 0; c < cpg; ++c, w += kLanes) acc = acc + x[c] * *w;
    }
    output[e] = stored(acc, bias != nullptr ? bias + oc : nullptr, clamp);
  }
}

// Whole positions [begin, end), by tiles and register blocks.
void run_positions(const float* input, const float* packed, float* output, const DirectConvShape& s, std::int64_t begin,
                   std::int64_t end, const Blocks& path, const float* bias, StoreClamp clamp, const float* zeros) {
  const std::int64_t cpg = s.group_in_c(), opg = s.group_out_c(), blocks = blocks_per_group(s), taps = s.taps();
  const std::int64_t width = path.width, span = kMaxVectors * width;
  // A vector's lanes lie within one packed block; the next vector starts in the same block
  // or, when a vector fills a block, in the next one.
  const std::int64_t vector_step = width < kLanes ? width : taps * kLanes;
  const float* rows[kTile];
  float* outs[kTile];
  Window windows[kTile];
  const std::int64_t per_position = s.kernel_h * s.kernel_w;
  // The taps of a tile whose windows reach into the padding, and their offsets from the
  // origin of a window wholly inside the input.
  std::vector<const float*> tap_table;
  std::vector<std::int64_t> tap_offsets;
  // The window origins position after position: the row's origin and the column stepped,
  // not divided out of the position. A window wholly inside the input has its origin's
  // pointer; one that reaches into the padding gets its taps one by one.
  const std::int64_t pixel = s.stride_w * s.in_c, input_row = s.stride_h * s.in_w * s.in_c;
  const std::int64_t row_step = s.dilation_h * s.in_w * s.in_c, pixel_step = s.dilation_w * s.in_c;
  const std::int64_t extent_h = (s.kernel_h - 1) * s.dilation_h + 1, extent_w = (s.kernel_w - 1) * s.dilation_w + 1;
  // Whether any window reaches into the padding of an input read with its pads.
  const bool padded = s.pad_top > 0 || s.pad_left > 0 || (s.out_h - 1) * s.stride_h + extent_h > s.in_h ||
                      (s.out_w - 1) * s.stride_w + extent_w > s.in_w;
  Window win = window_at(s, begin);
  auto row_inside = [&] { return win.y >= 0 && win.y + extent_h <= s.in_h; };
  std::int64_t row_origin = ((win.n * s.in_h + win.y) * s.in_w) * s.in_c;
  std::int64_t origin = row_origin + win.x * s.in_c;
  bool row_in = row_inside();
  std::int64_t ox = begin % s.out_w, oy = begin % (s.out_h * s.out_w) / s.out_w;
  float* out = output + begin * s.out_c;
  // The positions of a tile: their window origins, and where a window reaches into the
  // padding its first row and column instead (the origins only, without padding).
  auto step = [&](std::int64_t i) {
    if (padded) {
      const bool inside = row_in && win.x >= 0 && win.x + extent_w <= s.in_w;
      rows[i] = inside ? input + origin : nullptr;
      windows[i] = win;
    } else {
      rows[i] = input + origin;
    }
    if (++ox < s.out_w) {
      origin += pixel;
      win.x += s.stride_w;
      return;
    }
    ox = 0;
    win.x = -s.pad_left;
    if (++oy == s.out_h) {
      oy = 0;
      ++win.n;
      win.y = -s.pad_top;
      row_origin = ((win.n * s.in_h + win.y) * s.in_w) * s.in_c;
    } else {
      win.y += s.stride_h;
      row_origin += input_row;
    }
    row_in = row_inside();
    origin = row_origin + win.x * s.in_c;
  };
  for (std::int64_t tile = begin; tile < end; tile += kTile) {
    const std::int64_t count = std::min(kTile, end - tile);
    bool all_inside = true;
    for (std::int64_t i = 0; i < count; ++i, out += s.out_c) {
      step(i);
      all_inside = all_inside && rows[i] != nullptr;
      outs[i] = out;
    }
    const float* const* tile_taps = nullptr;
    if (!all_inside) {
      if (tap_table.empty()) {
        tap_table.resize(static_cast<size_t>(kTile * per_position));
        for (std::int64_t ky = 0; ky < s.kernel_h; ++ky)
          for (std::int64_t kx = 0; kx < s.kernel_w; ++kx) tap_offsets.push_back(ky * row_step + kx * pixel_step);
      }
      for (std::int64_t i = 0; i < count; ++i) {
        const float** listed = &tap_table[i * per_position];
        if (rows[i] == nullptr) {
          window_taps(input, s, windows[i], zeros, listed);
        } else {
          for (std::int64_t t = 0; t < per_position; ++t) listed[t] = rows[i] + tap_offsets[t];
        }
      }
      tile_taps = tap_table.data();
    }
    for (std::int64_t g = 0; g < s.group; ++g)
      for (std::int64_t first = 0; first < opg; first += span) {
        const int nv = static_cast<int>(std::min<std::int64_t>(kMaxVectors, ceil_div(opg - first, width)));
        const int lanes = static_cast<int>(std::min<std::int64_t>(nv * width, opg - first));
        const float* w = packed + (g * blocks + first / kLanes) * taps * kLanes + first % kLanes;
        // The tile's positions in as few blocks as the rows allow, of sizes that differ by
        // one at most (a last block of a few rows would not keep its products busy).
        const std::int64_t block_count = ceil_div(count, path.rows);
        for (std::int64_t k = 0, i = 0; k < block_count; ++k) {
          const int r = static_cast<int>(count / block_count + (k < count % block_count ? 1 : 0));
          const float* block_bias = bias != nullptr ? bias + g * opg + first : nullptr;
          const Block b{rows + i,
                        tile_taps != nullptr ? tile_taps + i * per_position : nullptr,
                        outs + i,
                        g * cpg,
                        g * opg + first,
                        w,
                        vector_step,
                        s.kernel_h,
                        s.kernel_w,
                        cpg,
                        row_step,
                        pixel_step,
                        lanes,
                        block_bias,
                        clamp};
          (tile_taps != nullptr ? path.listed : path.table)[nv - 1][r - 1](b);
          i += r;
        }
      }
  }
}

// A convolution of one output channel (one group, stride 1 along the rows) with the positions
// of a row in the lanes of its vectors: each lane one position's sum over the taps ky, kx, c
// in that order, as every path sums it. The input rows a window reads are laid out channel
// by channel (each channel's columns contiguous, zeros in the padding), kept while the next
// output rows read them too.
class SingleChannelRows {
 public:
  SingleChannelRows(const float* input, const DirectConvShape& s, std::int64_t lanes)
      : input_(input), s_(s), columns_(ceil_div(s.out_w, lanes) * lanes + (s.kernel_w - 1) * s.dilation_w) {
    slots_.resize(static_cast<size_t>(s.kernel_h));
    for (Slot& slot : slots_) slot.values.resize(static_cast<size_t>(s.in_c * columns_));
  }

  std::int64_t columns() const { return columns_; }

  // The rows of the window rows of output row `oy` of item n over output columns [x0, x1):
  // channel c of window row ky, column j (output column x0 + j - tap offset) at
  // rows[ky][c * columns() + j].
  void take(std::int64_t n, std::int64_t oy, std::int64_t x0, std::int64_t x1, const float** rows) {
    const std::int64_t KH = s_.kernel_h;
    for (Slot& slot : slots_) slot.wanted = false;
    std::vector<std::int64_t> wanted(static_cast<size_t>(KH));
    for (std::int64_t ky = 0; ky < KH; ++ky) {
      wanted[ky] = oy * s_.stride_h - s_.pad_top + ky * s_.dilation_h;
      for (Slot& slot : slots_)
        if (slot.holds(n, wanted[ky], x0, x1)) slot.wanted = true;
    }
    for (std::int64_t ky = 0; ky < KH; ++ky) {
      Slot* held = nullptr;
      for (Slot& slot : slots_)
        if (slot.holds(n, wanted[ky], x0, x1)) held = &slot;
      if (held == nullptr) {
        for (Slot& slot : slots_)
          if (!slot.wanted) held = &slot;
        fill(*held, n, wanted[ky], x0, x1);
        held->wanted = true;
      }
      rows[ky] = held->values.data();
    }
  }

 private:
  struct Slot {
    std::int64_t n = -1, y = 0, x0 = 0, x1 = 0;
    bool wanted = false;
    std::vector<float> values;
    bool holds(std::int64_t item, std::int64_t row, std::int64_t from, std::int64_t to) const {
      return n == item && y == row && x0 == from && x1 == to;
    }
  };

  void fill(Slot& slot, std::int64_t n, std::int64_t y, std::int64_t x0, std::int64_t x1) {
    slot.n = n;
    slot.y = y;
    slot.x0 = x0;
    slot.x1 = x1;
    const std::int64_t C = s_.in_c, L = columns_;
    float* out = slot.values.data();
    const bool row_in = y >= 0 && y < s_.in_h;
    for (std::int64_t j = 0; j < L; ++j) {
      const std::int64_t ix = x0 - s_.pad_left + j;
      if (!row_in || ix < 0 || ix >= s_.in_w) {
        for (std::int64_t c = 0; c < C; ++c) out[c * L + j] = 0.0f;
        continue;
      }
      const float* pixel = input_ + ((n * s_.in_h + y) * s_.in_w + ix) * C;
      for (std::int64_t c = 0; c < C; ++c) out[c * L + j] = pixel[c];
    }
  }

  const float* input_;
  const DirectConvShape& s_;
  std::int64_t columns_;
  std::vector<Slot> slots_;
};

// Whole positions [begin, end) of a convolution of one output channel on W-lane vectors V.
template <typename V>
__attribute__((always_inline)) inline void single_channel_body(const float* input, const float* packed, float* output,
                                                               const DirectConvShape& s, std::int64_t begin,
                                                               std::int64_t end, const float* bias, StoreClamp clamp) {
  constexpr std::int64_t W = sizeof(V) / sizeof(float);
  const std::int64_t KH = s.kernel_h, KW = s.kernel_w, C = s.in_c, OW = s.out_w, plane = s.out_h * s.out_w;
  SingleChannelRows source(input, s, W);
  const std::int64_t L = source.columns();
  std::vector<const float*> rows(static_cast<size_t>(KH));
  const float b = bias != nullptr ? *bias : 0.0f;
  for (std::int64_t p = begin; p < end;) {
    const std::int64_t n = p / plane, oy = p % plane / OW, x0 = p % OW, x1 = std::min(OW, x0 + (end - p));
    source.take(n, oy, x0, x1, rows.data());
    for (std::int64_t j = 0; j < x1 - x0; j += W) {
      V acc = V{};
      const float* w = packed;
      for (std::int64_t ky = 0; ky < KH; ++ky)
        for (std::int64_t kx = 0; kx < KW; ++kx) {
          const float* x = rows[ky] + j + kx * s.dilation_w;
          for (std::int64_t c = 0; c < C; ++c, w += kLanes) {
            V xv;
            std::memcpy(&xv, x + c * L, sizeof(V));
            acc = acc + xv * *w;
          }
        }
      if (bias != nullptr) acc = acc + b;
      canonicalize(acc);
      clamp_each(acc, clamp);
      float lanes[W];
      std::memcpy(lanes, &acc, sizeof(V));
      const std::int64_t count = std::min(W, x1 - x0 - j);
      std::copy(lanes, lanes + count, output + p + j);
    }
    p += x1 - x0;
  }
}

__attribute__((target(CONV_AVX2_TARGET))) void single_channel_avx2(const float* input, const float* packed,
                                                                   float* output, const DirectConvShape& s,
                                                                   std::int64_t begin, std::int64_t end,
                                                                   const float* bias, StoreClamp clamp) {
  single_channel_body<Float8>(input, packed, output, s, begin, end, bias, clamp);
}

__attribute__((target(CONV_AVX512_TARGET))) void single_channel_avx512(const float* input, const float* packed,
                                                                       float* output, const DirectConvShape& s,
                                                                       std::int64_t begin, std::int64_t end,
                                                                       const float* bias, StoreClamp clamp) {
  single_channel_body<Float16>(input, packed, output, s, begin, end, bias, clamp);
}

// Vector code runs only on what the processor has under the cap, whatever a test claims.
bool usable(DirectConvPath path) {
  const platform::os::CpuFeatures f = platform::os::usable_cpu_features();
  switch (path) {
    case DirectConvPath::scalar:
      return true;
    case DirectConvPath::avx2:
    case DirectConvPath::wide_avx2:
      return platform::os::cpu_runs_target(f, CONV_AVX2_TARGET);
    case DirectConvPath::avx512:
      return platform::os::cpu_runs_target(f, CONV_AVX512_TARGET);
  }
  return false;
}

const Blocks& blocks_for(DirectConvPath path) {
  switch (path) {
    case DirectConvPath::avx2:
      return kAvx2Blocks;
    case DirectConvPath::avx512:
      return kAvx512Blocks;
    case DirectConvPath::wide_avx2:
      return kWideAvx2Blocks;
    case DirectConvPath::scalar:
      break;
  }
  return kScalarBlocks;
}

}  // namespace

bool zero_products_add_nothing() {
  // MXCSR: the rounding control (bits 13 and 14) 0 is to nearest; bit 6 reads denormal
  // operands as 0, which would turn a denormal sum plus 0 into 0.
  return (_mm_getcsr() & 0x6040u) == 0;
}

bool all_finite(const float* values, std::int64_t count) {
  std::uint32_t none = 0;
  // Exponents of all ones are infinities and NaNs; the whole run is read, without a test
  // per element, so that it vectorizes.
  for (std::int64_t i = 0; i < count; ++i) {
    std::uint32_t bits;
    std::memcpy(&bits, values + i, sizeof(bits));
    none |= (bits & 0x7f800000u) == 0x7f800000u;
  }
  return none == 0;
}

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
  if (usable(DirectConvPath::avx512)) return DirectConvPath::avx512;
  if (usable(DirectConvPath::avx2)) return DirectConvPath::avx2;
  return DirectConvPath::scalar;
}

const char* direct_conv_path_name(DirectConvPath path) {
  switch (path) {
    case DirectConvPath::avx2:
      return "avx2";
    case DirectConvPath::avx512:
      return "avx512";
    case DirectConvPath::wide_avx2:
      return "avx512 blocks on avx2";
    case DirectConvPath::scalar:
      break;
  }
  return "scalar";
}

void direct_conv(const float* input, const float* packed, float* output, const DirectConvShape& s, std::int64_t begin,
                 std::int64_t end, const float* bias, StoreClamp clamp) {
  direct_conv_on(direct_conv_path(), input, packed, output, s, begin, end, bias, clamp);
}

void direct_conv_on(DirectConvPath path, const float* input, const float* packed, float* output,
                    const DirectConvShape& s, std::int64_t begin, std::int64_t end, const float* bias,
                    StoreClamp clamp) {
  const std::int64_t C = s.out_c;
  if (end <= begin || C <= 0) return;
  if (!usable(path)) path = direct_conv_path();
  // One output channel takes the positions across the lanes of the AVX2 and AVX-512 paths.
  if (C == 1 && s.group == 1 && s.stride_w == 1 && (path == DirectConvPath::avx512 || path == DirectConvPath::avx2))
    return (path == DirectConvPath::avx512 ? single_channel_avx512 : single_channel_avx2)(input, packed, output, s,
                                                                                        begin, end, bias, clamp);
  // The taps in the padding read a row of zeros as wide as a pixel.
  const std::vector<float> zeros(static_cast<size_t>(std::max<std::int64_t>(s.in_c, 1)), 0.0f);
  // The channels of a position the range cuts go one by one; whole positions by blocks.
  const std::int64_t first = ceil_div(begin, C), last = end / C;
  const std::int64_t head_end = std::min(end, first * C);
  run_elements(input, packed, output, s, begin, head_end, bias, clamp, zeros.data());
  if (first < last) run_positions(input, packed, output, s, first, last, blocks_for(path), bias, clamp, zeros.data());
  run_elements(input, packed, output, s, std::max(head_end, last * C), end, bias, clamp, zeros.data());
}

}  // namespace wesk::cpu
