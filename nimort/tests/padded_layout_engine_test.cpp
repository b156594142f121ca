#include "transform/padded_layout_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cpu_paths.h"
#include "expect_throw.h"
#include "guarded_buffer.h"
#include "platform/os/cpu_features.h"
#include "utils/cpu_features.h"

namespace {

using nimort::AlignUnalignDepadDynamic;
using nimort::AlignUnalignDynamic;
using nimort::padded_layout::CompactKernel;
using nimort::padded_layout::PadKernel;
using nimort::testing::GuardedBuffer;
using Slices = std::vector<std::pair<int32_t, int32_t>>;
using Ints = std::vector<int32_t>;

// ---------------------------------------------------------------------------------------
// Claimed processors: plans are built as if the processor had these AVX-512 flags.

struct Claim {
  const char* name;
  bool f, bw, vbmi, vl;
};
constexpr Claim kNoAvx512{"no AVX-512", false, false, false, false};
constexpr Claim kF{"F", true, false, false, false};
constexpr Claim kFBw{"F BW", true, true, false, false};
constexpr Claim kFBwVbmi{"F BW VBMI", true, true, true, false};
constexpr Claim kAll{"F BW VBMI VL", true, true, true, true};
constexpr Claim kFBwVl{"F BW VL", true, true, false, true};

platform::os::CpuidRegs regs_of(const Claim& c) {
  namespace bits = platform::os::cpuid_bits;
  platform::os::CpuidRegs r;
  r.max_leaf = 7;
  r.leaf1_ecx = bits::kAvx | bits::kOsxsave;
  r.leaf7_ebx = bits::kAvx2 | (c.f ? bits::kAvx512f : 0) | (c.bw ? bits::kAvx512bw : 0) | (c.vl ? bits::kAvx512vl : 0);
  r.leaf7_ecx = c.vbmi ? bits::kAvx512vbmi : 0;
  r.xcr0 = 0xE7;
  return r;
}

AlignUnalignDynamic pad_plan(const Claim& c, const Ints& shape, const Slices& slices) {
  platform::os::ScopedCpuidOverride claim(regs_of(c));
  return AlignUnalignDynamic(shape, slices);
}

AlignUnalignDepadDynamic depad_plan(const Claim& c, const Ints& shapes, const Ints& strides) {
  platform::os::ScopedCpuidOverride claim(regs_of(c));
  return AlignUnalignDepadDynamic(shapes, strides);
}

template <typename T>
std::string text(const std::vector<T>& v) {
  std::ostringstream out;
  out << "[";
  for (size_t i = 0; i < v.size(); ++i) out << (i ? "," : "") << v[i];
  return out.str() + "]";
}

std::string text(const Slices& v) {
  std::ostringstream out;
  for (const auto& [a, b] : v) out << "(" << a << "," << b << ")";
  return out.str();
}

// ---------------------------------------------------------------------------------------
// Independent references: one byte at a time, straight from the definitions.

std::vector<uint8_t> pad_reference(const Ints& shape, const Slices& slices, const uint8_t* src) {
  const size_t rank = shape.size();
  std::vector<uint64_t> stride(rank, 1);
  for (size_t k = rank - 1; k-- > 0;) stride[k] = stride[k + 1] * static_cast<uint64_t>(shape[k + 1]);
  std::vector<uint8_t> out(stride[0] * static_cast<uint64_t>(shape[0]), 0);
  for (const auto& [first, second] : slices) {
    if (first == second) return out;
  }
  // The outer indices as an odometer, the innermost bytes one by one.
  std::vector<int64_t> index(rank - 1);
  for (size_t k = 0; k + 1 < rank; ++k) index[k] = slices[k].first;
  while (true) {
    uint64_t row = 0;
    for (size_t k = 0; k + 1 < rank; ++k) row += static_cast<uint64_t>(index[k]) * stride[k];
    for (int32_t b = slices[rank - 1].first; b < slices[rank - 1].second; ++b)
      out[row + static_cast<uint64_t>(b)] = *src++;
    size_t k = rank - 1;
    while (k-- > 0) {
      if (++index[k] < slices[k].second) break;
      index[k] = slices[k].first;
      if (k == 0) return out;
    }
  }
}

// Element (i0, ...) is the source byte at the sum of ik x strides[k], every stride
// consulted, whatever the mode.
std::vector<uint8_t> depad_reference(const Ints& shapes, const Ints& strides, const uint8_t* src) {
  const size_t rank = shapes.size();
  uint64_t total = 1;
  for (const int32_t e : shapes) total *= static_cast<uint64_t>(e);
  std::vector<uint8_t> out;
  out.reserve(total);
  if (total == 0) return out;
  std::vector<int64_t> index(rank, 0);
  while (true) {
    uint64_t from = 0;
    for (size_t k = 0; k < rank; ++k) from += static_cast<uint64_t>(index[k] * strides[k]);
    out.push_back(src[from]);
    size_t k = rank;
    while (k-- > 0) {
      if (++index[k] < shapes[k]) break;
      index[k] = 0;
      if (k == 0) return out;
    }
  }
}

void fill_random(uint8_t* p, size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(rng() | 1u);  // never 0: zeros must come from padding
}

// Counts the vector plans whose intrinsic form did not run, by the reason, for one line
// per test and reason: the flags the plan was built with leave out what its member uses
// (the member is chosen all the same, and its plain form runs), the cap in force takes
// them away, or the processor lacks them.
class IntrinsicSkips {
 public:
  explicit IntrinsicSkips(const char* what) : what_(what) {}
  ~IntrinsicSkips() {
    if (claimed_ > 0) {
      std::printf("not run: the AVX-512 intrinsic forms of %d %s, built for claimed flags without them (plain forms ran)\n",
                  claimed_, what_);
    }
    if (capped_ > 0) {
      std::printf("skipped: the AVX-512 intrinsic forms of %d %s, which the cap in force takes away (plain forms ran)\n",
                  capped_, what_);
    }
    if (lacking_ > 0) {
      std::printf("skipped: the AVX-512 intrinsic forms of %d %s, which this processor lacks (plain forms ran)\n",
                  lacking_, what_);
    }
  }
  // A plan whose member needs AVX-512 F and BW, and VBMI when `vbmi`, did not run it.
  void note(bool vbmi) {
    const auto has = [vbmi](const platform::os::CpuFeatures& f) {
      return f.avx512f && f.avx512bw && (!vbmi || f.avx512vbmi);
    };
    if (has(platform::os::usable_cpu_features())) {
      ++claimed_;
    } else if (has(platform::os::cpu_features_from(platform::os::probe_cpuid()))) {
      ++capped_;
    } else {
      ++lacking_;
    }
  }

 private:
  const char* what_;
  int claimed_ = 0;
  int capped_ = 0;
  int lacking_ = 0;
};

// Draws of the random shape tests.
class Draw {
 public:
  explicit Draw(uint32_t seed) : rng_(seed) {}
  int operator()(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  template <typename T, size_t K>
  const T& one_of(const T (&items)[K]) {
    return items[(*this)(0, static_cast<int>(K) - 1)];
  }

 private:
  std::mt19937 rng_;
};

size_t first_difference(const uint8_t* a, const uint8_t* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return i;
  }
  return n;
}

// Runs a pad plan in each form the processor has, source and destination each ending at
// an inaccessible page, the destination filled with 0xFF first; compares with the
// reference. `dst_offset` shifts the destination start (alignment cases).
void check_pad(const AlignUnalignDynamic& plan, uint32_t seed, IntrinsicSkips& skips, size_t dst_offset = 0) {
  const size_t total = static_cast<size_t>(plan.total_bytes());
  const size_t padded = static_cast<size_t>(plan.padded_bytes());
  GuardedBuffer src(total);
  fill_random(src.as<uint8_t>(), total, seed);
  const std::vector<uint8_t> expected = pad_reference(plan.padded_shape(), plan.dst_slices(), src.as<uint8_t>());
  const bool vector_member = plan.kernel() != PadKernel::kRows;
  const void* in = total == 0 ? nullptr : src.data();  // an empty source may come without memory
  for (const bool intrinsic : {false, true}) {
    if (intrinsic && !plan.runs_intrinsics()) {
      if (vector_member) skips.note(plan.zext_mode() == AlignUnalignDynamic::kGeneric);
      continue;
    }
    GuardedBuffer dst(padded + dst_offset);
    uint8_t* out = dst.as<uint8_t>() + dst_offset;
    std::memset(dst.data(), 0xFF, dst.size());
    if (intrinsic) {
      plan.run(in, out);
    } else {
      plan.run_portable(in, out);
    }
    const size_t at = first_difference(out, expected.data(), padded);
    ASSERT_EQ(at, padded) << (intrinsic ? "intrinsics" : "plain") << " " << plan.kernel_name() << " shape "
                          << text(plan.padded_shape()) << " slices " << text(plan.dst_slices()) << " byte " << at
                          << ": " << int(out[at]) << " != " << int(expected[at]);
  }
}

void check_depad(const AlignUnalignDepadDynamic& plan, uint32_t seed, IntrinsicSkips& skips, size_t dst_offset = 0) {
  const size_t src_bytes = static_cast<size_t>(plan.src_bytes());
  GuardedBuffer src(src_bytes);
  fill_random(src.as<uint8_t>(), src_bytes, seed);
  const std::vector<uint8_t> expected = depad_reference(plan.src_shapes(), plan.src_strides(), src.as<uint8_t>());
  ASSERT_EQ(expected.size(), static_cast<size_t>(plan.dense_bytes()));
  const bool vector_member = plan.is_downconvert_mode() || plan.compact_kernel() != CompactKernel::kNone;
  // An empty tensor may come without memory: a source or destination of no bytes is null.
  const void* in = src_bytes == 0 ? nullptr : src.data();
  for (const bool intrinsic : {false, true}) {
    if (intrinsic && !plan.runs_intrinsics()) {
      if (vector_member) skips.note(!plan.is_downconvert_mode());
      continue;
    }
    GuardedBuffer dst(expected.size() + dst_offset);
    uint8_t* out = expected.empty() ? nullptr : dst.as<uint8_t>() + dst_offset;
    std::memset(dst.data(), 0xFF, dst.size());
    if (intrinsic) {
      plan.run(in, out);
    } else {
      plan.run_portable(in, out);
    }
    const size_t at = first_difference(out, expected.data(), expected.size());
    ASSERT_EQ(at, expected.size()) << (intrinsic ? "intrinsics" : "plain") << " " << plan.mode_name() << " "
                                   << nimort::padded_layout::compact_kernel_name(plan.compact_kernel()) << " shapes "
                                   << text(plan.src_shapes()) << " strides " << text(plan.src_strides()) << " byte "
                                   << at;
  }
}

// ---------------------------------------------------------------------------------------
// Pad plans: construction

TEST(PadPlan, ConstructionErrorsInOrder) {
  using E = std::runtime_error;
  struct Case {
    Ints shape;
    Slices slices;
    const char* message;
  };
  const Slices s4 = {{0, 1}, {0, 1}, {0, 1}, {0, 3}};
  const Case cases[] = {
      {{1, 2, 4}, {{0, 1}, {0, 2}, {0, 3}}, "paddedShape rank must be 4 or 5"},
      {{1, 1, 1, 1, 1, 4}, {{0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 3}}, "paddedShape rank must be 4 or 5"},
      {{1, 1, 1, 4}, {{0, 1}, {0, 1}, {0, 3}}, "dstSlices rank mismatch"},
      {{1, 0, 1, 4}, s4, "paddedShape must be positive"},
      {{1, 1, 1, -4}, s4, "paddedShape must be positive"},
      // Dimension 0's slice is checked before dimension 1's extent.
      {{1, 0, 1, 4}, {{0, 2}, {0, 1}, {0, 1}, {0, 3}}, "dstSlices out of padded bounds"},
      {{1, 1, 1, 4}, {{-1, 1}, {0, 1}, {0, 1}, {0, 3}}, "dstSlices out of padded bounds"},
      {{1, 1, 3, 4}, {{0, 1}, {0, 1}, {2, 1}, {0, 3}}, "dstSlices out of padded bounds"},
      {{1, 1, 1, 4}, {{0, 1}, {0, 1}, {0, 1}, {0, 5}}, "dstSlices out of padded bounds"},
      {{1, 1, 1, 4}, {{0, 1}, {0, 1}, {0, 1}, {2, 2}}, "UnPaddedSize must be positive"},
      {{1, 1, 1, 65}, {{0, 1}, {0, 1}, {0, 1}, {0, 0}}, "UnPaddedSize must be positive"},
      {{1, 1, 1, 65}, {{0, 1}, {0, 1}, {0, 1}, {0, 65}}, "PaddedSize exceeds SIMD lane width"},
      {{1, 1, 1, 65}, {{0, 1}, {0, 1}, {0, 1}, {0, 3}}, "PaddedSize exceeds SIMD lane width"},
      {{1, 1, 1, 4}, {{0, 1}, {0, 1}, {0, 1}, {0, 4}}, "generic mode requires real padding"},
      {{1, 1, 1 << 25, 64}, {{0, 1}, {0, 1}, {0, 1}, {0, 3}}, "padded tensor exceeds the 32-bit offset range"},
      {{1 << 30, 1 << 30, 1 << 30, 1 << 30, 8},
       {{0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 3}},
       "padded tensor exceeds the 32-bit offset range"},
  };
  for (const Claim& claim : {kNoAvx512, kAll}) {
    for (const Case& c : cases) {
      nimort::testing::expect_throw_text<E>([&] { pad_plan(claim, c.shape, c.slices); },
                                            std::string("AlignUnalignDynamic: ") + c.message);
    }
  }
  // Just below 2^31 bytes is in range; nothing is allocated by construction.
  const AlignUnalignDynamic below = pad_plan(kNoAvx512, {1, 1, (1 << 25) - 1, 64}, {{0, 1}, {0, 1}, {0, 1}, {0, 3}});
  EXPECT_EQ(below.padded_bytes(), (uint64_t{1} << 31) - 64);
}

TEST(PadPlan, TheSixBySixExample) {
  const AlignUnalignDynamic plan = pad_plan(kAll, {1, 3, 5, 6}, {{0, 1}, {0, 3}, {0, 5}, {0, 3}});
  EXPECT_EQ(plan.unpadded_size(), 3);
  EXPECT_EQ(plan.padded_size(), 6);
  EXPECT_EQ(plan.zext_mode(), AlignUnalignDynamic::kGeneric);
  EXPECT_STREQ(plan.zext_mode_name(), "kGeneric");
  EXPECT_EQ(plan.rows_per_vector(), 10);
  uint64_t mask = 0;
  for (int j = 0; j < 10; ++j) mask |= uint64_t{7} << (6 * j);  // bits 0-2, 6-8, ... 54-56
  EXPECT_EQ(plan.lane_mask(), mask);
  for (int i = 0; i < 64; ++i) {
    const int expected = i < 60 && i % 6 < 3 ? 3 * (i / 6) + i % 6 : 0;
    EXPECT_EQ(plan.shuffle_index()[i], expected) << i;
  }
  EXPECT_EQ(plan.total_bytes(), 45);
  EXPECT_EQ(plan.padded_bytes(), 90u);
  EXPECT_TRUE(plan.simd_eligible());
  EXPECT_EQ(plan.kernel(), PadKernel::kPermute);
  EXPECT_TRUE(plan.single_run());

  uint8_t src[45];
  for (int i = 0; i < 45; ++i) src[i] = static_cast<uint8_t>(i + 1);
  uint8_t dst[90];
  std::memset(dst, 0xFF, sizeof(dst));
  plan.run_portable(src, dst);
  for (int row = 0; row < 15; ++row) {
    for (int k = 0; k < 6; ++k) EXPECT_EQ(dst[6 * row + k], k < 3 ? 3 * row + k + 1 : 0) << row << " " << k;
  }
}

TEST(PadPlan, RowsOfSixtyFourAndZeroExtension) {
  // P = 64: one row per vector, the mask the row's data bytes.
  const AlignUnalignDynamic wide = pad_plan(kAll, {1, 1, 8, 64}, {{0, 1}, {0, 1}, {0, 8}, {0, 10}});
  EXPECT_EQ(wide.rows_per_vector(), 1);
  EXPECT_EQ(wide.lane_mask(), uint64_t{0x3FF});
  // (2, 4): a zero-extension plan only where AVX-512F is claimed.
  const Slices slices = {{0, 1}, {0, 2}, {0, 3}, {0, 2}};
  const AlignUnalignDynamic zext = pad_plan(kF, {1, 2, 3, 4}, slices);
  EXPECT_EQ(zext.zext_mode(), AlignUnalignDynamic::kZext2to4);
  EXPECT_STREQ(zext.zext_mode_name(), "kZext2to4");
  EXPECT_FALSE(zext.simd_eligible());  // F without BW
  EXPECT_EQ(zext.kernel(), PadKernel::kZext2to4);
  const AlignUnalignDynamic generic = pad_plan(kNoAvx512, {1, 2, 3, 4}, slices);
  EXPECT_STREQ(generic.zext_mode_name(), "kGeneric");
  EXPECT_EQ(generic.kernel(), PadKernel::kPermute);
  const uint8_t src[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  for (const AlignUnalignDynamic* plan : {&zext, &generic}) {
    uint8_t dst[24];
    std::memset(dst, 0xFF, sizeof(dst));
    plan->run_portable(src, dst);
    for (int row = 0; row < 6; ++row) {
      EXPECT_EQ(dst[4 * row], src[2 * row]);
      EXPECT_EQ(dst[4 * row + 1], src[2 * row + 1]);
      EXPECT_EQ(dst[4 * row + 2], 0);
      EXPECT_EQ(dst[4 * row + 3], 0);
    }
  }
  // n = P is refused in the generic mode only; zero extension never has n = P.
  nimort::testing::expect_throw_text<std::runtime_error>(
      [&] {
        pad_plan(kAll, {1, 1, 1, 2}, {{0, 1}, {0, 1}, {0, 1}, {0, 2}});
      },
      "AlignUnalignDynamic: generic mode requires real padding");
}

TEST(PadPlan, ModesMembersAndEligibility) {
  struct Case {
    int32_t n, p;
    Claim claim;
    AlignUnalignDynamic::ZextMode mode;
    PadKernel kernel;
    bool eligible;
  };
  using Z = AlignUnalignDynamic;
  const Case cases[] = {
      {1, 2, kFBw, Z::kZext1to2, PadKernel::kZext1to2, true},
      {2, 4, kFBw, Z::kZext2to4, PadKernel::kZext2to4, true},
      {4, 8, kFBw, Z::kZext4to8, PadKernel::kZext4to8, true},
      {4, 8, kF, Z::kZext4to8, PadKernel::kZext4to8, false},
      {4, 8, kNoAvx512, Z::kGeneric, PadKernel::kPermute, false},
      {4, 8, kFBwVbmi, Z::kZext4to8, PadKernel::kZext4to8, true},
      {1, 8, kFBwVbmi, Z::kGeneric, PadKernel::kPermute1x8, true},
      {3, 4, kFBwVbmi, Z::kGeneric, PadKernel::kPermute3x4, true},
      {3, 8, kFBwVbmi, Z::kGeneric, PadKernel::kPermute3x8, true},
      {5, 8, kFBwVbmi, Z::kGeneric, PadKernel::kPermute5x8, true},
      {6, 8, kFBwVbmi, Z::kGeneric, PadKernel::kPermute6x8, true},
      {7, 8, kFBwVbmi, Z::kGeneric, PadKernel::kPermute7x8, true},
      {7, 8, kFBw, Z::kGeneric, PadKernel::kPermute7x8, false},
      {3, 6, kFBwVbmi, Z::kGeneric, PadKernel::kPermute, true},
      {3, 4, kNoAvx512, Z::kGeneric, PadKernel::kPermute3x4, false},
      {1, 2, kNoAvx512, Z::kGeneric, PadKernel::kPermute, false},
      {63, 64, kAll, Z::kGeneric, PadKernel::kPermute, true},
  };
  for (const Case& c : cases) {
    const AlignUnalignDynamic plan = pad_plan(c.claim, {1, 2, 3, c.p}, {{0, 1}, {0, 2}, {0, 3}, {0, c.n}});
    EXPECT_EQ(plan.zext_mode(), c.mode) << c.n << "/" << c.p << " " << c.claim.name;
    EXPECT_EQ(plan.kernel(), c.kernel) << c.n << "/" << c.p << " " << c.claim.name;
    EXPECT_EQ(plan.simd_eligible(), c.eligible) << c.n << "/" << c.p << " " << c.claim.name;
    // The tables of the specialised members are those of the general rule.
    uint64_t mask = 0;
    for (int j = 0; j < 64 / c.p; ++j) {
      for (int k = 0; k < c.n; ++k) mask |= uint64_t{1} << (j * c.p + k);
    }
    EXPECT_EQ(plan.lane_mask(), mask);
    for (int i = 0; i < 64; ++i) {
      const int j = i / c.p;
      const int k = i % c.p;
      const int expected = j < 64 / c.p && k < c.n ? c.n * j + k : 0;
      EXPECT_EQ(plan.shuffle_index()[i], expected) << c.n << "/" << c.p << " byte " << i;
    }
  }
  // Rank 5 and an innermost slice off 0 take the row loop and are not eligible.
  const AlignUnalignDynamic five = pad_plan(kAll, {1, 1, 2, 3, 4}, {{0, 1}, {0, 1}, {0, 2}, {0, 3}, {0, 3}});
  EXPECT_EQ(five.kernel(), PadKernel::kRows);
  EXPECT_FALSE(five.simd_eligible());
  const AlignUnalignDynamic offset = pad_plan(kAll, {1, 1, 3, 8}, {{0, 1}, {0, 1}, {0, 3}, {2, 5}});
  EXPECT_EQ(offset.kernel(), PadKernel::kRows);
  EXPECT_FALSE(offset.simd_eligible());
  // The zero-extension modes stay eligible in rank 5 (the row loop still runs there).
  EXPECT_TRUE(pad_plan(kFBw, {1, 1, 2, 3, 4}, {{0, 1}, {0, 1}, {0, 2}, {0, 3}, {0, 2}}).simd_eligible());
}

TEST(PadPlan, LayoutPrefetchAndIntrinsicChoice) {
  const AlignUnalignDynamic planes = pad_plan(kAll, {2, 3, 8, 4}, {{0, 2}, {1, 3}, {0, 8}, {0, 3}});
  EXPECT_FALSE(planes.single_run());
  EXPECT_FALSE(planes.prefetching());
  // 2^24 dense bytes and more prefetch the source.
  const int32_t rows = (1 << 24) / 4;
  EXPECT_TRUE(pad_plan(kAll, {1, 1, rows, 8}, {{0, 1}, {0, 1}, {0, rows}, {0, 4}}).prefetching());
  EXPECT_FALSE(pad_plan(kAll, {1, 1, rows - 1, 8}, {{0, 1}, {0, 1}, {0, rows - 1}, {0, 4}}).prefetching());
  // The intrinsic form runs only where the processor really has the member's extensions
  // and the claim allows them.
  const nimort::CpuFeatures real = nimort::runnable_cpu_features();
  EXPECT_EQ(pad_plan(kAll, {1, 1, 8, 4}, {{0, 1}, {0, 1}, {0, 8}, {0, 3}}).runs_intrinsics(),
            real.avx512f && real.avx512bw && real.avx512vbmi);
  EXPECT_FALSE(pad_plan(kNoAvx512, {1, 1, 8, 4}, {{0, 1}, {0, 1}, {0, 8}, {0, 3}}).runs_intrinsics());
  {
    platform::os::ScopedCpuCap avx2(platform::os::CpuCap::avx2);
    EXPECT_FALSE(pad_plan(kAll, {1, 1, 8, 4}, {{0, 1}, {0, 1}, {0, 8}, {0, 3}}).runs_intrinsics());
  }
}

// ---------------------------------------------------------------------------------------
// Pad plans: results

// One case per member and layout: step counts, tails shorter and longer than a vector,
// planes with padded rows before and after, empty slices.
TEST(PadRun, EveryMemberAndLayout) {
  struct Case {
    Claim claim;
    Ints shape;
    Slices slices;
    PadKernel kernel;
  };
  const Case cases[] = {
      {kFBw, {1, 2, 40, 2}, {{0, 1}, {0, 2}, {0, 40}, {0, 1}}, PadKernel::kZext1to2},
      {kFBw, {1, 1, 77, 4}, {{0, 1}, {0, 1}, {0, 77}, {0, 2}}, PadKernel::kZext2to4},
      {kFBw, {1, 3, 21, 8}, {{0, 1}, {0, 3}, {0, 21}, {0, 4}}, PadKernel::kZext4to8},
      {kFBw, {2, 3, 30, 8}, {{1, 2}, {1, 3}, {3, 27}, {0, 4}}, PadKernel::kZext4to8},
      {kAll, {1, 2, 100, 8}, {{0, 1}, {0, 2}, {0, 100}, {0, 1}}, PadKernel::kPermute1x8},
      {kAll, {1, 8, 8, 4}, {{0, 1}, {0, 8}, {0, 8}, {0, 3}}, PadKernel::kPermute3x4},
      {kAll, {1, 3, 33, 8}, {{0, 1}, {0, 3}, {0, 33}, {0, 3}}, PadKernel::kPermute3x8},
      {kAll, {1, 2, 19, 8}, {{0, 1}, {0, 2}, {0, 19}, {0, 5}}, PadKernel::kPermute5x8},
      {kAll, {1, 1, 50, 8}, {{0, 1}, {0, 1}, {0, 50}, {0, 6}}, PadKernel::kPermute6x8},
      {kAll, {3, 2, 20, 8}, {{1, 3}, {0, 2}, {2, 20}, {0, 7}}, PadKernel::kPermute7x8},
      {kAll, {1, 3, 5, 6}, {{0, 1}, {0, 3}, {0, 5}, {0, 3}}, PadKernel::kPermute},
      {kAll, {1, 1, 9, 64}, {{0, 1}, {0, 1}, {0, 9}, {0, 63}}, PadKernel::kPermute},
      {kAll, {1, 2, 9, 33}, {{0, 1}, {0, 2}, {0, 9}, {0, 32}}, PadKernel::kPermute},
      {kAll, {4, 3, 17, 12}, {{1, 3}, {1, 2}, {5, 16}, {0, 11}}, PadKernel::kPermute},
      {kAll, {2, 2, 6, 5}, {{0, 2}, {1, 1}, {0, 6}, {0, 2}}, PadKernel::kPermute},  // empty
      {kNoAvx512, {1, 1, 64, 2}, {{0, 1}, {0, 1}, {0, 64}, {0, 1}}, PadKernel::kPermute},
      {kAll, {1, 1, 3, 16}, {{0, 1}, {0, 1}, {0, 3}, {0, 5}}, PadKernel::kPermute},  // tail only
      {kAll, {2, 2, 3, 3, 8}, {{0, 2}, {1, 2}, {0, 3}, {1, 3}, {0, 5}}, PadKernel::kRows},
      {kAll, {2, 2, 3, 3, 8}, {{0, 2}, {1, 2}, {2, 2}, {1, 3}, {0, 5}}, PadKernel::kRows},  // empty
      {kFBw, {1, 2, 2, 3, 4}, {{0, 1}, {0, 2}, {0, 2}, {0, 3}, {0, 2}}, PadKernel::kRows},
      {kAll, {1, 2, 30, 16}, {{0, 1}, {0, 2}, {0, 30}, {3, 10}}, PadKernel::kRows},
  };
  IntrinsicSkips skips("pad plans");
  uint32_t seed = 1;
  for (const Case& c : cases) {
    const AlignUnalignDynamic plan = pad_plan(c.claim, c.shape, c.slices);
    EXPECT_EQ(plan.kernel(), c.kernel) << text(c.shape) << " " << text(c.slices);
    check_pad(plan, seed++, skips);
  }
}

// The non-temporal threshold, the prefetching threshold, and a destination that is not
// 64-byte aligned (so no stream).
TEST(PadRun, LargeSingleRuns) {
  IntrinsicSkips skips("large pad plans");
  const int32_t stream_rows = 3145728 / 3;
  const AlignUnalignDynamic streamed =
      pad_plan(kAll, {1, 1, stream_rows, 4}, {{0, 1}, {0, 1}, {0, stream_rows}, {0, 3}});
  EXPECT_EQ(streamed.kernel(), PadKernel::kPermute3x4);
  EXPECT_TRUE(streamed.single_run());
  EXPECT_FALSE(streamed.prefetching());
  check_pad(streamed, 7, skips);
  check_pad(streamed, 8, skips, 1);
  const int32_t prefetch_rows = 5592416;  // 3 bytes each: just above 2^24
  const int32_t zext_rows = 1 << 22;      // 4 bytes each: 2^24
  const AlignUnalignDynamic prefetched = pad_plan(kFBw, {1, 1, zext_rows, 8}, {{0, 1}, {0, 1}, {0, zext_rows}, {0, 4}});
  EXPECT_EQ(prefetched.kernel(), PadKernel::kZext4to8);
  EXPECT_TRUE(prefetched.prefetching());
  check_pad(prefetched, 11, skips);
  const AlignUnalignDynamic prefetched3 =
      pad_plan(kAll, {1, 1, prefetch_rows, 4}, {{0, 1}, {0, 1}, {0, prefetch_rows}, {0, 3}});
  EXPECT_TRUE(prefetched3.prefetching());
  check_pad(prefetched3, 9, skips);
  check_pad(prefetched3, 10, skips, 3);
}

// Random shapes of ranks 4 and 5 under every claimed processor.
TEST(PadRun, MatchesTheReferenceOnRandomShapes) {
  Draw pick(36);
  const std::pair<int, int> special[] = {{1, 2}, {2, 4}, {4, 8}, {1, 8}, {3, 4}, {3, 8}, {5, 8}, {6, 8}, {7, 8}};
  const Claim claims[] = {kNoAvx512, kF, kFBw, kFBwVbmi, kAll};
  IntrinsicSkips skips("random pad plans");
  std::set<PadKernel> seen;
  for (int iteration = 0; iteration < 600; ++iteration) {
    const int rank = pick(0, 3) == 0 ? 5 : 4;
    const int whole = pick(2, 64);
    const auto [n, p] = pick(0, 1) == 0 ? pick.one_of(special) : std::pair<int, int>{pick(1, whole - 1), whole};
    Ints shape(rank);
    Slices slices(rank);
    const bool unpadded_outer = pick(0, 2) == 0;
    for (int k = 0; k + 1 < rank; ++k) {
      shape[k] = k + 2 == rank ? pick(1, 70) : pick(1, 4);
      if (unpadded_outer) {
        slices[k] = {0, shape[k]};
      } else {
        const int first = pick(0, shape[k] - 1);
        slices[k] = {first, pick(first, shape[k])};
      }
    }
    shape[rank - 1] = p;
    const int inner_first = pick(0, 4) == 0 ? pick(0, p - n) : 0;
    slices[rank - 1] = {inner_first, inner_first + n};
    const Claim& claim = pick.one_of(claims);
    const AlignUnalignDynamic plan = pad_plan(claim, shape, slices);
    seen.insert(plan.kernel());
    check_pad(plan, static_cast<uint32_t>(iteration), skips);
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_EQ(seen.size(), 11u) << "the random shapes missed a member";
}

// ---------------------------------------------------------------------------------------
// Depad plans: construction and mode selection

TEST(DepadPlan, LengthMismatchAndModeNames) {
  nimort::testing::expect_throw_text<std::invalid_argument>(
      [] {
        AlignUnalignDepadDynamic({1, 2, 3, 4}, {24, 12, 4});
      },
      "AlignUnalignDepadDynamic: srcShapes and srcStrides must have same size");
  const char* names[] = {"kNoOp",      "kDownconvert2to1", "kDownconvert4to2", "kDownconvert8to4",
                         "k4dMtoN",    "k5dMtoN",          "k4dInnerStride2",  "k4dInnerStride1",
                         "k4dNoInner", "k4dGeneric",       "k5dGeneric",       "kGeneric"};
  for (int32_t m = 0; m < 12; ++m) EXPECT_STREQ(AlignUnalignDepadDynamic::mode_name(m), names[m]);
  for (const int32_t m : {-1, 12, 99}) EXPECT_STREQ(AlignUnalignDepadDynamic::mode_name(m), "kGeneric");
}

TEST(DepadPlan, ModeSelection) {
  using D = AlignUnalignDepadDynamic;
  struct Case {
    Claim claim;
    Ints shapes;
    Ints strides;
    int32_t mode;
  };
  const Case cases[] = {
      {kAll, {1, 2, 3, 4}, {24, 12, 4, 1}, D::kNoOp},
      {kAll, {1, 2, 3, 4}, {99, 12, 4, 1}, D::kNoOp},  // the outermost stride is not consulted
      {kAll, {1, 0, 3, 4}, {0, 12, 4, 1}, D::kNoOp},  // empty
      {kFBw, {1, 1, 0, 1}, {128, 128, 2, 1}, D::kDownconvert2to1},  // empty, with a source
      {kFBw, {1, 1, 64, 1}, {128, 128, 2, 1}, D::kDownconvert2to1},
      {kFBw, {1, 3, 16, 2}, {192, 64, 4, 1}, D::kDownconvert4to2},
      {kFBw, {1, 2, 2, 8, 4}, {256, 128, 64, 8, 1}, D::kDownconvert8to4},
      {kF, {1, 1, 64, 1}, {128, 128, 2, 1}, D::k4dNoInner},  // downconvert needs BW
      {kAll, {1, 1, 40, 1}, {80, 80, 2, 1}, D::k4dNoInner},
      {kAll, {1, 2, 16, 3}, {128, 64, 4, 1}, D::k4dMtoN},
      {kAll, {1, 2, 2, 16, 3}, {256, 128, 64, 4, 1}, D::k5dMtoN},
      {kFBw, {1, 2, 16, 3}, {128, 64, 4, 1}, D::k4dInnerStride1},  // compaction needs VBMI
      {kAll, {1, 2, 16, 3}, {128, 64, 4, 2}, D::k4dGeneric},       // bytes two apart: no compaction
      {kAll, {1, 2, 5, 3}, {128, 48, 4, 1}, D::k4dInnerStride1},   // 5 rows: no lane fits
      {kAll, {1, 2, 3, 40}, {400, 120, 40, 1}, D::kNoOp},
      {kAll, {1, 2, 3, 40}, {400, 200, 40, 1}, D::k4dInnerStride2},
      {kAll, {1, 2, 3, 40}, {400, 200, 66, 1}, D::k4dInnerStride1},  // 40 of 66: one row per lane is too wide
      {kAll, {1, 3, 2, 40}, {400, 100, 40, 1}, D::k4dInnerStride2},
      {kAll, {1, 2, 3, 40}, {400, 200, 66, 2}, D::k4dGeneric},
      {kAll, {1, 2, 3, 2, 40}, {1000, 500, 100, 66, 1}, D::k5dGeneric},
      {kAll, {1, 2, 3}, {6, 3, 1}, D::kGeneric},
      {kAll, {2, 2, 3, 4}, {24, 12, 4, 1}, D::kGeneric},
      {kAll, {1, 2, -3, 4}, {24, 12, 4, 1}, D::kGeneric},
      {kAll, {1, 2, 3, 4}, {24, -12, 4, 1}, D::kGeneric},
      {kAll, {}, {}, D::kGeneric},
  };
  for (const Case& c : cases) {
    const AlignUnalignDepadDynamic plan = depad_plan(c.claim, c.shapes, c.strides);
    EXPECT_EQ(plan.mode(), c.mode) << text(c.shapes) << " " << text(c.strides) << " " << c.claim.name << ": "
                                   << plan.mode_name();
    EXPECT_EQ(plan.is_downconvert_mode(), c.mode >= 1 && c.mode <= 3);
    EXPECT_EQ(plan.is_fast_copy_mode(), c.mode >= 4 && c.mode <= 8);
  }
  EXPECT_EQ(depad_plan(kAll, {1, 2, 3, 4}, {24, 12, 4, 1}).src_bytes(), 24);
  EXPECT_EQ(depad_plan(kAll, {}, {}).src_bytes(), 0);
  EXPECT_EQ(depad_plan(kAll, {1, 1, 1, 1}, {1 << 30, 1, 1, 1}).src_bytes(), int64_t{1} << 30);
}

void expect_compaction(const AlignUnalignDepadDynamic& plan, uint64_t lane, uint64_t m, uint64_t n, uint64_t rows,
                       CompactKernel kernel) {
  SCOPED_TRACE(std::to_string(m) + "->" + std::to_string(n) + " lane " + std::to_string(lane));
  EXPECT_EQ(plan.mode(),
            plan.src_shapes().size() == 4 ? AlignUnalignDepadDynamic::k4dMtoN : AlignUnalignDepadDynamic::k5dMtoN);
  EXPECT_EQ(plan.compact_kernel(), kernel);
  EXPECT_EQ(plan.rank(), plan.src_shapes().size());
  EXPECT_EQ(plan.lane_width(), lane);
  EXPECT_EQ(plan.row_pitch(), m);
  EXPECT_EQ(plan.row_bytes(), n);
  const uint64_t r = lane / m;
  EXPECT_EQ(plan.rows_per_lane(), r);
  EXPECT_EQ(plan.out_bytes(), r * n);
  EXPECT_EQ(plan.groups(), rows / r);
  EXPECT_EQ(plan.store_mask(), r * n == 64 ? ~uint64_t{0} : (uint64_t{1} << (r * n)) - 1);
  const uint64_t need = (r - 1) * m + n;
  EXPECT_EQ(plan.load_mask(), need == 64 ? ~uint64_t{0} : (uint64_t{1} << need) - 1);
  for (uint64_t i = 0; i < 64; ++i) {
    EXPECT_EQ(plan.gather_index()[i], i < r * n ? (i / n) * m + i % n : 0xFF) << i;
  }
}

TEST(DepadPlan, RowCompactionMembersAndLanes) {
  struct Member {
    int32_t m, n;
    CompactKernel kernel;
  };
  const Member members[] = {
      {4, 3, CompactKernel::kM4N3},      {8, 1, CompactKernel::kM8N1},      {8, 3, CompactKernel::kM8N3},
      {8, 5, CompactKernel::kM8N5},      {8, 6, CompactKernel::kM8N6},      {8, 7, CompactKernel::kM8N7},
      {12, 10, CompactKernel::kM12N10},  {12, 11, CompactKernel::kGeneral}, {8, 2, CompactKernel::kGeneral},
      {64, 63, CompactKernel::kGeneral}, {20, 19, CompactKernel::kGeneral},
  };
  for (const Member& c : members) {
    const int32_t r = 64 / c.m;
    const int32_t rows = 2 * r;
    expect_compaction(depad_plan(kFBwVbmi, {1, 3, rows, c.n}, {3 * rows * c.m, rows * c.m, c.m, 1}), 64, c.m, c.n, rows,
                      c.kernel);
    expect_compaction(depad_plan(kAll, {1, 2, 3, rows, c.n}, {6 * rows * c.m, 3 * rows * c.m, rows * c.m, c.m, 1}), 64,
                      c.m, c.n, rows, c.kernel);
  }
  // A row count that fits lane 32 only: with VL the general member at 32 bytes.
  expect_compaction(depad_plan(kAll, {1, 2, 12, 3}, {256, 96, 8, 1}), 32, 8, 3, 12, CompactKernel::kGeneral);
  expect_compaction(depad_plan(kAll, {1, 2, 4, 19}, {256, 80, 20, 1}), 32, 20, 19, 4, CompactKernel::kGeneral);
  EXPECT_EQ(depad_plan(kFBwVbmi, {1, 2, 12, 3}, {256, 96, 8, 1}).mode(), AlignUnalignDepadDynamic::k4dInnerStride1);
  // VL without VBMI does not compact.
  EXPECT_EQ(depad_plan(kFBwVl, {1, 2, 12, 3}, {256, 96, 8, 1}).mode(), AlignUnalignDepadDynamic::k4dInnerStride1);
  // Rows at 32: (2, 1) with 16 rows is no downconvert, and compacts at lane 32.
  expect_compaction(depad_plan(kAll, {1, 1, 16, 1}, {32, 32, 2, 1}), 32, 2, 1, 16, CompactKernel::kGeneral);
  // No compaction plan: parameters stay zero.
  const AlignUnalignDepadDynamic plain = depad_plan(kAll, {1, 2, 3, 40}, {400, 200, 66, 1});
  EXPECT_EQ(plain.compact_kernel(), CompactKernel::kNone);
  EXPECT_EQ(plain.out_bytes(), 0u);
  for (const uint8_t b : plain.gather_index()) EXPECT_EQ(b, 0);
}

// Blocks of a downconvert plan must lie nested in the source: the compaction runs in
// place in a scratch of the source's size.
TEST(DepadPlan, DownconvertNeedsNestedBlocks) {
  IntrinsicSkips skips("downconvert plans");
  const AlignUnalignDepadDynamic nested = depad_plan(kFBw, {1, 4, 32, 1}, {256, 64, 2, 1});
  EXPECT_EQ(nested.mode(), AlignUnalignDepadDynamic::kDownconvert2to1);
  check_depad(nested, 1, skips);
  // Overlapping blocks would read bytes that earlier blocks already compacted.
  const AlignUnalignDepadDynamic overlapping = depad_plan(kFBw, {1, 4, 32, 1}, {112, 16, 2, 1});
  EXPECT_EQ(overlapping.mode(), AlignUnalignDepadDynamic::k4dNoInner);
  check_depad(overlapping, 2, skips);
  EXPECT_EQ(depad_plan(kAll, {1, 4, 32, 1}, {112, 16, 2, 1}).mode(), AlignUnalignDepadDynamic::k4dMtoN);
  check_depad(depad_plan(kAll, {1, 4, 32, 1}, {112, 16, 2, 1}), 3, skips);
  // A source ending at the last kept byte: a downconvert would read one byte past it.
  const AlignUnalignDepadDynamic tight = depad_plan(kFBw, {1, 1, 64, 1}, {127, 127, 2, 1});
  EXPECT_FALSE(tight.is_downconvert_mode());
  check_depad(tight, 4, skips);
}

// ---------------------------------------------------------------------------------------
// Depad plans: results

TEST(DepadRun, ExamplesAndEveryMember) {
  IntrinsicSkips skips("depad plans");
  // The even bytes of a (2, 1) downconvert.
  const AlignUnalignDepadDynamic even = depad_plan(kFBw, {1, 1, 64, 1}, {128, 128, 2, 1});
  uint8_t src[128];
  for (int i = 0; i < 128; ++i) src[i] = static_cast<uint8_t>(i);
  uint8_t dst[64];
  even.run_portable(src, dst);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(dst[i], 2 * i);

  struct Case {
    Claim claim;
    Ints shapes;
    Ints strides;
  };
  const Case cases[] = {
      {kAll, {1, 2, 3, 4}, {24, 12, 4, 1}},
      {kFBw, {1, 3, 64, 1}, {400, 130, 2, 1}},
      {kFBw, {1, 2, 32, 2}, {300, 140, 4, 1}},
      {kFBw, {1, 2, 3, 16, 4}, {2000, 800, 140, 8, 1}},
      {kFBw, {1, 2, 3, 16, 4}, {2000, 800, 140, 8, 3}},  // bytes three apart: k5dGeneric gathers them
      {kFBwVbmi, {1, 2, 16, 3}, {130, 65, 4, 1}},
      {kFBwVbmi, {1, 3, 24, 1}, {600, 200, 8, 1}},
      {kFBwVbmi, {1, 2, 8, 3}, {200, 70, 8, 1}},
      {kFBwVbmi, {1, 2, 16, 5}, {400, 130, 8, 1}},
      {kFBwVbmi, {1, 1, 40, 6}, {320, 320, 8, 1}},
      {kFBwVbmi, {1, 2, 32, 7}, {600, 260, 8, 1}},
      {kFBwVbmi, {1, 2, 15, 10}, {400, 190, 12, 1}},
      {kFBwVbmi, {1, 2, 3, 10, 10}, {1000, 400, 125, 12, 1}},
      {kFBwVbmi, {1, 2, 6, 11}, {300, 80, 13, 1}},
      {kFBwVbmi, {1, 2, 8, 11}, {300, 110, 13, 1}},
      {kFBwVbmi, {1, 2, 7, 63}, {900, 450, 64, 1}},
      {kFBwVbmi, {1, 2, 2, 16, 3}, {300, 150, 70, 4, 1}},
      {kAll, {1, 2, 12, 3}, {256, 96, 8, 1}},
      {kAll, {1, 2, 2, 4, 19}, {500, 250, 81, 20, 1}},
      {kAll, {1, 3, 2, 40}, {400, 100, 40, 1}},
      {kAll, {1, 2, 3, 40}, {400, 200, 66, 1}},
      {kAll, {1, 2, 40, 1}, {200, 81, 2, 1}},
      {kAll, {1, 2, 3, 40}, {500, 240, 80, 2}},
      {kAll, {1, 2, 3, 2, 40}, {1000, 500, 100, 66, 1}},
      {kAll, {1, 0, 3, 4}, {24, 12, 5, 1}},
      {kAll, {1, 0, 3, 4}, {0, 12, 4, 1}},      // empty, no source bytes either
      {kAll, {1, 0, 3, 4}, {12, 12, 4, 1}},     // empty, source bytes the copy must not need
      {kFBw, {1, 1, 0, 1}, {128, 128, 2, 1}},   // empty downconvert
      {kAll, {2, 2, 3, 4}, {60, 30, 5, 1}},
      {kAll, {3, 5}, {7, 1}},
      {kAll, {2, 3, 5}, {40, 12, 2}},
      {kAll, {7}, {1}},
  };
  std::set<int32_t> modes;
  uint32_t seed = 100;
  for (const Case& c : cases) {
    const AlignUnalignDepadDynamic plan = depad_plan(c.claim, c.shapes, c.strides);
    modes.insert(plan.mode());
    check_depad(plan, seed++, skips);
  }
  EXPECT_EQ(modes.size(), 12u);
}

// The group load of row compaction stops at the last kept byte: with M = 12, N = 10 five
// rows take 60 bytes, and a full 64-byte load would cross the end of a source that ends
// there. The store stops at the group's output bytes.
TEST(DepadRun, RowCompactionStaysInsideBothBuffers) {
  IntrinsicSkips skips("compaction plans");
  struct Case {
    Ints shapes;
    Ints strides;
  };
  const Case cases[] = {
      {{1, 1, 5, 10}, {58, 58, 12, 1}},     // one group, the source ends at its last kept byte
      {{1, 2, 5, 10}, {118, 60, 12, 1}},    // two blocks, the second ending the source
      {{1, 1, 15, 10}, {178, 178, 12, 1}},  // three groups: one iteration of the 4-D member
      {{1, 1, 1, 5, 10}, {58, 58, 58, 12, 1}}, {{1, 1, 2, 10, 10}, {248, 248, 130, 12, 1}},
      {{1, 1, 16, 3}, {63, 63, 4, 1}},         {{1, 1, 8, 7}, {63, 63, 8, 1}},
  };
  for (const Case& c : cases) {
    const AlignUnalignDepadDynamic plan = depad_plan(kFBwVbmi, c.shapes, c.strides);
    ASSERT_TRUE(plan.mode() == AlignUnalignDepadDynamic::k4dMtoN || plan.mode() == AlignUnalignDepadDynamic::k5dMtoN)
        << text(c.shapes);
    check_depad(plan, 5, skips);
  }
  EXPECT_EQ(depad_plan(kFBwVbmi, {1, 1, 5, 10}, {58, 58, 12, 1}).compact_kernel(), CompactKernel::kM12N10);
}

// A random depad layout of rank 4 or 5: the row pitches and kept bytes of the vector
// members half the time, row counts that often fit the lanes of 64 and of 32, padded and
// unpadded outer strides, sometimes a source that ends at its last element. One layout in
// `spaced_one_in` has its bytes spaced: two apart, or 2 to `widest` apart when that is
// above 2 (rows wide enough to hold them).
struct DepadLayout {
  Ints shapes;
  Ints strides;
};

DepadLayout random_depad_layout(Draw& pick, int spaced_one_in, int widest) {
  const std::pair<int, int> special[] = {{2, 1}, {4, 2}, {8, 4}, {4, 3}, {8, 1},
                                         {8, 3}, {8, 5}, {8, 6}, {8, 7}, {12, 10}};
  const int rank = pick(0, 1) == 0 ? 4 : 5;
  const int kept = pick(1, 40);
  const auto [m, n] = pick(0, 1) == 0 ? pick.one_of(special) : std::pair<int, int>{kept + pick(0, 24), kept};
  Ints shapes(rank);
  Ints strides(rank);
  shapes[0] = pick(0, 15) == 0 ? 2 : 1;
  for (int k = 1; k + 2 < rank; ++k) shapes[k] = pick(0, 20) == 0 ? 0 : pick(1, 3);
  // Row counts that often fit the lanes of 64 and of 32.
  const int per_lane = m <= 64 ? 64 / m : 1;
  const int choice = pick(0, 3);
  shapes[rank - 2] = choice == 0   ? per_lane * pick(1, 5)
                     : choice == 1 ? std::max(1, per_lane / 2) * pick(1, 5)
                                   : pick(1, 40);
  shapes[rank - 1] = n;
  const bool spaced = pick(0, spaced_one_in - 1) == 0;
  strides[rank - 1] = !spaced ? 1 : widest > 2 ? pick(2, widest) : 2;
  strides[rank - 2] = pick(0, 9) == 0 ? n : m;
  if (spaced) strides[rank - 2] = std::max(strides[rank - 2], strides[rank - 1] * n);
  for (int k = rank - 3; k >= 0; --k) {
    const int32_t inner = strides[k + 1] * shapes[k + 1];
    strides[k] = inner + (pick(0, 2) == 0 ? 0 : pick(1, 30));
  }
  // Sometimes the source ends exactly after the last element.
  if (shapes[0] == 1 && pick(0, 2) == 0) {
    int64_t last = 0;
    bool empty = false;
    for (int k = 0; k < rank; ++k) {
      empty = empty || shapes[k] == 0;
      last += int64_t{shapes[k] - 1} * strides[k];
    }
    if (!empty) strides[0] = static_cast<int32_t>(last + 1);
  }
  return {shapes, strides};
}

TEST(DepadRun, MatchesTheReferenceOnRandomShapes) {
  Draw pick(3636);
  const Claim claims[] = {kNoAvx512, kFBw, kFBwVbmi, kAll};
  IntrinsicSkips skips("random depad plans");
  std::set<std::pair<int32_t, CompactKernel>> seen;
  for (int iteration = 0; iteration < 1500; ++iteration) {
    const auto [shapes, strides] = random_depad_layout(pick, 10, 2);
    const Claim& claim = pick.one_of(claims);
    const AlignUnalignDepadDynamic plan = depad_plan(claim, shapes, strides);
    seen.insert({plan.mode(), plan.compact_kernel()});
    check_depad(plan, static_cast<uint32_t>(iteration), skips);
    if (::testing::Test::HasFatalFailure()) return;
  }
  std::set<int32_t> modes;
  std::set<CompactKernel> members;
  for (const auto& [mode, member] : seen) {
    modes.insert(mode);
    members.insert(member);
  }
  EXPECT_EQ(modes.size(), 12u) << "the random shapes missed a mode";
  EXPECT_EQ(members.size(), 9u) << "the random shapes missed a compaction member";
}

// Data bytes spaced apart (innermost stride above 1) are no rows of contiguous bytes: no
// processor compacts or downconverts them, so every claimed processor selects the same
// mode under every cap, and its bytes are those of the rule (the reference), the same
// bytes on every processor. The comments name the mode a row of contiguous bytes of the
// same geometry gets with AVX-512.
TEST(DepadRun, SpacedBytesGiveTheRuleOnEveryProcessor) {
  using D = AlignUnalignDepadDynamic;
  struct Case {
    Ints shapes;
    Ints strides;
    int32_t mode;
  };
  const Case cases[] = {
      {{1, 10, 41, 8}, {26940, 2694, 64, 2}, D::k4dGeneric},  // k4dMtoN, one row per lane
      {{1, 10, 41, 8}, {26821, 2694, 64, 2}, D::k4dGeneric},  // the source ends at its last byte
      {{1, 2, 16, 3}, {200, 96, 6, 2}, D::k4dGeneric},        // k4dMtoN
      {{1, 2, 20, 2}, {300, 130, 6, 3}, D::k4dGeneric},       // k4dMtoN, bytes three apart
      {{1, 2, 12, 3}, {256, 96, 8, 2}, D::k4dGeneric},        // k4dMtoN in 32-byte lanes (VL)
      {{1, 3, 16, 2}, {192, 64, 4, 2}, D::k4dGeneric},        // kDownconvert4to2
      {{1, 2, 8, 4}, {160, 64, 8, 2}, D::k4dGeneric},         // kDownconvert8to4
      {{1, 1, 64, 1}, {128, 128, 2, 2}, D::k4dNoInner},       // kDownconvert2to1: one byte, any stride
      {{1, 2, 3, 16, 4}, {2000, 800, 140, 8, 2}, D::k5dGeneric},  // kDownconvert8to4
      {{1, 2, 2, 16, 3}, {300, 150, 70, 4, 2}, D::k5dGeneric},    // k5dMtoN
      {{1, 2, 3, 5, 5}, {1000, 400, 125, 12, 2}, D::k5dGeneric},  // k5dMtoN, 12 to 5
      {{1, 2, 3, 2, 40}, {1200, 580, 190, 90, 2}, D::k5dGeneric},
      {{1, 2, 3, 2, 40}, {1129, 580, 190, 90, 2}, D::k5dGeneric},  // the source ends at its last byte
  };
  const Claim claims[] = {kNoAvx512, kF, kFBw, kFBwVbmi, kFBwVl, kAll};
  nimort::testing::for_each_cpu_path([&](platform::os::CpuCap cap) {
    IntrinsicSkips skips("spaced-byte plans");
    uint32_t seed = 200;
    for (const Case& c : cases) {
      for (const Claim& claim : claims) {
        const AlignUnalignDepadDynamic plan = depad_plan(claim, c.shapes, c.strides);
        SCOPED_TRACE(text(c.shapes) + " " + text(c.strides) + " " + claim.name + " cap " +
                     platform::os::cpu_cap_name(cap));
        EXPECT_STREQ(plan.mode_name(), D::mode_name(c.mode));
        check_depad(plan, seed, skips);
        if (::testing::Test::HasFatalFailure()) return;
      }
      ++seed;
    }
  });
}

// Random layouts, a third of them with bytes two or three apart, under every cap the
// processor has and for every claimed processor: each plan gives the rule's bytes, and
// spaced bytes are never downconverted or compacted.
TEST(DepadRun, RandomLayoutsGiveTheRuleUnderEveryCap) {
  const Claim claims[] = {kNoAvx512, kFBw, kFBwVbmi, kFBwVl, kAll};
  nimort::testing::for_each_cpu_path([&](platform::os::CpuCap cap) {
    Draw pick(9393);
    IntrinsicSkips skips("random depad plans");
    for (int iteration = 0; iteration < 800; ++iteration) {
      const auto [shapes, strides] = random_depad_layout(pick, 3, 3);
      for (const Claim& claim : claims) {
        const AlignUnalignDepadDynamic plan = depad_plan(claim, shapes, strides);
        SCOPED_TRACE(text(shapes) + " " + text(strides) + " " + claim.name + " cap " + platform::os::cpu_cap_name(cap));
        if (strides.size() >= 4 && strides.back() != 1) {
          EXPECT_FALSE(plan.is_downconvert_mode() || plan.mode() == AlignUnalignDepadDynamic::k4dMtoN ||
                       plan.mode() == AlignUnalignDepadDynamic::k5dMtoN)
              << plan.mode_name();
        }
        check_depad(plan, static_cast<uint32_t>(iteration), skips);
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
  });
}

// Row copies of 8 MiB and more are streamed when their rows are whole 16-byte pieces at
// an aligned destination; other rows and destinations are copied as usual.
TEST(DepadRun, LargeRowCopies) {
  IntrinsicSkips skips("large depad plans");
  struct Case {
    Ints shapes;
    Ints strides;
    int32_t mode;
    size_t dst_offset;
  };
  using D = AlignUnalignDepadDynamic;
  const Case cases[] = {
      {{1, 8, 16384, 64}, {8 * 16384 * 96, 16384 * 96, 96, 1}, D::k4dInnerStride1, 0},
      {{1, 8, 16384, 64}, {8 * 16384 * 96, 16384 * 96, 96, 1}, D::k4dInnerStride1, 4},
      {{1, 8, 11000, 100}, {8 * 11000 * 112, 11000 * 112, 112, 1}, D::k4dInnerStride1, 0},
      {{1, 130, 256, 256}, {130 * 69632, 69632, 256, 1}, D::k4dInnerStride2, 0},
      {{1, 2, 4, 16384, 64}, {2 * 4 * 16384 * 80, 4 * 16384 * 80, 16384 * 80, 80, 1}, D::k5dGeneric, 0},
  };
  uint32_t seed = 50;
  for (const Case& c : cases) {
    const AlignUnalignDepadDynamic plan = depad_plan(kNoAvx512, c.shapes, c.strides);
    ASSERT_EQ(plan.mode(), c.mode) << text(c.shapes);
    ASSERT_GE(plan.dense_bytes(), int64_t{8} << 20);
    check_depad(plan, seed++, skips, c.dst_offset);
  }
}

// Bytes two apart (k4dGeneric with an innermost stride of 2, k4dNoInner with rows two
// apart) move with vector packs: under every cap the processor has, rows that end just
// before, at and after a vector step, sources that end at their last element, unaligned
// destinations, and outputs past the streaming size (aligned and not).
TEST(DepadRun, ByteGathersOfStrideTwoOnEveryPath) {
  using D = AlignUnalignDepadDynamic;
  struct Case {
    Ints shapes;
    Ints strides;
    int32_t mode;
    size_t dst_offset;
  };
  std::vector<Case> cases;
  for (const int32_t count : {1, 2, 15, 16, 17, 31, 32, 33, 34, 63, 64, 65, 97, 300}) {
    if (count > 1) {  // one byte per row is k4dNoInner
      cases.push_back({{1, 2, 3, count}, {6 * 2 * count, 3 * 2 * count + 1, 2 * count, 2}, D::k4dGeneric, 0});
    }
    cases.push_back({{1, 3, count, 1}, {3 * 2 * count, 2 * count + 3, 2, 1}, D::k4dNoInner, 3});
  }
  for (Case& c : cases) {  // the source ends at the last element it gives
    int64_t last = 0;
    for (size_t k = 0; k < 4; ++k) last += int64_t{c.shapes[k] - 1} * c.strides[k];
    c.strides[0] = static_cast<int32_t>(last + 1);
  }
  nimort::testing::for_each_cpu_path([&](platform::os::CpuCap) {
    IntrinsicSkips skips("stride-2 gathers");
    uint32_t seed = 70;
    for (const Case& c : cases) {
      const AlignUnalignDepadDynamic plan = depad_plan(kNoAvx512, c.shapes, c.strides);
      ASSERT_EQ(plan.mode(), c.mode) << text(c.shapes) << " " << text(c.strides);
      ASSERT_TRUE(plan.runs_intrinsics()) << text(c.shapes);
      check_depad(plan, seed++, skips, c.dst_offset);
      if (::testing::Test::HasFatalFailure()) return;
    }
    // The plan-free row copy takes the same gather.
    const auto rows_of_33 = std::find_if(cases.begin(), cases.end(), [](const Case& k) {
      return k.mode == D::k4dNoInner && k.shapes[2] == 33;  // 33 rows two apart
    });
    ASSERT_NE(rows_of_33, cases.end());
    const Case& c = *rows_of_33;
    GuardedBuffer src(static_cast<size_t>(c.strides[0]));
    fill_random(src.as<uint8_t>(), src.size(), 5);
    const std::vector<uint8_t> expected = depad_reference(c.shapes, c.strides, src.as<uint8_t>());
    std::vector<uint8_t> out(expected.size());
    nimort::depad_no_inner(c.shapes, c.strides, src.data(), out.data());
    EXPECT_EQ(out, expected);
  });

  // Streamed outputs: one source and reference each, run under every cap.
  const Case large[] = {{{1, 4, 2100, 1001}, {4 * 2100 * 2002, 2100 * 2002, 2002, 2}, D::k4dGeneric, 7},
                        {{1, 2, 4200000, 1}, {2 * 8400000 + 9, 8400000, 2, 1}, D::k4dNoInner, 0}};
  for (const Case& c : large) {
    const AlignUnalignDepadDynamic plan = depad_plan(kNoAvx512, c.shapes, c.strides);
    ASSERT_EQ(plan.mode(), c.mode);
    ASSERT_GE(plan.dense_bytes(), int64_t{8} << 20);
    GuardedBuffer src(static_cast<size_t>(plan.src_bytes()));
    fill_random(src.as<uint8_t>(), src.size(), 9);
    const std::vector<uint8_t> expected = depad_reference(c.shapes, c.strides, src.as<uint8_t>());
    GuardedBuffer dst(expected.size() + c.dst_offset);
    uint8_t* out = dst.as<uint8_t>() + c.dst_offset;
    nimort::testing::for_each_cpu_path([&](platform::os::CpuCap) {
      std::memset(dst.data(), 0xFF, dst.size());
      plan.run(src.data(), out);
      ASSERT_EQ(first_difference(out, expected.data(), expected.size()), expected.size()) << text(c.shapes);
    });
  }
}

// One plan, four threads, separate buffers: the scratch of a downconvert is per run.
TEST(DepadRun, OnePlanManyThreads) {
  for (const AlignUnalignDepadDynamic& plan : {depad_plan(kFBw, {1, 4, 256, 2}, {4096, 1024, 4, 1}),
                                               depad_plan(kFBwVbmi, {1, 4, 240, 10}, {12000, 2900, 12, 1})}) {
    std::vector<uint8_t> src(static_cast<size_t>(plan.src_bytes()));
    fill_random(src.data(), src.size(), 11);
    const std::vector<uint8_t> expected = depad_reference(plan.src_shapes(), plan.src_strides(), src.data());
    std::vector<std::vector<uint8_t>> out(4, std::vector<uint8_t>(expected.size()));
    std::vector<std::thread> threads;
    for (auto& o : out) {
      threads.emplace_back([&plan, &src, &o] {
        for (int i = 0; i < 50; ++i) plan.run(src.data(), o.data());
      });
    }
    for (auto& t : threads) t.join();
    for (const auto& o : out) EXPECT_EQ(o, expected) << plan.mode_name();
  }
}

// The row copies without a plan, on lists with a leading extent above 1.
TEST(DepadRowCopies, AnyFourDimensionalLists) {
  const Ints shapes = {2, 3, 4, 5};
  const Ints strides = {3 * 4 * 9 + 7, 4 * 9 + 1, 9, 1};
  const size_t src_bytes = 2 * static_cast<size_t>(strides[0]);
  GuardedBuffer src(src_bytes);
  fill_random(src.as<uint8_t>(), src_bytes, 12);
  const std::vector<uint8_t> expected = depad_reference(shapes, strides, src.as<uint8_t>());
  GuardedBuffer dst(expected.size());
  nimort::depad_inner_stride1(shapes, strides, src.data(), dst.data());
  EXPECT_EQ(std::memcmp(dst.data(), expected.data(), expected.size()), 0);
  // Rows that are contiguous: one copy per (i0, i1).
  const Ints contiguous = {2, 3, 4, 9};
  const std::vector<uint8_t> whole = depad_reference(contiguous, strides, src.as<uint8_t>());
  GuardedBuffer dst2(whole.size());
  nimort::depad_inner_stride2(contiguous, strides, src.data(), dst2.data());
  EXPECT_EQ(std::memcmp(dst2.data(), whole.data(), whole.size()), 0);
  // One byte per row.
  const Ints bytes = {2, 3, 4, 1};
  const std::vector<uint8_t> column = depad_reference(bytes, strides, src.as<uint8_t>());
  GuardedBuffer dst3(column.size());
  nimort::depad_no_inner(bytes, strides, src.data(), dst3.data());
  EXPECT_EQ(std::memcmp(dst3.data(), column.data(), column.size()), 0);

  nimort::testing::expect_throw_text<std::invalid_argument>(
      [&] {
        nimort::depad_inner_stride2({1, 2, 3}, {6, 3, 1}, src.data(), dst.data());
      },
      "depad_inner_stride2: srcShapes and srcStrides must be 4-D");
  nimort::testing::expect_throw_text<std::invalid_argument>(
      [&] {
        nimort::depad_no_inner({1, 2, 3, 1}, {6, 3, 1}, src.data(), dst.data());
      },
      "depad_no_inner: srcShapes and srcStrides must be 4-D");
  // Negative extents copy nothing.
  uint8_t untouched = 0xAB;
  nimort::depad_inner_stride1({1, -2, 3, 4}, {24, 12, 4, 1}, src.data(), &untouched);
  EXPECT_EQ(untouched, 0xAB);
}

}  // namespace
