// AutoTransform::pad_tensor on rank 5 with a batch above 1 and two padded axes, against a
// naive element loop; the destination ends at an inaccessible page.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "guarded_buffer.h"
#include "transform/auto_transform.h"

namespace {

using nimort::AutoTransform;
using nimort::testing::GuardedBuffer;
using Shape = std::vector<uint64_t>;

// Element i of the dense source at the same index of the zeroed destination.
std::vector<uint8_t> naive_pad(const std::vector<uint8_t>& src, const Shape& from, const Shape& to, uint64_t e) {
  uint64_t total = e;
  for (uint64_t d : to) total *= d;
  std::vector<uint8_t> out(total, 0);
  uint64_t count = 1;
  for (uint64_t d : from) count *= d;
  for (uint64_t flat = 0; flat < count; ++flat) {
    uint64_t rest = flat, at = 0, scale = 1;
    for (size_t k = from.size(); k-- > 0;) {
      at += (rest % from[k]) * scale;
      rest /= from[k];
      scale *= to[k];
    }
    std::memcpy(out.data() + at * e, src.data() + flat * e, e);
  }
  return out;
}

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
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "to " << c.to[0] << "x" << c.to[1] << "x" << c.to[2] << "x" << c.to[3]
                                      << "x" << c.to[4] << ", " << c.e << "-byte elements");
    uint64_t count = 1, padded = 1;
    for (uint64_t d : c.from) count *= d;
    for (uint64_t d : c.to) padded *= d;
    std::vector<uint8_t> src(count * c.e);
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 13 + 1);
    GuardedBuffer dst(padded * c.e);
    std::memset(dst.data(), 0xA5, dst.size());
    AutoTransform::pad_tensor(src.data(), dst.data(), c.from, c.to, c.e);
    const std::vector<uint8_t> got(dst.as<uint8_t>(), dst.as<uint8_t>() + dst.size());
    EXPECT_EQ(got, naive_pad(src, c.from, c.to, c.e));
  }
}

}  // namespace
