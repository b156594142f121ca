#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tarq/export.h"

namespace wesk::cpu {

// The decimal entries of `v` with `separator` between them.
BRELAN_EXPORT std::string vec_to_string(const std::vector<int>& v, const std::string& separator);

// Convolution geometry: the kernel extent as given, its dilation and the dilated extent
// dilation * (raw - 1) + 1 per axis.
struct Kernel_t {
  std::int32_t raw_h = 1;
  std::int32_t raw_w = 1;
  std::int32_t raw_d = 1;
  std::int32_t dilation_h = 1;
  std::int32_t dilation_w = 1;
  std::int32_t dilation_d = 1;
  std::int32_t h = 1;
  std::int32_t w = 1;
  std::int32_t d = 1;
};

// A step per axis: convolution strides, or the zero-insertion factors of an input.
struct Stride_t {
  std::int32_t h = 1;
  std::int32_t w = 1;
  std::int32_t d = 1;
};

// A channel-last feature map shape. Element (n, h, w, d, c) lies at
// (((n * H + h) * W + w) * D + d) * C + c.
struct BRELAN_EXPORT FMap_t {
  FMap_t() = default;
  FMap_t(std::int64_t n, std::int64_t h, std::int64_t w, std::int64_t d, std::int64_t c)
      : n(n), h(h), w(w), d(d), c(c) {}
  // Rank 1 to 5: fewer than four dims get leading 1s; four are n, h, w, c; five are
  // n, d, h, w, c. Another rank logs "Not support dim: ..." and aborts.
  explicit FMap_t(const std::vector<int>& dims);

  std::int64_t num() const { return n * h * w * d * c; }

  std::int64_t n = 0;
  std::int64_t h = 0;
  std::int64_t w = 0;
  std::int64_t d = 1;
  std::int64_t c = 0;
};

inline bool operator==(const FMap_t& a, const FMap_t& b) {
  return a.n == b.n && a.h == b.h && a.w == b.w && a.d == b.d && a.c == b.c;
}

// Padding amounts of a window op with its pad mode.
struct BRELAN_EXPORT Pad_t {
  enum Mode : std::int32_t {
    PAD_MODE_FLOOR = 0,
    PAD_MODE_CEIL = 1,
    PAD_MODE_SAME = 2,
    PAD_MODE_VALID = 3,
    PAD_MODE_CONSTANT = 4,
    PAD_MODE_REFLECT = 5,
    PAD_MODE_SYMMETRIC = 6,
  };

  Pad_t() = default;
  // The mode by its "pad_mode" text (exact, case-sensitive); another text is fatal.
  Pad_t(std::string pad_mode, std::int32_t l, std::int32_t t, std::int32_t r, std::int32_t b);
  Pad_t(std::int32_t mode, std::int32_t l, std::int32_t t, std::int32_t r, std::int32_t b)
      : mode(mode), l(l), t(t), r(r), b(b) {}

  std::int32_t mode = PAD_MODE_FLOOR;
  std::int32_t l = 0;
  std::int32_t t = 0;
  std::int32_t front = 0;
  std::int32_t r = 0;
  std::int32_t b = 0;
  std::int32_t back = 0;
};

inline bool operator==(const Pad_t& a, const Pad_t& b) {
  return a.mode == b.mode && a.l == b.l && a.t == b.t && a.front == b.front && a.r == b.r && a.b == b.b &&
         a.back == b.back;
}

}  // namespace wesk::cpu
