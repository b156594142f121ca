/*
 * Checks what report_perf_stats prints to stderr and appends to logs/nimort_perf.csv for the
 * records of one subgraph. NIMORT_PRINT_STATS switches the printed table alone; the CSV lines are
 * written either way. A report empties the records it was given, so a PerfStats must be filled
 * again before it can be reported again. The tests that share a process search the CSV for their
 * own lines, because the header goes to whichever report writes first.
 */
#include "utils/perf_stats.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "brelan_test/env_suite.h"
#include "diag_test_util.h"
#include "test_files.h"

namespace nimort::testing {
namespace {

namespace fs = std::filesystem;

// One tag appears on both sides of another, so grouping by tag, order of first appearance and raw
// record order each give a different result.
PerfStats sample(const std::string& subgraph) {
  PerfStats stats;
  stats.subgraph = subgraph;
  stats.records = {{"NIMO_DORV_KERNEL_EXECUTE", 100}, {"NIMO_INPUT_TRANSFORMS", 10}, {"NIMO_DORV_KERNEL_EXECUTE", 300}};
  return stats;
}

TEST(PerfStats, NoRecordsLeaveNoTrace) {
  WorkDir work;
  ScopedEnv print("NIMORT_PRINT_STATS", "1");
  PerfStats stats;
  stats.subgraph = "idle";
  ::testing::internal::CaptureStderr();
  report_perf_stats(stats);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // Printing is on here, so the missing output and folder come from the empty records alone.
  EXPECT_FALSE(fs::exists("logs"));
}

TEST(PerfStats, TableListsTagsInTheOrderTheyFirstAppear) {
  WorkDir work;
  ScopedEnv print("NIMORT_PRINT_STATS", "yes");
  PerfStats stats = sample("net");
  ::testing::internal::CaptureStderr();
  report_perf_stats(stats);
  const std::string printed = ::testing::internal::GetCapturedStderr();
  char heading[128], first[128], second[128];
  // The dashed line is 93 long, the sum of the column widths 35 + 8 + 12 + 12 + 12 + 14; the five
  // spaces between columns are not counted.
  std::snprintf(heading, sizeof heading, "%-35s %8s %12s %12s %12s %14s\n", "Tag", "Count", "Avg (us)", "Min (us)",
                "Max (us)", "Total (us)");
  // The durations 100 and 300 give count 2, total 400 and average 400 / 2 = 200.
  std::snprintf(first, sizeof first, "%-35s %8d %12d %12d %12d %14d\n", "NIMO_DORV_KERNEL_EXECUTE", 2, 200, 100, 300,
                400);
  std::snprintf(second, sizeof second, "%-35s %8d %12d %12d %12d %14d\n", "NIMO_INPUT_TRANSFORMS", 1, 10, 10, 10, 10);
  EXPECT_EQ(printed, "\n--- NIMO Profiling Stats [net] ---\n" + std::string(heading) + std::string(93, '-') + "\n" +
                         first + second + "-----------------------------\n");
  EXPECT_TRUE(stats.records.empty());
  // The CSV is not grouped: it keeps one line per record in recorded order, so the repeated tag
  // shows up twice.
  const std::string csv = read_text("logs/nimort_perf.csv");
  EXPECT_NE(
      csv.find("net,NIMO_DORV_KERNEL_EXECUTE,100\nnet,NIMO_INPUT_TRANSFORMS,10\nnet,NIMO_DORV_KERNEL_EXECUTE,300\n"),
      std::string::npos)
      << csv;
}

TEST(PerfStats, OnlyExactWordsPrintButTheCsvIsAlwaysWritten) {
  // The tests above print with "1" and "yes". Matching is case-sensitive, so "TRUE" and "On" stay
  // quiet like "0" and the empty value.
  for (const char* value : {"TRUE", "0", "", "On"}) {
    WorkDir work;
    ScopedEnv print("NIMORT_PRINT_STATS", value);
    PerfStats stats = sample("quiet");
    ::testing::internal::CaptureStderr();
    report_perf_stats(stats);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << value;
    EXPECT_NE(read_text("logs/nimort_perf.csv").find("quiet,NIMO_INPUT_TRANSFORMS,10\n"), std::string::npos) << value;
  }
}

TEST(PerfStats, ALogsFolderThatCannotBeMadeIsSkippedSilently) {
  WorkDir work;
  write_bytes("logs", {1});  // a file where the folder should go
  ScopedEnv print("NIMORT_PRINT_STATS", std::nullopt);
  PerfStats stats = sample("blocked");
  ::testing::internal::CaptureStderr();
  report_perf_stats(stats);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // The records are dropped even though no CSV line could be written, and the file in the way
  // keeps its one byte.
  EXPECT_TRUE(stats.records.empty());
  EXPECT_EQ(read_bytes("logs"), std::vector<uint8_t>{1});
}

// The header is written once per process, before the first lines this process appends,
// also after lines of earlier processes.
TEST(EnvPerfStatsProcess, OneHeaderPerProcess) {
  // The comparison with the whole file holds only if no earlier report in this process has used up
  // the header, so the test is skipped outside its own entry.
  BRELAN_SKIP_UNLESS_ENV_ENTRY("nimort_env_perf_stats_process");
  WorkDir work;
  fs::create_directories("logs");
  write_bytes("logs/nimort_perf.csv", {'o', 'l', 'd', '\n'});
  PerfStats first;
  first.subgraph = "a";
  first.records = {{"NIMO_INPUT_TRANSFORMS", 1}};
  PerfStats second;
  second.subgraph = "b";
  second.records = {{"NIMO_OUTPUT_TRANSFORMS", -2}};
  report_perf_stats(first);
  report_perf_stats(second);
  EXPECT_EQ(read_text("logs/nimort_perf.csv"),
            "old\nsubgraph,tag,duration_us\na,NIMO_INPUT_TRANSFORMS,1\nb,NIMO_OUTPUT_TRANSFORMS,-2\n");
}

}  // namespace
}  // namespace nimort::testing
