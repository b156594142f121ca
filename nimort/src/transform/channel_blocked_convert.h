#pragma once

#include <cstdint>
#include <vector>

// Conversions between host NCHW tensors and NPU tensors that block or pad the channels,
// fp32 on the host and bf16 on the NPU, or 16-bit values on both sides.
//
// NHCWC: the NPU tensor [N_hw, H_hw, CB, W_hw, S] holds host channel c in block c / S at
// position c mod S. Host element (n, c, h, w) of the NCHW tensor [N, C, H, W] sits at
//   n x stride_n + h x stride_h + (c / S) x stride_c_block + w x stride_w + c mod S;
// every other NPU position is padding and holds 0.
//
// bf16 rule: fp32_to_bf16_rne_bits of bf16_utils.h (ties to even on the bit pattern,
// results above 0xFF7F held there, no case for NaN or infinity); widening shifts up by 16.
//
// Failures are runtime errors located in transform/channel_blocked_convert, thrown before
// anything is written. The other functions trust the plan and the shapes the
// AutoTransform checked. The AVX-512 members check the processor themselves and run a
// plain C++ form of the same steps where it lacks avx512f, avx512bw or avx512vl (the
// same bytes); those plain forms are reachable in nimort::plain for tests.
namespace nimort {

struct ChannelBlockedPlan {
  int32_t kind = 0;  // 0 none, 1 blocked fp32 <-> bf16, 2 blocked 16-bit copy, 3 padded rows, 4 padded channels
  uint64_t n_hw = 0;
  uint64_t h_hw = 0;
  uint64_t c_blocks = 0;
  uint64_t w_hw = 0;
  uint64_t block = 0;
  uint64_t stride_n = 0;
  uint64_t stride_h = 0;
  uint64_t stride_c_block = 0;
  uint64_t stride_w = 0;
  uint64_t rows = 0;
  uint64_t cols = 0;
  uint64_t padded_cols = 0;

  bool operator==(const ChannelBlockedPlan&) const = default;
};

// The plan for a host tensor (layout code, shape) and an NPU tensor (layout code, block S
// of an NHCWC tensor or <= 0, shape). wide_simd: the processor has avx512f, avx512bw and
// avx512vl; same_16bit: both tensors are fp16.
//   kinds 1 / 2 (block > 0): host NCHW 4-D, NPU 5-D ending in S <= 64, and the NPU
//     extents at least the host's (S x CB >= C); 2 when same_16bit.
//   kind 3 (block <= 0, wide_simd): equal layout codes other than 2, 3 and 8, equal
//     non-zero ranks, equal extents but the last, and a host last extent below the NPU's:
//     rows = product of all but the last extent, cols / padded_cols = the last extents.
//   kind 4 (block <= 0, not same_16bit): both NCHW 4-D, N, H and W equal, host C below
//     the NPU's: rows = N, cols / padded_cols = C x H x W of host / NPU.
// A plan whose sizes do not fit in 64 bits is not made (kind 0).
ChannelBlockedPlan plan_channel_blocked_conversion(uint8_t host_layout, const std::vector<uint64_t>& host_shape,
                                                   uint8_t npu_layout, int32_t block,
                                                   const std::vector<uint64_t>& npu_shape, bool wide_simd,
                                                   bool same_16bit);

// Kind 2: 16-bit NCHW -> NHCWC (the whole NPU tensor written) and back. Both fail with
// "<name>: hw layout too small for cpu shape" unless N_hw >= N, H_hw >= H, S x CB >= C
// and W_hw >= W.
void nchw_to_channel_blocked_u16(const void* src, void* dst, uint64_t n, uint64_t c, uint64_t h, uint64_t w,
                                 const ChannelBlockedPlan& plan);
void channel_blocked_to_nchw_u16(const void* src, void* dst, uint64_t n, uint64_t c, uint64_t h, uint64_t w,
                                 const ChannelBlockedPlan& plan);

// Kind 1, pre: fp32 NCHW -> bf16 NHCWC, the whole NPU tensor written. Returns 7 when the
// 16 x 16 tile path ran (the processor flags of nimort::cpu_features() include avx512f,
// avx512bw and avx512vl, and S <= 64), else 6 (the element loop).
int32_t nchw_to_channel_blocked_bf16(const void* src, void* dst, uint64_t n, uint64_t c, uint64_t h, uint64_t w,
                                     const ChannelBlockedPlan& plan);
// The tile path itself: per (n, h, block) and run of 16 positions, 16 x 16 tiles of
// channels read with masked loads, transposed, stored as channel runs (the last group of
// a block whose S is no multiple of 16 masked). With S = 32, stride_w 32, a 64-byte
// aligned destination and stride_n, stride_h, stride_c_block multiples of 32 every
// position goes out as one non-temporal 64-byte store, fenced at the end; with S = 8 and
// stride_w 8 two adjacent positions go out as one 32-byte store.
void nchw_to_channel_blocked_bf16_avx512(const void* src, void* dst, uint64_t n, uint64_t c, uint64_t h, uint64_t w,
                                         const ChannelBlockedPlan& plan);

// Kind 1, post: bf16 NHCWC -> fp32 NCHW, every host element written. The AVX-512 member
// covers n < min(N, N_hw), h < min(H, H_hw), w < min(W, W_hw) by transposed tiles.
void channel_blocked_bf16_to_nchw(const void* src, void* dst, const ChannelBlockedPlan& plan, uint64_t n, uint64_t c,
                                  uint64_t h, uint64_t w);
void channel_blocked_bf16_to_nchw_avx512(const void* src, void* dst, const ChannelBlockedPlan& plan, uint64_t n,
                                         uint64_t c, uint64_t h, uint64_t w);

// Kind 3: rows of cols fp32 values <-> NPU rows of padded_cols bf16 values (padding 0).
// Post moves a row narrower than 16 values as one 16-lane load and store, unmasked while
// the 16 lanes stay inside the source (rows x padded_cols values) and destination (rows
// x cols values); rows go in order, so what a store writes past its row the next rows
// overwrite.
void rows_fp32_to_bf16_padded_avx512(const void* src, void* dst, uint64_t rows, uint64_t cols, uint64_t padded_cols);
void rows_bf16_to_fp32_depadded_avx512(const void* src, void* dst, uint64_t rows, uint64_t padded_cols, uint64_t cols);

// Kind 4: per batch row, cols fp32 values <-> the first cols of padded_cols bf16 values
// (the rest 0), through the row converters of bf16_utils.h. Fail with "<name>: cols
// exceed paddedCols" when padded_cols < cols.
void nchw_channels_fp32_to_bf16_padded(const void* src, void* dst, uint64_t rows, uint64_t cols,
                                       uint64_t padded_cols);
void nchw_channels_bf16_to_fp32_depadded(const void* src, void* dst, uint64_t rows, uint64_t cols,
                                         uint64_t padded_cols);

// Transposes a 16 x 16 matrix of 16-bit values (rows of 32 bytes): out[r][c] = tile[c][r].
// Needs avx512f and avx512bw for its intrinsic form.
void transpose16x16_u16(const void* tile, void* out);

namespace plain {

void nchw_to_channel_blocked_bf16_avx512(const void* src, void* dst, uint64_t n, uint64_t c, uint64_t h, uint64_t w,
                                         const ChannelBlockedPlan& plan);
void channel_blocked_bf16_to_nchw_avx512(const void* src, void* dst, const ChannelBlockedPlan& plan, uint64_t n,
                                         uint64_t c, uint64_t h, uint64_t w);
void rows_fp32_to_bf16_padded_avx512(const void* src, void* dst, uint64_t rows, uint64_t cols, uint64_t padded_cols);
void rows_bf16_to_fp32_depadded_avx512(const void* src, void* dst, uint64_t rows, uint64_t padded_cols, uint64_t cols);
void transpose16x16_u16(const void* tile, void* out);

}  // namespace plain

}  // namespace nimort
