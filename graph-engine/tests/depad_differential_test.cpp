// fastDepad and AlignUnalignDepadDynamic against a naive reference, over many random
// strided layouts, on every path the processor can take. Each source buffer is exactly
// the strided size and ends at a guard page.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <random>
#include <set>

#include "depad_test_support.hpp"
#include "graph-engine/kernel_runners/utils/AlignUnalignDepadDynamic.hpp"

namespace {

using depad_test::Layout;
using depad_test::Path;
using GraphEngine::AlignUnalignDepadDynamic;
using GraphEngine::FastDepadRoutine;

std::uint32_t test_seed() {
  if (const char* text = std::getenv("BRELAN_DEPAD_SEED")) return static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10));
  return 29052024u;
}

// Builds strides from the inside out: byte stride, pixel, row (+ extra row bytes), plane
// (+ extra plane bytes), image (+ extra bytes, or tight: one past its last data byte).
class LayoutMaker {
 public:
  explicit LayoutMaker(std::uint32_t seed) : rng_(seed) {}

  int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool chance(int percent) { return uniform(1, 100) <= percent; }

  // shapes: row dimensions (batch first), then W and d.
  Layout make(std::vector<std::int32_t> outer, std::int32_t w, std::int32_t p, std::int32_t d,
              std::int32_t byte_stride = 1) {
    Layout layout;
    layout.shapes = outer;
    layout.shapes.push_back(w);
    layout.shapes.push_back(d);
    const size_t rank = layout.shapes.size();
    layout.strides.assign(rank, 0);
    layout.strides[rank - 1] = byte_stride;
    layout.strides[rank - 2] = p;
    std::int64_t below = std::int64_t{w} * p;  // bytes of a row's pixels
    for (size_t k = rank - 2; k-- > 1;) {
      const std::int32_t extra = chance(50) ? 0 : uniform(1, 40);
      layout.strides[k] = static_cast<std::int32_t>(below + extra);
      below = std::int64_t{layout.strides[k]} * layout.shapes[k];
    }
    layout.strides[0] = static_cast<std::int32_t>(below + (chance(50) ? 0 : uniform(1, 70)));
    if (chance(25)) {
      // Tight image: it ends with the last data byte, without the last pixel's padding.
      std::int64_t last = 0;
      bool empty = false;
      for (size_t k = 1; k < rank; ++k) {
        if (layout.shapes[k] == 0) empty = true;
        last += std::int64_t{std::max(layout.shapes[k] - 1, 0)} * layout.strides[k];
      }
      if (!empty) layout.strides[0] = static_cast<std::int32_t>(last + 1);
    }
    return layout;
  }

  std::vector<std::int32_t> outer(int rank, int batch) {
    std::vector<std::int32_t> dims{batch};
    for (int k = 1; k < rank - 2; ++k) dims.push_back(uniform(1, k == rank - 3 ? 5 : 3));
    return dims;
  }

  // A row width around the multiples a kernel or plan with `k` pixels per block needs.
  std::int32_t width_near(std::int32_t k) {
    switch (uniform(0, 7)) {
      case 0: return std::max(k - 1, 1);
      case 1: return k;
      case 2: return k + 1;
      case 3: return 2 * k;
      case 4: return 3 * k;
      case 5: return 4 * k + (chance(50) ? 1 : 0);
      case 6: return std::max(1, uniform(1, 5) * k - 1);
      default: return uniform(1, 90);
    }
  }

  Layout next() {
    // Padded -> data bytes of the kernels, the fixed kernels and the down-conversions,
    // and a few that only the generic plans take.
    static constexpr std::int32_t kPairs[][2] = {
        {4, 1},  {8, 1},  {16, 1}, {4, 3},  {8, 3},  {12, 10}, {16, 3}, {8, 6},  {16, 10},
        {2, 1},  {4, 2},  {8, 4},  {32, 1}, {32, 5}, {64, 7},  {16, 15}, {32, 31}, {6, 2}, {24, 9}};
    const int rank = chance(70) ? 4 : 5;
    const int batch = chance(85) ? 1 : uniform(2, 3);
    switch (uniform(0, 9)) {
      case 0: {  // arbitrary pixels up to 64 bytes
        const std::int32_t d = uniform(1, 16);
        const std::int32_t p = uniform(d, 64);
        return make(outer(rank, batch), uniform(0, 40) == 0 ? 0 : uniform(1, 40), p, d);
      }
      case 1: {  // data bytes spaced inside the pixel
        const std::int32_t d = uniform(1, 6);
        const std::int32_t s = uniform(2, 3);
        const std::int32_t p = (d - 1) * s + 1 + uniform(0, 4);
        return make(outer(rank, batch), uniform(1, 20), p, d, s);
      }
      case 2: {  // 10 from 12 whose source leads by less than 32 bytes on the first rows
        const std::int32_t w = 2 * uniform(1, 4);
        Layout layout = make({1, uniform(1, 12)}, w, 12, 10);
        layout.strides[1] = w * 12 + uniform(0, 8);
        layout.strides[0] = layout.strides[1] * layout.shapes[1] + (chance(50) ? 0 : uniform(1, 30));
        return layout;
      }
      case 3: {  // dense rows (row moves) and dense tensors
        const std::int32_t d = uniform(1, 12);
        Layout layout = make(outer(rank, batch), uniform(1, 20), d, d);
        if (chance(40)) {
          std::int64_t below = std::int64_t{layout.shapes[rank - 2]} * d;
          for (int k = rank - 3; k >= 1; --k) {
            layout.strides[k] = static_cast<std::int32_t>(below);
            below *= layout.shapes[k];
          }
          layout.strides[0] = static_cast<std::int32_t>(below + (chance(50) ? 0 : uniform(1, 9)));
        }
        return layout;
      }
      default: {
        const auto& pair = kPairs[uniform(0, static_cast<int>(std::size(kPairs)) - 1)];
        const std::int32_t p = pair[0];
        const std::int32_t d = pair[1];
        const std::int32_t k = chance(50) ? std::max(32 / p, 1) : std::max(64 / p, 1);
        return make(outer(rank, batch), width_near(k), p, d);
      }
    }
  }

 private:
  std::mt19937 rng_;
};

constexpr int kCases = 700;

// Runs `depad` on a guarded copy of a random fill of the layout and compares the dense
// prefix with the reference (the whole buffer for dense layouts).
template <typename Depad>
void check_case(const Layout& layout, std::mt19937& fill, bool dense, Depad&& depad) {
  ASSERT_LE(layout.extent(), layout.strided_size()) << "layout maker: the image must hold every element";
  depad_test::GuardedBuffer buffer(layout.strided_size());
  for (size_t i = 0; i < buffer.size(); ++i) buffer.data()[i] = static_cast<std::uint8_t>(fill());
  const std::vector<std::uint8_t> original(buffer.data(), buffer.data() + buffer.size());
  const std::vector<std::uint8_t> expected = depad_test::reference_depad(layout, original.data());
  depad(buffer.data());
  ASSERT_LE(expected.size(), buffer.size());
  const std::vector<std::uint8_t> got(buffer.data(), buffer.data() + expected.size());
  ASSERT_EQ(got, expected);
  if (dense) {
    ASSERT_TRUE(std::equal(original.begin(), original.end(), buffer.data())) << "a dense layout was changed";
  }
}

class DepadDifferential : public ::testing::TestWithParam<Path> {
 protected:
  void SetUp() override {
    const std::string missing = depad_test::missing_for(GetParam());
    if (!missing.empty()) GTEST_SKIP() << "skipped: " << depad_test::path_name(GetParam()) << " path: " << missing;
  }

  // The extensions to run with: the capped process flags, or the claimed plain-array set.
  GraphEngine::DepadIsa isa() const {
    return depad_test::is_array_path(GetParam()) ? depad_test::array_isa(GetParam()) : GraphEngine::process_depad_isa();
  }
  // Caps the process flags for a machine-code path.
  void cap(std::optional<platform::os::ScopedCpuCap>& scope) const {
    if (!depad_test::is_array_path(GetParam())) scope.emplace(depad_test::cap_of(GetParam()));
  }
};

TEST_P(DepadDifferential, FastDepadMatchesTheReference) {
  std::optional<platform::os::ScopedCpuCap> scope;
  cap(scope);
  const GraphEngine::DepadIsa use = isa();
  const std::uint32_t seed = test_seed();
  LayoutMaker maker(seed);
  std::mt19937 fill(seed ^ 0x5bd1e995u);
  std::set<FastDepadRoutine> reached;
  for (int i = 0; i < kCases; ++i) {
    const Layout layout = maker.next();
    SCOPED_TRACE("seed " + std::to_string(seed) + " case " + std::to_string(i) + ": " + layout.text());
    const FastDepadRoutine routine = GraphEngine::fast_depad_routine(layout.shapes, layout.strides, use);
    SCOPED_TRACE(std::string("routine ") + GraphEngine::to_string(routine));
    reached.insert(routine);
    check_case(layout, fill, routine == FastDepadRoutine::kDense,
               [&](std::uint8_t* data) { GraphEngine::fastDepad(layout.shapes, layout.strides, data, use); });
    if (HasFatalFailure()) return;
  }
  // The layouts reach every routine this path has.
  std::set<FastDepadRoutine> expected = {FastDepadRoutine::kDense,       FastDepadRoutine::kRowMoves,
                                         FastDepadRoutine::kPixelMoves,  FastDepadRoutine::kSingleBytes,
                                         FastDepadRoutine::kGather4d,    FastDepadRoutine::kInnerRuns,
                                         FastDepadRoutine::kGather};
  if (GetParam() == Path::kAvx512 && !depad_test::has_byte_permutes())
    std::cout << "skipped: fastDepad's masked byte permutes as machine code (AVX2 ran them)\n";
  // The byte permutes run as plain arrays with every flag claimed; without AVX-512 F
  // (arraysVl) or as machine code without them, the AVX2 kernels give the same routines
  // where the processor has AVX2 under the cap in force.
  const bool vector_routines =
      GetParam() == Path::kArrays || (GetParam() != Path::kScalar && GraphEngine::cpu_flags().avx2);
  if (GetParam() == Path::kArraysVl && !vector_routines)
    std::cout << "skipped: fastDepad's vector routines without AVX-512 F, which need AVX2 as machine code\n";
  if (vector_routines) {
    for (int r = static_cast<int>(FastDepadRoutine::kVector1from4); r <= static_cast<int>(FastDepadRoutine::kVector3from16);
         ++r)
      expected.insert(static_cast<FastDepadRoutine>(r));
  }
  for (FastDepadRoutine routine : expected)
    EXPECT_TRUE(reached.count(routine)) << "no layout reached " << GraphEngine::to_string(routine);
}

std::string kind_key(const AlignUnalignDepadDynamic& depad) {
  std::string key = std::to_string(depad.kind());
  if (depad.kind() == AlignUnalignDepadDynamic::k4dMtoN || depad.kind() == AlignUnalignDepadDynamic::k5dMtoN) {
    key += depad.vector_width() == 64 && depad.fixed_kernel() != 0 ? " fixed " + std::to_string(depad.fixed_kernel())
                                                                   : " generic " + std::to_string(depad.vector_width());
  }
  if (depad.uses_avx2_blocks()) key += " avx2 blocks";
  return key;
}

TEST_P(DepadDifferential, AlignUnalignDepadDynamicMatchesTheReference) {
  std::optional<platform::os::ScopedCpuCap> scope;
  cap(scope);
  const GraphEngine::DepadIsa use = isa();
  const std::uint32_t seed = test_seed();
  LayoutMaker maker(seed + 1);
  std::mt19937 fill(seed ^ 0x9e3779b9u);
  std::set<std::string> reached;
  for (int i = 0; i < kCases; ++i) {
    const Layout layout = maker.next();
    SCOPED_TRACE("seed " + std::to_string(seed + 1) + " case " + std::to_string(i) + ": " + layout.text());
    const AlignUnalignDepadDynamic depad(layout.shapes, layout.strides, use);
    SCOPED_TRACE("kind " + kind_key(depad));
    reached.insert(kind_key(depad));
    check_case(layout, fill, depad.kind() == AlignUnalignDepadDynamic::kNoOp,
               [&](std::uint8_t* data) { depad.run(data); });
    if (HasFatalFailure()) return;
  }
  std::set<std::string> expected = {"0", "6", "9", "11"};
  if (GetParam() == Path::kScalar) {
    expected.insert({"7", "8", "10"});
  } else if (GetParam() == Path::kAvx2) {
    expected.insert({"7", "7 avx2 blocks", "8 avx2 blocks", "10 avx2 blocks"});
  } else if (GetParam() == Path::kAvx512 && !depad_test::has_byte_permutes()) {
    std::cout << "skipped: AVX-512 byte-permute kernels as machine code (the processor lacks VL, VBMI or VBMI2)\n";
    expected.insert({"1", "2", "3", "7 avx2 blocks", "8 avx2 blocks", "10 avx2 blocks"});
  } else if (GetParam() == Path::kArrays || GetParam() == Path::kAvx512) {
    expected.insert({"1", "2", "3", "4 generic 64", "4 generic 32", "5 generic 64"});
    for (int fixed = 1; fixed <= 9; ++fixed) expected.insert("4 fixed " + std::to_string(fixed));
  } else {
    expected.insert({"1", "2", "3", "4 generic 32", "5 generic 32"});
  }
  for (const std::string& key : expected) EXPECT_TRUE(reached.count(key)) << "no layout reached kind " << key;
}

INSTANTIATE_TEST_SUITE_P(Paths, DepadDifferential,
                         ::testing::Values(Path::kScalar, Path::kAvx2, Path::kAvx512, Path::kArrays, Path::kArraysVl),
                         [](const ::testing::TestParamInfo<Path>& info) { return depad_test::path_name(info.param); });

}  // namespace
