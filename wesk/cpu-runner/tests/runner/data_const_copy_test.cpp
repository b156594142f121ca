/*
 * Builds one-op graphs for the data, const and copy kernels and checks the words each kernel
 * leaves in its op's buffer. Kernels come from the registry through the op's type, or are
 * constructed directly where a test needs other inputs or another element type. Both ways use the
 * buffer pool, so a test can fill an input or read a result by op without asking the kernel.
 * Execution goes through a visitor or through read() followed by calculate(). The death tests
 * match the text of the failed check, which also tells whether construction, check_param or
 * calculate refused.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cpu_helper.h"
#include "cpu_reg_func.h"
#include "cpu_runner.h"
#include "op/const.h"
#include "op/copy.h"
#include "op/data.h"
#include "runner_test_util.h"

using namespace wesk::cpu;
using runner_test::escape_regex;
using runner_test::TestGraph;

namespace {

// Looks up the factory under the op's type and calls it with the op's pooled buffers. Shape checks
// made during construction therefore fail inside this call, which is why death tests wrap it.
CPUOPBase* kernel_of(TestGraph& g, tarq::Op* op) {
  return CPUOPRegistry::instance().get_op_func(op->get_type())(g.root(), op, input_buffers_of(op),
                                                               CPUTensorBufferPool::instance().get_or_create(op));
}

void run(CPUOPBase* kernel) {
  RunVisitor visitor;
  kernel->accept(&visitor);
}

// The pool is keyed by the op, so this is the buffer that kernel_of hands to the kernel as output.
CPUTensorBuffer* buffer(tarq::Op* op) { return CPUTensorBufferPool::instance().get_or_create(op); }

// data_num() counts elements, not bytes, so V must have the width of the stored word. An INT8 op
// is read with a 4-byte V because its elements are held as 32-bit words.
template <typename V>
std::vector<V> words(tarq::Op* op) {
  CPUTensorBuffer* tb = buffer(op);
  return std::vector<V>(tb->data_as<V>(), tb->data_as<V>() + tb->data_num());
}

// Takes ints because a braced 0xFF would be a narrowing error for a signed char; the cast keeps
// the bit pattern.
std::vector<char> bytes(std::initializer_list<int> values) {
  std::vector<char> out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Copies the values in host byte order: an int16 300 (0x012C) becomes 2C 01 on a little-endian
// machine.
template <typename V>
std::vector<char> bytes_of(const std::vector<V>& values) {
  std::vector<char> out(values.size() * sizeof(V));
  std::memcpy(out.data(), values.data(), out.size());
  return out;
}

}  // namespace

// ---- data ----

TEST(DataKernel, ShapesInstancesAndUntouchedOutput) {
  TestGraph g;
  tarq::Op* image = g.data("image", {1, 224, 224, 3});
  auto* k = dynamic_cast<Data<float>*>(kernel_of(g, image));
  ASSERT_NE(k, nullptr);
  // The last dimension stays last, with a 1 inserted before it. Shorter shapes are filled with
  // leading ones, so {8, 16} below becomes (1, 1, 8, 1, 16).
  EXPECT_EQ(k->fmap_o(), FMap_t(1, 224, 224, 1, 3));
  tarq::Op* flat = g.data("flat", {8, 16});
  EXPECT_EQ(dynamic_cast<Data<float>*>(kernel_of(g, flat))->fmap_o(), FMap_t(1, 1, 8, 1, 16));

  // The instance follows the word held in memory, not the declared type: BFLOAT16 uses float and
  // the 8-bit types use int.
  EXPECT_NE(dynamic_cast<Data<float>*>(kernel_of(g, g.data("bf", {2}, "BFLOAT16"))), nullptr);
  EXPECT_NE(dynamic_cast<Data<int>*>(kernel_of(g, g.data("i8", {2}, "INT8"))), nullptr);
  EXPECT_NE(dynamic_cast<Data<int>*>(kernel_of(g, g.data("x8", {2}, "XINT8"))), nullptr);
  EXPECT_NE(dynamic_cast<Data<double>*>(kernel_of(g, g.data("f64", {2}, "FLOAT64"))), nullptr);

  // Running the op keeps what the runner put into its buffer; "data-fix" is the same.
  auto attrs = tarq::Attrs::create();
  attrs->set_attr("shape", std::vector<int>{3});
  attrs->set_attr("data_type", std::string("XINT8"));
  tarq::Op* fixed = g.get()->add_op("fixed", "data-fix", std::move(attrs), {});
  for (tarq::Op* op : {flat, fixed}) {
    const std::uint64_t n = buffer(op)->data_num();
    // The subtraction is unsigned and wraps for i = 0; the cast brings it back to -3, then 4, 11
    // and so on. Writing ints into the float buffer of flat is fine here because both words are 4
    // bytes and only bits are compared.
    for (std::uint64_t i = 0; i < n; ++i) buffer(op)->data_as<std::int32_t>()[i] = static_cast<std::int32_t>(i * 7 - 3);
    CPUOPBase* kernel = kernel_of(g, op);
    run(kernel);
    kernel->check_param();
    for (std::uint64_t i = 0; i < n; ++i) ASSERT_EQ(buffer(op)->data_as<std::int32_t>()[i], static_cast<std::int32_t>(i * 7 - 3));
  }
}

TEST(DataKernelDeathTest, RefusedShapesAndInputs) {
  TestGraph g;
  tarq::Op* five = g.data("five", {1, 2, 3, 4, 5});
  EXPECT_DEATH(kernel_of(g, five), escape_regex("Check failed: tarq_tensor_o_dims.size() <= 4 , 5 != max_dim"));
  tarq::Op* in = g.data("in", {2});
  tarq::Op* other = g.data("other", {2});
  // Built directly because a data op has no inputs of its own to pass. The constructor accepts the
  // extra input; check_param refuses it.
  Data<float> with_input(g.root(), in, {{"input", {buffer(other)}}}, buffer(in));
  EXPECT_DEATH(with_input.check_param(), escape_regex("Check failed: inputs_.size() == 0 "));
}

// ---- const ----

TEST(ConstKernel, UnpacksEveryStorageForm) {
  struct Case {
    const char* type;
    std::vector<int> shape;
    std::vector<char> data;
    std::vector<std::int32_t> ints;  // the int instance's words
  };
  // Bytes are little-endian: 01 02 83 is 0x830201, or 8585729. XINT24 is widened with zeros, so FF
  // FF FF gives 16777215, while INT24 extends the sign and gives -1. The 64-bit types keep their
  // low 32 bits: 4294967297 is 2^32 + 1 and becomes 1, and 5000000000 - 2^32 is 705032704.
  const Case cases[] = {
      {"XINT24", {2}, bytes({0x01, 0x02, 0x83, 0xFF, 0xFF, 0xFF}), {8585729, 16777215}},
      {"XUINT24", {1}, bytes({0x01, 0x02, 0x83}), {8585729}},
      {"INT24", {2}, bytes({0xFF, 0xFF, 0xFF, 0x05, 0x00, 0x00}), {-1, 5}},
      {"INT64", {2}, bytes_of<std::int64_t>({4294967297ll, -3}), {1, -3}},
      {"UINT8", {2}, bytes({0xFF, 0x01}), {255, 1}},
      {"INT8", {2}, bytes({0xFF, 0x7F}), {-1, 127}},
      {"XINT8", {1}, bytes({0x80}), {-128}},
      {"XUINT8", {1}, bytes({0x80}), {128}},
      {"INT16", {2}, bytes_of<std::int16_t>({-2, 300}), {-2, 300}},
      {"XUINT16", {2}, bytes_of<std::uint16_t>({65535, 7}), {65535, 7}},
      {"INT32", {2, 1}, bytes_of<std::int32_t>({-70000, 70000}), {-70000, 70000}},
      // Unsigned words keep their full width.
      {"UINT32", {2}, bytes_of<std::uint32_t>({70000, 0xFFFFFFFFu}), {70000, -1}},
      {"XUINT32", {1}, bytes_of<std::uint32_t>({16909060}), {16909060}},
      {"UINT64", {1}, bytes_of<std::uint64_t>({5000000000ull}), {705032704}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    TestGraph g;
    tarq::Op* op = g.constant("c", c.shape, c.type, c.data);
    CPUOPBase* kernel = kernel_of(g, op);
    // Unsigned types use the int instance too, so 0xFFFFFFFF is expected as -1.
    ASSERT_NE(dynamic_cast<Const<int>*>(kernel), nullptr);
    run(kernel);
    kernel->check_param();
    EXPECT_EQ(words<std::int32_t>(op), c.ints);
  }
}

TEST(ConstKernel, FloatInstancesAndReruns) {
  TestGraph g;
  // BFLOAT16 is the upper half of a FLOAT32: 0x3FC0 becomes 0x3FC00000, which is 1.5, and 0xC000
  // becomes 0xC0000000, which is -2.
  tarq::Op* bf = g.constant("bf", {2}, "BFLOAT16", bytes_of<std::uint16_t>({0x3FC0, 0xC000}));
  ASSERT_NE(dynamic_cast<Const<float>*>(kernel_of(g, bf)), nullptr);
  run(kernel_of(g, bf));
  EXPECT_EQ(words<float>(bf), (std::vector<float>{1.5f, -2.0f}));

  tarq::Op* f32 = g.constant("f32", {3}, "FLOAT32", bytes_of<float>({0.25f, -1e30f, 3}));
  CPUOPBase* kernel = kernel_of(g, f32);
  run(kernel);
  EXPECT_EQ(words<float>(f32), (std::vector<float>{0.25f, -1e30f, 3}));
  // Each run writes the whole output again.
  buffer(f32)->data_as<float>()[1] = 99;
  run(kernel);
  EXPECT_EQ(words<float>(f32), (std::vector<float>{0.25f, -1e30f, 3}));

  tarq::Op* f64 = g.constant("f64", {2}, "FLOAT64", bytes_of<double>({0.1, -2.5}));
  ASSERT_NE(dynamic_cast<Const<double>*>(kernel_of(g, f64)), nullptr);
  run(kernel_of(g, f64));
  EXPECT_EQ(words<double>(f64), (std::vector<double>{0.1, -2.5}));

  // The float instance receives 24-bit words raw.
  tarq::Op* x24 = g.constant("x24", {1}, "XINT24", bytes({0x00, 0x00, 0x40}));
  // The registry picks the int instance for XINT24, so this one is built by hand. Bits are
  // compared because a numeric conversion of 0x400000 would store 0x4A800000 instead.
  Const<float> raw(g.root(), x24, {}, buffer(x24));
  raw.read();
  raw.calculate();
  EXPECT_EQ(buffer(x24)->data_as<std::uint32_t>()[0], 0x00400000u);
}

TEST(ConstKernelDeathTest, SizeAndShapeChecks) {
  TestGraph g;
  // The six INT8 elements need (8 + 7) / 8 = 1 byte each. The size must match exactly, so one byte
  // too few and one too many both fail.
  const std::pair<std::vector<char>, std::string> int8_cases[] = {
      {std::vector<char>(5), "5 != 6*1"}, {std::vector<char>(7), "7 != 6*1"}};
  for (const auto& [data, numbers] : int8_cases) {
    tarq::Op* op = g.constant("c" + std::to_string(data.size()), {2, 3}, "INT8", data);
    EXPECT_DEATH(kernel_of(g, op),
                 escape_regex("Check failed: data_size == data_num_ * ((bit_width_ + 7) / 8) , " + numbers));
  }
  // Six bytes would suit INT8, but INT16 needs (16 + 7) / 8 = 2 per element, 12 in all.
  tarq::Op* i16 = g.constant("i16", {2, 3}, "INT16", std::vector<char>(6));
  EXPECT_DEATH(kernel_of(g, i16), escape_regex("Check failed: data_size == data_num_ * ((bit_width_ + 7) / 8) , 6 != 6*2"));
  // The two data bytes match the two elements, so only the rank can be refused.
  tarq::Op* seven = g.constant("seven", {1, 1, 1, 1, 1, 1, 2}, "INT8", std::vector<char>(2));
  EXPECT_DEATH(kernel_of(g, seven), escape_regex("Check failed: tarq_tensor_o_dims.size() <= 6 , 7 != max_dim"));
  tarq::Op* ok = g.constant("ok", {2}, "INT8", std::vector<char>(2));
  tarq::Op* other = g.data("other", {2});
  Const<int> with_input(g.root(), ok, {{"input", {buffer(other)}}}, buffer(ok));
  EXPECT_DEATH(with_input.check_param(), escape_regex("Check failed: inputs_.size() == 0 "));
  tarq::Op* x24 = g.constant("x24", {1}, "XINT24", std::vector<char>(3));
  Const<double> wide(g.root(), x24, {}, buffer(x24));
  // read() stays outside the death check because it must succeed; the 4-byte word requirement for
  // 24-bit data is tested in calculate().
  wide.read();
  EXPECT_DEATH(wide.calculate(), escape_regex("Check failed: sizeof(DType) == 4 "));
}

// ---- copy ----

TEST(CopyKernel, CopiesBytesInElementOrder) {
  for (const char* type : {"identity", "upload", "download"}) {
    SCOPED_TRACE(type);
    TestGraph g;
    tarq::Op* x = g.data("x", {1, 2, 3});
    tarq::Op* y = g.op(type, "y", {x}, {1, 2, 3});
    // Steps of one half are exact in binary, so the outputs can be compared for equality.
    for (int i = 0; i < 6; ++i) buffer(x)->data_as<float>()[i] = 0.5f * i - 1;
    CPUOPBase* kernel = kernel_of(g, y);
    ASSERT_NE(dynamic_cast<Copy<float>*>(kernel), nullptr);
    kernel->check_param();
    run(kernel);
    EXPECT_EQ(words<float>(y), (std::vector<float>{-1, -0.5f, 0, 0.5f, 1, 1.5f}));
  }
  // Shapes may differ; the element count decides. No conversion: INT8 words arrive as
  // their bit patterns in a FLOAT32 buffer.
  TestGraph g;
  tarq::Op* x = g.data("x", {1, 2, 3}, "INT8");
  tarq::Op* flat = g.op("crt_move", "flat", {x}, {6});
  for (int i = 0; i < 6; ++i) buffer(x)->data_as<std::int32_t>()[i] = i - 3;
  Copy<float> move(g.root(), flat, {{"input", {buffer(x)}}}, buffer(flat));
  move.check_param();
  move.read();
  move.calculate();
  // Read as ints because -3 is 0xFFFFFFFD, a NaN when taken as a float, and NaN never compares
  // equal.
  EXPECT_EQ(words<std::int32_t>(flat), (std::vector<std::int32_t>{-3, -2, -1, 0, 1, 2}));
}

TEST(CopyKernel, CountsThatDifferStayInsideBothBuffers) {
  TestGraph g;
  tarq::Op* x = g.data("x", {24});
  tarq::Op* y = g.op("crt_move", "y", {x}, {25});
  for (int i = 0; i < 24; ++i) buffer(x)->data_as<float>()[i] = static_cast<float>(i);
  // A marker past the 24 elements x can supply; it must survive the copy.
  buffer(y)->data_as<float>()[24] = -7;
  // check_param is left out on purpose, since it refuses 24 against 25 and the copy's own bound
  // would not be reached.
  Copy<float> longer(g.root(), y, {{"input", {buffer(x)}}}, buffer(y));
  longer.read();
  longer.calculate();
  EXPECT_EQ(buffer(y)->data_as<float>()[23], 23);
  EXPECT_EQ(buffer(y)->data_as<float>()[24], -7);

  tarq::Op* z = g.op("crt_move", "z", {x}, {12});
  Copy<float> shorter(g.root(), z, {{"input", {buffer(x)}}}, buffer(z));
  shorter.read();
  shorter.calculate();
  // Only the first 12 of the 24 inputs fit, so the last word is element 11.
  EXPECT_EQ(words<float>(z).back(), 11);

  // An 8-byte instance over 4-byte input words moves only the input's bytes.
  tarq::Op* w = g.op("crt_move", "w", {x}, {24}, "FLOAT64");
  // The input holds 24 * 4 = 96 bytes, which fill doubles 0 to 11 of w. Element 12 is the first
  // one untouched, and the check relies on a new buffer starting as zeros.
  Copy<double> wide(g.root(), w, {{"input", {buffer(x)}}}, buffer(w));
  wide.read();
  wide.calculate();
  EXPECT_EQ(buffer(w)->data_as<double>()[12], 0.0);
}

TEST(CopyKernelDeathTest, ParameterAndShapeChecks) {
  TestGraph g;
  tarq::Op* x = g.data("x", {24});
  tarq::Op* y = g.op("crt_move", "y", {x}, {25});
  Copy<float> counts(g.root(), y, {{"input", {buffer(x)}}}, buffer(y));
  EXPECT_DEATH(counts.check_param(), escape_regex("Check failed: fmap_i_.num() == fmap_o_.num() "));
  tarq::Op* same = g.op("crt_move", "same", {x}, {24});
  // The same buffer under a second name still counts, because the check looks at the number of
  // named inputs.
  Copy<float> two(g.root(), same, {{"input", {buffer(x)}}, {"other", {buffer(x)}}}, buffer(same));
  EXPECT_DEATH(two.check_param(), escape_regex("Check failed: inputs_.size() == 1 "));

  tarq::Op* seven = g.data("seven", {1, 1, 1, 1, 1, 1, 2});
  tarq::Op* from_seven = g.op("crt_move", "from_seven", {seven}, {2});
  // No input buffers are passed, yet the input rank is refused: the constructor takes these
  // dimensions from the op.
  EXPECT_DEATH(Copy<float>(g.root(), from_seven, {}, buffer(from_seven)),
               escape_regex("Check failed: tarq_tensor_i_dims.size() <= 6 , 7 > max_dim"));
  // Both sides have 24 elements, so the rank of the output is the only thing wrong.
  tarq::Op* to_seven = g.op("crt_move", "to_seven", {x}, {1, 1, 1, 1, 1, 1, 24});
  EXPECT_DEATH(Copy<float>(g.root(), to_seven, {}, buffer(to_seven)),
               escape_regex("Check failed: tarq_tensor_o_dims.size() <= 6 , 7 != max_dim"));
  // A missing input buffer is an exception of the look-up.
  Copy<float> none(g.root(), same, {}, buffer(same));
  EXPECT_THROW(none.read(), std::out_of_range);
}
