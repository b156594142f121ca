/*
 * Checks that a ReplacingFile keeps written bytes away from its target until commit, then puts
 * them there in one go. Each test works in a TempDir of its own, so the number of entries left in
 * it shows whether a temporary file stayed behind. The order of calls is open, write, commit.
 */
#include "platform/os/temp_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "brelan_test/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using platform::os::ReplacingFile;

// A file that cannot be opened reads as empty text, just like an empty one.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Counts direct entries only, without "." and "..".
size_t entries_in(const fs::path& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) ++n;
  return n;
}

TEST(ReplacingFile, CommitPutsAllBytesUnderTheTargetName) {
  brelan_test::TempDir dir("replacing_file");
  const fs::path target = fs::path(dir.path()) / "out.bin";
  // The unnamed stream closes at the end of the statement, so the old content is in the file
  // before open() runs.
  std::ofstream(target) << "old content";
  ReplacingFile file;
  ASSERT_TRUE(file.open(target.string()));
  EXPECT_EQ(read_text(target), "old content");  // untouched until the commit
  ASSERT_TRUE(file.write("new", 3));
  ASSERT_TRUE(file.write(" bytes", 6));
  ASSERT_TRUE(file.commit());
  EXPECT_EQ(read_text(target), "new bytes");
  EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(ReplacingFile, ALinkAtTheTargetIsReplacedNotFollowed) {
  brelan_test::TempDir dir("replacing_file");
  const fs::path victim = fs::path(dir.path()) / "victim";
  const fs::path target = fs::path(dir.path()) / "dump.bin";
  std::ofstream(victim) << "keep me";
  fs::create_symlink(victim, target);
  ReplacingFile file;
  ASSERT_TRUE(file.open(target.string()));
  ASSERT_TRUE(file.write("x", 1));
  ASSERT_TRUE(file.commit());
  EXPECT_EQ(read_text(victim), "keep me");
  // is_symlink looks at the name itself; a check that followed links could not tell the two
  // outcomes apart.
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(read_text(target), "x");
}

TEST(ReplacingFile, AnExistingTargetKeepsItsPermissionBits) {
  brelan_test::TempDir dir("replacing_file");
  const fs::path target = fs::path(dir.path()) / "mode.bin";
  std::ofstream(target) << "a";
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  ReplacingFile file;
  ASSERT_TRUE(file.open(target.string()));
  ASSERT_TRUE(file.commit(true));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask drops the file type bits: 0100640 & 07777 is 0640.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // Nothing was written, so the commit replaces the one byte "a" with an empty file.
  EXPECT_EQ(st.st_size, 0);
}

TEST(ReplacingFile, FailuresLeaveNothingBehind) {
  brelan_test::TempDir dir("replacing_file");
  {
    ReplacingFile file;
    EXPECT_FALSE(file.open((fs::path(dir.path()) / "missing" / "x.bin").string()));
    EXPECT_EQ(file.error(), ENOENT);
    EXPECT_FALSE(file.write("a", 1));
    EXPECT_FALSE(file.commit());
  }
  {
    // The inner scope destroys the file before the entries are counted below.
    ReplacingFile file;  // dropped before its commit
    ASSERT_TRUE(file.open((fs::path(dir.path()) / "never.bin").string()));
    ASSERT_TRUE(file.write("a", 1));
  }
  {
    // A folder at the target's name cannot be replaced by a file.
    fs::create_directory(fs::path(dir.path()) / "folder");
    ReplacingFile file;
    // Opening succeeds although the target is a folder; the refusal comes only at commit.
    ASSERT_TRUE(file.open((fs::path(dir.path()) / "folder").string()));
    EXPECT_FALSE(file.commit());
    EXPECT_EQ(file.error(), EISDIR);
  }
  EXPECT_EQ(entries_in(dir.path()), 1u);  // the folder alone
}

}  // namespace
