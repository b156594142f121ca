/*
 * Checks how bytes and files become an archive view, and which inputs are turned down on the way.
 * Unreadable paths and malformed buffers give a null view, while a well-formed archive with an
 * unsupported version or unresolvable members raises LoaderException with an exact text. The tests
 * build their archives from descriptions with build_archive; loader_error reduces a load to its
 * exception text, and raw_view opens bytes after the buffer check alone, for archives that the
 * loaders would refuse. The last test covers the separate compatibility report, which has its own
 * version range.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "zav/compatibility.h"
#include "zav/fb_views.h"
#include "zav/loader.h"
#include "zav_archive_builder.h"

namespace {

namespace fs = std::filesystem;
using namespace zav::testing;
using zav::internal::FlatBuffersDeserializerBackend;

// Gives each test a directory of its own. The name holds the process id and the test name, so
// tests running in parallel processes do not share files, and TearDown removes it with everything
// in it.
class ArchiveFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("nimort_zav_loader_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path write(const std::string& name, const std::vector<uint8_t>& bytes) {
    const fs::path p = dir_ / name;
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before a test opens it.
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return p;
  }
  fs::path dir_;
};

std::string loader_error(const std::vector<uint8_t>& bytes) {
  try {
    zav::load_from_memory(bytes.data(), bytes.size());
  } catch (const zav::LoaderException& e) {
    return e.what();
  }
  return "<none>";
}

// A FlatBuffer begins with a 32-bit little-endian offset to its root table. The cases below set
// that offset by hand in otherwise zeroed buffers.
TEST(ArchiveBufferCheck, RefusesShortAndBadRootOffsets) {
  FlatBuffersDeserializerBackend backend;
  std::vector<uint8_t> eleven(11, 0);
  EXPECT_FALSE(backend.verify(eleven.data(), eleven.size()));
  std::vector<uint8_t> twelve(12, 0);  // root offset 0
  EXPECT_FALSE(backend.verify(twelve.data(), twelve.size()));
  std::vector<uint8_t> at_size(12, 0);
  // Offset 12 in a 12-byte buffer points just past the last byte, so no table can start there.
  at_size[0] = 12;
  EXPECT_FALSE(backend.verify(at_size.data(), at_size.size()));
  std::vector<uint8_t> huge(16, 0);
  // Byte 3 is the highest byte of the offset, which makes it 0x80000000, one more than the limit.
  huge[3] = 0x80;  // above 0x7FFFFFFF
  EXPECT_FALSE(backend.verify(huge.data(), huge.size()));
  // A null pointer must be refused even when the size looks plausible.
  EXPECT_FALSE(backend.verify(nullptr, 100));
  const std::vector<uint8_t> good = build_archive(sample_archive());
  EXPECT_TRUE(backend.verify(good.data(), good.size()));
  // Empty input is reported as null and not by an exception.
  EXPECT_EQ(backend.load_buffer(nullptr, 0), nullptr);
  EXPECT_EQ(backend.load(std::vector<uint8_t>()), nullptr);
}

TEST(ArchiveBufferCheck, SizeBeyondTheVerifierLimitIsRefusedBeforeVerifying) {
  // The vector is far smaller than the 2147483648 bytes claimed below, so the size has to be
  // turned down before anything walks the buffer by that length.
  const std::vector<uint8_t> good = build_archive(sample_archive());
  FlatBuffersDeserializerBackend backend;
  // Only the first bytes are read before the size is refused.
  EXPECT_FALSE(backend.verify(good.data(), uint64_t{1} << 31));
  EXPECT_EQ(backend.load_buffer(good.data(), uint64_t{1} << 31), nullptr);
}

// A view straight over verified bytes, bypassing the loaders' version checks.
std::unique_ptr<zav::FBZAVView> raw_view(const std::vector<uint8_t>& bytes) {
  auto storage = std::make_unique<zav::ArchiveStorage>();
  // The bytes go into the storage before the check, because root points into them. The view then
  // takes over the storage, which keeps both alive together.
  storage->bytes = bytes;
  storage->root = zav::internal::check_archive_buffer(storage->bytes.data(), storage->bytes.size());
  return storage->root ? std::make_unique<zav::FBZAVView>(std::move(storage)) : nullptr;
}

// With its fields absent, the root reads as empty strings and zeros, and child views come back
// non-null but invalid, so callers can chain calls without null checks.
TEST(ArchiveBufferCheck, MainWithoutFieldsVerifiesAndReadsDefaults) {
  ArchiveDesc desc;
  desc.acv = 0;
  auto view = raw_view(build_archive(desc));
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->name(), "");
  EXPECT_EQ(view->version(), (zav::VersionTriple{0, 0, 0}));
  EXPECT_EQ(view->acv(), 0u);
  EXPECT_EQ(view->subgraphCount(), 0u);
  EXPECT_FALSE(view->getSubgraph(0)->isValid());
  EXPECT_FALSE(view->graph()->isValid());
}

// Both 0 and 1 are refused, but only 0, which is also what an absent field reads as, gets the
// remark about a legacy artifact.
TEST(ArchiveLoad, AcvBelowTwoThrowsWithItsText) {
  ArchiveDesc desc;
  desc.acv = 0;
  EXPECT_EQ(loader_error(build_archive(desc)),
            "Incompatible ZAV: artifact ACV 0 (legacy artifact without an ACV field) is older than the minimum "
            "supported ACV 2 for this nimo_container build (current ACV 2). Regenerate the artifact with a "
            "compatible nimo_container.");
  desc.acv = 1;
  EXPECT_EQ(loader_error(build_archive(desc)),
            "Incompatible ZAV: artifact ACV 1 is older than the minimum supported ACV 2 for this nimo_container "
            "build (current ACV 2). Regenerate the artifact with a compatible nimo_container.");
  // The loader sets no upper limit: even the largest value opens. Too new a version is reported by
  // the compatibility check tested below.
  for (uint32_t acv : {2u, 3u, 0xFFFFFFFFu}) {
    desc.acv = acv;
    EXPECT_EQ(loader_error(build_archive(desc)), "<none>");
  }
}

// Names each kernel after its variant, such as "k_A" for "A", and leaves the library name unset.
SubgraphDesc subgraph_with_variants(const std::string& name, std::vector<std::string> variants) {
  SubgraphDesc s;
  s.name = name;
  std::vector<VariantDesc> v;
  for (const auto& n : variants) v.push_back(VariantDesc{n, std::nullopt, "k_" + n, {}, {}, {}});
  s.variants = v;
  return s;
}

// A member passes if it has a variant with the super subgraph's name or one called "Default".
// Under "A", member b passes through its "Default", while c, which has only "B", is refused; under
// "B" the same c passes.
TEST(ArchiveLoad, SuperSubgraphMembersAreChecked) {
  struct Case {
    std::string super_name;
    std::vector<uint32_t> members;
    std::string error;
  };
  ArchiveDesc desc;
  SubgraphDesc no_infos;
  no_infos.name = "bare";
  desc.subgraphs = std::vector<SubgraphDesc>{subgraph_with_variants("a", {"A", "Default"}),
                                             subgraph_with_variants("b", {"Default"}),
                                             subgraph_with_variants("c", {"B"}), no_infos};
  // Members are indexes into the four subgraphs above: 0 is a, 1 is b, 2 is c and 3 is bare, so 4
  // is the first index out of range.
  const Case cases[] = {
      {"A", {0, 1}, "<none>"},
      {"", {0, 1}, "<none>"},
      {"A", {4}, "Corrupt ZAV: SuperSubGraph variant 'A' references subgraph index 4 which is out of range of "
                 "Main.subgraphs."},
      {"A", {0, 2}, "Incompatible ZAV: SuperSubGraph variant 'A' has member 'c' with no matching SubgraphInfo "
                    "variant and no \"Default\"."},
      {"B", {2}, "<none>"},
      {"", {2}, "Incompatible ZAV: SuperSubGraph variant '' has member 'c' with no matching SubgraphInfo variant "
                "and no \"Default\"."},
      {"A", {3}, "Incompatible ZAV: SuperSubGraph variant 'A' has member 'bare' with no matching SubgraphInfo "
                 "variant and no \"Default\"."},
  };
  for (const Case& c : cases) {
    SuperDesc super;
    super.name = c.super_name;
    super.members = c.members;
    // Replaces the whole list, so that each round checks a single super subgraph and no error
    // carries over from the round before.
    desc.super_subgraphs = std::vector<SuperDesc>{super};
    EXPECT_EQ(loader_error(build_archive(desc)), c.error) << c.super_name;
  }
  // A super subgraph without members is skipped.
  SuperDesc empty;
  empty.name = "E";
  desc.super_subgraphs = std::vector<SuperDesc>{empty};
  EXPECT_EQ(loader_error(build_archive(desc)), "<none>");
}

using ArchiveLoadFiles = ArchiveFiles;

TEST_F(ArchiveLoadFiles, PathMappedMemoryAndVectorLoadsAgree) {
  const std::vector<uint8_t> bytes = build_archive(sample_archive());
  const fs::path file = write("model.zav", bytes);
  FlatBuffersDeserializerBackend backend;
  std::vector<std::unique_ptr<zav::IZAVView>> views;
  views.push_back(backend.load(file.string()));
  views.push_back(backend.load_mapped(file.string()));
  views.push_back(zav::load_mapped(file.string()));
  views.push_back(backend.load_buffer(bytes.data(), bytes.size()));
  views.push_back(zav::load_from_memory(bytes.data(), bytes.size()));
  // Passes a temporary copy, so bytes keeps its storage for the pointer comparison below.
  views.push_back(backend.load(std::vector<uint8_t>(bytes)));
  for (const auto& v : views) {
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->name(), "sample-model");
    EXPECT_EQ(v->subgraphCount(), 2u);
    EXPECT_EQ(v->getSubgraph(0)->kernelName(), "main_kernel");
  }
  // A borrowed load copies nothing.
  auto* borrowed = dynamic_cast<zav::FBZAVView*>(views[3].get());
  // Index 3 is the load_buffer view, so the order of the pushes above matters.
  ASSERT_NE(borrowed, nullptr);
  EXPECT_EQ(borrowed->storage()->data(), bytes.data());
}

// Each of these inputs gives null without an exception: an empty file, a missing one, a directory,
// an empty path, a path with an embedded NUL and a file of junk.
TEST_F(ArchiveLoadFiles, UnreadableInputsGiveNoView) {
  FlatBuffersDeserializerBackend backend;
  const fs::path empty = write("empty.zav", {});
  EXPECT_EQ(backend.load(empty.string()), nullptr);
  EXPECT_EQ(backend.load_mapped(empty.string()), nullptr);
  EXPECT_EQ(backend.load((dir_ / "missing.zav").string()), nullptr);
  EXPECT_EQ(backend.load_mapped((dir_ / "missing.zav").string()), nullptr);
  EXPECT_EQ(backend.load_mapped(""), nullptr);
  EXPECT_EQ(backend.load(dir_.string()), nullptr);
  EXPECT_EQ(backend.load_mapped(dir_.string()), nullptr);
  // The explicit length keeps the NUL inside the string; without it the string would end after
  // "a".
  EXPECT_EQ(backend.load_mapped(std::string("a\0b", 3)), nullptr);
  // The root offset reads as 0x5A5A5A5A, far beyond the 64 bytes of the file.
  const fs::path junk = write("junk.zav", std::vector<uint8_t>(64, 0x5A));
  EXPECT_EQ(backend.load(junk.string()), nullptr);
  EXPECT_EQ(backend.load_mapped(junk.string()), nullptr);
}

TEST_F(ArchiveLoadFiles, MappedLoadRefusesPathsThatKeepDotDot) {
  const std::vector<uint8_t> bytes = build_archive(sample_archive());
  write("model.zav", bytes);
  // The paths below are relative, so the test moves into its own directory. The working directory
  // belongs to the whole process and must be put back.
  const fs::path old = fs::current_path();
  fs::current_path(dir_);
  // "missing/../../<dir>/model.zav": nothing of it exists from "missing" on, so the
  // normal form keeps a leading "..".
  const std::string tricky = "missing/../../" + dir_.filename().string() + "/model.zav";
  EXPECT_EQ(fs::path(tricky).lexically_normal().string(), "../" + dir_.filename().string() + "/model.zav");
  // An empty result stands for a refused path, and load_mapped turns it into null.
  EXPECT_EQ(zav::internal::normalize_mapped_path(tricky), "");
  EXPECT_EQ(zav::load_mapped(tricky), nullptr);
  // An existing ".." is resolved by the file system and accepted.
  EXPECT_NE(zav::load_mapped("../" + dir_.filename().string() + "/model.zav"), nullptr);
  EXPECT_NE(FlatBuffersDeserializerBackend().load("../" + dir_.filename().string() + "/model.zav"), nullptr);
  // Runs even when a check above fails, since they are EXPECT and not ASSERT. It must come before
  // TearDown, which deletes the directory left here.
  fs::current_path(old);
}

// The archive is well formed and fails only on its version, so the refusal comes after the file
// has been read or mapped, as an exception and not as null.
TEST_F(ArchiveLoadFiles, LoaderExceptionReleasesTheMapping) {
  ArchiveDesc desc;
  desc.acv = 1;
  const fs::path file = write("old.zav", build_archive(desc));
  EXPECT_THROW(zav::load_mapped(file.string()), zav::LoaderException);
  EXPECT_THROW(FlatBuffersDeserializerBackend().load(file.string()), zav::LoaderException);
}

TEST(ArchiveBackend, NameAndExtensions) {
  FlatBuffersDeserializerBackend backend;
  EXPECT_EQ(backend.name(), "FlatBuffers");
  EXPECT_EQ(backend.extensions(), (std::vector<std::string>{".zav", ".zavb"}));
}

// The status is 0 for a version in range, 1 for an absent one, 2 for one too new and 3 for one too
// old. The range starts at 1 although the loaders demand 2, so the views come from raw_view, which
// lets versions 0 and 1 through.
TEST(Compatibility, StatusesAndMessages) {
  struct Case {
    uint32_t acv;
    int32_t status;
    std::string message;
  };
  const std::string base = "NIMORT 0.1.0 (supported ACV range: [1, 2]), zav.acv=";
  const Case cases[] = {
      {2, 0, "ZAV is compatible with " + base + "2"},
      {1, 0, "ZAV is compatible with " + base + "1"},
      {0, 1, "Ignoring ZAV compatibility check for NIMORT 0.1.0: loaded ZAV has no ACV field. Assuming backward "
             "compatibility and proceeding."},
      {3, 2, "ZAV is not supported: " + base + "3. Artifact ACV exceeds the runtime's maximum supported ACV. "
             "Upgrade NIMORT, or rebuild the artifact with an older nimo_container."},
      {0xFFFFFFFFu, 2, "ZAV is not supported: " + base + "4294967295. Artifact ACV exceeds the runtime's maximum "
                       "supported ACV. Upgrade NIMORT, or rebuild the artifact with an older nimo_container."},
  };
  for (const Case& c : cases) {
    ArchiveDesc desc;
    desc.acv = c.acv;
    auto view = raw_view(build_archive(desc));
    ASSERT_NE(view, nullptr);
    const nimort::ZavCompatibility r = nimort::check_zav_compatibility(*view);
    EXPECT_EQ(r.status, c.status) << c.acv;
    EXPECT_EQ(r.acv, c.acv);
    EXPECT_EQ(r.min_acv, 1u);
    EXPECT_EQ(r.max_acv, 2u);
    EXPECT_EQ(r.runtime_version, "0.1.0");
    EXPECT_EQ(r.message, c.message);
  }
  // Below the minimum: only reachable with a higher minimum than this release has.
  const nimort::ZavCompatibility below = nimort::evaluate_zav_compatibility(1, 2, 3);
  // The arguments were the artifact's version, then the minimum and the maximum: 1 lies below the
  // range [2, 3].
  EXPECT_EQ(below.status, 3);
  EXPECT_EQ(below.message,
            "ZAV is not supported: NIMORT 0.1.0 (supported ACV range: [2, 3]), zav.acv=1. Artifact ACV is below "
            "the runtime's minimum supported ACV. Regenerate the artifact with a newer nimo_container, or pin to "
            "an older NIMORT release that still supports this ACV.");
}

}  // namespace
