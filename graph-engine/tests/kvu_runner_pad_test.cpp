// KvuKernelRunner pad and depad set-up: which inputs are padded on the device and the layout
// their pad kernels get, the staging buffer, which outputs are compacted after a run and
// the records that do it.

#include <gtest/gtest.h>

#include <algorithm>

#include "kvu_fixtures.hpp"
#include "test_util.hpp"

namespace {

using graph_engine_test::error_text;
using graph_engine_test::KvuRunnerTest;
using graph_engine_test::KvuTensor;
using graph_engine_test::make_kvu_graph;
using graph_engine_test::positioned;
using Bytes = std::vector<std::uint8_t>;
using I32 = std::vector<std::int32_t>;

// The plain dense output, 64 bytes at address 0 of register 3, for tests that are about inputs.
const KvuTensor kOut{"out", {1, 4, 4, 4}, 3, 0};

// The cast is to a reference, so a buffer of another type throws std::bad_cast instead of giving a
// null pointer.
std::uint64_t dorv_buffer_address(wesk::TensorBuffer* buffer) {
  return dynamic_cast<const DorvBuffer&>(*buffer).bo().address();
}

// Starts 1, 4, 7. As 3 and 256 share no factor, no value repeats within 256 bytes, so a misplaced
// byte stands out.
Bytes counting(std::size_t n) {
  Bytes bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 3 + 1);
  return bytes;
}

TEST(KvuInputPad, PaddedWhenAnItemHasFewerElementsThanItsFirstStride) {
  struct Case {
    const char* name;
    std::vector<int> shape;
    I32 strides;
    bool padded;
    I32 pads;
  };
  // Pads come as a before and an after count per dimension, and only the after counts are used.
  // Each is the ratio of neighbouring strides less the size: in the second case 64 / 16 - 3 = 1
  // row and 16 / 2 - 5 = 3 columns. That input is padded because its item has 3 * 5 * 2 = 30
  // elements for a stride of 64.
  const Case cases[] = {
      {"channels 3 of 4", {2, 4, 4, 3}, {64, 16, 4, 1}, true, {0, 0, 0, 0, 0, 0, 0, 1}},
      {"rows and planes padded", {1, 3, 5, 2}, {64, 16, 2, 1}, true, {0, 0, 0, 1, 0, 3, 0, 0}},
      {"dense", {1, 4, 4, 4}, {64, 16, 4, 1}, false, {0, 0, 0, 0, 0, 0, 0, 0}},
      {"more strides than dimensions", {4, 4}, {8, 1, 1}, true, {0, 0, 0, 4}},
      {"no dimensions", {}, {}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GraphEngine::InputPad pad = GraphEngine::input_pad("t", c.shape, c.strides);
    EXPECT_EQ(pad.padded, c.padded);
    EXPECT_EQ(pad.pads, c.pads);
  }
  // What the test and the pads would divide by.
  const auto refused = [](std::vector<int> shape, I32 strides) {
    return error_text<std::runtime_error>([&] { GraphEngine::input_pad("t", shape, strides); });
  };
  EXPECT_TRUE(positioned(refused({0, 4, 4, 4}, {64, 16, 4, 1}), "Input tensor t has a first dimension of 0"));
  EXPECT_TRUE(positioned(refused({1, 4, 4, 4}, {64, 16, 0, 1}), "Input tensor t has a stride of 0 in dimension 2"));
  // Fewer strides than dimensions are refused, whereas surplus strides are accepted, as the table
  // shows.
  EXPECT_TRUE(positioned(refused({1, 4, 4, 4}, {64, 16, 4}), "Input tensor t has 3 strides for 4 dimensions"));
}

TEST(KvuDepadLayout, ExtendedToFourDimensionsInBytes) {
  struct Case {
    const char* name;
    std::vector<int> shape;
    I32 strides;
    std::int64_t element_bytes;
    I32 shapes_out, strides_out;
    bool dense;
  };
  // Ranks below 4 gain leading dimensions of 1. The last dimension and all strides but the
  // innermost are multiplied by the element size: {4, 4, 8} in 16 bits ends in 8 * 2 = 16 with
  // strides 128, 32 and 1, and the added first stride is 4 * 128 = 512. With one batch the first
  // stride does not matter, so 7 still counts as dense; two batches do not count as dense even
  // without gaps.
  const Case cases[] = {
      {"8-bit, pixels of 4", {1, 2, 2, 3}, {32, 16, 4, 1}, 1, {1, 2, 2, 3}, {32, 16, 4, 1}, false},
      {"16-bit rank 3", {4, 4, 8}, {64, 16, 1}, 2, {1, 4, 4, 16}, {512, 128, 32, 1}, false},
      {"rank 2", {3, 5}, {8, 1}, 1, {1, 1, 3, 5}, {24, 24, 8, 1}, false},
      {"dense 4-D", {1, 4, 4, 4}, {64, 16, 4, 1}, 1, {1, 4, 4, 4}, {64, 16, 4, 1}, true},
      {"dense 4-D, any first stride", {1, 4, 4, 4}, {7, 16, 4, 1}, 1, {1, 4, 4, 4}, {7, 16, 4, 1}, true},
      {"dense 5-D, 16-bit", {1, 2, 3, 4, 5}, {120, 60, 20, 5, 1}, 2, {1, 2, 3, 4, 10}, {240, 120, 40, 10, 1}, true},
      {"batches of two", {2, 4, 4, 4}, {64, 16, 4, 1}, 1, {2, 4, 4, 4}, {64, 16, 4, 1}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto layout = GraphEngine::depad_layout("t", c.shape, c.strides, c.element_bytes);
    ASSERT_TRUE(layout.has_value());
    EXPECT_EQ(layout->shapes, c.shapes_out);
    EXPECT_EQ(layout->strides, c.strides_out);
    EXPECT_EQ(GraphEngine::is_dense_layout(*layout), c.dense);
  }
  // A tensor without dimensions needs no depad.
  EXPECT_FALSE(GraphEngine::depad_layout("t", {}, {}, 1).has_value());
  const auto refused = [](std::vector<int> shape, I32 strides, std::int64_t bytes) {
    return error_text<std::runtime_error>([&] { GraphEngine::depad_layout("t", shape, strides, bytes); });
  };
  EXPECT_TRUE(positioned(refused({1, 4, 4}, {}, 1), "Output tensor missing stride: t"));
  EXPECT_TRUE(positioned(refused({1, 1, 1, 1, 1, 4}, {4, 4, 4, 4, 4, 1}, 1),
                         "Now depad only support output dimension <= 5, we got t dimension = 6"));
  // The stride of 1 << 30 elements times 4 bytes is 2 to the power of 32, which no longer fits a
  // 32-bit stride.
  EXPECT_TRUE(positioned(refused({1, 1, 4}, {1 << 30, 4, 1}, 4), "Output tensor t has a layout beyond 32 bits"));
}

TEST(KvuDepadLayout, ExtentReachesTheHighestByteAndTheImage) {
  // The extent is the larger of batches times the first stride and the highest byte plus one. Here
  // the last byte is at 16 + 4 + 2 = 22, so 32 wins over 23; with a first stride of 4 the 23 wins.
  EXPECT_EQ(GraphEngine::layout_extent({1, 2, 2, 3}, {32, 16, 4, 1}), 32);
  // Rows that reach past strides[0] x batches.
  EXPECT_EQ(GraphEngine::layout_extent({1, 2, 2, 3}, {4, 16, 4, 1}), 23);
  EXPECT_EQ(GraphEngine::layout_extent({2, 2, 2, 3}, {32, 16, 4, 1}), 64);
  // An empty dimension gives an extent of 0, which is a valid answer. No value at all is kept for
  // layouts that cannot be measured, such as a negative stride or a missing one.
  EXPECT_EQ(GraphEngine::layout_extent({1, 0, 2, 3}, {32, 16, 4, 1}), 0);
  EXPECT_FALSE(GraphEngine::layout_extent({1, 2, 2, 3}, {32, -16, 4, 1}).has_value());
  EXPECT_FALSE(GraphEngine::layout_extent({1, 2, 2, 3}, {32, 16, 1}).has_value());
}

class KvuPadTest : public KvuRunnerTest {};

// The input [2, 4, 4, 3] with 4-byte pixels: its batches become a dimension of their own.
TEST_F(KvuPadTest, PaddedInputsGetTheirDeviceLayoutAndAStagingCopy) {
  // "a" and "c" have gaps in their device layout and "b" is dense. They sit at different
  // addresses, and "c" is in the output buffer, so a mixed-up offset or buffer shows.
  auto g = make_kvu_graph({{"a", {2, 4, 4, 3}, 2, 1024, {64, 16, 4, 1}},
                           {"b", {1, 4, 4, 4}, 2, 4096},
                           {"c", {3, 5, 2}, 3, 256, {16, 2, 1}}},
                          {kOut});
  KvuKernelRunner& runner = runner_for(g->npu);
  KvuKernelRunnerPeer p{runner};
  EXPECT_TRUE(p.pad_needed());
  // Only padded inputs count, each with its device size: 2 * 64 for "a" and 3 * 16 for "c".
  EXPECT_EQ(p.pad_total_size(), 128 + 48);

  const PadInfo& a = p.pad_infos().at("a");
  EXPECT_TRUE(a.pad_needed);
  EXPECT_EQ(a.bytes_per_element, 1);
  EXPECT_EQ(a.pad_offset, 0);
  EXPECT_EQ(a.pads, (I32{0, 0, 0, 0, 0, 0, 0, 1}));
  // The leading 1 makes the two batches an ordinary dimension. The last dimension is the padded
  // pixel of 4, and the slices below mark the 3 channels in it that hold data.
  EXPECT_EQ(a.padded_shape, (I32{1, 2, 4, 4, 4}));
  EXPECT_EQ(a.dst_slices, (GraphEngine::PadSlices{{0, 1}, {0, 2}, {0, 4}, {0, 4}, {0, 3}}));
  EXPECT_EQ(a.sub_bo.address(), p.input().address() + 1024);
  EXPECT_EQ(a.sub_bo.size(), 128u);

  // A rank-3 input in the output buffer, right-aligned into 4 dimensions.
  const PadInfo& c = p.pad_infos().at("c");
  EXPECT_TRUE(c.pad_needed);
  // The region of "c" follows the 128 bytes reserved for "a" in the staging buffer.
  EXPECT_EQ(c.pad_offset, 128);
  // 16 / 2 = 8 columns, of which the slices mark the first 5 as data.
  EXPECT_EQ(c.padded_shape, (I32{1, 3, 8, 2}));
  EXPECT_EQ(c.dst_slices, (GraphEngine::PadSlices{{0, 1}, {0, 3}, {0, 5}, {0, 2}}));
  EXPECT_EQ(c.sub_bo.address(), p.output().address() + 256);

  // An input whose items fill their first stride is not padded, but laid out all the same.
  const PadInfo& b = p.pad_infos().at("b");
  EXPECT_FALSE(b.pad_needed);
  EXPECT_EQ(b.padded_shape, (I32{1, 4, 4, 4}));
  EXPECT_EQ(b.sub_bo.address(), p.input().address() + 4096);

  EXPECT_EQ(p.align_unalign().size(), 3u);
  EXPECT_EQ(p.align_unalign().at("a")->padded_shape(), a.padded_shape);
  EXPECT_EQ(p.align_unalign().at("a")->dst_slices(), a.dst_slices);
  EXPECT_EQ(p.pad_input_bo().size(), 176u);
  EXPECT_EQ(dorv::testing::info(p.pad_input_bo()).group, 1u);

  // The host writes padded inputs unpadded into the staging buffer; others in place.
  const auto inputs = runner.get_inputs();
  EXPECT_EQ(dorv_buffer_address(inputs[0]), p.pad_input_bo().address());
  // The host sees the unpadded size, 2 * 4 * 4 * 3 = 96 bytes, although 128 are reserved in the
  // staging buffer.
  EXPECT_EQ(inputs[0]->data({}).second, 96u);
  EXPECT_EQ(dorv_buffer_address(inputs[1]), p.input().address() + 4096);
  EXPECT_EQ(dorv_buffer_address(inputs[2]), p.pad_input_bo().address() + 128);
}

// Each padded region is cleared once, host view and device image: the vector pad writes
// only the data's pixels.
TEST_F(KvuPadTest, PaddedRegionsAreClearedOnceWhenLaidOut) {
  auto g = make_kvu_graph({{"a", {2, 4, 4, 3}, 2, 1024, {64, 16, 4, 1}}, {"b", {1, 4, 4, 4}, 2, 4096}}, {kOut});
  KvuKernelRunner& runner = runner_for(g->npu);
  KvuKernelRunnerPeer p{runner};
  EXPECT_EQ(p.pad_total_size(), 128);
  // Address and size together identify a region, so a sync of a larger range or of another tensor
  // is not counted.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> synced;
  for (const auto& call : dorv::testing::calls("bo", "sync")) {
    if (call.direction == 0) synced.emplace_back(call.address, call.size);
  }
  const PadInfo& a = p.pad_infos().at("a");
  // A count of exactly 1 fails both when the region is never cleared and when it is cleared again.
  // The dense "b" has no gaps to clear, so its 64 bytes must have no such sync.
  EXPECT_EQ(std::count(synced.begin(), synced.end(), std::make_pair(a.sub_bo.address(), std::uint64_t{128})), 1);
  const PadInfo& b = p.pad_infos().at("b");
  EXPECT_EQ(std::count(synced.begin(), synced.end(), std::make_pair(b.sub_bo.address(), std::uint64_t{64})), 0);
  // The recorded sync says nothing about what was sent, so the device bytes are checked as well.
  const auto image = dorv::testing::device_image(a.sub_bo);
  EXPECT_TRUE(std::all_of(image.begin(), image.end(), [](std::uint8_t v) { return v == 0; }));
}

// The layout is what the pad kernels need: a staged input padded into its device place.
TEST_F(KvuPadTest, TheLayoutPadsTheStagedInputIntoItsDevicePlace) {
  auto g = make_kvu_graph({{"a", {2, 4, 4, 3}, 2, 1024, {64, 16, 4, 1}}}, {kOut});
  KvuKernelRunner& runner = runner_for(g->npu);
  KvuKernelRunnerPeer p{runner};
  const Bytes source = counting(96);
  // This is the place where the host writes the input, so the test follows the same route as a
  // caller.
  auto* staged = reinterpret_cast<std::uint8_t*>(runner.get_inputs()[0]->data({}).first);
  std::copy(source.begin(), source.end(), staged);
  const PadInfo& a = p.pad_infos().at("a");
  auto* device = a.sub_bo.map<std::uint8_t*>();
  p.align_unalign().at("a")->run(staged, device);
  // Filled with a value other than zero, so fastPad has to write the padding bytes itself. The
  // device region was already cleared when it was laid out.
  Bytes fast(128, 0xEE);
  GraphEngine::fastPad(staged, fast.data(), a.padded_shape, a.dst_slices);

  // The 2 * 4 * 4 = 32 pixels each take 3 source bytes and one zero: source byte 3, the first of
  // pixel 1, lands at 4.
  Bytes expected(128, 0);
  for (int item = 0; item < 32; ++item)
    for (int channel = 0; channel < 3; ++channel) expected[item * 4 + channel] = source[item * 3 + channel];
  EXPECT_EQ(Bytes(device, device + 128), expected);
  EXPECT_EQ(fast, expected);
}

TEST_F(KvuPadTest, BypassPadAnalysesNoInput) {
  // The input with six dimensions must not stop construction when pad analysis is bypassed.
  auto g = make_kvu_graph({{"a", {2, 4, 4, 3}, 2, 1024, {64, 16, 4, 1}}, {"six", {1, 1, 1, 2, 2, 4}, 2, 4096}}, {kOut});
  auto attrs = kvu_attrs(g->npu);
  attrs->set_attr("bypass_pad", true);
  auto runner = make_runner(g->npu, attrs.get());
  KvuKernelRunnerPeer p{*runner};
  EXPECT_FALSE(p.pad_needed());
  // Both an empty map and an entry not marked for padding are accepted. The order of the test
  // matters, because at() throws when the key is missing.
  EXPECT_TRUE(p.pad_infos().empty() || !p.pad_infos().at("a").pad_needed);
  EXPECT_TRUE(p.align_unalign().empty());
  EXPECT_FALSE(p.pad_input_bo());
  // Without staging the host writes straight to the tensor's device place.
  EXPECT_EQ(dorv_buffer_address(runner->get_inputs()[0]), p.input().address() + 1024);
}

class KvuDepadTest : public KvuRunnerTest {
 protected:
  // Gives nullptr when no record has the name. The pointer outlives the loop, so it relies on
  // depad_infos() handing out the runner's own list and not a copy.
  static const DepadInfo* record_of(KvuKernelRunnerPeer& p, const std::string& name) {
    for (const DepadInfo& record : p.depad_infos())
      if (record.name == name) return &record;
    return nullptr;
  }
};

TEST_F(KvuDepadTest, StridedOutputsGetARecordAndDenseOnesAndPlaceholdersNone) {
  // "c_same_place" has the address and layout of "a_strided" and must get no record of its own:
  // compacting the same bytes twice would take pixels from the wrong places. "e_in_input" is an
  // output that lives in the input buffer.
  auto g = make_kvu_graph({{"in", {1, 4, 4, 4}, 2, 0}}, {{"a_strided", {1, 2, 2, 3}, 3, 256, {32, 16, 4, 1}},
                                                         {"b_wide", {4, 4, 8}, 3, 1024, {64, 16, 1}, "XINT16"},
                                                         {"c_same_place", {1, 2, 2, 3}, 3, 256, {32, 16, 4, 1}},
                                                         {"d_dense", {1, 4, 4, 4}, 3, 4096},
                                                         {"e_in_input", {1, 2, 2, 3}, 2, 512, {32, 16, 4, 1}}});
  KvuKernelRunner& runner = runner_for(g->npu);
  KvuKernelRunnerPeer p{runner};
  ASSERT_EQ(p.depad_infos().size(), 3u);

  const DepadInfo* a = record_of(p, "a_strided");
  ASSERT_NE(a, nullptr);
  // The record refers to the whole buffer object, and the tensor is found through the offset of
  // 256 checked below.
  EXPECT_EQ(dorv::testing::id_of(a->bo), dorv::testing::id_of(p.output()));
  EXPECT_EQ(a->shapes, (I32{1, 2, 2, 3}));
  EXPECT_EQ(a->strides, (I32{32, 16, 4, 1}));
  EXPECT_EQ(a->offset, 256);
  ASSERT_NE(a->align_unalign_depad, nullptr);
  EXPECT_EQ(a->align_unalign_depad->src_shapes(), a->shapes);
  EXPECT_EQ(a->profiler, nullptr);

  const DepadInfo* b = record_of(p, "b_wide");
  ASSERT_NE(b, nullptr);
  // The 16-bit tensor is described in bytes: the last dimension doubles from 8 to 16, and a
  // leading 1 makes four dimensions.
  EXPECT_EQ(b->shapes, (I32{1, 4, 4, 16}));
  EXPECT_EQ(b->strides, (I32{512, 128, 32, 1}));

  EXPECT_EQ(record_of(p, "c_same_place"), nullptr);
  EXPECT_EQ(record_of(p, "d_dense"), nullptr);
  const DepadInfo* e = record_of(p, "e_in_input");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(dorv::testing::id_of(e->bo), dorv::testing::id_of(p.input()));

  // With "bypass_cpu" the host compacts nothing.
  auto attrs = kvu_attrs(g->npu);
  attrs->set_attr("bypass_cpu", true);
  auto bypass = make_runner(g->npu, attrs.get());
  EXPECT_TRUE(KvuKernelRunnerPeer{*bypass}.depad_infos().empty());
  EXPECT_TRUE(KvuKernelRunnerPeer{*bypass}.bypass_cpu());
}

TEST_F(KvuDepadTest, ARecordReachingTheEndOfItsBufferIsAccepted) {
  // The layout needs 32 bytes, so from 8192 - 32 it ends at 8192 exactly. A bound that is off by
  // one would refuse it.
  auto g = make_kvu_graph({{"in", {1, 4, 4, 4}, 2, 0}}, {{"strided", {1, 2, 2, 3}, 3, 8192 - 32, {32, 16, 4, 1}}});
  KvuKernelRunnerPeer p{runner_for(g->npu)};
  ASSERT_EQ(p.depad_infos().size(), 1u);
}

// Applying a record compacts the tensor in place, with either depad.
TEST_F(KvuDepadTest, ApplyingARecordCompactsTheOutputInPlace) {
  auto g = make_kvu_graph({{"in", {1, 4, 4, 4}, 2, 0}}, {{"strided", {1, 3, 5, 3}, 3, 512, {160, 32, 6, 1}}});
  KvuKernelRunner& runner = runner_for(g->npu);
  KvuKernelRunnerPeer p{runner};
  ASSERT_EQ(p.depad_infos().size(), 1u);
  const DepadInfo& record = p.depad_infos()[0];
  // Runs both ways of compacting over the same data and expects identical bytes.
  for (bool dynamic : {true, false}) {
    SCOPED_TRACE(dynamic ? "AlignUnalignDepadDynamic" : "fastDepad");
    std::uint8_t* base = p.output().map<std::uint8_t*>() + 512;
    // Refilled on every pass, because compacting in place has overwritten the strided data of the
    // pass before.
    const Bytes strided = counting(480);
    std::copy(strided.begin(), strided.end(), base);
    Bytes expected;
    // Pixels of 3 bytes lie 6 apart in rows 32 apart. The first pixel of row 1 therefore moves
    // from 32 to 1 * 5 * 3 = 15.
    for (int h = 0; h < 3; ++h)
      for (int w = 0; w < 5; ++w)
        for (int c = 0; c < 3; ++c) expected.push_back(strided[h * 32 + w * 6 + c]);
    if (dynamic) {
      p.apply_depad(record);
    } else {
      // Everything is copied from the record except align_unalign_depad, and its absence is what
      // selects the other depad.
      DepadInfo legacy;
      legacy.bo = record.bo;
      legacy.shapes = record.shapes;
      legacy.strides = record.strides;
      legacy.offset = record.offset;
      legacy.name = record.name;
      p.apply_depad(legacy);
    }
    // Only the 3 * 5 * 3 = 45 compacted bytes are compared; what follows them is left over from
    // the strided form.
    EXPECT_EQ(Bytes(base, base + expected.size()), expected);
  }
}

}  // namespace
