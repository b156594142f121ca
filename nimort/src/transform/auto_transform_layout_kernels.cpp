// The layout kernels of AutoTransform: NCHW <-> NHWC transposes and HCWNC de-blocking.

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>

#include "transform/auto_transform_kernels.h"
#include "transform/tile_ops.h"
#include "utils/cpu_features.h"

namespace nimort {

namespace {

// The fixed-size memcpy moves one 4-byte element at any alignment, without reading the bytes
// through a uint32_t pointer, which strict aliasing would forbid.
inline void copy_u32(uint8_t* d, const uint8_t* s) { std::memcpy(d, s, 4); }

// Byte i x 8 + j of an 8 x 8 byte matrix goes to position j x 8 + i.
constexpr std::array<uint8_t, 64> make_byte_transpose() {
  std::array<uint8_t, 64> index{};
  // p is the output position, so the entry names the input byte to fetch. Position 10 (row 1,
  // column 2) holds 2 x 8 + 1 = 17, the byte at row 2, column 1.
  for (uint32_t p = 0; p < 64; ++p) index[p] = static_cast<uint8_t>((p % 8) * 8 + p / 8);
  return index;
}

// The 16-bit 8 x 8 transpose over two vectors of four rows each: output half h, lane l is
// row 4 h + l / 8, column k = l mod 8 of the result, taken from input row k (vector k / 4,
// lane (k mod 4) x 8 + row).
constexpr std::array<std::array<uint16_t, 32>, 2> make_u16_transpose() {
  std::array<std::array<uint16_t, 32>, 2> index{};
  for (uint32_t half = 0; half < 2; ++half) {
    for (uint32_t lane = 0; lane < 32; ++lane) {
      const uint32_t row = 4 * half + lane / 8;
      const uint32_t k = lane % 8;
      // Bit 5 picks the second input vector and the low five bits the lane within it. Half 1, lane
      // 13 gives row 5 and k 5, so the entry is 32 + (1 x 8 + 5) = 45: vector 1, lane 13.
      index[half][lane] = static_cast<uint16_t>(((k / 4) << 5) | ((k % 4) * 8 + row));
    }
  }
  return index;
}

constexpr std::array<uint8_t, 64> kByteTranspose = make_byte_transpose();
constexpr std::array<std::array<uint16_t, 32>, 2> kU16Transpose = make_u16_transpose();

namespace plain_form {
using Ops = tile_ops::PortableTileOps;
#include "transform/layout_kernels.inc"
}  // namespace plain_form

namespace gather_form {
// The same kernel source is included once per namespace, so its equal names stay distinct while
// Ops and the enabled instructions differ. This copy serves the 4-byte transposes and is entered
// only after native_gather() holds.
BRELAN_TARGET_BEGIN("avx512f")
using Ops = tile_ops::Avx512TileOps;
#include "transform/layout_kernels.inc"
BRELAN_TARGET_END
}  // namespace gather_form

namespace bw_form {
// Entered only by the 2-byte de-blocking, once native_bw() has found both extensions. An extension
// added to this list has to be added to that check too, or the kernel could run an instruction the
// processor lacks.
BRELAN_TARGET_BEGIN("avx512f,avx512bw")
using Ops = tile_ops::Avx512TileOps;
#include "transform/layout_kernels.inc"
BRELAN_TARGET_END
}  // namespace bw_form

namespace vbmi_form {
// Entered only by the 1-byte de-blocking, under native_vbmi(), which tests the same three
// extensions.
BRELAN_TARGET_BEGIN("avx512f,avx512bw,avx512vbmi")
using Ops = tile_ops::Avx512TileOps;
#include "transform/layout_kernels.inc"
BRELAN_TARGET_END
}  // namespace vbmi_form

// The largest gather stride S whose 15 S fits in 31 bits.
constexpr uint64_t kMaxGatherStride = static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) / 15;

void copy_element(uint8_t* d, const uint8_t* s, uint64_t e) {
  const auto da = reinterpret_cast<uintptr_t>(d);
  const auto sa = reinterpret_cast<uintptr_t>(s);
  // memcpy is undefined on overlapping ranges, so it runs only when one range ends at or before
  // the start of the other. Ranges that just touch count as separate. The addresses are compared
  // as integers because the order of pointers into unrelated buffers is unspecified.
  if (e >= 64 && (da + e <= sa || sa + e <= da)) {
    std::memcpy(d, s, e);
    return;
  }
  // Bytes go front to back, which fixes the result for overlapping ranges but is not memmove: with
  // d one byte past s, the first byte spreads through the whole element.
  for (uint64_t k = 0; k < e; ++k) d[k] = s[k];
}

// Walks in source order, so reads run forward while neighbouring writes land c elements apart.
// With n 1, c 3, h 2, w 2, the element at channel 1, row 1, column 0 is read from index (1 x 2 +
// 1) x 2 + 0 = 6 and written to (1 x 2 + 0) x 3 + 1 = 7.
void nchw_to_nhwc_elements(const uint8_t* src, uint8_t* dst, uint64_t n, uint64_t c, uint64_t h, uint64_t w,
                           uint64_t e) {
  for (uint64_t ni = 0; ni < n; ++ni) {
    for (uint64_t ci = 0; ci < c; ++ci) {
      for (uint64_t hi = 0; hi < h; ++hi) {
        for (uint64_t wi = 0; wi < w; ++wi) {
          copy_element(dst + e * (((ni * h + hi) * w + wi) * c + ci), src + e * (((ni * c + ci) * h + hi) * w + wi), e);
        }
      }
    }
  }
}

// The inverse mapping, walked in destination order: here the writes run forward and the reads step
// by c elements.
void nhwc_to_nchw_elements(const uint8_t* src, uint8_t* dst, uint64_t n, uint64_t h, uint64_t w, uint64_t c,
                           uint64_t e) {
  for (uint64_t ni = 0; ni < n; ++ni) {
    for (uint64_t ci = 0; ci < c; ++ci) {
      for (uint64_t hi = 0; hi < h; ++hi) {
        for (uint64_t wi = 0; wi < w; ++wi) {
          copy_element(dst + e * (((ni * c + ci) * h + hi) * w + wi), src + e * (((ni * h + hi) * w + wi) * c + ci), e);
        }
      }
    }
  }
}

bool native_gather() { return runnable_cpu_features().avx512f; }
bool native_bw() {
  // The extensions are tested together because a target region lets the compiler use any of them
  // anywhere in the kernel.
  const CpuFeatures f = runnable_cpu_features();
  return f.avx512f && f.avx512bw;
}
bool native_vbmi() {
  const CpuFeatures f = runnable_cpu_features();
  return f.avx512f && f.avx512bw && f.avx512vbmi;
}

// kPlain pins the portable kernels; kProcessor lets the processor flags decide at run time.
enum class Form { kPlain, kProcessor };

template <Form kForm>
void nchw_to_nhwc(const void* src, void* dst, uint64_t n, uint64_t c, uint64_t h, uint64_t w, uint64_t e) {
  const auto* s = static_cast<const uint8_t*>(src);
  auto* d = static_cast<uint8_t*>(dst);
  // Adjacent channels of one pixel lie h x w elements apart in NCHW, so that product is the gather
  // stride. The limit is 143165576: 15 times it is 2147483640 and still fits in int32_t, while one
  // more gives 2147483655. The product cannot wrap, as both factors come from 32-bit extents. The
  // plain form obeys the same limit, so both forms take the same route.
  if (e != 4 || h * w > kMaxGatherStride) return nchw_to_nhwc_elements(s, d, n, c, h, w, e);
  if (kForm == Form::kProcessor && native_gather()) return gather_form::nchw_to_nhwc_u32(s, d, n, c, h, w);
  plain_form::nchw_to_nhwc_u32(s, d, n, c, h, w);
}

template <Form kForm>
void nhwc_to_nchw(const void* src, void* dst, uint64_t n, uint64_t h, uint64_t w, uint64_t c, uint64_t e) {
  const auto* s = static_cast<const uint8_t*>(src);
  auto* d = static_cast<uint8_t*>(dst);
  // In NHWC, adjacent pixels of one channel lie c elements apart, so only c is limited here and h
  // x w may be larger.
  if (e != 4 || c > kMaxGatherStride) return nhwc_to_nchw_elements(s, d, n, h, w, c, e);
  if (kForm == Form::kProcessor && native_gather()) return gather_form::nhwc_to_nchw_u32(s, d, n, h, w, c);
  plain_form::nhwc_to_nchw_u32(s, d, n, h, w, c);
}

}  // namespace

void transpose_nchw_to_nhwc(const void* src, void* dst, uint32_t n, uint32_t c, uint32_t h, uint32_t w, uint64_t e) {
  nchw_to_nhwc<Form::kProcessor>(src, dst, n, c, h, w, e);
}

void transpose_nhwc_to_nchw(const void* src, void* dst, uint32_t n, uint32_t h, uint32_t w, uint32_t c, uint64_t e) {
  nhwc_to_nchw<Form::kProcessor>(src, dst, n, h, w, c, e);
}

void hcwnc_to_nchw_u8(const void* src, void* dst, uint32_t n_hw, uint32_t c_hw, uint32_t w_hw, uint32_t l, uint32_t n,
                      uint32_t c, uint32_t h, uint32_t w) {
  const auto* s = static_cast<const uint8_t*>(src);
  auto* d = static_cast<uint8_t*>(dst);
  // All three extensions are required; a processor with only some of them runs the portable form,
  // which writes the same bytes.
  if (!native_vbmi()) return plain::hcwnc_to_nchw_u8(src, dst, n_hw, c_hw, w_hw, l, n, c, h, w);
  vbmi_form::hcwnc_unpack<uint8_t, true>(s, d, n_hw, c_hw, w_hw, l, n, c, h, w);
}

void hcwnc_to_nchw_u16(const void* src, void* dst, uint32_t n_hw, uint32_t c_hw, uint32_t w_hw, uint32_t l,
                       uint32_t n, uint32_t c, uint32_t h, uint32_t w) {
  const auto* s = static_cast<const uint16_t*>(src);
  auto* d = static_cast<uint16_t*>(dst);
  if (!native_bw()) return plain::hcwnc_to_nchw_u16(src, dst, n_hw, c_hw, w_hw, l, n, c, h, w);
  bw_form::hcwnc_unpack<uint16_t, true>(s, d, n_hw, c_hw, w_hw, l, n, c, h, w);
}

void hcwnc_to_nchw_u32(const void* src, void* dst, uint32_t n_hw, uint32_t c_hw, uint32_t w_hw, uint32_t l,
                       uint32_t n, uint32_t c, uint32_t h, uint32_t w) {
  // The 4- and 8-byte members have one portable form, so they need no processor check and have no
  // twin in nimort::plain.
  plain_form::hcwnc_unpack<uint32_t, false>(static_cast<const uint32_t*>(src), static_cast<uint32_t*>(dst), n_hw, c_hw,
                                            w_hw, l, n, c, h, w);
}

void hcwnc_to_nchw_u64(const void* src, void* dst, uint32_t n_hw, uint32_t c_hw, uint32_t w_hw, uint32_t l,
                       uint32_t n, uint32_t c, uint32_t h, uint32_t w) {
  plain_form::hcwnc_unpack<uint64_t, false>(static_cast<const uint64_t*>(src), static_cast<uint64_t*>(dst), n_hw, c_hw,
                                            w_hw, l, n, c, h, w);
}

namespace plain {

void transpose_nchw_to_nhwc(const void* src, void* dst, uint32_t n, uint32_t c, uint32_t h, uint32_t w, uint64_t e) {
  nchw_to_nhwc<Form::kPlain>(src, dst, n, c, h, w, e);
}

void transpose_nhwc_to_nchw(const void* src, void* dst, uint32_t n, uint32_t h, uint32_t w, uint32_t c, uint64_t e) {
  nhwc_to_nchw<Form::kPlain>(src, dst, n, h, w, c, e);
}

void hcwnc_to_nchw_u8(const void* src, void* dst, uint32_t n_hw, uint32_t c_hw, uint32_t w_hw, uint32_t l, uint32_t n,
                      uint32_t c, uint32_t h, uint32_t w) {
  // The template arguments match those of the VBMI call, so both run the same kernel source and
  // differ only in Ops and the compile target.
  plain_form::hcwnc_unpack<uint8_t, true>(static_cast<const uint8_t*>(src), static_cast<uint8_t*>(dst), n_hw, c_hw,
                                          w_hw, l, n, c, h, w);
}

void hcwnc_to_nchw_u16(const void* src, void* dst, uint32_t n_hw, uint32_t c_hw, uint32_t w_hw, uint32_t l,
                       uint32_t n, uint32_t c, uint32_t h, uint32_t w) {
  plain_form::hcwnc_unpack<uint16_t, true>(static_cast<const uint16_t*>(src), static_cast<uint16_t*>(dst), n_hw, c_hw,
                                           w_hw, l, n, c, h, w);
}

}  // namespace plain

}  // namespace nimort
