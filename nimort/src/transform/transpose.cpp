#include "transform/transpose.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "utils/dtype.h"
#include "utils/errors.h"
#include "utils/text.h"

namespace nimort {

namespace {

// ---- 2-D kernel ----------------------------------------------------------------------


// the first-level cache.


template <typename T>
void transpose_scalar(const uint8_t* in, uint8_t* out, uint64_t rows, uint64_t columns, uint64_t r0, uint64_t r1,
                      uint64_t c0, uint64_t c1) {
  for (uint64_t r = r0; r < r1; ++r) {
    for (uint64_t c = c0; c < c1; ++c) {
      T v;
      std::memcpy(&v, in + (r * columns + c) * sizeof(T), sizeof(T));
      std::memcpy(out + (c * rows + r) * sizeof(T), &v, sizeof(T));
    }
  }
}

#if defined(__SSE2__)
// Interleaves the low (or high) halves of two registers in units of U bytes.
template <int U, bool High>
inline __attribute__((always_inline)) __m128i unpack(__m128i a, __m128i b) {
  if constexpr (U == 1) return High ? _mm_unpackhi_epi8(a, b) : _mm_unpacklo_epi8(a, b);
  if constexpr (U == 2) return High ? _mm_unpackhi_epi16(a, b) : _mm_unpacklo_epi16(a, b);
  if constexpr (U == 4) return High ? _mm_unpackhi_epi32(a, b) : _mm_unpacklo_epi32(a, b);
  if constexpr (U == 8) return High ? _mm_unpackhi_epi64(a, b) : _mm_unpacklo_epi64(a, b);
}

// One interleave stage on units of U bytes. The registers hold row groups of equal size,
// each split into `Chunks` column chunks (index group * Chunks + chunk); neighbouring
// groups are interleaved, which doubles the group size and the number of chunks.
template <int U, int M, int Chunks>
inline __attribute__((always_inline)) void interleave_stages(__m128i (&v)[M]) {
  __m128i n[M];
#pragma GCC unroll 16
  for (int g = 0; g < M / Chunks / 2; ++g) {
#pragma GCC unroll 16
    for (int h = 0; h < Chunks; ++h) {
      const __m128i a = v[2 * g * Chunks + h];
      const __m128i b = v[(2 * g + 1) * Chunks + h];
      n[g * 2 * Chunks + 2 * h] = unpack<U, false>(a, b);
      n[g * 2 * Chunks + 2 * h + 1] = unpack<U, true>(a, b);
    }
  }
#pragma GCC unroll 16
  for (int i = 0; i < M; ++i) v[i] = n[i];
  if constexpr (U < 8) interleave_stages<2 * U, M, 2 * Chunks>(v);
}

// Transposes one block of (16 / W) x (16 / W) elements of W bytes: one 128-bit register
// per row, then log2(16 / W) interleave stages leave one register per column.
template <int W>
inline __attribute__((always_inline)) void transpose_block(const uint8_t* in, uint64_t in_stride, uint8_t* out,
                                                           uint64_t out_stride) {
  constexpr int M = 16 / W;
  __m128i v[M];
#pragma GCC unroll 16
  for (int i = 0; i < M; ++i) v[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i * in_stride));
  interleave_stages<W, M, 1>(v);
#pragma GCC unroll 16
  for (int i = 0; i < M; ++i) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i * out_stride), v[i]);
}
#endif

// Transposes rows [r0, r1) x columns [c0, c1) of `in` (row stride in_stride elements) into
// `out` (row stride out_stride elements): whole blocks with 128-bit interleaves, the
// rest element by element.
template <typename T>
void transpose_region(const uint8_t* in, uint64_t in_stride, uint8_t* out, uint64_t out_stride, uint64_t r0,
                      uint64_t r1, uint64_t c0, uint64_t c1) {
#if defined(__SSE2__)
  constexpr uint64_t M = 16 / sizeof(T);
#else
  constexpr uint64_t M = 1;
#endif
  constexpr uint64_t w = sizeof(T);
  const uint64_t rm = r0 + (r1 - r0) / M * M;  // rows covered by whole blocks
  const uint64_t cm = c0 + (c1 - c0) / M * M;
#if defined(__SSE2__)
  for (uint64_t r = r0; r < rm; r += M) {
    for (uint64_t c = c0; c < cm; c += M) {
      transpose_block<w>(in + (r * in_stride + c) * w, in_stride * w, out + (c * out_stride + r) * w, out_stride * w);
    }
  }
#endif
  for (uint64_t r = r0; r < r1; ++r) {
    for (uint64_t c = r < rm ? cm : c0; c < c1; ++c) {
      T v;
      std::memcpy(&v, in + (r * in_stride + c) * w, w);
      std::memcpy(out + (c * out_stride + r) * w, &v, w);
    }
  }
}

// Whole tiles are transposed into a small contiguous buffer and then written out row by
// row: with power-of-two row strides, writing columns of a tile straight into the output
// keeps too many lines of one cache set alive, and the rate drops several-fold.
// Copies one row of a finished tile to the output. Outputs far beyond the caches are
// written with streaming stores, which skip reading the lines they replace.
inline void write_tile_row(uint8_t* out, const uint8_t* row, uint64_t bytes, bool stream) {
#if defined(__SSE2__)
  if (stream && (reinterpret_cast<uintptr_t>(out) & 15) == 0 && bytes % 16 == 0) {
    for (uint64_t i = 0; i < bytes; i += 16) {
      _mm_stream_si128(reinterpret_cast<__m128i*>(out + i), _mm_load_si128(reinterpret_cast<const __m128i*>(row + i)));
    }
    return;
  }
#endif
  std::memcpy(out, row, bytes);
}

// Whole tiles are transposed into a small contiguous buffer and then written out row by
// row: written a column of a tile at a time, the output keeps many more lines in flight.
template <typename T>
void transpose_tiles(const uint8_t* in, uint8_t* out, uint64_t rows, uint64_t columns, bool stream) {
  constexpr uint64_t w = sizeof(T);
  constexpr uint64_t kTile = w == 1 ? 128 : w == 8 ? 32 : 64;  // a buffer of 8 or 16 KiB
  alignas(64) uint8_t buffer[kTile * kTile * w];
  for (uint64_t r0 = 0; r0 < rows; r0 += kTile) {
    const uint64_t r1 = std::min(rows, r0 + kTile);
    for (uint64_t c0 = 0; c0 < columns; c0 += kTile) {
      const uint64_t c1 = std::min(columns, c0 + kTile);
      if (r1 - r0 < kTile || c1 - c0 < kTile) {
        transpose_region<T>(in, columns, out, rows, r0, r1, c0, c1);
        continue;
      }
      transpose_region<T>(in + (r0 * columns + c0) * w, columns, buffer, kTile, 0, kTile, 0, kTile);
      for (uint64_t c = 0; c < kTile; ++c) {
        write_tile_row(out + ((c0 + c) * rows + r0) * w, buffer + c * kTile * w, kTile * w, stream);
      }
    }
  }
#if defined(__SSE2__)
  if (stream) _mm_sfence();
#endif
}

// ---- general gather ------------------------------------------------------------------

struct MoveBlockWords {
  uint64_t bytes;
  void operator()(uint8_t* out, const uint8_t* in) const {
    for (uint64_t i = 0; i < bytes; i += 8) {
      uint64_t v;
      std::memcpy(&v, in + i, 8);
      std::memcpy(out + i, &v, 8);
    }
  }
};

struct MoveBlockBytes {
  uint64_t bytes;
  void operator()(uint8_t* out, const uint8_t* in) const { std::memcpy(out, in, bytes); }
};

template <uint64_t N>
struct MoveValue {
  void operator()(uint8_t* out, const uint8_t* in) const { std::memcpy(out, in, N); }
};

// Writes the output in order: an odometer over output axes 0 .. n-2 keeps the running
// input offset, and the innermost output axis moves `extent[n-1]` blocks.
template <typename Move>
void gather(const uint8_t* in, uint8_t* out, const std::vector<uint64_t>& extent, const std::vector<uint64_t>& stride,
            uint64_t block, Move move) {
  const size_t n = extent.size();
  const uint64_t count = extent[n - 1];
  const uint64_t step = stride[n - 1];
  std::vector<uint64_t> index(n, 0);
  uint64_t offset = 0;
  for (;;) {
    const uint8_t* src = in + offset;
    for (uint64_t j = 0; j < count; ++j, src += step, out += block) move(out, src);
    size_t axis = n - 1;
    for (;;) {
      if (axis == 0) return;
      --axis;
      offset += stride[axis];
      if (++index[axis] < extent[axis]) break;
      offset -= extent[axis] * stride[axis];
      index[axis] = 0;
    }
  }
}

void run_gather(const uint8_t* in, uint8_t* out, const TransposePlan& plan, uint64_t width) {
  const size_t rank = plan.shape.size();
  std::vector<uint64_t> input_stride(rank);
  uint64_t s = width;
  for (size_t i = rank; i-- > 0;) {
    input_stride[i] = s;
    s *= plan.shape[i];
  }
  // The trailing identity axes form the block; the others are iterated.
  uint64_t n = rank;
  while (n > 0 && plan.perm[n - 1] == n - 1) --n;
  std::vector<uint64_t> extent(n);
  std::vector<uint64_t> stride(n);
  for (size_t i = 0; i < n; ++i) {
    extent[i] = plan.shape[plan.perm[i]];
    stride[i] = input_stride[plan.perm[i]];
  }
  const uint64_t block = plan.block_bytes;
  switch (block) {
    case 1:
      return gather(in, out, extent, stride, block, MoveValue<1>{});
    case 2:
      return gather(in, out, extent, stride, block, MoveValue<2>{});
    case 4:
      return gather(in, out, extent, stride, block, MoveValue<4>{});
    case 8:
      return gather(in, out, extent, stride, block, MoveValue<8>{});
    default:
      if (block % 8 != 0 || block > 128) return gather(in, out, extent, stride, block, MoveBlockBytes{block});
      return gather(in, out, extent, stride, block, MoveBlockWords{block});
  }
}

bool kernel_accepts(uint64_t width) { return width == 1 || width == 2 || width == 4 || width == 8; }

}  // namespace

namespace {

// Outputs of this size and more are far beyond the caches.
constexpr uint64_t kStreamBytes = uint64_t{16} << 20;

bool transpose_2d_with(const void* input, void* output, uint64_t rows, uint64_t columns, uint64_t width, bool stream) {
  const auto* in = static_cast<const uint8_t*>(input);
  auto* out = static_cast<uint8_t*>(output);
  switch (width) {
    case 1:
      transpose_tiles<uint8_t>(in, out, rows, columns, stream);
      return true;
    case 2:
      transpose_tiles<uint16_t>(in, out, rows, columns, stream);
      return true;
    case 4:
      transpose_tiles<uint32_t>(in, out, rows, columns, stream);
      return true;
    case 8:
      transpose_tiles<uint64_t>(in, out, rows, columns, stream);
      return true;
    default:
      return false;
  }
}

}  // namespace

bool transpose_2d(const void* input, void* output, uint64_t rows, uint64_t columns, uint64_t width) {
  return transpose_2d_with(input, output, rows, columns, width, rows * columns * width >= kStreamBytes);
}

TransposePlan plan_transpose(const std::vector<uint64_t>& shape, const std::vector<uint64_t>& perm, uint64_t width) {
  TransposePlan plan;
  // Unit axes carry no order: drop them and renumber the rest.
  std::vector<int64_t> renumbered(shape.size(), -1);
  std::vector<uint64_t> kept_shape;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 1) continue;
    renumbered[i] = static_cast<int64_t>(kept_shape.size());
    kept_shape.push_back(shape[i]);
  }
  std::vector<uint64_t> kept_perm;
  for (const uint64_t p : perm) {
    if (renumbered[p] >= 0) kept_perm.push_back(static_cast<uint64_t>(renumbered[p]));
  }
  if (kept_shape.empty()) {
    kept_shape = {1};
    kept_perm = {0};
  }
  // Input axes that follow each other in the output stay adjacent: one axis per group.
  struct Group {
    uint64_t first;  // first input axis
    uint64_t extent;
  };
  std::vector<Group> groups;  // output order
  for (size_t i = 0; i < kept_perm.size(); ++i) {
    if (i > 0 && kept_perm[i] == kept_perm[i - 1] + 1) {
      groups.back().extent *= kept_shape[kept_perm[i]];
    } else {
      groups.push_back({kept_perm[i], kept_shape[kept_perm[i]]});
    }
  }
  std::vector<size_t> input_order(groups.size());
  for (size_t i = 0; i < groups.size(); ++i) input_order[i] = i;
  std::sort(input_order.begin(), input_order.end(),
            [&](size_t a, size_t b) { return groups[a].first < groups[b].first; });
  plan.shape.resize(groups.size());
  plan.perm.resize(groups.size());
  for (size_t pos = 0; pos < input_order.size(); ++pos) {
    plan.shape[pos] = groups[input_order[pos]].extent;
    plan.perm[input_order[pos]] = pos;
  }

  uint64_t total = width;
  for (const uint64_t d : shape) total *= d;
  if (total == 0) {
    plan.strategy = TransposeStrategy::kNothing;
    return plan;
  }
  const size_t rank = plan.perm.size();
  size_t n = rank;  // axes left of the trailing identity run
  while (n > 0 && plan.perm[n - 1] == n - 1) --n;
  if (n == 0) {
    plan.strategy = TransposeStrategy::kCopy;
    return plan;
  }
  const bool kernel = kernel_accepts(width);
  if (rank == 2 && kernel) {  // n < 2 cannot be left here, so the perm is [1, 0]
    plan.strategy = TransposeStrategy::kTranspose2d;
    return plan;
  }
  if (n == rank && n >= 2 && kernel && plan.perm[n - 2] == n - 1 && plan.perm[n - 1] == n - 2) {
    bool leading = true;
    for (size_t i = 0; i + 2 < n; ++i) leading = leading && plan.perm[i] == i;
    if (leading) {
      plan.strategy = TransposeStrategy::kBatched2d;
      return plan;
    }
  }
  plan.strategy = TransposeStrategy::kGather;
  plan.block_bytes = width;
  for (size_t i = n; i < rank; ++i) plan.block_bytes *= plan.shape[i];
  return plan;
}

void permute_data(const void* input, void* output, const std::vector<uint64_t>& shape,
                  const std::vector<uint64_t>& perm, uint64_t width) {
  const TransposePlan plan = plan_transpose(shape, perm, width);
  const auto* in = static_cast<const uint8_t*>(input);
  auto* out = static_cast<uint8_t*>(output);
  const size_t rank = plan.shape.size();
  uint64_t total = width;
  for (const uint64_t d : plan.shape) total *= d;
  const bool stream = total >= kStreamBytes;
  switch (plan.strategy) {
    case TransposeStrategy::kNothing:
      return;
    case TransposeStrategy::kCopy:
      std::memcpy(out, in, total);
      return;
    case TransposeStrategy::kTranspose2d:
      transpose_2d_with(in, out, plan.shape[0], plan.shape[1], width, stream);
      return;
    case TransposeStrategy::kBatched2d: {
      const uint64_t rows = plan.shape[rank - 2];
      const uint64_t columns = plan.shape[rank - 1];
      uint64_t batch = 1;
      for (size_t i = 0; i + 2 < rank; ++i) batch *= plan.shape[i];
      const uint64_t item = width * rows * columns;
      for (uint64_t b = 0; b < batch; ++b) transpose_2d_with(in + b * item, out + b * item, rows, columns, width, stream);
      return;
    }
    case TransposeStrategy::kGather:
      run_gather(in, out, plan, width);
      return;
  }
}

bool TransposeTransform::init(const zav::ITensorTransformationInfoView* info) {
  if (info == nullptr) NIMORT_THROW("Null transform info pointer");
  const std::optional<std::string> text = info->getAttribute("transpose");
  if (!text) NIMORT_THROW("Transpose attribute not found");
  std::vector<uint64_t> perm = parse_bracketed_list(*text);
  if (perm.empty()) NIMORT_THROW("Transpose attribute parsed to empty perm");
  const uint64_t rank = perm.size();
  std::vector<bool> seen(rank, false);
  for (const uint64_t p : perm) {
    if (p >= rank) NIMORT_THROW(format_message("Transpose perm out of range: {} rank={}", p, rank));
    if (seen[p]) NIMORT_THROW(format_message("Transpose perm has duplicate axis: {}", p));
    seen[p] = true;
  }
  perm_ = std::move(perm);
  return true;
}

TensorDesc TransposeTransform::output_desc(const TensorDesc& input) const {
  TensorDesc out = input;
  if (perm_.empty()) return out;
  if (perm_.size() != input.shape.size()) NIMORT_THROW("Transpose perm rank does not match input rank");
  for (size_t i = 0; i < perm_.size(); ++i) out.shape[i] = input.shape[perm_[i]];
  return out;
}

bool TransposeTransform::run(const Tensor* input, Tensor* output) {
  if (input == nullptr || output == nullptr) NIMORT_THROW("Null tensor pointer");
  if (input->data == nullptr) NIMORT_THROW("Input data pointer can't be NULL");
  if (output->data == nullptr) NIMORT_THROW("Output data pointer can't be NULL");
  if (input->dtype != output->dtype) NIMORT_THROW("Transpose dtype mismatch between input and output");
  if (perm_.size() != input->shape.size()) NIMORT_THROW("Transpose perm rank does not match input tensor rank");
  bool same = output->shape.size() == perm_.size();
  for (size_t i = 0; same && i < perm_.size(); ++i) same = output->shape[i] == input->shape[perm_[i]];
  if (!same) NIMORT_THROW("Output tensor shape does not match transpose result");
  // The block-packed type has no element width and fails as an unknown name.
  const uint64_t width = element_size_of(input->dtype);
  // A size beyond 64 bits cannot describe memory the caller holds.
  const std::optional<uint64_t> elements = element_count(input->shape);
  if (!elements || *elements > UINT64_MAX / width) NIMORT_THROW("Transpose tensor size exceeds 64 bits");
  permute_data(input->data, output->data, input->shape, perm_, width);
  return true;
}

}  // namespace nimort
