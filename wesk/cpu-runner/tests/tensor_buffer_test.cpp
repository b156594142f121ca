/*
 * Checks how CPUTensorBuffer converts between a tensor's packed external bytes and the wider
 * elements it holds in memory, 32 bits each or 64 for FLOAT64. The tests build one-op tensors
 * through the fixture, push bytes in with copy_in or write the held elements directly, then
 * compare the elements or the copy_out bytes. Others pin the address arithmetic of data, the fatal
 * checks, which run as death tests matched on their message, and the pool that keeps one buffer
 * per op.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "cpu_helper.h"
#include "cpu_reg_func.h"
#include "cpu_tensor_buffer.h"
#include "cpu_test_util.h"
#include "tarq/util/data_type.h"

using namespace wesk::cpu;
using cpu_test::escape_regex;

namespace {

// Each test gets a new fixture, so the graph starts empty and names count from n0. Expected
// messages that quote a name rely on this.
struct BufferFixture : ::testing::Test {
  cpu_test::TestGraph g;
  int next = 0;
  CPUTensorBuffer make(const std::vector<int>& shape, const std::string& type) {
    tarq::Op* op = g.node("n" + std::to_string(next++), shape, type);
    return CPUTensorBuffer(op, op->get_output_tensor());
  }
};

// Passes the external size in bytes and reads back data_num() held words. It fits only types held
// in 32 bits, so the FLOAT64 case below reads doubles itself.
template <typename Ext>
std::vector<std::int32_t> copy_in_words(CPUTensorBuffer& tb, const std::vector<Ext>& external) {
  tb.copy_in(external.data(), external.size() * sizeof(Ext));
  return std::vector<std::int32_t>(tb.data_as<std::int32_t>(), tb.data_as<std::int32_t>() + tb.data_num());
}

}  // namespace

// CPUTensorBuffer has no copy constructor; the fixture returns it by guaranteed elision.
using CpuTensorBuffer = BufferFixture;

TEST_F(CpuTensorBuffer, WidensOnCopyIn) {
  {
    auto tb = make({3}, "INT8");
    EXPECT_EQ(copy_in_words<std::int8_t>(tb, {-1, 127, -128}), (std::vector<std::int32_t>{-1, 127, -128}));
  }
  {
    auto tb = make({2}, "UINT8");
    EXPECT_EQ(copy_in_words<std::uint8_t>(tb, {255, 1}), (std::vector<std::int32_t>{255, 1}));
  }
  {
    auto tb = make({2}, "INT16");
    EXPECT_EQ(copy_in_words<std::int16_t>(tb, {-2, 300}), (std::vector<std::int32_t>{-2, 300}));
  }
  {
    auto tb = make({1}, "UINT16");
    EXPECT_EQ(copy_in_words<std::uint16_t>(tb, {65535}), (std::vector<std::int32_t>{65535}));
  }
  {
    auto tb = make({2}, "INT64");
    // Only the low 32 bits are kept: 2^32 + 5 becomes 5, while -7 survives because it fits.
    EXPECT_EQ(copy_in_words<std::int64_t>(tb, {(1LL << 32) + 5, -7}), (std::vector<std::int32_t>{5, -7}));
  }
  {
    auto tb = make({1}, "XINT32");
    EXPECT_EQ(copy_in_words<std::int32_t>(tb, {-123456}), (std::vector<std::int32_t>{-123456}));
  }
  {
    auto tb = make({2}, "BFLOAT16");
    // The 16 bits become the upper half of a 32-bit float: 0x3F80 gives 0x3F800000 (1.0) and
    // 0xC000 gives 0xC0000000 (-2.0).
    EXPECT_EQ(copy_in_words<std::uint16_t>(tb, {0x3F80, 0xC000}),
              (std::vector<std::int32_t>{0x3F800000, static_cast<std::int32_t>(0xC0000000u)}));
  }
  {
    auto tb = make({2}, "FLOAT64");
    const std::vector<double> values = {1.5, -2.25};
    tb.copy_in(values.data(), 16);
    EXPECT_EQ(tb.data_as<double>()[0], 1.5);
    EXPECT_EQ(tb.data_as<double>()[1], -2.25);
  }
}

TEST_F(CpuTensorBuffer, NarrowsOnCopyOut) {
  {
    auto tb = make({2}, "UINT64");
    // The held word is sign-extended even for an unsigned 64-bit type, so -1 leaves as all ones
    // rather than 0x00000000FFFFFFFF.
    tb.data_as<std::int32_t>()[0] = -1;
    tb.data_as<std::int32_t>()[1] = 3;
    std::vector<std::uint64_t> out(2);
    tb.copy_out(out.data(), 16);
    EXPECT_EQ(out[0], 0xFFFFFFFFFFFFFFFFull);
    EXPECT_EQ(out[1], 3u);
  }
  {
    auto tb = make({2}, "INT8");
    tb.data_as<std::int32_t>()[0] = -1;
    // Narrowing keeps the low byte and does not saturate: 0x1234 leaves as 0x34, not 127.
    tb.data_as<std::int32_t>()[1] = 0x1234;
    std::vector<std::uint8_t> out(2);
    tb.copy_out(out.data(), 2);
    EXPECT_EQ(out, (std::vector<std::uint8_t>{0xFF, 0x34}));
  }
  {
    auto tb = make({1}, "XUINT16");
    tb.data_as<std::int32_t>()[0] = 0x12345;
    std::uint16_t out = 0;
    tb.copy_out(&out, 2);
    EXPECT_EQ(out, 0x2345);
  }
}

TEST_F(CpuTensorBuffer, Bfloat16CopyOutWarnsAboutLowBits) {
  auto tb = make({2}, "BFLOAT16");
  tb.data_as<std::uint32_t>()[0] = 0x40000000u;
  // The low 16 bits are not zero, so this element can't be represented exactly. It is still
  // written, cut to 0x3F80, and only its index is logged; element 0 has clean low bits and must
  // stay out of the log.
  tb.data_as<std::uint32_t>()[1] = 0x3F800001u;
  std::vector<std::uint16_t> out(2);
  ::testing::internal::CaptureStderr();
  tb.copy_out(out.data(), 4);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, (std::vector<std::uint16_t>{0x4000, 0x3F80}));
  EXPECT_NE(log.find("output should be bf16 data , index = 1"), std::string::npos) << log;
  EXPECT_EQ(log.find("index = 0"), std::string::npos) << log;
}

TEST_F(CpuTensorBuffer, PackedNibbles) {
  {
    auto tb = make({2}, "XINT4");
    // The low nibble comes first: 0xF7 holds 7, then 0xF, which is -1 signed and 15 unsigned.
    EXPECT_EQ(copy_in_words<std::uint8_t>(tb, {0xF7}), (std::vector<std::int32_t>{7, -1}));
  }
  {
    auto tb = make({2}, "XUINT4");
    EXPECT_EQ(copy_in_words<std::uint8_t>(tb, {0xF7}), (std::vector<std::int32_t>{7, 15}));
  }
  {
    // Nibble 0x8 is the most negative signed value, -8; unsigned it is 8.
    auto tb = make({4}, "XINT4");
    EXPECT_EQ(copy_in_words<std::uint8_t>(tb, {0x78, 0x98}), (std::vector<std::int32_t>{-8, 7, -8, -7}));
    auto tu = make({2}, "XUINT4");
    EXPECT_EQ(copy_in_words<std::uint8_t>(tu, {0x78}), (std::vector<std::int32_t>{8, 7}));
  }
  {
    auto tb = make({5}, "XINT4");
    // Five nibbles round up to three bytes.
    EXPECT_EQ(tb.external_size(), 3u);
    const std::int32_t words[] = {1, -2, 3, -8, 7};
    std::memcpy(tb.data_ptr(), words, sizeof(words));
    // The 0xAA fill makes an untouched nibble visible. 1 and -2 pack to 0xE1, 3 and -8 to 0x83,
    // and 7 replaces only the low half of the last byte, giving 0xA7.
    std::vector<std::uint8_t> out = {0xAA, 0xAA, 0xAA};
    tb.copy_out(out.data(), out.size());
    // The last byte keeps its other nibble.
    EXPECT_EQ(out, (std::vector<std::uint8_t>{0xE1, 0x83, 0xA7}));
  }
}

TEST_F(CpuTensorBuffer, NibblesFollowTheStrideAttribute) {
  tarq::Op* op = g.node("strided", {2, 2}, "XUINT4");
  // Strides count elements, here nibbles: element (i, j) lies at 4 * i + j. The last one is at
  // nibble 5, so six nibbles need three bytes.
  op->get_output_tensor()->set_attr("stride", std::vector<int>{4, 1});
  CPUTensorBuffer tb(op, op->get_output_tensor());
  // Elements (0,0), (0,1), (1,0), (1,1) at nibbles 0, 1, 4, 5.
  EXPECT_EQ(tb.external_size(), 3u);
  // The 0xFF byte covers nibbles 2 and 3, which belong to no element. The held words are dense, so
  // it must not show up among them.
  const std::vector<std::uint8_t> in = {0x21, 0xFF, 0x43};
  tb.copy_in(in.data(), in.size());
  EXPECT_EQ(std::vector<std::int32_t>(tb.data_as<std::int32_t>(), tb.data_as<std::int32_t>() + 4),
            (std::vector<std::int32_t>{1, 2, 3, 4}));

  tarq::Op* refused = g.node("strides", {2}, "XINT4");
  // "strides" is a different attribute from "stride". The buffer can still be constructed with it;
  // the refusal comes at the copy.
  refused->get_output_tensor()->set_attr("strides", std::vector<int>{1});
  CPUTensorBuffer tb2(refused, refused->get_output_tensor());
  const std::uint8_t byte = 0;
  EXPECT_DEATH(tb2.copy_in(&byte, 1), escape_regex("CPUTensorBuffer doesn't support strides currently!"));
}

TEST_F(CpuTensorBuffer, CopiesCheckTheGivenSize) {
  // Four INT16 elements need 8 external bytes, although they are held in 16; three elements supply
  // only 6.
  auto tb = make({4}, "INT16");
  std::vector<std::int16_t> small(3);
  EXPECT_DEATH(tb.copy_in(small.data(), 6), escape_regex("Check failed: size >= bytes , copy_in of n0 needs 8 bytes, given 6"));
  EXPECT_DEATH(tb.copy_out(small.data(), 6), escape_regex("Check failed: size >= bytes , copy_out of n0 needs 8 bytes, given 6"));
}

TEST_F(CpuTensorBuffer, UnsupportedTypes) {
  // INT4 is refused where XINT4 is accepted, so the width alone does not decide. INT4 and UINT12
  // fail at the copy, but FLOAT16 already fails inside make.
  auto tb = make({2}, "INT4");
  const std::uint8_t byte = 0;
  EXPECT_DEATH(tb.copy_in(&byte, 1), escape_regex("Not supported bit width 4"));
  auto tb12 = make({2}, "UINT12");
  EXPECT_DEATH(tb12.copy_out(nullptr, 100), escape_regex("Not supported bit width 12"));
  EXPECT_DEATH(make({2}, "FLOAT16"), escape_regex("Not supported bit width 16"));
}

TEST_F(CpuTensorBuffer, DataCountsBytesAndIsAligned) {
  auto tb = make({2, 3}, "INT8");
  EXPECT_EQ(tb.data_num(), 6u);
  EXPECT_EQ(tb.element_size(), 4u);
  const auto [base, bytes] = tb.data({});
  EXPECT_EQ(base % 4096, 0u);
  EXPECT_EQ(bytes, 24u);
  EXPECT_EQ(tb.data({0, 0}), std::make_pair(base, size_t{24}));
  // Row-major offset: (1 * 3 + 2) * 4 = 20 bytes, leaving 4 of the 24. The size runs to the end of
  // the whole data, not of the row.
  EXPECT_EQ(tb.data({1, 2}), std::make_pair(base + 20, size_t{4}));
  EXPECT_EQ(tb.data({1, 0}), std::make_pair(base + 12, size_t{12}));
  EXPECT_EQ(get_tensor_buffer_data(&tb), base);
  EXPECT_EQ(tb.fix_data(), nullptr);

  auto wide = make({3}, "FLOAT64");
  EXPECT_EQ(wide.element_size(), 8u);
  EXPECT_EQ(wide.data({2}).second, 8u);

  EXPECT_DEATH(tb.data({0}), escape_regex("Check failed: index.size() == dims_.size() , 1 != 2"));
  EXPECT_DEATH(tb.data({0, 3}), escape_regex("Check failed: index[i] < dims_[i] , 3 >= 3"));
  EXPECT_DEATH(tb.data({-1, 0}), escape_regex("Check failed: index[i] >= 0 , -1"));
}

TEST_F(CpuTensorBuffer, RankZeroHasNoData) {
  // An empty shape counts as no elements here, not as one scalar. The op may be null for such a
  // buffer.
  const auto scalar = tarq::Tensor::create("scalar", {}, tarq::DataType(std::string("FLOAT32")));
  CPUTensorBuffer tb(nullptr, scalar.get());
  EXPECT_EQ(tb.data_num(), 0u);
  EXPECT_EQ(tb.data({}).second, 0u);
  EXPECT_DEATH(get_tensor_buffer_data(&tb), escape_regex("Check failed: buf_pair.second != 0 "));
  EXPECT_DEATH(get_tensor_buffer_data(nullptr), escape_regex("Check failed: tb != nullptr "));
}

TEST_F(CpuTensorBuffer, InheritedHostCopiesMoveWholeBatches) {
  auto tb = make({2, 3}, "FLOAT32");
  const float values[] = {1, 2, 3, 4, 5, 6};
  // One call starting at batch 0 fills both batches. Batch 1 then starts 3 floats in, so reading
  // it back gives 4, 5, 6.
  tb.copy_from_host(0, values, sizeof(values), 0);
  EXPECT_EQ(std::vector<float>(tb.data_as<float>(), tb.data_as<float>() + 6), std::vector<float>(values, values + 6));
  float batch1[3] = {};
  tb.copy_to_host(1, batch1, sizeof(batch1), 0);
  EXPECT_EQ(std::vector<float>(batch1, batch1 + 3), (std::vector<float>{4, 5, 6}));
}

TEST_F(CpuTensorBuffer, FixOpsGetAFixBufferAndIdsGrow) {
  tarq::Op* in = g.node("x", {2, 3});
  // Only the buffer of a fix op carries the second, page-aligned storage, with one entry per
  // element (2 * 3 = 6).
  tarq::Op* fix = g.fix("q", in, 8);
  CPUTensorBuffer a(in, in->get_output_tensor());
  CPUTensorBuffer b(fix, fix->get_output_tensor());
  EXPECT_EQ(a.fix_data(), nullptr);
  ASSERT_NE(b.fix_data(), nullptr);
  EXPECT_EQ(b.fix_num(), 6u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.fix_data()) % 4096, 0u);
  EXPECT_GT(b.get_id(), a.get_id());
}

TEST(CpuTensorBufferPool, OneBufferPerOp) {
  cpu_test::TestGraph g;
  tarq::Op* a = g.node("pool_a", {2});
  tarq::Op* b = g.node("pool_b", {3});
  auto& pool = CPUTensorBufferPool::instance();
  // This lookup must precede get_or_create: it shows that find reports a missing op as null and
  // creates nothing. By contrast, at throws for an unknown tensor.
  EXPECT_EQ(pool.find(a), nullptr);
  CPUTensorBuffer* first = pool.get_or_create(a);
  EXPECT_EQ(pool.get_or_create(a), first);
  EXPECT_EQ(pool.find(a), first);
  EXPECT_NE(pool.get_or_create(b), first);
  EXPECT_EQ(pool.at(a->get_output_tensor()), first);
  EXPECT_EQ(first->get_tensor(), a->get_output_tensor());
  EXPECT_THROW(pool.at(nullptr), std::out_of_range);
}
