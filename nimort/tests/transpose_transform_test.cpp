/*
 * Checks a transpose from its attribute text down to the bytes it moves. The text goes through
 * init to become a permutation, output_desc derives the output shape from it, and run moves the
 * data; plan_transpose, permute_data and transpose_2d are also called directly, below the
 * attribute and tensor checks. Moved bytes are compared with a slow reference that works out each
 * element's place on its own. Buffers that end at an inaccessible page, and marked bytes around
 * the output, catch steps outside the data. Several tests repeat their cases on the vector paths
 * that for_each_cpu_path offers.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <algorithm>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "expect_error.h"
#include "expect_throw.h"
#include "fake_transform_info.h"
#include "cpu_paths.h"
#include "guarded_buffer.h"
#include "transform/transpose.h"

namespace {

using nimort::Tensor;
using nimort::TransposePlan;
using nimort::TransposeStrategy;
using nimort::TransposeTransform;
using nimort::testing::FakeTransformInfoView;
using nimort::testing::GuardedBuffer;
using List = std::vector<uint64_t>;

// The location expected with the transform's own errors. Errors from the number parse and from the
// dtype lookup carry none, so those are checked with expect_throw_text instead.
constexpr const char* kFile = "transform/transpose.cpp";

// An absent perm adds no attribute at all, which init reports as "not found"; an empty string adds
// the attribute and is reported as an empty perm.
FakeTransformInfoView transpose_port(const std::optional<std::string>& perm) {
  FakeTransformInfoView info;
  info.tag = "transpose";
  if (perm) info.attributes.push_back({"transpose", *perm});
  return info;
}

// Joins without brackets, so {0,2,1} becomes "0,2,1", one of the forms init accepts. An empty list
// gives an empty text, which init refuses.
std::string perm_text(const List& perm) {
  std::string text;
  for (size_t i = 0; i < perm.size(); ++i) text += (i ? "," : "") + std::to_string(perm[i]);
  return text;
}

// The view dies when this returns, so callers rely on the transform needing nothing from it after
// init.
TransposeTransform made(const std::string& perm) {
  TransposeTransform t;
  const FakeTransformInfoView info = transpose_port(perm);
  t.init(&info);
  return t;
}

// An empty shape gives 1 and a zero extent gives 0; overflow is not checked.
uint64_t product(const List& shape) {
  uint64_t n = 1;
  for (const uint64_t d : shape) n *= d;
  return n;
}

// The reference: every output element found by its own index arithmetic.
std::vector<uint8_t> naive_permute(const std::vector<uint8_t>& in, const List& shape, const List& perm, uint64_t w) {
  const size_t rank = shape.size();
  List out_shape(rank);
  // perm[i] names the input axis that becomes output axis i: {2,3,4} with {2,0,1} gives {4,2,3}.
  for (size_t i = 0; i < rank; ++i) out_shape[i] = shape[perm[i]];
  List in_stride(rank, 1);
  // Row-major strides counted in elements, built from the last axis back: {2,3,4} gives {12,4,1}.
  // The test before the decrement stops at i = 1, so rank 1 keeps its single stride of 1.
  for (size_t i = rank; i-- > 1;) in_stride[i - 1] = in_stride[i] * shape[i];
  const uint64_t n = product(shape);
  std::vector<uint8_t> out(n * w);
  List index(rank, 0);
  // A zero extent makes n zero, so the remainders below never divide by it.
  for (uint64_t o = 0; o < n; ++o) {
    uint64_t rest = o;
    // Splits the flat output position, last axis first. In output shape {4,2,3}, position 10 gives
    // 10 % 3 = 1, then 3 % 2 = 1, then 1, which is index {1,1,1}.
    for (size_t i = rank; i-- > 0;) {
      index[i] = rest % out_shape[i];
      rest /= out_shape[i];
    }
    uint64_t src = 0;
    // Output axis i steps along input axis perm[i]. For {2,3,4} with {2,0,1}, index {1,1,1} gives
    // 1 + 12 + 4 = 17.
    for (size_t i = 0; i < rank; ++i) src += index[i] * in_stride[perm[i]];
    // The width enters only here, so elements of any byte size can be checked.
    std::memcpy(out.data() + o * w, in.data() + src * w, w);
  }
  return out;
}

// i * 131 alone repeats after 256 bytes; the i >> 8 term shifts each further run by one, so with
// seed 1 byte 0 is 17 and byte 256 is 18. Data taken from 256 bytes away is therefore noticed. The
// seed moves the whole pattern by 17 per step.
std::vector<uint8_t> pattern(uint64_t bytes, uint32_t seed = 1) {
  std::vector<uint8_t> v(bytes);
  for (uint64_t i = 0; i < bytes; ++i) v[i] = static_cast<uint8_t>(i * 131u + seed * 17u + (i >> 8));
  return v;
}

TEST(TransposeAttribute, TextsAndValidation) {
  // Brackets, blanks, tabs, line ends, empty items between commas and a leading plus must not
  // change the parsed axes.
  for (const char* text : {"[0,2,1]", "0,2,1", " [ 0 , 2 ,1 ] ", "\t0, 2 ,1\n", "[0,,2,1,]", "+0,2,1"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(made(text).perm(), (List{0, 2, 1}));
  }
  struct Case {
    std::optional<std::string> text;
    std::string error;
  };
  // The rank is the count of numbers read, so in "[2,1]" axis 2 is already outside rank 2. The -1
  // goes through an unsigned parse and wraps to 2^64 - 1, which the range check then refuses.
  const Case cases[] = {
      {std::nullopt, "Transpose attribute not found"},
      {"", "Transpose attribute parsed to empty perm"},
      {"[]", "Transpose attribute parsed to empty perm"},
      {" [ , ] ", "Transpose attribute parsed to empty perm"},
      {"[2,1]", "Transpose perm out of range: 2 rank=2"},
      {"[1,1]", "Transpose perm has duplicate axis: 1"},
      {"[0,1,-1]", "Transpose perm out of range: 18446744073709551615 rank=3"},
      {"[1,5,1]", "Transpose perm out of range: 5 rank=3"},  // range before the repeat
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.value_or("<absent>"));
    TransposeTransform t;
    const FakeTransformInfoView info = transpose_port(c.text);
    EXPECT_NIMORT_ERROR(t.init(&info), kFile, c.error);
  }
  TransposeTransform t;
  EXPECT_NIMORT_ERROR(t.init(nullptr), kFile, "Null transform info pointer");
  // The number parse's own errors, without a location.
  const FakeTransformInfoView open = transpose_port("[0,2,1");
  nimort::testing::expect_throw_text<std::invalid_argument>([&] { t.init(&open); }, "invalid stoull argument");
  // Twenty nines are above 2^64 - 1, about 1.8 * 10^19, so the conversion itself fails before a
  // range check against the rank is possible.
  const FakeTransformInfoView big = transpose_port("99999999999999999999");
  nimort::testing::expect_throw_text<std::out_of_range>([&] { t.init(&big); }, "stoull argument out of range");
  // A later init replaces the permutation.
  const FakeTransformInfoView two = transpose_port("1,0");
  // The same object has just been through three failed calls, so this also shows that a failed
  // init leaves it usable.
  t.init(&two);
  EXPECT_EQ(t.perm(), (List{1, 0}));
}

TEST(TransposeAttribute, OutputDesc) {
  TransposeTransform empty;
  EXPECT_EQ(empty.output_desc({{2, 3, 4}, "float32"}).shape, (List{2, 3, 4}));  // before init
  const TransposeTransform t = made("[2,0,1]");
  const nimort::TensorDesc d = t.output_desc({{2, 3, 4}, "int16"});
  // Output axis i takes the extent of input axis perm[i], here axes 2, 0 and 1 of {2,3,4}; the
  // dtype passes through unchanged.
  EXPECT_EQ(d.shape, (List{4, 2, 3}));
  EXPECT_EQ(d.dtype, "int16");
  EXPECT_NIMORT_ERROR(t.output_desc({{2, 3}, "int16"}), kFile, "Transpose perm rank does not match input rank");
}

TEST(TransposePlan, SimplificationAndStrategy) {
  struct Case {
    List shape;
    List perm;
    uint64_t width;
    List shape_after;
    List perm_after;
    TransposeStrategy strategy;
    uint64_t block;
  };
  // Unit axes are dropped, then input axes that stay neighbours in the same order are merged:
  // {2,3,4} with {2,0,1} becomes {6,4} with {1,0}. One axis left is a copy, two swapped are a 2-D
  // transpose, and a swap behind a fixed first axis is batched. When the last axis stays last, a
  // gather moves it as one block, 4 values of 4 bytes = 16. Width 3 gathers single elements. A
  // zero extent leaves shape and perm as given.
  const Case cases[] = {
      {{1, 3, 1, 4}, {0, 2, 1, 3}, 4, {12}, {0}, TransposeStrategy::kCopy, 0},
      {{1, 3, 1, 4}, {2, 0, 3, 1}, 4, {3, 4}, {1, 0}, TransposeStrategy::kTranspose2d, 0},
      {{2, 3, 4}, {0, 2, 1}, 4, {2, 3, 4}, {0, 2, 1}, TransposeStrategy::kBatched2d, 0},
      {{2, 3, 4}, {1, 0, 2}, 4, {2, 3, 4}, {1, 0, 2}, TransposeStrategy::kGather, 16},
      {{2, 3, 4}, {2, 0, 1}, 4, {6, 4}, {1, 0}, TransposeStrategy::kTranspose2d, 0},
      {{1, 1, 1}, {2, 1, 0}, 2, {1}, {0}, TransposeStrategy::kCopy, 0},
      {{5, 6}, {1, 0}, 3, {5, 6}, {1, 0}, TransposeStrategy::kGather, 3},          // width the kernel refuses
      {{2, 5, 6}, {0, 2, 1}, 3, {2, 5, 6}, {0, 2, 1}, TransposeStrategy::kGather, 3},
      {{2, 3, 4, 5}, {0, 1, 3, 2}, 1, {6, 4, 5}, {0, 2, 1}, TransposeStrategy::kBatched2d, 0},
      {{8, 64, 128, 128}, {0, 2, 3, 1}, 4, {8, 64, 16384}, {0, 2, 1}, TransposeStrategy::kBatched2d, 0},
      {{2, 3, 4, 5}, {2, 3, 0, 1}, 8, {6, 20}, {1, 0}, TransposeStrategy::kTranspose2d, 0},
      {{2, 0, 3}, {2, 1, 0}, 4, {2, 0, 3}, {2, 1, 0}, TransposeStrategy::kNothing, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.shape) + " perm " + ::testing::PrintToString(c.perm));
    const TransposePlan plan = nimort::plan_transpose(c.shape, c.perm, c.width);
    EXPECT_EQ(plan.shape, c.shape_after);
    EXPECT_EQ(plan.perm, c.perm_after);
    EXPECT_EQ(plan.strategy, c.strategy);
    // The block size is compared for gathers only; the 0 in the other rows is a filler that
    // nothing checks.
    if (c.strategy == TransposeStrategy::kGather) {
      EXPECT_EQ(plan.block_bytes, c.block);
    }
  }
}

TEST(TransposeRun, ExamplesAgainstTheReference) {
  struct Case {
    List shape;
    List perm;
    const char* dtype;
    uint64_t width;
  };
  // The last row holds 2050 * 2048 * 4 = 16,793,600 bytes, just above 16 MiB = 16,777,216. Its
  // output rows are 8200 bytes long, 8 past a multiple of 16.
  const Case cases[] = {
      {{1, 3, 1, 4}, {0, 2, 1, 3}, "float32", 4}, {{1, 3, 1, 4}, {2, 0, 3, 1}, "float32", 4},
      {{2, 3, 4}, {0, 2, 1}, "uint8", 1},         {{2, 3, 4}, {1, 0, 2}, "int16", 2},
      {{2, 3, 4}, {2, 0, 1}, "float64", 8},       {{33, 70}, {1, 0}, "uint8", 1},
      {{130, 67}, {1, 0}, "bfloat16", 2},         {{3, 129, 65}, {0, 2, 1}, "int32", 4},
      // Whole buffered tiles beside partial ones.
      {{300, 260}, {1, 0}, "uint8", 1},           {{130, 200}, {1, 0}, "float32", 4},
      {{70, 65}, {1, 0}, "float64", 8},           {{2, 129, 70}, {0, 2, 1}, "float16", 2},
      // 16 MiB and more is streamed out; odd rows leave every other output row unaligned.
      {{2050, 2048}, {1, 0}, "float32", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.shape) + " " + c.dtype);
    const TransposeTransform t = made(perm_text(c.perm));
    const uint64_t bytes = product(c.shape) * c.width;
    const std::vector<uint8_t> in = pattern(bytes);
    // The fill differs from a zeroed buffer, so output bytes that run skips show up as mismatches
    // unless 0xEE happens to be expected there.
    std::vector<uint8_t> out(bytes, 0xEE);
    Tensor input{const_cast<uint8_t*>(in.data()), c.shape, c.dtype};
    // run refuses an output whose shape is not exactly the permuted one, so the shape is taken
    // from output_desc.
    Tensor output{out.data(), t.output_desc({c.shape, c.dtype}).shape, c.dtype};
    EXPECT_TRUE(const_cast<TransposeTransform&>(t).run(&input, &output));
    EXPECT_EQ(out, naive_permute(in, c.shape, c.perm, c.width));
  }
  // 2x3 float32 by hand: rows (0 1 2) (3 4 5) become (0 3) (1 4) (2 5).
  TransposeTransform t = made("1,0");
  // A result written out by hand does not depend on naive_permute, so a shared misreading of perm
  // cannot hide here.
  const float in[6] = {0, 1, 2, 3, 4, 5};
  float out[6] = {};
  Tensor input{const_cast<float*>(in), {2, 3}, "float32"};
  Tensor output{out, {3, 2}, "float32"};
  t.run(&input, &output);
  const float expected[6] = {0, 3, 1, 4, 2, 5};
  EXPECT_EQ(std::memcmp(out, expected, sizeof(out)), 0);
}

// Starts from a valid input and output pair and breaks one rule per call, so each message can be
// tied to a single check.
TEST(TransposeRun, Failures) {
  TransposeTransform t = made("[0,2,1]");
  uint8_t in[24] = {};
  uint8_t out[24] = {};
  Tensor input{in, {2, 3, 4}, "uint8"};
  Tensor output{out, {2, 4, 3}, "uint8"};
  EXPECT_NIMORT_ERROR(t.run(nullptr, &output), kFile, "Null tensor pointer");
  EXPECT_NIMORT_ERROR(t.run(&input, nullptr), kFile, "Null tensor pointer");
  Tensor no_in{nullptr, {2, 3, 4}, "uint8"};
  EXPECT_NIMORT_ERROR(t.run(&no_in, &output), kFile, "Input data pointer can't be NULL");
  Tensor no_out{nullptr, {2, 4, 3}, "uint8"};
  EXPECT_NIMORT_ERROR(t.run(&input, &no_out), kFile, "Output data pointer can't be NULL");
  // uint8 and int8 have the same width, so the names must match, not merely the element sizes.
  Tensor other_type{out, {2, 4, 3}, "int8"};
  EXPECT_NIMORT_ERROR(t.run(&input, &other_type), kFile, "Transpose dtype mismatch between input and output");
  // {4,6} also holds 24 elements; only its rank differs from the three axes of the permutation.
  Tensor rank2{in, {4, 6}, "uint8"};
  EXPECT_NIMORT_ERROR(t.run(&rank2, &output), kFile, "Transpose perm rank does not match input tensor rank");
  // The first, third and fourth shapes hold the right 24 elements, so an equal size is not enough:
  // the axis count and each extent must match.
  for (const List& shape : {List{2, 3, 4}, List{2, 4}, List{2, 4, 3, 1}, List{4, 2, 3}}) {
    Tensor wrong{out, shape, "uint8"};
    EXPECT_NIMORT_ERROR(t.run(&input, &wrong), kFile, "Output tensor shape does not match transpose result");
  }
  // The two shapes agree with the permutation and the dtypes are equal, so the dtype lookup is the
  // check that remains to refuse the call.
  Tensor packed_in{in, {2, 3, 8}, "mxint8_ebs8"};
  Tensor packed_out{out, {2, 8, 3}, "mxint8_ebs8"};
  nimort::testing::expect_throw_text<std::runtime_error>([&] { t.run(&packed_in, &packed_out); },
                                                         "Unknown dtype: mxint8_ebs8");
  Tensor odd_in{in, {2, 3, 4}, "float13"};
  Tensor odd_out{out, {2, 4, 3}, "float13"};
  nimort::testing::expect_throw_text<std::runtime_error>([&] { t.run(&odd_in, &odd_out); }, "Unknown dtype: float13");
  EXPECT_EQ(std::memcmp(out, std::vector<uint8_t>(24, 0).data(), 24), 0);  // nothing written
}

TEST(TransposeRun, ZeroExtentsMoveNothing) {
  TransposeTransform t = made("[2,1,0]");
  // {2,0,3} is 0 bytes long, and the guarded buffers hold no more than that, so the call must
  // succeed without needing data.
  GuardedBuffer in(0);
  GuardedBuffer out(0);
  Tensor input{in.data(), {2, 0, 3}, "float32"};
  Tensor output{out.data(), {3, 0, 2}, "float32"};
  EXPECT_TRUE(t.run(&input, &output));
}

// Random ranks, permutations, widths and shapes with unit axes, on every vector path; both
// buffers end at an inaccessible page, so a step past either end faults.
TEST(TransposeRun, DifferentialAgainstNaiveMapping) {
  nimort::testing::for_each_cpu_path([](platform::os::CpuCap cap) {
    SCOPED_TRACE(platform::os::cpu_cap_name(cap));
    // Created inside the lambda with a fixed seed, so each vector path sees the same rounds and a
    // failure can be repeated.
    std::mt19937 rng(20261231);
    const struct {
      uint64_t width;
      const char* dtype;
    } widths[] = {{1, "uint8"}, {2, "float16"}, {4, "float32"}, {8, "int64"}};
    for (int round = 0; round < 400; ++round) {
      const size_t rank = 1 + rng() % 6;
      List shape(rank);
      // Caps a shape at 16384 elements. Each extent divides what is left, rounding down, and one
      // that does not fit becomes 1, so the budget never reaches 0 and the product never passes
      // the cap.
      uint64_t budget = 1 << 14;
      for (uint64_t& d : shape) {
        const uint32_t pick = rng() % 8;
        // Two picks in eight give a unit axis, one gives 17 to 76, and the other five give 2 to 8,
        // so axis dropping and longer runs are both exercised.
        d = pick < 2 ? 1 : pick == 7 ? 17 + rng() % 60 : 2 + rng() % 7;
        if (d > budget) d = 1;
        budget /= d;
      }
      List perm(rank);
      for (size_t i = 0; i < rank; ++i) perm[i] = i;
      std::shuffle(perm.begin(), perm.end(), rng);
      const auto& w = widths[rng() % 4];
      SCOPED_TRACE(::testing::PrintToString(shape) + " perm " + ::testing::PrintToString(perm) + " " + w.dtype);
      const uint64_t bytes = product(shape) * w.width;
      const std::vector<uint8_t> source = pattern(bytes, static_cast<uint32_t>(round));
      // Sized to the exact byte count, as any slack would let a step past the data go unnoticed.
      GuardedBuffer in(bytes);
      GuardedBuffer out(bytes);
      std::memcpy(in.data(), source.data(), bytes);
      TransposeTransform t = made(perm_text(perm));
      Tensor input{in.data(), shape, w.dtype};
      Tensor output{out.data(), t.output_desc({shape, w.dtype}).shape, w.dtype};
      // A failed ASSERT returns from the lambda, so the first bad round ends the rounds of this
      // path.
      ASSERT_TRUE(t.run(&input, &output));
      const std::vector<uint8_t> expected = naive_permute(source, shape, perm, w.width);
      ASSERT_EQ(std::memcmp(out.data(), expected.data(), bytes), 0);
    }
  });
}

// 2-D and batched transposes large enough for whole tiles and several 512 x 512 squares,
// with edges that are not multiples of any block, on every vector path.
TEST(TransposeRun, TiledSizesOnEveryPath) {
  // 1024 x 1536 is exactly 2 by 3 squares of 512, while 1030 x 777 leaves edges of 6 and 265. In
  // {2,64,40,31} the last two axes stay together and merge to 1240, which makes a batch of two 64
  // x 1240 transposes.
  const struct {
    List shape;
    List perm;
    uint64_t width;
    const char* dtype;
  } cases[] = {
      {{1030, 777}, {1, 0}, 4, "float32"},   {{1024, 1536}, {1, 0}, 4, "float32"},
      {{300, 1100}, {1, 0}, 1, "uint8"},     {{512, 256}, {1, 0}, 1, "uint8"},
      {{130, 700}, {1, 0}, 2, "float16"},    {{600, 97}, {1, 0}, 8, "int64"},
      {{3, 257, 129}, {0, 2, 1}, 4, "float32"}, {{2, 64, 40, 31}, {0, 2, 3, 1}, 1, "uint8"},
  };
  nimort::testing::for_each_cpu_path([&](platform::os::CpuCap cap) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(platform::os::cpu_cap_name(cap)) + " " + ::testing::PrintToString(c.shape) + " " +
                   c.dtype);
      const uint64_t bytes = product(c.shape) * c.width;
      const std::vector<uint8_t> source = pattern(bytes, 3);
      GuardedBuffer in(bytes);
      GuardedBuffer out(bytes);
      std::memcpy(in.data(), source.data(), bytes);
      TransposeTransform t = made(perm_text(c.perm));
      Tensor input{in.data(), c.shape, c.dtype};
      Tensor output{out.data(), t.output_desc({c.shape, c.dtype}).shape, c.dtype};
      ASSERT_TRUE(t.run(&input, &output));
      // EXPECT rather than ASSERT, so one mismatch does not keep the remaining sizes from running.
      EXPECT_EQ(std::memcmp(out.data(), naive_permute(source, c.shape, c.perm, c.width).data(), bytes), 0);
    }
  });
}

// The gather's block moves: values, 8-byte words and bytes.
TEST(TransposeRun, GatherBlockSizes) {
  // With 4-byte values a block is inner * 4 bytes: 2 gives one 8-byte word, 3 gives 12 bytes and
  // so a word with a remainder, 40 gives 160 bytes.
  for (const uint64_t inner : {1, 2, 3, 4, 5, 16, 17, 32, 40}) {
    const List shape{3, 5, inner};
    const List perm{1, 0, 2};
    SCOPED_TRACE(inner);
    const uint64_t bytes = product(shape) * 4;
    const std::vector<uint8_t> source = pattern(bytes);
    GuardedBuffer out(bytes);
    nimort::permute_data(source.data(), out.data(), shape, perm, 4);
    EXPECT_EQ(std::memcmp(out.data(), naive_permute(source, shape, perm, 4).data(), bytes), 0);
  }
}

}  // namespace

// Matrices long enough that whole tiles start on the cache lines of the output and source
// rows: the first band before those lines and the last, shorter band are edges. Source and
// output sit at several offsets from a line (some not a multiple of the element); the
// bytes after the output stay untouched. Byte matrices whose columns after the first band
// are whole tiles copy the next band's first tile in while the last one of a band goes
// out: 4096 columns at offset 0, 4144 at 16, 4112 at 48 and 4157 at 3 end their bands on
// whole tiles, and 512 columns (too few for a first band) at every offset.
TEST(TransposeRun, LineAlignedTilesAtEveryOffset) {
  const struct {
    uint64_t rows;
    uint64_t columns;
    uint64_t width;
  } cases[] = {
      {4160, 300, 1}, {300, 4160, 1}, {4160, 72, 2},  {2064, 70, 4},  {70, 2064, 4},
      {1040, 2056, 8}, {384, 512, 1}, {260, 4096, 1}, {260, 4144, 1}, {260, 4112, 1}, {260, 4157, 1},
  };
  // Byte distances from a 64-byte line. The pair 3 and 61 is odd, so it is no multiple of the 2, 4
  // and 8 byte elements.
  const struct {
    uint64_t in;
    uint64_t out;
  } offsets[] = {{0, 0}, {16, 16}, {48, 8}, {3, 61}};
  constexpr uint8_t kUntouched = 0xA5;
  for (const auto& c : cases) {
    const uint64_t bytes = c.rows * c.columns * c.width;
    const std::vector<uint8_t> source = pattern(bytes, 5);
    // Computed once per size, outside the path and offset loops, since the reference is slow and
    // does not depend on either.
    const std::vector<uint8_t> expected = naive_permute(source, {c.rows, c.columns}, {1, 0}, c.width);
    nimort::testing::for_each_cpu_path([&](platform::os::CpuCap cap) {
      for (const auto& o : offsets) {
        SCOPED_TRACE(std::string(platform::os::cpu_cap_name(cap)) + " " + std::to_string(c.rows) + "x" +
                     std::to_string(c.columns) + " width " + std::to_string(c.width) + " offsets " +
                     std::to_string(o.in) + "/" + std::to_string(o.out));
        // The shift below is at most 63 bytes, so 64 extra hold the source. The output gets 128,
        // which leaves at least 65 marked bytes behind the data.
        GuardedBuffer in(bytes + 64);
        GuardedBuffer out(bytes + 128);
        // Moves to the next address whose remainder by 64 is the wanted offset. For offset 48 and
        // an address remainder of 16 the step is (48 + 64 - 16) % 64 = 32. Adding 64 first keeps
        // the unsigned difference from going below zero.
        uint8_t* src = in.as<uint8_t>() + (o.in + 64 - reinterpret_cast<uintptr_t>(in.data()) % 64) % 64;
        uint8_t* dst = out.as<uint8_t>() + (o.out + 64 - reinterpret_cast<uintptr_t>(out.data()) % 64) % 64;
        std::memcpy(src, source.data(), bytes);
        // Marks the whole buffer before the transpose, so the bytes in front of dst can be checked
        // as well as those behind it.
        std::memset(out.data(), kUntouched, out.size());
        ASSERT_TRUE(nimort::transpose_2d(src, dst, c.rows, c.columns, c.width));
        ASSERT_EQ(std::memcmp(dst, expected.data(), bytes), 0);
        const uint8_t* end = static_cast<const uint8_t*>(out.data()) + out.size();
        for (const uint8_t* p = out.as<uint8_t>(); p < dst; ++p) ASSERT_EQ(*p, kUntouched);
        for (const uint8_t* p = dst + bytes; p < end; ++p) ASSERT_EQ(*p, kUntouched);
      }
    });
  }
}

// Outputs of 16 MiB and more are written with streaming stores, at a line or off it.
TEST(TransposeRun, StreamedSizesOnEveryPath) {
  const struct {
    uint64_t rows;
    uint64_t columns;
    uint64_t width;
  } cases[] = {{4160, 4100, 1}, {4224, 4096, 1}, {2064, 2050, 4}};
  for (const auto& c : cases) {
    const uint64_t bytes = c.rows * c.columns * c.width;
    // Protects the table: a size lowered below 16 MiB would otherwise pass without reaching the
    // streaming stores.
    ASSERT_GE(bytes, uint64_t{16} << 20);
    const std::vector<uint8_t> source = pattern(bytes, 9);
    const std::vector<uint8_t> expected = naive_permute(source, {c.rows, c.columns}, {1, 0}, c.width);
    nimort::testing::for_each_cpu_path([&](platform::os::CpuCap cap) {
      for (const uint64_t offset : {uint64_t{0}, uint64_t{16}}) {
        SCOPED_TRACE(std::string(platform::os::cpu_cap_name(cap)) + " width " + std::to_string(c.width) +
                     " offset " + std::to_string(offset));
        // Fresh vectors for each offset, so a correct result left from the previous round cannot
        // stand in for missing writes. 64 spare bytes cover the largest shift of 63.
        std::vector<uint8_t> in(bytes + 64);
        std::vector<uint8_t> out(bytes + 64);
        uint8_t* src = in.data() + (offset + 64 - reinterpret_cast<uintptr_t>(in.data()) % 64) % 64;
        uint8_t* dst = out.data() + (offset + 64 - reinterpret_cast<uintptr_t>(out.data()) % 64) % 64;
        std::memcpy(src, source.data(), bytes);
        ASSERT_TRUE(nimort::transpose_2d(src, dst, c.rows, c.columns, c.width));
        ASSERT_EQ(std::memcmp(dst, expected.data(), bytes), 0);
      }
    });
  }
}
