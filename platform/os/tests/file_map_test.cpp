/*
 * Checks read-only and copy-on-write file maps, and the two ways of writing new files: exclusively
 * under a given name, or under a generated name that goes away with its handle. The tests use real
 * files in per-process or temporary folders. A FileMap is the sole owner of its view, so moving or
 * closing it must leave the source with no data, size or identity. Failures come back as a step or
 * status with an error code, not as exceptions.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "brelan_test/temp_dir.h"
#include "platform/os/file_map.h"
#include "platform/os/temp_file.h"

namespace {

namespace fs = std::filesystem;
using namespace platform::os;

fs::path scratch_dir() {
  // The process id keeps test programs running at the same time apart. Tests within one process
  // get the same folder, so each removes it at its end.
  fs::path dir = fs::temp_directory_path() /
                 ("platform_os_test_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir;
}

TEST(FileMap, MapsWholeFileAndRefusesEmptyOrMissing) {
  const fs::path dir = scratch_dir();
  const fs::path file = dir / "data.bin";
  { std::ofstream(file, std::ios::binary) << "hello map"; }
  // The stream above was closed at its brace, so the bytes are flushed to the file before it is
  // mapped.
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
  // An empty file has nothing to map, and mmap refuses a length of zero, so it gives an invalid
  // map just as a missing file or a directory does.
  EXPECT_FALSE(FileMap::open_read_only(empty.string()).valid());
  EXPECT_FALSE(FileMap::open_read_only((dir / "missing.bin").string()).valid());
  EXPECT_FALSE(FileMap::open_read_only(dir.string()).valid());
  fs::remove_all(dir);
}

TEST(FileMap, CopyOnWriteViewIsWritableAndLeavesTheFileAlone) {
  const fs::path dir = fs::temp_directory_path() / ("platform_os_cow_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // Removes the folder even when an ASSERT returns early. It is declared before the map and the
  // stream, so it is destroyed after both.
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
    // Both pointers give one view, so the write through mutable_data() shows up through data()
    // below.
    EXPECT_EQ(map.mutable_data(), map.data());
    map.mutable_data()[0] = 'X';
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(map.data()), map.size()), "Xbcdef");
    FileMap moved = std::move(map);
    // A stale writable pointer in the moved-from map would allow writes to a view it no longer
    // owns.
    EXPECT_EQ(map.mutable_data(), nullptr);
    EXPECT_NE(moved.mutable_data(), nullptr);
  }
  // Read through a fresh stream after the view is gone, so a write carried back at unmapping would
  // show up as well.
  std::ifstream in(file, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "abcdef");
  EXPECT_FALSE(FileMap::open_copy_on_write((dir / "missing.bin").string()).valid());
}

TEST(FileMap, FailureNamesTheStepAndTheErrorCode) {
  brelan_test::TempDir folder("platform_os_maperr");
  const fs::path dir = folder.path();
  { std::ofstream(dir / "empty.bin", std::ios::binary); }
  { std::ofstream(dir / "full.bin", std::ios::binary) << "x"; }
  // Opening a FIFO for reading normally blocks until a writer comes, so a plain blocking open
  // would hang this test.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  struct Case {
    fs::path path;
    FileMapError::Step step;
    int code;
  };
  // The step tells how far the open got: a missing file or a directory stops at Open, while
  // /dev/null and the pipe can be opened but not mapped. An empty regular file has a step of its
  // own, although its code is EINVAL too.
  const Case cases[] = {
      {dir / "missing.bin", FileMapError::Step::Open, ENOENT},
      {dir, FileMapError::Step::Open, EISDIR},
      {dir / "empty.bin", FileMapError::Step::Empty, EINVAL},
      {"/dev/null", FileMapError::Step::Mapping, EINVAL},
      {dir / "pipe", FileMapError::Step::Mapping, EINVAL},  // at once, with no writer
      {dir / "full.bin", FileMapError::Step::None, 0},
  };
  for (const Case& c : cases) {
    for (bool writable : {false, true}) {
      // Starts with values that no case expects, so the successful case passes only if the call
      // itself resets the error to None and 0.
      FileMapError error{FileMapError::Step::View, -1};
      FileMap map = writable ? FileMap::open_copy_on_write(c.path.string(), &error)
                             : FileMap::open_read_only(c.path.string(), &error);
      EXPECT_EQ(map.valid(), c.step == FileMapError::Step::None) << c.path;
      EXPECT_EQ(error.step, c.step) << c.path;
      EXPECT_EQ(error.code, c.code) << c.path;
    }
  }
}

// A map knows the file it opened: every name of one file (hard links, symbolic links,
// other spellings) gives one identity, another file with the same bytes another.
TEST(FileMap, IdentityIsTheFileNotItsName) {
  brelan_test::TempDir folder("platform_os_mapid");
  const fs::path dir = folder.path();
  { std::ofstream(dir / "a.bin", std::ios::binary) << "same"; }
  { std::ofstream(dir / "b.bin", std::ios::binary) << "same"; }
  fs::create_hard_link(dir / "a.bin", dir / "hard.bin");
  fs::create_symlink(dir / "a.bin", dir / "soft.bin");
  // The map is a temporary that ends with this statement; the identity is a value that stays
  // usable for comparison afterwards.
  const FileId a = FileMap::open_read_only((dir / "a.bin").string()).id();
  EXPECT_NE(a, FileId{});
  for (const fs::path& name : {dir / "hard.bin", dir / "soft.bin", dir / "." / "a.bin"}) {
    // Opened by the other method than a was, so the identity must not depend on the kind of map
    // either.
    EXPECT_EQ(FileMap::open_copy_on_write(name.string()).id(), a) << name;
  }
  EXPECT_NE(FileMap::open_read_only((dir / "b.bin").string()).id(), a);
  FileMap map = FileMap::open_read_only((dir / "hard.bin").string());
  FileMap moved = std::move(map);
  EXPECT_EQ(map.id(), FileId{});
  EXPECT_EQ(moved.id(), a);
  moved.close();
  EXPECT_EQ(moved.id(), FileId{});
  // A failed open has the same identity as a closed map, so two equal ids mean the same file only
  // when they differ from FileId{}.
  EXPECT_EQ(FileMap::open_read_only((dir / "missing.bin").string()).id(), FileId{});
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
  // The link dangles, so a call that followed it would succeed and create target.bin; the next
  // check would catch that.
  EXPECT_EQ(write_new_file_exclusive(link.string(), bytes, 10).status, NewFileResult::Status::Exists);
  EXPECT_FALSE(fs::exists(dir / "target.bin"));

  NewFileResult missing_dir = write_new_file_exclusive((dir / "no" / "x.bin").string(), bytes, 10);
  EXPECT_EQ(missing_dir.status, NewFileResult::Status::Failed);
  // rfind with position 0 can match only at the start, so this tests for the prefix "errno ".
  EXPECT_EQ(errno_text(missing_dir.error).rfind("errno ", 0), 0u);
  fs::remove_all(dir);
}

TEST(TempFile, DeleteOnCloseFileLivesWhileItsHandleIsOpen) {
  const brelan_test::TempDir folder("platform_os_test");
  const fs::path dir = folder.path();
  const char bytes[] = "library bytes";
  // 13 is the length of the text without its terminating null.
  const DeleteOnCloseFile file = write_delete_on_close_file(dir.string(), "x86", bytes, 13);
  ASSERT_EQ(file.status, DeleteOnCloseFile::Status::Created);
  ASSERT_NE(file.handle, kInvalidFileHandle);
  EXPECT_EQ(fs::path(file.path).parent_path(), dir);
  EXPECT_EQ(fs::path(file.path).filename().string().rfind("x86", 0), 0u);
  EXPECT_EQ(fs::status(file.path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The handle reads the bytes and cannot write.
  char back[13] = {};
  // pread takes its own offset, so the check does not depend on where writing left the file
  // position.
  EXPECT_EQ(::pread(static_cast<int>(file.handle), back, 13, 0), 13);
  EXPECT_EQ(std::string(back, 13), "library bytes");
  EXPECT_LT(::write(static_cast<int>(file.handle), "x", 1), 0);
  // The file has to be closed through this function, since closing is also what removes its name.
  close_file_handle(file.handle);
  EXPECT_FALSE(fs::exists(file.path));

  // Two files never share a name; a name that came to name another file is left alone.
  const DeleteOnCloseFile a = write_delete_on_close_file(dir.string(), "x86", bytes, 0);
  // A trailing slash on the folder must not change where the file lands.
  const DeleteOnCloseFile b = write_delete_on_close_file(dir.string() + "/", "x86", bytes, 1);
  ASSERT_EQ(a.status, DeleteOnCloseFile::Status::Created);
  ASSERT_EQ(b.status, DeleteOnCloseFile::Status::Created);
  EXPECT_NE(a.path, b.path);
  EXPECT_EQ(fs::path(b.path).parent_path(), dir);
  // Puts a different file under the name while the handle is open. Deleting by path alone on close
  // would destroy that file, so the close must notice that the name no longer means its own.
  fs::remove(a.path);
  std::ofstream(a.path) << "someone else's";
  close_file_handle(a.handle);
  EXPECT_TRUE(fs::exists(a.path));
  close_file_handle(b.handle);
  EXPECT_FALSE(fs::exists(b.path));
  // Closing the invalid handle must do nothing, so callers can close the result of a failed
  // creation without a check.
  close_file_handle(kInvalidFileHandle);

  const DeleteOnCloseFile missing = write_delete_on_close_file((dir / "no").string(), "x86", bytes, 1);
  EXPECT_EQ(missing.status, DeleteOnCloseFile::Status::CreateFailed);
  EXPECT_EQ(missing.handle, kInvalidFileHandle);
  EXPECT_NE(missing.error, 0);
}

}  // namespace
