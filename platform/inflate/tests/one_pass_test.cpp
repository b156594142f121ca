// One-pass inflation: what it accepts and refuses, the bound on what a stream can give,
// and the decompressor each thread keeps.

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cstdint>
#include <latch>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "brelan_test/forked_children.h"
#include "hand_made_streams.h"
#include "platform/inflate/one_pass.h"

namespace {

using platform::inflate::inflate_exact;

// compressBound gives the largest size compress2 can need for this length, so the call cannot run
// out of room. compress2 then sets size to the bytes really written, and the resize cuts the
// unused end, which would otherwise pass for trailing bytes of the stream.
std::string deflate_bytes(const std::string& data, int level = 6) {
  uLongf size = compressBound(data.size());
  std::string out(size, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                      data.size(), level),
            Z_OK);
  out.resize(size);
  return out;
}

// A fixed seed gives the same bytes on every run. Each byte is one of 16 values, about 4 bits of
// information, so Huffman coding brings the data to roughly half its size.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() % 16);  // compresses somewhat
  return s;
}

// The size of out is the claim under test: the caller sets it beforehand, and it is passed on as
// the exact output length. out is never resized here.
bool inflates(const std::string& stream, std::string& out) {
  return inflate_exact(stream.data(), stream.size(), out.data(), out.size());
}

TEST(OnePassInflate, GivesBackTheBytesOnlyForTheExactSize) {
  const std::string data = random_bytes(200000, 1);
  const std::string stream = deflate_bytes(data);
  std::string out(data.size(), '\0');
  // Inflations by earlier tests in the same process may already be counted, so the checks below
  // compare against this starting value.
  const auto before = platform::inflate::one_pass_inflations();
  ASSERT_TRUE(inflates(stream, out));
  EXPECT_TRUE(out == data);
  EXPECT_EQ(platform::inflate::one_pass_inflations(), before + 1);

  // One byte to either side of the true 200000: room for 199999 and for 200001 must both be
  // refused.
  std::string shorter(data.size() - 1, '\0'), longer(data.size() + 1, '\0');
  EXPECT_FALSE(inflates(stream, shorter)) << "excess output";
  EXPECT_FALSE(inflates(stream, longer)) << "short output";
  EXPECT_EQ(platform::inflate::one_pass_inflations(), before + 1) << "only successes count";

  std::string tail = stream + "trailing bytes";
  EXPECT_TRUE(inflates(tail, out)) << "bytes after the stream's end are ignored";
  EXPECT_TRUE(out == data);

  // Even an empty input deflates to a stream with a header, an end-of-block code and a checksum,
  // so this is a real inflation whose exact size is 0.
  std::string none;
  const std::string empty_stream = deflate_bytes("");
  EXPECT_TRUE(inflate_exact(empty_stream.data(), empty_stream.size(), none.data(), 0));
}

TEST(OnePassInflate, RefusesDamagedStreams) {
  const std::string data = random_bytes(50000, 2);
  const std::string good = deflate_bytes(data);
  std::string out(data.size(), '\0');
  std::string header = good, body = good, trailer = good;
  // The low four bits of a zlib header's first byte name the method, 8 for deflate. 0x12 has 2
  // there.
  header[0] = 0x12;
  // Xor with a nonzero value always changes the byte, whatever the compressor put there; a plain
  // assignment might store the value it already had.
  body[good.size() / 2] = static_cast<char>(body[good.size() / 2] ^ 0x21);
  // The last byte belongs to the Adler-32, so the deflate data still decodes in full and only the
  // checksum comparison can refuse this copy.
  trailer[good.size() - 1] = static_cast<char>(trailer[good.size() - 1] ^ 1);
  for (const std::string* bad : {&header, &body, &trailer}) EXPECT_FALSE(inflates(*bad, out));
  // The deflate data is complete here, but only three of the checksum's four bytes are left.
  EXPECT_FALSE(inflates(good.substr(0, good.size() - 1), out)) << "truncated";
  EXPECT_FALSE(inflate_exact(good.data(), 0, out.data(), out.size())) << "no input";
}

// zlib's own inflate of a whole stream into `room` bytes: its result, its message, and the
// bytes on success.
struct ZlibVerdict {
  int rc = Z_OK;
  std::string message;
  std::vector<std::uint8_t> bytes;
};
// One call with Z_FINISH sees the whole input. After an error, bytes holds whatever came out
// before it, so callers look at rc first.
ZlibVerdict zlib_inflate(const std::vector<std::uint8_t>& stream, std::size_t room) {
  z_stream z{};
  ZlibVerdict v;
  EXPECT_EQ(inflateInit(&z), Z_OK);
  v.bytes.resize(room + 1);  // one byte more, so that a longer output shows
  z.next_in = const_cast<Bytef*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  z.next_out = v.bytes.data();
  z.avail_out = static_cast<uInt>(v.bytes.size());
  v.rc = inflate(&z, Z_FINISH);
  // msg stays null when zlib reports no error text, and a std::string must not be assigned from a
  // null pointer.
  if (z.msg) v.message = z.msg;
  v.bytes.resize(z.total_out);
  inflateEnd(&z);
  return v;
}

// What the one-pass decoder makes of a stream meant to give `expected`: both calls must
// agree; the bytes on success.
std::optional<std::vector<std::uint8_t>> one_pass_inflate(const std::vector<std::uint8_t>& stream,
                                                          std::size_t expected) {
  // The 100 spare bytes make inflate_into find the size itself. A stream giving 1 to 100 bytes too
  // many would fit there while inflate_exact refuses it, and the comparison of the two verdicts
  // would fail.
  std::vector<std::uint8_t> exact(expected), into(expected + 100);
  const bool exact_ok = inflate_exact(stream.data(), stream.size(), exact.data(), exact.size());
  std::size_t produced = 0;
  const auto fit = platform::inflate::inflate_into(stream.data(), stream.size(), into.data(), into.size(), &produced);
  EXPECT_EQ(exact_ok, fit == platform::inflate::Fit::kInflated);
  if (!exact_ok) return std::nullopt;
  into.resize(produced);
  EXPECT_EQ(into, exact);
  return exact;
}

// The kinds of stream that inflate in one pass where zlib's inflate refuses them, each
// with a right checksum, so that a change of the decoder shows: the header lists them.
TEST(OnePassInflate, TakesTheStreamsItsHeaderListsWhereZlibRefusesThem) {
  const auto cases = platform::inflate::testing::streams_only_one_pass_takes();
  for (const auto& c : cases) {
    const ZlibVerdict zlib = zlib_inflate(c.stream, c.inflated.size());
    EXPECT_EQ(zlib.rc, Z_DATA_ERROR) << c.what;
    // The message ties the refusal to the intended defect, such as a reserved length symbol, and
    // not to a slip elsewhere in the hand-made bits.
    EXPECT_EQ(zlib.message, c.zlib_message) << c.what;
    const auto one_pass = one_pass_inflate(c.stream, c.inflated.size());
    // This has to be an ASSERT, since the next line dereferences the optional.
    ASSERT_TRUE(one_pass.has_value()) << c.what;
    EXPECT_TRUE(*one_pass == c.inflated) << c.what;
  }
}

// Streams beside those kinds: the decoders agree on each, to the byte or the refusal.
TEST(OnePassInflate, AgreesWithZlibNextToThoseKinds) {
  for (const auto& c : platform::inflate::testing::streams_both_judge_alike()) {
    const ZlibVerdict zlib = zlib_inflate(c.stream, c.inflated.size());
    const auto one_pass = one_pass_inflate(c.stream, c.inflated.size());
    if (c.zlib_message) {
      EXPECT_EQ(zlib.rc, Z_DATA_ERROR) << c.what;
      EXPECT_EQ(zlib.message, c.zlib_message) << c.what;
      EXPECT_FALSE(one_pass.has_value()) << c.what;
    } else {
      // zlib returns Z_STREAM_END only after the Adler-32 has matched, so this also confirms the
      // trailer of the hand-made stream.
      EXPECT_EQ(zlib.rc, Z_STREAM_END) << c.what << ": " << zlib.message;
      EXPECT_TRUE(zlib.bytes == c.inflated) << c.what;
      ASSERT_TRUE(one_pass.has_value()) << c.what;
      EXPECT_TRUE(*one_pass == c.inflated) << c.what;
    }
  }
}

TEST(OnePassInflate, IntoARoomTellsTheSizeOrThatItIsTooSmall) {
  using platform::inflate::Fit;
  using platform::inflate::inflate_into;
  const std::string data = random_bytes(100000, 4);
  const std::string stream = deflate_bytes(data);
  auto fit = [&](const std::string& s, std::size_t room, std::string* out) {
    std::string buffer(room, '\1');
    // The successful calls below produce 100000 or 0 bytes, never 12345, so a count written on
    // failure stands out.
    std::size_t produced = 12345;
    const Fit f = inflate_into(s.data(), s.size(), buffer.data(), room, &produced);
    if (f == Fit::kInflated) {
      buffer.resize(produced);
      if (out) *out = buffer;
    } else {
      EXPECT_EQ(produced, 12345u) << "the count is only written on success";
    }
    return f;
  };
  const auto before = platform::inflate::one_pass_inflations();
  for (const std::size_t room : {data.size(), data.size() + 1, 3 * data.size()}) {
    std::string out;
    EXPECT_EQ(fit(stream, room, &out), Fit::kInflated) << room;
    EXPECT_TRUE(out == data) << room;
  }
  EXPECT_EQ(platform::inflate::one_pass_inflations(), before + 3);
  // The stream is good and only the room is short, by one byte and then entirely, so the answer
  // must be kNoRoom and not kRefused.
  EXPECT_EQ(fit(stream, data.size() - 1, nullptr), Fit::kNoRoom);
  EXPECT_EQ(fit(stream, 0, nullptr), Fit::kNoRoom);
  std::string out;
  EXPECT_EQ(fit(stream + "trailing bytes", data.size(), &out), Fit::kInflated);
  EXPECT_TRUE(out == data);
  EXPECT_EQ(fit(deflate_bytes(""), 10, &out), Fit::kInflated);
  EXPECT_TRUE(out.empty());
  std::string bad = stream;
  bad[bad.size() - 1] = static_cast<char>(bad[bad.size() - 1] ^ 1);
  EXPECT_EQ(fit(bad, data.size(), nullptr), Fit::kRefused) << "checksum";
  EXPECT_EQ(fit(stream.substr(0, stream.size() / 2), data.size(), nullptr), Fit::kRefused) << "truncated";
  // Five successes: three rooms, the stream with trailing bytes and the empty one. The two kNoRoom
  // and two kRefused results add nothing.
  EXPECT_EQ(platform::inflate::one_pass_inflations(), before + 5);
}

TEST(OnePassInflate, TheBoundOnOutputHoldsForTheDensestStreams) {
  // zlib's densest output: zeros at the best level, about 1,030 bytes per stored byte.
  const std::string zeros(16u << 20, '\0');
  const std::string stream = deflate_bytes(zeros, 9);
  EXPECT_TRUE(platform::inflate::may_inflate_to(stream.size(), zeros.size()));
  // Filled with ones because the expected output is all zeros: a call that wrote nothing could not
  // pass the comparison.
  std::string out(zeros.size(), '\1');
  EXPECT_TRUE(inflates(stream, out));
  EXPECT_TRUE(out == zeros);

  // Deflate's densest coding is a match of 258 bytes in 2 bits, one for the length and one for the
  // distance. That is 4 * 258 = 1032 bytes per stored byte, so 10 bytes give at most 10320.
  EXPECT_TRUE(platform::inflate::may_inflate_to(10, 10320));
  EXPECT_FALSE(platform::inflate::may_inflate_to(10, 10321));
  EXPECT_FALSE(platform::inflate::may_inflate_to(0, 1));
  EXPECT_TRUE(platform::inflate::may_inflate_to(0, 0));
  // A wrapping product would give the wrong answer: SIZE_MAX / 2 * 1032 wraps to SIZE_MAX - 1031,
  // which is below SIZE_MAX.
  EXPECT_TRUE(platform::inflate::may_inflate_to(SIZE_MAX / 2, SIZE_MAX)) << "no overflow";
  EXPECT_EQ(platform::inflate::most_inflated(10), 10320u);
  EXPECT_EQ(platform::inflate::most_inflated(0), 0u);
  // 1032 / 1000 of the range does not fit in size_t, so the result stops at SIZE_MAX.
  EXPECT_EQ(platform::inflate::most_inflated(SIZE_MAX / 1000), SIZE_MAX);
}

TEST(OnePassInflate, EachThreadKeepsOneDecompressorUntilItEnds) {
  const std::string data = random_bytes(10000, 3);
  const std::string stream = deflate_bytes(data);
  std::string mine(data.size(), '\0');
  ASSERT_TRUE(inflates(stream, mine));  // this thread's own is made
  // Taken after the first call, so this thread's own decompressor is already in the count and
  // later differences come from other threads.
  const std::size_t before = platform::inflate::live_decompressors();
  ASSERT_TRUE(inflates(stream, mine));
  EXPECT_EQ(platform::inflate::live_decompressors(), before) << "a thread reuses its decompressor";

  constexpr int kThreads = 4;
  // The first latch opens once every thread has made its calls; the second keeps them all alive
  // while the count is read, since a thread that ended would already have freed its decompressor.
  std::latch inflated(kThreads);
  std::latch may_end(1);
  // Each thread writes its own int. A vector<bool> would pack the flags into shared words, and the
  // writes would race.
  std::vector<int> good(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      std::string out(data.size(), '\0');
      for (int i = 0; i < 3; ++i) good[t] += inflates(stream, out) && out == data;
      inflated.count_down();
      may_end.wait();
    });
  inflated.wait();
  EXPECT_EQ(platform::inflate::live_decompressors(), before + kThreads) << "one per thread, however many calls";
  // Must come before the joins: the threads wait on this latch and would otherwise never end.
  may_end.count_down();
  for (auto& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(good[t], 3) << "thread " << t;
  EXPECT_EQ(platform::inflate::live_decompressors(), before) << "an ending thread frees its decompressor";
}

// Children forked while threads inflate (taking the decompressor list's lock at every
// call) inflate: the forking thread keeps its decompressor, the others' are freed there.
TEST(OnePassInflate, ChildrenForkedWhileThreadsInflateInflateWithTheirOwn) {
  BRELAN_SKIP_UNLESS_FORKS_ARE_TESTED();
  // With only 64 bytes each call is short, so the threads come to the lock often and forks can
  // land at many points of a call.
  const std::string data = random_bytes(64, 4);
  const std::string stream = deflate_bytes(data);
  std::string mine(data.size(), '\0');
  ASSERT_TRUE(inflates(stream, mine));  // this thread's own is made
  constexpr int kThreads = 3, kChildren = 150;
  std::atomic<bool> stop{false};
  std::atomic<long> calls{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      std::string out(data.size(), '\0');
      while (!stop.load()) {
        if (!inflates(stream, out) || out != data) ++wrong;
        ++calls;
      }
    });
  brelan_test::ForkedChildren children;
  for (int i = 0; i < kChildren; ++i) {
    const long seen = calls.load();
    // Needs at least four calls after the last reading, for example 14 when seen is 10, so the
    // threads are shown to be inflating between one fork and the next.
    brelan_test::eventually([&] { return calls.load() > seen + 3; });
    children.fork([&] {
      // Only the forking thread exists in the child. Checked before the child inflates anything,
      // so the one decompressor counted is inherited and not newly made. The codes 2, 3 and 4 tell
      // which step failed.
      if (platform::inflate::live_decompressors() != 1) return 2;
      std::string out(data.size(), '\0');
      if (!inflates(stream, out) || out != data) return 3;
      // A thread of the child's own gets one of its own.
      bool good = false;
      // The join makes good readable without a race and ends the thread, so its decompressor must
      // be gone again when the count is compared with 1.
      std::thread([&] { good = inflates(stream, out) && out == data; }).join();
      return good && platform::inflate::live_decompressors() == 1 ? 0 : 4;
    });
  }
  // The threads loop until they see this, so it has to precede the joins; wrong is read once no
  // thread can still change it.
  stop = true;
  for (auto& t : threads) t.join();
  children.wait_all();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(children.hung, 0);
  EXPECT_EQ(children.wrong, 0);
}

}  // namespace
