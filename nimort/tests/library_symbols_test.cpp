// libnimort.so carries its own copy of the runner framework's shared profiling code and
// keeps it inside: a process that also loads libbrelan-ai-runtime.so must not bind one
// library's calls to the other's copy.

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>

namespace {

TEST(NimortLibrary, SharedProfilingCodeStaysInside) {
  // This program links libnimort.so; the look-up only finds it.
  void* nimort = dlopen("libnimort.so", RTLD_NOLOAD | RTLD_LAZY);
  ASSERT_NE(nimort, nullptr);
  void* runtime = dlopen(NIMORT_TEST_RUNTIME_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(runtime, nullptr) << dlerror();
  // brelan::ai::profiling::is_enabled(), brelan::ai::env_or_default(char const*, std::string),
  // brelan::ai::wesk_tl_enable().
  for (const std::string name : {"_ZN6brelan2ai9profiling10is_enabledEv",
                                 "_ZN6brelan2ai14env_or_defaultEPKcNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE",
                                 "_ZN6brelan2ai14wesk_tl_enableEv"}) {
    EXPECT_NE(dlsym(runtime, name.c_str()), nullptr) << name;
    EXPECT_EQ(dlsym(nimort, name.c_str()), nullptr) << name;
  }
  // The runtime's resolver is the runtime's alone.
  EXPECT_NE(dlsym(runtime, "brelanai_profiling_resolve_api"), nullptr);
  EXPECT_EQ(dlsym(nimort, "brelanai_profiling_resolve_api"), nullptr);
  dlclose(runtime);
  dlclose(nimort);
}

}  // namespace
