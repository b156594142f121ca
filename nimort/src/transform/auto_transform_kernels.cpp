// The element conversions of AutoTransform: quantize, dequantize and the half-precision
// converters, each a set of lane steps run by the loops of conversion_loops.inc.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "transform/auto_transform_kernels.h"
#include "transform/conversion_lanes.h"
#include "transform/half_precision.h"
#include "utils/cpu_features.h"

namespace nimort {

namespace {

// How a quantize member narrows its int32 lanes.
enum class Narrow { kSaturate, kLowByte, kNone };

// Copies the bytes out instead of dereferencing p, so the read relies on neither the alignment of
// p nor the type the buffer was written as. The callers hand over untyped void buffers, where
// neither is known.
template <typename T>
inline T load_element(const T* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

// V is deduced from the value, separately from T, so a bit pattern can go into a slot of another
// type. The bits are copied and no numeric conversion takes place.
template <typename T, typename V>
inline void store_element(T* p, V value) {
  // Rejects a mismatch such as an int32_t lane going to an int8_t slot, where the copy would take
  // only part of the value. The caller has to narrow first.
  static_assert(sizeof(T) == sizeof(V));
  std::memcpy(p, &value, sizeof(T));
}

// The bit pattern of x, not its numeric value: 1.0f gives 0x3F800000.
inline uint32_t float_bits(float x) {
  uint32_t b;
  std::memcpy(&b, &x, 4);
  return b;
}

// The overload is picked by the source element type, which lets quantize_tail serve fp32 and fp16
// alike. A uint16_t is read as a half-precision pattern and not as an integer: 0x3C00 yields 1.0f,
// not 15360.
inline float source_value(float v) { return v; }
inline float source_value(uint16_t h) {  // an fp16 pattern
  const uint32_t b = fp16_to_fp32_bits(h);
  float v;
  std::memcpy(&v, &b, 4);
  return v;
}

// The tail rule: the fused y, rounded half away from zero, truncated to int32 (a NaN or a
// value outside int32 gives INT32_MIN), then min(hi), max(lo).
template <typename Dst, typename Src>
inline Dst quantize_tail(Src x, float m, float a) {
  // fma rounds once, after the addition; a separate multiply and add could land on the other side
  // of a tie. With x = 1.5, m = 2 and a = -0.5, y is 2.5 and r is 3; a y of -2.5 gives -3.
  const float r = std::round(std::fma(m, source_value(x), a));
  // The range is tested before the cast because converting an out-of-range float to int32_t is
  // undefined in C++. The upper bound is exclusive since 2^31 is a float but INT32_MAX is not. NaN
  // fails both comparisons. For an int8_t destination, 300 therefore ends at 127, while 3e9
  // becomes INT32_MIN here and ends at -128.
  const int32_t q = r >= -2147483648.0f && r < 2147483648.0f ? static_cast<int32_t>(r) : INT32_MIN;
  if constexpr (std::is_same_v<Dst, int32_t>) {
    return q;
  } else {
    // The limits are held as int32_t so that the comparison happens at full width, before the cast
    // drops the upper bits. An int32_t destination needs no clamp, as q already has its range.
    const int32_t hi = std::numeric_limits<Dst>::max();
    const int32_t lo = std::numeric_limits<Dst>::min();
    return static_cast<Dst>(q > hi ? hi : q < lo ? lo : q);
  }
}

// Here a is subtracted before scaling, whereas quantize_tail adds it after scaling, so m = 1/s
// with the same a undoes this step up to rounding. For q = 10, a = 2, s = 0.5 the result is 4, and
// 4 * 2 + 2 is 10 again. An int32_t beyond 2^24 may lose low bits in the cast to float: 16777217
// becomes 16777216.
template <typename Src>
inline float dequantize_value(Src q, float s, float a) {
  return (static_cast<float>(q) - a) * s;
}

// One inclusion of the loops per lane form; the intrinsic forms under the target of what
// their members use (the half-precision steps of the 8-lane form need F16C beside AVX2
// and FMA, the converters F16C alone).
namespace plain16 {
using Ops = conversion_lanes::PlainLanes<16>;
#include "transform/conversion_loops.inc"
}  // namespace plain16

namespace plain8 {
using Ops = conversion_lanes::PlainLanes<8>;
#include "transform/conversion_loops.inc"
}  // namespace plain8

namespace lanes16 {
// Functions in this region may contain instructions the running CPU lacks, so a member enters
// lanes16 only after native_512 has returned true.
BRELAN_TARGET_BEGIN(NIMORT_CONVERSION_512_TARGET)
using Ops = conversion_lanes::Avx512Lanes;
#include "transform/conversion_loops.inc"
// Ends the region before the members. They hold the CPU check themselves and so must run on a CPU
// without these instructions.
BRELAN_TARGET_END
}  // namespace lanes16

namespace lanes8 {
BRELAN_TARGET_BEGIN("avx2,fma")
using Ops = conversion_lanes::Avx2Lanes;
#include "transform/conversion_loops.inc"
BRELAN_TARGET_END
}  // namespace lanes8

namespace lanes8_half {
// The same lane type as lanes8, included again in its own namespace so that the fp32 and integer
// members do not come to depend on F16C. Members with fp16 on either side use this one, behind
// native_256(true).
BRELAN_TARGET_BEGIN("avx2,fma,f16c")
using Ops = conversion_lanes::Avx2Lanes;
#include "transform/conversion_loops.inc"
BRELAN_TARGET_END
}  // namespace lanes8_half

namespace f16c {
// Only widen_half and narrow_to_half are called from this namespace. The target grants no AVX2 or
// FMA, so the quantize and dequantize loops belong in the other namespaces.
BRELAN_TARGET_BEGIN("avx,f16c")
using Ops = conversion_lanes::Avx2Lanes;
#include "transform/conversion_loops.inc"
BRELAN_TARGET_END
}  // namespace f16c

// half must be true when either side of the conversion is fp16, and it has to agree with the
// namespace the member then calls.
bool native_512(bool half) { return avx512_conversion_usable(runnable_cpu_features(), half); }
bool native_256(bool half) { return avx2_conversion_usable(runnable_cpu_features(), half); }
bool native_f16c() { return runnable_cpu_features().f16c; }

}  // namespace

// ---- plain forms --------------------------------------------------------------------------

namespace plain {

// Each plain form repeats the template arguments of the member with the same name below, and
// differs only in the lane type. Change both together, or the result could depend on the CPU.
void quantize_fp32_to_int8_avx512(const void* src, void* dst, uint64_t count, float m, float a) {
  plain16::quantize<float, int8_t, Narrow::kSaturate, 4>(src, dst, count, m, a);
}
// The 8-lane int8 quantizers narrow with kLowByte where the 16-lane ones use kSaturate, so the
// mode goes with the lane form and is not a free choice.
void quantize_fp32_to_int8_avx2(const void* src, void* dst, uint64_t count, float m, float a) {
  plain8::quantize<float, int8_t, Narrow::kLowByte, 1>(src, dst, count, m, a);
}
void quantize_fp32_to_int16_avx512(const void* src, void* dst, uint64_t count, float m, float a) {
  plain16::quantize<float, int16_t, Narrow::kSaturate, 2>(src, dst, count, m, a);
}
void quantize_fp32_to_int32_avx512(const void* src, void* dst, uint64_t count, float m, float a) {
  plain16::quantize<float, int32_t, Narrow::kNone, 2>(src, dst, count, m, a);
}
void quantize_fp16_to_int8_avx512(const void* src, void* dst, uint64_t count, float m, float a) {
  plain16::quantize<uint16_t, int8_t, Narrow::kSaturate, 2>(src, dst, count, m, a);
}
void quantize_fp16_to_int8_avx2(const void* src, void* dst, uint64_t count, float m, float a) {
  plain8::quantize<uint16_t, int8_t, Narrow::kLowByte, 1>(src, dst, count, m, a);
}
void dequantize_int8_to_fp32_avx512(const void* src, void* dst, uint64_t count, float s, float a) {
  plain16::dequantize<int8_t, float, 2>(src, dst, count, s, a);
}
void dequantize_int8_to_fp32_avx2(const void* src, void* dst, uint64_t count, float s, float a) {
  plain8::dequantize<int8_t, float, 1>(src, dst, count, s, a);
}
void dequantize_int16_to_fp32_avx512(const void* src, void* dst, uint64_t count, float s, float a) {
  plain16::dequantize<int16_t, float, 2>(src, dst, count, s, a);
}
void dequantize_int32_to_fp32_avx512(const void* src, void* dst, uint64_t count, float s, float a) {
  plain16::dequantize<int32_t, float, 2>(src, dst, count, s, a);
}
void dequantize_int32_to_fp32_avx2(const void* src, void* dst, uint64_t count, float s, float a) {
  plain8::dequantize<int32_t, float, 1>(src, dst, count, s, a);
}
// As a destination, uint16_t stands for an fp16 pattern, just as it does for a source.
void dequantize_int8_to_fp16_avx512(const void* src, void* dst, uint64_t count, float s, float a) {
  plain16::dequantize<int8_t, uint16_t, 1>(src, dst, count, s, a);
}
void dequantize_int8_to_fp16_avx2(const void* src, void* dst, uint64_t count, float s, float a) {
  plain8::dequantize<int8_t, uint16_t, 1>(src, dst, count, s, a);
}
void convert_fp16_to_fp32_f16c(const void* src, void* dst, uint64_t count) { plain8::widen_half(src, dst, count); }
void convert_fp32_to_fp16_f16c(const void* src, void* dst, uint64_t count) {
  plain8::narrow_to_half(src, dst, count);
}

}  // namespace plain

// ---- members ------------------------------------------------------------------------------

void quantize_fp32_to_int8_avx512(const void* src, void* dst, uint64_t count, float m, float a) {
  // The plain:: qualifier is essential: the two functions share a name and signature, and an
  // unqualified call would recurse without end. The check runs once per call, not per element.
  if (!native_512(false)) return plain::quantize_fp32_to_int8_avx512(src, dst, count, m, a);
  lanes16::quantize<float, int8_t, Narrow::kSaturate, 4>(src, dst, count, m, a);
}
void quantize_fp32_to_int8_avx2(const void* src, void* dst, uint64_t count, float m, float a) {
  if (!native_256(false)) return plain::quantize_fp32_to_int8_avx2(src, dst, count, m, a);
  lanes8::quantize<float, int8_t, Narrow::kLowByte, 1>(src, dst, count, m, a);
}
void quantize_fp32_to_int16_avx512(const void* src, void* dst, uint64_t count, float m, float a) {
  if (!native_512(false)) return plain::quantize_fp32_to_int16_avx512(src, dst, count, m, a);
  lanes16::quantize<float, int16_t, Narrow::kSaturate, 2>(src, dst, count, m, a);
}
void quantize_fp32_to_int32_avx512(const void* src, void* dst, uint64_t count, float m, float a) {
  if (!native_512(false)) return plain::quantize_fp32_to_int32_avx512(src, dst, count, m, a);
  lanes16::quantize<float, int32_t, Narrow::kNone, 2>(src, dst, count, m, a);
}
void quantize_fp16_to_int8_avx512(const void* src, void* dst, uint64_t count, float m, float a) {
  if (!native_512(true)) return plain::quantize_fp16_to_int8_avx512(src, dst, count, m, a);
  lanes16::quantize<uint16_t, int8_t, Narrow::kSaturate, 2>(src, dst, count, m, a);
}
void quantize_fp16_to_int8_avx2(const void* src, void* dst, uint64_t count, float m, float a) {
  // Passes true because the source is fp16; the matching loops are those of lanes8_half, not
  // lanes8.
  if (!native_256(true)) return plain::quantize_fp16_to_int8_avx2(src, dst, count, m, a);
  lanes8_half::quantize<uint16_t, int8_t, Narrow::kLowByte, 1>(src, dst, count, m, a);
}
void dequantize_int8_to_fp32_avx512(const void* src, void* dst, uint64_t count, float s, float a) {
  if (!native_512(false)) return plain::dequantize_int8_to_fp32_avx512(src, dst, count, s, a);
  lanes16::dequantize<int8_t, float, 2>(src, dst, count, s, a);
}
void dequantize_int8_to_fp32_avx2(const void* src, void* dst, uint64_t count, float s, float a) {
  if (!native_256(false)) return plain::dequantize_int8_to_fp32_avx2(src, dst, count, s, a);
  lanes8::dequantize<int8_t, float, 1>(src, dst, count, s, a);
}
void dequantize_int16_to_fp32_avx512(const void* src, void* dst, uint64_t count, float s, float a) {
  if (!native_512(false)) return plain::dequantize_int16_to_fp32_avx512(src, dst, count, s, a);
  lanes16::dequantize<int16_t, float, 2>(src, dst, count, s, a);
}
void dequantize_int32_to_fp32_avx512(const void* src, void* dst, uint64_t count, float s, float a) {
  if (!native_512(false)) return plain::dequantize_int32_to_fp32_avx512(src, dst, count, s, a);
  lanes16::dequantize<int32_t, float, 2>(src, dst, count, s, a);
}
void dequantize_int32_to_fp32_avx2(const void* src, void* dst, uint64_t count, float s, float a) {
  if (!native_256(false)) return plain::dequantize_int32_to_fp32_avx2(src, dst, count, s, a);
  lanes8::dequantize<int32_t, float, 1>(src, dst, count, s, a);
}
void dequantize_int8_to_fp16_avx512(const void* src, void* dst, uint64_t count, float s, float a) {
  // The half flag is set for the fp16 destination although the source is int8.
  if (!native_512(true)) return plain::dequantize_int8_to_fp16_avx512(src, dst, count, s, a);
  lanes16::dequantize<int8_t, uint16_t, 1>(src, dst, count, s, a);
}
void dequantize_int8_to_fp16_avx2(const void* src, void* dst, uint64_t count, float s, float a) {
  if (!native_256(true)) return plain::dequantize_int8_to_fp16_avx2(src, dst, count, s, a);
  lanes8_half::dequantize<int8_t, uint16_t, 1>(src, dst, count, s, a);
}
void convert_fp16_to_fp32_f16c(const void* src, void* dst, uint64_t count) {
  // The pure converters do no scaling and test F16C alone, so they can run natively where
  // native_256 returns false.
  if (!native_f16c()) return plain::convert_fp16_to_fp32_f16c(src, dst, count);
  f16c::widen_half(src, dst, count);
}
void convert_fp32_to_fp16_f16c(const void* src, void* dst, uint64_t count) {
  if (!native_f16c()) return plain::convert_fp32_to_fp16_f16c(src, dst, count);
  f16c::narrow_to_half(src, dst, count);
}

}  // namespace nimort
