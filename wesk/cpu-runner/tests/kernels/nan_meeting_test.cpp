// Where two NaNs meet, the same bits under every cap and in run modes 0 and 3: batch
// normalization and the products ("mul", "binary_mul") store the one NaN 0x7fc00000 (double:
// 0x7ff8000000000000; which operand's NaN a product keeps depends on the order the generated
// code puts them in, which differs between the vector paths and their scalar rests); a
// difference, a quotient and a sum keep the first operand's, whichever input is broadcast.
// The same inside a matmul's tasks.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "cpu_runner.h"
#include "kernel_harness.h"
#include "op/range_work.h"
#include "platform/os/cpu_features.h"
#include "runner/runner_test_util.h"

using namespace kernel_test;

namespace {

const float kNanA = std::bit_cast<float>(0xffc00000u);
const float kNanB = std::bit_cast<float>(0x7fc01234u);

// Lengths through the scalar rests and the whole vectors of each path.
const int kLengths[] = {1, 7, 16, 37, 1000};

template <typename T>
using Bits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;

// The NaN the kernels store, and a and b widened (a float NaN keeps its payload in double).
template <typename T>
Bits<T> stored_bits() {
  if constexpr (sizeof(T) == 4)
    return 0x7fc00000u;
  else
    return 0x7ff8000000000000ull;
}

template <typename T>
std::vector<T> filled(int n, float v) {
  return std::vector<T>(static_cast<size_t>(n), static_cast<T>(v));
}

template <typename T>
std::string hex(T bits) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(bits));
  return text;
}

// Element i of `values` has the bits expected[i].
template <typename T>
::testing::AssertionResult each_bits(const std::vector<T>& values, const std::vector<Bits<T>>& expected) {
  if (values.size() != expected.size())
    return ::testing::AssertionFailure() << values.size() << " elements, not " << expected.size();
  for (size_t i = 0; i < values.size(); ++i)
    if (std::bit_cast<Bits<T>>(values[i]) != expected[i])
      return ::testing::AssertionFailure() << "element " << i << " of " << values.size() << " is "
                                           << hex(std::bit_cast<Bits<T>>(values[i])) << ", not " << hex(expected[i]);
  return ::testing::AssertionSuccess();
}

// Every element of `values` has the bits `bits`.
template <typename T>
::testing::AssertionResult all_bits(const std::vector<T>& values, Bits<T> bits) {
  return each_bits(values, std::vector<Bits<T>>(values.size(), bits));
}

// Runs `y` under every cap in run modes 0 and 3 and checks every output element: element i
// has the bits expected[i].
template <typename T>
void expect_each_path(const tarq::Op* y, const std::function<void()>& set_inputs, const std::vector<Bits<T>>& expected,
                      const std::string& what) {
  for (platform::os::CpuCap cap : platform::os::available_cpu_caps()) {
    platform::os::ScopedCpuCap scoped(cap);
    for (int mode : {0, 3}) {
      ScopedRunMode run_mode(mode);
      set_inputs();
      run_op(y);
      EXPECT_TRUE(each_bits(words<T>(y), expected))
          << what << ", cap " << platform::os::cpu_cap_name(cap) << ", run mode " << mode;
    }
  }
}
// The same, every element of the output with the bits `bits`.
template <typename T>
void expect_each_path(const tarq::Op* y, const std::function<void()>& set_inputs, Bits<T> bits,
                      const std::string& what) {
  const std::vector<Bits<T>> expected(static_cast<size_t>(y->get_output_tensor()->get_element_num()), bits);
  expect_each_path<T>(y, set_inputs, expected, what);
}

// A two-input op of `type` over a and b; "binary_mul" has no definition of its own, so its
// output is named.
tarq::Op* binary_op(KernelGraph& g, const std::string& type, tarq::Op* a, tarq::Op* b, const std::vector<int>& shape,
                    const std::string& data_type, const std::string& name = "y") {
  OpBuilder op = g.op(type, name);
  op.inputs("input", {a, b});
  if (type == "binary_mul") op.attr("shape", shape).attr("data_type", data_type);
  return op.build();
}

// A batchnorm over c channels whose factors are NaN (a variance of -1, epsilon 0), its
// parameters constants (added to `ops` when given).
tarq::Op* nan_factors_batchnorm(KernelGraph& g, const std::string& name, tarq::Op* x, int c, const std::string& type,
                                std::vector<tarq::Op*>* ops) {
  auto param = [&](const char* arg, float v) {
    tarq::Op* p = g.constant<float>(name + "_" + arg, {c}, "FLOAT32", std::vector<float>(static_cast<size_t>(c), v));
    if (ops != nullptr) ops->push_back(p);
    return p;
  };
  return g.op("batchnorm", name)
      .input(x)
      .input("gamma", param("gamma", 1.0f))
      .input("beta", param("beta", 0.0f))
      .input("moving_mean", param("moving_mean", 0.0f))
      .input("moving_var", param("moving_var", -1.0f))
      .attr("axis", 1)
      .attr("epsilon", 0.0f)
      .output_type(type)
      .build();
}

template <typename T>
class NanMeeting : public ::testing::Test {};
using FloatTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(NanMeeting, FloatTypes);

template <typename T>
const char* type_name() {
  return std::is_same_v<T, float> ? "FLOAT32" : "FLOAT64";
}

TYPED_TEST(NanMeeting, TwoInputArithmeticGivesOneNaNOnEveryPath) {
  using T = TypeParam;
  for (const char* type : {"mul", "binary_mul", "div", "sub", "add"})
    for (int n : kLengths)
      for (bool swapped : {false, true}) {
        KernelGraph g;
        tarq::Op* a = g.data("a", {1, n}, type_name<T>());
        tarq::Op* b = g.data("b", {1, n}, type_name<T>());
        tarq::Op* y = binary_op(g, type, a, b, {1, n}, type_name<T>());
        const float first = swapped ? kNanB : kNanA;
        const bool product = std::string(type).find("mul") != std::string::npos;
        expect_each_path<T>(
            y,
            [&] {
              set_words<T>(a, filled<T>(n, first));
              set_words<T>(b, filled<T>(n, swapped ? kNanA : kNanB));
            },
            product ? stored_bits<T>() : std::bit_cast<Bits<T>>(static_cast<T>(first)),
            std::string(type) + " of " + std::to_string(n) + (swapped ? ", swapped" : ""));
      }
}

// The NaNs of the broadcast table: float patterns (a double takes the same sign, quiet bit and
// payload, the float's mantissa at the top of its own).
struct NanPair {
  std::uint32_t a, b;
  const char* name;
};
const NanPair kNanPairs[] = {
    {0xffc00000u, 0x7fc01234u, "negative quiet, quiet"},
    {0x7fc01234u, 0xffc00000u, "quiet, negative quiet"},
    {0x7f800001u, 0xffc0abcdu, "signalling, negative quiet"},
    {0xffc0abcdu, 0x7fa00005u, "negative quiet, signalling"},
    {0xff812345u, 0x7f800001u, "negative signalling, signalling"},
    {0x3f800000u, 0xffa00001u, "1, negative signalling"},
    {0x7fc01234u, 0xbf800000u, "quiet, -1"},
    {0x7f800000u, 0xff800000u, "inf, -inf"},
};

template <typename T>
T from_float_bits(std::uint32_t f) {
  const float x = std::bit_cast<float>(f);
  if constexpr (sizeof(T) == 4) {
    return x;
  } else {
    if (x == x) return static_cast<double>(x);
    return std::bit_cast<double>((static_cast<std::uint64_t>(f >> 31) << 63) | 0x7ff0000000000000ull |
                                 (static_cast<std::uint64_t>(f & 0x7fffffu) << 29));
  }
}

// What a sum, a difference or a quotient of a and b stores, from the patterns alone: the
// first NaN operand, quieted; else the operation's own result (inf - inf: the processor's
// NaN).
template <typename T>
Bits<T> first_nan_bits(const std::string& type, T a, T b) {
  constexpr Bits<T> kQuiet = sizeof(T) == 4 ? Bits<T>(0x00400000u) : Bits<T>(0x0008000000000000ull);
  if (a != a) return std::bit_cast<Bits<T>>(a) | kQuiet;
  if (b != b) return std::bit_cast<Bits<T>>(b) | kQuiet;
  return std::bit_cast<Bits<T>>(type == "add" ? a + b : type == "sub" ? a - b : a / b);
}

// Each input broadcast along the rows or the columns of the other (the row vector short or
// long against the rows, one value, one value per row), and the same shapes.
struct Broadcast {
  std::vector<int> a, b, out;
};
const Broadcast kBroadcasts[] = {
    {{4, 1}, {4, 40}, {4, 40}}, {{4, 1}, {83}, {4, 83}}, {{1}, {4, 40}, {4, 40}},  {{4, 40}, {4, 1}, {4, 40}},
    {{83}, {4, 1}, {4, 83}},    {{4, 40}, {1}, {4, 40}}, {{7}, {4, 7}, {4, 7}},    {{4, 7}, {7}, {4, 7}},
    {{1, 40}, {4, 1}, {4, 40}}, {{4, 40}, {4, 40}, {4, 40}}};

std::string dims_text(const std::vector<int>& dims) {
  std::string text = "[";
  for (size_t i = 0; i < dims.size(); ++i) text += (i == 0 ? "" : ",") + std::to_string(dims[i]);
  return text + "]";
}

int count_of(const std::vector<int>& dims) {
  int count = 1;
  for (int d : dims) count *= d;
  return count;
}

// A sum, a difference and a quotient keep the first operand's NaN whichever input is
// broadcast, under every cap and run mode.
TYPED_TEST(NanMeeting, BroadcastArithmeticKeepsTheFirstOperandsNaN) {
  using T = TypeParam;
  for (const char* type : {"add", "sub", "div"})
    for (const Broadcast& shapes : kBroadcasts) {
      KernelGraph g;
      tarq::Op* a = g.data("a", shapes.a, type_name<T>());
      tarq::Op* b = g.data("b", shapes.b, type_name<T>());
      tarq::Op* y = g.op(type, "y").inputs("input", {a, b}).output_shape(shapes.out).build();
      for (const NanPair& pair : kNanPairs) {
        const T va = from_float_bits<T>(pair.a), vb = from_float_bits<T>(pair.b);
        expect_each_path<T>(
            y,
            [&] {
              set_words<T>(a, std::vector<T>(static_cast<size_t>(count_of(shapes.a)), va));
              set_words<T>(b, std::vector<T>(static_cast<size_t>(count_of(shapes.b)), vb));
            },
            first_nan_bits<T>(type, va, vb),
            std::string(type) + " " + dims_text(shapes.a) + " " + dims_text(shapes.b) + ", " + pair.name);
      }
    }
}

// A column a [32, 1] with a NaN in one row, plus b [32, 40]: every element of that row is a's
// NaN, quieted, also where b holds NaNs of its own there; every other element is the sum, or
// b's NaN, quieted, where b holds one. The NaN row in the first block of 16 rows and past
// it, under every cap and run mode.
TYPED_TEST(NanMeeting, ABroadcastColumnsNaNRowKeepsItsNaN) {
  using T = TypeParam;
  constexpr int kRows = 32, kCols = 40;
  KernelGraph g;
  tarq::Op* a = g.data("a", {kRows, 1}, type_name<T>());
  tarq::Op* b = g.data("b", {kRows, kCols}, type_name<T>());
  tarq::Op* y = g.op("add", "y").inputs("input", {a, b}).output_shape({kRows, kCols}).build();
  for (std::uint32_t a_nan : {0xffc00000u, 0x7f800001u, 0x7fc01234u})
    for (int nan_row : {0, 9, 15, 16, 21, 31}) {
      std::vector<T> va(kRows), vb(static_cast<size_t>(kRows * kCols));
      for (int r = 0; r < kRows; ++r) va[static_cast<size_t>(r)] = static_cast<T>(r) * T(0.75) - T(11.5);
      va[static_cast<size_t>(nan_row)] = from_float_bits<T>(a_nan);
      for (size_t i = 0; i < vb.size(); ++i) vb[i] = static_cast<T>(static_cast<int>(i * 7 % 23)) * T(0.125) - T(1.375);
      // b's NaNs in every fifth column of the NaN row and, shifted, of the row after it.
      const int next_row = (nan_row + 1) % kRows;
      for (int j = 0; j < kCols; j += 5) {
        vb[static_cast<size_t>(nan_row * kCols + j)] = from_float_bits<T>(0x7fc0abcdu);
        vb[static_cast<size_t>(next_row * kCols + j + 2)] = from_float_bits<T>(0xff812345u);
      }
      std::vector<Bits<T>> expected;
      for (int r = 0; r < kRows; ++r)
        for (int j = 0; j < kCols; ++j)
          expected.push_back(
              first_nan_bits<T>("add", va[static_cast<size_t>(r)], vb[static_cast<size_t>(r * kCols + j)]));
      expect_each_path<T>(
          y,
          [&] {
            set_words<T>(a, va);
            set_words<T>(b, vb);
          },
          expected, "a's NaN " + hex(a_nan) + " in row " + std::to_string(nan_row));
    }
}

// x 0x7fc01234 with a variance of -1: the factors of the channel are NaN as well.
TYPED_TEST(NanMeeting, BatchNormalizationStoresOneNaN) {
  using T = TypeParam;
  for (int c : kLengths) {
    KernelGraph g;
    tarq::Op* x = g.data("x", {3, c}, type_name<T>());
    tarq::Op* y = nan_factors_batchnorm(g, "y", x, c, type_name<T>(), nullptr);
    expect_each_path<T>(
        y, [&] { set_words<T>(x, filled<T>(3 * c, kNanB)); }, stored_bits<T>(),
        "batchnorm of " + std::to_string(c) + " channels");
  }
}

// A matmul whose every output is NaN (a NaN in each row of the input), then in its tasks a
// product by a NaN vector of one value per column, or a batch normalization whose factors
// are NaN: the NaN the kernels store, as when they run on their own.
TEST(NanMeetingInTasks, AProductAndABatchNormalizationAfterAMatmulStoreOneNaN) {
  for (int n : {7, 16, 37})
    for (const char* after : {"mul", "binary_mul", "batchnorm"}) {
      SCOPED_TRACE(std::string(after) + " of " + std::to_string(n) + " columns");
      KernelGraph g;
      tarq::Op* x = g.data("x", {5, 3});
      tarq::Op* w = g.constant<float>("w", {3, n}, "FLOAT32", filled<float>(3 * n, 0.5f));
      tarq::Op* y =
          g.op("matmul", "y").inputs("input", {x, w}).attr("transpose_a", false).attr("transpose_b", false).build();
      std::vector<tarq::Op*> ops{w, y};
      tarq::Op* z;
      if (std::string(after) == "batchnorm") {
        z = nan_factors_batchnorm(g, "z", y, n, "FLOAT32", &ops);
      } else {
        ops.push_back(g.constant<float>("s", {1, n}, "FLOAT32", filled<float>(n, kNanA)));
        z = binary_op(g, after, y, ops.back(), {5, n}, "FLOAT32", "z");
      }
      ops.push_back(z);
      wesk::cpu::CPURunner runner(g.cpu_subgraph(ops), nullptr);
      for (wesk::cpu::CPUOPBase* k : runner.get_cpu_ops())
        if (k->get_op() == y) {
          EXPECT_EQ(dynamic_cast<wesk::cpu::RangeWorkSource*>(k)->range_work().size(), 1u);
        }
      const std::vector<wesk::TensorBuffer*> inputs = runner.get_inputs(), outputs = runner.get_outputs();
      ASSERT_EQ(outputs.size(), 1u);
      for (platform::os::CpuCap cap : platform::os::available_cpu_caps()) {
        platform::os::ScopedCpuCap scoped(cap);
        for (int mode : {0, 3}) {
          ScopedRunMode run_mode(mode);
          runner_test::put_floats(inputs[0], {kNanB, 1, 2, 3, kNanB, 4, 5, 6, kNanB, kNanB, 0, 0, 7, 8, kNanB});
          const auto [job, status] = runner.execute_async(inputs, outputs);
          ASSERT_EQ(status, 0);
          ASSERT_EQ(runner.wait(job, 0), 0);
          EXPECT_TRUE(all_bits<float>(runner_test::floats_at(outputs[0], static_cast<size_t>(5 * n)), 0x7fc00000u))
              << "cap " << platform::os::cpu_cap_name(cap) << ", run mode " << mode;
        }
      }
    }
}

}  // namespace
