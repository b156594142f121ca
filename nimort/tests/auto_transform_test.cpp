// AutoTransform: init checks, the layout drivers, every row of the pre and post tables
// against element loops written here (index mapping and conversion rule), on each
// processor path, and the caller-size checks. Buffers end at an inaccessible page.

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <array>
#include <bit>
#include <cstdio>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cpu_paths.h"
#include "expect_error.h"
#include "expect_throw.h"
#include "fake_transform_info.h"
#include "guarded_buffer.h"
#include "transform/auto_transform.h"
#include "transform/auto_transform_kernels.h"
#include "utils/cpu_features.h"
#include "utils/dtype.h"

namespace {

using nimort::AutoTransform;
using nimort::Tensor;
using nimort::testing::FakeTensor;
using nimort::testing::FakeTransformInfoView;
using nimort::testing::GuardedBuffer;
using Shape = std::vector<uint64_t>;

// The source path that the located-error checks expect in the message, next to the text itself.
constexpr const char* kFile = "transform/auto_transform.cpp";

// Element type codes.
enum : uint8_t {
  // These numbers are handed to dtype_size and dtype_to_string as well as to the transform, so
  // they must agree with the library's own codes; 3, for instance, has to come back as "bfloat16".
  F32 = 0, F64 = 1, F16 = 2, BF16 = 3, I8 = 5, I16 = 6, I32 = 7, I64 = 8,
  U8 = 9, U16 = 10, U32 = 11, U64 = 12, BOOL = 13,
};
// Layout codes.
enum : uint8_t { NCHW = 0, NHWC = 1, HCWNC4 = 2, HCWNC8 = 3, NHW = 7, NHCWC = 10 };

// Describes one transform: a host side, an NPU side and the quantization between them. The cases
// below fill it by position, so the order of the fields matters.
struct Port {
  std::string tag = "auto_pre";
  uint8_t host_type = F32, host_fmt = NCHW;
  std::vector<uint32_t> host_shape;
  uint8_t npu_type = F32, npu_fmt = NCHW;
  std::vector<uint32_t> npu_shape;
  // The reference rules quantize as x / scale + zero_point and dequantize as (q - zero_point) x
  // scale. view_of places both values on the NPU tensor.
  float scale = 1.0f;
  int32_t zero_point = 0;
};

// Builds the record that init reads. The shapes go in unchecked, which lets the init tests pass in
// impossible ranks and extents.
FakeTransformInfoView view_of(const Port& p) {
  FakeTransformInfoView v;
  v.tag = p.tag;
  FakeTensor host = nimort::testing::fake_tensor(p.host_type, p.host_shape);
  host.format = p.host_fmt;
  FakeTensor npu = nimort::testing::fake_tensor(p.npu_type, p.npu_shape);
  npu.format = p.npu_fmt;
  npu.scale = p.scale;
  npu.zero_point = p.zero_point;
  v.host = host;
  v.npu = npu;
  return v;
}

// The view is destroyed on return, so the transform that is handed back must not depend on it
// after init.
std::unique_ptr<AutoTransform> make(const Port& p) {
  auto t = std::make_unique<AutoTransform>();
  const FakeTransformInfoView v = view_of(p);
  t->init(&v);
  return t;
}

// Runs init through make and gives back the text of what it threw, for comparison with the
// expected message.
std::string init_error(const Port& p) {
  return nimort::testing::thrown_text([&] { make(p); });
}

// An empty shape gives 1 and a zero extent gives 0. The product is formed in 64 bits although the
// extents have 32.
uint64_t count_of(const std::vector<uint32_t>& s) {
  uint64_t n = 1;
  for (uint32_t x : s) n *= x;
  return n;
}

// ---- init ---------------------------------------------------------------------------

TEST(AutoTransformInit, ChecksInOrder) {
  AutoTransform t;
  EXPECT_NIMORT_ERROR(t.init(nullptr), kFile, "AutoTransform: null transform info");
  // A default Port has empty shapes as well; the missing tag is still the error that is reported.
  FakeTransformInfoView untagged = view_of({});
  untagged.tag.clear();
  EXPECT_NIMORT_ERROR(t.init(&untagged), kFile, "AutoTransform: missing tag in transform info");

  struct Case {
    Port port;
    std::string message;
  };
  Port tagged_auto;
  tagged_auto.tag = "auto";
  // This description has rank 5 but a block size S of 0, and nhcwc4 below has no S axis at all.
  // One message covers both and differs in the reported rank.
  Port nhcwc0{"auto_pre", F32, NCHW, {1, 8, 3, 4}, BF16, NHCWC, {1, 2, 3, 4, 0}};
  Port nhcwc4{"auto_pre", F32, NCHW, {1, 8, 3, 4}, BF16, NHCWC, {1, 2, 3, 4}};
  Port host_nhcwc{"auto_pre", F32, NHCWC, {1, 3, 1, 4, 8}, BF16, NHCWC, {1, 3, 1, 4, 8}};
  Port unordered{"auto_pre", F32, 5, {2, 3}, F32, NCHW, {2, 3}};
  Port nhw{"auto_post", F32, NCHW, {1, 2, 3, 4}, F32, NHW, {1, 2, 3}};
  Port code4{"auto_pre", F32, NCHW, {1, 2, 3, 4}, F32, 4, {1, 2, 3, 4}};
  // Both sides use the same code 6, so the mixed-layout refusal does not apply and the case gets
  // as far as the extent comparison, where 8 channels do not fit into 4.
  Port extent{"auto_pre", F32, 6, {1, 8}, F32, 6, {1, 4}};
  Port nhcwc_int8{"auto_pre", I8, NCHW, {1, 8, 3, 4}, I8, NHCWC, {1, 3, 1, 4, 8}};
  Port hcwnc_rank4{"auto_pre", F32, NCHW, {1, 8, 3, 4}, F32, HCWNC8, {3, 1, 4, 1}};
  const Case cases[] = {
      {tagged_auto, "AutoTransform: unexpected tag 'auto', expected 'auto_pre' or 'auto_post'"},
      {nhcwc0, "AutoTransform: NHCWC hw tensor must be 5D [N, H, C/S, W, S] with S > 0 (rank=5)"},
      {nhcwc4, "AutoTransform: NHCWC hw tensor must be 5D [N, H, C/S, W, S] with S > 0 (rank=4)"},
      {host_nhcwc, "AutoTransform: NHCWC is supported only as the hw layout"},
      {unordered,
       "AutoTransform: unordered layout (RowMajor/ColMajor/Generic) mixed with a named-axis layout is not supported "
       "(cpu_format=5, hw_format=0)"},
      {nhw, "AutoTransform: NHW cross-format layout conversion is not supported (cpu_format=0, hw_format=7)"},
      {extent, "AutoTransform pad: destination extent 4 is smaller than source extent 8 at axis 1"},
      {hcwnc_rank4, "AutoTransform: HCWNC hw tensor must be 5D [H, C/S, W, N, S] (rank=4)"},
      {nhcwc_int8,
       "AutoTransform: NHCWC hw tensors are supported only as NCHW fp32 <-> 5D [N, H, C/S, W, S] bf16, or NCHW <-> 5D "
       "same-dtype (e.g. fp16) (cpu_dtype=int8, hw_dtype=int8)"},
  };
  for (const Case& c : cases) {
    const std::string text = init_error(c.port);
    EXPECT_TRUE(nimort::testing::is_located_error(text, kFile, c.message)) << text << "\nexpected " << c.message;
  }
  // This error is checked apart from the table because it is matched as a plain std::runtime_error
  // text, without the source location that is_located_error looks for.
  nimort::testing::expect_throw_text<std::runtime_error>([&] { make(code4); },
                                                         "AutoTransform: unsupported hw_format in TensorDims: 4");
}

TEST(AutoTransformInit, FieldsOfTheRecord) {
  Port post{"auto_post", F32, 6, {2, 3}, F32, 6, {2, 3}, 0.5f, 7};
  // Two equal unordered layouts have no named axes to map, so hw_dims stays empty, while scale and
  // zero point are still taken over from the NPU tensor.
  const auto same_unordered = make(post);
  EXPECT_FALSE(same_unordered->is_pre());
  EXPECT_FALSE(same_unordered->hw_dims().has_value());
  EXPECT_EQ(same_unordered->scale(), 0.5f);
  EXPECT_EQ(same_unordered->zero_point(), 7);

  const auto hcwnc8 = make({"auto_pre", F32, NCHW, {1, 13, 5, 7}, F32, HCWNC8, {5, 2, 7, 1, 8}});
  EXPECT_TRUE(hcwnc8->is_pre());
  // 13 channels need two blocks of 8, so C is padded to 16. The padded shape stays in host order
  // and is not the 5-D blocked shape.
  EXPECT_EQ(hcwnc8->padded_shape(), (Shape{1, 16, 5, 7}));
  EXPECT_EQ(hcwnc8->channel_block(), 8);
  ASSERT_TRUE(hcwnc8->hw_dims().has_value());
  // The entries are for N, C, H, W in turn: in [H, C/S, W, N, S] they sit at positions 3, 1, 0 and
  // 2.
  EXPECT_EQ(hcwnc8->hw_dims()->axis_pos, (std::array<int32_t, 4>{3, 1, 0, 2}));

  const auto nhcwc = make({"auto_pre", F32, NCHW, {1, 13, 5, 7}, BF16, NHCWC, {1, 5, 2, 7, 8}});
  EXPECT_EQ(nhcwc->padded_shape(), (Shape{1, 16, 5, 7}));
  // NHCWC keeps its block size in a field of its own, so channel_block is 0 here and there are no
  // hw_dims.
  EXPECT_EQ(nhcwc->nhcwc_block(), 8);
  EXPECT_EQ(nhcwc->channel_block(), 0);
  EXPECT_EQ(nhcwc->plan().kind, 1);
  EXPECT_FALSE(nhcwc->hw_dims().has_value());

  // The shape {9} and type "x" match nothing in the record, which shows that output_desc answers
  // from the record and not from its argument. A pre transform reports the padded shape with the
  // NPU type, a post transform the host shape with the host type.
  nimort::TensorDesc in{{9}, "x"};
  EXPECT_EQ(nhcwc->output_desc(in).shape, (Shape{1, 16, 5, 7}));
  EXPECT_EQ(nhcwc->output_desc(in).dtype, "bfloat16");
  const auto back = make({"auto_post", F32, NCHW, {1, 13, 5, 7}, BF16, NHCWC, {1, 5, 2, 7, 8}});
  EXPECT_EQ(back->output_desc(in).shape, (Shape{1, 13, 5, 7}));
  EXPECT_EQ(back->output_desc(in).dtype, "float32");
}

TEST(AutoTransformLayoutModel, FlatLayoutsAndDims) {
  // get_char gives the position of an axis within a flat layout: C is axis 1 of NCHW and axis 3 of
  // NHWC. A blocked layout spreads C over two axes and is refused.
  EXPECT_EQ(nimort::get_char(NCHW, nimort::kAxisC), 1);
  EXPECT_EQ(nimort::get_char(NHWC, nimort::kAxisC), 3);
  EXPECT_EQ(nimort::get_char(NHWC, nimort::kAxisH), 1);
  nimort::testing::expect_throw_text<std::runtime_error>([] { nimort::get_char(HCWNC4, 0); },
                                                         "AutoTransform: unsupported flat layout for get_char");
  nimort::testing::expect_throw_text<std::runtime_error>([] { nimort::get_char(NCHW, 7); },
                                                         "AutoTransform: dim char not found in layout");
  nimort::testing::expect_throw_text<std::runtime_error>([] { nimort::TensorDims(8, 0, {1}); },
                                                         "AutoTransform: unsupported hw_format in TensorDims: 8");
}

// ---- drivers ------------------------------------------------------------------------

std::vector<float> iota_floats(uint64_t n) {
  // Counting starts at 1, so no element equals the 0 of the padding or the -1 that the
  // destinations are filled with beforehand.
  std::vector<float> v(n);
  for (uint64_t i = 0; i < n; ++i) v[i] = static_cast<float>(i + 1);
  return v;
}

TEST(AutoTransformDrivers, PadTensorWorkedExamples) {
  nimort::testing::for_each_cpu_path([](platform::os::CpuCap) {
    const std::vector<float> a = iota_floats(6);
    std::vector<float> out(10, -1.0f);
    AutoTransform::pad_tensor(a.data(), out.data(), {2, 3}, {2, 5}, 4);
    EXPECT_EQ(out, (std::vector<float>{1, 2, 3, 0, 0, 4, 5, 6, 0, 0}));

    const std::vector<float> b = iota_floats(120);
    // The shape [1, 2, 3, 4] before the last axis gives 24 rows. Each grows from 5 to 8 floats,
    // hence 120 in and 192 out.
    std::vector<float> big(192, -1.0f);
    AutoTransform::pad_tensor(b.data(), big.data(), {1, 2, 3, 4, 5}, {1, 2, 3, 4, 8}, 4);
    for (uint64_t row = 0; row < 24; ++row)
      for (uint64_t k = 0; k < 8; ++k) {
        ASSERT_EQ(big[row * 8 + k], k < 5 ? b[row * 5 + k] : 0.0f) << row << " " << k;
      }

    std::vector<float> again(120, -1.0f);
    AutoTransform::depad_tensor(big.data(), again.data(), {1, 2, 3, 4, 8}, {1, 2, 3, 4, 5}, 4);
    EXPECT_EQ(again, b);

    // A source without elements still has a destination to fill: all 12 floats must turn from -1
    // to 0.
    std::vector<float> zero(12, -1.0f);
    AutoTransform::pad_tensor(a.data(), zero.data(), {0, 3}, {4, 3}, 4);
    EXPECT_EQ(zero, std::vector<float>(12, 0.0f));
  });
}

TEST(AutoTransformDrivers, PadAndDepadErrors) {
  std::vector<uint8_t> buf(64);
  EXPECT_NIMORT_ERROR(AutoTransform::check_pad_shapes({}, {}, 4), kFile, "AutoTransform pad: rank must be nonzero");
  EXPECT_NIMORT_ERROR(AutoTransform::check_pad_shapes({2}, {2, 3}, 4), kFile,
                      "AutoTransform pad: source and destination ranks differ");
  // The element count 2^60 still fits in 64 bits; multiplying by the element size 2^30 is what
  // overflows, so the message names the byte size.
  EXPECT_NIMORT_ERROR(AutoTransform::check_pad_shapes({1ull << 40, 1ull << 20}, {1ull << 40, 1ull << 20}, 1ull << 30), kFile,
                      "AutoTransform pad: size overflow while computing source byte size");
  // The source is a single byte here, so its size passes and the 2^80 elements of the destination
  // are what overflows.
  EXPECT_NIMORT_ERROR(AutoTransform::check_pad_shapes({1, 1}, {1ull << 40, 1ull << 40}, 1), kFile,
                      "AutoTransform pad: size overflow while computing destination element count");
  // Strides grow from the innermost axis outwards: the last one is 2^30 and the next would be 2^40
  // x 2^30 = 2^70.
  EXPECT_NIMORT_ERROR(AutoTransform::dst_byte_strides({1ull << 40, 1ull << 40}, 1ull << 30), kFile,
                      "AutoTransform pad: size overflow while computing destination byte strides");
  // The innermost stride is the element size 4, then 5 x 4 = 20, then 3 x 20 = 60.
  EXPECT_EQ(AutoTransform::dst_byte_strides({2, 3, 5}, 4), (Shape{60, 20, 4}));
  // The depad with unequal ranks is refused instead of reading by mismatched shapes.
  EXPECT_NIMORT_ERROR(AutoTransform::depad_tensor(buf.data(), buf.data() + 32, {2, 4}, {2, 2, 1}, 1), kFile,
                      "AutoTransform depad: source and destination ranks differ");
  EXPECT_NIMORT_ERROR(AutoTransform::depad_tensor(buf.data(), buf.data() + 32, {2, 4}, {2, 5}, 1), kFile,
                      "AutoTransform depad: source extent 4 is smaller than destination extent 5 at axis 1");
}

// Depad rows at byte offsets beyond 31 bits: the row copies work in 64 bits and the
// engine (32-bit extents) is not tried. The source is reserved, only two pages touched.
TEST(AutoTransformDrivers, DepadOffsetsBeyond31Bits) {
  // The second row starts at byte 2^31 + 64, which a signed 32-bit offset cannot hold.
  const uint64_t plane = (1ull << 31) + 64;
  const uint64_t bytes = 2 * plane;
  void* map = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (map == MAP_FAILED) GTEST_SKIP() << "skipped: no 4 GiB of address space";
  auto* src = static_cast<uint8_t*>(map);
  // Eight marker bytes go to the start of each of the two rows, 10 to 17 and 20 to 27. Everything
  // between them is left unwritten, so the large mapping costs hardly any memory.
  for (int i = 0; i < 8; ++i) {
    src[i] = static_cast<uint8_t>(10 + i);
    src[plane + i] = static_cast<uint8_t>(20 + i);
  }
  uint8_t out[16] = {};
  AutoTransform::depad_tensor(src, out, {1, 2, 1, plane}, {1, 2, 1, 8}, 1);
  // The result already lies in out, so the mapping can go before the checks.
  munmap(map, bytes);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(out[i], 10 + i);
    EXPECT_EQ(out[8 + i], 20 + i);
  }
}

TEST(AutoTransformDrivers, PadAndPermuteWorkedExample) {
  // The record converts fp32 to fp16, but pad_and_permute is called with an element size of 4 and
  // moves whole floats. This shows that it rearranges without converting.
  const auto t = make({"auto_pre", F32, NCHW, {1, 3, 5, 7}, F16, HCWNC4, {5, 1, 7, 1, 4}});
  const std::vector<float> src = iota_floats(105);
  std::vector<float> dst(140, -1.0f);
  t->pad_and_permute(src.data(), dst.data(), {1, 3, 5, 7}, 4);
  for (uint64_t h = 0; h < 5; ++h)
    for (uint64_t w = 0; w < 7; ++w)
      for (uint64_t s = 0; s < 4; ++s) {
        // Lane 3 of each block has no host channel and must be zero. For h 1, w 2, s 1, dst[(7 +
        // 2) x 4 + 1 = 37] takes src[(5 + 1) x 7 + 2 = 44], which holds 45.
        const float want = s < 3 ? src[(s * 5 + h) * 7 + w] : 0.0f;
        ASSERT_EQ(dst[(h * 7 + w) * 4 + s], want) << h << w << s;
      }
  std::vector<float> back(105, -1.0f);
  // The way back drops the zero lanes, so the round trip must give the source exactly.
  t->permute_and_depad(dst.data(), back.data(), {1, 3, 5, 7}, 4);
  EXPECT_EQ(back, src);
}

TEST(AutoTransformDrivers, TransposeNd) {
  nimort::testing::for_each_cpu_path([](platform::os::CpuCap) {
    // [2, 3, 4] with perm (2, 0, 1): dst [4, 2, 3], dst(i, j, k) = src(j, k, i).
    std::vector<uint16_t> src(24);
    for (int i = 0; i < 24; ++i) src[i] = static_cast<uint16_t>(i);
    std::vector<uint16_t> dst(24);
    AutoTransform::transpose_nd(src.data(), dst.data(), {2, 3, 4}, {2, 0, 1}, 2);
    // As an example, i 1, j 0, k 2 compares dst[(1 x 2 + 0) x 3 + 2 = 8] with src[(0 x 3 + 2) x 4
    // + 1 = 9].
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 2; ++j)
        for (int k = 0; k < 3; ++k) ASSERT_EQ(dst[(i * 2 + j) * 3 + k], src[(j * 3 + k) * 4 + i]);
    // The 4-D NCHW -> NHWC perm (kernel where the processor has avx512f).
    std::vector<float> a = iota_floats(2 * 5 * 3 * 4), b(a.size());
    AutoTransform::transpose_nd(a.data(), b.data(), {2, 5, 3, 4}, {0, 2, 3, 1}, 4);
    for (int n = 0; n < 2; ++n)
      for (int c = 0; c < 5; ++c)
        for (int h = 0; h < 3; ++h)
          for (int w = 0; w < 4; ++w) ASSERT_EQ(b[((n * 3 + h) * 4 + w) * 5 + c], a[((n * 5 + c) * 3 + h) * 4 + w]);
  });
}

// ---- reference rules (written from the rules, not from the transform) ----------------

float f32(uint32_t b) { return std::bit_cast<float>(b); }
uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }
// A bf16 value is the upper half of a float, so widening is a shift and is exact: 0x4040 becomes
// 0x40400000, which is 3.0.
float bf16_value(uint16_t h) { return f32(static_cast<uint32_t>(h) << 16); }
// Rounds to nearest with ties to even by adding just under half a step, plus one when the kept
// half is odd. The tie 0x3F808000 stays at 0x3F80, while the tie 0x3F818000 goes up to 0x3F82.
uint16_t ref_bf16_rne(float x) {
  uint32_t s = bits(x) + 0x7FFFu + ((bits(x) >> 16) & 1u);
  // The comparison is unsigned, so it acts on patterns with the sign bit set: negative infinity,
  // 0xFF800000, becomes 0xFF7F, the most negative finite value, while positive infinity stays
  // 0x7F80.
  if (s > 0xFF7F0000u) s = 0xFF7F0000u;
  return static_cast<uint16_t>(s >> 16);
}
// float16 bits -> float, exact; exponent 31 keeps its payload.
float ref_widen16(uint16_t h) {
  const uint32_t sign = (h & 0x8000u) << 16;
  const int e = (h >> 10) & 0x1F;
  const uint32_t m = h & 0x3FFu;
  // The payload moves up by 13 bits and is not quieted: 0x7C01 becomes 0x7F802000.
  if (e == 31) return f32(sign | 0x7F800000u | (m << 13));
  // Exponent 0 means m x 2^-24 without the implied bit, so 0x0001 is 2^-24. Otherwise the implied
  // 0x400 is added: 0x3C00 has e 15 and gives 1024 x 2^-10 = 1.
  float v = e == 0 ? std::ldexp(static_cast<float>(m), -24) : std::ldexp(static_cast<float>(m | 0x400u), e - 25);
  return sign ? -v : v;
}
// Narrows by dropping the low mantissa bits, which rounds towards zero. This is the rule of the
// paths without a rounding conversion.
uint16_t ref_h16_trunc(float x) {
  const uint32_t b = bits(x), s = b >> 31, m = b & 0x7FFFFFu;
  // The exponent biases are 127 for float and 15 for float16, so 112 is the difference.
  const int e = static_cast<int>((b >> 23) & 0xFF) - 112;
  // Too large values become infinity, and so does NaN, whose exponent 255 gives e 143: its payload
  // is lost and the result is 0x7C00.
  if (e >= 31) return static_cast<uint16_t>((s << 15) | 0x7C00u);
  if (e >= 1) return static_cast<uint16_t>((s << 15) | (static_cast<uint32_t>(e) << 10) | (m >> 13));
  // The result is subnormal here, so the implied bit becomes explicit and is shifted down. For
  // 2^-15, e is 0 and sh is 1: 0x800000 >> 1 >> 13 = 0x200. A count of 24 or more leaves nothing,
  // and testing for it first keeps the shift below the 32 bits of the operand.
  const int sh = 1 - e;
  return static_cast<uint16_t>((s << 15) | (sh >= 24 ? 0u : (((m | 0x800000u) >> sh) >> 13)));
}
// Nearest even into float16 for finite values in range (the F16C rule).
uint16_t ref_h16_round(float x) {
  // Truncation gives the neighbour nearer to zero, and t + 1 is the next one away from zero for
  // either sign, as the sign is the top bit. The closer one wins and a tie goes to the even
  // pattern.
  const uint16_t t = ref_h16_trunc(x);
  const float lo = ref_widen16(t);
  const float hi = ref_widen16(static_cast<uint16_t>(t + 1));
  // The distances are taken in double so that rounding in the subtraction cannot make up or hide a
  // tie.
  const double dl = std::fabs(static_cast<double>(x) - lo), dh = std::fabs(static_cast<double>(hi) - x);
  if (dh < dl || (dh == dl && (t & 1u))) return static_cast<uint16_t>(t + 1);
  return t;
}
// std::round takes halves away from zero, so 2.5 gives 3. NaN takes the lower bound. The clamp
// comes before the cast because converting an out-of-range double to an integer is undefined.
int64_t ref_round_sat(double y, double lo, double hi) {
  if (std::isnan(y)) return static_cast<int64_t>(lo);
  const double r = std::round(y);
  return static_cast<int64_t>(r < lo ? lo : (r > hi ? hi : r));
}
// The product and the sum are each stored as float, so each is rounded to single precision. With
// scale 0.5 and zero point 3, the value 1.25 gives 2.5 + 3 = 5.5 and then 6.
int64_t ref_q_small(float x, float inv, float z, double lo, double hi) {
  const float p = inv * x;
  const float y = p + z;
  return ref_round_sat(y, lo, hi);
}

// What the current processor path gives for the conversions whose rules differ.
struct PathFlags {
  bool f16c_narrow = false;   // fp32 -> fp16 rounds (F16C)
  bool wide_half = false;     // bf16 -> fp16 via the vector pair
};
// The answer depends on the processor cap in force, so check_row asks again for every row instead
// of keeping one result per program run.
PathFlags path_flags() {
  const nimort::CpuFeatures f = nimort::cpu_features();
  return {nimort::f16c_conversion_usable(f), f.avx512f && f.avx2};
}

// One element of the source converted into the destination element.
using ElemConv = std::function<void(const uint8_t* src, uint8_t* dst, const PathFlags&, float inv, float z, float s)>;

// Copies bytes instead of casting the pointer, so p may have any alignment and no aliasing rule is
// broken.
template <typename T>
T rd(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}
template <typename T>
void wr(uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof(T));
}

// For rows that move elements without converting them. e is captured by value, since the returned
// function outlives this call.
ElemConv same(size_t e) {
  return [e](const uint8_t* s, uint8_t* d, const PathFlags&, float, float, float) { std::memcpy(d, s, e); };
}
// T is the type the routine stores, which may differ from the declared NPU type: the uint8 row
// uses int8_t, so -5 is expected as the byte 0xFB.
template <typename T>
ElemConv quant_small(double lo, double hi) {
  return [lo, hi](const uint8_t* s, uint8_t* d, const PathFlags&, float inv, float z, float) {
    wr<T>(d, static_cast<T>(ref_q_small(rd<float>(s), inv, z, lo, hi)));
  };
}
// The wide integer types use this rule, with the product and the sum in double. Precondition: the
// source is not NaN, which holds because fill_source makes finite floats.
template <typename T>
ElemConv quant_double() {
  return [](const uint8_t* s, uint8_t* d, const PathFlags&, float inv, float z, float) {
    const double y = static_cast<double>(rd<float>(s)) * inv + z;
    const double r = std::round(y);
    T v;
    // Both limits are tested before the cast, which is undefined outside the range of T. For
    // int64_t the maximum rounds up to 2^63 as a double, so a result of 2^63 takes the limit and
    // not the cast.
    if (r >= static_cast<double>(std::numeric_limits<T>::max())) v = std::numeric_limits<T>::max();
    else if (r <= static_cast<double>(std::numeric_limits<T>::min())) v = std::numeric_limits<T>::min();
    else v = static_cast<T>(r);
    wr<T>(d, v);
  };
}
// The zero point is subtracted before scaling, each step in float. Stored 5 with zero point 3 and
// scale 0.5 gives 1.
template <typename Q>
ElemConv dequant() {
  return [](const uint8_t* s, uint8_t* d, const PathFlags&, float, float z, float sc) {
    // Integers wider than 24 bits are rounded to the nearest float already here, and that is part
    // of the expected result.
    const float f = static_cast<float>(rd<Q>(s));
    const float diff = f - z;
    wr<float>(d, diff * sc);
  };
}
template <typename Q>
ElemConv int_to_bf16() {
  return [](const uint8_t* s, uint8_t* d, const PathFlags&, float, float, float) {
    // Wide integers are rounded twice, first to float and then to bf16, which can differ from a
    // single direct rounding.
    wr<uint16_t>(d, ref_bf16_rne(static_cast<float>(rd<Q>(s))));
  };
}
template <typename T>
ElemConv bf16_saturate(float lo, float hi) {
  return [lo, hi](const uint8_t* s, uint8_t* d, const PathFlags&, float, float, float) {
    const float x = bf16_value(rd<uint16_t>(s));
    // The clamp precedes the truncation towards zero, and NaN becomes 0 rather than a bound. For
    // int8, 200 gives 127, -0.9 gives 0 and negative infinity gives -128.
    wr<T>(d, std::isnan(x) ? T{0} : static_cast<T>(std::trunc(std::fmin(std::fmax(x, lo), hi))));
  };
}
const ElemConv kF32ToBf16 = [](const uint8_t* s, uint8_t* d, const PathFlags&, float, float, float) {
  wr<uint16_t>(d, ref_bf16_rne(rd<float>(s)));
};
const ElemConv kBf16ToF32 = [](const uint8_t* s, uint8_t* d, const PathFlags&, float, float, float) {
  wr<float>(d, bf16_value(rd<uint16_t>(s)));
};
const ElemConv kF16ToF32 = [](const uint8_t* s, uint8_t* d, const PathFlags&, float, float, float) {
  wr<float>(d, ref_widen16(rd<uint16_t>(s)));
};
// The one conversion from fp32 whose result depends on the path: rounded with F16C, truncated
// without it.
const ElemConv kF32ToF16 = [](const uint8_t* s, uint8_t* d, const PathFlags& p, float, float, float) {
  const float x = rd<float>(s);
  wr<uint16_t>(d, p.f16c_narrow ? ref_h16_round(x) : ref_h16_trunc(x));
};
const ElemConv kF16ToInt8 = [](const uint8_t* s, uint8_t* d, const PathFlags&, float inv, float z, float) {
  wr<int8_t>(d, static_cast<int8_t>(ref_q_small(ref_widen16(rd<uint16_t>(s)), inv, z, -128, 127)));
};
const ElemConv kF16ToBf16 = [](const uint8_t* s, uint8_t* d, const PathFlags&, float, float, float) {
  // Keeping the upper half of the widened float drops the three mantissa bits that bf16 has no
  // room for. The cap acts on patterns above 0xFF00, so negative infinity, 0xFF80, becomes 0xFF00,
  // while positive infinity stays 0x7F80.
  const uint32_t h = bits(ref_widen16(rd<uint16_t>(s))) >> 16;
  wr<uint16_t>(d, static_cast<uint16_t>(h > 0xFF00u ? 0xFF00u : h));
};
// Goes through float, and the narrowing depends on wide_half, not on f16c_narrow: this row rounds
// where avx512f and avx2 are both present.
const ElemConv kBf16ToF16 = [](const uint8_t* s, uint8_t* d, const PathFlags& p, float, float, float) {
  const float x = bf16_value(rd<uint16_t>(s));
  wr<uint16_t>(d, p.wide_half ? ref_h16_round(x) : ref_h16_trunc(x));
};
// Any nonzero byte counts as 1, so it quantizes to 1 / scale + zero point. With scale 0.5 and zero
// point -1, true gives 1 and false gives -1.
const ElemConv kBoolToInt8 = [](const uint8_t* s, uint8_t* d, const PathFlags&, float inv, float z, float) {
  const float p = s[0] != 0 ? inv : 0.0f;
  wr<int8_t>(d, static_cast<int8_t>(ref_round_sat(p + z, -128, 127)));
};
// Widens into a small byte buffer so that the fp32 to int64 rule can be reused as it is.
const ElemConv kBf16ToI64 = [](const uint8_t* s, uint8_t* d, const PathFlags& p, float inv, float z, float sc) {
  uint8_t f[4];
  wr<float>(f, bf16_value(rd<uint16_t>(s)));
  quant_double<int64_t>()(f, d, p, inv, z, sc);
};
const ElemConv kInt8ToF16 = [](const uint8_t* s, uint8_t* d, const PathFlags& p, float, float z, float sc) {
  const float diff = static_cast<float>(rd<int8_t>(s)) - z;
  const float x = diff * sc;
  // The vector members narrow with ties to even, the scalar rule truncates.
  const nimort::CpuFeatures f = nimort::cpu_features();
  // The rule hangs on whether a vector conversion is usable, which PathFlags does not record, so
  // this function asks for the features itself.
  const bool vector = nimort::avx2_conversion_usable(f, true) || nimort::avx512_conversion_usable(f, true);
  (void)p;
  wr<uint16_t>(d, vector ? ref_h16_round(x) : ref_h16_trunc(x));
};

// ---- index mapping -------------------------------------------------------------------

// Pairs (host element, NPU element) of every host element, from the layouts.
std::vector<std::pair<uint64_t, uint64_t>> element_map(const Port& p) {
  // Padding elements of the NPU side do not appear in the result. check_row relies on this:
  // whatever no pair reaches keeps its starting value.
  std::vector<std::pair<uint64_t, uint64_t>> out;
  const auto& hs = p.host_shape;
  const auto& ns = p.npu_shape;
  const uint64_t count = count_of(hs);
  // With equal layouts no axis moves, so this branch takes any rank and just swaps host strides
  // for padded ones. Both HCWNC layouts are left out because they go through the switch below.
  if (p.host_fmt == p.npu_fmt && p.npu_fmt != HCWNC4 && p.npu_fmt != HCWNC8) {
    for (uint64_t i = 0; i < count; ++i) {
      uint64_t rest = i, off = 0, stride = 1;
      // Peels the index apart from the innermost axis outwards. For host [2, 3] in NPU [2, 5], i 4
      // gives 4 % 3 = 1, then 1 x 5, so host element 4 lands at 6.
      for (size_t k = hs.size(); k-- > 0;) {
        off += (rest % hs[k]) * stride;
        rest /= hs[k];
        stride *= ns[k];
      }
      out.emplace_back(i, off);
    }
    return out;
  }
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t n, c, h, w;
    if (p.host_fmt == NCHW) {
      // From here on the host shape must have rank 4. The index is split innermost axis first, w
      // for NCHW and c for NHWC.
      w = i % hs[3], h = i / hs[3] % hs[2], c = i / hs[3] / hs[2] % hs[1], n = i / hs[3] / hs[2] / hs[1];
    } else {
      c = i % hs[3], w = i / hs[3] % hs[2], h = i / hs[3] / hs[2] % hs[1], n = i / hs[3] / hs[2] / hs[1];
    }
    uint64_t off = 0;
    switch (p.npu_fmt) {
      case NCHW: off = ((n * ns[1] + c) * ns[2] + h) * ns[3] + w; break;
      case NHWC: off = ((n * ns[1] + h) * ns[2] + w) * ns[3] + c; break;
      case HCWNC4:
      case HCWNC8: {
        const uint64_t S = ns[4];
        // The extents are [H, C/S, W, N, S]. For host [2, 3, 2, 3] in [2, 1, 3, 2, 4], the element
        // n 1, c 2, h 0, w 1 is host index 31 and lands at ((0 x 3 + 1) x 2 + 1) x 4 + 2 = 14.
        off = (((h * ns[1] + c / S) * ns[2] + w) * ns[3] + n) * S + c % S;
        break;
      }
      case NHCWC: {
        const uint64_t S = ns[4];
        // The extents are [N, H, C/S, W, S]. For host [1, 5, 2, 3] in [1, 2, 1, 3, 8], c 4, h 1, w
        // 2 lands at (1 x 3 + 2) x 8 + 4 = 44.
        off = (((n * ns[1] + h) * ns[2] + c / S) * ns[3] + w) * S + c % S;
        break;
      }
    }
    out.emplace_back(i, off);
  }
  return out;
}

// Source values that every path converts alike: no halfway cases after scaling by 4, 2
// or 1, NaN only where a row's rule is the same on every path.
void fill_source(uint8_t type, uint8_t* p, uint64_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  auto value = [&]() {
    const int k = static_cast<int>(rng() % 2401) - 1200;  // -150 .. 150 in steps of 1/8
    // Multiples of 1/8 can reach a half after scaling by 4; the extra 1/64 becomes 1/16 and moves
    // them off the tie, so paths with different tie rules still agree.
    float v = static_cast<float>(k) / 8.0f + 1.0f / 64.0f;
    // About one value in 17 is far outside the int8 range, so the clamps are exercised in each
    // larger buffer.
    if (rng() % 17 == 0) v = (rng() & 1) ? 3.0e4f : -3.0e4f;  // saturation
    return v;
  };
  for (uint64_t i = 0; i < n; ++i) {
    switch (type) {
      case F32: wr<float>(p + 4 * i, value()); break;
      case F16: {
        // k + 1/16 for |k| < 64 is exact in float16 and never halfway after scaling.
        const float v = rng() % 17 == 0 ? 3.0e4f : static_cast<float>(static_cast<int>(rng() % 127) - 63) + 0.0625f;
        // Truncation loses nothing here: 30000 and k + 1/16 up to 63.0625 both fit into the 11
        // significant bits of float16.
        wr<uint16_t>(p + 2 * i, ref_h16_trunc((rng() & 1) ? v : -v));
        break;
      }
      case BF16: wr<uint16_t>(p + 2 * i, static_cast<uint16_t>(bits(value()) >> 16)); break;
      case I8: case U8: p[i] = static_cast<uint8_t>(rng()); break;
      // Bytes 2 and 3 occur as well as 0 and 1, so a row that copies a bool and one that tests it
      // for nonzero can be told apart.
      case BOOL: p[i] = static_cast<uint8_t>(rng() % 3 == 0 ? 0 : rng() % 4); break;
      case I16: case U16: wr<uint16_t>(p + 2 * i, static_cast<uint16_t>(rng())); break;
      case I32: case U32: wr<uint32_t>(p + 4 * i, static_cast<uint32_t>(rng())); break;
      case I64: case U64: wr<uint64_t>(p + 8 * i, (static_cast<uint64_t>(rng()) << 32) | rng()); break;
    }
  }
}

unsigned size_of(uint8_t type) { return nimort::dtype_size(type); }

// One table entry: conv says how a single element converts, and the port's layouts say where it
// goes.
struct RowCase {
  const char* name;
  Port port;
  ElemConv conv;
};

// Runs the case on guarded buffers of exactly the sizes of the two descriptions and
// compares with the element loop.
void check_row(const RowCase& rc, platform::os::CpuCap cap, uint32_t seed) {
  const Port& p = rc.port;
  // The direction decides which side is the input: the host for a pre transform, the NPU for a
  // post transform.
  const bool pre = p.tag == "auto_pre";
  const uint64_t host_n = count_of(p.host_shape), npu_n = count_of(p.npu_shape);
  const uint8_t in_type = pre ? p.host_type : p.npu_type, out_type = pre ? p.npu_type : p.host_type;
  const uint64_t in_n = pre ? host_n : npu_n, out_n = pre ? npu_n : host_n;
  const unsigned ie = size_of(in_type), oe = size_of(out_type);
  // The sizes are exact, so reading or writing one byte past either description hits the guard
  // page.
  GuardedBuffer in(in_n * ie), out(out_n * oe);
  fill_source(in_type, in.as<uint8_t>(), in_n, seed);
  std::memset(out.data(), 0xCD, out_n * oe);
  // A pre transform must write zero bytes into its padding, whatever the type, zero point
  // included. A post transform has no padding in its output: the map covers every host element, so
  // none of the 0xCD stays in the expectation.
  std::vector<uint8_t> want(out_n * oe, pre ? 0x00 : 0xCD);
  const PathFlags flags = path_flags();
  const float inv = 1.0f / p.scale, z = static_cast<float>(p.zero_point);
  // The expected bytes are complete before the transform runs, so they do not depend on anything
  // it does to the buffers.
  for (const auto& [host, npu] : element_map(p)) {
    const uint64_t from = pre ? host : npu, to = pre ? npu : host;
    rc.conv(in.as<uint8_t>() + from * ie, want.data() + to * oe, flags, inv, z, p.scale);
  }
  const auto t = make(p);
  const std::vector<uint32_t>& in_shape = pre ? p.host_shape : p.npu_shape;
  const std::vector<uint32_t>& out_shape = pre ? p.npu_shape : p.host_shape;
  Tensor ti{in.data(), Shape(in_shape.begin(), in_shape.end()), nimort::dtype_to_string(in_type)};
  Tensor to{out.data(), Shape(out_shape.begin(), out_shape.end()), nimort::dtype_to_string(out_type)};
  // If run throws, the comparison is skipped, since it would report the half-written output
  // instead of the error.
  ASSERT_NO_THROW(t->run(&ti, &to)) << rc.name;
  const auto* got = out.as<uint8_t>();
  for (uint64_t i = 0; i < want.size(); ++i) {
    // The casts make a mismatch print as numbers, as uint8_t would print as characters.
    ASSERT_EQ(static_cast<int>(got[i]), static_cast<int>(want[i]))
        << rc.name << " on " << platform::os::cpu_cap_name(cap) << ", byte " << i;
  }
}

Port pre(uint8_t ht, uint8_t hf, std::vector<uint32_t> hs, uint8_t nt, uint8_t nf, std::vector<uint32_t> ns,
         float scale = 1.0f, int32_t zp = 0) {
  return {"auto_pre", ht, hf, std::move(hs), nt, nf, std::move(ns), scale, zp};
}
Port post(uint8_t ht, uint8_t hf, std::vector<uint32_t> hs, uint8_t nt, uint8_t nf, std::vector<uint32_t> ns,
          float scale = 1.0f, int32_t zp = 0) {
  return {"auto_post", ht, hf, std::move(hs), nt, nf, std::move(ns), scale, zp};
}

// Each row pairs a layout change or padding with one conversion. Seeds are handed out in table
// order, so inserting a row changes the data of all rows after it.
std::vector<RowCase> table_rows() {
  const std::vector<uint32_t> h4{2, 3, 2, 3};          // host NCHW / NHWC extents
  // Read as H 2, one channel block, W 3, N 2, S 4: the three channels leave one zero lane in each
  // block.
  const std::vector<uint32_t> hc4{2, 1, 3, 2, 4};      // HCWNC4 of [2, 3, 2, 3] (C padded to 4)
  const std::vector<uint32_t> hc8{2, 1, 3, 2, 8};      // HCWNC8 of it
  const std::vector<uint32_t> nchw_pad{2, 3, 2, 5};    // NCHW, W padded
  const std::vector<uint32_t> nhwc_of{2, 2, 3, 4};     // NHWC of NCHW [2, 3, 2, 3], C padded
  // The 8-bit quantizing rows use the int8_t rule for uint8 tensors too, in both directions, and
  // the post rows 16 and 17 are the ones that tell signed from unsigned.
  return {
      // Pre table, rows 1 to 21.
      {"pre 1 fp32 HCWNC4 pack", pre(F32, NCHW, h4, F32, HCWNC4, hc4), same(4)},
      {"pre 1 fp32 NHWC to HCWNC8", pre(F32, NHWC, {2, 2, 3, 3}, F32, HCWNC8, hc8), same(4)},
      {"pre 2 bf16 padded channels", pre(F32, NCHW, {2, 3, 2, 3}, BF16, NCHW, {2, 5, 2, 3}), kF32ToBf16},
      {"pre 2 bf16 NHCWC", pre(F32, NCHW, {1, 5, 2, 3}, BF16, NHCWC, {1, 2, 1, 3, 8}), kF32ToBf16},
      {"pre 2 bf16 HCWNC8 pack", pre(F32, NCHW, h4, BF16, HCWNC8, hc8), kF32ToBf16},
      {"pre 2 bf16 NHWC to NCHW", pre(F32, NHWC, {2, 2, 3, 3}, BF16, NCHW, {2, 4, 2, 3}), kF32ToBf16},
      {"pre 3 fp16 padded rows", pre(F32, NCHW, h4, F16, NCHW, nchw_pad), kF32ToF16},
      {"pre 4 int8 HCWNC4", pre(F32, NCHW, h4, I8, HCWNC4, hc4, 0.5f, 3), quant_small<int8_t>(-128, 127)},
      {"pre 4 uint8 padded", pre(F32, NCHW, h4, U8, NCHW, nchw_pad, 0.25f, -2), quant_small<int8_t>(-128, 127)},
      {"pre 5 int16 NCHW to NHWC", pre(F32, NCHW, h4, I16, NHWC, nhwc_of, 0.5f, 1), quant_small<int16_t>(-32768, 32767)},
      {"pre 6 int32", pre(F32, NCHW, h4, I32, NCHW, h4, 0.25f, 5), quant_double<int32_t>()},
      {"pre 7 int64", pre(F32, NCHW, h4, I64, NCHW, nchw_pad, 0.5f, -7), quant_double<int64_t>()},
      {"pre 8 uint32", pre(F32, NCHW, h4, U32, NCHW, h4, 0.5f, 3), quant_double<uint32_t>()},
      {"pre 9 uint64", pre(F32, NCHW, h4, U64, NCHW, nchw_pad, 1.0f, 100), quant_double<uint64_t>()},
      {"pre 10 fp16 to int8", pre(F16, NCHW, h4, I8, NCHW, nchw_pad, 0.25f, 2), kF16ToInt8},
      {"pre 11 fp16 to bf16", pre(F16, NCHW, h4, BF16, HCWNC4, hc4), kF16ToBf16},
      {"pre 12 int8 to bf16", pre(I8, NCHW, h4, BF16, NCHW, nchw_pad), int_to_bf16<int8_t>()},
      {"pre 13 uint8 to bf16", pre(U8, NCHW, h4, BF16, NCHW, h4), int_to_bf16<uint8_t>()},
      {"pre 14 int8 HCWNC8 pack", pre(I8, NCHW, h4, U8, HCWNC8, hc8), same(1)},
      {"pre 14 uint8 padded copy", pre(U8, NCHW, h4, I8, NCHW, nchw_pad), same(1)},
      {"pre 15 int16 HCWNC4 pack", pre(I16, NCHW, h4, U16, HCWNC4, hc4), same(2)},
      {"pre 16 fp16 NHCWC", pre(F16, NCHW, {1, 5, 2, 3}, F16, NHCWC, {1, 2, 1, 3, 8}), same(2)},
      {"pre 16 fp16 padded", pre(F16, NCHW, h4, F16, NCHW, nchw_pad), same(2)},
      {"pre 17 int32 padded", pre(I32, NCHW, h4, U32, NCHW, nchw_pad), same(4)},
      {"pre 18 int64 NCHW to NHWC", pre(I64, NCHW, h4, I64, NHWC, nhwc_of), same(8)},
      {"pre 19 int64 to bf16", pre(I64, NCHW, h4, BF16, NCHW, h4), int_to_bf16<int64_t>()},
      {"pre 20 uint64 to bf16", pre(U64, NCHW, h4, BF16, NCHW, nchw_pad), int_to_bf16<uint64_t>()},
      {"pre 21 bool to int8", pre(BOOL, NCHW, h4, I8, NCHW, nchw_pad, 0.5f, -1), kBoolToInt8},
      // Post table, rows 1 to 20.
      {"post 1 fp32 HCWNC4 to NHWC", post(F32, NHWC, {2, 2, 3, 3}, F32, HCWNC4, hc4), same(4)},
      {"post 1 fp32 HCWNC8 to NCHW", post(F32, NCHW, h4, F32, HCWNC8, hc8), same(4)},
      {"post 2 bf16 padded channels", post(F32, NCHW, h4, BF16, NCHW, {2, 5, 2, 3}), kBf16ToF32},
      {"post 2 bf16 depad", post(F32, NCHW, h4, BF16, NCHW, nchw_pad), kBf16ToF32},
      {"post 2 bf16 NHCWC", post(F32, NCHW, {1, 5, 2, 3}, BF16, NHCWC, {1, 2, 1, 3, 8}), kBf16ToF32},
      {"post 2 bf16 HCWNC4 to NHWC", post(F32, NHWC, {2, 2, 3, 3}, BF16, HCWNC4, hc4), kBf16ToF32},
      {"post 3 fp16 HCWNC8 to NCHW", post(F32, NCHW, h4, F16, HCWNC8, hc8), kF16ToF32},
      {"post 3 fp16 HCWNC8 to NHWC", post(F32, NHWC, {2, 2, 3, 3}, F16, HCWNC8, hc8), kF16ToF32},
      {"post 4 int8 HCWNC4", post(F32, NCHW, h4, I8, HCWNC4, hc4, 0.5f, 3), dequant<int8_t>()},
      {"post 4 uint8 NHWC", post(F32, NCHW, h4, U8, NHWC, nhwc_of, 0.25f, -3), dequant<int8_t>()},
      {"post 5 int16", post(F32, NCHW, h4, I16, NCHW, nchw_pad, 0.5f, 1), dequant<int16_t>()},
      {"post 6 int32", post(F32, NCHW, h4, I32, NCHW, h4, 0.25f, 9), dequant<int32_t>()},
      {"post 7 int64", post(F32, NCHW, h4, I64, NCHW, nchw_pad, 2.0f, -5), dequant<int64_t>()},
      {"post 8 uint32", post(F32, NCHW, h4, U32, NCHW, h4, 1.0f, 0), dequant<uint32_t>()},
      {"post 9 uint64", post(F32, NHWC, {2, 2, 3, 3}, U64, NCHW, {2, 3, 2, 3}, 0.5f, 1), dequant<uint64_t>()},
      {"post 10 int8 HCWNC8 to NCHW", post(U8, NCHW, h4, I8, HCWNC8, hc8), same(1)},
      {"post 10 int8 depad", post(I8, NCHW, h4, I8, NCHW, nchw_pad), same(1)},
      {"post 11 int16 HCWNC8 to NHWC", post(I16, NHWC, {2, 2, 3, 3}, U16, HCWNC8, hc8), same(2)},
      {"post 12 fp16 NHCWC", post(F16, NCHW, {1, 5, 2, 3}, F16, NHCWC, {1, 2, 1, 3, 8}), same(2)},
      {"post 12 fp16 depad", post(F16, NCHW, h4, F16, NCHW, nchw_pad), same(2)},
      {"post 13 int32 HCWNC4", post(I32, NCHW, h4, U32, HCWNC4, hc4), same(4)},
      {"post 13 int32 NHWC to NCHW", post(I32, NCHW, h4, I32, NHWC, nhwc_of), same(4)},
      {"post 14 int64 HCWNC4", post(U64, NCHW, h4, I64, HCWNC4, hc4), same(8)},
      {"post 15 bool to uint8", post(U8, NCHW, h4, BOOL, NCHW, nchw_pad), same(1)},
      {"post 16 bf16 to int8", post(I8, NCHW, h4, BF16, NCHW, nchw_pad), bf16_saturate<int8_t>(-128, 127)},
      {"post 17 bf16 to uint8", post(U8, NCHW, h4, BF16, HCWNC4, hc4), bf16_saturate<uint8_t>(0, 255)},
      {"post 18 bf16 to fp16", post(F16, NCHW, h4, BF16, NCHW, h4), kBf16ToF16},
      {"post 19 int8 to fp16", post(F16, NCHW, h4, I8, NCHW, nchw_pad, 0.5f, 2), kInt8ToF16},
      {"post 20 bf16 to int64", post(I64, NHWC, {2, 2, 3, 3}, BF16, NCHW, {2, 3, 2, 3}, 0.5f, 4), kBf16ToI64},
  };
}

TEST(AutoTransformTable, EveryRowMatchesItsElementLoop) {
  const std::vector<RowCase> rows = table_rows();
  nimort::testing::for_each_cpu_path([&](platform::os::CpuCap cap) {
    // The seed restarts for each processor path, so every path converts the same input and a
    // difference comes from the path itself.
    uint32_t seed = 1;
    for (const RowCase& rc : rows) {
      SCOPED_TRACE(rc.name);
      check_row(rc, cap, seed++);
    }
  });
}

TEST(AutoTransformTable, UnsupportedPairsAndEqualDescriptions) {
  struct Case {
    Port port;
    const char* message;
  };
  const Case cases[] = {
      {pre(F32, NCHW, {4}, U16, NCHW, {4}), "AutoTransform: unsupported dtype pair for pre-processing: float32 \u2192 uint16"},
      {pre(F32, NCHW, {4}, F64, NCHW, {4}), "AutoTransform: unsupported dtype pair for pre-processing: float32 \u2192 float64"},
      {post(F32, NCHW, {4}, U16, NCHW, {4}), "AutoTransform: unsupported dtype pair for post-processing: uint16 \u2192 float32"},
      {post(BOOL, NCHW, {4}, U8, NCHW, {4}), "AutoTransform: unsupported dtype pair for post-processing: uint8 \u2192 boolean"},
  };
  std::vector<uint8_t> a(64, 1), b(64, 0xEE);
  for (const Case& c : cases) {
    // init accepts these pairs; they are refused when run is called.
    const auto t = make(c.port);
    Tensor in{a.data(), {4}, "float32"}, out{b.data(), {4}, "float32"};
    // For the float64 target the output tensor holds 16 bytes where 32 would be needed, yet the
    // type pair is the error reported.
    EXPECT_NIMORT_ERROR(t->run(&in, &out), kFile, c.message);
    EXPECT_EQ(b, std::vector<uint8_t>(64, 0xEE));
  }
  // Equal descriptions copy the input's bytes, also for float64.
  for (const char* tag : {"auto_pre", "auto_post"}) {
    // float64 has no conversion row, so success here comes from the copy taken for equal
    // descriptions. Both tags are tried because each has its own table.
    Port p = pre(F64, NCHW, {3}, F64, NCHW, {3});
    p.tag = tag;
    const auto t = make(p);
    const double src[3] = {1.5, -2.25, 3e300};
    double dst[3] = {};
    Tensor in{const_cast<double*>(src), {3}, "float64"}, out{dst, {3}, "float64"};
    ASSERT_TRUE(t->run(&in, &out));
    EXPECT_EQ(std::memcmp(src, dst, sizeof(src)), 0);
  }
  const auto t = make(pre(F32, NCHW, {4}, F32, NCHW, {4}));
  Tensor in{a.data(), {4}, "float32"}, out{b.data(), {4}, "float32"}, null_data{nullptr, {4}, "float32"};
  // Three null cases in order: a missing tensor, a missing input pointer, a missing output
  // pointer. The transform itself is valid, so nothing else can fail first.
  EXPECT_NIMORT_ERROR(t->run(nullptr, &out), kFile, "AutoTransform: null tensor pointer");
  EXPECT_NIMORT_ERROR(t->run(&null_data, &out), kFile, "AutoTransform: null input data pointer");
  EXPECT_NIMORT_ERROR(t->run(&in, &null_data), kFile, "AutoTransform: null output data pointer");
}

TEST(AutoTransformTable, RankChecks) {
  // A rank 3 host cannot supply N, C, H and W for a blocked tensor. init accepts it, and run
  // reports it under the name of the row.
  const std::vector<uint32_t> h3{1, 3, 2}, hc{2, 1, 2, 1, 4};
  struct Case {
    Port port;
    const char* pair;
  };
  // The names in the messages belong to the row and not to the element type: uint8 tensors are
  // reported as int8, uint16 as int16 and so on.
  const Case cases[] = {
      {pre(F32, NCHW, h3, F32, HCWNC4, hc), "pre (fp32\u2192fp32)"},
      {pre(F32, NCHW, h3, BF16, HCWNC4, hc), "pre (fp32\u2192bf16)"},
      {pre(F32, NCHW, h3, I8, HCWNC4, hc), "pre (fp32\u2192int8)"},
      {pre(U8, NCHW, h3, I8, HCWNC4, hc), "pre (int8\u2192int8)"},
      {post(F32, NCHW, h3, F32, HCWNC4, hc), "post (fp32\u2192fp32)"},
      {post(F32, NCHW, h3, BF16, HCWNC4, hc), "post (bf16\u2192fp32)"},
      {post(F32, NCHW, h3, F16, HCWNC4, hc), "post (fp16\u2192fp32)"},
      {post(F32, NCHW, h3, U8, HCWNC4, hc), "post (int8\u2192fp32)"},
      {post(I8, NCHW, h3, I8, HCWNC4, hc), "post (int8\u2192int8)"},
      {post(I16, NCHW, h3, U16, HCWNC4, hc), "post (int16\u2192int16)"},
      {post(U32, NCHW, h3, I32, HCWNC4, hc), "post (int32\u2192int32)"},
      {post(I64, NCHW, h3, I64, HCWNC4, hc), "post (int64\u2192int64)"},
  };
  std::vector<uint8_t> a(256, 1), b(256, 0xEE);
  for (const Case& c : cases) {
    const auto t = make(c.port);
    // 64 floats are 256 bytes, more than any of these cases needs, so the size checks cannot
    // answer in place of the rank check.
    Tensor in{a.data(), {64}, "float32"}, out{b.data(), {64}, "float32"};
    EXPECT_NIMORT_ERROR(t->run(&in, &out), kFile, std::string("AutoTransform: HCWNC ") + c.pair + " requires 4D cpu shape");
  }
  // A row without its own rank check reaches the permutation, which needs every named axis.
  const auto fp16 = make(pre(F32, NCHW, h3, F16, HCWNC4, hc));
  Tensor in3{a.data(), {64}, "float32"}, out3{b.data(), {64}, "float32"};
  EXPECT_NIMORT_ERROR(fp16->run(&in3, &out3), kFile,
                      "AutoTransform: host rank 3 does not match the 4 named axes of the hw tensor");
  EXPECT_EQ(b, std::vector<uint8_t>(256, 0xEE));
  // Host and NPU both HCWNC4: the one-type move reaches the flat-layout check.
  const auto t = make(pre(I16, HCWNC4, {1, 3, 2, 2}, I16, HCWNC4, hc));
  Tensor in{a.data(), {64}, "float32"}, out{b.data(), {64}, "float32"};
  nimort::testing::expect_throw_text<std::runtime_error>([&] { t->run(&in, &out); },
                                                         "AutoTransform: unsupported flat layout for get_char");
}

// ---- worked values -------------------------------------------------------------------

template <typename Out, typename In>
std::vector<Out> run_values(const Port& p, const std::vector<In>& values, const char* in_type, const char* out_type) {
  // Runs a flat list of values through a transform. The port must describe rank 1 with as many
  // elements as values, since dst is sized from the list.
  const auto t = make(p);
  std::vector<In> src = values;
  std::vector<Out> dst(values.size());
  Tensor in{src.data(), {values.size()}, in_type}, out{dst.data(), {values.size()}, out_type};
  t->run(&in, &out);
  return dst;
}

TEST(AutoTransformValues, ScalarQuantizeAndSaturate) {
  // The cap holds for the whole test, so all expectations below are those of the scalar rules.
  platform::os::ScopedCpuCap scalar(platform::os::CpuCap::none);
  const uint32_t n = 4;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // With scale 0.5 and zero point 3: 1.25 gives 5.5 and rounds to 6, -0.25 gives 2.5 and rounds to
  // 3, 1000 clamps to 127 and NaN takes the lower bound.
  EXPECT_EQ((run_values<int8_t, float>(pre(F32, NCHW, {n}, I8, NCHW, {n}, 0.5f, 3), {1.25f, -0.25f, 1000.0f, nan},
                                       "float32", "int8")),
            (std::vector<int8_t>{6, 3, 127, -128}));
  // A uint8 target gets the int8 result: -5 is stored as 0xFB and is not clamped to 0.
  EXPECT_EQ((run_values<uint8_t, float>(pre(F32, NCHW, {1}, U8, NCHW, {1}), {-5.0f}, "float32", "uint8")),
            (std::vector<uint8_t>{0xFB}));
  EXPECT_EQ((run_values<int32_t, float>(pre(F32, NCHW, {3}, I32, NCHW, {3}), {3.0e9f, -3.0e9f, nan}, "float32", "int32")),
            (std::vector<int32_t>{2147483647, -2147483647 - 1, -2147483647 - 1}));
  // NaN takes the routine's lower bound.
  EXPECT_EQ((run_values<int64_t, float>(pre(F32, NCHW, {2}, I64, NCHW, {2}), {nan, 1e30f}, "float32", "int64")),
            (std::vector<int64_t>{std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()}));
  // For unsigned targets the lower bound is 0, so NaN and -4 both give 0; 2.5 goes up to 3.
  EXPECT_EQ((run_values<uint32_t, float>(pre(F32, NCHW, {3}, U32, NCHW, {3}), {nan, -4.0f, 2.5f}, "float32", "uint32")),
            (std::vector<uint32_t>{0, 0, 3}));
  EXPECT_EQ((run_values<uint64_t, float>(pre(F32, NCHW, {2}, U64, NCHW, {2}), {nan, 1e30f}, "float32", "uint64")),
            (std::vector<uint64_t>{0, std::numeric_limits<uint64_t>::max()}));
  // 0x7FC0 is a NaN and 0x4040 is 3.0.
  EXPECT_EQ((run_values<int64_t, uint16_t>(post(I64, NCHW, {2}, BF16, NCHW, {2}), {0x7FC0, 0x4040}, "bfloat16", "int64")),
            (std::vector<int64_t>{std::numeric_limits<int64_t>::min(), 3}));
}

TEST(AutoTransformValues, Bf16ToInt8AndHalves) {
  nimort::testing::for_each_cpu_path([](platform::os::CpuCap) {
    // 200, -0.9, NaN, -infinity.
    EXPECT_EQ((run_values<int8_t, uint16_t>(post(I8, NCHW, {4}, BF16, NCHW, {4}), {0x4348, 0xBF66, 0x7FC1, 0xFF80},
                                            "bfloat16", "int8")),
              (std::vector<int8_t>{127, 0, 0, -128}));
  });
  {
    // The cap ends with this block, so the F16C question below is asked of the uncapped processor.
    platform::os::ScopedCpuCap scalar(platform::os::CpuCap::none);
    const std::vector<uint16_t> h = run_values<uint16_t, float>(
        pre(F32, NCHW, {3}, F16, NCHW, {3}), {1.0e-10f, std::numeric_limits<float>::quiet_NaN(), 1.0009765625f + 0.0004f},
        "float32", "float16");
    // 1e-10 is below the smallest subnormal and gives 0, NaN turns into infinity, and the third
    // value lies between 0x3C01 and 0x3C02 and falls back to the lower one.
    EXPECT_EQ(h, (std::vector<uint16_t>{0x0000, 0x7C00, 0x3C01}));  // truncation
    // Exact widening keeps a signalling payload.
    EXPECT_EQ((run_values<uint32_t, uint16_t>(post(F32, NCHW, {2}, F16, NCHW, {2}), {0x7C01, 0x0001}, "float16",
                                              "float32")),
              (std::vector<uint32_t>{0x7F802000u, 0x33800000u}));
  }
  if (!nimort::f16c_conversion_usable(nimort::cpu_features())) {
    std::printf("skipped: the F16C narrowing, which this processor lacks\n");
    return;
  }
  // The second value lies 0.0009 above 0x3C01. One step is about 0.00098, so 0x3C02 is nearer;
  // truncation would give 0x3C01.
  const std::vector<uint16_t> h = run_values<uint16_t, float>(
      pre(F32, NCHW, {2}, F16, NCHW, {2}), {std::numeric_limits<float>::quiet_NaN(), 1.0009765625f + 0.0009f},
      "float32", "float16");
  EXPECT_EQ(h[0] & 0x7C00u, 0x7C00u);
  EXPECT_NE(h[0] & 0x3FFu, 0u);  // a NaN, not infinity
  EXPECT_EQ(h[1], 0x3C02u);      // rounded up
}

TEST(AutoTransformValues, HcwncPackOfTheExample) {
  const auto t = make(pre(F32, NCHW, {1, 3, 2, 2}, F32, HCWNC4, {2, 1, 2, 1, 4}));
  EXPECT_EQ(t->padded_shape(), (Shape{1, 4, 2, 2}));
  const std::vector<float> src = iota_floats(12);
  std::vector<float> dst(16, -1.0f);
  Tensor in{const_cast<float*>(src.data()), {1, 3, 2, 2}, "float32"}, out{dst.data(), {2, 1, 2, 1, 4}, "float32"};
  ASSERT_TRUE(t->run(&in, &out));
  for (int h = 0; h < 2; ++h)
    for (int w = 0; w < 2; ++w) {
      // For c 2, h 0, w 1, dst[(0 + 1) x 4 + 2 = 6] takes src[(4 + 0) x 2 + 1 = 9], which holds
      // 10.
      for (int c = 0; c < 3; ++c) EXPECT_EQ(dst[(h * 2 + w) * 4 + c], src[(c * 2 + h) * 2 + w]);
      EXPECT_EQ(dst[(h * 2 + w) * 4 + 3], 0.0f);
    }
}

// ---- caller sizes --------------------------------------------------------------------

TEST(AutoTransformSizes, UndersizedTensorsFailBeforeWriting) {
  // in_shape and out_shape are what the caller claims to pass, separate from the shapes of the
  // port. The checks compare bytes, so a flat {5} of floats counts as 20.
  struct Case {
    Port port;
    Shape in_shape, out_shape;
    const char* in_type;
    const char* out_type;
    const char* message;
  };
  // Most shortfalls are a single element. In the blocked cases the need includes padding: [2, 1,
  // 2, 1, 4] in bf16 takes 16 x 2 = 32 bytes although the host has 12 elements.
  const Case cases[] = {
      {pre(F32, NCHW, {2, 3}, F32, NCHW, {2, 5}), {5}, {10}, "float32", "float32",
       "AutoTransform: input tensor holds 20 bytes, 24 needed"},
      {pre(F32, NCHW, {2, 3}, F32, NCHW, {2, 5}), {6}, {9}, "float32", "float32",
       "AutoTransform: output tensor holds 36 bytes, 40 needed"},
      {pre(F32, NCHW, {2, 3}, I8, NCHW, {2, 3}), {6}, {5}, "float32", "int8",
       "AutoTransform: output tensor holds 5 bytes, 6 needed"},
      {post(F32, NCHW, {1, 3, 2, 2}, BF16, HCWNC4, {2, 1, 2, 1, 4}), {15}, {12}, "bfloat16", "float32",
       "AutoTransform: input tensor holds 30 bytes, 32 needed"},
      {post(F32, NCHW, {1, 3, 2, 2}, BF16, HCWNC4, {2, 1, 2, 1, 4}), {16}, {11}, "bfloat16", "float32",
       "AutoTransform: output tensor holds 44 bytes, 48 needed"},
      {post(F32, NCHW, {4}, F32, NCHW, {4}), {4}, {3}, "float32", "float32",
       "AutoTransform: output tensor holds 12 bytes, 16 needed"},
      {pre(F16, NCHW, {1, 5, 2, 3}, F16, NHCWC, {1, 2, 1, 3, 8}), {30}, {47}, "float16", "float16",
       "AutoTransform: output tensor holds 94 bytes, 96 needed"},
  };
  for (const Case& c : cases) {
    const auto t = make(c.port);
    // Both buffers are larger than any claimed size, so a write that slipped past the check would
    // show up as a changed 0xEE byte and not as a crash.
    std::vector<uint8_t> a(512, 1), b(512, 0xEE);
    Tensor in{a.data(), c.in_shape, c.in_type}, out{b.data(), c.out_shape, c.out_type};
    EXPECT_NIMORT_ERROR(t->run(&in, &out), kFile, c.message);
    EXPECT_EQ(b, std::vector<uint8_t>(512, 0xEE)) << c.message;
  }
}

// ---- differential --------------------------------------------------------------------

// Random shapes and layouts through pad_and_permute / permute_and_depad and through whole
// rows, both directions, against the element loop; guarded buffers of exact sizes.
TEST(AutoTransformDifferential, RandomShapesAndLayouts) {
  // The seed is fixed, so a run can be repeated, but the generator carries on from one processor
  // path to the next and each path sees other shapes.
  std::mt19937 rng(40);
  const uint8_t host_formats[] = {NCHW, NHWC};
  const uint8_t npu_formats[] = {NCHW, NHWC, HCWNC4, HCWNC8};
  struct Pair {
    uint8_t host, npu;
    ElemConv to_npu, to_host;
  };
  // Two of the pairs mix signed and unsigned types of equal width, which must still move bytes
  // unchanged.
  const Pair pairs[] = {
      {F32, F32, same(4), same(4)},
      {I8, I8, same(1), same(1)},
      {U16, I16, same(2), same(2)},
      {I64, U64, same(8), same(8)},
      {F32, BF16, kF32ToBf16, kBf16ToF32},
      {F32, I8, quant_small<int8_t>(-128, 127), dequant<int8_t>()},
  };
  int checked = 0;
  nimort::testing::for_each_cpu_path([&](platform::os::CpuCap cap) {
    for (int iter = 0; iter < 60; ++iter) {
      const Pair& pr = pairs[rng() % std::size(pairs)];
      const uint8_t hf = host_formats[rng() % 2], nf = npu_formats[rng() % 4];
      const uint32_t N = 1 + rng() % 2, C = 1 + rng() % 9, H = 1 + rng() % 4, W = 1 + rng() % 5;
      // The batch grows in the flat NPU layouts and stays at N in the blocked ones; H may grow by
      // 1 and W by up to 2 in all of them.
      const uint32_t pN = N + rng() % 2 * (nf == NCHW || nf == NHWC ? 1 : 0), pH = H + rng() % 2, pW = W + rng() % 3;
      std::vector<uint32_t> host = hf == NCHW ? std::vector<uint32_t>{N, C, H, W} : std::vector<uint32_t>{N, H, W, C};
      std::vector<uint32_t> npu;
      if (nf == HCWNC4 || nf == HCWNC8) {
        const uint32_t S = nf == HCWNC4 ? 4 : 8;
        // The channel blocks are rounded up, so C 9 with S 8 needs 2, and half of the time a spare
        // block is added that must come out as zeros.
        npu = {pH, static_cast<uint32_t>((C + S - 1) / S + rng() % 2), pW, pN, S};
      } else {
        const uint32_t pC = C + rng() % 3;
        npu = nf == NCHW ? std::vector<uint32_t>{pN, pC, pH, pW} : std::vector<uint32_t>{pN, pH, pW, pC};
      }
      // Scale and zero point matter to the fp32 and int8 pair; the other conversions ignore them.
      const float scale = 0.5f;
      RowCase there{"random pre", pre(pr.host, hf, host, pr.npu, nf, npu, scale, 1), pr.to_npu};
      // The same port runs backwards with its own random input, not with the output of the first
      // call, so an error in one direction cannot cancel one in the other.
      RowCase back{"random post", post(pr.host, hf, host, pr.npu, nf, npu, scale, 1), pr.to_host};
      SCOPED_TRACE(::testing::Message() << "iter " << iter << " pair " << int(pr.host) << "/" << int(pr.npu) << " fmt "
                                        << int(hf) << "/" << int(nf));
      check_row(there, cap, static_cast<uint32_t>(iter));
      check_row(back, cap, static_cast<uint32_t>(iter + 1000));
      // A failed ASSERT returns from check_row alone, so the loop has to look for it. Stopping
      // here keeps one fault from repeating for all 60 shapes.
      if (::testing::Test::HasFatalFailure()) return;
      ++checked;
    }
  });
  // Guards against a pass in which no shape was compared at all.
  EXPECT_GT(checked, 0);
}

}  // namespace
