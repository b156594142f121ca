// fastDepad and AlignUnalignDepadDynamic: the routine or kind chosen for a layout, the
// bytes of hand-computed cases on every path, and the refused lists.

#include <gtest/gtest.h>

#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>

#include "depad_test_support.hpp"
#include "graph-engine/kernel_runners/utils/AlignUnalignDepadDynamic.hpp"
#include "graph-engine/kernel_runners/utils/FastDepadKernels.hpp"

namespace {

using depad_test::Layout;
using depad_test::Path;
using GraphEngine::AlignUnalignDepadDynamic;
using GraphEngine::CpuFlags;
using GraphEngine::DepadIsa;
using GraphEngine::FastDepadRoutine;

// Checks two in-place depad entry points, first by the bytes they leave and then by the routine or
// kind they choose. The DepadCase tests fill a guarded buffer with a known pattern, compact it
// under each Path and compare the front of the buffer with offsets worked out by hand. The plain
// tests pass a DepadIsa built by the small helpers here, so a choice can be checked for flags the
// processor may lack. The rest covers lists that must be refused, empty tensors that must leave
// the buffer alone, and the process-wide flags read when no DepadIsa is given.
DepadIsa no_flags() { return DepadIsa{CpuFlags{}, false}; }
// The true selects the plain-array form of the AVX-512 kernels, as in array_isa, so claiming flags
// the processor lacks executes none of their instructions. AVX2 has no such form: the tests
// expecting AVX2 code also ask cpu_flags().
DepadIsa claimed(CpuFlags flags) { return DepadIsa{flags, true}; }
DepadIsa avx2_only() {
  CpuFlags f;
  f.avx = f.avx2 = true;
  return DepadIsa{f, true};
}
// Enough for the down-conversions but without VBMI and VBMI2, so no byte-permute plan can be
// chosen and a down-conversion that does not fit shows up as a scalar kind.
CpuFlags bw_and_f() {
  CpuFlags f;
  f.avx512f = f.avx512bw = true;
  return f;
}

// A buffer of the layout's strided size whose byte i holds i mod 256, compacted on a
// path; the dense prefix is compared with bytes computed by hand from the offsets.
class DepadCase : public ::testing::TestWithParam<Path> {
 protected:
  void SetUp() override {
    // Only the two machine-code vector paths can be missing. The scalar path and both array paths
    // get an empty string, so they run on every processor.
    const std::string missing = depad_test::missing_for(GetParam());
    if (!missing.empty()) GTEST_SKIP() << "skipped: " << depad_test::path_name(GetParam()) << " path: " << missing;
  }

  // The prefix is the number of dense bytes wanted back, not the buffer size: a [1, 2, 8, 1]
  // layout passes 16 although its buffer holds 64.
  std::vector<std::uint8_t> run_fast(const Layout& layout, size_t prefix) {
    return run(layout, prefix, [&](std::uint8_t* data, const DepadIsa& isa) {
      GraphEngine::fastDepad(layout.shapes, layout.strides, data, isa);
    });
  }
  std::vector<std::uint8_t> run_dynamic(const Layout& layout, size_t prefix) {
    return run(layout, prefix, [&](std::uint8_t* data, const DepadIsa& isa) {
      AlignUnalignDepadDynamic(layout.shapes, layout.strides, isa).run(data);
    });
  }

  // Must be called while the cap set in run is in force, because a machine-code path takes
  // whatever the process reports at that moment. Array paths build their flags from the parameter
  // and ignore the process.
  DepadIsa isa() const {
    return depad_test::is_array_path(GetParam()) ? depad_test::array_isa(GetParam()) : GraphEngine::process_depad_isa();
  }

 private:
  // Fills, compacts and copies out. The callback gets the raw data and the DepadIsa, so both entry
  // points share the same start bytes and the same cap.
  template <typename Fn>
  std::vector<std::uint8_t> run(const Layout& layout, size_t prefix, Fn&& fn) {
    // Optional because array paths set no cap. When one is set it lives until the return, so it
    // covers both the isa() call and the kernel run below.
    std::optional<platform::os::ScopedCpuCap> scope;
    if (!depad_test::is_array_path(GetParam())) scope.emplace(depad_test::cap_of(GetParam()));
    // Exactly the strided size between inaccessible pages, so a vector load or store running past
    // the image faults instead of going unnoticed.
    depad_test::GuardedBuffer buffer(layout.strided_size());
    for (size_t i = 0; i < buffer.size(); ++i) buffer.data()[i] = static_cast<std::uint8_t>(i);
    fn(buffer.data(), isa());
    // The copy is clamped to the buffer, so too large a prefix gives a shorter vector and a failed
    // comparison, not a read into the guard page.
    return std::vector<std::uint8_t>(buffer.data(), buffer.data() + std::min(prefix, buffer.size()));
  }
};

// The bytes at the given offsets (mod 256, as the buffer holds them).
template <typename Offset>
std::vector<std::uint8_t> bytes_at(size_t count, Offset&& offset) {
  std::vector<std::uint8_t> out;
  // The cast wraps in the same way as the fill in run: offset 300 becomes 44 on both sides, so
  // layouts larger than 256 bytes can still be compared.
  for (size_t k = 0; k < count; ++k) out.push_back(static_cast<std::uint8_t>(offset(k)));
  return out;
}

TEST_P(DepadCase, OneFromFourKeepsByteZeroOfEachPixel) {
  const Layout layout{{1, 2, 8, 1}, {64, 32, 4, 1}};
  // Eight 4-byte pixels are one 32-byte row. For k = 9 the row is 1 and the pixel is 1, so the
  // byte comes from 32 + 4 = 36.
  EXPECT_EQ(run_fast(layout, 16), bytes_at(16, [](size_t k) { return (k / 8) * 32 + (k % 8) * 4; }));
}

TEST_P(DepadCase, TwelvePixelRowsGoByteByByte) {
  // Twelve pixels are not a multiple of the eight that one 32-byte load holds, so fastDepad falls
  // back to single bytes even where vectors are available. Each row uses 48 of its 64 bytes, and k
  // = 13 reads 64 + 4 = 68.
  const Layout layout{{1, 2, 12, 1}, {128, 64, 4, 1}};
  EXPECT_EQ(run_fast(layout, 24), bytes_at(24, [](size_t k) { return (k / 12) * 64 + (k % 12) * 4; }));
}

TEST_P(DepadCase, DenseLayoutsStayUnchanged) {
  // The rows hold 3 x 8 = 24 dense bytes and the batch stride is 30. With one batch that stride
  // moves no element, so the layout still counts as dense, and comparing all 30 bytes also shows
  // that the 6 trailing ones are untouched.
  const Layout layout{{1, 3, 4, 2}, {30, 8, 2, 1}};
  const std::vector<std::uint8_t> all = bytes_at(30, [](size_t k) { return k; });
  EXPECT_EQ(run_fast(layout, 30), all);
  EXPECT_EQ(run_dynamic(layout, 30), all);
}

TEST_P(DepadCase, BatchTwoIsGatheredByteByByte) {
  const Layout layout{{2, 2, 2, 3}, {32, 16, 4, 1}};
  // One term per dimension, outermost first. For k = 23 it gives 32 + 16 + 4 + 2 = 54, the last
  // data byte of the second batch.
  const auto expected = bytes_at(24, [](size_t k) { return (k / 12) * 32 + (k / 6 % 2) * 16 + (k / 3 % 2) * 4 + k % 3; });
  EXPECT_EQ(run_fast(layout, 24), expected);
}

TEST_P(DepadCase, FiveDimensionsWithPaddedRowsMoveInnermostRuns) {
  // W = 4 pixels of 2 bytes, rows of 12 bytes (4 extra), planes of 40 (4 extra).
  const Layout layout{{1, 2, 3, 4, 2}, {80, 40, 12, 2, 1}};
  // Pixels are packed within a row, so each row is one run of 8 bytes. k = 9 is the second byte of
  // row 1 and comes from 12 + 1 = 13; k = 24 opens plane 1 at 40.
  const auto expected =
      bytes_at(48, [](size_t k) { return (k / 24) * 40 + (k / 8 % 3) * 12 + (k / 2 % 4) * 2 + k % 2; });
  EXPECT_EQ(run_fast(layout, 48), expected);
  EXPECT_EQ(run_dynamic(layout, 48), expected);
}

TEST_P(DepadCase, TenFromTwelveRowsWhoseSourceLeadsLittle) {
  // Source rows start 24 bytes apart and dense rows 20 apart, so row h is only 4h bytes ahead of
  // its destination. A 32-byte store in an early row would overwrite source bytes not yet read,
  // which the expected bytes would reveal.
  const Layout layout{{1, 10, 2, 10}, {240, 24, 12, 1}};
  const auto expected = bytes_at(200, [](size_t k) { return (k / 20) * 24 + (k / 10 % 2) * 12 + k % 10; });
  EXPECT_EQ(run_fast(layout, 200), expected);
  EXPECT_EQ(run_dynamic(layout, 200), expected);
}

TEST_P(DepadCase, TwoToOneKeepsTheLowByte) {
  const Layout layout{{1, 2, 64, 1}, {256, 128, 2, 1}};
  EXPECT_EQ(run_dynamic(layout, 128), bytes_at(128, [](size_t k) { return (k / 64) * 128 + (k % 64) * 2; }));
  // Forty pixels are not a whole number of 32-pixel steps, so this layout leaves the
  // down-conversion kind and must give the same result from another kernel. k = 41 reads 128 + 2 =
  // 130.
  const Layout forty{{1, 2, 40, 1}, {256, 128, 2, 1}};
  EXPECT_EQ(run_dynamic(forty, 80), bytes_at(80, [](size_t k) { return (k / 40) * 128 + (k % 40) * 2; }));
}

TEST_P(DepadCase, DownConversionsKeepTheLowHalf) {
  // Sixteen 4-byte pixels fill a 64-byte row exactly, and the batch stride leaves 32 spare bytes
  // at the end. k = 35 is row 1, pixel 1, byte 1, so it reads 64 + 4 + 1 = 69.
  const Layout four_to_two{{1, 2, 16, 2}, {160, 64, 4, 1}};
  EXPECT_EQ(run_dynamic(four_to_two, 64),
            bytes_at(64, [](size_t k) { return (k / 32) * 64 + (k / 2 % 16) * 4 + k % 2; }));
  // Three rows, so the gap between source and destination grows from 32 bytes at row 1 to 64 at
  // row 2. k = 37 reads 64 + 8 + 1 = 73.
  const Layout eight_to_four{{1, 3, 8, 4}, {200, 64, 8, 1}};
  EXPECT_EQ(run_dynamic(eight_to_four, 96),
            bytes_at(96, [](size_t k) { return (k / 32) * 64 + (k / 4 % 8) * 8 + k % 4; }));
}

TEST_P(DepadCase, BatchTwoGoesThroughTheGenericKind) {
  const Layout layout{{2, 4, 4, 3}, {64, 16, 4, 1}};
  const auto expected = bytes_at(96, [](size_t k) { return (k / 48) * 64 + (k / 12 % 4) * 16 + (k / 3 % 4) * 4 + k % 3; });
  EXPECT_EQ(run_dynamic(layout, 96), expected);
}

TEST_P(DepadCase, OverlappingRowsMoveOnlyTheirDataBytes) {
  // Rows 2 bytes apart inside planes 5 apart, pixels of 2 data bytes in 4: the second
  // plane's first row moves back by one byte, and a word wider than its data would write
  // over the first byte of the next row before that row is read.
  const Layout layout{{1, 2, 2, 1, 2}, {10, 5, 2, 4, 1}};
  // The rows start at 0, 2, 5 and 7, two bytes each, so source byte 4 is skipped. The pixel stride
  // of 4 exceeds the row stride of 2 but is never applied, because each row has one pixel.
  const std::vector<std::uint8_t> expected{0, 1, 2, 3, 5, 6, 7, 8};
  EXPECT_EQ(run_fast(layout, 8), expected);
  EXPECT_EQ(run_dynamic(layout, 8), expected);
}

TEST_P(DepadCase, PlansOfEachPairGiveTheDenseBytes) {
  // Every pair of the fixed-kernel table, W = 80 (a multiple of every block's pixels), two
  // rows of 8 extra bytes.
  for (const auto& [p, d] : std::vector<std::pair<int, int>>{
           {4, 1}, {8, 1}, {16, 1}, {4, 3}, {8, 3}, {8, 6}, {12, 10}, {16, 10}, {16, 3}}) {
    SCOPED_TRACE(std::to_string(p) + " -> " + std::to_string(d));
    // For 12 -> 10 a row is 968 bytes, and a 64-byte block takes 5 pixels, so 80 pixels make 16
    // whole blocks. The 8 extra bytes keep the rows from being contiguous.
    const int row = 80 * p + 8;
    const Layout layout{{1, 2, 80, d}, {2 * row, row, p, 1}};
    const size_t dense = 160u * d;
    // p and d are structured bindings, which C++17 lambdas cannot capture directly, so the
    // init-captures copy them into ordinary variables.
    const auto expected =
        bytes_at(dense, [&, p = p, d = d](size_t k) { return (k / (80 * d)) * row + (k / d % 80) * p + k % d; });
    EXPECT_EQ(run_dynamic(layout, dense), expected);
  }
}

// Pixel and row strides those of the dense tensor, data bytes spaced (innermost byte
// stride not 1): not dense, so compacted.
TEST_P(DepadCase, DenseLookingOuterStridesWithSpacedBytesAreCompacted) {
  // In the first layout the pixel stride 2 equals the data size and the row stride 6 equals 3 x 2,
  // just as in a dense tensor, yet the first pixel's bytes lie at 0 and 3. A density check that
  // skipped the innermost stride would leave the buffer unchanged.
  const Layout layouts[] = {
      {{1, 2, 3, 2}, {16, 6, 2, 3}},  // bytes 3 apart
      {{1, 3, 2, 4}, {40, 8, 4, 2}},  // bytes 2 apart
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.text());
    // The bytes run_fast starts from: byte i holds i mod 256.
    std::vector<std::uint8_t> original(layout.strided_size());
    for (size_t i = 0; i < original.size(); ++i) original[i] = static_cast<std::uint8_t>(i);
    // The reference reads a separate copy that is never compacted, so its result does not depend
    // on the order of in-place moves.
    const std::vector<std::uint8_t> expected = depad_test::reference_depad(layout, original.data());
    EXPECT_EQ(run_fast(layout, expected.size()), expected);
  }
}

// The path names become part of the test names, which googletest limits to letters, digits and
// underscores, so a new Path needs a name of that form in path_name.
INSTANTIATE_TEST_SUITE_P(Paths, DepadCase,
                         ::testing::Values(Path::kScalar, Path::kAvx2, Path::kAvx512, Path::kArrays, Path::kArraysVl),
                         [](const ::testing::TestParamInfo<Path>& info) { return depad_test::path_name(info.param); });

// ---- fastDepad: routine choice and refused lists

TEST(FastDepadRoutine, VectorKernelsNeedEveryFlagTheyUse) {
  const std::vector<std::int32_t> shapes{1, 2, 8, 1};
  const std::vector<std::int32_t> strides{64, 32, 4, 1};
  EXPECT_EQ(GraphEngine::fast_depad_routine(shapes, strides, claimed(depad_test::all_flags())),
            FastDepadRoutine::kVector1from4);
  // The flags the masked byte permutes use, one at a time gone: AVX2 code instead when the
  // processor has it, else single bytes.
  const bool avx2 = GraphEngine::cpu_flags().avx2;
  for (bool CpuFlags::*flag : {&CpuFlags::avx2, &CpuFlags::avx512f, &CpuFlags::avx512bw, &CpuFlags::avx512vl,
                               &CpuFlags::avx512vbmi, &CpuFlags::avx512vbmi2}) {
    CpuFlags f = depad_test::all_flags();
    f.*flag = false;
    // Clearing avx2 itself rules out both vector forms, although every AVX-512 flag is still
    // claimed, so the expected routine is then single bytes.
    const bool avx2_left = avx2 && flag != &CpuFlags::avx2;
    EXPECT_EQ(GraphEngine::fast_depad_routine(shapes, strides, claimed(f)),
              avx2_left ? FastDepadRoutine::kVector1from4 : FastDepadRoutine::kSingleBytes);
  }
  EXPECT_EQ(GraphEngine::fast_depad_routine(shapes, strides, no_flags()), FastDepadRoutine::kSingleBytes);
}

// The plain-array forms run no vector instruction: with every flag claimed they are
// chosen and give the dense bytes under each cap, whatever the processor has.
TEST(FastDepadRoutine, PlainArrayKernelsNeedNoProcessorFlag) {
  const Layout layout{{1, 2, 8, 1}, {64, 32, 4, 1}};
  for (const platform::os::CpuCap cap : platform::os::available_cpu_caps()) {
    SCOPED_TRACE(platform::os::cpu_cap_name(cap));
    // Lasts for one pass of the loop, so each cap is lifted before the next one is set.
    platform::os::ScopedCpuCap scope(cap);
    EXPECT_EQ(GraphEngine::fast_depad_routine(layout.shapes, layout.strides, claimed(depad_test::all_flags())),
              FastDepadRoutine::kVector1from4);
    depad_test::GuardedBuffer buffer(layout.strided_size());
    for (size_t i = 0; i < buffer.size(); ++i) buffer.data()[i] = static_cast<std::uint8_t>(i);
    GraphEngine::fastDepad(layout.shapes, layout.strides, buffer.data(), claimed(depad_test::all_flags()));
    const std::vector<std::uint8_t> got(buffer.data(), buffer.data() + 16);
    EXPECT_EQ(got, bytes_at(16, [](size_t k) { return (k / 8) * 32 + (k % 8) * 4; }));
  }
}

TEST(FastDepadRoutine, TableOfLayouts) {
  // One layout with the routine expected when all flags are claimed and when none are. Equal
  // values mark layouts whose shape or strides alone rule out vectors.
  struct Row {
    Layout layout;
    FastDepadRoutine with_flags;
    FastDepadRoutine without;
  };
  // The vector rows hold whole 32-byte loads: 4 pixels of 8 bytes, 2 of 16, or 2 of 12 with 8
  // bytes of the load unused. Without flags, one data byte per pixel means single bytes and more
  // means pixel moves. Batches above one and rank 2 go to the general gather.
  const std::vector<Row> rows = {
      {{{1, 2, 8, 1}, {64, 32, 4, 1}}, FastDepadRoutine::kVector1from4, FastDepadRoutine::kSingleBytes},
      {{{1, 2, 12, 1}, {128, 64, 4, 1}}, FastDepadRoutine::kSingleBytes, FastDepadRoutine::kSingleBytes},
      {{{1, 2, 4, 1}, {64, 32, 8, 1}}, FastDepadRoutine::kVector1from8, FastDepadRoutine::kSingleBytes},
      {{{1, 2, 6, 1}, {256, 96, 16, 1}}, FastDepadRoutine::kVector1from16, FastDepadRoutine::kSingleBytes},
      {{{1, 1, 16, 3}, {64, 64, 4, 1}}, FastDepadRoutine::kVector3from4, FastDepadRoutine::kPixelMoves},
      {{{1, 1, 4, 3}, {32, 32, 8, 1}}, FastDepadRoutine::kVector3from8, FastDepadRoutine::kPixelMoves},
      {{{1, 10, 2, 10}, {240, 24, 12, 1}}, FastDepadRoutine::kVector10from12, FastDepadRoutine::kPixelMoves},
      {{{1, 1, 2, 3}, {32, 32, 16, 1}}, FastDepadRoutine::kVector3from16, FastDepadRoutine::kPixelMoves},
      // Fewer pixels than one load holds, and a width that is no multiple.
      {{{1, 1, 4, 1}, {16, 16, 4, 1}}, FastDepadRoutine::kSingleBytes, FastDepadRoutine::kSingleBytes},
      {{{1, 1, 3, 10}, {36, 36, 12, 1}}, FastDepadRoutine::kPixelMoves, FastDepadRoutine::kPixelMoves},
      {{{1, 2, 4, 3}, {28, 14, 3, 1}}, FastDepadRoutine::kRowMoves, FastDepadRoutine::kRowMoves},
      {{{1, 2, 4, 3}, {64, 32, 8, 2}}, FastDepadRoutine::kGather4d, FastDepadRoutine::kGather4d},
      {{{1, 3, 4, 2}, {24, 8, 2, 1}}, FastDepadRoutine::kDense, FastDepadRoutine::kDense},
      {{{1, 2, 3, 4, 2}, {80, 40, 12, 2, 1}}, FastDepadRoutine::kInnerRuns, FastDepadRoutine::kInnerRuns},
      {{{1, 2, 3, 4, 2}, {48, 24, 8, 2, 1}}, FastDepadRoutine::kDense, FastDepadRoutine::kDense},
      {{{2, 2, 2, 3}, {32, 16, 4, 1}}, FastDepadRoutine::kGather, FastDepadRoutine::kGather},
      {{{4, 3}, {4, 1}}, FastDepadRoutine::kGather, FastDepadRoutine::kGather},
      // 5-D with spaced data bytes: runs would move the wrong bytes.
      {{{1, 2, 3, 4, 2}, {120, 60, 20, 4, 2}}, FastDepadRoutine::kGather, FastDepadRoutine::kGather},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.layout.text());
    EXPECT_EQ(GraphEngine::fast_depad_routine(row.layout.shapes, row.layout.strides, claimed(depad_test::all_flags())),
              row.with_flags);
    EXPECT_EQ(GraphEngine::fast_depad_routine(row.layout.shapes, row.layout.strides, no_flags()), row.without);
  }
}

// Only row 8 of [1, 10, 2, 10] / [240, 24, 12, 1] leads its destination by 32 bytes or
// more with its load inside the image: rows 0 to 7 lead by less, row 9's load ends at 248.
TEST(FastDepadRoutine, TenFromTwelveTakesVectorsOnlyWhereLoadsAndStoresStayInside) {
  GraphEngine::depad::RowSet rows;
  rows.outer[2] = 10;
  rows.stride[2] = 24;
  rows.width = 2;
  rows.pixel = 12;
  rows.data = 10;
  rows.image_end = 240;
  // Two pixels per 32-byte load: 24 source bytes and 20 data bytes per block, one block.
  GraphEngine::depad::BlockPlan plan;
  plan.width = 32;
  plan.step = 24;
  plan.out = 20;
  plan.blocks = 1;
  std::vector<int> vector_rows;
  // Row h is read at 24h and written at 20h. Row 8 loads 192 to 224 and stores 160 to 192, ending
  // just where its source begins. Row 7 would store 140 to 172 over its own source at 168.
  for (int h = 0; h < 10; ++h)
    if (GraphEngine::depad::row_fits_blocks(plan, rows, 24 * h, 20 * h)) vector_rows.push_back(h);
  EXPECT_EQ(vector_rows, std::vector<int>{8});
}

TEST(FastDepad, ListsOfDifferentLengthsAreRefused) {
  std::uint8_t buffer[64] = {};
  try {
    GraphEngine::fastDepad({1, 2, 8, 1}, {64, 32, 4, 1, 1}, buffer);
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    // The message is a fixed path, a line number and a fixed text. The number is checked only for
    // being digits, so edits that shift lines in the source do not break this test.
    const std::string text = e.what();
    const std::string prefix = "[graph-engine/src/graph-engine/kernel_runners/utils/FastDepad.cpp:";
    const std::string suffix = "] srcShapes and srcStrides must have same size!";
    EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
    // An ASSERT because the subtractions below are unsigned: on a shorter text they would wrap and
    // substr could throw instead of reporting a failure.
    ASSERT_GE(text.size(), prefix.size() + suffix.size());
    EXPECT_EQ(text.substr(text.size() - suffix.size()), suffix) << text;
    const std::string line = text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
    EXPECT_FALSE(line.empty());
    EXPECT_EQ(line.find_first_not_of("0123456789"), std::string::npos) << text;
  }
}

TEST(FastDepad, NegativeValuesAndHugeLayoutsAreRefusedBeforeAnyMove) {
  std::uint8_t buffer[64];
  std::iota(buffer, buffer + 64, 0);
  // A negative width, row stride, batch count and outer stride, the last at rank 2, then sizes
  // whose products overflow. Both entry points must refuse each of them.
  const std::vector<std::pair<std::vector<std::int32_t>, std::vector<std::int32_t>>> bad = {
      {{1, 2, -8, 1}, {64, 32, 4, 1}},
      {{1, 2, 8, 1}, {64, -32, 4, 1}},
      {{-1, 2, 2, 3}, {32, 16, 4, 1}},
      {{2, 2}, {-1, 1}},
      // Far beyond any buffer: offsets would leave 64 bits.
      {{1, 0x7fffffff, 0x7fffffff, 0x7fffffff, 4}, {0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff, 1}},
  };
  for (const auto& [shapes, strides] : bad) {
    EXPECT_THROW(GraphEngine::fastDepad(shapes, strides, buffer), std::invalid_argument);
    // The constructor itself must throw, so no object with bad lists ever reaches run.
    EXPECT_THROW(AlignUnalignDepadDynamic(shapes, strides), std::invalid_argument);
  }
  // Refusal has to come before the first write: a partly compacted buffer would differ from the
  // iota pattern.
  for (int i = 0; i < 64; ++i) ASSERT_EQ(buffer[i], i);
}

TEST(FastDepad, EmptyTensorsMoveNothing) {
  std::uint8_t buffer[32];
  std::iota(buffer, buffer + 32, 0);
  // The zero is placed in turn in the rows, the pixels, the batches and the data bytes of a 5-D
  // tensor, since each of these reaches the kernels through a different loop bound.
  for (const Layout& layout : {Layout{{1, 0, 8, 1}, {32, 32, 4, 1}}, Layout{{1, 2, 0, 3}, {32, 16, 4, 1}},
                               Layout{{0, 2, 2, 3}, {32, 16, 4, 1}}, Layout{{1, 2, 2, 2, 0}, {32, 16, 8, 4, 1}}}) {
    GraphEngine::fastDepad(layout.shapes, layout.strides, buffer, claimed(depad_test::all_flags()));
    AlignUnalignDepadDynamic(layout.shapes, layout.strides, claimed(depad_test::all_flags())).run(buffer);
  }
  for (int i = 0; i < 32; ++i) ASSERT_EQ(buffer[i], i);
}

// ---- AlignUnalignDepadDynamic: kinds and plans

TEST(AlignUnalignDepadDynamicKind, ListsOfDifferentLengthsAreRefused) {
  try {
    AlignUnalignDepadDynamic({1, 2, 8, 1}, {64, 32, 4, 1, 1});
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    // The whole text is compared, because unlike the fastDepad message this one carries no file or
    // line.
    EXPECT_STREQ(e.what(), "AlignUnalignDepadDynamic: srcShapes and srcStrides must have same size");
  }
}

TEST(AlignUnalignDepadDynamicKind, DownConversionNeedsBwWithFOrVlAndWholeSteps) {
  const std::vector<std::int32_t> strides{256, 128, 2, 1};
  const AlignUnalignDepadDynamic two_to_one({1, 2, 64, 1}, strides, claimed(bw_and_f()));
  EXPECT_EQ(two_to_one.kind(), AlignUnalignDepadDynamic::kDownconvert2to1);
  EXPECT_EQ(two_to_one.src_shapes(), (std::vector<std::int32_t>{1, 2, 64, 1}));
  EXPECT_EQ(two_to_one.src_strides(), strides);
  // BW with VL but without F still allows the down-conversion, whereas F without BW, tested next,
  // does not.
  CpuFlags bw_vl;
  bw_vl.avx512bw = bw_vl.avx512vl = true;
  EXPECT_EQ(AlignUnalignDepadDynamic({1, 2, 64, 1}, strides, claimed(bw_vl)).kind(),
            AlignUnalignDepadDynamic::kDownconvert2to1);
  CpuFlags f_only;
  f_only.avx512f = true;
  EXPECT_EQ(AlignUnalignDepadDynamic({1, 2, 64, 1}, strides, claimed(f_only)).kind(),
            AlignUnalignDepadDynamic::k4dNoInner);
  // W = 40 is no multiple of 32, and no plan fits (16 and 32 pixels per block).
  EXPECT_EQ(AlignUnalignDepadDynamic({1, 2, 40, 1}, strides, claimed(depad_test::all_flags())).kind(),
            AlignUnalignDepadDynamic::k4dNoInner);
  EXPECT_EQ(AlignUnalignDepadDynamic({1, 2, 16, 2}, {160, 64, 4, 1}, claimed(bw_and_f())).kind(),
            AlignUnalignDepadDynamic::kDownconvert4to2);
  EXPECT_EQ(AlignUnalignDepadDynamic({1, 2, 8, 4}, {160, 64, 8, 1}, claimed(bw_and_f())).kind(),
            AlignUnalignDepadDynamic::kDownconvert8to4);
  // Twelve 8-byte pixels are 96 bytes, not a whole number of 64-byte steps, and without VBMI no
  // permute plan can take over.
  EXPECT_EQ(AlignUnalignDepadDynamic({1, 2, 12, 4}, {256, 128, 8, 1}, claimed(bw_and_f())).kind(),
            AlignUnalignDepadDynamic::k4dInnerStride1);
}

TEST(AlignUnalignDepadDynamicKind, FixedKernelOfEachPair) {
  struct Pair {
    std::int32_t padded, data, fixed;
  };
  for (const Pair& pair : std::vector<Pair>{
           {4, 1, 1}, {8, 1, 2}, {16, 1, 3}, {4, 3, 4}, {8, 3, 5}, {8, 6, 6}, {12, 10, 7}, {16, 10, 8}, {16, 3, 9}}) {
    SCOPED_TRACE(std::to_string(pair.padded) + " -> " + std::to_string(pair.data));
    const std::int32_t row = 80 * pair.padded + 8;
    const AlignUnalignDepadDynamic depad({1, 2, 80, pair.data}, {2 * row, row, pair.padded, 1},
                                         claimed(depad_test::all_flags()));
    EXPECT_EQ(depad.kind(), AlignUnalignDepadDynamic::k4dMtoN);
    EXPECT_EQ(depad.fixed_kernel(), pair.fixed);
    EXPECT_EQ(depad.vector_width(), 64);
    EXPECT_EQ(depad.padded_size(), pair.padded);
    EXPECT_EQ(depad.data_size(), pair.data);
    // Integer division: 12-byte pixels give 5 per block and leave 4 bytes of the 64 unused.
    const std::int32_t k = 64 / pair.padded;
    EXPECT_EQ(depad.pixels_per_block(), k);
    EXPECT_EQ(depad.block_out_bytes(), k * pair.data);
    EXPECT_EQ(depad.blocks_per_row(), 80 / k);
    // One bit per output byte, lowest first. The largest block in the table writes 5 x 10 = 50
    // bytes, so the shift stays below 64 and is well defined.
    EXPECT_EQ(depad.store_mask(), (std::uint64_t{1} << (k * pair.data)) - 1);
    for (int i = 0; i < 64; ++i) {
      // Entry i names the source byte for output byte i. For 12 -> 10, i = 13 is byte 3 of pixel
      // 1, so 12 + 3 = 15; entries from 50 on hold 0xFF, and the store mask leaves those bytes
      // unwritten.
      const int expected = i < k * pair.data ? (i / pair.data) * pair.padded + i % pair.data : 0xFF;
      ASSERT_EQ(depad.block_index()[i], expected) << "entry " << i;
    }
    const AlignUnalignDepadDynamic five({1, 2, 3, 80, pair.data}, {6 * row, 3 * row, row, pair.padded, 1},
                                        claimed(depad_test::all_flags()));
    EXPECT_EQ(five.kind(), AlignUnalignDepadDynamic::k5dMtoN);
    EXPECT_EQ(five.fixed_kernel(), pair.fixed);
  }
}

TEST(AlignUnalignDepadDynamicKind, PlansOfThirtyTwoBytes) {
  // 24 pixels of 4 bytes: no multiple of 16, a multiple of 8.
  const AlignUnalignDepadDynamic narrow({1, 2, 24, 1}, {256, 128, 4, 1}, claimed(depad_test::all_flags()));
  EXPECT_EQ(narrow.kind(), AlignUnalignDepadDynamic::k4dMtoN);
  EXPECT_EQ(narrow.vector_width(), 32);
  EXPECT_EQ(narrow.fixed_kernel(), 1);
  EXPECT_EQ(narrow.pixels_per_block(), 8);
  EXPECT_EQ(narrow.block_out_bytes(), 8);
  EXPECT_EQ(narrow.blocks_per_row(), 3);
  EXPECT_EQ(narrow.store_mask(), 0xFFu);
  // Without AVX-512 F only the 32-byte plan is left.
  CpuFlags vl = depad_test::all_flags();
  // The 32 pixels of 8 bytes used next would fit 64-byte blocks as well, so a width of 32 can only
  // come from the missing F flag.
  vl.avx512f = false;
  const AlignUnalignDepadDynamic wide({1, 2, 32, 3}, {512, 256, 8, 1}, claimed(vl));
  EXPECT_EQ(wide.kind(), AlignUnalignDepadDynamic::k4dMtoN);
  EXPECT_EQ(wide.vector_width(), 32);
  // VBMI (the byte permute) is needed besides F or VL, BW and VBMI2.
  CpuFlags no_vbmi = depad_test::all_flags();
  no_vbmi.avx512vbmi = false;
  EXPECT_EQ(AlignUnalignDepadDynamic({1, 2, 32, 3}, {512, 256, 8, 1}, claimed(no_vbmi)).kind(),
            AlignUnalignDepadDynamic::k4dInnerStride1);
  CpuFlags no_vbmi2 = depad_test::all_flags();
  no_vbmi2.avx512vbmi2 = false;
  EXPECT_EQ(AlignUnalignDepadDynamic({1, 2, 32, 3}, {512, 256, 8, 1}, claimed(no_vbmi2)).kind(),
            AlignUnalignDepadDynamic::k4dInnerStride1);
  // Pixels wider than the block, and data as wide as the pixel (row moves).
  EXPECT_EQ(AlignUnalignDepadDynamic({1, 2, 4, 3}, {1024, 512, 100, 1}, claimed(depad_test::all_flags())).kind(),
            AlignUnalignDepadDynamic::k4dInnerStride1);
  EXPECT_EQ(AlignUnalignDepadDynamic({1, 2, 4, 3}, {64, 32, 3, 1}, claimed(depad_test::all_flags())).kind(),
            AlignUnalignDepadDynamic::k4dInnerStride2);
}

TEST(AlignUnalignDepadDynamicKind, ScalarKindsWithoutFlags) {
  struct Row {
    Layout layout;
    AlignUnalignDepadDynamic::Kind kind;
  };
  const std::vector<Row> rows = {
      {{{1, 3, 4, 2}, {24, 8, 2, 1}}, AlignUnalignDepadDynamic::kNoOp},
      {{{1, 2, 3, 4, 2}, {48, 24, 8, 2, 1}}, AlignUnalignDepadDynamic::kNoOp},
      {{{1, 2, 4, 3}, {64, 16, 3, 1}}, AlignUnalignDepadDynamic::k4dInnerStride2},
      {{{1, 2, 4, 3}, {64, 32, 4, 1}}, AlignUnalignDepadDynamic::k4dInnerStride1},
      {{{1, 2, 64, 1}, {256, 128, 2, 1}}, AlignUnalignDepadDynamic::k4dNoInner},
      {{{1, 2, 4, 3}, {64, 32, 8, 2}}, AlignUnalignDepadDynamic::k4dGeneric},
      {{{1, 2, 3, 4, 2}, {80, 40, 12, 2, 1}}, AlignUnalignDepadDynamic::k5dGeneric},
      {{{1, 2, 3, 4, 2}, {120, 60, 20, 4, 2}}, AlignUnalignDepadDynamic::kGeneric},
      {{{2, 4, 4, 3}, {64, 16, 4, 1}}, AlignUnalignDepadDynamic::kGeneric},
      {{{4, 3}, {4, 1}}, AlignUnalignDepadDynamic::kGeneric},
      {{{1, 1, 2, 2, 2, 2}, {64, 64, 32, 16, 4, 1}}, AlignUnalignDepadDynamic::kGeneric},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.layout.text());
    const AlignUnalignDepadDynamic depad(row.layout.shapes, row.layout.strides, no_flags());
    EXPECT_EQ(depad.kind(), row.kind);
    // Zero stands for no plan in both fields, so a caller can tell a scalar kind from a planned
    // one without looking at the kind.
    EXPECT_EQ(depad.fixed_kernel(), 0);
    EXPECT_EQ(depad.vector_width(), 0);
    EXPECT_FALSE(depad.uses_avx2_blocks());
  }
  // Spaced data bytes keep the scalar kinds even with every flag.
  EXPECT_EQ(AlignUnalignDepadDynamic({1, 2, 8, 2}, {128, 64, 8, 2}, claimed(depad_test::all_flags())).kind(),
            AlignUnalignDepadDynamic::k4dGeneric);
}

TEST(AlignUnalignDepadDynamicKind, AvxTwoBlocksForScalarKindsWhereThePlanFits) {
  if (!GraphEngine::cpu_flags().avx2) GTEST_SKIP() << "skipped: the processor reports no AVX2";
  // Eight 4-byte pixels fill one 32-byte block. The kind stays the scalar one, and
  // uses_avx2_blocks() alone shows that AVX2 does the work.
  const AlignUnalignDepadDynamic four({1, 2, 8, 1}, {64, 32, 4, 1}, avx2_only());
  EXPECT_EQ(four.kind(), AlignUnalignDepadDynamic::k4dNoInner);
  EXPECT_TRUE(four.uses_avx2_blocks());
  // The plan fields stay those of no plan.
  EXPECT_EQ(four.vector_width(), 0);
  EXPECT_EQ(four.block_out_bytes(), 0);
  // 12-byte pixels do not tile 32 bytes: pixel by pixel.
  const AlignUnalignDepadDynamic twelve({1, 2, 8, 10}, {256, 128, 12, 1}, avx2_only());
  EXPECT_EQ(twelve.kind(), AlignUnalignDepadDynamic::k4dInnerStride1);
  EXPECT_FALSE(twelve.uses_avx2_blocks());
  const AlignUnalignDepadDynamic five({1, 2, 2, 4, 3}, {256, 128, 64, 8, 1}, avx2_only());
  EXPECT_EQ(five.kind(), AlignUnalignDepadDynamic::k5dGeneric);
  EXPECT_TRUE(five.uses_avx2_blocks());
}

TEST(AlignUnalignDepadDynamicKind, KindsFollowTheProcessFlagsAtConstruction) {
  {
    // Claimed registers choose the kind; nothing runs under them.
    platform::os::CpuidRegs regs;
    // Leaf 7 carries the AVX2 and AVX-512 bits, so the claimed maximum leaf has to reach it for
    // them to count.
    regs.max_leaf = 7;
    regs.leaf1_ecx = platform::os::cpuid_bits::kAvx | platform::os::cpuid_bits::kOsxsave;
    regs.leaf7_ebx = platform::os::cpuid_bits::kAvx2 | platform::os::cpuid_bits::kAvx512f |
                     platform::os::cpuid_bits::kAvx512bw | platform::os::cpuid_bits::kAvx512vl;
    regs.leaf7_ecx = platform::os::cpuid_bits::kAvx512vbmi | platform::os::cpuid_bits::kAvx512vbmi2;
    // CPUID bits alone are not enough for AVX-512: XCR0 has to show that the operating system
    // saves the wider registers, and OSXSAVE that XCR0 can be read.
    regs.xcr0 = platform::os::cpuid_bits::kXcr0Avx512;
    // The inner braces end this override before the cap below is set, so the second half starts
    // from the real processor again.
    platform::os::ScopedCpuidOverride claim(regs);
    EXPECT_EQ(AlignUnalignDepadDynamic({1, 2, 64, 1}, {256, 128, 2, 1}).kind(),
              AlignUnalignDepadDynamic::kDownconvert2to1);
    EXPECT_EQ(AlignUnalignDepadDynamic({1, 2, 32, 3}, {512, 256, 8, 1}).kind(), AlignUnalignDepadDynamic::k4dMtoN);
    EXPECT_EQ(GraphEngine::fast_depad_routine({1, 2, 8, 1}, {64, 32, 4, 1}, GraphEngine::process_depad_isa()),
              FastDepadRoutine::kVector1from4);
  }
  // With every flag capped off, the layouts that chose vector code above fall back to scalar ones,
  // which shows that the flags are read at each construction and not kept from an earlier one.
  platform::os::ScopedCpuCap none(platform::os::CpuCap::none);
  const AlignUnalignDepadDynamic depad({1, 2, 64, 1}, {256, 128, 2, 1});
  EXPECT_EQ(depad.kind(), AlignUnalignDepadDynamic::k4dNoInner);
  EXPECT_FALSE(depad.uses_avx2_blocks());
  EXPECT_EQ(GraphEngine::fast_depad_routine({1, 2, 8, 1}, {64, 32, 4, 1}, GraphEngine::process_depad_isa()),
            FastDepadRoutine::kSingleBytes);
}

}  // namespace
