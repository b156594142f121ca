// "qlinear-matmul": the 64-bit requantization from byte-blob constants against a plain
// int64 reference (per-tensor, per-channel, transposed), the saturation of the raw product,
// and the constants and shapes refused at construction.
#include "op/qlinear_matmul.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kernel_harness.h"

using namespace kernel_test;
using wesk::cpu::QMatmul;

namespace {

// The defaults form a 1x1 by 1x1 product with neutral constants (M0 of 1, the other tables 0, both
// shifts 0), so the output is just a * b clamped to INT8. A test changes only the fields it is
// about.
struct QSetup {
  std::vector<int> a{1, 1}, b{1, 1};
  std::string a_type = "INT8", b_type = "INT8", out_type = "INT8";
  bool transpose_b = false;
  bool weights = false;
  std::vector<std::int32_t> m0{1};
  std::vector<std::int64_t> m1{0};
  std::vector<std::int32_t> m2{0};
  std::vector<std::int64_t> m3{0};
  int sft = 0, shift = 0;
  // Number of w_scale entries. The tests vary this count and never the values, since the reference
  // takes its constants from m0 to m3.
  int w_scales = 1;
  // Left empty, the output shape is whatever the builder gives the op.
  std::vector<int> output_shape{};
};

struct QOps {
  tarq::Op* a = nullptr;
  tarq::Op* b = nullptr;
  tarq::Op* y = nullptr;
};

template <typename E>
std::vector<char> bytes_of(const std::vector<E>& v) {
  return packed(v);
}

QOps build_q(KernelGraph& g, const QSetup& s) {
  QOps ops;
  ops.a = g.data("a", s.a, s.a_type);
  ops.b = g.data("b", s.b, s.b_type);
  OpBuilder b = g.op("qlinear-matmul", "y");
  b.input(ops.a).input(s.weights ? "weights" : "input", ops.b);
  b.attr("transpose_a", false).attr("transpose_b", s.transpose_b);
  b.attr("w_scale", std::vector<float>(static_cast<size_t>(s.w_scales), 0.5f));
  b.attr("vec_M0", bytes_of(s.m0)).attr("vec_M1", bytes_of(s.m1)).attr("vec_M2", bytes_of(s.m2));
  b.attr("vec_M3", bytes_of(s.m3));
  // Each shift travels as a single byte. The values used here, from -1 to 64, all fit.
  b.attr("sft", std::vector<char>{static_cast<char>(s.sft)}).attr("shift", std::vector<char>{static_cast<char>(s.shift)});
  b.output_type(s.out_type);
  if (!s.output_shape.empty()) b.output_shape(s.output_shape);
  ops.y = b.build();
  return ops;
}

// Ties-to-even right shift of v by s (0 <= s < 64), on exact integers.
std::int64_t ref_shift(std::int64_t v, int s) {
  // Without this return, half below would shift by -1, which is undefined.
  if (s == 0) return v;
  // The arithmetic shift rounds down, so rem lies in [0, 2^s) for negative v too. For v = -5 and s
  // = 1, q is -3 and rem equals half; q is odd, so the result is -2, the even neighbour of -2.5.
  const std::int64_t q = v >> s;
  const std::int64_t rem = v - q * (std::int64_t{1} << s);
  const std::int64_t half = std::int64_t{1} << (s - 1);
  return rem > half || (rem == half && (q & 1) != 0) ? q + 1 : q;
}

// One batch: X x K by K x Y (Y x K when transposed).
std::vector<int> ref_qmatmul(const QSetup& s, const std::vector<int>& a, const std::vector<int>& b, int X, int K,
                             int Y, bool per_channel, std::int64_t lo, std::int64_t hi, std::int64_t out_lo,
                             std::int64_t out_hi) {
  // Element (k, j) of the untransposed b, whichever way the flat vector is laid out, so the loops
  // below need no second form.
  auto bv = [&](int k, int j) -> std::int64_t { return s.transpose_b ? b[j * K + k] : b[k * Y + j]; };
  auto at = [&](const auto& v, int j) -> std::int64_t { return v[per_channel ? j : 0]; };
  std::vector<int> out;
  for (int i = 0; i < X; ++i)
    for (int j = 0; j < Y; ++j) {
      std::int64_t col = 0, row = 0, raw = 0;
      for (int k = 0; k < K; ++k) {
        // The column sum of b goes with M1 and the row sum of a with M2; swapping them would go
        // unnoticed where the two sums or constants are equal.
        col += bv(k, j);
        row += a[i * K + k];
        raw += static_cast<std::int64_t>(a[i * K + k]) * bv(k, j);
      }
      // The raw product is rounded and clamped before M0 multiplies it, and the order matters. For
      // 15 with shift 1 and M0 = 3 this gives 8 * 3 = 24, while multiplying first would give 22.5,
      // rounded to 22.
      const std::int64_t p = std::clamp(ref_shift(raw, s.shift), lo, hi);
      // M3 is spread by its own length and not by per_channel, because one value or one per column
      // is allowed in either mode.
      const std::int64_t acc = (s.m3.size() == 1 ? s.m3[0] : s.m3[j]) + col * at(s.m1, j) + row * at(s.m2, j) +
                               p * at(s.m0, j);
      out.push_back(static_cast<int>(std::clamp(ref_shift(acc, s.sft), out_lo, out_hi)));
    }
  return out;
}

// Both bounds are inclusive. The draws advance the caller's generator, so changing the order or
// number of calls changes all later data of a test.
std::vector<int> random_ints(size_t n, int lo, int hi, std::mt19937& rng) {
  std::uniform_int_distribution<int> d(lo, hi);
  std::vector<int> v(n);
  for (int& x : v) x = d(rng);
  return v;
}

}  // namespace

TEST(QMatmul, OneByOneProducts) {
  struct Case {
    int sft, shift, expected;
  };
  // 3 * 5 = 15: sft 1 gives 7.5 to the even 8, sft 2 gives 3.75 to 4; shift 1 rounds the
  // raw product to 8 before M0.
  for (const Case& c : {Case{1, 0, 8}, Case{2, 0, 4}, Case{0, 1, 8}}) {
    KernelGraph g;
    QSetup s;
    s.sft = c.sft;
    s.shift = c.shift;
    const QOps ops = build_q(g, s);
    ASSERT_NE(kernel_as<QMatmul<int>>(ops.y), nullptr);
    set_words<int>(ops.a, {3});
    set_words<int>(ops.b, {5});
    run_op(ops.y);
    EXPECT_EQ(words<int>(ops.y), std::vector<int>{c.expected}) << "sft " << c.sft << " shift " << c.shift;
  }
}

// The shapes and options follow from c by different moduli, so they combine differently from case
// to case and a failure can be repeated from its case number. The seed is fixed for the same
// reason.
TEST(QMatmul, RandomConstantsAgainstAnInt64Reference) {
  std::mt19937 rng(7);
  for (int c = 0; c < 24; ++c) {
    // Y is 1 for even c and 4 for odd c. Case 4 therefore stays per tensor although 4 % 3 is 1,
    // since its w_scale list would hold only one entry.
    const int X = 1 + c % 5, K = 1 + (c * 7) % 9, Y = 1 + (c * 3) % 6, batches = 1 + c % 3;
    // One w_scale per column, more than one: per-channel.
    const bool per_channel = c % 3 == 1 && Y > 1, transposed = c % 2 == 1, shared = c % 4 < 2;
    QSetup s;
    s.a = {batches, X, K};
    s.b = shared ? std::vector<int>{transposed ? Y : K, transposed ? K : Y}
                 : std::vector<int>{batches, transposed ? Y : K, transposed ? K : Y};
    s.transpose_b = transposed;
    s.weights = c % 5 == 0;
    // This type fixes the -32768 and 32767 passed to ref_qmatmul below; the two must change
    // together.
    s.out_type = "INT16";
    s.w_scales = per_channel ? Y : 1;
    const size_t tables = per_channel ? static_cast<size_t>(Y) : 1;
    s.m0.clear();
    s.m1.clear();
    s.m2.clear();
    s.m3.clear();
    for (size_t j = 0; j < tables; ++j) {
      // Case 6 has K = 7 and no raw shift: seven products of -128 * -128 add up to 114688, and an
      // M0 near 40000 takes that to about 4.6e9, so the accumulator can need more than 32 bits.
      s.m0.push_back(random_ints(1, 1, 40000, rng)[0]);
      s.m1.push_back(random_ints(1, -3000, 3000, rng)[0]);
      s.m2.push_back(random_ints(1, -3000, 3000, rng)[0]);
    }
    const size_t m3 = c % 2 == 0 ? static_cast<size_t>(Y) : 1;
    // The values reach 2^28 in magnitude. With sft 12 that alone comes to about 65536, past the
    // INT16 bounds, so the output clamp can take part as well.
    for (size_t j = 0; j < m3; ++j) s.m3.push_back(static_cast<std::int64_t>(random_ints(1, -1 << 20, 1 << 20, rng)[0]) << 8);
    s.sft = 12 + c % 4;
    s.shift = c % 3;
    s.output_shape = {batches, X, Y};
    KernelGraph g;
    const QOps ops = build_q(g, s);
    const std::vector<int> a = random_ints(static_cast<size_t>(batches * X * K), -128, 127, rng);
    // A shared b holds one matrix that serves every batch. The count is the same in both layouts;
    // only the indexing in the reference differs.
    const std::vector<int> b = random_ints(static_cast<size_t>((shared ? 1 : batches) * K * Y), -128, 127, rng);
    set_words(ops.a, a);
    set_words(ops.b, b);
    auto* k = kernel_as<QMatmul<int>>(ops.y);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->per_channel(), per_channel);
    std::vector<int> expected;
    for (int n = 0; n < batches; ++n) {
      // The reference handles one batch, so a is cut into slices of X * K elements, and b into
      // slices of K * Y unless it is shared.
      const std::vector<int> an(a.begin() + n * X * K, a.begin() + (n + 1) * X * K);
      const std::vector<int> bn = shared ? b : std::vector<int>(b.begin() + n * K * Y, b.begin() + (n + 1) * K * Y);
      const std::vector<int> part = ref_qmatmul(s, an, bn, X, K, Y, per_channel, limits::kMin32, limits::kMax32,
                                                -32768, 32767);
      expected.insert(expected.end(), part.begin(), part.end());
    }
    // The expected vector is computed once outside this loop, so both run modes must match it
    // exactly.
    for (int mode : {0, 3}) {
      ScopedRunMode run_mode(mode);
      run_op(ops.y);
      EXPECT_EQ(words<int>(ops.y), expected) << "case " << c << " mode " << mode;
    }
  }
}

TEST(QMatmul, RawProductSaturatesByTheOperandsSignedness) {
  struct Case {
    std::string a_type, b_type, out_type;
    int a, b;
    int expected;
  };
  // sft 31 brings the saturated raw product back into a small range: 2^31 - 1 gives 1
  // (0.99... rounds up), 2^32 - 1 gives 2, -2^31 gives -1, 0 gives 0.
  for (const Case& c : {Case{"INT32", "INT32", "INT32", 65536, 65536, 1},    // 2^32, signed: 2^31 - 1
                        Case{"UINT32", "UINT32", "INT32", 65536, 65536, 2},  // both unsigned: 2^32 - 1
                        Case{"UINT32", "UINT32", "INT32", -3, 5, 0},         // both unsigned: below 0 gives 0
                        Case{"UINT32", "INT32", "UINT32", -65536, 65536, -1},  // one signed, unsigned output
                        Case{"INT32", "UINT32", "UINT32", -65536, 65536, -1}}) {
    KernelGraph g;
    QSetup s;
    s.a_type = c.a_type;
    s.b_type = c.b_type;
    s.out_type = c.out_type;
    // The shift also tells the two clamps apart: 2^32 cut to 2^31 - 1 ends as 1, but cut to 2^32 -
    // 1 it ends as 2.
    s.sft = 31;
    const QOps ops = build_q(g, s);
    // The words are written as signed ints even for UINT32 operands, which is how the third row
    // gets a raw product of -15.
    set_words<int>(ops.a, {c.a});
    set_words<int>(ops.b, {c.b});
    run_op(ops.y);
    // An unsigned 32-bit output clamps below at 0.
    const int expected = c.out_type == "UINT32" ? std::max(c.expected, 0) : c.expected;
    EXPECT_EQ(words<int>(ops.y), std::vector<int>{expected}) << c.a_type << " x " << c.b_type;
  }
}

TEST(QMatmul, ShiftsOfSixtyFourAndMoreAndNegativeShifts) {
  {
    KernelGraph g;
    QSetup s;
    s.sft = 64;
    // The accumulator is 2^62 + 15, about a quarter of 2^64, and rounds to 0. A shift count taken
    // modulo 64 would leave it unshifted and give 127.
    s.m3 = {std::int64_t{1} << 62};
    const QOps ops = build_q(g, s);
    set_words<int>(ops.a, {3});
    set_words<int>(ops.b, {5});
    run_op(ops.y);
    EXPECT_EQ(words<int>(ops.y), std::vector<int>{0});
  }
  {
    KernelGraph g;
    QSetup s;
    s.shift = -1;
    // The op is built outside the expectation, so the negative shift has to pass build_q and stop
    // in run_op.
    const QOps ops = build_q(g, s);
    EXPECT_FATAL(run_op(ops.y), "Check failed: shift >= 0 Negative shift is not allowed");
  }
}

TEST(QMatmul, FloatAndDoubleInstancesStop) {
  for (const auto& [type, text] : {std::pair<std::string, std::string>{"FLOAT32", "qmatmul not support float/bf16 now"},
                                   {"BFLOAT16", "qmatmul not support float/bf16 now"},
                                   {"FLOAT64", "qmatmul not support double now"}}) {
    KernelGraph g;
    QSetup s;
    s.out_type = type;
    // The operands in the instance's words (the kernel refuses narrower buffers).
    if (type == "FLOAT64") s.a_type = s.b_type = type;
    const QOps ops = build_q(g, s);
    // Making the kernel must succeed for these types; the stop is expected only from the run.
    ASSERT_NE(make_kernel(ops.y), nullptr);
    EXPECT_FATAL(run_op(ops.y), "Check failed: false " + text) << type;
  }
}

TEST(QMatmul, ConstructionRefusals) {
  struct Case {
    const char* name;
    QSetup setup;
    std::string text;
  };
  std::vector<Case> cases;
  {
    QSetup s;
    s.m0 = {};
    cases.push_back({"empty vec_M0", s, "Check failed: !vec_M0.empty() "});
  }
  {
    QSetup s;
    s.a = {2, 3};
    s.b = {3, 4};
    // Four scales select the per-channel form, where each table needs Y = 4 entries. Only vec_M1
    // is short, so its check is the one that fires.
    s.w_scales = 4;
    s.m0 = {1, 1, 1, 1};
    s.m1 = {0, 0, 0};
    s.m2 = {0, 0, 0, 0};
    cases.push_back({"short per-channel vec_M1", s, "Check failed: vec_M1.size() >= Y , 3 < 4"});
  }
  {
    QSetup s;
    s.a = {2, 3};
    s.b = {3, 4};
    // Two entries are neither 1 nor Y = 4.
    s.m3 = {0, 0};
    cases.push_back({"vec_M3 of 2", s, "Check failed: m3_sz == 1 || m3_sz == Y "});
  }
  {
    QSetup s;
    s.a = {2, 3};
    s.b = {3, 4};
    // Holds 6 elements where 1 * 2 * 4 = 8 are needed.
    s.output_shape = {2, 3};
    cases.push_back({"small output", s, "Check failed: fmap_Q3_.num() >= batches * X * Y , 6 < 8"});
  }
  for (Case& c : cases) {
    KernelGraph g;
    const QOps ops = build_q(g, c.setup);
    EXPECT_FATAL(make_kernel(ops.y), c.text) << c.name;
  }
  {
    KernelGraph g;
    QSetup s;
    s.a = {3, 2, 3};
    s.b = {3, 3, 4};
    const QOps ops = build_q(g, s);
    // The tensor is swapped after the op was built from matching shapes, so make_kernel is the
    // first to meet the 2 batches against 3.
    ops.b->replace_output_tensor(tarq::Tensor::create("b", {2, 3, 4}, tarq::DataType("INT8")));
    EXPECT_FATAL(make_kernel(ops.y), "Check failed: b_batches == 1 || b_batches == batches , 2 vs 3");
  }
  {
    KernelGraph g;
    QSetup s;
    s.a = {2, 3};
    s.b = {3, 4};
    const QOps ops = build_q(g, s);
    ops.b->replace_output_tensor(tarq::Tensor::create("b", {5, 4}, tarq::DataType("INT8")));
    EXPECT_FATAL(make_kernel(ops.y),
                 "Check failed: fmap_Q1_[fmap_Q1_.ndims() - 1] == fmap_Q2_[fmap_Q2_.ndims() - 2] can't matmul 3, 5");
  }
  {
    KernelGraph g;
    QSetup s;
    const QOps ops = build_q(g, s);
    // Three bytes cannot be divided into 8-byte int64 values.
    ops.y->set_attr("vec_M1", std::vector<char>{1, 2, 3});
    EXPECT_FATAL(make_kernel(ops.y), "Check failed: false Data size not aligned with target type");
  }
}
