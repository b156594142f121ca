/*
 * Checks TensorBuffer::copy_tensor_buffer, and the datatype transform it can be given directly, by
 * writing known values into a source buffer, copying, and reading the target back. Host buffers
 * cover plain copies and conversions between float and fix-point types. Buffers that report a
 * physical or device location cover the choice of route by location. Refusals come in two kinds:
 * exceptions, tested with EXPECT_THROW, and fatal checks that end the process, tested with
 * EXPECT_DEATH in a child process. Attributes such as fix_point belong to the tensors, so a test
 * can set them after the buffers are allocated, as long as it does so before the copy.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>

#include "wesk/runner/cpu_flat_tensor_buffer.h"
#include "wesk/runner/tensor_buffer.h"
#include "wesk_test_util.h"

namespace {

using wesk::TensorBuffer;
using wesk_test::escape_regex;
using wesk_test::LocatedBuffer;
using wesk_test::read_as;
using wesk_test::tensor;
using wesk_test::write_as;
using location_t = TensorBuffer::location_t;

// The buffers are created from raw tensor pointers, so the tensors are declared first: members are
// destroyed in reverse order, and the buffers go before the tensors they refer to.
struct Pair {
  std::unique_ptr<tarq::Tensor> from_tensor, to_tensor;
  std::unique_ptr<TensorBuffer> from, to;
};

// Both tensors get the same name because a copy between differently named tensors is fatal.
// Neither gets a fix_point, so a test that converts between float and fix-point must set it on the
// fix-point side.
Pair host_pair(const std::vector<int>& from_shape, const std::string& from_type, const std::vector<int>& to_shape,
               const std::string& to_type, const std::string& name = "t") {
  Pair p;
  p.from_tensor = tensor(name, from_shape, from_type);
  p.to_tensor = tensor(name, to_shape, to_type);
  p.from = wesk::alloc_cpu_flat_tensor_buffer(p.from_tensor.get());
  p.to = wesk::alloc_cpu_flat_tensor_buffer(p.to_tensor.get());
  return p;
}

TEST(CopyTensorBuffer, SameTypeCopiesTheCommonBatches) {
  // The copy covers min(4, 2) = 2 batches of 3 elements, so the values 7 to 12 of the source have
  // no place in the target and are left out.
  auto p = host_pair({4, 3}, "INT16", {2, 3}, "INT16");
  std::vector<std::int16_t> values(12);
  std::iota(values.begin(), values.end(), 1);
  write_as(p.from.get(), values);
  TensorBuffer::copy_tensor_buffer(p.from.get(), p.to.get());
  EXPECT_EQ(read_as<std::int16_t>(p.to.get(), 6), (std::vector<std::int16_t>{1, 2, 3, 4, 5, 6}));

  // Fewer source batches: the later target batches stay as they were.
  auto q = host_pair({2, 3}, "INT16", {4, 3}, "INT16");
  write_as(q.from.get(), std::vector<std::int16_t>{7, 8, 9, 10, 11, 12});
  // The -1 filling does not occur in the source, so an element the copy wrongly touched would show
  // up.
  write_as(q.to.get(), std::vector<std::int16_t>(12, -1));
  TensorBuffer::copy_tensor_buffer(q.from.get(), q.to.get());
  EXPECT_EQ(read_as<std::int16_t>(q.to.get(), 12),
            (std::vector<std::int16_t>{7, 8, 9, 10, 11, 12, -1, -1, -1, -1, -1, -1}));
}

TEST(CopyTensorBuffer, ManyBatchesMatchABatchByBatchCopy) {
  auto p = host_pair({64, 5}, "INT8", {64, 5}, "INT8");
  std::vector<std::int8_t> values(320);
  // The product wraps to 8 bits: element 19 is 133, stored as -123. Batch b starts at 35 * b
  // modulo 256, which differs for all 64 batches, so a batch copied to the wrong place is noticed.
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::int8_t>(i * 7);
  write_as(p.from.get(), values);
  TensorBuffer::copy_tensor_buffer(p.from.get(), p.to.get());
  EXPECT_EQ(read_as<std::int8_t>(p.to.get(), 320), values);
}

// FLOAT to fix-point: value times 2^fix_point, truncated toward zero, saturated to the
// target's width.
TEST(CopyTensorBuffer, FloatToFixPointTruncatesAndSaturates) {
  // One row per target type and fix_point. For XINT8 at 7, -0.3 * 128 = -38.4 gives -38 and 1.5 *
  // 128 = 192 saturates to 127. A negative fix_point divides: at -1, -3 * 0.5 = -1.5 gives -1. NaN
  // has no nearest limit and is expected as 0.
  struct Case {
    std::string type;
    int fix_point;
    std::vector<float> in;
    // Held as 32 bits so that one table fits all three target widths.
    std::vector<std::int32_t> out;
  } cases[] = {
      {"XINT8", 7, {0.5f, -0.3f, 1.5f, -1.5f}, {64, -38, 127, -128}},
      {"XINT8", 0, {126.9f, -127.9f, 1e9f, std::nanf("")}, {126, -127, 127, 0}},
      {"XINT8", -1, {10.0f, -3.0f, 300.0f, -300.0f}, {5, -1, 127, -128}},
      {"XINT16", 7, {0.5f, -0.3f, 1.5f, 300.0f}, {64, -38, 192, 32767}},
      {"XINT16", 0, {-40000.0f, 32766.5f, -0.9f, 0.9f}, {-32768, 32766, 0, 0}},
      {"XINT32", 4, {1.25f, -2.0f, 1e20f, -1e20f}, {20, -32, 2147483647, -2147483647 - 1}},
  };
  for (const Case& c : cases) {
    auto p = host_pair({1, 4}, "FLOAT32", {1, 4}, c.type);
    // For float to fix-point the scale comes from the target tensor; without the attribute the
    // copy is fatal.
    p.to_tensor->set_attr("fix_point", c.fix_point);
    write_as(p.from.get(), c.in);
    TensorBuffer::copy_tensor_buffer(p.from.get(), p.to.get());
    std::vector<std::int32_t> got;
    for (int k = 0; k < 4; ++k) {
      // The address is that of element k itself, so the loop needs no element size of its own.
      auto [address, size] = p.to->data({0, k});
      const char* at = reinterpret_cast<const char*>(address);
      // The type name picks the width to read; one of the three tests matches, and the value is
      // widened with its sign.
      if (c.type == "XINT8") got.push_back(*reinterpret_cast<const std::int8_t*>(at));
      if (c.type == "XINT16") got.push_back(*reinterpret_cast<const std::int16_t*>(at));
      if (c.type == "XINT32") got.push_back(*reinterpret_cast<const std::int32_t*>(at));
    }
    EXPECT_EQ(got, c.out) << c.type << " fix_point " << c.fix_point;
  }
}

TEST(CopyTensorBuffer, FixPointToFloatScalesByTheSourcePosition) {
  auto p = host_pair({2, 2}, "XINT8", {2, 2}, "FLOAT32");
  // Here the scale comes from the source tensor: 2^-4 turns 127 into 127 / 16 = 7.9375. The
  // expected values are exact in binary, so the floats can be compared for equality.
  p.from_tensor->set_attr("fix_point", 4);
  write_as(p.from.get(), std::vector<std::int8_t>{-16, 8, 127, -128});
  TensorBuffer::copy_tensor_buffer(p.from.get(), p.to.get());
  EXPECT_EQ(read_as<float>(p.to.get(), 4), (std::vector<float>{-1.0f, 0.5f, 7.9375f, -8.0f}));

  auto q = host_pair({1, 2}, "XINT16", {1, 2}, "FLOAT32");
  // With 2^-8, -32768 / 256 = -128 and 384 / 256 = 1.5.
  q.from_tensor->set_attr("fix_point", 8);
  write_as(q.from.get(), std::vector<std::int16_t>{-32768, 384});
  TensorBuffer::copy_tensor_buffer(q.from.get(), q.to.get());
  EXPECT_EQ(read_as<float>(q.to.get(), 2), (std::vector<float>{-128.0f, 1.5f}));
}

TEST(CopyTensorBuffer, FixPointOfAnotherWidthKeepsTheIntegerValues) {
  // Neither tensor has a fix_point, and the copy still works: between fix-point widths the
  // integers are carried over without scaling.
  auto up = host_pair({1, 3}, "XINT8", {1, 3}, "XINT16");
  write_as(up.from.get(), std::vector<std::int8_t>{-1, 127, -128});
  TensorBuffer::copy_tensor_buffer(up.from.get(), up.to.get());
  EXPECT_EQ(read_as<std::int16_t>(up.to.get(), 3), (std::vector<std::int16_t>{-1, 127, -128}));

  // Narrowing saturates instead of dropping the high byte: 1000 becomes 127, where a plain cast
  // would give -24.
  auto down = host_pair({1, 3}, "XINT16", {1, 3}, "XINT8");
  write_as(down.from.get(), std::vector<std::int16_t>{-5, 1000, -1000});
  TensorBuffer::copy_tensor_buffer(down.from.get(), down.to.get());
  EXPECT_EQ(read_as<std::int8_t>(down.to.get(), 3), (std::vector<std::int8_t>{-5, 127, -128}));
}

TEST(CopyTensorBuffer, DirectTransformChecksItsBuffers) {
  auto p = host_pair({2, 2}, "FLOAT32", {2, 2}, "XINT8");
  write_as(p.from.get(), std::vector<float>{0.25f, -0.25f, 1.0f, 2.0f});
  // The scale is an argument here, so the XINT8 tensor needs no fix_point: -0.25 * 4 = -1 and 2 *
  // 4 = 8.
  wesk::tensor_buffer_datatype_transform(p.from.get(), p.to.get(), 4.0f);
  EXPECT_EQ(read_as<std::int8_t>(p.to.get(), 4), (std::vector<std::int8_t>{1, -1, 4, 8}));

  // A target whose data gives no host address.
  std::vector<std::uint64_t> addr{0x4000, 0x5000};
  // The device factory insists on a ddr_addr of 0, so it must be set before the call.
  p.to_tensor->set_attr("ddr_addr", 0);
  auto device = TensorBuffer::create_unowned_device_tensor_buffer(p.to_tensor.get(), addr.data(), 2);
  EXPECT_THROW(wesk::tensor_buffer_datatype_transform(p.from.get(), device.get(), 1.0f), std::runtime_error);
}

// Members are initialised in the order they are declared, so the tensors must stay above the host
// buffers that use them. The device buffer waits for SetUp because its tensor first needs its
// attributes.
class DeviceCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    dev_tensor->set_attr("ddr_addr", 0);
    dev_tensor->set_attr("fix_point", 2);
    host_tensor->set_attr("fix_point", 2);
    device = TensorBuffer::create_unowned_device_tensor_buffer(dev_tensor.get(), addr.data(), addr.size());
  }
  // One address for each of the tensor's two batches.
  std::vector<std::uint64_t> addr{0x8000, 0x9000};
  std::unique_ptr<tarq::Tensor> dev_tensor = tensor("t", {2, 4}, "XINT8");
  std::unique_ptr<tarq::Tensor> host_tensor = tensor("t", {2, 4}, "XINT8");
  std::unique_ptr<tarq::Tensor> float_tensor = tensor("t", {2, 4}, "FLOAT32");
  std::unique_ptr<TensorBuffer> device;
  std::unique_ptr<TensorBuffer> host = wesk::alloc_cpu_flat_tensor_buffer(host_tensor.get());
  std::unique_ptr<TensorBuffer> host_float = wesk::alloc_cpu_flat_tensor_buffer(float_tensor.get());
};
using DeviceCopyDeathTest = DeviceCopy;

// Both directions are tried with equal types and with a conversion. The FLOAT32 side is on the
// host here, and the failure is an exception the caller can catch.
TEST_F(DeviceCopy, CopiesIntoOrOutOfMemoryWithoutHostAccessThrow) {
  EXPECT_THROW(TensorBuffer::copy_tensor_buffer(host.get(), device.get()), std::runtime_error);
  EXPECT_THROW(TensorBuffer::copy_tensor_buffer(device.get(), host.get()), std::runtime_error);
  EXPECT_THROW(TensorBuffer::copy_tensor_buffer(host_float.get(), device.get()), std::runtime_error);
  EXPECT_THROW(TensorBuffer::copy_tensor_buffer(device.get(), host_float.get()), std::runtime_error);
}

// A physical host buffer paired with a device buffer is fatal in both directions. The messages go
// through escape_regex because EXPECT_DEATH expects a pattern.
TEST_F(DeviceCopyDeathTest, LocationPairsWithoutARouteAreFatal) {
  LocatedBuffer phy(host_tensor.get(), location_t::HOST_PHY);
  EXPECT_DEATH(TensorBuffer::copy_tensor_buffer(&phy, device.get()),
               escape_regex("TODO: from device to phy / phy to device / device to device"));
  EXPECT_DEATH(TensorBuffer::copy_tensor_buffer(device.get(), &phy),
               escape_regex("TODO: from device to phy / phy to device / device to device"));
}

// Now the FLOAT32 side is the one on the device. That stops the process at the location check,
// unlike the conversions above, where the fix-point side was on the device and an exception came
// out.
TEST_F(DeviceCopyDeathTest, ConversionsNeedHostAccessToTheConvertedSide) {
  auto dev_float = tensor("t", {2, 4}, "FLOAT32");
  dev_float->set_attr("ddr_addr", 0);
  auto float_device = TensorBuffer::create_unowned_device_tensor_buffer(dev_float.get(), addr.data(), 2);
  EXPECT_DEATH(TensorBuffer::copy_tensor_buffer(float_device.get(), host.get()),
               escape_regex("Check failed: tb_from->get_location() <= wesk::TensorBuffer::location_t::HOST_PHY  "
                            "host can't access From Tensorbuffer."));
  auto host_fix = tensor("t", {2, 4}, "XINT8");
  host_fix->set_attr("fix_point", 1);
  auto host_fix_tb = wesk::alloc_cpu_flat_tensor_buffer(host_fix.get());
  EXPECT_DEATH(TensorBuffer::copy_tensor_buffer(host_fix_tb.get(), float_device.get()),
               escape_regex("Check failed: tb_to->get_location() <= wesk::TensorBuffer::location_t::HOST_PHY "
                            "host can't access To Tensorbuffer."));
}

TEST(CopyTensorBuffer, PhysicalLocationsGoThroughTheirHostView) {
  auto t = tensor("t", {3, 2}, "INT32");
  auto virt = wesk::alloc_cpu_flat_tensor_buffer(t.get());
  write_as(virt.get(), std::vector<std::int32_t>{1, 2, 3, 4, 5, 6});
  LocatedBuffer phy(t.get(), location_t::HOST_PHY);
  TensorBuffer::copy_tensor_buffer(virt.get(), &phy);
  EXPECT_EQ(read_as<std::int32_t>(&phy, 6), (std::vector<std::int32_t>{1, 2, 3, 4, 5, 6}));

  // The copies form a chain, virt to phy to phy2 to back, so a value lost in one step also fails
  // the later comparisons.
  LocatedBuffer phy2(t.get(), location_t::HOST_PHY);
  TensorBuffer::copy_tensor_buffer(&phy, &phy2);
  EXPECT_EQ(read_as<std::int32_t>(&phy2, 6), (std::vector<std::int32_t>{1, 2, 3, 4, 5, 6}));
  // Three entries, as many as the tensor {3, 2} has batches.
  EXPECT_EQ(phy2.synced.size(), 3u);

  auto back = wesk::alloc_cpu_flat_tensor_buffer(t.get());
  TensorBuffer::copy_tensor_buffer(&phy2, back.get());
  EXPECT_EQ(read_as<std::int32_t>(back.get(), 6), (std::vector<std::int32_t>{1, 2, 3, 4, 5, 6}));

  // A device location with a host view is reached through copy_from_host / copy_to_host.
  LocatedBuffer dev(t.get(), location_t::DEVICE_0);
  TensorBuffer::copy_tensor_buffer(virt.get(), &dev);
  // A newly allocated flat buffer holds zeros, so the values 1 to 6 can only have come through
  // dev.
  auto out = wesk::alloc_cpu_flat_tensor_buffer(t.get());
  TensorBuffer::copy_tensor_buffer(&dev, out.get());
  EXPECT_EQ(read_as<std::int32_t>(out.get(), 6), (std::vector<std::int32_t>{1, 2, 3, 4, 5, 6}));
}

// Each pair breaks one rule and keeps to the others tested before it, so that the expected check
// is the one that fires.
TEST(CopyTensorBufferDeathTest, MismatchedTensorsAreFatal) {
  auto names = host_pair({1, 4}, "INT8", {1, 4}, "INT8");
  // The copy looks at the tensor's present name, so renaming after allocation is enough.
  names.to_tensor->rename("other");
  EXPECT_DEATH(TensorBuffer::copy_tensor_buffer(names.from.get(), names.to.get()),
               escape_regex("Check failed: tensor_from->get_name() == tensor_to->get_name() (t vs. other) "));
  auto sizes = host_pair({1, 4}, "INT8", {1, 5}, "INT8");
  EXPECT_DEATH(TensorBuffer::copy_tensor_buffer(sizes.from.get(), sizes.to.get()),
               escape_regex("Check failed: from_single_batch_size == to_single_batch_size (4 vs. 5) "));
  // Both shapes hold 4 elements per batch, so the batch size check passes and the rank differs.
  auto ranks = host_pair({1, 4}, "INT8", {1, 2, 2}, "INT8");
  EXPECT_DEATH(TensorBuffer::copy_tensor_buffer(ranks.from.get(), ranks.to.get()),
               escape_regex("Check failed: from_dim_num == to_dim_num (2 vs. 3) "));
  // 2 * 3 and 3 * 2 give equal batch sizes and ranks, which leaves the comparison dimension by
  // dimension.
  auto dims = host_pair({1, 2, 3}, "INT8", {1, 3, 2}, "INT8");
  EXPECT_DEATH(TensorBuffer::copy_tensor_buffer(dims.from.get(), dims.to.get()),
               escape_regex("Check failed: tensor_from->get_shape().at(i) == tensor_to->get_shape().at(i) (2 vs. 3) "
                            "dim size is not same at dim 1 from:TensorBuffer{"));
  // Equal width is not enough: FLOAT32 to INT32 has no conversion, although FLOAT32 to XINT32 has
  // one.
  auto kinds = host_pair({1, 4}, "FLOAT32", {1, 4}, "INT32");
  EXPECT_DEATH(TensorBuffer::copy_tensor_buffer(kinds.from.get(), kinds.to.get()),
               escape_regex("unsupported data type conversion: from 4 to 0"));
  auto no_fix = host_pair({1, 4}, "FLOAT32", {1, 4}, "XINT8");
  EXPECT_DEATH(TensorBuffer::copy_tensor_buffer(no_fix.from.get(), no_fix.to.get()),
               escape_regex("Check failed: tensor->has_attr(\"fix_point\") get tensor fix_point error! has no "
                            "fix_point attr, tensor name is t"));
}

TEST(CopyTensorBuffer, TensorsWithoutBatchesAreRefused) {
  // A first dimension of 0 raises an exception rather than a fatal check.
  auto p = host_pair({0, 4}, "INT8", {0, 4}, "INT8");
  EXPECT_THROW(TensorBuffer::copy_tensor_buffer(p.from.get(), p.to.get()), std::invalid_argument);
  auto bad_fix = host_pair({1, 4}, "FLOAT32", {1, 4}, "XINT8");
  // The attribute exists, so the presence check passes, but it holds a float where another type is
  // read, and the failed cast throws.
  bad_fix.to_tensor->set_attr("fix_point", 1.0f);
  EXPECT_THROW(TensorBuffer::copy_tensor_buffer(bad_fix.from.get(), bad_fix.to.get()), std::bad_any_cast);
}

}  // namespace
