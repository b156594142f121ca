#include "wesk/trace/tracelogging.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>
#include <vector>

#include "brelan_test/env_suite.h"
#include "brelan_test/forked_children.h"
#include "wesk/trace/profiling.h"
#include "wesk/util/env.h"

namespace {

namespace tl = brelan::ai::tracelogging;
namespace profiling = brelan::ai::profiling;
using platform::tracelogging::Event;
using platform::tracelogging::Field;
using platform::tracelogging::RecordingSession;

const platform::tracelogging::Guid& provider_id() { return tl::provider().id(); }

// (Event, Arg) of each recorded event, after checking the shape every event has.
std::vector<std::pair<std::string, std::string>> texts(const RecordingSession& session) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Event& event : session.events()) {
    EXPECT_EQ(event.provider_name, "BRNTraceLoggingProvider");
    EXPECT_EQ(event.name, "PerformanceTracer");
    EXPECT_EQ(event.level, 5);
    EXPECT_EQ(event.keyword, 0u);
    if (event.fields.size() != 2 || event.fields[0].name != "Event" || event.fields[1].name != "Arg") {
      ADD_FAILURE() << "fields of " << event.name;
      continue;
    }
    out.emplace_back(event.fields[0].value, event.fields[1].value);
  }
  return out;
}

using Texts = std::vector<std::pair<std::string, std::string>>;

// The numbers of an end text " start_time:S dur:Dus etl_debug_now_us:N" after `prefix`.
struct EndNumbers {
  long long start = 0, duration = 0, now = 0;
};
EndNumbers end_numbers(const std::string& arg, const std::string& prefix) {
  std::smatch match;
  EndNumbers numbers;
  const std::string pattern = " start_time:(-?[0-9]+) dur:(-?[0-9]+)us etl_debug_now_us:(-?[0-9]+)";
  if (arg.rfind(prefix, 0) != 0 || !std::regex_match(arg.begin() + static_cast<long>(prefix.size()), arg.end(),
                                                     match, std::regex(pattern))) {
    ADD_FAILURE() << "end text: [" << arg << "]";
    return numbers;
  }
  numbers.start = std::stoll(match[1]);
  numbers.duration = std::stoll(match[2]);
  numbers.now = std::stoll(match[3]);
  return numbers;
}

// ---- the plain process: WESK_TL_ENABLE and PROFILING_BACKEND_ETL unset ----

TEST(TraceLoggingProvider, RegisteredAtLoadWithItsNameAndId) {
  EXPECT_TRUE(tl::provider().is_registered());
  EXPECT_EQ(tl::provider().name(), "BRNTraceLoggingProvider");
  EXPECT_EQ(platform::tracelogging::to_string(provider_id()), "{e00db74d-c600-4092-890f-91c684853b50}");
}

TEST(TraceLoggingOff, TheSwitchOffWritesNothingEvenForASession) {
  if (brelan::ai::wesk_tl_enable()) GTEST_SKIP() << "WESK_TL_ENABLE is on in this environment";
  RecordingSession session(provider_id(), 5);
  { tl::Trace("copy_buffer") << "x"; }
  const profiling::ScopeToken token = profiling::begin_scope("KERNEL_RUN", "detail");
  EXPECT_FALSE(token.active);
  EXPECT_EQ(token.start_ns, 0);
  EXPECT_EQ(token.detail_id, 0u);
  profiling::end_scope("KERNEL_RUN", token, "message");
  EXPECT_EQ(profiling::pending_scope_details(), 0u);
  EXPECT_TRUE(session.events().empty());
}

// ---- WESK_TL_ENABLE=1, PROFILING_BACKEND_ETL=1 ----

TEST(EnvTraceLogging, EventsReachOnlyASessionThatEnablesLevelFive) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("wesk_env_tracelogging");
  { tl::Trace("before") << "no session"; }
  RecordingSession quiet(provider_id(), 4);
  { tl::Trace("quiet") << "level 4 session"; }
  EXPECT_TRUE(quiet.events().empty());
  RecordingSession session(provider_id(), 5);
  { tl::Trace("copy_buffer") << "n=" << 3; }
  EXPECT_EQ(texts(session), (Texts{{"copy_buffer", "n=3"}}));
  EXPECT_TRUE(quiet.events().empty());
}

TEST(EnvTraceLogging, TraceBlockWritesBeginAtOnceAndEndWithBothTexts) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("wesk_env_tracelogging");
  RecordingSession session(provider_id(), 0);  // level 0: every level
  {
    tl::Trace end("copy_buffer");
    tl::TraceBlock("copy_buffer", end) << "size=4";
    EXPECT_EQ(texts(session), (Texts{{"copy_buffer: Begin", "size=4"}}));
    end << " done";
  }
  EXPECT_EQ(texts(session), (Texts{{"copy_buffer: Begin", "size=4"}, {"copy_buffer: End", "size=4 done"}}));
}

TEST(EnvTraceLogging, ScopesWriteBeginAndEndWithDetailAndMessage) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("wesk_env_tracelogging");
  RecordingSession session(provider_id(), 5);
  const size_t pending = profiling::pending_scope_details();
  const profiling::ScopeToken token = profiling::begin_scope("KERNEL_RUN", "sg=conv1");
  EXPECT_TRUE(token.active);
  EXPECT_GE(token.detail_id, 1u);
  EXPECT_EQ(profiling::pending_scope_details(), pending + 1);
  profiling::end_scope("KERNEL_RUN", token, "ok");
  EXPECT_EQ(profiling::pending_scope_details(), pending);
  const Texts got = texts(session);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (std::pair<std::string, std::string>{"KERNEL_RUN", " tic{sg=conv1}"}));
  EXPECT_EQ(got[1].first, "KERNEL_RUN_end");
  const EndNumbers numbers = end_numbers(got[1].second, " tic{sg=conv1} toc{ok}");
  EXPECT_EQ(numbers.start, token.start_ns / 1000);
  EXPECT_GE(numbers.duration, 0);
  EXPECT_GE(numbers.now, numbers.start + numbers.duration);
  EXPECT_LE(numbers.now - (numbers.start + numbers.duration), 1);
}

TEST(EnvTraceLogging, ScopesWithoutTextsAndAcrossThreads) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("wesk_env_tracelogging");
  RecordingSession session(provider_id(), 5);
  const profiling::ScopeToken token = profiling::begin_scope(nullptr, "");
  EXPECT_EQ(token.detail_id, 0u);
  std::thread([&token] { profiling::end_scope(nullptr, token, ""); }).join();
  const Texts got = texts(session);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (std::pair<std::string, std::string>{"", ""}));
  EXPECT_EQ(got[1].first, "_end");
  end_numbers(got[1].second, "");

  // An inactive token ends nothing, and a scope never ended keeps its detail.
  session.clear();
  profiling::end_scope("SYNC", profiling::ScopeToken{}, "x");
  EXPECT_TRUE(session.events().empty());
  const size_t pending = profiling::pending_scope_details();
  const profiling::ScopeToken first = profiling::begin_scope("A", "one");
  const profiling::ScopeToken second = profiling::begin_scope("A", "two");
  EXPECT_NE(first.detail_id, second.detail_id);
  EXPECT_EQ(profiling::pending_scope_details(), pending + 2);
  profiling::end_scope("A", second);
  EXPECT_EQ(profiling::pending_scope_details(), pending + 1);
  EXPECT_EQ(texts(session).back().second.rfind(" tic{two} start_time:", 0), 0u);
}

// Children forked while threads open and end scopes with details keep theirs: the details'
// lock is held across a fork. No session: the children write no event.
TEST(EnvTraceLogging, ChildrenForkedWhileScopesOpenAndEndUseScopes) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("wesk_env_tracelogging");
  BRELAN_SKIP_UNLESS_FORKS_ARE_TESTED();
  std::atomic<bool> stop{false};
  std::atomic<long> calls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&] {
      while (!stop.load()) {
        profiling::end_scope("BUSY", profiling::begin_scope("BUSY", "busy detail"), "done");
        ++calls;
      }
    });
  brelan_test::ForkedChildren children;
  for (int i = 0; i < 60; ++i) {
    const long seen = calls.load();
    brelan_test::eventually([&] { return calls.load() > seen + 3; });
    children.fork([] {
      const size_t pending = profiling::pending_scope_details();
      const profiling::ScopeToken token = profiling::begin_scope("CHILD", "child detail");
      if (profiling::pending_scope_details() != pending + 1) return 2;
      profiling::end_scope("CHILD", token, "ok");
      return profiling::pending_scope_details() == pending ? 0 : 3;
    });
  }
  stop = true;
  for (auto& t : threads) t.join();
  children.wait_all();
  EXPECT_EQ(children.hung, 0);
  EXPECT_EQ(children.wrong, 0);
}

// ---- WESK_TL_ENABLE=yes, PROFILING_BACKEND_ETL=1, PROFILING_BACKEND_ETL_DEBUG_FORCE_PAYLOAD=1 ----

TEST(EnvTraceLoggingForce, EmptyPartsAreWrittenAndInactiveTokensEnd) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("wesk_env_tracelogging_force");
  RecordingSession session(provider_id(), 5);
  const profiling::ScopeToken token = profiling::begin_scope("KERNEL_RUN");
  profiling::end_scope("KERNEL_RUN", token);
  profiling::end_scope("SYNC", profiling::ScopeToken{});
  const Texts got = texts(session);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (std::pair<std::string, std::string>{"KERNEL_RUN", " tic{}"}));
  end_numbers(got[1].second, " tic{} toc{}");
  EXPECT_EQ(got[2].first, "SYNC_end");
  const EndNumbers inactive = end_numbers(got[2].second, " tic{} toc{}");
  EXPECT_EQ(inactive.start, 0);
  EXPECT_EQ(inactive.duration, 0);
  EXPECT_GT(inactive.now, 0);
}

// ---- PROFILING_BACKEND_ETL=1 with the switch off ----

TEST(EnvTraceLoggingSwitchOff, DetailsAreKeptAndTakenWithoutEvents) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("wesk_env_tracelogging_switch_off");
  RecordingSession session(provider_id(), 5);
  const profiling::ScopeToken token = profiling::begin_scope("KERNEL_RUN", "d");
  EXPECT_TRUE(token.active);
  EXPECT_EQ(profiling::pending_scope_details(), 1u);
  profiling::end_scope("KERNEL_RUN", token);
  EXPECT_EQ(profiling::pending_scope_details(), 0u);
  { tl::Trace("copy_buffer") << "x"; }
  EXPECT_TRUE(session.events().empty());
}

}  // namespace
