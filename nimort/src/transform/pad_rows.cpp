#include "transform/pad_rows.h"

#include <immintrin.h>

#include <algorithm>
#include <numeric>

#include "transform/stream_stores.h"
#include "utils/cpu_features.h"

namespace nimort::pad_rows {

namespace {

constexpr uint64_t kVector = 16;
// Below this many output bytes the tables cost more than the rows.
constexpr uint64_t kMinVectorBytes = 1024;

// The source byte of output byte o (rows of P bytes, data at [left, left + n)), or -1
// for a padding byte.
int64_t source_of(uint64_t o, uint64_t left, uint64_t n, uint64_t p) {
  const uint64_t k = o % p;
  if (k < left || k >= left + n) return -1;
  return static_cast<int64_t>((o / p) * n + k - left);
}

// The first source byte that the 16 output bytes from offset a take. A window of 16
// bytes holds a whole row, so there is one; and as the rows are back to back on both
// sides, the data bytes of the window come from at most 16 consecutive source bytes.
uint64_t window_of(uint64_t a, uint64_t left, uint64_t n, uint64_t p) {
  for (uint64_t t = 0; t < kVector; ++t) {
    const int64_t s = source_of(a + t, left, n, p);
    if (s >= 0) return static_cast<uint64_t>(s);
  }
  return 0;  // not reached for P <= 16
}

// The 16-byte output vectors from offset o0 on repeat their pattern every L = lcm(P, 16)
// bytes, the source moving on by L / P rows. Vector q of a period loads 16 source bytes
// at its window and shuffles them into place (index 0x80 gives a zero byte).
struct ShuffleTables {
  uint64_t out_period = 0;
  uint64_t src_period = 0;
  uint64_t vectors = 0;
  uint64_t first_window = 0;  // of the vector at o0, in the whole source
  uint64_t reach = 0;         // source bytes a period's loads span from its first window
  uint64_t window[kVector] = {};
  alignas(16) uint8_t index[kVector][kVector] = {};
};

ShuffleTables make_tables(uint64_t o0, uint64_t left, uint64_t n, uint64_t p) {
  ShuffleTables t;
  t.out_period = p / std::gcd(p, kVector) * kVector;
  t.src_period = t.out_period / p * n;
  t.vectors = t.out_period / kVector;
  t.first_window = window_of(o0, left, n, p);
  for (uint64_t q = 0; q < t.vectors; ++q) {
    const uint64_t a = o0 + q * kVector;
    const uint64_t w = window_of(a, left, n, p);
    t.window[q] = w - t.first_window;
    t.reach = std::max(t.reach, t.window[q] + kVector);
    for (uint64_t i = 0; i < kVector; ++i) {
      const int64_t s = source_of(a + i, left, n, p);
      t.index[q][i] = s < 0 ? uint8_t{0x80} : static_cast<uint8_t>(static_cast<uint64_t>(s) - w);
    }
  }
  return t;
}

template <bool kStream>
__attribute__((target("avx"), always_inline)) inline void put(uint8_t* at, __m128i v) {
  if constexpr (kStream) {
    _mm_stream_si128(reinterpret_cast<__m128i*>(at), v);
  } else {
    _mm_store_si128(reinterpret_cast<__m128i*>(at), v);
  }
}

// `periods` periods of aligned 16-byte stores from dst on.
template <bool kStream>
__attribute__((target("avx"))) void run_shuffles(const uint8_t* src, uint8_t* dst, uint64_t periods,
                                                   const ShuffleTables& t) {
  if (t.vectors == 1) {  // rows of 1, 2, 4, 8 or 16 bytes
    const __m128i index = _mm_load_si128(reinterpret_cast<const __m128i*>(t.index[0]));
    for (uint64_t m = 0; m < periods; ++m, src += t.src_period, dst += kVector) {
      put<kStream>(dst, _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src)), index));
    }
  } else {
    for (uint64_t m = 0; m < periods; ++m, src += t.src_period, dst += t.out_period) {
      for (uint64_t q = 0; q < t.vectors; ++q) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + t.window[q]));
        put<kStream>(dst + q * kVector,
                     _mm_shuffle_epi8(v, _mm_load_si128(reinterpret_cast<const __m128i*>(t.index[q]))));
      }
    }
  }
  if constexpr (kStream) _mm_sfence();  // the streamed bytes before the rows written after them
}

void scalar_rows(uint8_t* dst, const uint8_t* src, uint64_t from, uint64_t to, uint64_t left, uint64_t n,
                 uint64_t right) {
  const uint64_t p = left + n + right;
  for (uint64_t j = from; j < to; ++j) pad_row(dst + j * p, src + j * n, left, n, right);
}

// Whether pad_dense_rows moves rows of this geometry with vector loads and stores: padded
// rows of at most 16 bytes with some padding, enough of them to pay for the tables.
bool dense_rows_vectorized(uint64_t rows, uint64_t left, uint64_t n, uint64_t right) {
  const uint64_t p = left + n + right;
  uint64_t out = 0;
  return n > 0 && p > n && p <= kVector && !__builtin_mul_overflow(rows, p, &out) && out >= kMinVectorBytes;
}

}  // namespace

void pad_dense_rows_scalar(uint8_t* dst, const uint8_t* src, uint64_t rows, uint64_t left, uint64_t n,
                           uint64_t right) {
  scalar_rows(dst, src, 0, rows, left, n, right);
}

void pad_dense_rows_avx(uint8_t* dst, const uint8_t* src, uint64_t rows, uint64_t left, uint64_t n, uint64_t right,
                        bool stream) {
  const uint64_t p = left + n + right;
  const uint64_t out_bytes = rows * p;
  const uint64_t src_bytes = rows * n;
  // The vectors start at the first 16-byte boundary of dst.
  const uint64_t o0 = (kVector - (reinterpret_cast<uintptr_t>(dst) & (kVector - 1))) & (kVector - 1);
  const ShuffleTables t = make_tables(o0, left, n, p);
  // Whole periods whose stores stay inside the rows and whose loads inside the source.
  uint64_t periods = 0;
  if (out_bytes >= o0 + t.out_period && src_bytes >= t.first_window + t.reach) {
    periods = std::min((out_bytes - o0) / t.out_period, (src_bytes - t.first_window - t.reach) / t.src_period + 1);
  }
  if (periods == 0) return scalar_rows(dst, src, 0, rows, left, n, right);
  if (stream) {
    run_shuffles<true>(src + t.first_window, dst + o0, periods, t);
  } else {
    run_shuffles<false>(src + t.first_window, dst + o0, periods, t);
  }
  // The rows before the first vector and from the one the last vector ends in: each is
  // written whole, bytes the vectors wrote again with the same values.
  scalar_rows(dst, src, 0, (o0 + p - 1) / p, left, n, right);
  scalar_rows(dst, src, (o0 + periods * t.out_period) / p, rows, left, n, right);
}

void pad_dense_rows_sse2(uint8_t* dst, const uint8_t* src, uint64_t rows, uint64_t left, uint64_t n, uint64_t right) {
  const uint64_t p = left + n + right;
  const uint64_t out_bytes = rows * p;
  const uint64_t src_bytes = rows * n;
  // Row j loads the 16 source bytes from j x n - left, keeps [left, left + n) and stores
  // 16 bytes at its own start: the zeros past its end land in the rows after it, which
  // are written later. Rows whose load would start before the source, or whose load or
  // store would pass the end, are moved alone.
  const uint64_t first = (left + n - 1) / n;
  uint64_t end = rows;
  end = std::min(end, src_bytes + left >= kVector ? (src_bytes + left - kVector) / n + 1 : 0);
  end = std::min(end, out_bytes >= kVector ? (out_bytes - kVector) / p + 1 : 0);
  if (end <= first) return scalar_rows(dst, src, 0, rows, left, n, right);
  alignas(16) uint8_t keep[kVector] = {};
  for (uint64_t i = left; i < left + n; ++i) keep[i] = 0xFF;
  const __m128i mask = _mm_load_si128(reinterpret_cast<const __m128i*>(keep));
  scalar_rows(dst, src, 0, first, left, n, right);
  const uint8_t* from = src + first * n - left;
  uint8_t* to = dst + first * p;
  const auto move = [&](uint64_t i) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i * n));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i * p), _mm_and_si128(v, mask));
  };
  uint64_t j = first;
  for (; j + 4 <= end; j += 4, from += 4 * n, to += 4 * p) {
    move(0);
    move(1);
    move(2);
    move(3);
  }
  for (; j < end; ++j, from += n, to += p) move(0);
  scalar_rows(dst, src, end, rows, left, n, right);
}

void pad_dense_rows(uint8_t* dst, const uint8_t* src, uint64_t rows, uint64_t left, uint64_t n, uint64_t right) {
  if (!dense_rows_vectorized(rows, left, n, right)) return scalar_rows(dst, src, 0, rows, left, n, right);
  if (runnable_cpu_features().avx) {
    return pad_dense_rows_avx(dst, src, rows, left, n, right, rows * (left + n + right) >= kStreamStoreBytes);
  }
  pad_dense_rows_sse2(dst, src, rows, left, n, right);
}

}  // namespace nimort::pad_rows
