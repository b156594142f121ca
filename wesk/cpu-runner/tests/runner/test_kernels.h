#pragma once

#include <algorithm>
#include <atomic>
#include <cfenv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "brelan_test/hang_guard.h"
#include "cpu_op_base.h"
#include "cpu_reg_func.h"
#include "cpu_runner.h"
#include "runner_test_util.h"

namespace runner_test {

// Registers kernel type K under `name`, its instances kept in the kernel cache as the
// library's own kernels' are.
template <typename K>
void register_cached_kernel(const char* name) {
  using namespace wesk::cpu;
  CPUOPRegistry::instance().register_op(name, [](const tarq::Subgraph* sg, const tarq::Op* op, CPUInputs in,
                                                 CPUTensorBuffer* out) {
    return get_or_create_op<K>(OpInstanceCache::instance(), sg, op, std::move(in), out);
  });
}

// What the runner's passes called on the "crt_sum" kernels.
struct Calls {
  std::atomic<int> reads{0};
  std::atomic<int> calculates{0};
  std::atomic<int> checks{0};
  std::atomic<int> prints{0};
  std::atomic<int> workloads{0};
  std::atomic<int> writes{0};
  void reset() {
    reads = calculates = checks = prints = workloads = writes = 0;
  }
};
inline Calls& sum_calls() {
  static Calls calls;
  return calls;
}

// "crt_sum": out = 1 + the sum of every input buffer (float elements).
class SumKernel : public wesk::cpu::CPUOPBase {
 public:
  using CPUOPBase::CPUOPBase;
  void read() override { ++sum_calls().reads; }
  void calculate() override {
    ++sum_calls().calculates;
    float* out = output_->data_as<float>();
    for (std::uint64_t i = 0; i < output_->data_num(); ++i) {
      float value = 1.0f;
      for (const auto& [arg, buffers] : inputs_)
        for (const wesk::cpu::CPUTensorBuffer* in : buffers)
          if (i < in->data_num()) value += in->data_as<float>()[i];
      out[i] = value;
    }
  }
  void check_param() override { ++sum_calls().checks; }
  void print_param() override { ++sum_calls().prints; }
  std::int64_t get_workload() override {
    ++sum_calls().workloads;
    return 5;
  }
  void write() override {
    ++sum_calls().writes;
    CPUOPBase::write();
  }
};

// "crt_throw": its calculate throws.
class ThrowKernel : public wesk::cpu::CPUOPBase {
 public:
  using CPUOPBase::CPUOPBase;
  void calculate() override { throw std::runtime_error("crt_throw kernel failed"); }
};

// "crt_slow": sleeps in calculate and records how many jobs were inside at once. While
// `held` is set, a job stays inside after its sleep until it is cleared: a job the test needs
// under way stays so however late the test's thread comes to look.
struct SlowState {
  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};
  std::atomic<int> finished{0};
  std::atomic<int> sleep_ms{60};
  std::atomic<bool> held{false};
};
inline SlowState& slow_state() {
  static SlowState state;
  return state;
}
// Starts a job of `runner`, whose run list begins with a "crt_slow" kernel, that stays
// inside it until `held` is cleared: the job's id, once it is inside.
inline std::uint32_t start_held_job(wesk::cpu::CPURunner& runner) {
  SlowState& s = slow_state();
  const int inside = s.inside.load();
  s.held = true;
  const std::uint32_t job = runner.execute_async(runner.get_inputs(), runner.get_outputs()).first;
  while (s.inside.load() == inside) std::this_thread::yield();
  return job;
}
class SlowKernel : public wesk::cpu::CPUOPBase {
 public:
  using CPUOPBase::CPUOPBase;
  void calculate() override {
    SlowState& s = slow_state();
    const int now = ++s.inside;
    int most = s.most_inside.load();
    while (now > most && !s.most_inside.compare_exchange_weak(most, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(s.sleep_ms.load()));
    while (s.held.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    --s.inside;
    ++s.finished;
  }
};

// "crt_meet": copies its input to its output after meeting `parties` jobs at once inside
// (a barrier that gives up after `limit`, a guard against a hang only): a job that met the
// others shows that they ran at the same time.
struct MeetState {
  std::mutex mutex;
  std::condition_variable cv;
  int parties = 2;
  std::chrono::milliseconds limit{brelan_test::kHangGuard};
  int arrived = 0;
  int generation = 0;
  std::atomic<int> meetings{0};
  std::atomic<int> missed{0};
  void reset(int count) {
    std::lock_guard<std::mutex> lock(mutex);
    parties = count;
    arrived = 0;
    meetings = 0;
    missed = 0;
  }
};
inline MeetState& meet_state() {
  static MeetState state;
  return state;
}
class MeetKernel : public wesk::cpu::CPUOPBase {
 public:
  using CPUOPBase::CPUOPBase;
  void calculate() override {
    MeetState& s = meet_state();
    {
      std::unique_lock<std::mutex> lock(s.mutex);
      const int generation = s.generation;
      if (++s.arrived == s.parties) {
        s.arrived = 0;
        ++s.generation;
        ++s.meetings;
        s.cv.notify_all();
      } else if (!s.cv.wait_for(lock, s.limit, [&] { return s.generation != generation; })) {
        --s.arrived;
        ++s.missed;
      }
    }
    const wesk::cpu::CPUTensorBuffer* in = inputs_.at("input").at(0);
    std::copy(in->data_as<float>(), in->data_as<float>() + output_->data_num(), output_->data_as<float>());
  }
};

// "crt_rounding_probe": every output element is the rounding mode the kernel runs in.
class RoundingProbeKernel : public wesk::cpu::CPUOPBase {
 public:
  using CPUOPBase::CPUOPBase;
  void calculate() override {
    float* out = output_->data_as<float>();
    for (std::uint64_t i = 0; i < output_->data_num(); ++i) out[i] = static_cast<float>(std::fegetround());
  }
};

// "crt_bump_in_place": out = in + 1, then in += 100 in the input's own buffer.
class BumpInPlaceKernel : public wesk::cpu::CPUOPBase {
 public:
  using CPUOPBase::CPUOPBase;
  void calculate() override {
    wesk::cpu::CPUTensorBuffer* in = inputs_.at("input").at(0);
    float* x = in->data_as<float>();
    float* out = output_->data_as<float>();
    for (std::uint64_t i = 0; i < output_->data_num(); ++i) {
      out[i] = x[i] + 1.0f;
      x[i] += 100.0f;
    }
  }
};

// "jwt_hook": runs what a test gives its op, in its constructor and in its calculate, then
// copies its first input (if any) to its output (register_hook_kernel).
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
inline void clear_hooks(std::initializer_list<const tarq::Op*> ops) {
  for (const tarq::Op* op : ops) set_hooks(op, {});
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
    register_cached_kernel<HookKernel>("jwt_hook");
    return true;
  }();
  (void)registered;
}

// A job of `outer` whose kernel `hook` (one of outer's ops) runs a job of `inner` and waits
// for it, the error lines kept out of the test's output: (outer's status, inner's), -2 for
// one not given. The hook is cleared afterwards.
inline std::pair<int, int> job_running_a_job(wesk::cpu::CPURunner& outer, const tarq::Op* hook,
                                             wesk::cpu::CPURunner& inner, const char* what) {
  std::atomic<int> inner_status{-2};
  set_hooks(hook, {nullptr, [&] { inner_status = run_job(inner); }});
  const int outer_status = run_job_logged(outer, what).status;
  set_hooks(hook, {});
  return {outer_status, inner_status.load()};
}

inline void register_test_kernels() {
  static const bool registered = [] {
    register_cached_kernel<SumKernel>("crt_sum");
    register_cached_kernel<ThrowKernel>("crt_throw");
    register_cached_kernel<SlowKernel>("crt_slow");
    register_cached_kernel<MeetKernel>("crt_meet");
    register_cached_kernel<RoundingProbeKernel>("crt_rounding_probe");
    register_cached_kernel<BumpInPlaceKernel>("crt_bump_in_place");
    return true;
  }();
  (void)registered;
}

}  // namespace runner_test
