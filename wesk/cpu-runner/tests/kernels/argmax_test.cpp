// "argmax" / "argmin" and their "-fix" forms: the factory's choice of the nine instances and
// its refusals, every instance of both families against a plain outer / axis / inner loop,
// NaN, unsigned 16-bit and 64-bit index outputs, the construction and parameter checks.
#include "op/argmax.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "kernel_harness.h"

using namespace kernel_test;
using wesk::cpu::ArgMax;
using wesk::cpu::ArgMin;

namespace {

// The data op's name is derived from `name`, so a test that puts several of these ops in one graph
// passes a different name for each.
tarq::Op* arg_op(KernelGraph& g, const std::string& type, const std::vector<int>& dims, int axis,
                 const std::string& in_type, const std::string& out_type, const std::string& name = "y") {
  tarq::Op* x = g.data(name + "_x", dims, in_type);
  return g.op(type, name).input(x).attr("axis", axis).output_type(out_type).build();
}

// The op hands out its producers as const; the cast is there because the tests write the input
// tensor through this pointer.
tarq::Op* input_of(tarq::Op* y) { return const_cast<tarq::Op*>(y->get_input_ops("input").at(0)); }

// The index of the first strict maximum (minimum) along `axis`, 0 when the first is NaN.
template <typename V>
std::vector<std::int64_t> reference(const std::vector<V>& in, const std::vector<int>& dims, int axis, bool max) {
  // The tensor is seen as outer x n x inner. With dims {2, 3, 4} and axis 1 that is 2 x 3 x 4, and
  // element (o, l, k) lies at (o * 3 + l) * 4 + k. An axis at either end leaves outer or inner at
  // 1. The axis must already be non-negative here.
  int outer = 1, inner = 1;
  for (int d = 0; d < axis; ++d) outer *= dims[static_cast<size_t>(d)];
  for (size_t d = static_cast<size_t>(axis) + 1; d < dims.size(); ++d) inner *= dims[d];
  const int n = dims[static_cast<size_t>(axis)];
  std::vector<std::int64_t> out;
  for (int o = 0; o < outer; ++o)
    for (int k = 0; k < inner; ++k) {
      // Comparing strictly against the best so far keeps the earliest of equal values. Any
      // comparison with NaN is false, so a leading NaN is never replaced and a later one is never
      // picked: {1, NaN, 5} gives 2 for the maximum and 0 for the minimum.
      int best = 0;
      for (int l = 1; l < n; ++l) {
        const V v = in[static_cast<size_t>((o * n + l) * inner + k)];
        const V b = in[static_cast<size_t>((o * n + best) * inner + k)];
        if (max ? v > b : v < b) best = l;
      }
      // Results come out with inner running fastest, which is the input's layout with the axis
      // taken out.
      out.push_back(best);
    }
  return out;
}

// Widening whatever word type the output holds to 64 bits lets one reference result serve the int,
// float and double outputs alike.
template <typename OutWord>
std::vector<std::int64_t> indices(const tarq::Op* y) {
  std::vector<std::int64_t> out;
  for (OutWord w : words<OutWord>(y)) out.push_back(static_cast<std::int64_t>(w));
  return out;
}

// These are the type names given to the graph. The matching C++ types are separate template
// arguments of check_instance, and the two must be kept in step by hand.
struct Instance {
  std::string in_type, out_type;
};

// One instance of one family: the kernel class the factory makes, then random tensors.
template <template <typename, typename> class K, typename T_in, typename T_out, typename InWord, typename OutWord>
void check_instance(const std::string& type, bool max, const Instance& inst, std::mt19937& rng) {
  SCOPED_TRACE(type + " " + inst.in_type + " -> " + inst.out_type);
  for (int trial = 0; trial < 8; ++trial) {
    // Rank and every dimension lie in 1 to 4, so a tensor has at most 256 elements, and lengths of
    // 1 along the axis or beside it turn up often.
    const int rank = 1 + static_cast<int>(rng() % 4);
    std::vector<int> dims;
    for (int d = 0; d < rank; ++d) dims.push_back(1 + static_cast<int>(rng() % 4));
    const int axis = static_cast<int>(rng() % static_cast<unsigned>(rank));
    int count = 1;
    for (int d : dims) count *= d;
    std::vector<InWord> in;
    for (int i = 0; i < count; ++i) {
      // The value ranges are narrow on purpose of the comparison: -3 to 3, or -1.5 to 1.5 in
      // halves, gives many ties, and about one float in nine is NaN. A quarter of the 16-bit
      // values lie from 40000 to 64999, which a signed 16-bit comparison would take for negative
      // numbers. The remainder is cast to int before 3 is subtracted, since the unsigned
      // subtraction would wrap.
      if constexpr (std::is_same_v<T_in, unsigned short>)
        in.push_back(static_cast<InWord>(rng() % 4 == 0 ? 40000 + rng() % 25000 : rng() % 300));
      else if constexpr (std::is_same_v<T_in, int>)
        in.push_back(static_cast<InWord>(static_cast<int>(rng() % 7) - 3));
      else
        in.push_back(rng() % 9 == 0 ? limits::kNaNf : static_cast<float>(static_cast<int>(rng() % 7) - 3) * 0.5f);
    }
    KernelGraph g;
    // Every other trial names the axis from the end.
    tarq::Op* y = arg_op(g, type, dims, trial % 2 ? axis - rank : axis, inst.in_type, inst.out_type);
    // The inner parentheses keep the comma between the template arguments from splitting the
    // macro's arguments.
    ASSERT_NE((kernel_as<K<T_in, T_out>>(y)), nullptr);
    set_words<InWord>(input_of(y), in);
    run_op(y);
    EXPECT_EQ(indices<OutWord>(y), reference(in, dims, axis, max)) << "trial " << trial;
  }
}

template <template <typename, typename> class K>
void check_family(const std::string& type, bool max) {
  // Fixed seeds make the tensors repeat from run to run. The generator is shared by the instances
  // below, so inserting or reordering one changes the tensors of those after it.
  std::mt19937 rng(max ? 72 : 27);
  // The last two template arguments are the word types the test reads and writes, not the kernel's
  // own: UINT16 inputs are written as int, and the INT64 outputs below are read as int.
  check_instance<K, unsigned short, float, int, float>(type, max, {"UINT16", "FLOAT32"}, rng);
  check_instance<K, int, int, int, int>(type, max, {"XINT8", "XINT8"}, rng);
  check_instance<K, int, float, int, float>(type, max, {"INT8", "FLOAT32"}, rng);
  check_instance<K, int, double, int, double>(type, max, {"INT16", "FLOAT64"}, rng);
  check_instance<K, int, std::int64_t, int, int>(type, max, {"INT32", "INT64"}, rng);
  check_instance<K, float, int, float, int>(type, max, {"FLOAT32", "XINT16"}, rng);
  check_instance<K, float, float, float, float>(type, max, {"BFLOAT16", "FLOAT32"}, rng);
  check_instance<K, float, double, float, double>(type, max, {"FLOAT32", "FLOAT64"}, rng);
  check_instance<K, float, std::int64_t, float, int>(type, max, {"FLOAT32", "INT64"}, rng);
}

}  // namespace

TEST(ArgMaxArgMin, EveryInstanceMatchesAPlainLoop) {
  check_family<ArgMax>("argmax", true);
  // The "-fix" names are held to the same kernel class and the same results as the plain ones.
  check_family<ArgMax>("argmax-fix", true);
  check_family<ArgMin>("argmin", false);
  check_family<ArgMin>("argmin-fix", false);
}

TEST(ArgMaxArgMin, HandRows) {
  using limits::kNaNf;
  struct Row {
    std::string type;
    std::vector<float> in;
    int out;
  };
  // Equal values resolve to the first index, and -0 and +0 compare equal, so both signed-zero rows
  // give 0.
  for (const Row& r : {Row{"argmax", {3, 7, 7, 1}, 1}, Row{"argmin", {4, 2, 2, 9}, 1}, Row{"argmax", {5, 5, 5}, 0},
                       Row{"argmax", {kNaNf, 1, 5}, 0}, Row{"argmin", {kNaNf, 1, 5}, 0},
                       Row{"argmax", {1, kNaNf, 5}, 2}, Row{"argmin", {1, kNaNf, 5}, 0},
                       Row{"argmax", {-0.0f, 0.0f}, 0}, Row{"argmin", {0.0f, -0.0f}, 0}}) {
    KernelGraph g;
    tarq::Op* y = arg_op(g, r.type, {static_cast<int>(r.in.size())}, 0, "FLOAT32", "FLOAT32");
    set_words<float>(input_of(y), r.in);
    run_op(y);
    EXPECT_EQ(words<float>(y), (std::vector<float>{static_cast<float>(r.out)})) << r.type;
  }
  // Unsigned 16-bit comparison: 40000 beats 100; signed 32-bit: -5 loses to 3.
  KernelGraph g;
  // Read as a signed 16-bit number, 40000 would be -25536 and index 0 would win.
  tarq::Op* u = arg_op(g, "argmax", {2}, -1, "UINT16", "FLOAT32", "u");
  set_words<int>(input_of(u), {100, 40000});
  run_op(u);
  EXPECT_EQ(words<float>(u), (std::vector<float>{1.0f}));
  // Here an unsigned reading would go wrong instead: -5 would become a huge value and beat 3.
  tarq::Op* s = arg_op(g, "argmax", {2}, 0, "INT32", "INT32", "s");
  set_words<int>(input_of(s), {-5, 3});
  run_op(s);
  EXPECT_EQ(words<int>(s), (std::vector<int>{1}));
}

TEST(ArgMaxArgMin, Int64OutputsWriteTheBuffersWordsOnly) {
  KernelGraph g;
  tarq::Op* y = arg_op(g, "argmax", {3, 5}, 1, "FLOAT32", "INT64");
  CPUTensorBuffer* out = buffer(y);
  // One word per output: three results count as 3, although each is 64 bits wide outside the
  // buffer.
  ASSERT_EQ(out->data_num(), 3u);
  set_words<float>(input_of(y), {0, 1, 9, 2, 3, /**/ 8, 1, 1, 1, 1, /**/ 0, 0, 0, 0, 5});
  run_op(y);
  EXPECT_EQ(words<int>(y), (std::vector<int>{2, 0, 4}));
  // The same results in the external form are full 64-bit integers, so both views of the output
  // are checked.
  EXPECT_EQ(external<std::int64_t>(y), (std::vector<std::int64_t>{2, 0, 4}));
}

TEST(ArgMaxArgMin, FactoryChoosesByInputAndOutputTypes) {
  KernelGraph g;
  EXPECT_NE((kernel_as<ArgMax<float, int>>(arg_op(g, "argmax", {2, 3}, 1, "FLOAT32", "XINT8", "a"))), nullptr);
  // BFLOAT16 shares the float instance with FLOAT32, as input here and as output in the last case.
  EXPECT_NE((kernel_as<ArgMax<float, float>>(arg_op(g, "argmax", {2, 3}, 1, "BFLOAT16", "FLOAT32", "b"))), nullptr);
  EXPECT_NE((kernel_as<ArgMin<int, int>>(arg_op(g, "argmin", {2, 3}, 1, "XINT8", "XINT8", "c"))), nullptr);
  EXPECT_NE((kernel_as<ArgMin<int, std::int64_t>>(arg_op(g, "argmin-fix", {2, 3}, 1, "INT8", "INT64", "d"))),
            nullptr);
  EXPECT_NE((kernel_as<ArgMax<float, float>>(arg_op(g, "argmax", {2, 3}, 1, "FLOAT32", "BFLOAT16", "e"))), nullptr);
}

TEST(ArgMaxArgMinDeathTest, FactoryRefusals) {
  struct Row {
    std::string type, in, out, text;
  };
  // The message names the family, so "argmin-fix" is reported as ArgMin. Some rows have an input
  // type with no instance, such as INT64 or UINT8; others pair a supported input with an output it
  // lacks, such as UINT16 with FLOAT64.
  for (const Row& r : {Row{"argmax", "FLOAT32", "INT16", "Not support ArgMax<FLOAT32, INT16>"},
                       Row{"argmax", "INT64", "INT32", "Not support ArgMax<INT64, INT32>"},
                       Row{"argmax", "UINT16", "FLOAT64", "Not support ArgMax<UINT16, FLOAT64>"},
                       Row{"argmin", "UINT16", "BFLOAT16", "Not support ArgMin<UINT16, BFLOAT16>"},
                       Row{"argmin-fix", "UINT8", "INT32", "Not support ArgMin<UINT8, INT32>"},
                       Row{"argmax-fix", "INT8", "UINT8", "Not support ArgMax<INT8, UINT8>"}}) {
    KernelGraph g;
    tarq::Op* y = arg_op(g, r.type, {2, 3}, 1, r.in, r.out);
    EXPECT_FATAL(make_kernel(y), r.text) << r.type << " " << r.in << " " << r.out;
  }
}

TEST(ArgMaxArgMinDeathTest, ConstructionChecks) {
  KernelGraph g;
  tarq::Op* high = arg_op(g, "argmax", {2, 3}, 1, "FLOAT32", "FLOAT32", "high");
  // The op is built with a valid axis and changed afterwards, so the bad value is first met by the
  // kernel's constructor.
  high->set_attr("axis", 2);
  EXPECT_FATAL(make_kernel(high), "Check failed: axis_ >= 0 && axis_ < 2 , 2 out of range");
  tarq::Op* low = arg_op(g, "argmin", {2, 3}, 1, "FLOAT32", "FLOAT32", "low");
  low->set_attr("axis", -3);
  // With two dimensions the valid axes are -2 to 1. The message shows the axis as given, -3, and
  // not the -1 that adding the rank would yield.
  EXPECT_FATAL(make_kernel(low), "Check failed: axis_ >= 0 && axis_ < 2 , -3 out of range");
  tarq::Op* x = g.data("x", {1, 8, 5});
  // Reducing axis 1 of {1, 8, 5} leaves outer 1 and inner 5, so five results are needed and the
  // forced shape has room for four.
  tarq::Op* count = g.op("argmax", "count").input(x).attr("axis", 1).output_shape({1, 1, 4}).build();
  EXPECT_FATAL(make_kernel(count), "Check failed: fmap_o_.num() == outer * inner , 4 != 5");
  tarq::Op* deep = arg_op(g, "argmax", {1, 1, 1, 1, 1, 1, 2}, 6, "FLOAT32", "FLOAT32", "deep");
  EXPECT_FATAL(make_kernel(deep), "Check failed: tarq_tensor_i_dims.size() <= 6 , 7 > max_dim");
}

TEST(ArgMaxArgMinDeathTest, CheckParam) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {1, 8, 5});
  // With no keepdims attribute the output keeps rank 3, which the parameter check requires.
  tarq::Op* kept = g.op("argmax", "kept").input(x).attr("axis", 1).output_type("FLOAT32").build();
  visit(make_kernel(kept), 11);
  tarq::Op* dropped = g.op("argmax", "dropped").input(x).attr("axis", 1).attr("keepdims", 0).output_type("FLOAT32").build();
  CPUOPBase* k = make_kernel(dropped);
  // Dropping the axis still leaves five outputs, so construction and the run succeed; the rank is
  // compared only in the visit below.
  run_op(dropped);
  EXPECT_FATAL(visit(k, 11), "Check failed: fmap_i_.size() == fmap_o_.size() 3 != 2");
  // Five elements satisfy the constructor. The visit compares the dimensions other than the axis,
  // so 8 against 5 passes and the last one, 5 against 1, fails.
  tarq::Op* odd = g.op("argmax", "odd").input(x).attr("axis", 1).output_shape({1, 5, 1}).build();
  EXPECT_FATAL(visit(make_kernel(odd), 11), "Check failed: fmap_i_[i] == fmap_o_[i] , 5 != 1");
}
