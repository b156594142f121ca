// The const buffer of the super subgraph runner: resolution of its source with every
// check, filling, sharing between runners, JIT loading and runtime const generations.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bo_trace_recorder.h"
#include "brelan_test/temp_dir.h"
#include "dorv/testing.h"
#include "expect_error.h"
#include "expect_throw.h"
#include "log_capture.h"
#include "nimort/nimort_const_patch.h"
#include "super_archive_fixture.h"
#include "super_runner_peer.h"
#include "utils/hash.h"
#include "zav/loader.h"

namespace {

namespace fs = std::filesystem;
using nimort::NIMORuntimeConfig;
using nimort::testing::BoTraceRecorder;
using nimort::testing::LogCapture;
using nimort::testing::owner_of;
using nimort::testing::SuperArchive;
using nimort::testing::SuperSubgraphRunnerPeer;
using nimort::testing::TraceStep;
using zav::testing::BufferDesc;
using zav::testing::CopyRangeDesc;
using zav::testing::DataDesc;
using Kind = nimort::BOTraceKind;
namespace t = nimort::testing;
namespace sr = nimort::super_runner;
constexpr auto kInfo = spdlog::level::info;
// Value of the record's initialisation field. With size 0 and no ranges it marks an optional empty
// buffer; with any other size the record is refused, even if its ranges and data are good.
constexpr uint8_t kZeroInitialized = 1;

// Hash of a whole byte vector. The tests use it for the key expected of an inline source, for the
// decimal part of a holder's name and for the numbers in mismatch texts.
uint64_t fnv(const std::vector<uint8_t>& bytes) { return nimort::fnv1a_64(bytes.data(), bytes.size()); }

// Copies the device image of the buffer instead of reading its host mapping, so a comparison with
// the result also covers the sync after filling.
std::vector<uint8_t> read_device(const dorv::bo& bo) {
  const auto image = dorv::testing::device_image(bo);
  return std::vector<uint8_t>(image.begin(), image.end());
}

// An archive of one const record and its data, for runners and for direct resolution.
std::vector<uint8_t> const_archive(const BufferDesc& record, std::vector<DataDesc> data) {
  // The record is the only global buffer of the archive, so it has index 0, which resolve() relies
  // on.
  SuperArchive a;
  a.global_buffers = {record};
  a.data = std::move(data);
  return t::build_super_archive(a);
}

// Gives two ways to the same code. resolve() calls the source resolution directly on an archive
// held by the fixture, while const_runner() goes through a runner whose init() resolves the source
// and leaves the buffer to the first ensure_const_bo call. Both can look for const files under the
// temporary directory.
class ConstBuffers : public ::testing::Test {
 protected:
  // Resolves the first global record of the archive.
  sr::ConstBoSource resolve(const BufferDesc& record, std::vector<DataDesc> data, uint64_t size,
                            const std::string& root = "") {
    // Each call replaces the archive bytes and then the view, so only the archive of the latest
    // call is held. A test that needs two sources at once has to rely on the returned values
    // alone.
    bytes_ = const_archive(record, std::move(data));
    view_ = zav::load_from_memory(bytes_.data(), bytes_.size());
    // Without this check a broken archive would lead to a null dereference below. As an exception
    // it reaches resolve_error() as a text that matches no expected one.
    if (!view_) throw std::logic_error("fixture archive did not load");
    return sr::resolve_const_source(*view_, *view_->getBufferInfo(0), size, root);
  }
  std::string resolve_error(const BufferDesc& record, std::vector<DataDesc> data, uint64_t size,
                            const std::string& root = "") {
    // Gives the text of the exception, or an empty string when the resolution succeeds, so
    // comparing with "" is a test for success. The data is moved on, which is fine because the
    // lambda runs once.
    return t::thrown_text([&] { resolve(record, std::move(data), size, root); });
  }
  std::string path(const std::string& name) const { return dir.path() + "/" + name; }
  // A runner over a const record and its data, root directory `dir`, initialised.
  t::OwnedRunner const_runner(const BufferDesc& record, std::vector<DataDesc> data) {
    // init() resolves the source but does not read the const file's content. A test may therefore
    // remove or patch the file between this call and ensure_const_bo and see the effect in the
    // load.
    NIMORuntimeConfig config;
    config.root_dir = dir.path();
    t::OwnedRunner runner = t::make_runner(const_archive(record, std::move(data)), config);
    runner->init();
    return runner;
  }

  // Declared first, so it is constructed before the other members and destroyed after them, once
  // the view and the directory are gone.
  t::ScopedRuntimeReset reset;
  brelan_test::TempDir dir{"super_runner_const"};
  // The view is made from a pointer into this vector and its length. Keep the vector declared
  // before view_, so that it is destroyed after it, and do not change it while the view is in use.
  std::vector<uint8_t> bytes_;
  std::unique_ptr<zav::IZAVView> view_;
};

std::string thrown_text_of(const std::function<void()>& f) { return t::thrown_text(f); }

// ---------------------------------------------------------------- resolution

TEST_F(ConstBuffers, OptionalEmptyBuffer) {
  // A record of 0 bytes resolves to a source of 1 byte, so that there is still something to
  // allocate. Hash 0 means that the source has no key and is kept out of the store.
  const sr::ConstBoSource src = resolve(t::const_buffer(0, {}, kZeroInitialized), {}, 0);
  EXPECT_TRUE(src.optional_empty);
  EXPECT_EQ(src.size, 1u);
  EXPECT_EQ(src.hash, 0u);
  EXPECT_TRUE(src.inline_bytes.empty());
  EXPECT_TRUE(src.path.empty());
}

// Each case breaks the record or its data in one place and expects the full text, so a change in
// the order of the checks shows up where two of them could fire. The file w.bin is never written
// here, which means that the file cases must fail on the archive's own fields.
TEST_F(ConstBuffers, ResolutionTextsInOrder) {
  const std::vector<uint8_t> w = t::pattern_bytes(16);
  const DataDesc inline_w = t::inline_data("w", w);
  const DataDesc file_w = t::file_data("w", "w.bin", 16);
  // An inline record that also names a file, so it has two sources; the next one has neither bytes
  // nor a file name. Both must end in the same text, since exactly one source is required.
  DataDesc both = inline_w;
  both.filename = "w.bin";
  DataDesc neither{"w", false, std::nullopt, std::nullopt, std::nullopt, 16, {}};
  struct Case {
    const char* what;
    BufferDesc record;
    std::vector<DataDesc> data;
    uint64_t size;
    std::string text;
  };
  // A range is given as tag, size, source offset and destination offset: {"w", 8, 10, 0} wants
  // source bytes 10 to 17 of 16. With source offset 17 the unsigned remainder 16 - 17 would wrap
  // around, so the offset itself has to be compared with the size. Among the destination cases, 0
  // to 9 and 5 to 14 first meet at 5, while 0 to 9 and 12 to 15 leave 10 as the first hole.
  const std::vector<Case> cases = {
      {"size 0 with a range",
       t::const_buffer(0, {t::whole_range("w", 16)}, kZeroInitialized),
       {inline_w},
       0,
       "[ConstBO] zero-sized const buffer has an invalid data source"},
      {"size 0 not zero-initialised",
       t::const_buffer(0, {}),
       {},
       0,
       "[ConstBO] zero-sized const buffer has an invalid data source"},
      {"zero-initialised",
       t::const_buffer(16, {t::whole_range("w", 16)}, kZeroInitialized),
       {inline_w},
       16,
       "[ConstBO] required const buffer is ZeroInitialized; rejecting invalid or stale ZAV"},
      {"no ranges", t::const_buffer(16, {}), {}, 16, "[ConstBO] required const buffer has no data ranges"},
      {"empty range",
       t::const_buffer(16, {t::whole_range("w", 0)}),
       {inline_w},
       16,
       "[ConstBO] const range 'w' has zero size"},
      {"missing record",
       t::const_buffer(16, {t::whole_range("v", 16)}),
       {inline_w},
       16,
       "[ConstBO] const range references missing DataInfo: v"},
      {"two sources",
       t::const_buffer(16, {t::whole_range("w", 16)}),
       {both},
       16,
       "[ConstBO] DataInfo 'w' must contain exactly one const source (inline data or filename)"},
      {"no source",
       t::const_buffer(16, {t::whole_range("w", 16)}),
       {neither},
       16,
       "[ConstBO] DataInfo 'w' must contain exactly one const source (inline data or filename)"},
      {"file and more ranges",
       t::const_buffer(16, {t::whole_range("w", 16), t::whole_range("w", 16)}),
       {file_w},
       16,
       "[ConstBO] file const must be the only const data range"},
      {"file after inline",
       t::const_buffer(16, {t::whole_range("v", 16), t::whole_range("w", 16)}),
       {t::inline_data("v", w), file_w},
       16,
       "[ConstBO] file const must be the only const data range"},
      {"file not from 0",
       t::const_buffer(16, {CopyRangeDesc{"w", 16, 4, 0, "", 0}}),
       {file_w},
       16,
       "[ConstBO] file const range must cover the complete buffer"},
      {"file not to 0",
       t::const_buffer(16, {CopyRangeDesc{"w", 16, 0, 4, "", 0}}),
       {file_w},
       16,
       "[ConstBO] file const range must cover the complete buffer"},
      {"file part",
       t::const_buffer(16, {t::whole_range("w", 8)}),
       {file_w},
       16,
       "[ConstBO] file const range must cover the complete buffer"},
      {"file without size",
       t::const_buffer(16, {t::whole_range("w", 16)}),
       {t::file_data("w", "w.bin", 0)},
       16,
       "[ConstBO] file const 'w' has no recorded source size"},
      {"file checksum of 4",
       t::const_buffer(16, {t::whole_range("w", 16)}),
       {t::file_data("w", "w.bin", 16, {1, 2, 3, 4})},
       16,
       "[ConstBO] file const 'w' has an invalid checksum length: expected 8, actual=4"},
      {"inline recorded size",
       t::const_buffer(16, {t::whole_range("w", 16)}),
       {DataDesc{"w", true, std::nullopt, w, std::nullopt, 20, {}}},
       16,
       "[ConstBO] inline const encoded size mismatch: tag=w, recorded=20, actual=16"},
      {"inline checksum of 4",
       t::const_buffer(16, {t::whole_range("w", 16)}),
       {t::inline_data("w", w, {1, 2, 3, 4})},
       16,
       "[ConstBO] inline const 'w' has an invalid checksum length: expected 8, actual=4"},
      {"inline checksum",
       t::const_buffer(16, {t::whole_range("w", 16)}),
       {t::inline_data("w", w, t::fnv_checksum(t::pattern_bytes(16, 1)))},
       16,
       "[ConstBO] inline const 'w' checksum mismatch: expected=" + std::to_string(fnv(t::pattern_bytes(16, 1))) +
           ", actual=" + std::to_string(fnv(w))},
      {"unknown mechanism",
       t::const_buffer(16, {t::whole_range("w", 16)}),
       {DataDesc{"w", true, std::nullopt, w, std::string("lz4"), 16, {}}},
       16,
       "zav::decompress: unknown compression mechanism 'lz4'"},
      {"source range",
       t::const_buffer(16, {CopyRangeDesc{"w", 8, 10, 0, "", 0}}),
       {inline_w},
       16,
       "[ConstBO] inline const source range is out of bounds: tag=w, data_size=16, src_offset=10, range_size=8"},
      {"source offset past the data",
       t::const_buffer(16, {CopyRangeDesc{"w", 1, 17, 0, "", 0}}),
       {inline_w},
       16,
       "[ConstBO] inline const source range is out of bounds: tag=w, data_size=16, src_offset=17, range_size=1"},
      {"destination range",
       t::const_buffer(16, {CopyRangeDesc{"w", 8, 0, 12, "", 0}}),
       {inline_w},
       16,
       "[ConstBO] inline const destination range is out of bounds: buffer_size=16, dst_offset=12, range_size=8"},
      {"overlap",
       t::const_buffer(16, {CopyRangeDesc{"w", 10, 0, 0, "", 0}, CopyRangeDesc{"w", 10, 0, 5, "", 0}}),
       {inline_w},
       16,
       "[ConstBO] inline const destination ranges overlap at offset 5"},
      {"hole",
       t::const_buffer(16, {CopyRangeDesc{"w", 10, 0, 0, "", 0}, CopyRangeDesc{"w", 4, 0, 12, "", 0}}),
       {inline_w},
       16,
       "[ConstBO] inline const ranges do not cover destination offset 10"},
  };
  // The data is copied for each call, as resolve_error() takes it by value and moves it on. The
  // name of the case is printed on failure, since several cases expect the same text.
  for (const Case& c : cases) EXPECT_EQ(resolve_error(c.record, c.data, c.size, dir.path()), c.text) << c.what;
}

TEST_F(ConstBuffers, OverlapAndHoleAcrossBitmapWords) {
  // The first pair covers 130 to 229 and then 0 to 199. Offset 130 is neither the start of the
  // second range nor the start of a bitmap word, so the check has to find the exact bit within a
  // word.
  const DataDesc big = t::inline_data("w", t::pattern_bytes(300));
  // The first covered byte of the second range is reported, not the start of the range.
  EXPECT_EQ(resolve_error(
                t::const_buffer(300, {CopyRangeDesc{"w", 100, 0, 130, "", 0}, CopyRangeDesc{"w", 200, 0, 0, "", 0}}),
                {big}, 300),
            "[ConstBO] inline const destination ranges overlap at offset 130");
  // Covers 0 to 126 and 128 to 299, which leaves only 127, the last bit of its word. A check that
  // looks at whole words or at range ends alone could miss it.
  EXPECT_EQ(resolve_error(
                t::const_buffer(300, {CopyRangeDesc{"w", 127, 0, 0, "", 0}, CopyRangeDesc{"w", 172, 0, 128, "", 0}}),
                {big}, 300),
            "[ConstBO] inline const ranges do not cover destination offset 127");
  // Only the last byte is missing. As 300 is not a multiple of 8, the last bitmap word is used in
  // part: offset 299 must be reported, and the unused bits after it must not count as holes.
  EXPECT_EQ(resolve_error(t::const_buffer(300, {CopyRangeDesc{"w", 299, 0, 0, "", 0}}), {big}, 300),
            "[ConstBO] inline const ranges do not cover destination offset 299");
}

TEST_F(ConstBuffers, InlineRangesAreAssembled) {
  // A zlib record decodes to more bytes than are stored.
  const std::vector<uint8_t> zeros(4096, 0);
  const std::vector<uint8_t> head = t::pattern_bytes(8, 50);
  // The ranges come in descending order of destination, so the order in the record does not
  // matter. The first takes decoded bytes 100 to 115 of the 4096 zeros, so source offsets count in
  // decoded bytes and not in stored ones.
  const sr::ConstBoSource src =
      resolve(t::const_buffer(24, {CopyRangeDesc{"z", 16, 100, 8, "", 0}, CopyRangeDesc{"h", 8, 0, 0, "", 0}}),
              {t::zlib_data("z", zeros), t::inline_data("h", head, t::fnv_checksum(head))}, 24);
  // Bytes 0 to 7 come from the head and 8 to 23 from the zeros. The key is the hash of these 24
  // assembled bytes, not of the stored records, so the same content gets the same key however it
  // is split or packed.
  std::vector<uint8_t> expected(head);
  expected.resize(24, 0);
  EXPECT_EQ(src.inline_bytes, expected);
  EXPECT_EQ(src.hash, fnv(expected));
  EXPECT_EQ(src.size, 24u);
  EXPECT_FALSE(src.optional_empty);
}

TEST_F(ConstBuffers, FileSourceTakesItsChecksumAsKey) {
  // Read with the lowest byte first, the 1 is the lowest byte of the key and 0x80 the highest,
  // which gives 0x8000000000000001. The checksum does not belong to the file, and the file is not
  // zlib data either; resolution accepts both, because the content is checked only when the buffer
  // is filled.
  const std::vector<uint8_t> checksum = {1, 0, 0, 0, 0, 0, 0, 0x80};
  t::write_bytes(path("w.bin"), t::pattern_bytes(16));
  const sr::ConstBoSource src =
      resolve(t::const_buffer(16, {t::whole_range("w", 16)}),
              {t::file_data("w", "w.bin", 16, checksum, std::string("zlib"))}, 16, dir.path());
  EXPECT_EQ(src.hash, 0x8000000000000001ull);
  EXPECT_EQ(src.file_name, "w.bin");
  EXPECT_EQ(src.path, path("w.bin"));
  EXPECT_EQ(src.recorded_size, 16u);
  EXPECT_EQ(src.compression, "zlib");
  EXPECT_EQ(src.size, 16u);
  // Without a checksum the source is never shared.
  EXPECT_EQ(
      resolve(t::const_buffer(16, {t::whole_range("w", 16)}), {t::file_data("w", "w.bin", 16)}, 16, dir.path()).hash,
      0u);
}

TEST_F(ConstBuffers, ConstFilesStayInsideTheRootDirectory) {
  const std::string root = path("root");
  fs::create_directories(root + "/sub");
  t::write_bytes(root + "/sub/w.bin", t::pattern_bytes(16));
  t::write_bytes(path("outside.bin"), t::pattern_bytes(16));
  // By its name this link lies under the root, but its target does not. The check therefore has to
  // follow links before it compares paths.
  fs::create_symlink(path("outside.bin"), root + "/link.bin");
  fs::create_symlink(root + "/sub", root + "/subdir_link");
  // Returns the error text, so an empty string in the lines below means that the name was
  // accepted.
  const auto resolved = [&](const std::string& name, const std::string& with_root) {
    return resolve_error(t::const_buffer(16, {t::whole_range("w", 16)}), {t::file_data("w", name, 16)}, 16, with_root);
  };
  EXPECT_EQ(resolved("sub/w.bin", root), "");
  EXPECT_EQ(resolved("subdir_link/w.bin", root), "");  // a link that stays inside
  EXPECT_EQ(resolved("sub/../sub/w.bin", root), "");
  EXPECT_EQ(resolved("sub/w.bin", root + "/"), "");
  // Four ways out of the root: a parent step, a link, an absolute path to an existing file, and
  // parent steps hidden behind a valid directory. The text repeats the name as the archive gives
  // it, not the resolved path.
  for (const std::string& name :
       std::vector<std::string>{"../outside.bin", "link.bin", path("outside.bin"), "sub/../../outside.bin"}) {
    EXPECT_EQ(resolved(name, root), "[ConstBO] const file escapes root_dir: " + name) << name;
  }
  // An absolute path that does not exist is looked for by its file name under the root.
  EXPECT_EQ(resolved(root + "/nowhere/w.bin", root + "/sub"), "");
  // Without a root directory, the working directory is the root.
  dir.enter();
  EXPECT_EQ(resolved("outside.bin", ""), "");
  EXPECT_EQ(resolved("root/link.bin", ""), "");  // the link points inside the working directory
  // The file does not exist, yet the text is still the one for leaving the root, so the check does
  // not depend on the file being there.
  EXPECT_EQ(resolved("../x.bin", ""), "[ConstBO] const file escapes root_dir: ../x.bin");
}

// ---------------------------------------------------------------- checksums and filling

TEST_F(ConstBuffers, ChecksumsAreEightLittleEndianBytes) {
  // An absent checksum parses to 0, the same value that marks a source without a key. Any length
  // other than 0 and 8 is an error.
  EXPECT_EQ(sr::parse_checksum({}, "x"), 0u);
  EXPECT_EQ(sr::parse_checksum({0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}, "x"), 0x0102030405060708ull);
  t::expect_throw_text<std::runtime_error>([] { sr::parse_checksum(std::vector<uint8_t>(9), "L"); },
                                           "L has an invalid checksum length: expected 8, actual=9");
  const std::vector<uint8_t> data = t::pattern_bytes(5);
  // An empty checksum accepts any data, since there is nothing to compare with. The last call
  // passes only 4 of the 5 bytes to get a mismatch, whose text gives both hashes in decimal.
  sr::verify_checksum(data.data(), data.size(), {}, "L");
  sr::verify_checksum(data.data(), data.size(), t::fnv_checksum(data), "L");
  t::expect_throw_text<std::runtime_error>([&] { sr::verify_checksum(data.data(), 4, t::fnv_checksum(data), "L"); },
                                           "L checksum mismatch: expected=" + std::to_string(fnv(data)) +
                                               ", actual=" + std::to_string(nimort::fnv1a_64(data.data(), 4)));
}

// Builds the source by hand and changes one field at a time, so the steps depend on each other and
// on their order. A null destination is an invalid_argument, while every other failure here is a
// runtime_error.
TEST_F(ConstBuffers, FillingTheDestination) {
  std::vector<uint8_t> dst(16, 0xEE);
  sr::ConstBoSource src;
  src.size = 16;
  t::expect_throw_text<std::invalid_argument>([&] { sr::fill_const_destination(src, nullptr, 16); },
                                              "[ConstBO] destination pointer is null");
  t::expect_throw_text<std::runtime_error>([&] { sr::fill_const_destination(src, dst.data(), 15); },
                                           "[ConstBO] destination size mismatch: expected=16, actual=15");
  // The inline bytes must have the size of the source, not just fit into it: 8 bytes for 16 are
  // refused and not padded.
  src.inline_bytes = t::pattern_bytes(8);
  t::expect_throw_text<std::runtime_error>([&] { sr::fill_const_destination(src, dst.data(), 16); },
                                           "[ConstBO] embedded const size mismatch: expected=16, actual=8");
  src.inline_bytes = t::pattern_bytes(16, 3);
  sr::fill_const_destination(src, dst.data(), 16);
  EXPECT_EQ(dst, src.inline_bytes);
  // With no inline bytes and no file name the source is an error, unless optional_empty is set. In
  // that case the destination, which still holds the pattern from before, is overwritten with
  // zeros.
  src.inline_bytes.clear();
  t::expect_throw_text<std::runtime_error>([&] { sr::fill_const_destination(src, dst.data(), 16); },
                                           "[ConstBO] required const has neither inline data nor a file source");
  src.optional_empty = true;
  sr::fill_const_destination(src, dst.data(), 16);
  EXPECT_EQ(dst, std::vector<uint8_t>(16, 0));
}

TEST_F(ConstBuffers, FillingFromFiles) {
  const std::vector<uint8_t> content = t::pattern_bytes(16, 9);
  t::write_bytes(path("plain.bin"), content);
  sr::ConstBoSource src;
  src.size = 16;
  src.file_name = "plain.bin";
  src.path = path("plain.bin");
  src.recorded_size = 16;
  src.checksum = t::fnv_checksum(content);
  std::vector<uint8_t> dst(16);
  sr::fill_const_destination(src, dst.data(), 16);
  EXPECT_EQ(dst, content);
  src.checksum = t::fnv_checksum(t::pattern_bytes(16));
  // Only the start of the text is compared: rfind with position 0 returns 0 exactly when the text
  // begins with this prefix. The two hashes that follow are left open.
  EXPECT_EQ(thrown_text_of([&] {
              sr::fill_const_destination(src, dst.data(), 16);
            }).rfind("[ConstBO] file const '" + src.path + "' checksum mismatch: expected=", 0),
            0u);
  src.checksum.clear();
  // The file still holds 16 bytes, so the recorded 12 disagrees with both the file and the buffer.
  // The expected text shows that, for uncompressed data, the recorded size is compared with the
  // buffer size before the file is looked at.
  src.recorded_size = 12;
  t::expect_throw_text<std::runtime_error>(
      [&] { sr::fill_const_destination(src, dst.data(), 16); },
      "[ConstBO] uncompressed const size mismatch for '" + src.path + "': expected=16, actual=12");

  // Compressed: the checksum covers the bytes as stored.
  const std::vector<uint8_t> packed = zav::testing::zlib_compress(content);
  t::write_bytes(path("packed.bin"), packed);
  src.path = path("packed.bin");
  // For a compressed file the recorded size is that of the stored bytes, while src.size stays the
  // decoded size of 16. The two must not be mixed up.
  src.recorded_size = packed.size();
  src.compression = "zlib";
  src.checksum = t::fnv_checksum(packed);
  // Clears the content left by the first fill, which is the same as the one expected now;
  // otherwise a fill that wrote nothing would pass.
  std::fill(dst.begin(), dst.end(), 0);
  sr::fill_const_destination(src, dst.data(), 16);
  EXPECT_EQ(dst, content);
  // The stored data still decodes to 16 bytes. A decoded size larger than the buffer is an error
  // and is not cut down to the first 8 bytes.
  src.size = 8;
  t::expect_throw_text<std::runtime_error>(
      [&] { sr::fill_const_destination(src, dst.data(), 8); },
      "[ConstBO] decoded const size mismatch for '" + src.path + "': expected=8, actual=16");
}

TEST_F(ConstBuffers, ReadingConstFiles) {
  sr::ConstBoSource src;
  src.path = path("w.bin");
  src.recorded_size = 1000;
  // One byte more than the recorded size, so that the same buffer can take the whole file in the
  // last step, where the recorded size is 1001.
  std::vector<uint8_t> dst(1001);
  t::expect_throw_text<std::runtime_error>([&] { sr::read_const_file(src, dst.data()); },
                                           "[ConstBO] cannot open const file: " + src.path);
  t::write_bytes(src.path, t::pattern_bytes(1001));
  t::expect_throw_text<std::runtime_error>(
      [&] { sr::read_const_file(src, dst.data()); },
      "[ConstBO] disk const size mismatch for '" + src.path + "': expected=1000, actual=1001");
  // A recorded size no file has is refused before anything is allocated.
  src.compression = "zlib";
  src.size = 16;
  src.file_name = "w.bin";
  src.recorded_size = uint64_t{1} << 62;
  EXPECT_EQ(thrown_text_of([&] { sr::fill_const_destination(src, dst.data(), 16); }),
            "[ConstBO] disk const size mismatch for '" + src.path + "': expected=4611686018427387904, actual=1001");
  src.recorded_size = 1001;
  // The compression is still set to zlib here, yet the bytes come out as they are in the file.
  // This function only reads; decoding is left to fill_const_destination.
  sr::read_const_file(src, dst.data());
  EXPECT_EQ(dst, t::pattern_bytes(1001));
}

// ---------------------------------------------------------------- sharing

TEST_F(ConstBuffers, RunnersWithTheSameContentShareOneBuffer) {
  dorv::testing::set_memory_mode(dorv::testing::memory_mode::strict);
  const std::vector<uint8_t> weights = t::pattern_bytes(64, 5);
  const BufferDesc record = t::const_buffer(64, {t::whole_range("wts", 64)});
  LogCapture log;
  // Starts before the runners are made, so the exact list of steps compared below also shows that
  // init() adds no buffer step of its own.
  BoTraceRecorder trace;
  auto a = const_runner(record, {t::inline_data("wts", weights)});
  auto b = const_runner(record, {t::inline_data("wts", weights)});
  SuperSubgraphRunnerPeer pa(*a), pb(*b);
  EXPECT_TRUE(pa.ensure_const_bo(false));
  EXPECT_TRUE(pb.ensure_const_bo(false));
  EXPECT_FALSE(pa.ensure_const_bo(false));  // loaded: nothing to do
  EXPECT_TRUE(pa.const_loaded());
  const uint64_t hash = fnv(weights);
  // The buffer belongs to a shared holder and not to the first runner. The steps below show one
  // allocation by that holder, followed by one bind of the same 64 bytes for each runner.
  const uint64_t holder = owner_of(pa.shared_bos().at("const").get());
  EXPECT_EQ(trace.buffer_steps(),
            (std::vector<TraceStep>{{Kind::Allocate, holder, "const/" + std::to_string(hash), 64},
                                    {Kind::ExternalBind, owner_of(a.runner.get()), "const_shared", 64},
                                    {Kind::ExternalBind, owner_of(b.runner.get()), "const_shared", 64}}));
  EXPECT_EQ(pa.bos().at("const").address(), pb.bos().at("const").address());
  EXPECT_EQ(read_device(pa.bos().at("const")), weights);  // synced to the device
  const std::string address = nimort::to_hex_string(pa.bos().at("const").address());
  // The first runner creates the buffer and the second reuses it, so each line must appear exactly
  // once. The log shows the hash in hex, while the holder's name above has it in decimal.
  for (const std::string& line : std::vector<std::string>{
           "[ConstBO] create const bo, hash=" + nimort::to_hex_string(hash) + ", size=64",
           std::string("[ConstBO] filling from ZAV inline data, size=64"),
           std::string("[ConstBO] const bo filled and synced to device"),
           "[ConstBO] const bo created, device_addr=" + address,
           "[ConstBO] reuse const bo, hash=" + nimort::to_hex_string(hash) + ", device_addr=" + address}) {
    EXPECT_EQ(log.count_exact(kInfo, line), 1u) << line << "\n" << log.dump();
  }
  // Other content, another buffer.
  auto c = const_runner(record, {t::inline_data("wts", t::pattern_bytes(64, 6))});
  SuperSubgraphRunnerPeer pc(*c);
  pc.ensure_const_bo(false);
  EXPECT_NE(pc.bos().at("const").address(), pa.bos().at("const").address());
}

TEST_F(ConstBuffers, OptionalEmptyBuffersAreNeverShared) {
  LogCapture log;
  const BufferDesc record = t::const_buffer(0, {}, kZeroInitialized);
  auto a = const_runner(record, {});
  auto b = const_runner(record, {});
  SuperSubgraphRunnerPeer pa(*a), pb(*b);
  // Already logged by init(), before any buffer is asked for.
  EXPECT_TRUE(log.has(kInfo, "resolved optional empty const buffer"));
  pa.ensure_const_bo(false);
  pb.ensure_const_bo(false);
  EXPECT_NE(pa.bos().at("const").address(), pb.bos().at("const").address());
  EXPECT_EQ(pa.bos().at("const").size(), 1u);
  EXPECT_EQ(pa.bos().at("const").map<uint8_t*>()[0], 0);
  // Both sources have hash 0. Neither enters the store, so each runner has its own byte set to
  // zero and the log line for it appears twice.
  EXPECT_EQ(sr::const_store_size(), 0u);
  EXPECT_EQ(log.count_exact(kInfo, "[ConstBO] initializing optional empty const buffer"), 2u);
}

TEST_F(ConstBuffers, JitLoadingTakesTheBufferAtEveryUse) {
  LogCapture log;
  const std::vector<uint8_t> weights = t::pattern_bytes(32, 1);
  const BufferDesc record = t::const_buffer(32, {t::whole_range("wts", 32)});
  auto a = const_runner(record, {t::inline_data("wts", weights)});
  a->set_jit_load_const_bo_enabled(true);
  SuperSubgraphRunnerPeer pa(*a);
  BoTraceRecorder trace;
  // The argument selects JIT loading. Each call reports true and binds the buffer again, and
  // const_loaded() stays false so that the next use does the same. The content itself is created
  // only once, because the runner still holds it at the second call.
  EXPECT_TRUE(pa.ensure_const_bo(true));
  EXPECT_TRUE(pa.ensure_const_bo(true));
  EXPECT_FALSE(pa.const_loaded());
  const std::string hash = nimort::to_hex_string(fnv(weights));
  EXPECT_EQ(log.count_exact(kInfo, "[ConstBO] create jit const bo, hash=" + hash + ", size=32"), 1u);
  EXPECT_EQ(log.count_prefix(kInfo, "[ConstBO] reuse jit const bo content, hash=" + hash + ", device_addr=0x"), 1u);
  EXPECT_EQ(log.count_prefix(kInfo, "[ConstBO] const bo created"), 0u);
  EXPECT_EQ(pa.shared_bos().at("const")->name(), "const_jit_shared/" + std::to_string(fnv(weights)));
  EXPECT_EQ(trace.steps({Kind::ExternalBind}).size(), 2u);

  // When no runner holds the content any more it is loaded again.
  pa.bos().erase("const");
  pa.shared_bos().erase("const");
  pa.ensure_const_bo(true);
  EXPECT_EQ(log.count_exact(kInfo, "[ConstBO] create jit const bo, hash=" + hash + ", size=32"), 2u);

  // The page runlist setup takes the plain store, and the two stores never share.
  EXPECT_TRUE(pa.ensure_const_bo(false));
  EXPECT_TRUE(pa.const_loaded());
  EXPECT_EQ(pa.shared_bos().at("const")->name(), "const/" + std::to_string(fnv(weights)));
  EXPECT_EQ(log.count_exact(kInfo, "[ConstBO] create const bo, hash=" + hash + ", size=32"), 1u);
}

TEST_F(ConstBuffers, UseWithoutASourceFails) {
  // The archive has no global buffer, so init() finds no source and still succeeds. The error is
  // raised at the first use of the buffer.
  auto runner = t::make_runner(t::build_super_archive(SuperArchive{}));
  runner->init();
  t::expect_throw_text<std::runtime_error>([&] { SuperSubgraphRunnerPeer(*runner).ensure_const_bo(false); },
                                           "[ConstBO] const source was not initialized before execution");
}

TEST_F(ConstBuffers, AFailedLoadStoresNothingAndIsTriedAgain) {
  const std::vector<uint8_t> content = t::pattern_bytes(16, 2);
  t::write_bytes(path("w.bin"), content);
  auto runner = const_runner(t::const_buffer(16, {t::whole_range("w", 16)}),
                             {t::file_data("w", "w.bin", 16, t::fnv_checksum(content))});
  SuperSubgraphRunnerPeer peer(*runner);
  EXPECT_TRUE(peer.root_dir() == dir.path());
  // The path was resolved during init(), so removing the file now makes the load fail and not the
  // resolution.
  fs::remove(path("w.bin"));
  BoTraceRecorder trace;
  EXPECT_EQ(thrown_text_of([&] { peer.ensure_const_bo(false); }), "[ConstBO] cannot open const file: " + path("w.bin"));
  EXPECT_FALSE(peer.const_loaded());
  EXPECT_EQ(peer.bos().count("const"), 0u);
  EXPECT_EQ(sr::const_store_size(), 0u);
  const auto steps = trace.buffer_steps();
  // The buffer is allocated before it is filled, so the failed read has to give it back. Equal
  // owners show that the holder freed is the one just made, and neither the runner nor the store
  // keeps an entry.
  ASSERT_EQ(steps.size(), 2u);  // the new holder came and went
  EXPECT_EQ(steps[0].kind, Kind::Allocate);
  EXPECT_EQ(steps[1].kind, Kind::Free);
  EXPECT_EQ(steps[1].owner, steps[0].owner);
  // With the file back, the same runner loads without a new init(), as the failure has left no
  // state that stands in the way.
  t::write_bytes(path("w.bin"), content);
  EXPECT_TRUE(peer.ensure_const_bo(false));
  EXPECT_EQ(sr::const_store_size(), 1u);
}

// ---------------------------------------------------------------- runtime const generations

int32_t add_one(uint64_t user_data, void* data, uint64_t size) {
  // Patch callback that adds 1 to each byte in place, with 255 wrapping to 0. The user data
  // carries the address of the fixture's call counter, which must outlive the patch. Returning 0
  // reports success.
  auto* bytes = static_cast<uint8_t*>(data);
  for (uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(bytes[i] + 1);
  ++*reinterpret_cast<int*>(user_data);
  return 0;
}

// A return value other than 0 makes the load fail.
int32_t refuse(uint64_t, void*, uint64_t) { return 3; }

// Adds runtime patches to the fixture. A patch is registered under the full path of a const file,
// outside any runner, so it applies to every runner that loads that file and has to be removed
// after the test.
class ConstGenerations : public ConstBuffers {
 protected:
  // Generation 0 with a null function removes a patch. This has to happen before the fixture is
  // destroyed, because the registered user data points to its counter. ConstBuffers has no
  // TearDown of its own; if it gets one, call it from here.
  void TearDown() override {
    for (const std::string& p : patched_) nimort_set_const_runtime_patch(p.c_str(), 0, nullptr, 0);
  }
  void patch(const std::string& file, int64_t generation, nimort_const_patch_fn fn = &add_one) {
    // Noted before the call, so that TearDown also covers a registration that fails. A failed
    // ASSERT leaves only this helper, and the test goes on.
    patched_.push_back(file);
    ASSERT_EQ(nimort_set_const_runtime_patch(file.c_str(), generation, fn, reinterpret_cast<uint64_t>(&calls)), 0);
  }
  // Writes the file first and then makes a runner for it. Without a checksum the source gets hash
  // 0, which keeps its buffer out of the store.
  t::OwnedRunner file_runner(const std::string& name, const std::vector<uint8_t>& content, bool with_checksum) {
    t::write_bytes(path(name), content);
    return const_runner(t::const_buffer(content.size(), {t::whole_range("w", content.size())}),
                        {t::file_data("w", name, static_cast<int64_t>(content.size()),
                                      with_checksum ? t::fnv_checksum(content) : std::vector<uint8_t>{})});
  }

  int calls = 0;
  std::vector<std::string> patched_;
};

TEST_F(ConstGenerations, AGenerationReloadsUnderTheKeyXorIt) {
  dorv::testing::set_memory_mode(dorv::testing::memory_mode::strict);
  const std::vector<uint8_t> content = t::pattern_bytes(16, 4);
  auto runner = file_runner("w.bin", content, true);
  SuperSubgraphRunnerPeer peer(*runner);
  const uint64_t base = fnv(content);
  EXPECT_EQ(peer.const_base_key(), base);
  // Loads the unpatched content first, so the patch below has to undo a finished load and not just
  // affect the first one.
  peer.ensure_const_bo(false);
  EXPECT_EQ(read_device(peer.bos().at("const")), content);

  LogCapture log;
  patch(path("w.bin"), 5);
  // The const was already loaded, yet this returns true: the generation is looked up again on each
  // call, and a new one forces a reload. The key becomes the base key XOR 5, so the patched
  // content cannot be taken for the plain one.
  EXPECT_TRUE(peer.ensure_const_bo(false));
  EXPECT_TRUE(log.has(kInfo, "[ConstBO] runtime const generation 5, const will reload during run"));
  EXPECT_TRUE(peer.const_generation_changed());
  EXPECT_EQ(peer.const_generation(), 5u);
  EXPECT_EQ(peer.const_bo()->hash, base ^ 5);
  EXPECT_EQ(peer.shared_bos().at("const")->name(), "const/" + std::to_string(base ^ 5));
  std::vector<uint8_t> patched = content;
  for (auto& b : patched) ++b;
  EXPECT_EQ(read_device(peer.bos().at("const")), patched);  // patched before the sync
  // The file's checksum still matches although the patched bytes differ from it, so it is verified
  // on the stored bytes before the patch is applied.
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(peer.ensure_const_bo(false));  // the same generation: nothing to do

  // Removing the patch goes back to the base key and reloads.
  nimort_set_const_runtime_patch(path("w.bin").c_str(), 0, nullptr, 0);
  // Drops the lines of the first reload. Generation 0 leaves the key unchanged under XOR, so the
  // base key returns, and the call counter stays at 1 because no patch is applied.
  log.clear();
  EXPECT_TRUE(peer.ensure_const_bo(false));
  EXPECT_TRUE(log.has(kInfo, "[ConstBO] runtime const generation 0, const will reload during run"));
  EXPECT_EQ(peer.const_bo()->hash, base);
  EXPECT_EQ(read_device(peer.bos().at("const")), content);
  EXPECT_EQ(calls, 1);
}

TEST_F(ConstGenerations, InlineSourcesHaveNoGeneration) {
  auto runner =
      const_runner(t::const_buffer(8, {t::whole_range("wts", 8)}), {t::inline_data("wts", t::pattern_bytes(8))});
  SuperSubgraphRunnerPeer peer(*runner);
  // A patch is found by file path, which an inline source does not have, so a refresh leaves the
  // generation at 0 and reports no change.
  peer.refresh_const_runtime();
  EXPECT_EQ(peer.const_generation(), 0u);
  EXPECT_FALSE(peer.const_generation_changed());
}

TEST_F(ConstGenerations, PatchedFilesShareOnlyWithTheSameFile) {
  const std::vector<uint8_t> content = t::pattern_bytes(16, 8);
  // Same content in two files, with checksums: shared while unpatched.
  auto a = file_runner("a.bin", content, true);
  auto b = file_runner("b.bin", content, true);
  // A second runner over the first file. It loads nothing until the patches are set, so it must
  // find the patched buffer of the first runner.
  auto a2 = file_runner("a.bin", content, true);
  SuperSubgraphRunnerPeer pa(*a), pb(*b), pa2(*a2);
  pa.ensure_const_bo(false);
  pb.ensure_const_bo(false);
  EXPECT_EQ(pa.bos().at("const").address(), pb.bos().at("const").address());
  // Patched with one generation, each file keeps its own buffer; runners of one file share.
  patch(path("a.bin"), 7);
  patch(path("b.bin"), 7);
  for (auto* p : {&pa, &pb, &pa2}) p->ensure_const_bo(false);
  EXPECT_NE(pa.bos().at("const").address(), pb.bos().at("const").address());
  EXPECT_EQ(pa.bos().at("const").address(), pa2.bos().at("const").address());
  // Three runners but two calls: one for each file, as the third runner reuses the buffer that is
  // already patched.
  EXPECT_EQ(calls, 2);
}

TEST_F(ConstGenerations, FilesWithoutChecksumStayUnsharedUnderAGeneration) {
  auto a = file_runner("a.bin", t::pattern_bytes(16, 1), false);
  auto b = file_runner("b.bin", t::pattern_bytes(16, 2), false);
  SuperSubgraphRunnerPeer pa(*a), pb(*b);
  // Both sources have hash 0. If the generation were mixed in regardless, both would get the key 0
  // XOR 9 = 9 and the second runner would take the first one's content. A hash of 0 must therefore
  // stay 0.
  patch(path("a.bin"), 9);
  patch(path("b.bin"), 9);
  BoTraceRecorder trace;
  pa.ensure_const_bo(false);
  pb.ensure_const_bo(false);
  EXPECT_EQ(pa.const_bo()->hash, 0u);
  EXPECT_NE(pa.bos().at("const").address(), pb.bos().at("const").address());
  EXPECT_EQ(trace.steps({Kind::Allocate}).size(), 2u);
  EXPECT_EQ(sr::const_store_size(), 0u);
  // The second runner must see its own file with 1 added to each byte, and not the content of the
  // first, which was loaded just before it.
  std::vector<uint8_t> expected = t::pattern_bytes(16, 2);
  for (auto& v : expected) ++v;
  const auto* got = pb.bos().at("const").map<const uint8_t*>();
  EXPECT_EQ(std::vector<uint8_t>(got, got + 16), expected);
}

TEST_F(ConstGenerations, AFailingPatchFailsTheLoad) {
  auto runner = file_runner("w.bin", t::pattern_bytes(16), true);
  SuperSubgraphRunnerPeer peer(*runner);
  patch(path("w.bin"), 2, &refuse);
  t::expect_throw_text<std::runtime_error>([&] { peer.ensure_const_bo(false); },
                                           "[ConstBO] runtime const patch failed for " + path("w.bin"));
  // The error comes after the file was read, but the half-finished buffer must not be kept: the
  // const does not count as loaded and the store stays empty, so no other runner can pick it up.
  EXPECT_FALSE(peer.const_loaded());
  EXPECT_EQ(sr::const_store_size(), 0u);
}

}  // namespace
