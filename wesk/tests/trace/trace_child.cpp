// Traces or profiles according to its first argument, then ends:
//   events           emit events and INFO records, then return 0
//   sigint, sigterm  emit, then send itself that signal and wait for the end
//   sigint-busy      the same while four threads keep emitting events and INFO records
//   profile          record one event through the access table and return 0
//   profile-set      the same after the table's set_enabled
//   fork-sigterm-worker  emit, fork a worker that emits and waits for a signal, send it
//                    SIGTERM, print "worker <pid> exited <code>" (or "killed <signal>")
//                    once it ended, emit again and return 0
//   fork-sigterm-master  emit, fork a worker, print "worker <pid>", send itself SIGTERM;
//                    the worker emits, and once its parent is gone emits again and returns 0
//   fork-sigterm-at-once  emit, then 200 times: fork a worker that waits for a signal and
//                    send it SIGTERM at once, before it can have made anything of its own;
//                    print "workers <exited 15> of 200" and return 0
//   fork-busy        fork 40 children one after another while three threads make the trace
//                    manager and emit; each child checks that it traces under its own name
//                    and returns from main (the first writes its file, the others collect
//                    first); print "children <ended well> of 40" and return 0
// The environment chooses tracing, its folder and the profiling switches.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "wesk/trace/profiling_api.h"
#include "wesk/trace/trace.h"

namespace trace = brelan::ai::trace;

namespace {

void emit() {
  trace::trace("kvu-runner", std::string("subgraph_conv1"), 1, std::uint64_t{1000}, std::uint64_t{2});
  trace::trace("kvu-controller", trace::start, 0, 0);
  trace::trace("kvu-controller", trace::end, 0, 0);
  trace::add_info(trace::find_traceclass("kvu-controller"), "cu", "npu0", "cores", 4);
}

int record_profile(bool set_enabled) {
  const brelanai_profiling_api* api = brelanai_profiling_resolve_api(2);
  if (api == nullptr) return 3;
  if (set_enabled) api->set_enabled();
  brelanai_profiling_event event{};
  event.severity = 0;
  event.name = "KERNEL_RUN";
  event.value = 250;
  event.timestamp_us = 1000;
  event.unit = "us";
  event.pid = 12;
  event.tid = 34;
  event.id0 = -1;
  event.id1 = -1;
  api->record_event(&event);
  return 0;
}

// After a signal sent to itself: waits a minute for it to end the process, which it does at
// once unless broken (the minute only guards against a hang, on however busy a machine); 99
// when it did not.
int wait_for_the_signal() {
  for (int i = 0; i < 600; ++i) ::usleep(100000);
  return 99;
}

std::string read_text(const std::string& path) {
  std::string text;
  if (FILE* file = std::fopen(path.c_str(), "rb")) {
    char buffer[4096];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, got);
    std::fclose(file);
  }
  return text;
}

void emit_named(const char* subgraph) {
  trace::trace("kvu-runner", std::string(subgraph), 1, std::uint64_t{7}, std::uint64_t{2});
}

// Forks a worker that emits "worker" and tells it is ready before it goes on with
// `worker_then`; returns the worker's id once it is ready (-1 when the fork failed). The
// worker ends by returning from main with worker_then's status.
template <typename Then>
pid_t fork_worker(Then worker_then, int* worker_status) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t worker = ::fork();
  if (worker == 0) {
    ::close(ready[0]);
    emit_named("worker");
    const char byte = 1;
    if (::write(ready[1], &byte, 1) != 1) *worker_status = 98;
    ::close(ready[1]);
    *worker_status = worker_then();
    return 0;
  }
  ::close(ready[1]);
  char byte = 0;
  const bool got = worker > 0 && ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  return got ? worker : -1;
}

// A child of fork_busy: 0 when it traces under its own name; the first (`writes`) leaves
// its file at its end, the others collect instead, which switches tracing off.
int busy_child(const std::string& dir, bool writes) {
  if (!trace::is_enabled()) return 10;
  trace::TraceManager& manager = trace::TraceManager::instance();
  if (manager.logger_file_path() != dir + "brntrace_" + std::to_string(::getpid())) return 11;
  emit_named("child");
  trace::add_info(trace::find_traceclass("kvu-controller"), "child", 1);
  if (writes) return 0;
  const std::vector<trace::Record> records = manager.collect();
  for (const trace::Record& record : records) {
    const auto subgraph = record.find("subgraph");
    if (subgraph != record.end() && subgraph->second == "child" && record.at("pid") == std::to_string(::getpid()))
      return 0;
  }
  return 12;
}

int fork_busy(const char* dir_text) {
  if (dir_text == nullptr) return 64;
  const std::string dir = dir_text;
  constexpr int kChildren = 40;
  // Detached: a child returns from main past them, and they are not in it.
  static std::atomic<bool> stop{false};
  static std::atomic<int> running{0};
  static std::atomic<long> emitted{0};
  for (int t = 0; t < 3; ++t) {
    ++running;
    std::thread([] {
      while (!stop.load()) {
        trace::trace("kvu-runner", std::string("busy"), 1, std::uint64_t{1}, std::uint64_t{2});
        trace::add_info(trace::find_traceclass("kvu-controller"), "busy", 1);
        ++emitted;
      }
      --running;
    }).detach();
  }
  std::vector<pid_t> children;
  for (int i = 0; i < kChildren; ++i) {
    // The first forks come while the manager is made; later ones each once the threads
    // emitted again.
    const long seen = emitted.load();
    if (i >= 3)
      for (int spin = 0; spin < 60000 && emitted.load() < seen + 3; ++spin) ::usleep(1);
    const pid_t child = ::fork();
    if (child == 0) {
      ::alarm(60);
      return busy_child(dir, i == 0);
    }
    if (child > 0) children.push_back(child);
  }
  stop = true;
  int ended_well = 0;
  for (const pid_t child : children) {
    int status = 0;
    if (::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0) ++ended_well;
  }
  // The first child's own file holds its event.
  const std::string first = read_text(dir + "brntrace_" + std::to_string(children.empty() ? 0 : children[0]));
  if (first.find(";subgraph:child;") == std::string::npos) ended_well = -1;
  while (running.load() > 0) ::usleep(1000);
  std::printf("children %d of %d\n", ended_well, kChildren);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "events") {
    emit();
    return 0;
  }
  if (mode == "sigint" || mode == "sigterm") {
    emit();
    ::kill(::getpid(), mode == "sigint" ? SIGINT : SIGTERM);
    return wait_for_the_signal();
  }
  if (mode == "sigint-busy") {
    emit();
    std::atomic<long> emitted{0};
    for (int t = 0; t < 4; ++t) {
      std::thread([&emitted] {
        for (;;) {
          trace::trace("kvu-runner", std::string("busy"), 1, std::uint64_t{1}, std::uint64_t{2});
          trace::add_info(trace::find_traceclass("kvu-controller"), "busy", 1);
          emitted.fetch_add(1, std::memory_order_relaxed);
        }
      }).detach();
    }
    while (emitted.load(std::memory_order_relaxed) < 10000) ::usleep(1000);
    ::kill(::getpid(), SIGINT);
    return wait_for_the_signal();
  }
  if (mode == "fork-sigterm-worker") {
    emit();
    int worker_status = 0;
    const pid_t worker = fork_worker(wait_for_the_signal, &worker_status);
    if (worker == 0) return worker_status;
    if (worker < 0) return 97;
    ::kill(worker, SIGTERM);
    int status = 0;
    if (::waitpid(worker, &status, 0) != worker) return 96;
    if (WIFEXITED(status))
      std::printf("worker %d exited %d\n", static_cast<int>(worker), WEXITSTATUS(status));
    else
      std::printf("worker %d killed %d\n", static_cast<int>(worker), WTERMSIG(status));
    std::fflush(stdout);
    emit_named("master-after");
    return 0;
  }
  if (mode == "fork-sigterm-at-once") {
    emit();
    constexpr int kWorkers = 200;
    int exited_15 = 0;
    for (int i = 0; i < kWorkers; ++i) {
      const pid_t worker = ::fork();
      if (worker == 0) std::_Exit(wait_for_the_signal());
      if (worker < 0) return 97;
      ::kill(worker, SIGTERM);
      int status = 0;
      if (::waitpid(worker, &status, 0) != worker) return 96;
      if (WIFEXITED(status) && WEXITSTATUS(status) == 15) ++exited_15;
    }
    std::printf("workers %d of %d\n", exited_15, kWorkers);
    return 0;
  }
  if (mode == "fork-sigterm-master") {
    emit();
    const pid_t master = ::getpid();
    int worker_status = 0;
    const pid_t worker = fork_worker(
        [master] {
          // Until the master is gone, a minute at most.
          for (int i = 0; i < 60000 && ::getppid() == master; ++i) ::usleep(1000);
          if (::getppid() == master) return 95;
          emit_named("worker-after");
          return 0;
        },
        &worker_status);
    if (worker == 0) return worker_status;
    if (worker < 0) return 97;
    std::printf("worker %d\n", static_cast<int>(worker));
    std::fflush(stdout);
    ::kill(::getpid(), SIGTERM);
    return wait_for_the_signal();
  }
  if (mode == "fork-busy") return fork_busy(std::getenv("BRN_TRACE_DIR"));
  if (mode == "profile") return record_profile(false);
  if (mode == "profile-set") return record_profile(true);
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 64;
}
