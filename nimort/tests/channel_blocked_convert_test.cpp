// The channel-blocked conversions against element loops written here: the plans, the bf16
// rule, the NHCWC conversions in both directions (element loops, the tile path in its
// plain form and, where the processor has AVX-512 F, BW and VL, in its intrinsic form),
// the padded-row and padded-channel members, and the size checks. Buffers end at an
// inaccessible page; destinations start filled with a pattern, so that a position left
// unwritten shows.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cpu_paths.h"
#include "expect_error.h"
#include "guarded_buffer.h"
#include "pad_test_support.h"
#include "transform/bf16_utils.h"
#include "transform/channel_blocked_convert.h"
#include "utils/cpu_features.h"
#include "vector_forms.h"

namespace {

using nimort::ChannelBlockedPlan;
using nimort::testing::Form;
using nimort::testing::GuardedBuffer;

// Every EXPECT_NIMORT_ERROR below is given this path beside the expected message text.
constexpr const char* kFile = "transform/channel_blocked_convert.cpp";
// Nonzero on purpose: padding has to come out as 0, so a skipped 16-bit position, which still
// reads 0xCDCD, can't pass for padding.
constexpr uint8_t kFill = 0xCD;

// All three extensions are required together. The answer goes to for_each_form, which runs the
// intrinsic forms as well as the plain ones.
bool wide_processor() {
  const nimort::CpuFeatures f = nimort::runnable_cpu_features();
  return f.avx512f && f.avx512bw && f.avx512vl;
}

// The bf16 rule written out on the pattern: ties to even, held at 0xFF7F.
uint16_t ref_bf16(uint32_t b) {
  // Adding 0x7FFF plus the lowest kept bit carries into the upper half above a tie, or at a tie
  // when that half is odd: 0x3F808000 stays 0x3F80, while 0x3F818000 reaches 0x3F820000. The mask
  // keeps the wraparound of 32-bit addition, so 0xFFFFFFFF gives 0. Without it the 64-bit sum
  // would reach 0x10000 and be held at 0xFF7F.
  const uint64_t sum = (uint64_t{b} + 0x7FFFu + ((b >> 16) & 1u)) & 0xFFFFFFFFu;
  const uint64_t r = sum >> 16;
  // The compare is unsigned over the whole pattern, so it only touches the top of the negative
  // range: 0xFF800000 rounds to 0xFF80 and is held at 0xFF7F, while positive infinity passes as
  // 0x7F80.
  return static_cast<uint16_t>(r < 0xFF7Fu ? r : 0xFF7Fu);
}

// fp32 patterns: random ones with the rule's edge cases mixed in.
std::vector<uint32_t> draw_patterns(uint64_t count, uint32_t seed) {
  // Contains 1.0, a tie with an even and one with an odd upper half, both infinities, NaN patterns
  // whose rounding carries out of the upper half's exponent or wraps, the largest finite values
  // and zero.
  static const uint32_t kEdge[] = {0x3F800000u, 0x3F808000u, 0x3F818000u, 0xFF800000u, 0x7F800000u,
                                      0x7FFFFFFFu, 0xFFFFFFFFu, 0x7F7FFFFFu, 0xFF7FFFFFu, 0x00000000u};
  std::mt19937 rng(seed);
  std::vector<uint32_t> v(count);
  // About one value in five comes from the table. The generator is seeded by the caller, so a
  // failing case repeats with the same data.
  for (uint64_t i = 0; i < count; ++i) v[i] = rng() % 5 == 0 ? kEdge[rng() % std::size(kEdge)] : rng();
  return v;
}

template <typename T>
void fill_guarded(GuardedBuffer& b, const std::vector<T>& values) {
  // An empty vector may return a null data(), which memcpy must not be given even for zero bytes.
  // The size isn't checked here: the buffer must hold at least all the values.
  if (!values.empty()) std::memcpy(b.data(), values.data(), values.size() * sizeof(T));
}
template <typename T>
std::vector<T> read_guarded(const GuardedBuffer& b, uint64_t count) {
  // Copying into a vector lets EXPECT_EQ compare whole tensors and print the differing elements.
  std::vector<T> v(count);
  if (count != 0) std::memcpy(v.data(), b.data(), count * sizeof(T));
  return v;
}
// A destination of `bytes` (at least one) filled with kFill.
struct Filled : GuardedBuffer {
  // Zero bytes do occur, as with the empty host shape or the rows with no columns, and are raised
  // to one byte. The memset covers size(), so that extra byte carries the pattern too.
  explicit Filled(uint64_t bytes) : GuardedBuffer(bytes == 0 ? 1 : bytes) { std::memset(data(), kFill, size()); }
};

// ---- plans -------------------------------------------------------------------------------

struct PlanCase {
  // Inputs are in the argument order of plan_channel_blocked_conversion. Blocked NPU extents are
  // ordered N, H, channel blocks, W, block. A `want` of {} is a default-constructed plan, expected
  // where the pair of shapes is refused.
  uint8_t host_layout;
  std::vector<uint64_t> host;
  uint8_t npu_layout;
  int32_t block;
  std::vector<uint64_t> npu;
  bool wide_simd;
  bool same_16bit;
  ChannelBlockedPlan want;
  const char* what;
};

// Strides count elements, not bytes, and grow from the innermost extent outward. For H 5, 2
// blocks, W 8 and S 16 they are 16 for W, 128 for a channel block, 256 for H and 1280 for N. The
// row fields keep their defaults.
ChannelBlockedPlan blocked(int32_t kind, uint64_t n_hw, uint64_t h_hw, uint64_t cb, uint64_t w_hw, uint64_t s) {
  ChannelBlockedPlan p;
  p.kind = kind;
  p.n_hw = n_hw;
  p.h_hw = h_hw;
  p.c_blocks = cb;
  p.w_hw = w_hw;
  p.block = s;
  p.stride_w = s;
  p.stride_c_block = s * w_hw;
  p.stride_h = s * w_hw * cb;
  p.stride_n = s * w_hw * cb * h_hw;
  return p;
}
// Used for kind 3 (padded rows) and kind 4 (padded channels). For kind 4 a row is all of one N: C
// 3 padded to 8 with H and W of 4 gives 48 columns padded to 128.
ChannelBlockedPlan padded(int32_t kind, uint64_t rows, uint64_t cols, uint64_t padded_cols) {
  ChannelBlockedPlan p;
  p.kind = kind;
  p.rows = rows;
  p.cols = cols;
  p.padded_cols = padded_cols;
  return p;
}

TEST(ChannelBlockedPlan, Cases) {
  // Most refusals change one input of an accepted case, which shows which condition decides. The
  // hardware extents may exceed the host's but not fall below them: 20 channels need two blocks of
  // 16, or one of 64. Padded rows differ in the last extent and need wide_simd; padded channels
  // differ in C alone and don't.
  const PlanCase cases[] = {
      {0, {1, 20, 5, 7}, 0, 16, {1, 5, 2, 8, 16}, false, false, blocked(1, 1, 5, 2, 8, 16), "block 16, 2 x 16 >= 20"},
      {0, {1, 20, 5, 7}, 0, 16, {1, 5, 2, 8, 16}, true, true, blocked(2, 1, 5, 2, 8, 16), "fp16 pair"},
      {0, {1, 20, 5, 7}, 0, 16, {1, 5, 1, 8, 16}, false, false, {}, "one block of 16 < 20"},
      {0, {1, 20, 5, 7}, 0, 128, {1, 5, 1, 8, 128}, false, false, {}, "block 128"},
      {0, {1, 20, 5, 7}, 0, 64, {1, 5, 1, 8, 64}, false, false, blocked(1, 1, 5, 1, 8, 64), "block 64"},
      {0, {1, 20, 5, 7}, 0, 16, {1, 5, 2, 8, 8}, false, false, {}, "last extent differs from the block"},
      {1, {1, 20, 5, 7}, 0, 16, {1, 5, 2, 8, 16}, false, false, {}, "host not NCHW"},
      {0, {2, 20, 5, 7}, 0, 16, {1, 5, 2, 8, 16}, false, false, {}, "N_hw below N"},
      {0, {1, 20, 6, 7}, 0, 16, {1, 5, 2, 8, 16}, false, false, {}, "H_hw below H"},
      {0, {1, 20, 5, 9}, 0, 16, {1, 5, 2, 8, 16}, false, false, {}, "W_hw below W"},
      {0, {20, 5, 7}, 0, 16, {1, 5, 2, 8, 16}, false, false, {}, "host of rank 3"},
      {0, {2, 3, 4, 10}, 0, 0, {2, 3, 4, 16}, true, false, padded(3, 24, 10, 16), "padded rows"},
      {0, {2, 3, 4, 10}, 0, 0, {2, 3, 4, 16}, false, false, {}, "padded rows need wide_simd; C equal"},
      {3, {2, 3, 4, 10}, 3, 0, {2, 3, 4, 16}, true, false, {}, "HCWNC8 has no padded rows"},
      {8, {2, 3, 4, 10}, 8, 0, {2, 3, 4, 16}, true, false, {}, "code 8 has no padded rows"},
      {1, {6, 10}, 1, -1, {6, 16}, true, true, padded(3, 6, 10, 16), "padded rows of rank 2, fp16"},
      {0, {2, 3, 4, 16}, 0, 0, {2, 3, 4, 16}, true, false, {}, "nothing padded"},
      {0, {1, 3, 4, 4}, 0, 0, {1, 8, 4, 4}, false, false, padded(4, 1, 48, 128), "padded channels"},
      {0, {1, 3, 4, 4}, 0, 0, {1, 8, 4, 4}, true, false, padded(4, 1, 48, 128), "padded channels, wide"},
      {0, {1, 3, 4, 4}, 0, 0, {1, 8, 4, 4}, false, true, {}, "padded channels are not for fp16"},
      {0, {1, 3, 4, 4}, 0, 0, {1, 8, 5, 4}, false, false, {}, "H differs"},
      {0, {}, 0, 0, {}, true, false, {}, "rank 0"},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(nimort::plan_channel_blocked_conversion(c.host_layout, c.host, c.npu_layout, c.block, c.npu, c.wide_simd,
                                                      c.same_16bit),
              c.want);
  }
}

TEST(ChannelBlockedPlan, Bf16RuleTable) {
  // Fixed results for both the library function and ref_bf16. The other tests trust ref_bf16 as
  // their reference, so an error shared by the two would show up here.
  const struct {
    uint32_t in;
    uint16_t out;
  } rules[] = {{0x3F800000u, 0x3F80}, {0x3F808000u, 0x3F80}, {0x3F818000u, 0x3F82}, {0xFF800000u, 0xFF7F},
               {0x7F800000u, 0x7F80}, {0x7FFFFFFFu, 0x8000}, {0xFF7FFFFFu, 0xFF7F}, {0x3F80C000u, 0x3F81}};
  for (const auto& r : rules) {
    EXPECT_EQ(ref_bf16(r.in), r.out) << std::hex << r.in;
    EXPECT_EQ(nimort::fp32_to_bf16_rne_bits(r.in), r.out) << std::hex << r.in;
  }
}

// ---- NHCWC conversions -------------------------------------------------------------------

struct Shape {
  // Each hardware extent must be at least the host's, and cb * s at least c; the reference loops
  // index by these without checking.
  uint64_t n, c, h, w;            // host
  uint64_t n_hw, h_hw, cb, w_hw;  // NPU
  uint64_t s;
  const char* what;
};

// The shapes vary block size, width remainder and where padding falls. The fifth pads N, H, W and
// C at once: 5040 host values go into 17664 positions, and the rest must be zero.
const Shape kShapes[] = {
    {1, 20, 5, 7, 1, 5, 2, 8, 16, "S 16, C 20: channels 20..31 of block 1 padding"},
    {2, 13, 3, 9, 2, 3, 2, 9, 8, "S 8, W_hw odd"},
    {1, 8, 2, 17, 1, 2, 1, 17, 8, "S 8, 17 positions"},
    {1, 32, 2, 16, 1, 2, 1, 16, 32, "S 32, aligned: streaming stores"},
    {2, 40, 3, 21, 3, 4, 2, 23, 32, "S 32 with host padding everywhere"},
    {1, 50, 2, 5, 1, 2, 1, 5, 64, "S 64, four channel groups"},
    {1, 7, 3, 19, 2, 3, 2, 19, 5, "S 5"},
    {2, 30, 2, 11, 2, 3, 2, 13, 20, "S 20: a masked last group"},
    {1, 48, 1, 33, 1, 1, 1, 33, 48, "S 48, W 33"},
    {1, 3, 1, 1, 1, 1, 1, 1, 16, "a single position"},
    {0, 0, 0, 0, 1, 2, 1, 3, 16, "empty host: all padding"},
};

// Kind is 1, the fp32 to bf16 conversion; the 16-bit copy test overwrites it with 2.
ChannelBlockedPlan plan_of(const Shape& s) { return blocked(1, s.n_hw, s.h_hw, s.cb, s.w_hw, s.s); }
// Elements including padding; callers multiply by 2 for bytes.
uint64_t npu_count(const Shape& s) { return s.n_hw * s.h_hw * s.cb * s.w_hw * s.s; }
uint64_t host_count(const Shape& s) { return s.n * s.c * s.h * s.w; }

// The NPU tensor of a host tensor, each value converted by `f`; 0 for padding.
template <typename T, typename F>
std::vector<uint16_t> reference_blocked(const Shape& s, const std::vector<T>& host, F f) {
  std::vector<uint16_t> npu(npu_count(s), 0);
  // Channel c goes to block c / S, lane c % S. In the first shape, c 17, h 1, w 2 is host index
  // ((17 * 5) + 1) * 7 + 2 = 604 and lands in block 1, lane 1, at ((1 * 2 + 1) * 8 + 2) * 16 + 1 =
  // 417. Positions the loops don't reach keep the initial 0.
  for (uint64_t n = 0; n < s.n; ++n)
    for (uint64_t c = 0; c < s.c; ++c)
      for (uint64_t h = 0; h < s.h; ++h)
        for (uint64_t w = 0; w < s.w; ++w)
          npu[(((n * s.h_hw + h) * s.cb + c / s.s) * s.w_hw + w) * s.s + c % s.s] = f(host[((n * s.c + c) * s.h + h) * s.w + w]);
  return npu;
}
template <typename T, typename F>
std::vector<T> reference_unblocked(const Shape& s, const std::vector<uint16_t>& npu, F f) {
  // The index formulas are those of reference_blocked with the assignment turned round. Looping
  // over host extents leaves the padding unread.
  std::vector<T> host(host_count(s));
  for (uint64_t n = 0; n < s.n; ++n)
    for (uint64_t c = 0; c < s.c; ++c)
      for (uint64_t h = 0; h < s.h; ++h)
        for (uint64_t w = 0; w < s.w; ++w)
          host[((n * s.c + c) * s.h + h) * s.w + w] = f(npu[(((n * s.h_hw + h) * s.cb + c / s.s) * s.w_hw + w) * s.s + c % s.s]);
  return host;
}

// Covers arbitrary 16-bit patterns, NaNs and infinities included, so results are compared as bits
// and not as floats.
std::vector<uint16_t> draw_u16(uint64_t count, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint16_t> v(count);
  for (auto& x : v) x = static_cast<uint16_t>(rng());
  return v;
}

// fp32 -> bf16 NHCWC by `run`; `offset` bytes in front of the destination's end (a
// misaligned destination when not a multiple of 64) stay untouched.
template <typename Run>
void check_to_blocked(const Shape& s, uint64_t offset, Run run) {
  const std::vector<uint32_t> host = draw_patterns(host_count(s), static_cast<uint32_t>(s.c * 7 + s.w));
  // An empty host still gets a small buffer, so that the converter receives a real source pointer.
  GuardedBuffer src(host.empty() ? 4 : host.size() * 4);
  fill_guarded(src, host);
  // The buffer's end is fixed at the inaccessible page, so extra bytes move its start forward in
  // memory order: an offset of 2 puts data() two bytes earlier and breaks the 64-byte alignment.
  Filled dst(npu_count(s) * 2 + offset);
  run(src.data(), dst.data(), plan_of(s));
  // Padding is compared as well, so it must have been written as zero.
  EXPECT_EQ(read_guarded<uint16_t>(dst, npu_count(s)), reference_blocked(s, host, ref_bf16)) << s.what;
  for (uint64_t k = 0; k < offset; ++k) EXPECT_EQ(dst.as<uint8_t>()[npu_count(s) * 2 + k], kFill) << s.what;
}

// A bf16 value is the upper half of an fp32 one, so widening is exact: 0x3F80 becomes 0x3F800000.
// No value is held back in this direction.
const auto kWiden = [](uint16_t v) { return static_cast<uint32_t>(v) << 16; };

template <typename Run>
void check_from_blocked(const Shape& s, Run run) {
  // Padding positions get random values too, so a converter that reads a wrong lane or block
  // brings in a visible mismatch.
  const std::vector<uint16_t> npu = draw_u16(npu_count(s), static_cast<uint32_t>(s.s * 3 + s.w));
  GuardedBuffer src(npu.size() * 2);
  fill_guarded(src, npu);
  Filled dst(host_count(s) * 4);
  run(src.data(), dst.data(), plan_of(s));
  EXPECT_EQ(read_guarded<uint32_t>(dst, host_count(s)), reference_unblocked<uint32_t>(s, npu, kWiden)) << s.what;
}

TEST(ChannelBlockedConvert, Bf16ElementLoopAndTilePathReturnTheirCodes) {
  for (const Shape& s : kShapes) {
    {
      // The inner braces end the cap before the claim below, so the second conversion isn't held
      // to the element loops. The codes tell the paths apart: 6 for element loops, 7 for tiles.
      platform::os::ScopedCpuCap none(platform::os::CpuCap::none);
      check_to_blocked(s, 0, [&](const void* src, void* dst, const ChannelBlockedPlan& p) {
        EXPECT_EQ(nimort::nchw_to_channel_blocked_bf16(src, dst, s.n, s.c, s.h, s.w, p), 6);
      });
    }
    // A processor that claims the extensions takes the tile path (run in its plain form
    // where they are missing).
    nimort::testing::ClaimedProcessor claimed(true, true);
    check_to_blocked(s, 0, [&](const void* src, void* dst, const ChannelBlockedPlan& p) {
      EXPECT_EQ(nimort::nchw_to_channel_blocked_bf16(src, dst, s.n, s.c, s.h, s.w, p), 7);
    });
  }
}

TEST(ChannelBlockedConvert, Bf16TilesMatchElementLoops) {
  nimort::testing::for_each_form(wide_processor(), "the channel-blocked bf16 tile members", [&](Form form) {
    const bool plain = form == Form::kPlain;
    for (const Shape& s : kShapes) {
      SCOPED_TRACE(std::string(s.what) + ", " + nimort::testing::form_name(form));
      // Offsets 0 (aligned: streaming for S 32) and 2 (misaligned: plain stores).
      for (const uint64_t offset : {0u, 2u}) {
        check_to_blocked(s, offset, [&](const void* src, void* dst, const ChannelBlockedPlan& p) {
          (plain ? nimort::plain::nchw_to_channel_blocked_bf16_avx512 : nimort::nchw_to_channel_blocked_bf16_avx512)(
              src, dst, s.n, s.c, s.h, s.w, p);
        });
      }
      // Mind the argument order: the bf16 conversion back to NCHW takes the plan before the
      // extents, while the forward one takes it last.
      check_from_blocked(s, [&](const void* src, void* dst, const ChannelBlockedPlan& p) {
        (plain ? nimort::plain::channel_blocked_bf16_to_nchw_avx512 : nimort::channel_blocked_bf16_to_nchw_avx512)(
            src, dst, p, s.n, s.c, s.h, s.w);
      });
    }
  });
  // The general entry point is run here on the processor as it is, neither capped nor claimed.
  for (const Shape& s : kShapes) {
    check_from_blocked(s, [&](const void* src, void* dst, const ChannelBlockedPlan& p) {
      nimort::channel_blocked_bf16_to_nchw(src, dst, p, s.n, s.c, s.h, s.w);
    });
  }
}

TEST(ChannelBlockedConvert, SixteenBitCopiesBothWays) {
  const auto same = [](uint16_t v) { return v; };
  for (const Shape& s : kShapes) {
    SCOPED_TRACE(s.what);
    ChannelBlockedPlan p = plan_of(s);
    p.kind = 2;
    const std::vector<uint16_t> host = draw_u16(host_count(s), 11);
    GuardedBuffer src(host.empty() ? 2 : host.size() * 2);
    fill_guarded(src, host);
    Filled dst(npu_count(s) * 2);
    nimort::nchw_to_channel_blocked_u16(src.data(), dst.data(), s.n, s.c, s.h, s.w, p);
    const std::vector<uint16_t> npu = read_guarded<uint16_t>(dst, npu_count(s));
    EXPECT_EQ(npu, reference_blocked(s, host, same));

    // Takes the first conversion's output as its source. Comparing with the reference of that
    // output tests the way back alone; comparing with `host` then tests the round trip, which must
    // be exact because the values are only copied.
    Filled back(host.empty() ? 2 : host.size() * 2);
    nimort::channel_blocked_to_nchw_u16(dst.data(), back.data(), s.n, s.c, s.h, s.w, p);
    EXPECT_EQ(read_guarded<uint16_t>(back, host.size()), reference_unblocked<uint16_t>(s, npu, same));
    EXPECT_EQ(read_guarded<uint16_t>(back, host.size()), host);
  }
}

// A plan too small for the host shape fails before anything is written.
TEST(ChannelBlockedConvert, SizeChecksFailBeforeWriting) {
  // The limits are N 1, H 5, W 8 and one block of 16 channels. Each shape in `too_big` exceeds
  // just one of them, by one, so every comparison in the size check is needed to refuse all four.
  const ChannelBlockedPlan p = blocked(2, 1, 5, 1, 8, 16);  // 16 channels
  std::vector<uint16_t> src(1 * 20 * 5 * 8, 7);
  std::vector<uint16_t> dst(1 * 20 * 5 * 8, 0xBEEF);
  const struct {
    uint64_t n, c, h, w;
  } too_big[] = {{1, 17, 5, 8}, {2, 16, 5, 8}, {1, 16, 6, 8}, {1, 16, 5, 9}};
  for (const auto& t : too_big) {
    EXPECT_NIMORT_ERROR(nimort::nchw_to_channel_blocked_u16(src.data(), dst.data(), t.n, t.c, t.h, t.w, p), kFile,
                        "nchw_to_channel_blocked_u16: hw layout too small for cpu shape");
    EXPECT_NIMORT_ERROR(nimort::channel_blocked_to_nchw_u16(src.data(), dst.data(), t.n, t.c, t.h, t.w, p), kFile,
                        "channel_blocked_to_nchw_u16: hw layout too small for cpu shape");
  }
  EXPECT_EQ(dst, std::vector<uint16_t>(dst.size(), 0xBEEF));

  // `host` is the source of the first call and the destination of the second, so its unchanged
  // 1.0f values show that the second wrote nothing. Ten columns against nine padded ones break the
  // limit by one.
  std::vector<float> host(10, 1.0f);
  EXPECT_NIMORT_ERROR(nimort::nchw_channels_fp32_to_bf16_padded(host.data(), dst.data(), 1, 10, 9), kFile,
                      "nchw_channels_fp32_to_bf16_padded: cols exceed paddedCols");
  EXPECT_NIMORT_ERROR(nimort::nchw_channels_bf16_to_fp32_depadded(src.data(), host.data(), 1, 10, 9), kFile,
                      "nchw_channels_bf16_to_fp32_depadded: cols exceed paddedCols");
  EXPECT_EQ(dst, std::vector<uint16_t>(dst.size(), 0xBEEF));
  EXPECT_EQ(host, std::vector<float>(10, 1.0f));
}

// ---- padded rows and padded channels -----------------------------------------------------

struct Rows {
  // `padded` must be at least `cols`; both count elements of one row.
  uint64_t rows, cols, padded;
};
// Column counts lie around 16, the number of fp32 values in a 512-bit register: 15, 16, 17 and 33
// among them. {7, 3, 3} has no padding, {0, 4, 8} no rows, and {3, 0, 8} is padding only, so 24
// zeros are expected.
const Rows kRows[] = {{3, 5, 8}, {2, 10, 16}, {4, 8, 16}, {3, 17, 24}, {2, 16, 17}, {5, 1, 40},
                      {1, 33, 64}, {3, 40, 48}, {7, 3, 3}, {0, 4, 8}, {3, 0, 8}, {6, 15, 16}};

std::vector<uint16_t> reference_padded(const Rows& r, const std::vector<uint32_t>& host) {
  // Zeros are the expected padding. With {3, 5, 8}, row 1 column 2 moves from host[7] to npu[10].
  std::vector<uint16_t> npu(r.rows * r.padded, 0);
  for (uint64_t i = 0; i < r.rows; ++i)
    for (uint64_t j = 0; j < r.cols; ++j) npu[i * r.padded + j] = ref_bf16(host[i * r.cols + j]);
  return npu;
}
std::vector<uint32_t> reference_depadded(const Rows& r, const std::vector<uint16_t>& npu) {
  std::vector<uint32_t> host(r.rows * r.cols);
  for (uint64_t i = 0; i < r.rows; ++i)
    for (uint64_t j = 0; j < r.cols; ++j) host[i * r.cols + j] = kWiden(npu[i * r.padded + j]);
  return host;
}

// Both directions through `pre` and `post`, on buffers of exactly the tensors' sizes.
template <typename Pre, typename Post>
void check_rows(const Rows& r, Pre pre, Post post) {
  SCOPED_TRACE("rows " + std::to_string(r.rows) + ", cols " + std::to_string(r.cols) + ", padded " +
               std::to_string(r.padded));
  const std::vector<uint32_t> host = draw_patterns(r.rows * r.cols, static_cast<uint32_t>(r.cols));
  GuardedBuffer src(host.empty() ? 4 : host.size() * 4);
  fill_guarded(src, host);
  Filled dst(r.rows * r.padded * 2);
  pre(src.data(), dst.data());
  EXPECT_EQ(read_guarded<uint16_t>(dst, r.rows * r.padded), reference_padded(r, host));

  // Fresh random data, not the output of `pre`: `post` is judged on its own, and nonzero padding
  // shows if it is copied into the host rows.
  const std::vector<uint16_t> npu = draw_u16(r.rows * r.padded, static_cast<uint32_t>(r.padded));
  GuardedBuffer npu_src(npu.empty() ? 2 : npu.size() * 2);
  fill_guarded(npu_src, npu);
  Filled back(r.rows * r.cols * 4);
  post(npu_src.data(), back.data());
  EXPECT_EQ(read_guarded<uint32_t>(back, r.rows * r.cols), reference_depadded(r, npu));
}

TEST(ChannelBlockedConvert, PaddedRowsMatchElementLoops) {
  nimort::testing::for_each_form(wide_processor(), "the padded-row members", [&](Form form) {
    const bool plain = form == Form::kPlain;
    SCOPED_TRACE(nimort::testing::form_name(form));
    for (const Rows& r : kRows) {
      // The two row members order their counts differently: rows, cols, padded going in, but rows,
      // padded, cols coming back. All are plain integers, so a swap would still compile.
      check_rows(
          r,
          [&](const void* s, void* d) {
            (plain ? nimort::plain::rows_fp32_to_bf16_padded_avx512 : nimort::rows_fp32_to_bf16_padded_avx512)(
                s, d, r.rows, r.cols, r.padded);
          },
          [&](const void* s, void* d) {
            (plain ? nimort::plain::rows_bf16_to_fp32_depadded_avx512 : nimort::rows_bf16_to_fp32_depadded_avx512)(
                s, d, r.rows, r.padded, r.cols);
          });
    }
  });
}

TEST(ChannelBlockedConvert, PaddedChannelsMatchElementLoops) {
  nimort::testing::for_each_cpu_path([&](platform::os::CpuCap) {
    for (const Rows& r : kRows) {
      // Here both directions take rows, cols, padded, unlike the row members above. The same calls
      // are repeated under each CPU path.
      check_rows(
          r, [&](const void* s, void* d) { nimort::nchw_channels_fp32_to_bf16_padded(s, d, r.rows, r.cols, r.padded); },
          [&](const void* s, void* d) { nimort::nchw_channels_bf16_to_fp32_depadded(s, d, r.rows, r.cols, r.padded); });
    }
  });
}

TEST(ChannelBlockedConvert, Transpose16x16) {
  nimort::testing::for_each_form(wide_processor(), "transpose16x16_u16", [&](Form form) {
    const std::vector<uint16_t> tile = draw_u16(256, 21);
    std::vector<uint16_t> out(256, 0);
    (form == Form::kPlain ? nimort::plain::transpose16x16_u16 : nimort::transpose16x16_u16)(tile.data(), out.data());
    // Element (r, c) of the output must be (c, r) of the input, so out[1] equals tile[16].
    // ASSERT_EQ leaves the lambda at the first mismatch and avoids up to 256 reports for one wrong
    // shuffle.
    for (int r = 0; r < 16; ++r)
      for (int c = 0; c < 16; ++c) ASSERT_EQ(out[16 * r + c], tile[16 * c + r]) << "row " << r << " column " << c;
  });
}

}  // namespace
