#include <gtest/gtest.h>
#include <zlib.h>

#include <malloc.h>

#include <functional>
#include <optional>
#include <random>
#include <stdexcept>

#include "hand_made_streams.h"
#include "platform/inflate/one_pass.h"
#include "stream_damage.h"
#include "zav/decompress.h"
#include "zav/loader.h"
#include "zav/materialize.h"
#include "zav_archive_builder.h"

namespace {

using zav::testing::zlib_compress;

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "<none>";
}

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  uint32_t x = 12345;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    v[i] = static_cast<uint8_t>((x >> 16) % 7);  // compressible but not trivial
  }
  return v;
}

TEST(Decompress, MechanismDispatch) {
  const std::vector<uint8_t> plain = {1, 2, 3};
  EXPECT_EQ(zav::decompress(plain.data(), plain.size(), ""), plain);
  EXPECT_EQ(zav::decompress(nullptr, 0, ""), std::vector<uint8_t>());
  EXPECT_EQ(zav::decompress(nullptr, 0, "zlib"), std::vector<uint8_t>());
  for (const char* m : {"ZLIB", "gzip", "zstd", "zlib "}) {
    EXPECT_EQ(error_of([&] { zav::decompress(plain.data(), plain.size(), m); }),
              std::string("zav::decompress: unknown compression mechanism '") + m + "'");
  }
  EXPECT_EQ(error_of([] { zav::compression(nullptr, 3); }), "zav::compression: null data pointer with size>0");
  EXPECT_EQ(error_of([] { zav::inflate_zlib(nullptr, 3); }), "zav::decompress(zlib): null data pointer");
}

TEST(Decompress, ZlibRoundTripsSmallAndLarge) {
  for (size_t n : {size_t{1}, size_t{1000}, size_t{3} << 20, size_t{9} << 20}) {
    const std::vector<uint8_t> original = pattern(n);
    const std::vector<uint8_t> packed = zlib_compress(original);
    EXPECT_EQ(zav::decompress(packed.data(), packed.size(), "zlib"), original) << n;
  }
  // Bytes after the end of the stream do not matter.
  const std::vector<uint8_t> original = pattern(500);
  std::vector<uint8_t> packed = zlib_compress(original);
  packed.insert(packed.end(), {9, 9, 9, 9});
  EXPECT_EQ(zav::inflate_zlib(packed.data(), packed.size()), original);
}

TEST(Decompress, TruncatedCorruptAndOversizeStreamsFail) {
  const std::vector<uint8_t> original = pattern(200000);
  const std::vector<uint8_t> packed = zlib_compress(original);
  for (size_t cut : {size_t{1}, size_t{2}, packed.size() / 2, packed.size() - 1}) {
    EXPECT_EQ(error_of([&] { zav::inflate_zlib(packed.data(), cut); }),
              "zav::decompress(zlib): truncated input (inflate did not finish)")
        << cut;
  }
  std::vector<uint8_t> corrupt = packed;
  corrupt[0] = 0x00;  // bad header
  EXPECT_EQ(error_of([&] { zav::inflate_zlib(corrupt.data(), corrupt.size()); }),
            "zav::decompress(zlib): inflate failed (rc=-3)");
  // Exactly at the limit passes; one byte more fails.
  EXPECT_EQ(zav::inflate_zlib(packed.data(), packed.size(), original.size()), original);
  EXPECT_EQ(error_of([&] { zav::inflate_zlib(packed.data(), packed.size(), original.size() - 1); }),
            "zav::decompress(zlib): inflated size exceeds the limit of 199999 bytes");
  // A small bomb: 64 MiB of zeros against a 1 MiB limit stops early.
  const std::vector<uint8_t> bomb = zlib_compress(std::vector<uint8_t>(64u << 20, 0));
  EXPECT_EQ(error_of([&] { zav::inflate_zlib(bomb.data(), bomb.size(), 1u << 20); }),
            "zav::decompress(zlib): inflated size exceeds the limit of 1048576 bytes");
}

TEST(MaterializedBytes, DefaultIsEmptyAndWrapOwnsTheVector) {
  nimort::MaterializedBytes empty;
  EXPECT_EQ(empty.data, nullptr);
  EXPECT_EQ(empty.size, 0u);
  EXPECT_EQ(empty.owner.get(), nullptr);
  nimort::MaterializedBytes wrapped = nimort::wrap_decoded({4, 5, 6});
  ASSERT_EQ(wrapped.size, 3u);
  EXPECT_EQ(wrapped.data[2], 6);
  nimort::MaterializedBytes moved = std::move(wrapped);
  EXPECT_EQ(moved.data[0], 4);
}

TEST(MaterializedBytes, DecodedReleasesSourceAtOnceStoredKeepsIt) {
  const std::vector<uint8_t> original = pattern(3000);
  std::vector<uint8_t> packed = zlib_compress(original);
  int releases = 0;
  auto owner_of = [&](std::vector<uint8_t>& v) {
    return nimort::MmapPtr(v.data(), [&releases](uint8_t*) { ++releases; });
  };
  {
    nimort::MaterializedBytes m = nimort::materialize_decoded(packed.data(), packed.size(), owner_of(packed), "zlib");
    EXPECT_EQ(releases, 1);
    EXPECT_EQ(std::vector<uint8_t>(m.data, m.data + m.size), original);
  }
  {
    nimort::MaterializedBytes m = nimort::materialize_decoded(packed.data(), packed.size(), owner_of(packed), "");
    EXPECT_EQ(m.data, packed.data());
    EXPECT_EQ(m.size, packed.size());
    EXPECT_EQ(releases, 1);
  }
  EXPECT_EQ(releases, 2);
  std::vector<uint8_t> bad = packed;
  bad.resize(bad.size() / 2);
  EXPECT_THROW(nimort::materialize_decoded(bad.data(), bad.size(), owner_of(bad), "zlib"), std::runtime_error);
  EXPECT_EQ(releases, 3);
  EXPECT_THROW(nimort::materialize_decoded(bad.data(), bad.size(), owner_of(bad), "lz4"), std::runtime_error);
  EXPECT_EQ(releases, 4);
}

TEST(MaterializedBytes, InlineDataBorrowedOrDecoded) {
  using namespace zav::testing;
  const std::vector<uint8_t> payload = pattern(4000);
  ArchiveDesc desc;
  desc.data_infos = std::vector<DataDesc>{
      {"plain", true, std::nullopt, payload, std::nullopt, 0, {}},
      {"packed", true, std::nullopt, zlib_compress(payload), std::string("zlib"), 4000, {}},
      {"lying", true, std::nullopt, zlib_compress(payload), std::string("zlib"), 100, {}},
      {"odd", true, std::nullopt, payload, std::string("brotli"), 0, {}},
      {"empty", true, std::nullopt, std::vector<uint8_t>(), std::string("brotli"), 0, {}},
      {"nostorage", false, std::nullopt, std::nullopt, std::nullopt, 0, {}}};
  const std::vector<uint8_t> bytes = build_archive(desc);
  auto view = zav::load_from_memory(bytes.data(), bytes.size());
  ASSERT_NE(view, nullptr);

  nimort::MaterializedBytes plain = nimort::materialize_inline_data(*view->findDataInfo("plain"));
  EXPECT_EQ(plain.data, view->findDataInfo("plain")->inlineData());
  EXPECT_EQ(plain.owner.get(), nullptr);
  nimort::MaterializedBytes packed = nimort::materialize_inline_data(*view->findDataInfo("packed"));
  EXPECT_EQ(std::vector<uint8_t>(packed.data, packed.data + packed.size), payload);
  EXPECT_NE(packed.owner.get(), nullptr);
  // The recorded source size bounds decoding.
  EXPECT_EQ(error_of([&] { nimort::materialize_inline_data(*view->findDataInfo("lying")); }),
            "zav::decompress(zlib): inflated size exceeds the limit of 100 bytes");
  EXPECT_EQ(error_of([&] { nimort::materialize_inline_data(*view->findDataInfo("odd")); }),
            "zav::decompress: unknown compression mechanism 'brotli'");
  for (const char* tag : {"empty", "nostorage"}) {
    nimort::MaterializedBytes m = nimort::materialize_inline_data(*view->findDataInfo(tag));
    EXPECT_EQ(m.data, nullptr);
    EXPECT_EQ(m.size, 0u);
  }
}

TEST(Decompress, ZlibOutputKeepsAboutTheSizeOfWhatWasInflated) {
  // Without a declared size the limit is 4 GiB: neither that nor a large first guess may
  // stay reserved behind a small payload, and a large one keeps little slack.
  for (size_t n : {size_t{1}, size_t{4000}, size_t{300000}, size_t{3} << 20}) {
    const std::vector<uint8_t> original = pattern(n);
    const std::vector<uint8_t> packed = zlib_compress(original);
    const std::vector<uint8_t> out = zav::decompress(packed.data(), packed.size(), "zlib");
    ASSERT_EQ(out, original) << n;
    EXPECT_LE(out.capacity(), n + n / 8) << n << " bytes inflated";
  }
}

// Decodes with a declared size, as the runtime's payload readers do.
std::vector<uint8_t> materialized(const std::vector<uint8_t>& stream, uint64_t limit, uint64_t declared) {
  nimort::MaterializedBytes m =
      nimort::materialize_decoded(stream.data(), stream.size(), nimort::MmapPtr(nullptr, [](uint8_t*) {}), "zlib",
                                  limit, declared);
  return std::vector<uint8_t>(m.data, m.data + m.size);
}

TEST(MaterializedBytes, ADeclaredSizeInflatesInOnePassAndOnlyBoundsTheStream) {
  const std::vector<uint8_t> original = pattern(200000);
  const std::vector<uint8_t> packed = zlib_compress(original);
  const uint64_t n = original.size();
  const auto one_pass = platform::inflate::one_pass_inflations();
  EXPECT_EQ(materialized(packed, n, n), original);
  EXPECT_EQ(platform::inflate::one_pass_inflations(), one_pass + 1) << "the declared size was used";
  EXPECT_EQ(materialized(packed, zav::kDefaultMaxDecodedBytes, 0), original);
  EXPECT_EQ(platform::inflate::one_pass_inflations(), one_pass + 2) << "without a size, into a guessed buffer";
  EXPECT_EQ(materialized(packed, n + 7, n + 7), original) << "fewer bytes than declared";
  EXPECT_EQ(platform::inflate::one_pass_inflations(), one_pass + 3) << "not the stream's size: a guessed buffer";
  EXPECT_EQ(error_of([&] { materialized(packed, n - 1, n - 1); }),
            "zav::decompress(zlib): inflated size exceeds the limit of 199999 bytes");
  EXPECT_EQ(error_of([&] { materialized(packed, n - 1, n); }),
            "zav::decompress(zlib): inflated size exceeds the limit of 199999 bytes")
      << "a declared size above the limit does not lift it";
  // A size the stream cannot possibly reach is not allocated: 3 GiB from a small stream.
  const uint64_t huge = uint64_t{3} << 30;
  EXPECT_EQ(materialized(packed, huge, huge), original);
  std::vector<uint8_t> cut(packed.begin(), packed.end() - 3);
  EXPECT_EQ(error_of([&] { materialized(cut, n, n); }),
            "zav::decompress(zlib): truncated input (inflate did not finish)");
  EXPECT_EQ(error_of([&] {
              nimort::materialize_decoded(packed.data(), packed.size(), nimort::MmapPtr(nullptr, [](uint8_t*) {}),
                                          "lz4", n, n);
            }),
            "zav::decompress: unknown compression mechanism 'lz4'");
}

// Payloads large enough for their fresh buffer's pages to fault in beside the decoder:
// the bytes as zlib gives them, with the size declared and without.
TEST(MaterializedBytes, LargePayloadsInflateIntoFreshMemory) {
  for (const size_t n : {(size_t{4} << 20) + 1, (size_t{6} << 20) + 4097}) {
    std::vector<uint8_t> original(n);
    for (size_t i = 0; i < n; ++i) original[i] = static_cast<uint8_t>((i * 7) ^ (i >> 9));  // quick to compress
    const std::vector<uint8_t> packed = zlib_compress(original);
    EXPECT_EQ(materialized(packed, n, n), original) << n;
    EXPECT_EQ(materialized(packed, zav::kDefaultMaxDecodedBytes, 0), original) << n;
  }
}

// Decodes without a declared size, within `limit`; checks that the block held keeps less
// than a growth step (1 MiB) of slack.
std::vector<uint8_t> materialized_without_size(const std::vector<uint8_t>& stream,
                                               uint64_t limit = zav::kDefaultMaxDecodedBytes) {
  nimort::MaterializedBytes m = nimort::materialize_decoded(
      stream.data(), stream.size(), nimort::MmapPtr(nullptr, [](uint8_t*) {}), "zlib", limit, 0);
  if (m.size > 0) {
    EXPECT_LT(malloc_usable_size(const_cast<uint8_t*>(m.data)), m.size + (1u << 20));
  }
  return std::vector<uint8_t>(m.data, m.data + m.size);
}

// Without a declared size the one-pass decoder starts from a guess (the input for a stream
// whose first block is stored, four times the input otherwise, at least 64 KiB) and
// doubles it while the stream does not fit. Bytes after the stream's end count as input,
// so padding sets where the output falls against each guess.
TEST(MaterializedBytes, WithoutASizeOutputsAroundEachGuessInflateInOnePass) {
  // A 4 KiB block repeated compresses far better than 4:1, so padding the stream to 50,000
  // bytes sets a first guess of 200,000 bytes whatever the output, and the output can be
  // put one byte below, at and above each guess.
  std::mt19937 rng(4);
  std::vector<uint8_t> block(4096);
  for (auto& b : block) b = static_cast<uint8_t>(rng());
  constexpr uint64_t kInput = 50000;
  constexpr uint64_t kGuess = 4 * kInput;
  for (const int doublings : {0, 1, 2, 3}) {
    for (const int delta : {-1, 0, 1}) {
      const uint64_t n = (kGuess << doublings) + delta;
      std::vector<uint8_t> original(n);
      for (uint64_t i = 0; i < n; ++i) original[i] = block[i % block.size()];
      std::vector<uint8_t> padded = zlib_compress(original);
      ASSERT_LT(padded.size(), kInput);
      padded.resize(kInput, 0x5a);
      const auto before = platform::inflate::one_pass_inflations();
      EXPECT_TRUE(materialized_without_size(padded) == original) << n;
      EXPECT_EQ(platform::inflate::one_pass_inflations(), before + 1) << n;
      EXPECT_TRUE(zav::inflate_zlib(padded.data(), padded.size()) == original) << n;
    }
  }
  // Small streams, stored and compressed, below the smallest guess and across it.
  for (const size_t size : {size_t{1}, size_t{100}, size_t{65535}, size_t{65536}, size_t{65537}, size_t{300000}}) {
    std::vector<uint8_t> noise(size);
    for (auto& b : noise) b = static_cast<uint8_t>(rng());
    EXPECT_EQ(materialized_without_size(zlib_compress(noise)), noise) << size;
    const std::vector<uint8_t> compressible = pattern(size);
    EXPECT_EQ(materialized_without_size(zlib_compress(compressible)), compressible) << size;
  }
}

TEST(MaterializedBytes, WithoutASizeAStreamGrowsPastTheGuessManyTimes) {
  // 64 MiB of zeros from about 64 KB: the guess doubles eight times.
  const std::vector<uint8_t> zeros(64u << 20, 0);
  const std::vector<uint8_t> bomb = zlib_compress(zeros);
  ASSERT_LT(bomb.size() * 4 * 256, zeros.size());
  auto before = platform::inflate::one_pass_inflations();
  EXPECT_TRUE(materialized_without_size(bomb) == zeros);
  EXPECT_EQ(platform::inflate::one_pass_inflations(), before + 1);
  // Within a limit of exactly its size it still inflates; one byte less is too large.
  EXPECT_TRUE(materialized_without_size(bomb, zeros.size()) == zeros);
  EXPECT_EQ(error_of([&] { materialized_without_size(bomb, zeros.size() - 1); }),
            "zav::decompress(zlib): inflated size exceeds the limit of 67108863 bytes");
  // A first stored block does not cap the guess: incompressible bytes, then zeros.
  std::mt19937 rng(6);
  std::vector<uint8_t> mixed(1u << 20);
  for (auto& b : mixed) b = static_cast<uint8_t>(rng());
  mixed.resize(mixed.size() + (24u << 20), 0);
  const std::vector<uint8_t> packed = zlib_compress(mixed);
  ASSERT_EQ(packed[2] & 0x06, 0) << "the first block is stored";
  before = platform::inflate::one_pass_inflations();
  EXPECT_TRUE(materialized_without_size(packed) == mixed);
  EXPECT_TRUE(zav::inflate_zlib(packed.data(), packed.size()) == mixed);
  EXPECT_EQ(platform::inflate::one_pass_inflations(), before + 2);
}

TEST(MaterializedBytes, WithoutASizeBadStreamsGetZlibsErrors) {
  const std::vector<uint8_t> original = pattern(3u << 20);
  const std::vector<uint8_t> packed = zlib_compress(original);
  for (const size_t cut : {size_t{1}, size_t{2}, size_t{3}, packed.size() / 2, packed.size() - 1}) {
    const std::vector<uint8_t> truncated(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(cut));
    EXPECT_EQ(error_of([&] { materialized_without_size(truncated); }),
              "zav::decompress(zlib): truncated input (inflate did not finish)")
        << cut;
  }
  std::vector<uint8_t> corrupt = packed;
  corrupt[0] = 0x00;  // bad header
  EXPECT_EQ(error_of([&] { materialized_without_size(corrupt); }), "zav::decompress(zlib): inflate failed (rc=-3)");
  corrupt = packed;
  corrupt[corrupt.size() - 2] ^= 0x40;  // the checksum
  EXPECT_EQ(error_of([&] { materialized_without_size(corrupt); }), "zav::decompress(zlib): inflate failed (rc=-3)");
  EXPECT_EQ(error_of([&] { materialized_without_size(packed, original.size() - 1); }),
            "zav::decompress(zlib): inflated size exceeds the limit of 3145727 bytes");
}

// What a call gives: the bytes, or the error text.
struct Decoded {
  bool ok = false;
  std::vector<uint8_t> bytes;
  std::string error;
};
Decoded decoded_by(const std::function<std::vector<uint8_t>()>& f) {
  try {
    return {true, f(), ""};
  } catch (const std::runtime_error& e) {
    return {false, {}, e.what()};
  }
}

// The one-pass path against zlib's streaming inflate on the same stream and sizes: the
// same bytes, or the same error. Where the stream inflates completely, uncompress agrees.
void expect_zlib_verdict(const std::vector<uint8_t>& stream, uint64_t declared, const std::string& what) {
  const Decoded zlib = decoded_by([&] { return zav::inflate_zlib_streaming(stream.data(), stream.size(), declared); });
  const std::pair<const char*, std::function<std::vector<uint8_t>()>> paths[] = {
      {"declared size", [&] { return materialized(stream, declared, declared); }},
      {"no size", [&] { return materialized(stream, declared, 0); }},
      {"vector", [&] { return zav::inflate_zlib(stream.data(), stream.size(), declared); }},
  };
  for (const auto& [path, inflate] : paths) {
    const Decoded fast = decoded_by(inflate);
    ASSERT_EQ(fast.ok, zlib.ok) << what << ", " << path << ": " << fast.error << zlib.error;
    ASSERT_EQ(fast.bytes, zlib.bytes) << what << ", " << path;
    ASSERT_EQ(fast.error, zlib.error) << what << ", " << path;
  }
  if (zlib.ok && !stream.empty()) {
    std::vector<uint8_t> out(declared + 1);
    uLongf n = out.size();
    ASSERT_EQ(uncompress(out.data(), &n, stream.data(), stream.size()), Z_OK) << what;
    out.resize(n);
    ASSERT_EQ(out, zlib.bytes) << what;
  }
}

TEST(MaterializedBytes, TheArchivesPayloadsAndDamagedStreamsGetZlibsVerdict) {
  using namespace zav::testing;
  // The archive's own compressed payloads, read back through their data records.
  const std::vector<uint8_t> bytes = build_archive(sample_archive());
  auto view = zav::load_from_memory(bytes.data(), bytes.size());
  ASSERT_NE(view, nullptr);
  std::vector<std::pair<std::vector<uint8_t>, uint64_t>> streams;
  for (const char* tag : {"wts", "packed", "kernel.elf", "bare"}) {
    auto info = view->findDataInfo(tag);
    ASSERT_NE(info, nullptr) << tag;
    if (info->compression() != "zlib") continue;
    streams.emplace_back(std::vector<uint8_t>(info->inlineData(), info->inlineData() + info->inlineSize()),
                         static_cast<uint64_t>(info->sourceSize()));
    nimort::MaterializedBytes m = nimort::materialize_inline_data(*info);
    EXPECT_EQ(std::vector<uint8_t>(m.data, m.data + m.size), zav::inflate_zlib(info->inlineData(), info->inlineSize()))
        << tag;
  }
  ASSERT_FALSE(streams.empty());
  // And streams of other kinds of bytes: hardly compressible, a pattern, zeros.
  std::mt19937 rng(20);
  for (size_t n : {size_t{1}, size_t{3000}, size_t{70000}}) {
    std::vector<uint8_t> noise(n), zeros(n, 0);
    for (auto& b : noise) b = static_cast<uint8_t>(rng());
    for (const auto* kind : {&noise, &zeros}) streams.emplace_back(zlib_compress(*kind), n);
    streams.emplace_back(zlib_compress(pattern(n)), n);
  }
  int accepted = 0, refused = 0;
  for (const auto& [good, size] : streams) {
    expect_zlib_verdict(good, size, "good stream of " + std::to_string(size));
    for (int i = 0; i < 300; ++i) {
      const std::vector<uint8_t> bad = platform::inflate::testing::damaged(good, rng);
      expect_zlib_verdict(bad, size, "damaged stream of " + std::to_string(size));
      expect_zlib_verdict(bad, size / 2, "damaged stream of " + std::to_string(size) + " within half its size");
      if (HasFatalFailure()) return;
      const bool ok = decoded_by([&, size = size] { return zav::inflate_zlib(bad.data(), bad.size(), size); }).ok;
      (ok ? accepted : refused) += 1;
    }
  }
  // Junk after the end leaves a stream good; nearly every other damage is caught.
  EXPECT_GT(accepted, 0);
  EXPECT_GT(refused, accepted);
}

// A stream past the limit: the one-pass decoder has run out of room at the limit, so the
// size error comes without zlib's streaming inflate going over the stream again, on every
// path and however far past the limit the stream goes.
TEST(MaterializedBytes, PastTheLimitTheSizeErrorComesWithoutASecondInflation) {
  const std::vector<uint8_t> zeros(16u << 20, 0);
  const std::vector<uint8_t> bomb = zlib_compress(zeros);
  for (const uint64_t limit : {uint64_t{1} << 20, zeros.size() - 1, zeros.size() - (64u << 10), uint64_t{5000}}) {
    const std::string expected =
        "zav::decompress(zlib): inflated size exceeds the limit of " + std::to_string(limit) + " bytes";
    const std::pair<const char*, std::function<void()>> paths[] = {
        {"declared size", [&] { materialized(bomb, limit, limit); }},
        {"no size", [&] { materialized(bomb, limit, 0); }},
        {"vector", [&] { zav::inflate_zlib(bomb.data(), bomb.size(), limit); }},
    };
    for (const auto& [path, inflate] : paths) {
      const uint64_t streaming = zav::streaming_inflations();
      EXPECT_EQ(error_of(inflate), expected) << path << ", limit " << limit;
      EXPECT_EQ(zav::streaming_inflations(), streaming) << path << ", limit " << limit;
    }
    EXPECT_EQ(error_of([&] { zav::inflate_zlib_streaming(bomb.data(), bomb.size(), limit); }), expected) << limit;
  }
  const uint64_t streaming = zav::streaming_inflations();
  EXPECT_TRUE(zav::inflate_zlib(bomb.data(), bomb.size(), zeros.size()) == zeros) << "exactly the limit";
  EXPECT_EQ(zav::streaming_inflations(), streaming);
  std::vector<uint8_t> bad = bomb;
  bad[bad.size() - 1] ^= 1;
  EXPECT_EQ(error_of([&] { zav::inflate_zlib(bad.data(), bad.size(), zeros.size()); }),
            "zav::decompress(zlib): inflate failed (rc=-3)");
  EXPECT_EQ(zav::streaming_inflations(), streaming + 1) << "a refused stream goes to zlib";
}

// Cut streams whose output the one-pass decoder runs out of room for, near the limit,
// before it sees the cut; zlib stops at the cut within the limit, and says so.
TEST(MaterializedBytes, ACutStreamNearTheLimitGetsZlibsVerdict) {
  using namespace platform::inflate::testing;
  // A stored block of 1,000 bytes of which 500 are there: the room for the whole block is
  // asked before its bytes are read.
  BitWriter stored;
  stored.bits(1, 1);
  stored.bits(0, 2);
  stored.align();
  stored.bits(1000, 16);
  stored.bits(static_cast<uint16_t>(~1000u), 16);
  for (int i = 0; i < 500; ++i) stored.byte('x');
  const Bytes cut_stored = zlib_headed(stored.take());
  // A dynamic block whose all-zero code is a match of 258 at distance 1, cut after 50
  // literals: the zero bits read past the end give matches before the decoder refuses.
  std::vector<int> lengths(286 + 2, 0);
  lengths[285] = 1, lengths[97] = 2, lengths[256] = 3, lengths[257] = 3;
  lengths[286] = lengths[287] = 1;
  BitWriter dynamic;
  detail::put_stored(dynamic, Bytes(1000, 'x'));
  put_dynamic_header(dynamic, true, 286, 2, length_symbols(lengths));
  const Code litlen(std::vector<int>(lengths.begin(), lengths.begin() + 286));
  for (int i = 0; i < 50; ++i) litlen.put(dynamic, 97);
  const Bytes cut_dynamic = zlib_headed(dynamic.take());

  const std::string truncated = "zav::decompress(zlib): truncated input (inflate did not finish)";
  struct Case {
    const char* what;
    const Bytes& stream;
    uint64_t limit;
    std::string error;
  };
  const Case cases[] = {
      {"stored block, cut within the limit", cut_stored, 700, truncated},
      {"stored block, cut past the limit", cut_stored, 400,
       "zav::decompress(zlib): inflated size exceeds the limit of 400 bytes"},
      {"zero bits past the end, cut within the limit", cut_dynamic, 1400, truncated},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { zav::inflate_zlib_streaming(c.stream.data(), c.stream.size(), c.limit); }), c.error)
        << c.what;
    expect_zlib_verdict(c.stream, c.limit, c.what);
  }
}

// The kinds of stream one_pass.h lists, which zlib's inflate refuses, as a host sees them:
// the archive's payload paths give the bytes the one-pass decoder makes of them (and the
// size error past the limit), zlib's streaming inflate its error.
TEST(MaterializedBytes, TheStreamsOnlyTheOnePassDecoderTakesGiveItsBytes) {
  for (const auto& c : platform::inflate::testing::streams_only_one_pass_takes()) {
    const uint64_t n = c.inflated.size();
    EXPECT_EQ(error_of([&] { zav::inflate_zlib_streaming(c.stream.data(), c.stream.size(), n); }),
              "zav::decompress(zlib): inflate failed (rc=-3)")
        << c.what;
    EXPECT_TRUE(materialized(c.stream, n, n) == c.inflated) << c.what;
    EXPECT_TRUE(materialized(c.stream, zav::kDefaultMaxDecodedBytes, 0) == c.inflated) << c.what;
    EXPECT_TRUE(zav::inflate_zlib(c.stream.data(), c.stream.size()) == c.inflated) << c.what;
    EXPECT_EQ(error_of([&] { zav::inflate_zlib(c.stream.data(), c.stream.size(), n - 1); }),
              "zav::decompress(zlib): inflated size exceeds the limit of " + std::to_string(n - 1) + " bytes")
        << c.what;
  }
}

}  // namespace
