// Inflation of one-chunk and two-chunk streams, how damaged streams are refused, and that
// the one-pass decoder gives zlib's bytes and zlib's verdicts.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <optional>
#include <random>
#include <stdexcept>

#include "inflate.h"
#include "platform/inflate/one_pass.h"
#include "stream_damage.h"
#include "vault_manifest.h"

namespace {

using ::testing::HasSubstr;

// EXPECT_EQ is used because an ASSERT needs a function returning void. A failed compression is
// therefore reported, but the string is still returned.
std::string deflate_bytes(const std::string& data) {
  uLongf size = compressBound(data.size());
  std::string out(size, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                      data.size(), 6),
            Z_OK);
  out.resize(size);
  return out;
}

// The size is the random seed, so the same kind and size give the same bytes on every run. "zeros"
// matches neither branch and keeps the initial zeros. "pattern" repeats within a block of 512
// bytes and changes with the next: byte 0 is 0, byte 512 is the low byte of 3584 ^ 1, which is 1.
std::string payload(const std::string& kind, std::size_t size) {
  std::string s(size, '\0');
  std::mt19937 rng(static_cast<unsigned>(size));
  for (std::size_t i = 0; i < size; ++i) {
    if (kind == "random") s[i] = static_cast<char>(rng());
    if (kind == "pattern") s[i] = static_cast<char>((i * 7) ^ (i >> 9));
  }
  return s;
}

// The pointer refers to the string's own buffer, so the string must outlive each use and must not
// be resized meanwhile.
const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }
std::uint32_t u32(std::size_t n) { return static_cast<std::uint32_t>(n); }

// Both chunks point into one buffer, with the second starting where the first stops. `first` may
// equal the stream size, which gives an empty second chunk, but must not exceed it, or the
// subtraction wraps around.
std::string inflate_split(const std::string& stream, std::size_t first, std::uint32_t size) {
  const unsigned char* chunks[2] = {bytes(stream), bytes(stream) + first};
  const std::uint32_t sizes[2] = {u32(first), u32(stream.size() - first)};
  return opvault::inflate_blob_chunks(size, chunks, sizes);
}

// "no error" contains none of the expected messages, so a call that wrongly succeeds fails its
// check. Exceptions of other types pass through and fail the test.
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
      // Comparing inside EXPECT_TRUE keeps a mismatch from printing up to a mebibyte of binary
      // data.
      EXPECT_TRUE(out == data) << kind << " " << size;
    }
  // Entries large enough for their pages to fault in beside the decoder, also when zlib
  // has to say why the stream is damaged.
  for (const char* kind : {"zeros", "pattern"}) {
    // 6291459 bytes: the odd 3 make the output end inside a page instead of on a page boundary.
    const std::size_t size = (std::size_t{6} << 20) + 3;
    const std::string data = payload(kind, size);
    std::string stream = deflate_bytes(data);
    EXPECT_TRUE(opvault::inflate_blob(u32(size), u32(stream.size()), bytes(stream)) == data) << kind;
    EXPECT_TRUE(inflate_split(stream, stream.size() / 2, u32(size)) == data) << kind;
    // The XOR is sure to change the byte. Which error follows depends on where the damage lands,
    // so the check below accepts the prefix common to the messages.
    stream[stream.size() / 2] = static_cast<char>(stream[stream.size() / 2] ^ 0x5A);
    EXPECT_THAT(error_of([&] { opvault::inflate_blob(u32(size), u32(stream.size()), bytes(stream)); }),
                HasSubstr("opvault: entry stream"))
        << kind;
  }
}

TEST(Inflate, TwoChunksGiveBackTheBytesWhereverTheSplitFalls) {
  const std::string data = payload("random", 300000) + payload("pattern", 200000);
  const std::string stream = deflate_bytes(data);
  // A zlib stream has a two-byte header and a four-byte checksum at its end. Splitting at 1 cuts
  // the header in half, at 2 leaves the header alone in the first chunk, at size - 1 moves the
  // last checksum byte to the second, and at size leaves the second chunk empty.
  for (std::size_t first : {std::size_t{1}, std::size_t{2}, stream.size() / 2, stream.size() - 1, stream.size()})
    EXPECT_TRUE(inflate_split(stream, first, u32(data.size())) == data) << "split at " << first;
}

TEST(Inflate, EachCallCountsOneInflation) {
  const std::string stream = deflate_bytes("abc");
  const auto before = opvault::inflation_count();
  opvault::inflate_blob(3, u32(stream.size()), bytes(stream));
  // Four bytes in the first chunk, the rest in the second, and 3 bytes of output. The total must
  // be 2 and not 3, since a call with two chunks is still one inflation.
  inflate_split(stream, 4, 3);
  EXPECT_EQ(opvault::inflation_count() - before, 2u);
}

TEST(Inflate, DamagedOrMisSizedStreamsAreRefused) {
  const std::string data = payload("pattern", 100000);
  const std::string good = deflate_bytes(data);
  std::string damaged = good;
  damaged[good.size() / 2] = static_cast<char>(damaged[good.size() / 2] ^ 0x5A);
  std::string bad_header = good;
  // The first two header bytes, read as a big-endian number, must be a multiple of 31. Level 6
  // writes 0x78 0x9C, which is 30876 = 31 * 996; with 0x12 in front it becomes 4764, which leaves
  // a remainder of 21, hence zlib's "incorrect header check".
  bad_header[0] = 0x12;
  const std::string truncated = good.substr(0, good.size() / 2);
  const std::uint32_t n = u32(data.size());

  struct Case {
    const char* what;
    std::string stream;
    std::uint32_t size;
    const char* message;
  };
  // The last two cases use the undamaged stream of 100000 bytes and ask for one byte less and one
  // byte more, so both sides of the exact-size rule are covered.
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
      // A third of the way in lies before the flipped byte and before the cut of the truncated
      // stream, both at half. The fault is thus met in the second chunk, while the bad header is
      // met in the first.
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
  // Random data hardly shrinks, so the first 100 stream bytes already hold more than the 10 bytes
  // asked for, and the output is full before the second chunk is reached.
  EXPECT_THAT(error_of([&] { inflate_split(stream, 100, 10); }), HasSubstr("does not end within 10 bytes"));
  // A chunk with no bytes at all is no progress either.
  EXPECT_THAT(error_of([&] { inflate_split(stream.substr(0, 200), 200, u32(data.size())); }),
              HasSubstr("truncated"));
}

// zlib's own verdict on a stream: its bytes when it inflates to exactly `size` bytes.
std::optional<std::string> zlib_verdict(const std::string& stream, std::uint32_t size) {
  // The buffer has exactly the wanted size, so a stream that inflates to more cannot finish and
  // uncompress reports an error.
  std::string out(size, '\0');
  uLongf n = size;
  const int rc = uncompress(reinterpret_cast<Bytef*>(out.data()), &n, bytes(stream), stream.size());
  // A stream that ends early still returns Z_OK, with n lowered to the bytes written. Asking for
  // 100001 bytes of a 100000-byte stream gives n = 100000, so the size has to be compared as well.
  if (rc != Z_OK || n != size) return std::nullopt;
  return out;
}

// What a call gives: the bytes, or the error text.
struct Result {
  bool ok = false;
  std::string text;
};
// `ok` tells whether `text` holds the inflated bytes or the error message. Exceptions other than
// std::runtime_error are not turned into a result and end the test.
Result outcome_of(const std::function<std::string()>& f) {
  try {
    return {true, f()};
  } catch (const std::runtime_error& e) {
    return {false, e.what()};
  }
}

// The stream through every way in: one chunk, two chunks back to back, two chunks apart
// (copied into buffers of their own), with the one-pass decoder first and with zlib alone.
// Each must give zlib's bytes where zlib accepts the stream, and zlib's error elsewhere.
void expect_zlib_verdict(const std::string& stream, std::uint32_t size, std::size_t split, const std::string& what) {
  const std::optional<std::string> expected = zlib_verdict(stream, size);
  // These copies put the two chunks in separate buffers, so a decoder that reads past the first
  // chunk as if the second followed would give wrong bytes. They must live until the last call,
  // since `apart` points into them.
  const std::string first = stream.substr(0, split), second = stream.substr(split);
  const unsigned char* adjacent[2] = {bytes(stream), bytes(stream) + split};
  const unsigned char* apart[2] = {bytes(first), bytes(second)};
  const std::uint32_t sizes[2] = {u32(split), u32(stream.size() - split)};
  for (const auto decoder : {opvault::Decoder::kOnePassFirst, opvault::Decoder::kZlibOnly}) {
    const std::string how = decoder == opvault::Decoder::kZlibOnly ? " (zlib alone)" : "";
    const Result results[] = {
        outcome_of([&] { return opvault::inflate_blob(size, u32(stream.size()), bytes(stream), decoder); }),
        outcome_of([&] { return opvault::inflate_blob_chunks(size, adjacent, sizes, decoder); }),
        outcome_of([&] { return opvault::inflate_blob_chunks(size, apart, sizes, decoder); }),
    };
    const char* ways[] = {"one chunk", "two chunks", "two chunks apart"};
    for (int i = 0; i < 3; ++i) {
      // An ASSERT in this helper returns from the helper and not from the test, so a caller that
      // wants to stop at the first failure has to ask HasFatalFailure().
      ASSERT_EQ(results[i].ok, expected.has_value()) << what << ", " << ways[i] << how << ": " << results[i].text;
      if (expected) {
        ASSERT_TRUE(results[i].text == *expected) << what << ", " << ways[i] << how;
      } else if (decoder == opvault::Decoder::kOnePassFirst) {
        // A refused stream is inflated again by zlib alone with the same chunk layout, and the two
        // messages must be equal. In the kZlibOnly round this would compare zlib with itself, so
        // it is left out there.
        const Result zlib_alone = i == 0 ? outcome_of([&] {
          return opvault::inflate_blob(size, u32(stream.size()), bytes(stream), opvault::Decoder::kZlibOnly);
        })
                                         : outcome_of([&] {
                                             return opvault::inflate_blob_chunks(size, i == 1 ? adjacent : apart,
                                                                                 sizes, opvault::Decoder::kZlibOnly);
                                           });
        ASSERT_EQ(results[i].text, zlib_alone.text) << what << ", " << ways[i];
      }
    }
  }
}

TEST(InflateDecoders, StreamsTakeTheOnePassPathUnlessRefusedOrToldOtherwise) {
  const std::string data = payload("pattern", 300000);
  const std::string stream = deflate_bytes(data);
  const std::string first = stream.substr(0, 1000), second = stream.substr(1000);
  const unsigned char* apart[2] = {bytes(first), bytes(second)};
  const std::uint32_t sizes[2] = {1000, u32(second.size())};
  std::string damaged = stream;
  damaged[stream.size() / 2] = static_cast<char>(damaged[stream.size() / 2] ^ 0x10);
  const std::uint32_t n = u32(data.size());
  struct Case {
    const char* what;
    std::function<std::string()> call;
    // How far the one-pass counter must move. Calls that end in an error expect 0 even though that
    // decoder is tried first: the counter stands for streams it completed, and zlib gave the
    // verdict on the others.
    std::uint64_t one_pass;
    bool ok;
  };
  const Case cases[] = {
      {"one chunk", [&] { return opvault::inflate_blob(n, u32(stream.size()), bytes(stream)); }, 1, true},
      {"two chunks apart", [&] { return opvault::inflate_blob_chunks(n, apart, sizes); }, 1, true},
      {"zlib alone",
       [&] { return opvault::inflate_blob(n, u32(stream.size()), bytes(stream), opvault::Decoder::kZlibOnly); }, 0,
       true},
      {"wrong size", [&] { return opvault::inflate_blob(n + 1, u32(stream.size()), bytes(stream)); }, 0, false},
      {"damaged", [&] { return opvault::inflate_blob(n, u32(damaged.size()), bytes(damaged)); }, 0, false},
  };
  for (const Case& c : cases) {
    // The counter runs on across the tests of this process, so the difference around one call is
    // checked and not its value.
    const auto before = platform::inflate::one_pass_inflations();
    const Result r = outcome_of(c.call);
    EXPECT_EQ(platform::inflate::one_pass_inflations() - before, c.one_pass) << c.what;
    ASSERT_EQ(r.ok, c.ok) << c.what << ": " << r.text;
    if (r.ok) {
      EXPECT_TRUE(r.text == data) << c.what;
    }
  }
}

TEST(InflateDecoders, TheVaultsEntriesInflateToZlibsBytes) {
  const auto manifest = opvault::testing::read_manifest(OPVAULT_MANIFEST);
  const std::string pack = opvault::testing::read_file(OPVAULT_PACK);
  // The streams lie back to back in table order; zlib finds where each one ends. A large
  // data folder is compared up to a budget of inflated bytes.
  constexpr std::uint64_t kBudget = 256u << 20;
  // The chunk length at which the generator splits long streams, so long entries are tested with
  // the split they are stored with.
  constexpr std::size_t kChunk = 4194304;
  std::uint64_t inflated = 0;
  std::size_t offset = 0, entries = 0;
  // The pointers refer to elements of `manifest`, which is const and outlives them. Transaction
  // entries come first and ELF entries follow, which must match the pack order or the offsets
  // below go wrong.
  std::vector<const opvault::testing::ManifestEntry*> in_pack_order;
  for (const auto* table : {&manifest.txn, &manifest.elf})
    for (const auto& entry : *table) in_pack_order.push_back(&entry);
  for (const auto* e : in_pack_order) {
    const auto& entry = *e;
    // The check comes before the entry is inflated, so the budget is not exceeded. A first entry
    // larger than the budget would leave `entries` at 0 and fail the last check.
    if (inflated + entry.size > kBudget) break;
    z_stream z{};
    ASSERT_EQ(inflateInit(&z), Z_OK);
    std::string sink(entry.size, '\0');
    // The input is the whole rest of the pack, because the stream's length is not known yet.
    // inflate stops at the end of the stream, and total_in then gives the length, which moves
    // `offset` to the next entry.
    z.next_in = const_cast<Bytef*>(bytes(pack) + offset);
    z.avail_in = u32(pack.size() - offset);
    z.next_out = reinterpret_cast<Bytef*>(sink.data());
    z.avail_out = u32(sink.size());
    const int rc = inflate(&z, Z_FINISH);
    const std::size_t length = z.total_in;
    // Called before the ASSERT, so zlib's state is freed even when the check leaves the test.
    inflateEnd(&z);
    ASSERT_EQ(rc, Z_STREAM_END) << entry.key;
    const std::string stream = pack.substr(offset, length);
    // A stream of 5000000 bytes is split into 4194304 and 805696; one of 1000 bytes, which fits in
    // one chunk, is split at 500 so that the two-chunk path runs for it too.
    expect_zlib_verdict(stream, u32(entry.size), length > kChunk ? kChunk : length / 2, entry.key);
    offset += length;
    inflated += entry.size;
    ++entries;
  }
  EXPECT_GT(entries, 0u);
}

TEST(InflateDecoders, RandomlyDamagedStreamsGetZlibsVerdict) {
  // The fixed seed makes the same damage come back on each run. Three kinds, three sizes and 300
  // rounds give 2700 streams, counted by verdict so that the test cannot pass with one outcome
  // missing.
  std::mt19937 rng(20);
  int accepted = 0, refused = 0;
  for (const char* kind : {"zeros", "random", "pattern"})
    for (std::size_t size : {std::size_t{1}, std::size_t{300}, std::size_t{40000}}) {
      const std::string good = deflate_bytes(payload(kind, size));
      for (int i = 0; i < 300; ++i) {
        const std::string bad = platform::inflate::testing::damaged(good, rng);
        expect_zlib_verdict(bad, u32(size), bad.size() / 2, std::string(kind) + " " + std::to_string(size));
        // Stops at the first stream that fails, which keeps one fault from being reported for
        // hundreds of later streams.
        if (::testing::Test::HasFatalFailure()) return;
        (zlib_verdict(bad, u32(size)) ? accepted : refused) += 1;
      }
    }
  // Junk after the end leaves a stream good; nearly every other damage is caught.
  EXPECT_GT(accepted, 0);
  EXPECT_GT(refused, accepted);
}

}  // namespace
