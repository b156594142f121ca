#pragma once

// What this library's locks are at a fork (platform/os/fork.h, platform/os/turn_lock.h).
//
// - Short-held process-wide mutexes (a store's, a registry's, a table's) are held by the
//   forking thread across the fork, taken in the orders below: a lock may be held while one
//   of a higher order is taken, never the other way. Each is registered from a namespace-scope
//   initializer of its file, and the object it guards is made there too, at load.
// - Short-held locks of objects that do not live until the process ends (a buffer's record,
//   a weak store's map, a context's configurations, a runner's tables) are object_locks():
//   one fixed set held across every fork, after every other lock of the library. Such a lock
//   is a leaf: nothing of this library that locks is called under it (the device runtime
//   and the logger are other libraries), and no two are held together. The few object locks
//   under which other locks are taken (a super subgraph runner's bindings and pages) are
//   outer_object_locks(), a set of its own below the process-wide locks they take.
// - What a thread holds for a long step (a run of a super subgraph runner, a shared memory
//   buffer's run, a slot lease, a trace phase, a worker pool's start) is a TurnLock or a
//   record of the process that took it: a child finds it free where its holder is not there
//   and makes the state it guards usable again.

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/os/fork.h"
#include "platform/os/turn_lock.h"

namespace nimort {

// Values made once per process at their first use (settings read from the environment, a
// device probe), each under a lock of its own (MadeOnce below).
inline constexpr platform::os::ForkLockOrder kMadeOnceForkOrder = 5;
// The executors (concurrency/executor.cpp): the shared executor's cache, then its settings.
inline constexpr platform::os::ForkLockOrder kExecutorCacheForkOrder = 10;
inline constexpr platform::os::ForkLockOrder kExecutorSettingsForkOrder = 11;
// The loggers, made at the first log line under this lock.
inline constexpr platform::os::ForkLockOrder kLoggerForkOrder = 12;
// The session slot router's state (runner/session_slot_router.cpp).
inline constexpr platform::os::ForkLockOrder kRouterForkOrder = 20;
// outer_object_locks(), then the super subgraph runner's device holder, then its shared
// buffer stores (const and shared memory), then the external buffers' trace records.
inline constexpr platform::os::ForkLockOrder kOuterObjectForkOrder = 25;
inline constexpr platform::os::ForkLockOrder kSuperDeviceForkOrder = 30;
inline constexpr platform::os::ForkLockOrder kSuperStoreForkOrder = 31;
inline constexpr platform::os::ForkLockOrder kSuperTraceForkOrder = 32;
// The device acquisition (backend/device_store.cpp), then the DORV context store's keys.
inline constexpr platform::os::ForkLockOrder kDeviceForkOrder = 40;
inline constexpr platform::os::ForkLockOrder kContextKeysForkOrder = 41;
// Tables that call nothing of this library under their lock: the op and transform
// registries, the const patches, the formatter libraries, the debugger link's settings and
// console, the statistics file, the C interface's trace table.
inline constexpr platform::os::ForkLockOrder kTableForkOrder = 50;
// The set of object_locks(), after every other.
inline constexpr platform::os::ForkLockOrder kObjectForkOrder = 100;

// The library's sets of short-held object locks (see above), made at load.
platform::os::ForkHeldLocks& object_locks();
platform::os::ForkHeldLocks& outer_object_locks();

// Takes `turn`, refusing a wait that would never end (the calling thread holds the turn, or
// the wait would close a cycle of waits) with std::runtime_error
// ("[file:line] [ERROR] <what>: the wait would never end (it would wait for itself)").
std::unique_lock<platform::os::TurnLock> take_turn(platform::os::TurnLock& turn, const char* what);

// A value made at its first use and kept for the process (never destroyed), without a once
// guard, which a fork while another thread made the value would leave held in the child: it
// is made under a short-held lock that the forking thread holds across a fork. Define one
// constinit at namespace scope and register its lock from a namespace-scope initializer
// (hold_at_fork).
template <typename T>
class MadeOnce {
 public:
  constexpr MadeOnce() = default;
  MadeOnce(const MadeOnce&) = delete;
  MadeOnce& operator=(const MadeOnce&) = delete;

  void hold_at_fork(platform::os::ForkLockOrder order) { platform::os::hold_across_fork(mutex_, order); }

  // The value, made by `make()` (which gives a T) at the first call.
  template <typename Make>
  const T& get(Make&& make) {
    if (const T* made = value_.load(std::memory_order_acquire)) return *made;
    std::lock_guard<std::mutex> lock(mutex_);
    if (const T* made = value_.load(std::memory_order_relaxed)) return *made;
    const T* made = new T(make());
    value_.store(made, std::memory_order_release);
    return *made;
  }
  // The value if it was made; for a forked child's renewal, which may put another in its
  // place (the old one is never freed: a thread may still read it).
  const T* made() const { return value_.load(std::memory_order_acquire); }
  void replace(const T* value) { value_.store(value, std::memory_order_release); }

 private:
  std::mutex mutex_;
  std::atomic<const T*> value_{nullptr};
};

// Lets go of a thread that an ancestor process started, which the fork did not copy: it is
// neither joined (that would wait for ever) nor detached, and its handle is never destroyed
// (a joinable one may not be). `thread` is empty afterwards.
void let_go_unjoined(std::thread& thread);

}  // namespace nimort
