#pragma once

// fastPad: copies a dense source tensor into a padded destination layout (pixels widened,
// other dimensions padded) and makes every byte outside the data 0. Stateless; calls on
// distinct destinations may run concurrently.

#include <cstdint>
#include <utility>
#include <vector>

#include "graph-engine/settings.hpp"
#include "tarq/export.h"

namespace GraphEngine {

using PadShape = std::vector<std::int32_t>;
using PadSlices = std::vector<std::pair<std::int32_t, std::int32_t>>;

// `paddedShape`: 4 or 5 extents, row-major, the last counting the bytes of one padded
// pixel. `dstSlices`: per dimension the half-open range [first, second) the source
// occupies; the last pair counts bytes. The source is dense with extents second - first
// and is consumed in order. Afterwards each destination byte inside the slices holds its
// source byte and every other byte is 0.
//
// Argument errors throw std::invalid_argument, sizes beyond 64 bits std::overflow_error,
// both before anything is written: "Null pointer provided (input or output)",
// "paddedShape must be 4D or 5D!", "paddedShape and dstSlices must have same dimensions!",
// "Invalid paddedShape: dimension must be positive", "Invalid dstSlices: negative values
// not allowed", "Invalid dstSlices: first > second", "Invalid dstSlices: exceeds
// paddedShape", "Output size overflow", "Input size overflow".
BRELAN_EXPORT void fastPad(const std::uint8_t* source, std::uint8_t* destination, const PadShape& paddedShape,
                           const PadSlices& dstSlices);

// The vector kernels of the 4-D batch-one case. `count` is the destination size in bytes
// (for fastPad_3to4_avx512 the pixels per row; it never clears), the strides are bytes,
// and the slices are those of image, row, column and pixel. Each throws
// std::invalid_argument "<name>: Invalid dstSlices configuration" unless the column and
// pixel slices start at 0 and the pixel slice ends at the kernel's source pixel width.
// A kernel whose extensions the processor lacks writes the same bytes with portable code.
// None reads a byte outside the source or writes outside the destination.
#define GE_FAST_PAD_KERNEL_PARAMS                                                                              \
  const std::uint8_t *source, std::uint8_t *destination, std::uint64_t count, std::int32_t imageStride,        \
      std::int32_t rowStride, std::int32_t s0First, std::int32_t s0Second, std::int32_t s1First,                \
      std::int32_t s1Second, std::int32_t s2First, std::int32_t s2Second, std::int32_t s3First,                \
      std::int32_t s3Second
// 1 -> 4 bytes per pixel, 16 pixels per step (128-bit byte shuffles; AVX).
BRELAN_EXPORT void fastPad_1to4_avx(GE_FAST_PAD_KERNEL_PARAMS);
// 2 -> 4, 8 pixels per step (AVX).
BRELAN_EXPORT void fastPad_2to4_avx(GE_FAST_PAD_KERNEL_PARAMS);
// 3 -> 4, 4 pixels per step (AVX); rows of P >= 32 pixels with P mod 32 < 16 or P >= 64
// go to fastPad_3to4_avx512 when the processor has its extensions.
BRELAN_EXPORT void fastPad_3to4_avx(GE_FAST_PAD_KERNEL_PARAMS);
// 3 -> 4, 16 pixels per step (AVX-512 byte permutes).
BRELAN_EXPORT void fastPad_3to4_avx512(GE_FAST_PAD_KERNEL_PARAMS);
// 2 -> 8, 16 pixels per step (AVX-512 byte permutes).
BRELAN_EXPORT void fastPad_2to8_avx(GE_FAST_PAD_KERNEL_PARAMS);

// Below: pieces shared with AlignUnalignDynamic, and the forms the tests choose.
namespace fast_pad_detail {

// The destination and source sizes of a checked layout.
struct PadSizes {
  std::uint64_t output = 0;
  std::uint64_t input = 0;
};

// The layout checks of fastPad (all but the pointer check), in its order and with its
// texts; returns both sizes, each guarded against 64-bit overflow.
BRELAN_EXPORT PadSizes check_pad_layout(const PadShape& paddedShape, const PadSlices& dstSlices);

// Any rank: clears the destination, then copies the innermost runs of the source to
// their places (one block copy when the sizes are equal).
void pad_general(const std::uint8_t* source, std::uint8_t* destination, const PadShape& paddedShape,
                 const PadSlices& dstSlices, const PadSizes& sizes);

// 4-D, any first extent: clears what the copies do not overwrite, then copies whole
// images, rows or pixels, whichever is contiguous.
void pad_4d_scalar(const std::uint8_t* source, std::uint8_t* destination, const PadShape& paddedShape,
                   const PadSlices& dstSlices);

// How the AVX-512 kernels run: with their intrinsics (only where the processor has the
// extensions), or in their plain-array form, which runs anywhere.
enum class Vec512Form { native, plain };

// fastPad choosing its kernels by `flags` instead of the processor's; the kernels that
// `flags` allow must be ones the processor can run, except the AVX-512 ones in the
// plain form.
BRELAN_EXPORT void fastPad_with(const std::uint8_t* source, std::uint8_t* destination, const PadShape& paddedShape,
                                const PadSlices& dstSlices, const CpuFlags& flags, Vec512Form form);

// The kernels choosing their code by `flags` and `form` (same conditions).
BRELAN_EXPORT void fastPad_3to4_avx_with(const CpuFlags& flags, Vec512Form form, GE_FAST_PAD_KERNEL_PARAMS);
BRELAN_EXPORT void fastPad_3to4_avx512_with(const CpuFlags& flags, Vec512Form form, GE_FAST_PAD_KERNEL_PARAMS);
BRELAN_EXPORT void fastPad_2to8_avx_with(const CpuFlags& flags, Vec512Form form, GE_FAST_PAD_KERNEL_PARAMS);

// The flags fastPad's AVX-512 kernels need: AVX2 and AVX-512 VBMI2, the gate of their
// dispatch, plus every extension their code uses.
BRELAN_EXPORT bool avx512_kernel_flags(const CpuFlags& flags);

}  // namespace fast_pad_detail

}  // namespace GraphEngine
