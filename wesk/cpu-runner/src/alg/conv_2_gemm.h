#pragma once

// Convolution as GEMM: pad the input (inserting the gaps of transposed convolutions),
// lay every kernel window out as one row of a column matrix, multiply by the weights.
// Scratch memory comes from the page-aligned AlignedBufferPool.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "alg/aligned_buffer_pool.h"
#include "cpu_types.h"
#include "cpu_util.h"
#include "tarq/export.h"

namespace wesk::cpu {

// Copies a feature map into a larger (or, with negative pads, cropped) one: every
// destination element starts as the pad value, source pixel (h, w, d) goes to
// (h * stride.h + t, w * stride.w + l, d * stride.d + front) of the same batch item, and
// pixels outside the destination are dropped. run() walks the maps as laid out here (n, h,
// w, d, c); run_ndhwc() walks maps laid out n, d, h, w, c.
class BRELAN_EXPORT FMapPadder {
 public:
  // Aborts unless the destination has the source's n and c and, per axis,
  // stride * src + pad before + pad after - (stride - 1) (never below 0), with strides >= 1.
  FMapPadder(const FMap_t& fmap_src, const FMap_t& fmap_dst, const Pad_t& pad, const Stride_t& stride);
  // Whether the constructor accepts these shapes, for callers that refuse such a map with
  // a message of their own instead.
  static bool fits(const FMap_t& fmap_src, const FMap_t& fmap_dst, const Pad_t& pad, const Stride_t& stride);

  template <typename T>
  void run(const T* src, T* dst, T pad_value) const {
    run_items(src, dst, pad_value, [this](const T* from, T* to) { scatter(from, to); });
  }

  // The same copy for maps laid out n, d, h, w, c (depth outermost, as the 3-D
  // convolutions hold them): source pixel (d, h, w) goes to (d * stride.d + front,
  // h * stride.h + t, w * stride.w + l) of the same batch item.
  template <typename T>
  void run_ndhwc(const T* src, T* dst, T pad_value) const {
    run_items(src, dst, pad_value, [this](const T* from, T* to) { scatter_ndhwc(from, to); });
  }

  // Sets the border regions of one destination item to the pad value (pads of 0 or
  // less have no region).
  template <typename T>
  void fill_border(const T* /*src*/, T* dst, T pad_value) const {
    const std::int64_t H = fmap_dst_.h, W = fmap_dst_.w, D = fmap_dst_.d, C = fmap_dst_.c;
    const std::int64_t t = std::clamp<std::int64_t>(pad_.t, 0, H), b = std::clamp<std::int64_t>(pad_.b, 0, H - t);
    const std::int64_t l = std::clamp<std::int64_t>(pad_.l, 0, W), r = std::clamp<std::int64_t>(pad_.r, 0, W - l);
    const std::int64_t f = std::clamp<std::int64_t>(pad_.front, 0, D),
                       k = std::clamp<std::int64_t>(pad_.back, 0, D - f);
    const std::int64_t row = W * D * C, column = D * C;
    fill(dst, t * row, pad_value);
    fill(dst + (H - b) * row, b * row, pad_value);
    for (std::int64_t h = t; h < H - b; ++h) {
      fill(dst + h * row, l * column, pad_value);
      fill(dst + h * row + (W - r) * column, r * column, pad_value);
      for (std::int64_t w = l; w < W - r; ++w) {
        fill(dst + h * row + w * column, f * C, pad_value);
        fill(dst + h * row + w * column + (D - k) * C, k * C, pad_value);
      }
    }
  }

  // Places the pixels of one source item into one destination item.
  template <typename T>
  void scatter(const T* src, T* dst) const {
    scatter_axes<T, false>(src, dst);
  }
  // The same for items laid out d, h, w, c.
  template <typename T>
  void scatter_ndhwc(const T* src, T* dst) const {
    scatter_axes<T, true>(src, dst);
  }

 private:
  // Fills the destination with the pad value, then each batch item: copied whole when
  // nothing moves, else placed pixel by pixel by `place`.
  template <typename T, typename Place>
  void run_items(const T* src, T* dst, T pad_value, const Place& place) const {
    fill(dst, fmap_dst_.num(), pad_value);
    const std::int64_t src_item = fmap_src_.h * fmap_src_.w * fmap_src_.d * fmap_src_.c;
    const std::int64_t dst_item = fmap_dst_.h * fmap_dst_.w * fmap_dst_.d * fmap_dst_.c;
    const bool plain = pad_.l == 0 && pad_.t == 0 && pad_.front == 0 && pad_.r == 0 && pad_.b == 0 &&
                       pad_.back == 0 && stride_.h == 1 && stride_.w == 1 && stride_.d == 1;
    for (std::int64_t i = 0; i < fmap_src_.n; ++i) {
      if (plain)
        std::copy(src + i * src_item, src + (i + 1) * src_item, dst + i * dst_item);
      else
        place(src + i * src_item, dst + i * dst_item);
    }
  }

  // The pixel walk of both layouts: the three axes outermost first (h, w, d, or d, h, w
  // when kDepthMajor), each pixel moved by its axis' stride and leading pad, pixels
  // outside the destination dropped.
  template <typename T, bool kDepthMajor>
  void scatter_axes(const T* src, T* dst) const {
    struct Axis {
      std::int64_t src, dst, step, before;
    };
    const Axis h{fmap_src_.h, fmap_dst_.h, stride_.h, pad_.t}, w{fmap_src_.w, fmap_dst_.w, stride_.w, pad_.l},
        d{fmap_src_.d, fmap_dst_.d, stride_.d, pad_.front};
    const Axis a = kDepthMajor ? d : h, b = kDepthMajor ? h : w, c = kDepthMajor ? w : d;
    const std::int64_t C = fmap_src_.c;
    for (std::int64_t i = 0; i < a.src; ++i) {
      const std::int64_t oi = i * a.step + a.before;
      if (oi < 0 || oi >= a.dst) continue;
      for (std::int64_t j = 0; j < b.src; ++j) {
        const std::int64_t oj = j * b.step + b.before;
        if (oj < 0 || oj >= b.dst) continue;
        for (std::int64_t k = 0; k < c.src; ++k) {
          const std::int64_t ok = k * c.step + c.before;
          if (ok < 0 || ok >= c.dst) continue;
          const T* from = src + ((i * b.src + j) * c.src + k) * C;
          std::copy(from, from + C, dst + ((oi * b.dst + oj) * c.dst + ok) * C);
        }
      }
    }
  }

  template <typename T>
  static void fill(T* dst, std::int64_t count, T value) {
    if (count <= 0) return;
    T zero{};
    if (std::memcmp(&value, &zero, sizeof(T)) == 0)
      std::memset(dst, 0, static_cast<size_t>(count) * sizeof(T));
    else
      std::fill(dst, dst + count, value);
  }

  FMap_t fmap_src_;
  FMap_t fmap_dst_;
  Pad_t pad_;
  Stride_t stride_;
};

// Builds the column matrix of a padded input: one row per output position, holding the
// window in the order kh, kw, kd, channel (the order of one output channel's weights).
// Rows of group g take channels g * fmap_w.c ... (g + 1) * fmap_w.c - 1; the blocks lie
// group-major, then batch item.
class BRELAN_EXPORT Im2Col {
 public:
  // fmap_dst: n = groups * batch, h, w, d = output extents, c = row length. Fatal when
  // the shapes disagree.
  Im2Col(const FMap_t& fmap_src, const FMap_t& fmap_dst, const FMap_t& fmap_w, const Kernel_t& kernel,
         const Stride_t& stride);

  template <typename T>
  void run(const T* src, T* dst) const {
    static_assert(sizeof(T) == 4 || sizeof(T) == 8, "Im2Col moves 4- or 8-byte elements");
    const std::int64_t positions = fmap_dst_.h * fmap_dst_.w * fmap_dst_.d;
    const std::int64_t item_block = positions * fmap_dst_.c;
    const std::int64_t group_block = fmap_dst_.n * item_block / group_;
    const std::int64_t C = fmap_w_.c;
    for (std::int64_t g = 0; g < group_; ++g) {
      for (std::int64_t j = 0; j < fmap_src_.n; ++j) {
        const T* item = src + j * fmap_src_.h * fmap_src_.w * fmap_src_.d * fmap_src_.c;
        T* block = dst + g * group_block + j * item_block;
        for (std::int64_t oh = 0; oh < fmap_dst_.h; ++oh)
          for (std::int64_t ow = 0; ow < fmap_dst_.w; ++ow)
            for (std::int64_t od = 0; od < fmap_dst_.d; ++od) {
              T* row = block + ((oh * fmap_dst_.w + ow) * fmap_dst_.d + od) * fmap_dst_.c;
              for (std::int64_t kh = 0; kh < kernel_.h; ++kh)
                for (std::int64_t kw = 0; kw < kernel_.w; ++kw)
                  for (std::int64_t kd = 0; kd < kernel_.d; ++kd) {
                    const std::int64_t ih = oh * stride_.h + kh, iw = ow * stride_.w + kw,
                                       id = od * stride_.d + kd;
                    const T* from = item + ((ih * fmap_src_.w + iw) * fmap_src_.d + id) * fmap_src_.c + g * C;
                    std::copy(from, from + C, row + ((kh * fmap_w_.w + kw) * fmap_w_.d + kd) * C);
                  }
            }
      }
    }
  }

  std::int32_t group() const { return group_; }
  std::int64_t thread_workload() const { return thread_workload_; }

 private:
  FMap_t fmap_src_;
  FMap_t fmap_dst_;
  FMap_t fmap_w_;
  Kernel_t kernel_;
  Stride_t stride_;
  std::int32_t group_ = 1;
  std::int32_t thread_num_ = 4;
  std::int64_t thread_workload_ = 0;
};

namespace detail {

// One multiply-add step of the reference GEMM: the product and the sum in the wider of
// the two types, the sum converted back to T_in (int32 toward zero; int32 * int32 wraps).
template <typename T_in, typename T_w>
inline T_in mac_step(T_in sum, T_in a, T_w w) {
  if constexpr (std::is_integral_v<T_in> && std::is_integral_v<T_w>) {
    return static_cast<T_in>(static_cast<std::uint32_t>(sum) +
                             static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(w));
  } else {
    using Wide = std::conditional_t<std::is_same_v<T_in, double> || std::is_same_v<T_w, double>, double, float>;
    const Wide total = static_cast<Wide>(sum) + static_cast<Wide>(a) * static_cast<Wide>(w);
    if constexpr (std::is_integral_v<T_in>)
      return trunc_to_int32(total);
    else
      return static_cast<T_in>(total);
  }
}

}  // namespace detail

// out[i * N + j] = sum over k of a[i * K + k] * w[j * K + k] (w given transposed), summed
// in increasing k with the running sum kept in T_in after every step.
template <typename T_in, typename T_w>
void gemm(const T_in* a, const T_w* w, T_in* out, std::int64_t M, std::int64_t N, std::int64_t K) {
  for (std::int64_t i = 0; i < M; ++i) {
    const T_in* row = a + i * K;
    for (std::int64_t j = 0; j < N; ++j) {
      const T_w* column = w + j * K;
      T_in sum = 0;
      for (std::int64_t k = 0; k < K; ++k) sum = detail::mac_step<T_in, T_w>(sum, row[k], column[k]);
      out[i * N + j] = sum;
    }
  }
}

// Block floating-point multiply-accumulate of one kernel window: the channels go in
// blocks of 8 (the last block holds the remainder), and before each addition the operand
// with the smaller exponent is rounded (ties to even) to the 24-bit precision of the
// larger one.
BRELAN_EXPORT void bfp_mac(const float* a, const float* w, float* out, const FMap_t& fmap_a, const FMap_t& fmap_w,
                           const Kernel_t& kernel);

// The largest biased exponent field among n floats (0 for n <= 0).
BRELAN_EXPORT std::uint32_t max_exponent(const float* values, std::int32_t n);

}  // namespace wesk::cpu
