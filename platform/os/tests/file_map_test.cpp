#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "brelan_test/temp_dir.h"
#include "platform/os/file_map.h"
#include "platform/os/temp_file.h"

namespace {

namespace fs = std::filesystem;
using namespace platform::os;

fs::path scratch_dir() {
  fs::path dir = fs::temp_directory_path() /
                 ("platform_os_test_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir;
}

TEST(FileMap, MapsWholeFileAndRefusesEmptyOrMissing) {
  const fs::path dir = scratch_dir();
  const fs::path file = dir / "data.bin";
  { std::ofstream(file, std::ios::binary) << "hello map"; }
  FileMap map = FileMap::open_read_only(file.string());
  ASSERT_TRUE(map.valid());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(map.data()), map.size()), "hello map");

  FileMap moved = std::move(map);
  EXPECT_FALSE(map.valid());
  EXPECT_TRUE(moved.valid());
  moved.close();
  EXPECT_FALSE(moved.valid());
  EXPECT_EQ(moved.size(), 0u);

  const fs::path empty = dir / "empty.bin";
  { std::ofstream(empty, std::ios::binary); }
  EXPECT_FALSE(FileMap::open_read_only(empty.string()).valid());
  EXPECT_FALSE(FileMap::open_read_only((dir / "missing.bin").string()).valid());
  EXPECT_FALSE(FileMap::open_read_only(dir.string()).valid());
  fs::remove_all(dir);
}

TEST(FileMap, CopyOnWriteViewIsWritableAndLeavesTheFileAlone) {
  const fs::path dir = fs::temp_directory_path() / ("platform_os_cow_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  struct Cleanup {
    fs::path path;
    ~Cleanup() { fs::remove_all(path); }
  } cleanup{dir};
  const fs::path file = dir / "cow.bin";
  { std::ofstream(file, std::ios::binary) << "abcdef"; }
  EXPECT_EQ(FileMap::open_read_only(file.string()).mutable_data(), nullptr);
  {
    FileMap map = FileMap::open_copy_on_write(file.string());
    ASSERT_TRUE(map.valid());
    ASSERT_NE(map.mutable_data(), nullptr);
    EXPECT_EQ(map.mutable_data(), map.data());
    map.mutable_data()[0] = 'X';
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(map.data()), map.size()), "Xbcdef");
    FileMap moved = std::move(map);
    EXPECT_EQ(map.mutable_data(), nullptr);
    EXPECT_NE(moved.mutable_data(), nullptr);
  }
  std::ifstream in(file, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "abcdef");
  EXPECT_FALSE(FileMap::open_copy_on_write((dir / "missing.bin").string()).valid());
}

TEST(FileMap, FailureNamesTheStepAndTheErrorCode) {
  brelan_test::TempDir folder("platform_os_maperr");
  const fs::path dir = folder.path();
  { std::ofstream(dir / "empty.bin", std::ios::binary); }
  { std::ofstream(dir / "full.bin", std::ios::binary) << "x"; }
  struct Case {
    fs::path path;
    FileMapError::Step step;
    int code;
  };
  const Case cases[] = {
      {dir / "missing.bin", FileMapError::Step::Open, ENOENT},
      {dir, FileMapError::Step::Open, EISDIR},
      {dir / "empty.bin", FileMapError::Step::Mapping, EINVAL},
      {dir / "full.bin", FileMapError::Step::None, 0},
  };
  for (const Case& c : cases) {
    for (bool writable : {false, true}) {
      FileMapError error{FileMapError::Step::View, -1};
      FileMap map = writable ? FileMap::open_copy_on_write(c.path.string(), &error)
                             : FileMap::open_read_only(c.path.string(), &error);
      EXPECT_EQ(map.valid(), c.step == FileMapError::Step::None) << c.path;
      EXPECT_EQ(error.step, c.step) << c.path;
      EXPECT_EQ(error.code, c.code) << c.path;
    }
  }
}

TEST(TempFile, CreatesNewFilesOnlyWithPrivateMode) {
  const fs::path dir = scratch_dir();
  const fs::path file = dir / "new.bin";
  const char bytes[] = "abcdefghij";
  NewFileResult r = write_new_file_exclusive(file.string(), bytes, 10, 3);
  ASSERT_EQ(r.status, NewFileResult::Status::Created);
  EXPECT_EQ(fs::file_size(file), 10u);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  std::ifstream in(file, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "abcdefghij");

  EXPECT_EQ(write_new_file_exclusive(file.string(), bytes, 10).status, NewFileResult::Status::Exists);

  // A symbolic link under the name is not followed, dangling or not.
  const fs::path link = dir / "link.bin";
  fs::create_symlink(dir / "target.bin", link);
  EXPECT_EQ(write_new_file_exclusive(link.string(), bytes, 10).status, NewFileResult::Status::Exists);
  EXPECT_FALSE(fs::exists(dir / "target.bin"));

  NewFileResult missing_dir = write_new_file_exclusive((dir / "no" / "x.bin").string(), bytes, 10);
  EXPECT_EQ(missing_dir.status, NewFileResult::Status::Failed);
  EXPECT_EQ(errno_text(missing_dir.error).rfind("errno ", 0), 0u);
  fs::remove_all(dir);
}

}  // namespace
