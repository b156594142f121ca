// The element conversions of AutoTransform against plain references of their rules: the
// lanes and the tail of each member separately, every count from 0 to 70 and a million
// random elements, in the plain form everywhere and in the processor's form where it has
// the extensions. Buffers end at an inaccessible page, so a read or write past `count`
// faults.

#include <gtest/gtest.h>
#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "fp32_patterns.h"
#include "guarded_buffer.h"
#include "pad_test_support.h"
#include "platform/os/cpu_features.h"
#include "transform/auto_transform_kernels.h"
#include "transform/half_precision.h"
#include "utils/cpu_features.h"
#include "vector_forms.h"

namespace {

using nimort::testing::Form;
using nimort::testing::GuardedBuffer;

// The copy through memcpy keeps the exact pattern, NaN payload and sign of zero included, and
// avoids the aliasing violation a pointer cast would be. The checks on fp32 and fp16 results
// compare such patterns, since a NaN never equals itself as a float.
uint32_t bits_of(float x) {
  uint32_t b;
  std::memcpy(&b, &x, 4);
  return b;
}
float from_bits(uint32_t b) {
  float x;
  std::memcpy(&x, &b, 4);
  return x;
}
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// ---- references, by arithmetic on doubles ---------------------------------------------

// Binary16 widening; a NaN comes out quiet, as the conversion instructions make it.
uint32_t ref_widen(uint16_t h) {
  const uint32_t sign = h >> 15;
  const int e = (h >> 10) & 31;
  const uint32_t m = h & 1023u;
  // The payload moves up by 13 bits and the quiet bit 0x400000 is set for a NaN only: 0x7C01
  // becomes 0x7FC02000, while infinity, 0x7C00, becomes 0x7F800000.
  if (e == 31) return (sign << 31) | 0x7F800000u | (m != 0 ? 0x400000u | (m << 13) : 0u);
  // A zero exponent field means a subnormal, m units of 2^-24 with no implicit leading 1.
  // Otherwise the value is (1024 + m) x 2^(e - 25): 0x7BFF has e 30 and m 1023, so 2047 x 32 =
  // 65504.
  const double v = e == 0 ? std::ldexp(static_cast<double>(m), -24) : std::ldexp(1024.0 + m, e - 25);
  // Every finite binary16 value fits fp32 exactly, so this cast does not round. Negating the
  // double keeps the sign of zero: 0x8000 gives 0x80000000.
  return bits_of(static_cast<float>(sign != 0 ? -v : v));
}

// Binary16 narrowing, nearest even; a NaN keeps its sign and upper payload, made quiet.
uint16_t ref_narrow(uint32_t b) {
  const float x = from_bits(b);
  const auto sign = static_cast<uint16_t>((b >> 16) & 0x8000u);
  // Or-ing in 0x7E00 sets the exponent and the quiet bit, so a NaN whose upper payload is zero
  // stays a NaN: 0x7F800001 gives 0x7E00, where the shifted bits alone would leave nothing to mark
  // it.
  if (std::isnan(x)) return static_cast<uint16_t>(sign | 0x7E00u | ((b >> 13) & 0x3FFu));
  const double a = std::fabs(static_cast<double>(x));
  // 65520 lies halfway between 65504, the largest finite binary16 value, and 65536. The tie goes
  // to the even side, which is out of range, hence infinity from 65520 on; infinite inputs leave
  // here too.
  if (a >= 65520.0) return static_cast<uint16_t>(sign | 0x7C00u);
  // Below 2^-14 the step between results is a constant 2^-24, so rounding is done in those units.
  // 2^-25 is half a unit and goes to the even 0.
  if (a < std::ldexp(1.0, -14)) {
    // Units of 2^-24; 1024 units is the smallest normal, whose pattern is 0x400 too.
    return static_cast<uint16_t>(sign | static_cast<uint16_t>(std::nearbyint(std::ldexp(a, 24))));
  }
  // frexp returns a fraction in [0.5, 1), so the exponent of the 1.m form is k - 1. For 65.5, k is
  // 7 and e is 6; 65.5 / 64 - 1 = 0.0234375, times 1024 is m = 24, and (6 + 15) << 10 | 24 is
  // 0x5418.
  int k = 0;
  std::frexp(a, &k);
  int e = k - 1;
  double m = std::nearbyint((std::ldexp(a, -e) - 1.0) * 1024.0);
  // Rounding can fill the mantissa, which then carries into the exponent: 2047.9 has e 10 and m
  // 1023.9, rounds to 1024 and becomes 2048. The carry cannot reach the infinity exponent, because
  // values from 65520 up have already returned.
  if (m == 1024.0) {
    m = 0;
    ++e;
  }
  return static_cast<uint16_t>(sign | ((e + 15) << 10) | static_cast<uint16_t>(m));
}

// Built on floor so that the result does not depend on the current rounding mode. 2.5 has floor 2,
// which is even and stays; -2.5 has floor -3, which is odd, so it goes up to -2.
double ties_to_even(double x) {
  double r = std::floor(x);
  const double d = x - r;
  if (d > 0.5 || (d == 0.5 && std::fmod(r, 2.0) != 0.0)) r += 1.0;
  return r;
}
// Adding 0.5 in double matters: in fp32, 0.49999997 + 0.5 rounds to 1.0 and would give 1 in place
// of 0. Examples are 2.5 to 3 and -2.5 to -3.
double half_away_from_zero(double x) { return std::copysign(std::floor(std::fabs(x) + 0.5), x); }

// One converter under test with the facts its references need. The two function pointers share a
// signature, so a check can run either form on the same buffers.
struct QuantizeMember {
  const char* name;
  void (*processor)(const void*, void*, uint64_t, float, float);
  void (*plain)(const void*, void*, uint64_t, float, float);
  uint64_t lanes;
  bool half;  // fp16 source
  int bits;   // destination
  // What a vector lane stores for a NaN. The tail does not use it: tail_reference() starts from
  // INT32_MIN and clamps.
  int64_t nan_lane;
  bool avx512;  // else an AVX2 member
};

// QuantizeExamples names its members by position in this table, so reordering or inserting entries
// means renumbering the examples there.
const QuantizeMember kQuantize[] = {
    {"quantize_fp32_to_int8_avx512", nimort::quantize_fp32_to_int8_avx512, nimort::plain::quantize_fp32_to_int8_avx512,
     16, false, 8, -128, true},
    {"quantize_fp32_to_int8_avx2", nimort::quantize_fp32_to_int8_avx2, nimort::plain::quantize_fp32_to_int8_avx2, 8,
     false, 8, 0, false},
    {"quantize_fp32_to_int16_avx512", nimort::quantize_fp32_to_int16_avx512,
     nimort::plain::quantize_fp32_to_int16_avx512, 16, false, 16, -32768, true},
    {"quantize_fp32_to_int32_avx512", nimort::quantize_fp32_to_int32_avx512,
     nimort::plain::quantize_fp32_to_int32_avx512, 16, false, 32, INT32_MIN, true},
    {"quantize_fp16_to_int8_avx512", nimort::quantize_fp16_to_int8_avx512, nimort::plain::quantize_fp16_to_int8_avx512,
     16, true, 8, -128, true},
    {"quantize_fp16_to_int8_avx2", nimort::quantize_fp16_to_int8_avx2, nimort::plain::quantize_fp16_to_int8_avx2, 8,
     true, 8, 0, false},
};

// The shift is done on int64_t so that 32 bits works as well: the bounds are -2147483648 and
// 2147483647, and for 8 bits -128 and 127.
int64_t lower_bound_of(int bits) { return -(int64_t{1} << (bits - 1)); }
int64_t upper_bound_of(int bits) { return (int64_t{1} << (bits - 1)) - 1; }

// A vector lane: the fused y clamped (a NaN as the member gives it), ties to even.
int64_t lane_reference(const QuantizeMember& k, float v, float m, float a) {
  // The product and the sum are rounded once, together. A separate multiply and add could land on
  // the other side of a tie and expect a different integer.
  const float y = std::fmaf(m, v, a);
  // Has to come before the clamp: fmax drops a NaN and returns the lower bound, so the 8-lane
  // members would be expected to store -128 where they store 0.
  if (std::isnan(y)) return k.nan_lane;
  // The upper test uses 2^31 with >= because INT32_MAX has no exact fp32 form; the largest float
  // below 2^31 is 2147483520. Values outside the range give INT32_MIN at both ends instead of
  // saturating.
  if (k.bits == 32) return y >= 2147483648.0f || y < -2147483648.0f ? INT32_MIN : static_cast<int64_t>(ties_to_even(y));
  const double clamped = std::fmin(std::fmax(y, static_cast<double>(lower_bound_of(k.bits))),
                                   static_cast<double>(upper_bound_of(k.bits)));
  return static_cast<int64_t>(ties_to_even(clamped));
}

// The tail: half away from zero, INT32_MIN for a NaN or outside int32, then the bounds.
int64_t tail_reference(const QuantizeMember& k, float v, float m, float a) {
  const float y = std::fmaf(m, v, a);
  // Stays INT32_MIN for a NaN or an overflow, and the bounds below then turn it into the lower
  // one. So 1e10 gives -128 in an int8 tail, although a lane gives 127; 300 fits int32 and gives
  // 127 in both.
  int64_t q = INT32_MIN;
  if (!std::isnan(y)) {
    const double r = half_away_from_zero(y);
    if (r < 2147483648.0 && r >= -2147483648.0) q = static_cast<int64_t>(r);
  }
  if (k.bits == 32) return q;
  return std::max(std::min(q, upper_bound_of(k.bits)), lower_bound_of(k.bits));
}

// Used for both directions: `half` stands for an fp16 source when quantizing and an fp16
// destination when dequantizing, and either one adds F16C to the requirements.
bool processor_has(bool avx512, bool half) {
  const nimort::CpuFeatures f = nimort::runnable_cpu_features();
  if (avx512) return f.avx512f && (!half || f.f16c);
  return f.avx2 && f.fma && (!half || f.f16c);
}

// Sign-extends the stored element to int64_t so that all widths compare with one type: the byte
// 0x80 reads as -128. The wider elements are copied out because the pointer is a byte pointer.
int64_t read_signed(const uint8_t* p, int bits, uint64_t i) {
  if (bits == 8) return static_cast<int8_t>(p[i]);
  if (bits == 16) {
    int16_t v;
    std::memcpy(&v, p + 2 * i, 2);
    return v;
  }
  int32_t v;
  std::memcpy(&v, p + 4 * i, 4);
  return v;
}

// Runs a member on `values` (narrowed to fp16 for a half member) and checks every element
// against the lane or tail rule of its position.
void check_quantize(const QuantizeMember& k, Form form, const std::vector<float>& values, float m, float a) {
  const uint64_t count = values.size();
  // Both buffers are sized to exactly `count` elements, which is what makes an access beyond the
  // last one fault. Padding them would hide an overrun. A count of 0 runs the member too.
  GuardedBuffer src(count * (k.half ? 2 : 4));
  GuardedBuffer dst(count * static_cast<uint64_t>(k.bits / 8));
  // The reference has to start from what the member really reads. For a half member that is the
  // narrowed value: 32766.5 becomes 32768, and 1e10 becomes infinity.
  std::vector<float> used(count);
  for (uint64_t i = 0; i < count; ++i) {
    if (k.half) {
      const uint16_t h = ref_narrow(bits_of(values[i]));
      std::memcpy(src.as<uint8_t>() + 2 * i, &h, 2);
      used[i] = from_bits(ref_widen(h));
    } else {
      std::memcpy(src.as<uint8_t>() + 4 * i, &values[i], 4);
      used[i] = values[i];
    }
  }
  (form == Form::kPlain ? k.plain : k.processor)(src.data(), dst.data(), count, m, a);
  // Elements before this index fall in full vectors, the rest in the tail. With 25 elements a
  // 16-lane member has 9 in the tail and an 8-lane member has 1.
  const uint64_t lanes_end = count - count % k.lanes;
  // Reporting stops after ten mismatches, so a broken member does not print a million lines in the
  // long run.
  int failures = 0;
  for (uint64_t i = 0; i < count && failures < 10; ++i) {
    const bool lane = i < lanes_end;
    const int64_t want = lane ? lane_reference(k, used[i], m, a) : tail_reference(k, used[i], m, a);
    const int64_t got = read_signed(dst.as<uint8_t>(), k.bits, i);
    if (got != want) {
      ++failures;
      ADD_FAILURE() << k.name << " (" << nimort::testing::form_name(form) << ") count " << count << " index " << i
                    << (lane ? " (lane)" : " (tail)") << ": value " << used[i] << " m " << m << " a " << a << " gave "
                    << got << ", expected " << want;
    }
  }
}

// Values where the rules part: ties, bounds, int32 overflow, infinities and NaN.
std::vector<float> edge_values() {
  // 2147483520 is the largest float that still fits int32 and -2147483648 the lowest one.
  // 0.49999997 and 16777215 catch a tail that adds 0.5 in fp32, where both sums round up to the
  // next integer.
  return {2.5f,   -2.5f,  0.5f,   -0.5f,  1.5f,   3.5f,    -3.5f,  126.5f,  127.5f, -128.5f, 300.0f,  -300.0f,
          1e10f,  -1e10f, 3.0e9f, -3.0e9f, kNaN,  -kNaN,   kInf,   -kInf,   40000.0f, -40000.0f, 32766.5f, 0.0f,
          -0.0f,  0.49999997f, 1e-30f, 2147483520.0f, -2147483648.0f, 65504.0f, 8388607.5f, 16777215.0f};
}

// A fixed seed gives the same values in each form and each rerun. About 20% are edge values, 30%
// quarters, 40% uniform in a range that overshoots the int8 bounds, and 10% arbitrary bit
// patterns, NaNs and subnormals among them.
std::vector<float> draw_values(uint64_t count, uint32_t seed) {
  std::mt19937 rng(seed);
  const std::vector<float> edges = edge_values();
  std::vector<float> out(count);
  for (float& v : out) {
    const uint32_t pick = rng() % 10;
    if (pick < 2) {
      v = edges[rng() % edges.size()];
    } else if (pick < 5) {
      // The cast to int32_t comes before the subtraction because the generator's type is unsigned
      // and would wrap below 800. The results run from -200 to 200 in steps of 0.25; with m 2 and
      // a 3, 1.25 becomes the tie 5.5.
      v = static_cast<float>(static_cast<int32_t>(rng() % 1601) - 800) / 4.0f;  // quarters: ties once doubled
    } else if (pick < 9) {
      v = std::uniform_real_distribution<float>(-400.0f, 400.0f)(rng);
    } else {
      v = from_bits(rng());
    }
  }
  return out;
}

// Quantizing computes m x v + a. The dequantize test reuses the struct with m as the scale s and a
// as the value subtracted first.
struct Params {
  float m;
  float a;
};
// The first pair leaves the values as drawn, so their ties survive; the second turns quarters into
// halves; the third has an inexact factor, where rounding once or twice can differ.
const Params kParams[] = {{1.0f, 0.0f}, {2.0f, 3.0f}, {1.0f / 0.37f, -7.0f}};

// Up to 70 elements gives a 16-lane member zero to four full vectors with each tail length from 0
// to 15, and an 8-lane member up to eight vectors. The count doubles as the seed, so a reported
// failure can be repeated.
TEST(AutoTransformConversions, QuantizeLanesAndTailAtEveryCount) {
  for (const QuantizeMember& k : kQuantize) {
    nimort::testing::for_each_form(processor_has(k.avx512, k.half), k.name, [&](Form form) {
      for (uint64_t count = 0; count <= 70; ++count) {
        const std::vector<float> values = draw_values(count, static_cast<uint32_t>(count));
        for (const Params& p : kParams) check_quantize(k, form, values, p.m, p.a);
      }
    });
  }
}

// 1000003 leaves three elements over for 16 lanes and for 8, so the tail rule is checked in the
// long run too.
TEST(AutoTransformConversions, QuantizeAMillionRandomElements) {
  const std::vector<float> values = draw_values(1000003, 99);
  for (const QuantizeMember& k : kQuantize) {
    nimort::testing::for_each_form(processor_has(k.avx512, k.half), k.name,
                                   [&](Form form) { check_quantize(k, form, values, 2.0f, 3.0f); });
  }
}

// The values of one member at one position of a run of `count` identical elements.
int64_t quantize_one(const QuantizeMember& k, Form form, float v, uint64_t count, uint64_t index, float m = 1.0f,
                     float a = 0.0f) {
  // Four bytes per element is the widest case on either side, so one size serves all members;
  // narrower ones leave the rest unused.
  std::vector<uint8_t> src(count * 4);
  for (uint64_t i = 0; i < count; ++i) {
    if (k.half) {
      const uint16_t h = nimort::fp32_to_fp16_bits(bits_of(v));
      std::memcpy(src.data() + 2 * i, &h, 2);
    } else {
      std::memcpy(src.data() + 4 * i, &v, 4);
    }
  }
  std::vector<uint8_t> dst(count * 4);
  (form == Form::kPlain ? k.plain : k.processor)(src.data(), dst.data(), count, m, a);
  return read_signed(dst.data(), k.bits, index);
}

// The expected integers are written out rather than computed, so a mistake shared by a member and
// its reference would still show. `member` is the position in kQuantize, and `index` decides
// whether the lane or the tail rule applies.
TEST(AutoTransformConversions, QuantizeExamples) {
  struct Example {
    size_t member;
    float value;
    uint64_t count;
    uint64_t index;
    int64_t want;
  };
  const Example examples[] = {
      // 16-lane int8: ties to even in a lane, away from zero as the 17th of 17.
      {0, 2.5f, 17, 0, 2},
      {0, 2.5f, 17, 16, 3},
      {0, -2.5f, 17, 0, -2},
      {0, -2.5f, 17, 16, -3},
      {0, 300.0f, 16, 3, 127},
      {0, 300.0f, 1, 0, 127},
      {0, -1e10f, 16, 3, -128},
      {0, -1e10f, 1, 0, -128},
      {0, kNaN, 16, 5, -128},
      {0, kNaN, 1, 0, -128},
      // Above int32 the tail's conversion gives INT32_MIN before the bounds (kept as is).
      {0, 1e10f, 16, 0, 127},
      {0, 1e10f, 17, 16, -128},
      // 8-lane int8: a NaN stores 0 in a lane, the lower bound in the tail.
      {1, kNaN, 8, 7, 0},
      {1, kNaN, 9, 8, -128},
      {1, 2.5f, 9, 0, 2},
      {1, 2.5f, 9, 8, 3},
      // int16.
      {2, 40000.0f, 16, 0, 32767},
      {2, 40000.0f, 3, 2, 32767},
      {2, kNaN, 16, 0, -32768},
      {2, kNaN, 3, 2, -32768},
      // int32: no bounds, INT32_MIN above the range in a lane and in the tail alike.
      {3, 3.0e9f, 16, 15, INT32_MIN},
      {3, 3.0e9f, 17, 16, INT32_MIN},
      {3, -2.5f, 17, 1, -2},
      {3, -2.5f, 17, 16, -3},
      // fp16 sources.
      {4, 2.5f, 17, 0, 2},
      {4, 2.5f, 17, 16, 3},
      {4, kNaN, 16, 0, -128},
      {5, kNaN, 8, 0, 0},
      {5, kNaN, 1, 0, -128},
  };
  for (size_t member = 0; member < std::size(kQuantize); ++member) {
    const QuantizeMember& k = kQuantize[member];
    nimort::testing::for_each_form(processor_has(k.avx512, k.half), k.name, [&](Form form) {
      for (const Example& e : examples) {
        if (e.member != member) continue;
        EXPECT_EQ(quantize_one(k, form, e.value, e.count, e.index), e.want)
            << k.name << " (" << nimort::testing::form_name(form) << ") " << e.value << " at " << e.index << " of "
            << e.count;
      }
    });
  }
}

// ---- dequantize ---------------------------------------------------------------------------

struct DequantizeMember {
  // There is no lane count here, unlike QuantizeMember, because one rule holds for lanes and tail
  // alike.
  const char* name;
  void (*processor)(const void*, void*, uint64_t, float, float);
  void (*plain)(const void*, void*, uint64_t, float, float);
  int bits;       // source
  bool fp16_dst;  // else fp32
  bool avx512;
};

const DequantizeMember kDequantize[] = {
    {"dequantize_int8_to_fp32_avx512", nimort::dequantize_int8_to_fp32_avx512,
     nimort::plain::dequantize_int8_to_fp32_avx512, 8, false, true},
    {"dequantize_int8_to_fp32_avx2", nimort::dequantize_int8_to_fp32_avx2, nimort::plain::dequantize_int8_to_fp32_avx2,
     8, false, false},
    {"dequantize_int16_to_fp32_avx512", nimort::dequantize_int16_to_fp32_avx512,
     nimort::plain::dequantize_int16_to_fp32_avx512, 16, false, true},
    {"dequantize_int32_to_fp32_avx512", nimort::dequantize_int32_to_fp32_avx512,
     nimort::plain::dequantize_int32_to_fp32_avx512, 32, false, true},
    {"dequantize_int32_to_fp32_avx2", nimort::dequantize_int32_to_fp32_avx2,
     nimort::plain::dequantize_int32_to_fp32_avx2, 32, false, false},
    {"dequantize_int8_to_fp16_avx512", nimort::dequantize_int8_to_fp16_avx512,
     nimort::plain::dequantize_int8_to_fp16_avx512, 8, true, true},
    {"dequantize_int8_to_fp16_avx2", nimort::dequantize_int8_to_fp16_avx2, nimort::plain::dequantize_int8_to_fp16_avx2,
     8, true, false},
};

// (fp32(q) - a) x s, each step rounded to fp32; fp16 destinations narrowed, nearest even.
uint32_t dequantize_reference(const DequantizeMember& k, int64_t q, float s, float a) {
  // The offset is subtracted before scaling: q -128 with a 3 and s 0.5 gives -131 x 0.5 = -65.5.
  // The cast itself rounds for large int32 values, 16777217 becoming 16777216.
  const float x = (static_cast<float>(q) - a) * s;
  return k.fp16_dst ? ref_narrow(bits_of(x)) : bits_of(x);
}

std::vector<int64_t> draw_integers(uint64_t count, int bits, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<int64_t> out(count);
  const int64_t lo = lower_bound_of(bits);
  const int64_t hi = upper_bound_of(bits);
  for (int64_t& q : out) {
    // One draw in eight is a bound of the type. For 32-bit sources another eighth lies just above
    // 2^24 in magnitude, where fp32 no longer holds every integer; narrower types cannot reach
    // that and draw uniformly instead.
    const uint64_t pick = rng() % 8;
    if (pick == 0) {
      q = (rng() & 1) != 0 ? lo : hi;
    } else if (pick == 1 && bits == 32) {
      q = static_cast<int64_t>(16777217 + rng() % 1000) * ((rng() & 1) != 0 ? 1 : -1);  // rounds above 2^24
    } else {
      // The width hi - lo + 1 is 2^32 for 32 bits, which still fits the 64-bit arithmetic used
      // here, so both bounds can come up.
      q = lo + static_cast<int64_t>(rng() % static_cast<uint64_t>(hi - lo + 1));
    }
  }
  return out;
}

void check_dequantize(const DequantizeMember& k, Form form, const std::vector<int64_t>& q, float s, float a) {
  const uint64_t count = q.size();
  const uint64_t in_width = static_cast<uint64_t>(k.bits / 8);
  const uint64_t out_width = k.fp16_dst ? 2 : 4;
  GuardedBuffer src(count * in_width);
  GuardedBuffer dst(count * out_width);
  for (uint64_t i = 0; i < count; ++i) {
    const auto v = static_cast<int32_t>(q[i]);
    std::memcpy(src.as<uint8_t>() + in_width * i, &v, in_width);  // little-endian low bytes
  }
  (form == Form::kPlain ? k.plain : k.processor)(src.data(), dst.data(), count, s, a);
  int failures = 0;
  for (uint64_t i = 0; i < count && failures < 10; ++i) {
    // Zeroed first because an fp16 result fills only the two low bytes; anything left in the upper
    // half would break the comparison with the reference.
    uint32_t got = 0;
    std::memcpy(&got, dst.as<uint8_t>() + out_width * i, out_width);
    const uint32_t want = dequantize_reference(k, q[i], s, a);
    // Compares bit patterns, so a wrong sign of zero or a different NaN counts as a failure.
    if (got != want) {
      ++failures;
      ADD_FAILURE() << k.name << " (" << nimort::testing::form_name(form) << ") count " << count << " index " << i
                    << ": q " << q[i] << " s " << s << " a " << a << " gave 0x" << std::hex << got << ", expected 0x"
                    << want;
    }
  }
}

TEST(AutoTransformConversions, DequantizeAtEveryCountAndOnAMillion) {
  // Scale 1000 pushes fp16 results past the finite range, and 3.0e-8 puts small ones among the
  // fp16 subnormals. An infinite scale gives infinities, and a NaN where q is 0.
  const Params params[] = {{0.5f, 3.0f}, {1000.0f, 0.0f}, {0.0123f, -7.0f}, {3.0e-8f, 0.0f}, {kInf, 0.0f}};
  for (const DequantizeMember& k : kDequantize) {
    nimort::testing::for_each_form(processor_has(k.avx512, k.fp16_dst), k.name, [&](Form form) {
      for (uint64_t count = 0; count <= 70; ++count) {
        const std::vector<int64_t> q = draw_integers(count, k.bits, static_cast<uint32_t>(count));
        for (const Params& p : params) check_dequantize(k, form, q, p.m, p.a);
      }
      check_dequantize(k, form, draw_integers(1000003, k.bits, 7), 0.0123f, -7.0f);
    });
  }
}

TEST(AutoTransformConversions, DequantizeExamples) {
  for (const DequantizeMember& k : kDequantize) {
    nimort::testing::for_each_form(processor_has(k.avx512, k.fp16_dst), k.name, [&](Form form) {
      // The last element is checked, so these counts look at a tail on its own, the final lane of
      // a full vector, and a tail behind full vectors.
      for (const uint64_t count : {uint64_t{1}, uint64_t{16}, uint64_t{17}}) {
        std::vector<int32_t> q(count, -128);
        std::vector<uint8_t> src(count * 4);
        // Copies only the low bytes of each int32: -128 is 0x80 in one byte and 0xFF80 in two, and
        // reads back as -128 at each width.
        for (uint64_t i = 0; i < count; ++i) std::memcpy(src.data() + i * (k.bits / 8), &q[i], k.bits / 8);
        std::vector<uint8_t> dst(count * 4);
        (form == Form::kPlain ? k.plain : k.processor)(src.data(), dst.data(), count, 0.5f, 3.0f);
        if (k.fp16_dst) {
          uint16_t h;
          std::memcpy(&h, dst.data() + 2 * (count - 1), 2);
          EXPECT_EQ(h, 0xD418u) << k.name;  // -65.5 in binary16
        } else {
          float x;
          std::memcpy(&x, dst.data() + 4 * (count - 1), 4);
          EXPECT_EQ(x, -65.5f) << k.name;
        }
      }
      // The int8_t vector is large enough because both fp16 members in kDequantize read 8-bit
      // sources. A member with a wider source would read beyond its 17 bytes.
      if (k.fp16_dst) {
        // 100 x 1000 is beyond binary16: +infinity, in a lane and in the tail.
        std::vector<int8_t> q(17, 100);
        std::vector<uint16_t> out(17);
        (form == Form::kPlain ? k.plain : k.processor)(q.data(), out.data(), 17, 1000.0f, 0.0f);
        EXPECT_EQ(out[0], 0x7C00u) << k.name;
        EXPECT_EQ(out[16], 0x7C00u) << k.name;
      }
    });
  }
}

// ---- half-precision converters ------------------------------------------------------------

TEST(AutoTransformConversions, HalfConvertersAtEveryCountAndOverAllPatterns) {
  const bool have = nimort::runnable_cpu_features().f16c;
  // Every binary16 pattern, widened.
  std::vector<uint16_t> halves(65536);
  for (uint32_t h = 0; h < 65536; ++h) halves[h] = static_cast<uint16_t>(h);
  // The fp32 sweep (ties, the binary16 bounds) and values near the fp16 subnormals.
  std::vector<uint32_t> singles = nimort::testing::fp32_test_patterns();
  // These sit on either side of a decision: 65519 and 65520 around the step to infinity,
  // 2.98023224e-8 at the tie of half a subnormal unit, and 6.0975552e-5 and 6.1035156e-5 as the
  // largest subnormal and smallest normal.
  for (const float v : {65519.0f, 65520.0f, 65504.0f, 3.0e-8f, 1.0e-8f, 2.98023224e-8f, 5.96046448e-8f, 6.1035156e-5f,
                        6.0975552e-5f, kNaN, -kInf}) {
    singles.push_back(bits_of(v));
  }
  nimort::testing::for_each_form(have, "convert_fp16_to_fp32_f16c", [&](Form form) {
    auto* widen = form == Form::kPlain ? nimort::plain::convert_fp16_to_fp32_f16c : nimort::convert_fp16_to_fp32_f16c;
    for (uint64_t count = 0; count <= 70; ++count) {
      GuardedBuffer src(count * 2);
      GuardedBuffer dst(count * 4);
      // The odd stride 977 shares no factor with 65536, so one run has no repeated pattern, and
      // the count shifts the starting point.
      for (uint64_t i = 0; i < count; ++i) src.as<uint16_t>()[i] = halves[(i * 977 + count * 131) % 65536];
      widen(src.data(), dst.data(), count);
      for (uint64_t i = 0; i < count; ++i) {
        ASSERT_EQ(dst.as<uint32_t>()[i], ref_widen(src.as<uint16_t>()[i])) << "count " << count << " index " << i;
      }
    }
    // 65536 is a multiple of 8 and of 16, so this pass checks all patterns in full vectors only;
    // tails are left to the loop over counts.
    std::vector<uint32_t> out(halves.size());
    widen(halves.data(), out.data(), halves.size());
    for (uint32_t h = 0; h < 65536; ++h) ASSERT_EQ(out[h], ref_widen(static_cast<uint16_t>(h))) << std::hex << h;
  });
  nimort::testing::for_each_form(have, "convert_fp32_to_fp16_f16c", [&](Form form) {
    auto* narrow = form == Form::kPlain ? nimort::plain::convert_fp32_to_fp16_f16c : nimort::convert_fp32_to_fp16_f16c;
    for (uint64_t count = 0; count <= 70; ++count) {
      GuardedBuffer src(count * 4);
      GuardedBuffer dst(count * 2);
      for (uint64_t i = 0; i < count; ++i) src.as<uint32_t>()[i] = singles[(i * 7919 + count * 104729) % singles.size()];
      narrow(src.data(), dst.data(), count);
      for (uint64_t i = 0; i < count; ++i) {
        ASSERT_EQ(dst.as<uint16_t>()[i], ref_narrow(src.as<uint32_t>()[i])) << "count " << count << " index " << i;
      }
    }
    std::vector<uint16_t> out(singles.size());
    narrow(singles.data(), out.data(), singles.size());
    for (size_t i = 0; i < singles.size(); ++i) ASSERT_EQ(out[i], ref_narrow(singles[i])) << std::hex << singles[i];
  });
}

TEST(AutoTransformConversions, NarrowingExamples) {
  struct Example {
    float value;
    uint16_t want;
  };
  // In units of 2^-24, 3.0e-8 is about 0.503 and rounds up to one unit, while 1.0e-8 is about
  // 0.168 and rounds to zero.
  const Example examples[] = {{65519.0f, 0x7BFF}, {65520.0f, 0x7C00}, {3.0e-8f, 0x0001}, {1.0e-8f, 0x0000}};
  nimort::testing::for_each_form(nimort::runnable_cpu_features().f16c, "convert_fp32_to_fp16_f16c", [&](Form form) {
    auto* narrow = form == Form::kPlain ? nimort::plain::convert_fp32_to_fp16_f16c : nimort::convert_fp32_to_fp16_f16c;
    for (const Example& e : examples) {
      // A count of 23 ends in a seven-element tail for vectors of 8 or 16, so the first and last
      // elements exercise both paths.
      for (const uint64_t count : {uint64_t{1}, uint64_t{8}, uint64_t{16}, uint64_t{23}}) {
        std::vector<float> in(count, e.value);
        std::vector<uint16_t> out(count);
        narrow(in.data(), out.data(), count);
        EXPECT_EQ(out[0], e.want) << e.value;
        EXPECT_EQ(out[count - 1], e.want) << e.value << " count " << count;
      }
    }
  });
  // Ties the widening reference to known constants, since the other tests rely on it to judge the
  // converters.
  EXPECT_EQ(from_bits(ref_widen(0x7BFF)), 65504.0f);
  EXPECT_EQ(from_bits(ref_widen(0x0001)), std::ldexp(1.0f, -24));
}

// The scalar bit rules against the processor's own conversion instructions.
__attribute__((target("f16c"))) uint32_t f16c_widen(uint16_t h) { return bits_of(_cvtsh_ss(h)); }
// The target attribute enables F16C for this function alone, so the rest of the file builds
// without it. Call it only after checking the f16c flag; a processor without the extension faults
// on the instruction.
__attribute__((target("f16c"))) uint16_t f16c_narrow(uint32_t b) {
  // The immediate 0 selects rounding to nearest even in the instruction itself, whatever the
  // current rounding mode is.
  return static_cast<uint16_t>(_cvtss_sh(from_bits(b), 0));
}

TEST(HalfPrecisionBits, MatchTheReferencesAndTheProcessor) {
  const bool f16c = nimort::runnable_cpu_features().f16c;
  if (!f16c) std::printf("skipped: the comparison with the F16C instructions, which this processor lacks\n");
  for (uint32_t h = 0; h < 65536; ++h) {
    const uint32_t bits = nimort::fp16_to_fp32_bits(static_cast<uint16_t>(h));
    ASSERT_EQ(bits, ref_widen(static_cast<uint16_t>(h))) << std::hex << h;
    if (f16c) {
      ASSERT_EQ(bits, f16c_widen(static_cast<uint16_t>(h))) << std::hex << h;
    }
  }
  std::vector<uint32_t> singles = nimort::testing::fp32_test_patterns();
  // 0x33000000 is 2^-25 and 0x38800000 is 2^-14, so these inputs narrow to subnormals or to a
  // value beside them. The odd step varies the low mantissa bits, which decide the rounding.
  for (uint32_t b = 0x33000000; b < 0x38800000; b += 4093) singles.push_back(b);  // the subnormal range
  for (const uint32_t b : singles) {
    const uint16_t h = nimort::fp32_to_fp16_bits(b);
    ASSERT_EQ(h, ref_narrow(b)) << std::hex << b;
    if (f16c) {
      ASSERT_EQ(h, f16c_narrow(b)) << std::hex << b;
    }
  }
}

// ---- processor checks -----------------------------------------------------------------------

TEST(AutoTransformConversions, UsableFlagsAddFmaAndF16c) {
  // The flags are switched on one at a time, and each expectation depends on those set so far, so
  // the order of these statements matters.
  nimort::CpuFeatures f;
  f.avx = f.avx2 = true;
  EXPECT_FALSE(nimort::avx2_conversion_usable(f, false));  // no FMA
  f.fma = true;
  EXPECT_TRUE(nimort::avx2_conversion_usable(f, false));
  EXPECT_FALSE(nimort::avx2_conversion_usable(f, true));  // no F16C
  EXPECT_FALSE(nimort::f16c_conversion_usable(f));
  f.f16c = true;
  EXPECT_TRUE(nimort::avx2_conversion_usable(f, true));
  EXPECT_TRUE(nimort::f16c_conversion_usable(f));
  EXPECT_FALSE(nimort::avx512_conversion_usable(f, false));
  f.avx512f = true;
  EXPECT_TRUE(nimort::avx512_conversion_usable(f, true));
  // The 16-lane members' target lets the compiler use AVX2, FMA and F16C as well.
  for (bool nimort::CpuFeatures::*flag : {&nimort::CpuFeatures::avx2, &nimort::CpuFeatures::fma,
                                          &nimort::CpuFeatures::f16c}) {
    // A fresh copy on each pass removes one flag only; clearing it in `f` would leave earlier
    // flags off and hide which one was required.
    nimort::CpuFeatures without = f;
    without.*flag = false;
    EXPECT_FALSE(nimort::avx512_conversion_usable(without, false));
    EXPECT_FALSE(nimort::avx512_conversion_usable(without, true));
  }
}

// A member called where the processor lacks its extensions (capped, or only claimed) runs
// its plain form: its own bytes, no fault.
TEST(AutoTransformConversions, MembersRunTheirPlainFormWithoutTheirExtensions) {
  // 37 elements leave a tail of five after full vectors of 16 or of 8, so the plain form has to
  // follow the lane rule and the tail rule here.
  const std::vector<float> values = draw_values(37, 5);
  const auto check_all = [&](const char* what) {
    SCOPED_TRACE(what);
    // Form::kProcessor is passed on purpose: it calls the member's normal entry point, which has
    // to choose the plain form by itself. Passing kPlain would skip that choice.
    for (const QuantizeMember& k : kQuantize) check_quantize(k, Form::kProcessor, values, 2.0f, 3.0f);
    for (const DequantizeMember& k : kDequantize) {
      check_dequantize(k, Form::kProcessor, draw_integers(37, k.bits, 3), 0.5f, 3.0f);
    }
    std::vector<uint16_t> halves(37);
    std::vector<uint32_t> widened(37);
    // Starts at infinity and goes on through NaN patterns; from i = 20 the sum passes 65535 and
    // the cast wraps it to small positive values.
    for (uint16_t i = 0; i < 37; ++i) halves[i] = static_cast<uint16_t>(0x7C00u + i * 1777u);
    nimort::convert_fp16_to_fp32_f16c(halves.data(), widened.data(), 37);
    for (size_t i = 0; i < 37; ++i) EXPECT_EQ(widened[i], ref_widen(halves[i]));
  };
  {
    // The inner braces end the cap's lifetime before the claimed processor is set up, so the two
    // conditions are tested separately.
    platform::os::ScopedCpuCap none(platform::os::CpuCap::none);
    check_all("capped to none");
  }
  nimort::testing::ClaimedProcessor claimed(true, true);
  // Confirms that the claim is in force; without it, the checks below could pass without having
  // tested a claimed extension.
  EXPECT_TRUE(nimort::cpu_features().avx512f);
  check_all("AVX-512 claimed");
}

}  // namespace
