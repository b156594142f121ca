#pragma once

// A turn: a lock an object holds for a long step (a job, a device run, a lease) that other
// threads wait for, and what a fork and a cycle of waits make of it.
//
// - At a fork the forking thread takes no turn (the fork must not wait for a long step). In
//   the child, a turn held by a thread other than the forking one is free: its holder is not
//   there. One the forking thread held stays held by it. What a turn guards must be usable
//   from wherever its holder left it (a step half done): that is for its owner to make so.
// - lock() refuses a wait that would never end, with TurnWaitError: the calling thread holds
//   the turn already, or its holder waits, through a chain of turns and marked waits
//   (TurnWait) of other threads, for a turn the caller holds. Of the threads of a cycle, the
//   one whose wait would close it gets the error; the others go on once it lets go of what it
//   holds.
// - A thread must not end while it holds a turn, and a turn must not be destroyed while held
//   or waited for.
//
// Each library that carries this layer has turns of its own: a thread of one library is
// known to another's turns only by the waits that library marks.

#include <atomic>
#include <cstdint>
#include <stdexcept>

namespace platform::os {

class TurnWaitError : public std::runtime_error {
 public:
  TurnWaitError();
};

class TurnLock {
 public:
  constexpr TurnLock() noexcept = default;
  TurnLock(const TurnLock&) = delete;
  TurnLock& operator=(const TurnLock&) = delete;

  // Waits for the turn and takes it; throws TurnWaitError instead of a wait that would never
  // end.
  void lock();
  // Takes the turn where it is free now (or held by a thread that is not in this process).
  bool try_lock() noexcept;
  void unlock() noexcept;
  // Whether the calling thread holds the turn.
  bool held_by_this_thread() const noexcept;

 private:
  friend struct TurnAccess;

  // The holder's token (0: free).
  std::atomic<std::uint64_t> owner_{0};
  // The holder's wait record, for walking the chain of waits; null while it is being set.
  std::atomic<void*> holder_{nullptr};
  // Bumped by each release that finds waiters: what they sleep on.
  std::atomic<std::uint32_t> released_{0};
  std::atomic<std::uint32_t> waiters_{0};
};

// Marks the calling thread, while it lives, as waiting for whichever thread holds `turn`
// (free now or not): for a wait on something that needs that turn first, such as a job
// queued behind the turn's holder. The constructor throws TurnWaitError where the holder
// waits, through other threads, for a turn the calling thread holds, or where the calling
// thread holds `turn` itself. A thread marks one wait at a time.
class TurnWait {
 public:
  explicit TurnWait(const TurnLock& turn);
  ~TurnWait();
  TurnWait(const TurnWait&) = delete;
  TurnWait& operator=(const TurnWait&) = delete;

 private:
  const void* previous_;
};

}  // namespace platform::os
