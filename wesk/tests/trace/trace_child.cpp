// Traces or profiles according to its first argument, then ends:
//   events           emit events and INFO records, then return 0
//   sigint, sigterm  emit, then send itself that signal and wait for the end
//   sigint-busy      the same while four threads keep emitting events and INFO records
//   profile          record one event through the access table and return 0
//   profile-set      the same after the table's set_enabled
// The environment chooses tracing, its folder and the profiling switches.
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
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
  if (mode == "profile") return record_profile(false);
  if (mode == "profile-set") return record_profile(true);
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 64;
}
