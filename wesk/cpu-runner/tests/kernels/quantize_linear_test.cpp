// "quantize-linear": float to INT8 / UINT8 / INT16 / UINT16 codes, ties to even, the clamp
// before the zero point, scale and zero point from inputs.
#include "op/quantize_linear.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel_harness.h"

using namespace kernel_test;
using wesk::cpu::QuantizeLinear_impl;

namespace {

// The defaults make quantization a plain round and clamp to INT8. The member order matters to the
// braced lists below: type, scale, zero point.
struct QuantizeSetup {
  std::string data_type = "INT8";
  std::vector<float> scale = {1.0f};
  std::vector<int> zero_point = {0};
};

// With `scale_in` / `zero_point_in` the op also takes those inputs.
tarq::Op* quantize(KernelGraph& g, tarq::Op* x, const QuantizeSetup& s, const std::string& name = "q",
                   tarq::Op* scale_in = nullptr, tarq::Op* zero_point_in = nullptr) {
  // The attributes are set even when the inputs are given, so a test can supply both and see which
  // one counts.
  OpBuilder b = g.op("quantize-linear", name);
  b.input(x);
  if (scale_in != nullptr) b.input("scale", scale_in);
  if (zero_point_in != nullptr) b.input("zero_point", zero_point_in);
  return b.attr("data_type", s.data_type).attr("scale", s.scale).attr("zero_point", s.zero_point).attr("axis", 1).build();
}

// Runs one op on a rank-1 tensor in a graph of its own, so repeated calls can reuse the names. The
// codes are read back as int whatever the data type.
std::vector<int> quantize_values(const QuantizeSetup& s, const std::vector<float>& in) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {static_cast<int>(in.size())}, "FLOAT32");
  tarq::Op* q = quantize(g, x, s);
  set_words(x, in);
  run_op(q);
  return words<int>(q);
}

}  // namespace

TEST(QuantizeLinear, RoundsTiesToEvenAndClampsBeforeTheZeroPoint) {
  using limits::kInff;
  using limits::kNaNf;
  struct Case {
    QuantizeSetup setup;
    std::vector<float> in;
    std::vector<int> expected;
  };
  // With scale 0.5 the first row's quotients are 2.5, 3.5, -2.5 and 0.4, and the ties go to the
  // even 2, 4 and -2. The clamp range is the type's range less the zero point: for UINT8 with 128
  // it is -128..127, so -300 ends at -128 + 128 = 0. For UINT16 with 5, infinity clamps to 65530
  // and ends at 65535.
  const Case cases[] = {
      {{"INT8", {0.5f}, {0}}, {1.25f, 1.75f, -1.25f, 0.2f}, {2, 4, -2, 0}},
      // quotient 200 clamps to 127 - 10 = 117, plus 10
      {{"INT8", {1.0f}, {10}}, {200.0f, -200.0f, 2.5f}, {127, -128, 12}},
      {{"UINT8", {1.0f}, {128}}, {-300.0f, 300.0f, 0.5f}, {0, 255, 128}},
      {{"INT16", {2.0f}, {0}}, {kInff, -kInff, 7.0f}, {32767, -32768, 4}},
      {{"UINT16", {1.0f}, {5}}, {kInff, -kInff, 70000.0f}, {65535, 0, 65535}},
      // NaN gives the zero point
      {{"INT8", {0.5f}, {-7}}, {kNaNf, -kNaNf}, {-7, -7}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(quantize_values(c.setup, c.in), c.expected) << c.setup.data_type << " zp " << c.setup.zero_point[0];
}

TEST(QuantizeLinear, UnsupportedDataTypeThrowsItsText) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {2}, "FLOAT32");
  tarq::Op* q = quantize(g, x, {});
  // Replaces the valid type after the build. The match is case-sensitive, so the lower-case
  // spelling is refused.
  q->set_attr("data_type", std::string("int8"));
  try {
    make_kernel(q);
    // Reached only if construction returns normally. The exception is a bare std::string, so a
    // handler for std::exception would not catch it.
    FAIL() << "no exception";
  } catch (const std::string& text) {
    EXPECT_EQ(text, "qdq only support INT8,UINT8,INT16,UINT16, data_type = int8");
  }
}

TEST(QuantizeLinearDeathTest, AttributeChecks) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {2}, "FLOAT32");
  // Two scales match two zero points in number, yet the check also demands exactly one of each.
  tarq::Op* per_axis = quantize(g, x, {"INT8", {1.0f, 2.0f}, {0, 0}}, "per_axis");
  EXPECT_FATAL(make_kernel(per_axis),
               "Check failed: zero_point.size() == scale.size() && zero_point.size() == 1 zero_point's shape must "
               "match scale");
  // Negative zero compares equal to zero, so it is refused like 0.0f.
  tarq::Op* zero = quantize(g, x, {"INT8", {-0.0f}, {0}}, "zero");
  EXPECT_FATAL(make_kernel(zero), "Check failed: elem != 0 scale must non-zero");
  // Seven dims, one above the limit of 6.
  tarq::Op* seven = g.data("seven", {1, 1, 1, 1, 1, 1, 2}, "FLOAT32");
  tarq::Op* deep = quantize(g, seven, {}, "deep");
  EXPECT_FATAL(make_kernel(deep), "Check failed: tarq_tensor_i_dims.size() <= 6 , 7 > max_dim");
}

TEST(QuantizeLinear, ScaleAndZeroPointFromInputs) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {3}, "FLOAT32");
  tarq::Op* s = g.data("s", {2}, "FLOAT32");
  tarq::Op* z = g.data("z", {2}, "INT32");
  // Values that would show in the results if they were used: 1.0 / 100 rounds to 0 and would give
  // 50, not the expected 5.
  QuantizeSetup attrs{"INT8", {100.0f}, {50}};
  tarq::Op* both = quantize(g, x, attrs, "both", s, z);
  tarq::Op* scale_only = quantize(g, x, attrs, "scale_only", s);
  set_words<float>(x, {1.0f, 2.5f, -3.0f});
  set_words<float>(s, {0.5f, 1000.0f});  // only the first element counts
  set_words<int>(z, {3, 99});
  // 2.5 / 0.5 = 5, plus the zero point 3 gives 8; -3.0 gives -6 + 3 = -3.
  run_op(both);
  EXPECT_EQ(words<int>(both), (std::vector<int>{5, 8, -3}));
  // A scale input without a zero point input does not bring back the attribute's 50: the codes are
  // the bare quotients 2, 5 and -6.
  run_op(scale_only);  // zero point 0
  EXPECT_EQ(words<int>(scale_only), (std::vector<int>{2, 5, -6}));
  auto* k = dynamic_cast<QuantizeLinear_impl*>(make_kernel(scale_only));
  ASSERT_NE(k, nullptr);
  // The kernel holds no zero point at all in this case, rather than a stored 0.
  EXPECT_TRUE(k->zero_point().empty());
}

TEST(QuantizeLinearDeathTest, ZeroScaleFromAnInputIsFatal) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {2}, "FLOAT32");
  tarq::Op* s = g.data("s", {1}, "FLOAT32");
  tarq::Op* q = quantize(g, x, {}, "q", s);
  set_words<float>(x, {0.0f, 1.0f});
  // This scale is tensor data, so the test has to write it and run the op. The attribute's valid
  // default of 1 does not stand in for it.
  set_words<float>(s, {0.0f});
  EXPECT_FATAL(run_op(q), "Check failed: elem != 0 scale must non-zero");
}

// A shape without dims is one element. The runner's buffer of such a tensor holds none, so a
// run refuses it instead of reading past it.
TEST(QuantizeLinearDeathTest, ScalarInputIsOneElement) {
  KernelGraph g;
  tarq::Op* x = g.data("x", {1}, "FLOAT32");
  // The op is built while x still has the shape {1}; the tensor is swapped afterwards but before
  // make_kernel, so the kernel sees no dims.
  tarq::Op* q = quantize(g, x, {"INT8", {0.5f}, {1}});
  // The graph gives data ops a shape; a tensor without dims reaches the kernel from elsewhere.
  x->replace_output_tensor(tarq::Tensor::create("x", {}, tarq::DataType("FLOAT32")));
  auto* k = dynamic_cast<QuantizeLinear_impl*>(make_kernel(q));
  ASSERT_NE(k, nullptr);
  // The product over no dims is 1, although the buffer behind the tensor holds 0 elements, which
  // is what the run then refuses.
  EXPECT_EQ(k->element_count(), 1);
  EXPECT_FATAL(run_op(q), "Check failed: input buffer->data_num() >= 1 , 0 < 1");
}
