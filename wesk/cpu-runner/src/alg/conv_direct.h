#pragma once

// The fast direct 2-D convolution of float data over a channel-last input, padded or read
// with its pads (the taps in the padding read zeros).
//
// Every output element is summed exactly as the reference loops sum it: from 0, over the
// window rows ky, the window columns kx and the group's input channels c, in that order,
// each step acc = acc + input * weight with the product and the sum rounded one after the
// other (never fused), every tap multiplied, the padding zeros included; the zeros a
// dilation puts between a kernel's taps too, unless the shape gives the taps apart at the
// dilation's steps (which the caller does only where those zeros add nothing: see
// zero_products_add_nothing). The speed comes from doing many such sums at once, never
// from reordering one:
//   - the weights are repacked into blocks of 16 output channels (lanes), tap-major, so one
//     vector multiply serves 8 or 16 output channels of one position, the same packing for
//     every path;
//   - a register block holds the running sums of up to 12 positions x 32 output channels
//     (AVX-512, 32 registers) or 6 positions x 16 output channels (AVX2 and scalar);
//   - a convolution of one output channel (one group, stride 1 along the rows) puts a row's
//     positions across the lanes instead, over the input rows laid out channel by channel;
//   - positions go in tiles, so that a tile's input and one block of weights stay in cache
//     while every output-channel block passes over the tile; a tile with windows that
//     reach into the padding lists each position's taps, a row of zeros in the padding.
// The AVX-512 and AVX2 paths (after a feature check) and the scalar path compute the same
// bits, whatever the register block or the range of elements asked for. That holds for NaN
// results too: which NaN a sum keeps when two meet (an input NaN and the 0 x Inf of another
// tap, say) depends on how the generated code orders the operands, so every NaN result is
// stored as the quiet NaN 0x7fc00000 (std::numeric_limits<float>::quiet_NaN(), ARM's and
// RISC-V's default NaN; x86's own 0xffc00000 would cost the same), once per block
// as it is stored, after the bias. NaN payloads and signs do not pass through. The float
// convolution paths that do not come here store their NaNs the same way (canonical_nan.h).

#include <cstdint>

#include "alg/store_clamp.h"
#include "tarq/export.h"

namespace wesk::cpu {

// Geometry of one direct convolution; the caller has checked that every window lies inside
// the padded input (the input with pad_top rows and pad_left columns of zeros before it,
// and as many after it as the windows reach) and that the channels split evenly into the
// groups.
struct DirectConvShape {
  std::int64_t batch = 0;
  // The input as read: a padded copy (no pads given here), or the input itself with its pads.
  std::int64_t in_h = 0;
  std::int64_t in_w = 0;
  std::int64_t in_c = 0;
  std::int64_t pad_top = 0;
  std::int64_t pad_left = 0;
  std::int64_t out_h = 0;
  std::int64_t out_w = 0;
  std::int64_t out_c = 0;
  // Taps of a window per column and per row, dilation_h and dilation_w pixels apart: the
  // window spans (kernel_h - 1) * dilation_h + 1 rows. A kernel dilated with zeros between
  // its taps may be given with those zeros as taps (dilation 1) or without them.
  std::int64_t kernel_h = 0;
  std::int64_t kernel_w = 0;
  std::int64_t stride_h = 1;
  std::int64_t stride_w = 1;
  std::int64_t dilation_h = 1;
  std::int64_t dilation_w = 1;
  std::int64_t group = 1;

  std::int64_t group_in_c() const { return in_c / group; }
  std::int64_t group_out_c() const { return out_c / group; }
  // Taps of one output element: kernel_h * kernel_w * group_in_c().
  std::int64_t taps() const { return kernel_h * kernel_w * group_in_c(); }
  std::int64_t positions() const { return batch * out_h * out_w; }
  bool operator==(const DirectConvShape&) const = default;
};

// Whether adding the product of a finite value and +0 leaves every sum as it was in this
// thread's floating-point environment: rounding to nearest, denormal operands taken as they
// are. Then the zeros a dilation puts between a kernel's taps add nothing to a window over
// finite inputs, and the kernel may skip them.
BRELAN_EXPORT bool zero_products_add_nothing();
// Whether every one of `count` floats is finite.
BRELAN_EXPORT bool all_finite(const float* values, std::int64_t count);

// Output channels per block of packed weights.
inline constexpr std::int64_t kDirectConvLanes = 16;

// Blocks of packed weights, group * ceil(group_out_c / 16), and their floats (taps() * 16 each).
BRELAN_EXPORT std::int64_t direct_conv_packed_blocks(const DirectConvShape& shape);
BRELAN_EXPORT std::int64_t direct_conv_packed_size(const DirectConvShape& shape);
// Repacks weights [out_c][kernel_h][kernel_w][group_in_c] (the taps, without the zeros of a
// dilation given apart) into blocks [group][block][tap][lane]
// of 16 output channels of one group, the lanes past the group's channels 0: the blocks
// [begin, end), so that tasks can share the work.
BRELAN_EXPORT void direct_conv_pack(const float* weights, float* packed, const DirectConvShape& shape,
                                    std::int64_t begin, std::int64_t end);

// Computes the output elements [begin, end) (flat channel-last indices) from the padded
// input and the packed weights. Elements outside the range are left alone, so tasks may
// split one position's channels between them. With a `bias` (one per output channel) each
// element is stored as its sum + bias[channel], the addition a bias pass would make after;
// then the clamp, the relu a pass over the output would make after that.
BRELAN_EXPORT void direct_conv(const float* input, const float* packed, float* output, const DirectConvShape& shape,
                               std::int64_t begin, std::int64_t end, const float* bias = nullptr,
                               StoreClamp clamp = StoreClamp::none);

// The register blocks: scalar, AVX2, AVX-512, and the AVX-512 blocks built for AVX2
// (`wide_avx2`: never chosen, it lets a processor without AVX-512 run the wide blocking).
enum class DirectConvPath { scalar, avx2, avx512, wide_avx2 };
// The path direct_conv takes now: the widest of AVX-512 and AVX2 the processor has (under
// the process-wide feature cap) and the flags claim, else scalar.
BRELAN_EXPORT DirectConvPath direct_conv_path();
BRELAN_EXPORT const char* direct_conv_path_name(DirectConvPath path);

// direct_conv on the given path; a path the processor lacks (under the cap) gives way to
// direct_conv_path().
BRELAN_EXPORT void direct_conv_on(DirectConvPath path, const float* input, const float* packed, float* output,
                                  const DirectConvShape& shape, std::int64_t begin, std::int64_t end,
                                  const float* bias = nullptr, StoreClamp clamp = StoreClamp::none);

}  // namespace wesk::cpu
