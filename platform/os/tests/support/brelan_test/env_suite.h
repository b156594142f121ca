#pragma once

// Suites named "Env..." test settings a process reads once (at load or at first use), so
// each runs in a process of its own with the environment its CTest entry gives it
// (brelan_add_env_test). That entry also sets BRELAN_TEST_ENTRY to its own name. Started
// any other way (the program run by hand, every suite in one process) such a suite would
// see the wrong settings, so it skips and names the entry that runs it:
//
//   TEST(EnvFoo, Bar) {
//     BRELAN_SKIP_UNLESS_ENV_ENTRY("module_env_foo");
//     ...
//   }
//
// In a fixture, the line goes into SetUp (before the base fixture's own SetUp). A suite
// that several entries run names them all, separated by '|'.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace brelan_test {

inline constexpr const char* kEnvEntryVariable = "BRELAN_TEST_ENTRY";

// Whether this process runs as a CTest entry of brelan_add_env_test.
inline bool in_env_entry() {
  const char* entry = std::getenv(kEnvEntryVariable);
  return entry != nullptr && *entry != '\0';
}

// The skip message: how to run the suite as it is meant to run.
inline std::string env_entry_hint(const std::string& entries) {
  const std::string pattern = entries.find('|') == std::string::npos ? "^" + entries + "$" : "^(" + entries + ")$";
  return "needs the environment of its CTest entry " + entries + ": run it with ctest -R '" + pattern +
         "' in the build folder";
}

}  // namespace brelan_test

#define BRELAN_SKIP_UNLESS_ENV_ENTRY(entries) \
  if (!::brelan_test::in_env_entry()) GTEST_SKIP() << ::brelan_test::env_entry_hint(entries)
