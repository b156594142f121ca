/*
 * Checks how tensor buffers turn an index into an address and a byte count, how they copy to and
 * from host memory, and how they print. A flat CPU buffer keeps its batches in one block, so a
 * range runs from the element to the end of the whole tensor. An unowned device buffer has a
 * separate address per batch, so its physical range ends with the batch, and its tensor is a
 * read-only mirror whose batch count is the number of addresses. The index arithmetic of DimCalc
 * and the mirror's defaults are tested on their own at the end.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <sstream>

#include "wesk/runner/cpu_flat_tensor_buffer.h"
#include "wesk/runner/tensor_buffer.h"
#include "wesk/runner/tensor_buffer_unowned_device.h"
#include "wesk/util/dim_calc.h"
#include "wesk/util/tensor_mirror_attrs.h"
#include "wesk_test_util.h"

namespace {

using wesk::CpuFlatTensorBuffer;
using wesk::TensorBuffer;
using wesk_test::escape_regex;
using wesk_test::tensor;
using location_t = TensorBuffer::location_t;

// The text of a pointer depends on the platform, so expected strings are built through a stream
// instead of being written out.
std::string ptr(const void* p) {
  std::ostringstream out;
  out << p;
  return out.str();
}

TEST(TensorBufferText, LocationsIndexesAndLists) {
  EXPECT_EQ(TensorBuffer::to_string(location_t::HOST_VIRT), "HOST_VIRT");
  EXPECT_EQ(TensorBuffer::to_string(location_t::HOST_PHY), "HOST_PHY");
  EXPECT_EQ(TensorBuffer::to_string(location_t::DEVICE_0), "DEVICE_0");
  // A value without a name of its own in this test still prints as a device: 5 gives number 3.
  EXPECT_EQ(TensorBuffer::to_string(static_cast<location_t>(5)), "DEVICE_3");
  EXPECT_EQ(wesk::get_index_zeros(tensor("t", {2, 3, 4}, "INT8").get()), (std::vector<int>{0, 0, 0}));
  // A tensor without dimensions has an empty index, not a single zero.
  EXPECT_TRUE(wesk::get_index_zeros(tensor("t", {}, "INT8").get()).empty());
  const std::vector<int> values{2, -1, 7}, none;
  EXPECT_EQ(to_string(values.begin(), values.end(), '[', ']', ','), "[2,-1,7]");
  EXPECT_EQ(to_string(none.begin(), none.end(), '[', ']', ','), "[]");
}

TEST(TensorBufferText, BufferAndPointerForms) {
  auto t = tensor("t", {2, 3, 4}, "INT8");
  std::vector<char> storage(24);
  CpuFlatTensorBuffer tb(storage.data(), t.get());
  const auto base = reinterpret_cast<std::uint64_t>(storage.data());
  std::ostringstream h0, h1;
  // Batch 1 starts 3 * 4 = 12 bytes after the base. Batch 0 is listed with 24 bytes, not 12,
  // because the range runs to the end of the tensor.
  h0 << std::hex << base;
  h1 << std::hex << base + 12;
  EXPECT_EQ(tb.to_string(), "TensorBuffer{@" + ptr(&tb) + ",tensor=" + t->to_string(",", "{", "}") +
                                ",location=HOST_VIRT,data=[(Virt=0x" + h0.str() + ", 24),(Virt=0x" + h1.str() +
                                ", 12)]}");
  // The free to_string has a layout of its own, with @(address,size) entries and the tensor's name
  // and dimensions, so the two forms are not interchangeable.
  EXPECT_EQ(to_string(&tb), "TensorBuffer@" + ptr(&tb) + "{data=[@(0x" + h0.str() + ",24),@(0x" + h1.str() +
                                ",12)], tensor=Tensor@" + ptr(t.get()) + "{name=t,dims=[2,3,4]}}");
  EXPECT_EQ(to_string(std::vector<TensorBuffer*>{&tb, &tb}), "[" + to_string(&tb) + "," + to_string(&tb) + "]");
  EXPECT_EQ(to_string(std::vector<const TensorBuffer*>{}), "[]");

  auto empty = tensor("e", {0, 3}, "INT8");
  // With 0 batches there is no address to list, so a null storage pointer is enough and both forms
  // print an empty list.
  CpuFlatTensorBuffer none(nullptr, empty.get());
  EXPECT_TRUE(none.to_string().ends_with(",data=[]}"));
  EXPECT_NE(to_string(&none).find("{data=[], tensor="), std::string::npos);
}

TEST(CpuFlatTensorBuffer, ElementRanges) {
  std::vector<char> storage(96);
  const auto base = reinterpret_cast<std::uint64_t>(storage.data());
  auto i8 = tensor("t", {2, 3, 4}, "INT8");
  CpuFlatTensorBuffer b8(storage.data(), i8.get());
  using Range = std::pair<std::uint64_t, size_t>;
  // The offset is 1 * 12 + 2 * 4 + 3 = 23, which leaves 1 of the 24 bytes.
  EXPECT_EQ(b8.data({1, 2, 3}), (Range{base + 23, 1}));
  EXPECT_EQ(b8.data({1, 0, 0}), (Range{base + 12, 12}));
  // An empty index stands for the start of the tensor.
  EXPECT_EQ(b8.data({}), (Range{base, 24}));
  // Entries beyond the rank are ignored.
  EXPECT_EQ(b8.data({0, 1, 0, 9}), (Range{base + 4, 20}));
  auto f32 = tensor("t", {2, 3, 4}, "FLOAT32");
  CpuFlatTensorBuffer b32(storage.data(), f32.get());
  // Offsets and sizes are in bytes: 12 elements of 4 bytes are 48.
  EXPECT_EQ(b32.data({1, 0, 0}), (Range{base + 48, 48}));
  auto i4 = tensor("t", {2, 3, 4}, "INT4");
  CpuFlatTensorBuffer b4(storage.data(), i4.get());
  EXPECT_EQ(b4.data({1, 2, 3}), (Range{base, 0}));
  EXPECT_EQ(b8.get_location(), location_t::HOST_VIRT);
  // A flat buffer has no physical address and answers with zeros instead of throwing.
  EXPECT_EQ(b8.data_phy({0, 0, 0}), (Range{0, 0}));
}

TEST(CpuFlatTensorBuffer, IndexesOutsideTheTensorThrow) {
  std::vector<char> storage(24);
  auto t = tensor("t", {2, 3, 4}, "INT8");
  CpuFlatTensorBuffer tb(storage.data(), t.get());
  // The first three indexes leave the shape in one dimension each, the last two are too short. An
  // index may be empty or longer than the rank, but not partly filled.
  for (const std::vector<int>& idx : std::vector<std::vector<int>>{{2, 0, 0}, {0, 3, 0}, {0, 0, -1}, {1, 2}, {1}})
    EXPECT_THROW(tb.data(idx), std::out_of_range) << idx.size();
}

TEST(CpuFlatTensorBuffer, OwnedStorage) {
  auto t = tensor("t", {2, 3}, "FLOAT32");
  auto tb = wesk::alloc_cpu_flat_tensor_buffer(t.get());
  // Owned storage starts as zeros; other tests rely on this when they compare bytes that were not
  // written.
  EXPECT_EQ(wesk_test::read_as<float>(tb.get(), 6), std::vector<float>(6, 0.0f));
  EXPECT_EQ(tb->data({}).second, 24u);
  EXPECT_TRUE(wesk::alloc_cpu_flat_tensor_buffers({}).empty());
  auto u = tensor("u", {1}, "INT8");
  auto list = wesk::alloc_cpu_flat_tensor_buffers({t.get(), u.get()});
  // ASSERT stops the test here if the size is wrong, since the next lines index the list.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]->get_tensor(), t.get());
  EXPECT_EQ(list[1]->get_tensor(), u.get());
}

// The shape needs 2 * 8 * 4 = 64 bytes, while the stride's first entry, 4, is below the 8 elements
// of a batch. The allocation must still cover the full shape, or the 64-byte copies would lose
// elements.
TEST(CpuFlatTensorBuffer, StrideSmallerThanTheShapeStillHoldsEveryElement) {
  auto t = tensor("t", {2, 8}, "FLOAT32");
  t->set_attr("stride", std::vector<int>{4, 1});
  auto tb = wesk::alloc_cpu_flat_tensor_buffer(t.get());
  std::vector<float> in(16), out(16);
  std::iota(in.begin(), in.end(), 1.0f);
  tb->copy_from_host(0, in.data(), 64, 0);
  tb->copy_to_host(0, out.data(), 64, 0);
  EXPECT_EQ(out, in);
}

// The stride is read during allocation, so that is where each bad value surfaces: an empty list
// has no first entry, a negative one leads to an impossible size, and a plain int is not the list
// type expected.
TEST(CpuFlatTensorBuffer, BadStrideAttributes) {
  auto t = tensor("t", {2, 8}, "FLOAT32");
  t->set_attr("stride", std::vector<int>{});
  EXPECT_THROW(wesk::alloc_cpu_flat_tensor_buffer(t.get()), std::out_of_range);
  t->set_attr("stride", std::vector<int>{-4});
  EXPECT_THROW(wesk::alloc_cpu_flat_tensor_buffer(t.get()), std::length_error);
  t->set_attr("stride", 4);
  EXPECT_THROW(wesk::alloc_cpu_flat_tensor_buffer(t.get()), std::bad_any_cast);
}

// Three batches of 4 bytes. The tensor is declared before the buffer because the buffer's
// initialiser uses it.
class HostCopy : public ::testing::Test {
 protected:
  std::unique_ptr<tarq::Tensor> t = tensor("t", {3, 4}, "INT8");
  std::unique_ptr<TensorBuffer> tb = wesk::alloc_cpu_flat_tensor_buffer(t.get());
  std::vector<char> src = std::vector<char>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
};
using HostCopyDeathTest = HostCopy;

TEST_F(HostCopy, ExactSizesAndCutAtTheEnd) {
  // The arguments are batch, host memory, size and offset within the batch: batch 1 at offset 1 is
  // byte 4 + 1 = 5, so bytes 5 and 6 are written.
  tb->copy_from_host(1, src.data(), 2, 1);
  EXPECT_EQ(wesk_test::read_as<char>(tb.get(), 12), (std::vector<char>{0, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 0}));
  // One call may fill several batches, and stops at the end of the data.
  tb->copy_from_host(1, src.data(), 100, 0);
  EXPECT_EQ(wesk_test::read_as<char>(tb.get(), 12), (std::vector<char>{0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}));
  std::vector<char> out(12, -1);
  // Batch 2 at offset 2 is byte 10, so 2 bytes are copied out and the rest of out keeps its -1.
  tb->copy_to_host(2, out.data(), 100, 2);
  EXPECT_EQ(out, (std::vector<char>{7, 8, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}));
}

TEST_F(HostCopy, BatchOutsideTheTensorThrows) {
  EXPECT_THROW(tb->copy_from_host(3, src.data(), 1, 0), std::out_of_range);
  std::vector<char> out(4);
  EXPECT_THROW(tb->copy_to_host(7, out.data(), 1, 0), std::out_of_range);
  // EXPECT_THROW does not hand over the exception, so the call is repeated to look at its text,
  // which starts with the bare file name.
  try {
    tb->copy_from_host(3, src.data(), 1, 0);
  } catch (const std::out_of_range& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("[tensor_buffer.cpp:")) << e.what();
  }
}

TEST_F(HostCopyDeathTest, OffsetAtOrPastTheEndIsFatal) {
  // The limit counts from the start of the batch to the end of the tensor: 4 bytes for batch 2, 12
  // for batch 0. An offset equal to it is fatal even when the size is 0.
  EXPECT_DEATH(tb->copy_from_host(2, src.data(), 0, 4), escape_regex("Check failed: offset < tensor_size (4 vs. 4) "));
  std::vector<char> out(4);
  EXPECT_DEATH(tb->copy_to_host(0, out.data(), 1, 20), escape_regex("Check failed: offset < tensor_size (20 vs. 12) "));
}

// The device buffer of the examples: [4, 8, 8, 16] XINT8 with two batch addresses.
class UnownedDevice : public ::testing::Test {
 protected:
  // The factory requires ddr_addr to be present and 0, so this must happen before make is called.
  void SetUp() override {
    t->set_attr("ddr_addr", 0);
    t->set_attr("fix_point", 3);
  }
  // The length of addr becomes the batch count of the new buffer's tensor.
  std::unique_ptr<TensorBuffer> make(std::vector<std::uint64_t>& addr) {
    return TensorBuffer::create_unowned_device_tensor_buffer(t.get(), addr.data(), addr.size());
  }
  std::unique_ptr<tarq::Tensor> t = tensor("dev", {4, 8, 8, 16}, "XINT8");
  std::vector<std::uint64_t> addr{0x10000, 0x20000};
};
using UnownedDeviceDeathTest = UnownedDevice;

TEST_F(UnownedDevice, MirrorsTheTensorWithItsBatchCount) {
  auto tb = make(addr);
  const tarq::Tensor* m = tb->get_tensor();
  EXPECT_NE(m, t.get());
  // Two addresses reduce the 4 batches to 2; the other dimensions stay, which gives 2 * 8 * 8 * 16
  // = 2048 elements.
  EXPECT_EQ(m->get_shape(), (std::vector<int>{2, 8, 8, 16}));
  EXPECT_EQ(m->get_name(), "dev");
  EXPECT_TRUE(m->get_data_type() == t->get_data_type());
  EXPECT_EQ(m->get_attr<int>("fix_point"), 3);
  EXPECT_TRUE(m->has_attr("ddr_addr"));
  EXPECT_EQ(m->get_element_num(), 2048);
  EXPECT_EQ(m->get_data_size(), 2048u);
  EXPECT_EQ(tb->get_location(), location_t::DEVICE_0);
  using Range = std::pair<std::uint64_t, size_t>;
  // There is no host view of device memory, so data answers with zeros and data_phy holds the real
  // range.
  EXPECT_EQ(tb->data({1, 0, 0, 0}), (Range{0, 0}));
  EXPECT_EQ(tb->data_phy({1, 0, 0, 0}), (Range{0x20000, 1024}));
  // Index 1 in the third dimension skips 16 bytes, leaving 1024 - 16 = 1008 in this batch. The
  // next batch is not counted, as it lies at an unrelated address.
  EXPECT_EQ(tb->data_phy({0, 0, 1, 0}), (Range{0x10000 + 16, 1008}));
  EXPECT_TRUE(tb->to_string().ends_with("data=[(Virt=0x0, 0,Phy=0x10000, 1024),(Virt=0x0, 0,Phy=0x20000, 1024)]}"))
      << tb->to_string();
}

TEST_F(UnownedDevice, PhysicalOffsetsCountBytesOfWiderElements) {
  auto f = tensor("f", {2, 2, 4}, "FLOAT32");
  f->set_attr("ddr_addr", 0);
  auto tb = TensorBuffer::create_unowned_device_tensor_buffer(f.get(), addr.data(), 2);
  using Range = std::pair<std::uint64_t, size_t>;
  EXPECT_EQ(tb->data_phy({0, 1, 0}), (Range{0x10000 + 16, 16}));
  // Within the batch the element number is 1 * 4 + 3 = 7, so the offset is 7 * 4 = 28 of 32 bytes.
  EXPECT_EQ(tb->data_phy({1, 1, 3}), (Range{0x20000 + 28, 4}));
  EXPECT_EQ(tb->data_phy({1, 0, 0}), (Range{0x20000, 32}));
}

TEST_F(UnownedDevice, IndexesWithoutAnAddressThrow) {
  auto tb = make(addr);
  // Batch 2 exists in the original tensor but has no address here. The empty index, which a flat
  // buffer accepts, names no batch and throws too.
  for (const std::vector<int>& idx : std::vector<std::vector<int>>{{2, 0, 0, 0}, {-1, 0, 0, 0}, {}, {0, 8, 0, 0}})
    EXPECT_THROW(tb->data_phy(idx), std::out_of_range) << idx.size();
  // Zero addresses are accepted on creation; the failure comes with the first lookup.
  auto empty = TensorBuffer::create_unowned_device_tensor_buffer(t.get(), addr.data(), 0);
  EXPECT_THROW(empty->data_phy({0, 0, 0, 0}), std::out_of_range);
  EXPECT_TRUE(empty->to_string().ends_with(",data=[]}"));
}

TEST_F(UnownedDevice, HostCopiesThrowInsteadOfDoingNothing) {
  auto tb = make(addr);
  std::vector<char> host(1024);
  EXPECT_THROW(tb->copy_from_host(0, host.data(), host.size(), 0), std::runtime_error);
  EXPECT_THROW(tb->copy_to_host(0, host.data(), host.size(), 0), std::runtime_error);
}

TEST_F(UnownedDeviceDeathTest, FactoryChecks) {
  EXPECT_DEATH(TensorBuffer::create_unowned_device_tensor_buffer(t.get(), nullptr, 1),
               escape_regex("Check failed: batch_addr != nullptr batch_addr is null, tensor: "));
  // Fewer addresses than batches are fine, more are fatal.
  std::vector<std::uint64_t> five(5, 0x1000);
  EXPECT_DEATH(make(five), escape_regex("Check failed: addr_arrsize <= tensor->get_shape()[0] (5 vs. 4) "
                                        "addr_arrsize should not exceed batchsize 4 tensor: "));
  // EXPECT_DEATH runs its call in a child process, but this change is made in the test itself and
  // stays for the calls below that use t.
  t->set_attr("ddr_addr", 64);
  EXPECT_DEATH(make(addr), escape_regex("Check failed: tensor->template get_attr<int>(\"ddr_addr\") == 0 (64 vs. 0) "
                                        "tensor to create unowned device tensor buffer should have ddr_addr "
                                        "attribute 0tensor: "));
  auto bare = tensor("bare", {4, 2}, "XINT8");
  EXPECT_DEATH(TensorBuffer::create_unowned_device_tensor_buffer(bare.get(), addr.data(), 2),
               escape_regex("Check failed: tensor->has_attr(\"ddr_addr\") tensor should have ddr_addr attribute, "
                            "tensor: "));
  // The attribute is present but is not an int, so reading it throws instead of failing a check.
  t->set_attr("ddr_addr", std::string("0"));
  EXPECT_THROW(make(addr), std::bad_any_cast);
}

TEST_F(UnownedDeviceDeathTest, MirrorRefusesChanges) {
  auto tb = make(addr);
  // get_tensor returns a pointer to const, so the cast is needed to reach the changing methods at
  // all. The mirror also refuses get_producer, although that is a query.
  auto* m = const_cast<tarq::Tensor*>(tb->get_tensor());
  EXPECT_DEATH(m->rename("x"), "not allowed");
  EXPECT_DEATH(m->set_attr("x", std::any(1)), "not allowed");
  EXPECT_DEATH(m->set_attrs(tarq::Attrs::create()), "not allowed");
  EXPECT_DEATH(m->get_producer(), "not allowed");
}

TEST(TensorMirrorAttrs, DefaultsAndTextForm) {
  auto t = tensor("t", {3, 5}, "INT16");
  // An empty shape and an UNKNOWN type mean "take it from the source tensor".
  wesk::TensorMirrorAttrs m(t.get(), {}, tarq::DataType(tarq::DataType::UNKNOWN, 0));
  EXPECT_EQ(m.get_shape(), (std::vector<int>{3, 5}));
  EXPECT_TRUE(m.get_data_type() == t->get_data_type());
  EXPECT_EQ(m.get_dim_num(), 2);
  EXPECT_EQ(m.get_dim_size(1), 5);
  EXPECT_THROW(m.get_dim_size(2), std::out_of_range);
  EXPECT_EQ(m.to_string(",", "{", "}"), "TensorMirrorAttrs{@@" + ptr(&m) + t->to_string(",", "{", "}") + "}");
  // A given type replaces the source's while the shape is kept: 15 elements take 15 * 4 = 60
  // bytes, not the 30 of INT16.
  wesk::TensorMirrorAttrs scalar(t.get(), {}, tarq::DataType(tarq::DataType::FLOAT, 32));
  EXPECT_EQ(scalar.get_data_size(), 60u);
}

TEST(DimCalc, StridesAndOffsets) {
  DimCalc calc({2, 3, 4});
  // A stride is the product of the dimensions after it: 3 * 4 = 12, then 4, then 1.
  EXPECT_EQ(calc.strides(), (std::vector<std::uint64_t>{12, 4, 1}));
  EXPECT_EQ(calc.offset({1, 2, 3}), 23u);
  EXPECT_EQ(calc.offset({0, 0, 0}), 0u);
}

TEST(DimCalcDeathTest, WrongIndexLengthAndNoDimensions) {
  DimCalc calc({2, 3, 4});
  // The index must have exactly one entry per dimension, stricter than the flat buffer, which
  // ignores extra entries.
  EXPECT_DEATH(calc.offset({1, 2}), escape_regex("Check failed: idx.size() == strides_.size() (2 vs. 3) "));
  EXPECT_DEATH(DimCalc({}), escape_regex("Check failed: !strides.empty() "));
}

}  // namespace
