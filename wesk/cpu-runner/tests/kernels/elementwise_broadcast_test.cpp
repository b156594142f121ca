// The broadcasting elementwise kernels against a plain right-aligned broadcast over random
// shapes, in run modes 0 and 3: "add", "div", "binary_mul", "sub", "max", "min", "mul" and
// "mac-fix".
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "kernel_harness.h"

using namespace kernel_test;

namespace {

using Shape = std::vector<int>;

// Product of the dims, built in 64 bits. An empty shape would give 1, since the loop then leaves n
// at its start.
std::int64_t count_of(const Shape& s) {
  std::int64_t n = 1;
  for (int d : s) n *= d;
  return n;
}

// The flat index in `in` (aligned at the last dims of `out`, dims of 1 read at 0) of the
// output element with flat index i.
std::int64_t source_index(std::int64_t i, const Shape& in, const Shape& out) {
  // Peels the coordinates off from the last dim, which varies fastest: with out {2, 3, 4}, i = 17
  // gives 17 % 4 = 1, then 4 % 3 = 1, then 1, so (1, 1, 1).
  std::vector<int> coord(out.size());
  for (size_t k = out.size(); k-- > 0;) {
    coord[k] = static_cast<int>(i % out[k]);
    i /= out[k];
  }
  std::int64_t index = 0;
  // The number of leading output dims the input lacks. It is unsigned, so the input's rank must
  // not exceed the output's. For in {3, 1} and the coordinates (1, 1, 1) above, skip is 1 and the
  // index goes 0 * 3 + 1 = 1, then 1 * 1 + 0 = 1.
  const size_t skip = out.size() - in.size();
  for (size_t k = 0; k < in.size(); ++k) index = index * in[k] + (in[k] == 1 ? 0 : coord[skip + k]);
  return index;
}

// An output shape of rank 1 to 4 and `n` input shapes broadcasting to it: a suffix of the
// output's dims, each kept or made 1.
struct Shapes {
  Shape out;
  std::vector<Shape> in;
};
// The inputs alone may not determine the output: an output dim of 4 can be 1 or absent in every
// input. Callers therefore have to give the op s.out explicitly.
Shapes random_shapes(std::mt19937& rng, int n) {
  // coin is 0 in one draw of three, so about a third of the kept dims turn into 1.
  std::uniform_int_distribution<int> rank(1, 4), dim(1, 4), coin(0, 2);
  Shapes s;
  const int r = rank(rng);
  for (int k = 0; k < r; ++k) s.out.push_back(dim(rng));
  for (int j = 0; j < n; ++j) {
    std::uniform_int_distribution<int> keep(1, r);
    // At least one trailing dim is kept, so no input has rank 0.
    const int rin = keep(rng);
    Shape in(s.out.end() - rin, s.out.end());
    for (int& d : in)
      if (coin(rng) == 0) d = 1;
    s.in.push_back(in);
  }
  return s;
}

template <typename T>
std::vector<T> random_values(std::mt19937& rng, std::int64_t n) {
  std::uniform_int_distribution<int> v(-40, 40);
  std::vector<T> out(static_cast<size_t>(n));
  // For float these are quarters from -10 to 10, exact in binary, so the sums and products formed
  // from them here are exact too. For int the divisor is 1 and the values stay whole.
  for (T& x : out) x = static_cast<T>(v(rng)) / (std::is_same_v<T, int> ? 1 : 4);
  return out;
}

// The plain element operations; the int ones wrap and never trap.
int wrap(std::int64_t v) { return static_cast<int>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(v))); }
int int_quotient(int a, int b) {
  // A zero divisor is reachable, as random_values includes 0: 5 / 0 expects the largest int, -5 /
  // 0 the smallest, 0 / 0 gives 0.
  if (b == 0) return a == 0 ? 0 : (a > 0 ? std::numeric_limits<int>::max() : std::numeric_limits<int>::min());
  // This quotient does not fit in an int, and the plain division below would be undefined for it.
  if (a == std::numeric_limits<int>::min() && b == -1) return std::numeric_limits<int>::max();
  return a / b;
}

// One op type with its reference for both element types; run_binary_cases picks the function by T.
struct BinaryCase {
  const char* type;
  std::function<int(int, int)> on_int;
  std::function<float(float, float)> on_float;
};

// The int products and differences are taken in 64 bits before wrap, because overflow in int would
// be undefined.
const BinaryCase kBinaryCases[] = {
    {"div", int_quotient, [](float a, float b) { return a / b; }},
    {"binary_mul", [](int a, int b) { return wrap(std::int64_t{a} * b); }, [](float a, float b) { return a * b; }},
    {"sub", [](int a, int b) { return wrap(std::int64_t{a} - b); }, [](float a, float b) { return a - b; }},
    {"max", [](int a, int b) { return a < b ? b : a; }, [](float a, float b) { return a < b ? b : a; }},
    {"min", [](int a, int b) { return b < a ? b : a; }, [](float a, float b) { return b < a ? b : a; }},
    {"mul", [](int a, int b) { return wrap(std::int64_t{a} * b); }, [](float a, float b) { return a * b; }},
};

// Floats are compared by bits because == would take -0.0 for 0.0 and could never match a NaN,
// which "div" yields for 0 / 0.
template <typename T>
void expect_same(const std::vector<T>& actual, const std::vector<T>& expected, const std::string& what) {
  if constexpr (std::is_same_v<T, int>)
    EXPECT_EQ(actual, expected) << what;
  else
    EXPECT_TRUE(same_bits(actual, expected)) << what;
}

// Gives text such as "out [2 3 ] in [3 ] in [1 ]", enough to identify the failing broadcast.
std::string shape_text(const Shapes& s) {
  std::string t = "out [";
  for (int d : s.out) t += std::to_string(d) + " ";
  t += "]";
  for (const Shape& in : s.in) {
    t += " in [";
    for (int d : in) t += std::to_string(d) + " ";
    t += "]";
  }
  return t;
}

template <typename T>
void run_binary_cases(const std::string& type_name, std::uint32_t seed) {
  // One generator feeds shapes and values in turn, so adding a case or reordering the draws
  // changes every later input.
  std::mt19937 rng(seed);
  for (int round = 0; round < 12; ++round) {
    for (const BinaryCase& c : kBinaryCases) {
      KernelGraph g;
      const Shapes s = random_shapes(rng, 2);
      tarq::Op* a = g.data("a", s.in[0], type_name);
      tarq::Op* b = g.data("b", s.in[1], type_name);
      OpBuilder ob = g.op(c.type, "y");
      ob.input(a).input(b).output_type(type_name).output_shape(s.out);
      if (std::string(c.type) == "binary_mul") ob.attr("shape", s.out).attr("data_type", type_name);
      tarq::Op* y = ob.build();
      const std::vector<T> va = random_values<T>(rng, count_of(s.in[0]));
      const std::vector<T> vb = random_values<T>(rng, count_of(s.in[1]));
      set_words<T>(a, va);
      set_words<T>(b, vb);
      // Computed once per graph, so both run modes are held to the same result.
      std::vector<T> expected(static_cast<size_t>(count_of(s.out)));
      for (std::int64_t i = 0; i < count_of(s.out); ++i) {
        const T x = va[static_cast<size_t>(source_index(i, s.in[0], s.out))];
        const T z = vb[static_cast<size_t>(source_index(i, s.in[1], s.out))];
        if constexpr (std::is_same_v<T, int>)
          expected[static_cast<size_t>(i)] = c.on_int(x, z);
        else
          expected[static_cast<size_t>(i)] = c.on_float(x, z);
      }
      for (int mode : {0, 3}) {
        ScopedRunMode run_mode(mode);
        // Refilled before each run, so that elements the kernel leaves unwritten in mode 3 cannot
        // pass with the results of mode 0.
        set_words<T>(y, std::vector<T>(expected.size(), T(7)));
        run_op(y);
        expect_same(words<T>(y), expected, std::string(c.type) + " mode " + std::to_string(mode) + " " + shape_text(s));
      }
    }
  }
}

}  // namespace

TEST(ElementwiseBroadcast, TwoInputOpsMatchThePlainBroadcast) {
  run_binary_cases<int>("INT32", 11);
  run_binary_cases<float>("FLOAT32", 12);
}

TEST(ElementwiseBroadcast, AddOfTwoToFourInputs) {
  std::mt19937 rng(21);
  for (int round = 0; round < 24; ++round) {
    KernelGraph g;
    // Cycles through 2, 3 and 4 inputs, eight rounds of each.
    const int n = 2 + round % 3;
    const Shapes s = random_shapes(rng, n);
    std::vector<tarq::Op*> ins;
    std::vector<std::vector<float>> values;
    for (int j = 0; j < n; ++j) {
      ins.push_back(g.data("x" + std::to_string(j), s.in[static_cast<size_t>(j)]));
      values.push_back(random_values<float>(rng, count_of(s.in[static_cast<size_t>(j)])));
      set_words<float>(ins.back(), values.back());
    }
    tarq::Op* y = g.op("add", "y").inputs("input", ins).output_shape(s.out).build();
    // Starts at zero and adds the inputs in their order.
    std::vector<float> expected(static_cast<size_t>(count_of(s.out)), 0.0f);
    for (std::int64_t i = 0; i < count_of(s.out); ++i)
      for (int j = 0; j < n; ++j)
        expected[static_cast<size_t>(i)] += values[static_cast<size_t>(j)][static_cast<size_t>(
            source_index(i, s.in[static_cast<size_t>(j)], s.out))];
    for (int mode : {0, 3}) {
      ScopedRunMode run_mode(mode);
      run_op(y);
      EXPECT_TRUE(same_bits(words<float>(y), expected)) << "mode " << mode << " " << shape_text(s);
    }
  }
}

TEST(ElementwiseBroadcast, MacFixMatchesThePlainBroadcast) {
  std::mt19937 rng(31);
  for (int round = 0; round < 24; ++round) {
    KernelGraph g;
    const Shapes s = random_shapes(rng, 3);
    std::vector<tarq::Op*> ins;
    std::vector<std::vector<int>> values;
    for (int j = 0; j < 3; ++j) {
      ins.push_back(g.data("x" + std::to_string(j), s.in[static_cast<size_t>(j)], "XINT16"));
      set_fix_point(ins.back(), 0);
      values.push_back(random_values<int>(rng, count_of(s.in[static_cast<size_t>(j)])));
      set_words<int>(ins.back(), values.back());
    }
    // All fix points are 0, so the stored integers are the values themselves and the expected
    // result needs no shift or rounding.
    tarq::Op* y = g.op("mac-fix", "y").inputs("input", ins).output_type("XINT16").output_shape(s.out).fix_point(0)
                      .round_mode("STD_ROUND").build();
    std::vector<int> expected(static_cast<size_t>(count_of(s.out)));
    for (std::int64_t i = 0; i < count_of(s.out); ++i) {
      int v[3];
      for (int j = 0; j < 3; ++j)
        v[j] = values[static_cast<size_t>(j)][static_cast<size_t>(source_index(i, s.in[static_cast<size_t>(j)], s.out))];
      // The middle input is the addend: 3, 5, -4 gives 3 * -4 + 5 = -7. With inputs within 40 of
      // zero the magnitude stays at or below 1640, well inside 16 bits, so no clamping has to be
      // modelled.
      expected[static_cast<size_t>(i)] = v[0] * v[2] + v[1];
    }
    for (int mode : {0, 3}) {
      ScopedRunMode run_mode(mode);
      run_op(y);
      EXPECT_EQ(words<int>(y), expected) << "mode " << mode << " " << shape_text(s);
    }
  }
}
