/*
 * Checks the parser on fixed text laid out like Linux's /proc status, then the figures read for
 * the running process.
 */
#include "platform/os/process_memory.h"

#include <gtest/gtest.h>

namespace {

TEST(ProcessMemory, ParsesTheThreeFiguresInBytes) {
  // VmRSS becomes working_set, VmData pagefile_usage and VmHWM the peak, whatever the order of the
  // lines; 1024 kB gives 1048576 bytes.
  const auto figures = platform::os::parse_process_memory(
      "Name:\ttest\nVmHWM:\t    2048 kB\nVmRSS:\t    1024 kB\nVmData:\t     512 kB\nThreads:\t1\n");
  ASSERT_TRUE(figures.has_value());
  EXPECT_EQ(figures->working_set, 1024u * 1024);
  EXPECT_EQ(figures->pagefile_usage, 512u * 1024);
  EXPECT_EQ(figures->peak_working_set, 2048u * 1024);
}

TEST(ProcessMemory, MissingOrMalformedFiguresGiveNone) {
  // One missing or non-numeric figure voids the whole result, even when the other two are good.
  EXPECT_FALSE(platform::os::parse_process_memory("VmRSS:\t1 kB\nVmData:\t1 kB\n").has_value());
  EXPECT_FALSE(platform::os::parse_process_memory("VmRSS:\tx kB\nVmData:\t1 kB\nVmHWM:\t1 kB\n").has_value());
  EXPECT_FALSE(platform::os::parse_process_memory("").has_value());
}

TEST(ProcessMemory, ReadsThisProcess) {
  const auto figures = platform::os::process_memory();
  ASSERT_TRUE(figures.has_value());
  EXPECT_GT(figures->working_set, 0u);
  EXPECT_GE(figures->peak_working_set, figures->working_set);
}

}  // namespace
