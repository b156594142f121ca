// "threshold": per-channel 24-bit words turn fix-point inputs into 4-bit codes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kernel_harness.h"
#include "op/threshold.h"

using namespace kernel_test;
using namespace kernel_test::limits;
using wesk::cpu::CPUInputs;
using wesk::cpu::Threshold;

namespace {

// A threshold word from its fields.
int word(int base, int delta, int signal) { return (base & 0x1FFF) * 2048 + delta * 2 + signal; }

struct ThresholdOp {
  KernelGraph g;
  tarq::Op* x = nullptr;
  tarq::Op* t = nullptr;
  tarq::Op* y = nullptr;

  // An input of shape {1, 1, n / channels, channels} and one word per channel.
  ThresholdOp(int n, const std::vector<int>& words, const std::string& in_type, const std::string& out_type) {
    const int c = static_cast<int>(words.size());
    x = g.data("x", {1, 1, n / c, c}, in_type);
    t = g.data("t", {c}, "INT32");
    y = g.op("threshold", "y").input(x).input("threshold", t).output_type(out_type).build();
    set_words(t, words);
  }
};

template <typename T>
std::vector<T> codes(ThresholdOp& op, const std::vector<T>& in) {
  set_words(op.x, in);
  run_op(op.y);
  return words<T>(op.y);
}

}  // namespace

TEST(Threshold, WordFields) {
  const auto p = wesk::cpu::decode_threshold(static_cast<std::uint32_t>(word(-4, 8, 1)));
  EXPECT_TRUE(p.signal);
  EXPECT_EQ(p.delta, 8);
  EXPECT_EQ(p.base, -4);
  const auto q = wesk::cpu::decode_threshold(static_cast<std::uint32_t>(word(4095, 1023, 0)) | 0xFF000000u);
  EXPECT_FALSE(q.signal);
  EXPECT_EQ(q.delta, 1023);
  EXPECT_EQ(q.base, 4095);
  EXPECT_EQ(wesk::cpu::decode_threshold(static_cast<std::uint32_t>(word(-4096, 0, 0))).base, -4096);
}

TEST(Threshold, CodesOfTheSteps) {
  // Base 0, delta 4 (1.0), unsigned output.
  ThresholdOp op(9, {word(0, 4, 0)}, "INT32", "UINT8");
  EXPECT_NE(kernel_as<Threshold<int>>(op.y), nullptr);
  EXPECT_EQ(codes<int>(op, {-9, -8, -7, -1, 0, 1, 6, 7, 8}), (std::vector<int>{0, 0, 1, 7, 8, 9, 14, 15, 15}));
  // The float instance on a BFLOAT16 (unsigned) output.
  ThresholdOp f(3, {word(0, 4, 0)}, "BFLOAT16", "BFLOAT16");
  EXPECT_EQ(codes<float>(f, {-0.25f, 0.25f, 0.5f}), (std::vector<float>{7, 8, 8}));
  // Base -4, delta 8, mirrored.
  ThresholdOp m(4, {word(-4, 8, 1)}, "INT32", "XUINT4");
  EXPECT_EQ(codes<int>(m, {-1, 0, 1, 2}), (std::vector<int>{7, 7, 6, 6}));
  // Delta 0: 15 from 4x >= base on.
  ThresholdOp z(3, {word(10, 0, 0)}, "BFLOAT16", "BFLOAT16");
  EXPECT_EQ(codes<float>(z, {2.0f, 2.5f, 3.0f}), (std::vector<float>{0, 15, 15}));
  // Bits 24..31 are not part of the word.
  ThresholdOp high(9, {word(0, 4, 0) | static_cast<int>(0xAB000000u)}, "INT32", "UINT8");
  EXPECT_EQ(codes<int>(high, {-9, -8, -7, -1, 0, 1, 6, 7, 8}), (std::vector<int>{0, 0, 1, 7, 8, 9, 14, 15, 15}));
}

TEST(Threshold, SignedOutputsAndChannels) {
  ThresholdOp s(3, {word(0, 4, 0)}, "INT32", "INT8");
  EXPECT_EQ(codes<int>(s, {0, 8, -9}), (std::vector<int>{0, 7, -8}));
  ThresholdOp f(2, {word(0, 4, 0)}, "FLOAT32", "FLOAT32");
  EXPECT_EQ(codes<float>(f, {0.0f, 100.0f}), (std::vector<float>{0, 7}));
  // Element j uses the word of channel j mod c.
  ThresholdOp c(6, {word(0, 4, 0), word(40, 4, 0), word(0, 4, 1)}, "INT32", "UINT8");
  EXPECT_EQ(codes<int>(c, {0, 0, 0, 1, 10, 1}), (std::vector<int>{8, 0, 7, 9, 8, 6}));
  // A new table takes effect at the next run.
  set_words<int>(c.t, {word(0, 8, 0), word(0, 8, 0), word(0, 8, 0)});
  EXPECT_EQ(codes<int>(c, {0, 0, 0, 1, 10, 2}), (std::vector<int>{8, 8, 8, 8, 13, 9}));
}

// Far outside the steps the ceiling saturates onto the clamped codes, and a NaN gives code 0
// before the mirror and the signed shift, whatever delta is.
TEST(Threshold, SaturationAndNaN) {
  ThresholdOp d(6, {word(0, 1, 0)}, "FLOAT64", "FLOAT64");
  EXPECT_EQ(codes<double>(d, {1e300, -1e300, kInf, -kInf, 1e9, -1e9}), (std::vector<double>{7, -8, 7, -8, 7, -8}));
  ThresholdOp i(2, {word(0, 1, 0)}, "INT32", "UINT8");
  EXPECT_EQ(codes<int>(i, {kMin32, kMax32}), (std::vector<int>{0, 15}));
  struct Case {
    int word;
    std::string out;
    double expected;
  };
  const Case cases[] = {
      {word(0, 4, 0), "FLOAT64", -8},  // code 0, then signed
      {word(0, 4, 1), "FLOAT64", 7},   // mirrored to 15, then signed
      {word(0, 0, 0), "FLOAT64", -8},  // delta 0
      {word(-100, 0, 1), "FLOAT64", 7},
  };
  for (const Case& c : cases) {
    ThresholdOp n(1, {c.word}, "FLOAT64", c.out);
    EXPECT_EQ(codes<double>(n, {kNaN}), std::vector<double>{c.expected});
  }
  ThresholdOp u(1, {word(0, 4, 1)}, "BFLOAT16", "BFLOAT16");
  EXPECT_EQ(codes<float>(u, {kNaNf}), std::vector<float>{15});
}

TEST(ThresholdDeathTest, ConstructionChecks) {
  KernelGraph g;
  tarq::Op* x3 = g.data("x3", {1, 2, 3}, "INT32");
  tarq::Op* x = g.data("x", {1, 1, 2, 3}, "INT32");
  tarq::Op* t = g.data("t", {3}, "INT32");
  tarq::Op* t2 = g.data("t2", {1, 3}, "INT32");
  tarq::Op* x6 = g.data("x6", {1, 1, 1, 1, 2, 3}, "INT32");
  EXPECT_FATAL(make_kernel(g.op("threshold", "r3").input(x3).input("threshold", t).build()),
               "Check failed: tarq_tensor_i_dims.size() >= 4 , 3 < 4");
  EXPECT_FATAL(make_kernel(g.op("threshold", "table2").input(x).input("threshold", t2).build()),
               "Check failed: tarq_tensor_i_dims.size() == 1 , 2 != 1");
  EXPECT_FATAL(make_kernel(g.op("threshold", "o3").input(x).input("threshold", t).output_shape({1, 6, 1}).build()),
               "Check failed: tarq_tensor_o_dims.size() >= 4 , 3 < 4");
  EXPECT_FATAL(make_kernel(g.op("threshold", "r6").input(x6).input("threshold", t).build()), "Not support dim: ");
  // The output is read and written at the input's places.
  tarq::Op* shape = g.op("threshold", "shape").input(x).input("threshold", t).output_shape({1, 1, 3, 2}).build();
  EXPECT_FATAL(make_kernel(shape),
               "Check failed: tarq_tensor_o_dims == tarq_tensor_i_dims , 1,1,3,2 != 1,1,2,3");
  tarq::Op* bare = g.op("threshold-test", "bare")
                       .input(x)
                       .attr("shape", std::vector<int>{1, 1, 2, 3})
                       .attr("data_type", "INT8")
                       .build();
  EXPECT_FATAL(Threshold<int>(g.get()->get_leaf_subgraph(bare), bare, CPUInputs{}, buffer(bare)),
               "Check failed: tarq_tensor_i != nullptr ");
  tarq::Op* f64 = g.data("f64", {1, 1, 2, 3}, "FLOAT64");
  EXPECT_FATAL(make_kernel(g.op("threshold", "mixed").input(f64).input("threshold", t).output_type("INT8").build()),
               "Check failed: input buffer->element_size() == 4 , 8 != 4");
}

TEST(ThresholdDeathTest, CheckParamAndRead) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {1, 1, 2, 3}, "INT32");
  tarq::Op* t4 = g.data("t4", {4}, "INT32");
  // One table word per channel is read: a table of another size is refused at construction.
  tarq::Op* wide = g.op("threshold", "wide").input(x).input("threshold", t4).output_type("INT8").build();
  EXPECT_FATAL(make_kernel(wide), "Check failed: fmap_i_.c == fmap_t_.c ");
  tarq::Op* t = g.data("t", {3}, "INT32");
  tarq::Op* y = g.op("threshold", "y").input(x).input("threshold", t).output_type("INT8").build();
  visit(make_kernel(y), 11);
  const tarq::Subgraph* sg = g.get()->get_leaf_subgraph(y);
  // Buffers other than the tensors' are measured again when they are bound.
  tarq::Op* other = g.data("other", {5}, "INT32");
  Threshold<int> short_input(sg, y, CPUInputs{{"input", {buffer(other)}}, {"threshold", {buffer(t)}}}, buffer(y));
  EXPECT_FATAL(short_input.read(), "Check failed: (int)tb_input_num == fmap_i_.num() ");
  Threshold<int> long_table(sg, y, CPUInputs{{"input", {buffer(x)}}, {"threshold", {buffer(t4)}}}, buffer(y));
  EXPECT_FATAL(long_table.read(), "Check failed: (int)tb_threshold_num == fmap_i_.c ");
  Threshold<int> one(sg, y, CPUInputs{{"input", {buffer(x)}}}, buffer(y));
  EXPECT_FATAL(visit(&one, 11), "Check failed: inputs_.size() == 2 ");
  EXPECT_THROW(one.read(), std::out_of_range);
}
