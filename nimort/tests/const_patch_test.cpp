/*
 * Registers runtime patches for constant files through nimort_set_const_runtime_patch and reads
 * them back with find_const_runtime_patch, which returns false when nothing is stored for a path.
 * Both calls reduce the path to one normalized key, so the tests register under one spelling and
 * look up under another. An entry lives on after the call that made it, and a later registration
 * with the same key acts on that entry.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "brelan_test/temp_dir.h"
#include "capi/last_error.h"
#include "utils/const_patch.h"

namespace {

namespace fs = std::filesystem;

// The tests compare the addresses of these two functions and never call them. The different return
// values keep the bodies distinct, so a linker that merges identical functions cannot give both
// one address.
int32_t patch_one(uint64_t, void*, uint64_t) { return 0; }
int32_t patch_two(uint64_t, void*, uint64_t) { return 1; }

TEST(ConstPatch, SameFileWrittenDifferentlyGivesSameKey) {
  const brelan_test::TempDir temp("nimort_const_patch");
  const fs::path dir = temp.path();
  fs::create_directories(dir / "Sub");
  const std::string upper = dir.string() + "\\Sub\\..\\WEIGHTS.BIN";
  ASSERT_EQ(nimort_set_const_runtime_patch(upper.c_str(), 1, &patch_one, 77), 0);

  nimort::ConstRuntimePatch found;
  // Differs from upper in its separators, in the case of both names and in an extra "./" step, yet
  // both lead to weights.bin directly in dir.
  const std::string lower = dir.string() + "/./sub/../weights.bin";
  ASSERT_TRUE(nimort::find_const_runtime_patch(lower, found));
  EXPECT_EQ(found.generation, 1);
  EXPECT_EQ(found.patch_fn, &patch_one);
  EXPECT_EQ(found.user_data, 77u);

  // A second registration replaces the first; generation 0 or a null function removes.
  ASSERT_EQ(nimort_set_const_runtime_patch(lower.c_str(), 2, &patch_two, 5), 0);
  ASSERT_TRUE(nimort::find_const_runtime_patch(upper, found));
  EXPECT_EQ(found.generation, 2);
  EXPECT_EQ(found.patch_fn, &patch_two);
  ASSERT_EQ(nimort_set_const_runtime_patch(lower.c_str(), 0, &patch_two, 5), 0);
  EXPECT_FALSE(nimort::find_const_runtime_patch(upper, found));
  // Puts an entry back first, so that the next call shows a null function removing it even with a
  // non-zero generation.
  ASSERT_EQ(nimort_set_const_runtime_patch(lower.c_str(), 3, &patch_two, 5), 0);
  ASSERT_EQ(nimort_set_const_runtime_patch(lower.c_str(), 3, nullptr, 5), 0);
  EXPECT_FALSE(nimort::find_const_runtime_patch(upper, found));
  // Removing what is not there succeeds.
  EXPECT_EQ(nimort_set_const_runtime_patch(lower.c_str(), 0, nullptr, 0), 0);
}

TEST(ConstPatch, RelativePathKeyedByAbsoluteForm) {
  const std::string key = nimort::normalize_const_path("rel/Const.BIN");
  EXPECT_EQ(key, nimort::normalize_const_path((fs::current_path() / "rel" / "const.bin").string()));
  EXPECT_EQ(key.front(), '/');
  ASSERT_EQ(nimort_set_const_runtime_patch("rel/c.bin", 4, &patch_one, 0), 0);
  nimort::ConstRuntimePatch found;
  EXPECT_TRUE(nimort::find_const_runtime_patch((fs::current_path() / "rel" / "C.bin").string(), found));
  EXPECT_FALSE(nimort::find_const_runtime_patch("", found));
  // Non-ASCII bytes are not lower-cased.
  EXPECT_NE(nimort::normalize_const_path("/x/\xC3\x84.bin"), nimort::normalize_const_path("/x/\xC3\xA4.bin"));
}

TEST(ConstPatch, EmptyPathFails) {
  EXPECT_EQ(nimort_set_const_runtime_patch(nullptr, 1, &patch_one, 0), -1);
  EXPECT_EQ(nimort::capi::last_error(), "nimort_set_const_runtime_patch: fconst_path must not be empty");
  // Clears the text left by the null path, so the check after the empty path can pass only if that
  // call sets the message itself.
  nimort::capi::set_last_error("");
  EXPECT_EQ(nimort_set_const_runtime_patch("", 1, &patch_one, 0), -1);
  EXPECT_STREQ(nimort_last_error(), "nimort_set_const_runtime_patch: fconst_path must not be empty");
}

}  // namespace
