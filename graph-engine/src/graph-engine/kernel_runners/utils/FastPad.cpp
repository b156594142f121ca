/*
 * Copies a dense row-major byte tensor into a box inside a larger tensor; fastPad also zeroes
 * every byte outside the box. It checks the layout first, then picks a plain copy, a general
 * 4-D/5-D walk, a scalar 4-D routine or a vector kernel for a few pixel widths. The kernels share
 * one frame: a prologue checks the slices and clears, then a row loop takes whole vector steps
 * from a Steps type and finishes the row pixel by pixel. The source is read front to back without
 * gaps, and it must not overlap the destination. Processor flags and the requested form choose
 * instructions, not the bytes written.
 */
#include "graph-engine/kernel_runners/utils/FastPad.hpp"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "graph-engine/error.hpp"
#include "graph-engine/kernel_runners/utils/PadVec64.hpp"

namespace GraphEngine {

namespace fast_pad_detail {

namespace {

// Multiplies `product` by `factor`, throwing `message` when the result would not fit.
void multiply_checked(std::uint64_t& product, std::uint64_t factor, const char* message) {
  // Dividing the limit tests the product before it is formed, since unsigned overflow would wrap
  // silently. A factor of 0 skips the division and cannot overflow.
  if (factor != 0 && product > std::numeric_limits<std::uint64_t>::max() / factor) {
    GE_THROW(std::overflow_error, message);
  }
  product *= factor;
}

}  // namespace

// Returns the byte counts of both tensors, or throws. Once it returns, the rank is 4 or 5, every
// extent is at least 1 and every slice satisfies 0 <= first <= second <= extent; the copy routines
// index with these values and do not test them again.
PadSizes check_pad_layout(const PadShape& paddedShape, const PadSlices& dstSlices) {
  if (paddedShape.size() != 4 && paddedShape.size() != 5) {
    GE_THROW(std::invalid_argument, "paddedShape must be 4D or 5D!");
  }
  // Must come before the loop, which indexes both lists with the same d.
  if (dstSlices.size() != paddedShape.size()) {
    GE_THROW(std::invalid_argument, "paddedShape and dstSlices must have same dimensions!");
  }
  for (size_t d = 0; d < paddedShape.size(); ++d) {
    const auto [first, second] = dstSlices[d];
    if (paddedShape[d] < 1) GE_THROW(std::invalid_argument, "Invalid paddedShape: dimension must be positive");
    if (first < 0 || second < 0) GE_THROW(std::invalid_argument, "Invalid dstSlices: negative values not allowed");
    // Equal bounds pass: an empty slice is a valid layout with no input bytes, and the result is
    // then all zeros.
    if (second < first) GE_THROW(std::invalid_argument, "Invalid dstSlices: first > second");
    if (second > paddedShape[d]) GE_THROW(std::invalid_argument, "Invalid dstSlices: exceeds paddedShape");
  }
  PadSizes sizes;
  sizes.output = 1;
  for (const std::int32_t extent : paddedShape) {
    multiply_checked(sizes.output, static_cast<std::uint64_t>(extent), "Output size overflow");
  }
  sizes.input = 1;
  for (const auto& [first, second] : dstSlices) {
    // A width never exceeds its extent, so the input size is at most the output size. For shape
    // {1,4,6,4} and slices {0,1},{0,3},{0,6},{0,3} the sizes are 96 and 54.
    const auto width = static_cast<std::uint64_t>(second - first);
    if (width == 0) {
      sizes.input = 0;
      break;
    }
    multiply_checked(sizes.input, width, "Input size overflow");
  }
  return sizes;
}

// Handles any checked layout by copying one run of the last dimension at a time. `sizes` must come
// from check_pad_layout for the same shape and slices.
void pad_general(const std::uint8_t* source, std::uint8_t* destination, const PadShape& paddedShape,
                 const PadSlices& dstSlices, const PadSizes& sizes) {
  // Equal sizes mean that every slice spans its whole extent, because no width is larger than its
  // extent and no extent is 0. The tensor then has no padding.
  if (sizes.output == sizes.input) {
    std::memcpy(destination, source, sizes.output);
    return;
  }
  std::memset(destination, 0, sizes.output);
  // Needed before the loop below, which copies a run before it tests any limit: an empty outer
  // slice would otherwise still copy once.
  if (sizes.input == 0) return;

  // A checked layout has 4 or 5 dimensions; nothing here allocates.
  const size_t rank = paddedShape.size();
  // Serves both as the number of outer dimensions and as the index of the last dimension, the one
  // copied as a run.
  const size_t outer = rank - 1;
  std::array<std::uint64_t, 5> stride{};
  stride[rank - 1] = 1;
  // Fills from the back, each stride being the product of the extents behind it: shape {1,4,6,4}
  // gives 96, 24, 4, 1.
  for (size_t d = rank - 1; d-- > 0;) stride[d] = stride[d + 1] * static_cast<std::uint64_t>(paddedShape[d + 1]);
  const size_t run = static_cast<size_t>(dstSlices[outer].second - dstSlices[outer].first);

  // Odometer over the outer dimensions inside the slices, the last outer one fastest.
  std::array<std::int64_t, 5> index{};
  for (size_t d = 0; d < outer; ++d) index[d] = dstSlices[d].first;
  for (;;) {
    // The offset is rebuilt from the indices for each run, while the source pointer just moves on,
    // as the input is dense.
    std::uint64_t offset = static_cast<std::uint64_t>(dstSlices[outer].first);
    for (size_t d = 0; d < outer; ++d) offset += static_cast<std::uint64_t>(index[d]) * stride[d];
    std::memcpy(destination + offset, source, run);
    source += run;
    size_t d = outer;
    // Advances the last outer index; one that reaches its end goes back to its first value and
    // carries to the dimension before it. With rows 1..3 and columns 0..2 the order is (1,0),
    // (1,1), (2,0), (2,1). A carry out of dimension 0 ends the walk.
    while (d > 0) {
      --d;
      if (++index[d] < dstSlices[d].second) break;
      index[d] = dstSlices[d].first;
      if (d == 0) return;
    }
  }
}

// Copies the largest contiguous piece the slices allow: a block of rows per image, a block of
// pixels per row, or a run of bytes per pixel. It expects slices that check_pad_layout has
// accepted.
void pad_4d_scalar(const std::uint8_t* source, std::uint8_t* destination, const PadShape& paddedShape,
                   const PadSlices& dstSlices) {
  const std::int64_t images = paddedShape[0];
  const std::int64_t width = paddedShape[2];
  const std::int64_t pixel = paddedShape[3];
  const std::int64_t row_stride = width * pixel;
  const std::int64_t image_stride = paddedShape[1] * row_stride;
  const auto& s = dstSlices;

  // Whole pixels of whole rows: every image's rows lie in one block.
  const bool whole_pixels = s[3].first == 0 && s[3].second == pixel;
  const bool whole_rows = whole_pixels && s[2].first == 0 && s[2].second == width;

  // Clearing: in a single image whose copy starts at row 0 of dense rows, the copy
  // overwrites the first rows, so only the rest is cleared. The image must be copied at
  // all: with an empty image slice nothing overwrites them.
  if (images == 1 && whole_rows && s[0].first == 0 && s[0].second == 1 && s[1].first == 0) {
    // With 4 rows of 24 bytes and row slice {0,3}, the copy fills bytes 0 to 71 and only the 24
    // from offset 72 are cleared. An empty row slice {0,0} gives 0 here, so the whole image is
    // cleared.
    const std::int64_t copied = s[1].second * row_stride;
    std::memset(destination + copied, 0, static_cast<size_t>(image_stride - copied));
  } else {
    std::memset(destination, 0, static_cast<size_t>(images * image_stride));
  }

  if (whole_rows) {
    // Rows that are complete lie back to back in the destination too, so one copy per image covers
    // them all.
    const auto block = static_cast<size_t>((s[1].second - s[1].first) * row_stride);
    for (std::int64_t j = s[0].first; j < s[0].second; ++j) {
      std::memcpy(destination + j * image_stride + s[1].first * row_stride, source, block);
      source += block;
    }
  } else if (whole_pixels) {
    const auto block = static_cast<size_t>((s[2].second - s[2].first) * pixel);
    for (std::int64_t j = s[0].first; j < s[0].second; ++j) {
      for (std::int64_t i = s[1].first; i < s[1].second; ++i) {
        std::memcpy(destination + j * image_stride + i * row_stride + s[2].first * pixel, source, block);
        source += block;
      }
    }
  } else {
    const auto run = static_cast<size_t>(s[3].second - s[3].first);
    for (std::int64_t j = s[0].first; j < s[0].second; ++j) {
      for (std::int64_t i = s[1].first; i < s[1].second; ++i) {
        // The byte offset inside the pixel goes into the row pointer once; the inner loop then
        // adds whole padded pixels only.
        std::uint8_t* out = destination + j * image_stride + i * row_stride + s[3].first;
        for (std::int64_t w = s[2].first; w < s[2].second; ++w) {
          std::memcpy(out + w * pixel, source, run);
          source += run;
        }
      }
    }
  }
}

// Gates both the choice of the 64-byte path for long rows and the use of intrinsics. All these
// flags must be present before any of the AVX-512 row functions is entered.
bool avx512_kernel_flags(const CpuFlags& flags) {
  return flags.avx2 && flags.avx512vbmi2 && pad_vec::avx512_permute_flags(flags);
}

namespace {

// ---------------------------------------------------------------------------------------
// The kernel frame: argument check, clearing, rows.

struct KernelPixels {
  // Goes in front of the message when the slices do not suit the kernel; k3to4 and k3to4Avx512
  // differ in nothing else.
  const char* name;
  int source_pixel;  // bytes of a source pixel
  int padded_pixel;  // bytes of a destination pixel
};

constexpr KernelPixels k1to4{"fastPad_1to4_avx", 1, 4};
constexpr KernelPixels k2to4{"fastPad_2to4_avx", 2, 4};
constexpr KernelPixels k3to4{"fastPad_3to4_avx", 3, 4};
constexpr KernelPixels k3to4Avx512{"fastPad_3to4_avx512", 3, 4};
constexpr KernelPixels k2to8{"fastPad_2to8_avx", 2, 8};

// The rows a kernel writes, its arguments checked.
struct KernelRows {
  const std::uint8_t* source;
  // One past the last source byte of all rows together, not of one row. Steps3to4Avx uses it to
  // decide whether a 16-byte load still fits.
  const std::uint8_t* source_end;
  std::uint8_t* destination;
  std::int64_t image_stride;
  std::int64_t row_stride;
  // Half-open ranges; the prologue raises each end to at least its start, so a reversed range
  // counts as empty.
  std::int64_t image_first, image_end;
  std::int64_t row_first, row_end;
  std::int64_t pixels;  // per row
};

// Forwards the parameters by name and in order, so it works only inside a function declared with
// GE_FAST_PAD_KERNEL_PARAMS.
#define GE_FAST_PAD_KERNEL_ARGS                                                                                 \
  source, destination, count, imageStride, rowStride, s0First, s0Second, s1First, s1Second, s2First, s2Second, \
      s3First, s3Second

// Checks the slices and, unless `clears` is false or the rows cover the whole
// destination, clears it.
KernelRows kernel_prologue(const KernelPixels& kernel, bool clears, GE_FAST_PAD_KERNEL_PARAMS) {
  // The row loop starts at pixel 0 of each row and copies exactly source_pixel bytes per pixel, so
  // a slice with another column start or pixel width cannot be expressed and is refused.
  if (s2First != 0 || s3First != 0 || s3Second != kernel.source_pixel) {
    throw std::invalid_argument(std::string(kernel.name) + ": Invalid dstSlices configuration");
  }
  KernelRows rows{};
  rows.source = source;
  rows.destination = destination;
  rows.image_stride = imageStride;
  rows.row_stride = rowStride;
  rows.image_first = s0First;
  // Without the clamp two reversed ranges would multiply to a positive source_bytes although no
  // row is copied.
  rows.image_end = std::max(s0First, s0Second);
  rows.row_first = s1First;
  rows.row_end = std::max(s1First, s1Second);
  rows.pixels = std::max<std::int64_t>(0, s2Second);
  const std::int64_t source_bytes =
      (rows.image_end - rows.image_first) * (rows.row_end - rows.row_first) * rows.pixels * kernel.source_pixel;
  rows.source_end = source + source_bytes;

  // The kernels write the zero bytes inside each pixel themselves, so clearing matters only for
  // bytes outside the rows. Example for 3 to 4: 10 pixels make a dense row of 40 bytes; with row
  // stride 40, rows {0,5}, image stride 200, one image and count 200, nothing is left over and the
  // clearing is skipped.
  const std::int64_t dense_row = rows.pixels * kernel.padded_pixel;
  const bool writes_all = s0First == 0 && s1First == 0 && rows.row_stride == dense_row &&
                          rows.image_stride == dense_row * s1Second &&
                          static_cast<std::uint64_t>(rows.image_end * rows.image_stride) == count;
  if (clears && !writes_all) std::memset(destination, 0, count);
  return rows;
}

// `n` pixels one at a time: the source bytes, then zeros up to the padded width.
template <int c, int C>
inline void copy_pixels(const std::uint8_t* source, std::uint8_t* destination, std::int64_t n) {
  for (std::int64_t p = 0; p < n; ++p) {
    std::memcpy(destination + p * C, source + p * c, c);
    std::memset(destination + p * C + c, 0, C - c);
  }
}

// Every row in order: whole steps of `Steps::kPixels` pixels, then the rest one at a
// time. Steps with kPixels 0 do no steps.
template <int c, int C, class Steps>
inline void pad_rows(const KernelRows& k, Steps& steps) {
  // This pointer runs on across rows and images, whereas `out` is computed afresh for each row
  // from the strides. For 3 to 4 with steps of 4 pixels, a row of 10 takes 2 steps (24 bytes read,
  // 32 written) and 2 single pixels (6 read, 8 written).
  const std::uint8_t* source = k.source;
  std::int64_t whole = 0;
  // The constexpr test keeps the division by zero from being compiled for NoSteps; `rest` is then
  // the whole row.
  if constexpr (Steps::kPixels > 0) whole = k.pixels / Steps::kPixels;
  const std::int64_t rest = k.pixels - whole * Steps::kPixels;
  for (std::int64_t j = k.image_first; j < k.image_end; ++j) {
    for (std::int64_t i = k.row_first; i < k.row_end; ++i) {
      std::uint8_t* out = k.destination + j * k.image_stride + i * k.row_stride;
      for (std::int64_t t = 0; t < whole; ++t) {
        steps.step(source, out);
        source += Steps::kPixels * c;
        out += Steps::kPixels * C;
      }
      copy_pixels<c, C>(source, out, rest);
      source += rest * c;
    }
  }
}

// Turns pad_rows into the purely scalar routine. step is never called but must exist, as the loop
// body is still compiled.
struct NoSteps {
  static constexpr int kPixels = 0;
  void step(const std::uint8_t*, std::uint8_t*) {}
};

template <int c, int C>
void rows_scalar(const KernelRows& k) {
  NoSteps none;
  pad_rows<c, C>(k, none);
}

// Byte o of a run of padded pixels: the index of its source byte, or 0x80 (a zero byte
// for byte shuffles) in the padding.
template <int c, int C, int N>
constexpr std::array<std::uint8_t, N> widen_table(int first_out = 0) {
  std::array<std::uint8_t, N> table{};
  for (int i = 0; i < N; ++i) {
    const int o = first_out + i;
    // For 3 to 4, output byte 5 is byte 1 of pixel 1 and gets index 1 * 3 + 1 = 4, while byte 7 is
    // padding and gets 0x80. For 2 to 8 with first_out 64, the first entry is 64 / 8 * 2 = 16.
    table[static_cast<size_t>(i)] = o % C < c ? static_cast<std::uint8_t>(o / C * c + o % C) : 0x80;
  }
  return table;
}

// Bit o set where byte o of a 64-byte run of padded pixels holds data.
template <int c, int C>
constexpr std::uint64_t data_mask() {
  std::uint64_t mask = 0;
  for (int o = 0; o < 64; ++o) {
    // For 3 to 4 this gives 0x7777777777777777, for 2 to 8 0x0303030303030303. As 64 is a multiple
    // of the padded width, one mask serves every 64-byte piece of a row.
    if (o % C < c) mask |= std::uint64_t{1} << o;
  }
  return mask;
}

// ---------------------------------------------------------------------------------------
// 128-bit byte shuffles (AVX).

#define GE_AVX __attribute__((target("avx")))

// 1 or 2 -> 4 bytes: the 16 source bytes of 16 / c pixels, one 16-byte output chunk per
// 4 pixels (16 pixels to 64 bytes, or 8 to 32).
template <int c>
struct StepsTo4Avx {
  static constexpr int kPixels = 16 / c;
  static constexpr int kChunks = kPixels / 4;
  // Indices count from the start of the 16 loaded bytes, so all chunks shuffle the same register.
  // With c = 2 the second chunk's entries begin 8, 9, 0x80, 0x80, 10, 11.
  alignas(16) static constexpr auto kTable = widen_table<c, 4, 16 * kChunks>();
  __m128i shuffle[kChunks];
  GE_AVX StepsTo4Avx() {
#pragma GCC unroll 4
    for (int q = 0; q < kChunks; ++q) {
      shuffle[q] = _mm_load_si128(reinterpret_cast<const __m128i*>(kTable.data() + 16 * q));
    }
  }
  GE_AVX void step(const std::uint8_t* s, std::uint8_t* d) {
    // All 16 bytes belong to this step's pixels, so the load needs no check against the end of the
    // source.
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
#pragma GCC unroll 4
    for (int q = 0; q < kChunks; ++q) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16 * q), _mm_shuffle_epi8(v, shuffle[q]));
    }
  }
};

alignas(16) constexpr auto kTable3to4 = widen_table<3, 4, 16>();

// 4 pixels: 12 source bytes to 16. The 16-byte load reads 4 bytes beyond the 12 it uses,
// so within 16 bytes of the source's end exactly 12 bytes are loaded.
struct Steps3to4Avx {
  static constexpr int kPixels = 4;
  const std::uint8_t* source_end;
  __m128i shuffle;
  GE_AVX explicit Steps3to4Avx(const std::uint8_t* end) : source_end(end) {
    shuffle = _mm_load_si128(reinterpret_cast<const __m128i*>(kTable3to4.data()));
  }
  GE_AVX void step(const std::uint8_t* s, std::uint8_t* d) {
    __m128i v;
    // Away from the end, the 4 extra bytes belong to later pixels and the shuffle ignores them.
    // With 8 pixels in all, the first step sees 24 bytes left and loads 16; the second sees 12 and
    // takes the other branch.
    if (source_end - s >= 16) {
      v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    } else {
      std::int32_t last;
      std::memcpy(&last, s + 8, 4);
      // Joins 8 and 4 bytes into the low 12 of the register. The top 4 become zero, and no table
      // entry refers to them.
      v = _mm_insert_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s)), last, 2);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_shuffle_epi8(v, shuffle));
  }
};

// flatten inlines pad_rows and the step into this function, so that the loop is compiled with AVX
// enabled although pad_rows itself has no target attribute. Call it only when the flags report
// AVX.
__attribute__((target("avx"), flatten)) void rows_1to4_avx(const KernelRows& k) {
  StepsTo4Avx<1> steps;
  pad_rows<1, 4>(k, steps);
}

__attribute__((target("avx"), flatten)) void rows_2to4_avx(const KernelRows& k) {
  StepsTo4Avx<2> steps;
  pad_rows<2, 4>(k, steps);
}

__attribute__((target("avx"), flatten)) void rows_3to4_avx(const KernelRows& k) {
  Steps3to4Avx steps(k.source_end);
  pad_rows<3, 4>(k, steps);
}

// ---------------------------------------------------------------------------------------
// 64-byte byte permutes (AVX-512), written once over the register file R.

alignas(64) constexpr auto kIndex3to4 = widen_table<3, 4, 64>();
alignas(64) constexpr auto kIndex2to8Low = widen_table<2, 8, 64>();
// Output bytes 64 to 127, pixels 8 to 15, whose source bytes start at index 16.
alignas(64) constexpr auto kIndex2to8High = widen_table<2, 8, 64>(64);

// 16 pixels: the 48 source bytes, loaded under a mask (nothing beyond them is read),
// permuted to 64.
template <class R>
struct Steps3to4Vec64 {
  static constexpr int kPixels = 16;
  // Register numbers within R, not values: each operation names its registers by these slots.
  enum { kIndex, kIn, kOut };
  R r;
  Steps3to4Vec64() { r.load(kIndex, kIndex3to4.data()); }
  void step(const std::uint8_t* s, std::uint8_t* d) {
    r.maskz_load(kIn, pad_vec::low_bytes(48), s);
    // The mask is what zeroes the padding here. Unlike the 16-byte shuffle, a 64-byte permute uses
    // only the low six bits of an index, so 0x80 alone would pick source byte 0.
    r.maskz_permute(kOut, data_mask<3, 4>(), kIndex, kIn);
    r.store(d, kOut);
  }
};

// 16 pixels: the 32 source bytes, loaded under a mask, permuted to 2 x 64.
template <class R>
struct Steps2to8Vec64 {
  static constexpr int kPixels = 16;
  enum { kIndexLow, kIndexHigh, kIn, kLow, kHigh };
  R r;
  Steps2to8Vec64() {
    r.load(kIndexLow, kIndex2to8Low.data());
    r.load(kIndexHigh, kIndex2to8High.data());
  }
  void step(const std::uint8_t* s, std::uint8_t* d) {
    // Both permutes draw on this one load: bytes 0 to 15 feed the low 64 output bytes and 16 to 31
    // the high ones.
    r.maskz_load(kIn, pad_vec::low_bytes(32), s);
    r.maskz_permute(kLow, data_mask<2, 8>(), kIndexLow, kIn);
    r.maskz_permute(kHigh, data_mask<2, 8>(), kIndexHigh, kIn);
    r.store(d, kLow);
    r.store(d + 64, kHigh);
  }
};

// A kernel's rows with the intrinsics, or in the plain form.
template <template <class> class Steps, int c, int C>
__attribute__((target(GE_PAD_AVX512_TARGET), flatten)) void rows_avx512(const KernelRows& k) {
  // The same Steps code as in rows_plain; only the register type differs, so a change to a step
  // affects both forms alike.
  Steps<pad_vec::Vec64Avx512> steps;
  pad_rows<c, C>(k, steps);
}

template <template <class> class Steps, int c, int C>
void rows_plain(const KernelRows& k) {
  Steps<pad_vec::Vec64Plain> steps;
  pad_rows<c, C>(k, steps);
}

// The intrinsics only where the flags allow them; else the plain form, same bytes.
bool native_avx512(const CpuFlags& flags, Vec512Form form) {
  return form == Vec512Form::native && avx512_kernel_flags(flags);
}

}  // namespace

// Passes false for clearing: bytes outside the copied rows keep what they held, so a caller that
// wants them zero must clear the destination beforehand.
void fastPad_3to4_avx512_with(const CpuFlags& flags, Vec512Form form, GE_FAST_PAD_KERNEL_PARAMS) {
  const KernelRows rows = kernel_prologue(k3to4Avx512, false, GE_FAST_PAD_KERNEL_ARGS);
  native_avx512(flags, form) ? rows_avx512<Steps3to4Vec64, 3, 4>(rows) : rows_plain<Steps3to4Vec64, 3, 4>(rows);
}

void fastPad_3to4_avx_with(const CpuFlags& flags, Vec512Form form, GE_FAST_PAD_KERNEL_PARAMS) {
  const KernelRows rows = kernel_prologue(k3to4, true, GE_FAST_PAD_KERNEL_ARGS);
  const std::int64_t pixels = rows.pixels;
  // Takes the 16-pixel steps for rows of 32 to 47 pixels and of 64 or more. Rows of 48 to 63 (48 %
  // 32 is 16) and shorter ones go to the 4-pixel AVX steps. The bytes written are the same either
  // way.
  if (pixels >= 32 && (pixels % 32 < 16 || pixels >= 64) && avx512_kernel_flags(flags)) {
    native_avx512(flags, form) ? rows_avx512<Steps3to4Vec64, 3, 4>(rows) : rows_plain<Steps3to4Vec64, 3, 4>(rows);
  } else if (flags.avx) {
    rows_3to4_avx(rows);
  } else {
    rows_scalar<3, 4>(rows);
  }
}

// There is no AVX branch here: without the AVX-512 flags the plain form runs, so the call still
// works on any processor.
void fastPad_2to8_avx_with(const CpuFlags& flags, Vec512Form form, GE_FAST_PAD_KERNEL_PARAMS) {
  const KernelRows rows = kernel_prologue(k2to8, true, GE_FAST_PAD_KERNEL_ARGS);
  native_avx512(flags, form) ? rows_avx512<Steps2to8Vec64, 2, 8>(rows) : rows_plain<Steps2to8Vec64, 2, 8>(rows);
}

namespace {

// No AVX-512 code: `form` has nothing to choose.
void fastPad_1to4_avx_with(const CpuFlags& flags, Vec512Form, GE_FAST_PAD_KERNEL_PARAMS) {
  const KernelRows rows = kernel_prologue(k1to4, true, GE_FAST_PAD_KERNEL_ARGS);
  flags.avx ? rows_1to4_avx(rows) : rows_scalar<1, 4>(rows);
}

// Takes the unused form parameter so that its signature fits the kernel pointer in fastPad_with.
void fastPad_2to4_avx_with(const CpuFlags& flags, Vec512Form, GE_FAST_PAD_KERNEL_PARAMS) {
  const KernelRows rows = kernel_prologue(k2to4, true, GE_FAST_PAD_KERNEL_ARGS);
  flags.avx ? rows_2to4_avx(rows) : rows_scalar<2, 4>(rows);
}

}  // namespace

void fastPad_with(const std::uint8_t* source, std::uint8_t* destination, const PadShape& paddedShape,
                  const PadSlices& dstSlices, const CpuFlags& flags, Vec512Form form) {
  // Tested before the layout, so a null pointer throws even when the slices are empty and no byte
  // would be read.
  if (source == nullptr || destination == nullptr) {
    GE_THROW(std::invalid_argument, "Null pointer provided (input or output)");
  }
  const PadSizes sizes = check_pad_layout(paddedShape, dstSlices);
  // From here on the layout is 4-D with a single image, which is why the image stride below can
  // equal the output size.
  if (paddedShape.size() == 5 || paddedShape[0] != 1) {
    pad_general(source, destination, paddedShape, dstSlices, sizes);
    return;
  }
  if (sizes.output == sizes.input) {
    std::memcpy(destination, source, sizes.output);
    return;
  }

  // The kernels take 32-bit strides: larger images stay scalar.
  const auto& s = dstSlices;
  // The two zero starts are what kernel_prologue demands; without this test a valid layout would
  // throw instead of going to the scalar routine.
  if (flags.avx && s[2].first == 0 && s[3].first == 0 &&
      sizes.output <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
    const std::int64_t c = s[3].second;
    const std::int64_t C = paddedShape[3];
    const std::int64_t row_bytes = std::int64_t{s[2].second} * c;
    const auto count = sizes.output;
    const auto image_stride = static_cast<std::int32_t>(sizes.output);
    // This 32-bit product cannot overflow: it divides the output size, which was just limited to
    // the int32 range.
    const auto row_stride = paddedShape[2] * paddedShape[3];
    void (*kernel)(const CpuFlags&, Vec512Form, GE_FAST_PAD_KERNEL_PARAMS) = nullptr;
    // Each minimum is the source size of one vector step: 4 pixels of 3 bytes, one 16-byte load,
    // or 16 pixels of 2 bytes. A row of 3 three-byte pixels has only 9 bytes and stays scalar.
    if (c == 3 && C == 4 && row_bytes >= 12) {
      kernel = fastPad_3to4_avx_with;
    } else if (c == 1 && C == 4 && row_bytes >= 16) {
      kernel = fastPad_1to4_avx_with;
    } else if (c == 2 && C == 4 && row_bytes >= 16) {
      kernel = fastPad_2to4_avx_with;
    } else if (c == 2 && C == 8 && row_bytes >= 32 && avx512_kernel_flags(flags)) {
      kernel = fastPad_2to8_avx_with;
    }
    if (kernel != nullptr) {
      // An empty image or row slice may arrive here too: the prologue then clears all `count`
      // bytes and the row loops do nothing.
      kernel(flags, form, source, destination, count, image_stride, row_stride, s[0].first, s[0].second, s[1].first,
             s[1].second, s[2].first, s[2].second, s[3].first, s[3].second);
      return;
    }
  }
  pad_4d_scalar(source, destination, paddedShape, dstSlices);
}

}  // namespace fast_pad_detail

void fastPad(const std::uint8_t* source, std::uint8_t* destination, const PadShape& paddedShape,
             const PadSlices& dstSlices) {
  // The processor's own flags with the native form: intrinsics run wherever those flags allow
  // them.
  fast_pad_detail::fastPad_with(source, destination, paddedShape, dstSlices, cpu_flags(),
                                fast_pad_detail::Vec512Form::native);
}

void fastPad_1to4_avx(GE_FAST_PAD_KERNEL_PARAMS) {
  fast_pad_detail::fastPad_1to4_avx_with(cpu_flags(), fast_pad_detail::Vec512Form::native, GE_FAST_PAD_KERNEL_ARGS);
}

void fastPad_2to4_avx(GE_FAST_PAD_KERNEL_PARAMS) {
  fast_pad_detail::fastPad_2to4_avx_with(cpu_flags(), fast_pad_detail::Vec512Form::native, GE_FAST_PAD_KERNEL_ARGS);
}

void fastPad_3to4_avx(GE_FAST_PAD_KERNEL_PARAMS) {
  fast_pad_detail::fastPad_3to4_avx_with(cpu_flags(), fast_pad_detail::Vec512Form::native, GE_FAST_PAD_KERNEL_ARGS);
}

// Does not clear around the rows, in contrast to fastPad_3to4_avx, and uses the 16-pixel steps
// whatever the row length.
void fastPad_3to4_avx512(GE_FAST_PAD_KERNEL_PARAMS) {
  fast_pad_detail::fastPad_3to4_avx512_with(cpu_flags(), fast_pad_detail::Vec512Form::native,
                                            GE_FAST_PAD_KERNEL_ARGS);
}

void fastPad_2to8_avx(GE_FAST_PAD_KERNEL_PARAMS) {
  fast_pad_detail::fastPad_2to8_avx_with(cpu_flags(), fast_pad_detail::Vec512Form::native, GE_FAST_PAD_KERNEL_ARGS);
}

}  // namespace GraphEngine
