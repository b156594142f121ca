/*
 * Checks the transforms that pad host tensors into wider channel-last rows and strip them again,
 * plus the 4x4 fold that the pad performs instead when asked. Each transform gets its settings at
 * init from a fake port, and its run calls then work on Tensors that merely point at byte vectors
 * or guarded buffers owned by the test. Results are compared with simple element-by-element loops
 * or with bytes worked out by hand. In the tests of refused runs the output is filled beforehand,
 * so that a stray write shows.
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
#include "transform/nhwc_depad.h"
#include "transform/nhwc_pad.h"

namespace {

using nimort::NhwcDepadTransform;
using nimort::NhwcPadTransform;
using nimort::Tensor;
using nimort::testing::fake_tensor;
using nimort::testing::FakeTransformInfoView;
using nimort::testing::GuardedBuffer;
using nimort::testing::kBf16;
using nimort::testing::kFloat32;
using nimort::testing::kUint8;
using List = std::vector<uint64_t>;
using Bytes = std::vector<uint8_t>;

constexpr const char* kPadFile = "transform/nhwc_pad.cpp";
constexpr const char* kDepadFile = "transform/nhwc_depad.cpp";

// An empty shape gives 1 and any zero extent gives 0. Overflow is not checked, which the small
// literal shapes here never come near.
uint64_t product(const List& shape) {
  uint64_t n = 1;
  for (const uint64_t d : shape) n *= d;
  return n;
}

// The values i * 7 + 1 alone repeat every 256 bytes. The shift term adds 1 for each block of 512,
// so byte 0 is 1 and byte 512 is 2, and data copied from the wrong block does not compare equal.
Bytes pattern(uint64_t bytes) {
  Bytes v(bytes);
  for (uint64_t i = 0; i < bytes; ++i) v[i] = static_cast<uint8_t>(i * 7u + 1u + (i >> 9));
  return v;
}

// A port whose host tensor has `host_shape` (none when empty) of element type `type`.
FakeTransformInfoView nhwc_port(const std::string& tag, const std::string& format, const List& host_shape,
                                uint8_t type = kUint8, const nimort::testing::FakeAttributes& extra = {}) {
  FakeTransformInfoView info;
  info.tag = tag;
  info.attributes.push_back({"format", format});
  for (const auto& a : extra) info.attributes.push_back(a);
  // With an empty host_shape the host stays unset, which is how RecordsAndOptions reaches the
  // "Expected data size not set" refusals.
  if (!host_shape.empty()) info.host = fake_tensor(type, nimort::testing::dims32(host_shape));
  return info;
}

// Callers mostly pass a temporary port, which is destroyed before the first run. The transform
// must therefore have taken all it needs from the port by the time init returns. A failing init
// throws out of here into the test.
template <typename Transform>
Transform made(const FakeTransformInfoView& info) {
  Transform t;
  t.init(&info);
  return t;
}

TEST(NhwcInit, RecordsAndOptions) {
  NhwcPadTransform pad;
  NhwcDepadTransform depad;
  EXPECT_NIMORT_ERROR(pad.init(nullptr), kPadFile, "Null transform info pointer");
  EXPECT_NIMORT_ERROR(depad.init(nullptr), kDepadFile, "Null transform info pointer");
  // A missing "format" attribute surfaces as the standard exception for reading an empty optional,
  // not as one of the library's own errors.
  FakeTransformInfoView no_format;
  no_format.tag = "nhwc_pad";
  EXPECT_THROW(pad.init(&no_format), std::bad_optional_access);
  EXPECT_THROW(depad.init(&no_format), std::bad_optional_access);
  // The zero point is parsed even though this port does not ask for the fold, so a bad value fails
  // at init and not at the first run.
  const FakeTransformInfoView letters = nhwc_port("nhwc_pad", "NHWC", {1, 2, 2, 3}, kUint8, {{"ifm_zero_point", "abc"}});
  nimort::testing::expect_throw_text<std::invalid_argument>([&] { pad.init(&letters); }, "invalid stoi argument");
  // 4294967296 is 2 to the 32nd, a well-formed number that a 32-bit int cannot hold, so it takes
  // the range error and not the parse error.
  const FakeTransformInfoView wide =
      nhwc_port("nhwc_pad", "NHWC", {1, 2, 2, 3}, kUint8, {{"ifm_zero_point", "4294967296"}});
  nimort::testing::expect_throw_text<std::out_of_range>([&] { pad.init(&wide); }, "stoi argument out of range");

  // Without a host tensor the init succeeds and every run refuses.
  NhwcPadTransform bare_pad = made<NhwcPadTransform>(nhwc_port("nhwc_pad", "NHWC", {}));
  NhwcDepadTransform bare_depad = made<NhwcDepadTransform>(nhwc_port("nhwc_depad", "NHWC", {}));
  uint8_t a[16] = {};
  uint8_t b[16] = {};
  // Shapes, dtypes and buffer sizes (1 * 2 * 2 * 4 = 16 bytes) agree, which leaves the absent host
  // tensor as the only reason to refuse.
  Tensor in{a, {1, 2, 2, 4}, "uint8"};
  Tensor out{b, {1, 2, 2, 4}, "uint8"};
  EXPECT_NIMORT_ERROR(bare_pad.run(&in, &out), kPadFile, "Expected data size not set in transform info");
  EXPECT_NIMORT_ERROR(bare_depad.run(&in, &out), kDepadFile, "Expected data size not set in transform info");
  // With no host shape recorded, the description falls back to the shape of the input.
  EXPECT_EQ(bare_pad.output_desc({{1, 2, 2, 4}, "uint8"}).shape, (List{1, 2, 2, 4}));

  // The description is the host tensor's shape with the input's dtype name.
  const NhwcDepadTransform host = made<NhwcDepadTransform>(nhwc_port("nhwc_depad", "NHWC", {1, 5, 5, 3}));
  const nimort::TensorDesc d = host.output_desc({{1, 5, 5, 16}, "int8"});
  EXPECT_EQ(d.shape, (List{1, 5, 5, 3}));
  EXPECT_EQ(d.dtype, "int8");
}

TEST(NhwcLayout, ChannelAxis) {
  struct Case {
    const char* format;
    size_t rank;
    size_t axis;
  };
  // In this table a format containing "NCHW", matched by case and anywhere in the string, expects
  // axis (rank - 1) / 2: rank 4 gives 1, rank 5 gives 2. The other formats, lower-case "nchw" and
  // the empty one included, expect the last axis.
  const Case cases[] = {
      {"NCHW", 1, 0}, {"NCHW", 2, 0}, {"NCHW", 3, 1}, {"NCHW", 4, 1}, {"NCHW", 5, 2}, {"NHWC", 4, 3},
      {"NHWC", 1, 0}, {"NCH", 3, 2},  {"xNCHWc", 4, 1}, {"nchw", 4, 3}, {"", 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " rank " + std::to_string(c.rank));
    EXPECT_EQ(nimort::channel_axis(c.format, c.rank), c.axis);
  }
}

TEST(NhwcPad, ChannelLastPadKeepsThePaddingBytes) {
  NhwcPadTransform pad = made<NhwcPadTransform>(nhwc_port("nhwc_pad", "NHWC", {1, 2, 2, 3}));
  const Bytes in = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // The filler stands in for whatever the caller left in the output. The pad writes three bytes of
  // each four-byte pixel and must leave the fourth, so input byte 3 lands at output byte 4.
  Bytes out(16, 0xAA);
  Tensor input{const_cast<uint8_t*>(in.data()), {1, 2, 2, 3}, "uint8"};
  Tensor output{out.data(), {1, 2, 2, 4}, "uint8"};
  EXPECT_TRUE(pad.run(&input, &output));
  EXPECT_EQ(out, (Bytes{1, 2, 3, 0xAA, 4, 5, 6, 0xAA, 7, 8, 9, 0xAA, 10, 11, 12, 0xAA}));
  // "conv7x7_fold" other than "1" leaves the fold off.
  for (const char* value : {"0", "true", "01", " 1", ""}) {
    SCOPED_TRACE(value);
    // A fold of 3 channels needs 16 * 3 = 48 output channels and would refuse this 4-channel
    // output, so a plainly padded result proves the option stayed off.
    NhwcPadTransform p =
        made<NhwcPadTransform>(nhwc_port("nhwc_pad", "NHWC", {1, 2, 2, 3}, kUint8, {{"conv7x7_fold", value}}));
    Bytes o(16, 0xAA);
    Tensor t{o.data(), {1, 2, 2, 4}, "uint8"};
    EXPECT_TRUE(p.run(&input, &t));
    EXPECT_EQ(o, (Bytes{1, 2, 3, 0xAA, 4, 5, 6, 0xAA, 7, 8, 9, 0xAA, 10, 11, 12, 0xAA}));
  }
}

// Reference pad and depad of channel-major or channel-last data, by their element formulas.
Bytes reference_pad(const Bytes& in, bool nchw, uint64_t outer, uint64_t c, uint64_t inner, uint64_t c_out,
                    uint64_t e, Bytes out) {
  // Here outer counts the positions before the channel axis and inner those after it. The result
  // is channel-last in both cases. For NCHW {1, 3, 4, 5} padded to 8 channels, channel 1 at inner
  // position 2 is read from element 1 * 20 + 2 = 22 and written to 2 * 8 + 1 = 17.
  for (uint64_t o = 0; o < outer; ++o) {
    for (uint64_t ch = 0; ch < c; ++ch) {
      for (uint64_t i = 0; i < inner; ++i) {
        const uint64_t src = nchw ? (o * c + ch) * inner + i : (o * inner + i) * c + ch;
        // Needs c_out to be at least c. Channels from c up to c_out are skipped, so they keep the
        // bytes passed in as out.
        std::memcpy(&out[((o * inner + i) * c_out + ch) * e], &in[src * e], e);
      }
    }
  }
  return out;
}

TEST(NhwcPad, LayoutsAgainstTheReference) {
  struct Case {
    const char* format;
    List in_shape;
    List out_shape;
    uint8_t type;
    const char* dtype;
    uint64_t e;
    // Stated by hand and not derived through channel_axis, so the reference does not depend on the
    // code under test. For NHWC, inner is 1 and outer is the product of the leading extents, such
    // as 1 * 3 * 3 = 9.
    uint64_t outer, c, inner, c_out;
  };
  const Case cases[] = {
      {"NCHW", {1, 3, 4, 5}, {1, 4, 5, 8}, kUint8, "uint8", 1, 1, 3, 20, 8},
      {"NCHW", {2, 3, 4, 5}, {2, 4, 5, 3}, kBf16, "bfloat16", 2, 2, 3, 20, 3},  // equal sizes: a transpose
      {"NCHW", {2, 3, 2}, {2, 2, 5}, kFloat32, "float32", 4, 2, 3, 2, 5},        // rank 3: channels on axis 1
      {"NCHW", {6}, {1, 8}, kUint8, "uint8", 1, 1, 6, 1, 8},                     // rank 1: axis 0
      {"NHWC", {1, 3, 3, 5}, {1, 3, 3, 8}, kFloat32, "float32", 4, 9, 5, 1, 8},
      {"NHWC", {1, 2, 3, 5}, {1, 4, 3, 8}, kUint8, "uint8", 1, 6, 5, 1, 8},     // fewer input pixels
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " " + ::testing::PrintToString(c.in_shape));
    NhwcPadTransform pad = made<NhwcPadTransform>(nhwc_port("nhwc_pad", c.format, c.in_shape, c.type));
    const Bytes in = pattern(product(c.in_shape) * c.e);
    // The guarded buffer ends at an inaccessible page, so a write past the last byte faults at
    // once.
    GuardedBuffer out(product(c.out_shape) * c.e);
    std::memset(out.data(), 0x5C, out.size());
    Tensor input{const_cast<uint8_t*>(in.data()), c.in_shape, c.dtype};
    Tensor output{out.data(), c.out_shape, c.dtype};
    ASSERT_TRUE(pad.run(&input, &output));
    // The reference starts from the same 0x5C fill, so the comparison also covers bytes the pad
    // must not touch: the padding channels and, in the last case, the 6 output pixels beyond the 6
    // that the input supplies.
    const Bytes expected = reference_pad(in, std::string(c.format) == "NCHW", c.outer, c.c, c.inner, c.c_out, c.e,
                                         Bytes(out.size(), 0x5C));
    EXPECT_EQ(std::memcmp(out.data(), expected.data(), out.size()), 0);

    // The depad takes it back to the host layout.
    NhwcDepadTransform depad = made<NhwcDepadTransform>(nhwc_port("nhwc_depad", c.format, c.in_shape, c.type));
    GuardedBuffer back(in.size());
    // The padded side may have more pixels than the host side. In the last case it has 12 against
    // 6, and the surplus is dropped.
    Tensor padded{out.data(), c.out_shape, c.dtype};
    Tensor host{back.data(), c.in_shape, c.dtype};
    ASSERT_TRUE(depad.run(&padded, &host));
    EXPECT_EQ(std::memcmp(back.data(), in.data(), in.size()), 0);
  }
  // Equal sizes of a channel-last layout copy the bytes, whatever the shapes.
  NhwcPadTransform pad = made<NhwcPadTransform>(nhwc_port("nhwc_pad", "NHWC", {1, 2, 2, 3}));
  const Bytes in = pattern(12);
  Bytes out(12, 0);
  Tensor input{const_cast<uint8_t*>(in.data()), {1, 2, 2, 3}, "uint8"};
  // Both sides hold 12 bytes although 3 channels meet 1. The equal-size copy must be chosen before
  // the channel check, which would otherwise refuse this pair as it does the wide one in
  // RunFailures.
  Tensor output{out.data(), {1, 3, 4, 1}, "uint8"};
  EXPECT_TRUE(pad.run(&input, &output));
  EXPECT_EQ(out, in);
}

TEST(NhwcPad, RunFailures) {
  // The host shape fixes the copy size of both transforms at 1 * 2 * 2 * 3 = 12 bytes, the figure
  // the size errors below quote.
  NhwcPadTransform pad = made<NhwcPadTransform>(nhwc_port("nhwc_pad", "NHWC", {1, 2, 2, 3}));
  NhwcDepadTransform depad = made<NhwcDepadTransform>(nhwc_port("nhwc_depad", "NHWC", {1, 2, 2, 3}));
  Bytes a(64, 1);
  Bytes b(64, 0xEE);
  Tensor in{a.data(), {1, 2, 2, 3}, "uint8"};
  Tensor out{b.data(), {1, 2, 2, 4}, "uint8"};
  EXPECT_NIMORT_ERROR(pad.run(nullptr, &out), kPadFile, "Null tensor pointer");
  EXPECT_NIMORT_ERROR(depad.run(&in, nullptr), kDepadFile, "Null tensor pointer");
  Tensor no_data{nullptr, {1, 2, 2, 3}, "uint8"};
  EXPECT_NIMORT_ERROR(pad.run(&no_data, &out), kPadFile, "Input data pointer can't be NULL");
  EXPECT_NIMORT_ERROR(pad.run(&in, &no_data), kPadFile, "Output data pointer can't be NULL");
  Tensor small{a.data(), {1, 2, 2, 2}, "uint8"};
  EXPECT_NIMORT_ERROR(pad.run(&small, &out), kPadFile, "Input tensor size (8) is smaller than copy size (12)");
  EXPECT_NIMORT_ERROR(depad.run(&out, &small), kDepadFile, "Output tensor size (8) is smaller than copy size (12)");
  // int8 and uint8 elements have the same size, so this shows that the dtype names are compared
  // and not just their widths.
  Tensor other{b.data(), {1, 2, 2, 4}, "int8"};
  EXPECT_NIMORT_ERROR(pad.run(&in, &other), kPadFile,
                      "Pad input tensor datatype(uint8) is not the same as output tensor datatype(int8) ");
  EXPECT_NIMORT_ERROR(depad.run(&other, &in), kDepadFile,
                      "Depad input tensor datatype(int8) is not the same as output tensor datatype(uint8) ");
  // This dtype also differs from the output's, so the expected text fixes an order: the element
  // size is looked up before the two names are compared.
  Tensor packed{a.data(), {1, 1, 1, 16}, "mxint8_ebs8"};
  nimort::testing::expect_throw_text<std::runtime_error>([&] { pad.run(&packed, &out); }, "Unknown dtype: mxint8_ebs8");
  // The outer size is the product of the extents before the channel axis: 1 * 2 * 3 = 6 for more,
  // against 1 * 1 * 4 = 4 for fewer. Their totals, 18 and 16 bytes, differ, so the equal-size copy
  // does not step in first.
  Tensor fewer{b.data(), {1, 1, 4, 4}, "uint8"};
  Tensor more{a.data(), {1, 2, 3, 3}, "uint8"};
  EXPECT_NIMORT_ERROR(pad.run(&more, &out), kPadFile,
                      "Input tensor outer channel size (6) is not the same as padded outer channel size (4) ");
  EXPECT_NIMORT_ERROR(depad.run(&fewer, &more), kDepadFile,
                      "Output tensor outer channel size (6) is not the same as padded outer channel size (4) ");
  // Pixels wider than the padded ones would run past the output (pad) or the input (depad).
  Tensor wide{a.data(), {1, 1, 1, 16}, "uint8"};
  Tensor narrow{b.data(), {1, 2, 1, 12}, "uint8"};
  EXPECT_NIMORT_ERROR(pad.run(&wide, &narrow), kPadFile,
                      "Input tensor channel size (16) is larger than padded channel size (12) ");
  Tensor narrow_in{a.data(), {1, 2, 1, 12}, "uint8"};
  Tensor wide_out{b.data(), {1, 1, 1, 16}, "uint8"};
  EXPECT_NIMORT_ERROR(depad.run(&narrow_in, &wide_out), kDepadFile,
                      "Output tensor channel size (16) is larger than padded channel size (12) ");
  EXPECT_EQ(b, Bytes(64, 0xEE));  // nothing written
}

// The fold by its definition: every image element at its folded pixel and channel, the
// rest the zero point.
Bytes naive_fold(const Bytes& in, bool nchw, uint64_t h_in, uint64_t w_in, uint64_t c, uint64_t e, uint16_t zero,
                 uint64_t h_out, uint64_t w_out, uint64_t c_out) {
  Bytes out(h_out * w_out * c_out * e);
  // Every output element gets the zero point first, including spare channels and pixels outside
  // the image. This differs from the plain pad, which leaves its padding alone. Two-byte elements
  // take the raw 16-bit value, one-byte elements its low byte.
  for (uint64_t i = 0; i < h_out * w_out * c_out; ++i) {
    if (e == 2) {
      std::memcpy(&out[i * 2], &zero, 2);
    } else {
      out[i] = static_cast<uint8_t>(zero);
    }
  }
  for (uint64_t h = 0; h < h_in; ++h) {
    for (uint64_t w = 0; w < w_in; ++w) {
      for (uint64_t ch = 0; ch < c; ++ch) {
        // There is no batch index, so the input is a single image. The writes below are unchecked:
        // c_out must be at least 16 * c, and h_out and w_out at least (extent + 2) / 4 + 1.
        const uint64_t src = nchw ? (ch * h_in + h) * w_in + w : (h * w_in + w) * c + ch;
        // The image is shifted by 3 rows and columns and cut into 4x4 blocks. The block gives the
        // pixel, and the place inside the block gives one of 16 channels per input channel.
        // Element h = 5, w = 2 goes to pixel (2, 1), since 8 / 4 = 2 and 5 / 4 = 1, at channel ch
        // * 16 + 0 * 4 + 1.
        const uint64_t pixel = ((h + 3) / 4) * w_out + (w + 3) / 4;
        const uint64_t channel = ch * 16 + ((h + 3) % 4) * 4 + (w + 3) % 4;
        std::memcpy(&out[(pixel * c_out + channel) * e], &in[src * e], e);
      }
    }
  }
  return out;
}

TEST(NhwcFold, AgainstTheNaiveFold) {
  struct Case {
    const char* format;
    List in_shape;
    uint64_t h, w, c;
    List out_shape;
    uint8_t type;
    const char* dtype;
    uint64_t e;
  };
  // An extent of n needs (n + 2) / 4 + 1 output pixels, so 224 needs 57. The 9 x 13 image needs
  // only 3 x 4 pixels and 32 channels, so its 4 x 5 x 40 output has a spare row, a spare column
  // and 8 spare channels that must all hold the zero point.
  const Case cases[] = {
      {"NHWC", {1, 224, 224, 3}, 224, 224, 3, {1, 57, 57, 48}, kUint8, "uint8", 1},
      {"NCHW", {1, 3, 224, 224}, 224, 224, 3, {1, 57, 57, 48}, kUint8, "uint8", 1},
      {"NHWC", {1, 224, 224, 3}, 224, 224, 3, {1, 57, 57, 48}, kBf16, "bfloat16", 2},
      {"NCHW", {1, 3, 224, 224}, 224, 224, 3, {1, 57, 57, 48}, kBf16, "bfloat16", 2},
      // The general routes: other channel counts, and a wider output than the fold needs.
      {"NHWC", {1, 9, 13, 2}, 9, 13, 2, {1, 4, 5, 40}, kUint8, "uint8", 1},
      {"NCHW", {1, 5, 10, 6}, 10, 6, 5, {1, 4, 3, 80}, kUint8, "uint8", 1},
      {"NCHW", {1, 4, 7, 7}, 7, 7, 4, {1, 3, 3, 64}, kBf16, "bfloat16", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " " + ::testing::PrintToString(c.in_shape) + " " + c.dtype);
    // For bfloat16 the zero point 5 is expected as the raw 16-bit pattern 5, not as the number
    // 5.0.
    NhwcPadTransform pad = made<NhwcPadTransform>(nhwc_port(
        "nhwc_pad", c.format, c.in_shape, c.type, {{"ifm_zero_point", "5"}, {"conv7x7_fold", "1"}}));
    const Bytes in = pattern(product(c.in_shape) * c.e);
    // Not filled beforehand, because the fold must set every byte of the output itself.
    GuardedBuffer out(product(c.out_shape) * c.e);
    Tensor input{const_cast<uint8_t*>(in.data()), c.in_shape, c.dtype};
    Tensor output{out.data(), c.out_shape, c.dtype};
    ASSERT_TRUE(pad.run(&input, &output));
    const Bytes expected = naive_fold(in, std::string(c.format) == "NCHW", c.h, c.w, c.c, c.e, 5, c.out_shape[1],
                                      c.out_shape[2], c.out_shape[3]);
    ASSERT_EQ(expected.size(), out.size());
    EXPECT_EQ(std::memcmp(out.data(), expected.data(), out.size()), 0);
  }
  // By hand: input (0, 0, c) lands in pixel (0, 0) at channel 16c + 15, the border is 5.
  NhwcPadTransform pad = made<NhwcPadTransform>(
      nhwc_port("nhwc_pad", "NHWC", {1, 224, 224, 3}, kUint8, {{"ifm_zero_point", "5"}, {"conv7x7_fold", "1"}}));
  Bytes in(224 * 224 * 3, 200);
  in[0] = 10;
  in[1] = 11;
  in[2] = 12;
  Bytes out(57 * 57 * 48, 0);
  Tensor input{in.data(), {1, 224, 224, 3}, "uint8"};
  Tensor output{out.data(), {1, 57, 57, 48}, "uint8"};
  pad.run(&input, &output);
  EXPECT_EQ(out[15], 10);
  EXPECT_EQ(out[31], 11);
  EXPECT_EQ(out[47], 12);
  EXPECT_EQ(out[0], 5);                             // a border row and column
  // Channel 47 is input channel 2 at row 3 and column 3 of its block. That would be image row 56 *
  // 4 + 3 - 3 = 224, one past the last row, 223.
  EXPECT_EQ(out[(56 * 57 + 56) * 48 + 47], 5);      // padded rows below and right of the image
  // The first channel of pixel (1, 1) is image element (1, 1, 0), because 1 + 3 = 4 starts a new
  // block.
  EXPECT_EQ(out[(1 * 57 + 1) * 48 + 0], 200);
}

TEST(NhwcFold, RefusedBeforeAnyWrite) {
  const nimort::testing::FakeAttributes fold = {{"ifm_zero_point", "5"}, {"conv7x7_fold", "1"}};
  struct Case {
    const char* format;
    List host;
    List in_shape;
    List out_shape;
    uint8_t type;
    const char* dtype;
    std::string error;
  };
  // The folded image takes 57 * 57 * 48 = 155952 bytes. The second output has 57 * 57 * 47 =
  // 152703, more than the input's 150528, so its own channel count is used and the channel check
  // answers first, although the bytes fall short as well. The third has enough channels but one
  // row too few.
  const Case cases[] = {
      // Input bytes at or above the output's: C_out = 16 C, too big for the output.
      {"NHWC", {1, 224, 224, 3}, {1, 224, 224, 3}, {1, 224, 224, 3}, kUint8, "uint8",
       "conv7x7_fold: output of 150528 bytes cannot hold the folded image of 155952 bytes"},
      {"NHWC", {1, 224, 224, 3}, {1, 224, 224, 3}, {1, 57, 57, 47}, kUint8, "uint8",
       "conv7x7_fold: 47 output channels cannot hold the 48 folded channels"},
      {"NHWC", {1, 224, 224, 3}, {1, 224, 224, 3}, {1, 56, 57, 48}, kUint8, "uint8",
       "conv7x7_fold: output of 153216 bytes cannot hold the folded image of 155952 bytes"},
      {"NHWC", {224, 224, 3}, {224, 224, 3}, {1, 57, 57, 48}, kUint8, "uint8",
       "conv7x7_fold: input must be 4-D, got rank 3"},
      {"NHWC", {1, 8, 8, 3}, {1, 8, 8, 3}, {1, 3, 3, 48}, kFloat32, "float32",
       "conv7x7_fold: element size must be 1 or 2, got 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    NhwcPadTransform pad = made<NhwcPadTransform>(nhwc_port("nhwc_pad", c.format, c.host, c.type, fold));
    // Covers just the two element types the table uses.
    const uint64_t e = c.type == kFloat32 ? 4 : 1;
    const Bytes in = pattern(product(c.in_shape) * e);
    GuardedBuffer out(product(c.out_shape) * e);
    std::memset(out.data(), 0xEE, out.size());
    Tensor input{const_cast<uint8_t*>(in.data()), c.in_shape, c.dtype};
    Tensor output{out.data(), c.out_shape, c.dtype};
    EXPECT_NIMORT_ERROR(pad.run(&input, &output), kPadFile, c.error);
    EXPECT_EQ(std::memcmp(out.data(), Bytes(out.size(), 0xEE).data(), out.size()), 0);
  }
  // The fold routine itself refuses a channel-major or missing output, and too few channels.
  nimort::ConvFoldTensor in{3, 8, 8, 7, 7, 4, 4, 3, 3, 3, 3, 1, 1, 1, false, nullptr};
  Bytes buffer(3 * 3 * 48);
  // The folded extents are not given here. conv_folding works them out and stores them in out,
  // where the last checks read 3, 3 and 48.
  nimort::ConvFoldTensor out{0, 0, 0, 2, 2, 1, 1, 0, 0, 0, 0, 4, 4, 1, false, nullptr};
  nimort::testing::expect_throw_text<std::runtime_error>([&] { nimort::conv_folding(in, out, 0, 0); },
                                                         "conv_folding: out.buf is null");
  // Each step repairs one fault and leaves the later ones in place, so the texts also fix the
  // order of the checks: output buffer, output layout, input buffer, then fit.
  out.buf = buffer.data();
  out.nchw = true;
  nimort::testing::expect_throw_text<std::runtime_error>([&] { nimort::conv_folding(in, out, 0, 0); },
                                                         "conv_folding: output must be NHWC");
  out.nchw = false;
  nimort::testing::expect_throw_text<std::runtime_error>([&] { nimort::conv_folding(in, out, 0, 0); },
                                                         "conv_folding: in.buf is null");
  const Bytes image = pattern(8 * 8 * 3);
  in.buf = const_cast<uint8_t*>(image.data());
  // The 40 is less than the 16 * 3 = 48 channels that the fold needs.
  nimort::testing::expect_throw_text<std::runtime_error>([&] { nimort::conv_folding(in, out, 40, 0); },
                                                         "conv_folding: the image does not fit the folded extents");
  // A third argument of 0 leaves the channel count to the fold, which settles on 48. The 7 is the
  // zero point, as in the naive_fold call below.
  nimort::conv_folding(in, out, 0, 7);
  EXPECT_EQ(out.height, 3);
  EXPECT_EQ(out.width, 3);
  EXPECT_EQ(out.channels, 48);
  EXPECT_EQ(buffer, naive_fold(image, false, 8, 8, 3, 1, 7, 3, 3, 48));
}

}  // namespace
