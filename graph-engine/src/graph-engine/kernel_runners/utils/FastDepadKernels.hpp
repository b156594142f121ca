#pragma once

// The depad kernels shared by fastDepad and AlignUnalignDepadDynamic: the row walk, the
// scalar routines and the vector kernels in each form. Not part of the library's
// interface.

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "graph-engine/kernel_runners/utils/FastDepad.hpp"

namespace GraphEngine::depad {

// The rows of a 4-D or 5-D layout: every index of the dimensions before the pixel
// dimension, in row-major order. The row dimensions are padded in front with extent 1.
struct RowSet {
  std::int64_t outer[3] = {1, 1, 1};   // extents of the row dimensions
  std::int64_t stride[3] = {0, 0, 0};  // their byte strides
  std::int64_t width = 0;              // W, pixels per row
  std::int64_t pixel = 0;              // padded pixel bytes (the pixel dimension's stride)
  std::int64_t data = 0;               // data bytes of a pixel
  std::int64_t byte_stride = 1;        // stride of the data bytes inside a pixel
  std::int64_t image_end = 0;          // strides[0] x batches: no load reaches past it
  // Every row starts at or after the end of the previous row's pixels (W x pixel bytes
  // after its start): bytes behind a row's last pixel belong to no later row.
  bool ordered = false;
};
// For a rank-4 or rank-5 layout (others are not rows of pixels).
RowSet row_set(const std::vector<std::int32_t>& shapes, const std::vector<std::int32_t>& strides);

// Calls fn(source offset, destination offset) for every row in order; destinations are
// dense, W x d bytes apart.
template <typename Fn>
inline void for_each_row(const RowSet& rows, Fn&& fn) {
  const std::int64_t row_bytes = rows.width * rows.data;
  std::int64_t dst = 0;
  for (std::int64_t a = 0; a < rows.outer[0]; ++a)
    for (std::int64_t b = 0; b < rows.outer[1]; ++b)
      for (std::int64_t c = 0; c < rows.outer[2]; ++c) {
        fn(a * rows.stride[0] + b * rows.stride[1] + c * rows.stride[2], dst);
        dst += row_bytes;
      }
}

// Moves V bytes per pixel and advances the destination by d: all of a pixel's bytes are
// loaded before any is stored, which keeps the move semantics of overlapping pixels (and
// stays inline, unlike a memmove of an odd size). With V > d the bytes past the data are
// rewritten by the next pixel or lie where no later pixel reads (see move_row_pixels).
template <int V>
inline void move_wide(std::uint8_t* dst, const std::uint8_t* src, std::int64_t count, std::int64_t step,
                      std::int64_t d) {
  for (std::int64_t w = 0; w < count; ++w) {
    std::uint8_t bytes[V];
    std::memcpy(bytes, src + w * step, V);
    std::memcpy(dst + w * d, bytes, V);
  }
}

// Moves N bytes per pixel to dense bytes (inlined, the destination step stays a constant).
template <int N>
inline void move_fixed(std::uint8_t* dst, const std::uint8_t* src, std::int64_t count, std::int64_t step) {
  move_wide<N>(dst, src, count, step, N);
}

// Moves the d data bytes of each of `count` pixels, `step` bytes apart, to dense bytes.
inline void move_pixels(std::uint8_t* dst, const std::uint8_t* src, std::int64_t count, std::int64_t step,
                        std::int64_t d) {
  switch (d) {
    case 0: return;
    case 1:
      for (std::int64_t w = 0; w < count; ++w) dst[w] = src[w * step];
      return;
    case 2: return move_fixed<2>(dst, src, count, step);
    case 3: return move_fixed<3>(dst, src, count, step);
    case 4: return move_fixed<4>(dst, src, count, step);
    case 6: return move_fixed<6>(dst, src, count, step);
    case 8: return move_fixed<8>(dst, src, count, step);
    case 10: return move_fixed<10>(dst, src, count, step);
    case 12: return move_fixed<12>(dst, src, count, step);
    case 16: return move_fixed<16>(dst, src, count, step);
    default:
      for (std::int64_t w = 0; w < count; ++w) std::memmove(dst + w * d, src + w * step, static_cast<size_t>(d));
  }
}

// The width of the word that moves a pixel of `d` data bytes and `p` padded bytes in one
// load and one store (4, 8 or 16 bytes, at most the pixel), or 0 when the exact move is
// as good.
constexpr std::int64_t wide_move_width(std::int64_t d, std::int64_t p) {
  const std::int64_t v = d <= 1 ? 0 : d <= 4 ? 4 : d <= 8 ? 8 : d <= 16 ? 16 : 0;
  return v > d && v <= p ? v : 0;
}

// One row pixel by pixel. Where the row allows, each pixel goes as one word wider than its
// data: a word no wider than the pixel, loaded before it is stored, with the destination
// at or before the source, ends before the next pixel's bytes; the last pixel's word ends
// inside the row's pixels, which no later row reads in an ordered layout, and inside
// the image.
inline void move_row_pixels(const RowSet& rows, std::uint8_t* base, std::int64_t src, std::int64_t dst) {
  const std::int64_t v = rows.ordered && src >= dst && rows.width > 0 ? wide_move_width(rows.data, rows.pixel) : 0;
  if (v != 0 && src + (rows.width - 1) * rows.pixel + v <= rows.image_end) {
    if (v == 4) return move_wide<4>(base + dst, base + src, rows.width, rows.pixel, rows.data);
    if (v == 8) return move_wide<8>(base + dst, base + src, rows.width, rows.pixel, rows.data);
    return move_wide<16>(base + dst, base + src, rows.width, rows.pixel, rows.data);
  }
  move_pixels(base + dst, base + src, rows.width, rows.pixel, rows.data);
}

// The scalar routines (each walks all images, rows and pixels in order).
void row_moves(const RowSet& rows, std::uint8_t* base);     // a row's pixels are contiguous
void pixel_moves(const RowSet& rows, std::uint8_t* base);   // one move per pixel (5-D: per innermost run)
void single_bytes(const RowSet& rows, std::uint8_t* base);  // 1-byte pixels
void byte_gather_rows(const RowSet& rows, std::uint8_t* base);  // 4-D: bytes `byte_stride` apart
// Any rank: every index in row-major order, one byte each.
void byte_gather(const std::vector<std::int32_t>& shapes, const std::vector<std::int32_t>& strides,
                 std::uint8_t* base);

// Checks the lists of a layout: negative values and tensors beyond the address space
// throw std::invalid_argument with `owner` before the message.
void check_layout(const char* owner, const std::vector<std::int32_t>& shapes,
                  const std::vector<std::int32_t>& strides);

// Dense row-major layout of rank 4 or 5 (strides[0] not compared).
bool is_dense(const std::vector<std::int32_t>& shapes, const std::vector<std::int32_t>& strides);

// How a vector kernel runs.
enum class Path { kNone, kAvx2, kAvx512, kArrays };

// The flags that may be used: machine code never gets a flag the processor lacks, and
// AVX-512 sub-features need AVX-512 F there.
CpuFlags usable_flags(const DepadIsa& isa);

// The path of an AVX-512 kernel whose flags are `present`, else AVX2 when `avx2_too`
// and the processor has it, else none.
Path vector_path(const DepadIsa& isa, const CpuFlags& usable, bool present, bool avx2_too);

// A mask of the low `n` of 64 bits.
constexpr std::uint64_t low_bits(std::int64_t n) { return n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1; }

// The blocks of a row: each block loads `width` bytes, permutes them by `index` with
// `mask` (bytes outside it become 0) so that the data bytes of its pixels lie packed at
// the front, and stores them at the next destination position.
struct BlockPlan {
  alignas(64) std::array<std::uint8_t, 64> index{};
  std::uint64_t mask = 0;          // low `out` bits
  std::int64_t width = 0;          // 32 or 64 bytes per load
  std::int64_t step = 0;           // source bytes per block
  std::int64_t out = 0;            // data bytes per block
  std::int64_t blocks = 0;         // per row
};
// Index entry i < out: (i / d) x p + i mod d; every other entry 0xFF.
void fill_block_index(std::int64_t p, std::int64_t d, std::int64_t out, std::uint8_t* index64);
BlockPlan block_plan(std::int64_t width, std::int64_t p, std::int64_t d, std::int64_t pixels_per_block,
                     std::int64_t blocks_per_row);
// A plan of `width`-byte blocks for pixels of p bytes with d data bytes, W per row:
// 0 < d < p <= width and W a multiple of the pixels per block.
std::optional<BlockPlan> plan_of(std::int64_t width, std::int64_t p, std::int64_t d, std::int64_t w);
// The 32-byte AVX2 blocks that give the bytes of the pixel-by-pixel routines for such
// pixels (their data bytes contiguous): with AVX2 usable and blocks that span exactly 32
// source bytes.
std::optional<BlockPlan> avx2_blocks(const CpuFlags& usable, std::int64_t p, std::int64_t d, std::int64_t w);

// Whether a row may go in blocks: the loads stay inside the image and every store lands
// on bytes already read (a source at or after the destination; at least a vector width
// after it when blocks overlap in the source). Other rows go pixel by pixel.
inline bool row_fits_blocks(const BlockPlan& plan, const RowSet& rows, std::int64_t src, std::int64_t dst) {
  if (plan.blocks == 0) return true;
  const std::int64_t lead = plan.step == plan.width ? 0 : plan.width;
  return src - dst >= lead && src + (plan.blocks - 1) * plan.step + plan.width <= rows.image_end;
}

using Kernel = void (*)(const RowSet& rows, std::uint8_t* base, const BlockPlan& plan);

// The vector kernels of one form; null where the form has none.
struct KernelSet {
  // fastDepad's 32-byte masked permutes, in FastDepadRoutine order from kVector1from4.
  Kernel fast[7];
  // The fixed 64-byte kernels 1 to 9 (index 0 is kernel 1).
  Kernel fixed[9];
  // The generic kernels by store width: 4, 8, 16, 32, 64 bytes.
  Kernel generic64[5];
  Kernel generic32[4];
  // Down-conversions by half: 2 to 1, 4 to 2, 8 to 4 bytes per pixel.
  Kernel down[3];
};
const KernelSet& kernels(Path path);

// Index into generic64 / generic32 for `out` data bytes per block (the narrowest store
// that holds them).
int store_width_index(std::int64_t out);

}  // namespace GraphEngine::depad
