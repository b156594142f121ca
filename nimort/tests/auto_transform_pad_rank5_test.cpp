// AutoTransform::pad_tensor on rank 5 with a batch above 1 and two padded axes, against the
// plain element loop of pad_reference.h; the destination ends at an inaccessible page.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "guarded_buffer.h"
#include "pad_reference.h"
#include "transform/auto_transform.h"

namespace {

using nimort::AutoTransform;
using nimort::testing::GuardedBuffer;
using nimort::testing::PadPairs;
using nimort::testing::reference_elements;
using nimort::testing::reference_pad;
using Shape = std::vector<uint64_t>;

TEST(AutoTransformPadRank5, TwoPaddedAxesAndABatchAgainstANaiveLoop) {
  struct Case {
    Shape from, to;
    uint64_t e;
  };
  const Case cases[] = {
      {{2, 3, 2, 4, 5}, {2, 4, 2, 4, 8}, 4},  // axes 1 and 4
      {{3, 2, 3, 2, 3}, {3, 2, 5, 4, 3}, 2},  // axes 2 and 3, the innermost dense
      {{2, 2, 3, 3, 2}, {2, 3, 3, 3, 4}, 1},  // axes 1 and 4, bytes
  };
  uint32_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "to " << c.to[0] << "x" << c.to[1] << "x" << c.to[2] << "x" << c.to[3]
                                      << "x" << c.to[4] << ", " << c.e << "-byte elements");
    // pad_tensor pads at the end of every axis.
    PadPairs pairs;
    for (size_t k = 0; k < c.from.size(); ++k) pairs.emplace_back(0, c.to[k] - c.from[k]);
    const std::vector<uint8_t> src = nimort::testing::pattern_bytes(reference_elements(c.from) * c.e, seed++);
    GuardedBuffer dst(reference_elements(c.to) * c.e);
    std::memset(dst.data(), 0xA5, dst.size());
    AutoTransform::pad_tensor(src.data(), dst.data(), c.from, c.to, c.e);
    const std::vector<uint8_t> got(dst.as<uint8_t>(), dst.as<uint8_t>() + dst.size());
    EXPECT_EQ(got, reference_pad(c.from, pairs, c.e, src.data()));
  }
}

}  // namespace
