/*
 * Checks the rounding helpers against fixed expected values, many of them at ties, where the rules
 * part. One table holds a column of clamped results per rule; the STD and PY3 columns are checked
 * in any run, the KVU ones only in processes started for a given environment setting. The other
 * tests cover saturation, NaN, unknown mode names, the thread's rounding direction, bfloat16
 * conversion and fixed-point factors. Where the sign of zero or a NaN payload matters, results are
 * compared as bit patterns, since float equality cannot see them.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "brelan_test/env_suite.h"
#include "cpu_test_util.h"
#include "cpu_util.h"
#include "tarq/util/data_type.h"

using namespace wesk::cpu;

namespace {

// Expected results for one input, already clamped to [-128, 127]. The kvu_default column takes
// ties upward (2.5 gives 3, -3.5 gives -3), while the other columns take them to the even
// neighbour (2 and -4). Away from ties all columns agree, so only tie rows tell the rules apart.
struct RoundRow {
  double value;
  int std_round;
  int kvu_default;
  int kvu_even;
  int kvu_mode;
  int py3_round;
};

// value | STD | KVU both 0 | KVU EVEN set | KVU MODE set | PY3, bounds [-128, 127]
const RoundRow kRoundTable[] = {
    {2.5, 2, 3, 2, 2, 2},         {-2.5, -2, -2, -2, -2, -2},       {3.5, 4, 4, 4, 4, 4},
    {-3.5, -4, -3, -4, -4, -4},   {0.5, 0, 1, 0, 0, 0},             {-0.5, 0, 0, 0, 0, 0},
    {2.4, 2, 2, 2, 2, 2},         {-2.6, -3, -3, -3, -3, -3},       {127.5, 127, 127, 127, 127, 127},
    {-300.0, -128, -128, -128, -128, -128},
};

float from_bits(std::uint32_t bits) { return tarq::bit_cast<float>(bits); }
std::uint32_t bits_of(float value) { return tarq::bit_cast<std::uint32_t>(value); }

}  // namespace

TEST(CpuRounding, StdAndPy3FollowTheTable) {
  for (const RoundRow& row : kRoundTable) {
    EXPECT_EQ(round_clamp(RoundMode::STD_ROUND, row.value, -128, 127), row.std_round) << row.value;
    EXPECT_EQ(std_round_clamp(row.value, -128, 127), row.std_round) << row.value;
    EXPECT_EQ(round_clamp(RoundMode::PY3_ROUND, row.value, -128, 127), row.py3_round) << row.value;
  }
}

TEST(CpuRounding, SaturationInfinitiesZeroAndNaN) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const char* mode : {RoundMode::STD_ROUND, RoundMode::KVU_ROUND, RoundMode::PY3_ROUND}) {
    EXPECT_EQ(round_clamp(mode, 127.0, -128, 127), 127) << mode;
    EXPECT_EQ(round_clamp(mode, inf, -128, 127), 127) << mode;
    EXPECT_EQ(round_clamp(mode, -inf, -128, 127), -128) << mode;
    EXPECT_EQ(round_clamp(mode, -0.0, -128, 127), 0) << mode;
    // NaN gives 0, moved into bounds that exclude 0.
    EXPECT_EQ(round_clamp(mode, nan, -128, 127), 0) << mode;
    EXPECT_EQ(round_clamp(mode, nan, 5, 10), 5) << mode;
    EXPECT_EQ(round_clamp(mode, nan, -10, -5), -5) << mode;
  }
}

// The explicit template argument selects the 16-bit result; 40000 lies above its range and must
// saturate at 32767 rather than wrap.
TEST(CpuRounding, SixteenBitInstanceFollowsTheSameRules) {
  EXPECT_EQ(round_clamp<std::int16_t>(RoundMode::STD_ROUND, 40000.0, -32768, 32767), 32767);
  EXPECT_EQ(round_clamp<std::int16_t>(RoundMode::STD_ROUND, -2.5, -32768, 32767), -2);
  EXPECT_EQ(round_clamp<std::int16_t>(RoundMode::PY3_ROUND, 3.5, -32768, 32767), 4);
}

TEST(CpuRounding, UnknownModeNamesAbort) {
  // Names must match exactly: a change of case, a trailing space or a shortened name is refused,
  // not mapped to a near match.
  for (const std::string mode : {"std_round", "STD_ROUND ", "KVU", ""}) {
    EXPECT_DEATH(round_clamp(mode, 1.0, -128, 127), cpu_test::escape_regex("Not supported round mode " + mode))
        << mode;
  }
}

TEST(CpuRounding, Py3IgnoresTheThreadRoundingDirection) {
  const int saved = std::fegetround();
  // Under this direction a conversion that obeyed the thread's mode would turn 3.5 into 3 and 2.7
  // into 2. Results are kept in locals and the saved direction is restored before the checks, so a
  // failed check cannot leave it changed for later tests.
  ASSERT_EQ(std::fesetround(FE_TOWARDZERO), 0);
  const int at_2_5 = round_clamp(RoundMode::PY3_ROUND, 2.5, -128, 127);
  const int at_3_5 = round_clamp(RoundMode::PY3_ROUND, 3.5, -128, 127);
  const float py3 = py3_round(2.7f);
  const int after = std::fegetround();
  std::fesetround(saved);
  EXPECT_EQ(at_2_5, 2);
  EXPECT_EQ(at_3_5, 4);
  EXPECT_EQ(py3, 3.0f);
  EXPECT_EQ(after, FE_TOWARDZERO);
}

TEST(CpuRounding, Bfloat16Rounding) {
  EXPECT_EQ(bits_of(round_to_bfloat16(from_bits(0x3F808000u))), 0x3F800000u);  // tie to even, down
  EXPECT_EQ(bits_of(round_to_bfloat16(from_bits(0x3F818000u))), 0x3F820000u);  // tie to even, up
  EXPECT_EQ(bits_of(round_to_bfloat16(from_bits(0x3F808001u))), 0x3F810000u);  // above the tie
  // Negative zero loses its sign, yet the negative subnormal on the next line keeps it; subnormals
  // become zero even when, like 0x00400000, their upper 16 bits could hold them.
  EXPECT_EQ(bits_of(round_to_bfloat16(-0.0f)), 0x00000000u);
  EXPECT_EQ(bits_of(round_to_bfloat16(from_bits(0x80000001u))), 0x80000000u);  // smallest negative subnormal
  EXPECT_EQ(bits_of(round_to_bfloat16(from_bits(0x00400000u))), 0x00000000u);
  // Finite, but the dropped low bits exceed half a step above the largest finite bfloat16, so
  // rounding up carries into infinity.
  EXPECT_EQ(bits_of(round_to_bfloat16(3.4e38f)), 0x7F800000u);
  EXPECT_EQ(bits_of(round_to_bfloat16(-3.4e38f)), 0xFF800000u);
  EXPECT_EQ(bits_of(round_to_bfloat16(std::numeric_limits<float>::infinity())), 0x7F800000u);
  // A signalling NaN comes back quiet with its sign and upper payload.
  EXPECT_EQ(bits_of(round_to_bfloat16(from_bits(0xFF812345u))), 0xFFC10000u);
  EXPECT_EQ(bits_of(round_to_bfloat16(from_bits(0x7FC00001u))), 0x7FC00000u);
}

TEST(CpuRounding, FloatMaxKeepsSignedZerosApart) {
  EXPECT_EQ(bits_of(float_max(-0.0f, 0.0f)), 0x00000000u);
  EXPECT_EQ(bits_of(float_max(0.0f, -0.0f)), 0x00000000u);
  EXPECT_EQ(bits_of(float_max(-0.0f, -1.0f)), 0x80000000u);
  EXPECT_EQ(bits_of(float_max(-1.0f, -0.0f)), 0x80000000u);
  // The order of arguments matters with NaN: as the second it is ignored, as the first it is
  // returned.
  EXPECT_EQ(float_max(1.0f, std::nanf("")), 1.0f);
  EXPECT_TRUE(std::isnan(float_max(std::nanf(""), 1.0f)));
  EXPECT_EQ(float_max(2.0f, 3.0f), 3.0f);
  EXPECT_EQ(float_max(-2.0f, -3.0f), -2.0f);
}

TEST(CpuRounding, RoundHalfEven) {
  const float cases[][2] = {{2.5f, 2.0f}, {3.5f, 4.0f}, {-2.5f, -2.0f}, {-3.5f, -4.0f}, {2.6f, 3.0f}, {-0.4f, -0.0f}};
  for (const auto& c : cases) EXPECT_EQ(round_half_even(c[0]), c[1]) << c[0];
}

TEST(CpuRounding, FixPointHelpers) {
  EXPECT_EQ(float_to_multiplier(0.0f), 0);
  EXPECT_EQ(float_to_multiplier(1.0f), 1 << 29);
  EXPECT_EQ(float_to_shift(bits_of(1.0f)), 29);
  for (float x : {1.0f, 0.75f, -0.3f, 123.456f, 1e-3f}) {
    // Multiplier times 2^-shift must restore the float exactly, with no tolerance: for 1.0 that is
    // 2^29 * 2^-29. The shift is taken from the float's bit pattern, not its value.
    const double back = float_to_multiplier(x) * std::ldexp(1.0, -float_to_shift(bits_of(x)));
    EXPECT_EQ(back, static_cast<double>(x)) << x;
  }
  EXPECT_EQ(abs_trunc(-2.7f), 2.0f);
  EXPECT_EQ(abs_trunc(3.9f), 3.0f);
  EXPECT_EQ(py3_round(2.5f), 2.0f);
  EXPECT_EQ(py3_round(-3.5f), -4.0f);
}

// One process per environment setting: CPU_RUNNER_EXPECT_KVU names the column of the
// table the library must have chosen at load.
TEST(EnvKvuRounding, TieRuleChosenAtLoad) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("cpu_runner_env_rounding_.*");
  const char* expect = getenv("CPU_RUNNER_EXPECT_KVU");
  ASSERT_NE(expect, nullptr);
  const std::string column = expect;
  ASSERT_TRUE(column == "default" || column == "even" || column == "mode") << column;
  auto expected = [&](const RoundRow& row) {
    return column == "default" ? row.kvu_default : column == "even" ? row.kvu_even : row.kvu_mode;
  };
  // Changing the environment after load has no effect.
  setenv("ORT_ROUNDING_MODE", column == "mode" ? "0" : "1", 1);
  // In the default case both variables now read "1", so a library that looked again would give 2
  // for 2.5 where the column expects 3.
  setenv("ORT_ROUNDING_MODE_EVEN", column == "even" ? "0" : "1", 1);
  for (const RoundRow& row : kRoundTable) {
    EXPECT_EQ(round_clamp(RoundMode::KVU_ROUND, row.value, -128, 127), expected(row)) << row.value;
    EXPECT_EQ(kvu_round_clamp(row.value, -128, 127), expected(row)) << row.value;
  }
}
