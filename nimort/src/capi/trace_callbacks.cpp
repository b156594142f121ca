// The buffer-trace functions of the C interface: a table of up to 8 C callbacks behind
// one adaptor (the trampoline) registered with the runtime's trace registry.
//
// Two mutexes. The table mutex guards the slots and the registered flag and is never held
// while the registry or a callback runs. The registration mutex is held across each
// registry call that adds or removes the trampoline and the update of the flag, so the
// flag matches the registry (it is set only once the registry accepted the trampoline and
// cleared just before it is dropped). A thread that is delivering an event (or has a trace
// phase open) never takes the registration mutex: the registry would refuse it anyway,
// and another thread inside a registry call may be waiting for it.
//
// At a fork: the table mutex is short-held and held by the forking thread across the fork;
// the registration lock is held across registry calls that wait for open phases, a long
// hold, so it is a turn a forked child finds free where its holder is not there.

#include <array>
#include <cstddef>
#include <mutex>
#include <type_traits>

#include "capi/guard.h"
#include "nimort/nimort.h"
#include "platform/os/turn_lock.h"
#include "utils/bo_trace.h"
#include "utils/fork_locks.h"

namespace {

static_assert(sizeof(nimort_bo_trace_event) == sizeof(nimort::BOTraceEvent));
static_assert(offsetof(nimort_bo_trace_event, kind) == offsetof(nimort::BOTraceEvent, kind));
static_assert(offsetof(nimort_bo_trace_event, owner) == offsetof(nimort::BOTraceEvent, handle));
static_assert(offsetof(nimort_bo_trace_event, name) == offsetof(nimort::BOTraceEvent, name));
static_assert(offsetof(nimort_bo_trace_event, size) == offsetof(nimort::BOTraceEvent, size));
static_assert(offsetof(nimort_bo_trace_event, file) == offsetof(nimort::BOTraceEvent, file));
static_assert(offsetof(nimort_bo_trace_event, line) == offsetof(nimort::BOTraceEvent, line));
static_assert(offsetof(nimort_bo_trace_event, function) == offsetof(nimort::BOTraceEvent, function));
static_assert(offsetof(nimort_bo_trace_event, model_type) == offsetof(nimort::BOTraceEvent, model_type));
static_assert(std::is_same_v<decltype(nimort_bo_trace_event::kind), decltype(nimort::BOTraceEvent::kind)>);
static_assert(std::is_same_v<decltype(nimort_bo_trace_event::owner), decltype(nimort::BOTraceEvent::handle)>);
static_assert(std::is_same_v<decltype(nimort_bo_trace_event::name), decltype(nimort::BOTraceEvent::name)>);
static_assert(std::is_same_v<decltype(nimort_bo_trace_event::size), decltype(nimort::BOTraceEvent::size)>);
static_assert(std::is_same_v<decltype(nimort_bo_trace_event::file), decltype(nimort::BOTraceEvent::file)>);
static_assert(std::is_same_v<decltype(nimort_bo_trace_event::line), decltype(nimort::BOTraceEvent::line)>);
static_assert(std::is_same_v<decltype(nimort_bo_trace_event::function), decltype(nimort::BOTraceEvent::function)>);
static_assert(
    std::is_same_v<decltype(nimort_bo_trace_event::model_type), decltype(nimort::BOTraceEvent::model_type)>);

constexpr const char* kRejected =
    "nimort_add_bo_trace_callback: core registry rejected the trampoline (called from within a callback or "
    "observers full)";
constexpr const char* kNoFreeSlot = "nimort_add_bo_trace_callback: no free trace observer slots";

using Slots = std::array<nimort_bo_trace_callback, nimort::kBOTraceObserverSlots>;

struct TraceTable {
  platform::os::TurnLock registration;  // taken before `mutex`, never by a thread the registry refuses
  std::mutex mutex;
  Slots slots{};
  bool registered = false;
};

TraceTable& table() {
  static TraceTable* t = new TraceTable();  // outlives every static destructor that may emit
  return *t;
}

// Made at load, its mutex held across forks.
[[maybe_unused]] const bool g_table_ready =
    (platform::os::hold_across_fork(table().mutex, nimort::kTraceTableForkOrder), true);

void trampoline(const nimort::BOTraceEvent& event) noexcept {
  nimort_bo_trace_event local;
  static_assert(std::is_trivially_copyable_v<nimort_bo_trace_event>);
  __builtin_memcpy(&local, &event, sizeof local);
  Slots copy;
  {
    TraceTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    copy = t.slots;
  }
  for (nimort_bo_trace_callback callback : copy) {
    if (callback != nullptr) callback(&local);
  }
}

enum class Stored { Present, Added, Full };

// Under the table mutex: stores the callback in the first free slot.
Stored store(TraceTable& t, nimort_bo_trace_callback callback, size_t* slot) {
  for (nimort_bo_trace_callback c : t.slots) {
    if (c == callback) return Stored::Present;
  }
  for (size_t i = 0; i < t.slots.size(); ++i) {
    if (t.slots[i] == nullptr) {
      t.slots[i] = callback;
      *slot = i;
      return Stored::Added;
    }
  }
  return Stored::Full;
}

// Under the table mutex: clears the callback's slots; whether any slot is still taken.
bool clear(TraceTable& t, nimort_bo_trace_callback callback) {
  bool others = false;
  for (nimort_bo_trace_callback& c : t.slots) {
    if (c == callback) c = nullptr;
    others = others || c != nullptr;
  }
  return others;
}

// From inside a callback (or with a phase open): the table alone.
int32_t add_without_registry(TraceTable& t, nimort_bo_trace_callback callback) {
  std::lock_guard<std::mutex> lock(t.mutex);
  size_t slot = 0;
  for (nimort_bo_trace_callback c : t.slots) {
    if (c == callback) return 0;
  }
  if (!t.registered) return nimort::capi::fail(kRejected);
  if (store(t, callback, &slot) == Stored::Full) return nimort::capi::fail(kNoFreeSlot);
  return 0;
}

}  // namespace

int32_t nimort_add_bo_trace_callback(nimort_bo_trace_callback callback) {
  if (callback == nullptr) return nimort::capi::fail("nimort_add_bo_trace_callback: callback must not be null");
  return nimort::capi::guarded([&]() -> int32_t {
    TraceTable& t = table();
    if (nimort::bo_trace_registry_change_refused()) return add_without_registry(t, callback);
    std::lock_guard<platform::os::TurnLock> registration(t.registration);
    size_t slot = 0;
    {
      std::lock_guard<std::mutex> lock(t.mutex);
      const Stored stored = store(t, callback, &slot);
      if (stored == Stored::Present) return 0;
      if (stored == Stored::Full) return nimort::capi::fail(kNoFreeSlot);
      if (t.registered) return 0;
    }
    const bool accepted = nimort::add_bo_trace_callback(&trampoline);
    std::lock_guard<std::mutex> lock(t.mutex);
    if (accepted) {
      t.registered = true;
      return 0;
    }
    if (t.slots[slot] == callback) t.slots[slot] = nullptr;
    return nimort::capi::fail(kRejected);
  });
}

void nimort_remove_bo_trace_callback(nimort_bo_trace_callback callback) {
  if (callback == nullptr) return;
  TraceTable& t = table();
  try {
    if (nimort::bo_trace_registry_change_refused()) {
      // The trampoline stays registered (and calls nothing) until a later remove.
      std::lock_guard<std::mutex> lock(t.mutex);
      clear(t, callback);
      return;
    }
    std::lock_guard<platform::os::TurnLock> registration(t.registration);
    {
      std::lock_guard<std::mutex> lock(t.mutex);
      if (clear(t, callback) || !t.registered) return;
      // Unmarked first: an add from inside a callback delivered meanwhile is refused
      // rather than stored behind a trampoline that is about to go.
      t.registered = false;
    }
    // Never refused on this thread, so the registry drops the trampoline.
    nimort::remove_bo_trace_callback(&trampoline);
  } catch (...) {
    // Only a failing mutex can throw here; nothing may cross the C boundary.
  }
}

int32_t nimort_has_bo_trace_callback(void) { return nimort::has_bo_trace_callback() ? 1 : 0; }
