// libnimort.so carries its own copy of the runner framework's shared profiling code and
// keeps it inside: a process that also loads libbrelan-ai-runtime.so must not bind one
// library's calls to the other's copy.

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>

#include "platform/os/dynlib.h"

namespace {

TEST(NimortLibrary, SharedProfilingCodeStaysInside) {
  // This program links libnimort.so; the look-up only finds it. (A bare dlopen with
  // RTLD_NOLOAD searches from the caller's object, which a sanitizer's interceptor changes.)
  platform::os::DynLib loaded = platform::os::DynLib::open_loaded("libnimort.so");
  ASSERT_TRUE(loaded.valid()) << platform::os::last_dynlib_error();
  void* nimort = loaded.native_handle();
  // Kept loaded after dlclose: what its load-time registrations allocate stays reachable
  // (the leak checker of the sanitizer build reports it otherwise), and its exit handlers
  // stay valid.
  void* runtime = dlopen(NIMORT_TEST_RUNTIME_LIBRARY, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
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
  loaded.close();
}

}  // namespace
