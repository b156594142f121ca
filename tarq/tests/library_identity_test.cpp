#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>

#include "tarq/util/version.h"

namespace {

// The host sees the library only through dlopen/dlsym, so look the exports up that way.
struct Library {
  void* handle = dlopen(BRELAN_RUNTIME_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ~Library() {
    if (handle) dlclose(handle);
  }
};

using TextFn = const char* (*)();

TEST(LibraryIdentity, VersionThroughDlopen) {
  Library lib;
  ASSERT_NE(lib.handle, nullptr) << dlerror();
  auto fn = reinterpret_cast<TextFn>(dlsym(lib.handle, "brelan_ai_runtime_get_version"));
  ASSERT_NE(fn, nullptr);
  EXPECT_STREQ(fn(), "3.0.0");
  EXPECT_EQ(fn(), fn());
}

TEST(LibraryIdentity, CommitHashIsFortyLowercaseHexDigits) {
  Library lib;
  ASSERT_NE(lib.handle, nullptr) << dlerror();
  auto fn = reinterpret_cast<TextFn>(dlsym(lib.handle, "brelan_ai_runtime_get_git_commit_hash"));
  ASSERT_NE(fn, nullptr);
  const std::string hash = fn();
  ASSERT_EQ(hash.size(), 40u);
  for (char c : hash) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f')) << hash;
  EXPECT_EQ(hash, BRELAN_EXPECTED_REVISION);
  EXPECT_EQ(fn(), fn());
}

TEST(LibraryIdentity, HostFunctionsHaveTheirPlainNames) {
  Library lib;
  ASSERT_NE(lib.handle, nullptr) << dlerror();
  // Hosts bind these by name, whatever the linkage of their declarations.
  for (const char* name : {"attrs_create_cif", "tarq_deserialize_cif", "create_graph_runner_cif",
                           "create_graph_runner_graph_cif", "create_graph_runner_subgraph_cif", "copy_buffer_in_int8_cif",
                           "copy_buffer_in_int16_cif", "copy_buffer_in_float_cif", "copy_buffer_out_int8_cif",
                           "copy_buffer_out_int16_cif", "copy_buffer_out_float_cif"}) {
    EXPECT_NE(dlsym(lib.handle, name), nullptr) << name;
  }
}

TEST(LibraryIdentity, InternalSymbolsAreHidden) {
  Library lib;
  ASSERT_NE(lib.handle, nullptr) << dlerror();
  // Only marked symbols leave the library; anonymous helpers and unmarked functions do not.
  EXPECT_EQ(dlsym(lib.handle, "_ZN12_GLOBAL__N_115kRuntimeVersionE"), nullptr);
}

}  // namespace
