#include "bf16_math.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "cpu_op_registrations.h"
#include "wesk/util/plugin.h"

namespace wesk::cpu {

namespace {

// v rounded to the grid of exponent `target` (above v's own): a power of two of v's sign at
// that exponent is added and taken away again. The exponent sum wraps in 32 bits.
float align_to_exponent(float v, int target) {
  const std::uint32_t shift = static_cast<std::uint32_t>(target - exponent_field(v)) << 23;
  const float big = float_from_bits(shift + (float_bits(v) & 0xFF800000u));
  return (big + v) - big;
}

// The three bfloat16 parts of v: hi = r(v), mid = r(v - hi), lo = r((v - hi) - mid).
struct Split3 {
  float hi;
  float mid;
  float lo;
};
Split3 split3(float v) {
  Split3 s;
  s.hi = round_to_bf16(v);
  const float rest = v - s.hi;
  s.mid = round_to_bf16(rest);
  s.lo = round_to_bf16(rest - s.mid);
  return s;
}

}  // namespace

float aligned_mac(float a, float b, float c) {
  float p = a * b;
  const int e = exponent_field(a) + exponent_field(b) - 127;
  const int m = std::max(e, exponent_field(c));
  if (m - exponent_field(c) > 0) c = align_to_exponent(c, m);
  if (m - exponent_field(p) > 0) p = align_to_exponent(p, m);
  return p + c;
}

float bf16x3_fms(float a, float b, float c) {
  const Split3 x = split3(a);
  const Split3 n = split3(float_from_bits(float_bits(b) ^ 0x80000000u));
  float acc = x.lo * n.lo;
  acc = aligned_mac(x.lo, n.mid, acc);
  acc = aligned_mac(x.mid, n.lo, acc);
  acc = aligned_mac(x.hi, n.lo, acc);
  acc = aligned_mac(x.mid, n.mid, acc);
  acc = aligned_mac(x.lo, n.hi, acc);
  acc = aligned_mac(x.mid, n.hi, acc);
  acc = aligned_mac(x.hi, n.mid, acc);
  acc = aligned_mac(x.hi, n.hi, acc);
  const int m = std::max(exponent_field(acc), exponent_field(c));
  if (m - exponent_field(acc) > 0) acc = align_to_exponent(acc, m);
  if (m - exponent_field(c) > 0) c = align_to_exponent(c, m);
  return c + acc;
}

float invsqrt(float x) {
  if (USE_QTE_API != 1) return powf(x, -0.5f);
  static const char* const kPlugin = "invsqrt";
  static const char* const kSymbol = "model_invsqrt";
  brelan::ai::Plugin* plugin = brelan::ai::open_plugin(kPlugin, &brelan::ai::static_plugin_policy);
  // A missing plug-in must not pass as an inverse square root of 0.
  if (plugin == nullptr)
    throw brelan::ai::UndefinedSymbolException(std::string("cannot open plugin name_ ") + kPlugin + "; so_name_" +
                                                kPlugin + ".dll ");
  void* symbol = plugin->get_symbol(plugin->handle_, kSymbol);
  if (symbol == nullptr)
    throw brelan::ai::UndefinedSymbolException(std::string("no such function: ") + kSymbol + "; libname " +
                                                plugin->name_ + " so_name " + plugin->so_name_ + " ");
  return reinterpret_cast<float (*)(float)>(symbol)(x);
}

float sum_16lane(const float* values, std::size_t count) {
  float lane[16] = {};
  for (std::size_t j = 0; j < count; ++j) lane[j % 16] = values[j] + lane[j % 16];
  float p8[8];
  for (int j = 0; j < 8; ++j) p8[j] = lane[j + 8] + lane[j];
  float p4[4];
  for (int j = 0; j < 4; ++j) p4[j] = p8[j + 4] + p8[j];
  const float p2[2] = {p4[2] + p4[0], p4[3] + p4[1]};
  return p2[1] + p2[0];
}

const std::array<std::uint8_t, 129>& bf16_recip_table() {
  static const std::array<std::uint8_t, 129> table = [] {
    std::array<std::uint8_t, 129> t{};
    // floor(32768 / d + 1/2) in integers; no entry is a tie.
    for (int i = 0; i <= 128; ++i) {
      const int d = 128 + i;
      t[i] = static_cast<std::uint8_t>((2 * 32768 + d) / (2 * d) - 128);
    }
    return t;
  }();
  return table;
}

float bf16_table_recip(float s) {
  const std::uint32_t bits = float_bits(s);
  const std::uint32_t index = ((bits >> 16) & 0x7Fu) + ((bits >> 15) & 1u);
  const std::uint32_t exponent = (253u - (bits >> 23)) & 0xFFu;
  return float_from_bits((static_cast<std::uint32_t>(bf16_recip_table()[index]) << 16) + (exponent << 23));
}

namespace {

// One linear piece of the tanh approximations: lo <= t < hi above zero, -hi < t <= -lo
// below it with the offset negated.
struct TanhSegment {
  float lo;
  float hi;
  double slope;
  double offset;
};
constexpr TanhSegment kTanhSegments[] = {
    {0.5f, 0.625f, 0.5, 0.25},       {0.625f, 0.75f, 0.5, 0.25390625}, {0.75f, 1.0f, 0.5, 0.265625},
    {1.0f, 1.25f, 0.25, 0.52734375}, {1.25f, 1.5f, 0.25, 0.53515625},   {1.5f, 1.75f, 0.125, 0.72265625},
    {1.75f, 2.0f, 0.125, 0.71875},   {2.0f, 3.0f, 0.03125, 0.90625},
};

// The value of the piece t falls in, each linear one evaluated in double and narrowed to
// float; t itself inside (-0.5, 0.5). NaN meets no condition and gives -1.
float tanh_pieces(float t) {
  if (t >= 3.0f) return 1.0f;
  if (t > -0.5f && t < 0.5f) return t;
  for (const TanhSegment& s : kTanhSegments) {
    if (t >= s.lo && t < s.hi) return static_cast<float>(s.slope * static_cast<double>(t) + s.offset);
    if (t <= -s.lo && t > -s.hi) return static_cast<float>(s.slope * static_cast<double>(t) - s.offset);
  }
  return -1.0f;
}

}  // namespace

float tanh_bf16_approx(float x) {
  return truncate_to_bf16(tanh_pieces(truncate_to_bf16(x)));
}

float tanh_pwl(float x) {
  return round_to_bf16(tanh_pieces(x));
}

}  // namespace wesk::cpu
