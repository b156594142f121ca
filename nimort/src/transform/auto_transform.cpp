/*
 * Moves tensors between a host layout and an NPU layout, changing element type, padding and axis
 * order in one call. init reads the transform record, derives the block size, the padded shape and
 * a possible fast plan, and rejects the combinations it cannot serve; it must come first, since
 * run and output_desc work from those members. run hands a per-call Io to run_pre (host to NPU) or
 * run_post (NPU to host), which pick a row from the two type names, check the storage sizes, and
 * then write. The rows combine scalar or vector conversion loops with the pad, depad and
 * permutation helpers. The zero-filled temporaries are local to the call.
 */
#include "transform/auto_transform.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

#include "transform/auto_transform_kernels.h"
#include "transform/bf16_utils.h"
#include "transform/half_precision.h"
#include "transform/padded_layout_engine.h"
#include "utils/cpu_features.h"
#include "utils/dtype.h"
#include "utils/errors.h"

namespace nimort {

namespace {

// The largest value an int32_t holds. fits31 compares against it before extents and byte sizes are
// cast down for the layout engine plans.
constexpr uint64_t kMax31 = 0x7FFFFFFFu;

// ---- Names and sizes --------------------------------------------------------------------

bool is_f32(const std::string& t) { return t == "float32"; }
// Types are compared by name, and both spellings must match here: the row tables of run_pre and
// run_post and the plan choice in init rest on these tests.
bool is_f16(const std::string& t) { return t == "float16" || t == "fp16"; }
bool is_bf16(const std::string& t) { return t == "bfloat16" || t == "bf16"; }
bool is_bool(const std::string& t) { return t == "boolean" || t == "bool"; }
// Signed and unsigned share one test because a copy moves the same bits for both. Where the sign
// changes the result, the row tables compare the exact name instead.
bool is_i8(const std::string& t) { return t == "int8" || t == "uint8"; }
bool is_i16(const std::string& t) { return t == "int16" || t == "uint16"; }
bool is_i32(const std::string& t) { return t == "int32" || t == "uint32"; }
bool is_i64(const std::string& t) { return t == "int64" || t == "uint64"; }

// Float16 is answered here under both of its names; the other names go to element_size_of.
uint64_t type_bytes(const std::string& t) { return is_f16(t) ? 2 : element_size_of(t); }

// e x the element count of a shape; nothing on overflow.
std::optional<uint64_t> shape_bytes(const std::vector<uint64_t>& shape, uint64_t e) {
  const std::optional<uint64_t> n = element_count(shape);
  uint64_t bytes = 0;
  // An empty count and an overflowing byte product both end as nullopt, so a caller has one
  // failure to test.
  if (!n || __builtin_mul_overflow(*n, e, &bytes)) return std::nullopt;
  return bytes;
}

// A checked product step of check_pad_shapes and the drivers.
uint64_t checked_mul(uint64_t running, uint64_t factor, const char* what) {
  uint64_t r = 0;
  // The builtin reports the wrap instead of letting a short size through: a wrapped byte count
  // would pass later bounds tests and let a copy run past its buffer.
  if (__builtin_mul_overflow(running, factor, &r)) {
    NIMORT_THROW(std::string("AutoTransform pad: size overflow while computing ") + what);
  }
  return r;
}

// An empty shape counts as 1 and a zero extent gives 0. The product runs left to right, so {2^40,
// 2^40, 0} throws at the second step, before the zero is reached.
uint64_t checked_count(const std::vector<uint64_t>& shape, const char* what) {
  uint64_t n = 1;
  for (const uint64_t x : shape) n = checked_mul(n, x, what);
  return n;
}

// Reads element i, counted in units of T, through memcpy. Tensor storage arrives as plain bytes,
// so this stays defined for unaligned pointers and for reading a float's bits as an integer.
template <typename T>
T load(const void* p, uint64_t i) {
  T v;
  std::memcpy(&v, static_cast<const uint8_t*>(p) + i * sizeof(T), sizeof(T));
  return v;
}
template <typename T>
void store(void* p, uint64_t i, T v) {
  std::memcpy(static_cast<uint8_t*>(p) + i * sizeof(T), &v, sizeof(T));
}

// Zero-filled temporary bytes (at least one, so that data() is never null).
std::unique_ptr<uint8_t[]> zeroed(uint64_t bytes) { return std::unique_ptr<uint8_t[]>(new uint8_t[bytes + 1]()); }

// ---- Scalar element rules ---------------------------------------------------------------

struct Quant {
  float inv = 1.0f;    // 1 / scale
  float z = 0.0f;      // zero point
  float scale = 1.0f;
};

// Q8 / Q16 on y = fp32(inv x) + z (two roundings, no fused form).
int32_t q_small(float product, float z, int32_t lo, int32_t hi) {
  const float y = product + z;
  // Casting a NaN to an integer is undefined, and the comparisons below are both false for it, so
  // it has to leave here.
  if (std::isnan(y)) return lo;
  // Halves go away from zero: 2.5 gives 3 and -2.5 gives -3.
  const float r = std::round(y);
  // Saturation is decided while the value is still a float, so the final cast sees a number in
  // range. With hi = 127, a rounded 200 returns 127. The 8-bit and 16-bit bounds are exact in
  // float, which makes the comparison exact; 32-bit bounds would not be, hence q_double.
  if (r >= static_cast<float>(hi)) return hi;
  if (r <= static_cast<float>(lo)) return lo;
  return static_cast<int32_t>(r);
}

// QD: double(x) x double(inv) + double(z), rounded half away, saturated; a NaN gives the
// lower bound, as the Q8 / Q16 rules and the int32 vector member give.
template <typename T>
T q_double(float x, const Quant& q) {
  // The product of two floats fits a double exactly (24 + 24 significant bits against 53), so the
  // addition is the first step that can round.
  const double y = static_cast<double>(x) * static_cast<double>(q.inv) + static_cast<double>(q.z);
  if (std::isnan(y)) return std::numeric_limits<T>::min();
  const double r = std::round(y);
  // 2^(bits) for unsigned, 2^(bits - 1) for signed: the first value out of range above.
  constexpr double kAbove =
      std::numeric_limits<T>::is_signed ? -static_cast<double>(std::numeric_limits<T>::min()) : 2.0 * (static_cast<double>(std::numeric_limits<T>::max() / 2 + 1));
  // The test uses the first value above the range because max() itself may not be a double: for
  // int64_t it would round up to 2^63, which the cast cannot take. For int32_t the limit is
  // 2147483648.0, so 2147483647.0 still passes to the cast.
  if (r >= kAbove) return std::numeric_limits<T>::max();
  // The minimum is zero or a negative power of two and therefore exact in double. For unsigned
  // types this turns negative results into 0.
  if (r <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  return static_cast<T>(r);
}

// The inverse of the quantizers: subtract the zero point, then multiply by the scale, as two
// separate float steps. With v = 10, z = 2 and scale = 0.5 the result is 4. Integers beyond 2^24
// may already round in the cast to float.
template <typename Q>
float dq(Q v, const Quant& q) {
  const float f = static_cast<float>(v);
  const float d = f - q.z;
  return d * q.scale;
}

// H16: float32 to float16 by truncation.
uint16_t h16(uint32_t b) {
  const uint32_t s = b >> 31;
  // Rebases the exponent from float32's bias of 127 to float16's 15, a difference of 112. The
  // result may be negative, so it is kept signed.
  const int32_t e = static_cast<int32_t>((b >> 23) & 0xFFu) - 112;
  const uint32_t m = b & 0x7FFFFFu;
  // Values too large for float16, infinities and NaNs all become an infinity with the source's
  // sign; the fraction is dropped, so a NaN does not stay a NaN.
  if (e >= 31) return static_cast<uint16_t>((s << 15) | 0x7C00u);
  // Normal range: the low 13 fraction bits are cut off without rounding. 1.0f is 0x3F800000, so e
  // is 15 and the result 0x3C00.
  if (e >= 1) return static_cast<uint16_t>((s << 15) | (static_cast<uint32_t>(e) << 10) | (m >> 13));
  // Below the normal range the hidden leading 1 becomes explicit and moves right. 2^-15 has e = 0,
  // so shift is 1, and (0x800000 >> 1) >> 13 gives 0x200.
  const uint32_t shift = static_cast<uint32_t>(1 - e);
  // From a shift of 24 on nothing of the 24-bit significand is left. The test also keeps the shift
  // count below 32, where the operator would be undefined: a float zero has e = -112 and asks for
  // 113.
  const uint32_t frac = shift >= 24 ? 0u : (((m | 0x800000u) >> shift) >> 13);
  return static_cast<uint16_t>((s << 15) | frac);
}

// Exact widening of float16: exponent 31 keeps its payload as it is (no quieting).
uint32_t widen_f16(uint16_t h) {
  // Infinity and NaN are widened by hand so that the fraction bits arrive unchanged: 0x7C01
  // becomes 0x7F802000. The remaining values go to fp16_to_fp32_bits.
  if ((h & 0x7C00u) == 0x7C00u) {
    return (static_cast<uint32_t>(h & 0x8000u) << 16) | 0x7F800000u | (static_cast<uint32_t>(h & 0x3FFu) << 13);
  }
  return fp16_to_fp32_bits(h);
}

// These two reinterpret bits and do not convert a value: 0x3F800000 turns into 1.0f and back.
float bits_to_f32(uint32_t b) { return std::bit_cast<float>(b); }
uint32_t f32_bits(float f) { return std::bit_cast<uint32_t>(f); }

// ---- Conversion routines ----------------------------------------------------------------

using Conv = void (*)(const void* src, void* dst, uint64_t n, const Quant& q);

// The scalar loop behind the float32 quantizers. The rule is a template argument, so every target
// type gets its own loop, and all of them share the Conv signature the row tables store.
template <typename T, T (*Rule)(float, const Quant&)>
void quantize_loop(const void* src, void* dst, uint64_t n, const Quant& q) {
  for (uint64_t i = 0; i < n; ++i) store<T>(dst, i, Rule(load<float>(src, i), q));
}

// The product is a float before q_small adds the zero point, which keeps the two roundings of the
// rule apart.
int8_t q8(float x, const Quant& q) { return static_cast<int8_t>(q_small(q.inv * x, q.z, -128, 127)); }
int16_t q16(float x, const Quant& q) { return static_cast<int16_t>(q_small(q.inv * x, q.z, -32768, 32767)); }

// Takes the AVX-512 kernel, then the AVX2 one, then the scalar loop, by what the processor offers.
// The second argument of the usable tests is false here and true in the routines that read or
// write float16. Quantizers pass the reciprocal of the scale; the dequantizers further down pass
// the scale itself.
void quantize_int8(const void* src, void* dst, uint64_t n, const Quant& q) {
  const CpuFeatures f = cpu_features();
  if (avx512_conversion_usable(f, false)) return quantize_fp32_to_int8_avx512(src, dst, n, q.inv, q.z);
  if (avx2_conversion_usable(f, false)) return quantize_fp32_to_int8_avx2(src, dst, n, q.inv, q.z);
  quantize_loop<int8_t, q8>(src, dst, n, q);
}
// The AVX-512 kernel is the sole vector route for 16-bit targets here; without it the scalar rule
// runs.
void quantize_int16(const void* src, void* dst, uint64_t n, const Quant& q) {
  if (avx512_conversion_usable(cpu_features(), false)) return quantize_fp32_to_int16_avx512(src, dst, n, q.inv, q.z);
  quantize_loop<int16_t, q16>(src, dst, n, q);
}
// The scalar fallback computes in double because float cannot represent the upper int32 bound:
// 2147483647 would round to 2147483648.
void quantize_int32(const void* src, void* dst, uint64_t n, const Quant& q) {
  if (avx512_conversion_usable(cpu_features(), false)) return quantize_fp32_to_int32_avx512(src, dst, n, q.inv, q.z);
  quantize_loop<int32_t, q_double<int32_t>>(src, dst, n, q);
}
// 64-bit and unsigned 32-bit targets go straight to the scalar loop in double, whatever the
// processor has.
void quantize_int64(const void* src, void* dst, uint64_t n, const Quant& q) {
  quantize_loop<int64_t, q_double<int64_t>>(src, dst, n, q);
}
// Negative results saturate at 0: x = -3 with inv = 1 and a zero point of 0 stores 0.
void quantize_uint32(const void* src, void* dst, uint64_t n, const Quant& q) {
  quantize_loop<uint32_t, q_double<uint32_t>>(src, dst, n, q);
}
void quantize_uint64(const void* src, void* dst, uint64_t n, const Quant& q) {
  quantize_loop<uint64_t, q_double<uint64_t>>(src, dst, n, q);
}
void quantize_fp16_to_int8(const void* src, void* dst, uint64_t n, const Quant& q) {
  const CpuFeatures f = cpu_features();
  if (avx512_conversion_usable(f, true)) return quantize_fp16_to_int8_avx512(src, dst, n, q.inv, q.z);
  if (avx2_conversion_usable(f, true)) return quantize_fp16_to_int8_avx2(src, dst, n, q.inv, q.z);
  // The scalar path widens each float16 to float32 exactly, then applies the same rule as the
  // float32 source.
  for (uint64_t i = 0; i < n; ++i) store<int8_t>(dst, i, q8(bits_to_f32(widen_f16(load<uint16_t>(src, i))), q));
}
void quantize_bool_to_int8(const void* src, void* dst, uint64_t n, const Quant& q) {
  for (uint64_t i = 0; i < n; ++i) {
    // A nonzero byte counts as 1, whatever its value, so the product is either inv or 0. With a
    // scale of 0.5 and a zero point of 3, true stores 5 and false stores 3.
    const float product = load<uint8_t>(src, i) != 0 ? q.inv : 0.0f;
    store<int8_t>(dst, i, static_cast<int8_t>(q_small(product, q.z, -128, 127)));
  }
}
void quantize_bf16_to_int64(const void* src, void* dst, uint64_t n, const Quant& q) {
  for (uint64_t i = 0; i < n; ++i) {
    // A bf16 value is the upper half of a float32, so shifting it up by 16 widens it without loss.
    const float x = bits_to_f32(static_cast<uint32_t>(load<uint16_t>(src, i)) << 16);
    store<int64_t>(dst, i, q_double<int64_t>(x, q));
  }
}

template <typename Q>
void dequantize_loop(const void* src, void* dst, uint64_t n, const Quant& q) {
  for (uint64_t i = 0; i < n; ++i) store<float>(dst, i, dq(load<Q>(src, i), q));
}
// Same choice of kernel as quantize_int8, with the scale in place of its reciprocal.
void dequantize_int8(const void* src, void* dst, uint64_t n, const Quant& q) {
  const CpuFeatures f = cpu_features();
  if (avx512_conversion_usable(f, false)) return dequantize_int8_to_fp32_avx512(src, dst, n, q.scale, q.z);
  if (avx2_conversion_usable(f, false)) return dequantize_int8_to_fp32_avx2(src, dst, n, q.scale, q.z);
  dequantize_loop<int8_t>(src, dst, n, q);
}
// Without a usable AVX-512 path this goes directly to the scalar loop.
void dequantize_int16(const void* src, void* dst, uint64_t n, const Quant& q) {
  if (avx512_conversion_usable(cpu_features(), false)) return dequantize_int16_to_fp32_avx512(src, dst, n, q.scale, q.z);
  dequantize_loop<int16_t>(src, dst, n, q);
}
void dequantize_int32(const void* src, void* dst, uint64_t n, const Quant& q) {
  const CpuFeatures f = cpu_features();
  if (avx512_conversion_usable(f, false)) return dequantize_int32_to_fp32_avx512(src, dst, n, q.scale, q.z);
  if (avx2_conversion_usable(f, false)) return dequantize_int32_to_fp32_avx2(src, dst, n, q.scale, q.z);
  dequantize_loop<int32_t>(src, dst, n, q);
}
void dequantize_uint32(const void* src, void* dst, uint64_t n, const Quant& q) { dequantize_loop<uint32_t>(src, dst, n, q); }
// The cast to float in dq rounds large integers before the zero point is subtracted: 16777217 is
// read as 16777216.
void dequantize_int64(const void* src, void* dst, uint64_t n, const Quant& q) { dequantize_loop<int64_t>(src, dst, n, q); }
void dequantize_uint64(const void* src, void* dst, uint64_t n, const Quant& q) { dequantize_loop<uint64_t>(src, dst, n, q); }
void dequantize_int8_to_fp16(const void* src, void* dst, uint64_t n, const Quant& q) {
  const CpuFeatures f = cpu_features();
  if (avx512_conversion_usable(f, true)) return dequantize_int8_to_fp16_avx512(src, dst, n, q.scale, q.z);
  if (avx2_conversion_usable(f, true)) return dequantize_int8_to_fp16_avx2(src, dst, n, q.scale, q.z);
  // The scalar path dequantizes in float32 and then truncates with h16. For v = 3, z = 1 and scale
  // = 0.5 the float is 1.0, stored as 0x3C00.
  for (uint64_t i = 0; i < n; ++i) store<uint16_t>(dst, i, h16(f32_bits(dq(load<int8_t>(src, i), q))));
}

// Takes the unused Quant to match Conv, so that the row tables can hold it beside the quantizers.
// Scale and zero point play no part in conversions between float formats.
void fp32_to_fp16(const void* src, void* dst, uint64_t n, const Quant&) {
  if (f16c_conversion_usable(cpu_features())) return convert_fp32_to_fp16_f16c(src, dst, n);
  for (uint64_t i = 0; i < n; ++i) store<uint16_t>(dst, i, h16(load<uint32_t>(src, i)));
}
// Works on the bit patterns, so NaN payloads pass through as widen_f16 leaves them.
void fp16_to_fp32(const void* src, void* dst, uint64_t n, const Quant&) {
  for (uint64_t i = 0; i < n; ++i) store<uint32_t>(dst, i, widen_f16(load<uint16_t>(src, i)));
}
// Shared by the two routines below, so that both directions between float16 and bf16 choose the
// two-step route under the same condition.
bool wide_half_path() {
  const CpuFeatures f = cpu_features();
  return f.avx512f && f.avx2;
}
void fp16_to_bf16(const void* src, void* dst, uint64_t n, const Quant&) {
  if (wide_half_path()) {
    // The vector route goes through float32 because the two half formats split their bits
    // differently. It costs four temporary bytes per element.
    const std::unique_ptr<uint8_t[]> tmp = zeroed(n * 4);
    convert_fp16_to_fp32_f16c(src, tmp.get(), n);
    fp32_to_bf16(tmp.get(), dst, n, 1, true);
    return;
  }
  for (uint64_t i = 0; i < n; ++i) {
    // Keeping the upper half cuts off the lowest three of float16's ten fraction bits: 0x3C07
    // widens to 0x3F80E000 and leaves 0x3F80.
    const uint32_t h = widen_f16(load<uint16_t>(src, i)) >> 16;
    store<uint16_t>(dst, i, static_cast<uint16_t>(h > 0xFF00u ? 0xFF00u : h));
  }
}
void bf16_to_fp16(const void* src, void* dst, uint64_t n, const Quant&) {
  if (wide_half_path()) {
    // Mirror of the route above: widen into a float32 temporary, then narrow to float16.
    const std::unique_ptr<uint8_t[]> tmp = zeroed(n * 4);
    bf16_to_fp32(src, tmp.get(), n, true);
    convert_fp32_to_fp16_f16c(tmp.get(), dst, n);
    return;
  }
  // The scalar route rebuilds the float32 bits with a zero lower half and lets h16 narrow them, so
  // overflow gives an infinity and small values become float16 subnormals.
  for (uint64_t i = 0; i < n; ++i) store<uint16_t>(dst, i, h16(static_cast<uint32_t>(load<uint16_t>(src, i)) << 16));
}
// Goes through float32 first. For 8-bit sources that step is exact; 64-bit sources may round there
// and again on the way to bf16.
template <typename T>
void int_to_bf16(const void* src, void* dst, uint64_t n, const Quant&) {
  for (uint64_t i = 0; i < n; ++i) {
    store<uint16_t>(dst, i, fp32_to_bf16_rne_bits(f32_bits(static_cast<float>(load<T>(src, i)))));
  }
}
template <typename T, int32_t Lo, int32_t Hi>
void bf16_to_small_saturate(const void* src, void* dst, uint64_t n, const Quant&) {
  for (uint64_t i = 0; i < n; ++i) {
    const uint16_t h = load<uint16_t>(src, i);
    T v = 0;
    // With the sign masked off, patterns up to 0x7F80 are finite values and infinities; larger
    // ones are NaNs, which skip the branch and keep v at 0.
    if ((h & 0x7FFFu) <= 0x7F80u) {
      const float x = bits_to_f32(static_cast<uint32_t>(h) << 16);
      // The clamp must come before the cast, since converting an out-of-range float to an integer
      // is undefined. For int8, 300 becomes 127 and an infinity becomes the bound on its side.
      const float c = x < static_cast<float>(Lo) ? static_cast<float>(Lo) : (x > static_cast<float>(Hi) ? static_cast<float>(Hi) : x);
      // The cast truncates toward zero, unlike the rounding quantizers: 3.75 gives 3 and -3.75
      // gives -3.
      v = static_cast<T>(static_cast<int32_t>(c));
    }
    store<T>(dst, i, v);
  }
}
// This adapter and the next give the bf16 helpers the Conv signature, so convert_then_place and
// place_then_convert can call them.
void fp32_to_bf16_rows(const void* src, void* dst, uint64_t n, const Quant&) { fp32_to_bf16(src, dst, n, 0, true); }
void bf16_to_fp32_rows(const void* src, void* dst, uint64_t n, const Quant&) { bf16_to_fp32(src, dst, n, true); }

// ---- HCWNC pack and unpack --------------------------------------------------------------

template <typename S, typename D>
D identity(S v) {
  return static_cast<D>(v);
}
// Wraps the conversion in the one-argument form the pack template takes as its Cvt parameter.
uint16_t bf16_of_bits(uint32_t b) { return fp32_to_bf16_rne_bits(b); }
uint32_t widen_bf16(uint16_t h) { return static_cast<uint32_t>(h) << 16; }

// The whole NPU buffer in the order h, b, w, n, s over padded [N_hw, C_pad, H_hw, W_hw];
// host NCHW [N, C, H, W] elements in range, 0 elsewhere.
template <typename S, typename D, D (*Cvt)(S)>
void hcwnc_pack(const void* src, void* dst, const std::vector<uint64_t>& padded, const std::vector<uint64_t>& cpu,
                uint64_t block) {
  // The NPU channel count is split into cb blocks of `block` channels; padded[1] is expected to be
  // a multiple of the block.
  const uint64_t nh = padded[0], cb = padded[1] / block, hh = padded[2], wh = padded[3];
  const uint64_t N = cpu[0], C = cpu[1], H = cpu[2], W = cpu[3];
  uint64_t out = 0;
  for (uint64_t h = 0; h < hh; ++h)
    for (uint64_t b = 0; b < cb; ++b)
      for (uint64_t w = 0; w < wh; ++w)
        for (uint64_t n = 0; n < nh; ++n)
          for (uint64_t s = 0; s < block; ++s, ++out) {
            // Undoes the channel split: with a block of 4, b = 1 and s = 2 is channel 6.
            const uint64_t c = b * block + s;
            D v{};
            // The source index is computed for in-range elements alone, so padding positions do
            // not read the host buffer and v keeps its zero. For a host shape [1, 3, 2, 2],
            // channel 2 at h = 1, w = 0 is element 10, while slot s = 3 lies past C = 3 and is
            // written as 0.
            if (n < N && c < C && h < H && w < W) v = Cvt(load<S>(src, ((n * C + c) * H + h) * W + w));
            store<D>(dst, out, v);
          }
}

// The reverse, to the dense NCHW or NHWC index; host elements outside the NPU extents stay.
// An NHWC host shape lists its extents in its own order, [N, H, W, C].
template <typename S, typename D, D (*Cvt)(S)>
void hcwnc_unpack(const void* src, void* dst, const std::vector<uint64_t>& padded, const std::vector<uint64_t>& cpu,
                  uint64_t block, bool to_nhwc) {
  const uint64_t nh = padded[0], cb = padded[1] / block, hh = padded[2], wh = padded[3];
  // The host extents are picked by name here, so the loops and the bounds test below are the same
  // for both host orders.
  const uint64_t N = cpu[0], C = to_nhwc ? cpu[3] : cpu[1], H = to_nhwc ? cpu[1] : cpu[2], W = to_nhwc ? cpu[2] : cpu[3];
  uint64_t in = 0;
  for (uint64_t h = 0; h < hh; ++h)
    for (uint64_t b = 0; b < cb; ++b)
      for (uint64_t w = 0; w < wh; ++w)
        for (uint64_t n = 0; n < nh; ++n)
          for (uint64_t s = 0; s < block; ++s, ++in) {
            const uint64_t c = b * block + s;
            // Padding is skipped, yet `in` still advances through the loop header; the read
            // position has to count every NPU element to stay in step.
            if (n >= N || c >= C || h >= H || w >= W) continue;
            // For an NHWC host of [1, 2, 2, 3], h = 1, w = 0, c = 2 lands at ((0 * 2 + 1) * 2 + 0)
            // * 3 + 2 = 8.
            const uint64_t at = to_nhwc ? ((n * H + h) * W + w) * C + c : ((n * C + c) * H + h) * W + w;
            store<D>(dst, at, Cvt(load<S>(src, in)));
          }
}

using DeblockKernel = void (*)(const void*, void*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                               uint32_t, uint32_t);

// The de-blocking kernels of e-byte values to NCHW, where the processor has the byte and
// word permutes and the extents fit what the kernel reads (host extents within the NPU's,
// all in 32 bits).
bool deblock_with_kernel(const void* src, void* dst, const std::vector<uint64_t>& padded,
                         const std::vector<uint64_t>& cpu, uint64_t block, uint64_t e) {
  const CpuFeatures f = cpu_features();
  // A false return means nothing has been written yet, so the caller can run the scalar loop over
  // the same buffers.
  if (!(f.avx512f && f.avx512bw && f.avx512vbmi)) return false;
  for (size_t i = 0; i < 4; ++i) {
    // The kernels take uint32_t arguments; a larger extent would be cut by the casts below.
    if (padded[i] > 0xFFFFFFFFu || cpu[i] > 0xFFFFFFFFu) return false;
  }
  if (cpu[1] > padded[1] || cpu[2] > padded[2] || cpu[3] > padded[3]) return false;
  const DeblockKernel kernel = e == 1   ? hcwnc_to_nchw_u8
                               : e == 2 ? hcwnc_to_nchw_u16
                               : e == 4 ? hcwnc_to_nchw_u32
                                        : hcwnc_to_nchw_u64;
  // The NPU height is not passed on: H is the outermost axis, so its extent does not enter the
  // offset of an element.
  kernel(src, dst, static_cast<uint32_t>(padded[0]), static_cast<uint32_t>(padded[1]), static_cast<uint32_t>(padded[3]),
         static_cast<uint32_t>(block), static_cast<uint32_t>(cpu[0]), static_cast<uint32_t>(cpu[1]),
         static_cast<uint32_t>(cpu[2]), static_cast<uint32_t>(cpu[3]));
  return true;
}

// Unpacking without a type change. The vector kernels cover NCHW alone, so an NHWC host, or a
// refusal by deblock_with_kernel, ends in the generic loop.
template <typename T>
void hcwnc_unpack_same(const void* src, void* dst, const std::vector<uint64_t>& padded,
                       const std::vector<uint64_t>& cpu, uint64_t block, bool to_nhwc) {
  if (!to_nhwc && deblock_with_kernel(src, dst, padded, cpu, block, sizeof(T))) return;
  hcwnc_unpack<T, T, identity<T, T>>(src, dst, padded, cpu, block, to_nhwc);
}

// Copies count[0] x count[1] x count[2] rows of row bytes between two strided layouts
// (byte strides of the three outer axes), in 64-bit offsets; contiguous runs of rows
// move as one block.
void copy_rows(const uint8_t* src, const std::array<uint64_t, 3>& src_stride, uint8_t* dst,
               const std::array<uint64_t, 3>& dst_stride, const std::array<uint64_t, 3>& count, uint64_t row) {
  if (row == 0) return;
  // When rows touch in both layouts, the innermost count collapses into one copy: 5 rows of 12
  // bytes move as 60 bytes. Otherwise rows are copied one at a time and the gaps in the
  // destination are left as they were, so a padding caller has to zero them first.
  const bool plane = src_stride[2] == row && dst_stride[2] == row;
  for (uint64_t a = 0; a < count[0]; ++a)
    for (uint64_t b = 0; b < count[1]; ++b) {
      const uint8_t* s = src + a * src_stride[0] + b * src_stride[1];
      uint8_t* d = dst + a * dst_stride[0] + b * dst_stride[1];
      if (plane) {
        std::memcpy(d, s, row * count[2]);
        continue;
      }
      for (uint64_t c = 0; c < count[2]; ++c) std::memcpy(d + c * dst_stride[2], s + c * src_stride[2], row);
    }
}

// Right-aligns a shape of rank <= 4 into four extents with leading 1s.
std::array<uint64_t, 4> aligned4(const std::vector<uint64_t>& shape) {
  std::array<uint64_t, 4> r{1, 1, 1, 1};
  // {5, 7} becomes {1, 1, 5, 7}. A rank above 4 would wrap this subtraction, so the callers branch
  // off larger ranks beforehand.
  const size_t off = 4 - shape.size();
  for (size_t i = 0; i < shape.size(); ++i) r[off + i] = shape[i];
  return r;
}

// Guards the casts to int32_t in the layout engine plans; one value above 2^31 - 1 is enough to
// refuse the plan.
bool fits31(std::initializer_list<uint64_t> values) {
  for (const uint64_t v : values) {
    if (v > kMax31) return false;
  }
  return true;
}

std::string code_text(uint8_t code) { return std::to_string(static_cast<unsigned>(code)); }

}  // namespace

// ---- Layout model -----------------------------------------------------------------------

TensorDims::TensorDims(uint8_t format, int32_t block_, std::vector<uint64_t> dims_)
    : hw_format(format), block(block_), dims(std::move(dims_)) {
  // axis_pos gives the position of a named axis in dims, and pos_axis is its inverse. The two must
  // stay in step, because pad_and_permute reads the first and permute_and_depad both. For NHWC, C
  // sits at position 3, so axis_pos[kAxisC] is 3 and pos_axis[3] is kAxisC.
  switch (format) {
    case layout_code::kNCHW:
      axis_pos = {0, 1, 2, 3};
      pos_axis = {kAxisN, kAxisC, kAxisH, kAxisW};
      break;
    case layout_code::kNHWC:
      axis_pos = {0, 3, 1, 2};
      pos_axis = {kAxisN, kAxisH, kAxisW, kAxisC};
      break;
    case layout_code::kHCWNC4:
    case layout_code::kHCWNC8:
      // The dims are [H, C/S, W, N, S]. The trailing S has no name of its own; the permutation
      // code treats it as the second half of C.
      axis_pos = {3, 1, 0, 2};
      pos_axis = {kAxisH, kAxisC, kAxisW, kAxisN};
      break;
    case layout_code::kNHW:
      // There is no channel axis, which -1 marks in both tables. Code that looks up a position has
      // to test for it before indexing dims.
      axis_pos = {0, -1, 1, 2};
      pos_axis = {kAxisN, kAxisH, kAxisW, -1};
      break;
    default:
      throw std::runtime_error("AutoTransform: unsupported hw_format in TensorDims: " + code_text(format));
  }
}

// Finds the position of a named axis in a flat host layout: kAxisC is 1 in NCHW and 3 in NHWC. A
// format other than these two throws, which pad_and_permute also uses as its check of the host
// layout.
int32_t get_char(uint8_t flat_layout, int32_t axis) {
  static constexpr int32_t kNchw[4] = {kAxisN, kAxisC, kAxisH, kAxisW};
  static constexpr int32_t kNhwc[4] = {kAxisN, kAxisH, kAxisW, kAxisC};
  const int32_t* order = nullptr;
  if (flat_layout == layout_code::kNCHW) {
    order = kNchw;
  } else if (flat_layout == layout_code::kNHWC) {
    order = kNhwc;
  } else {
    throw std::runtime_error("AutoTransform: unsupported flat layout for get_char");
  }
  for (int32_t i = 0; i < 4; ++i) {
    if (order[i] == axis) return i;
  }
  throw std::runtime_error("AutoTransform: dim char not found in layout");
}

// ---- init and output_desc ---------------------------------------------------------------

bool AutoTransform::init(const zav::ITensorTransformationInfoView* info) {
  // Failures are thrown, so a return from init means success and the value is true. Members are
  // assigned as the checks proceed, not in one step at the end.
  if (info == nullptr) NIMORT_THROW("AutoTransform: null transform info");
  if (!info->hasTransform()) NIMORT_THROW("AutoTransform: missing tag in transform info");
  const std::string tag = info->transform();
  if (tag != "auto_pre" && tag != "auto_post") {
    NIMORT_THROW("AutoTransform: unexpected tag '" + tag + "', expected 'auto_pre' or 'auto_post'");
  }
  // Fixes the direction for the life of this setup: output_desc and run both branch on it.
  is_pre_ = tag == "auto_pre";
  const std::unique_ptr<zav::ITensorInfoView> host = info->hasHostTensor() ? info->getHostTensor() : nullptr;
  if (host == nullptr) NIMORT_THROW("AutoTransform: missing host tensor");
  const std::vector<uint32_t> host_dims = host->shape();
  cpu_shape_.assign(host_dims.begin(), host_dims.end());
  cpu_dtype_ = dtype_to_string(static_cast<uint32_t>(host->type()));
  const std::unique_ptr<zav::ITensorInfoView> npu = info->hasNpuTensor() ? info->getNpuTensor() : nullptr;
  if (npu == nullptr) NIMORT_THROW("AutoTransform: missing NPU tensor");
  const std::vector<uint32_t> npu_dims = npu->shape();
  hw_shape_.assign(npu_dims.begin(), npu_dims.end());
  hw_dtype_ = dtype_to_string(static_cast<uint32_t>(npu->type()));
  cpu_format_ = static_cast<uint8_t>(host->format());
  hw_format_ = static_cast<uint8_t>(npu->format());

  // The block size follows from the format code for the HCWNC layouts and from the fifth extent
  // for NHCWC. Since the NPU has one format, at most one of the two block members is nonzero.
  channel_block_ = hw_format_ == layout_code::kHCWNC4 ? 4 : (hw_format_ == layout_code::kHCWNC8 ? 8 : 0);
  nhcwc_block_ = 0;
  if (hw_format_ == layout_code::kNHCWC) {
    // The extent is narrowed to a signed 32-bit value, so one above 2^31 - 1 turns negative and is
    // refused by the next test together with zero.
    if (hw_shape_.size() == 5) nhcwc_block_ = static_cast<int32_t>(static_cast<uint32_t>(hw_shape_[4]));
    if (nhcwc_block_ <= 0) {
      nhcwc_block_ = 0;
      NIMORT_THROW("AutoTransform: NHCWC hw tensor must be 5D [N, H, C/S, W, S] with S > 0 (rank=" +
                   std::to_string(hw_shape_.size()) + ")");
    }
  }
  if (channel_block_ > 0 && hw_shape_.size() != 5) {
    // The padded extents below read five NPU extents.
    NIMORT_THROW("AutoTransform: HCWNC hw tensor must be 5D [H, C/S, W, N, S] (rank=" + std::to_string(hw_shape_.size()) +
                 ")");
  }
  if (cpu_format_ == layout_code::kNHCWC) NIMORT_THROW("AutoTransform: NHCWC is supported only as the hw layout");
  // An unordered layout does not say which axis is which, so no permutation can be built for it.
  // With equal codes on both sides the work reduces to copying, padding and conversion, which need
  // no axis names.
  if ((layout_code::is_unordered(cpu_format_) || layout_code::is_unordered(hw_format_)) && cpu_format_ != hw_format_) {
    NIMORT_THROW(
        "AutoTransform: unordered layout (RowMajor/ColMajor/Generic) mixed with a named-axis layout is not supported "
        "(cpu_format=" +
        code_text(cpu_format_) + ", hw_format=" + code_text(hw_format_) + ")");
  }
  if (hw_format_ == layout_code::kNHW && cpu_format_ != layout_code::kNHW) {
    NIMORT_THROW("AutoTransform: NHW cross-format layout conversion is not supported (cpu_format=" +
                 code_text(cpu_format_) + ", hw_format=" + code_text(hw_format_) + ")");
  }
  // Cleared first so that a second init does not keep the axes of an earlier one. For unordered
  // and NHCWC tensors it stays empty, and the permuting helpers throw when they find it so.
  hw_dims_.reset();
  if (!layout_code::is_unordered(hw_format_) && nhcwc_block_ == 0) hw_dims_.emplace(hw_format_, channel_block_, hw_shape_);

  const std::vector<uint64_t>& d = hw_shape_;
  if (channel_block_ > 0) {
    // Reorders [H, C/S, W, N, S] to [N, C, H, W] with the channel blocks merged: {16, 2, 32, 1, 8}
    // gives {1, 16, 16, 32}. The extents came from 32-bit values, so the product cannot overflow.
    padded_shape_ = {d[3], d[4] * d[1], d[0], d[2]};
  } else if (nhcwc_block_ > 0) {
    // The same for [N, H, C/S, W, S]: {1, 16, 2, 32, 8} gives {1, 16, 16, 32}.
    padded_shape_ = {d[0], d[4] * d[2], d[1], d[3]};
  } else {
    // Unblocked layouts keep the NPU's own axis order, so for NHWC this shape is not in NCHW
    // order. Comparisons with the host shape therefore mean something only when the formats are
    // equal.
    padded_shape_ = hw_shape_;
  }

  // Starts from an empty plan, so a pair of types without a planned route does not reuse the plan
  // of an earlier init.
  plan_ = ChannelBlockedPlan{};
  const bool same16 = is_f16(cpu_dtype_) && is_f16(hw_dtype_);
  if ((is_f32(cpu_dtype_) && is_bf16(hw_dtype_)) || same16) {
    const CpuFeatures f = cpu_features();
    plan_ = plan_channel_blocked_conversion(cpu_format_, cpu_shape_, hw_format_, nhcwc_block_, hw_shape_,
                                            f.avx512f && f.avx512bw && f.avx512vl, same16);
  }
  // NHCWC has no generic route, because hw_dims_ is empty for it. Without a kind 1 or kind 2 plan,
  // run would have nothing to do the work, so it is refused here.
  if (nhcwc_block_ > 0 && plan_.kind != 1 && plan_.kind != 2) {
    NIMORT_THROW(
        "AutoTransform: NHCWC hw tensors are supported only as NCHW fp32 <-> 5D [N, H, C/S, W, S] bf16, or NCHW <-> 5D "
        "same-dtype (e.g. fp16) (cpu_dtype=" +
        cpu_dtype_ + ", hw_dtype=" + hw_dtype_ + ")");
  }
  // Runs the padding checks during setup, so an NPU extent smaller than the host's, or an
  // overflowing size, shows up before the first tensor arrives.
  if (is_pre_ && cpu_format_ == hw_format_ && cpu_shape_ != padded_shape_) {
    check_pad_shapes(cpu_shape_, padded_shape_, type_bytes(hw_dtype_));
  }
  // Scale and zero point come from the NPU tensor in both directions; run turns them into the
  // Quant the converters use.
  scale_ = npu->floatValue();
  zero_point_ = npu->intValue();
  return true;
}

// Takes over the caller's descriptor and replaces shape and type. For the host-to-NPU direction
// the shape is the merged padded one, four extents for a blocked layout, not the five of the NPU
// tensor.
TensorDesc AutoTransform::output_desc(const TensorDesc& desc) const {
  TensorDesc out = desc;
  out.shape = is_pre_ ? padded_shape_ : cpu_shape_;
  out.dtype = is_pre_ ? hw_dtype_ : cpu_dtype_;
  return out;
}

// ---- Size arithmetic and the pad / depad drivers ----------------------------------------

void AutoTransform::check_pad_shapes(const std::vector<uint64_t>& src_shape, const std::vector<uint64_t>& dst_shape,
                                     uint64_t e) {
  if (src_shape.empty()) NIMORT_THROW("AutoTransform pad: rank must be nonzero");
  if (src_shape.size() != dst_shape.size()) NIMORT_THROW("AutoTransform pad: source and destination ranks differ");
  for (size_t i = 0; i < src_shape.size(); ++i) {
    if (dst_shape[i] < src_shape[i]) {
      NIMORT_THROW(format_message("AutoTransform pad: destination extent {} is smaller than source extent {} at axis {}",
                                  dst_shape[i], src_shape[i], i));
    }
  }
  // The products are computed for their overflow checks and the results dropped. Later arithmetic
  // on these shapes can then rely on the sizes fitting 64 bits.
  checked_mul(checked_count(src_shape, "source element count"), e, "source byte size");
  checked_mul(checked_count(dst_shape, "destination element count"), e, "destination byte size");
}

// Strides are built from the innermost axis outward: {2, 3, 4} with two-byte elements gives {24,
// 8, 2}. depad_tensor uses it too, with the padded source shape.
std::vector<uint64_t> AutoTransform::dst_byte_strides(const std::vector<uint64_t>& dst_shape, uint64_t e) {
  std::vector<uint64_t> stride(dst_shape.size(), e);
  for (size_t i = dst_shape.size(); i-- > 1;) stride[i - 1] = checked_mul(stride[i], dst_shape[i], "destination byte strides");
  return stride;
}

void AutoTransform::pad_tensor(const void* src, void* dst, const std::vector<uint64_t>& src_shape,
                               const std::vector<uint64_t>& dst_shape, uint64_t e) {
  check_pad_shapes(src_shape, dst_shape, e);
  const uint64_t dst_bytes =
      checked_mul(checked_count(dst_shape, "destination element count"), e, "destination byte size");
  // The whole destination is cleared first and the data then copied to the low end of every axis,
  // so whatever the copies do not reach is the zero padding.
  std::memset(dst, 0, dst_bytes);
  const uint64_t src_count = checked_count(src_shape, "source element count");
  // An empty source still leaves a fully zeroed destination, which is why this test follows the
  // memset.
  if (src_count == 0) return;
  if (src_shape == dst_shape) {
    std::memcpy(dst, src, dst_bytes);
    return;
  }
  const auto* s = static_cast<const uint8_t*>(src);
  auto* d = static_cast<uint8_t*>(dst);
  const size_t r = src_shape.size();
  if (r > 4) {
    const std::vector<uint64_t> stride = dst_byte_strides(dst_shape, e);
    // k becomes the innermost axis on which the shapes differ. The axes after it match, so the
    // data from k inward is contiguous in both buffers. The loop stops because equal shapes have
    // already returned.
    size_t k = r - 1;
    while (src_shape[k] == dst_shape[k]) --k;  // the shapes differ somewhere
    uint64_t chunk = e;
    // For {2, 3, 4, 5, 6} padded to {2, 3, 8, 5, 6} with four-byte elements, k is 2, a chunk is 4
    // * 5 * 6 * 4 = 480 bytes, and the outer count is 2 * 3 = 6.
    for (size_t i = k; i < r; ++i) chunk = checked_mul(chunk, src_shape[i], "copy byte size");
    if (k == 0) {
      std::memcpy(d, s, chunk);
      return;
    }
    uint64_t outer = 1;
    for (size_t i = 0; i < k; ++i) outer = checked_mul(outer, src_shape[i], "outer iteration count");
    std::vector<uint64_t> index(k, 0);
    // The source is dense, so it moves on by one chunk per step, while the destination offset is
    // worked out anew from the index and the padded strides.
    for (uint64_t it = 0; it < outer; ++it, s += chunk) {
      uint64_t offset = 0;
      for (size_t i = 0; i < k; ++i) {
        const uint64_t part = checked_mul(index[i], stride[i], "destination byte offset");
        if (__builtin_add_overflow(offset, part, &offset)) {
          NIMORT_THROW("AutoTransform pad: size overflow while computing destination byte offset");
        }
      }
      // Written as a subtraction after the first test so that offset + chunk cannot wrap.
      if (offset > dst_bytes || dst_bytes - offset < chunk) NIMORT_THROW("AutoTransform pad: destination copy exceeds buffer size");
      std::memcpy(d + offset, s, chunk);
      // Counts the index up like an odometer: the last axis moves fastest, and an axis that
      // reaches its source extent returns to 0 and carries outward.
      for (size_t i = k; i-- > 0;) {
        if (++index[i] < src_shape[i]) break;
        index[i] = 0;
      }
    }
    return;
  }
  const std::array<uint64_t, 4> sa = aligned4(src_shape);
  const std::array<uint64_t, 4> da = aligned4(dst_shape);
  const uint64_t ws = sa[3] * e;
  const uint64_t wd = da[3] * e;
  // The engine works in 32-bit extents and byte sizes: only plans that fit are tried.
  if (ws < wd && wd <= 64 && fits31({da[0], da[1], da[2], wd, dst_bytes})) {
    try {
      const AlignUnalignDynamic plan(
          {static_cast<int32_t>(da[0]), static_cast<int32_t>(da[1]), static_cast<int32_t>(da[2]), static_cast<int32_t>(wd)},
          {{0, static_cast<int32_t>(sa[0])}, {0, static_cast<int32_t>(sa[1])}, {0, static_cast<int32_t>(sa[2])},
           {0, static_cast<int32_t>(ws)}});
      // A plan that is not eligible has written nothing, so control falls through to the row
      // copies with the zeroed buffer intact.
      if (plan.simd_eligible()) {
        plan.run(src, dst);
        return;
      }
    } catch (...) {
      // The row copies below give the same bytes.
      std::memset(dst, 0, dst_bytes);
    }
  }
  // For {1, 2, 3, 5} padded to {1, 2, 4, 8} with one-byte elements, the source strides are {30,
  // 15, 5} and the destination strides {64, 32, 8}, with 1 x 2 x 3 rows of 5 bytes.
  copy_rows(s, {sa[1] * sa[2] * ws, sa[2] * ws, ws}, d, {da[1] * da[2] * wd, da[2] * wd, wd}, {sa[0], sa[1], sa[2]}, ws);
}

void AutoTransform::depad_tensor(const void* src, void* dst, const std::vector<uint64_t>& padded_shape,
                                 const std::vector<uint64_t>& dense_shape, uint64_t e) {
  if (padded_shape.size() != dense_shape.size()) NIMORT_THROW("AutoTransform depad: source and destination ranks differ");
  const size_t r = dense_shape.size();
  // A dense extent beyond the padded one would read past the source.
  for (size_t i = 0; i < r; ++i) {
    if (dense_shape[i] > padded_shape[i]) {
      NIMORT_THROW(format_message("AutoTransform depad: source extent {} is smaller than destination extent {} at axis {}",
                                  padded_shape[i], dense_shape[i], i));
    }
  }
  const auto* s = static_cast<const uint8_t*>(src);
  auto* d = static_cast<uint8_t*>(dst);
  if (padded_shape == dense_shape) {
    std::memcpy(d, s, checked_mul(checked_count(dense_shape, "source element count"), e, "source byte size"));
    return;
  }
  // Nothing to copy. The element loop below writes before it tests its index, so it must not be
  // entered with an empty shape.
  if (checked_count(dense_shape, "source element count") == 0) return;
  // Once the padded size is known to fit, the unchecked stride products and offsets below cannot
  // overflow.
  checked_mul(checked_count(padded_shape, "destination element count"), e, "destination byte size");
  if (r > 4) {
    const std::vector<uint64_t> stride = dst_byte_strides(padded_shape, e);
    std::vector<uint64_t> index(r, 0);
    // Walks the dense output in order and computes each source offset from the index. Elements are
    // copied singly here; ranks up to 4 use the row copies instead.
    for (uint64_t out = 0;; out += e) {
      uint64_t offset = 0;
      for (size_t i = 0; i < r; ++i) offset += index[i] * stride[i];
      std::memcpy(d + out, s + offset, e);
      size_t i = r;
      while (i-- > 0) {
        if (++index[i] < dense_shape[i]) break;
        index[i] = 0;
      }
      // When every axis has wrapped, the loop's last decrement takes i below zero to the largest
      // size_t, which marks the end.
      if (i == static_cast<size_t>(-1)) return;
    }
  }
  const std::array<uint64_t, 4> u = aligned4(dense_shape);
  const std::array<uint64_t, 4> p = aligned4(padded_shape);
  const uint64_t row = u[3] * e;
  const std::array<uint64_t, 3> stride{p[1] * p[2] * p[3] * e, p[2] * p[3] * e, p[3] * e};
  // The engine route is limited to an outermost extent of 1. The last value tested is the byte
  // size of the whole padded source, so offsets within it fit 32 bits too.
  if (u[0] == 1 && fits31({u[1], u[2], row, stride[0], stride[1], stride[2], stride[0] * p[0]})) {
    try {
      const AlignUnalignDepadDynamic plan(
          {static_cast<int32_t>(u[0]), static_cast<int32_t>(u[1]), static_cast<int32_t>(u[2]), static_cast<int32_t>(row)},
          {static_cast<int32_t>(stride[0]), static_cast<int32_t>(stride[1]), static_cast<int32_t>(stride[2]), 1});
      if (plan.is_fast_copy_mode() || plan.is_downconvert_mode()) {
        plan.run(src, dst);
        return;
      }
    } catch (...) {
      // The row copies below give the same bytes.
    }
  }
  // Same row copies as in pad_tensor with the roles exchanged: padded strides on the source side,
  // dense ones on the destination side.
  copy_rows(s, stride, d, {u[1] * u[2] * row, u[2] * row, row}, {u[0], u[1], u[2]}, row);
}

// ---- Permutations -----------------------------------------------------------------------

void AutoTransform::transpose_nd(const void* src, void* dst, const std::vector<uint64_t>& shape,
                                 const std::vector<uint64_t>& perm, uint64_t e) {
  const size_t r = shape.size();
  if (perm.size() != r) NIMORT_THROW("AutoTransform: permutation rank differs from shape rank");
  std::vector<bool> seen(r, false);
  for (const uint64_t p : perm) {
    // A repeated or out-of-range axis would leave part of the input uncopied or index past the
    // shape, so the permutation is checked before use. perm[j] names the input axis that becomes
    // output axis j.
    if (p >= r || seen[p]) NIMORT_THROW("AutoTransform: invalid permutation");
    seen[p] = true;
  }
  const std::optional<uint64_t> bytes = shape_bytes(shape, e);
  if (!bytes) NIMORT_THROW("AutoTransform pad: size overflow while computing source byte size");
  if (r == 4 && cpu_features().avx512f) {
    bool small = true;
    for (const uint64_t x : shape) small = small && x <= 0xFFFFFFFFu;
    // The order of these tests matters: each prefix is known to be at most 524288 before it is
    // multiplied by an extent below 2^32, so the products cannot wrap.
    small = small && shape[0] <= 524288 && shape[0] * shape[1] <= 524288 && shape[0] * shape[1] * shape[2] <= 524288 &&
            *bytes <= 2097152;
    const auto u = [&](size_t i) { return static_cast<uint32_t>(shape[i]); };
    // These two permutations are the NCHW to NHWC move and its reverse. Other permutations and
    // larger tensors take the generic loop.
    if (small && perm == std::vector<uint64_t>{0, 2, 3, 1}) return transpose_nchw_to_nhwc(src, dst, u(0), u(1), u(2), u(3), e);
    if (small && perm == std::vector<uint64_t>{0, 3, 1, 2}) return transpose_nhwc_to_nchw(src, dst, u(0), u(1), u(2), u(3), e);
  }
  if (*bytes == 0) return;
  std::vector<uint64_t> stride(r, e);
  for (size_t i = r; i-- > 1;) stride[i - 1] = stride[i] * shape[i];
  std::vector<uint64_t> extent(r), step(r), index(r, 0);
  for (size_t j = 0; j < r; ++j) {
    // The output is written densely, so its axis j has the extent and the byte step of input axis
    // perm[j].
    extent[j] = shape[perm[j]];
    step[j] = stride[perm[j]];
  }
  const auto* s = static_cast<const uint8_t*>(src);
  auto* d = static_cast<uint8_t*>(dst);
  uint64_t offset = 0;
  for (uint64_t out = 0; out < *bytes; out += e) {
    std::memcpy(d + out, s + offset, e);
    for (size_t j = r; j-- > 0;) {
      // The source offset is kept up to date instead of recomputed: an axis that wraps takes back
      // its whole span and carries outward. For shape {2, 3}, perm {1, 0} and one-byte elements
      // the offsets run 0, 3, 1, 4, 2, 5.
      offset += step[j];
      if (++index[j] < extent[j]) break;
      offset -= step[j] * extent[j];
      index[j] = 0;
    }
  }
}

void AutoTransform::transpose_twice(const void* src, void* dst, const std::vector<uint64_t>& shape1,
                                    const std::vector<uint64_t>& perm1, const std::vector<uint64_t>& shape2,
                                    const std::vector<uint64_t>& perm2, uint64_t e) {
  const std::optional<uint64_t> bytes = shape_bytes(shape1, e);
  if (!bytes) NIMORT_THROW("AutoTransform pad: size overflow while computing source byte size");
  const std::unique_ptr<uint8_t[]> tmp = zeroed(*bytes);
  // The first result is dense, so the second call may read the same bytes under shape2. That needs
  // shape2 to have as many elements as shape1, as when two neighbouring axes are merged into one.
  transpose_nd(src, tmp.get(), shape1, perm1, e);
  transpose_nd(tmp.get(), dst, shape2, perm2, e);
}

void AutoTransform::pad_and_permute(const void* src, void* dst, const std::vector<uint64_t>& cpu_shape,
                                    uint64_t e) const {
  if (!hw_dims_) NIMORT_THROW("AutoTransform: the hw layout has no named axes to permute");
  const TensorDims& td = *hw_dims_;
  // The returned position is not needed; the call is there to throw on a host layout that is not
  // flat.
  get_char(cpu_format_, kAxisN);  // the host layout must be a flat one
  const size_t r = cpu_shape.size();
  const uint64_t block = static_cast<uint64_t>(channel_block_);
  // Every named NPU axis must come from one host axis.
  const size_t named = td.dims.size() - (block > 0 ? 1 : 0);
  if (r != named || r > 4) {
    NIMORT_THROW(format_message("AutoTransform: host rank {} does not match the {} named axes of the hw tensor", r, named));
  }
  std::vector<int32_t> axis_at(r);
  for (size_t i = 0; i < r; ++i) {
    int32_t axis = -1;
    for (int32_t a = 0; a < 4; ++a) {
      // Inverts get_char: axis_at[i] becomes the named axis found at host position i.
      if (get_char(cpu_format_, a) == static_cast<int32_t>(i)) axis = a;
    }
    // Refuses an axis the NPU layout lacks, or one whose position lies beyond its named dims,
    // before that position is used as an index.
    if (td.axis_pos[axis] < 0 || static_cast<size_t>(td.axis_pos[axis]) >= named) {
      throw std::runtime_error("AutoTransform: dim char not found in layout");
    }
    axis_at[i] = axis;
  }
  std::vector<uint64_t> x(r), split, perm(block > 0 ? r + 1 : r);
  for (size_t i = 0; i < r; ++i) {
    const int32_t p = td.axis_pos[axis_at[i]];
    x[i] = td.dims[p];
    // x holds the NPU extents in host order. The channel extent counts whole blocks: 3 blocks of 4
    // are 12 channels.
    if (block > 0 && axis_at[i] == kAxisC) x[i] = checked_mul(block, td.dims[p], "destination element count");
  }
  if (block == 0) {
    split = x;
    for (size_t j = 0; j < r; ++j) perm[td.axis_pos[axis_at[j]]] = j;
  } else {
    // Splits C into its block count and block so that one permutation can place both. For NCHW to
    // NPU dims {2, 3, 5, 1, 4}, x is {1, 12, 2, 5}, split is {1, 3, 4, 2, 5} and perm is {3, 1, 4,
    // 0, 2}.
    for (size_t j = 0; j < r; ++j) {
      const size_t at = split.size();
      if (axis_at[j] == kAxisC) {
        split.push_back(td.dims[td.axis_pos[kAxisC]]);
        split.push_back(block);
        perm[td.axis_pos[kAxisC]] = at;
        perm[r] = at + 1;
      } else {
        split.push_back(x[j]);
        perm[td.axis_pos[axis_at[j]]] = at;
      }
    }
  }
  // With no padding to add, the source already has the split shape in memory, so the temporary is
  // saved.
  if (cpu_shape == x) return transpose_nd(src, dst, split, perm, e);
  check_pad_shapes(cpu_shape, x, e);
  // The optional may be read without a test: split has the same element product as x, and
  // check_pad_shapes has just shown that it fits.
  const std::unique_ptr<uint8_t[]> tmp = zeroed(*shape_bytes(split, e));
  // Padding happens in host order, before the permutation, because after it the channel axis is
  // split and can no longer be padded as one extent.
  pad_tensor(src, tmp.get(), cpu_shape, x, e);
  transpose_nd(tmp.get(), dst, split, perm, e);
}

void AutoTransform::permute_and_depad(const void* src, void* dst, const std::vector<uint64_t>& cpu_shape,
                                      uint64_t e) const {
  if (!hw_dims_) NIMORT_THROW("AutoTransform: the hw layout has no named axes to permute");
  const TensorDims& td = *hw_dims_;
  const size_t R = td.dims.size();
  const uint64_t block = static_cast<uint64_t>(channel_block_);
  const size_t named = R - (block > 0 ? 1 : 0);
  if (named != 4 || cpu_shape.size() != 4) {
    NIMORT_THROW(format_message("AutoTransform: host rank {} does not match the {} named axes of the hw tensor",
                                cpu_shape.size(), named));
  }
  std::vector<uint64_t> merged, perm1, perm2(named);
  // perm2 maps each host position to the NPU position holding the same axis. For NPU order H, C,
  // W, N and an NCHW host it is {3, 1, 0, 2}.
  for (size_t i = 0; i < named; ++i) perm2[get_char(cpu_format_, td.pos_axis[i])] = i;
  if (block == 0) {
    merged = td.dims;
  } else {
    const size_t cpos = static_cast<size_t>(td.axis_pos[kAxisC]);
    for (size_t i = 0; i < named; ++i) {
      merged.push_back(i == cpos ? checked_mul(block, td.dims[i], "destination element count") : td.dims[i]);
      perm1.push_back(i);
      // Brings the trailing S directly behind C/S, so that the pair can be read as one channel
      // axis. Dims {2, 3, 5, 1, 4} use perm1 {0, 1, 4, 2, 3} and merge to {2, 12, 5, 1}.
      if (i == cpos) perm1.push_back(R - 1);
    }
  }
  const std::optional<uint64_t> bytes = shape_bytes(merged, e);
  if (!bytes) NIMORT_THROW("AutoTransform pad: size overflow while computing source byte size");
  const std::unique_ptr<uint8_t[]> tmp = zeroed(*bytes);
  if (block == 0) {
    transpose_nd(src, tmp.get(), padded_shape_, perm2, e);
  } else {
    // The first permutation makes S adjacent to C/S; the second reads the merged shape and puts
    // the axes in host order.
    transpose_twice(src, tmp.get(), td.dims, perm1, merged, perm2, e);
  }
  std::vector<uint64_t> f(named);
  // The padded extents in host order, as depad_tensor expects its source: {2, 12, 5, 1} under {3,
  // 1, 0, 2} gives {1, 12, 2, 5}.
  for (size_t i = 0; i < named; ++i) f[i] = merged[perm2[i]];
  depad_tensor(tmp.get(), dst, f, cpu_shape, e);
}

// ---- run --------------------------------------------------------------------------------

struct AutoTransform::Io {
  // State of a single run call. run fills it and passes it by reference to the const row
  // functions, so the buffers and quantization values of a call do not end up in members.
  const void* in;
  void* out;
  uint64_t in_bytes;   // the caller's storage sizes
  uint64_t out_bytes;
  const Tensor* input;
  const Tensor* output;
  Quant q;
};

namespace {

void require_input(uint64_t have, uint64_t need) {
  // Storage larger than needed is accepted; a shortfall alone throws.
  if (have < need) NIMORT_THROW(format_message("AutoTransform: input tensor holds {} bytes, {} needed", have, need));
}
void require_output(uint64_t have, uint64_t need) {
  if (have < need) NIMORT_THROW(format_message("AutoTransform: output tensor holds {} bytes, {} needed", have, need));
}

[[noreturn]] void rank_failure(const char* direction, const char* pair) {
  NIMORT_THROW(std::string("AutoTransform: HCWNC ") + direction + " (" + pair + ") requires 4D cpu shape");
}

}  // namespace

void AutoTransform::copy_pre(const Io& io, uint64_t e) const {
  // The order of the tests matters: pad_tensor is valid only when both sides list their axes
  // alike, so layout changes and blocked layouts leave first.
  if (cpu_format_ != hw_format_ || channel_block_ > 0) return pad_and_permute(io.in, io.out, cpu_shape_, e);
  if (cpu_shape_ != padded_shape_) return pad_tensor(io.in, io.out, cpu_shape_, padded_shape_, e);
  // The copy length is the caller's input size, not one derived from the shape, so the output has
  // to be measured against that number.
  require_output(io.out_bytes, io.in_bytes);
  std::memcpy(io.out, io.in, io.in_bytes);
}

void AutoTransform::copy_post(const Io& io, uint64_t e) const {
  if (cpu_format_ == hw_format_) {
    if (padded_shape_ != cpu_shape_) return depad_tensor(io.in, io.out, padded_shape_, cpu_shape_, e);
    // Here the length is the output's size, so the input is the side that has to hold enough.
    require_input(io.in_bytes, io.out_bytes);
    std::memcpy(io.out, io.in, io.out_bytes);
    return;
  }
  // Moves NHWC to NCHW in one pass without a temporary. `at` steps through every padded source
  // element, while those outside the host extents are left out.
  if (hw_format_ == layout_code::kNHWC && cpu_format_ == layout_code::kNCHW && padded_shape_.size() == 4 &&
      cpu_shape_.size() == 4) {
    const uint64_t N = cpu_shape_[0], C = cpu_shape_[1], H = cpu_shape_[2], W = cpu_shape_[3];
    const uint64_t PN = padded_shape_[0], PH = padded_shape_[1], PW = padded_shape_[2], PC = padded_shape_[3];
    const auto* s = static_cast<const uint8_t*>(io.in);
    auto* d = static_cast<uint8_t*>(io.out);
    uint64_t at = 0;
    for (uint64_t n = 0; n < PN; ++n)
      for (uint64_t h = 0; h < PH; ++h)
        for (uint64_t w = 0; w < PW; ++w)
          for (uint64_t c = 0; c < PC; ++c, at += e) {
            if (n < N && h < H && w < W && c < C) std::memcpy(d + (((n * C + c) * H + h) * W + w) * e, s + at, e);
          }
    return;
  }
  permute_and_depad(io.in, io.out, cpu_shape_, e);
}

bool AutoTransform::run(const Tensor* input, Tensor* output) {
  if (input == nullptr || output == nullptr) NIMORT_THROW("AutoTransform: null tensor pointer");
  if (input->data == nullptr) NIMORT_THROW("AutoTransform: null input data pointer");
  if (output->data == nullptr) NIMORT_THROW("AutoTransform: null output data pointer");
  Io io{input->data, output->data, tensor_size_bytes(*input), tensor_size_bytes(*output), input, output, {}};
  // Nothing changes between the two sides, so the bytes are copied as they are; scale and zero
  // point are not applied on this route.
  if (cpu_dtype_ == hw_dtype_ && cpu_format_ == hw_format_ && cpu_shape_ == padded_shape_) {
    require_output(io.out_bytes, io.in_bytes);
    std::memcpy(io.out, io.in, io.in_bytes);
    return true;
  }
  // The reciprocal is taken once per call, so the quantizers multiply and do not divide.
  io.q.inv = 1.0f / scale_;
  io.q.z = static_cast<float>(zero_point_);
  io.q.scale = scale_;
  if (is_pre_) {
    run_pre(io);
  } else {
    run_post(io);
  }
  return true;
}

namespace {

// What the table row needs of the two tensors, before it writes.
void require_sizes(const std::string& in_type, const std::vector<uint64_t>& in_shape,
                   const std::string& out_type, const std::vector<uint64_t>& out_shape, uint64_t in_bytes,
                   uint64_t out_bytes) {
  const std::optional<uint64_t> need_in = shape_bytes(in_shape, type_bytes(in_type));
  const std::optional<uint64_t> need_out = shape_bytes(out_shape, type_bytes(out_type));
  // A size that overflowed is treated as the largest possible need, so it fails as a storage
  // shortfall instead of passing as a small number.
  require_input(in_bytes, need_in.value_or(std::numeric_limits<uint64_t>::max()));
  require_output(out_bytes, need_out.value_or(std::numeric_limits<uint64_t>::max()));
}

}  // namespace

void AutoTransform::run_pre(const Io& io) const {
  const std::string& c = cpu_dtype_;
  const std::string& h = hw_dtype_;
  const uint64_t S = static_cast<uint64_t>(channel_block_);
  const bool nchw = cpu_format_ == layout_code::kNCHW;
  const bool four = cpu_shape_.size() == 4;
  // The fallback of 0 does not reach a conversion: a count that overflowed makes require_sizes
  // throw before the rows below run.
  const uint64_t n = element_count(cpu_shape_).value_or(0);

  // The shared convert-then-place pattern.
  const auto convert_then_place = [&](Conv conv, uint64_t e2) {
    // Conversion comes before padding, so padding is zero bytes of the NPU type and not a
    // quantized zero: with a zero point of 3, real zeros become 3 while padding stays 0. e2 is the
    // size of the converted element.
    if (cpu_format_ == hw_format_ && S == 0) {
      if (cpu_shape_ == padded_shape_) return conv(io.in, io.out, n, io.q);
      const std::unique_ptr<uint8_t[]> tmp = zeroed(n * e2);
      conv(io.in, tmp.get(), n, io.q);
      return pad_tensor(tmp.get(), io.out, cpu_shape_, padded_shape_, e2);
    }
    const std::unique_ptr<uint8_t[]> tmp = zeroed(n * e2);
    conv(io.in, tmp.get(), n, io.q);
    pad_and_permute(tmp.get(), io.out, cpu_shape_, e2);
  };

  // The row is chosen first and carried out later, so an unsupported pair, a wrong rank or short
  // storage throws before the output is touched.
  enum class Row { kUnsupported, kF32, kBf16, kConvert, kI8Quant, kI8, kI16, kF16, kCopy4, kCopy8 };
  Row row = Row::kUnsupported;
  Conv conv = nullptr;
  uint64_t e2 = 0;
  if (is_f32(c)) {
    if (is_f32(h)) row = Row::kF32;
    else if (is_bf16(h)) row = Row::kBf16;
    else if (is_f16(h)) row = Row::kConvert, conv = fp32_to_fp16, e2 = 2;
    else if (is_i8(h)) row = Row::kI8Quant;
    else if (h == "int16") row = Row::kConvert, conv = quantize_int16, e2 = 2;
    else if (h == "int32") row = Row::kConvert, conv = quantize_int32, e2 = 4;
    else if (h == "int64") row = Row::kConvert, conv = quantize_int64, e2 = 8;
    else if (h == "uint32") row = Row::kConvert, conv = quantize_uint32, e2 = 4;
    else if (h == "uint64") row = Row::kConvert, conv = quantize_uint64, e2 = 8;
  }
  if (row == Row::kUnsupported) {
    // Pairs with a source other than float32. Integer pairs of equal width share a copying row,
    // whatever their signs.
    if (is_f16(c) && is_i8(h)) row = Row::kConvert, conv = quantize_fp16_to_int8, e2 = 1;
    else if (is_f16(c) && is_bf16(h)) row = Row::kConvert, conv = fp16_to_bf16, e2 = 2;
    else if (c == "int8" && is_bf16(h)) row = Row::kConvert, conv = int_to_bf16<int8_t>, e2 = 2;
    else if (c == "uint8" && is_bf16(h)) row = Row::kConvert, conv = int_to_bf16<uint8_t>, e2 = 2;
    else if (is_i8(c) && is_i8(h)) row = Row::kI8;
    else if (is_i16(c) && is_i16(h)) row = Row::kI16;
    else if (is_f16(c) && is_f16(h)) row = Row::kF16;
    else if (is_i32(c) && is_i32(h)) row = Row::kCopy4;
    else if (is_i64(c) && is_i64(h)) row = Row::kCopy8;
    else if (c == "int64" && is_bf16(h)) row = Row::kConvert, conv = int_to_bf16<int64_t>, e2 = 2;
    else if (c == "uint64" && is_bf16(h)) row = Row::kConvert, conv = int_to_bf16<uint64_t>, e2 = 2;
    else if (is_bool(c) && is_i8(h)) row = Row::kConvert, conv = quantize_bool_to_int8, e2 = 1;
  }
  if (row == Row::kUnsupported) {
    NIMORT_THROW("AutoTransform: unsupported dtype pair for pre-processing: " + c + " \u2192 " + h);
  }
  // The pack loops index four host extents without looking at the rank. Blocked rows without this
  // check reach pad_and_permute, which compares the ranks itself.
  const auto rank_check = [&](const char* pair) {
    if (S > 0 && !four) rank_failure("pre", pair);
  };
  if (row == Row::kF32) rank_check("fp32\u2192fp32");
  // A plan brings its own route, so the rank matters here only when there is none.
  if (row == Row::kBf16 && plan_.kind == 0) rank_check("fp32\u2192bf16");
  if (row == Row::kI8Quant) rank_check("fp32\u2192int8");
  if (row == Row::kI8) rank_check("int8\u2192int8");
  // The NPU size is taken from hw_shape_, whose product includes the block, so it covers the
  // padding too.
  require_sizes(c, cpu_shape_, h, hw_shape_, io.in_bytes, io.out_bytes);

  switch (row) {
    case Row::kF32:
      if (S == 0) return copy_pre(io, 4);
      // An NCHW host is packed in one pass. Other host layouts go through pad_and_permute and its
      // temporaries.
      if (nchw) return hcwnc_pack<uint32_t, uint32_t, identity<uint32_t, uint32_t>>(io.in, io.out, padded_shape_, cpu_shape_, S);
      return pad_and_permute(io.in, io.out, cpu_shape_, 4);
    case Row::kBf16:
      // The plan kinds must be tried before the generic routes: for an NHCWC tensor the plan is
      // the only way through, as it has no named axes to permute.
      if (plan_.kind == 1) {
        nchw_to_channel_blocked_bf16(io.in, io.out, cpu_shape_[0], cpu_shape_[1], cpu_shape_[2], cpu_shape_[3], plan_);
        return;
      }
      if (plan_.kind == 4) return nchw_channels_fp32_to_bf16_padded(io.in, io.out, plan_.rows, plan_.cols, plan_.padded_cols);
      if (plan_.kind == 3) return rows_fp32_to_bf16_padded_avx512(io.in, io.out, plan_.rows, plan_.cols, plan_.padded_cols);
      if (S > 0 && nchw) return hcwnc_pack<uint32_t, uint16_t, bf16_of_bits>(io.in, io.out, padded_shape_, cpu_shape_, S);
      return convert_then_place(fp32_to_bf16_rows, 2);
    case Row::kI8Quant: {
      if (S == 0) return convert_then_place(quantize_int8, 1);
      const std::unique_ptr<uint8_t[]> tmp = zeroed(n);
      // Quantizes the dense host data in one run, where the vector kernels apply, and then places
      // the resulting bytes.
      quantize_int8(io.in, tmp.get(), n, io.q);
      if (nchw) return hcwnc_pack<uint8_t, uint8_t, identity<uint8_t, uint8_t>>(tmp.get(), io.out, padded_shape_, cpu_shape_, S);
      return pad_and_permute(tmp.get(), io.out, cpu_shape_, 1);
    }
    case Row::kI8:
      if (S == 0) return copy_pre(io, 1);
      if (nchw) return hcwnc_pack<uint8_t, uint8_t, identity<uint8_t, uint8_t>>(io.in, io.out, padded_shape_, cpu_shape_, S);
      return pad_and_permute(io.in, io.out, cpu_shape_, 1);
    case Row::kI16:
      // The rank is part of the condition because this row has no rank_check; a blocked layout
      // with another rank goes on to pad_and_permute, which reports it.
      if (S > 0 && nchw && four) {
        return hcwnc_pack<uint16_t, uint16_t, identity<uint16_t, uint16_t>>(io.in, io.out, padded_shape_, cpu_shape_, S);
      }
      return copy_pre(io, 2);
    case Row::kF16:
      if (plan_.kind == 2) {
        return nchw_to_channel_blocked_u16(io.in, io.out, cpu_shape_[0], cpu_shape_[1], cpu_shape_[2], cpu_shape_[3], plan_);
      }
      return copy_pre(io, 2);
    case Row::kCopy4:
      return copy_pre(io, 4);
    case Row::kCopy8:
      return copy_pre(io, 8);
    case Row::kConvert:
      return convert_then_place(conv, e2);
    case Row::kUnsupported:
      break;
  }
}

void AutoTransform::run_post(const Io& io) const {
  const std::string& h = hw_dtype_;
  const std::string& c = cpu_dtype_;
  const uint64_t S = static_cast<uint64_t>(channel_block_);
  const bool nchw = cpu_format_ == layout_code::kNCHW;
  const bool nhwc = cpu_format_ == layout_code::kNHWC;
  const bool four = cpu_shape_.size() == 4;
  const uint64_t n = element_count(cpu_shape_).value_or(0);

  // place-then-convert: the NPU values moved to host order first, then converted.
  const auto place_then_convert = [&](Conv conv, uint64_t e1) {
    // Padding is dropped first, so only the n host elements are converted. e1 is therefore the
    // size of the NPU element, the type the temporary holds.
    if (cpu_format_ == hw_format_) {
      if (padded_shape_ == cpu_shape_) return conv(io.in, io.out, n, io.q);
      const std::unique_ptr<uint8_t[]> tmp = zeroed(n * e1);
      depad_tensor(io.in, tmp.get(), padded_shape_, cpu_shape_, e1);
      return conv(tmp.get(), io.out, n, io.q);
    }
    const std::unique_ptr<uint8_t[]> tmp = zeroed(n * e1);
    permute_and_depad(io.in, tmp.get(), cpu_shape_, e1);
    conv(tmp.get(), io.out, n, io.q);
  };
  // convert-then-depad: the whole NPU tensor converted, then moved.
  const auto convert_then_depad = [&](Conv conv, uint64_t e2) {
    // Counts the padded elements, because the whole NPU tensor is converted before the padding is
    // removed. Here the temporary holds host elements, so e2 is their size.
    const uint64_t np = element_count(padded_shape_).value_or(0);
    if (cpu_format_ == hw_format_ && padded_shape_ == cpu_shape_) return conv(io.in, io.out, np, io.q);
    const std::unique_ptr<uint8_t[]> tmp = zeroed(np * e2);
    conv(io.in, tmp.get(), np, io.q);
    if (cpu_format_ == hw_format_) return depad_tensor(tmp.get(), io.out, padded_shape_, cpu_shape_, e2);
    permute_and_depad(tmp.get(), io.out, cpu_shape_, e2);
  };

  enum class Row { kUnsupported, kF32, kBf16, kF16Wide, kI8Deq, kConvert, kSame, kF16, kBoolCopy, kDepad };
  Row row = Row::kUnsupported;
  Conv conv = nullptr;
  // Its meaning depends on the row: for kConvert it is the NPU element size, for kDepad the host
  // element size, and for kSame both. A new entry has to follow the helper it ends in.
  uint64_t e = 0;
  // Set for the kSame entries alone, which are also the ones that read it in the rank check.
  const char* pair = nullptr;
  if (is_f32(c)) {
    if (is_f32(h)) row = Row::kF32;
    else if (is_bf16(h)) row = Row::kBf16;
    else if (is_f16(h)) row = Row::kF16Wide;
    else if (is_i8(h)) row = Row::kI8Deq;
    else if (h == "int16") row = Row::kConvert, conv = dequantize_int16, e = 2;
    else if (h == "int32") row = Row::kConvert, conv = dequantize_int32, e = 4;
    else if (h == "int64") row = Row::kConvert, conv = dequantize_int64, e = 8;
    else if (h == "uint32") row = Row::kConvert, conv = dequantize_uint32, e = 4;
    else if (h == "uint64") row = Row::kConvert, conv = dequantize_uint64, e = 8;
  }
  if (row == Row::kUnsupported) {
    if (is_i8(h) && is_i8(c)) row = Row::kSame, e = 1, pair = "int8\u2192int8";
    else if (is_i16(h) && is_i16(c)) row = Row::kSame, e = 2, pair = "int16\u2192int16";
    else if (is_f16(h) && is_f16(c)) row = Row::kF16;
    else if (is_i32(h) && is_i32(c)) row = Row::kSame, e = 4, pair = "int32\u2192int32";
    else if (is_i64(h) && is_i64(c)) row = Row::kSame, e = 8, pair = "int64\u2192int64";
    else if (is_bool(h) && is_i8(c)) row = Row::kBoolCopy;
    else if (is_bf16(h) && c == "int8") row = Row::kDepad, conv = bf16_to_small_saturate<int8_t, -128, 127>, e = 1;
    else if (is_bf16(h) && c == "uint8") row = Row::kDepad, conv = bf16_to_small_saturate<uint8_t, 0, 255>, e = 1;
    else if (is_bf16(h) && is_f16(c)) row = Row::kDepad, conv = bf16_to_fp16, e = 2;
    else if (is_i8(h) && is_f16(c)) row = Row::kConvert, conv = dequantize_int8_to_fp16, e = 1;
    else if (is_bf16(h) && is_i64(c)) row = Row::kDepad, conv = quantize_bf16_to_int64, e = 8;
  }
  if (row == Row::kUnsupported) {
    NIMORT_THROW("AutoTransform: unsupported dtype pair for post-processing: " + h + " \u2192 " + c);
  }
  const auto rank_check = [&](const char* p) {
    if (S > 0 && !four) rank_failure("post", p);
  };
  if (row == Row::kF32) rank_check("fp32\u2192fp32");
  if (row == Row::kBf16 && plan_.kind == 0) rank_check("bf16\u2192fp32");
  if (row == Row::kF16Wide) rank_check("fp16\u2192fp32");
  if (row == Row::kI8Deq) rank_check("int8\u2192fp32");
  // pair is not null here, since each kSame entry sets it.
  if (row == Row::kSame) rank_check(pair);
  require_sizes(h, hw_shape_, c, cpu_shape_, io.in_bytes, io.out_bytes);

  switch (row) {
    case Row::kF32:
      if (S == 0) return copy_post(io, 4);
      // The unpack loop writes either flat host order directly, so no temporary is needed.
      if (nchw || nhwc) {
        return hcwnc_unpack<uint32_t, uint32_t, identity<uint32_t, uint32_t>>(io.in, io.out, padded_shape_, cpu_shape_, S, nhwc);
      }
      return permute_and_depad(io.in, io.out, cpu_shape_, 4);
    case Row::kBf16:
      if (plan_.kind == 1) {
        const CpuFeatures f = cpu_features();
        // Both kernels take the same arguments, so the processor test only selects the function.
        const auto kernel = f.avx512f && f.avx512bw && f.avx512vl ? channel_blocked_bf16_to_nchw_avx512 : channel_blocked_bf16_to_nchw;
        return kernel(io.in, io.out, plan_, cpu_shape_[0], cpu_shape_[1], cpu_shape_[2], cpu_shape_[3]);
      }
      if (plan_.kind == 4) return nchw_channels_bf16_to_fp32_depadded(io.in, io.out, plan_.rows, plan_.cols, plan_.padded_cols);
      // The argument order differs from the kind 4 call above: the padded width comes before the
      // dense one.
      if (plan_.kind == 3) return rows_bf16_to_fp32_depadded_avx512(io.in, io.out, plan_.rows, plan_.padded_cols, plan_.cols);
      if (S == 0) {
        // With equal formats, depadding and widening are joined in one call for ranks 1 to 6;
        // other cases place first and convert after.
        if (cpu_format_ == hw_format_ && padded_shape_ != cpu_shape_ && !padded_shape_.empty() && padded_shape_.size() <= 6) {
          bf16_depad_to_fp32(io.in, io.out, padded_shape_, cpu_shape_, true);
          return;
        }
        return place_then_convert(bf16_to_fp32_rows, 2);
      }
      if (nchw || nhwc) return hcwnc_unpack<uint16_t, uint32_t, widen_bf16>(io.in, io.out, padded_shape_, cpu_shape_, S, nhwc);
      return place_then_convert(bf16_to_fp32_rows, 2);
    case Row::kF16Wide:
      // An NCHW host is unpacked and widened element by element in one pass; an NHWC host takes
      // the route through a temporary.
      if (S > 0 && nchw) return hcwnc_unpack<uint16_t, uint32_t, widen_f16>(io.in, io.out, padded_shape_, cpu_shape_, S, false);
      return place_then_convert(fp16_to_fp32, 2);
    case Row::kI8Deq: {
      if (S == 0) return place_then_convert(dequantize_int8, 1);
      const std::unique_ptr<uint8_t[]> tmp = zeroed(n);
      if (nchw || nhwc) {
        // The bytes are moved before they are converted, so unpacking can use the de-blocking
        // kernel and dequantizing a vector one. The move ignores the sign; dequantize_int8 then
        // reads the bytes as signed.
        hcwnc_unpack_same<uint8_t>(io.in, tmp.get(), padded_shape_, cpu_shape_, S, nhwc);
      } else {
        permute_and_depad(io.in, tmp.get(), cpu_shape_, 1);
      }
      return dequantize_int8(tmp.get(), io.out, n, io.q);
    }
    case Row::kSame:
      if (S == 0) return copy_post(io, e);
      if (nchw || nhwc) {
        // Only the width selects the template, since no value is interpreted. The kSame entries
        // set 1, 2, 4 or 8, so the default case is the eight-byte one.
        switch (e) {
          case 1: return hcwnc_unpack_same<uint8_t>(io.in, io.out, padded_shape_, cpu_shape_, S, nhwc);
          case 2: return hcwnc_unpack_same<uint16_t>(io.in, io.out, padded_shape_, cpu_shape_, S, nhwc);
          case 4: return hcwnc_unpack_same<uint32_t>(io.in, io.out, padded_shape_, cpu_shape_, S, nhwc);
          default: return hcwnc_unpack_same<uint64_t>(io.in, io.out, padded_shape_, cpu_shape_, S, nhwc);
        }
      }
      return permute_and_depad(io.in, io.out, cpu_shape_, e);
    case Row::kF16:
      if (plan_.kind == 2) {
        return channel_blocked_to_nchw_u16(io.in, io.out, cpu_shape_[0], cpu_shape_[1], cpu_shape_[2], cpu_shape_[3], plan_);
      }
      return copy_post(io, 2);
    case Row::kBoolCopy:
      // Boolean bytes reach the 8-bit host tensor as they are stored, without scale or zero point.
      return copy_post(io, 1);
    case Row::kConvert:
      return place_then_convert(conv, e);
    case Row::kDepad:
      return convert_then_depad(conv, e);
    case Row::kUnsupported:
      break;
  }
}

}  // namespace nimort
