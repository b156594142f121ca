#include "wesk/trace/trace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <regex>
#include <thread>

#include "brelan_test/env_suite.h"
#include "brelan_test/forked_children.h"
#include "trace_test_util.h"
#include "wesk_test_util.h"

namespace {

namespace trace = brelan::ai::trace;
using trace::Record;
using KvuRunnerEvent = trace::tevent<trace::trace_payload<std::string, int, std::uint64_t, std::uint64_t>>;
using KvuControllerEvent = trace::tevent<trace::trace_payload<trace::state, int, int>>;

const std::vector<std::string> kKvuRunnerFields = {"subgraph", "batch", "workload", "depth"};

KvuRunnerEvent* runner_event() { return new KvuRunnerEvent("kvu-runner", 4, kKvuRunnerFields, "sg", 1, 1000, 2); }

// ---- tracing off (this process has no BRN_TRACE_ENABLE) ----

TEST(TraceOff, NothingIsFoundMadeOrKept) {
  ASSERT_EQ(std::getenv("BRN_TRACE_ENABLE"), nullptr);
  EXPECT_FALSE(trace::is_enabled());
  EXPECT_EQ(trace::find_traceclass("kvu-runner"), nullptr);
  EXPECT_EQ(trace::new_traceclass("kvu-runner", {"a"}), nullptr);
  trace::trace("kvu-runner", std::string("sg"), 1, std::uint64_t{1}, std::uint64_t{2});
  trace::add_info(trace::find_traceclass("kvu-controller"), "key", "value");
  EXPECT_EQ(trace::TraceManager::instance().ring_buffer(), nullptr);
  const auto options = trace::options_from_env();
  EXPECT_EQ(options, (std::map<std::string, std::string>{{"enable", "0"}, {"pid", std::to_string(::getpid())}}));
}

TEST(TraceOff, AManagerBuiltOffDumpsNothing) {
  wesk_test::TempDir dir;
  {
    trace::TraceManager manager({{"pid", "1"}, {"enable", "0"}});
    EXPECT_FALSE(manager.is_enabled());
    manager.put(runner_event());  // dropped
    manager.dump();
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// ---- events ----

TEST(TraceEvent, AccountedSizesAndFields) {
  std::unique_ptr<KvuRunnerEvent> runner(runner_event());
  EXPECT_EQ(runner->size, 83);
  std::unique_ptr<KvuControllerEvent> controller(
      new KvuControllerEvent("kvu-controller", 3, {"event_state", "device_core_idx", "hwconuter"}, trace::start, 0, 7));
  EXPECT_EQ(controller->size, 39);

  const Record fields = runner->get_fields();
  EXPECT_EQ(fields.at("classname"), "kvu-runner");
  EXPECT_EQ(fields.at("subgraph"), "sg");
  EXPECT_EQ(fields.at("batch"), "1");
  EXPECT_EQ(fields.at("workload"), "1000");
  EXPECT_EQ(fields.at("depth"), "2");
  EXPECT_EQ(fields.at("pid"), std::to_string(::getpid()));
  EXPECT_EQ(fields.at("tid"), std::to_string(::gettid()));
  EXPECT_EQ(fields.at("cpu_id"), "0");
  EXPECT_TRUE(std::regex_match(fields.at("ts"), std::regex("[0-9]+\\.[0-9]{9}"))) << fields.at("ts");
  EXPECT_EQ(fields.size(), 9u);
  EXPECT_EQ(controller->get_fields().at("event_state"), "1");
  EXPECT_EQ(controller->get_fields().at("hwconuter"), "7");
}

TEST(TraceEvent, FieldsAndValuesPairUpToTheShorterList) {
  using Two = trace::tevent<trace::trace_payload<int, int>>;
  // More names than values: only the first names get entries.
  Record record = Two("c", 3, {"a", "b", "c"}, 1, 2).get_fields();
  EXPECT_EQ(record.count("a") + record.count("b") + record.count("c"), 2u);
  EXPECT_EQ(record.at("b"), "2");
  // More values than names: extra values are dropped.
  record = Two("c", 1, {"a"}, 1, 2).get_fields();
  EXPECT_EQ(record.at("a"), "1");
  EXPECT_EQ(record.size(), 6u);
  // A field named like a common entry keeps the common value.
  record = Two("c", 2, {"pid", "x"}, 424242, 5).get_fields();
  EXPECT_EQ(record.at("pid"), std::to_string(::getpid()));
  EXPECT_EQ(record.at("x"), "5");
}

TEST(TraceEvent, ValueTexts) {
  EXPECT_EQ(trace::value_text(-3), "-3");
  EXPECT_EQ(trace::value_text(std::uint64_t{18446744073709551615u}), "18446744073709551615");
  EXPECT_EQ(trace::value_text(trace::end), "0");
  EXPECT_EQ(trace::value_text(1.5), "1.500000000");
  EXPECT_EQ(trace::value_text(static_cast<const char*>(nullptr)), "");
  EXPECT_EQ(trace::fixed9(12.3456789012), "12.345678901");
}

TEST(TraceClock, SecondsUnlessMicrosecondsAreAsked) {
  const double before = trace::trace_clock_now();
  ::usleep(2000);
  const double after = trace::trace_clock_now();
  EXPECT_GT(after - before, 0.0015);
  // In microseconds the sleep alone would read 2000 or more; in seconds this much would take
  // longer than any run of the test, however busy the machine.
  EXPECT_LT(after - before, 1000.0);
}

// ---- ring buffer ----

TEST(TraceRingBuffer, BudgetIsOneTo32Mebibytes) {
  EXPECT_EQ(trace::ringbuf(32).capacity(), 33554432u);
  EXPECT_EQ(trace::ringbuf(1).capacity(), 1048576u);
  for (int size : {0, 33, -1}) {
    EXPECT_DEATH(trace::ringbuf{size}, wesk_test::escape_regex("Check failed: size_mb > 0 && size_mb <= 32 ")) << size;
  }
}

TEST(TraceRingBuffer, EvictsAFifthOfTheBudgetOncePassed) {
  trace::ringbuf ring(1);
  const size_t fit = 1048576 / 83;  // 12,633 events fit
  for (size_t i = 0; i < fit; ++i) ring.put(runner_event());
  EXPECT_EQ(ring.event_count(), fit);
  EXPECT_EQ(ring.accounted_bytes(), fit * 83);
  ring.put(runner_event());  // 1,048,622 bytes: at least 209,715 go, 2,527 events
  EXPECT_EQ(ring.event_count(), fit + 1 - 2527);
  EXPECT_EQ(ring.accounted_bytes(), (fit + 1 - 2527) * 83);
  // Further puts wait until the budget is passed again.
  for (int i = 0; i < 2526; ++i) ring.put(runner_event());
  EXPECT_EQ(ring.event_count(), fit);
  ring.put(runner_event());
  EXPECT_EQ(ring.event_count(), fit + 1 - 2527);
}

TEST(TraceRingBuffer, FilledToExactlyTheBudgetKeepsEverything) {
  trace::ringbuf ring(1);
  using Small = trace::tevent<trace::trace_payload<int>>;
  // 3 events of 83 bytes and 33,817 of 31 bytes make 1,048,576 bytes.
  for (int i = 0; i < 3; ++i) ring.put(runner_event());
  for (int n = 0; n < 33817; ++n) ring.put(new Small("c", 1, {"n"}, n));
  EXPECT_EQ(ring.accounted_bytes(), ring.capacity());
  EXPECT_EQ(ring.event_count(), 33820u);
  EXPECT_EQ(ring.fields().front().at("classname"), "kvu-runner");
  // The next event passes the budget: the 3 large and 6,757 small ones go (209,716 bytes).
  ring.put(new Small("c", 1, {"n"}, 33817));
  EXPECT_EQ(ring.event_count(), 33821u - 6760u);
  EXPECT_EQ(ring.accounted_bytes(), 1048576u + 31u - 209716u);
}

TEST(TraceRingBuffer, OldestGoFirstAndFieldsKeepTheEvents) {
  trace::ringbuf ring(1);
  using Big = trace::tevent<trace::trace_payload<int>>;
  // 1000 events of 31 bytes, then ones of 31 bytes until eviction: the first ones go.
  int n = 0;
  while (ring.accounted_bytes() + 31 <= ring.capacity()) ring.put(new Big("c", 1, {"n"}, n++));
  const size_t before = ring.event_count();
  ring.put(new Big("c", 1, {"n"}, n++));
  const size_t dropped = before + 1 - ring.event_count();
  EXPECT_EQ(dropped, (209715 + 30) / 31);
  const std::vector<Record> fields = ring.fields();
  ASSERT_FALSE(fields.empty());
  EXPECT_EQ(fields.front().at("n"), std::to_string(dropped));
  EXPECT_EQ(fields.back().at("n"), std::to_string(n - 1));
  EXPECT_EQ(ring.fields().size(), fields.size());
}

// ---- trace file lines ----

TEST(TraceRecords, OneLinePerRecordInKeyOrder) {
  wesk_test::TempDir dir;
  const std::string path = dir.dir() + "records";
  ASSERT_TRUE(trace::write_records({{{"#SECTION", "INFO"}}, {{"classname", "x"}, {"batch", "1"}, {"Z", "a;b"}}, {}},
                                   path));
  EXPECT_EQ(wesk_test::read_file(path), "#SECTION:INFO;\nZ:a;b;batch:1;classname:x;\n\n");
  struct stat info;
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Never into an existing file or through a link, and not into a missing folder.
  EXPECT_FALSE(trace::write_records({{{"a", "b"}}}, path));
  EXPECT_EQ(wesk_test::read_file(path), "#SECTION:INFO;\nZ:a;b;batch:1;classname:x;\n\n");
  const std::string link = dir.dir() + "link";
  ASSERT_EQ(::symlink((dir.dir() + "elsewhere").c_str(), link.c_str()), 0);
  EXPECT_FALSE(trace::write_records({{{"a", "b"}}}, link));
  EXPECT_FALSE(wesk_test::file_exists(dir.dir() + "elsewhere"));
  EXPECT_FALSE(trace::write_records({{{"a", "b"}}}, dir.dir() + "missing/records"));
}

// A manager of its own with tracing on writes its file once, from dump or destructor.
TEST(TraceRecords, AManagerDumpsOnce) {
  wesk_test::TempDir dir;
  const std::string path = dir.dir() + "brntrace_7";
  {
    trace::TraceManager manager({{"pid", "7"},
                                 {"enable", "1"},
                                 {"buf_size_mb", "1"},
                                 {"trace_log_dir", dir.dir()},
                                 {"logger_file_path", path}});
    ASSERT_TRUE(manager.is_enabled());
    manager.add_info({{"classname", "subgraph_info"}, {"info_file", "/tmp/x"}});
    manager.put(runner_event());
    manager.dump();
    EXPECT_FALSE(manager.is_enabled());
    manager.put(runner_event());
    manager.dump();
  }
  const auto lines = wesk_test::lines_of(wesk_test::read_file(path));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "#SECTION:INFO;");
  EXPECT_EQ(lines[1], "classname:subgraph_info;info_file:/tmp/x;");
  EXPECT_THAT(lines[2], ::testing::StartsWith("classname:trace_timesync;dorv_ts:"));
  EXPECT_EQ(lines[3], "#SECTION:TRACE;");
  EXPECT_THAT(lines[4], ::testing::StartsWith("batch:1;classname:kvu-runner;"));
}

TEST(TraceRecords, AManagerOnWithNoEventsWritesMarkersAndTimeSync) {
  wesk_test::TempDir dir;
  const std::string path = dir.dir() + "brntrace_8";
  {
    trace::TraceManager manager(
        {{"pid", "8"}, {"enable", "1"}, {"buf_size_mb", "2"}, {"trace_log_dir", dir.dir()}, {"logger_file_path", path}});
  }
  const auto lines = wesk_test::lines_of(wesk_test::read_file(path));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "#SECTION:INFO;");
  EXPECT_EQ(lines[2], "#SECTION:TRACE;");
}

// A size that is not a number throws out of the first trace call; the next call builds
// the manager again.
TEST(TraceOffDeathTest, ABadSizeThrowsAndTheNextCallTriesAgain) {
  // The statement needs a process whose trace manager is not built yet. A forked child
  // inherits whatever the tests before it built here (in a repeated run, all of them), so
  // the child starts afresh; the flag comes back after the test.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("BRN_TRACE_ENABLE", "true", 1);
        ::setenv("BRN_TRACE_RBUF_MB", "lots", 1);
        ::setenv("BRN_TRACE_DIR", "/nonexistent-wesk-folder/", 1);
        try {
          trace::is_enabled();
        } catch (const std::invalid_argument&) {
          ::setenv("BRN_TRACE_RBUF_MB", "3", 1);
          if (trace::is_enabled() && trace::TraceManager::instance().ring_buffer()->capacity() == 3u * 1048576u) {
            std::_Exit(7);
          }
        }
        std::_Exit(1);
      },
      ::testing::ExitedWithCode(7), "");
}

// Children forked while threads put events into a ring buffer, add INFO records to a
// manager and register classes use all three: every lock of the module is held across a
// fork, whatever object it guards.
TEST(TraceForks, ChildrenForkedWhileThreadsUseTraceObjectsUseThem) {
  BRELAN_SKIP_UNLESS_FORKS_ARE_TESTED();
  wesk_test::TempDir dir;
  trace::ringbuf ring(1);
  trace::TraceManager manager({{"pid", "9"},
                               {"enable", "1"},
                               {"buf_size_mb", "1"},
                               {"trace_log_dir", dir.dir()},
                               {"logger_file_path", dir.dir() + "brntrace_9"}});
  std::atomic<bool> stop{false};
  std::atomic<long> calls{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    while (!stop.load()) ring.put(runner_event()), ++calls;
  });
  // The INFO records and the registry only grow: a bounded number of each.
  threads.emplace_back([&] {
    for (long i = 0; !stop.load(); ++i) {
      if (i < 50000) manager.add_info({{"classname", "busy"}});
      manager.put(runner_event());
      ++calls;
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; !stop.load(); ++i) {
      if (i < 50000) new trace::traceclass("busy", {});
      std::this_thread::yield();
    }
  });
  brelan_test::ForkedChildren children;
  for (int i = 0; i < 60; ++i) {
    const long seen = calls.load();
    brelan_test::eventually([&] { return calls.load() > seen + 3; });
    children.fork([&] {
      ring.put(runner_event());
      if (ring.accounted_bytes() > ring.capacity()) return 2;
      if (ring.fields().empty()) return 3;
      manager.add_info({{"classname", "child"}});
      const std::vector<Record> records = manager.collect();
      if (records.size() < 4 || records.front() != Record{{"#SECTION", "INFO"}}) return 4;
      new trace::traceclass("child-class", {"a"});
      return 0;
    });
  }
  stop = true;
  for (auto& t : threads) t.join();
  children.wait_all();
  EXPECT_EQ(children.hung, 0);
  EXPECT_EQ(children.wrong, 0);
  manager.collect();  // no file at its end
}

// Children forked while threads of a traced process make its trace manager and emit, each
// returning from main (the helper's "fork-busy"): every child traces on under its own name,
// and the first writes its own file at its end.
TEST(TraceForks, ChildrenOfATracedProcessTraceUnderTheirOwnName) {
  BRELAN_SKIP_UNLESS_FORKS_ARE_TESTED();
  for (int round = 0; round < 3; ++round) {
    wesk_test::TempDir dir;
    const wesk_test::ChildResult master = wesk_test::run_trace_child(
        {"fork-busy"}, {{"BRN_TRACE_ENABLE", "true"}, {"BRN_TRACE_RBUF_MB", "1"}, {"BRN_TRACE_DIR", dir.dir()}});
    ASSERT_TRUE(master.exited) << master.err;
    EXPECT_EQ(master.exit_code, 0) << master.out << master.err;
    EXPECT_EQ(master.out, "children 40 of 40\n") << master.err;
  }
}

// ---- tracing on: BRN_TRACE_ENABLE=true, BRN_TRACE_RBUF_MB=1, BRN_TRACE_DIR a missing folder ----

TEST(EnvTraceOn, OptionsAndBuiltInClasses) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("wesk_env_trace_on");
  ASSERT_TRUE(trace::is_enabled());
  const auto options = trace::options_from_env();
  const std::string dir = std::getenv("BRN_TRACE_DIR");
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(options, (std::map<std::string, std::string>{{"pid", pid},
                                                          {"enable", "1"},
                                                          {"buf_size_mb", "1"},
                                                          {"trace_log_dir", dir},
                                                          {"logger_file_path", dir + "brntrace_" + pid}}));
  EXPECT_EQ(trace::TraceManager::instance().logger_file_path(), dir + "brntrace_" + pid);
  EXPECT_EQ(trace::TraceManager::instance().ring_buffer()->capacity(), 1048576u);
  const std::pair<const char*, std::vector<std::string>> classes[] = {
      {"cpu-task", {"subgraph", "depth", "event_state"}},
      {"kvu-controller", {"event_state", "device_core_idx", "hwconuter"}},
      {"kvu-runner", {"subgraph", "batch", "workload", "depth"}},
      {"trace_timesync", {}},
      {"user-task", {"event_state", "event_name", "info"}},
  };
  for (const auto& [name, fields] : classes) {
    const trace::traceclass* cls = trace::find_traceclass(name);
    ASSERT_NE(cls, nullptr) << name;
    EXPECT_EQ(cls->name_, name);
    EXPECT_EQ(cls->fields_, fields);
    EXPECT_EQ(cls->field_count_, static_cast<int>(fields.size()));
  }
  EXPECT_EQ(trace::find_traceclass("kvu-runner "), nullptr);
  EXPECT_EQ(trace::find_traceclass("subgraph_info"), nullptr);
}

TEST(EnvTraceOn, NewClassesRegisterOnceAndDuplicatesAreFatal) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("wesk_env_trace_on");
  trace::traceclass* cls = trace::new_traceclass("subgraph_info", {});
  ASSERT_NE(cls, nullptr);
  EXPECT_EQ(trace::find_traceclass("subgraph_info"), cls);
  EXPECT_DEATH(trace::new_traceclass("kvu-runner", {"x"}),
               wesk_test::escape_regex("Check failed: find_traceclass(name_) == nullptr "));
}

// Runs last in this process: the collect switches tracing off for good.
TEST(EnvTraceOn, CollectGathersInfoThenEventsAndSwitchesOff) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("wesk_env_trace_on");
  trace::add_info(trace::find_traceclass("subgraph_info"), "info_file", "/tmp/brntrace_subgraph_info_1_0");
  trace::add_info(trace::find_traceclass("kvu-controller"), "b", 2.25, "a", std::string("x"), "b", 3,
                  "c", std::uint64_t{9});
  trace::trace("kvu-runner", "sg1", 1, std::uint64_t{1000}, std::uint64_t{2});
  trace::trace("kvu-controller", trace::start, 0, 0);
  trace::trace("no-such-class", 1, 2);
  trace::traceclass* custom = trace::new_traceclass("custom", {"p", "q"});
  custom->trace(std::string("v"), 3.5);

  const std::vector<Record> records = trace::TraceManager::instance().collect();
  EXPECT_FALSE(trace::is_enabled());
  ASSERT_EQ(records.size(), 8u);
  EXPECT_EQ(records[0], (Record{{"#SECTION", "INFO"}}));
  EXPECT_EQ(records[1], (Record{{"classname", "subgraph_info"}, {"info_file", "/tmp/brntrace_subgraph_info_1_0"}}));
  EXPECT_EQ(records[2], (Record{{"classname", "kvu-controller"}, {"a", "x"}, {"b", "2.250000000"}, {"c", "9"}}));
  EXPECT_EQ(records[3].at("classname"), "trace_timesync");
  EXPECT_EQ(records[3].at("unit"), "s");
  EXPECT_EQ(records[3].size(), 4u);
  EXPECT_EQ(records[4], (Record{{"#SECTION", "TRACE"}}));
  EXPECT_EQ(records[5].at("subgraph"), "sg1");
  EXPECT_EQ(records[6].at("event_state"), "1");
  EXPECT_EQ(records[7].at("p"), "v");
  EXPECT_EQ(records[7].at("q"), "3.500000000");

  // Off for good: nothing more is kept or found.
  EXPECT_EQ(trace::find_traceclass("kvu-runner"), nullptr);
  const size_t held = trace::TraceManager::instance().ring_buffer()->event_count();
  trace::trace("kvu-runner", "sg1", 1, std::uint64_t{1}, std::uint64_t{2});
  EXPECT_EQ(trace::TraceManager::instance().ring_buffer()->event_count(), held);
}

// ---- ONNXRT_PROFILING=1 ----

TEST(EnvTraceClockMicroseconds, WholeMicroseconds) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("wesk_env_trace_clock_us");
  const double now = trace::trace_clock_now();
  EXPECT_EQ(now, std::floor(now));
  EXPECT_THAT(trace::fixed9(now), ::testing::EndsWith(".000000000"));
  ::usleep(2000);
  EXPECT_GE(trace::trace_clock_now() - now, 1500.0);
}

}  // namespace
