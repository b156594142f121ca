// Children forked while other threads hold the runner's process-wide locks, dump (the
// compare script's lock among them), log, or make the runner's first runner and job: every
// child builds and runs runners, and none hangs.
#include <gtest/gtest.h>
#include <glog/logging.h>
#include <spawn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "brelan_test/forked_children.h"
#include "brelan_test/hang_guard.h"
#include "brelan_test/quiet_stderr.h"
#include "brelan_test/temp_dir.h"
#include "cpu_reg_func.h"
#include "cpu_runner.h"
#include "cpu_split.h"
#include "cpu_util.h"
#include "runner_test_util.h"
#include "test_kernels.h"

extern char** environ;

using namespace runner_test;
using brelan_test::ForkedChildren;
using wesk::cpu::CPURunner;
using wesk::cpu::CpuRunnerSettings;

namespace {

// A one-op runner's subgraph over a graph of its own: x -> crt_sum.
tarq::Subgraph* sum_net(TestGraph& g) { return g.cpu_subgraph({g.op("crt_sum", "s", {g.data("x", {2})}, {2})}); }

// Builds a runner over `sg` (a sum_net) and runs it: 0 where it computed right.
int builds_and_sums(tarq::Subgraph* sg) {
  CPURunner runner(sg, nullptr);
  put_floats(runner.get_inputs()[0], {1, 2});
  if (run_job(runner) != 0) return 2;
  return floats_at(runner.get_outputs()[0], 2) == std::vector<float>{2, 3} ? 0 : 3;
}

}  // namespace

// Children forked while other threads look kernels up in the cache, set the dump folder,
// and make their process's split pool by its first split: each child builds a runner, reads
// the folder (whole: one of those set) and splits.
TEST(CpuRunnerForks, ChildrenForkedWhileThreadsHoldTheShortLocks) {
  BRELAN_SKIP_UNLESS_FORKS_ARE_TESTED();
  register_test_kernels();
  TestGraph looked_up, built;
  tarq::Subgraph* sg_looked_up = sum_net(looked_up);
  CPURunner kept(sg_looked_up, nullptr);
  const tarq::Op* op = kept.get_run_ops().front();
  tarq::Subgraph* sg_built = sum_net(built);
  // Folders past the small-string buffer: a torn copy would be neither.
  const std::string folders[2] = {std::string(62, 'a') + "/", std::string(62, 'b') + "/"};
  CpuRunnerSettings& settings = CpuRunnerSettings::instance();
  const std::string folder_before = settings.get_dump_dir();
  auto child_body = [&] {
    const std::string folder = settings.get_dump_dir();
    if (folder != folders[0] && folder != folders[1]) return 4;
    std::atomic<int> tasks{0};
    wesk::cpu::run_task_list(4, [&tasks](std::int64_t) { ++tasks; });
    if (tasks.load() != 4) return 5;
    return builds_and_sums(sg_built);
  };
  settings.set_dump_dir(folders[0]);
  ForkedChildren children;
  {
    std::atomic<bool> stop{false};
    std::vector<std::thread> holders;
    holders.emplace_back([&] {
      while (!stop.load()) wesk::cpu::OpInstanceCache::instance().find(op);
    });
    holders.emplace_back([&] {
      for (int i = 0; !stop.load(); ++i) settings.set_dump_dir(folders[i % 2]);
    });
    for (int i = 0; i < 200; ++i) children.fork(child_body);
    stop = true;
    for (std::thread& t : holders) t.join();
  }
  children.wait_all();
  // The split pool is made once per process: in processes of their own (a forked child
  // starts a pool of its own), each forking its children while its first split makes it.
  for (int round = 0; round < 10; ++round)
    children.fork([&] {
      ForkedChildren grandchildren;
      std::atomic<bool> split{false};
      std::thread first([&split] {
        wesk::cpu::run_task_list(4, [](std::int64_t) {});
        split = true;
      });
      for (int i = 0; i < 10 || !split.load(); ++i) grandchildren.fork(child_body);
      first.join();
      grandchildren.wait_all();
      return grandchildren.hung * 10 + grandchildren.wrong;
    });
  children.wait_all();
  settings.set_dump_dir(folder_before);
  EXPECT_EQ(children.hung, 0);
  EXPECT_EQ(children.wrong, 0);
}

// Children forked while a dumping job is under way and other threads' dumping jobs write
// the compare script (its lock held a moment at a time) each run a dumping job of their own.
TEST(CpuRunnerForks, ChildrenForkedWhileJobsDumpDump) {
  BRELAN_SKIP_UNLESS_FORKS_ARE_TESTED();
  register_test_kernels();
  brelan_test::TempDir dir("cpu_fork_dump");
  TestGraph slow_graph, own, writers[2];
  tarq::Subgraph* sg_slow = slow_graph.cpu_subgraph({slow_graph.op("crt_slow", "s", {slow_graph.data("x", {2})}, {2})});
  // A sum_net whose sum a "fix" op dumps: its output the sum, and a line of the script.
  tarq::Op* own_sum = own.op("crt_sum", "s", {own.data("x", {2})}, {2});
  tarq::Subgraph* sg_own = own.cpu_subgraph({own_sum, own.fix("q", own_sum)});
  // Runners of many "fix" ops: a line of the compare script each.
  tarq::Subgraph* sg_writers[2];
  for (int w = 0; w < 2; ++w) {
    tarq::Op* x = writers[w].data("x", {2});
    std::vector<tarq::Op*> fixes;
    for (int i = 0; i < 16; ++i) fixes.push_back(writers[w].fix("q" + std::to_string(i), x));
    sg_writers[w] = writers[w].cpu_subgraph(fixes);
  }
  ForkedChildren children;
  // Dumping stays on for the rest of a process: in a child of its own.
  children.fork([&] {
    CpuRunnerSettings& settings = CpuRunnerSettings::instance();
    settings.set_dump_dir(dir.dir());
    settings.set_dump_op_output();
    CPURunner slow(sg_slow, nullptr);
    SlowState& state = slow_state();
    state.sleep_ms = 1;
    const std::uint32_t job = start_held_job(slow);
    std::atomic<bool> stop{false};
    std::atomic<int> failed{0}, writing{0};
    std::vector<std::thread> dumpers;
    for (tarq::Subgraph* sg : sg_writers)
      dumpers.emplace_back([&stop, &failed, &writing, sg] {
        CPURunner writer(sg, nullptr);
        for (bool first = true; first || !stop.load(); first = false) {
          if (run_job(writer) != 0) ++failed;
          if (first) ++writing;
        }
      });
    // Once both write the script, job after job.
    while (writing.load() < 2) std::this_thread::yield();
    ForkedChildren dumping;
    for (int i = 0; i < 100; ++i) dumping.fork([&] { return builds_and_sums(sg_own); });
    stop = true;
    for (std::thread& t : dumpers) t.join();
    state.held = false;
    dumping.wait_all();
    if (slow.wait(job, 0) != 0 || failed.load() != 0) return 20;
    return dumping.hung * 10 + dumping.wrong;
  });
  children.wait_all();
  EXPECT_EQ(children.hung, 0);
  EXPECT_EQ(children.wrong, 0);
}

// A child forked while a thread of the parent logs, whose wait on a job under way at the
// fork fails and says why: it does not hang on the log's lock.
TEST(CpuRunnerForks, AChildLogsAJobCutByTheForkWhileTheParentLogs) {
  BRELAN_SKIP_UNLESS_FORKS_ARE_TESTED();
  register_test_kernels();
  TestGraph g;
  CPURunner runner(g.cpu_subgraph({g.op("crt_slow", "s", {g.data("x", {2})}, {2})}), nullptr);
  SlowState& state = slow_state();
  state.sleep_ms = 1;
  const std::uint32_t job = start_held_job(runner);
  ForkedChildren children;
  {
    brelan_test::QuietStderr quiet;
    std::atomic<bool> stop{false};
    std::thread logger([&stop] {
      while (!stop.load()) LOG(ERROR) << "a line of the host's";
    });
    for (int i = 0; i < 300; ++i) children.fork([&] { return runner.wait(job, 0) == -1 ? 0 : 1; });
    stop = true;
    logger.join();
    children.wait_all();
  }
  state.held = false;
  EXPECT_EQ(runner.wait(job, 0), 0);
  EXPECT_EQ(children.hung, 0);
  EXPECT_EQ(children.wrong, 0);
}

// What the test below runs in a process of its own: children forked one after another while
// a thread builds the process's first runner and runs its first job; each child builds and
// runs a runner.
TEST(CpuRunnerFreshProcess, ChildrenForkedDuringTheFirstJob) {
  if (std::getenv("CPU_RUNNER_FRESH_PROCESS") == nullptr)
    GTEST_SKIP() << "started in a process of its own by CpuRunnerForks.ChildrenForkedDuringTheProcesssFirstJob";
  register_test_kernels();
  TestGraph first_graph, child_graph;
  tarq::Subgraph* sg_first = sum_net(first_graph);
  tarq::Subgraph* sg_child = sum_net(child_graph);
  std::atomic<bool> done{false};
  std::atomic<int> first_status{-1};
  ForkedChildren children;
  std::thread first([&] {
    first_status = builds_and_sums(sg_first);
    done = true;
  });
  for (int i = 0; i < 20 || !done.load(); ++i) children.fork([&] { return builds_and_sums(sg_child); });
  first.join();
  children.wait_all();
  EXPECT_EQ(first_status.load(), 0);
  EXPECT_EQ(children.hung, 0);
  EXPECT_EQ(children.wrong, 0);
}

// Children forked at any moment of the process's first construction and first job (each in
// a new process started from this program) run jobs: nothing the runner makes at its first
// use is made while a fork may be under way.
TEST(CpuRunnerForks, ChildrenForkedDuringTheProcesssFirstJob) {
  BRELAN_SKIP_UNLESS_FORKS_ARE_TESTED();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.emplace_back("CPU_RUNNER_FRESH_PROCESS=1");
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = self, filter = "--gtest_filter=CpuRunnerFreshProcess.ChildrenForkedDuringTheFirstJob";
  char* argv[] = {program.data(), filter.data(), nullptr};
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}
