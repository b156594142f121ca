// Every code path of the buffer conversions against a plain reference with rounding code
// of its own, bit for bit: the element path (vector extensions capped away), the AVX2
// path and, where the processor has it, the AVX-512 path.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "copy_buffer_fixtures.hpp"
#include "graph-engine/copy_buffer.hpp"
#include "graph-engine/settings.hpp"
#include "platform/os/cpu_features.h"

namespace {

using namespace copy_buffer_test;
using GraphEngine::ConversionKind;
using GraphEngine::ConversionPath;
using platform::os::CpuCap;

constexpr int kIntMax = std::numeric_limits<int>::max();
constexpr int kIntMin = std::numeric_limits<int>::min();

// ---- the reference ----

// Nearest integer, ties to even, of a float held exactly in a double; NaN gives 0 and the
// ends of the int32 range saturate.
std::int64_t reference_round(float value) {
  // NaN must leave first: it fails both range comparisons, and converting it to an integer at the
  // end would be undefined.
  if (std::isnan(value)) return 0;
  const double v = value;
  if (v >= 2147483648.0) return kIntMax;
  if (v <= -2147483648.0) return kIntMin;
  const double below = std::floor(v);
  const double excess = v - below;  // exact
  // fmod keeps the sign of its argument, so an odd negative floor gives -1; comparing with 0
  // covers both signs.
  const bool below_is_odd = std::fmod(below, 2.0) != 0.0;
  // 2.5 has floor 2 and excess 0.5; 2 is even, so the result is 2. For -2.5 the floor is -3, which
  // is odd, so the result is -2.
  const double nearest = excess > 0.5 || (excess == 0.5 && below_is_odd) ? below + 1.0 : below;
  return static_cast<std::int64_t>(nearest);
}

// Works in 64 bits so that a rounded value plus a zero point arrives whole: 2147483647 +
// 2147483647 is clamped to 127, where a 32-bit sum would overflow.
std::int64_t saturate(std::int64_t v, std::int64_t low, std::int64_t high) {
  return v < low ? low : (v > high ? high : v);
}

// The FIX kinds read fix_point, the others scale and zero_point. Field order matters, because
// kind_cases fills the struct by position.
struct Params {
  int fix_point = 0;
  float scale = 1.0f;
  int zero_point = 0;
};

bool to_float(ConversionKind kind) {
  return kind == ConversionKind::FIX_TO_FLOAT || kind == ConversionKind::INT8_TO_FLOAT ||
         kind == ConversionKind::INT16_TO_FLOAT;
}

// Bytes of a stored element.
size_t stored_size(ConversionKind kind) {
  return kind == ConversionKind::INT16_TO_FLOAT || kind == ConversionKind::FLOAT_TO_INT16 ? 2 : 1;
}

// The stored integer for one float.
std::int64_t reference_quantize(ConversionKind kind, const Params& p, float x) {
  switch (kind) {
    case ConversionKind::FLOAT_TO_FIX: {
      // The factor is a power of two, so the product in single precision is exact unless it
      // overflows or underflows: 1.03125 with fix_point 4 gives 16.5, which rounds to 16.
      const float factor = std::ldexp(1.0f, p.fix_point);
      const float product = x * factor;
      return saturate(reference_round(product), -128, 127);
    }
    case ConversionKind::FLOAT_TO_INT8: {
      // The quotient is rounded to float before the integer rounding; a multiplication by 1 /
      // scale could land on the other side of a tie. The zero point joins after rounding and
      // before saturation, so with scale 1 and zero point 300 an input of -250 becomes 50.
      const float quotient = x / p.scale;
      return saturate(reference_round(quotient) + p.zero_point, -128, 127);
    }
    default: {
      const float quotient = x / p.scale;
      return saturate(reference_round(quotient) + p.zero_point, -32768, 32767);
    }
  }
}

// The float for one stored integer.
float reference_dequantize(ConversionKind kind, const Params& p, std::int64_t stored) {
  if (kind == ConversionKind::FIX_TO_FLOAT) return static_cast<float>(stored) * std::ldexp(1.0f, -p.fix_point);
  const double difference = static_cast<double>(stored) - static_cast<double>(p.zero_point);  // exact
  // The difference is rounded to float once. Rounding the zero point by itself would lose a unit:
  // 1 - 16777217 is -16777216, but 16777217 as a float is 16777216 and the result would be
  // -16777215.
  return static_cast<float>(difference) * p.scale;
}

// ---- inputs ----

// Floats around the integers the conversion produces: x = q * unit for a mix of q (small
// and large, ties k + 0.5, near and beyond +-2^31), infinities, NaNs and any bit pattern.
std::vector<float> float_inputs(size_t n, float unit, std::mt19937& rng) {
  // Straddles both int32 ends: 2147483520 is the last float below 2^31 and 2147483904 the first
  // above it.
  static const float kNearInt32Ends[] = {2147483520.0f, 2147483648.0f, 2147483904.0f, 4294967296.0f, 1.0e10f,
                                          -2147483520.0f, -2147483648.0f, -2147483904.0f, -1.0e10f};
  static const float kSpecial[] = {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                                   std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
                                   0.0f, -0.0f, std::numeric_limits<float>::denorm_min(), 1.0e30f, -1.0e30f,
                                   std::numeric_limits<float>::max(), -std::numeric_limits<float>::max()};
  std::uniform_real_distribution<float> small(-400.0f, 400.0f);
  std::uniform_real_distribution<float> large(-40000.0f, 40000.0f);
  std::uniform_int_distribution<int> tie(-40000, 40000);
  std::vector<float> values(n);
  for (float& value : values) {
    switch (rng() % 8) {
      case 0:
      case 1:
        value = small(rng) * unit;
        break;
      case 2:
        value = large(rng) * unit;
        break;
      case 3:
        // The remainder keeps these ties between -298.5 and 299.5, around the int8 range; the
        // default branch spreads them over the int16 range and past it.
        value = (static_cast<float>(tie(rng) % 300) + 0.5f) * unit;
        break;
      case 4:
        value = kNearInt32Ends[rng() % std::size(kNearInt32Ends)] * unit;
        break;
      case 5:
        value = kSpecial[rng() % std::size(kSpecial)];
        break;
      case 6: {
        const std::uint32_t bits = static_cast<std::uint32_t>(rng());
        std::memcpy(&value, &bits, 4);
        break;
      }
      default:
        value = (static_cast<float>(tie(rng)) + 0.5f) * unit;
        break;
    }
  }
  return values;
}

std::vector<std::int64_t> integer_inputs(size_t n, size_t bytes, std::mt19937& rng) {
  const std::int64_t low = bytes == 1 ? -128 : -32768;
  const std::int64_t high = bytes == 1 ? 127 : 32767;
  std::uniform_int_distribution<std::int64_t> any(low, high);
  std::vector<std::int64_t> values(n);
  // Positions 3, 17 and 31 hold the high end and 10, 24 and 38 the low end, so both extremes occur
  // at fixed places and not just by chance.
  for (size_t i = 0; i < n; ++i) values[i] = i % 7 == 3 ? (i % 2 == 0 ? low : high) : any(rng);
  return values;
}

// ---- the parameters of each conversion ----

struct KindCase {
  ConversionKind kind;
  std::vector<Params> params;  // the first runs at the long length too
};

std::vector<KindCase> kind_cases() {
  // Some zero points lie beyond the int8 and int16 ranges, up to both int32 ends, to show that
  // adding comes before saturating; a negative scale is among the divisors. fix_point stays 0, as
  // these kinds do not read it.
  const std::vector<Params> quantize = {
      {0, 0.5f, 10},         {0, 1.0f, -1},         {0, 0.1f, 0},       {0, 0.25f, -128},
      {0, 3.0f, 127},        {0, 1.0f, 300},        {0, 0.5f, -40000},  {0, 2.0f, kIntMax},
      {0, 0.5f, kIntMin},    {0, 1.0f / 3.0f, kIntMax - 100},          {0, -0.5f, 5},
      {0, 1.0e-3f, 3},       {0, 0.125f, -32768},   {0, 1.0f, 40000},
  };
  // With zero point INT_MAX a stored -128 gives a difference of -2147483775, which no longer fits
  // in 32 bits; 16777217 is the first positive integer a float cannot hold.
  const std::vector<Params> dequantize = {
      {0, 0.5f, 10},  {0, 1.0f, -1},      {0, 0.1f, 0},       {0, 3.5f, 127},
      {0, 1.0f, kIntMax}, {0, 1.0f, kIntMin}, {0, 0.75f, kIntMin + 65536}, {0, 0.75f, kIntMin + 65537},
      {0, 0.75f, kIntMax - 65536}, {0, 0.75f, kIntMax - 65537}, {0, 1.0f, 16777217}, {0, -2.0f, 5},
  };
  std::vector<Params> fix_in, fix_out;
  for (int fp : {4, 0, -2, 7, 31, -20}) fix_in.push_back({fp, 1.0f, 0});
  for (int fp : {-2, 0, 4, 7, 30, -20}) fix_out.push_back({fp, 1.0f, 0});
  return {
      {ConversionKind::FIX_TO_FLOAT, fix_out},     {ConversionKind::INT8_TO_FLOAT, dequantize},
      {ConversionKind::INT16_TO_FLOAT, dequantize}, {ConversionKind::FLOAT_TO_FIX, fix_in},
      {ConversionKind::FLOAT_TO_INT8, quantize},    {ConversionKind::FLOAT_TO_INT16, quantize},
  };
}

TensorSetup spec_of(ConversionKind kind, const Params& p, int elements) {
  switch (kind) {
    case ConversionKind::FIX_TO_FLOAT:
    case ConversionKind::FLOAT_TO_FIX:
      return fix(kInt8, p.fix_point, elements);
    case ConversionKind::INT8_TO_FLOAT:
    case ConversionKind::FLOAT_TO_INT8:
      return quantized(kInt8, p.scale, p.zero_point, elements);
    default:
      return quantized(kInt16, p.scale, p.zero_point, elements);
  }
}

// Destination offsets from a 64-byte boundary: aligned to 64, 32 and 16 bytes, and
// misaligned by 1.
constexpr size_t kOffsets[] = {0, 32, 16, 1};
constexpr size_t kLongLength = 1000000;

// One conversion of `inputs` through copy_buffer and the reference result, byte for byte.
class Differential {
 public:
  // Computes the inputs and the whole expected byte sequence once; check then compares prefixes,
  // so the reference is not recomputed for each length and offset. The generator is shared, so
  // reordering the cases changes later inputs.
  Differential(ConversionKind kind, const Params& params, size_t length, std::mt19937& rng)
      : kind_(kind), params_(params), out_size_(to_float(kind) ? 4 : stored_size(kind)) {
    if (to_float(kind)) {
      integers_ = integer_inputs(length, stored_size(kind), rng);
      for (std::int64_t v : integers_) push(reference_dequantize(kind, params, v));
    } else {
      // One step of the stored integer in float terms: 1 / 16 for fix_point 4. Scaling the inputs
      // by it puts them near the integers worth testing, whatever the parameters.
      const float unit = kind == ConversionKind::FLOAT_TO_FIX ? std::ldexp(1.0f, -params.fix_point) : params.scale;
      floats_ = float_inputs(length, unit, rng);
      for (float x : floats_) {
        const std::int64_t q = reference_quantize(kind, params, x);
        if (out_size_ == 1) {
          push(static_cast<std::int8_t>(q));
        } else {
          push(static_cast<std::int16_t>(q));
        }
      }
    }
  }

  // Converts the first `n` inputs into a destination `offset` bytes past a 64-byte boundary.
  void check(size_t n, size_t offset) const {
    // n may not exceed the constructed length. For n = 0 the tensor keeps one element while the
    // buffer has no bytes, so nothing may be moved.
    const int elements = static_cast<int>(std::max<size_t>(n, 1));
    std::unique_ptr<tarq::Tensor> tensor = make_tensor(spec_of(kind_, params_, elements));
    Region destination(n * out_size_, offset);
    destination.fill(0xA5);
    if (to_float(kind_)) {
      Region stored(n * stored_size(kind_));
      for (size_t i = 0; i < n; ++i) {
        if (stored_size(kind_) == 1) {
          stored.set<std::int8_t>(i, static_cast<std::int8_t>(integers_[i]));
        } else {
          stored.set<std::int16_t>(i, static_cast<std::int16_t>(integers_[i]));
        }
      }
      ViewBuffer buffer(tensor.get(), stored);
      GraphEngine::copy_buffer(destination.as<float>(), n, &buffer);
    } else {
      Region host(n * 4);
      if (n > 0) std::memcpy(host.data(), floats_.data(), n * 4);
      ViewBuffer buffer(tensor.get(), destination);
      GraphEngine::copy_buffer(&buffer, host.as<float>(), n);
    }
    // Comparing bytes tells -0.0 from 0.0: with scale -2 and zero point 5 a stored 5 must give
    // -0.0.
    if (n > 0 && std::memcmp(destination.data(), expected_.data(), n * out_size_) != 0) report(destination, n, offset);
  }

 private:
  template <typename T>
  void push(T value) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&value);
    expected_.insert(expected_.end(), bytes, bytes + sizeof(T));
  }

  // Stops at the first differing element, so a mismatch over a million elements yields one
  // message.
  void report(const Region& destination, size_t n, size_t offset) const {
    for (size_t i = 0; i < n; ++i) {
      if (std::memcmp(destination.data() + i * out_size_, expected_.data() + i * out_size_, out_size_) == 0) continue;
      std::string input;
      if (to_float(kind_)) {
        input = std::to_string(integers_[i]);
      } else {
        char text[64];
        std::snprintf(text, sizeof(text), "%a", static_cast<double>(floats_[i]));
        input = text;
      }
      std::int64_t got = 0, want = 0;
      // The element's bytes go to the low end of a zeroed integer on the little-endian processors
      // these paths are for, so the hex output shows the stored bits.
      std::memcpy(&got, destination.data() + i * out_size_, out_size_);
      std::memcpy(&want, expected_.data() + i * out_size_, out_size_);
      ADD_FAILURE() << GraphEngine::conversion_name(kind_) << " fix_point " << params_.fix_point << " scale "
                    << params_.scale << " zero_point " << params_.zero_point << ", " << n << " elements at offset "
                    << offset << ": element " << i << " (input " << input << ") gives bytes 0x" << std::hex << got
                    << ", the reference 0x" << want;
      return;
    }
  }

  ConversionKind kind_;
  Params params_;
  size_t out_size_;
  std::vector<std::int64_t> integers_;
  std::vector<float> floats_;
  std::vector<unsigned char> expected_;
};

// ---- the paths ----

// The path each conversion should take under the cap in force.
ConversionPath expected_path(ConversionKind kind) {
  const GraphEngine::CpuFlags f = GraphEngine::cpu_flags();
  // FIX_TO_FLOAT needs AVX-512 F alone; the other kinds also need BW and VL and otherwise fall
  // back to AVX2.
  const bool avx512 = kind == ConversionKind::FIX_TO_FLOAT ? f.avx512f : f.avx512f && f.avx512bw && f.avx512vl;
  if (avx512) return ConversionPath::avx512;
  return f.avx2 ? ConversionPath::avx2 : ConversionPath::element;
}

bool cap_available(CpuCap cap) {
  for (CpuCap available : platform::os::available_cpu_caps()) {
    if (available == cap) return true;
  }
  return false;
}

class CopyBufferPaths : public ::testing::TestWithParam<CpuCap> {
 protected:
  // The order matters: a cap the processor lacks is skipped before it is applied, and the reset
  // follows the cap, since a path is chosen at first use and then kept.
  void SetUp() override {
    if (!cap_available(GetParam())) {
      std::printf("skipped: this processor lacks %s\n", platform::os::cpu_cap_name(GetParam()));
      GTEST_SKIP() << "this processor lacks " << platform::os::cpu_cap_name(GetParam());
    }
    cap_.emplace(GetParam());
    GraphEngine::reset_conversion_paths_for_testing();
  }
  // Runs while cap_ is still alive; the cap ends when the fixture is destroyed, and the next use
  // chooses again without it.
  void TearDown() override { GraphEngine::reset_conversion_paths_for_testing(); }

  std::optional<platform::os::ScopedCpuCap> cap_;
};

TEST_P(CopyBufferPaths, EveryConversionMatchesTheReferenceBitForBit) {
  std::mt19937 rng(20240611u + static_cast<unsigned>(GetParam()));
  for (const KindCase& c : kind_cases()) {
    // Asking for the path makes the choice before any copy, so the check after the loops can show
    // that copying left it alone.
    const ConversionPath path = GraphEngine::conversion_path(c.kind);
    EXPECT_EQ(path, expected_path(c.kind)) << GraphEngine::conversion_name(c.kind);
    std::printf("%s under cap %s: %s path\n", GraphEngine::conversion_name(c.kind),
                platform::os::cpu_cap_name(GetParam()), GraphEngine::conversion_path_name(path));
    for (size_t p = 0; p < c.params.size(); ++p) {
      const Differential differential(c.kind, c.params[p], p == 0 ? kLongLength : 100, rng);
      for (size_t offset : kOffsets) {
        // Lengths 0 to 100 pass through every remainder of blocks of 8, 16, 32 and 64 elements,
        // where vector code hands over to its tail.
        for (size_t n = 0; n <= 100; ++n) differential.check(n, offset);
        if (p == 0) differential.check(kLongLength, offset);
      }
    }
    // The copies did not choose again.
    EXPECT_EQ(GraphEngine::conversion_path(c.kind), path);
  }
}

INSTANTIATE_TEST_SUITE_P(Caps, CopyBufferPaths,
                         ::testing::Values(CpuCap::none, CpuCap::avx, CpuCap::avx2, CpuCap::avx512),
                         [](const ::testing::TestParamInfo<CpuCap>& info) {
                           // gtest accepts letters, digits and underscores in these names, so
                           // cpu_cap_name must return no others, and a distinct name per cap.
                           return std::string(platform::os::cpu_cap_name(info.param));
                         });

// ---- the choice ----

class CopyBufferPathChoice : public ::testing::Test {
 protected:
  void SetUp() override { GraphEngine::reset_conversion_paths_for_testing(); }
  // Drops choices made under claimed registers; a later copy could otherwise run instructions this
  // processor lacks, or stay on the element path.
  void TearDown() override { GraphEngine::reset_conversion_paths_for_testing(); }
};

TEST_F(CopyBufferPathChoice, IsMadeAtFirstUseAndKept) {
  {
    platform::os::ScopedCpuCap none(CpuCap::none);
    EXPECT_EQ(GraphEngine::conversion_path(ConversionKind::FLOAT_TO_INT8), ConversionPath::element);
  }
  // Kept after the cap is gone, until the choice is reset.
  EXPECT_EQ(GraphEngine::conversion_path(ConversionKind::FLOAT_TO_INT8), ConversionPath::element);
  GraphEngine::reset_conversion_paths_for_testing();
  EXPECT_EQ(GraphEngine::conversion_path(ConversionKind::FLOAT_TO_INT8), expected_path(ConversionKind::FLOAT_TO_INT8));
}

TEST_F(CopyBufferPathChoice, FollowsTheFlagsEachConversionNeeds) {
  namespace bits = platform::os::cpuid_bits;
  platform::os::CpuidRegs regs;
  regs.max_leaf = 7;
  regs.leaf1_ecx = bits::kOsxsave | bits::kAvx;
  // The operating-system side is granted alike in all cases, so the leaf 7 bits alone decide
  // between the paths.
  regs.xcr0 = bits::kXcr0Avx512;
  struct Case {
    const char* what;
    std::uint32_t leaf7_ebx;
    ConversionPath fix_to_float;
    ConversionPath others;
  };
  const Case cases[] = {
      {"AVX-512 F, BW and VL", bits::kAvx2 | bits::kAvx512f | bits::kAvx512bw | bits::kAvx512vl,
       ConversionPath::avx512, ConversionPath::avx512},
      {"AVX-512 F alone", bits::kAvx2 | bits::kAvx512f, ConversionPath::avx512, ConversionPath::avx2},
      {"AVX-512 F and BW without VL", bits::kAvx2 | bits::kAvx512f | bits::kAvx512bw, ConversionPath::avx512,
       ConversionPath::avx2},
      {"AVX2", bits::kAvx2, ConversionPath::avx2, ConversionPath::avx2},
      {"AVX only", 0, ConversionPath::element, ConversionPath::element},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    regs.leaf7_ebx = c.leaf7_ebx;
    // Claims registers only: no conversion runs under them.
    platform::os::ScopedCpuidOverride claim(regs);
    // Must follow the claim, as the next use chooses from the flags in force at that moment.
    GraphEngine::reset_conversion_paths_for_testing();
    for (int k = 0; k < GraphEngine::kConversionKinds; ++k) {
      const auto kind = static_cast<ConversionKind>(k);
      EXPECT_EQ(GraphEngine::conversion_path(kind),
                kind == ConversionKind::FIX_TO_FLOAT ? c.fix_to_float : c.others)
          << GraphEngine::conversion_name(kind);
    }
  }
}

TEST_F(CopyBufferPathChoice, RacingFirstUsesAgree) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 20; ++round) {
    GraphEngine::reset_conversion_paths_for_testing();
    // Sized before the threads start, so each thread appends to its own inner vector and no lock
    // is needed.
    std::vector<std::vector<ConversionPath>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&seen, t] {
        for (int k = 0; k < GraphEngine::kConversionKinds; ++k) {
          seen[t].push_back(GraphEngine::conversion_path(static_cast<ConversionKind>(k)));
        }
      });
    }
    // Joining makes the threads' results visible to the comparison and keeps the next round's
    // reset out of this race.
    for (std::thread& thread : threads) thread.join();
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t], seen[0]);
  }
}

}  // namespace
