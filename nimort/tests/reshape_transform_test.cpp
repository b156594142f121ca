#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "expect_error.h"
#include "expect_throw.h"
#include "guarded_buffer.h"
#include "log_capture.h"
#include "pad_reference.h"
#include "pad_test_support.h"
#include "transform/reshape.h"
#include "transform/reshape_depad.h"

namespace {

using nimort::ReshapeDepadTransform;
using nimort::ReshapeTransform;
using nimort::Tensor;
using nimort::testing::ClaimedProcessor;
using nimort::testing::fake_tensor;
using nimort::testing::FakeTransformInfoView;
using nimort::testing::GuardedBuffer;
using nimort::testing::kUint8;
using nimort::testing::LogCapture;
using nimort::testing::PadPairs;
using List = std::vector<uint64_t>;
using Lines = std::vector<std::string>;

constexpr const char* kReshapeFile = "transform/reshape.cpp";
constexpr const char* kReshapeDepadFile = "transform/reshape_depad.cpp";
constexpr const char* kFormat = "Invalid reshape attribute format, expected 'from=[...];to=[...]'";

FakeTransformInfoView reshape_port(const std::optional<std::string>& reshape) {
  FakeTransformInfoView info;
  info.tag = "reshape";
  if (reshape) info.attributes.push_back({"reshape", *reshape});
  return info;
}

TEST(ReshapeAttribute, Grammar) {
  struct Case {
    std::string text;
    List from;
    List to;
    bool both;
    bool either;
  };
  const Case cases[] = {
      {"from=[1,64,7,8];to=[1,64,56]", {1, 64, 7, 8}, {1, 64, 56}, true, true},
      {" from = 1, 2 , 3 ; to=[6] ;", {1, 2, 3}, {6}, true, true},
      {"to=[6]", {}, {6}, false, true},
      {"from=[6]", {6}, {}, false, true},
      {"from=[1];from=[2,3];to=[4]", {2, 3}, {4}, true, true},  // a later key replaces
      {"size=5;from=[1];noequals;to=[1]", {1}, {1}, true, true},
      {"FROM=[1];to=[2]", {}, {2}, false, true},  // keys are exact
      {"from=[];to=[]", {}, {}, false, false},
      {"", {}, {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    List from = {9, 9};  // cleared first
    List to = {9};
    EXPECT_EQ(nimort::parse_reshape_attr(c.text, from, to), c.both);
    EXPECT_EQ(from, c.from);
    EXPECT_EQ(to, c.to);
    from = {9};
    to = {9};
    EXPECT_EQ(nimort::parse_reshape_depad_attr(c.text, from, to), c.either);
    EXPECT_EQ(from, c.from);
    EXPECT_EQ(to, c.to);
  }
  List from, to;
  nimort::testing::expect_throw_text<std::invalid_argument>(
      [&] { nimort::parse_reshape_attr("from=[1,x];to=[1]", from, to); }, "invalid stoull argument");
}

TEST(ReshapeAttribute, UnitOnly) {
  struct Case {
    List from;
    List to;
    bool unit_only;
  };
  const Case cases[] = {
      {{}, {1, 2}, true},
      {{1, 2}, {}, true},
      {{1, 1, 64, 8}, {64, 8}, true},
      {{1}, {1, 1}, true},
      {{1, 64, 56}, {1, 64, 7, 8}, false},
      {{2, 3}, {3, 2}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nimort::reshape_is_unit_only(c.from, c.to), c.unit_only) << nimort::testing::list_text(c.from);
  }
  EXPECT_EQ(nimort::drop_unit_dims({1, 3, 1, 1, 4, 1}), (List{3, 4}));
}

TEST(ReshapeTransform, InitFailures) {
  ReshapeTransform reshape;
  EXPECT_NIMORT_ERROR(reshape.init(nullptr), kReshapeFile, "Null transform info pointer");
  FakeTransformInfoView none = reshape_port(std::nullopt);
  EXPECT_NIMORT_ERROR(reshape.init(&none), kReshapeFile, "Reshape attribute not found");
  FakeTransformInfoView only_to = reshape_port("to=[1,64,56]");
  EXPECT_NIMORT_ERROR(reshape.init(&only_to), kReshapeFile, kFormat);
  FakeTransformInfoView bad = reshape_port("from=[1];to=[x]");
  nimort::testing::expect_throw_text<std::invalid_argument>([&] { reshape.init(&bad); }, "invalid stoull argument");
  FakeTransformInfoView unequal = reshape_port("from=[2,3];to=[7]");  // counts are compared at run
  EXPECT_TRUE(reshape.init(&unequal));
}

// prepare_output makes the output share the input's bytes; a buffer of its own gets one
// copy.
TEST(ReshapeTransform, SharesOrCopiesTheBytes) {
  ReshapeTransform reshape;
  FakeTransformInfoView info = reshape_port("from=[1,64,56];to=[1,64,7,8]");
  ASSERT_TRUE(reshape.init(&info));
  EXPECT_EQ(reshape.output_desc({{1, 64, 56}, "bfloat16"}).shape, (List{1, 64, 7, 8}));
  std::vector<uint8_t> in = nimort::testing::pattern_bytes(64 * 56 * 2);
  const std::vector<uint8_t> original = in;
  Tensor input{in.data(), {1, 64, 56}, "bfloat16"};

  Tensor shared;
  std::vector<uint8_t> storage(17, 1);
  reshape.prepare_output(input, shared, storage);
  EXPECT_TRUE(storage.empty());
  EXPECT_EQ(shared.data, input.data);
  EXPECT_EQ(shared.shape, (List{1, 64, 7, 8}));
  EXPECT_EQ(shared.dtype, "bfloat16");
  ASSERT_TRUE(reshape.run(&input, &shared));
  EXPECT_EQ(in, original);

  GuardedBuffer own(in.size());
  Tensor output{own.data(), {1, 64, 7, 8}, "bfloat16"};
  ASSERT_TRUE(reshape.run(&input, &output));
  EXPECT_TRUE(nimort::testing::same_bytes(own.data(), in.data(), in.size()));
}

TEST(ReshapeTransform, RunChecksInOrder) {
  struct Case {
    std::string attribute;
    Tensor in;
    Tensor out;
    std::string message;
  };
  uint8_t a[64] = {};
  uint8_t b[64] = {};
  const Case cases[] = {
      {"from=[2,3];to=[6]",
       {a, {2, 3}, "uint8"},
       {b, {6}, "int8"},
       "Reshape input tensor datatype(uint8) is not the same as output tensor datatype(int8)"},
      {"from=[2,3];to=[6]",
       {a, {3, 2}, "uint8"},
       {b, {6}, "uint8"},
       "Input tensor shape does not match reshape 'from' attribute"},
      {"from=[2,3];to=[6]",
       {a, {2, 3}, "uint8"},
       {b, {1, 6}, "uint8"},
       "Output tensor shape does not match reshape 'to' attribute"},
      {"from=[2,3];to=[7]",
       {a, {2, 3}, "uint8"},
       {b, {7}, "uint8"},
       "Reshape element count mismatch: input=6 output=7"},
      {"from=[2,3];to=[6]", {a, {2, 3}, "uint8"}, {nullptr, {6}, "uint8"}, "Output data pointer can't be NULL"},
      {"from=[2,3];to=[6]", {nullptr, {2, 3}, "uint8"}, {b, {6}, "int8"}, "Input data pointer can't be NULL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ReshapeTransform reshape;
    FakeTransformInfoView info = reshape_port(c.attribute);
    ASSERT_TRUE(reshape.init(&info));
    EXPECT_NIMORT_ERROR(reshape.run(&c.in, const_cast<Tensor*>(&c.out)), kReshapeFile, c.message);
  }
  ReshapeTransform reshape;
  FakeTransformInfoView info = reshape_port("from=[2,3];to=[6]");
  ASSERT_TRUE(reshape.init(&info));
  Tensor in{a, {2, 3}, "uint8"};
  EXPECT_NIMORT_ERROR(reshape.run(nullptr, &in), kReshapeFile, "Null tensor pointer");
  EXPECT_NIMORT_ERROR(reshape.run(&in, nullptr), kReshapeFile, "Null tensor pointer");
}

// Empty shapes hold 0 bytes: two of them pass and nothing is copied.
TEST(ReshapeTransform, EmptyShapesCopyNothing) {
  ReshapeTransform open;  // no lists: any shapes are checked by count and size alone
  uint8_t a = 7;
  uint8_t b = 9;
  Tensor in{&a, {}, "float32"};
  Tensor out{&b, {}, "float32"};
  ASSERT_TRUE(open.run(&in, &out));
  EXPECT_EQ(b, 9);
  // Extents beyond 32 bits have no storage size.
  Tensor huge_in{&a, {uint64_t{1} << 32}, "uint8"};
  Tensor huge_out{&b, {uint64_t{1} << 32}, "uint8"};
  nimort::testing::expect_throw_text<std::overflow_error>([&] { open.run(&huge_in, &huge_out); },
                                                          "tensor dimension exceeds uint32_t");
}

// ---------------------------------------------------------------------------------------
// reshape+depad

FakeTransformInfoView reshape_depad_port(const std::optional<std::string>& reshape, const std::string& depad,
                                         std::optional<std::vector<uint32_t>> npu,
                                         std::optional<std::vector<uint32_t>> host = std::nullopt) {
  FakeTransformInfoView info;
  info.tag = "reshape+depad";
  if (reshape) info.attributes.push_back({"reshape", *reshape});
  info.attributes.push_back({"depad", depad});
  if (npu) info.npu = fake_tensor(kUint8, *npu);
  if (host) info.host = fake_tensor(kUint8, *host);
  return info;
}

TEST(ReshapeDepadTransform, InitFailures) {
  ReshapeDepadTransform transform;
  EXPECT_NIMORT_ERROR(transform.init(nullptr), kReshapeDepadFile, "Null transform info pointer");
  FakeTransformInfoView empty = reshape_depad_port("size=3", "0,1", std::vector<uint32_t>{1, 4});
  EXPECT_NIMORT_ERROR(transform.init(&empty), kReshapeDepadFile, kFormat);
  FakeTransformInfoView unequal = reshape_depad_port("from=[1,64,56];to=[1,64,57]", "0,1", std::vector<uint32_t>{1, 4});
  EXPECT_NIMORT_ERROR(transform.init(&unequal), kReshapeDepadFile,
                      "Reshape element count mismatch: from product=3584 to product=3648");
  // Errors of the embedded depad pass through.
  FakeTransformInfoView bad_pads = reshape_depad_port("to=[4]", "1,x", std::vector<uint32_t>{1, 4});
  nimort::testing::expect_throw_text<std::invalid_argument>([&] { transform.init(&bad_pads); },
                                                            "invalid stoull argument");
}

// The padded NPU tensor read under the "to" shape, then depadded.
TEST(ReshapeDepadTransform, ReshapesThenDepads) {
  const PadPairs w1 = {{0, 0}, {0, 0}, {0, 0}, {0, 1}};
  struct Case {
    const char* name;
    std::optional<std::string> reshape;
    std::optional<std::vector<uint32_t>> npu;
    std::optional<std::vector<uint32_t>> host;
    List in_shape;
    List view;  // what the depad sees
    bool avx512;
    Lines run_lines;
  };
  const Case cases[] = {
      {"npu tensor of the view",
       "from=[1,64,56];to=[1,64,7,8]",
       std::vector<uint32_t>{1, 64, 7, 8},
       std::nullopt,
       {1, 64, 56},
       {1, 64, 7, 8},
       false,
       {"DePadTransform run: scalar_norm"}},
      {"fast on the view",
       "from=[1,64,56];to=[1,64,7,8]",
       std::vector<uint32_t>{1, 64, 7, 8},
       std::nullopt,
       {1, 64, 56},
       {1, 64, 7, 8},
       true,
       {"DePadTransform run: simd_fast arch=x64_avx512 mode=k4dInnerStride1"}},
      // The NPU tensor needs another reading than the view: the plan does not serve it.
      {"npu tensor of another shape",
       "from=[1,8,64];to=[1,8,8,8]",
       std::vector<uint32_t>{1, 1, 64, 8},
       std::nullopt,
       {1, 8, 64},
       {1, 8, 8, 8},
       true,
       {"DePadTransform run: scalar_fallback (shape mismatch)", "DePadTransform run: scalar_norm"}},
      // Without an NPU tensor the layout comes from the "from" list, which is not the view.
      {"from list",
       "from=[1,64,56];to=[1,64,7,8]",
       std::nullopt,
       std::vector<uint32_t>{1, 64, 7, 7},
       {1, 64, 56},
       {1, 64, 7, 8},
       true,
       {"DePadTransform run: scalar_fallback (shape mismatch)", "DePadTransform run: scalar_norm"}},
      // Only extents of 1 differ: the depad works on the input's own shape.
      {"unit only",
       "from=[1,1,64,8];to=[64,8]",
       std::vector<uint32_t>{1, 1, 64, 8},
       std::nullopt,
       {1, 1, 64, 8},
       {1, 1, 64, 8},
       false,
       {"DePadTransform run: scalar_norm"}},
      {"to only",
       "to=[1,64,56]",
       std::vector<uint32_t>{1, 2, 3, 8},
       std::nullopt,
       {1, 2, 3, 8},
       {1, 2, 3, 8},
       false,
       {"DePadTransform run: scalar_norm"}},
      {"no attribute",
       std::nullopt,
       std::vector<uint32_t>{1, 2, 3, 8},
       std::nullopt,
       {1, 2, 3, 8},
       {1, 2, 3, 8},
       false,
       {"DePadTransform run: scalar_norm"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClaimedProcessor claim(c.avx512);
    ReshapeDepadTransform transform;
    FakeTransformInfoView info = reshape_depad_port(c.reshape, "0,0,0,0,0,0,0,1", c.npu, c.host);
    ASSERT_TRUE(transform.init(&info));
    EXPECT_EQ(transform.view_shape(c.in_shape), c.view);
    List dense = c.view;
    dense.back() -= 1;
    EXPECT_EQ(transform.output_desc({c.in_shape, "uint8"}).shape, dense);
    EXPECT_EQ(transform.output_desc({c.in_shape, "uint8"}).dtype, "uint8");

    const std::vector<uint8_t> src = nimort::testing::pattern_bytes(nimort::testing::reference_elements(c.in_shape));
    GuardedBuffer in(src.size());
    std::memcpy(in.data(), src.data(), src.size());
    const std::vector<uint8_t> expected = nimort::testing::reference_depad(dense, w1, 1, src.data());
    GuardedBuffer out(expected.size());
    Tensor input{in.data(), c.in_shape, "uint8"};
    Tensor output{out.data(), dense, "uint8"};
    LogCapture capture;
    ASSERT_TRUE(transform.run(&input, &output));
    EXPECT_EQ(capture.at(spdlog::level::info), c.run_lines);
    EXPECT_TRUE(nimort::testing::same_bytes(out.data(), expected.data(), expected.size()));
  }
}

TEST(ReshapeDepadTransform, RunChecksInOrder) {
  ReshapeDepadTransform transform;
  FakeTransformInfoView info =
      reshape_depad_port("from=[1,64,56];to=[1,64,7,8]", "0,0,0,0,0,0,0,1", std::vector<uint32_t>{1, 64, 7, 8});
  ASSERT_TRUE(transform.init(&info));
  std::vector<uint8_t> in(64 * 56), out(64 * 49);
  Tensor input{in.data(), {1, 64, 56}, "uint8"};
  Tensor output{out.data(), {1, 64, 7, 7}, "uint8"};
  Tensor other_type{out.data(), {1, 64, 7, 7}, "int8"};
  Tensor other_shape{in.data(), {1, 56, 64}, "uint8"};
  Tensor no_data{nullptr, {1, 64, 56}, "uint8"};
  EXPECT_NIMORT_ERROR(transform.run(nullptr, &output), kReshapeDepadFile, "Null tensor pointer");
  EXPECT_NIMORT_ERROR(transform.run(&no_data, &output), kReshapeDepadFile, "Input data pointer can't be NULL");
  EXPECT_NIMORT_ERROR(transform.run(&input, &other_type), kReshapeDepadFile,
                      "reshape+depad input dtype (uint8) does not match output dtype (int8)");
  EXPECT_NIMORT_ERROR(transform.run(&other_shape, &output), kReshapeDepadFile,
                      "Input tensor shape does not match reshape 'from' attribute");
  // The embedded depad's own checks.
  Tensor small{out.data(), {1, 64, 7, 6}, "uint8"};
  EXPECT_NIMORT_ERROR(transform.run(&input, &small), "transform/pad.cpp",
                      "DePadTransform: output tensor holds 2688 bytes, 3136 needed");
}

}  // namespace
