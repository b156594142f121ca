/*
 * Drives the cast between host and NPU element types at two levels. The upper tests build a fake
 * port description, pass it to init, which settles direction, dtypes, element count and kernel,
 * and then run tensors through the result, so what run accepts depends on the last init. The lower
 * tests name or resolve the kernels directly and compare their output bits with a plain scalar
 * rule kept here. Error tests pin the exact message and the order of the checks, so rewording a
 * message or moving a check in the transform breaks them. AVX-512 kernels are executed only where
 * the processor can run them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "expect_error.h"
#include "fake_transform_info.h"
#include "fp32_patterns.h"
#include "guarded_buffer.h"
#include "transform/bf16_utils.h"
#include "transform/cast/cast.h"
#include "transform/cast/cast_kernels.h"
#include "utils/cpu_features.h"

namespace {

using nimort::CastTransform;
using nimort::Tensor;
using nimort::testing::FakeTensor;
using nimort::testing::FakeTransformInfoView;

// Each expected error is paired with the source file it belongs to: the transform's own checks go
// with the first, the size check inside a copy kernel with the second.
constexpr const char* kFile = "transform/cast/cast.cpp";
constexpr const char* kKernelFile = "transform/cast/cast_kernels.cpp";

// Element type codes.
constexpr uint8_t kF32 = 0, kF16 = 2, kBF16 = 3, kI8 = 5, kI32 = 7, kMx = 15;

// The host type comes first and the NPU type second whatever the direction, so "cast_post" with
// (kF32, kBF16) reads bfloat16 and yields float32. Both default shapes hold 6 elements and thus
// pass the count check; a test of that check gives its own shapes.
FakeTransformInfoView port(const std::string& tag, uint8_t host_type, uint8_t npu_type,
                           std::vector<uint32_t> host_shape = {2, 3}, std::vector<uint32_t> npu_shape = {2, 3}) {
  FakeTransformInfoView info;
  info.tag = tag;
  info.host = nimort::testing::fake_tensor(host_type, std::move(host_shape));
  info.npu = nimort::testing::fake_tensor(npu_type, std::move(npu_shape));
  return info;
}

// Takes the description by value and returns the changed copy, so a port built once can be reused
// without the attribute.
FakeTransformInfoView with_cast(FakeTransformInfoView info, const std::string& attribute) {
  info.attributes.push_back({"cast", attribute});
  return info;
}

// The cast kernel's rule, written out plainly.
uint16_t reference_cast(uint32_t b) {
  // Bits above infinity's with the sign masked off are a NaN. The sign stays, the quiet bit is
  // forced and the low six bits of the result are cleared: 0xFF800001 gives 0xFF80 | 0x7FC0 =
  // 0xFFC0. Without this branch 0x7F800001 would round to 0x7F80, which is infinity.
  if ((b & 0x7FFFFFFFu) > 0x7F800000u) return static_cast<uint16_t>(((b >> 16) & 0xFFC0u) | 0x7FC0u);
  // Rounds to nearest with ties to even: the kept half's lowest bit decides a tie. 0x3F808000 has
  // an even upper half, gets 0x7FFF added and stays 0x3F80; 0x3F818000 is odd, gets 0x8000 and
  // becomes 0x3F82. The carry may run into the exponent, so the largest finite value 0x7F7FFFFF
  // becomes infinity, 0x7F80.
  return static_cast<uint16_t>((b + 0x7FFFu + ((b >> 16) & 1u)) >> 16);
}

// Shows the ways a direction is settled: by the suffix of the tag, by the from/to attribute, or by
// the place of "cast" in a composite tag, where first means host to NPU and last means NPU to
// host.
TEST(CastTransform, DirectionsAndDtypes) {
  struct Case {
    FakeTransformInfoView info;
    const char* source;
    const char* destination;
  };
  // All but the last port have a float32 host and a bfloat16 NPU side, so only the tag and
  // attribute can swap source and destination. The fifth entry shows that blanks, tabs, line ends
  // and letter case around the attribute's values are tolerated.
  const Case cases[] = {
      {port("cast_pre", kF32, kBF16), "float32", "bfloat16"},
      {port("cast_post", kF32, kBF16), "bfloat16", "float32"},
      {with_cast(port("cast", kF32, kBF16), "from=fp32;to=bf16"), "float32", "bfloat16"},
      {with_cast(port("cast", kF32, kBF16), "from=bf16;to=fp32"), "bfloat16", "float32"},
      {with_cast(port("cast_pre", kF32, kBF16), " from = FLOAT32 ;\tto=BFloat16\r\n"), "float32", "bfloat16"},
      {port("cast+depad", kF32, kBF16), "float32", "bfloat16"},
      {port("pad+cast", kF32, kBF16), "bfloat16", "float32"},
      // Equal kinds: a bare cast counts as pre.
      {with_cast(port("cast", kI8, kI8), "from=int8;to=int8"), "int8", "int8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.info.tag);
    CastTransform cast;
    ASSERT_TRUE(cast.init(&c.info));
    // The descriptor goes in with the made-up dtype "x" to show that the destination replaces it.
    EXPECT_EQ(cast.output_desc({{4}, "x"}).dtype, c.destination);
    // Six elements at four bytes, the widest type used here, so the buffers suffice in both
    // directions.
    std::vector<uint8_t> in(6 * 4), out(6 * 4);
    Tensor input{in.data(), {6}, c.source};
    // An output without shape and dtype is filled in by run: the dtype from the cast, the shape
    // from the input.
    Tensor output{out.data(), {}, ""};
    ASSERT_TRUE(cast.run(&input, &output));
    EXPECT_EQ(output.dtype, c.destination);
    EXPECT_EQ(output.shape, input.shape);
    // The destination's dtype serves as the wrong input type. For int8 to int8 it would be right,
    // so uint8 stands in there. The std::string makes this a comparison of text, not of pointers.
    Tensor wrong{in.data(), {6}, c.destination == std::string("int8") ? "uint8" : c.destination};
    EXPECT_NIMORT_ERROR(cast.run(&wrong, &output), kFile,
                        std::string("Input tensor must be ") + c.source + ", got: " + wrong.dtype);
  }
}

TEST(CastTransform, ConvertsWithTheCastRule) {
  // One, a tie that rounds down, a tie that rounds up, four NaNs of both signs, both infinities,
  // the largest finite values and negative zero. The expected array runs parallel to this one, so
  // a new input needs its result at the same position.
  const uint32_t in[] = {0x3F800000, 0x3F808000, 0x3F818000, 0x7FC00000, 0x7F800001, 0xFF800001, 0xFFFFFFFF,
                         0x7F800000, 0xFF800000, 0x7F7FFFFF, 0xFF7FFFFF, 0x80000000};
  const uint16_t expected[] = {0x3F80, 0x3F80, 0x3F82, 0x7FC0, 0x7FC0, 0xFFC0, 0xFFC0,
                               0x7F80, 0xFF80, 0x7F80, 0xFF80, 0x8000};
  constexpr uint32_t n = std::size(in);
  auto info = port("cast_pre", kF32, kBF16, {n}, {n});
  CastTransform pre;
  ASSERT_TRUE(pre.init(&info));
  uint16_t out[n] = {};
  Tensor input{const_cast<uint32_t*>(in), {n}, "float32"};
  Tensor output{out, {n}, "bfloat16"};
  ASSERT_TRUE(pre.run(&input, &output));
  for (uint32_t i = 0; i < n; ++i) EXPECT_EQ(out[i], expected[i]) << std::hex << in[i];

  auto post_info = port("cast_post", kF32, kBF16, {n}, {n});
  CastTransform post;
  ASSERT_TRUE(post.init(&post_info));
  uint32_t back[n] = {};
  Tensor wide{back, {n}, "float32"};
  // The first run's bfloat16 output is the input here, so the second direction is tested on NaNs
  // and infinities too.
  ASSERT_TRUE(post.run(&output, &wide));
  // Widening is exact: the 16 bits become the upper half and the lower half is zero, so 0xFFC0
  // gives 0xFFC00000 with no special case for NaN.
  for (uint32_t i = 0; i < n; ++i) EXPECT_EQ(back[i], uint32_t{expected[i]} << 16) << i;
}

TEST(CastTransform, SameKindIsAByteCopy) {
  auto info = port("cast_pre", kI8, kI8, {5}, {5});
  CastTransform cast;
  ASSERT_TRUE(cast.init(&info));
  // Both arrays hold one element more than the tensors declare. If the copy ran past five bytes,
  // 99 would replace the 42 checked at the end.
  const int8_t in[6] = {1, -2, 3, -4, 5, 99};
  int8_t out[6] = {0, 0, 0, 0, 0, 42};
  Tensor input{const_cast<int8_t*>(in), {5}, "int8"};
  Tensor output{out, {5}, "int8"};
  ASSERT_TRUE(cast.run(&input, &output));
  EXPECT_EQ(std::memcmp(in, out, 5), 0);
  EXPECT_EQ(out[5], 42);
}

// Beyond the messages, this fixes which check wins when a port has several faults. Entries with
// two faults show it: a bad tag is reported before a missing host, a bad attribute before
// differing counts.
TEST(CastTransform, InitChecksInOrder) {
  struct Case {
    const char* what;
    FakeTransformInfoView info;
    std::string message;
  };
  FakeTransformInfoView no_tag = port("", kF32, kBF16);
  FakeTransformInfoView no_host = port("cast_pre", kF32, kBF16);
  no_host.host.reset();
  FakeTransformInfoView null_host = no_host;
  // A tensor can be absent or present but null, and each has its own message. Resetting it gives
  // the first, this flag on top of the reset gives the second.
  null_host.host_null = true;
  FakeTransformInfoView no_npu = port("cast_pre", kF32, kBF16);
  no_npu.npu.reset();
  FakeTransformInfoView null_npu = no_npu;
  null_npu.npu_null = true;
  FakeTransformInfoView bad_tag_no_host = port("cast_pre+pad", kF32, kBF16);
  bad_tag_no_host.host.reset();
  const std::string invalid = "CastTransform: invalid cast attribute, expected 'from=<dtype>;to=<dtype>'";
  // Shared by the entries whose attribute text cannot be split into key=value fields. Once split,
  // a field's value is looked up, in lower case, before its key: "bar=FOO" complains about 'foo',
  // not about 'bar'. Keys keep their case, so "From" is unknown. In the overflow entry the product
  // of the dimensions is close to 2^65, more than 64 bits hold.
  const Case cases[] = {
      {"no tag", no_tag, "CastTransform: missing tag in transform info"},
      {"the tag before the tensors", bad_tag_no_host,
       "CastTransform: unexpected tag 'cast_pre+pad', expected 'cast_pre', 'cast_post', or a composite containing "
       "one 'cast' component"},
      {"middle", port("pad+cast+depad", kF32, kBF16),
       "CastTransform: 'cast' must be the first or last component in tag 'pad+cast+depad'"},
      {"repeated", port("cast+pad+cast", kF32, kBF16),
       "CastTransform: repeated 'cast' component in tag 'cast+pad+cast'"},
      {"empty component", port("cast++pad", kF32, kBF16), "CastTransform: empty component in tag 'cast++pad'"},
      {"leading +", port("+cast", kF32, kBF16), "CastTransform: empty component in tag '+cast'"},
      {"case", port("Cast", kF32, kBF16),
       "CastTransform: unexpected tag 'Cast', expected 'cast_pre', 'cast_post', or a composite containing one 'cast' "
       "component"},
      {"no host", no_host, "CastTransform: missing host tensor"},
      {"null host", null_host, "CastTransform: null host tensor"},
      {"no npu", no_npu, "CastTransform: missing NPU tensor"},
      {"null npu", null_npu, "CastTransform: null NPU tensor"},
      {"bare without attribute", port("cast", kF32, kBF16),
       "CastTransform: bare 'cast' requires an explicit 'from=<dtype>;to=<dtype>' cast attribute"},
      {"key case", with_cast(port("cast", kF32, kBF16), "From=fp32;to=bf16"),
       "CastTransform: unknown cast attribute field: 'From'"},
      {"trailing ;", with_cast(port("cast", kF32, kBF16), "from=fp32;to=bf16;"), invalid},
      {"empty segment", with_cast(port("cast", kF32, kBF16), "from=fp32; ;to=bf16"), invalid},
      {"no =", with_cast(port("cast", kF32, kBF16), "from=fp32;to"), invalid},
      {"second =", with_cast(port("cast", kF32, kBF16), "from=fp32;to=bf16=x"), invalid},
      {"empty text", with_cast(port("cast", kF32, kBF16), ""), invalid},
      {"lone from", with_cast(port("cast", kF32, kBF16), "from=float32"),
       "CastTransform: cast attribute requires both 'from' and 'to'"},
      {"unknown value before the key", with_cast(port("cast", kF32, kBF16), "bar=FOO;to=bf16"),
       "CastTransform: unknown dtype in cast attribute: 'foo'"},
      {"empty value", with_cast(port("cast", kF32, kBF16), "from=;to=bf16"),
       "CastTransform: unknown dtype in cast attribute: ''"},
      {"duplicate", with_cast(port("cast", kF32, kBF16), "to=bf16;to=bf16"),
       "CastTransform: duplicate cast attribute field: 'to'"},
      {"conflict with the tag", with_cast(port("cast_pre", kF32, kBF16), "from=bf16;to=fp32"),
       "CastTransform: cast attribute conflicts with tag 'cast_pre' or host/NPU tensor dtypes (float32/bfloat16)"},
      {"conflict with the dtypes", with_cast(port("cast_post", kF32, kBF16), "from=bf16;to=int8"),
       "CastTransform: cast attribute conflicts with tag 'cast_post' or host/NPU tensor dtypes (float32/bfloat16)"},
      {"no match", with_cast(port("cast", kF32, kBF16), "from=int8;to=fp32"),
       "CastTransform: cast attribute does not match host/NPU tensor dtypes (float32/bfloat16)"},
      // The attribute before the counts, the counts before the kernel.
      {"attribute before counts", with_cast(port("cast_pre", kF16, kF32, {2}, {3}), "x"), invalid},
      {"counts", port("cast_pre", kF16, kF32, {2, 3}, {7}),
       "CastTransform: host/npu element counts differ (6 vs 7); Cast is elementwise"},
      {"count overflow", port("cast_pre", kF32, kBF16, {0xFFFFFFFF, 0xFFFFFFFF, 2}, {1}),
       "Cast tensor element count overflows size_t"},
      {"unsupported", port("cast_pre", kF16, kF32), "CastTransform: unsupported cast float16 -> float32"},
      {"unsupported post", port("cast_post", kI32, kF32), "CastTransform: unsupported cast float32 -> int32"},
      {"unknown kind", port("cast_pre", kMx, kMx, {8}, {8}),
       "CastTransform: unsupported cast mxint8_ebs8 -> mxint8_ebs8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CastTransform cast;
    EXPECT_NIMORT_ERROR(cast.init(&c.info), kFile, c.message);
  }
  CastTransform cast;
  EXPECT_NIMORT_ERROR(cast.init(nullptr), kFile, "CastTransform: null transform info");
}

TEST(CastTransform, CountsAndRankZero) {
  // Composite tags may change the element count around the cast.
  auto composite = port("cast+pad", kF32, kBF16, {2, 3}, {2, 4});
  // With "cast" first the input is the host side, so the expected count is the host's 6 and not
  // the NPU's 8.
  CastTransform cast;
  ASSERT_TRUE(cast.init(&composite));
  std::vector<float> in(8);
  std::vector<uint16_t> out(8);
  // The port says {2, 3} and this tensor {3, 2}: run compares element counts, not shapes.
  Tensor six{in.data(), {3, 2}, "float32"};
  Tensor output{out.data(), {}, ""};
  EXPECT_TRUE(cast.run(&six, &output));
  Tensor eight{in.data(), {2, 4}, "float32"};
  EXPECT_NIMORT_ERROR(cast.run(&eight, &output), kFile, "Input tensor element count (8) doesn't match expected (6)");
  // 2^40 times 2^40 is 2^80. The overflow must be caught while multiplying, since a wrapped
  // product would be compared with the expected 6 as if it were real.
  Tensor huge{in.data(), {1ull << 40, 1ull << 40}, "float32"};
  EXPECT_NIMORT_ERROR(cast.run(&huge, &output), kFile, "Cast tensor element count overflows size_t");

  // Rank 0 counts 0 elements on both sides; the kernel runs for none.
  auto scalar = port("cast_pre", kF32, kBF16, {}, {});
  // A second init on the same object replaces the earlier count of 6, so the rank 0 input with its
  // 0 elements is now accepted.
  ASSERT_TRUE(cast.init(&scalar));
  uint16_t untouched = 0x1234;
  Tensor rank0{in.data(), {}, "float32"};
  Tensor out0{&untouched, {}, "bfloat16"};
  EXPECT_TRUE(cast.run(&rank0, &out0));
  EXPECT_EQ(untouched, 0x1234);
}

TEST(CastTransform, RunChecksInOrder) {
  float value = 1.0f;
  uint16_t half = 0;
  Tensor input{&value, {1}, "float32"};
  Tensor output{&half, {1}, "bfloat16"};
  Tensor null_in{nullptr, {1}, "int8"};
  Tensor null_out{nullptr, {1}, "bfloat16"};
  // Never initialized, so its source dtype is empty and it has no kernel; this lets the checks
  // that come before the kernel be seen one by one.
  CastTransform fresh;
  EXPECT_NIMORT_ERROR(fresh.run(nullptr, &output), kFile, "Null tensor pointer");
  EXPECT_NIMORT_ERROR(fresh.run(&input, nullptr), kFile, "Null tensor pointer");
  // The data pointers before the dtype.
  EXPECT_NIMORT_ERROR(fresh.run(&null_in, &output), kFile, "Input data pointer can't be NULL");
  EXPECT_NIMORT_ERROR(fresh.run(&input, &null_out), kFile, "Data pointer can't be NULL");
  // The blank in the message is the empty source dtype of a transform without init.
  EXPECT_NIMORT_ERROR(fresh.run(&input, &output), kFile, "Input tensor must be , got: float32");
  // An empty dtype equals the empty source dtype, so this input passes the dtype check and reaches
  // the one for the kernel.
  Tensor untyped{&value, {1}, ""};
  EXPECT_NIMORT_ERROR(fresh.run(&untyped, &output), kFile, "CastTransform: kernel was not resolved");
}

// An output that names its dtype must hold the converted elements; nothing is written
// when it does not.
TEST(CastTransform, OutputMustHoldTheConversion) {
  auto info = port("cast_post", kF32, kBF16, {4}, {4});
  CastTransform cast;
  ASSERT_TRUE(cast.init(&info));
  const uint16_t in[4] = {0x3F80, 0x4000, 0x4040, 0x4080};
  std::vector<uint32_t> out(4, 9);
  Tensor input{const_cast<uint16_t*>(in), {4}, "bfloat16"};
  // Three float32 elements are 12 bytes, while the four converted ones need 16. After the refusal
  // the data, dtype and shape must all be as before.
  Tensor small{out.data(), {3}, "float32"};
  EXPECT_NIMORT_ERROR(cast.run(&input, &small), kFile, "Output tensor size (12) is smaller than conversion size (16)");
  EXPECT_EQ(out, std::vector<uint32_t>(4, 9));
  EXPECT_EQ(small.dtype, "float32");
  EXPECT_EQ(small.shape, (std::vector<uint64_t>{3}));
  // The check compares bytes, not dtypes: 16 uint8 elements are exactly the 16 bytes needed.
  Tensor bytes{out.data(), {16}, "uint8"};
  EXPECT_TRUE(cast.run(&input, &bytes));
  EXPECT_EQ(out[3], 0x40800000u);
  // Without a dtype the output's size cannot be worked out, so nothing is refused and the caller
  // must provide enough room.
  Tensor bare{out.data(), {}, ""};
  EXPECT_TRUE(cast.run(&input, &bare));
}

// The AVX-512 kernels need every extension they are compiled for (avx512f, avx512bw,
// avx512vl and what avx512f implies); registers are claimed, nothing runs.
TEST(CastTransform, KernelChoiceAtInit) {
  namespace bits = platform::os::cpuid_bits;
  const uint32_t leaf1 = bits::kAvx | bits::kOsxsave | bits::kFma | bits::kF16c;
  const auto choose = [&](uint32_t leaf1_ecx, uint32_t leaf7_ebx) {
    // The claimed registers hold until this lambda returns, so init has to run inside it. The
    // chosen kernel is kept as a pointer and only compared, which lets the test pass on processors
    // without AVX-512.
    platform::os::ScopedCpuidOverride claim(platform::os::CpuidRegs{7, leaf1_ecx, 0, leaf7_ebx, 0, 0, 0xE7});
    auto info = port("cast_post", kF32, kBF16);
    CastTransform cast;
    EXPECT_TRUE(cast.init(&info));
    return cast.kernel();
  };
  const uint32_t all = bits::kAvx2 | bits::kAvx512f | bits::kAvx512bw | bits::kAvx512vl;
  EXPECT_EQ(choose(leaf1, all), &nimort::cast::cast_bf16_to_fp32_avx512);
  // From here on each line takes something away from the full set, and each must fall back to the
  // scalar kernel; checking avx512f alone would not be enough.
  EXPECT_EQ(choose(leaf1, all & ~bits::kAvx512vl), &nimort::cast::cast_bf16_to_fp32_scalar);
  EXPECT_EQ(choose(leaf1, all & ~bits::kAvx512bw), &nimort::cast::cast_bf16_to_fp32_scalar);
  EXPECT_EQ(choose(bits::kAvx | bits::kOsxsave, all), &nimort::cast::cast_bf16_to_fp32_scalar);
  EXPECT_EQ(choose(leaf1, bits::kAvx2), &nimort::cast::cast_bf16_to_fp32_scalar);
  EXPECT_EQ(CastTransform().kernel(), nullptr);
}

TEST(CastKernels, KindsAndWidths) {
  // These kind numbers are not the element type codes at the top: float32 is kind 13 here but code
  // 0 there.
  struct Row {
    const char* name;
    uint8_t kind;
    unsigned width;
  };
  // Aliases share one kind. Kind 0 with width 0 means the name is not known. The lookup is case
  // sensitive, so "Float32" fails here although a cast attribute may spell its types in mixed
  // case.
  const Row rows[] = {
      {"boolean", 1, 1}, {"bool", 1, 1},     {"int4", 2, 1},    {"int8", 3, 1},     {"uint8", 4, 1},
      {"int16", 5, 2},   {"uint16", 6, 2},   {"int32", 7, 4},   {"uint32", 8, 4},   {"int64", 9, 8},
      {"uint64", 10, 8}, {"float16", 11, 2}, {"fp16", 11, 2},   {"half", 11, 2},    {"bfloat16", 12, 2},
      {"bf16", 12, 2},   {"float32", 13, 4}, {"fp32", 13, 4},   {"float", 13, 4},   {"float64", 14, 8},
      {"fp64", 14, 8},   {"double", 14, 8},  {"Float32", 0, 0}, {"float8e4m3fn", 0, 0}, {"unknown", 0, 0},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(nimort::cast::cast_kind_of(r.name), r.kind) << r.name;
    EXPECT_EQ(nimort::cast::cast_kind_width(r.kind), r.width) << r.name;
  }
}

// The flag alone picks the AVX-512 variant, with no look at the processor, so a caller must have
// checked it before running the result. Here the pointers are only compared.
TEST(CastKernels, Resolution) {
  using nimort::cast::resolve_cast_kernel;
  EXPECT_EQ(resolve_cast_kernel(13, 12, false), &nimort::cast::cast_fp32_to_bf16_scalar);
  EXPECT_EQ(resolve_cast_kernel(13, 12, true), &nimort::cast::cast_fp32_to_bf16_avx512);
  EXPECT_EQ(resolve_cast_kernel(12, 13, false), &nimort::cast::cast_bf16_to_fp32_scalar);
  EXPECT_EQ(resolve_cast_kernel(12, 13, true), &nimort::cast::cast_bf16_to_fp32_avx512);
  EXPECT_EQ(resolve_cast_kernel(13, 11, false), nullptr);
  // Equal kinds normally resolve to a copy, but not for the unknown kind 0, whose width is 0.
  EXPECT_EQ(resolve_cast_kernel(0, 0, false), nullptr);
  EXPECT_EQ(resolve_cast_kernel(13, 0, false), nullptr);
  for (uint8_t kind = 1; kind <= 14; ++kind) EXPECT_NE(resolve_cast_kernel(kind, kind, false), nullptr) << int(kind);
}

TEST(CastKernels, SameKindCopies) {
  using nimort::cast::resolve_cast_kernel;
  const uint8_t in[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const std::pair<uint8_t, unsigned> kinds[] = {{4, 1}, {6, 2}, {8, 4}, {10, 8}};
  for (const auto& [kind_entry, width_entry] : kinds) {
    // Plain copies: the error macro below takes its expression into a lambda.
    const uint8_t kind = kind_entry;
    const unsigned width = width_entry;
    uint8_t out[16] = {};
    resolve_cast_kernel(kind, kind, false)(in, out, 2);
    // The count is in elements, so two elements of width 4 copy 8 bytes and the other 8 stay zero.
    for (unsigned i = 0; i < 16; ++i) EXPECT_EQ(out[i], i < 2 * width ? in[i] : 0) << int(kind) << " " << i;
    if (width > 1) {
      // The smallest count whose byte size no longer fits: for width 8 it is 2^61, and 2^61 * 8 =
      // 2^64 would wrap to 0. At width 1 no 64-bit count overflows, hence the condition.
      EXPECT_NIMORT_ERROR(resolve_cast_kernel(kind, kind, false)(in, out, ~uint64_t{0} / width + 1), kKernelFile,
                          "Cast memcpy size overflows size_t");
    }
  }
}

TEST(CastKernels, SweepMatchesTheRule) {
  const std::vector<uint32_t> in = nimort::testing::fp32_test_patterns();
  std::vector<uint16_t> expected(in.size());
  for (size_t i = 0; i < in.size(); ++i) expected[i] = reference_cast(in[i]);
  // Set before the features are read, and held to the end of the test.
  platform::os::ScopedCpuCap all(platform::os::CpuCap::avx512);
  const nimort::CpuFeatures cpu = nimort::cpu_features();
  struct Member {
    const char* name;
    nimort::cast::CastKernel narrow;
    nimort::cast::CastKernel widen;
    bool avx512;
  };
  const Member members[] = {
      {"scalar", nimort::cast::cast_fp32_to_bf16_scalar, nimort::cast::cast_bf16_to_fp32_scalar, false},
      {"avx512", nimort::cast::cast_fp32_to_bf16_avx512, nimort::cast::cast_bf16_to_fp32_avx512, true},
  };
  for (const Member& m : members) {
    // Calling these kernels on a processor without the instructions would end the whole test
    // program, so the member is skipped with a note.
    if (m.avx512 && !nimort::bf16_avx512_usable(cpu)) {
      std::printf("skipped: the %s cast kernels, which this processor lacks\n", m.name);
      continue;
    }
    // Counts around the block sizes, each output ending at a guard page.
    for (const uint64_t count : {uint64_t{0}, uint64_t{1}, uint64_t{15}, uint64_t{16}, uint64_t{31}, uint64_t{33},
                                 uint64_t{64}, uint64_t{in.size()}}) {
      // Two bytes for each bfloat16 element, with no slack, so a vector store that writes a whole
      // block for a partial tail hits the guard page.
      nimort::testing::GuardedBuffer out(2 * count);
      m.narrow(in.data(), out.data(), count);
      for (uint64_t i = 0; i < count; ++i) ASSERT_EQ(out.as<uint16_t>()[i], expected[i]) << m.name << " " << i;
      nimort::testing::GuardedBuffer wide(4 * count);
      // Reads the narrowed values just verified, so a wrong result here is the widening's fault.
      // The source also ends at its guard page, which catches reads past the end.
      m.widen(out.data(), wide.data(), count);
      for (uint64_t i = 0; i < count; ++i) ASSERT_EQ(wide.as<uint32_t>()[i], uint32_t{expected[i]} << 16) << i;
    }
  }
}

// A conversion in place gives the bytes of a separate one.
TEST(CastKernels, OverlappingBuffers) {
  // A tie, a NaN, an ordinary value, the largest negative finite value and a denormal tie:
  // 0x00018000 has an odd upper half and rounds up to 0x0002.
  const uint32_t values[5] = {0x3F808000, 0x7F800001, 0x40490FDB, 0xFF7FFFFF, 0x00018000};
  for (const bool avx512 : {false, true}) {
    if (avx512) {
      platform::os::ScopedCpuCap all(platform::os::CpuCap::avx512);
      if (!nimort::bf16_avx512_usable(nimort::cpu_features())) {
        std::printf("skipped: in-place AVX-512 cast kernels, which this processor lacks\n");
        continue;
      }
    }
    uint32_t buffer[6];
    std::memcpy(buffer, values, sizeof(values));
    // The output starts two bytes into the input, so each result lands on input bytes, and the
    // pointer is not aligned to a float32 element.
    nimort::cast::resolve_cast_kernel(13, 12, avx512)(buffer, reinterpret_cast<uint8_t*>(buffer) + 2, 5);
    uint16_t narrowed[5];
    std::memcpy(narrowed, reinterpret_cast<uint8_t*>(buffer) + 2, sizeof(narrowed));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(narrowed[i], reference_cast(values[i])) << i;
    // Widen in place: the bfloat16 values at the start, the result over them.
    std::memcpy(buffer, narrowed, sizeof(narrowed));
    // The result is twice as wide as its source: writing element 0 covers bytes 0 to 3, where the
    // second bfloat16 value still lies. A kernel that stored front to back, one element at a time,
    // would destroy values it has yet to read.
    nimort::cast::resolve_cast_kernel(12, 13, avx512)(buffer, buffer, 5);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(buffer[i], uint32_t{narrowed[i]} << 16) << i;
  }
}

}  // namespace
