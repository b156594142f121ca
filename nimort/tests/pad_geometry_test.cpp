/*
 * Checks the free functions behind padding: how a pad list is spread over a tensor's axes, which
 * shapes result, which lists are refused, and how the scalar copies place bytes. The tests are
 * mainly tables of literal cases, and the table-driven copy tests also compare with reference
 * functions that are given one before/after pair per axis. There the padded buffer goes straight
 * into the matching depad copy, so one case covers both directions. Pad destinations are filled
 * with 0xAB beforehand, so that a byte nobody wrote cannot pass for a zero.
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
#include "guarded_buffer.h"
#include "log_capture.h"
#include "pad_reference.h"
#include "transform/pad.h"

namespace {

using nimort::testing::GuardedBuffer;
using nimort::testing::LogCapture;
using nimort::testing::PadPairs;
using List = std::vector<uint64_t>;

constexpr const char* kFile = "transform/pad.cpp";
// The largest 64-bit value, 18446744073709551615; adding 1 to it wraps to 0.
constexpr uint64_t kMax = ~uint64_t{0};

// Formats a list as [1,2,3] for failure messages; an empty list gives [].
std::string text(const List& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + std::to_string(v[i]);
  return out + "]";
}

TEST(PadGeometry, ExpandPads) {
  struct Case {
    List pads;
    size_t rank;
    List expanded;
  };
  // With rank 4, a short list that is zero except for its last value describes W: {0, 0, 0, 2}
  // puts the 2 at index 7. With more nonzero entries, as in {1, 2, 3, 4}, the pairs count from N
  // instead. Lists are filled with zeros up to two entries per axis, and longer ones are cut, ten
  // entries at rank 4 to eight, apart from the eight-entry lists of short tensors.
  const Case cases[] = {
      {{0, 1}, 4, {0, 0, 0, 0, 0, 0, 0, 1}},
      {{0, 0, 0, 2}, 4, {0, 0, 0, 0, 0, 0, 0, 2}},
      {{1, 2, 3, 4}, 4, {1, 2, 3, 4, 0, 0, 0, 0}},
      {{0, 0, 1, 2}, 4, {0, 0, 1, 2, 0, 0, 0, 0}},  // C padded: not the W shorthand
      {{0, 0, 0, 0, 0, 3}, 4, {0, 0, 0, 0, 0, 0, 0, 3}},
      {{0, 0, 0, 0, 1, 3}, 4, {0, 0, 0, 0, 1, 3, 0, 0}},
      {{5}, 3, {5, 0, 0, 0, 0, 0}},
      {{1, 2, 3, 4, 5, 6, 7, 8}, 2, {1, 2, 3, 4, 5, 6, 7, 8}},  // eight entries stay below rank 4
      {{1, 2, 3, 4, 5, 6, 7, 8}, 1, {1, 2, 3, 4, 5, 6, 7, 8}},
      {{1, 2, 3, 4}, 2, {1, 2, 3, 4}},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 4, {1, 2, 3, 4, 5, 6, 7, 8}},
      {{1, 2, 3, 4, 5, 6, 7, 8}, 5, {1, 2, 3, 4, 5, 6, 7, 8, 0, 0}},
      {{1, 2, 3}, 5, {1, 2, 3, 0, 0, 0, 0, 0, 0, 0}},
      {{}, 4, {0, 0, 0, 0, 0, 0, 0, 0}},
      {{}, 0, {}},
      {{1, 2, 3, 4, 5, 6}, 2, {1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nimort::expand_pads(c.pads, c.rank), c.expanded) << text(c.pads) << " rank " << c.rank;
  }
}

TEST(PadGeometry, PaddedAndDepaddedShapes) {
  struct Case {
    List shape;
    List pads;
    List padded;        // padded_shape
    List pad_output;    // pad_output_shape
    List depadded;      // depadded_shape of `shape`
    List depad_output;  // depad_output_shape of `shape`
  };
  // In the first row depadded_shape takes the second pair for axis 1 and the last pair for axis 2,
  // so 5 - 1 = 4 and 7 - 1 = 6, while depad_output_shape goes by the view: 3 - 1, 5 - 2 and 7 - 1.
  const Case cases[] = {
      // Only the last pair widens a rank-3 tensor in padded_shape; the trailing-only view
      // of pad_output_shape applies the H and W pairs too.
      {{3, 5, 7}, {0, 0, 0, 1, 0, 2, 0, 1}, {3, 5, 8}, {4, 7, 8}, {3, 4, 6}, {2, 3, 6}},
      {{4, 7, 8}, {0, 0, 0, 1, 0, 2, 0, 1}, {4, 7, 9}, {5, 9, 9}, {4, 6, 7}, {3, 5, 7}},
      {{1, 2, 3, 4}, {0, 0, 0, 0, 1, 1, 0, 0}, {1, 2, 5, 4}, {1, 2, 5, 4}, {1, 2, 1, 4}, {1, 2, 1, 4}},
      {{2, 3}, {1, 0, 0, 2}, {3, 5}, {3, 5}, {1, 1}, {1, 1}},
      {{5, 7}, {0, 2, 0, 1}, {7, 8}, {7, 8}, {3, 6}, {3, 6}},  // view [1, 1, 5, 7]
      {{1, 2, 3, 4}, {0, 1}, {1, 2, 3, 5}, {1, 2, 3, 5}, {1, 2, 3, 3}, {1, 2, 3, 3}},
      {{4}, {0, 0, 0, 0, 0, 0, 1, 2}, {7}, {7}, {1}, {1}},     // rank 1: the last pair is its own
      {{2, 2}, {1, 1, 0, 0}, {4, 2}, {4, 2}, {0, 2}, {0, 2}},  // pads equal to the extent give 0
      {{}, {1, 2}, {}, {}, {}, {}},
      {{1, 2, 3, 4, 5},
       {0, 0, 0, 0, 0, 0, 0, 1, 0, 2},
       {1, 2, 3, 5, 7},
       {1, 2, 3, 5, 7},
       {1, 2, 3, 3, 3},
       {1, 2, 3, 3, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(text(c.shape) + " " + text(c.pads));
    EXPECT_EQ(nimort::padded_shape(c.shape, c.pads), c.padded);
    EXPECT_EQ(nimort::pad_output_shape(c.shape, c.pads), c.pad_output);
    EXPECT_EQ(nimort::depadded_shape(c.shape, c.pads), c.depadded);
    // Depadding undoes padding through the output functions: the first row turns [3,5,7] into
    // [4,7,8], and the second row turns [4,7,8] back into [3,5,7].
    EXPECT_EQ(nimort::depad_output_shape(c.shape, c.pads), c.depad_output);
  }
}

TEST(PadGeometry, ShapeErrors) {
  struct Case {
    List shape;
    List pads;
    bool pad_side;  // padded_shape, else depadded_shape
    std::string message;
    std::string output_message;  // of pad_output_shape / depad_output_shape
  };
  // In the first row 6 - 7 fails on axis 2 of a rank-3 tensor; the view puts an extent of 1 in
  // front, so the same axis is number 3 there. In the wrapping row kMax + 2 becomes 1, which taken
  // alone would fit into 5. In the last row kMax - 4 + 5 is exactly 2^64, the smallest sum that no
  // longer fits.
  const Case cases[] = {
      // The output shape goes through the four-axis view, whose axis it names.
      {{1, 4, 6},
       {0, 0, 0, 0, 0, 7},
       false,
       "Depad exceeds current dimension at axis 2",
       "Depad exceeds current dimension at axis 3"},
      {{3, 1},
       {2, 2, 0, 0},
       false,
       "Depad exceeds current dimension at axis 0",
       "Depad exceeds current dimension at axis 0"},
      // A pad sum that wraps around 64 bits exceeds every extent.
      {{5}, {kMax, 2}, false, "Depad exceeds current dimension at axis 0", "Depad exceeds current dimension at axis 0"},
      {{5, 5},
       {0, 0, kMax, 0},
       true,
       "Padded extent exceeds 64 bits at axis 1",
       "Padded extent exceeds 64 bits at axis 1"},
      {{5}, {kMax - 4, 0}, true, "Padded extent exceeds 64 bits at axis 0", "Padded extent exceeds 64 bits at axis 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(text(c.shape) + " " + text(c.pads));
    if (c.pad_side) {
      EXPECT_NIMORT_ERROR(nimort::padded_shape(c.shape, c.pads), kFile, c.message);
      EXPECT_NIMORT_ERROR(nimort::pad_output_shape(c.shape, c.pads), kFile, c.output_message);
    } else {
      EXPECT_NIMORT_ERROR(nimort::depadded_shape(c.shape, c.pads), kFile, c.message);
      EXPECT_NIMORT_ERROR(nimort::depad_output_shape(c.shape, c.pads), kFile, c.output_message);
    }
  }
}

// An eight-entry list on a tensor of rank 1 to 3 fits only when it pads none of the
// axes the tensor lacks (and, for ranks 2 and 3, has no before-pads); every other such
// list fails wherever a shape is padded or depadded, and in the copies.
TEST(PadGeometry, EightEntryListsOfShortTensors) {
  struct Case {
    List shape;
    List pads;
  };
  const Case unfit[] = {
      {{3, 5, 7}, {0, 2, 0, 0, 0, 0, 0, 1}},                                         // rank 3 lacks N: its after-pad
      {{3, 5, 7}, {1, 0, 0, 0, 0, 0, 0, 0}}, {{3, 5, 7}, {0, 0, 1, 0, 0, 0, 0, 1}},  // a before-pad
      {{5, 7}, {0, 0, 0, 1, 0, 0, 0, 1}},                                            // rank 2 lacks C
      {{5, 7}, {0, 0, 0, 0, 1, 0, 0, 0}},    {{7}, {0, 0, 0, 0, 0, 1, 0, 1}},        // rank 1 lacks H
      {{7}, {2, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : unfit) {
    SCOPED_TRACE(text(c.shape) + " " + text(c.pads));
    const std::string message =
        "Pad list of 8 entries does not fit a rank-" + std::to_string(c.shape.size()) + " tensor";
    EXPECT_FALSE(nimort::normalize_pad_layout(c.shape, c.pads).trailing_only);
    EXPECT_NIMORT_ERROR(nimort::padded_shape(c.shape, c.pads), kFile, message);
    EXPECT_NIMORT_ERROR(nimort::depadded_shape(c.shape, c.pads), kFile, message);
    EXPECT_NIMORT_ERROR(nimort::pad_output_shape(c.shape, c.pads), kFile, message);
    EXPECT_NIMORT_ERROR(nimort::depad_output_shape(c.shape, c.pads), kFile, message);
    // The consistency check answers false for such a list instead of throwing, so it can be used
    // as a plain question.
    EXPECT_FALSE(nimort::layout_is_consistent(c.shape, c.shape, c.pads));
    // The copies fail before they touch a byte (the buffers are too small for anything).
    uint8_t byte = 0xAB;
    EXPECT_NIMORT_ERROR(nimort::copy_with_pad_impl(&byte, &byte, c.shape, c.pads, c.shape, 1), kFile, message);
    EXPECT_NIMORT_ERROR(nimort::copy_with_depad_impl(&byte, &byte, c.shape, c.pads, c.shape, 1), kFile, message);
    EXPECT_EQ(byte, 0xAB);
  }
  // Lists that fit: the copies read the pairs of the tensor's own axes, so that they fill
  // exactly the shape pad_output_shape reports.
  struct Fit {
    List shape;
    List pads;
    PadPairs pairs;  // per axis of the tensor
  };
  const Fit fit[] = {
      {{3, 5, 7}, {0, 0, 0, 1, 0, 2, 0, 1}, {{0, 1}, {0, 2}, {0, 1}}},
      {{3, 5, 7}, {0, 0, 0, 0, 0, 0, 0, 2}, {{0, 0}, {0, 0}, {0, 2}}},
      {{5, 7}, {0, 0, 0, 0, 0, 3, 0, 1}, {{0, 3}, {0, 1}}},
      {{7}, {0, 0, 0, 0, 0, 0, 2, 1}, {{2, 1}}},
  };
  // The first case pads [3,5,7] to [4,7,8], so 210 input bytes become 448 at two bytes per
  // element.
  for (const Fit& c : fit) {
    SCOPED_TRACE(text(c.shape) + " " + text(c.pads));
    const List out_shape = nimort::pad_output_shape(c.shape, c.pads);
    EXPECT_EQ(out_shape, nimort::testing::reference_padded_shape(c.shape, c.pairs));
    const std::vector<uint8_t> in = nimort::testing::pattern_bytes(nimort::testing::reference_elements(c.shape) * 2);
    const std::vector<uint8_t> expected = nimort::testing::reference_pad(c.shape, c.pairs, 2, in.data());
    GuardedBuffer out(expected.size());
    std::memset(out.data(), 0xAB, out.size());
    // Both copies take the dense shape before the pad list and the padded shape after it; only the
    // destination and the source change places.
    nimort::copy_with_pad_impl(out.data(), in.data(), c.shape, c.pads, out_shape, 2);
    EXPECT_TRUE(nimort::testing::same_bytes(out.data(), expected.data(), expected.size()));
    GuardedBuffer back(in.size());
    nimort::copy_with_depad_impl(back.data(), out.data(), c.shape, c.pads, out_shape, 2);
    EXPECT_TRUE(nimort::testing::same_bytes(back.data(), in.data(), in.size()));
  }
}

TEST(PadGeometry, NormalizedView) {
  struct Case {
    List shape;
    List pads;
    bool trailing_only;
    List view_shape;  // checked when trailing_only
    List view_pads;
  };
  // In this table a view needs after-pads only, one pair per axis or the eight-entry form, a rank
  // of at least 2, and a first extent of 1 from rank 4 on. Shorter tensors get ones in front, with
  // zero pairs for them unless the list has eight entries: [5,7] with {0, 2, 0, 1} becomes
  // [1,1,5,7] with the 2 at index 5.
  const Case cases[] = {
      {{3, 5, 7}, {0, 0, 0, 1, 0, 2, 0, 1}, true, {1, 3, 5, 7}, {0, 0, 0, 1, 0, 2, 0, 1}},
      {{3, 5, 7}, {0, 1, 0, 2, 0, 1}, true, {1, 3, 5, 7}, {0, 0, 0, 1, 0, 2, 0, 1}},
      {{5, 7}, {0, 2, 0, 1}, true, {1, 1, 5, 7}, {0, 0, 0, 0, 0, 2, 0, 1}},
      {{5, 7}, {0, 0, 0, 0, 0, 2, 0, 1}, true, {1, 1, 5, 7}, {0, 0, 0, 0, 0, 2, 0, 1}},
      {{1, 2, 3, 4}, {0, 0, 0, 0, 0, 1, 0, 1}, true, {1, 2, 3, 4}, {0, 0, 0, 0, 0, 1, 0, 1}},
      {{1, 2, 3, 4, 5}, {0, 0, 0, 0, 0, 0, 0, 1, 0, 2}, true, {1, 2, 3, 4, 5}, {0, 0, 0, 0, 0, 0, 0, 1, 0, 2}},
      {{5, 7}, {1, 2, 0, 1}, false, {}, {}},
      {{5, 7}, {0, 1, 0, 2, 0, 1}, false, {}, {}},              // neither 4 nor 8 entries
      {{2, 2, 3, 4}, {0, 0, 0, 0, 0, 1, 0, 1}, false, {}, {}},  // first extent
      {{1, 2, 3, 4}, {0, 1}, false, {}, {}},                    // not one pair per axis
      {{1, 2, 3, 4}, {0, 0, 0, 0, 1, 1, 0, 0}, false, {}, {}},
      {{7}, {0, 1}, false, {}, {}},
      {{}, {0, 1}, false, {}, {}},
      {{1, 2}, {}, false, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(text(c.shape) + " " + text(c.pads));
    const nimort::NormalizedPadLayout view = nimort::normalize_pad_layout(c.shape, c.pads);
    EXPECT_EQ(view.trailing_only, c.trailing_only);
    // For a refused list the other fields are not looked at, so no test vouches for what they
    // hold.
    if (!c.trailing_only) continue;
    EXPECT_EQ(view.shape, c.view_shape);
    EXPECT_EQ(view.pads, c.view_pads);
  }
}

TEST(PadGeometry, LayoutConsistency) {
  const List w1 = {0, 0, 0, 0, 0, 0, 0, 1};
  // The arguments are the dense shape, the padded shape and the pads: 3 + 1 = 4 holds, and 2 + 1
  // in the next line does not.
  EXPECT_TRUE(nimort::layout_is_consistent({1, 2, 3, 3}, {1, 2, 3, 4}, w1));
  EXPECT_FALSE(nimort::layout_is_consistent({1, 2, 3, 2}, {1, 2, 3, 4}, w1));
  // A pad of 9 on an extent of 4 is inconsistent, which is reported as false and not as an error.
  EXPECT_FALSE(nimort::layout_is_consistent({1, 2, 3, 4}, {1, 2, 3, 4}, List{0, 0, 0, 0, 0, 0, 0, 9}));
  EXPECT_TRUE(nimort::layout_is_consistent({1, 2, 3, 4}, {1, 2, 3, 4}, List(8, 0)));
  // Rank 3 with an eight-entry list: the shape rules read only the last pair here.
  EXPECT_TRUE(nimort::layout_is_consistent({3, 5, 7}, {3, 5, 8}, List{0, 0, 0, 0, 0, 0, 0, 1}));
}

TEST(PadGeometry, KeyValueTextsAndTheFromList) {
  using Pieces = std::vector<std::pair<std::string, std::string>>;
  // Blanks around keys and values go, blanks inside a value and the brackets stay, and the closing
  // semicolon adds no empty piece.
  EXPECT_EQ(nimort::key_value_pieces(" from = 1, 2 , 3 ; to=[6] ;"), (Pieces{{"from", "1, 2 , 3"}, {"to", "[6]"}}));
  // Splitting happens at the first equals sign, so b=c survives as a value. Pieces without an
  // equals sign are dropped, while an empty key is kept.
  EXPECT_EQ(nimort::key_value_pieces("a=b=c;;noequals; =v"), (Pieces{{"a", "b=c"}, {"", "v"}}));
  EXPECT_EQ(nimort::key_value_pieces(""), Pieces{});

  struct Case {
    std::string text;
    std::optional<List> from;
  };
  const Case cases[] = {
      {" from = 1, 2 , 3 ; to=[6] ;", List{1, 2, 3}},
      {"from=[1,64,7,8];to=[1,64,56]", List{1, 64, 7, 8}},
      {"to=[1];from=[];from=[4,5];from=[6]", List{4, 5}},  // the first list that is not empty
      {"to=[1,2]", std::nullopt},
      {"from", std::nullopt},
      {"From=[1]", std::nullopt},  // keys are exact
      {"", std::nullopt},
  };
  // The list parser accepts missing brackets and blanks around the numbers; a missing list gives
  // nullopt, which a caller can tell from a bad number.
  for (const Case& c : cases) EXPECT_EQ(nimort::parse_reshape_from(c.text), c.from) << c.text;
  // A value that is present but malformed throws instead of counting as absent.
  nimort::testing::expect_throw_text<std::invalid_argument>([] { nimort::parse_reshape_from("from=[1,x]"); },
                                                            "invalid stoull argument");
  // The text is 2^64, one more than the largest value a 64-bit entry can hold.
  nimort::testing::expect_throw_text<std::out_of_range>([] { nimort::parse_reshape_from("from=18446744073709551616"); },
                                                        "stoull argument out of range");
}

// ---------------------------------------------------------------------------------------
// Copies

struct CopyCase {
  const char* name;
  List shape;
  List pads;
  PadPairs pairs;  // what the list means per axis
  // Bytes per element; the buffer sizes below scale with it.
  uint64_t e;
  // Debug line the copy must log, which pins the branch taken and not merely its result.
  const char* pad_path;
  const char* depad_path;
};

// In the rank-4 rows without N pads the line reads nchw_hw while C is unpadded and nchw_chw once
// it is padded. The other rows take a generic path, where outer_rank equals the index of the
// innermost padded axis: pads on axes 2 and 3 of five give 3. If that index is 0, or nothing is
// padded, the line is generic_single_chunk.
const CopyCase kCopyCases[] = {
    {"rows with a margin",
     {2, 3},
     {1, 0, 0, 2},
     {{1, 0}, {0, 2}},
     1,
     "pad scalar path: generic_outer_loop outer_rank=1",
     "depad scalar path: generic_outer_loop outer_rank=1"},
    {"H padded",
     {1, 2, 3, 4},
     {0, 0, 0, 0, 1, 1, 0, 0},
     {{0, 0}, {0, 0}, {1, 1}, {0, 0}},
     1,
     "pad scalar path: nchw_hw",
     "depad scalar path: nchw_hw"},
    {"H and W padded, two samples",
     {2, 3, 2, 3},
     {0, 0, 0, 0, 2, 1, 1, 2},
     {{0, 0}, {0, 0}, {2, 1}, {1, 2}},
     2,
     "pad scalar path: nchw_hw",
     "depad scalar path: nchw_hw"},
    {"C, H and W padded",
     {2, 2, 1, 2},
     {0, 0, 1, 2, 0, 1, 1, 0},
     {{0, 0}, {1, 2}, {0, 1}, {1, 0}},
     4,
     "pad scalar path: nchw_chw",
     "depad scalar path: nchw_chw"},
    {"C only",
     {1, 3, 2, 2},
     {0, 0, 0, 5, 0, 0, 0, 0},
     {{0, 0}, {0, 5}, {0, 0}, {0, 0}},
     1,
     "pad scalar path: nchw_chw",
     "depad scalar path: nchw_chw"},
    {"W shorthand",
     {1, 2, 2, 3},
     {0, 1},
     {{0, 0}, {0, 0}, {0, 0}, {0, 1}},
     1,
     "pad scalar path: nchw_hw",
     "depad scalar path: nchw_hw"},
    {"N padded",
     {2, 1, 2, 2},
     {1, 1, 0, 0, 0, 0, 0, 0},
     {{1, 1}, {0, 0}, {0, 0}, {0, 0}},
     1,
     "pad scalar path: generic_single_chunk",
     "depad scalar path: generic_single_chunk"},
    {"N and H padded",
     {2, 2, 2, 2},
     {1, 0, 0, 0, 0, 1, 0, 0},
     {{1, 0}, {0, 0}, {0, 1}, {0, 0}},
     2,
     "pad scalar path: generic_outer_loop outer_rank=2",
     "depad scalar path: generic_outer_loop outer_rank=2"},
    {"no pad, rank 3",
     {2, 3, 4},
     {0, 0, 0, 0, 0, 0},
     {{0, 0}, {0, 0}, {0, 0}},
     1,
     "pad scalar path: generic_single_chunk",
     "depad scalar path: generic_single_chunk"},
    {"no pad, rank 4",
     {2, 3, 2, 2},
     List(8, 0),
     {{0, 0}, {0, 0}, {0, 0}, {0, 0}},
     1,
     "pad scalar path: nchw_hw",
     "depad scalar path: nchw_hw"},
    {"rank 1",
     {5},
     {2, 3},
     {{2, 3}},
     8,
     "pad scalar path: generic_single_chunk",
     "depad scalar path: generic_single_chunk"},
    {"rank 5, inner axes",
     {2, 1, 2, 3, 2},
     {0, 0, 0, 0, 0, 1, 1, 0, 0, 0},
     {{0, 0}, {0, 0}, {0, 1}, {1, 0}, {0, 0}},
     1,
     "pad scalar path: generic_outer_loop outer_rank=3",
     "depad scalar path: generic_outer_loop outer_rank=3"},
    {"zero extent in front",
     {0, 2, 3},
     {1, 1, 0, 0, 0, 1},
     {{1, 1}, {0, 0}, {0, 1}},
     1,
     "pad scalar path: generic_outer_loop outer_rank=2",
     "depad scalar path: generic_outer_loop outer_rank=2"},
    {"zero extent behind",
     {2, 2, 0},
     {0, 1, 0, 0, 0, 0},
     {{0, 1}, {0, 0}, {0, 0}},
     1,
     "pad scalar path: generic_single_chunk",
     "depad scalar path: generic_single_chunk"},
};

TEST(PadCopies, ExamplesWithTheirPaths) {
  for (const CopyCase& c : kCopyCases) {
    SCOPED_TRACE(c.name);
    // The expected shape comes from the per-axis pairs, so padded_shape has to interpret the raw
    // list correctly to agree with it.
    const List out_shape = nimort::testing::reference_padded_shape(c.shape, c.pairs);
    EXPECT_EQ(nimort::padded_shape(c.shape, c.pads), out_shape);
    const std::vector<uint8_t> in = nimort::testing::pattern_bytes(nimort::testing::reference_elements(c.shape) * c.e);
    const std::vector<uint8_t> expected = nimort::testing::reference_pad(c.shape, c.pairs, c.e, in.data());
    // The row with a zero extent in front turns [0,2,3] into [2,2,4]: 16 zero bytes out of an
    // empty input. The row with one behind yields [3,2,0], so input and output both have size 0.
    GuardedBuffer out(expected.size());
    std::memset(out.data(), 0xAB, out.size());  // padding must come out zero
    {
      // The capture lives only as long as this block, so the pad's debug line is not counted
      // against the depad below.
      LogCapture capture;
      nimort::copy_with_pad_impl(out.data(), in.data(), c.shape, c.pads, out_shape, c.e);
      EXPECT_EQ(capture.at(spdlog::level::debug), std::vector<std::string>{c.pad_path});
    }
    EXPECT_TRUE(nimort::testing::same_bytes(out.data(), expected.data(), expected.size()));

    GuardedBuffer back(in.size());
    {
      LogCapture capture;
      nimort::copy_with_depad_impl(back.data(), out.data(), c.shape, c.pads, out_shape, c.e);
      EXPECT_EQ(capture.at(spdlog::level::debug), std::vector<std::string>{c.depad_path});
    }
    EXPECT_TRUE(nimort::testing::same_bytes(back.data(), in.data(), in.size()));
  }
}

// Spells the bytes out by hand, so these two layouts are checked without the reference functions.
TEST(PadCopies, HandWrittenLayouts) {
  // [2, 3] with a zero row in front and two zero bytes behind each row.
  const uint8_t in[6] = {1, 2, 3, 4, 5, 6};
  // Three padded rows of 5 bytes: one zero row from the before-pad on axis 0, then the two data
  // rows.
  uint8_t out[15];
  std::memset(out, 0xAB, sizeof(out));
  nimort::copy_with_pad_impl(out, in, {2, 3}, {1, 0, 0, 2}, {3, 5}, 1);
  const uint8_t expected[15] = {0, 0, 0, 0, 0, 1, 2, 3, 0, 0, 4, 5, 6, 0, 0};
  EXPECT_TRUE(nimort::testing::same_bytes(out, expected, sizeof(out)));

  // [1, 2, 3, 4] with H padded by one on each side: a zero row, three rows, a zero row.
  uint8_t in4[24];
  for (int i = 0; i < 24; ++i) in4[i] = static_cast<uint8_t>(i + 1);
  uint8_t out4[40];
  std::memset(out4, 0xAB, sizeof(out4));
  nimort::copy_with_pad_impl(out4, in4, {1, 2, 3, 4}, {0, 0, 0, 0, 1, 1, 0, 0}, {1, 2, 5, 4}, 1);
  // Each output plane is 5 * 4 = 20 bytes and each input plane 12. Plane 1 therefore starts at
  // byte 20, with its data at 24 to 35, read from input bytes 12 to 23.
  for (int plane = 0; plane < 2; ++plane) {
    const uint8_t* p = out4 + plane * 20;
    for (int b = 0; b < 4; ++b) EXPECT_EQ(p[b], 0);
    for (int b = 0; b < 12; ++b) EXPECT_EQ(p[4 + b], in4[plane * 12 + b]);
    for (int b = 0; b < 4; ++b) EXPECT_EQ(p[16 + b], 0);
  }
}

// Rank 0 is an error in both copies, unlike in the shape functions above, which return an empty
// shape for it.
TEST(PadCopies, EmptyRankFails) {
  uint8_t byte = 0;
  EXPECT_NIMORT_ERROR(nimort::copy_with_pad_impl(&byte, &byte, {}, {1, 1}, {}, 1), kFile,
                      "Empty tensor rank is not supported");
  EXPECT_NIMORT_ERROR(nimort::copy_with_depad_impl(&byte, &byte, {}, {1, 1}, {}, 1), kFile,
                      "Empty tensor rank is not supported");
}

// Every row size of the small-copy rule and beyond it, strided on both sides, with and
// without margins; the destinations end where the last row ends.
TEST(PadCopies, RowMoversOfEverySize) {
  for (uint64_t row = 0; row <= 80; ++row) {
    for (const uint64_t left : {0, 1, 3}) {
      for (const uint64_t right : {0, 2, 5}) {
        SCOPED_TRACE("row " + std::to_string(row) + " left " + std::to_string(left) + " right " +
                     std::to_string(right));
        const uint64_t rows = 3;
        // Both strides exceed the bytes in a row, by 7 in the source and by 3 in the destination,
        // so a stride mixed up with a row length would shift the second row.
        const uint64_t src_stride = row + 7;
        const uint64_t dst_stride = left + row + right + 3;
        const std::vector<uint8_t> src = nimort::testing::pattern_bytes((rows - 1) * src_stride + row, 5);
        // The gap after the last row is left out of both sizes. For row 3, left 1 and right 2 the
        // strides are 10 and 9, giving 2 * 10 + 3 = 23 source bytes and 2 * 9 + 6 = 24 destination
        // bytes.
        const uint64_t dst_bytes = (rows - 1) * dst_stride + left + row + right;
        GuardedBuffer dst(dst_bytes);
        std::memset(dst.data(), 0xAB, dst_bytes);
        nimort::copy_rows_with_margins(dst.as<uint8_t>(), dst_stride, src.data(), src_stride, rows, left, row, right);
        // Gaps between rows keep 0xAB in the expected bytes as well, which shows that the mover
        // writes its zeros only into the margins.
        std::vector<uint8_t> expected(dst_bytes, 0xAB);
        for (uint64_t r = 0; r < rows; ++r) {
          uint8_t* d = expected.data() + r * dst_stride;
          std::memset(d, 0, left);
          std::memcpy(d + left, src.data() + r * src_stride, row);
          std::memset(d + left + row, 0, right);
        }
        EXPECT_TRUE(nimort::testing::same_bytes(dst.data(), expected.data(), dst_bytes));
      }
    }
  }
  // Contiguous on both sides: one block.
  const std::vector<uint8_t> src = nimort::testing::pattern_bytes(300);
  GuardedBuffer dst(300);
  // Stride and row length are both 100, so the three rows lie end to end as 300 bytes.
  nimort::copy_rows(dst.as<uint8_t>(), 100, src.data(), 100, 3, 100);
  EXPECT_TRUE(nimort::testing::same_bytes(dst.data(), src.data(), 300));
  // With no rows, and in the next line with rows of no bytes, null pointers are accepted.
  nimort::copy_rows(nullptr, 0, nullptr, 0, 0, 5);  // nothing to move
  nimort::copy_rows(nullptr, 0, nullptr, 0, 5, 0);
}

}  // namespace
