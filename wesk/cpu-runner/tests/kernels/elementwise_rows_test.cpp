// The element-wise kernels row by row and on their vector loops: the broadcast offsets per
// row against the per-element rule, and "add", "eltwise", the relu family, "neg" and
// "hard-sigmoid" against plain loops under every feature cap the machine has (the others
// are reported as skipped): the broadcasting kernels in run modes 0 and 3 (one that does not
// split and one that does), the one-input kernels in mode 3.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "kernel_harness.h"
#include "layout_test_util.h"
#include "op/broadcast_rows.h"
#include "op/elementwise_vector.h"
#include "platform/os/cpu_features.h"

using namespace kernel_test;
using wesk::cpu::BroadcastRows;

namespace {

std::vector<std::int64_t> strides_of(const std::vector<int>& dims) {
  std::vector<std::int64_t> s(dims.size(), 1);
  for (size_t k = dims.size(); k-- > 1;) s[k - 1] = s[k] * dims[k];
  return s;
}

// The per-element rule: output coordinate mod the input's extent, times its stride.
std::int64_t source(std::int64_t o, const std::vector<int>& out, const std::vector<int>& in) {
  const std::vector<std::int64_t> so = strides_of(out), si = strides_of(in);
  std::int64_t index = 0;
  for (size_t k = 0; k < out.size(); ++k) {
    const std::int64_t c = o / so[k];
    o %= so[k];
    index += (c % in[k]) * si[k];
  }
  return index;
}

// The caps to run under; the ones the processor lacks are named as skipped.
std::vector<platform::os::CpuCap> caps_to_run() {
  const std::vector<platform::os::CpuCap> caps = platform::os::available_cpu_caps();
  static bool said = false;
  if (caps.back() != platform::os::CpuCap::avx512 && !std::exchange(said, true))
    std::printf("[  SKIPPED ] elementwise vector loops under cap avx512: the processor has no AVX-512\n");
  return caps;
}

template <typename T>
std::vector<T> sample(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<T> v(n);
  if constexpr (std::is_same_v<T, int>) {
    std::uniform_int_distribution<int> d(std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
    for (T& x : v) x = d(rng);
  } else {
    std::uniform_real_distribution<T> d(-8, 8);
    for (T& x : v) x = d(rng);
    // Values the comparisons and the sign of zero decide.
    const T specials[] = {T(-0.0), T(0), T(6), T(-6), T(6.5), std::numeric_limits<T>::quiet_NaN(),
                          -std::numeric_limits<T>::infinity(), std::numeric_limits<T>::infinity()};
    for (size_t i = 0; i < n && i < 40; i += 5) v[i] = specials[(i / 5) % 8];
  }
  return v;
}

template <typename T>
bool same(const std::vector<T>& a, const std::vector<T>& b) {
  if (a.size() != b.size()) return false;
  if constexpr (std::is_same_v<T, int>) {
    return a == b;
  } else {
    using Bits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
    for (size_t i = 0; i < a.size(); ++i) {
      // NaN stays NaN; which payload comes through an operation with two NaNs is the
      // processor's choice.
      if (std::isnan(a[i]) && std::isnan(b[i])) continue;
      if (std::bit_cast<Bits>(a[i]) != std::bit_cast<Bits>(b[i])) return false;
    }
    return true;
  }
}

template <typename T>
T wrap_sum(T a, T b) {
  if constexpr (std::is_same_v<T, int>)
    return static_cast<int>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
  else
    return a + b;
}
template <typename T>
T wrap_product(T a, T b) {
  if constexpr (std::is_same_v<T, int>)
    return static_cast<int>(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(b));
  else
    return a * b;
}

template <typename T>
const char* type_of() {
  if constexpr (std::is_same_v<T, int>) return "INT32";
  if constexpr (std::is_same_v<T, float>) return "FLOAT32";
  return "FLOAT64";
}

struct BroadcastCase {
  std::vector<int> out;
  std::vector<std::vector<int>> in;
  bool walkable;
};

// Whether every input dim is 1 or the output's: the broadcasts the graph accepts.
bool broadcastable(const BroadcastCase& c) {
  for (const std::vector<int>& in : c.in)
    for (size_t k = 0; k < in.size(); ++k)
      if (in[k] != 1 && in[k] != c.out[k]) return false;
  return true;
}

const BroadcastCase kBroadcasts[] = {
    {{2, 3, 4, 5}, {{2, 3, 4, 5}, {2, 3, 4, 5}}, true},
    {{2, 3, 4, 5}, {{2, 3, 4, 5}, {1, 1, 1, 5}}, true},   // a bias along the last dim
    {{2, 3, 4, 5}, {{2, 3, 4, 5}, {1, 3, 1, 1}}, true},   // one value per row of 20
    {{2, 3, 4, 5}, {{1, 1, 1, 1}, {2, 3, 4, 5}}, true},   // a scalar
    {{2, 3, 4, 5}, {{2, 1, 4, 1}, {1, 3, 1, 5}}, true},   // both broadcast, rows of 5
    {{2, 3, 4, 1}, {{2, 3, 1, 1}, {2, 1, 4, 1}}, true},   // a last dim of 1
    {{1, 6, 7, 64}, {{1, 6, 7, 64}, {1, 1, 1, 64}}, true},
    {{3, 1, 7}, {{3, 1, 7}, {1, 1, 7}}, true},
    {{7}, {{7}, {1}}, true},
    {{2, 6}, {{2, 6}, {2, 3}}, false},   // another extent along the row: the per-element loop
    {{4, 1, 5}, {{4, 2, 5}, {4, 1, 5}}, true},  // an input extent above the output's 1
    {{4, 6}, {{2, 6}, {4, 6}}, true},   // another extent off the row
    {{1, 5, 6, 3}, {{1, 5, 6, 3}, {1, 1, 1, 3}}, true},  // a channel vector: the map's rows as one run
    {{2, 1, 3, 4, 2}, {{2, 1, 3, 4, 2}, {1, 1, 3, 4, 1}}, true},  // dims of 1 between, merged dims
    {{3, 4, 5}, {{3, 1, 5}, {1, 4, 1}}, true},   // no two neighbours alike
};

}  // namespace

TEST(BroadcastRows, RowOffsetsFollowThePerElementRule) {
  for (const BroadcastCase& c : kBroadcasts) {
    const BroadcastRows rows(c.out, c.in);
    const std::string name = "output of " + std::to_string(element_count(c.out)) + ", case " +
                             std::to_string(&c - kBroadcasts);
    ASSERT_EQ(rows.walkable(), c.walkable) << name;
    if (!c.walkable) continue;
    const std::int64_t n = element_count(c.out);
    // Whole ranges, ranges cut inside rows, and single elements.
    for (const auto& [begin, end] : std::vector<std::pair<std::int64_t, std::int64_t>>{
             {0, n}, {1, n - 1}, {n / 3, 2 * n / 3 + 1}, {n - 1, n}, {0, 1}, {n / 2, n / 2}}) {
      std::vector<std::vector<std::int64_t>> seen(c.in.size(), std::vector<std::int64_t>(static_cast<size_t>(n), -1));
      rows.for_pieces(begin, end, [&](std::int64_t o, std::int64_t len, const std::int64_t* at) {
        ASSERT_LE(len, rows.row()) << name;
        for (size_t j = 0; j < c.in.size(); ++j)
          for (std::int64_t i = 0; i < len; ++i) seen[j][static_cast<size_t>(o + i)] = at[j] + i * rows.steps()[j];
      });
      // The runs of rows: each piece r of a run at its input offsets plus r times the deltas.
      std::vector<std::vector<std::int64_t>> run_seen(c.in.size(), std::vector<std::int64_t>(static_cast<size_t>(n), -1));
      rows.for_row_runs(begin, end,
                        [&](std::int64_t o, std::int64_t count, std::int64_t len, const std::int64_t* at,
                            const std::int64_t* delta) {
                          for (std::int64_t r = 0; r < count; ++r)
                            for (size_t j = 0; j < c.in.size(); ++j)
                              for (std::int64_t i = 0; i < len; ++i)
                                run_seen[j][static_cast<size_t>(o + r * rows.row() + i)] =
                                    at[j] + r * delta[j] + i * rows.steps()[j];
                        });
      for (size_t j = 0; j < c.in.size(); ++j)
        for (std::int64_t o = 0; o < n; ++o) {
          const std::int64_t expected = o >= begin && o < end ? source(o, c.out, c.in[j]) : -1;
          ASSERT_EQ(seen[j][static_cast<size_t>(o)], expected) << name << ", input " << j << ", element " << o;
          ASSERT_EQ(run_seen[j][static_cast<size_t>(o)], expected) << name << ", runs, input " << j << ", element " << o;
        }
    }
  }
}

template <typename T>
class ElementwiseKernels : public ::testing::Test {};
using ElementTypes = ::testing::Types<int, float, double>;
TYPED_TEST_SUITE(ElementwiseKernels, ElementTypes);

// "add" of two or three inputs: each element 0 + the inputs in order, in T.
TYPED_TEST(ElementwiseKernels, AddEqualsThePlainSum) {
  using T = TypeParam;
  unsigned seed = 1;
  for (const BroadcastCase& c : kBroadcasts) {
    if (!c.walkable) continue;  // "add" refuses extents that do not broadcast
    if (!broadcastable(c)) continue;
    KernelGraph g;
    std::vector<tarq::Op*> xs;
    std::vector<std::vector<int>> shapes = c.in;
    shapes.push_back(c.out);  // a third input of the output's shape
    for (size_t j = 0; j < shapes.size(); ++j) xs.push_back(g.data("x" + std::to_string(j), shapes[j], type_of<T>()));
    tarq::Op* y = g.op("add", "y").inputs("input", xs).output_type(type_of<T>()).build();
    ASSERT_EQ(y->get_output_tensor()->get_shape(), c.out);
    CPUOPBase* kernel = make_kernel(y);
    for (platform::os::CpuCap cap : caps_to_run()) {
      platform::os::ScopedCpuCap scoped(cap);
      for (int mode : {0, 3}) {
        std::vector<std::vector<T>> values;
        for (size_t j = 0; j < xs.size(); ++j) {
          values.push_back(sample<T>(static_cast<size_t>(element_count(shapes[j])), ++seed));
          set_words(xs[j], values.back());
        }
        std::vector<T> expected(static_cast<size_t>(element_count(c.out)));
        for (std::int64_t o = 0; o < element_count(c.out); ++o) {
          T sum = T(0);
          for (size_t j = 0; j < xs.size(); ++j)
            sum = wrap_sum(sum, values[j][static_cast<size_t>(source(o, c.out, shapes[j]))]);
          expected[static_cast<size_t>(o)] = sum;
        }
        ScopedRunMode run_mode(mode);
        visit(kernel, mode);
        EXPECT_TRUE(same(words<T>(y), expected))
            << "case " << (&c - kBroadcasts) << ", run mode " << mode << ", cap " << platform::os::cpu_cap_name(cap);
      }
    }
  }
}

// "eltwise" ADD and MUL with size-1 dims broadcast: the output starts at 0 (ADD) or 1 (MUL)
// and takes every input in order.
TYPED_TEST(ElementwiseKernels, EltwiseEqualsThePlainLoop) {
  using T = TypeParam;
  unsigned seed = 100;
  for (const char* type : {"ADD", "MUL"})
    for (const BroadcastCase& c : kBroadcasts) {
      if (!broadcastable(c) || c.out.size() > 5) continue;
      KernelGraph g;
      std::vector<tarq::Op*> xs;
      for (size_t j = 0; j < c.in.size(); ++j) xs.push_back(g.data("x" + std::to_string(j), c.in[j], type_of<T>()));
      tarq::Op* y =
          g.op("eltwise", "y").inputs("input", xs).attr("type", type).attr("shape", c.out).attr("data_type", type_of<T>()).build();
      CPUOPBase* kernel = make_kernel(y);
      const bool mul = std::string(type) == "MUL";
      for (platform::os::CpuCap cap : caps_to_run()) {
        platform::os::ScopedCpuCap scoped(cap);
        for (int mode : {0, 3}) {
          std::vector<std::vector<T>> values;
          for (size_t j = 0; j < xs.size(); ++j) {
            values.push_back(sample<T>(static_cast<size_t>(element_count(c.in[j])), ++seed));
            set_words(xs[j], values.back());
          }
          std::vector<T> expected(static_cast<size_t>(element_count(c.out)));
          for (std::int64_t o = 0; o < element_count(c.out); ++o) {
            T acc = mul ? T(1) : T(0);
            for (size_t j = 0; j < xs.size(); ++j) {
              const T v = values[j][static_cast<size_t>(source(o, c.out, c.in[j]))];
              acc = mul ? wrap_product(acc, v) : wrap_sum(acc, v);
            }
            expected[static_cast<size_t>(o)] = acc;
          }
          ScopedRunMode run_mode(mode);
          visit(kernel, mode);
          EXPECT_TRUE(same(words<T>(y), expected)) << type << ", case " << (&c - kBroadcasts) << ", run mode "
                                                   << mode << ", cap " << platform::os::cpu_cap_name(cap);
        }
      }
    }
}

// The relu family in one pass: lengths around the vector width, NaN, -0.0, 0, 6 and the
// infinities included.
TYPED_TEST(ElementwiseKernels, ReluFamilyEqualsThePlainRules) {
  using T = TypeParam;
  const float alpha = 0.1f;
  const std::vector<T> slopes = {T(0.5), T(-2), T(3)};
  unsigned seed = 200;
  for (int length : {1, 3, 7, 8, 9, 17, 45}) {
    KernelGraph g;
    tarq::Op* x = g.data("x", {1, length * 3}, type_of<T>());
    tarq::Op* relu = g.op("relu", "relu").input(x).output_type(type_of<T>()).build();
    tarq::Op* relu6 = g.op("relu6", "relu6").input(x).output_type(type_of<T>()).build();
    tarq::Op* leaky = g.op("leaky-relu", "leaky").input(x).attr("alpha", alpha).output_type(type_of<T>()).build();
    tarq::Op* w = g.data("w", {3}, type_of<T>());
    tarq::Op* prelu = g.op("prelu", "prelu").input(x).input("weight", w).output_type(type_of<T>()).build();
    set_words(w, slopes);
    for (platform::os::CpuCap cap : caps_to_run()) {
      platform::os::ScopedCpuCap scoped(cap);
      const std::vector<T> in = sample<T>(static_cast<size_t>(length) * 3, ++seed);
      set_words(x, in);
      std::vector<T> e_relu, e_relu6, e_leaky, e_prelu;
      for (size_t i = 0; i < in.size(); ++i) {
        const T v = in[i];
        e_relu.push_back(v < T(0) ? T(0) : v);
        e_relu6.push_back(v < T(0) ? T(0) : v > T(6) ? T(6) : v);
        if constexpr (std::is_same_v<T, int>)
          e_leaky.push_back(v < 0 ? static_cast<int>(std::trunc(static_cast<float>(v) * alpha)) : v);
        else
          e_leaky.push_back(v < T(0) ? v * static_cast<T>(alpha) : v);
        e_prelu.push_back(v < T(0) ? wrap_product(v, slopes[i % 3]) : v);
      }
      const std::string at = "length " + std::to_string(length * 3) + ", cap " + platform::os::cpu_cap_name(cap);
      visit(make_kernel(relu));
      EXPECT_TRUE(same(words<T>(relu), e_relu)) << "relu, " << at;
      visit(make_kernel(relu6));
      EXPECT_TRUE(same(words<T>(relu6), e_relu6)) << "relu6, " << at;
      visit(make_kernel(leaky));
      EXPECT_TRUE(same(words<T>(leaky), e_leaky)) << "leaky-relu, " << at;
      visit(make_kernel(prelu));
      EXPECT_TRUE(same(words<T>(prelu), e_prelu)) << "prelu, " << at;
    }
  }
}

template <typename T>
class PreluSlopes : public ::testing::Test {};
using FloatTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(PreluSlopes, FloatTypes);

// "prelu" with one slope per channel, every slope different, on rows of 4 to 17 channels:
// whole vectors of slopes (4 and 8 lanes), a vector and a tail, and two vectors and a tail,
// each element against the slope of its own channel.
TYPED_TEST(PreluSlopes, EveryChannelTakesItsOwnSlope) {
  using T = TypeParam;
  unsigned seed = 500;
  for (int count : {4, 8, 9, 16, 17}) {
    std::vector<T> slopes;
    for (int k = 0; k < count; ++k) slopes.push_back(T(k % 2 == 0 ? 1 : -1) * (T(0.5) + T(0.25) * T(k)));
    KernelGraph g;
    tarq::Op* x = g.data("x", {2, 3, count}, type_of<T>());
    tarq::Op* w = g.data("w", {count}, type_of<T>());
    tarq::Op* prelu = g.op("prelu", "prelu").input(x).input("weight", w).output_type(type_of<T>()).build();
    set_words(w, slopes);
    for (platform::os::CpuCap cap : caps_to_run()) {
      platform::os::ScopedCpuCap scoped(cap);
      const std::vector<T> in = sample<T>(static_cast<size_t>(6 * count), ++seed);
      set_words(x, in);
      std::vector<T> expected;
      for (size_t i = 0; i < in.size(); ++i) {
        const T v = in[i];
        expected.push_back(v < T(0) ? v * slopes[i % static_cast<size_t>(count)] : v);
      }
      visit(make_kernel(prelu));
      EXPECT_TRUE(same(words<T>(prelu), expected))
          << count << " slopes, path " << wesk::cpu::elementwise_path() << ", cap " << platform::os::cpu_cap_name(cap);
    }
  }
}

// "neg" flips the sign bit of float and double (int: 0 - x wrapping); "hard-sigmoid" is
// min(max(x + 3, 0), 6) / 6 in double, NaN giving 0.
TYPED_TEST(ElementwiseKernels, NegAndHardSigmoidEqualThePlainRules) {
  using T = TypeParam;
  unsigned seed = 300;
  for (int length : {1, 4, 5, 8, 13, 40}) {
    KernelGraph g;
    tarq::Op* x = g.data("x", {1, length}, type_of<T>());
    tarq::Op* neg = g.op("neg", "neg").input(x).output_type(type_of<T>()).build();
    tarq::Op* hsig = g.op("hard-sigmoid", "hsig").input(x).output_type(type_of<T>()).build();
    for (platform::os::CpuCap cap : caps_to_run()) {
      platform::os::ScopedCpuCap scoped(cap);
      const std::vector<T> in = sample<T>(static_cast<size_t>(length), ++seed);
      set_words(x, in);
      std::vector<T> e_neg, e_hsig;
      for (T v : in) {
        if constexpr (std::is_same_v<T, int>) {
          e_neg.push_back(static_cast<int>(0u - static_cast<std::uint32_t>(v)));
        } else {
          using Bits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
          e_neg.push_back(std::bit_cast<T>(std::bit_cast<Bits>(v) ^ (Bits(1) << (sizeof(T) * 8 - 1))));
        }
        double s = static_cast<double>(v) + 3.0;
        s = 0.0 < s ? s : 0.0;
        s = s < 6.0 ? s : 6.0;
        e_hsig.push_back(std::is_same_v<T, int> ? static_cast<T>(std::trunc(s / 6.0)) : static_cast<T>(s / 6.0));
      }
      const std::string at = "length " + std::to_string(length) + ", cap " + platform::os::cpu_cap_name(cap);
      visit(make_kernel(neg));
      if constexpr (std::is_same_v<T, int>) {
        EXPECT_EQ(words<T>(neg), e_neg) << "neg, " << at;
      } else {
        // The sign flip keeps every payload: compare the bits, NaN included.
        EXPECT_TRUE(same_bits(words<T>(neg), e_neg)) << "neg, " << at;
      }
      visit(make_kernel(hsig));
      EXPECT_TRUE(same(words<T>(hsig), e_hsig)) << "hard-sigmoid, " << at;
    }
  }
}

TEST(ElementwiseVector, ThePathFollowsTheCap) {
  {
    platform::os::ScopedCpuCap none(platform::os::CpuCap::none);
    EXPECT_STREQ(wesk::cpu::elementwise_path(), "scalar");
  }
  {
    platform::os::ScopedCpuCap avx(platform::os::CpuCap::avx);
    EXPECT_STREQ(wesk::cpu::elementwise_path(), "scalar");
  }
  const bool avx2 = platform::os::cpu_features_from(platform::os::probe_cpuid()).avx2;
  if (!avx2) GTEST_SKIP() << "the processor has no AVX2";
  platform::os::ScopedCpuCap capped(platform::os::CpuCap::avx2);
  EXPECT_STREQ(wesk::cpu::elementwise_path(), "avx2");
}

// The two-input kernels row by row: "sub" (BinaryBase) and "max", "min" (BroadcastPair) over
// every two-input broadcast the graph accepts, in a run mode that splits and in one that
// does not.
TYPED_TEST(ElementwiseKernels, TwoInputKernelsEqualThePlainLoops) {
  using T = TypeParam;
  unsigned seed = 400;
  for (const BroadcastCase& c : kBroadcasts) {
    if (c.in.size() != 2) continue;
    if (!broadcastable(c)) continue;
    KernelGraph g;
    tarq::Op* a = g.data("a", c.in[0], type_of<T>());
    tarq::Op* b = g.data("b", c.in[1], type_of<T>());
    tarq::Op* sub = g.op("sub", "sub").input(a).input(b).output_type(type_of<T>()).build();
    tarq::Op* mx = g.op("max", "max").input(a).input(b).output_type(type_of<T>()).build();
    tarq::Op* mn = g.op("min", "min").input(a).input(b).output_type(type_of<T>()).build();
    ASSERT_EQ(sub->get_output_tensor()->get_shape(), c.out);
    for (int mode : {0, 3}) {
      ScopedRunMode run_mode(mode);
      const std::vector<T> va = sample<T>(static_cast<size_t>(element_count(c.in[0])), ++seed),
                           vb = sample<T>(static_cast<size_t>(element_count(c.in[1])), ++seed);
      set_words(a, va);
      set_words(b, vb);
      std::vector<T> e_sub, e_max, e_min;
      for (std::int64_t o = 0; o < element_count(c.out); ++o) {
        const T x = va[static_cast<size_t>(source(o, c.out, c.in[0]))];
        const T y = vb[static_cast<size_t>(source(o, c.out, c.in[1]))];
        if constexpr (std::is_same_v<T, int>)
          e_sub.push_back(static_cast<int>(static_cast<std::uint32_t>(x) - static_cast<std::uint32_t>(y)));
        else
          e_sub.push_back(x - y);
        e_max.push_back(x < y ? y : x);
        e_min.push_back(y < x ? y : x);
      }
      const std::string at = "case " + std::to_string(&c - kBroadcasts) + ", run mode " + std::to_string(mode);
      visit(make_kernel(sub), mode);
      EXPECT_TRUE(same(words<T>(sub), e_sub)) << "sub, " << at;
      visit(make_kernel(mx), mode);
      EXPECT_TRUE(same(words<T>(mx), e_max)) << "max, " << at;
      visit(make_kernel(mn), mode);
      EXPECT_TRUE(same(words<T>(mn), e_min)) << "min, " << at;
    }
  }
}
