/*
 * Converts between NCHW host tensors and an NPU layout that stores N, H, channel block, W and then
 * the channels of one block side by side; it also converts rows that are padded at their end.
 * plan_channel_blocked_conversion inspects the shapes and returns a plan with a kind, sizes and
 * strides, which the caller uses to pick a converter and its arguments. Simple element loops serve
 * as the general path. The tile kernels are built twice from one include, in a portable and an
 * AVX-512 form, and the _avx512 entry points choose between the two at run time.
 */
#include "transform/channel_blocked_convert.h"

#include <array>
#include <cstring>
#include <initializer_list>

#include "transform/bf16_utils.h"
#include "transform/tile_ops.h"
#include "utils/cpu_features.h"
#include "utils/errors.h"

namespace nimort {

namespace {

constexpr uint64_t min2(uint64_t a, uint64_t b) { return a < b ? a : b; }
constexpr uint64_t min3(uint64_t a, uint64_t b, uint64_t c) { return min2(a, min2(b, c)); }
// Sets one bit per lane in use: 3 lanes give 0x7, and 16 or more give 0xFFFF. The branch also
// keeps the shift below the width of the type, beyond which it would be undefined.
constexpr uint32_t lane_mask(uint64_t lanes) { return lanes >= 16 ? 0xFFFFu : (1u << lanes) - 1u; }

// The index vectors of the 16 x 16 transpose: stage s exchanges bit 2 - s of the vector
// number with lane bit 3 - s; the low output takes the lanes whose exchanged bit is 0,
// the high output those where it is 1. The last stage's outputs also swap lane bits 4
// and 0, which puts row parity and column parity where a row-major tile keeps them.
struct TransposeTables {
  std::array<std::array<uint16_t, 32>, 6> index{};
};

// Exchanges the highest and lowest bits of a 5-bit lane number: 1 becomes 16, 16 becomes 1, and 17
// stays 17. The argument must be below 32.
constexpr uint32_t swap_lane_bits_4_0(uint32_t lane) { return (lane & 0xEu) | ((lane & 1u) << 4) | (lane >> 4); }

// An entry holds the source vector in bit 5 and the lane within it in bits 0 to 4, the form used
// by the AVX-512 two-source word permute. In stage 0 (bit 3), lane 8 of the low output has source
// 1 and source lane 0, hence index 32; lane 8 of the high output gets 40. In stage 2 the lane
// number is swapped first, so lane 1 of the low output reads lane 16 of the first vector.
constexpr TransposeTables make_transpose_tables() {
  TransposeTables t;
  for (uint32_t s = 0; s < 3; ++s) {
    const uint32_t bit = 3 - s;
    for (uint32_t high = 0; high < 2; ++high) {
      for (uint32_t lane = 0; lane < 32; ++lane) {
        const uint32_t from = s == 2 ? swap_lane_bits_4_0(lane) : lane;
        const uint32_t source = (from >> bit) & 1u;
        const uint32_t source_lane = high != 0 ? from | (1u << bit) : from & ~(1u << bit);
        t.index[2 * s + high][lane] = static_cast<uint16_t>((source << 5) | source_lane);
      }
    }
  }
  return t;
}

constexpr TransposeTables kTransposeTables = make_transpose_tables();

// Gives the 64 bytes of one index vector. stage must be 0 to 2 and high 0 or 1, in the same row
// order 2 * stage + high that the builder uses.
const uint8_t* transpose_index(int stage, int high) {
  return reinterpret_cast<const uint8_t*>(kTransposeTables.index[2 * stage + high].data());
}

namespace plain_form {
using Ops = tile_ops::PortableTileOps;
#include "transform/channel_blocked_kernels.inc"
}  // namespace plain_form

namespace native_form {
// Code in this region may use AVX-512 instructions, so the entry points test the CPU before they
// call into native_form. The include has the same text as in plain_form and differs only through
// Ops; a change to it affects both forms.
BRELAN_TARGET_BEGIN("avx512f,avx512bw,avx512vl")
using Ops = tile_ops::Avx512TileOps;
#include "transform/channel_blocked_kernels.inc"
BRELAN_TARGET_END
}  // namespace native_form

bool wide(const CpuFeatures& f) { return f.avx512f && f.avx512bw && f.avx512vl; }
bool native() { return wide(runnable_cpu_features()); }

// On overflow out is left as it was. Factors are multiplied in list order, so an overflow counts
// even if a later factor is 0.
bool checked_product(std::initializer_list<uint64_t> factors, uint64_t& out) {
  uint64_t p = 1;
  for (const uint64_t f : factors) {
    if (__builtin_mul_overflow(p, f, &p)) return false;
  }
  out = p;
  return true;
}

// S x CB >= C, where an S x CB beyond 64 bits holds any C.
bool blocks_hold(const ChannelBlockedPlan& p, uint64_t c) {
  uint64_t held = 0;
  return __builtin_mul_overflow(p.block, p.c_blocks, &held) || held >= c;
}

// Compares sizes only. The strides and the lengths of the buffers are taken on trust from the plan
// and the caller.
bool plan_holds(const ChannelBlockedPlan& p, uint64_t n, uint64_t c, uint64_t h, uint64_t w) {
  return p.n_hw >= n && p.h_hw >= h && blocks_hold(p, c) && p.w_hw >= w;
}

// Every NPU position of the plan in storage order receives the converted host element
// of its channel, or 0 as padding.
template <typename Src, typename Convert>
void blocked_element_loop(const Src* src, uint16_t* dst, uint64_t n, uint64_t c, uint64_t h, uint64_t w,
                          const ChannelBlockedPlan& p, Convert convert) {
  const uint64_t s = p.block;
  for (uint64_t ni = 0; ni < p.n_hw; ++ni) {
    for (uint64_t hi = 0; hi < p.h_hw; ++hi) {
      for (uint64_t b = 0; b < p.c_blocks; ++b) {
        for (uint64_t wi = 0; wi < p.w_hw; ++wi) {
          uint16_t* d = dst + ni * p.stride_n + hi * p.stride_h + b * p.stride_c_block + wi * p.stride_w;
          // One test covers the whole block, since its S channels share n, h and w. Outside the
          // host extent the source is not read and the block is filled with zeros.
          const bool host = ni < n && hi < h && wi < w;
          for (uint64_t si = 0; si < s; ++si) {
            const uint64_t channel = b * s + si;
            // With c = 3, h = 2 and w = 4, channel 1 at row 1, column 2 of the first image is host
            // element ((0 * 3 + 1) * 2 + 1) * 4 + 2 = 14. Channels from c up to the end of the
            // last block become zeros.
            d[si] = host && channel < c ? convert(src[((ni * c + channel) * h + hi) * w + wi]) : uint16_t{0};
          }
        }
      }
    }
  }
}

// Every host element in NCHW order receives its NPU element, converted.
template <typename Dst, typename Convert>
void unblocked_element_loop(const uint16_t* src, Dst* dst, uint64_t n, uint64_t c, uint64_t h, uint64_t w,
                            const ChannelBlockedPlan& p, Convert convert) {
  const uint64_t s = p.block;
  if (s == 0) return;  // a plan without blocks holds no channel
  Dst* d = dst;
  for (uint64_t ni = 0; ni < n; ++ni) {
    for (uint64_t ci = 0; ci < c; ++ci) {
      // The channel splits into a block and a position inside it: with blocks of 16, channel 35 is
      // position 3 of block 2. The two inner loops then need only the row and column strides.
      const uint16_t* channel = src + ni * p.stride_n + (ci / s) * p.stride_c_block + ci % s;
      for (uint64_t hi = 0; hi < h; ++hi) {
        for (uint64_t wi = 0; wi < w; ++wi) *d++ = convert(channel[hi * p.stride_h + wi * p.stride_w]);
      }
    }
  }
}

uint16_t same(uint16_t v) { return v; }
uint16_t to_bf16(float v) {
  uint32_t b;
  std::memcpy(&b, &v, 4);
  return fp32_to_bf16_rne_bits(b);
}
// A bfloat16 is the upper half of a float32, so widening is exact: 0x3FC0 becomes 0x3FC00000,
// which is 1.5.
float widen(uint16_t v) {
  const uint32_t b = static_cast<uint32_t>(v) << 16;
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}

}  // namespace

// Kinds 1 and 2 are the blocked layouts, with conversion and as a 16-bit copy; kind 3 pads the
// last dimension and kind 4 the channels. A positive block commits to the blocked case: if its
// checks fail, the other kinds are not tried. Where nothing fits, the default plan is returned, so
// callers must look at kind before using the other fields.
ChannelBlockedPlan plan_channel_blocked_conversion(uint8_t host_layout, const std::vector<uint64_t>& host_shape,
                                                   uint8_t npu_layout, int32_t block,
                                                   const std::vector<uint64_t>& npu_shape, bool wide_simd,
                                                   bool same_16bit) {
  ChannelBlockedPlan plan;
  if (block > 0) {
    const auto s = static_cast<uint64_t>(block);
    if (host_layout != 0 || host_shape.size() != 4 || npu_shape.size() != 5) return plan;
    // The innermost NPU dimension has to be the block itself. The limit of 64 is the one that
    // nchw_to_channel_blocked_bf16 tests before it takes the tile path.
    if (npu_shape[4] != s || s > 64) return plan;
    ChannelBlockedPlan p;
    p.kind = same_16bit ? 2 : 1;
    p.n_hw = npu_shape[0];
    p.h_hw = npu_shape[1];
    p.c_blocks = npu_shape[2];
    p.w_hw = npu_shape[3];
    p.block = s;
    if (!plan_holds(p, host_shape[0], host_shape[1], host_shape[2], host_shape[3])) return plan;
    uint64_t total = 0;
    // The factors stand in the order in which the strides grow, so each stride below is a partial
    // product of this check and cannot wrap, even when an outer dimension is 0.
    if (!checked_product({s, p.w_hw, p.c_blocks, p.h_hw, p.n_hw}, total)) return plan;
    p.stride_w = s;
    p.stride_c_block = s * p.w_hw;
    p.stride_h = p.stride_c_block * p.c_blocks;
    p.stride_n = p.stride_h * p.h_hw;
    return p;
  }

  const size_t rank = host_shape.size();
  const bool same_rank = rank != 0 && rank == npu_shape.size();
  // Only the last dimension may grow. Host {2, 3, 5} and NPU {2, 3, 16} give 6 rows of 5 values,
  // padded to 16; with rank 1 there is a single row.
  if (wide_simd && host_layout == npu_layout && host_layout != 2 && host_layout != 3 && host_layout != 8 &&
      same_rank && host_shape[rank - 1] < npu_shape[rank - 1]) {
    bool equal = true;
    uint64_t rows = 1;
    bool fits = true;
    for (size_t k = 0; k + 1 < rank; ++k) {
      equal = equal && host_shape[k] == npu_shape[k];
      fits = fits && !__builtin_mul_overflow(rows, host_shape[k], &rows);
    }
    uint64_t npu_values = 0;
    // Once rows times the padded width fits in 64 bits, so does the smaller host total, and row
    // offsets on either side cannot wrap.
    if (equal && fits && !__builtin_mul_overflow(rows, npu_shape[rank - 1], &npu_values)) {
      plan.kind = 3;
      plan.rows = rows;
      plan.cols = host_shape[rank - 1];
      plan.padded_cols = npu_shape[rank - 1];
      return plan;
    }
  }

  // In NCHW the extra channels of an image lie behind all its host values, so an image can be
  // treated as one padded row. Host {2, 3, 4, 4} and NPU {2, 16, 4, 4} give 2 rows of 48 values,
  // padded to 256.
  if (!same_16bit && host_layout == 0 && npu_layout == 0 && host_shape.size() == 4 && npu_shape.size() == 4 &&
      host_shape[0] == npu_shape[0] && host_shape[1] < npu_shape[1] && host_shape[2] == npu_shape[2] &&
      host_shape[3] == npu_shape[3]) {
    uint64_t cols = 0;
    uint64_t padded = 0;
    uint64_t total = 0;
    if (checked_product({host_shape[1], host_shape[2], host_shape[3]}, cols) &&
        checked_product({npu_shape[1], npu_shape[2], npu_shape[3]}, padded) &&
        checked_product({padded, npu_shape[0]}, total)) {
      plan.kind = 4;
      plan.rows = host_shape[0];
      plan.cols = cols;
      plan.padded_cols = padded;
    }
  }
  return plan;
}

void nchw_to_channel_blocked_u16(const void* src, void* dst, uint64_t n, uint64_t c, uint64_t h, uint64_t w,
                                 const ChannelBlockedPlan& plan) {
  // The element loop would silently drop host elements that lie outside the plan, so a plan that
  // is too small is refused first.
  if (!plan_holds(plan, n, c, h, w)) NIMORT_THROW("nchw_to_channel_blocked_u16: hw layout too small for cpu shape");
  blocked_element_loop(static_cast<const uint16_t*>(src), static_cast<uint16_t*>(dst), n, c, h, w, plan, same);
}

void channel_blocked_to_nchw_u16(const void* src, void* dst, uint64_t n, uint64_t c, uint64_t h, uint64_t w,
                                 const ChannelBlockedPlan& plan) {
  if (!plan_holds(plan, n, c, h, w)) NIMORT_THROW("channel_blocked_to_nchw_u16: hw layout too small for cpu shape");
  unblocked_element_loop(static_cast<const uint16_t*>(src), static_cast<uint16_t*>(dst), n, c, h, w, plan, same);
}

// The result names the path taken: 7 for the tile kernels, 6 for the element loop. The _avx512
// function tests runnable_cpu_features() again and may use its portable form, so 7 does not prove
// that AVX-512 instructions ran.
int32_t nchw_to_channel_blocked_bf16(const void* src, void* dst, uint64_t n, uint64_t c, uint64_t h, uint64_t w,
                                     const ChannelBlockedPlan& plan) {
  if (wide(cpu_features()) && plan.block <= 64) {
    nchw_to_channel_blocked_bf16_avx512(src, dst, n, c, h, w, plan);
    return 7;
  }
  blocked_element_loop(static_cast<const float*>(src), static_cast<uint16_t*>(dst), n, c, h, w, plan, to_bf16);
  return 6;
}

void nchw_to_channel_blocked_bf16_avx512(const void* src, void* dst, uint64_t n, uint64_t c, uint64_t h, uint64_t w,
                                         const ChannelBlockedPlan& plan) {
  if (!native()) return plain::nchw_to_channel_blocked_bf16_avx512(src, dst, n, c, h, w, plan);
  native_form::blocked_bf16_tiles(static_cast<const float*>(src), static_cast<uint16_t*>(dst), n, c, h, w, plan);
}

// The plan must hold the host shape, because source offsets are computed from it without a check
// here. The plan comes before the sizes in this direction, unlike in the functions that write the
// blocked layout.
void channel_blocked_bf16_to_nchw(const void* src, void* dst, const ChannelBlockedPlan& plan, uint64_t n, uint64_t c,
                                  uint64_t h, uint64_t w) {
  unblocked_element_loop(static_cast<const uint16_t*>(src), static_cast<float*>(dst), n, c, h, w, plan, widen);
}

void channel_blocked_bf16_to_nchw_avx512(const void* src, void* dst, const ChannelBlockedPlan& plan, uint64_t n,
                                         uint64_t c, uint64_t h, uint64_t w) {
  if (!native()) return plain::channel_blocked_bf16_to_nchw_avx512(src, dst, plan, n, c, h, w);
  native_form::unblock_bf16_tiles(static_cast<const uint16_t*>(src), static_cast<float*>(dst), plan, n, c, h, w);
}

// Takes the rows, cols and padded_cols of a plan; widths count elements, not bytes.
void rows_fp32_to_bf16_padded_avx512(const void* src, void* dst, uint64_t rows, uint64_t cols, uint64_t padded_cols) {
  if (!native()) return plain::rows_fp32_to_bf16_padded_avx512(src, dst, rows, cols, padded_cols);
  native_form::padded_rows_to_bf16(static_cast<const float*>(src), static_cast<uint16_t*>(dst), rows, cols,
                                   padded_cols);
}

// padded_cols comes before cols here, while nchw_channels_bf16_to_fp32_depadded takes them the
// other way round. Both have the same type, so the compiler will not notice a swap.
void rows_bf16_to_fp32_depadded_avx512(const void* src, void* dst, uint64_t rows, uint64_t padded_cols,
                                       uint64_t cols) {
  if (!native()) return plain::rows_bf16_to_fp32_depadded_avx512(src, dst, rows, padded_cols, cols);
  native_form::padded_rows_from_bf16(static_cast<const uint16_t*>(src), static_cast<float*>(dst), rows, padded_cols,
                                     cols);
}

void nchw_channels_fp32_to_bf16_padded(const void* src, void* dst, uint64_t rows, uint64_t cols,
                                       uint64_t padded_cols) {
  // The padding length below is an unsigned difference; with cols larger than padded_cols it would
  // wrap to a huge memset.
  if (padded_cols < cols) NIMORT_THROW("nchw_channels_fp32_to_bf16_padded: cols exceed paddedCols");
  const auto* in = static_cast<const float*>(src);
  auto* out = static_cast<uint16_t*>(dst);
  for (uint64_t r = 0; r < rows; ++r) {
    uint16_t* row = out + r * padded_cols;
    fp32_to_bf16(in + r * cols, row, cols, 0, true);
    std::memset(row + cols, 0, (padded_cols - cols) * 2);
  }
}

void nchw_channels_bf16_to_fp32_depadded(const void* src, void* dst, uint64_t rows, uint64_t cols,
                                         uint64_t padded_cols) {
  if (padded_cols < cols) NIMORT_THROW("nchw_channels_bf16_to_fp32_depadded: cols exceed paddedCols");
  const auto* in = static_cast<const uint16_t*>(src);
  auto* out = static_cast<float*>(dst);
  // The source advances by the padded width and the destination by the host width, so the padding
  // is skipped and the output rows are contiguous.
  for (uint64_t r = 0; r < rows; ++r) bf16_to_fp32(in + r * padded_cols, out + r * cols, cols, true);
}

void transpose16x16_u16(const void* tile, void* out) {
  const CpuFeatures f = runnable_cpu_features();
  if (!(f.avx512f && f.avx512bw)) return plain::transpose16x16_u16(tile, out);
  native_form::transpose16x16(static_cast<const uint16_t*>(tile), static_cast<uint16_t*>(out));
}

namespace plain {

// The functions of this namespace run the portable kernels without testing the CPU. The outer
// functions of the same names fall back to them and must write plain:: in full, since the bare
// name would call the outer function itself again.
void nchw_to_channel_blocked_bf16_avx512(const void* src, void* dst, uint64_t n, uint64_t c, uint64_t h, uint64_t w,
                                         const ChannelBlockedPlan& plan) {
  plain_form::blocked_bf16_tiles(static_cast<const float*>(src), static_cast<uint16_t*>(dst), n, c, h, w, plan);
}
void channel_blocked_bf16_to_nchw_avx512(const void* src, void* dst, const ChannelBlockedPlan& plan, uint64_t n,
                                         uint64_t c, uint64_t h, uint64_t w) {
  plain_form::unblock_bf16_tiles(static_cast<const uint16_t*>(src), static_cast<float*>(dst), plan, n, c, h, w);
}
void rows_fp32_to_bf16_padded_avx512(const void* src, void* dst, uint64_t rows, uint64_t cols, uint64_t padded_cols) {
  plain_form::padded_rows_to_bf16(static_cast<const float*>(src), static_cast<uint16_t*>(dst), rows, cols,
                                  padded_cols);
}
void rows_bf16_to_fp32_depadded_avx512(const void* src, void* dst, uint64_t rows, uint64_t padded_cols,
                                       uint64_t cols) {
  plain_form::padded_rows_from_bf16(static_cast<const uint16_t*>(src), static_cast<float*>(dst), rows, padded_cols,
                                    cols);
}
// Reads and writes 256 values of 16 bits, as the outer function does, so both buffers must hold
// 512 bytes.
void transpose16x16_u16(const void* tile, void* out) {
  plain_form::transpose16x16(static_cast<const uint16_t*>(tile), static_cast<uint16_t*>(out));
}

}  // namespace plain

}  // namespace nimort
