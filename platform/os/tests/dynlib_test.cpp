#include <gtest/gtest.h>

#include "platform/os/dynlib.h"

namespace {

using platform::os::DynLib;

TEST(DynLib, OpensASystemLibraryAndFindsASymbol) {
  DynLib lib = DynLib::open("libz.so.1");
  ASSERT_TRUE(lib.valid()) << platform::os::last_dynlib_error();
  using VersionFn = const char* (*)();
  auto zlib_version = lib.function<VersionFn>("zlibVersion");
  ASSERT_NE(zlib_version, nullptr);
  EXPECT_NE(std::string(zlib_version()), "");
  EXPECT_EQ(lib.symbol("no_such_symbol_here"), nullptr);
  EXPECT_NE(platform::os::last_dynlib_error(), "");
  lib.close();
  EXPECT_FALSE(lib.valid());
}

TEST(DynLib, MissingLibraryGivesEmptyHandleAndReason) {
  DynLib lib = DynLib::open("libdoes-not-exist-anywhere.so");
  EXPECT_FALSE(lib.valid());
  EXPECT_NE(platform::os::last_dynlib_error().find("libdoes-not-exist-anywhere.so"), std::string::npos);
  EXPECT_EQ(lib.symbol("x"), nullptr);
}

TEST(DynLib, LibraryFileNames) {
  EXPECT_EQ(platform::os::library_file_name("foo"), "libfoo.so");
  EXPECT_EQ(platform::os::library_file_name("libfoo.so.1"), "libfoo.so.1");
  EXPECT_EQ(platform::os::library_file_name("./foo"), "./foo");
}

}  // namespace
