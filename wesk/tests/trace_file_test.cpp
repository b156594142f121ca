// What a traced or profiled process leaves behind when it ends: the trace file (on
// return, SIGINT and SIGTERM) and the profiling record file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <regex>

#include "brelan_test/sanitizers.h"
#include "trace_test_util.h"

namespace {

using wesk_test::ChildResult;
using wesk_test::lines_of;
using wesk_test::read_file;
using wesk_test::run_trace_child;
using wesk_test::TempDir;

std::map<std::string, std::string> tracing_in(const TempDir& dir) {
  return {{"BRN_TRACE_ENABLE", "true"}, {"BRN_TRACE_DIR", dir.dir()}};
}

// The lines the helper's events give, with the time stamps taken out.
void expect_trace_of_helper(const std::string& text, int pid) {
  const std::string p = std::to_string(pid);
  std::vector<std::string> lines = lines_of(text);
  ASSERT_EQ(lines.size(), 7u) << text;
  const std::regex ts(";ts:[0-9]+\\.[0-9]{9};");
  for (std::string& line : lines) line = std::regex_replace(line, ts, ";ts:T;");
  EXPECT_EQ(lines[0], "#SECTION:INFO;");
  EXPECT_EQ(lines[1], "classname:kvu-controller;cores:4;cu:npu0;");
  EXPECT_TRUE(std::regex_match(lines[2], std::regex("classname:trace_timesync;dorv_ts:[0-9]+\\.[0-9]{9};"
                                                    "steady_clock:[0-9]+\\.[0-9]{9};unit:s;")))
      << lines[2];
  EXPECT_EQ(lines[3], "#SECTION:TRACE;");
  EXPECT_EQ(lines[4], "batch:1;classname:kvu-runner;cpu_id:0;depth:2;pid:" + p + ";subgraph:subgraph_conv1;tid:" + p +
                          ";ts:T;workload:1000;");
  EXPECT_EQ(lines[5], "classname:kvu-controller;cpu_id:0;device_core_idx:0;event_state:1;hwconuter:0;pid:" + p +
                          ";tid:" + p + ";ts:T;");
  EXPECT_EQ(lines[6], "classname:kvu-controller;cpu_id:0;device_core_idx:0;event_state:0;hwconuter:0;pid:" + p +
                          ";tid:" + p + ";ts:T;");
}

TEST(TraceFile, WrittenWhenATracedProcessReturns) {
  TempDir dir;
  const ChildResult child = run_trace_child({"events"}, tracing_in(dir));
  ASSERT_TRUE(child.exited);
  EXPECT_EQ(child.exit_code, 0) << child.err;
  const std::string path = dir.dir() + "brntrace_" + std::to_string(child.pid);
  expect_trace_of_helper(read_file(path), child.pid);
  struct stat info;
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(TraceFile, SignalsWriteTheFileAndEndWithTheirNumber) {
  const struct {
    const char* mode;
    int code;
  } cases[] = {{"sigint", 2}, {"sigterm", 15}};
  for (const auto& c : cases) {
    TempDir dir;
    const ChildResult child = run_trace_child({c.mode}, tracing_in(dir));
    ASSERT_TRUE(child.exited) << c.mode;
    EXPECT_EQ(child.exit_code, c.code) << c.mode << child.err;
    expect_trace_of_helper(read_file(dir.dir() + "brntrace_" + std::to_string(child.pid)), child.pid);
  }
}

// The signal lands while other threads hold the ring buffer and INFO locks again and
// again: the file is still written and the process still ends with 2.
TEST(TraceFile, ASignalAmidBusyEmittersStillWritesTheFile) {
  for (int round = 0; round < 3; ++round) {
    TempDir dir;
    const ChildResult child = run_trace_child({"sigint-busy"}, tracing_in(dir));
    ASSERT_TRUE(child.exited) << child.err;
    EXPECT_EQ(child.exit_code, 2) << child.err;
    const auto lines = lines_of(read_file(dir.dir() + "brntrace_" + std::to_string(child.pid)));
    ASSERT_GT(lines.size(), 4u);
    EXPECT_EQ(lines.front(), "#SECTION:INFO;");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "#SECTION:TRACE;"), lines.end());
    EXPECT_THAT(lines.back(), ::testing::StartsWith("batch:1;classname:kvu-runner;"));
  }
}

// The trace file of process `pid` in `dir`, split in lines.
std::vector<std::string> trace_lines(const TempDir& dir, int pid) {
  return lines_of(read_file(dir.dir() + "brntrace_" + std::to_string(pid)));
}

// Whether some line is an event of `subgraph` stamped with process `pid`.
bool has_event(const std::vector<std::string>& lines, const std::string& subgraph, int pid) {
  for (const std::string& line : lines)
    if (line.find(";subgraph:" + subgraph + ";") != std::string::npos &&
        line.find(";pid:" + std::to_string(pid) + ";") != std::string::npos)
      return true;
  return false;
}

// The worker's id from the first line the master printed, "worker <pid> ...".
int worker_of(const ChildResult& master) {
  int worker = 0;
  return std::sscanf(master.out.c_str(), "worker %d", &worker) == 1 ? worker : 0;
}

// A worker forked by a traced master gets SIGTERM: the worker ends with 15 and its own
// file, which holds what the master had collected before the fork and the worker's own
// events; the master goes on, and its file, written when it returns, holds none of the
// worker's.
TEST(TraceFile, SigtermToAForkedWorkerEndsTheWorkerWithItsOwnFile) {
  // The worker starts its signal thread in a child of a process with threads.
  if (brelan_test::kThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer ends a forked child that starts a thread";
  TempDir dir;
  const ChildResult master = run_trace_child({"fork-sigterm-worker"}, tracing_in(dir));
  ASSERT_TRUE(master.exited) << master.err;
  EXPECT_EQ(master.exit_code, 0) << master.out << master.err;
  const int worker = worker_of(master);
  ASSERT_GT(worker, 0) << master.out;
  EXPECT_EQ(master.out, "worker " + std::to_string(worker) + " exited 15\n");
  const auto worker_lines = trace_lines(dir, worker);
  EXPECT_TRUE(has_event(worker_lines, "worker", worker)) << read_file(dir.dir() + "brntrace_" + std::to_string(worker));
  EXPECT_TRUE(has_event(worker_lines, "subgraph_conv1", master.pid));
  EXPECT_FALSE(has_event(worker_lines, "master-after", master.pid));
  const auto master_lines = trace_lines(dir, master.pid);
  EXPECT_TRUE(has_event(master_lines, "subgraph_conv1", master.pid));
  EXPECT_TRUE(has_event(master_lines, "master-after", master.pid));
  EXPECT_FALSE(has_event(master_lines, "worker", worker));
}

// SIGTERM sent to workers the moment they are forked, before they can have made a signal
// pipe of their own: each worker ends with 15 (its own trace manager ends it), and none of
// the signals reaches the master, which goes on forking.
TEST(TraceFile, SigtermToAWorkerJustForkedEndsTheWorkerNotTheMaster) {
  if (brelan_test::kThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer ends a forked child that starts a thread";
  TempDir dir;
  const ChildResult master = run_trace_child({"fork-sigterm-at-once"}, tracing_in(dir));
  ASSERT_TRUE(master.exited) << master.err;
  EXPECT_EQ(master.exit_code, 0) << master.out << master.err;
  EXPECT_EQ(master.out, "workers 200 of 200\n") << master.err;
}

// The reverse: SIGTERM to the master ends it with 15 and its file; the worker goes on,
// and its file, written when it returns after the master is gone, is its own.
TEST(TraceFile, SigtermToTheMasterLeavesItsForkedWorkerRunning) {
  // The worker starts its signal thread in a child of a process with threads.
  if (brelan_test::kThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer ends a forked child that starts a thread";
  TempDir dir;
  const ChildResult master = run_trace_child({"fork-sigterm-master"}, tracing_in(dir));
  ASSERT_TRUE(master.exited) << master.err;
  EXPECT_EQ(master.exit_code, 15) << master.out << master.err;
  const int worker = worker_of(master);
  ASSERT_GT(worker, 0) << master.out;
  // The worker held the master's output open to its end: it has ended by now.
  const auto master_lines = trace_lines(dir, master.pid);
  EXPECT_TRUE(has_event(master_lines, "subgraph_conv1", master.pid));
  EXPECT_FALSE(has_event(master_lines, "worker", worker));
  const auto worker_lines = trace_lines(dir, worker);
  EXPECT_TRUE(has_event(worker_lines, "worker", worker)) << read_file(dir.dir() + "brntrace_" + std::to_string(worker));
  EXPECT_TRUE(has_event(worker_lines, "worker-after", worker));
}

TEST(TraceFile, NothingWithoutTracingAndSignalsKeepTheirDefault) {
  for (const char* value : {"TRUE", "1", "yes", "true "}) {
    TempDir dir;
    auto env = tracing_in(dir);
    env["BRN_TRACE_ENABLE"] = value;
    const ChildResult child = run_trace_child({"events"}, env);
    EXPECT_EQ(child.exit_code, 0);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << value;
  }
  TempDir dir;
  const ChildResult child = run_trace_child({"sigint"}, {{"BRN_TRACE_DIR", dir.dir()}});
  EXPECT_FALSE(child.exited);  // killed by the signal: no handler was installed
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// A program started from a script's background job inherits SIGINT ignored, and may
// inherit signals blocked: the child still gets the defaults the tests rely on.
TEST(TraceFile, TheChildGetsDefaultSignalsWhateverThisProcessInherited) {
  struct sigaction ignore {}, previous_int {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGINT, &ignore, &previous_int), 0);
  sigset_t term, previous_mask;
  ::sigemptyset(&term);
  ::sigaddset(&term, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &previous_mask), 0);
  for (const char* mode : {"sigint", "sigterm"}) {
    TempDir dir;
    const ChildResult child = run_trace_child({mode}, {{"BRN_TRACE_DIR", dir.dir()}});
    EXPECT_FALSE(child.exited) << mode << ": exited with " << child.exit_code;
  }
  ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  ::sigaction(SIGINT, &previous_int, nullptr);
}

TEST(TraceFile, TheDefaultFolderIsTmp) {
  std::string path;
  bool stale = false;
  const ChildResult child = run_trace_child({"events"}, {{"BRN_TRACE_ENABLE", "true"}}, [&](int pid) {
    path = "/tmp/brntrace_" + std::to_string(pid);
    stale = wesk_test::file_exists(path);
  });
  EXPECT_EQ(child.exit_code, 0);
  if (stale) GTEST_SKIP() << "an earlier " << path << " is in the way";
  expect_trace_of_helper(read_file(path), child.pid);
  std::filesystem::remove(path);
}

TEST(TraceFile, TheFolderTextIsAPrefixAsItIs) {
  TempDir dir;
  auto env = tracing_in(dir);
  env["BRN_TRACE_DIR"] = dir.dir() + "run7-";
  const ChildResult child = run_trace_child({"events"}, env);
  EXPECT_EQ(child.exit_code, 0);
  EXPECT_TRUE(wesk_test::file_exists(dir.dir() + "run7-brntrace_" + std::to_string(child.pid)));
}

// The trace folder may be shared: an existing file or link of the trace file's name is
// neither followed nor changed, and the process still ends normally.
TEST(TraceFile, ExistingFilesAndLinksAreLeftAlone) {
  TempDir dir;
  std::string path;
  ChildResult child = run_trace_child({"events"}, tracing_in(dir), [&](int pid) {
    path = dir.dir() + "brntrace_" + std::to_string(pid);
    std::ofstream(path) << "earlier\n";
  });
  EXPECT_EQ(child.exit_code, 0);
  EXPECT_EQ(read_file(path), "earlier\n");

  const std::string target = dir.dir() + "target";
  std::ofstream(target) << "keep\n";
  child = run_trace_child({"sigint"}, tracing_in(dir), [&](int pid) {
    path = dir.dir() + "brntrace_" + std::to_string(pid);
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  });
  EXPECT_EQ(child.exit_code, 2);
  EXPECT_EQ(read_file(target), "keep\n");
  EXPECT_TRUE(std::filesystem::is_symlink(path));
}

TEST(TraceFile, DebugLinesGoToTheInfoLog) {
  TempDir dir;
  auto env = tracing_in(dir);
  env["DEBUG_BRNTRACE"] = "1";
  const ChildResult child = run_trace_child({"events"}, env);
  EXPECT_EQ(child.exit_code, 0);
  const std::string path = dir.dir() + "brntrace_" + std::to_string(child.pid);
  for (const std::string& line : {std::string("[brntrace]initialize..."), std::string("[brntrace][options]enable:1"),
                                  std::string("[brntrace][options]buf_size_mb:2"),
                                  "[brntrace][options]logger_file_path:" + path,
                                  "[brntrace][options]pid:" + std::to_string(child.pid),
                                  "[brntrace][options]trace_log_dir:" + dir.dir(), std::string("[brntrace]Disabling..."),
                                  std::string("[brntrace]Dumping..."), "[brntrace]Dumping to:" + path}) {
    EXPECT_THAT(child.err, ::testing::HasSubstr("] " + line + "\n")) << line;
  }
  EXPECT_TRUE(wesk_test::file_exists(path));
}

TEST(TraceFile, BadBufferSizesStopTheFirstTraceCall) {
  TempDir dir;
  for (const char* size : {"0", "33"}) {
    auto env = tracing_in(dir);
    env["BRN_TRACE_RBUF_MB"] = size;
    const ChildResult child = run_trace_child({"events"}, env);
    EXPECT_FALSE(child.exited && child.exit_code == 0) << size;
    EXPECT_THAT(child.err, ::testing::HasSubstr("Check failed: size_mb > 0 && size_mb <= 32 ")) << size;
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// ---- profiling records at exit ----

const char kRecordLine[] = "[12:34] 1000 KERNEL_RUN : 250 us\n";

TEST(ProfilingFile, RecordsAreWrittenWhenProfilingIsEnabled) {
  TempDir dir;
  const std::string path = dir.dir() + "records.txt";
  ChildResult child = run_trace_child({"profile"}, {{"HALDEN_PROFILING", "1"}, {"BRNPROFILING_DUMP_PATH", path}});
  EXPECT_EQ(child.exit_code, 0) << child.err;
  EXPECT_EQ(read_file(path), kRecordLine);

  // Enabled through the table alone: written too.
  std::filesystem::remove(path);
  child = run_trace_child({"profile-set"}, {{"BRNPROFILING_DUMP_PATH", path}});
  EXPECT_EQ(child.exit_code, 0) << child.err;
  EXPECT_EQ(read_file(path), kRecordLine);

  // Never enabled: the records are dropped.
  std::filesystem::remove(path);
  child = run_trace_child({"profile"}, {{"BRNPROFILING_DUMP_PATH", path}});
  EXPECT_EQ(child.exit_code, 0) << child.err;
  EXPECT_FALSE(wesk_test::file_exists(path));
}

TEST(ProfilingFile, AnEarlierFileIsReplaced) {
  TempDir dir;
  const std::string path = dir.dir() + "records.txt";
  std::ofstream(path) << "old content that is longer than one record line\n";
  const ChildResult child = run_trace_child({"profile"}, {{"HALDEN_PROFILING", "1"}, {"BRNPROFILING_DUMP_PATH", path}});
  EXPECT_EQ(child.exit_code, 0);
  EXPECT_EQ(read_file(path), kRecordLine);
}

TEST(ProfilingFile, AnUnopenablePathGivesNoFileAndNoMessage) {
  TempDir dir;
  const std::string path = dir.dir() + "missing/records.txt";
  const ChildResult child = run_trace_child({"profile"}, {{"HALDEN_PROFILING", "1"}, {"BRNPROFILING_DUMP_PATH", path}});
  EXPECT_EQ(child.exit_code, 0);
  EXPECT_FALSE(wesk_test::file_exists(path));
  EXPECT_EQ(child.err, "");
}

TEST(ProfilingFile, WithoutAPathTheRecordsGoToTheLog) {
  const ChildResult child = run_trace_child({"profile"}, {{"HALDEN_PROFILING", "1"}});
  EXPECT_EQ(child.exit_code, 0);
  EXPECT_THAT(child.err, ::testing::HasSubstr("] KERNEL_RUN : 250 us"));
}

}  // namespace
