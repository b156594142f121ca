// Split tasks that fork: what the child's split gives when a task that ran had failed, what
// a task on a thread of the pool may still read of its job there (its settings, after the
// job's runner is gone), and that such a task's failure there writes nothing of its split.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "brelan_test/forked_children.h"
#include "brelan_test/hang_guard.h"
#include "cpu_runner.h"
#include "cpu_split.h"
#include "cpu_util.h"
#include "runner_test_util.h"
#include "test_kernels.h"

using namespace runner_test;
using wesk::cpu::CPURunner;
using wesk::cpu::CpuRunnerSettings;

namespace {

// The child's exit status where this process forked (0 where it did not yet), or 128 + the
// signal that ended it.
std::atomic<pid_t> g_child{0};
int status_of_child() {
  int status = 0;
  const pid_t child = g_child.exchange(0);
  if (child <= 0 || ::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Forks; true in the child (whose hang guard is armed).
bool forked_into_child() {
  const pid_t child = ::fork();
  if (child == 0) {
    ::alarm(brelan_test::kHangGuard.count());
    return true;
  }
  g_child = child;
  return false;
}

pid_t thread_id() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

}  // namespace

// A split of five tasks forks from its own task 0 (on the splitting thread) once task 1 has
// failed on a thread of the pool and tasks 2 to 4 are under way on the pool's three threads
// (so the thread that ran task 1 runs one of them: it had kept task 1's failure before). In
// the child the split fails with task 1's failure, a task that ran, not with the text of the
// tasks cut by the fork; in the parent with task 1's failure too.
TEST(CpuSplitForks, AChildsSplitRethrowsTheFailureOfATaskThatRanBeforeTheTasksCutByTheFork) {
  BRELAN_SKIP_UNLESS_FORKS_ARE_TESTED();
  std::atomic<int> under_way{0};
  std::atomic<bool> forked{false};
  std::string parents;
  try {
    wesk::cpu::run_task_list(5, [&](std::int64_t task) {
      if (task == 1) throw std::runtime_error("task 1 failed");
      if (task > 1) {
        ++under_way;
        EXPECT_TRUE(brelan_test::eventually([&] { return forked.load(); }));
        return;
      }
      EXPECT_TRUE(brelan_test::eventually([&] { return under_way.load() == 3; }));
      const bool child = forked_into_child();
      forked = true;
      if (!child) return;
      // The split goes on here: its end comes below, where it throws.
    });
  } catch (const std::runtime_error& e) {
    parents = e.what();
  }
  if (g_child.load() == 0) ::_exit(parents == "task 1 failed" ? 0 : 1);
  EXPECT_EQ(parents, "task 1 failed");
  EXPECT_EQ(status_of_child(), 0) << "1: the child's split gave another error than task 1's";
}

namespace {

// Taken by the one task on a thread of the pool that forks (the test below sets it).
std::atomic<bool> g_fork_token{false};
std::unique_ptr<CPURunner> g_forking_runner;
CPURunner* g_helper = nullptr;

// Frees the runner, then takes its memory for data of its own (as a thread of the child's
// would, here at once): what the runner held is gone for good.
void destroy_runner_and_reuse_its_memory() {
  g_forking_runner.reset();
  std::vector<void*> reused;
  for (int i = 0; i < 64; ++i) {
    void* block = std::malloc(sizeof(CPURunner));
    std::memset(block, 0xab, sizeof(CPURunner));
    reused.push_back(block);
  }
  // Kept until the process ends.
  static_cast<void>(new std::vector<void*>(std::move(reused)));
}

// In the child, on the pool's thread whose task forked: reads the job's settings once
// another thread of the child destroyed the job's runner, and runs a job of a helper.
int task_in_child() {
  // The runner's destructor logs the job it finds cut by the fork.
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 2);
  std::thread destroyer(destroy_runner_and_reuse_its_memory);
  destroyer.join();
  int status = 0;
  const CpuRunnerSettings& settings = CpuRunnerSettings::instance();
  if (settings.get_run_mode() != 1) status |= 1;
  if (settings.get_dump_op_output() || settings.get_weight_layout() != 0) status |= 2;
  try {
    const wesk::cpu::JobSettings now = wesk::cpu::JobSettings::current();
    if (now.run_mode != 1 || now.dump_op_output || !now.dump_dir.empty()) status |= 4;
    put_floats(g_helper->get_inputs()[0], {1, 2});
    if (run_job(*g_helper) != 0 || floats_at(g_helper->get_outputs()[0], 2) != std::vector<float>{2, 3}) status |= 8;
  } catch (const std::exception&) {
    status |= 16;
  }
  return status;
}

// A split of four tasks: task 0, on the splitting thread, stays until the fork; the others
// run on the pool's threads, and the first of them forks and goes on in the child there.
void split_forking_on_a_pool_thread() {
  wesk::cpu::run_task_list(4, [](std::int64_t task) {
    if (task == 0) {
      EXPECT_TRUE(brelan_test::eventually([] { return g_child.load() != 0; }));
      return;
    }
    if (!g_fork_token.exchange(false)) return;
    if (forked_into_child()) ::_exit(task_in_child());
  });
}

}  // namespace

// A job's split task on a thread of the pool forks (a host kernel that starts a helper
// process), and in the child another thread destroys the job's runner, which the README
// allows (the job was under way at the fork, so the destructor does not wait for it). The
// task goes on there in its job's settings: the run mode its job took (1), not a value of
// the freed runner's memory; the settings it reads whole; a helper runner's job, which takes
// them, runs right. So also for a task of a split that the job's own task split into.
TEST(CpuSplitForks, ATaskForkedOnAPoolThreadKeepsItsJobsSettingsAfterTheRunnerIsGone) {
  BRELAN_SKIP_UNLESS_FORKS_ARE_TESTED();
  register_test_kernels();
  register_hook_kernel();
  for (const bool nested : {false, true}) {
    SCOPED_TRACE(nested ? "a task of a split in the job's own task" : "a task of the job's split");
    TestGraph g, helper_graph;
    tarq::Op* op = g.op("jwt_hook", "split", {g.data("x", {2})}, {2});
    g_forking_runner = std::make_unique<CPURunner>(g.cpu_subgraph({op}), nullptr);
    CPURunner helper(helper_graph.cpu_subgraph({helper_graph.op("crt_sum", "s", {helper_graph.data("x", {2})}, {2})}),
                     nullptr);
    g_helper = &helper;
    if (nested)
      set_hooks(op, {nullptr, [] {
                       wesk::cpu::run_task_list(4, [](std::int64_t task) {
                         if (task == 0) split_forking_on_a_pool_thread();
                       });
                     }});
    else
      set_hooks(op, {nullptr, split_forking_on_a_pool_thread});
    CpuRunnerSettings& settings = CpuRunnerSettings::instance();
    settings.set_run_mode(1);
    g_fork_token = true;
    const int parents = run_job(*g_forking_runner);
    settings.set_run_mode(3);
    clear_hooks({op});
    EXPECT_EQ(parents, 0);
    EXPECT_EQ(status_of_child(), 0) << "1: another run mode, 2: other settings, 4: other settings taken by a job, 8: "
                                       "the helper's job failed, 16: reading the settings threw";
    g_forking_runner.reset();
    g_helper = nullptr;
  }
}

namespace {

// A new thread of the child's: it may be given the stack of a thread of the parent's (the
// splitting thread's among them), which it fills with a pattern, and stays.
void scribble_own_stack(std::atomic<int>* scribbled) {
  volatile unsigned char fill[128 * 1024];
  for (size_t i = 0; i < sizeof(fill); ++i) fill[i] = 0xa5;
  ++*scribbled;
  for (;;) ::pause();
}

// Whether thread `tid` of this process has ended: the child's first thread (the one that
// forked) stays listed, as a zombie, while other threads live.
bool thread_ended(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const size_t name_end = text.rfind(')');
  return name_end == std::string::npos || name_end + 2 >= text.size() || text[name_end + 2] == 'Z' ||
         text[name_end + 2] == 'X';
}

// Ends the child with 0 once the thread whose task failed there has ended (its pool thread
// runs nothing more in the child); where that thread went wrong, the child ended first.
void end_child_once_gone(pid_t failing) {
  ::_exit(brelan_test::eventually([failing] { return thread_ended(failing); }) ? 0 : 1);
}

}  // namespace

// A task on a thread of the pool forks and then fails in the child (a host kernel whose
// helper process cannot start). Its split and the splitting thread are not in the child,
// whose own threads may be given that thread's stack, where the split's record of failures
// lies: the task's failure is written nowhere there, and the thread ends.
TEST(CpuSplitForks, ATaskThatFailsAfterItForkedOnAPoolThreadWritesNothingOfItsSplit) {
  BRELAN_SKIP_UNLESS_FORKS_ARE_TESTED();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    g_fork_token = true;
    std::thread splitter([] {
      wesk::cpu::run_task_list(4, [](std::int64_t task) {
        if (task == 0) {
          EXPECT_TRUE(brelan_test::eventually([] { return g_child.load() != 0; }));
          return;
        }
        if (!g_fork_token.exchange(false) || !forked_into_child()) return;
        // In the child: every thread the parent had is gone but this one; new ones take their
        // stacks.
        constexpr int kScribblers = 32;
        auto* scribbled = new std::atomic<int>(0);
        for (int i = 0; i < kScribblers; ++i) std::thread(scribble_own_stack, scribbled).detach();
        if (!brelan_test::eventually([scribbled] { return scribbled->load() == kScribblers; })) ::_exit(2);
        std::thread(end_child_once_gone, thread_id()).detach();
        throw std::runtime_error("the helper process did not start");
      });
    });
    splitter.join();
    EXPECT_EQ(status_of_child(), 0) << "1: the failing task's thread did not end, 2: the child's threads did not "
                                       "start, 128 + n: ended by signal n";
  }
}
