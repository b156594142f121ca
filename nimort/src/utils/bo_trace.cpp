#include "utils/bo_trace.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>

#include "platform/os/fork.h"
#include "platform/os/turn_lock.h"

namespace nimort {

namespace {

// The registry's lock is held while callbacks run (host code, for as long as it takes), and
// registry changes wait for every open phase to close: both long holds. So the lock is a
// turn, which a forked child finds free where its holder is not there; in the child, only
// the forking thread's phases are open (another thread's never closes there), and the
// condition variable the parent's threads waited on starts anew.
struct Registry {
  platform::os::TurnLock mutex;
  BOTraceCallback primary = nullptr;
  std::array<BOTraceCallback, kBOTraceObserverSlots> observers{};
  int64_t open_phases = 0;
  std::condition_variable_any quiet;
  // Whether any callback is set, for the lock-free tests of has_bo_trace_callback and
  // emit_bo_trace. Written under the mutex after every change of the callbacks.
  std::atomic<bool> any_set{false};

  void publish() { any_set.store(any(), std::memory_order_release); }

  bool any() const {
    if (primary) return true;
    for (auto cb : observers) {
      if (cb) return true;
    }
    return false;
  }
};

Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

thread_local int t_in_callback = 0;
thread_local int t_phase_depth = 0;
thread_local int32_t t_model_type = 0;

// In a forked child, on the thread that forked, before any other thread runs.
void renew_in_child() {
  Registry& r = registry();
  r.open_phases = t_phase_depth;
  new (&r.quiet) std::condition_variable_any();
  r.publish();
}

// Made at load.
[[maybe_unused]] const bool g_registry_ready = (registry(), platform::os::renew_in_fork_child(&renew_in_child), true);

bool registry_change_refused() { return t_in_callback != 0 || t_phase_depth != 0; }

void dispatch(Registry& r, const BOTraceEvent& event) {
  ++t_in_callback;
  if (r.primary) r.primary(event);
  for (auto cb : r.observers) {
    if (cb && cb != r.primary) cb(event);
  }
  --t_in_callback;
}

using RegistryLock = std::unique_lock<platform::os::TurnLock>;

void wait_for_quiet(Registry& r, RegistryLock& lock) {
  r.quiet.wait(lock, [&] { return r.open_phases == 0; });
}

}  // namespace

void set_bo_trace_callback(BOTraceCallback callback) {
  if (registry_change_refused()) return;
  Registry& r = registry();
  RegistryLock lock(r.mutex);
  wait_for_quiet(r, lock);
  r.primary = callback;
  r.publish();
}

bool add_bo_trace_callback(BOTraceCallback callback) {
  if (!callback || registry_change_refused()) return false;
  Registry& r = registry();
  RegistryLock lock(r.mutex);
  wait_for_quiet(r, lock);
  if (callback == r.primary) return true;
  for (auto cb : r.observers) {
    if (cb == callback) return true;
  }
  for (auto& slot : r.observers) {
    if (!slot) {
      slot = callback;
      r.publish();
      return true;
    }
  }
  return false;
}

void remove_bo_trace_callback(BOTraceCallback callback) {
  if (!callback || registry_change_refused()) return;
  Registry& r = registry();
  RegistryLock lock(r.mutex);
  wait_for_quiet(r, lock);
  for (auto& slot : r.observers) {
    if (slot == callback) slot = nullptr;
  }
  r.publish();
}

// Takes no lock: cheap enough to ask before building every label text, and safe inside
// a callback.
bool has_bo_trace_callback() { return registry().any_set.load(std::memory_order_acquire); }

void emit_bo_trace(const BOTraceEvent& event) {
  Registry& r = registry();
  if (!r.any_set.load(std::memory_order_acquire)) return;
  std::lock_guard<platform::os::TurnLock> lock(r.mutex);
  if (r.any()) dispatch(r, event);
}

bool begin_bo_trace_phase(const BOTraceEvent& event) {
  Registry& r = registry();
  std::lock_guard<platform::os::TurnLock> lock(r.mutex);
  if (!r.any()) return false;
  ++r.open_phases;
  ++t_phase_depth;
  dispatch(r, event);
  return true;
}

void end_bo_trace_phase(const BOTraceEvent& event) {
  Registry& r = registry();
  std::lock_guard<platform::os::TurnLock> lock(r.mutex);
  dispatch(r, event);
  if (t_phase_depth > 0) --t_phase_depth;
  if (r.open_phases > 0 && --r.open_phases == 0) r.quiet.notify_all();
}

bool bo_trace_registry_change_refused() { return registry_change_refused(); }

int32_t current_bo_trace_model_type() { return t_model_type; }

int32_t exchange_bo_trace_model_type(int32_t model_type) {
  const int32_t previous = t_model_type;
  t_model_type = model_type;
  return previous;
}

void restore_bo_trace_model_type(int32_t saved) { t_model_type = saved; }

}  // namespace nimort
