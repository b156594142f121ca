/*
 * Checks the conversions between FP32 and BF16 bit patterns, and the depad that crops a padded
 * BF16 tensor while widening it. Expected values come from small reference functions and a naive
 * crop, which the scalar, AVX2 and AVX-512 code must match bit for bit. The public functions are
 * run under each CPU cap in turn, and the single kernels are also called directly. Buffers that
 * end at a guard page turn an access past the end into a fault. Return values are checked too,
 * because they report which kernel ran.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "cpu_paths.h"
#include "expect_error.h"
#include "fp32_patterns.h"
#include "guarded_buffer.h"
#include "transform/bf16_utils.h"
#include "utils/cpu_features.h"

namespace {

using nimort::testing::GuardedBuffer;
using platform::os::CpuCap;

// The source file that the shape failures below are expected to name along with their message.
constexpr const char* kFile = "transform/bf16_utils.cpp";

// The rules, written out plainly.
uint16_t reference_rne(uint32_t b) {
  // Adds just under half of the dropped part, plus one if the kept part is odd, so ties go to
  // even: 0x3F808000 stays 0x3F80, while 0x3F818000 becomes 0x3F82. The sum may wrap in 32 bits,
  // so 0xFFFFFFFF ends as 0.
  const uint32_t s = b + 0x7FFFu + ((b >> 16) & 1u);
  uint32_t h = s >> 16;
  // The comparison is unsigned and so affects just the top of the negative range: negative
  // infinity becomes 0xFF7F, while positive infinity keeps 0x7F80.
  if (h > 0xFF7Fu) h = 0xFF7Fu;
  return static_cast<uint16_t>(h);
}

// Drops the lower 16 bits without rounding. Its limit is lower than in the rounding rule:
// 0xFF01FFFF gives 0xFF00.
uint16_t reference_trunc(uint32_t b) {
  uint32_t h = b >> 16;
  if (h > 0xFF00u) h = 0xFF00u;
  return static_cast<uint16_t>(h);
}

using Kernel = void (*)(const void*, void*, uint64_t);

TEST(Bf16Utils, EdgeCases) {
  struct Case {
    uint32_t in;
    int32_t mode;
    uint16_t out;
  };
  // Inputs on both sides of the ties, limits and wraparound. The last one shows that mode 7
  // truncates like mode 1, since rounding 0x3F80FFFF would give 0x3F81.
  const Case cases[] = {
      {0x3F808000, 0, 0x3F80}, {0x3F818000, 0, 0x3F82}, {0x7F7FFFFF, 0, 0x7F80}, {0xFF7FFFFF, 0, 0xFF7F},
      {0x7F800000, 0, 0x7F80}, {0xFFC00000, 0, 0xFF7F}, {0x7FFFFFFF, 0, 0x8000}, {0xFFFFFFFF, 0, 0x0000},
      {0x3F800000, 1, 0x3F80}, {0x3F80FFFF, 1, 0x3F80}, {0x3F808000, 1, 0x3F80}, {0xFF800000, 1, 0xFF00},
      {0xFF00FFFF, 1, 0xFF00}, {0xFF01FFFF, 1, 0xFF00}, {0x7FFFFFFF, 1, 0x7FFF}, {0x3F80FFFF, 7, 0x3F80},
  };
  nimort::testing::for_each_cpu_path([&](CpuCap cap) {
    for (const bool simd : {false, true}) {
      for (const Case& c : cases) {
        uint16_t out = 0;
        nimort::fp32_to_bf16(&c.in, &out, 1, c.mode, simd);
        EXPECT_EQ(out, c.out) << std::hex << c.in << " mode " << c.mode << " " << platform::os::cpu_cap_name(cap);
      }
      // Widening is a plain shift into the upper half, so no rounding or limit applies.
      const uint16_t h = 0xFF7F;
      uint32_t b = 0;
      nimort::bf16_to_fp32(&h, &b, 1, simd);
      EXPECT_EQ(b, 0xFF7F0000u);
    }
  });
}

TEST(Bf16Utils, SweepMatchesTheRulesOnEveryPath) {
  const std::vector<uint32_t> in = nimort::testing::fp32_test_patterns();
  std::vector<uint16_t> rne(in.size()), trunc(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    rne[i] = reference_rne(in[i]);
    trunc[i] = reference_trunc(in[i]);
  }
  nimort::testing::for_each_cpu_path([&](CpuCap cap) {
    std::vector<uint16_t> out(in.size());
    const int32_t vector = nimort::fp32_to_bf16(in.data(), out.data(), in.size(), 0, true);
    EXPECT_EQ(out, rne) << platform::os::cpu_cap_name(cap);
    // The result is 1 when the AVX-512 kernel ran and 0 for the other paths, so a silent fallback
    // fails the test although the values agree.
    EXPECT_EQ(vector, nimort::bf16_avx512_usable(nimort::cpu_features()) ? 1 : 0);
    nimort::fp32_to_bf16(in.data(), out.data(), in.size(), 1, true);
    EXPECT_EQ(out, trunc) << platform::os::cpu_cap_name(cap);
    std::vector<uint32_t> wide(in.size());
    // out holds the truncated values at this point, which is why the widened words are compared
    // with trunc. Moving this above the truncating call would break the comparison.
    EXPECT_EQ(nimort::bf16_to_fp32(out.data(), wide.data(), out.size(), true), vector);
    for (size_t i = 0; i < in.size(); ++i) ASSERT_EQ(wide[i], uint32_t{trunc[i]} << 16) << i;
  });
  std::vector<uint16_t> out(in.size());
  EXPECT_EQ(nimort::fp32_to_bf16(in.data(), out.data(), in.size(), 0, false), 0);
  EXPECT_EQ(out, rne);
}

// Each member writes exactly `count` values at any alignment, the same bytes as the plain
// rule. A member the processor lacks is skipped.
TEST(Bf16Utils, MembersAgreeForEveryCount) {
  struct Member {
    const char* name;
    Kernel kernel;
    int kind;  // 0 rne, 1 trunc, 2 widen
    bool needs_avx2;
    bool needs_avx512;
  };
  const Member members[] = {
      {"rne scalar", nimort::fp32_to_bf16_rne_scalar, 0, false, false},
      {"trunc scalar", nimort::fp32_to_bf16_trunc_scalar, 1, false, false},
      {"widen scalar", nimort::bf16_to_fp32_scalar, 2, false, false},
      {"rne avx2", nimort::fp32_to_bf16_rne_avx2, 0, true, false},
      {"trunc avx2", nimort::fp32_to_bf16_trunc_avx2, 1, true, false},
      {"rne avx512", nimort::fp32_to_bf16_rne_avx512, 0, false, true},
      {"trunc avx512", nimort::fp32_to_bf16_trunc_avx512, 1, false, true},
      {"widen avx512", nimort::bf16_to_fp32_avx512, 2, false, true},
  };
  // Raises the cap so that the features read next reflect what the processor offers; calling a
  // kernel without its instructions would crash the test.
  platform::os::ScopedCpuCap all(CpuCap::avx512);
  const nimort::CpuFeatures cpu = nimort::cpu_features();
  std::mt19937 rng(7);
  for (const Member& m : members) {
    if ((m.needs_avx2 && !cpu.avx2) || (m.needs_avx512 && !nimort::bf16_avx512_usable(cpu))) {
      std::printf("skipped: %s, which this processor lacks\n", m.name);
      continue;
    }
    // Counts on and next to multiples of 16, 32 and 64 exercise full vector blocks, the remainder
    // after them and the empty call.
    for (const uint64_t count : {0, 1, 15, 16, 17, 31, 32, 33, 47, 63, 64, 65, 100}) {
      for (const size_t misalign : {0, 1}) {
        const size_t in_width = m.kind == 2 ? 2 : 4;
        const size_t out_width = m.kind == 2 ? 4 : 2;
        // The input starts `misalign` elements into its buffer; both buffers end at a guard page.
        GuardedBuffer in(in_width * (count + misalign));
        GuardedBuffer out(out_width * count);
        auto* src = static_cast<unsigned char*>(in.data()) + in_width * misalign;
        std::vector<uint32_t> expected(count);
        for (uint64_t i = 0; i < count; ++i) {
          const uint32_t b = static_cast<uint32_t>(rng());
          if (m.kind == 2) {
            const uint16_t h = static_cast<uint16_t>(b);
            std::memcpy(src + 2 * i, &h, 2);
            expected[i] = uint32_t{h} << 16;
          } else {
            std::memcpy(src + 4 * i, &b, 4);
            expected[i] = m.kind == 0 ? reference_rne(b) : reference_trunc(b);
          }
        }
        m.kernel(src, out.data(), count);
        for (uint64_t i = 0; i < count; ++i) {
          // Starts at zero because a BF16 result fills just the lower two bytes.
          uint32_t got = 0;
          std::memcpy(&got, static_cast<unsigned char*>(out.data()) + out_width * i, out_width);
          ASSERT_EQ(got, expected[i]) << m.name << " count " << count << " at " << i;
        }
      }
    }
  }
}

TEST(Bf16Depad, CropsAndWidens) {
  // The member a depad with its vector path allowed reports when it widens a row: 3 for
  // the AVX-512 kernel, which the processor and the cap in force decide, else 2.
  const auto vector_member = [] { return nimort::bf16_avx512_usable(nimort::cpu_features()) ? 3 : 2; };
  const uint16_t src[6] = {0x3F80, 0x4000, 0x4040, 0x4080, 0x40A0, 0x40C0};
  uint32_t dst[4] = {};
  // From two rows of three, the crop keeps the first two columns, source elements 0, 1, 3 and 4.
  // The third value of each row is padding and is dropped.
  EXPECT_EQ(nimort::bf16_depad_to_fp32(src, dst, {2, 3}, {2, 2}, false), 2);
  EXPECT_EQ(dst[0], 0x3F800000u);
  EXPECT_EQ(dst[1], 0x40000000u);
  EXPECT_EQ(dst[2], 0x40800000u);
  EXPECT_EQ(dst[3], 0x40A00000u);
  {
    platform::os::ScopedCpuCap all(CpuCap::avx512);
    EXPECT_EQ(nimort::bf16_depad_to_fp32(src, dst, {2, 3}, {2, 2}, true), vector_member());
  }
  // A zero outer extent converts nothing, so no member widens a row.
  uint32_t untouched = 7;
  EXPECT_EQ(nimort::bf16_depad_to_fp32(src, &untouched, {2, 3}, {0, 3}, true), 2);
  EXPECT_EQ(untouched, 7u);
  // Empty rows still go through the row widening (of no values), so they report its member.
  EXPECT_EQ(nimort::bf16_depad_to_fp32(src, &untouched, {2, 3}, {2, 0}, true), vector_member());
  EXPECT_EQ(untouched, 7u);
}

TEST(Bf16Depad, ShapeFailures) {
  const uint16_t src[1] = {};
  uint32_t dst[1] = {};
  const auto depad = [&](std::vector<uint64_t> s, std::vector<uint64_t> d) {
    return nimort::bf16_depad_to_fp32(src, dst, s, d, false);
  };
  // 2^33 fits in 64 bits, but the product of two such extents is 2^66 and does not.
  const uint64_t g = 1ull << 33;
  struct Case {
    std::vector<uint64_t> src, dst;
    const char* message;
  };
  // The order of the checks is pinned too: seven axes against one report unequal ranks, not the
  // rank limit. Both 2^40 by 2^40 shapes overflow, but a trailing axis of 1 changes which message
  // is given.
  const Case cases[] = {
      {{2, 3}, {3, 2}, "BF16 depad destination extent exceeds source extent"},
      {{2, 3}, {2, 3, 1}, "BF16 depad requires equal source and destination ranks"},
      {{1, 1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1, 1}, "BF16 depad supports ranks 1 through 6"},
      {{1, 1, 1, 1, 1, 1, 1}, {1}, "BF16 depad requires equal source and destination ranks"},
      {{}, {}, "BF16 depad supports ranks 1 through 6"},
      {{g, g, g}, {1, 1, 1}, "BF16 depad source shape overflows size_t"},
      // Each axis is tested for its extent before its stride is formed.
      {{g, g, g}, {g + 1, 1, 1}, "BF16 depad destination extent exceeds source extent"},
      {{1ull << 40, 1ull << 40, 1}, {1ull << 40, 1ull << 40, 1}, "BF16 depad destination shape overflows size_t"},
      {{1ull << 40, 1ull << 40}, {1ull << 40, 1ull << 40}, "BF16 depad destination offset overflows size_t"},
      // Row 16 lies beyond 64 bits of offset; no column is read before.
      {{64, 1ull << 60}, {32, 0}, "BF16 depad source offset overflows size_t"},
  };
  for (const Case& c : cases) EXPECT_NIMORT_ERROR(depad(c.src, c.dst), kFile, c.message);
}

// Random ranks 1 to 6 against a naive crop; both buffers end at a guard page.
TEST(Bf16Depad, MatchesANaiveCrop) {
  // The generator is not restarted between CPU paths, so each path gets other shapes, yet the
  // fixed seed makes a run repeatable.
  std::mt19937 rng(2024);
  nimort::testing::for_each_cpu_path([&](CpuCap) {
    for (int trial = 0; trial < 200; ++trial) {
      const size_t rank = 1 + rng() % 6;
      std::vector<uint64_t> src_shape(rank), dst_shape(rank);
      uint64_t src_count = 1, dst_count = 1;
      for (size_t k = 0; k < rank; ++k) {
        // Extents are smaller for ranks 5 and 6, which keeps a tensor to at most 4^6 = 4096
        // elements there.
        src_shape[k] = 1 + rng() % (rank > 4 ? 4 : 9);
        dst_shape[k] = rng() % (src_shape[k] + 1);
        // Empty destinations remain possible in every fourth trial. Elsewhere a zero extent
        // becomes the full source extent, so that most trials compare values.
        if (trial % 4 != 0 && dst_shape[k] == 0) dst_shape[k] = src_shape[k];  // mostly non-empty
        src_count *= src_shape[k];
        dst_count *= dst_shape[k];
      }
      GuardedBuffer src(2 * src_count);
      GuardedBuffer dst(4 * dst_count);
      for (uint64_t i = 0; i < src_count; ++i) src.as<uint16_t>()[i] = static_cast<uint16_t>(rng());
      ASSERT_GE(nimort::bf16_depad_to_fp32(src.data(), dst.data(), src_shape, dst_shape, trial % 2 == 0), 2);
      // The naive crop: every destination index, its source index, the widened value.
      std::vector<uint64_t> index(rank, 0);
      for (uint64_t i = 0; i < dst_count; ++i) {
        uint64_t flat = 0;
        // Builds the row-major source index axis by axis: for source shape {2, 3}, index {1, 1}
        // gives 1 * 3 + 1 = 4.
        for (size_t k = 0; k < rank; ++k) flat = flat * src_shape[k] + index[k];
        ASSERT_EQ(dst.as<uint32_t>()[i], uint32_t{src.as<uint16_t>()[flat]} << 16) << "trial " << trial;
        // Steps the index like an odometer: the last axis advances first, and one that reaches its
        // destination extent returns to 0 and carries into the axis before it.
        for (size_t k = rank; k-- > 0;) {
          if (++index[k] < dst_shape[k]) break;
          index[k] = 0;
        }
      }
    }
  });
}

}  // namespace
