/*
 * Exercises the pad and depad transforms and the helpers that choose between their AVX-512 plan
 * and the scalar copies. A typical case builds a fake transform description, claims or denies
 * processor features, calls init, and compares log lines, plan state and, after run, the output
 * bytes. init settles the element size, the pads and, if the layout allows, a plan for one shape;
 * run uses that plan for this shape alone and copies otherwise. The processor claim has to be in
 * place before init, because the plan is chosen there. The last test checks which types the
 * registry creates.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include "expect_error.h"
#include "expect_throw.h"
#include "guarded_buffer.h"
#include "log_capture.h"
#include "pad_reference.h"
#include "pad_test_support.h"
#include "transform/pad.h"
#include "transform/reshape.h"
#include "transform/reshape_depad.h"
#include "transform/transform_ops_registry.h"
#include "utils/text.h"

namespace {

using nimort::DePadTransform;
using nimort::PadTransform;
using nimort::Tensor;
using nimort::testing::ClaimedProcessor;
using nimort::testing::fake_tensor;
using nimort::testing::FakeTransformInfoView;
using nimort::testing::GuardedBuffer;
using nimort::testing::kBf16;
using nimort::testing::kFloat32;
using nimort::testing::kUint8;
using nimort::testing::LogCapture;
using nimort::testing::PadPairs;
using nimort::testing::port;
using nimort::testing::ScopedEnv;
using List = std::vector<uint64_t>;
using Lines = std::vector<std::string>;

constexpr const char* kFile = "transform/pad.cpp";
constexpr const char* kW1 = "0,0,0,0,0,0,0,1";  // W padded by one behind

// Describes a pad from the host side alone: the host tensor holds the unpadded shape, and the NPU
// tensor is left out.
FakeTransformInfoView pad_port(uint8_t type, std::vector<uint32_t> host_shape, const std::string& pads,
                               const std::string& tag = "pad") {
  return port(tag, fake_tensor(type, std::move(host_shape)), std::nullopt, "pad", pads);
}

// Describes a depad from the NPU side alone, so the shape given is the padded one. Without pads
// the transform has nothing to remove, which init accepts.
FakeTransformInfoView depad_port(uint8_t type, std::vector<uint32_t> npu_shape, const std::optional<std::string>& pads,
                                 const std::string& tag = "depad") {
  return port(tag, std::nullopt, fake_tensor(type, std::move(npu_shape)), "depad", pads);
}

// A dense tensor of a shape with patterned bytes, and the padded form of it.
struct Dense {
  List shape;
  std::string dtype;
  uint64_t e;
  std::vector<uint8_t> bytes;
};

// Picks the dtype from the element size and fills the tensor with patterned bytes. Depad tests
// also pass a padded shape here, so their pad columns hold pattern bytes and a column copied by
// mistake can show up.
Dense dense(List shape, uint64_t e, uint32_t seed = 3) {
  const uint64_t n = nimort::testing::reference_elements(shape) * e;
  return {shape, nimort::testing::dtype_name_of(nimort::testing::dtype_of_size(e)), e,
          nimort::testing::pattern_bytes(n, seed)};
}

// ---------------------------------------------------------------------------------------
// Path selection helpers

TEST(PadSelection, ChainHasCast) {
  // The tag is split at plus signs and a part has to equal cast exactly, without trimming or case
  // folding. The second part of "pad+ cast" begins with a blank and fails, while the empty part in
  // "pad++cast" does no harm.
  const std::pair<const char*, bool> cases[] = {
      {"cast", true}, {"cast+pad", true}, {"pad+cast", true},  {"pad++cast", true},  {"cast_pre+pad", false},
      {"pad", false}, {"", false},        {"Cast+pad", false}, {"cast_post", false}, {"pad+ cast", false},
  };
  for (const auto& [tag, expected] : cases) {
    FakeTransformInfoView info;
    info.tag = tag;
    EXPECT_EQ(nimort::chain_has_cast(info), expected) << tag;
  }
}

TEST(PadSelection, ForcedFallbackIsReadAtEveryCall) {
  // Among these values the ones starting with the digit 1 force the fallback: 10 counts, while
  // true and a 1 after a blank do not.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false}, {"1", true}, {"10", true}, {"0", false}, {"true", false}, {"", false}, {" 1", false},
  };
  for (const auto& [value, expected] : cases) {
    ScopedEnv env("NIMORT_PAD_FORCE_FALLBACK", value);
    EXPECT_EQ(nimort::pad_fallback_forced(), expected) << value.value_or("<unset>");
    ClaimedProcessor claim(true);
    // Layout and processor qualify on their own here, so eligibility is the exact opposite of the
    // forced flag.
    EXPECT_EQ(nimort::simd_layout_eligible({1, 8, 8, 3}, {0, 0, 0, 0, 0, 0, 0, 1}), !expected);
  }
}

TEST(PadSelection, PadKernelEligibility) {
  struct Case {
    List shape;
    List pads;
    uint64_t e;
    bool eligible;
  };
  // u is the bytes of data in a row and p the bytes after padding: 3 and 4 in the first case, 2
  // and 4 for one two-byte element padded by one. These cases need u above 0 and below p, and p of
  // at most 64, so 63 + 1 passes and 64 + 1 does not. In five dimensions the 2 to 4 zero extension
  // passes, while the 3 to 4 row does not.
  const Case cases[] = {
      {{1, 8, 8, 3}, {0, 0, 0, 0, 0, 0, 0, 1}, 1, true},              // u 3, p 4
      {{1, 4, 4, 1}, {0, 0, 0, 0, 0, 0, 0, 1}, 2, true},              // 2 to 4
      {{1, 2, 2, 2, 1}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 2, true},     // zero extension in 5-D
      {{1, 2, 2, 2, 3}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 1, false},    // other rows only in 4-D
      {{1, 3, 224, 224}, {0, 0, 0, 5, 0, 0, 0, 0}, 1, false},         // u = p
      {{1, 2, 2, 64}, {0, 0, 0, 0, 0, 0, 0, 1}, 1, false},            // p 65
      {{1, 2, 2, 63}, {0, 0, 0, 0, 0, 0, 0, 1}, 1, true},             // p 64
      {{1, 4, 4, 0}, {0, 0, 0, 0, 0, 0, 0, 1}, 1, false},             // no data in a row
      {{1, 0, 4, 3}, {0, 0, 0, 0, 0, 0, 0, 1}, 1, true},              // the engine refuses it later
      {{2, 8, 8, 3}, {0, 0, 0, 0, 0, 0, 0, 1}, 1, false},             // N of 2
      {{1, 8, 8, 3}, {0, 0, 0, 0, 0, 0, 1, 0}, 1, false},             // before-pad
      {{8, 8, 3}, {0, 0, 0, 0, 0, 1}, 1, true},                       // through the four-axis view
      {{1, 8, 8, 3}, {0, 0, 0, 0, 0, 0, 0, ~uint64_t{0}}, 1, false},  // no such row
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(nimort::testing::list_text(c.shape) + " / " + nimort::testing::list_text(c.pads));
    {
      // The block ends this claim before the next one is made, so the two settings do not overlap.
      ClaimedProcessor claim(true);
      EXPECT_EQ(nimort::pad_kernel_eligible(c.shape, c.pads, c.e), c.eligible);
    }
    // Without AVX-512 even the qualifying layouts are refused.
    ClaimedProcessor without(false);
    EXPECT_FALSE(nimort::pad_kernel_eligible(c.shape, c.pads, c.e));
  }
}

TEST(PadSelection, PlanInputs) {
  // The last axis is counted in bytes: one element is 2 bytes, padded to 4. The C pad makes 4 into
  // 5, and the slices mark where the data sits, 0 to 4 on C and 0 to 2 on the last axis.
  const nimort::PadPlanInputs pad = nimort::build_pad_plan_inputs({1, 4, 4, 1}, {0, 0, 0, 1, 0, 0, 0, 1}, 2);
  EXPECT_EQ(pad.padded_shape, (std::vector<int32_t>{1, 5, 4, 4}));
  EXPECT_EQ(pad.dst_slices, (std::vector<std::pair<int32_t, int32_t>>{{0, 1}, {0, 4}, {0, 4}, {0, 2}}));
  // The plan inputs are 32-bit signed numbers, and an extent of 2^31 is one more than they can
  // hold.
  EXPECT_THROW(nimort::build_pad_plan_inputs({1, 1, 1, 1u << 31}, {0, 0, 0, 0, 0, 0, 0, 1}, 1), std::out_of_range);

  const nimort::DepadPlanInputs one = nimort::build_depad_plan_inputs({1, 8, 8, 3}, {0, 0, 0, 0, 0, 0, 0, 1}, 1);
  EXPECT_EQ(one.src_shapes, (std::vector<int32_t>{1, 8, 8, 3}));
  // Strides follow the padded shape, as the source still contains the pads: rows of 4 bytes, 8 * 4
  // = 32 per plane, 8 * 32 = 256 per sample.
  EXPECT_EQ(one.src_strides, (std::vector<int32_t>{256, 32, 4, 1}));
  const nimort::DepadPlanInputs two = nimort::build_depad_plan_inputs({1, 8, 8, 3}, {0, 0, 0, 1, 0, 0, 0, 1}, 2);
  EXPECT_EQ(two.src_shapes, (std::vector<int32_t>{1, 8, 8, 6}));
  // With two-byte elements a padded row has 8 bytes and a plane 64; C grows to 9, so the first
  // stride is 9 * 64 = 576. The last stride is the element size, although the last extent, 6, is
  // in bytes.
  EXPECT_EQ(two.src_strides, (std::vector<int32_t>{576, 64, 8, 2}));
  // Each extent fits into 32 bits, but 65536 * 65536 * 4 is 2^34, so the first stride does not.
  EXPECT_THROW(nimort::build_depad_plan_inputs({1, 65536, 65536, 3}, {0, 0, 0, 0, 0, 0, 0, 1}, 1), std::out_of_range);
}

TEST(PadSelection, DepadPlanAccepted) {
  using I = std::vector<int32_t>;
  struct Case {
    I shapes;
    I strides;
    bool without_vl;
    bool with_vl;
  };
  // Row compaction takes whole rows per lane, and the row count has to be a multiple of them. Rows
  // of 8 bytes fit 8 times into 64 bytes, so 8 rows pass. Four rows pass only with 32-byte lanes,
  // which need the VL claim, and 7 rows pass with neither. Rows of 12 bytes fit 5 times, which 10
  // rows satisfy.
  const Case cases[] = {
      {{1, 2, 3, 4}, {24, 12, 4, 1}, false, false},     // dense
      {{1, 1, 64, 1}, {128, 128, 2, 1}, false, false},  // a downconvert
      {{1, 1, 64, 2}, {256, 256, 4, 1}, false, false},
      {{1, 1, 64, 4}, {512, 512, 8, 1}, false, false},
      {{1, 8, 8, 6}, {512, 64, 8, 2}, true, true},      // 8 rows of 8 bytes per lane
      {{1, 8, 4, 6}, {256, 32, 8, 2}, false, true},     // 4 rows: only 32-byte lanes
      {{1, 1, 10, 10}, {120, 120, 12, 1}, true, true},  // 5 rows of 12 bytes
      {{1, 8, 7, 6}, {448, 56, 8, 2}, false, false},
      {{1, 8, 8, 3}, {256, 32, 4, 1}, true, true},       // 4-D rows copied one by one
      {{1, 4, 5, 1}, {60, 15, 3, 1}, true, true},        // one byte per row
      {{1, 2, 2, 3, 5}, {0, 0, 0, 0, 1}, false, false},  // 5-D without compaction
      {{2, 8, 8, 3}, {256, 32, 4, 1}, false, false},     // leading extent
      {{1, 8, 8}, {64, 8, 1}, false, false},             // rank
      {{1, 8, 8, 3}, {256, 32, 4}, false, false},        // lengths
  };
  for (const Case& c : cases) {
    ClaimedProcessor claim(true);
    EXPECT_EQ(nimort::depad_plan_accepted(c.shapes, c.strides), c.without_vl)
        << ::testing::PrintToString(c.shapes) << ::testing::PrintToString(c.strides);
    // The second argument claims the VL extension; this claim is made while the first is still in
    // scope and has to take precedence over it.
    ClaimedProcessor claim_vl(true, true);
    EXPECT_EQ(nimort::depad_plan_accepted(c.shapes, c.strides), c.with_vl)
        << ::testing::PrintToString(c.shapes) << ::testing::PrintToString(c.strides);
  }
}

TEST(PadSelection, HostShapeReadAsPaddedOrUnpadded) {
  struct Case {
    List shape;
    List pads;
    List unpadded;
    List padded;
  };
  // Subtracting the pads comes first: the [2,3] host with {1, 0, 0, 2} reads as padded and leaves
  // [1,1]. For [1,2] with a before-pad of 2 on axis 0, 1 - 2 is impossible, so the shape counts as
  // unpadded and grows to [3,2]. If no reading works, both shapes equal the host shape.
  const Case cases[] = {
      {{1, 2, 3, 4}, {0, 0, 0, 0, 0, 0, 0, 1}, {1, 2, 3, 3}, {1, 2, 3, 4}},  // the trailing-only view
      {{3, 5, 7}, {0, 1, 0, 2, 0, 1}, {2, 3, 6}, {3, 5, 7}},                 // view of rank 3
      {{2, 3}, {1, 0, 0, 2}, {1, 1}, {2, 3}},                                // subtracting fits
      {{1, 2}, {2, 0, 0, 0}, {1, 2}, {3, 2}},                                // it does not: unpadded
      {{5, 7}, {0, 0, 0, 1, 0, 0, 0, 1}, {5, 7}, {5, 7}},                    // no reading at all
  };
  for (const Case& c : cases) {
    const nimort::DepadLayout layout = nimort::infer_layout_from_host_shape(c.shape, c.pads);
    EXPECT_EQ(layout.unpadded, c.unpadded) << nimort::testing::list_text(c.shape);
    EXPECT_EQ(layout.padded, c.padded) << nimort::testing::list_text(c.shape);
  }
}

// The first source that applies decides: the NPU tensor, the "from" list of the
// "reshape" attribute, the host tensor.
TEST(PadSelection, DepadLayoutResolutionOrder) {
  const List w1 = {0, 0, 0, 0, 0, 0, 0, 1};
  struct Case {
    const char* name;
    std::optional<std::vector<uint32_t>> host;
    std::optional<std::vector<uint32_t>> npu;
    std::optional<std::string> reshape;
    List pads;
    std::optional<nimort::DepadLayout> layout;
  };
  // The sources disagree, so the result tells which one was used: in the first case the unpadded W
  // would be 7 from the list or 8 from the host. An NPU tensor that does not fit the pads ends the
  // search, even though list and host would fit. A list that has no trailing-only view with the
  // pads is skipped, and the host decides.
  const Case cases[] = {
      {"npu first", std::vector<uint32_t>{1, 2, 3, 9}, std::vector<uint32_t>{1, 2, 3, 4}, "from=[1,2,3,7]", w1,
       nimort::DepadLayout{{1, 2, 3, 3}, {1, 2, 3, 4}}},
      {"npu inconsistent decides", std::vector<uint32_t>{1, 2, 3, 4}, std::vector<uint32_t>{1, 2, 3, 0},
       "from=[1,2,3,3]", w1, std::nullopt},
      {"from, other pad length", std::vector<uint32_t>{9}, std::nullopt, "to=[6];from=[1,64,56]",
       List{0, 0, 0, 0, 0, 0, 0, 8}, nimort::DepadLayout{{1, 64, 56}, {1, 64, 64}}},
      {"from, one pair per axis", std::vector<uint32_t>{9}, std::nullopt, "from=[2,3]", List{1, 0, 0, 2},
       nimort::DepadLayout{{2, 3}, {3, 5}}},
      {"from, not trailing: host", std::vector<uint32_t>{1, 2, 3, 4}, std::nullopt, "from=[2,3]",
       List{0, 0, 0, 0, 0, 0, 1, 0}, nimort::DepadLayout{{1, 2, 3, 3}, {1, 2, 3, 4}}},
      {"no from list: host", std::vector<uint32_t>{1, 2, 3, 4}, std::nullopt, "to=[1,2]", w1,
       nimort::DepadLayout{{1, 2, 3, 3}, {1, 2, 3, 4}}},
      {"host only", std::vector<uint32_t>{1, 2, 3, 4}, std::nullopt, std::nullopt, w1,
       nimort::DepadLayout{{1, 2, 3, 3}, {1, 2, 3, 4}}},
      {"host without a reading", std::vector<uint32_t>{5, 7}, std::nullopt, std::nullopt, List{0, 0, 0, 1, 0, 0, 0, 1},
       std::nullopt},
      {"nothing", std::nullopt, std::nullopt, "to=[1]", w1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTransformInfoView info;
    if (c.host) info.host = fake_tensor(kUint8, *c.host);
    if (c.npu) info.npu = fake_tensor(kUint8, *c.npu);
    if (c.reshape) info.attributes.push_back({"reshape", *c.reshape});
    const std::optional<nimort::DepadLayout> layout = nimort::resolve_depad_layout(info, c.pads);
    ASSERT_EQ(layout.has_value(), c.layout.has_value());
    if (!layout) continue;
    EXPECT_EQ(layout->unpadded, c.layout->unpadded);
    EXPECT_EQ(layout->padded, c.layout->padded);
  }
  // A reshape list with a bad number throws out of the resolution; it does not count as a list
  // that is absent.
  FakeTransformInfoView malformed;
  malformed.attributes.push_back({"reshape", "from=[1,x]"});
  nimort::testing::expect_throw_text<std::invalid_argument>([&] { nimort::resolve_depad_layout(malformed, w1); },
                                                            "invalid stoull argument");
}

// ---------------------------------------------------------------------------------------
// PadTransform

TEST(PadTransformInit, PathsAndTheirLines) {
  struct Case {
    const char* name;
    uint8_t type;
    std::vector<uint32_t> shape;
    std::string pads;
    bool avx512;
    Lines info;
    bool fast;
  };
  // The mode names the width change within one row: kZext2to4 for a two-byte element padded by one
  // more, kGeneric for widths such as 3 to 4.
  const std::string fast = "PadTransform init: simd_fast arch=x64_avx512 mode=";
  const std::string not_eligible = "PadTransform init: scalar_fallback arch=x64_avx512 (not eligible)";
  // Two cases pass the row test and fail only when the plan is built: an extent of 0, and a padded
  // size of 65536 * 65536 * 4 = 2^34 bytes. Both log a different line than a refused layout, and
  // init still returns true.
  const Case cases[] = {
      {"3 of 4 bytes", kUint8, {1, 8, 8, 3}, kW1, true, {fast + "kGeneric zext=0"}, true},
      {"2 to 4", kBf16, {1, 4, 4, 1}, kW1, true, {fast + "kZext2to4 zext=1"}, true},
      {"1 to 2", kUint8, {1, 4, 4, 1}, kW1, true, {fast + "kZext1to2 zext=1"}, true},
      {"4 to 8", kFloat32, {1, 2, 3, 1}, kW1, true, {fast + "kZext4to8 zext=1"}, true},
      {"rank 3 view", kUint8, {8, 8, 3}, "0,0,0,0,0,1", true, {fast + "kGeneric zext=0"}, true},
      {"2 to 4 in 5-D", kBf16, {1, 2, 2, 2, 1}, "0,0,0,0,0,0,0,0,0,1", true, {fast + "kZext2to4 zext=1"}, true},
      {"channels padded", kUint8, {1, 3, 224, 224}, "0,0,0,5,0,0,0,0", true, {not_eligible}, false},
      {"no AVX-512", kUint8, {1, 8, 8, 3}, kW1, false, {not_eligible}, false},
      {"empty rows", kUint8, {1, 4, 4, 0}, kW1, true, {not_eligible}, false},
      {"zero extent",
       kUint8,
       {1, 0, 4, 3},
       kW1,
       true,
       {"PadTransform init: scalar_fallback (kernel construction failed)"},
       false},
      {"beyond 32-bit offsets",
       kUint8,
       {1, 65536, 65536, 3},
       kW1,
       true,
       {"PadTransform init: scalar_fallback (kernel construction failed)"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClaimedProcessor claim(c.avx512);
    PadTransform pad;
    FakeTransformInfoView info = pad_port(c.type, c.shape, c.pads);
    LogCapture capture;
    ASSERT_TRUE(pad.init(&info));
    EXPECT_EQ(capture.at(spdlog::level::info), c.info) << capture.dump();
    EXPECT_EQ(pad.simd_enabled(), c.fast);
    EXPECT_EQ(pad.plan_built(), c.fast);
    // A pad's plan belongs to the dense input shape, and the list is empty when there is no plan.
    EXPECT_EQ(pad.planned_shape(), c.fast ? List(c.shape.begin(), c.shape.end()) : List{});
    // The pads are kept on the scalar paths too, since run needs them for the copies.
    EXPECT_EQ(pad.pads(), nimort::parse_u64_list(c.pads));
  }
}

TEST(PadTransformInit, ElementSizeAndEarlyReturns) {
  ClaimedProcessor claim(true);
  struct Case {
    const char* name;
    FakeTransformInfoView info;
    uint64_t bits;
  };
  // The cast chain has a 32-bit host tensor and a 16-bit NPU tensor, and the 16 wins. Without a
  // host tensor the NPU one gives the size, and with neither it is 8 bits.
  Case cases[] = {
      // A cast in the chain: the pad sees NPU elements, plans nothing and logs nothing.
      {"cast chain",
       port("cast+pad", fake_tensor(kFloat32, {1, 4, 4, 1}), fake_tensor(kBf16, {1, 4, 4, 2}), "pad", kW1), 16},
      {"npu only", port("pad", std::nullopt, fake_tensor(kFloat32, {1, 4, 4, 2}), "pad", kW1), 32},
      {"no tensor", port("pad", std::nullopt, std::nullopt, "pad", kW1), 8},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    PadTransform pad;
    LogCapture capture;
    ASSERT_TRUE(pad.init(&c.info));
    // Covers every captured level: no path is chosen in these cases, so there is no line to log.
    EXPECT_TRUE(capture.lines().empty()) << capture.dump();
    EXPECT_EQ(pad.element_bits(), c.bits);
    EXPECT_FALSE(pad.plan_built());
    EXPECT_EQ(pad.pads(), (List{0, 0, 0, 0, 0, 0, 0, 1}));
  }
  // "cast_pre" is not the part "cast": the host tensor decides.
  PadTransform pad;
  FakeTransformInfoView pre =
      port("cast_pre+pad", fake_tensor(kFloat32, {1, 4, 4, 1}), fake_tensor(kBf16, {1, 4, 4, 2}), "pad", kW1);
  ASSERT_TRUE(pad.init(&pre));
  EXPECT_EQ(pad.element_bits(), 32u);
  // The tag does not stop the planning either: one four-byte element is padded to 8 bytes.
  EXPECT_TRUE(pad.simd_enabled());

  // A cast-chain run: scalar, with the NPU element size.
  PadTransform chained;
  ASSERT_TRUE(chained.init(&cases[0].info));
  // The input already has the two-byte elements of the NPU side, so 32 bytes become 64.
  const Dense in = dense({1, 4, 4, 1}, 2);
  const std::vector<uint8_t> expected =
      nimort::testing::reference_pad(in.shape, {{0, 0}, {0, 0}, {0, 0}, {0, 1}}, 2, in.bytes.data());
  std::vector<uint8_t> out(expected.size(), 0xAB);
  Tensor input{const_cast<uint8_t*>(in.bytes.data()), in.shape, "bfloat16"};
  Tensor output{out.data(), {1, 4, 4, 2}, "bfloat16"};
  LogCapture capture;
  ASSERT_TRUE(chained.run(&input, &output));
  EXPECT_EQ(capture.at(spdlog::level::info), Lines{"PadTransform run: scalar_norm"});
  EXPECT_EQ(out, expected);
}

TEST(PadTransformInit, Failures) {
  PadTransform pad;
  EXPECT_NIMORT_ERROR(pad.init(nullptr), kFile, "Null transform info pointer");
  // Errors of the number parser come out of init unchanged; a bad pad list does not lead to a
  // scalar fallback.
  FakeTransformInfoView bad = pad_port(kUint8, {1, 2}, "1,x");
  nimort::testing::expect_throw_text<std::invalid_argument>([&] { pad.init(&bad); }, "invalid stoull argument");
  FakeTransformInfoView big = pad_port(kUint8, {1, 2}, "18446744073709551616");
  nimort::testing::expect_throw_text<std::out_of_range>([&] { pad.init(&big); }, "stoull argument out of range");
  // Elements without a size of their own cannot be padded by element counts.
  FakeTransformInfoView packed = pad_port(nimort::testing::kBlockPacked, {1, 8}, "0,8");
  nimort::testing::expect_throw_text<std::runtime_error>([&] { pad.init(&packed); }, "Unknown dtype: mxint8_ebs8");
  DePadTransform depad;
  EXPECT_NIMORT_ERROR(depad.init(nullptr), kFile, "Null transform info pointer");
  FakeTransformInfoView packed_npu = depad_port(nimort::testing::kBlockPacked, {1, 8}, "0,8");
  nimort::testing::expect_throw_text<std::runtime_error>([&] { depad.init(&packed_npu); },
                                                         "Unknown dtype: mxint8_ebs8");
}

// A later init never keeps a plan of an earlier one.
TEST(PadTransformInit, ReinitDropsTheEarlierPlan) {
  ClaimedProcessor claim(true);
  PadTransform pad;
  FakeTransformInfoView fast = pad_port(kUint8, {1, 8, 8, 3}, kW1);
  ASSERT_TRUE(pad.init(&fast));
  ASSERT_TRUE(pad.simd_enabled());
  // The cast chain plans nothing, so init has to drop the old plan by itself. The host shape is
  // the same as before: a plan left over would match it and write rows of 4 bytes where 5 are
  // expected.
  FakeTransformInfoView cast =
      port("cast+pad", fake_tensor(kUint8, {1, 8, 8, 3}), fake_tensor(kUint8, {1, 8, 8, 5}), "pad", "0,0,0,0,0,0,0,2");
  ASSERT_TRUE(pad.init(&cast));
  EXPECT_FALSE(pad.simd_enabled());
  EXPECT_FALSE(pad.plan_built());
  const Dense in = dense({1, 8, 8, 3}, 1);
  std::vector<uint8_t> out(8 * 8 * 5, 0xAB);
  Tensor input{const_cast<uint8_t*>(in.bytes.data()), in.shape, "uint8"};
  Tensor output{out.data(), {1, 8, 8, 5}, "uint8"};
  ASSERT_TRUE(pad.run(&input, &output));
  EXPECT_EQ(out, nimort::testing::reference_pad(in.shape, {{0, 0}, {0, 0}, {0, 0}, {0, 2}}, 1, in.bytes.data()));
}

// The plan's own run where the processor lacks the engine's vector members is its plain
// form; the intrinsic form runs in the random comparison where the processor has it.
TEST(PadTransformRun, FastPathAndShapeMismatch) {
  ClaimedProcessor claim(true);
  PadTransform pad;
  FakeTransformInfoView info = pad_port(kUint8, {1, 8, 8, 3}, kW1);
  ASSERT_TRUE(pad.init(&info));
  const PadPairs w1 = {{0, 0}, {0, 0}, {0, 0}, {0, 1}};
  struct Case {
    List shape;
    Lines info;
  };
  // The first shape runs twice, as the plan outlives a run. A different shape logs two lines, the
  // mismatch and then the copy chosen: scalar_norm while the first extent is 1, scalar_generic for
  // 2 samples.
  const Case cases[] = {
      {{1, 8, 8, 3}, {"PadTransform run: simd_fast arch=x64_avx512 mode=kGeneric"}},
      {{1, 8, 8, 3}, {"PadTransform run: simd_fast arch=x64_avx512 mode=kGeneric"}},
      {{1, 4, 8, 3}, {"PadTransform run: scalar_fallback (shape mismatch)", "PadTransform run: scalar_norm"}},
      {{2, 4, 8, 3}, {"PadTransform run: scalar_fallback (shape mismatch)", "PadTransform run: scalar_generic"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(nimort::testing::list_text(c.shape));
    const Dense in = dense(c.shape, 1);
    const std::vector<uint8_t> expected = nimort::testing::reference_pad(c.shape, w1, 1, in.bytes.data());
    GuardedBuffer out(expected.size());
    std::memset(out.data(), 0xAB, out.size());
    Tensor input{const_cast<uint8_t*>(in.bytes.data()), in.shape, "uint8"};
    Tensor output{out.data(), nimort::testing::reference_padded_shape(c.shape, w1), "uint8"};
    LogCapture capture;
    ASSERT_TRUE(pad.run(&input, &output));
    EXPECT_EQ(capture.at(spdlog::level::info), c.info);
    EXPECT_TRUE(nimort::testing::same_bytes(out.data(), expected.data(), expected.size()));
  }
}

TEST(PadTransformRun, ScalarPathsAndTheirCopyLines) {
  struct Case {
    const char* name;
    uint8_t type;
    List shape;
    std::string pads;
    PadPairs pairs;
    Lines lines;  // info and debug lines of a run, in order
  };
  // scalar_norm stands for a list with a trailing-only view, and the copy then works on the view:
  // the rank-2 case is copied as [1,1,3,4] and logs the rank-4 path nchw_hw. The W shorthand has
  // no view, so it runs as scalar_generic, yet the copy itself also ends in nchw_hw.
  const Case cases[] = {
      {"channels",
       kUint8,
       {1, 3, 224, 224},
       "0,0,0,5,0,0,0,0",
       {{0, 0}, {0, 5}, {0, 0}, {0, 0}},
       {"PadTransform run: scalar_norm", "pad scalar path: nchw_chw"}},
      {"W, rank 4",
       kBf16,
       {1, 2, 3, 4},
       kW1,
       {{0, 0}, {0, 0}, {0, 0}, {0, 1}},
       {"PadTransform run: scalar_norm", "pad scalar path: nchw_hw"}},
      {"rank 2 view",
       kUint8,
       {3, 4},
       "0,1,0,2",
       {{0, 1}, {0, 2}},
       {"PadTransform run: scalar_norm", "pad scalar path: nchw_hw"}},
      {"before-pads",
       kUint8,
       {2, 3},
       "1,0,0,2",
       {{1, 0}, {0, 2}},
       {"PadTransform run: scalar_generic", "pad scalar path: generic_outer_loop outer_rank=1"}},
      {"rank 1",
       kFloat32,
       {5},
       "2,1",
       {{2, 1}},
       {"PadTransform run: scalar_generic", "pad scalar path: generic_single_chunk"}},
      {"W shorthand",
       kUint8,
       {1, 2, 2, 3},
       "0,1",
       {{0, 0}, {0, 0}, {0, 0}, {0, 1}},
       {"PadTransform run: scalar_generic", "pad scalar path: nchw_hw"}},
      {"no pad list",
       kUint8,
       {2, 3, 4},
       "",
       {{0, 0}, {0, 0}, {0, 0}},
       {"PadTransform run: scalar_generic", "pad scalar path: generic_single_chunk"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Denying AVX-512 keeps every case on the copies, also the rank-4 W case, whose layout could
    // otherwise be planned.
    ClaimedProcessor claim(false);
    PadTransform pad;
    // The case without a pad list leaves the attribute out of the description altogether.
    FakeTransformInfoView info = c.pads.empty()
                                     ? port("pad", fake_tensor(c.type, nimort::testing::dims32(c.shape)), std::nullopt)
                                     : pad_port(c.type, nimort::testing::dims32(c.shape), c.pads);
    ASSERT_TRUE(pad.init(&info));
    // The element size is taken from the transform, so a wrong size from init would spoil the
    // comparison below.
    const uint64_t e = pad.element_bits() / 8;
    const Dense in = dense(c.shape, e);
    const List out_shape = nimort::testing::reference_padded_shape(c.shape, c.pairs);
    EXPECT_EQ(pad.output_desc({c.shape, in.dtype}).shape, out_shape);
    const std::vector<uint8_t> expected = nimort::testing::reference_pad(c.shape, c.pairs, e, in.bytes.data());
    GuardedBuffer out(expected.size());
    std::memset(out.data(), 0xAB, out.size());
    Tensor input{const_cast<uint8_t*>(in.bytes.data()), in.shape, in.dtype};
    Tensor output{out.data(), out_shape, in.dtype};
    LogCapture capture;
    ASSERT_TRUE(pad.run(&input, &output));
    Lines lines;
    // Both levels go into one list in logging order: the transform's line first, then the line of
    // the copy it calls.
    for (const auto& line : capture.lines()) lines.push_back(line.text);
    EXPECT_EQ(lines, c.lines);
    EXPECT_TRUE(nimort::testing::same_bytes(out.data(), expected.data(), expected.size()));
  }
}

TEST(PadTransformRun, Failures) {
  PadTransform pad;
  FakeTransformInfoView info = pad_port(kUint8, {1, 2}, "0,1");
  ASSERT_TRUE(pad.init(&info));
  uint8_t byte = 0;
  // One valid tensor is paired with one broken tensor at a time, so each error has a single cause.
  Tensor good{&byte, {1}, "uint8"};
  Tensor null_data{nullptr, {1}, "uint8"};
  EXPECT_NIMORT_ERROR(pad.run(nullptr, &good), kFile, "Null tensor pointer");
  EXPECT_NIMORT_ERROR(pad.run(&good, nullptr), kFile, "Null tensor pointer");
  EXPECT_NIMORT_ERROR(pad.run(&null_data, &good), kFile, "Input data pointer can't be NULL");
  EXPECT_NIMORT_ERROR(pad.run(&good, &null_data), kFile, "Output data pointer can't be NULL");
  Tensor scalar{&byte, {}, "uint8"};
  EXPECT_NIMORT_ERROR(pad.run(&scalar, &good), kFile, "Empty tensor rank is not supported");
}

// A rank-2 or rank-3 tensor with an eight-entry list that pads an axis it lacks.
TEST(PadTransformRun, EightEntryListThatDoesNotFit) {
  ClaimedProcessor claim(true);
  PadTransform pad;
  // The list pads N by 2, an axis a rank-3 tensor does not have. init only falls back; the error
  // comes from output_desc and run.
  FakeTransformInfoView info = pad_port(kUint8, {3, 5, 7}, "0,2,0,0,0,0,0,1");
  LogCapture capture;
  ASSERT_TRUE(pad.init(&info));
  EXPECT_EQ(capture.at(spdlog::level::info),
            Lines{"PadTransform init: scalar_fallback arch=x64_avx512 (not eligible)"});
  const std::string message = "Pad list of 8 entries does not fit a rank-3 tensor";
  EXPECT_NIMORT_ERROR(pad.output_desc({{3, 5, 7}, "uint8"}), kFile, message);
  std::vector<uint8_t> in(105, 1);
  // 4096 bytes are far more than these shapes need, so the failure is about the list and not about
  // the size.
  std::vector<uint8_t> out(4096, 0xAB);
  Tensor input{in.data(), {3, 5, 7}, "uint8"};
  Tensor output{out.data(), {4096}, "uint8"};
  EXPECT_NIMORT_ERROR(pad.run(&input, &output), kFile, message);
  EXPECT_EQ(out, std::vector<uint8_t>(4096, 0xAB));

  DePadTransform depad;
  // The depad side behaves alike with a C pad on a rank-2 tensor: init cannot resolve the layout
  // and falls back, and output_desc and run throw.
  FakeTransformInfoView npu = depad_port(kUint8, {5, 8}, "0,0,0,1,0,0,0,1");
  capture.clear();
  ASSERT_TRUE(depad.init(&npu));
  EXPECT_EQ(capture.at(spdlog::level::info), Lines{"DePadTransform init: scalar_fallback (layout resolve failed)"});
  const std::string rank2 = "Pad list of 8 entries does not fit a rank-2 tensor";
  EXPECT_NIMORT_ERROR(depad.output_desc({{5, 8}, "uint8"}), kFile, rank2);
  Tensor padded{in.data(), {5, 8}, "uint8"};
  Tensor dense_out{out.data(), {4, 7}, "uint8"};
  EXPECT_NIMORT_ERROR(depad.run(&padded, &dense_out), kFile, rank2);
  EXPECT_EQ(out, std::vector<uint8_t>(4096, 0xAB));
}

TEST(PadTransform, OutputDescription) {
  PadTransform pad;
  // Before init there are no pads, so the shape passes through unchanged.
  EXPECT_EQ(pad.output_desc({{1, 2, 3}, "float32"}).shape, (List{1, 2, 3}));  // no pads yet
  FakeTransformInfoView info = pad_port(kFloat32, {3, 5, 7}, "0,0,0,1,0,2,0,1");
  ASSERT_TRUE(pad.init(&info));
  const nimort::TensorDesc desc = pad.output_desc({{3, 5, 7}, "float32"});
  // Each axis takes its own pair: 3 + 1, 5 + 2 and 7 + 1.
  EXPECT_EQ(desc.shape, (List{4, 7, 8}));
  EXPECT_EQ(desc.dtype, "float32");
  // The shared prepare_output backs exactly that shape.
  std::vector<float> in(105, 1.0f);
  Tensor input{in.data(), {3, 5, 7}, "float32"};
  Tensor output;
  std::vector<uint8_t> storage;
  pad.prepare_output(input, output, storage);
  EXPECT_EQ(output.shape, (List{4, 7, 8}));
  // 4 * 7 * 8 = 224 elements of 4 bytes, 896 bytes.
  EXPECT_EQ(storage.size(), 4u * 7 * 8 * 4);
  ASSERT_TRUE(pad.run(&input, &output));
  EXPECT_EQ(reinterpret_cast<float*>(storage.data())[0], 1.0f);
  // Element 7 comes right behind the 7 data elements of the first row, so it is padding.
  EXPECT_EQ(reinterpret_cast<float*>(storage.data())[7], 0.0f);
}

// ---------------------------------------------------------------------------------------
// DePadTransform

TEST(DePadTransformInit, PathsAndTheirLines) {
  const std::string fast = "DePadTransform init: simd_fast arch=x64_avx512 mode=";
  const std::string ineligible = "DePadTransform init: scalar_fallback arch=x64_avx512 (layout ineligible)";
  struct Case {
    const char* name;
    uint8_t type;
    std::vector<uint32_t> npu;
    std::optional<std::string> pads;
    bool avx512;
    bool vl;
    Lines info;
    bool fast;
  };
  // Plans exist for rows copied one by one and for rows compacted per lane. The 12-byte rows fit 5
  // times into 64 bytes and there are 10 of them. Four rows of 8 bytes fill only a 32-byte lane,
  // so the same shape is planned with VL and dropped without a line otherwise. Pads that are zero
  // or missing are also silent, while an ineligible or unresolvable layout logs its reason.
  const Case cases[] = {
      {"rows one by one", kUint8, {1, 8, 8, 4}, kW1, true, false, {fast + "k4dInnerStride1 downconvert=0"}, true},
      {"12 to 10 bytes",
       kUint8,
       {1, 1, 10, 12},
       "0,0,0,0,0,0,0,2",
       true,
       false,
       {fast + "k4dMtoN downconvert=0"},
       true},
      {"8 to 6 bytes", kBf16, {1, 8, 8, 4}, kW1, true, false, {fast + "k4dMtoN downconvert=0"}, true},
      {"32-byte lanes", kBf16, {1, 8, 4, 4}, kW1, true, true, {fast + "k4dMtoN downconvert=0"}, true},
      {"no lane fits", kBf16, {1, 8, 4, 4}, kW1, true, false, {}, false},  // silent: not accepted
      {"dense", kUint8, {1, 2, 3, 4}, "0,0,0,0,0,0,0,0", true, false, {}, false},
      {"no attribute", kUint8, {1, 2, 3, 4}, std::nullopt, true, false, {}, false},
      {"pads beyond the extents",
       kUint8,
       {1, 2, 3, 4},
       "0,0,0,0,0,0,0,9",
       true,
       false,
       {"DePadTransform init: scalar_fallback (layout resolve failed)"},
       false},
      {"two samples", kUint8, {2, 8, 8, 4}, kW1, true, false, {ineligible}, false},
      {"no AVX-512", kUint8, {1, 8, 8, 4}, kW1, false, false, {ineligible}, false},
      {"beyond 32-bit strides",
       kUint8,
       {1, 65536, 65536, 4},
       kW1,
       true,
       false,
       {"DePadTransform init: scalar_fallback (kernel construction failed)"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClaimedProcessor claim(c.avx512, c.vl);
    DePadTransform depad;
    FakeTransformInfoView info = depad_port(c.type, c.npu, c.pads);
    LogCapture capture;
    ASSERT_TRUE(depad.init(&info));
    EXPECT_EQ(capture.at(spdlog::level::info), c.info) << capture.dump();
    EXPECT_EQ(depad.simd_enabled(), c.fast);
    EXPECT_EQ(depad.plan_built(), c.fast);
    // Unlike a pad, a depad keeps the padded shape with its plan, which is again the shape of its
    // input.
    EXPECT_EQ(depad.planned_shape(), c.fast ? List(c.npu.begin(), c.npu.end()) : List{});
  }
  // The layout of pads beyond the extents has no output either.
  DePadTransform depad;
  FakeTransformInfoView info = depad_port(kUint8, {1, 2, 3, 4}, "0,0,0,0,0,0,0,9");
  // init accepts pads of 9 on an extent of 4 and returns true; the error appears once an output
  // shape is asked for.
  ASSERT_TRUE(depad.init(&info));
  EXPECT_NIMORT_ERROR(depad.output_desc({{1, 2, 3, 4}, "uint8"}), kFile, "Depad exceeds current dimension at axis 3");
}

// The fast path runs only for the padded shape resolved at init.
TEST(DePadTransformRun, FastPathOnlyForThePlannedShape) {
  ClaimedProcessor claim(true);
  DePadTransform depad;
  FakeTransformInfoView info = depad_port(kUint8, {1, 8, 8, 4}, kW1);
  ASSERT_TRUE(depad.init(&info));
  ASSERT_TRUE(depad.simd_enabled());
  const PadPairs w1 = {{0, 0}, {0, 0}, {0, 0}, {0, 1}};
  struct Case {
    List dense;
    Lines info;
  };
  // The cases give dense shapes. The third is padded to [1,8,8,8], which differs from the planned
  // [1,8,8,4] in the row width alone; it still falls back, as the plan's strides are fixed.
  const Case cases[] = {
      {{1, 8, 8, 3}, {"DePadTransform run: simd_fast arch=x64_avx512 mode=k4dInnerStride1"}},
      {{1, 8, 4, 3}, {"DePadTransform run: scalar_fallback (shape mismatch)", "DePadTransform run: scalar_norm"}},
      {{1, 8, 8, 7}, {"DePadTransform run: scalar_fallback (shape mismatch)", "DePadTransform run: scalar_norm"}},
      {{2, 8, 8, 3}, {"DePadTransform run: scalar_fallback (shape mismatch)", "DePadTransform run: scalar_generic"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(nimort::testing::list_text(c.dense));
    const List padded_shape = nimort::testing::reference_padded_shape(c.dense, w1);
    // The padded source is patterned throughout, pad column included, so the depad has to skip
    // these bytes and cannot count on zeros there.
    const Dense src = dense(padded_shape, 1);
    GuardedBuffer in(src.bytes.size());
    std::memcpy(in.data(), src.bytes.data(), src.bytes.size());
    const std::vector<uint8_t> expected = nimort::testing::reference_depad(c.dense, w1, 1, src.bytes.data());
    GuardedBuffer out(expected.size());
    Tensor input{in.data(), padded_shape, "uint8"};
    Tensor output{out.data(), c.dense, "uint8"};
    LogCapture capture;
    ASSERT_TRUE(depad.run(&input, &output));
    EXPECT_EQ(capture.at(spdlog::level::info), c.info);
    EXPECT_TRUE(nimort::testing::same_bytes(out.data(), expected.data(), expected.size()));
  }
}

// Elements of two and four bytes: the rows of their bytes are compacted on the fast path,
// element by element as the reference places them.
TEST(DePadTransformRun, WideElementsCompactTheirRows) {
  const PadPairs w1 = {{0, 0}, {0, 0}, {0, 0}, {0, 1}};
  struct Case {
    uint8_t type;
    uint64_t e;
    List padded;
    bool vl;
    const char* mode;
  };
  // The dense row is 3 elements: 6 of 8 bytes for the two-byte type and 12 of 16 for the four-byte
  // one. Sixteen-byte rows fit 4 times into 64 bytes, and 8 rows are a multiple of that.
  const Case cases[] = {
      {kBf16, 2, {1, 8, 8, 4}, false, "k4dMtoN"},   // 6 of 8 bytes, 64-byte lanes
      {kBf16, 2, {1, 8, 4, 4}, true, "k4dMtoN"},    // 32-byte lanes
      {kFloat32, 4, {1, 8, 8, 4}, false, "k4dMtoN"},  // 12 of 16 bytes
      {kFloat32, 4, {1, 2, 3, 8, 4}, false, "k5dMtoN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(nimort::testing::list_text(c.padded) + " e " + std::to_string(c.e));
    ClaimedProcessor claim(true, c.vl);
    DePadTransform depad;
    // Five axes need a fifth pair and a ten-entry list; the pad stays on the last axis.
    const PadPairs pairs = c.padded.size() == 4 ? w1 : PadPairs{{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 1}};
    const std::string pads = c.padded.size() == 4 ? kW1 : "0,0,0,0,0,0,0,0,0,1";
    FakeTransformInfoView info = depad_port(c.type, nimort::testing::dims32(c.padded), pads);
    ASSERT_TRUE(depad.init(&info));
    ASSERT_TRUE(depad.simd_enabled());
    List dense_shape = c.padded;
    // Takes away the after-pad of 1, leaving 3 elements in each row.
    dense_shape.back() -= 1;
    const Dense src = dense(c.padded, c.e);
    GuardedBuffer in(src.bytes.size());
    std::memcpy(in.data(), src.bytes.data(), src.bytes.size());
    const std::vector<uint8_t> expected = nimort::testing::reference_depad(dense_shape, pairs, c.e, src.bytes.data());
    GuardedBuffer out(expected.size());
    Tensor input{in.data(), c.padded, src.dtype};
    Tensor output{out.data(), dense_shape, src.dtype};
    LogCapture capture;
    ASSERT_TRUE(depad.run(&input, &output));
    EXPECT_EQ(capture.at(spdlog::level::info),
              Lines{std::string("DePadTransform run: simd_fast arch=x64_avx512 mode=") + c.mode});
    EXPECT_TRUE(nimort::testing::same_bytes(out.data(), expected.data(), expected.size()));
  }
}

TEST(DePadTransformRun, WithoutPadsTheInputIsCopied) {
  struct Case {
    List shape;
    const char* path;
  };
  // Without pads both shapes run as scalar_generic; the rank-4 copy still logs nchw_hw, while the
  // rank-3 one is moved as a single chunk.
  const Case cases[] = {{{1, 2, 3, 4}, "depad scalar path: nchw_hw"},
                        {{2, 3, 4}, "depad scalar path: generic_single_chunk"}};
  for (const Case& c : cases) {
    DePadTransform depad;
    FakeTransformInfoView info = depad_port(kBf16, nimort::testing::dims32(c.shape), std::nullopt);
    LogCapture capture;
    ASSERT_TRUE(depad.init(&info));
    // Without pads there is nothing to plan, and init logs nothing at any level.
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_EQ(depad.output_desc({c.shape, "bfloat16"}).shape, c.shape);
    const Dense in = dense(c.shape, 2);
    std::vector<uint8_t> out(in.bytes.size(), 0xAB);
    Tensor input{const_cast<uint8_t*>(in.bytes.data()), c.shape, "bfloat16"};
    Tensor output{out.data(), c.shape, "bfloat16"};
    ASSERT_TRUE(depad.run(&input, &output));
    EXPECT_EQ(capture.at(spdlog::level::info), Lines{"DePadTransform run: scalar_generic"});
    EXPECT_EQ(capture.at(spdlog::level::debug), Lines{c.path});
    EXPECT_EQ(out, in.bytes);
  }
}

// Before writing, the input must hold what the chosen path reads and the output what it
// writes; nothing is written otherwise.
TEST(PadFamilyRun, UndersizedTensorsFailBeforeWriting) {
  struct Case {
    const char* name;
    bool avx512;
    FakeTransformInfoView info;
    List in_shape;
    const char* in_dtype;
    List out_shape;
    std::string message;
  };
  // Input cases other than the generic depad describe the tensor as uint8 while init saw wider
  // elements: 24 elements hold 24 bytes, but four-byte ones need 96. Output cases shrink the
  // shape: a W of 4 instead of 5 gives 24 of 30 bytes. In the generic depad both shapes are
  // [2,2,2,2]; the before-pad on N makes the padded form [3,2,2,2], 24 bytes against 16.
  const Case cases[] = {
      {"pad, scalar, input",
       false,
       pad_port(kFloat32, {1, 2, 3, 4}, kW1),
       {1, 2, 3, 4},
       "uint8",
       {1, 2, 3, 5},
       "PadTransform: input tensor holds 24 bytes, 96 needed"},
      {"pad, scalar, output",
       false,
       pad_port(kUint8, {1, 2, 3, 4}, kW1),
       {1, 2, 3, 4},
       "uint8",
       {1, 2, 3, 4},
       "PadTransform: output tensor holds 24 bytes, 30 needed"},
      {"pad, generic, output",
       false,
       pad_port(kUint8, {2, 3}, "1,0,0,2"),
       {2, 3},
       "uint8",
       {2, 5},
       "PadTransform: output tensor holds 10 bytes, 15 needed"},
      {"pad, fast, input",
       true,
       pad_port(kBf16, {1, 4, 4, 1}, kW1),
       {1, 4, 4, 1},
       "uint8",
       {1, 4, 4, 2},
       "PadTransform: input tensor holds 16 bytes, 32 needed"},
      {"pad, fast, output",
       true,
       pad_port(kBf16, {1, 4, 4, 1}, kW1),
       {1, 4, 4, 1},
       "bfloat16",
       {1, 4, 4, 1},
       "PadTransform: output tensor holds 32 bytes, 64 needed"},
      {"depad, norm, input",
       false,
       depad_port(kFloat32, {1, 2, 3, 5}, kW1),
       {1, 2, 3, 5},
       "uint8",
       {1, 2, 3, 4},
       "DePadTransform: input tensor holds 30 bytes, 120 needed"},
      {"depad, norm, output",
       false,
       depad_port(kUint8, {1, 2, 3, 5}, kW1),
       {1, 2, 3, 5},
       "uint8",
       {1, 2, 3, 3},
       "DePadTransform: output tensor holds 18 bytes, 24 needed"},
      // The generic path reads the padded form of the output shape: the input must hold it.
      {"depad, generic, input",
       false,
       depad_port(kUint8, {3, 2, 2, 2}, "1,0,0,0,0,0,0,0"),
       {2, 2, 2, 2},
       "uint8",
       {2, 2, 2, 2},
       "DePadTransform: input tensor holds 16 bytes, 24 needed"},
      {"depad, fast, input",
       true,
       depad_port(kBf16, {1, 8, 8, 4}, kW1),
       {1, 8, 8, 4},
       "uint8",
       {1, 8, 8, 3},
       "DePadTransform: input tensor holds 256 bytes, 512 needed"},
      {"depad, fast, output",
       true,
       depad_port(kBf16, {1, 8, 8, 4}, kW1),
       {1, 8, 8, 4},
       "bfloat16",
       {1, 8, 8, 2},
       "DePadTransform: output tensor holds 256 bytes, 384 needed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClaimedProcessor claim(c.avx512);
    PadTransform pad;
    DePadTransform depad;
    const bool is_pad = c.info.tag == "pad";
    // The tag has picked the transform; init and run below go through the shared interface.
    nimort::ITensorTransform& transform = is_pad ? static_cast<nimort::ITensorTransform&>(pad) : depad;
    ASSERT_TRUE(transform.init(&c.info));
    // A case with AVX-512 claimed must have its plan, or the error would come from the scalar path
    // instead of the one in its name.
    EXPECT_EQ(is_pad ? pad.simd_enabled() : depad.simd_enabled(), c.avx512);
    // Both buffers are larger than any size in the table, so only the described shapes and types
    // are too small, and a write would show up in the 0xAB bytes.
    std::vector<uint8_t> in(4096, 1);
    std::vector<uint8_t> out(4096, 0xAB);
    Tensor input{in.data(), c.in_shape, c.in_dtype};
    Tensor output{out.data(), c.out_shape, c.in_dtype};
    EXPECT_NIMORT_ERROR(transform.run(&input, &output), kFile, c.message);
    EXPECT_EQ(out, std::vector<uint8_t>(4096, 0xAB));
  }
}

TEST(DePadTransformRun, Failures) {
  DePadTransform depad;
  FakeTransformInfoView info = depad_port(kUint8, {1, 3}, "0,1");
  ASSERT_TRUE(depad.init(&info));
  uint8_t byte = 0;
  Tensor good{&byte, {1}, "uint8"};
  Tensor null_data{nullptr, {1}, "uint8"};
  EXPECT_NIMORT_ERROR(depad.run(nullptr, &good), kFile, "Null tensor pointer");
  EXPECT_NIMORT_ERROR(depad.run(&null_data, &good), kFile, "Input data pointer can't be NULL");
  EXPECT_NIMORT_ERROR(depad.run(&good, &null_data), kFile, "Output data pointer can't be NULL");
  // The input's pads exceed its extent on the scalar path.
  DePadTransform wide;
  // init sees an extent of 3, from which 2 can be taken. The run brings an extent of 1, and 1 - 2
  // fails although init succeeded.
  FakeTransformInfoView w2 = depad_port(kUint8, {1, 1, 1, 3}, "0,0,0,0,0,0,0,2");
  ASSERT_TRUE(wide.init(&w2));
  Tensor narrow{&byte, {1, 1, 1, 1}, "uint8"};
  EXPECT_NIMORT_ERROR(wide.run(&narrow, &good), kFile, "Depad exceeds current dimension at axis 3");
  // For a depad the rank check concerns the output here, since the generic path starts from the
  // output shape.
  Tensor scalar{&byte, {}, "uint8"};
  EXPECT_NIMORT_ERROR(depad.run(&good, &scalar), kFile, "Empty tensor rank is not supported");
}

// ---------------------------------------------------------------------------------------
// Registry

TEST(PadTransformRegistry, RowsOfThisFamily) {
  // std::type_info cannot be copied, so the rows hold references to it.
  const std::pair<const char*, const std::type_info&> rows[] = {
      {"pad", typeid(nimort::PadTransform)},
      {"depad", typeid(nimort::DePadTransform)},
      {"reshape", typeid(nimort::ReshapeTransform)},
      {"reshape+depad", typeid(nimort::ReshapeDepadTransform)},  // a tag of its own, not a composite
  };
  for (const auto& [tag, type] : rows) {
    // get_op returns a creator and not an object; each call makes an instance of its own, so a
    // plan built in one does not end up in another.
    const nimort::TransformCreator create = nimort::TransformOpsRegistry::instance().get_op(tag, nullptr);
    const auto first = create();
    const auto second = create();
    ASSERT_TRUE(first && second) << tag;
    EXPECT_NE(first.get(), second.get());
    // typeid on a reference to a polymorphic type yields the dynamic type, so the concrete class
    // is compared and not the interface.
    const auto& made = *first;
    EXPECT_EQ(typeid(made), type) << tag;
  }
  // One more part changes the outcome: reshape+depad+cast is not served by the type that serves
  // reshape+depad alone.
  const auto chain = nimort::TransformOpsRegistry::instance().get_op("reshape+depad+cast", nullptr)();
  ASSERT_TRUE(chain);
  const auto& made = *chain;
  EXPECT_NE(typeid(made), typeid(nimort::ReshapeDepadTransform));
}

}  // namespace
