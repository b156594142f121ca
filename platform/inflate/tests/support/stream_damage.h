#pragma once

// Randomly damaged copies of good zlib streams, for tests that compare a decoder's
// verdict with zlib's on the same bytes.

#include <cstdint>
#include <random>

namespace platform::inflate::testing {

// One damaged copy of `good` (a byte container: std::string or std::vector<uint8_t>):
// flipped bits, an overwritten run, a cut, an inserted or dropped byte, a flipped bit in
// the header or the trailer, or junk after the end (which leaves the stream good).
template <typename Bytes>
Bytes damaged(const Bytes& good, std::mt19937& rng) {
  using Byte = typename Bytes::value_type;
  Bytes bad = good;
  if (bad.empty()) return bad;
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  auto random_byte = [&] { return static_cast<Byte>(rng()); };
  switch (rng() % 8) {
    case 0:
      for (std::size_t flips = 1 + pick(8); flips > 0; --flips)
        bad[pick(bad.size())] ^= static_cast<Byte>(1u << pick(8));
      break;
    case 1:
      for (std::size_t at = pick(bad.size()), n = 1 + pick(16); n > 0 && at < bad.size(); --n, ++at)
        bad[at] = random_byte();
      break;
    case 2:
      bad.resize(pick(bad.size()));
      break;
    case 3:
      bad.insert(bad.begin() + static_cast<std::ptrdiff_t>(pick(bad.size() + 1)), random_byte());
      break;
    case 4:
      bad.erase(bad.begin() + static_cast<std::ptrdiff_t>(pick(bad.size())));
      break;
    case 5:
      bad[pick(bad.size() < 2 ? bad.size() : 2)] ^= static_cast<Byte>(1u << pick(8));
      break;
    case 6:
      bad[bad.size() - 1 - pick(bad.size() < 4 ? bad.size() : 4)] ^= static_cast<Byte>(1u << pick(8));
      break;
    default:
      for (std::size_t n = 1 + pick(16); n > 0; --n) bad.push_back(random_byte());
      break;
  }
  return bad;
}

}  // namespace platform::inflate::testing
