#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "brelan_test/temp_dir.h"
#include "support/expect_error.h"
#include "utils/archive_path.h"
#include "utils/env.h"

namespace {

namespace fs = std::filesystem;

class ScratchDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("nimort_env_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void touch(const fs::path& p, const std::string& content = "x") {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  fs::path dir_;
};

TEST(GetEnvOr, SetEmptyAndUnset) {
  ::setenv("NIMORT_TEST_VAR", "", 1);
  EXPECT_EQ(nimort::get_env_or("NIMORT_TEST_VAR", "dflt"), "");
  ::setenv("NIMORT_TEST_VAR", "v", 1);
  EXPECT_EQ(nimort::get_env_or("NIMORT_TEST_VAR", "dflt"), "v");
  ::unsetenv("NIMORT_TEST_VAR");
  EXPECT_EQ(nimort::get_env_or("NIMORT_TEST_VAR", "dflt"), "dflt");
}

TEST(HangSleep, DurationParsing) {
  struct Case {
    const char* value;
    int32_t ms;
  };
  const Case cases[] = {
      {nullptr, 120000}, {"5", 5000},     {"  7", 7000},  {"+3", 3000},       {"0", 0},
      {"-4", 0},         {"abc", 120000}, {"", 120000},   {"12xyz", 12000},   {"99999999999", 120000},
      {"2147484", INT32_MAX},
  };
  for (const Case& c : cases) {
    if (c.value) {
      ::setenv("ZOLT_ML_DEBUG_HANG_SLEEP_SEC", c.value, 1);
    } else {
      ::unsetenv("ZOLT_ML_DEBUG_HANG_SLEEP_SEC");
    }
    EXPECT_EQ(nimort::ml_debug_hang_sleep_ms(), c.ms) << (c.value ? c.value : "<unset>");
  }
  ::unsetenv("ZOLT_ML_DEBUG_HANG_SLEEP_SEC");
}

// A hang announces itself on standard error before it sleeps: where nothing is printed,
// nothing slept, however long the calls took.
TEST(HangSleep, OnlyExactOneHangsAndZeroDurationReturns) {
  ::setenv("ZOLT_ML_DEBUG_HANG_SLEEP_SEC", "1", 1);  // a hang that should not be costs a second
  for (const char* v : {"true", "01", "0", "yes"}) {
    ::setenv("NIMORT_ENABLE_ML_DEBUG_HANG", v, 1);
    testing::internal::CaptureStderr();
    nimort::sleep_on_dorv_execute_failure();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << v;
  }
  ::setenv("NIMORT_ENABLE_ML_DEBUG_HANG", "1", 1);
  ::setenv("ZOLT_ML_DEBUG_HANG_SLEEP_SEC", "-1", 1);
  testing::internal::CaptureStderr();
  nimort::sleep_on_dorv_execute_failure();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  ::setenv("ZOLT_ML_DEBUG_HANG_SLEEP_SEC", "1", 1);
  testing::internal::CaptureStderr();
  const auto before = std::chrono::steady_clock::now();
  nimort::sleep_on_dorv_execute_failure();
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(1000));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[nimort] ML debug hang: entering sleep for 1 seconds (ZOLT_ML_DEBUG_HANG_SLEEP_SEC)\n");
  ::unsetenv("NIMORT_ENABLE_ML_DEBUG_HANG");
  ::unsetenv("ZOLT_ML_DEBUG_HANG_SLEEP_SEC");
}

using ResolvePath = ScratchDir;

TEST_F(ResolvePath, AbsoluteAndRelativeRules) {
  using nimort::resolve_path_under_root;
  const std::string root = dir_.string();
  touch(dir_ / "w.bin");
  touch(dir_ / "both" / "x.bin");

  EXPECT_EQ(resolve_path_under_root("", root), "");
  // Absolute: kept when it exists, else the root joined with its file name.
  EXPECT_EQ(resolve_path_under_root((dir_ / "w.bin").string(), "/nowhere"), (dir_ / "w.bin").string());
  EXPECT_EQ(resolve_path_under_root("/missing/dir/w.bin", root), (dir_ / "w.bin").string());
  EXPECT_EQ(resolve_path_under_root("/missing/dir/w.bin", ""), "w.bin");
  // Relative with no root: unchanged.
  EXPECT_EQ(resolve_path_under_root("sub/w.bin", ""), "sub/w.bin");
  // Relative: the joined path, else root + file name, else the joined path.
  EXPECT_EQ(resolve_path_under_root("both/x.bin", root), (dir_ / "both" / "x.bin").string());
  EXPECT_EQ(resolve_path_under_root("folder/w.bin", root), (dir_ / "w.bin").string());
  EXPECT_EQ(resolve_path_under_root("folder/none.bin", root), (dir_ / "folder" / "none.bin").string());
  // A component that is a file is a missing path, not an error.
  EXPECT_EQ(resolve_path_under_root("w.bin/inner.bin", root), (dir_ / "w.bin" / "inner.bin").string());
}

// Files an archive names are read only from inside the root directory, whatever the
// stored path says: absolute paths, ".." and links that lead out are refused.
TEST_F(ResolvePath, ArchiveFilesStayInsideTheRoot) {
  using nimort::resolve_archive_file;
  const fs::path root = dir_ / "root";
  touch(root / "w.bin");
  touch(root / "sub" / "x.bin");
  touch(dir_ / "outside.bin");
  fs::create_symlink(dir_ / "outside.bin", root / "link_out");
  fs::create_symlink(root / "w.bin", root / "link_in");
  const std::string r = root.string();
  struct Case {
    std::string stored;
    std::string root;
    std::string want;  // empty: refused
  };
  const Case cases[] = {
      {"w.bin", r, (root / "w.bin").string()},
      {"sub/x.bin", r + "/", (root / "sub" / "x.bin").string()},
      {"./sub/../w.bin", r, (root / "w.bin").string()},
      {(root / "sub" / "x.bin").string(), r, (root / "sub" / "x.bin").string()},
      {"link_in", r, (root / "w.bin").string()},
      // Found nowhere: the joined path, which lies outside.
      {"../none.bin", r, ""},
      {"gone/../../none.bin", r, ""},
      {(dir_ / "outside.bin").string(), r, ""},
      {"../outside.bin", r, ""},
      {"link_out", r, ""},
      {"sub/../../outside.bin", r, ""},
  };
  for (const Case& c : cases) {
    if (!c.want.empty()) {
      EXPECT_EQ(resolve_archive_file(c.stored, c.root), c.want) << c.stored;
      continue;
    }
    const std::string text = nimort::testing::thrown_text([&] { resolve_archive_file(c.stored, c.root); });
    EXPECT_TRUE(nimort::testing::is_located_error(
        text, "utils/archive_path.cpp", "archive file '" + c.stored + "' resolves outside root_dir '" + c.root + "'"))
        << text;
  }
}

TEST_F(ResolvePath, ArchiveFilesWithoutRootStayInsideTheWorkingDirectory) {
  brelan_test::TempDir work("nimort_archive_cwd");
  work.enter();
  const fs::path cwd = nimort::canonical_form(fs::current_path());
  touch(cwd / "here.bin");
  EXPECT_EQ(nimort::resolve_archive_file("here.bin", ""), (cwd / "here.bin").string());
  touch(dir_ / "elsewhere.bin");
  const std::string elsewhere = (dir_ / "elsewhere.bin").string();
  const std::string text = nimort::testing::thrown_text([&] { nimort::resolve_archive_file(elsewhere, ""); });
  EXPECT_TRUE(nimort::testing::is_located_error(
      text, "utils/archive_path.cpp", "archive file '" + elsewhere + "' resolves outside root_dir '" + cwd.string() + "'"))
      << text;
  EXPECT_TRUE(nimort::lies_under_root("here.bin", ""));
  EXPECT_FALSE(nimort::lies_under_root(elsewhere, ""));
}

using BinFile = ScratchDir;

TEST_F(BinFile, ReadWriteRoundTripAndErrors) {
  const fs::path file = dir_ / "data.bin";
  const uint8_t bytes[] = {0, 1, 2, 255};
  nimort::write_bin_file(file.string(), bytes, sizeof bytes);
  EXPECT_EQ(nimort::read_bin_file(file.string()), std::vector<uint8_t>(bytes, bytes + 4));

  nimort::write_bin_file(file.string(), nullptr, 0);
  EXPECT_TRUE(nimort::read_bin_file(file.string()).empty());

  const std::string missing = (dir_ / "missing.bin").string();
  try {
    nimort::read_bin_file(missing);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Couldn't open file for reading : " + missing);
  }
  // A folder is not read as a file of some enormous size.
  try {
    nimort::read_bin_file(dir_.string());
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Couldn't open file for reading : " + dir_.string());
  }
  const std::string bad_out = (dir_ / "no" / "such" / "out.bin").string();
  try {
    nimort::write_bin_file(bad_out, bytes, 4);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to create output file: " + bad_out);
  }
}

}  // namespace
