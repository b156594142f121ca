/*
 * Checks the text a Profiler builds from its samples, the sample a Scope adds, and when a summary
 * reaches the log. Summaries are mostly compared character for character, so a change of padding
 * or precision breaks the expected lines. The two logging tests need opposite values of
 * ENABLE_GRAPH_ENGINE_PROFILING, so one run of the process cannot exercise both.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "brelan_test/env_suite.h"
#include "graph-engine/kernel_runners/utils/Profiler.hpp"
#include "graph-engine/settings.hpp"
#include "graph_engine_test/log_capture.hpp"
#include "test_util.hpp"

namespace {

using graph_engine_test::LogCapture;

// Both lines written out by hand: tag, name left in 44 columns ("input_0" is 7 long,
// "kernel_0" 8), count right in 6, values right in 10 with 3 decimals.
const std::string kOneSampleLine = "[PAD PROFILING]  name=input_0" + std::string(37, ' ') +
                                   "  count=     1  first=     1.500us  avg=     1.500us  p50=     1.500us"
                                   "  p90=     1.500us  p95=     1.500us";
// For samples 50, 10, 30, 20: "first" is the smallest, not the earliest recorded; the average is
// 110 / 4 = 27.5; p50 is sorted[2] = 30, and p90 and p95 both land on sorted[3] = 50.
const std::string kFourSampleLine = "[KERNEL PROFILING]  name=kernel_0" + std::string(36, ' ') +
                                    "  count=     4  first=    10.000us  avg=    27.500us  p50=    30.000us"
                                    "  p90=    50.000us  p95=    50.000us";

TEST(Profiler, SummaryLines) {
  Profiler one("input_0", true, "PAD");
  one.record(1500);
  EXPECT_EQ(one.summary_line(), kOneSampleLine);

  Profiler four("kernel_0", true, "KERNEL");
  // Samples are nanoseconds while the summary prints microseconds, hence the factor of 1000.
  for (std::int64_t us : {50, 10, 30, 20}) four.record(us * 1000);
  EXPECT_EQ(four.summary_line(), kFourSampleLine);
  // The samples keep their order; only the summary sorts a copy.
  EXPECT_EQ(four.samples(), (std::vector<std::int64_t>{50000, 10000, 30000, 20000}));

  Profiler empty("nothing", true, "PAD");
  EXPECT_EQ(empty.summary_line(), "");

  Profiler long_name(std::string(50, 'n'), true, "T");
  long_name.record(2000);
  // A name wider than its column is neither cut nor padded. Searching with rfind from position 0
  // makes this a prefix check.
  EXPECT_EQ(long_name.summary_line().rfind("[T PROFILING]  name=" + std::string(50, 'n') + "  count=     1", 0), 0u);
}

TEST(Profiler, PercentilesPickTheSortedSampleAtTheIndex) {
  Profiler p("series", true, "PAD");
  for (int i = 20; i >= 1; --i) p.record(i * 1000);  // 1..20 us, recorded backwards
  // p50 = sorted[10] = 11, p90 = sorted[18] = 19, p95 = sorted[19] = 20.
  EXPECT_NE(p.summary_line().find("first=     1.000us  avg=    10.500us  p50=    11.000us  p90=    19.000us"
                                  "  p95=    20.000us"),
            std::string::npos)
      << p.summary_line();
}

TEST(Profiler, ScopeRecordsOneSampleAndANullScopeNothing) {
  Profiler p("scoped", false, "KERNEL");
  {
    // The sample is added when the scope ends, so the inner block must close before samples() is
    // read. The profiler's false flag does not stop recording.
    Profiler::Scope scope(&p);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(p.samples().size(), 1u);
  // Only a lower bound holds, since a sleep may last longer than asked.
  EXPECT_GE(p.samples()[0], 2'000'000);
  { Profiler::Scope none(nullptr); }
  EXPECT_EQ(p.samples().size(), 1u);
}

TEST(Profiler, NothingIsLoggedWhileProfilingIsOff) {
  if (GraphEngine::ENABLE_GRAPH_ENGINE_PROFILING != 0) GTEST_SKIP() << "ENABLE_GRAPH_ENGINE_PROFILING is set";
  LogCapture log;
  {
    Profiler p("quiet", true, "PAD");
    p.record(1500);
    p.print_summary();
  }
  EXPECT_TRUE(log.info().empty());
}

// ENABLE_GRAPH_ENGINE_PROFILING=1.
TEST(EnvProfilerOn, EnabledProfilersWithSamplesLogTheirLineOnceWhenDestroyed) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("graph_engine_env_profiler_on");
  ASSERT_NE(GraphEngine::ENABLE_GRAPH_ENGINE_PROFILING, 0);
  LogCapture log;
  {
    Profiler one("input_0", true, "PAD");
    one.record(1500);
    Profiler four("kernel_0", true, "KERNEL");
    for (std::int64_t us : {50, 10, 30, 20}) four.record(us * 1000);
    // This one has a sample but is not enabled, and the next is enabled but has no sample; neither
    // may add a line.
    Profiler disabled("off", false, "PAD");
    disabled.record(1000);
    Profiler empty("empty", true, "PAD");
  }
  // Destroyed in reverse order: four before one.
  EXPECT_EQ(log.info(), (std::vector<std::string>{kFourSampleLine, kOneSampleLine}));
}

}  // namespace
