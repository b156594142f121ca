// The float inner product on matmul's blocked path: bit for bit the plain loop (each sum from
// 0, k in order, a product and a sum rounded apart), on every path the machine has.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "kernel_harness.h"
#include "op/inner_product.h"
#include "op/matmul.h"
#include "platform/os/cpu_features.h"

using namespace kernel_test;

namespace {

std::vector<float> sample(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  // Zeros of both signs: a sum that starts at +0 turns -0 products into +0.
  for (size_t i = 0; i < n; i += 97) v[i] = (i / 97) % 2 ? -0.0f : 0.0f;
  return v;
}

// The plain loop of the kernel.
std::vector<float> plain(const std::vector<float>& a, const std::vector<float>& w, std::int64_t m, std::int64_t n,
                         std::int64_t k) {
  std::vector<float> out(static_cast<size_t>(m * n), 0.0f);
  for (std::int64_t i = 0; i < m; ++i)
    for (std::int64_t j = 0; j < n; ++j) {
      float& o = out[static_cast<size_t>(i * n + j)];
      for (std::int64_t kk = 0; kk < k; ++kk) o = o + a[static_cast<size_t>(i * k + kk)] * w[static_cast<size_t>(j * k + kk)];
    }
  return out;
}

}  // namespace

TEST(InnerProductFloat, BlockedSumsAreThePlainLoops) {
  struct Shape {
    std::int64_t m, n, k;
  };
  // Edges of the 6-row and 16-column register blocks, K past one 256 block, N past one
  // 1024 block.
  const Shape shapes[] = {{1, 1, 1}, {7, 17, 5}, {6, 16, 256}, {13, 33, 300}, {2, 1100, 3}, {64, 40, 513}};
  unsigned seed = 1;
  for (platform::os::CpuCap cap : platform::os::available_cpu_caps()) {
    platform::os::ScopedCpuCap scoped(cap);
    for (const Shape& s : shapes) {
      const std::vector<float> a = sample(static_cast<size_t>(s.m * s.k), ++seed);
      const std::vector<float> w = sample(static_cast<size_t>(s.n * s.k), ++seed);
      std::vector<float> out(static_cast<size_t>(s.m * s.n), 123.0f);
      wesk::cpu::inner_product_float(a.data(), w.data(), out.data(), s.m, s.n, s.k);
      EXPECT_TRUE(same_bits(out, plain(a, w, s.m, s.n, s.k)))
          << s.m << "x" << s.n << "x" << s.k << ", cap " << platform::os::cpu_cap_name(cap) << ", path "
          << wesk::cpu::matmul_float_path();
    }
  }
  if (platform::os::available_cpu_caps().back() != platform::os::CpuCap::avx512)
    std::printf("[  SKIPPED ] the inner product's AVX-512 path: the processor has no AVX-512\n");
}

// The kernel: the blocked sums, then the bias, on every run.
TEST(InnerProductFloat, KernelAddsTheBiasToTheBlockedSums) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {9, 2, 3, 5}, "FLOAT32");
  tarq::Op* w = g.data("w", {21, 30}, "FLOAT32");
  tarq::Op* b = g.data("b", {21}, "FLOAT32");
  tarq::Op* y = g.op("inner-product", "y").input(x).input("weights", w).input("bias", b).attr("axis", 1).build();
  CPUOPBase* kernel = make_kernel(y);
  unsigned seed = 20;
  for (platform::os::CpuCap cap : platform::os::available_cpu_caps()) {
    platform::os::ScopedCpuCap scoped(cap);
    const std::vector<float> xs = sample(9 * 30, ++seed), ws = sample(21 * 30, ++seed), bs = sample(21, ++seed);
    set_words(x, xs);
    set_words(w, ws);
    set_words(b, bs);
    visit(kernel);
    std::vector<float> expected = plain(xs, ws, 9, 21, 30);
    for (size_t i = 0; i < expected.size(); ++i) expected[i] = expected[i] + bs[i % 21];
    EXPECT_TRUE(same_bits(words<float>(y), expected)) << platform::os::cpu_cap_name(cap);
  }
}
