#include "transform/transpose.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "utils/cpu_features.h"
#include "utils/dtype.h"
#include "utils/errors.h"
#include "utils/text.h"

namespace nimort {

namespace {

// ---- 2-D kernel ----------------------------------------------------------------------

template <typename T>
void transpose_scalar(const uint8_t* in, uint64_t in_stride, uint8_t* out, uint64_t out_stride, uint64_t r0,
                      uint64_t r1, uint64_t c0, uint64_t c1) {
  constexpr uint64_t w = sizeof(T);
  for (uint64_t r = r0; r < r1; ++r) {
    for (uint64_t c = c0; c < c1; ++c) {
      T v;
      std::memcpy(&v, in + (r * in_stride + c) * w, w);
      std::memcpy(out + (c * out_stride + r) * w, &v, w);
    }
  }
}

// The elements of `width` bytes before the first 64-byte line of rows of `count` elements
// starting at `base`: 0 where the rows do not all share that alignment.
inline uint64_t line_head(const uint8_t* base, uint64_t count, uint64_t width) {
  const uint64_t misalign = reinterpret_cast<uintptr_t>(base) % 64;
  if ((count * width) % 64 != 0 || misalign % width != 0) return 0;
  return std::min(count, (64 - misalign) % 64 / width);
}

// Tiles of kRows source rows x kColumns source columns. Whole tiles are transposed into a
// small contiguous buffer and then written out row by row, kRows elements at a time:
// with power-of-two row strides, writing columns of a tile straight into the output keeps
// too many lines of one cache set alive, and the rate drops several-fold. Rows of 256
// bytes go out, 64 per tile (bytes: 128 x 128). Wider elements walk the tiles in squares of
// 512 x 512: the source and output rows of one square touch at most 1024 pages, which the
// second-level TLB holds. Byte tiles are copied in first: their source rows, 8 KiB apart in
// a large matrix, share a few cache sets, and blocks read straight from them miss again on
// the next block's columns. Bytes measured no faster in squares, nor in taller tiles. The
// next byte tile is copied in, row by row, while this one goes out (its rows fetched
// kAhead rows before they are copied): a whole tile fetched at once holds more lines of
// one source column than the second-level cache keeps in those sets, and half of them
// are gone again before they are used.
template <typename T>
struct TileShape {
  static constexpr bool kBytes = sizeof(T) == 1;
  static constexpr uint64_t kRows = kBytes ? 128 : 256 / sizeof(T);
  static constexpr uint64_t kColumns = kBytes ? 128 : 64;
  static constexpr uint64_t kSquare = kBytes ? UINT64_MAX / 2 : 512;
  static constexpr bool kStage = kBytes;
  static constexpr uint64_t kAhead = 16;
};

// The 128-bit form, which every x86-64 processor runs, and the element loop elsewhere.
namespace sse {

#if defined(__SSE2__)
// Interleaves the low (or high) halves of two registers in units of U bytes.
template <int U, bool High>
inline __attribute__((always_inline)) __m128i unpack(__m128i a, __m128i b) {
  if constexpr (U == 1) return High ? _mm_unpackhi_epi8(a, b) : _mm_unpacklo_epi8(a, b);
  if constexpr (U == 2) return High ? _mm_unpackhi_epi16(a, b) : _mm_unpacklo_epi16(a, b);
  if constexpr (U == 4) return High ? _mm_unpackhi_epi32(a, b) : _mm_unpacklo_epi32(a, b);
  if constexpr (U == 8) return High ? _mm_unpackhi_epi64(a, b) : _mm_unpacklo_epi64(a, b);
}

#include "transform/transpose_stages.inc"

// Copies a row of whole 16-byte units into an aligned tile buffer.
inline __attribute__((always_inline)) void copy_row(uint8_t* dst, const uint8_t* src, uint64_t bytes) {
  for (uint64_t i = 0; i < bytes; i += 16) {
    _mm_store_si128(reinterpret_cast<__m128i*>(dst + i), _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i)));
  }
}

// Copies one row of a finished tile (an aligned buffer) to the output. Outputs far beyond
// the caches are written with streaming stores, which skip reading the lines they replace.
inline __attribute__((always_inline)) void put_row(uint8_t* out, const uint8_t* row, uint64_t bytes, bool stream) {
  if (stream && (reinterpret_cast<uintptr_t>(out) & 15) == 0 && bytes % 16 == 0) {
    for (uint64_t i = 0; i < bytes; i += 16) {
      _mm_stream_si128(reinterpret_cast<__m128i*>(out + i), _mm_load_si128(reinterpret_cast<const __m128i*>(row + i)));
    }
    return;
  }
  std::memcpy(out, row, bytes);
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

#else
inline void copy_row(uint8_t* dst, const uint8_t* src, uint64_t bytes) { std::memcpy(dst, src, bytes); }
inline void put_row(uint8_t* out, const uint8_t* row, uint64_t bytes, bool) { std::memcpy(out, row, bytes); }
#endif

// Transposes rows [r0, r1) x columns [c0, c1) of `in` (row stride in_stride elements) into
// `out` (row stride out_stride elements): whole blocks with 128-bit interleaves, the
// rest element by element.
template <typename T>
inline __attribute__((always_inline)) void transpose_region(const uint8_t* in, uint64_t in_stride, uint8_t* out,
                                                           uint64_t out_stride, uint64_t r0, uint64_t r1,
                                                           uint64_t c0, uint64_t c1) {
#if defined(__SSE2__)
  constexpr uint64_t M = 16 / sizeof(T);
  constexpr uint64_t w = sizeof(T);
  const uint64_t rm = r0 + (r1 - r0) / M * M;  // rows covered by whole blocks
  const uint64_t cm = c0 + (c1 - c0) / M * M;
  for (uint64_t r = r0; r < rm; r += M) {
    for (uint64_t c = c0; c < cm; c += M) {
      transpose_block<w>(in + (r * in_stride + c) * w, in_stride * w, out + (c * out_stride + r) * w, out_stride * w);
    }
  }
  transpose_scalar<T>(in, in_stride, out, out_stride, r0, rm, cm, c1);
  transpose_scalar<T>(in, in_stride, out, out_stride, rm, r1, c0, c1);
#else
  transpose_scalar<T>(in, in_stride, out, out_stride, r0, r1, c0, c1);
#endif
}

#include "transform/transpose_tiles.inc"

}  // namespace sse

#if defined(__SSE2__)
BRELAN_TARGET_BEGIN("avx2")
namespace avx2 {

// The same on each 128-bit lane of a 256-bit register.
template <int U, bool High>
inline __attribute__((always_inline)) __m256i unpack(__m256i a, __m256i b) {
  if constexpr (U == 1) return High ? _mm256_unpackhi_epi8(a, b) : _mm256_unpacklo_epi8(a, b);
  if constexpr (U == 2) return High ? _mm256_unpackhi_epi16(a, b) : _mm256_unpacklo_epi16(a, b);
  if constexpr (U == 4) return High ? _mm256_unpackhi_epi32(a, b) : _mm256_unpacklo_epi32(a, b);
  if constexpr (U == 8) return High ? _mm256_unpackhi_epi64(a, b) : _mm256_unpacklo_epi64(a, b);
}

#include "transform/transpose_stages.inc"

// As the 128-bit forms, 32 bytes at a time.
inline __attribute__((always_inline)) void copy_row(uint8_t* dst, const uint8_t* src, uint64_t bytes) {
  for (uint64_t i = 0; i < bytes; i += 32) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(dst + i),
                       _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i)));
  }
}

inline __attribute__((always_inline)) void put_row(uint8_t* out, const uint8_t* row, uint64_t bytes, bool stream) {
  if (stream && (reinterpret_cast<uintptr_t>(out) & 31) == 0 && bytes % 32 == 0) {
    for (uint64_t i = 0; i < bytes; i += 32) {
      _mm256_stream_si256(reinterpret_cast<__m256i*>(out + i),
                          _mm256_load_si256(reinterpret_cast<const __m256i*>(row + i)));
    }
    return;
  }
  sse::put_row(out, row, bytes, stream);
}

// Transposes one block of 2M rows x M columns (M = 16 / W): the low lanes take rows 0 .. M-1,
// the high lanes rows M .. 2M-1, so each finished register is 32 bytes of one output row.
template <int W>
inline __attribute__((always_inline)) void transpose_block(const uint8_t* in, uint64_t in_stride, uint8_t* out,
                                                           uint64_t out_stride) {
  constexpr int M = 16 / W;
  __m256i v[M];
#pragma GCC unroll 16
  for (int i = 0; i < M; ++i) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i * in_stride));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + (i + M) * in_stride));
    v[i] = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
  }
  interleave_stages<W, M, 1>(v);
#pragma GCC unroll 16
  for (int i = 0; i < M; ++i) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i * out_stride), v[i]);
}

// As transpose_region, in blocks of 2M x M with 256-bit interleaves; the rows left over
// go to the 128-bit form.
template <typename T>
inline __attribute__((always_inline)) void transpose_region(const uint8_t* in, uint64_t in_stride, uint8_t* out,
                                                           uint64_t out_stride, uint64_t r0, uint64_t r1,
                                                           uint64_t c0, uint64_t c1) {
  constexpr uint64_t M = 16 / sizeof(T);
  constexpr uint64_t w = sizeof(T);
  const uint64_t rm = r0 + (r1 - r0) / (2 * M) * (2 * M);
  const uint64_t cm = c0 + (c1 - c0) / M * M;
  for (uint64_t r = r0; r < rm; r += 2 * M) {
    for (uint64_t c = c0; c < cm; c += M) {
      transpose_block<w>(in + (r * in_stride + c) * w, in_stride * w, out + (c * out_stride + r) * w, out_stride * w);
    }
  }
  transpose_scalar<T>(in, in_stride, out, out_stride, r0, rm, cm, c1);
  sse::transpose_region<T>(in, in_stride, out, out_stride, rm, r1, c0, c1);
}

#include "transform/transpose_tiles.inc"

}  // namespace avx2
BRELAN_TARGET_END
#endif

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

template <typename T>
void transpose_tiles_on(const uint8_t* in, uint8_t* out, uint64_t rows, uint64_t columns, bool stream, bool avx2) {
#if defined(__SSE2__)
  if (avx2) return avx2::transpose_tiles<T>(in, out, rows, columns, stream);
#else
  (void)avx2;
#endif
  sse::transpose_tiles<T>(in, out, rows, columns, stream);
}

// The 256-bit blocks run only where the processor (under the cap) has AVX2.
bool avx2_usable() { return runnable_cpu_features().avx2; }

bool transpose_2d_with(const void* input, void* output, uint64_t rows, uint64_t columns, uint64_t width, bool stream,
                       bool avx2) {
  const auto* in = static_cast<const uint8_t*>(input);
  auto* out = static_cast<uint8_t*>(output);
  switch (width) {
    case 1:
      transpose_tiles_on<uint8_t>(in, out, rows, columns, stream, avx2);
      return true;
    case 2:
      transpose_tiles_on<uint16_t>(in, out, rows, columns, stream, avx2);
      return true;
    case 4:
      transpose_tiles_on<uint32_t>(in, out, rows, columns, stream, avx2);
      return true;
    case 8:
      transpose_tiles_on<uint64_t>(in, out, rows, columns, stream, avx2);
      return true;
    default:
      return false;
  }
}

}  // namespace

bool transpose_2d(const void* input, void* output, uint64_t rows, uint64_t columns, uint64_t width) {
  return transpose_2d_with(input, output, rows, columns, width, rows * columns * width >= kStreamBytes,
                           avx2_usable());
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
      transpose_2d_with(in, out, plan.shape[0], plan.shape[1], width, stream, avx2_usable());
      return;
    case TransposeStrategy::kBatched2d: {
      const uint64_t rows = plan.shape[rank - 2];
      const uint64_t columns = plan.shape[rank - 1];
      uint64_t batch = 1;
      for (size_t i = 0; i + 2 < rank; ++i) batch *= plan.shape[i];
      const uint64_t item = width * rows * columns;
      const bool avx2 = avx2_usable();
      for (uint64_t b = 0; b < batch; ++b) {
        transpose_2d_with(in + b * item, out + b * item, rows, columns, width, stream, avx2);
      }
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
