/*
 * Tests the transforms between float32 and bfloat16, the byte copy and the no-op, each driven
 * through init and then run. For the converters and the copy, init takes the element count or byte
 * size from the host tensor, and run checks the runtime tensors against it before writing into
 * buffers the caller owns. The error checks name the source file expected to throw as well as the
 * message. Bit patterns are compared as integers, so NaN, signed zero and rounding are checked
 * exactly.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "cpu_paths.h"
#include "expect_error.h"
#include "fake_transform_info.h"
#include "transform/copy.h"
#include "transform/noop.h"
#include "transform/precision/bf16_to_fp32.h"
#include "transform/precision/fp32_to_bf16.h"

namespace {

using nimort::Tensor;
using nimort::testing::FakeTensor;
using nimort::testing::FakeTransformInfoView;
using nimort::testing::thrown_text;
using platform::os::CpuCap;

// The two precision transforms share most of their messages, so the path is what tells which of
// them threw.
constexpr const char* kNarrowFile = "transform/precision/fp32_to_bf16.cpp";
constexpr const char* kWidenFile = "transform/precision/bf16_to_fp32.cpp";
constexpr const char* kCopyFile = "transform/copy.cpp";
constexpr const char* kNoopFile = "transform/noop.cpp";

FakeTransformInfoView host_info(std::vector<uint32_t> shape, uint8_t type = 0) {
  FakeTransformInfoView info;
  info.host = nimort::testing::fake_tensor(type, std::move(shape));
  return info;
}

TEST(Fp32ToBf16Transform, BitPatterns) {
  // The expected values follow from adding 0x7FFF plus the lowest kept bit, then taking the upper
  // 16 bits. For 0x3F818000 that bit is 1, so the sum is 0x3F820000 and the result 0x3F82; for
  // 0x3F808000 it is 0, the sum is 0x3F80FFFF and the result stays 0x3F80. The two rows held at
  // 0xFF7F are the exception, as the sum alone would give 0xFF80.
  const std::pair<uint32_t, uint16_t> table[] = {
      {0x3F800000, 0x3F80},  // 1.0
      {0x3F808000, 0x3F80},  // halfway between 0x3F80 and 0x3F81: to the even one
      {0x3F818000, 0x3F82},  // halfway between 0x3F81 and 0x3F82: to the even one
      {0x3F808001, 0x3F81},
      {0x7F7FFFFF, 0x7F80},  // largest finite rounds to +infinity
      {0x7F800000, 0x7F80},  // +infinity stays
      {0xFF7FFFFF, 0xFF7F},  // held at the negative finite of largest magnitude
      {0xFF800000, 0xFF7F},  // -infinity too
      {0x80000000, 0x8000},  // -0.0
      {0x00000001, 0x0000},  // smallest subnormal
      {0x7FFFFFFF, 0x8000},  // NaN wraps (no NaN case in this rule)
      {0xFFFFFFFF, 0x0000},  // the sum wraps modulo 2^32
  };
  const size_t n = std::size(table);
  std::vector<uint32_t> in(n);
  for (size_t i = 0; i < n; ++i) in[i] = table[i].first;
  // Every CPU path must give the same bits. The transform is built inside the lambda so that init
  // as well as run happens under the path being tested. A failing ASSERT returns from the lambda,
  // not from the test.
  nimort::testing::for_each_cpu_path([&](CpuCap cap) {
    nimort::FP32toBF16Transform transform;
    auto info = host_info({static_cast<uint32_t>(n)});
    ASSERT_TRUE(transform.init(&info));
    std::vector<uint16_t> out(n);
    Tensor input{in.data(), {n}, "float32"};
    Tensor output{out.data(), {n}, "bfloat16"};
    ASSERT_TRUE(transform.run(&input, &output));
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(out[i], table[i].second) << std::hex << table[i].first << " cap " << platform::os::cpu_cap_name(cap);
    }
    EXPECT_EQ(output.dtype, "bfloat16");
    EXPECT_EQ(output.shape, input.shape);
  });
}

TEST(Bf16ToFp32Transform, WidensExactly) {
  // Widening moves the 16 bits into the upper half and fills the lower half with zeros, so no
  // rounding occurs: 0x3F80 becomes 0x3F800000. The subnormal 0x0001 is not flushed and the NaN
  // 0x7FC1 keeps its payload.
  const uint16_t in[] = {0xFF7F, 0x3F80, 0x0001, 0x7FC1, 0x8000};
  const uint32_t expected[] = {0xFF7F0000, 0x3F800000, 0x00010000, 0x7FC10000, 0x80000000};
  nimort::BF16toFP32Transform transform;
  auto info = host_info({5});
  ASSERT_TRUE(transform.init(&info));
  uint32_t out[5] = {};
  // Tensor takes a mutable pointer for inputs too, hence the cast. The array is const, so run must
  // not write through it.
  Tensor input{const_cast<uint16_t*>(in), {5}, "bfloat16"};
  // The output starts without shape or dtype; run has to fill in both.
  Tensor output{out, {}, ""};
  ASSERT_TRUE(transform.run(&input, &output));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(out[i], expected[i]) << i;
  EXPECT_EQ(output.dtype, "float32");
  EXPECT_EQ(output.shape, (std::vector<uint64_t>{5}));
}

TEST(PrecisionTransforms, InitFailures) {
  for (const char* file : {kNarrowFile, kWidenFile}) {
    SCOPED_TRACE(file);
    std::unique_ptr<nimort::ITensorTransform> t;
    // This compares addresses, not text. It works because the loop list holds the same pointers as
    // the constants.
    if (file == kNarrowFile) {
      t = std::make_unique<nimort::FP32toBF16Transform>();
    } else {
      t = std::make_unique<nimort::BF16toFP32Transform>();
    }
    EXPECT_NIMORT_ERROR(t->init(nullptr), file, "Null transform info pointer");
    FakeTransformInfoView none;
    EXPECT_NIMORT_ERROR(t->init(&none), file, "Missing host tensor");
    FakeTransformInfoView null_view;
    null_view.host_null = true;
    EXPECT_NIMORT_ERROR(t->init(&null_view), file, "Null host tensor");
    // The first two extents multiply to 2^64 - 2^33 + 1, which still fits a 64-bit size_t; the
    // factor 2 makes it overflow.
    auto huge = host_info({0xFFFFFFFF, 0xFFFFFFFF, 2});
    EXPECT_NIMORT_ERROR(t->init(&huge), file, "Input tensor element count overflows size_t");
    // A zero extent gives 0 elements, whatever follows it.
    auto zero = host_info({0, 0xFFFFFFFF, 0xFFFFFFFF, 2});
    EXPECT_TRUE(t->init(&zero));
  }
}

TEST(PrecisionTransforms, RunChecksInOrder) {
  nimort::FP32toBF16Transform narrow;
  // The host shape fixes the expected count at 2 * 3 = 6 elements.
  auto info = host_info({2, 3});
  ASSERT_TRUE(narrow.init(&info));
  std::vector<float> in(8);
  std::vector<uint16_t> out(8, 0x5555);
  Tensor output{out.data(), {6}, "bfloat16"};
  // The input is taken by value so that a temporary Tensor can be passed by address for the length
  // of the call.
  const auto run = [&](Tensor input, Tensor* out_tensor) { return narrow.run(&input, out_tensor); };

  EXPECT_NIMORT_ERROR(narrow.run(nullptr, &output), kNarrowFile, "Null tensor pointer");
  EXPECT_NIMORT_ERROR(run(Tensor{in.data(), {6}, "float32"}, nullptr), kNarrowFile, "Null tensor pointer");
  // The dtype before the data pointers.
  EXPECT_NIMORT_ERROR(run(Tensor{nullptr, {6}, "fp32"}, &output), kNarrowFile,
                      "Input tensor must be float32, got: fp32");
  EXPECT_NIMORT_ERROR(run(Tensor{nullptr, {6}, "float32"}, &output), kNarrowFile, "Input data pointer can't be NULL");
  Tensor null_out{nullptr, {6}, "bfloat16"};
  EXPECT_NIMORT_ERROR(run(Tensor{in.data(), {6}, "float32"}, &null_out), kNarrowFile, "Data pointer can't be NULL");
  // Runtime extents are 64 bits wide, so two of them are enough to overflow here, where the host
  // shape needed three.
  EXPECT_NIMORT_ERROR(run(Tensor{in.data(), {0xFFFFFFFFFFull, 0xFFFFFFFFFFull}, "float32"}, &output), kNarrowFile,
                      "Runtime input tensor element count overflows size_t");
  EXPECT_NIMORT_ERROR(run(Tensor{in.data(), {2, 4}, "float32"}, &output), kNarrowFile,
                      "Input tensor element count (8) doesn't match expected (6)");
  // Only the element count has to match, not the shape: each of these holds 6 elements like the 2
  // x 3 host tensor.
  for (const auto& shape : {std::vector<uint64_t>{6}, std::vector<uint64_t>{3, 2}, std::vector<uint64_t>{1, 6, 1}}) {
    EXPECT_TRUE(run(Tensor{in.data(), shape, "float32"}, &output));
  }
  nimort::BF16toFP32Transform widen;
  ASSERT_TRUE(widen.init(&info));
  Tensor wide_out{in.data(), {6}, "float32"};
  EXPECT_NIMORT_ERROR(widen.run(&wide_out, &output), kWidenFile, "Input tensor must be bfloat16, got: float32");
}

// An output that names its dtype must hold the converted elements; nothing is written
// when it does not.
TEST(PrecisionTransforms, OutputMustHoldTheConversion) {
  nimort::FP32toBF16Transform narrow;
  auto info = host_info({6});
  ASSERT_TRUE(narrow.init(&info));
  std::vector<float> in(6, 1.0f);
  std::vector<uint16_t> out(6, 0x5555);
  Tensor input{in.data(), {6}, "float32"};
  // Five bfloat16 elements take 10 bytes, while the six converted ones need 12.
  Tensor small{out.data(), {5}, "bfloat16"};
  EXPECT_NIMORT_ERROR(narrow.run(&input, &small), kNarrowFile,
                      "Output tensor size (10) is smaller than conversion size (12)");
  // The size check comes before any write, so a refused run leaves both the buffer and the
  // output's shape as they were.
  EXPECT_EQ(out, std::vector<uint16_t>(6, 0x5555));
  EXPECT_EQ(small.shape, (std::vector<uint64_t>{5}));
  // Any dtype: its own storage size counts.
  Tensor bytes{out.data(), {12}, "uint8"};
  EXPECT_TRUE(narrow.run(&input, &bytes));
  EXPECT_EQ(bytes.dtype, "bfloat16");
  // With a dtype name present, an empty shape counts as 0 bytes rather than as unknown size.
  Tensor shapeless{out.data(), {}, "bfloat16"};
  EXPECT_NIMORT_ERROR(narrow.run(&input, &shapeless), kNarrowFile,
                      "Output tensor size (0) is smaller than conversion size (12)");
  // The failure comes from looking up the dtype name, so just the text is compared, without one of
  // the transform paths.
  Tensor unknown{out.data(), {6}, "brain16"};
  EXPECT_EQ(thrown_text([&] { narrow.run(&input, &unknown); }), "Unknown dtype: brain16");
  // Without a dtype name the output is used as it is.
  Tensor bare{out.data(), {}, ""};
  EXPECT_TRUE(narrow.run(&input, &bare));
  EXPECT_EQ(out, std::vector<uint16_t>(6, 0x3F80));

  nimort::BF16toFP32Transform widen;
  ASSERT_TRUE(widen.init(&info));
  std::vector<uint32_t> wide(6, 7);
  Tensor narrow_in{out.data(), {6}, "bfloat16"};
  // Four float32 elements take 16 bytes, and widening six elements needs 24.
  Tensor too_small{wide.data(), {2, 2}, "float32"};
  EXPECT_NIMORT_ERROR(widen.run(&narrow_in, &too_small), kWidenFile,
                      "Output tensor size (16) is smaller than conversion size (24)");
  EXPECT_EQ(wide, std::vector<uint32_t>(6, 7));
}

// A rank-0 tensor counts 0 elements on both sides.
TEST(PrecisionTransforms, RankZeroCountsNoElements) {
  auto info = host_info({});
  nimort::FP32toBF16Transform narrow;
  nimort::BF16toFP32Transform widen;
  ASSERT_TRUE(narrow.init(&info));
  ASSERT_TRUE(widen.init(&info));
  float value = 2.0f;
  uint16_t half = 0x1234;
  // Both tensors name a dtype, yet the size check passes: 0 elements need 0 bytes. The runs
  // succeed and leave both values alone.
  Tensor fp{&value, {}, "float32"};
  Tensor bf{&half, {}, "bfloat16"};
  EXPECT_TRUE(narrow.run(&fp, &bf));
  EXPECT_EQ(half, 0x1234);
  EXPECT_TRUE(widen.run(&bf, &fp));
  EXPECT_EQ(value, 2.0f);
  // And a rank-0 host tensor does not accept a one-element runtime tensor.
  Tensor one{&value, {1}, "float32"};
  EXPECT_NIMORT_ERROR(narrow.run(&one, &bf), kNarrowFile, "Input tensor element count (1) doesn't match expected (0)");
}

TEST(CopyTransform, CopiesTheHostTensorsStorageSize) {
  nimort::CopyTransform copy;
  auto info = host_info({2, 3}, 3);  // bfloat16: 12 bytes
  ASSERT_TRUE(copy.init(&info));
  std::vector<uint8_t> in(16), out(16, 0xEE);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i + 1);
  // The runtime tensors differ from the host tensor in shape and dtype. Copying ignores that and
  // asks only that each side holds at least 12 bytes.
  Tensor input{in.data(), {16}, "uint8"};
  Tensor output{out.data(), {4, 4}, "int8"};
  ASSERT_TRUE(copy.run(&input, &output));
  // Both buffers have 16 bytes, so the last four must keep the 0xEE fill; a copy sized by the
  // runtime tensors would overwrite them.
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(out[i], i < 12 ? in[i] : 0xEE) << i;
  // Unlike the precision transforms, a copy leaves the output's dtype and shape as the caller set
  // them.
  EXPECT_EQ(output.dtype, "int8");
  EXPECT_EQ(output.shape, (std::vector<uint64_t>{4, 4}));

  Tensor small_in{in.data(), {11}, "uint8"};
  EXPECT_NIMORT_ERROR(copy.run(&small_in, &output), kCopyFile, "Input tensor size (11) is smaller than copy size (12)");
  // The size is counted in bytes, not elements: five int16 elements are 10 bytes.
  Tensor small_out{out.data(), {5}, "int16"};
  EXPECT_NIMORT_ERROR(copy.run(&input, &small_out), kCopyFile,
                      "Output tensor size (10) is smaller than copy size (12)");
  Tensor null_in{nullptr, {16}, "uint8"};
  EXPECT_NIMORT_ERROR(copy.run(&null_in, &output), kCopyFile, "Input data pointer can't be NULL");
  Tensor null_out{nullptr, {16}, "uint8"};
  EXPECT_NIMORT_ERROR(copy.run(&input, &null_out), kCopyFile, "Output data pointer can't be NULL");
  EXPECT_NIMORT_ERROR(copy.run(nullptr, &output), kCopyFile, "Null tensor pointer");
  Tensor bad{in.data(), {16}, "byte"};
  EXPECT_EQ(thrown_text([&] { copy.run(&bad, &output); }), "Unknown dtype: byte");
}

TEST(CopyTransform, WithoutASizeItRefusesToRun) {
  std::vector<uint8_t> bytes(4);
  Tensor t{bytes.data(), {4}, "uint8"};
  nimort::CopyTransform copy;
  EXPECT_NIMORT_ERROR(copy.init(nullptr), kCopyFile, "Null transform info pointer");
  FakeTransformInfoView none;
  FakeTransformInfoView null_view;
  null_view.host_null = true;
  auto empty = host_info({0, 4});
  // No host tensor, a null one and one with 0 elements are all accepted by init and refused by
  // run. The precision transforms differ: their init already throws on the first two.
  for (FakeTransformInfoView* info : {&none, &null_view, &empty}) {
    // A new transform for each case keeps a size from an earlier init out of the result.
    nimort::CopyTransform c;
    ASSERT_TRUE(c.init(info));
    EXPECT_NIMORT_ERROR(c.run(&t, &t), kCopyFile, "Expected data size not set in transform info");
  }
  // A later init without a host tensor unsets the size again.
  auto sized = host_info({4}, 9);
  ASSERT_TRUE(copy.init(&sized));
  EXPECT_TRUE(copy.run(&t, &t));
  ASSERT_TRUE(copy.init(&none));
  EXPECT_NIMORT_ERROR(copy.run(&t, &t), kCopyFile, "Expected data size not set in transform info");
  // Size errors of the host tensor pass through init.
  auto packed = host_info({4, 12}, 15);
  EXPECT_EQ(thrown_text([&] { copy.init(&packed); }), "innermost dimension must be a multiple of block elements");
}

TEST(NoOpTransform, TouchesNothing) {
  nimort::NoOpTransform noop;
  EXPECT_NIMORT_ERROR(noop.init(nullptr), kNoopFile, "Null transform info pointer");
  FakeTransformInfoView info;
  // The info has no host tensor, and run gets null tensors. Both succeed because the no-op needs
  // neither; only a null info pointer is refused.
  EXPECT_TRUE(noop.init(&info));
  EXPECT_TRUE(noop.run(nullptr, nullptr));
  // The description comes back unchanged, as nothing is converted.
  const nimort::TensorDesc desc = noop.output_desc({{3}, "int8"});
  EXPECT_EQ(desc.shape, (std::vector<uint64_t>{3}));
  EXPECT_EQ(desc.dtype, "int8");
}

}  // namespace
