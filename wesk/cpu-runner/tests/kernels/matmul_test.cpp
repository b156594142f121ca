// "matmul" and "matmul-fix": the instances against a naive broadcast reference, the shape
// checks, the float paths of each processor cap, and the fixed-point scaling and rounding.
#include "op/matmul.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "kernel_harness.h"
#include "op/matmul_fix.h"
#include "platform/os/cpu_features.h"

using namespace kernel_test;
using wesk::cpu::Matmul;
using wesk::cpu::MatmulFix;
using wesk::cpu::matmul_fix_round;

namespace {

// Turns a kernel's template argument into the type name the graph builder takes. A type other than
// int or float falls through to FLOAT64, so a new element type needs its own branch here.
template <typename T>
const char* type_name() {
  if constexpr (std::is_same_v<T, int>) return "INT32";
  else if constexpr (std::is_same_v<T, float>) return "FLOAT32";
  else return "FLOAT64";
}

// The tests fill this with designated initializers, which must follow the order of declaration, so
// moving a field breaks the calls that name fields on both sides of it. The defaults describe a
// plain FLOAT32 product without transposes or bias.
struct MatmulSetup {
  std::vector<int> a{}, b{};
  std::string a_type = "FLOAT32", b_type = "FLOAT32";
  bool transpose_a = false, transpose_b = false;
  std::string bias_type{};  // empty: no bias
  int bias_size = 0;      // 0: N
  std::string op_type = "matmul";
  bool weights = false;  // b under "weights" instead of "input"
  std::vector<int> output_shape{};
  std::string output_type{};  // empty: a_type
};

// The ops of one built graph, kept so a test can write the inputs and read y. bias stays null when
// the setup names no bias type, so test it before use.
struct MatmulOps {
  tarq::Op* a = nullptr;
  tarq::Op* b = nullptr;
  tarq::Op* bias = nullptr;
  tarq::Op* y = nullptr;
};

// N as the product sees it: B is stored as [.., K, N], or as [.., N, K] when transposed, so {5, 4}
// with transpose_b gives 5. B must have rank 2 or more.
int columns_of(const MatmulSetup& s) { return s.transpose_b ? s.b[s.b.size() - 2] : s.b.back(); }

MatmulOps build_matmul(KernelGraph& g, const MatmulSetup& s) {
  MatmulOps ops;
  ops.a = g.data("a", s.a, s.a_type);
  ops.b = g.data("b", s.b, s.b_type);
  OpBuilder builder = g.op(s.op_type, "y");
  builder.input(ops.a).input(s.weights ? "weights" : "input", ops.b);
  if (!s.bias_type.empty()) {
    // An explicit bias_size lets a test ask for a length other than N; otherwise the length
    // follows B, transposed or not.
    ops.bias = g.data("bias", {s.bias_size > 0 ? s.bias_size : columns_of(s)}, s.bias_type);
    builder.input("bias", ops.bias);
  }
  builder.attr("transpose_a", s.transpose_a).attr("transpose_b", s.transpose_b);
  // The default output type is A's, because the kernels accumulate and store in A's element type,
  // as the reference does.
  builder.output_type(s.output_type.empty() ? s.a_type : s.output_type);
  if (!s.output_shape.empty()) builder.output_shape(s.output_shape);
  ops.y = builder.build();
  return ops;
}

// ---------------------------------------------------------------------------------------
// The reference: every output element from its coordinates, batches right-aligned, the
// operands read in their stored (untransposed) layout.

template <typename A, typename B, typename Y>
A ref_step(A out, A a, B b) {
  // Signed overflow is undefined in C++, so product and sum go through uint32 and wrap modulo
  // 2^32: 65536 * 65536 is 2^32 and adds 0.
  if constexpr (std::is_same_v<A, int> && std::is_same_v<B, int>) {
    return static_cast<int>(static_cast<std::uint32_t>(out) + static_cast<std::uint32_t>(b) * static_cast<std::uint32_t>(a));
  } else if constexpr (std::is_same_v<A, int>) {
    // The product and the sum are rounded in Y; the widening to double comes last and only serves
    // the range tests, since a float cannot hold 2147483649 exactly.
    const double v = static_cast<double>(static_cast<Y>(a) * static_cast<Y>(b) + static_cast<Y>(out));
    // NaN has to be caught first: it fails both comparisons below, and converting it to int is
    // undefined.
    if (std::isnan(v)) return 0;
    if (v >= 2147483648.0) return 2147483647;
    // The bound is one below the int32 minimum because the cast truncates toward zero:
    // -2147483648.5 still becomes -2147483648, and only from -2147483649 on does the value no
    // longer fit.
    if (v <= -2147483649.0) return -2147483647 - 1;
    return static_cast<int>(v);
  } else if constexpr (std::is_same_v<A, float> && std::is_same_v<Y, double>) {
    // Product and sum are formed in double and rounded to float once per step, so what float
    // cannot hold is dropped before the next k.
    return static_cast<float>(static_cast<double>(a) * b + static_cast<double>(out));
  } else {
    return static_cast<A>(static_cast<Y>(b) * static_cast<Y>(a) + static_cast<Y>(out));
  }
}

template <typename A, typename Y>
A ref_bias(A out, Y y) {
  // An integer bias wraps like the integer steps do, through uint32.
  if constexpr (std::is_same_v<A, int> && std::is_same_v<Y, int>) {
    return static_cast<int>(static_cast<std::uint32_t>(out) + static_cast<std::uint32_t>(y));
  } else {
    const Y v = static_cast<Y>(out) + y;
    // Computes 1 * v + 0 to borrow the conversion of ref_step, so the biased sum gets the same
    // truncation, saturation and NaN rule: 2 + 0.7 gives 2.7 and is stored as 2.
    if constexpr (std::is_same_v<A, int>) return ref_step<int, Y, Y>(0, 1, v);
    return static_cast<A>(v);
  }
}

// Filled by position in check_random_instance, so the order a, b, out, ta, tb is part of its use.
struct RefShape {
  std::vector<int> a, b, out;  // as stored; out as the op's output
  bool ta = false, tb = false;
};

// Index into a stored operand of the element (row, col) of its multiplied form at the
// output's batch coordinate `batch` (right-aligned, extents of 1 broadcast).
std::int64_t ref_index(const std::vector<int>& dims, bool transposed, const std::vector<int>& batch, int row,
                       int col) {
  // With dims [2, 4, 3], batch (2, 1), row 2 and col 1, the one batch axis pairs with the last
  // batch coordinate, so block is 1 and the index is 1 * 12 + 2 * 3 + 1 = 19.
  const int rank = static_cast<int>(dims.size());
  // rows and cols belong to the multiplied form. For a transposed operand the stored row length is
  // therefore rows: a stored [4, 3] has rows 3 and cols 4, and its element (1, 2) lies at 2 * 3 +
  // 1 = 7.
  const int rows = transposed ? dims[rank - 1] : dims[rank - 2];
  const int cols = transposed ? dims[rank - 2] : dims[rank - 1];
  std::int64_t block = 0;
  // The number of leading batch axes this operand lacks. It must not be negative, so the output
  // needs at least as many batch axes as the operand.
  const int lead = static_cast<int>(batch.size()) - (rank - 2);
  for (int j = 0; j < rank - 2; ++j) {
    // An extent of 1 pins the coordinate to 0, which is what repeats the operand along that axis.
    const int c = dims[j] == 1 ? 0 : batch[static_cast<size_t>(lead + j)];
    block = block * dims[j] + c;
  }
  const std::int64_t in_block = transposed ? static_cast<std::int64_t>(col) * rows + row
                                           : static_cast<std::int64_t>(row) * cols + col;
  return block * rows * cols + in_block;
}

template <typename A, typename B, typename Y>
std::vector<A> ref_matmul(const RefShape& s, const std::vector<A>& a, const std::vector<B>& b,
                          const std::vector<Y>& bias) {
  const int rank = static_cast<int>(s.out.size());
  // K is read from A alone; B is taken to agree, and the loop below would index B wrongly if it
  // did not.
  const int K = s.ta ? s.a[s.a.size() - 2] : s.a.back();
  std::int64_t total = 1;
  for (int d : s.out) total *= d;
  std::vector<A> out(static_cast<size_t>(total));
  std::vector<int> coord(static_cast<size_t>(rank));
  for (std::int64_t i = 0; i < total; ++i) {
    std::int64_t rest = i;
    // Splits the flat index into coordinates with the last axis varying fastest: for an output of
    // [2, 3, 5], index 17 gives column 2, row 0, batch 1.
    for (int j = rank - 1; j >= 0; --j) {
      coord[j] = static_cast<int>(rest % s.out[j]);
      rest /= s.out[j];
    }
    const std::vector<int> batch(coord.begin(), coord.end() - 2);
    const int m = coord[rank - 2], n = coord[rank - 1];
    // The accumulator has A's type, not Y's, so the conversion back to A happens at every step of
    // k. Accumulating in Y and converting once would give other results for the mixed instances.
    A acc = 0;
    for (int k = 0; k < K; ++k)
      acc = ref_step<A, B, Y>(acc, a[ref_index(s.a, s.ta, batch, m, k)], b[ref_index(s.b, s.tb, batch, k, n)]);
    // The bias is indexed by column alone, so every row of every batch gets the same N values,
    // added once after the last step.
    if (!bias.empty()) acc = ref_bias<A, Y>(acc, bias[static_cast<size_t>(n)]);
    out[static_cast<size_t>(i)] = acc;
  }
  return out;
}

template <typename T>
std::vector<T> sample(std::int64_t n, std::mt19937& rng) {
  std::vector<T> v(static_cast<size_t>(n));
  if constexpr (std::is_same_v<T, int>) {
    // With K at most 300 in the random cases, integer sums stay within 300 * 40 * 40 = 480000, so
    // they do not wrap; PerStepConversions covers wrapping with chosen values.
    std::uniform_int_distribution<int> d(-40, 40);
    for (T& x : v) x = d(rng);
  } else {
    std::uniform_real_distribution<double> d(-3.0, 3.0);
    for (T& x : v) x = static_cast<T>(d(rng));
  }
  return v;
}

// Number of elements of a shape; an empty list gives 1, the empty product.
std::int64_t count_of(const std::vector<int>& dims) {
  std::int64_t n = 1;
  for (int d : dims) n *= d;
  return n;
}

::testing::AssertionResult same_result(const std::vector<int>& actual, const std::vector<int>& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  // Looks for the first differing element in the common part, so the size message below is reached
  // only when one vector is a prefix of the other.
  for (size_t i = 0; i < actual.size() && i < expected.size(); ++i)
    if (actual[i] != expected[i])
      return ::testing::AssertionFailure() << "element " << i << ": " << actual[i] << " != " << expected[i];
  return ::testing::AssertionFailure() << "sizes " << actual.size() << " != " << expected.size();
}
::testing::AssertionResult same_result(const std::vector<float>& actual, const std::vector<float>& expected) {
  return same_bits(actual, expected);
}
::testing::AssertionResult same_result(const std::vector<double>& actual, const std::vector<double>& expected) {
  return same_bits(actual, expected);
}

// A random setup of rank 2 to 4: batch extents of the output 1 to 3, each operand's 1 or
// the output's, one operand possibly of lower rank.
MatmulSetup random_setup(std::mt19937& rng, bool large) {
  std::uniform_int_distribution<int> rank_d(2, 4), batch_d(1, 3), coin(0, 1);
  // The large cases let K reach 300, past the K block of 256, and M reach 40, several blocks of 6
  // rows; the small ones stay at 9 or below.
  std::uniform_int_distribution<int> mn_d(1, large ? 40 : 9), k_d(1, large ? 300 : 9);
  const int rank = rank_d(rng);
  std::vector<int> out_batch;
  for (int j = 0; j < rank - 2; ++j) out_batch.push_back(batch_d(rng));
  // Keeps the trailing `keep` batch axes of the output and replaces each by 1 on a coin toss. At
  // rank 4 with keep 1 only the last batch axis remains.
  auto operand_batch = [&](int keep) {
    std::vector<int> dims;
    for (int j = rank - 2 - keep; j < rank - 2; ++j) dims.push_back(coin(rng) ? out_batch[j] : 1);
    return dims;
  };
  std::uniform_int_distribution<int> keep_d(0, rank - 2);
  // At most one operand loses leading axes. The other keeps the full rank, so the output's rank is
  // always that of the longer operand.
  const bool a_short = coin(rng);
  std::vector<int> a = operand_batch(a_short ? keep_d(rng) : rank - 2);
  std::vector<int> b = operand_batch(a_short ? rank - 2 : keep_d(rng));
  // K is drawn once and used for both operands, which keeps the inner extents equal whatever the
  // transposes. The draws share one generator, so adding or moving one changes all the cases that
  // follow for a seed.
  const int M = mn_d(rng), N = mn_d(rng), K = k_d(rng);
  MatmulSetup s;
  s.transpose_a = coin(rng);
  s.transpose_b = coin(rng);
  // The shapes are the stored ones: a transposed A holds [K, M], a transposed B holds [N, K].
  a.push_back(s.transpose_a ? K : M);
  a.push_back(s.transpose_a ? M : K);
  b.push_back(s.transpose_b ? N : K);
  b.push_back(s.transpose_b ? K : N);
  s.a = a;
  s.b = b;
  // The output's batch extents: the broadcast of both (an extent of 1 in both stays 1).
  std::vector<int> out(out_batch.size());
  for (size_t j = 0; j < out_batch.size(); ++j) {
    // Right-aligns the operand with the output. With two output batch axes and an A of rank 3,
    // axis 0 maps to -1, which counts as extent 1, and axis 1 maps to a[0].
    const int ia = static_cast<int>(j) - static_cast<int>(out_batch.size() - (a.size() - 2));
    const int ib = static_cast<int>(j) - static_cast<int>(out_batch.size() - (b.size() - 2));
    const int ea = ia >= 0 ? a[static_cast<size_t>(ia)] : 1, eb = ib >= 0 ? b[static_cast<size_t>(ib)] : 1;
    // The larger extent is the broadcast one because the two are either equal or one of them is 1.
    out[j] = std::max(ea, eb);
  }
  out.push_back(M);
  out.push_back(N);
  s.output_shape = out;
  return s;
}

// Builds random graphs for one instance, fills the inputs from the same generator and compares
// each visit with ref_matmul. The seed fixes shapes and values, so a failing case number can be
// reproduced.
template <typename A, typename B, typename Y>
void check_random_instance(const std::string& op_type, unsigned seed, int cases) {
  std::mt19937 rng(seed);
  for (int c = 0; c < cases; ++c) {
    // Every fourth case is large. Those have odd numbers, so they also carry a bias by the rule
    // below.
    MatmulSetup s = random_setup(rng, c % 4 == 3);
    s.op_type = op_type;
    s.a_type = type_name<A>();
    s.b_type = type_name<B>();
    // Without a bias the kernel's third type follows B's type, so an instance such as <float, int,
    // float> can be reached only through a FLOAT32 bias. The others alternate between no bias and
    // a bias.
    const bool needs_bias = !std::is_same_v<Y, B>;
    if (needs_bias || c % 2 == 1) s.bias_type = type_name<Y>();
    KernelGraph g;
    const MatmulOps ops = build_matmul(g, s);
    auto* kernel = kernel_as<Matmul<A, B, Y>>(ops.y);
    // A null means the factory chose another instance. The assertion leaves only this helper; the
    // calls for the other instances in the test still run.
    ASSERT_NE(kernel, nullptr) << "case " << c;
    const std::vector<A> a = sample<A>(count_of(s.a), rng);
    const std::vector<B> b = sample<B>(count_of(s.b), rng);
    // An empty vector tells ref_matmul that there is no bias.
    const std::vector<Y> bias = s.bias_type.empty() ? std::vector<Y>{} : sample<Y>(columns_of(s), rng);
    set_words(ops.a, a);
    set_words(ops.b, b);
    if (ops.bias) set_words(ops.bias, bias);
    const RefShape shape{s.a, s.b, s.output_shape, s.transpose_a, s.transpose_b};
    const std::vector<A> expected = ref_matmul<A, B, Y>(shape, a, b, bias);
    // Only the float by float instance is repeated for each available cap; the others run under
    // the current cap alone.
    const std::vector<platform::os::CpuCap> caps = std::is_same_v<A, float> && std::is_same_v<B, float>
                                                       ? platform::os::available_cpu_caps()
                                                       : std::vector<platform::os::CpuCap>{platform::os::current_cpu_cap()};
    // The kernel was built once, before any cap was set here, so the cap has to take effect at the
    // visit. Both run modes are held to the one expected vector.
    for (platform::os::CpuCap cap : caps) {
      platform::os::ScopedCpuCap scoped(cap);
      for (int mode : {0, 3}) {
        ScopedRunMode run_mode(mode);
        visit(kernel, mode);
        EXPECT_TRUE(same_result(words<A>(ops.y), expected))
            << "case " << c << " cap " << platform::os::cpu_cap_name(cap) << " mode " << mode;
      }
    }
    // Inputs are never written (the transposes work on copies).
    EXPECT_EQ(words<A>(ops.a), a);
    EXPECT_EQ(words<B>(ops.b), b);
  }
}

// The float product of a (m x k) and b (k x n), row-major, as a plain loop: each element
// from 0 over k in order, a product and a sum per step.
std::vector<float> plain_matmul(const std::vector<float>& a, const std::vector<float>& b, int m, int n, int k) {
  // For k = 0 the inner loop does not run and every element is 0.
  std::vector<float> out(static_cast<size_t>(m) * n, 0.0f);
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < n; ++j) {
      float acc = 0.0f;
      // Float addition is not associative, so the order of p is part of the expected bits: a path
      // that sums the steps in another order can differ in the last place.
      for (int p = 0; p < k; ++p) acc = b[static_cast<size_t>(p) * n + j] * a[static_cast<size_t>(i) * k + p] + acc;
      out[static_cast<size_t>(i) * n + j] = acc;
    }
  return out;
}

// The tests loop over available caps only, so a path the processor lacks would drop out silently;
// this prints its name without failing the test.
void report_missing_caps() {
  const std::vector<platform::os::CpuCap> caps = platform::os::available_cpu_caps();
  for (platform::os::CpuCap cap : {platform::os::CpuCap::avx2, platform::os::CpuCap::avx512})
    if (std::find(caps.begin(), caps.end(), cap) == caps.end())
      std::printf("skipped: the %s float product (the processor lacks it)\n", platform::os::cpu_cap_name(cap));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Matmul

TEST(Matmul, EveryInstanceMatchesTheBroadcastReference) {
  // Each call below has its own seed, so changing the number of cases of one instance leaves the
  // inputs of the others as they are.
  report_missing_caps();
  check_random_instance<int, int, int>("matmul", 1, 12);
  check_random_instance<int, float, float>("matmul", 2, 12);
  check_random_instance<int, double, double>("matmul", 3, 12);
  check_random_instance<float, int, float>("matmul", 4, 12);
  check_random_instance<float, float, float>("matmul", 5, 24);
  check_random_instance<float, double, double>("matmul", 6, 12);
  check_random_instance<double, int, double>("matmul", 7, 12);
  check_random_instance<double, float, double>("matmul", 8, 12);
  check_random_instance<double, double, double>("matmul", 9, 12);
}

TEST(Matmul, FloatPathsAgreeBitForBitWithThePlainLoop) {
  report_missing_caps();
  // Shapes around the register blocks (6 rows, 16 or 32 columns) and the K block of 256;
  // fewer rows than a block over several K blocks and a narrower last panel (the classifier
  // head of a network: 1 x 512 times 512 x 1000); every row count of a last block, 1 to 6.
  const std::vector<std::vector<int>> shapes = {{1, 1, 1},    {6, 16, 256},   {7, 33, 257},  {13, 65, 600},
                                                {5, 1031, 3}, {2, 17, 0},     {1, 1000, 512}, {3, 70, 300},
                                                {10, 64, 40}, {4, 33, 270}};
  std::mt19937 rng(42);
  for (const std::vector<int>& mnk : shapes) {
    // The order is m, n, k, with the inner extent last. 13 x 65 x 600 thus leaves one row after
    // two blocks of 6, one column after blocks of 16 or 32, and 88 steps after two K blocks of
    // 256.
    const int m = mnk[0], n = mnk[1], k = mnk[2];
    const std::vector<float> a = sample<float>(static_cast<std::int64_t>(m) * k, rng);
    const std::vector<float> b = sample<float>(static_cast<std::int64_t>(k) * n, rng);
    const std::vector<float> expected = plain_matmul(a, b, m, n, k);
    for (platform::os::CpuCap cap : platform::os::available_cpu_caps()) {
      platform::os::ScopedCpuCap scoped(cap);
      // Filled with 7 so that an element the product fails to write shows up. In the 2 x 17 x 0
      // case nothing is summed, yet the output must still be set to 0.
      std::vector<float> out(expected.size(), 7.0f);
      wesk::cpu::matmul_float(a.data(), b.data(), out.data(), m, n, k);
      EXPECT_TRUE(same_bits(out, expected)) << m << "x" << n << "x" << k << " on "
                                            << wesk::cpu::matmul_float_path();
    }
  }
}

// Fewer rows than a register block read the panels of B where B lies; with more columns
// than one column block (1024) the blocks after the first start further on in each row of
// B, over one K block and over two.
TEST(Matmul, FewRowsOverSeveralColumnBlocksEqualThePlainLoop) {
  report_missing_caps();
  // 1100 is 1024 + 76 and 2100 is 2 * 1024 + 52, so a second or third column block starts inside
  // each row of B; 1056 leaves exactly 32 columns after the first block. K = 300 adds a second K
  // block of 44 steps.
  const std::vector<std::vector<int>> shapes = {{2, 1100, 20}, {5, 2100, 300}, {1, 1056, 1}};
  std::mt19937 rng(43);
  for (const std::vector<int>& mnk : shapes) {
    const int m = mnk[0], n = mnk[1], k = mnk[2];
    const std::vector<float> a = sample<float>(static_cast<std::int64_t>(m) * k, rng);
    const std::vector<float> b = sample<float>(static_cast<std::int64_t>(k) * n, rng);
    const std::vector<float> expected = plain_matmul(a, b, m, n, k);
    KernelGraph g;
    const MatmulOps ops = build_matmul(g, {.a = {m, k}, .b = {k, n}});
    set_words(ops.a, a);
    set_words(ops.b, b);
    CPUOPBase* kernel = make_kernel(ops.y);
    for (platform::os::CpuCap cap : platform::os::available_cpu_caps()) {
      platform::os::ScopedCpuCap scoped(cap);
      // Must come after the scoped cap, since the path name follows the cap in force.
      const std::string what = std::to_string(m) + "x" + std::to_string(n) + "x" + std::to_string(k) + " on " +
                               wesk::cpu::matmul_float_path();
      std::vector<float> out(expected.size(), 7.0f);
      wesk::cpu::matmul_float(a.data(), b.data(), out.data(), m, n, k);
      EXPECT_TRUE(same_bits(out, expected)) << what;
      for (int mode : {0, 3}) {
        ScopedRunMode run_mode(mode);
        // Resets the output before each visit; otherwise the result of the previous mode or cap
        // would still be there and could pass for this one.
        set_words(ops.y, std::vector<float>(expected.size(), 7.0f));
        visit(kernel, mode);
        EXPECT_TRUE(same_bits(words<float>(ops.y), expected)) << what << ", the op in run mode " << mode;
      }
    }
  }
}

TEST(Matmul, PathFollowsTheCap) {
  platform::os::ScopedCpuCap none(platform::os::CpuCap::none);
  EXPECT_STREQ(wesk::cpu::matmul_float_path(), "scalar");
}

TEST(Matmul, BroadcastOfASharedMatrix) {
  struct Case {
    const char* name;
    std::vector<int> a, b, out;
  };
  for (const Case& c : {Case{"B shared over A's batch", {2, 3, 4}, {4, 5}, {2, 3, 5}},
                        Case{"A shared over B's batch", {1, 3, 4}, {2, 4, 5}, {2, 3, 5}}}) {
    KernelGraph g;
    MatmulSetup s{.a = c.a, .b = c.b, .a_type = "INT32", .b_type = "INT32"};
    const MatmulOps ops = build_matmul(g, s);
    std::vector<int> a(static_cast<size_t>(count_of(c.a))), b(static_cast<size_t>(count_of(c.b)));
    // The period of 7 does not divide the 12 elements of one block of A, so the two batches
    // differ: a[0] is -3 and a[12] is 2. Reading the wrong block would change the sums.
    for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<int>(i % 7) - 3;
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<int>(i % 5) - 2;
    set_words(ops.a, a);
    set_words(ops.b, b);
    CPUOPBase* kernel = run_op(ops.y);
    // 30 is the 2 x 3 x 5 output elements and 4 is K, with a factor of 2 for each step. The shared
    // operand is counted again for each batch.
    EXPECT_EQ(kernel->get_workload(), 2 * 4 * 30) << c.name;
    // Two 3x5 products by hand from the shared block.
    std::vector<int> expected;
    for (int batch = 0; batch < 2; ++batch)
      for (int m = 0; m < 3; ++m)
        for (int n = 0; n < 5; ++n) {
          int sum = 0;
          for (int k = 0; k < 4; ++k) {
            // The shared operand has no batch offset: A is shared when its leading extent is 1, B
            // when it has rank 2.
            const int av = c.a[0] == 1 ? a[m * 4 + k] : a[batch * 12 + m * 4 + k];
            const int bv = c.b.size() == 2 ? b[k * 5 + n] : b[batch * 20 + k * 5 + n];
            sum += av * bv;
          }
          expected.push_back(sum);
        }
    EXPECT_EQ(words<int>(ops.y), expected) << c.name;
  }
}

TEST(Matmul, TransposesAndBias) {
  KernelGraph g;
  // A stored [4,3] transposed to 3x4; B stored [5,4] transposed to 4x5; bias of 5.
  MatmulSetup s{.a = {4, 3}, .b = {5, 4}, .a_type = "INT32", .b_type = "INT32", .transpose_a = true,
                .transpose_b = true, .bias_type = "INT32"};
  const MatmulOps ops = build_matmul(g, s);
  auto* k = kernel_as<Matmul<int, int, int>>(ops.y);
  ASSERT_NE(k, nullptr);
  // M, K and N are those of the multiplied form, not of the stored [4, 3] and [5, 4].
  EXPECT_EQ(k->M(), 3);
  EXPECT_EQ(k->K(), 4);
  EXPECT_EQ(k->N(), 5);
  std::vector<int> a(12), b(20);
  for (int i = 0; i < 12; ++i) a[i] = i;
  for (int i = 0; i < 20; ++i) b[i] = i % 3;
  set_words(ops.a, a);
  set_words(ops.b, b);
  set_words(ops.bias, std::vector<int>{100, 200, 300, 400, 500});
  // The second run uses the same graph and inputs. It would differ if the first had transposed a
  // stored input in place or added the bias to a leftover result.
  for (int run = 0; run < 2; ++run) {
    run_op(ops.y);
    std::vector<int> expected;
    for (int m = 0; m < 3; ++m)
      for (int n = 0; n < 5; ++n) {
        int sum = 0;
        // Reads both operands in stored layout, with the roles of the indices swapped. For m = 0,
        // n = 0 the sum is 0*0 + 3*1 + 6*2 + 9*0 = 15, and the bias makes it 115.
        for (int kk = 0; kk < 4; ++kk) sum += a[kk * 3 + m] * b[n * 4 + kk];
        expected.push_back(sum + 100 * (n + 1));
      }
    EXPECT_EQ(words<int>(ops.y), expected) << "run " << run;
  }
}

TEST(Matmul, PerStepConversions) {
  {
    // <int,float,float>: every step truncates, so 0.5 + 0.5 never reaches 1.
    KernelGraph g;
    const MatmulOps ops = build_matmul(g, {.a = {1, 2}, .b = {2, 1}, .a_type = "INT32", .b_type = "FLOAT32"});
    ASSERT_NE((kernel_as<Matmul<int, float, float>>(ops.y)), nullptr);
    set_words<int>(ops.a, {1, 1});
    set_words<float>(ops.b, {0.5f, 0.5f});
    run_op(ops.y);
    EXPECT_EQ(words<int>(ops.y), std::vector<int>{0});
  }
  {
    // int32 products and sums wrap.
    KernelGraph g;
    const MatmulOps ops = build_matmul(g, {.a = {1, 2}, .b = {2, 1}, .a_type = "INT32", .b_type = "INT32"});
    set_words<int>(ops.a, {65536, limits::kMax32});
    set_words<int>(ops.b, {65536, 2});
    run_op(ops.y);
    // 2^32 wraps to 0; 2 * (2^31 - 1) wraps to -2.
    EXPECT_EQ(words<int>(ops.y), std::vector<int>{-2});
  }
  {
    // A running sum beyond int32 in <int,double,double> saturates; NaN gives 0.
    KernelGraph g;
    const MatmulOps ops = build_matmul(g, {.a = {2, 1}, .b = {1, 1}, .a_type = "INT32", .b_type = "FLOAT64"});
    set_words<int>(ops.a, {3, 1});
    set_words<double>(ops.b, {1e12});
    run_op(ops.y);
    EXPECT_EQ(words<int>(ops.y), (std::vector<int>{limits::kMax32, limits::kMax32}));
    // The same kernel runs again with a new B, so the result must come from the current input
    // values rather than from the earlier run.
    set_words<double>(ops.b, {limits::kNaN});
    run_op(ops.y);
    EXPECT_EQ(words<int>(ops.y), (std::vector<int>{0, 0}));
  }
  {
    // <float,double,double> rounds the running sum to float after every step: 1 + 2^-30
    // is 1 in float, so the second small product is lost as well.
    KernelGraph g;
    const MatmulOps ops = build_matmul(g, {.a = {1, 3}, .b = {3, 1}, .a_type = "FLOAT32", .b_type = "FLOAT64"});
    set_words<float>(ops.a, {1.0f, 1.0f, 1.0f});
    set_words<double>(ops.b, {1.0, std::ldexp(1.0, -30), std::ldexp(1.0, -30)});
    run_op(ops.y);
    EXPECT_TRUE(same_bits(words<float>(ops.y), std::vector<float>{1.0f}));
  }
}

TEST(Matmul, FactoryChoosesByOperandAndBiasTypes) {
  {
    KernelGraph g;
    const MatmulOps ops = build_matmul(g, {.a = {2, 2}, .b = {2, 2}, .a_type = "FLOAT32", .b_type = "INT32",
                                           .bias_type = "FLOAT32"});
    EXPECT_NE((kernel_as<Matmul<float, int, float>>(ops.y)), nullptr);
  }
  {
    KernelGraph g;
    // The narrower integer types, signed or unsigned, share the int instance, so their elements
    // are written and read as 32-bit words.
    const MatmulOps ops = build_matmul(g, {.a = {2, 2}, .b = {2, 2}, .a_type = "INT8", .b_type = "UINT16"});
    EXPECT_NE((kernel_as<Matmul<int, int, int>>(ops.y)), nullptr);
    // Asking twice for one op must give the same kernel object.
    EXPECT_EQ(make_kernel(ops.y), make_kernel(ops.y));
  }
  struct Refused {
    std::string a, b, bias, text;
  };
  // With no bias the third type in the message repeats B's type. That is why FLOAT64 by FLOAT32 is
  // refused here, while the same pair with a FLOAT64 bias has an instance.
  for (const Refused& r : {Refused{"FLOAT32", "INT32", "", "Not support Matmul<FLOAT32, INT32, INT32>"},
                           Refused{"BFLOAT16", "BFLOAT16", "", "Not support Matmul<BFLOAT16, BFLOAT16, BFLOAT16>"},
                           Refused{"FLOAT32", "FLOAT32", "BFLOAT16", "Not support Matmul<FLOAT32, FLOAT32, BFLOAT16>"},
                           Refused{"FLOAT64", "FLOAT32", "", "Not support Matmul<FLOAT64, FLOAT32, FLOAT32>"}}) {
    KernelGraph g;
    const MatmulOps ops = build_matmul(g, {.a = {2, 2}, .b = {2, 2}, .a_type = r.a, .b_type = r.b, .bias_type = r.bias});
    EXPECT_FATAL(make_kernel(ops.y), r.text);
  }
}

TEST(Matmul, ConstructionRefusesShapesOutsideTheBuffers) {
  struct Case {
    const char* name;
    MatmulSetup setup;
    std::string text;
  };
  // The texts spell out the kernel's own check expressions and operand values, so renaming a
  // member there means changing them here as well.
  const std::vector<Case> cases = {
      {"B's rows differ from K", {.a = {3, 4}, .b = {4, 5}}, "Check failed: fmap_ib_.dim(fmap_ib_.ndims() - 2) == K_ , 5 != 4"},
      {"output rows", {.a = {3, 4}, .b = {4, 5}, .output_shape = {2, 5}}, "Check failed: M_ == fmap_o_.dim(fmap_o_.ndims() - 2) "},
      {"output columns", {.a = {3, 4}, .b = {4, 5}, .output_shape = {3, 6}}, "Check failed: N_ == fmap_o_.dim(fmap_o_.ndims() - 1) "},
      {"output rank", {.a = {3, 4}, .b = {4, 5}, .output_shape = {1, 3, 5}}, "Check failed: fmap_ia_.ndims() == fmap_o_.ndims() "},
      {"A batch neither 1 nor the output's", {.a = {2, 3, 4}, .b = {4, 5}, .output_shape = {3, 3, 5}},
       "Check failed: fmap_ia_.dim(j) == 1 || fmap_ia_.dim(j) == fmap_o_.dim(j) , [2, 3, 4] vs [3, 3, 5]"},
      {"B batch neither 1 nor the output's", {.a = {3, 3, 4}, .b = {3, 4, 5}},
       "Check failed: fmap_ib_.dim(j) == 1 || fmap_ib_.dim(j) == fmap_o_.dim(j) , [2, 4, 5] vs [3, 3, 5]"},
  };
  for (const Case& c : cases) {
    KernelGraph g;
    MatmulSetup s = c.setup;
    // The graph's own shape inference accepts the op only with B transposed: the flag is
    // cleared once it is built.
    const bool clear_transpose = std::string(c.name) == "B's rows differ from K";
    // The case is found by its name, so the string must stay the same in the table and in this
    // comparison.
    if (clear_transpose) {
      // Stored [5, 4] with the transpose reads as 4 x 5 and passes the graph's check. With the
      // flag cleared B has 5 rows against K = 4, which gives the "5 != 4" in the expected text.
      s.b = {5, 4};
      s.transpose_b = true;
    }
    const MatmulOps ops = build_matmul(g, s);
    // The flag has to change before make_kernel, because construction is what reads it.
    if (clear_transpose) ops.y->set_attr("transpose_b", false);
    // A producer that changed its shape after the graph checked the op.
    if (std::string(c.name) == "B batch neither 1 nor the output's")
      ops.b->replace_output_tensor(tarq::Tensor::create("b", {2, 4, 5}, tarq::DataType("FLOAT32")));
    EXPECT_FATAL(make_kernel(ops.y), c.text) << c.name;
  }
  {
    // A bias shorter than N: its tensor is replaced after shape inference checked it.
    KernelGraph g;
    MatmulSetup s{.a = {3, 4}, .b = {4, 5}, .bias_type = "FLOAT32", .bias_size = 5};
    const MatmulOps ops = build_matmul(g, s);
    // The op was built with a bias of 5, equal to N, so only the kernel's own check meets the
    // shorter tensor of 3.
    ops.bias->replace_output_tensor(tarq::Tensor::create("bias", {3}, tarq::DataType("FLOAT32")));
    EXPECT_FATAL(make_kernel(ops.y), "Check failed: bias_num >= N_ , 3 < 5");
  }
  {
    KernelGraph g;
    const MatmulOps ops = build_matmul(g, {.a = {3, 4}, .b = {4, 5}});
    ops.a->replace_output_tensor(tarq::Tensor::create("a", {4}, tarq::DataType("FLOAT32")));
    EXPECT_FATAL(make_kernel(ops.y), "Check failed: fmap_ia_.ndims() >= 2 ");
  }
}

TEST(Matmul, TransposeBWithFiveByFour) {
  KernelGraph g;
  const MatmulOps ops = build_matmul(g, {.a = {3, 4}, .b = {5, 4}, .transpose_b = true});
  auto* k = kernel_as<Matmul<float, float, float>>(ops.y);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->N(), 5);
  // No output shape was given, so the 3 x 5 elements come from the graph's inference; the op has
  // not run, and only the size is looked at.
  EXPECT_EQ(words<float>(ops.y).size(), 15u);
}

TEST(Matmul, CheckParamPassesOnBuiltKernels) {
  KernelGraph g;
  const MatmulOps ops = build_matmul(g, {.a = {2, 3, 4}, .b = {4, 5}});
  CPUOPBase* kernel = make_kernel(ops.y);
  kernel->check_param();
  kernel->print_param();
  // 2 x 3 x 5 output elements times K = 4 times 2 is 240, the same count as in
  // BroadcastOfASharedMatrix.
  EXPECT_EQ(kernel->get_workload(), 240);
}

// ---------------------------------------------------------------------------------------
// MatmulFix

namespace {

// Builds a "matmul-fix" op whose integers v at fix point f stand for v / 2^f. The fix points of
// the inputs are set before the op is built on them. Of the setup, output_shape and bias_size are
// not used: the bias always has N elements, and fbias counts only when there is one.
MatmulOps build_fix(KernelGraph& g, MatmulSetup s, int fa, int fb, int fo, const std::string& mode,
                    int fbias = 0) {
  s.op_type = "matmul-fix";
  s.weights = true;
  MatmulOps ops;
  ops.a = g.data("a", s.a, s.a_type);
  ops.b = g.data("b", s.b, s.b_type);
  set_fix_point(ops.a, fa);
  set_fix_point(ops.b, fb);
  OpBuilder builder = g.op(s.op_type, "y");
  builder.input(ops.a).input("weights", ops.b);
  if (!s.bias_type.empty()) {
    ops.bias = g.data("bias", {columns_of(s)}, s.bias_type);
    set_fix_point(ops.bias, fbias);
    builder.input("bias", ops.bias);
  }
  builder.attr("transpose_a", s.transpose_a).attr("transpose_b", s.transpose_b);
  builder.output_type(s.output_type.empty() ? s.a_type : s.output_type).fix_point(fo).round_mode(mode);
  ops.y = builder.build();
  return ops;
}

}  // namespace

TEST(MatmulFix, RoundModes) {
  struct Case {
    const char* mode;
    float pos, neg, pos_other, neg_other;
  };
  // The numbers are the results for 2.5, -2.5, the second value and its negative, in that order.
  // On the tie STD goes away from zero, KVU goes up (-2.5 to -2) and PY3 goes to the even
  // neighbour.
  for (const Case& c : {Case{"STD_ROUND", 3.0f, -3.0f, 2.0f, -2.0f}, Case{"KVU_ROUND", 3.0f, -2.0f, 2.0f, -2.0f},
                        Case{"PY3_ROUND", 2.0f, -2.0f, 4.0f, -4.0f}}) {
    EXPECT_EQ(matmul_fix_round(2.5f, c.mode), c.pos) << c.mode;
    EXPECT_EQ(matmul_fix_round(-2.5f, c.mode), c.neg) << c.mode;
    // PY3 gets a second tie, 3.5, which must go up to 4 where 2.5 went down to 2; the other modes
    // get 2.25, which is no tie and goes to 2.
    const float other = std::string(c.mode) == "PY3_ROUND" ? 3.5f : 2.25f;
    EXPECT_EQ(matmul_fix_round(other, c.mode), c.pos_other) << c.mode;
    EXPECT_EQ(matmul_fix_round(-other, c.mode), c.neg_other) << c.mode;
  }
  // KVU rounds halves up whatever the settings; PY3 rounds to even whatever the thread's mode.
  EXPECT_EQ(matmul_fix_round(-0.5f, "KVU_ROUND"), 0.0f);
  // Shows rounding to the nearest integer rather than truncation, which would give -1.
  EXPECT_EQ(matmul_fix_round(-1.7f, "KVU_ROUND"), -2.0f);
  // Under this mode a plain nearbyint(2.5) would return 3, so the result below depends on the
  // function setting its own rounding; the check after it requires the caller's mode to be put
  // back.
  std::fesetround(FE_UPWARD);
  EXPECT_EQ(matmul_fix_round(2.5f, "PY3_ROUND"), 2.0f);
  EXPECT_EQ(std::fegetround(), FE_UPWARD);
  // The mode belongs to the thread, so it is restored for the tests that follow;
  // FloatInstancesAgainstAPlainLoop relies on rounding to nearest.
  std::fesetround(FE_TONEAREST);
  EXPECT_FATAL(matmul_fix_round(1.0f, "ROUND"), "ROUND is not supported.");
}

TEST(MatmulFix, FixPointsScaleTheSum) {
  KernelGraph g;
  // 8 * 8 = 64 at fix points 2 and 3: 64 / 2^5 = 2, times 2^4 = 32.
  const MatmulOps ops = build_fix(g, {.a = {1, 1}, .b = {1, 1}, .a_type = "INT8", .b_type = "INT8"}, 2, 3, 4,
                                  "STD_ROUND");
  auto* k = kernel_as<MatmulFix<int, int, int>>(ops.y);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->fix_point_ia(), 2);
  EXPECT_EQ(k->fix_point_ib(), 3);
  EXPECT_EQ(k->fix_point_o(), 4);
  set_words<int>(ops.a, {8});
  set_words<int>(ops.b, {8});
  run_op(ops.y);
  EXPECT_EQ(words<int>(ops.y), std::vector<int>{32});
}

TEST(MatmulFix, BiasAtItsOwnFixPoint) {
  KernelGraph g;
  // a row (1, 2) by the identity at fix points 0: v = (1, 2); the bias (6, 2) at fix point 1
  // adds (3, 1); out at fix point 1 doubles: (8, 6), for both rows of a.
  const MatmulOps ops = build_fix(g, {.a = {2, 2}, .b = {2, 2}, .a_type = "INT8", .b_type = "INT8",
                                      .bias_type = "INT8"},
                                  0, 0, 1, "STD_ROUND", 1);
  set_words<int>(ops.a, {1, 2, 1, 2});
  set_words<int>(ops.b, {1, 0, 0, 1});
  set_words<int>(ops.bias, {6, 2});
  run_op(ops.y);
  EXPECT_EQ(words<int>(ops.y), (std::vector<int>{8, 6, 8, 6}));
}

TEST(MatmulFix, NoSaturationToTheOutputWidthAndSaturationToInt32) {
  KernelGraph g;
  const MatmulOps ops = build_fix(g, {.a = {1, 1}, .b = {1, 1}, .a_type = "INT8", .b_type = "INT8"}, 0, 0, 0,
                                  "KVU_ROUND");
  set_words<int>(ops.a, {15});
  set_words<int>(ops.b, {20});
  run_op(ops.y);
  // 15 * 20 is beyond the 127 an INT8 can hold, but the output stays in 32-bit words and is not
  // clamped to the declared type.
  EXPECT_EQ(words<int>(ops.y), std::vector<int>{300});
  // 2^20 * 10^6 is far outside int32: the conversion saturates instead of wrapping.
  KernelGraph g3;
  const MatmulOps wide = build_fix(g3, {.a = {1, 1}, .b = {1, 1}, .a_type = "INT32", .b_type = "FLOAT32"}, 0, 0,
                                   0, "STD_ROUND");
  set_words<int>(wide.a, {1 << 20});
  set_words<float>(wide.b, {1e6f});
  run_op(wide.y);
  EXPECT_EQ(words<int>(wide.y), std::vector<int>{limits::kMax32});
}

TEST(MatmulFix, UnknownRoundModeEndsTheFirstRun) {
  KernelGraph g;
  const MatmulOps ops = build_fix(g, {.a = {1, 1}, .b = {1, 1}, .a_type = "INT8", .b_type = "INT8"}, 0, 0, 0,
                                  "ROUND");
  // Construction accepts the unknown mode; it is looked at only when the op rounds its first
  // result.
  ASSERT_NE(make_kernel(ops.y), nullptr);
  EXPECT_FATAL(run_op(ops.y), "ROUND is not supported.");
}

TEST(MatmulFix, FactoryRefusesAFloatWithIntegerWeightsWithoutBias) {
  KernelGraph g;
  const MatmulOps ops = build_fix(g, {.a = {1, 1}, .b = {1, 1}, .a_type = "FLOAT32", .b_type = "INT8"}, 0, 0, 0,
                                  "STD_ROUND");
  // As for Matmul, the missing bias makes the third type equal to B's, and there is no instance
  // for a float A with an integer third type.
  EXPECT_FATAL(make_kernel(ops.y), "Not support MatmulFix<FLOAT32, INT8, INT8>");
}

TEST(MatmulFix, FloatInstancesAgainstAPlainLoop) {
  // <double,float,double> (a bias of FLOAT64 selects it): products in double, the running
  // sum rounded to float after each step, the result widened.
  std::mt19937 rng(5);
  KernelGraph g;
  const MatmulOps ops = build_fix(g, {.a = {2, 3, 7}, .b = {7, 4}, .a_type = "FLOAT64", .b_type = "FLOAT32",
                                      .bias_type = "FLOAT64"},
                                  1, 2, 3, "PY3_ROUND", 2);
  ASSERT_NE((kernel_as<MatmulFix<double, float, double>>(ops.y)), nullptr);
  // The counts follow the shapes: 2 * 3 * 7 = 42, 7 * 4 = 28 and N = 4.
  const std::vector<double> a = sample<double>(42, rng);
  const std::vector<float> b = sample<float>(28, rng);
  const std::vector<double> bias = sample<double>(4, rng);
  set_words(ops.a, a);
  set_words(ops.b, b);
  set_words(ops.bias, bias);
  std::vector<double> expected;
  for (int batch = 0; batch < 2; ++batch)
    for (int m = 0; m < 3; ++m)
      for (int n = 0; n < 4; ++n) {
        // The sum is a float even though A and the bias are double. ref_step would keep a double
        // sum for these types, so ref_matmul cannot serve as the reference here.
        float acc = 0.0f;
        for (int k = 0; k < 7; ++k)
          acc = static_cast<float>(static_cast<double>(acc) +
                                   static_cast<double>(b[k * 4 + n]) * a[batch * 21 + m * 7 + k]);
        // The product carries the fix points of both inputs, 1 + 2 = 3, so it is divided by 2^3 =
        // 8, after the last step and before the bias.
        float v = static_cast<float>(static_cast<double>(acc) / 8.0);
        // The bias is brought down by its own fix point, 2^2 = 4, and the sum is rounded to float
        // again. Each of these roundings can change the last bits, so they must stay in this
        // order.
        v = static_cast<float>(bias[n] / 4.0 + static_cast<double>(v));
        const float w = static_cast<float>(8.0 * static_cast<double>(v));
        // nearbyint follows the thread's mode, by default to nearest with ties to even, which is
        // what PY3_ROUND does. The output fix point 3 was applied just before as a factor of 8.
        expected.push_back(static_cast<double>(std::nearbyint(w)));
      }
  for (int mode : {0, 3}) {
    ScopedRunMode run_mode(mode);
    run_op(ops.y);
    EXPECT_TRUE(same_bits(words<double>(ops.y), expected)) << "mode " << mode;
  }
}
