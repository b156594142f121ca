#pragma once

// What this library's locks are at a fork (platform/os/fork.h, platform/os/turn_lock.h).
//
// - Short-held locks are held by the forking thread across the fork, taken in the orders
//   below: a lock may be held while one of a higher order is taken, never the other way.
//   Most are object locks (the fork layer's small fixed set: an object takes one by its
//   address, platform::os::object_lock_of, or, where it keeps a reference to it, the next
//   one in turn, platform::os::next_object_lock), those of objects that live for the
//   process (a table, a registry, the slot router) and of those that do not (a buffer's record, a weak store's map, a context's
//   configurations, a runner's pages). Such a lock is a leaf: nothing that takes another
//   lock of this library is called under it but the trace records and the loggers below
//   (the device runtime and spdlog are other libraries), and no two are held together.
//   The few process-wide locks under which other locks are taken have orders of their own;
//   each is registered from a namespace-scope initializer of its file, which makes the
//   object it guards at load too. (The thread sanitizer follows at most 64 locks a thread
//   holds, and the forking thread holds those of every library of the process: so few.)
// - A lock held while its holder waits for a turn (the trace registry's, whose holder runs
//   the trace callbacks) comes before every lock such a turn's holder takes (the C trace
//   table's), so that the forking thread never holds one the turn's holder needs while it
//   waits for the lock of a thread that waits for that turn.
// - What a thread holds for a long step (a run of a super subgraph runner, a shared memory
//   buffer's run, a paged runlist update, a binding, a slot lease, the trace registry while
//   callbacks run, a formatter library's load, a worker pool's start) is a TurnLock or a
//   record of the process that took it: a child finds it free where its holder is not
//   there and makes the state it guards usable again.

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/os/fork.h"
#include "platform/os/turn_lock.h"

namespace nimort {

// The device acquisition (backend/device_store.cpp), then the DORV context store's keys:
// both look in a weak store (an object lock) under their lock.
inline constexpr platform::os::ForkLockOrder kDeviceForkOrder = 40;
inline constexpr platform::os::ForkLockOrder kContextKeysForkOrder = 41;
// The super subgraph runner's shared buffer stores (const and shared memory): a buffer made
// under them is traced.
inline constexpr platform::os::ForkLockOrder kSuperStoreForkOrder = 50;
// The object locks come at platform::os::kObjectLockOrder; the locks below are taken under
// them.
// The external buffers' trace records, taken under a runner's page lock.
inline constexpr platform::os::ForkLockOrder kSuperTraceForkOrder = platform::os::kObjectLockOrder + 100;
// The C interface's trace table, taken by the trace callbacks' adaptor under the trace
// registry's turn.
inline constexpr platform::os::ForkLockOrder kTraceTableForkOrder = platform::os::kObjectLockOrder + 200;
// The loggers, made at the first log line under this lock (a log line may come under any
// other lock).
inline constexpr platform::os::ForkLockOrder kLoggerForkOrder = platform::os::kObjectLockOrder + 300;

// Takes `turn`, refusing a wait that would never end (the calling thread holds the turn, or
// the wait would close a cycle of waits) with std::runtime_error
// ("[file:line] [ERROR] <what>: the wait would never end (it would wait for itself)").
std::unique_lock<platform::os::TurnLock> take_turn(platform::os::TurnLock& turn, const char* what);

// A value made at its first use and kept for the process (never destroyed), without a once
// guard, which a fork while another thread made the value would leave held in the child,
// and without a lock: threads that come first at once each make one, and the first to
// publish it wins (the others' are dropped). For values whose making has no effect but
// the value (a setting read from the environment, a probe). Define one constinit at
// namespace scope.
template <typename T>
class MadeOnce {
 public:
  constexpr MadeOnce() = default;
  MadeOnce(const MadeOnce&) = delete;
  MadeOnce& operator=(const MadeOnce&) = delete;

  // The value, made by `make()` (which gives a T) at the first call.
  template <typename Make>
  const T& get(Make&& make) {
    if (const T* made = value_.load(std::memory_order_acquire)) return *made;
    const T* mine = new T(make());
    const T* seen = nullptr;
    if (value_.compare_exchange_strong(seen, mine, std::memory_order_acq_rel, std::memory_order_acquire)) return *mine;
    delete mine;
    return *seen;
  }

 private:
  std::atomic<const T*> value_{nullptr};
};

// Lets go of a thread that an ancestor process started, which the fork did not copy: it is
// neither joined (that would wait for ever) nor detached, and its handle is never destroyed
// (a joinable one may not be). `thread` is empty afterwards.
void let_go_unjoined(std::thread& thread);

}  // namespace nimort
