/*
 * Checks tarq's utility functions, mostly with tables of inputs and expected results: library
 * identity, name decorations, rounding modes, MD5 digests and the resolution of strided slices.
 * The slice tests share a fixture whose slice() builds a small graph with begin, end, strides and
 * masks as op attributes, and whose run() passes that op to validate_strided_slice and collects
 * the resolved values. The fixture owns every graph it builds, so the raw op pointers stay valid
 * until the test ends. Refused input aborts the process and is checked by message in the death
 * tests.
 */
#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>

#include "graph_builder.h"
#include "tarq/util/tool_function.h"
#include "tarq/util/version.h"
#include "test_util.h"

namespace {

using tarq_test::escape_regex;

// The name contains the version, so this literal has to change along with it. The id must be the
// full 40-character hash, not a shortened one.
TEST(ToolFunction, LibraryNameAndId) {
  EXPECT_EQ(tarq::get_lib_name(), "tarq.3.5.0");
  EXPECT_EQ(tarq::get_lib_id(), brelan_ai_runtime_get_git_commit_hash());
  EXPECT_EQ(tarq::get_lib_id().size(), 40u);
}

// Each new prefix goes in front of the earlier ones, so the last one added is read first. Leading
// underscores stay ahead of the prefix, but a double underscore inside the name has no effect.
TEST(ToolFunction, NameDecorations) {
  std::string name = "x";
  tarq::add_prefix_helper(name, "a");
  EXPECT_EQ(name, "(a)x");
  tarq::add_prefix_helper(name, "b");
  EXPECT_EQ(name, "(b)(a)x");
  tarq::add_suffix_helper(name, "s");
  EXPECT_EQ(name, "(b)(a)x(s)");
  std::string dunder = "__x";
  tarq::add_prefix_helper(dunder, "a");
  EXPECT_EQ(dunder, "__(a)x");
  std::string inner = "a__x";
  tarq::add_prefix_helper(inner, "p");
  EXPECT_EQ(inner, "(p)a__x");

  using V = std::vector<std::string>;
  // Decorations come out in the order their parentheses close, and the bare name comes last. In
  // x(p(q)r) the inner q closes first, leaving pr for the outer pair. An unclosed parenthesis is
  // ordinary text.
  EXPECT_EQ(tarq::extract_xfix("(b)(a)x(s)"), (V{"b", "a", "s", "x"}));
  EXPECT_EQ(tarq::extract_xfix("x(p(q)r)"), (V{"q", "pr", "x"}));
  EXPECT_EQ(tarq::extract_xfix("plain"), V{"plain"});
  EXPECT_EQ(tarq::extract_xfix("x(open"), V{"x(open"});
  EXPECT_EQ(tarq::remove_xfix("(b)(a)x(s)"), "x");
}

// The modes differ only on ties: STD_ROUND goes away from zero, KVU_ROUND toward positive
// infinity, PY3_ROUND to the even neighbour. So -2.5 gives -3, -2 and -2, while -1.5 gives -2, -1
// and -2.
TEST(ToolFunction, Rounding) {
  struct Case {
    float in, std_round, kvu_round, py3_round;
  } cases[] = {
      {0.5f, 1.0f, 1.0f, 0.0f},     {-0.5f, -1.0f, -0.0f, -0.0f}, {1.4999f, 1.0f, 1.0f, 1.0f},
      {2.5f, 3.0f, 3.0f, 2.0f},     {-2.5f, -3.0f, -2.0f, -2.0f}, {3.5f, 4.0f, 4.0f, 4.0f},
      {-2.6f, -3.0f, -3.0f, -3.0f}, {-1.5f, -2.0f, -1.0f, -2.0f}, {7.0f, 7.0f, 7.0f, 7.0f},
  };
  for (const auto& c : cases) {
    const float s = tarq::xround(c.in, "STD_ROUND");
    const float k = tarq::xround(c.in, "KVU_ROUND");
    const float p = tarq::xround(c.in, "PY3_ROUND");
    EXPECT_EQ(s, c.std_round) << c.in;
    EXPECT_EQ(k, c.kvu_round) << c.in;
    EXPECT_EQ(p, c.py3_round) << c.in;
    // EXPECT_EQ takes -0.0f and 0.0f as equal, so the sign of a zero result, as for -0.5, needs a
    // check of its own.
    EXPECT_EQ(std::signbit(k), std::signbit(c.kvu_round)) << c.in;
    EXPECT_EQ(std::signbit(p), std::signbit(c.py3_round)) << c.in;
  }
  EXPECT_TRUE(std::isnan(tarq::xround(std::numeric_limits<float>::quiet_NaN(), "KVU_ROUND")));
  EXPECT_EQ(tarq::internal::kvu_round_float(-2.5f), -2.0f);
  // Half to even whatever the current rounding mode, which is restored afterwards.
  ASSERT_EQ(std::fesetround(FE_UPWARD), 0);
  // A rounding that followed the current upward mode would give 3 here.
  EXPECT_EQ(tarq::internal::py3_round_float(2.5f), 2.0f);
  EXPECT_EQ(std::fegetround(), FE_UPWARD);
  // The rounding mode belongs to the thread and would otherwise carry over into later tests.
  std::fesetround(FE_TONEAREST);
}

// Mode names are case-sensitive: STD_ROUND is accepted, its lower-case spelling aborts.
TEST(ToolFunctionDeathTest, UnknownRoundMode) {
  EXPECT_DEATH(tarq::xround(1.0f, "std_round"),
               escape_regex("std_round is not supported by tarq now, if you require this mode, please contact us."));
}

// The literal digests pin the algorithm itself; the loop below only compares the file and buffer
// versions with each other, at sizes on and around 1024 where a block-wise reader could go wrong.
TEST(ToolFunction, Md5OfBufferAndFile) {
  EXPECT_EQ(tarq::get_md5_of_buffer("", 0), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(tarq::get_md5_of_buffer("abc", 3), "900150983cd24fb0d6963f7d28e17f72");
  const std::string path = testing::TempDir() + "tarq_md5_test.bin";
  for (size_t size : {size_t{0}, size_t{1}, size_t{1023}, size_t{1024}, size_t{1025}, size_t{2048}}) {
    std::string content;
    // The cast keeps the low byte, so the content runs 7, 38, 69 and so on, repeating after 256
    // bytes. Longer contents therefore include zero and newline bytes, which is why the file is
    // written in binary mode.
    for (size_t i = 0; i < size; ++i) content += static_cast<char>(i * 31 + 7);
    {
      // The enclosing block closes the stream, so the data is flushed before the file is read
      // back.
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    EXPECT_EQ(tarq::get_md5_of_file(path), tarq::get_md5_of_buffer(content.data(), content.size())) << size;
  }
  std::remove(path.c_str());
}

// A missing file must abort, not yield the digest of empty content.
TEST(ToolFunctionDeathTest, Md5OfMissingFile) {
  EXPECT_DEATH(tarq::get_md5_of_file("/nonexistent/file.bin"),
               escape_regex("Check failed: !file.fail() /nonexistent/file.bin doesn't exist."));
}

// A slice op of a type nobody registered over an input of the given shape.
class StridedSlice : public ::testing::Test {
 protected:
  void SetUp() override { tarq_test::register_test_types(); }

  tarq::Op* slice(const std::vector<int>& shape, const std::vector<int>& b, const std::vector<int>& e,
                  const std::vector<int>& s, const std::map<std::string, int>& masks = {}) {
    auto g = tarq::Graph::create("g");
    tarq::Op* input = tarq_test::add_src(g.get(), "in", {1});
    // The source is added with a placeholder shape and its output is then swapped for a tensor of
    // the requested shape, before the slice op is connected to it.
    input->replace_output_tensor(tarq::Tensor::create("in", shape, tarq::DataType::FLOAT, 32));
    auto attrs = tarq_test::src_attrs({1});
    attrs->set_attr("begin", b);
    attrs->set_attr("end", e);
    attrs->set_attr("strides", s);
    // Masks that a case does not list are left unset on the op instead of being stored as 0.
    for (const auto& [key, value] : masks) attrs->set_attr(key, value);
    tarq::Op* op = g->add_op("slice", "tool_test_strided_slice", std::move(attrs), {{"input", {input}}});
    // Moving the unique_ptr does not move the graph itself, so op remains valid.
    graphs_.push_back(std::move(g));
    return op;
  }

  struct Result {
    std::vector<int> begin, end, strides, shape;
  };
  Result run(tarq::Op* op) {
    const size_t rank = op->get_input_tensor("input", 0)->get_shape().size();
    // The first three vectors enter with one zero per input dimension. The shape starts empty
    // because its length can differ from the rank: a new axis lengthens it, a shrunk axis shortens
    // it.
    Result r{std::vector<int>(rank), std::vector<int>(rank), std::vector<int>(rank), {}};
    tarq::validate_strided_slice(op, r.begin, r.end, r.strides, r.shape);
    return r;
  }

  std::vector<std::unique_ptr<tarq::Graph>> graphs_;
};
using StridedSliceDeathTest = StridedSlice;

TEST_F(StridedSlice, WorkedExamples) {
  auto r = run(slice({4, 6}, {1, 0}, {3, 6}, {1, 2}));
  EXPECT_EQ(r.begin, (std::vector<int>{1, 0}));
  EXPECT_EQ(r.end, (std::vector<int>{3, 6}));
  EXPECT_EQ(r.strides, (std::vector<int>{1, 2}));
  EXPECT_EQ(r.shape, (std::vector<int>{2, 3}));

  // Bit 0 turns axis 0 into the single index 1: the given end 3 is replaced by begin + 1 = 2, and
  // the axis disappears from the shape.
  r = run(slice({4, 6}, {1, 0}, {3, 6}, {1, 2}, {{"shrink_axis_mask", 1}}));
  EXPECT_EQ(r.begin[0], 1);
  EXPECT_EQ(r.end[0], 2);
  EXPECT_EQ(r.shape, std::vector<int>{3});

  // Out-of-range bounds of a plain range are clamped to the dimension, not refused: 7 and 9 both
  // become 4, leaving an empty result.
  r = run(slice({4}, {7}, {9}, {1}));
  EXPECT_EQ(r.begin, std::vector<int>{4});
  EXPECT_EQ(r.end, std::vector<int>{4});
  EXPECT_EQ(r.shape, std::vector<int>{0});
}

// Expected shapes are Python's len(range(d)[b:e:s]) and the numpy shapes of x[...] for
// the mask cases.
TEST_F(StridedSlice, ShapesAgainstPythonSlices) {
  struct Case {
    const char* what;
    std::vector<int> shape, b, e, s;
    // Bit i of a mask refers to entry i of begin, end and strides. With begin_mask and end_mask
    // both 2, axis 1 of size 8 is walked whole in steps of 3, reaching 0, 3 and 6, hence 3
    // elements.
    std::map<std::string, int> masks;
    // A dimension of -1 stays -1 in the result, unless it is shrunk to one index and so removed.
    std::vector<int> expected;
  } cases[] = {
      {"step 3 with remainder", {10}, {1}, {10}, {3}, {}, {3}},
      {"negative begin", {10}, {-3}, {10}, {1}, {}, {3}},
      {"negative end", {10}, {0}, {-1}, {2}, {}, {5}},
      {"reverse", {5}, {4}, {0}, {-1}, {}, {4}},
      {"reverse to the start", {5}, {4}, {0}, {-1}, {{"end_mask", 1}}, {5}},
      {"masked begin and end", {3, 8}, {2, 0}, {3, 0}, {1, 3}, {{"begin_mask", 2}, {"end_mask", 2}}, {1, 3}},
      {"empty when directions disagree", {6}, {4}, {1}, {1}, {}, {0}},
      {"ellipsis first", {2, 3, 4}, {0, 1, 0}, {0, 3, 2}, {1, 1, 1}, {{"ellipsis_mask", 1}}, {2, 2, 2}},
      {"new axis", {4}, {0}, {1}, {1}, {{"new_axis_mask", 1}}, {1, 4}},
      {"shrink last", {4, 6}, {0, -1}, {4, 0}, {1, 1}, {{"shrink_axis_mask", 2}}, {4}},
      {"unknown dimension", {-1, 6}, {0, 0}, {2, 6}, {1, 2}, {}, {-1, 3}},
      {"unknown dimension that shrinks", {-1, 6}, {0, 0}, {1, 6}, {1, 2}, {{"shrink_axis_mask", 1}}, {3}},
  };
  for (const auto& c : cases) EXPECT_EQ(run(slice(c.shape, c.b, c.e, c.s, c.masks)).shape, c.expected) << c.what;
}

// A negative index counts from the end whatever the step's sign, as Python's slices do:
// the expected shapes, starts and stops are len(range(d)[b:e:s]) and the range's own
// start and stop.
TEST_F(StridedSlice, NegativeStridesWithNegativeIndicesAgainstPythonSlices) {
  // The most negative int serves as an end that lies before the start of any dimension; after
  // counting from the end it is still far below -1 and is clamped there.
  constexpr int kMin = std::numeric_limits<int>::min();
  struct Case {
    const char* what;
    std::vector<int> shape, b, e, s;
    std::map<std::string, int> masks;
    // These are resolved positions, where a stop of -1 lies just before element 0. They must not
    // be resolved a second time: on a dimension of 5 that stop would turn into 4 and the full
    // reversal would become empty.
    std::vector<int> expected, start, stop;
  } cases[] = {
      {"reversal as exporters write it", {5}, {-1}, {kMin}, {-1}, {}, {5}, {4}, {-1}},
      {"two axes", {6, 10}, {5, 9}, {-7, -11}, {-2, -3}, {}, {3, 4}, {5, 9}, {-1, -1}},
      {"both counted from the end", {5}, {-2}, {-5}, {-1}, {}, {3}, {3}, {0}},
      {"step 2 down to the start", {5}, {-1}, {-6}, {-2}, {}, {3}, {4}, {-1}},
      {"begin before the start", {5}, {-10}, {0}, {-1}, {}, {0}, {-1}, {0}},
      {"end -1 is the last element", {5}, {3}, {-1}, {-1}, {}, {0}, {3}, {4}},
      {"negative begin, positive end", {7}, {-3}, {1}, {-2}, {}, {2}, {4}, {1}},
      {"both beyond the dimension", {4}, {10}, {-10}, {-1}, {}, {4}, {3}, {-1}},
      {"masked begin, negative end", {5}, {-3}, {-3}, {-1}, {{"begin_mask", 1}}, {2}, {4}, {2}},
      {"negative end, masked end", {5}, {-2}, {0}, {-1}, {{"end_mask", 1}}, {4}, {3}, {-1}},
      // Indices that are not negative are unchanged.
      {"non-negative indices", {5}, {4}, {0}, {-1}, {}, {4}, {4}, {0}},
      {"mixed axes", {3, 4}, {0, -2}, {3, -5}, {1, -1}, {}, {3, 3}, {0, 2}, {3, -1}},
  };
  for (const auto& c : cases) {
    const auto r = run(slice(c.shape, c.b, c.e, c.s, c.masks));
    EXPECT_EQ(r.shape, c.expected) << c.what;
    // The shape alone could hide wrong bounds, since different starts and stops can give the same
    // count.
    EXPECT_EQ(r.begin, c.start) << c.what;
    EXPECT_EQ(r.end, c.stop) << c.what;
  }
}

// Start and stop are already resolved here, so -1 means before element 0: 9 down to -1 by -3
// visits 9, 6, 3 and 0. A step pointing away from the stop, or a step of 0, counts 0.
TEST(SliceAxis, CountsTheIndicesOfOneWalk) {
  struct Case {
    std::int64_t start, stop, step, count;
  } cases[] = {{0, 10, 3, 4}, {1, 10, 3, 3}, {4, -1, -1, 5}, {4, -1, -2, 3}, {3, 3, 1, 0},
               {4, 1, 1, 0},  {1, 4, -1, 0}, {0, 5, 0, 0},   {-1, 4, -1, 0}, {9, -1, -3, 4}};
  for (const auto& c : cases)
    EXPECT_EQ(tarq::slice_count(c.start, c.stop, c.step), c.count) << c.start << ":" << c.stop << ":" << c.step;
  // The same walk from raw indices: on a dimension of 5, begin -1 becomes 4 and the end is clamped
  // to -1, so 5 elements are visited.
  const tarq::SliceAxis axis = tarq::slice_axis(-1, std::numeric_limits<int>::min(), -1, 5, false, false);
  EXPECT_EQ(axis.start, 4);
  EXPECT_EQ(axis.stop, -1);
  EXPECT_EQ(axis.step, -1);
  EXPECT_EQ(axis.count, 5);
}

// Empty begin and end mean the bounds are unknown, so the result dimensions are -1 although the
// input shape is known. Masks covering both axes make the bounds unnecessary: 4 elements at step
// 1, and 5, 3, 1 at step -2.
TEST_F(StridedSlice, BeginOrEndNotGiven) {
  auto r = run(slice({4, 6}, {}, {}, {1, 2}));
  EXPECT_EQ(r.shape, (std::vector<int>{-1, -1}));
  r = run(slice({4, 6}, {}, {}, {1, -2}, {{"begin_mask", 3}, {"end_mask", 3}}));
  EXPECT_EQ(r.shape, (std::vector<int>{4, 3}));
}

// Begin and end must either both be empty or both match strides in length. An ellipsis_mask of 3
// has two bits set and so asks for two ellipses.
TEST_F(StridedSliceDeathTest, Refusals) {
  EXPECT_DEATH(run(slice({4}, {0}, {1}, {0})),
               escape_regex("tarq::Op{name = slice, type = tool_test_strided_slice}'s strides[0] must be non-zero"));
  EXPECT_DEATH(run(slice({4, 4}, {0, 0}, {1, 1}, {1, 1}, {{"ellipsis_mask", 3}})),
               escape_regex("Multiple ellipses in slice spec not allowed"));
  EXPECT_DEATH(run(slice({4, 4}, {0, 0}, {1}, {1, 1})),
               escape_regex("Expected begin, end, and strides to be 1D equal size tensors, but got shapes {0, 0}, {1}, "
                            "and {1, 1} instead."));
  EXPECT_DEATH(run(slice({4, 4}, {}, {1}, {1, 1})),
               escape_regex("Expected begin, end, and strides to be 1D equal size tensors, but got shape {1, 1} for "
                            "strides."));
  EXPECT_DEATH(run(slice({4}, {-1}, {0}, {-1}, {{"shrink_axis_mask", 1}})),
               escape_regex("only stride 1 allowed on non-range indexing."));
  // Unlike the bounds of a range, a shrunk index is not clamped: 5 on a dimension of 4 is fatal.
  EXPECT_DEATH(run(slice({4}, {5}, {6}, {1}, {{"shrink_axis_mask", 1}})),
               escape_regex("slice index 5 of dimension 0 out of bounds."));
}

TEST_F(StridedSliceDeathTest, AttributesShorterThanTheRankOrRankTooLarge) {
  EXPECT_DEATH(run(slice({4, 6}, {0}, {1}, {1})),
               escape_regex("tarq::Op{name = slice, type = tool_test_strided_slice}'s attribute begin has 1 entries, "
                            "but position 1 of its 2-dimensional input needs one."));
  // The length of strides is checked even when begin and end are not given.
  EXPECT_DEATH(run(slice({4, 6}, {}, {}, {1})), escape_regex("'s attribute strides has 1 entries"));
  // Masks are int attributes with one bit per position, so a 32nd position would fall on the sign
  // bit.
  EXPECT_DEATH(run(slice(std::vector<int>(32, 1), {}, {}, std::vector<int>(32, 1))),
               escape_regex("'s input has 32 dimensions; strided slices support fewer than 32."));
}

}  // namespace
