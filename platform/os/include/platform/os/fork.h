#pragma once

// Process-wide locks and state across fork(). A forked child has only the thread that
// forked; a lock another thread held at that moment stays held there for good, and so does
// the guard of a function-local static another thread was initializing.
//
// Register only from a namespace-scope initializer of the library (it runs at load, before
// any thread can be inside the library), for objects with static storage that are never
// destroyed (a constinit std::mutex, or one made with new and never freed). A registration
// from a function-local static's initializer, or with a registered lock held, can meet a
// fork under way on another thread: it waits for that fork, and the child then has the
// guard (or the lock) held for good.

#include <cstdint>
#include <mutex>
#include <shared_mutex>

namespace platform::os {

// The order in which the forking thread takes the locks held across a fork: a lock of a
// lower order may be held while one of a higher order is taken, never the other way (locks
// of one order are never held together). Each library picks its own numbers.
using ForkLockOrder = int;

// A lock held briefly over shared data that a forked child may use: the forking thread
// takes it right before the fork (in the order above), so the data is whole in the child,
// and both processes let it go right after. It must not be held by a thread that forks.
void hold_across_fork(std::mutex& mutex, ForkLockOrder order);
// A shared lock: the forking thread takes it exclusively.
void hold_across_fork(std::shared_mutex& mutex, ForkLockOrder order);

// State a forked child must make anew, such as a lock a long job may hold at the fork
// (which the fork must not wait for): `renew` runs in the child, on the thread that
// forked, after the locks of hold_across_fork are let go, in the order they were passed.
void renew_in_fork_child(void (*renew)());

// Short-held locks for objects that do not live until the process ends (a runner's, a
// device's, a buffer's): a fixed set that one library makes at load, at namespace scope, and
// never destroys; each object takes one by its address. The forking thread holds them all
// across a fork, so a child finds every object's data whole and its lock free, whichever
// thread was in it. Hold one for a few steps, and take no lock of the same set under it (two
// objects may share one). A few: the forking thread takes every one (and ThreadSanitizer
// follows at most 64 locks a thread holds).
class ForkHeldLocks {
 public:
  static constexpr int kBits = 4;
  static constexpr int kCount = 1 << kBits;

  // Registers every lock of the set with hold_across_fork at `order`.
  explicit ForkHeldLocks(ForkLockOrder order);
  ForkHeldLocks(const ForkHeldLocks&) = delete;
  ForkHeldLocks& operator=(const ForkHeldLocks&) = delete;

  std::mutex& of(const void* object) {
    // Objects lie a few hundred bytes apart: the high bits of a multiplicative hash spread them.
    const auto address = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(object));
    return locks_[(address * 0x9E3779B97F4A7C15ull) >> (64 - kBits)].mutex;
  }

 private:
  struct alignas(64) Lock {
    std::mutex mutex;
  };
  Lock locks_[kCount];
};

// Whether this process is a child forked after this layer was loaded. Another thread of the
// parent may have held a lock of a library the layer does not know (a logging library's,
// the C library's time-zone lock) at the fork: code that must not hang a child avoids them
// here.
bool in_forked_child();

// This process as state it keeps can tell it: a number that no descendant has (each forked
// child takes one above its parent's, before the renewals run), never 0. The process id
// will not do: a descendant may get a dead ancestor's id once ids wrap, and with it the
// ancestor's state that names that id.
std::uint64_t process_identity();

// The calling thread as the fork layer knows it: a number no other thread of this process or
// of its ancestors has had, never 0; a forking thread keeps its own in the child. For work a
// thread leaves under way where other threads may find it (a run it started): in a forked
// child, thread_in_this_process tells whether that thread is there to go on with it.
std::uint64_t thread_identity();
// Whether the thread of `identity` (a thread_identity of this process or an ancestor's) may
// be in this process: in a forked child, only the thread that forked it and the threads it
// started are; in a process that was not forked, every thread is taken to be.
bool thread_in_this_process(std::uint64_t identity);

}  // namespace platform::os
