#include "graph-engine/buffer_conversion.hpp"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "graph-engine/settings.hpp"
#include "platform/os/cpu_features.h"

// Every path runs the same element rule below, in steps of 16 elements that the compiler
// turns into vector instructions: 512-bit (AVX-512) or 256-bit (AVX2) ones in functions
// compiled for those extensions, the baseline's 128-bit ones on the element path, which
// needs no extension. The last n mod 16 elements go one by one. The rule is written
// without branches so that it vectorizes, and without fused multiply-adds, so every path
// gives the same bits.

namespace GraphEngine {

namespace internal {
namespace {

#define GE_ALWAYS_INLINE [[gnu::always_inline]] inline

constexpr float kInt32Min = -2147483648.0f;        // -2^31
constexpr float kInt32MaxFloat = 2147483520.0f;    // the largest float below 2^31
constexpr float kTwoPow31 = 2147483648.0f;         // 2^31

// The operand order makes these single vector min / max instructions.
GE_ALWAYS_INLINE float max_of(float a, float b) { return a < b ? b : a; }
GE_ALWAYS_INLINE float min_of(float a, float b) { return b < a ? b : a; }

// Rounds to the nearest integer, ties to even, whatever the processor's rounding mode;
// NaN gives 0; values beyond the 32-bit integer range saturate to its ends. Values are
// clamped in float before the conversion: a plain conversion turns large positives into
// INT32_MIN.
GE_ALWAYS_INLINE std::int32_t round_to_int32(float v) {
  float c = min_of(max_of(v, kInt32Min), kInt32MaxFloat);
  // NaN (the only value unequal to itself) becomes 0 by masking its bits away.
  c = std::bit_cast<float>(std::bit_cast<std::uint32_t>(c) & (0u - static_cast<std::uint32_t>(v == v)));
  const std::int32_t t = static_cast<std::int32_t>(c);  // toward zero
  const float fraction = c - static_cast<float>(t);     // exact: same sign, |t| <= |c|
  const float distance = std::fabs(fraction);
  const std::int32_t above_half = distance > 0.5f;
  const std::int32_t tie = distance == 0.5f;
  const std::int32_t up = (above_half | (tie & t)) & 1;  // ties go to the even neighbour
  const std::int32_t r = t + (fraction < 0.0f ? -up : up);
  return v >= kTwoPow31 ? std::numeric_limits<std::int32_t>::max() : r;
}

// float to Out: R(x * factor) or R(x / factor), plus the zero point, saturated to Out.
// The sum saturates through the bounds: R is clamped to [low, high] with low + zero and
// high + zero the ends of Out, which keeps the sum exact in 32 bits.
template <typename Out, bool Divide>
struct Quantize {
  using Mid = std::int32_t;
  float factor;
  std::int32_t low;
  std::int32_t high;
  std::int32_t zero;

  static Quantize make(float factor, std::int32_t zero) {
    const std::int64_t out_min = std::numeric_limits<Out>::min();
    const std::int64_t out_max = std::numeric_limits<Out>::max();
    const std::int64_t int_min = std::numeric_limits<std::int32_t>::min();
    const std::int64_t int_max = std::numeric_limits<std::int32_t>::max();
    return Quantize{factor, static_cast<std::int32_t>(std::max(out_min - zero, int_min)),
                    static_cast<std::int32_t>(std::min(out_max - zero, int_max)), zero};
  }

  GE_ALWAYS_INLINE std::int32_t first(float x) const {
    const std::int32_t r = round_to_int32(Divide ? x / factor : x * factor);
    const std::int32_t at_least_low = r < low ? low : r;
    const std::int32_t clamped = at_least_low > high ? high : at_least_low;
    return clamped + zero;
  }
  GE_ALWAYS_INLINE Out second(std::int32_t v) const { return static_cast<Out>(v); }
};

// In to float: float(v - zero) * scale, the difference exact in Diff. Diff is int32 for
// zero points within kZeroPointSpan of the int32 ends (every realistic one); the element
// path takes int64 for the others.
template <typename In, typename Diff>
struct Dequantize {
  using Mid = Diff;
  float scale;
  Diff zero;

  GE_ALWAYS_INLINE Diff first(In v) const { return v; }
  GE_ALWAYS_INLINE float second(Diff v) const { return static_cast<float>(v - zero) * scale; }
};

constexpr std::int64_t kZeroPointSpan = 1 << 16;

bool difference_fits_int32(std::int32_t zero) {
  return zero > std::numeric_limits<std::int32_t>::min() + kZeroPointSpan &&
         zero < std::numeric_limits<std::int32_t>::max() - kZeroPointSpan;
}

// Elements are read and written through memcpy: buffers from outside need not be aligned
// to their element size.
template <typename T>
GE_ALWAYS_INLINE T load(const unsigned char* p) {
  T value;
  std::memcpy(&value, p, sizeof(T));
  return value;
}

template <typename T>
GE_ALWAYS_INLINE void store(unsigned char* p, T value) {
  std::memcpy(p, &value, sizeof(T));
}

template <typename In, typename Out, typename Rule>
GE_ALWAYS_INLINE void element_loop(const unsigned char* src, unsigned char* dst, size_t n, const Rule& rule) {
  for (size_t i = 0; i < n; ++i) {
    store<Out>(dst + i * sizeof(Out), rule.second(rule.first(load<In>(src + i * sizeof(In)))));
  }
}

constexpr size_t kLanes = 16;

// Steps of 16 elements, each in two uniform stages (the 32-bit middle values first, then
// the results), so that every stage maps onto whole vector registers. Results go out with
// streaming stores when `stream_alignment` is not 0 and the destination is aligned to
// it, followed by a store fence; otherwise with ordinary stores. The source of the next
// step is prefetched. The last n mod 16 elements take the element loop.
template <typename In, typename Out, typename Rule>
GE_ALWAYS_INLINE void step_loop(const unsigned char* src, unsigned char* dst, size_t n, const Rule& rule,
                                size_t stream_alignment) {
  constexpr size_t kInStep = sizeof(In) * kLanes;
  constexpr size_t kOutStep = sizeof(Out) * kLanes;
  const bool stream = stream_alignment != 0 && reinterpret_cast<std::uintptr_t>(dst) % stream_alignment == 0;
  size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    const unsigned char* in = src + i * sizeof(In);
    unsigned char* to = dst + i * sizeof(Out);
    // An address past the end is fine for a prefetch, which never faults.
    _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(in) + kInStep), _MM_HINT_T0);
    alignas(64) typename Rule::Mid mid[kLanes];
    alignas(64) Out out[kLanes];
    for (size_t k = 0; k < kLanes; ++k) mid[k] = rule.first(load<In>(in + k * sizeof(In)));
    for (size_t k = 0; k < kLanes; ++k) out[k] = rule.second(mid[k]);
    if (stream) {
      for (size_t b = 0; b < kOutStep; b += sizeof(__m128i)) {
        const auto* part = reinterpret_cast<const __m128i*>(reinterpret_cast<const unsigned char*>(out) + b);
        _mm_stream_si128(reinterpret_cast<__m128i*>(to + b), _mm_load_si128(part));
      }
    } else {
      std::memcpy(to, out, kOutStep);
    }
  }
  if (stream) _mm_sfence();
  element_loop<In, Out>(src + i * sizeof(In), dst + i * sizeof(Out), n - i, rule);
}

template <typename In, typename Out, typename Rule>
BRELAN_TARGET_WIDE("avx512f,avx512bw,avx512vl") void steps_avx512(
    const unsigned char* src, unsigned char* dst, size_t n, const Rule& rule, size_t stream_alignment) {
  step_loop<In, Out>(src, dst, n, rule, stream_alignment);
}

// FIX_TO_FLOAT needs nothing beyond AVX-512 F.
template <typename In, typename Out, typename Rule>
BRELAN_TARGET_WIDE("avx512f") void steps_avx512f(
    const unsigned char* src, unsigned char* dst, size_t n, const Rule& rule, size_t stream_alignment) {
  step_loop<In, Out>(src, dst, n, rule, stream_alignment);
}

template <typename In, typename Out, typename Rule>
__attribute__((target("avx2"))) void steps_avx2(const unsigned char* src, unsigned char* dst, size_t n,
                                                const Rule& rule, size_t stream_alignment) {
  step_loop<In, Out>(src, dst, n, rule, stream_alignment);
}

template <typename In, typename Out, typename Rule>
void convert(ConversionKind kind, const void* src, void* dst, size_t n, const Rule& rule, size_t stream_alignment) {
  const auto* in = static_cast<const unsigned char*>(src);
  auto* out = static_cast<unsigned char*>(dst);
  switch (conversion_path(kind)) {
    case ConversionPath::avx512:
      if (kind == ConversionKind::FIX_TO_FLOAT) {
        steps_avx512f<In, Out>(in, out, n, rule, stream_alignment);
      } else {
        steps_avx512<In, Out>(in, out, n, rule, stream_alignment);
      }
      return;
    case ConversionPath::avx2:
      steps_avx2<In, Out>(in, out, n, rule, stream_alignment);
      return;
    case ConversionPath::element:
      break;
  }
  step_loop<In, Out>(in, out, n, rule, stream_alignment);
}

template <typename In>
void dequantize(ConversionKind kind, const void* src, void* dst, size_t n, float scale, std::int32_t zero_point,
                size_t stream_alignment) {
  if (difference_fits_int32(zero_point)) {
    convert<In, float>(kind, src, dst, n, Dequantize<In, std::int32_t>{scale, zero_point}, stream_alignment);
  } else {
    element_loop<In, float>(static_cast<const unsigned char*>(src), static_cast<unsigned char*>(dst), n,
                            Dequantize<In, std::int64_t>{scale, static_cast<std::int64_t>(zero_point)});
  }
}

// Alignments from which the quantized conversions stream their results.
constexpr size_t kStreamInt8 = 16;
constexpr size_t kStreamWide = 32;
constexpr size_t kNoStream = 0;

}  // namespace

void fix_to_float(const void* src, void* dst, size_t n, int fix_point) {
  const float factor = std::exp2(-static_cast<float>(fix_point));
  convert<std::int8_t, float>(ConversionKind::FIX_TO_FLOAT, src, dst, n,
                              Dequantize<std::int8_t, std::int32_t>{factor, 0}, kNoStream);
}

void int8_to_float(const void* src, void* dst, size_t n, float scale, std::int32_t zero_point) {
  dequantize<std::int8_t>(ConversionKind::INT8_TO_FLOAT, src, dst, n, scale, zero_point, kStreamWide);
}

void int16_to_float(const void* src, void* dst, size_t n, float scale, std::int32_t zero_point) {
  dequantize<std::int16_t>(ConversionKind::INT16_TO_FLOAT, src, dst, n, scale, zero_point, kStreamWide);
}

void float_to_fix(const void* src, void* dst, size_t n, int fix_point) {
  const float factor = std::exp2(static_cast<float>(fix_point));
  convert<float, std::int8_t>(ConversionKind::FLOAT_TO_FIX, src, dst, n,
                              Quantize<std::int8_t, false>::make(factor, 0), kNoStream);
}

void float_to_int8(const void* src, void* dst, size_t n, float scale, std::int32_t zero_point) {
  convert<float, std::int8_t>(ConversionKind::FLOAT_TO_INT8, src, dst, n,
                              Quantize<std::int8_t, true>::make(scale, zero_point), kStreamInt8);
}

void float_to_int16(const void* src, void* dst, size_t n, float scale, std::int32_t zero_point) {
  convert<float, std::int16_t>(ConversionKind::FLOAT_TO_INT16, src, dst, n,
                               Quantize<std::int16_t, true>::make(scale, zero_point), kStreamWide);
}

}  // namespace internal

namespace {

constexpr int kUnchosen = -1;

std::atomic<int> chosen_paths[kConversionKinds] = {kUnchosen, kUnchosen, kUnchosen,
                                                    kUnchosen, kUnchosen, kUnchosen};

ConversionPath choose_path(ConversionKind kind) {
  const CpuFlags flags = cpu_flags();
  const bool avx512 = kind == ConversionKind::FIX_TO_FLOAT
                          ? flags.avx512f
                          : flags.avx512f && flags.avx512bw && flags.avx512vl;
  if (avx512) return ConversionPath::avx512;
  if (flags.avx2) return ConversionPath::avx2;
  return ConversionPath::element;
}

}  // namespace

const char* conversion_name(ConversionKind kind) {
  switch (kind) {
    case ConversionKind::FIX_TO_FLOAT:
      return "FIX_TO_FLOAT";
    case ConversionKind::INT8_TO_FLOAT:
      return "INT8_TO_FLOAT";
    case ConversionKind::INT16_TO_FLOAT:
      return "INT16_TO_FLOAT";
    case ConversionKind::FLOAT_TO_FIX:
      return "FLOAT_TO_FIX";
    case ConversionKind::FLOAT_TO_INT8:
      return "FLOAT_TO_INT8";
    case ConversionKind::FLOAT_TO_INT16:
      return "FLOAT_TO_INT16";
  }
  return "";
}

const char* conversion_path_name(ConversionPath path) {
  switch (path) {
    case ConversionPath::element:
      return "element";
    case ConversionPath::avx2:
      return "avx2";
    case ConversionPath::avx512:
      return "avx512";
  }
  return "";
}

ConversionPath conversion_path(ConversionKind kind) {
  std::atomic<int>& slot = chosen_paths[static_cast<int>(kind)];
  int path = slot.load(std::memory_order_acquire);
  if (path == kUnchosen) {
    // Racing first uses agree: whichever choice lands first is the one every use keeps.
    int expected = kUnchosen;
    const int choice = static_cast<int>(choose_path(kind));
    path = slot.compare_exchange_strong(expected, choice, std::memory_order_acq_rel) ? choice : expected;
  }
  return static_cast<ConversionPath>(path);
}

void reset_conversion_paths_for_testing() {
  for (std::atomic<int>& slot : chosen_paths) slot.store(kUnchosen, std::memory_order_release);
}

}  // namespace GraphEngine
