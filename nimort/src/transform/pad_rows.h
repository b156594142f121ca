#pragma once

#include <cstdint>
#include <cstring>

// Row moves of the portable pad copies.
namespace nimort::pad_rows {

// Moves of short rows: sizes of 1, 2, 4, 8 and 16 bytes as one unit, 3 as two
// overlapping 2-byte moves, 5 to 7 as two overlapping 4-byte moves, 9 to 64 as 8-byte
// moves and one that ends at the last byte; longer rows by the library.
template <size_t N>
inline void move_unit(uint8_t* dst, const uint8_t* src) {
  std::memcpy(dst, src, N);
}

inline void move_bytes(uint8_t* dst, const uint8_t* src, uint64_t n) {
  switch (n) {
    case 0:
      return;
    case 1:
      *dst = *src;
      return;
    case 2:
      return move_unit<2>(dst, src);
    case 4:
      return move_unit<4>(dst, src);
    case 8:
      return move_unit<8>(dst, src);
    case 16:
      return move_unit<16>(dst, src);
    default:
      break;
  }
  if (n < 4) {
    move_unit<2>(dst, src);
    move_unit<2>(dst + n - 2, src + n - 2);
  } else if (n < 8) {
    move_unit<4>(dst, src);
    move_unit<4>(dst + n - 4, src + n - 4);
  } else if (n <= 64) {
    for (uint64_t i = 0; i + 8 <= n; i += 8) move_unit<8>(dst + i, src + i);
    move_unit<8>(dst + n - 8, src + n - 8);
  } else {
    std::memcpy(dst, src, n);
  }
}

inline constexpr uint8_t kZeros[64] = {};

inline void zero_bytes(uint8_t* dst, uint64_t n) {
  if (n <= 64) {
    move_bytes(dst, kZeros, n);
  } else {
    std::memset(dst, 0, n);
  }
}

// One padded row: `left` zero bytes, the n data bytes, `right` zero bytes.
inline void pad_row(uint8_t* dst, const uint8_t* src, uint64_t left, uint64_t n, uint64_t right) {
  zero_bytes(dst, left);
  move_bytes(dst + left, src, n);
  zero_bytes(dst + left + n, right);
}

// `rows` rows of n bytes back to back at src into rows of P = left + n + right bytes back
// to back at dst, each the padded row of pad_row. The vectorized geometries use the
// vector extensions the processor runs (platform/os cap included): AVX byte shuffles that
// build aligned 16-byte vectors of the padded rows, written past the caches (non-temporal)
// when the output is larger than they would keep; without AVX, one masked 16-byte move
// per row. Every other geometry moves row by row. No byte outside the rows is touched.
void pad_dense_rows(uint8_t* dst, const uint8_t* src, uint64_t rows, uint64_t left, uint64_t n, uint64_t right);

// The forms of pad_dense_rows, callable alone so that tests can run each on any row count
// of the geometries it vectorizes (rows of at most 16 bytes, 0 < n < P): the caller
// checks that the processor runs the AVX form.
void pad_dense_rows_scalar(uint8_t* dst, const uint8_t* src, uint64_t rows, uint64_t left, uint64_t n,
                           uint64_t right);
void pad_dense_rows_sse2(uint8_t* dst, const uint8_t* src, uint64_t rows, uint64_t left, uint64_t n, uint64_t right);
void pad_dense_rows_avx(uint8_t* dst, const uint8_t* src, uint64_t rows, uint64_t left, uint64_t n, uint64_t right,
                        bool stream);

}  // namespace nimort::pad_rows
