// Rounding helpers. This file is compiled with -frounding-math so that the compiler
// keeps the rounding-direction switches around nearbyint.
#include <glog/logging.h>

#include <cfenv>
#include <cmath>
#include <cstdlib>

#include "cpu_util.h"
#include "tarq/util/data_type.h"
#include "wesk/util/env.h"

namespace wesk::cpu {

// Namespace-scope initialisers: read while the library loads, never again.
const int ORT_ROUNDING_MODE = ::brelan::ai::env_int_param("ORT_ROUNDING_MODE", "0");
const int ORT_ROUNDING_MODE_EVEN = ::brelan::ai::env_int_param("ORT_ROUNDING_MODE_EVEN", "0");

// Rounds halves to even whatever direction the caller has set: 2.5 gives 2 and 3.5 gives 4. The
// caller's direction is put back before returning, since it would otherwise affect later
// arithmetic on this thread.
double py3_round_to_integral(double value) {
  const int direction = std::fegetround();
  if (direction == FE_TONEAREST) return std::nearbyint(value);
  std::fesetround(FE_TONEAREST);
  const double result = std::nearbyint(value);
  std::fesetround(direction);
  return result;
}

float py3_round(float x) { return static_cast<float>(py3_round_to_integral(x)); }

void unsupported_round_mode(const std::string& round_mode) {
  LOG(ERROR) << "Not supported round mode " << round_mode << std::endl;
  std::abort();
}

float round_to_bfloat16(float value) {
  const std::uint32_t bits = tarq::bit_cast<std::uint32_t>(value);
  // The mask drops the sign bit, so -0.0 comes back as +0.0.
  if ((bits & 0x7FFFFFFFu) == 0) return 0.0f;
  return tarq::bit_cast<float>(static_cast<std::uint32_t>(tarq::float_to_bfloat16_bits(value)) << 16);
}

// Signed zeros compare equal, so the plain comparison at the end would return whichever came
// first. The tests ahead of it make -0.0 and +0.0 give +0.0 in either order.
float float_max(float a, float b) {
  const bool a_neg_zero = std::signbit(a) && a == 0.0f;
  const bool b_neg_zero = std::signbit(b) && b == 0.0f;
  const bool a_pos_zero = !std::signbit(a) && a == 0.0f;
  const bool b_pos_zero = !std::signbit(b) && b == 0.0f;
  if ((a_neg_zero && b_pos_zero) || (a_pos_zero && b_neg_zero)) return 0.0f;
  if ((a_neg_zero && std::signbit(b)) || (b_neg_zero && std::signbit(a))) return -0.0f;
  return b > a ? b : a;
}

float round_half_even(float x) {
  const float f = std::floor(x);
  const float fraction = x - f;
  if (fraction > 0.5f) return f + 1.0f;
  // An exact half goes up only from an odd floor: 3.5 becomes 4, 2.5 stays 2, and -2.5 has floor
  // -3 and becomes -2.
  if (fraction == 0.5f && (trunc_to_int32(f) & 1) != 0) return f + 1.0f;
  return f;
}

}  // namespace wesk::cpu
