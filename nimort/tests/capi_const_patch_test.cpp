#include <gtest/gtest.h>

#include <dlfcn.h>

#include <thread>

#include "nimort/nimort_const_patch.h"

namespace {

int32_t patch(uint64_t, void*, uint64_t) { return 0; }

TEST(CapiConstPatch, ExportedAndReportsThroughLastError) {
  EXPECT_NE(dlsym(RTLD_DEFAULT, "nimort_set_const_runtime_patch"), nullptr);
  EXPECT_NE(dlsym(RTLD_DEFAULT, "nimort_last_error"), nullptr);
  // On a thread of its own: the last error is per thread, and earlier tests leave theirs
  // on the main thread.
  std::thread([] {
    EXPECT_STREQ(nimort_last_error(), "");
    EXPECT_EQ(nimort_set_const_runtime_patch("", 1, &patch, 0), -1);
    EXPECT_STREQ(nimort_last_error(), "nimort_set_const_runtime_patch: fconst_path must not be empty");
    // Success leaves the last error as it was.
    EXPECT_EQ(nimort_set_const_runtime_patch("/tmp/a.const", 1, &patch, 0), 0);
    EXPECT_STREQ(nimort_last_error(), "nimort_set_const_runtime_patch: fconst_path must not be empty");
    EXPECT_EQ(nimort_set_const_runtime_patch("/tmp/a.const", 0, nullptr, 0), 0);
  }).join();
}

TEST(CapiConstPatch, InternalsAreHidden) {
  // C++ internals of the runtime are not exported.
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "_ZN6nimort20normalize_const_pathERKNSt10filesystem7__cxx114pathE"), nullptr);
}

}  // namespace
