// Children forked while other threads hold the runner's process-wide locks, dump (the
// compare script's lock among them), log, or make the runner's first runner and job: every
// child builds and runs runners, and none hangs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <glog/logging.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "brelan_test/forked_children.h"
#include "brelan_test/hang_guard.h"
#include "brelan_test/quiet_stderr.h"
#include "brelan_test/same_pid.h"
#include "brelan_test/temp_dir.h"
#include "cpu_reg_func.h"
#include "cpu_runner.h"
#include "cpu_split.h"
#include "cpu_util.h"
#include "runner_test_util.h"
#include "test_kernels.h"

extern char** environ;

BRELAN_TEST_SAME_PID_DEFINITION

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

// "fht_runs_other": runs a job of the runner `g_other` names (if any), then copies its input
// to its output. Without the hook table's lock, which a thread of the parent may hold at a
// fork.
std::atomic<CPURunner*> g_other{nullptr};
class RunsOtherKernel : public wesk::cpu::CPUOPBase {
 public:
  using CPUOPBase::CPUOPBase;
  void calculate() override {
    if (CPURunner* other = g_other.load(); other != nullptr && run_job(*other) != 0)
      throw std::runtime_error("the other runner's job failed");
    const float* in = inputs_.at("input").at(0)->data_as<float>();
    std::copy(in, in + output_->data_num(), output_->data_as<float>());
  }
};

// "fht_turns": copies its input to its output after a pause, counting the jobs inside it at
// once. A fork asked for in `g_fork_in_construction` or `g_fork_in_job` happens in its next
// constructor or calculate: the child goes on from there, `g_in_child` set. With
// `g_hold_for_child_wait` set, a forking job stays inside until what it starts in the child
// sets `g_child_waits`.
std::atomic<bool> g_fork_in_construction{false}, g_fork_in_job{false};
std::atomic<bool> g_in_child{false};
std::atomic<bool> g_hold_for_child_wait{false}, g_child_waits{false};
std::atomic<pid_t> g_forked{0};
std::function<void()> g_in_child_job;  // what the forking job starts in the child

void fork_here() {
  const pid_t child = ::fork();
  if (child == 0) {
    ::alarm(brelan_test::kHangGuard.count());
    g_in_child = true;
    return;
  }
  g_forked = child;
}

class TurnsKernel : public wesk::cpu::CPUOPBase {
 public:
  TurnsKernel(const tarq::Subgraph* sg, const tarq::Op* op, wesk::cpu::CPUInputs in, wesk::cpu::CPUTensorBuffer* out)
      : CPUOPBase(sg, op, std::move(in), out) {
    if (g_fork_in_construction.exchange(false)) fork_here();
  }
  void calculate() override {
    const int now = ++inside;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    if (g_fork_in_job.exchange(false)) {
      fork_here();
      if (g_in_child.load()) {
        std::thread(g_in_child_job).detach();
        if (g_hold_for_child_wait.load())
          static_cast<void>(brelan_test::eventually([] { return g_child_waits.load(); }));
        // A moment for the thread to reach what it must wait for.
        let_it_reach_its_wait();
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const float* in = inputs_.at("input").at(0)->data_as<float>();
    std::copy(in, in + output_->data_num(), output_->data_as<float>());
    --inside;
  }
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
};

// "fht_split": out[i] = in[i] + 1 for its four elements, element i written by task i of a
// split of four. Each task runs g_split_task (if set) with its index before its work
// (false) and after (true).
std::atomic<void (*)(std::int64_t, bool)> g_split_task{nullptr};
class SplitKernel : public wesk::cpu::CPUOPBase {
 public:
  using CPUOPBase::CPUOPBase;
  void calculate() override {
    const float* in = inputs_.at("input").at(0)->data_as<float>();
    float* out = output_->data_as<float>();
    wesk::cpu::run_task_list(4, [in, out](std::int64_t task) {
      // Read before the hook, which may fork: in the child, a task on a pool thread must not
      // touch its split's closure again, which lies on the splitting thread's stack (a stack
      // the child may have given to a thread of its own by then).
      const float* const from = in;
      float* const to = out;
      void (*hook)(std::int64_t, bool) = g_split_task.load();
      if (hook != nullptr) hook(task, false);
      to[task] = from[task] + 1;
      if (hook != nullptr) hook(task, true);
    });
  }
};

void register_fork_kernels() {
  static const bool registered = [] {
    register_cached_kernel<RunsOtherKernel>("fht_runs_other");
    register_cached_kernel<TurnsKernel>("fht_turns");
    register_cached_kernel<SplitKernel>("fht_split");
    return true;
  }();
  (void)registered;
}

TurnsKernel& turns_of(CPURunner& runner, const tarq::Op* op) {
  for (wesk::cpu::CPUOPBase* kernel : runner.get_cpu_ops())
    if (kernel->get_op() == op) return *dynamic_cast<TurnsKernel*>(kernel);
  std::abort();
}

// Runs a job of a runner over one fht_turns op on `values` (in each of its inputs, whose
// order is the runner's): whether its output is `values`.
bool copies(CPURunner& runner, const std::vector<float>& values) {
  for (wesk::TensorBuffer* input : runner.get_inputs()) put_floats(input, values);
  return run_job(runner) == 0 && floats_at(runner.get_outputs()[0], values.size()) == values;
}

// Runs `rounds` jobs of each runner, each from a thread of its own and on inputs of its own
// (each runner's index in the values): how many gave another output than their input.
int wrong_copies_at_once(const std::vector<CPURunner*>& runners, int rounds) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (size_t r = 0; r < runners.size(); ++r)
    threads.emplace_back([&, r] {
      const float mine = static_cast<float>(r + 1);
      for (int i = 0; i < rounds; ++i)
        if (!copies(*runners[r], {mine, mine + 0.5f})) ++wrong;
    });
  for (std::thread& t : threads) t.join();
  return wrong.load();
}

// The child's status where the forking thread goes on in it: waited for by the parent.
int status_of_child() {
  int status = 0;
  const pid_t child = g_forked.exchange(0);
  if (child <= 0 || ::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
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

// Children forked while threads start and wait for jobs of many runners without a pause,
// one of them through a job whose kernel runs another runner's job, and other threads wait
// again and again for their runners' ended jobs (each runner's latest job is read under one
// of a few locks that all runners share, which those waits hold much of the time): every
// child runs a job of each runner (outputs checked) and destroys them, or only destroys them,
// also from an exit handler. None hangs on what a parent's thread was doing with a runner at
// the fork. Each fork waits until the threads are at it again after the fork before it (which
// held what they need for a while), so that forks come while they call.
TEST(CpuRunnerForks, ChildrenUseRunnersOtherThreadsWereCallingAtTheFork) {
  BRELAN_SKIP_UNLESS_FORKS_ARE_TESTED();
  register_test_kernels();
  register_fork_kernels();
  constexpr int kStarters = 2, kWaiters = 2, kEach = 4, kChildren = 150, kCallsBetweenForks = 4;
  constexpr int kCallers = kStarters + kWaiters;
  // The sum runners, kEach per caller, then rb (whose jobs rc's job runs) and rc.
  std::vector<std::unique_ptr<CPURunner>> runners;
  for (int r = 0; r < kCallers * kEach + 1; ++r) {
    TestGraph g;
    runners.push_back(std::make_unique<CPURunner>(sum_net(g), nullptr));
  }
  TestGraph gc;
  runners.push_back(
      std::make_unique<CPURunner>(gc.cpu_subgraph({gc.op("fht_runs_other", "c", {gc.data("x", {2})}, {2})}), nullptr));
  CPURunner* const rb = runners[kCallers * kEach].get();
  CPURunner* const rc = runners.back().get();
  g_other = rb;
  static std::vector<std::unique_ptr<CPURunner>>* at_exit = nullptr;
  auto sums_right = [](CPURunner& runner) {
    put_floats(runner.get_inputs()[0], {1, 2});
    return run_job(runner) == 0 && floats_at(runner.get_outputs()[0], 2) == std::vector<float>{2, 3};
  };
  // Every runner's job right: rc's copies, the others' sum.
  auto all_right = [&](std::vector<std::unique_ptr<CPURunner>>& all) {
    for (size_t r = 0; r + 1 < all.size(); ++r)
      if (!sums_right(*all[r])) return false;
    return copies(*all.back(), {4, 5});
  };
  // rc first: its job runs rb's.
  auto destroy_all = [](std::vector<std::unique_ptr<CPURunner>>& all) {
    all.back().reset();
    for (std::unique_ptr<CPURunner>& runner : all) runner.reset();
  };
  // The waiters' runners have a latest job to wait for.
  for (int r = kStarters * kEach; r < kCallers * kEach; ++r) ASSERT_EQ(run_job(*runners[static_cast<size_t>(r)]), 0);
  ForkedChildren children;
  {
    // The children's logs of the jobs cut by the fork.
    brelan_test::QuietStderr quiet;
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> calls{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c)
      callers.emplace_back([&, c] {
        const bool starts = c < kStarters;
        while (!stop.load())
          for (int r = c * kEach; r < (c + 1) * kEach; ++r) {
            CPURunner& runner = *runners[static_cast<size_t>(r)];
            if (starts)
              run_job(runner);
            else
              runner.wait(0, 0);
            ++calls;
          }
      });
    callers.emplace_back([&] {
      while (!stop.load()) run_job(*rc);
    });
    for (int i = 0; i < kChildren; ++i) {
      const std::uint64_t seen = calls.load();
      const auto give_up = std::chrono::steady_clock::now() + brelan_test::kHangGuard;
      while (calls.load() < seen + kCallsBetweenForks && std::chrono::steady_clock::now() < give_up)
        std::this_thread::yield();
      children.fork([&, i] {
        switch (i % 3) {
          case 0:
            if (!all_right(runners)) return 2;
            destroy_all(runners);
            return 0;
          case 1:
            destroy_all(runners);
            return 0;
          default:
            at_exit = new std::vector<std::unique_ptr<CPURunner>>(std::move(runners));
            std::atexit([] {
              at_exit->back().reset();
              delete at_exit;
            });
            std::exit(0);
        }
      });
    }
    stop = true;
    for (std::thread& t : callers) t.join();
  }
  children.wait_all();
  g_other = nullptr;
  EXPECT_EQ(children.hung, 0);
  EXPECT_EQ(children.wrong, 0);
  EXPECT_TRUE(all_right(runners));
}

// A kernel constructor forks while its construction merges two groups (a host kernel that
// starts a helper process when it is built): the construction goes on and commits in the
// child. There runners over a shared op take turns: an old runner and a new one over one op
// (on inputs of their own, outputs compared), the merged runner and a new one over its op;
// the parent's runners too.
TEST(CpuRunnerForks, AForkInsideAConstructionKeepsItsGroupsInTheChild) {
  BRELAN_SKIP_UNLESS_FORKS_ARE_TESTED();
  register_fork_kernels();
  TestGraph g;
  tarq::Op* a = g.op("fht_turns", "a", {g.data("x", {2})}, {2});
  tarq::Op* b = g.op("fht_turns", "b", {g.data("y", {2})}, {2});
  tarq::Subgraph* sg_a = g.cpu_subgraph({a}, "a");
  tarq::Subgraph* sg_b = g.cpu_subgraph({b}, "b");
  CPURunner ra(sg_a, nullptr), rb(sg_b, nullptr);
  tarq::Op* m = g.op("fht_turns", "m", {a, b}, {2});
  tarq::Subgraph* sg_m = g.cpu_subgraph({m}, "m");
  g_fork_in_construction = true;
  CPURunner merged(sg_m, nullptr);
  // Each op's old and new runner, then the merged one and a new one (which of a's and b's
  // groups the merge keeps depends on where they lie: both are looked at, before a new
  // runner over m meets them all).
  auto take_turns = [&] {
    int status = 0;
    auto check = [&](int bit, CPURunner& old_runner, CPURunner& new_runner, const tarq::Op* op) {
      if (wrong_copies_at_once({&old_runner, &new_runner}, 10) != 0) status |= bit;
      if (turns_of(old_runner, op).most.load() != 1) status |= 2 * bit;
    };
    CPURunner new_a(sg_a, nullptr), new_b(sg_b, nullptr);
    check(1, ra, new_a, a);
    check(4, rb, new_b, b);
    CPURunner new_m(sg_m, nullptr);
    check(16, merged, new_m, m);
    return status;
  };
  if (g_in_child.load()) ::_exit(take_turns());
  EXPECT_EQ(status_of_child(), 0) << "1, 4, 16: wrong outputs over a, b, m; 2, 8, 32: two jobs inside a, b, m at once";
  EXPECT_EQ(take_turns(), 0);
}

// A kernel's job forks: in the child the job goes on inside the kernel and ends there. A
// thread the child starts meanwhile builds a runner over the op and runs it (it waits for
// the job first), and waits for the forking job, which succeeds.
TEST(CpuRunnerForks, AForkInsideAJobKeepsTheJobUnderWayInTheChild) {
  BRELAN_SKIP_UNLESS_FORKS_ARE_TESTED();
  register_fork_kernels();
  TestGraph g;
  tarq::Op* a = g.op("fht_turns", "a", {g.data("x", {2})}, {2});
  tarq::Subgraph* sg_a = g.cpu_subgraph({a}, "a");
  CPURunner ra(sg_a, nullptr);
  g_in_child_job = [&] {
    int status = 0;
    CPURunner again(sg_a, nullptr);
    if (!copies(again, {7, 8})) status |= 1;
    if (turns_of(ra, a).most.load() != 1) status |= 2;
    if (ra.wait(0, 0) != 0) status |= 4;
    ::_exit(status);
  };
  g_fork_in_job = true;
  EXPECT_TRUE(copies(ra, {1, 2}));
  EXPECT_EQ(status_of_child(), 0) << "1: wrong output of a new runner, 2: two jobs inside the op at once, 4: the "
                                     "forking job failed";
  EXPECT_EQ(turns_of(ra, a).most.load(), 1);
}

namespace {

// Where a job's split stands when its own task forks (fork_in_first_task).
enum class TasksAtTheFork {
  kUnderWayElsewhere,  // the other tasks run on the pool's threads, in the parent until after the fork
  kNotTaken,           // the pool's threads are busy with another thread's split
};
struct SplitFork {
  TasksAtTheFork shape = TasksAtTheFork::kUnderWayElsewhere;
  std::atomic<bool> armed{false};
  std::atomic<int> inside{0};  // tasks 1 to 3 that started, in the parent
  std::atomic<bool> forked{false};
  std::string log;  // the child's standard error
};
SplitFork g_split_fork;

// A split task of "fht_split" (g_split_task): task 0, on the job's thread, forks once armed.
void fork_in_first_task(std::int64_t task, bool after) {
  SplitFork& f = g_split_fork;
  if (after || g_in_child.load()) return;
  if (task != 0) {
    ++f.inside;
    if (f.shape == TasksAtTheFork::kUnderWayElsewhere) {
      EXPECT_TRUE(brelan_test::eventually([] { return g_split_fork.forked.load(); }));
    }
    return;
  }
  if (!f.armed.exchange(false)) return;
  if (f.shape == TasksAtTheFork::kUnderWayElsewhere) {
    EXPECT_TRUE(brelan_test::eventually([] { return g_split_fork.inside.load() == 3; }));
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::alarm(brelan_test::kHangGuard.count());
    g_in_child = true;
    const int log = ::open(f.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(log, 2);
    ::close(log);
    std::thread(g_in_child_job).detach();
    return;
  }
  g_forked = child;
  f.forked = true;
}

}  // namespace

// A kernel's job splits its work and forks from its own task, the first, on the job's
// thread (a host kernel that starts a helper process). The job goes on in the child and
// ends there, without waiting for the tasks the pool's threads took, which never end there:
// where one was under way at the fork, the job fails and says which and why; where none
// had been taken (the pool's threads were busy with another thread's split), the child runs
// them and the job is whole. A wait for the job gives that status, and a new runner over the
// op runs right, its split on the child's own pool. The parent's job is whole either way.
TEST(CpuRunnerForks, AForkFromASplitTaskOnTheJobsThreadEndsTheJobInTheChild) {
  BRELAN_SKIP_UNLESS_FORKS_ARE_TESTED();
  register_fork_kernels();
  brelan_test::TempDir dir("fork_split");
  SplitFork& f = g_split_fork;
  f.log = dir.dir() + "/child_stderr";
  g_split_task = &fork_in_first_task;
  for (const TasksAtTheFork shape : {TasksAtTheFork::kUnderWayElsewhere, TasksAtTheFork::kNotTaken}) {
    const bool cut = shape == TasksAtTheFork::kUnderWayElsewhere;
    SCOPED_TRACE(cut ? "tasks under way on the pool's threads" : "tasks not taken");
    TestGraph g;
    tarq::Subgraph* sg = g.cpu_subgraph({g.op("fht_split", "s", {g.data("x", {4})}, {4})});
    CPURunner runner(sg, nullptr);
    g_in_child_job = [&runner, sg, cut] {
      int status = 0;
      if (runner.wait(0, 0) != (cut ? -1 : 0)) status |= 1;
      if (!cut && floats_at(runner.get_outputs()[0], 4) != std::vector<float>{2, 3, 4, 5}) status |= 2;
      if (cut && read_file(g_split_fork.log)
                         .find("3 of the 4 tasks of a split were under way on other threads when the process forked, "
                               "and those threads are not in the child") == std::string::npos)
        status |= 4;
      CPURunner again(sg, nullptr);
      put_floats(again.get_inputs()[0], {5, 6, 7, 8});
      if (run_job(again) != 0 || floats_at(again.get_outputs()[0], 4) != std::vector<float>{6, 7, 8, 9}) status |= 8;
      ::_exit(status);
    };
    f.shape = shape;
    f.inside = 0;
    f.forked = false;
    // The pool's three threads held in another thread's split until the fork.
    std::atomic<int> busy{0};
    std::thread holds_the_pool;
    if (!cut) {
      holds_the_pool = std::thread([&busy] {
        wesk::cpu::run_task_list(4, [&busy](std::int64_t task) {
          if (task == 0) {
            EXPECT_TRUE(brelan_test::eventually([&busy] { return busy.load() == 3; }));
            return;
          }
          ++busy;
          EXPECT_TRUE(brelan_test::eventually([] { return g_split_fork.forked.load(); }));
        });
      });
      ASSERT_TRUE(brelan_test::eventually([&busy] { return busy.load() == 3; }));
    }
    f.armed = true;
    put_floats(runner.get_inputs()[0], {1, 2, 3, 4});
    EXPECT_EQ(run_job(runner), 0);
    EXPECT_EQ(floats_at(runner.get_outputs()[0], 4), (std::vector<float>{2, 3, 4, 5}));
    if (holds_the_pool.joinable()) holds_the_pool.join();
    EXPECT_EQ(status_of_child(), 0) << "1: the forking job's status, 2: its output, 4: its error text, 8: a new "
                                       "runner's job";
  }
  g_split_task = nullptr;
}

namespace {

// Tasks that ran in a child although their splitting thread is not there: in memory both
// processes see.
std::atomic<int>* g_foreign_tasks_in_child = nullptr;
std::atomic<pid_t> g_test_process{0};
std::atomic<bool> g_fork_on_a_pool_thread{false};

bool in_a_child() { return ::getpid() != g_test_process.load(); }

// A split task of "fht_split" (g_split_task): task 0, on the job's thread, waits in the
// parent until the fork, so the others run on the pool's threads; the first of them forks.
void fork_on_a_pool_thread(std::int64_t task, bool after) {
  if (in_a_child()) {
    if (!after) g_foreign_tasks_in_child->fetch_add(1);
    return;
  }
  if (after) return;
  if (task == 0) {
    EXPECT_TRUE(brelan_test::eventually([] { return g_forked.load() != 0; }));
    return;
  }
  if (!g_fork_on_a_pool_thread.exchange(false)) return;
  const pid_t child = ::fork();
  if (child == 0) {
    ::alarm(brelan_test::kHangGuard.count());
    std::thread(g_in_child_job).detach();
    return;
  }
  g_forked = child;
}

}  // namespace

// A task of a job's split, on a thread of the pool, forks while a host thread's splits are
// open in the pool (a host kernel that starts a helper process). The child has that thread
// alone: once its task ends there it runs no task of a split whose splitting thread is not in
// the child, neither the host thread's nor its own job's (they would write into the child's
// copies of data those threads left, maybe freed there), and the child goes on: a thread of
// its own splits and runs a runner, on the child's own pool.
TEST(CpuRunnerForks, APoolThreadThatForksInATaskRunsNoOtherThreadsTasksInTheChild) {
  BRELAN_SKIP_UNLESS_FORKS_ARE_TESTED();
  register_test_kernels();
  register_fork_kernels();
  void* shared = ::mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  g_foreign_tasks_in_child = new (shared) std::atomic<int>(0);
  g_test_process = ::getpid();
  TestGraph g, own;
  CPURunner runner(g.cpu_subgraph({g.op("fht_split", "s", {g.data("x", {4})}, {4})}), nullptr);
  tarq::Subgraph* sg_own = sum_net(own);
  g_in_child_job = [sg_own] {
    // A moment for the forking thread to come back from its task and go wrong, if it does.
    let_it_reach_its_wait();
    int status = 0;
    if (g_foreign_tasks_in_child->load() != 0) status |= 1;
    std::atomic<int> tasks{0};
    wesk::cpu::run_task_list(8, [&tasks](std::int64_t) { ++tasks; });
    if (tasks.load() != 8) status |= 2;
    if (builds_and_sums(sg_own) != 0) status |= 4;
    if (g_foreign_tasks_in_child->load() != 0) status |= 1;
    ::_exit(status);
  };
  std::atomic<bool> stop{false};
  std::thread host([&stop] {
    while (!stop.load())
      wesk::cpu::run_task_list(16, [](std::int64_t) {
        if (in_a_child()) g_foreign_tasks_in_child->fetch_add(1);
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(100);
        while (std::chrono::steady_clock::now() < until) {
        }
      });
  });
  g_split_task = &fork_on_a_pool_thread;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    g_forked = 0;
    g_fork_on_a_pool_thread = true;
    put_floats(runner.get_inputs()[0], {1, 2, 3, 4});
    EXPECT_EQ(run_job(runner), 0);
    EXPECT_EQ(floats_at(runner.get_outputs()[0], 4), (std::vector<float>{2, 3, 4, 5}));
    EXPECT_EQ(status_of_child(), 0) << "1: tasks of splits whose threads are not in the child ran there, 2: a split "
                                       "of the child's, 4: a runner of the child's";
  }
  g_split_task = nullptr;
  stop = true;
  host.join();
  EXPECT_EQ(g_foreign_tasks_in_child->load(), 0);
}

// A process whose id is that of the ancestor whose runner it uses (a daemon that loaded its
// model, forked and ended; once ids wrap, a worker it left gets its id) runs that runner's
// jobs and splits in its own process: the ancestor's job thread and pool threads are not
// there, whatever the id says.
TEST(CpuRunnerForks, ADescendantWithTheIdOfItsAncestorRunsTheAncestorsRunner) {
  BRELAN_SKIP_UNLESS_FORKS_ARE_TESTED();
  register_test_kernels();
  TestGraph g;
  tarq::Subgraph* sg = sum_net(g);
  ForkedChildren children;
  // The ancestor, in a process of its own: its id is the one its descendants answer with.
  children.run([sg] {
    CPURunner runner(sg, nullptr);
    auto uses_the_runner = [&runner] {
      put_floats(runner.get_inputs()[0], {1, 2});
      if (run_job(runner) != 0 || floats_at(runner.get_outputs()[0], 2) != std::vector<float>{2, 3}) return 2;
      std::atomic<int> tasks{0};
      wesk::cpu::run_task_list(4, [&tasks](std::int64_t) { ++tasks; });
      return tasks.load() == 4 ? 0 : 3;
    };
    if (uses_the_runner() != 0) return 1;
    const pid_t ancestor = ::getpid();
    brelan_test::answer_getpid_with(ancestor);
    ForkedChildren descendants;
    descendants.run([&] {
      if (::getpid() != ancestor) return 4;
      if (const int status = uses_the_runner(); status != 0) return status;
      ForkedChildren grandchildren;
      grandchildren.run([&] { return ::getpid() == ancestor ? uses_the_runner() : 4; });
      return grandchildren.hung != 0 ? 5 : grandchildren.wrong != 0 ? 6 : 0;
    });
    return descendants.hung != 0 ? 7 : descendants.wrong != 0 ? 8 : 0;
  });
  EXPECT_EQ(children.hung, 0);
  EXPECT_EQ(children.wrong, 0);
}

// A kernel's job forks, and a thread the child starts waits for that job at once, while the
// forking thread is still inside the kernel there: the wait gives the job's status, 0, once
// the job has ended in the child, and the job's output is there.
TEST(CpuRunnerForks, AChildWaitsForTheForkingJobWhileItIsStillInsideItsKernel) {
  BRELAN_SKIP_UNLESS_FORKS_ARE_TESTED();
  register_fork_kernels();
  TestGraph g;
  tarq::Op* a = g.op("fht_turns", "a", {g.data("x", {2})}, {2});
  CPURunner ra(g.cpu_subgraph({a}, "a"), nullptr);
  g_in_child_job = [&] {
    int status = 0;
    if (turns_of(ra, a).inside.load() != 1) status |= 1;
    g_child_waits = true;
    if (ra.wait(0, 0) != 0) status |= 2;
    if (floats_at(ra.get_outputs()[0], 2) != std::vector<float>{3, 4}) status |= 4;
    ::_exit(status);
  };
  g_child_waits = false;
  g_hold_for_child_wait = true;
  g_fork_in_job = true;
  EXPECT_TRUE(copies(ra, {3, 4}));
  g_hold_for_child_wait = false;
  EXPECT_EQ(status_of_child(), 0) << "1: the job was not inside its kernel at the wait, 2: the wait gave another "
                                     "status than 0, 4: a wrong output";
}

namespace {

template <typename Body>
int forked_generation(int g, int count, const Body& body);

// Generation `g` of a chain of `count` processes, in this one: body(g), then generation
// g + 1 forked and waited for. 0, or 32 * what failed (body's status, 1 to 3; 4 a fork or
// wait that failed, 5 a generation ended by a signal, 6 one ended by its hang guard) + the
// generation.
template <typename Body>
int chain_from(int g, int count, const Body& body) {
  if (const int status = body(g); status != 0) return 32 * status + g;
  return g + 1 == count ? 0 : forked_generation(g + 1, count, body);
}

template <typename Body>
int forked_generation(int g, int count, const Body& body) {
  const pid_t child = ::fork();
  if (child < 0) return 32 * 4 + g;
  if (child == 0) {
    ::alarm(brelan_test::kHangGuard.count());
    ::_exit(chain_from(g, count, body));
  }
  // The child's own guard bounds the wait; this generation's would end it first.
  if (g > 0) ::alarm(0);
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return 32 * 4 + g;
  if (WIFSIGNALED(status)) return 32 * (WTERMSIG(status) == SIGALRM ? 6 : 5) + g;
  return WEXITSTATUS(status);
}

}  // namespace

// Generations of children, each forked by the one before, each with a split pool of its own
// (none of its parent's threads among them) that the wait check sees: in every generation a
// job whose split tasks build a runner over the job's ops fails with the error, also in the
// tasks the pool's threads run, and a split job computes its sum. Each generation has three
// more threads of its own waiting than the one before it when its first split starts the
// pool, so that its pool's threads lie where no earlier generation's did (a child's new
// threads take the stacks of its parent's threads, at the same addresses).
TEST(CpuRunnerForks, EveryGenerationOfChildrenSeesItsOwnSplitPool) {
  BRELAN_SKIP_UNLESS_FORKS_ARE_TESTED();
  register_hook_kernel();
  constexpr int kGenerations = 30, kMoreThreads = 3, kTasks = 4, kCount = 4 * 4096;
  TestGraph g;
  tarq::Op* p = g.op("jwt_hook", "p", {g.data("in", {2})}, {2});
  tarq::Subgraph* sg_p = g.cpu_subgraph({p}, "p");
  CPURunner rp(sg_p, nullptr);
  // Large enough for the sum to take four tasks.
  tarq::Op* x = g.data("x", {kCount});
  tarq::Op* y = g.data("y", {kCount});
  tarq::Op* sum = g.get()->add_op("sum", "add", tarq::Attrs::create(), {{"input", {x, y}}});
  CPURunner adds(g.cpu_subgraph({sum}, "sum"), nullptr);
  const std::vector<const tarq::Tensor*> inputs = adds.get_input_tensors();
  ASSERT_EQ(inputs.size(), 2u);
  const int x_at = inputs[0]->get_name() == "x" ? 0 : 1;
  std::vector<float> xs(kCount), ys(kCount), sums(kCount);
  for (int i = 0; i < kCount; ++i) {
    xs[i] = static_cast<float>(i);
    ys[i] = static_cast<float>(2 * i + 1);
    sums[i] = static_cast<float>(3 * i + 1);
  }
  std::atomic<int> arrived{0}, refused{0};
  set_hooks(p, {nullptr, [&] {
                  wesk::cpu::run_task_list(kTasks, [&](std::int64_t) {
                    // Every task on a thread of its own: three of them on the pool's.
                    ++arrived;
                    while (arrived.load() < kTasks) std::this_thread::yield();
                    try {
                      const CPURunner inner(sg_p, nullptr);
                    } catch (const std::runtime_error& e) {
                      if (std::string(e.what()).find("(it would wait for itself)") != std::string::npos) ++refused;
                      throw;
                    }
                  });
                }});
  auto generation = [&](int gen) {
    std::promise<void> over;
    const std::shared_future<void> ends_over = over.get_future().share();
    std::vector<std::thread> more;
    for (int i = 0; i < kMoreThreads * gen; ++i) more.emplace_back([ends_over] { ends_over.wait(); });
    arrived = refused = 0;
    int status = 0;
    if (run_job(rp) != -1) {
      status = 1;
    } else if (refused.load() != kTasks) {
      status = 2;
    } else {
      put_floats(adds.get_inputs()[x_at], xs);
      put_floats(adds.get_inputs()[1 - x_at], ys);
      if (run_job(adds) != 0 || floats_at(adds.get_outputs()[0], kCount) != sums) status = 3;
    }
    over.set_value();
    for (std::thread& t : more) t.join();
    return status;
  };
  int status = 0;
  {
    // The children's logs of the refused jobs.
    brelan_test::QuietStderr quiet;
    status = forked_generation(0, kGenerations, generation);
  }
  clear_hooks({p});
  const char* const what[] = {"",        "the job did not fail", "not every task was refused", "wrong sum",
                               "no fork", "ended by a signal",    "hung"};
  EXPECT_EQ(status, 0) << "generation " << status % 32 << ": " << what[std::min(status / 32, 6)];
}
