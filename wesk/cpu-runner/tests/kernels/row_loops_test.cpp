// The row loops of the broadcast binary kernels and of batch normalization on each of their
// paths (plain, AVX2, AVX-512 at its full width, by the cap), against plain loops: every
// step combination, lengths around the vector widths and the tiled short rows, outputs apart
// from the inputs and over the input they follow (in place), ranges that start and end
// inside a row of channels.
#include "op/row_loops.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "kernel_harness.h"
#include "platform/os/cpu_features.h"

using namespace kernel_test;
namespace row_loops = wesk::cpu::row_loops;

namespace {

const char* path_name(row_loops::Path p) {
  return p == row_loops::Path::avx512 ? "avx512" : p == row_loops::Path::avx2 ? "avx2" : "plain";
}

// The path each cap gives: the widest the cap leaves.
row_loops::Path expected_path(platform::os::CpuCap cap) {
  if (cap == platform::os::CpuCap::avx512) return row_loops::Path::avx512;
  if (cap == platform::os::CpuCap::avx2) return row_loops::Path::avx2;
  return row_loops::Path::plain;
}

template <typename T>
std::vector<T> draw(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<T> d(-4, 4);
  std::vector<T> v(n);
  for (T& x : v) x = d(rng);
  const T specials[] = {std::numeric_limits<T>::quiet_NaN(), T(-0.0), std::numeric_limits<T>::infinity(), T(0)};
  for (size_t i = 3; i < n; i += 11) v[i] = specials[(i / 11) % 4];
  return v;
}

// x with its NaN as the one the kernels store.
template <typename T>
T stored(T x) {
  if (!std::isnan(x)) return x;
  if constexpr (std::is_same_v<T, float>)
    return std::bit_cast<float>(0x7fc00000u);
  else
    return std::bit_cast<double>(0x7ff8000000000000ull);
}

template <typename T>
class RowLoops : public ::testing::Test {};
using FloatTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(RowLoops, FloatTypes);

TEST(RowLoopsPath, EachCapGivesItsWidestPath) {
  for (platform::os::CpuCap cap : platform::os::available_cpu_caps()) {
    platform::os::ScopedCpuCap scoped(cap);
    EXPECT_EQ(row_loops::path(), expected_path(cap)) << platform::os::cpu_cap_name(cap);
  }
  if (platform::os::available_cpu_caps().back() != platform::os::CpuCap::avx512)
    std::printf("[  SKIPPED ] row loops under cap avx512: the processor has no AVX-512\n");
}

// How an input runs along the rows: its step along a row and from one row to the next.
struct Walk {
  int step;
  bool per_row;  // the next row reads the next n elements (step 1) or value (step 0)
  const char* name;
};
const Walk kWalks[] = {
    {1, true, "follows"}, {1, false, "a row vector"}, {0, false, "one value"}, {0, true, "a value per row"}};

// Rows of n elements, each input following the rows, a row vector repeated on every row
// (short rows of it go against a tile of many rows), one value, or one value per row; the
// output apart or over an input it follows.
TYPED_TEST(RowLoops, PairsGiveThePlainLoopsBits) {
  using T = TypeParam;
  // A product as the product kernels store it, and a difference (its operands in order).
  const auto product = [](T a, T b) { return stored(a * b); };
  const auto difference = [](T a, T b) { return a - b; };
  unsigned seed = 1;
  const std::int64_t rows = 5;
  for (platform::os::CpuCap cap : platform::os::available_cpu_caps()) {
    platform::os::ScopedCpuCap scoped(cap);
    const row_loops::Path p = row_loops::path();
    for (std::int64_t n : {1, 7, 15, 16, 17, 33, 63, 64, 100})
      for (const Walk& wa : kWalks)
        for (const Walk& wb : kWalks)
          for (int place : {0, 1, 2}) {  // apart, over a, over b
            const Walk& over = place == 1 ? wa : wb;
            if (place != 0 && !(over.step == 1 && over.per_row)) continue;
            for (bool multiply : {true, false}) {
              auto delta = [n](const Walk& w) -> std::int64_t { return w.per_row ? (w.step == 1 ? n : 1) : 0; };
              const std::int64_t da = delta(wa), db = delta(wb);
              const std::vector<T> a = draw<T>(static_cast<size_t>(rows * n), ++seed);
              const std::vector<T> b = draw<T>(static_cast<size_t>(rows * n), ++seed);
              std::vector<T> expected(static_cast<size_t>(rows * n));
              for (std::int64_t r = 0; r < rows; ++r)
                for (std::int64_t i = 0; i < n; ++i) {
                  const T x = a[static_cast<size_t>(r * da + i * wa.step)],
                          y = b[static_cast<size_t>(r * db + i * wb.step)];
                  expected[static_cast<size_t>(r * n + i)] = multiply ? product(x, y) : difference(x, y);
                }
              std::vector<T> ca = a, cb = b, out(static_cast<size_t>(rows * n), T(-99));
              T* o = place == 1 ? ca.data() : place == 2 ? cb.data() : out.data();
              if (multiply)
                row_loops::pair(p, wa.step, wb.step, o, n, ca.data(), da, cb.data(), db, rows, n, product);
              else
                row_loops::pair(p, wa.step, wb.step, o, n, ca.data(), da, cb.data(), db, rows, n, difference);
              EXPECT_TRUE(same_bits(place == 1   ? ca
                                    : place == 2 ? cb
                                                 : out,
                                    expected))
                  << path_name(p) << ", n " << n << ", a " << wa.name << ", b " << wb.name << ", place " << place
                  << (multiply ? ", product" : ", difference");
            }
          }
  }
}

// A map of each element (a relu6 as the clamp rule makes it), apart and in place.
TYPED_TEST(RowLoops, MapsGiveThePlainLoopsBits) {
  using T = TypeParam;
  const auto relu6 = [](T x) {
    const T y = x < T(0) ? T(0) : x;
    return y > T(6) ? T(6) : y;
  };
  unsigned seed = 50;
  for (platform::os::CpuCap cap : platform::os::available_cpu_caps()) {
    platform::os::ScopedCpuCap scoped(cap);
    const row_loops::Path p = row_loops::path();
    for (std::int64_t n : {1, 15, 16, 17, 100})
      for (bool in_place : {false, true}) {
        std::vector<T> x = draw<T>(static_cast<size_t>(n), ++seed);
        for (size_t i = 0; i < x.size(); i += 4) x[i] *= T(3);  // some past 6
        std::vector<T> expected;
        for (T v : x) expected.push_back(relu6(v));
        std::vector<T> out(x.size(), T(-99));
        row_loops::map(p, in_place ? x.data() : out.data(), x.data(), n, relu6);
        EXPECT_TRUE(same_bits(in_place ? x : out, expected))
            << path_name(p) << ", n " << n << (in_place ? ", in place" : "");
      }
  }
}

// The channels' shift + factor * x over ranges of rows of c channels, apart and in place.
TYPED_TEST(RowLoops, AffineRangesGiveThePlainLoopsBits) {
  using T = TypeParam;
  unsigned seed = 100;
  for (platform::os::CpuCap cap : platform::os::available_cpu_caps()) {
    platform::os::ScopedCpuCap scoped(cap);
    const row_loops::Path p = row_loops::path();
    for (std::int64_t c : {1, 5, 16, 17, 40}) {
      const std::int64_t count = 7 * c;
      const std::vector<T> x = draw<T>(static_cast<size_t>(count), ++seed);
      const std::vector<T> scale = draw<T>(static_cast<size_t>(c), ++seed),
                           shift = draw<T>(static_cast<size_t>(c), ++seed);
      for (const auto& [begin, end] : std::vector<std::pair<std::int64_t, std::int64_t>>{
               {0, count}, {1, count - 1}, {c / 2, 3 * c + c / 3}, {count - 1, count}, {2 * c, 2 * c}})
        for (bool in_place : {false, true}) {
          std::vector<T> expected = in_place ? x : std::vector<T>(static_cast<size_t>(count), T(-99));
          for (std::int64_t e = begin; e < end; ++e) {
            const size_t l = static_cast<size_t>(e % c);
            expected[static_cast<size_t>(e)] = stored(shift[l] + scale[l] * x[static_cast<size_t>(e)]);
          }
          std::vector<T> in = x, out(static_cast<size_t>(count), T(-99));
          T* o = in_place ? in.data() : out.data();
          row_loops::affine(p, o, in.data(), scale.data(), shift.data(), begin, end, c);
          EXPECT_TRUE(same_bits(in_place ? in : out, expected))
              << path_name(p) << ", c " << c << ", range " << begin << ".." << end << (in_place ? ", in place" : "");
        }
    }
  }
}

}  // namespace
