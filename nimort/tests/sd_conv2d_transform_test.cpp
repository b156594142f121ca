/*
 * Checks how the SD conv2d transform parses its H,W,C attributes, sizes its block formats,
 * validates a port in init and moves bytes in run. Ports are built as fake transform infos from
 * one valid base, which a failing case then changes, so an expected error can be traced to that
 * change. A transform goes through init before run: the pre tag copies from the ori layout into
 * the larger hw layout and fills the rest with zeros, and the post tag crops hw back to ori.
 * Errors are compared with their source file and full text, so rewording a message breaks these
 * tests.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "expect_error.h"
#include "expect_throw.h"
#include "fake_transform_info.h"
#include "guarded_buffer.h"
#include "pad_test_support.h"
#include "transform/sd_conv2d_qte4.h"

namespace {

using nimort::SdConv2dQte4Transform;
using nimort::Tensor;
using nimort::testing::fake_tensor;
using nimort::testing::FakeTensor;
using nimort::testing::FakeTransformInfoView;
using nimort::testing::GuardedBuffer;
using nimort::testing::kUint8;
using List = std::vector<uint64_t>;
using Bytes = std::vector<uint8_t>;

constexpr const char* kFile = "transform/sd_conv2d_qte4.cpp";
constexpr uint8_t kInt16 = 6;

// Format 1 is what init accepts as NHWC here; the failure cases set 2 or 0 on one descriptor to
// have it refused.
FakeTensor nhwc_tensor(uint8_t type, std::vector<uint32_t> shape) {
  FakeTensor t = fake_tensor(type, std::move(shape));
  t.format = 1;
  return t;
}

// A port of either tag for an NHWC tensor, with descriptors that match the attributes.
FakeTransformInfoView sd_port(bool pre, const std::string& dtype, uint8_t type, uint32_t batch,
                              std::vector<uint32_t> ori, std::vector<uint32_t> hw) {
  // The host descriptor takes the ori shape and the npu descriptor the hw shape for both tags; the
  // tag changes just the direction of the copy. Both shapes need at least three values, since they
  // are indexed up to 2 without a check.
  FakeTransformInfoView info;
  info.tag = pre ? "sd_conv2d_qte4_pre" : "sd_conv2d_qte4_post";
  const auto text = [](const std::vector<uint32_t>& v) {
    return std::to_string(v[0]) + "," + std::to_string(v[1]) + "," + std::to_string(v[2]);
  };
  info.attributes = {{"dtype", dtype}, {"batch", std::to_string(batch)}, {"ori_HWC", text(ori)}, {"hw_HWC", text(hw)}};
  info.host = nhwc_tensor(type, {batch, ori[0], ori[1], ori[2]});
  info.npu = nhwc_tensor(type, {batch, hw[0], hw[1], hw[2]});
  return info;
}

// Callers often pass a temporary port that is gone once this returns, so the tests rely on run
// needing nothing from the info after init.
SdConv2dQte4Transform made(const FakeTransformInfoView& info) {
  SdConv2dQte4Transform t;
  t.init(&info);
  return t;
}

// Bytes count up from 1, so a buffer of up to 255 bytes holds no 0 and a copied byte can't be
// mistaken for padding. The sizes used here, at most 48, also stay below the 0xEE filler.
Bytes pattern(uint64_t bytes) {
  Bytes v(bytes);
  for (uint64_t i = 0; i < bytes; ++i) v[i] = static_cast<uint8_t>(i + 1);
  return v;
}

TEST(SdConv2dTriple, Parsing) {
  struct Good {
    const char* text;
    uint64_t h, w, c;
  };
  // One trailing comma is accepted, and so are spaces before a number. "8x" reads as 8 because
  // stoull stops at the first character that is no digit. Zero and the largest 64-bit value are
  // valid at this stage; range checks come later, in init.
  for (const Good& g : {Good{"4,4,3", 4, 4, 3}, Good{"4, 4, 3", 4, 4, 3}, Good{"4,4,3,", 4, 4, 3},
                        Good{" 7,8x,9", 7, 8, 9}, Good{"18446744073709551615,1,0", UINT64_MAX, 1, 0}}) {
    SCOPED_TRACE(g.text);
    const nimort::HwcTriple t = nimort::parse_hwc_triple(g.text, "ori_HWC");
    EXPECT_EQ(t.h, g.h);
    EXPECT_EQ(t.w, g.w);
    EXPECT_EQ(t.c, g.c);
  }
  const std::string count = "SdConv2dQte4Transform: ori_HWC must have exactly 3 comma-separated values";
  struct Bad {
    const char* text;
    std::string error;
  };
  // The count is reported ahead of an empty token: "4,4,3,," has an empty fourth token yet fails
  // on the count, while "4,,3" has three tokens and so fails on the empty one. "4,4," loses its
  // trailing comma and is left with two values.
  for (const Bad& b : {Bad{"4,4", count}, Bad{"4,4,3,1", count}, Bad{"", count}, Bad{"4,4,3,,", count},
                       Bad{"4,4,", count}, Bad{"4,,3", "SdConv2dQte4Transform: empty token in ori_HWC"},
                       Bad{",4,3", "SdConv2dQte4Transform: empty token in ori_HWC"}}) {
    SCOPED_TRACE(b.text);
    EXPECT_NIMORT_ERROR(nimort::parse_hwc_triple(b.text, "ori_HWC"), kFile, b.error);
  }
  // Errors from stoull come through as the standard exceptions, not as the library's own error.
  // The second text is 2^64, one more than a uint64_t can hold.
  nimort::testing::expect_throw_text<std::invalid_argument>([] { nimort::parse_hwc_triple("4,4,x", "hw_HWC"); },
                                                            "invalid stoull argument");
  nimort::testing::expect_throw_text<std::out_of_range>(
      [] { nimort::parse_hwc_triple("4,4,18446744073709551616", "hw_HWC"); }, "stoull argument out of range");
  // Eight elements take 9 bytes, so 32 elements are 4 blocks and 36 bytes.
  EXPECT_EQ(nimort::block_format_byte_size(32), 36u);
  EXPECT_EQ(nimort::block_format_byte_size(0), 0u);
  EXPECT_NIMORT_ERROR(nimort::block_format_byte_size(12), kFile,
                      "SdConv2dQte4Transform: BFP element count must be a multiple of 8, got 12");
}

TEST(SdConv2dInit, Failures) {
  SdConv2dQte4Transform t;
  EXPECT_NIMORT_ERROR(t.init(nullptr), kFile, "SdConv2dQte4Transform: null transform info");
  // Starts from a port that init accepts and applies one change to it, so the expected error can
  // come from nothing else.
  const auto with = [](auto change) {
    FakeTransformInfoView info = sd_port(true, "uint8", kUint8, 1, {2, 2, 3}, {2, 2, 4});
    change(info);
    return info;
  };
  // Renaming the key hides the attribute from lookup without erasing from the vector while it is
  // being iterated.
  const auto drop = [](const char* key) {
    return [key](FakeTransformInfoView& info) {
      for (auto& a : info.attributes) {
        if (a.first == key) a.first = "unused";
      }
    };
  };
  // The new value goes in front and the valid one stays behind it, so these cases depend on lookup
  // taking the first match.
  const auto set = [](const char* key, const char* value) {
    return [key, value](FakeTransformInfoView& info) { info.attributes.insert(info.attributes.begin(), {key, value}); };
  };
  struct Case {
    FakeTransformInfoView info;
    std::string error;
  };
  const std::string p = "SdConv2dQte4Transform: ";
  const Case cases[] = {
      {with([](FakeTransformInfoView& i) { i.tag.clear(); }), p + "missing tag"},
      {with([](FakeTransformInfoView& i) { i.tag = "sd_conv2d_qte4"; }), p + "unexpected tag sd_conv2d_qte4"},
      {with([](FakeTransformInfoView& i) { i.host.reset(); }), p + "missing host tensor"},
      {with([](FakeTransformInfoView& i) { i.npu.reset(); }), p + "missing npu tensor"},
      {with(drop("dtype")), p + "missing dtype attribute"},
      {with(drop("batch")), p + "missing batch attribute"},
      {with(drop("ori_HWC")), p + "missing ori_HWC attribute"},
      {with(drop("hw_HWC")), p + "missing hw_HWC attribute"},
      {with(set("ori_HWC", "2,3,3")), p + "ori_HWC exceeds hw_HWC"},
      {with(set("hw_HWC", "2,2")), p + "hw_HWC must have exactly 3 comma-separated values"},
      {with(set("batch", "2")), p + "tensor descriptors do not match batch/ori_HWC/hw_HWC attributes"},
      {with([](FakeTransformInfoView& i) { i.npu->format = 2; }), p + "non-BFP descriptors must use NHWC"},
      {with([](FakeTransformInfoView& i) { i.host->format = 0; }), p + "non-BFP descriptors must use NHWC"},
      // Wrapping products: 2^32 * 2^32 elements, and 2^62 elements of 4 bytes.
      {with([](FakeTransformInfoView& i) {
         // 2^32 * 2^32 is 2^64, which would wrap to 0. The descriptors no longer match these
         // attributes either, so the overflow has to be found before the descriptors are compared.
         i.attributes.insert(i.attributes.begin(),
                             {{"ori_HWC", "4294967296,4294967296,1"}, {"hw_HWC", "4294967296,4294967296,1"}});
       }),
       p + "size overflow in ori_HWC"},
      {with([](FakeTransformInfoView& i) {
         // A tiny ori passes its own size check, which lets init get as far as the product for hw.
         i.attributes.insert(i.attributes.begin(), {{"ori_HWC", "1,1,1"}, {"hw_HWC", "4294967296,4294967296,1"}});
       }),
       p + "size overflow in hw_HWC"},
      {with([](FakeTransformInfoView& i) {
         // Here the element count fits 64 bits and the byte count does not: 2^62 * 4 is 2^64.
         i.attributes.insert(i.attributes.begin(),
                             {{"dtype", "float32"}, {"ori_HWC", "1,1,1"}, {"hw_HWC", "4611686018427387904,1,1"}});
       }),
       p + "size overflow in hw_HWC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    SdConv2dQte4Transform fresh;
    EXPECT_NIMORT_ERROR(fresh.init(&c.info), kFile, c.error);
  }
  // An unknown dtype and a batch that is no number surface as plain standard exceptions, without
  // the transform's prefix.
  const FakeTransformInfoView odd = with(set("dtype", "float13"));
  nimort::testing::expect_throw_text<std::runtime_error>([&] { t.init(&odd); }, "Unknown dtype: float13");
  const FakeTransformInfoView letters = with(set("batch", "one"));
  nimort::testing::expect_throw_text<std::invalid_argument>([&] { t.init(&letters); }, "invalid stoull argument");
}

TEST(SdConv2dInit, BlockFormats) {
  const auto port = [](const char* dtype, std::vector<uint32_t> ori, std::vector<uint32_t> hw, uint32_t host_bytes,
                       uint32_t npu_bytes, uint8_t type = kUint8) {
    // The block formats describe both sides as flat byte streams, so the NHWC descriptors from
    // sd_port are replaced with one-dimensional ones.
    FakeTransformInfoView info = sd_port(true, dtype, kUint8, 1, ori, hw);
    info.host = fake_tensor(type, {host_bytes});
    info.npu = fake_tensor(kUint8, {npu_bytes});
    return info;
  };
  const std::string p = "SdConv2dQte4Transform: ";
  for (const char* dtype : {"bfp16ebs8", "mxint8_ebs8"}) {
    SCOPED_TRACE(dtype);
    // 2 * 2 * 8 is 32 elements, hence 36 bytes on both sides, and run copies them unchanged.
    SdConv2dQte4Transform t = made(port(dtype, {2, 2, 8}, {2, 2, 8}, 36, 36));
    EXPECT_EQ(t.output_desc({}).shape, (List{36}));
    EXPECT_EQ(t.output_desc({}).dtype, "uint8");
    const Bytes in = pattern(36);
    GuardedBuffer out(36);
    Tensor input{const_cast<uint8_t*>(in.data()), {36}, "uint8"};
    Tensor output{out.data(), {36}, "uint8"};
    EXPECT_TRUE(t.run(&input, &output));
    EXPECT_EQ(std::memcmp(out.data(), in.data(), 36), 0);
    const struct {
      FakeTransformInfoView info;
      std::string error;
    } cases[] = {
        {port(dtype, {2, 2, 3}, {2, 2, 3}, 36, 36), p + "BFP element count must be a multiple of 8, got 12"},
        {port(dtype, {2, 2, 8}, {2, 2, 16}, 36, 72), p + "BFP path requires ori and hw byte sizes to match"},
        {port(dtype, {2, 2, 8}, {2, 2, 8}, 32, 36), p + "BFP descriptors must use compressed byte-stream shapes"},
        {port(dtype, {2, 2, 8}, {2, 2, 8}, 36, 36, kInt16), p + "BFP descriptors must use uint8"},
        // 15 * 2^60 elements fit 64 bits, their 9 bytes per 8 do not.
        {[&] {
           // The count is 15 * 2^57 blocks of 8; at 9 bytes a block that makes 135 * 2^57, past
           // the limit of 2^64 = 128 * 2^57.
           FakeTransformInfoView info = port(dtype, {1, 1, 8}, {1, 1, 8}, 9, 9);
           info.attributes.insert(info.attributes.begin(), {{"ori_HWC", "2161727821137838080,1,8"},
                                                            {"hw_HWC", "2161727821137838080,1,8"}});
           return info;
         }(),
         p + "size overflow in ori_HWC"},
    };
    for (const auto& c : cases) {
      SdConv2dQte4Transform fresh;
      EXPECT_NIMORT_ERROR(fresh.init(&c.info), kFile, c.error);
    }
  }
}

TEST(SdConv2dRun, PadAndCrop) {
  // Pre: 12 bytes of ori (2, 2, 3) into hw (2, 2, 4); the fourth channel becomes 0.
  SdConv2dQte4Transform pre = made(sd_port(true, "uint8", kUint8, 1, {2, 2, 3}, {2, 2, 4}));
  EXPECT_EQ(pre.output_desc({}).shape, (List{1, 2, 2, 4}));
  const Bytes in = pattern(12);
  // The filler is not 0, so the zeros expected in the fourth channel must have been written by
  // run.
  Bytes out(16, 0xEE);
  Tensor input{const_cast<uint8_t*>(in.data()), {1, 2, 2, 3}, "uint8"};
  Tensor output{out.data(), {1, 2, 2, 4}, "uint8"};
  EXPECT_TRUE(pre.run(&input, &output));
  EXPECT_EQ(out, (Bytes{1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0, 10, 11, 12, 0}));

  // Pre with ori equal to hw: one copy, nothing zeroed beyond it.
  SdConv2dQte4Transform same = made(sd_port(true, "int16", kInt16, 2, {2, 2, 3}, {2, 2, 3}));
  const Bytes in2 = pattern(48);
  // Two bytes more than the 48 needed. The flat shape of 25 int16 elements is accepted because it
  // is large enough, and the bytes after the copy must keep their filler.
  Bytes out2(50, 0xEE);
  Tensor input2{const_cast<uint8_t*>(in2.data()), {2, 2, 2, 3}, "int16"};
  Tensor output2{out2.data(), {25}, "int16"};
  EXPECT_TRUE(same.run(&input2, &output2));
  EXPECT_EQ(Bytes(out2.begin(), out2.begin() + 48), in2);
  EXPECT_EQ(out2[48], 0xEE);

  // Pre of 2-byte elements with H and W padded, and the post that crops it back.
  SdConv2dQte4Transform pad = made(sd_port(true, "int16", kInt16, 2, {2, 3, 2}, {4, 4, 3}));
  SdConv2dQte4Transform crop = made(sd_port(false, "int16", kInt16, 2, {2, 3, 2}, {4, 4, 3}));
  EXPECT_EQ(crop.output_desc({}).shape, (List{2, 2, 3, 2}));
  const Bytes host = pattern(2 * 2 * 3 * 2 * 2);
  Bytes npu(2 * 4 * 4 * 3 * 2, 0xEE);
  Tensor host_t{const_cast<uint8_t*>(host.data()), {2, 2, 3, 2}, "int16"};
  Tensor npu_t{npu.data(), {2, 4, 4, 3}, "int16"};
  EXPECT_TRUE(pad.run(&host_t, &npu_t));
  Bytes expected(npu.size(), 0);
  for (uint64_t b = 0; b < 2; ++b) {
    for (uint64_t h = 0; h < 2; ++h) {
      for (uint64_t w = 0; w < 3; ++w) {
        // An npu pixel is 3 channels of 2 bytes and a host pixel 2 channels, hence the strides of
        // 6 and 4. For the last pixel, b = 1, h = 1, w = 2, the host offset is ((2 + 1) * 3 + 2) *
        // 4 = 44 and the npu offset ((4 + 1) * 4 + 2) * 6 = 132.
        std::memcpy(&expected[((b * 4 + h) * 4 + w) * 6], &host[((b * 2 + h) * 3 + w) * 4], 4);
      }
    }
  }
  EXPECT_EQ(npu, expected);
  GuardedBuffer back(host.size());
  Tensor back_t{back.data(), {2, 2, 3, 2}, "int16"};
  EXPECT_TRUE(crop.run(&npu_t, &back_t));
  EXPECT_EQ(std::memcmp(back.data(), host.data(), host.size()), 0);

  // Post with ori (2, 2, 3) and hw (4, 4, 3): only pixels h < 2, w < 2 are read.
  SdConv2dQte4Transform post = made(sd_port(false, "uint8", kUint8, 1, {2, 2, 3}, {4, 4, 3}));
  Bytes big(48, 0xEE);
  for (uint64_t h = 0; h < 2; ++h) {
    for (uint64_t w = 0; w < 2; ++w) {
      // The value spells out its position, so 110 is row 1, column 1, channel 0. Pixels outside
      // the crop keep 0xEE and would show up in the result if they were read.
      for (uint64_t c = 0; c < 3; ++c) big[(h * 4 + w) * 3 + c] = static_cast<uint8_t>(h * 100 + w * 10 + c);
    }
  }
  Bytes small(12, 0);
  Tensor big_t{big.data(), {1, 4, 4, 3}, "uint8"};
  Tensor small_t{small.data(), {1, 2, 2, 3}, "uint8"};
  EXPECT_TRUE(post.run(&big_t, &small_t));
  EXPECT_EQ(small, (Bytes{0, 1, 2, 10, 11, 12, 100, 101, 102, 110, 111, 112}));

  // A batch of 0 moves nothing.
  FakeTransformInfoView empty_port = sd_port(true, "uint8", kUint8, 0, {2, 2, 3}, {2, 2, 4});
  SdConv2dQte4Transform empty = made(empty_port);
  Tensor none_in{big.data(), {0}, "uint8"};
  Tensor none_out{small.data(), {0}, "uint8"};
  // The refill keeps the vector's size, so its storage stays put and the pointer already held by
  // none_out remains valid.
  small.assign(12, 9);
  EXPECT_TRUE(empty.run(&none_in, &none_out));
  EXPECT_EQ(small, Bytes(12, 9));
}

// All the failing calls that have an output buffer share this one, so the single comparison at the
// end covers them together.
TEST(SdConv2dRun, FailuresBeforeAnyWrite) {
  SdConv2dQte4Transform pre = made(sd_port(true, "uint8", kUint8, 1, {2, 2, 3}, {2, 2, 4}));
  SdConv2dQte4Transform post = made(sd_port(false, "uint8", kUint8, 1, {2, 2, 3}, {2, 2, 4}));
  const Bytes in = pattern(16);
  Bytes out(16, 0xEE);
  Tensor input{const_cast<uint8_t*>(in.data()), {1, 2, 2, 3}, "uint8"};
  Tensor output{out.data(), {1, 2, 2, 4}, "uint8"};
  const std::string p = "SdConv2dQte4Transform: ";
  EXPECT_NIMORT_ERROR(pre.run(nullptr, &output), kFile, p + "null tensor pointer");
  EXPECT_NIMORT_ERROR(pre.run(&input, nullptr), kFile, p + "null tensor pointer");
  Tensor no_data{nullptr, {1, 2, 2, 4}, "uint8"};
  EXPECT_NIMORT_ERROR(pre.run(&no_data, &output), kFile, p + "null tensor data");
  EXPECT_NIMORT_ERROR(pre.run(&input, &no_data), kFile, p + "null tensor data");
  // Pre needs 2 * 2 * 3 = 12 input bytes and 16 output bytes; 11 and 15 are each one short.
  Tensor short_in{const_cast<uint8_t*>(in.data()), {11}, "uint8"};
  EXPECT_NIMORT_ERROR(pre.run(&short_in, &output), kFile, p + "input tensor is smaller than expected");
  Tensor short_out{out.data(), {15}, "uint8"};
  EXPECT_NIMORT_ERROR(pre.run(&input, &short_out), kFile, p + "output tensor is smaller than expected");
  // Post reads the hw side, 16 bytes, so 15 is one short, while the 16-byte output is more than
  // the 12 it would write.
  Tensor post_in{const_cast<uint8_t*>(in.data()), {15}, "uint8"};
  EXPECT_NIMORT_ERROR(post.run(&post_in, &output), kFile, p + "input tensor is smaller than expected");
  EXPECT_EQ(out, Bytes(16, 0xEE));
}

}  // namespace
