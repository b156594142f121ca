#pragma once

// The hook kernel of the runner tests and what the tests of waits between jobs and
// constructions share.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "brelan_test/hang_guard.h"
#include "cpu_op_base.h"
#include "cpu_reg_func.h"

namespace runner_test {

// "jwt_hook": runs what a test gives its op, in its constructor and in its calculate, then
// copies its first input (if any) to its output.
struct Hooks {
  std::function<void()> construct;
  std::function<void()> calculate;
};
inline std::mutex& hooks_mutex() {
  static std::mutex mutex;
  return mutex;
}
inline std::map<const tarq::Op*, Hooks>& hooks() {
  static std::map<const tarq::Op*, Hooks> table;
  return table;
}
inline void set_hooks(const tarq::Op* op, Hooks given) {
  std::lock_guard<std::mutex> lock(hooks_mutex());
  hooks()[op] = std::move(given);
}
inline Hooks hooks_of(const tarq::Op* op) {
  std::lock_guard<std::mutex> lock(hooks_mutex());
  auto it = hooks().find(op);
  return it == hooks().end() ? Hooks{} : it->second;
}

class HookKernel : public wesk::cpu::CPUOPBase {
 public:
  HookKernel(const tarq::Subgraph* sg, const tarq::Op* op, wesk::cpu::CPUInputs in, wesk::cpu::CPUTensorBuffer* out)
      : CPUOPBase(sg, op, std::move(in), out) {
    if (Hooks h = hooks_of(op); h.construct) h.construct();
  }
  void calculate() override {
    if (Hooks h = hooks_of(tarq_op_); h.calculate) h.calculate();
    auto it = inputs_.find("input");
    if (it == inputs_.end() || it->second.empty()) return;
    const float* in = it->second.front()->data_as<float>();
    std::copy(in, in + output_->data_num(), output_->data_as<float>());
  }
};

inline void register_hook_kernel() {
  static const bool registered = [] {
    using namespace wesk::cpu;
    CPUOPRegistry::instance().register_op(
        "jwt_hook", [](const tarq::Subgraph* sg, const tarq::Op* op, CPUInputs in, CPUTensorBuffer* out) {
          return get_or_create_op<HookKernel>(OpInstanceCache::instance(), sg, op, std::move(in), out);
        });
    return true;
  }();
  (void)registered;
}

// Runs `body` on a thread of its own and waits for its end. A body that hangs ends the
// program with a message once the hang guard is over: what it would wait for (a runner's
// job) would keep the test from ending too.
inline void ends(const char* what, std::function<void()> body) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread([body = std::move(body), done] {
    body();
    done->store(true);
  }).detach();
  if (brelan_test::eventually([&done] { return done->load(); })) return;
  // On standard output too: a test may be capturing standard error.
  std::fprintf(stdout, "hung: %s\n", what);
  std::fflush(stdout);
  std::fprintf(stderr, "hung: %s\n", what);
  std::abort();
}

// A moment for another thread to reach the wait it is heading for. Nothing depends on it
// but how surely a fault shows.
inline void let_it_reach_its_wait() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

}  // namespace runner_test
