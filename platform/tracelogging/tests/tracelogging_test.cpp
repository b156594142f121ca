/*
 * Tests the GUID text form and the path of an event from a provider to the recording sessions.
 * Providers and sessions are locals that meet in the process-wide registry, and their destructors
 * take them out again, so a test leaves nothing behind for the next one. The cases cover either
 * side starting first, filtering by level and keyword, several parties on one GUID, and writers on
 * several threads.
 */
#include "platform/tracelogging/tracelogging.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using platform::tracelogging::Event;
using platform::tracelogging::Field;
using platform::tracelogging::Guid;
using platform::tracelogging::Provider;
using platform::tracelogging::RecordingSession;

// Dereferenced unchecked while the program starts, so both literals here must be well formed. This
// one has braces and the next has none, which covers both accepted shapes.
const Guid kId = *platform::tracelogging::parse_guid("{e00db74d-c600-4092-890f-91c684853b50}");
const Guid kOther = *platform::tracelogging::parse_guid("00000000-0000-0000-0000-000000000001");

TEST(TraceLoggingGuid, TextFormRoundTrips) {
  EXPECT_EQ(kId.data1, 0xe00db74du);
  EXPECT_EQ(kId.data2, 0xc600u);
  EXPECT_EQ(kId.data3, 0x4092u);
  EXPECT_EQ(kId.data4[0], 0x89u);
  EXPECT_EQ(kId.data4[7], 0x50u);
  EXPECT_EQ(platform::tracelogging::to_string(kId), "{e00db74d-c600-4092-890f-91c684853b50}");
  EXPECT_EQ(platform::tracelogging::parse_guid("E00DB74D-C600-4092-890F-91C684853B50"), kId);
  // In order: empty, one digit short, a letter where the first dash belongs, a last digit that is
  // not hex, and an opening brace without its closing one, which leaves 37 characters and so fails
  // the length check.
  for (const char* bad : {"", "{e00db74d-c600-4092-890f-91c684853b5}", "e00db74dxc600-4092-890f-91c684853b50",
                          "{e00db74d-c600-4092-890f-91c684853b5g}", "{e00db74d-c600-4092-890f-91c684853b50"}) {
    EXPECT_FALSE(platform::tracelogging::parse_guid(bad)) << bad;
  }
}

TEST(TraceLoggingProvider, DisabledWithoutSessionWritesNothing) {
  Provider provider("P", kId);
  ASSERT_TRUE(provider.register_provider());
  EXPECT_FALSE(provider.register_provider());
  EXPECT_FALSE(provider.is_enabled(5, 0));
  provider.write("E", 5, 0, {{"a", "b"}});
  // A session started afterwards sees none of the earlier events.
  RecordingSession session(kId, 5);
  EXPECT_TRUE(session.events().empty());
  // A session of another provider does not enable this one.
  Provider other("Q", kOther);
  other.register_provider();
  EXPECT_FALSE(other.is_enabled(5, 0));
  other.write("E", 5, 0, {});
  EXPECT_TRUE(session.events().empty());
}

TEST(TraceLoggingProvider, SessionReceivesEventsWithTheirFields) {
  RecordingSession session(kId, 5);  // may start before the provider registers
  Provider provider("BRNTraceLoggingProvider", kId);
  EXPECT_FALSE(provider.is_enabled(5, 0));  // not registered yet
  provider.register_provider();
  ASSERT_TRUE(provider.is_enabled(5, 0));
  provider.write("PerformanceTracer", 5, 0, {{"Event", "copy_buffer"}, {"Arg", "x=1"}});
  // events() returns a copy, so the checks below read a snapshot that the later clear() does not
  // touch.
  const std::vector<Event> events = session.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].provider_name, "BRNTraceLoggingProvider");
  EXPECT_EQ(events[0].provider_id, kId);
  EXPECT_EQ(events[0].name, "PerformanceTracer");
  EXPECT_EQ(events[0].level, 5);
  EXPECT_EQ(events[0].keyword, 0u);
  EXPECT_EQ(events[0].fields, (std::vector<Field>{{"Event", "copy_buffer"}, {"Arg", "x=1"}}));
  session.clear();
  EXPECT_TRUE(session.events().empty());

  provider.unregister_provider();
  EXPECT_FALSE(provider.is_enabled(5, 0));
  provider.write("PerformanceTracer", 5, 0, {});
  EXPECT_TRUE(session.events().empty());
}

TEST(TraceLoggingProvider, LevelsAndKeywordsFilter) {
  Provider provider("P", kId);
  provider.register_provider();
  struct Case {
    std::uint8_t session_level;
    std::uint64_t session_mask;
    std::uint8_t level;
    std::uint64_t keyword;
    bool enabled;
  };
  // The columns follow the struct: session level, session mask, event level, event keyword,
  // result. Mask 0x6 shares bit 0x4 with keyword 0x4 and passes; mask 0x2 shares none and fails,
  // but lets keyword 0 through.
  const Case cases[] = {
      {5, 0, 5, 0, true},   {4, 0, 5, 0, false},  {6, 0, 5, 0, true},   {0, 0, 5, 0, true},
      {0, 0, 255, 0, true}, {5, 0x2, 5, 0x4, false}, {5, 0x6, 5, 0x4, true}, {5, 0, 5, 0x8, true},
      {5, 0x2, 5, 0, true},
  };
  for (const Case& c : cases) {
    // Lives for one pass of the loop, so its destructor resets the provider's summary before the
    // next row; a session left running could enable a row that expects false.
    RecordingSession session(kId, c.session_level, c.session_mask);
    EXPECT_EQ(provider.is_enabled(c.level, c.keyword), c.enabled)
        << int(c.session_level) << " " << c.session_mask << " " << int(c.level) << " " << c.keyword;
    provider.write("E", c.level, c.keyword, {});
    EXPECT_EQ(session.events().size(), c.enabled ? 1u : 0u);
  }
  EXPECT_FALSE(provider.is_enabled(5, 0));  // every session has ended
}

TEST(TraceLoggingProvider, EverySessionAndEveryRegistrationOfTheGuidMeet) {
  Provider first("A", kId);
  Provider second("B", kId);
  first.register_provider();
  second.register_provider();
  RecordingSession verbose(kId, 5);
  RecordingSession quiet(kId, 2);
  // The summary level is the higher of 5 and 2, so both writes get past is_enabled. The quiet
  // session then refuses "one", as 5 is above 2, and takes "two"; the verbose session takes both,
  // in the order written.
  first.write("one", 5, 0, {});
  second.write("two", 2, 0, {});
  ASSERT_EQ(verbose.events().size(), 2u);
  EXPECT_EQ(verbose.events()[1].provider_name, "B");
  ASSERT_EQ(quiet.events().size(), 1u);
  EXPECT_EQ(quiet.events()[0].name, "two");
}

TEST(TraceLoggingProvider, ConcurrentWritersLoseNothing) {
  Provider provider("P", kId);
  provider.register_provider();
  RecordingSession session(kId, 5);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&provider] {
      for (int i = 0; i < 500; ++i) provider.write("E", 5, 0, {{"Arg", "x"}});
    });
  }
  for (auto& thread : threads) thread.join();
  // Four threads of 500 writes each. All are joined first, so the count is final when it is read.
  EXPECT_EQ(session.events().size(), 2000u);
}

}  // namespace
