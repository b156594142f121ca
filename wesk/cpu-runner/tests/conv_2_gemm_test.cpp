/*
 * Tests the convolution building blocks on maps small enough to work out by hand: padding, window
 * unrolling, matrix product, block floating-point sums and aligned scratch memory. Where the
 * arithmetic is too long for literals, a plain reference loop repeats it and the results must
 * match exactly, with no tolerance. Output buffers mostly start with a value the right answer does
 * not contain, so an element that was never written shows up. The pool tests compare counters with
 * their values at the start, because the pool is shared by the process.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "alg/conv_2_gemm.h"
#include "cpu_test_util.h"

using namespace wesk::cpu;
using cpu_test::escape_regex;

namespace {

// Consecutive values make each element tell its own position, so a misplaced copy cannot pass
// unnoticed.
std::vector<float> iota_values(size_t n, float start = 1) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

}  // namespace

TEST(CpuPadder, NoPadsCopies) {
  const FMap_t src(2, 2, 3, 1, 2);
  const auto in = iota_values(src.num());
  std::vector<float> out(src.num(), -9);
  FMapPadder(src, src, Pad_t(), Stride_t{}).run(in.data(), out.data(), 0.0f);
  EXPECT_EQ(out, in);
}

TEST(CpuPadder, PadsAndStridesPlacePixels) {
  // h: 3 rows, stride 2, t 1, b 0 -> 1 + 5 = 6 rows; w: 2 columns, l 0, r 1 -> 3.
  const FMap_t src(1, 3, 2, 1, 1);
  const FMap_t dst(1, 6, 3, 1, 1);
  const auto in = iota_values(6);
  // Zero differs from the fill value -1, so a border cell that is skipped fails the comparison.
  std::vector<float> out(dst.num(), 0);
  // The numbers after the mode are left, top, right, bottom: here one row above and one column to
  // the right.
  Pad_t pad(Pad_t::PAD_MODE_FLOOR, 0, 1, 1, 0);
  FMapPadder(src, dst, pad, Stride_t{2, 1, 1}).run(in.data(), out.data(), -1.0f);
  const std::vector<float> expected = {-1, -1, -1,  //
                                       1,  2,  -1,  //
                                       -1, -1, -1,  //
                                       3,  4,  -1,  //
                                       -1, -1, -1,  //
                                       5,  6,  -1};
  EXPECT_EQ(out, expected);
}

TEST(CpuPadder, StrideTwoWithoutPadsInsertsRows) {
  const FMap_t src(1, 3, 1, 1, 2);
  // Three rows at stride 2 span (3 - 1) * 2 + 1 = 5 rows, with a row of fill between neighbours.
  const FMap_t dst(1, 5, 1, 1, 2);
  const auto in = iota_values(6);
  // Starting from 7 proves that the inserted rows are written with zeros, not just left alone.
  std::vector<int> out(10, 7);
  std::vector<int> in_int(in.begin(), in.end());
  FMapPadder(src, dst, Pad_t(), Stride_t{2, 1, 1}).run(in_int.data(), out.data(), 0);
  EXPECT_EQ(out, (std::vector<int>{1, 2, 0, 0, 3, 4, 0, 0, 5, 6}));
}

TEST(CpuPadder, NegativePadsCrop) {
  const FMap_t src(1, 3, 3, 1, 1);
  const FMap_t dst(1, 2, 2, 1, 1);
  const auto in = iota_values(9);
  std::vector<double> in_d(in.begin(), in.end());
  std::vector<double> out(4, 0);
  // Left and top are -1, so the first column and first row go: of 1 to 9 in rows of three, 5, 6, 8
  // and 9 remain.
  FMapPadder(src, dst, Pad_t(Pad_t::PAD_MODE_FLOOR, -1, -1, 0, 0), Stride_t{}).run(in_d.data(), out.data(), 0.0);
  EXPECT_EQ(out, (std::vector<double>{5, 6, 8, 9}));
}

TEST(CpuPadder, BrokenInvariantAborts) {
  const FMap_t src(1, 3, 3, 1, 1);
  // The target must match the source after stride and pads. Here it has a row too many, then a
  // different channel count, then the stride is 0. The empty pattern accepts whatever text the
  // abort prints.
  EXPECT_DEATH(FMapPadder(src, FMap_t(1, 4, 3, 1, 1), Pad_t(), Stride_t{}), "");
  EXPECT_DEATH(FMapPadder(src, FMap_t(1, 3, 3, 1, 2), Pad_t(), Stride_t{}), "");
  EXPECT_DEATH(FMapPadder(src, FMap_t(1, 3, 3, 1, 1), Pad_t(), Stride_t{0, 1, 1}), "");
}

TEST(CpuPadder, FillBorderCoversOnlyTheBorder) {
  const FMap_t src(1, 1, 1, 1, 1);
  const FMap_t dst(1, 3, 3, 1, 1);
  const FMapPadder padder(src, dst, Pad_t(Pad_t::PAD_MODE_FLOOR, 1, 1, 1, 1), Stride_t{});
  std::vector<int> out(9, 0);
  // The cell that belongs to the source pixel, index 4, keeps its 0 while the eight around it
  // become 4.
  padder.fill_border<int>(nullptr, out.data(), 4);
  EXPECT_EQ(out, (std::vector<int>{4, 4, 4, 4, 0, 4, 4, 4, 4}));
}

TEST(CpuIm2Col, RowsHoldWindowsInWeightOrder) {
  // Padded input 1 x 3 x 3 x 1 x 2, kernel 2 x 2, stride 1 -> 2 x 2 positions, rows of 8.
  const FMap_t src(1, 3, 3, 1, 2);
  const FMap_t w(1, 2, 2, 1, 2);
  Kernel_t kernel;
  kernel.h = 2;
  kernel.w = 2;
  const FMap_t dst(1, 2, 2, 1, 8);
  const auto in = iota_values(src.num(), 0);
  std::vector<float> out(dst.num(), -1);
  Im2Col im2col(src, dst, w, kernel, Stride_t{});
  EXPECT_EQ(im2col.group(), 1);
  EXPECT_EQ(im2col.thread_workload(), 4);  // 32 elements / 2 channels / 4 tasks
  im2col.run(in.data(), out.data());
  // Input index of a pixel's channel in the 3 x 3 x 2 map. For position (0, 1), kernel cell (1, 0)
  // and channel 1, output 1 * 8 + 2 * 2 + 1 = 13 must equal at(1, 1, 1), which is (1 * 3 + 1) * 2
  // + 1 = 9.
  auto at = [&](int h, int x, int c) { return in[(h * 3 + x) * 2 + c]; };
  for (int oh = 0; oh < 2; ++oh)
    for (int ow = 0; ow < 2; ++ow)
      for (int kh = 0; kh < 2; ++kh)
        for (int kw = 0; kw < 2; ++kw)
          for (int c = 0; c < 2; ++c)
            EXPECT_EQ(out[(oh * 2 + ow) * 8 + (kh * 2 + kw) * 2 + c], at(oh + kh, ow + kw, c));
}

TEST(CpuIm2Col, GroupsTakeTheirChannelsAndFollowEachOther) {
  // 4 input channels in 2 groups, 1 x 1 kernel, two positions.
  const FMap_t src(1, 1, 2, 1, 4);
  // The weight's 2 channels against the input's 4 give the group count, 4 / 2 = 2.
  const FMap_t w(1, 1, 1, 1, 2);
  const FMap_t dst(2, 1, 2, 1, 2);
  const auto in = iota_values(8, 0);  // position 0: 0 1 2 3, position 1: 4 5 6 7
  std::vector<float> out(8, -1);
  Im2Col im2col(src, dst, w, Kernel_t(), Stride_t{});
  EXPECT_EQ(im2col.group(), 2);
  im2col.run(in.data(), out.data());
  // The group is the outermost dimension: channels 0 and 1 of both positions come first, then
  // channels 2 and 3 of both.
  EXPECT_EQ(out, (std::vector<float>{0, 1, 4, 5, 2, 3, 6, 7}));
}

TEST(CpuIm2Col, ShapeMismatchIsFatal) {
  const FMap_t src(1, 3, 3, 1, 2);
  const FMap_t w(1, 2, 2, 1, 2);
  Kernel_t kernel;
  kernel.h = 2;
  kernel.w = 2;
  // A row must hold 2 * 2 * 1 * 2 = 8 elements, so 7 is refused.
  EXPECT_DEATH(Im2Col(src, FMap_t(1, 2, 2, 1, 7), w, kernel, Stride_t{}),
               escape_regex("Check failed: fmap_src_.n == fmap_dst_.n / group_ && fmap_dst_.c == "
                            "static_cast<int64_t>(kernel_.h) * kernel_.w * kernel_.d * fmap_w_.c , fmap err!"));
  // Windows past the input are refused too.
  EXPECT_DEATH(Im2Col(src, FMap_t(1, 3, 2, 1, 8), w, kernel, Stride_t{}), escape_regex(", fmap err!"));
}

namespace {

// Reference: the running sum in T_in after each step, product and sum in the wider type.
template <typename T_in, typename T_w>
std::vector<T_in> reference_gemm(const std::vector<T_in>& a, const std::vector<T_w>& w, int M, int N, int K) {
  std::vector<T_in> out(M * N);
  for (int i = 0; i < M; ++i)
    for (int j = 0; j < N; ++j) {
      // The sum is kept in T_in, so an integer sum drops its fraction at each step, not once at
      // the end.
      T_in sum = 0;
      for (int k = 0; k < K; ++k) {
        if constexpr (std::is_same_v<T_in, int> && std::is_same_v<T_w, int>) {
          // Unsigned arithmetic wraps around modulo 2^32, where overflow of a signed int would be
          // undefined.
          sum = static_cast<int>(static_cast<std::uint32_t>(sum) + static_cast<std::uint32_t>(a[i * K + k]) *
                                                                       static_cast<std::uint32_t>(w[j * K + k]));
        } else if constexpr (std::is_same_v<T_in, double> || std::is_same_v<T_w, double>) {
          sum = static_cast<T_in>(static_cast<double>(sum) + static_cast<double>(a[i * K + k]) * w[j * K + k]);
        } else {
          sum = static_cast<T_in>(static_cast<float>(sum) + static_cast<float>(a[i * K + k]) * static_cast<float>(w[j * K + k]));
        }
      }
      out[i * N + j] = sum;
    }
  return out;
}

template <typename T_in, typename T_w>
void check_gemm_instance() {
  // The fixed seed makes each instance see the same draws on every run.
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> dist(-50, 50);
  // Three different sizes, so that swapped dimensions or a wrong row stride change the result.
  const int M = 3, N = 4, K = 5;
  std::vector<T_in> a(M * K);
  std::vector<T_w> w(N * K);
  for (auto& v : a) v = static_cast<T_in>(dist(rng));
  // Dividing by 7 keeps the weights within about 7.2 of zero, so integer weights are small, from
  // -7 to 7.
  for (auto& v : w) v = static_cast<T_w>(dist(rng) / 7);
  std::vector<T_in> out(M * N);
  gemm<T_in, T_w>(a.data(), w.data(), out.data(), M, N, K);
  EXPECT_EQ(out, (reference_gemm<T_in, T_w>(a, w, M, N, K)));
}

}  // namespace

TEST(CpuGemm, AllNineInstancesMatchAPlainLoop) {
  check_gemm_instance<int, int>();
  check_gemm_instance<int, float>();
  check_gemm_instance<int, double>();
  check_gemm_instance<float, int>();
  check_gemm_instance<float, float>();
  check_gemm_instance<float, double>();
  check_gemm_instance<double, int>();
  check_gemm_instance<double, float>();
  check_gemm_instance<double, double>();
}

TEST(CpuGemm, PerStepConversion) {
  // int x float truncates after every step: 0.6 -> 0, then 0.6 -> 0 (exact sum 1.2 -> 1).
  const int a[] = {1, 1};
  const float w[] = {0.6f, 0.6f};
  int out = -1;
  gemm<int, float>(a, w, &out, 1, 1, 2);
  EXPECT_EQ(out, 0);
  // int x int wraps around.
  const int big[] = {65536, 65536};
  const int one[] = {65536, 0};
  // 65536 * 65536 is 2^32, which wraps to 0, and the second product is 0 as well.
  gemm<int, int>(big, one, &out, 1, 1, 2);
  EXPECT_EQ(out, 0);
  // K = 0 gives 0.
  float f = 5;
  // With no steps the null inputs are not read, yet the output must still be stored, replacing the
  // 5.
  gemm<float, float>(nullptr, nullptr, &f, 1, 1, 0);
  EXPECT_EQ(f, 0.0f);
}

TEST(CpuBfp, MaxExponent) {
  const float ones[8] = {1, 0.5f, -1, 0.25f, 0, 1, -0.75f, 0.125f};
  // The result is the biased exponent field of the largest magnitude: 127 for 1.0, whatever the
  // sign. Infinity has the field 255, and an empty or negative count gives 0.
  EXPECT_EQ(max_exponent(ones, 8), 127u);
  const float zeros[8] = {};
  EXPECT_EQ(max_exponent(zeros, 8), 0u);
  const float with_inf[3] = {1, -INFINITY, 2};
  EXPECT_EQ(max_exponent(with_inf, 3), 255u);
  EXPECT_EQ(max_exponent(ones, 0), 0u);
  EXPECT_EQ(max_exponent(ones, -3), 0u);
}

namespace {

// The block floating-point sum written out from its description, for one 1 x 1 window.
float reference_bfp(const std::vector<float>& a, const std::vector<float>& w) {
  // The shift and mask drop the sign and mantissa, leaving the biased exponent from 0 to 255.
  auto exponent = [](float v) { return static_cast<int>((tarq::bit_cast<std::uint32_t>(v) >> 23) & 0xFF); };
  const int C = static_cast<int>(w.size());
  float out = 0;
  // Channels are summed in blocks of 8, the last one possibly shorter, and each block's partial is
  // aligned with the running sum before it is added.
  for (int first = 0; first < C; first += 8) {
    const int L = std::min(8, C - first);
    float partial = 0;
    int ea = 0, ew = 0;
    for (int c = first; c < first + L; ++c) {
      partial += w[c] * a[c];
      ea = std::max(ea, exponent(a[c]));
      ew = std::max(ew, exponent(w[c]));
    }
    // Both fields carry the bias of 127, so one is taken off: factors 2 (128) and 1 (127) give
    // 128, the field of their product 2.
    const int e = ea + ew - 127, E = exponent(out);
    // Rounds v to a multiple of 2^(exp - 150), the spacing of floats with that exponent field,
    // ties to even. With exp = 151 the unit is 2: v = 3 gives q = 1.5 and becomes 4, v = 1 gives
    // 0.5 and becomes 0.
    auto to_grid = [](float v, int exp) {
      const float unit = static_cast<float>(std::ldexp(1.0, exp - 150));
      const float q = v / unit;
      const float f = std::floor(q);
      float r = f;
      if (q - f > 0.5f || (q - f == 0.5f && static_cast<long>(f) % 2 != 0)) r = f + 1;
      return r * unit;
    };
    // Only the operand with the smaller exponent is rounded, onto the other's grid. Equal
    // exponents need no rounding, and a grid of 2^-128 or finer is skipped.
    if (E < e && e - 150 > -128)
      out = to_grid(out, e);
    else if (e < E && E - 150 > -128)
      partial = to_grid(partial, E);
    out = partial + out;
  }
  return out;
}

}  // namespace

TEST(CpuBfp, MacMatchesItsDefinition) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> dist(-4, 4);
  // The counts cover less than one block, whole blocks, and whole blocks with 5 channels left
  // over.
  for (int C : {4, 8, 16, 13, 21}) {
    std::vector<float> a(C), w(C);
    for (auto& v : a) v = dist(rng);
    for (auto& v : w) v = dist(rng) * 1e-4f;
    w[0] = 3.0f;  // blocks of very different magnitudes
    float out = -1;
    bfp_mac(a.data(), w.data(), &out, FMap_t(1, 1, 1, 1, C), FMap_t(1, 1, 1, 1, C), Kernel_t());
    EXPECT_EQ(out, reference_bfp(a, w)) << C;
  }
}

TEST(CpuBfp, MacHandCases) {
  const float a[4] = {1, 2, 3, 4};
  const float w[4] = {1, 1, 1, 1};
  float out = 0;
  bfp_mac(a, w, &out, FMap_t(1, 1, 1, 1, 4), FMap_t(1, 1, 1, 1, 4), Kernel_t());
  EXPECT_EQ(out, 10.0f);
  // Two taps of 1 x 2: the second window element is at channel stride of the map.
  const float a2[4] = {1, 1, 1, 1};
  const float w2[4] = {2, 2, 2, 2};
  Kernel_t kernel;
  kernel.w = 2;
  // The window covers two pixels of two channels, so four products of 1 * 2 add up to 8.
  bfp_mac(a2, w2, &out, FMap_t(1, 1, 2, 1, 2), FMap_t(1, 1, 2, 1, 2), kernel);
  EXPECT_EQ(out, 8.0f);
  // The remainder channels of 9 count (one block of 8 and one of 1).
  std::vector<float> ones(9, 1.0f);
  bfp_mac(ones.data(), ones.data(), &out, FMap_t(1, 1, 1, 1, 9), FMap_t(1, 1, 1, 1, 9), Kernel_t());
  EXPECT_EQ(out, 9.0f);
  // A tiny partial below the 24-bit grid of a large sum is rounded away.
  const float big[9] = {16777216, 0, 0, 0, 0, 0, 0, 0, 0.25f};
  // The sum 2^24 has exponent field 151, so its grid is 2^(151 - 150) = 2, and 0.25 / 2 = 0.125
  // rounds to 0.
  bfp_mac(big, ones.data(), &out, FMap_t(1, 1, 1, 1, 9), FMap_t(1, 1, 1, 1, 9), Kernel_t());
  EXPECT_EQ(out, 16777216.0f);
}

TEST(CpuAlignedPool, BlocksAreAlignedAndReleasedOnce) {
  auto& pool = AlignedBufferPool::instance();
  const auto outstanding = pool.outstanding();
  const auto misses = pool.release_misses();
  std::vector<void*> blocks;
  // Size 0 also yields a block that counts as outstanding, and 12345 is no multiple of the
  // alignment.
  for (std::uint64_t size : {0, 1, 100, 4096, 12345})
    blocks.push_back(pool.allocate(size, 4096));
  for (void* p : blocks) EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 4096, 0u);
  EXPECT_EQ(pool.outstanding(), outstanding + blocks.size());
  // Writes the whole requested length, so a block that is too short can show as a crash or under a
  // memory checker.
  std::memset(blocks[4], 0xAB, 12345);
  for (void* p : blocks) pool.release(p);
  EXPECT_EQ(pool.outstanding(), outstanding);
  // A second release of one pointer, a null pointer and a pointer the pool did not hand out are
  // each counted as a miss instead of being freed.
  pool.release(blocks[0]);
  pool.release(nullptr);
  int local = 0;
  pool.release(&local);
  EXPECT_EQ(pool.release_misses(), misses + 3);
}

TEST(CpuAlignedPool, ScratchBlocksReturnTheirBlocks) {
  auto& pool = AlignedBufferPool::instance();
  const auto outstanding = pool.outstanding();
  {
    ScratchBlocks scratch;
    float* first = scratch.take<float>(0, 1000);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first) % 4096, 0u);
    scratch.take<double>(1, 10);
    // Runs that take the same slots again hold no more blocks.
    for (int run = 0; run < 5; ++run) {
      // The size grows slightly from run to run, from 4000 to 4016 bytes, and slot 0 must still
      // account for one block.
      scratch.take<float>(0, 1000 + run);
      scratch.take<double>(1, 10);
      EXPECT_EQ(pool.outstanding(), outstanding + 2);
    }
    // Slot 1 goes back early; slot 0 is left to the destructor at the end of the scope.
    scratch.release(1);
    EXPECT_EQ(pool.outstanding(), outstanding + 1);
  }
  EXPECT_EQ(pool.outstanding(), outstanding);
}
