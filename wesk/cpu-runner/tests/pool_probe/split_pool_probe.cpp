// Loads the runtime named by the second argument and splits on its task pool where the
// pool of the process cannot serve the split; the first argument names the case:
//
//   exit  an atexit handler registered before the runtime was loaded runs after the
//         runtime's statics are destroyed, so its split finds the pool retired. Every task
//         must run on the handler's thread, one after another in task order, all of them
//         although tasks 2 and 5 fail, and the failure of task 2 must come out; each task
//         starts under the handler's rounding mode although the tasks before changed it,
//         and the handler keeps its mode. Prints "retired pool: right" when it did.
//   fork  a child forked after the parent's pool started splits into get_thread_num()
//         tasks that each wait until all have started: only a pool of the child's own
//         can run them at once. Prints "forked child: right" when the child's split ended;
//         a child whose split hangs ends by SIGALRM after a minute.
//   exit-in-run, fork-in-run
//         the same with a SplitRun open around the splits: in the exit handler (after the
//         retirement, where it has no effect), and in the parent from before its first
//         split until after the fork, so that its workers spin for the next split when it
//         forks.
//
// Exit status 0 when the case held; 10 and up when a step failed (the text tells which). A
// process that has not ended after a minute ends by SIGALRM.
#include <dlfcn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cfenv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using TaskList = std::function<void(std::int64_t)>;
using RunTaskList = void (*)(std::int64_t, const TaskList&);
using GetThreadNum = int (*)();

RunTaskList g_run_task_list = nullptr;

// wesk::cpu::SplitRun's constructor and destructor, called on storage of their own (the
// object holds one pointer).
using SplitRunMake = void (*)(void*, bool);
using SplitRunEnd = void (*)(void*);
SplitRunMake g_split_run_make = nullptr;
SplitRunEnd g_split_run_end = nullptr;

// An open SplitRun while it lives, when the case asks for one.
class OpenRun {
 public:
  explicit OpenRun(bool open) : open_(open) {
    if (open_) g_split_run_make(storage_, true);
  }
  ~OpenRun() {
    if (open_) g_split_run_end(storage_);
  }
  OpenRun(const OpenRun&) = delete;
  OpenRun& operator=(const OpenRun&) = delete;

 private:
  bool open_;
  alignas(void*) unsigned char storage_[4 * sizeof(void*)];
};

bool g_in_run = false;

pid_t thread_id() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

[[noreturn]] void fail(int status, const std::string& text) {
  std::fprintf(stdout, "%s\n", text.c_str());
  std::fflush(stdout);
  std::_Exit(status);
}

void split_once_on_the_pool() {
  std::atomic<std::int64_t> sum{0};
  g_run_task_list(8, [&sum](std::int64_t i) { sum += i; });
  if (sum.load() != 28) fail(13, "split before the exit: wrong sum");
}

// Runs at exit, after the runtime's statics are gone.
void split_after_retirement() {
  OpenRun run(g_in_run);
  constexpr std::int64_t kTasks = 8;
  const pid_t caller = thread_id();
  std::mutex mutex;
  std::vector<std::int64_t> order;
  std::vector<pid_t> threads;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::atomic<bool> other_rounding{false};
  std::string error;
  std::fesetround(FE_DOWNWARD);
  try {
    g_run_task_list(kTasks, [&](std::int64_t i) {
      if (std::fegetround() != FE_DOWNWARD) other_rounding = true;
      std::fesetround(i % 2 == 0 ? FE_UPWARD : FE_TOWARDZERO);
      if (++running > 1) overlapped = true;
      {
        std::lock_guard<std::mutex> lock(mutex);
        order.push_back(i);
        threads.push_back(thread_id());
      }
      // On a live pool another task would start meanwhile.
      if (i == 0) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        while (std::chrono::steady_clock::now() < limit) {
          {
            std::lock_guard<std::mutex> lock(mutex);
            if (order.size() > 1) break;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
      --running;
      if (i == 2 || i == 5) throw std::runtime_error("task " + std::to_string(i));
    });
    fail(20, "retired pool: no exception");
  } catch (const std::runtime_error& e) {
    error = e.what();
  }
  std::string seen;
  for (std::int64_t i : order) seen += " " + std::to_string(i);
  if (order != std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6, 7}) fail(21, "retired pool: tasks ran as" + seen);
  for (pid_t thread : threads)
    if (thread != caller) fail(22, "retired pool: a task ran on another thread");
  if (overlapped.load()) fail(23, "retired pool: tasks ran at once");
  if (error != "task 2") fail(24, "retired pool: rethrew \"" + error + "\"");
  if (other_rounding.load()) fail(25, "retired pool: a task started under another task's rounding mode");
  if (std::fegetround() != FE_DOWNWARD) fail(26, "retired pool: the caller's rounding mode changed");
  std::fesetround(FE_TONEAREST);
  std::fprintf(stdout, "retired pool: right\n");
  std::fflush(stdout);
}

// Splits into `tasks` tasks that each wait, without a time limit, until all have started:
// the split ends only where `tasks` threads run its tasks at once. A split that runs them one
// by one hangs, which the alarm of the process ends.
void split_into_tasks_that_wait_for_each_other(int tasks) {
  std::atomic<int> started{0};
  g_run_task_list(tasks, [&](std::int64_t) {
    ++started;
    while (started.load() < tasks) std::this_thread::yield();
  });
}

// Ends the process with SIGALRM when it has not ended within a minute: a hang shows as a
// failure (the parent reports the child's signal, the test the probe's).
void end_within_a_minute() { ::alarm(60); }

int forked_child(int tasks) {
  end_within_a_minute();  // an alarm does not pass to a child
  split_into_tasks_that_wait_for_each_other(tasks);
  std::fprintf(stdout, "forked child: right\n");
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 10;
  std::string mode = argv[1];
  if (mode == "exit-in-run" || mode == "fork-in-run") {
    g_in_run = true;
    mode.resize(4);
  }
  if (mode != "exit" && mode != "fork") return 10;
  end_within_a_minute();
  // Registered before the runtime registers the destructors of its statics: runs after them.
  if (mode == "exit" && std::atexit(split_after_retirement) != 0) return 11;
  void* runtime = dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
  if (runtime == nullptr) fail(12, std::string("dlopen: ") + dlerror());
  // wesk::cpu::run_task_list(std::int64_t, const TaskList&) and wesk::cpu::get_thread_num()
  g_run_task_list = reinterpret_cast<RunTaskList>(dlsym(runtime, "_ZN4wesk3cpu13run_task_listElRKSt8functionIFvlEE"));
  auto get_thread_num = reinterpret_cast<GetThreadNum>(dlsym(runtime, "_ZN4wesk3cpu14get_thread_numEv"));
  if (g_run_task_list == nullptr || get_thread_num == nullptr) fail(12, "dlsym: a split function is missing");
  g_split_run_make = reinterpret_cast<SplitRunMake>(dlsym(runtime, "_ZN4wesk3cpu8SplitRunC1Eb"));
  g_split_run_end = reinterpret_cast<SplitRunEnd>(dlsym(runtime, "_ZN4wesk3cpu8SplitRunD1Ev"));
  if (g_split_run_make == nullptr || g_split_run_end == nullptr) fail(12, "dlsym: SplitRun is missing");
  // The pool starts, with its workers, while the runtime is live.
  split_once_on_the_pool();
  if (mode == "exit") return 0;
  OpenRun run(g_in_run);

  const int tasks = get_thread_num();
  // The parent's own pool runs them at once.
  split_into_tasks_that_wait_for_each_other(tasks);
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child < 0) fail(15, "fork failed");
  if (child == 0) std::_Exit(forked_child(tasks));
  int status = 0;
  if (::waitpid(child, &status, 0) != child) fail(16, "waitpid failed");
  if (WIFSIGNALED(status)) fail(17, "forked child: ended by signal " + std::to_string(WTERMSIG(status)));
  return WEXITSTATUS(status);
}
