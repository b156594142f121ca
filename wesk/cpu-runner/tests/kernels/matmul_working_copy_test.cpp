// The working copies of "matmul" operands: the transposition they are made by, the float
// product's panels of a transposed B (against a plain loop, bit for bit, under every cap
// and in run modes 0 and 3), the one NaN every path stores, and copies of a constant made
// once for as long as nothing can have changed it, again after a host's data was copied
// into its buffer.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "kernel_harness.h"
#include "op/matmul.h"
#include "platform/os/cpu_features.h"

using namespace kernel_test;
using wesk::cpu::Matmul;

namespace {

template <typename W>
std::vector<W> random_words(std::size_t n, std::mt19937_64& rng) {
  std::vector<W> v(n);
  for (W& w : v) w = static_cast<W>(rng());
  return v;
}

// The transposes of both widths at shapes around the vector blocks (4, 8 and 16 lanes, the
// 512-bit blocks' 4 and 2 output rows) and the tiles (64 x 64 words of 4 bytes), every bit
// pattern moved as it is.
TEST(MatmulTranspose, EveryShapeAndWidthIsThePlainLoop) {
  const std::vector<std::pair<std::int64_t, std::int64_t>> shapes = {
      {1, 1}, {1, 9}, {9, 1}, {3, 5}, {8, 8}, {16, 16}, {17, 33}, {64, 64}, {65, 63}, {96, 96}, {130, 300}, {7, 1000},
      {16, 4}, {12, 5}, {33, 6}, {17, 31}, {15, 9}, {300, 1}, {1, 300}};
  std::mt19937_64 rng(7);
  for (platform::os::CpuCap cap : platform::os::available_cpu_caps()) {
    platform::os::ScopedCpuCap scoped(cap);
    for (const auto& [rows, cols] : shapes) {
      const std::size_t n = static_cast<std::size_t>(rows * cols);
      const std::vector<std::uint32_t> s4 = random_words<std::uint32_t>(n, rng);
      const std::vector<std::uint64_t> s8 = random_words<std::uint64_t>(n, rng);
      std::vector<std::uint32_t> d4(n, 0), e4(n);
      std::vector<std::uint64_t> d8(n, 0), e8(n);
      for (std::int64_t r = 0; r < rows; ++r)
        for (std::int64_t c = 0; c < cols; ++c) {
          e4[static_cast<std::size_t>(c * rows + r)] = s4[static_cast<std::size_t>(r * cols + c)];
          e8[static_cast<std::size_t>(c * rows + r)] = s8[static_cast<std::size_t>(r * cols + c)];
        }
      wesk::cpu::transpose_matrix(rows, cols, s4.data(), d4.data());
      wesk::cpu::transpose_matrix(rows, cols, s8.data(), d8.data());
      EXPECT_EQ(d4, e4) << rows << "x" << cols << " cap " << platform::os::cpu_cap_name(cap);
      EXPECT_EQ(d8, e8) << rows << "x" << cols << " cap " << platform::os::cpu_cap_name(cap);
    }
  }
}

// out = a x b^T (+ bias) by the plain loop of the kernel: out = b * a + out per k in order,
// then out + y; batch b_batch of B for every matrix of A when B has one.
std::vector<float> plain_transposed_b(const std::vector<float>& a, const std::vector<float>& b,
                                      const std::vector<float>& bias, int batch, int m, int n, int k, bool b_batched) {
  std::vector<float> out(static_cast<std::size_t>(batch) * m * n);
  for (int t = 0; t < batch; ++t)
    for (int i = 0; i < m; ++i)
      for (int j = 0; j < n; ++j) {
        float acc = 0.0f;
        for (int p = 0; p < k; ++p) {
          const float bv = b[static_cast<std::size_t>((b_batched ? t : 0) * n * k + j * k + p)];
          acc = bv * a[static_cast<std::size_t>(t * m * k + i * k + p)] + acc;
        }
        if (!bias.empty()) acc = bias[static_cast<std::size_t>(j)] + acc;
        out[static_cast<std::size_t>((t * m + i) * n + j)] = acc;
      }
  return out;
}

std::vector<float> uniform(std::size_t n, std::mt19937& rng) {
  std::uniform_real_distribution<float> d(-2.0f, 2.0f);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

struct TransposedCase {
  int batch, m, n, k;
  bool b_batched, bias;
};

// B transposed, packed straight into the panels: rows below and above a register block (6),
// columns across a panel (16 or 32) and a block of columns (1024), depths across a block
// of K (256), a batch of A over one B and over a B of its own per matrix.
TEST(MatmulTransposedB, PanelsGiveThePlainLoopOnEveryCapAndRunMode) {
  const TransposedCase cases[] = {{1, 1, 1, 1, false, false},    {1, 5, 33, 7, false, true},
                                  {1, 6, 32, 256, false, false}, {1, 16, 96, 96, false, true},
                                  {1, 7, 1100, 20, false, true}, {1, 3, 17, 300, false, true},
                                  {1, 13, 65, 513, false, false}, {2, 4, 40, 9, false, true},
                                  {3, 7, 18, 30, true, true}};
  std::mt19937 rng(11);
  for (const TransposedCase& c : cases) {
    KernelGraph g;
    const std::vector<int> a_shape = c.batch > 1 ? std::vector<int>{c.batch, c.m, c.k} : std::vector<int>{c.m, c.k};
    const std::vector<int> b_shape = c.b_batched ? std::vector<int>{c.batch, c.n, c.k} : std::vector<int>{c.n, c.k};
    std::vector<int> out_shape = a_shape;
    out_shape.back() = c.n;
    tarq::Op* a = g.data("a", a_shape);
    tarq::Op* b = g.data("b", b_shape);
    OpBuilder builder = g.op("matmul", "y");
    builder.input(a).input(b).attr("transpose_a", false).attr("transpose_b", true).output_shape(out_shape);
    tarq::Op* bias = c.bias ? g.data("bias", {c.n}) : nullptr;
    if (bias != nullptr) builder.input("bias", bias);
    tarq::Op* y = builder.build();
    auto* kernel = kernel_as<Matmul<float, float, float>>(y);
    ASSERT_NE(kernel, nullptr);
    const std::vector<float> av = uniform(static_cast<std::size_t>(c.batch) * c.m * c.k, rng);
    const std::vector<float> bv = uniform(static_cast<std::size_t>(c.b_batched ? c.batch : 1) * c.n * c.k, rng);
    const std::vector<float> yv = c.bias ? uniform(static_cast<std::size_t>(c.n), rng) : std::vector<float>{};
    set_words(a, av);
    set_words(b, bv);
    if (bias != nullptr) set_words(bias, yv);
    const std::vector<float> expected = plain_transposed_b(av, bv, yv, c.batch, c.m, c.n, c.k, c.b_batched);
    for (platform::os::CpuCap cap : platform::os::available_cpu_caps()) {
      platform::os::ScopedCpuCap scoped(cap);
      for (int mode : {0, 3}) {
        ScopedRunMode run_mode(mode);
        set_words(y, std::vector<float>(expected.size(), 77.0f));
        run_op(y);
        EXPECT_TRUE(same_bits(words<float>(y), expected))
            << c.batch << "x" << c.m << "x" << c.n << "x" << c.k << " cap " << platform::os::cpu_cap_name(cap)
            << " mode " << mode;
      }
    }
    // Operands from graph inputs may change at any run: a copy at every read.
    EXPECT_EQ(kernel->working_copies(), static_cast<std::int64_t>(2 * platform::os::available_cpu_caps().size()));
    EXPECT_EQ(words<float>(b), bv);
  }
}

// B in rows (no transpose) with a bias: the product stores the bias with its last sums, on
// the paths that read B in place (fewer rows than a register block, several blocks of
// columns, a narrower last panel) and on those that pack it.
TEST(MatmulRowsB, BiasStoredWithTheSumsIsThePlainLoop) {
  struct Shape {
    int m, n, k;
  };
  std::mt19937 rng(12);
  for (const Shape s : {Shape{2, 1100, 20}, Shape{5, 2100, 300}, Shape{1, 1056, 1}, Shape{7, 33, 257},
                        Shape{6, 16, 3}}) {
    KernelGraph g;
    tarq::Op* a = g.data("a", {s.m, s.k});
    tarq::Op* b = g.data("b", {s.k, s.n});
    tarq::Op* bias = g.data("bias", {s.n});
    tarq::Op* y = g.op("matmul", "y")
                      .input(a)
                      .input(b)
                      .input("bias", bias)
                      .attr("transpose_a", false)
                      .attr("transpose_b", false)
                      .build();
    const std::vector<float> av = uniform(static_cast<std::size_t>(s.m) * s.k, rng);
    const std::vector<float> bv = uniform(static_cast<std::size_t>(s.k) * s.n, rng);
    const std::vector<float> yv = uniform(static_cast<std::size_t>(s.n), rng);
    set_words(a, av);
    set_words(b, bv);
    set_words(bias, yv);
    // The plain loop on b stored as its transpose.
    std::vector<float> bt(bv.size());
    for (int p = 0; p < s.k; ++p)
      for (int j = 0; j < s.n; ++j) bt[static_cast<std::size_t>(j * s.k + p)] = bv[static_cast<std::size_t>(p * s.n + j)];
    const std::vector<float> expected = plain_transposed_b(av, bt, yv, 1, s.m, s.n, s.k, false);
    for (platform::os::CpuCap cap : platform::os::available_cpu_caps()) {
      platform::os::ScopedCpuCap scoped(cap);
      for (int mode : {0, 3}) {
        ScopedRunMode run_mode(mode);
        run_op(y);
        EXPECT_TRUE(same_bits(words<float>(y), expected)) << s.m << "x" << s.n << "x" << s.k << " cap "
                                                          << platform::os::cpu_cap_name(cap) << " mode " << mode;
      }
    }
  }
}

// Two NaNs meet in element 0 of [1,3] x [3,16]: a's 0xffc00000 and b's 0x7fc01234. Every
// path stores the canonical NaN there and wherever one NaN alone arrives, with B in place,
// B transposed, a NaN bias, and fewer rows than a register block or more; the other
// elements are the plain loop's.
TEST(MatmulNaN, EveryPathStoresOneNaN) {
  const float a_nan = std::bit_cast<float>(0xffc00000u), b_nan = std::bit_cast<float>(0x7fc01234u);
  const std::uint32_t canonical = 0x7fc00000u;
  struct Case {
    int m;
    bool transpose_b, bias_nan;
  };
  for (const Case c : {Case{1, false, false}, Case{1, true, false}, Case{7, false, false}, Case{7, true, true},
                       Case{1, false, true}}) {
    KernelGraph g;
    tarq::Op* a = g.data("a", {c.m, 3});
    tarq::Op* b = g.data("b", c.transpose_b ? std::vector<int>{16, 3} : std::vector<int>{3, 16});
    tarq::Op* bias = g.data("bias", {16});
    tarq::Op* y = g.op("matmul", "y")
                      .input(a)
                      .input(b)
                      .input("bias", bias)
                      .attr("transpose_a", false)
                      .attr("transpose_b", c.transpose_b)
                      .build();
    std::vector<float> av(static_cast<std::size_t>(c.m) * 3, 1.5f), bv(48, 0.25f), yv(16, 1.0f);
    av[0] = a_nan;
    bv[0] = b_nan;  // row 0, column 0 either way
    if (c.bias_nan) yv[3] = std::bit_cast<float>(0xff801234u);
    set_words(a, av);
    set_words(b, bv);
    set_words(bias, yv);
    for (platform::os::CpuCap cap : platform::os::available_cpu_caps()) {
      platform::os::ScopedCpuCap scoped(cap);
      for (int mode : {0, 3}) {
        ScopedRunMode run_mode(mode);
        run_op(y);
        const std::vector<float> out = words<float>(y);
        const std::string where = std::string("m ") + std::to_string(c.m) + (c.transpose_b ? " B^T" : " B") +
                                  " cap " + platform::os::cpu_cap_name(cap) + " mode " + std::to_string(mode);
        for (int i = 0; i < c.m; ++i)
          for (int j = 0; j < 16; ++j) {
            const float v = out[static_cast<std::size_t>(i * 16 + j)];
            // a's NaN reaches row 0, b's column 0; they meet in element 0.
            const bool nan = i == 0 || j == 0 || (c.bias_nan && j == 3);
            if (nan)
              EXPECT_EQ(std::bit_cast<std::uint32_t>(v), canonical) << where << " element " << i << "," << j;
            else
              EXPECT_EQ(v, 3 * 0.25f * 1.5f + 1.0f) << where << " element " << i << "," << j;
          }
      }
    }
  }
}

}  // namespace

namespace {

// The position of `op`'s tensor among a runner's inputs.
std::size_t input_index(wesk::RunnerExt& runner, const tarq::Op* op) {
  const std::vector<const tarq::Tensor*> tensors = runner.get_input_tensors();
  for (std::size_t i = 0; i < tensors.size(); ++i)
    if (tensors[i]->get_name() == op->get_output_tensor()->get_name()) return i;
  ADD_FAILURE() << "no input " << op->get_name();
  return 0;
}

// Row-major plain product with the kernel's steps.
std::vector<float> plain(const std::vector<float>& a, const std::vector<float>& b, int m, int n, int k) {
  std::vector<float> out(static_cast<std::size_t>(m) * n);
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < n; ++j) {
      float acc = 0.0f;
      for (int p = 0; p < k; ++p)
        acc = b[static_cast<std::size_t>(p * n + j)] * a[static_cast<std::size_t>(i * k + p)] + acc;
      out[static_cast<std::size_t>(i * n + j)] = acc;
    }
  return out;
}

std::vector<float> transposed(const std::vector<float>& v, int rows, int cols) {
  std::vector<float> t(v.size());
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) t[static_cast<std::size_t>(c * rows + r)] = v[static_cast<std::size_t>(r * cols + c)];
  return t;
}

}  // namespace

// x [4, 8] times the constant w [6, 8] transposed, then the constant u stored [4, 5] and
// taken transposed times that: both constants are read by matmuls alone, so they stay in
// their buffers and each transposed copy is made once. A runner over the first matmul
// alone takes w's tensor as an input, so its host's data is copied into the constant's
// buffer; the constant still runs right before its reader there and puts its own values
// back, which the product then uses (and makes its copy again from); the next run of the
// whole subgraph has them too.
TEST(MatmulKeptConstant, TransposedCopiesMadeOnceAndAgainAfterAFill) {
  KernelGraph g;
  std::mt19937 rng(5);
  const std::vector<float> wv = uniform(48, rng), uv = uniform(20, rng), other_w = uniform(48, rng);
  tarq::Op* x = g.data("x", {4, 8});
  tarq::Op* w = g.constant<float>("w", {6, 8}, "FLOAT32", wv);
  tarq::Op* u = g.constant<float>("u", {4, 5}, "FLOAT32", uv);
  tarq::Op* mm1 = g.op("matmul", "mm1").input(x).input(w).attr("transpose_a", false).attr("transpose_b", true).build();
  tarq::Op* mm2 = g.op("matmul", "mm2").input(u).input(mm1).attr("transpose_a", true).attr("transpose_b", false).build();
  // The inner runner first: its subgraph is the first matmul's own.
  RunnerRun inner(g, {mm1});
  RunnerRun whole(g, {w, u, mm1, mm2});
  auto* k1 = kernel_as<Matmul<float, float, float>>(mm1);
  auto* k2 = kernel_as<Matmul<float, float, float>>(mm2);
  ASSERT_NE(k1, nullptr);
  ASSERT_NE(k2, nullptr);
  const std::size_t inner_x = input_index(inner.runner(), x), inner_w = input_index(inner.runner(), w);

  auto expect_whole = [&](const std::vector<float>& xv, const std::string& what) {
    const std::vector<float> y1 = plain(xv, transposed(wv, 6, 8), 4, 6, 8);
    EXPECT_TRUE(same_bits(whole.output<float>(0), plain(transposed(uv, 4, 5), y1, 5, 6, 4))) << what;
  };
  for (int mode : {0, 3}) {
    ScopedRunMode run_mode(mode);
    for (int run = 0; run < 3; ++run) {
      const std::vector<float> xv = uniform(32, rng);
      whole.set_input(0, xv);
      ASSERT_EQ(whole.run(), 0);
      expect_whole(xv, "run " + std::to_string(run) + " mode " + std::to_string(mode));
    }
  }
  EXPECT_EQ(k1->working_copies(), 1);
  EXPECT_EQ(k2->working_copies(), 1);

  const std::vector<float> xv = uniform(32, rng);
  inner.set_input(inner_x, xv);
  inner.set_input(inner_w, other_w);
  ASSERT_EQ(inner.run(), 0);
  EXPECT_TRUE(same_bits(inner.output<float>(0), plain(xv, transposed(wv, 6, 8), 4, 6, 8)));
  EXPECT_EQ(k1->working_copies(), 2);
  whole.set_input(0, xv);
  ASSERT_EQ(whole.run(), 0);
  expect_whole(xv, "after the inner runner");
  EXPECT_EQ(k1->working_copies(), 2);
  EXPECT_EQ(k2->working_copies(), 1);
}
