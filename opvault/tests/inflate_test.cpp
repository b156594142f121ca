// Inflation of one-chunk and two-chunk streams, and how damaged streams are refused.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <stdexcept>

#include "inflate.h"

namespace {

using ::testing::HasSubstr;

std::string deflate_bytes(const std::string& data) {
  uLongf size = compressBound(data.size());
  std::string out(size, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                      data.size(), 6),
            Z_OK);
  out.resize(size);
  return out;
}

std::string payload(const std::string& kind, std::size_t size) {
  std::string s(size, '\0');
  std::mt19937 rng(static_cast<unsigned>(size));
  for (std::size_t i = 0; i < size; ++i) {
    if (kind == "random") s[i] = static_cast<char>(rng());
    if (kind == "pattern") s[i] = static_cast<char>((i * 7) ^ (i >> 9));
  }
  return s;
}

const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }
std::uint32_t u32(std::size_t n) { return static_cast<std::uint32_t>(n); }

std::string inflate_split(const std::string& stream, std::size_t first, std::uint32_t size) {
  const unsigned char* chunks[2] = {bytes(stream), bytes(stream) + first};
  const std::uint32_t sizes[2] = {u32(first), u32(stream.size() - first)};
  return opvault::inflate_blob_chunks(size, chunks, sizes);
}

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no error";
}

TEST(Inflate, OneChunkGivesBackTheBytes) {
  for (const char* kind : {"zeros", "random", "pattern"})
    for (std::size_t size : {0u, 1u, 24u, 65543u, 1u << 20}) {
      const std::string data = payload(kind, size);
      const std::string stream = deflate_bytes(data);
      const std::string out = opvault::inflate_blob(u32(size), u32(stream.size()), bytes(stream));
      EXPECT_TRUE(out == data) << kind << " " << size;
    }
}

TEST(Inflate, TwoChunksGiveBackTheBytesWhereverTheSplitFalls) {
  const std::string data = payload("random", 300000) + payload("pattern", 200000);
  const std::string stream = deflate_bytes(data);
  for (std::size_t first : {std::size_t{1}, std::size_t{2}, stream.size() / 2, stream.size() - 1, stream.size()})
    EXPECT_TRUE(inflate_split(stream, first, u32(data.size())) == data) << "split at " << first;
}

TEST(Inflate, EachCallCountsOneInflation) {
  const std::string stream = deflate_bytes("abc");
  const auto before = opvault::inflation_count();
  opvault::inflate_blob(3, u32(stream.size()), bytes(stream));
  inflate_split(stream, 4, 3);
  EXPECT_EQ(opvault::inflation_count() - before, 2u);
}

TEST(Inflate, DamagedOrMisSizedStreamsAreRefused) {
  const std::string data = payload("pattern", 100000);
  const std::string good = deflate_bytes(data);
  std::string damaged = good;
  damaged[good.size() / 2] = static_cast<char>(damaged[good.size() / 2] ^ 0x5A);
  std::string bad_header = good;
  bad_header[0] = 0x12;
  const std::string truncated = good.substr(0, good.size() / 2);
  const std::uint32_t n = u32(data.size());

  struct Case {
    const char* what;
    std::string stream;
    std::uint32_t size;
    const char* message;
  };
  const Case cases[] = {
      {"flipped byte", damaged, n, "entry stream is damaged"},
      {"bad header", bad_header, n, "entry stream is damaged (incorrect header check)"},
      {"truncated", truncated, n, "entry stream is truncated after"},
      {"empty", "", n, "entry stream is truncated after 0 bytes"},
      {"size too small", good, n - 1, "entry stream does not end within 99999 bytes"},
      {"size too large", good, n + 1, "entry stream inflates to 100000 bytes, not 100001"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(error_of([&] { opvault::inflate_blob(c.size, u32(c.stream.size()), bytes(c.stream)); }),
                HasSubstr(c.message))
        << c.what;
    if (!c.stream.empty()) {
      EXPECT_THAT(error_of([&] { inflate_split(c.stream, c.stream.size() / 3, c.size); }), HasSubstr(c.message))
          << c.what << " in two chunks";
    }
  }
}

TEST(Inflate, TwoChunksStopWhenInflationMakesNoProgress) {
  // The output is full long before the input is used up: inflate cannot go on, and
  // the second chunk must not be fed forever.
  const std::string data = payload("random", 50000);
  const std::string stream = deflate_bytes(data);
  EXPECT_THAT(error_of([&] { inflate_split(stream, 100, 10); }), HasSubstr("does not end within 10 bytes"));
  // A chunk with no bytes at all is no progress either.
  EXPECT_THAT(error_of([&] { inflate_split(stream.substr(0, 200), 200, u32(data.size())); }),
              HasSubstr("truncated"));
}

}  // namespace
