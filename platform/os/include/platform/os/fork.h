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

// The order of the object locks below. A library's process-wide locks under which object
// locks are taken lie below it; the locks that may be taken under an object lock (those of
// logging, tracing, loading libraries, inflating) lie above it.
inline constexpr ForkLockOrder kObjectLockOrder = 500'000;

// The short-held lock of an object that does not live until the process ends (a runner's,
// a device's, a buffer record's): one of a small fixed set of the library's, chosen by the
// object's address, made at load and held by the forking thread across a fork (at
// kObjectLockOrder), so a child finds each object's data whole and its lock free,
// whichever thread was in it. Hold it for a few steps, take no other object lock under it (two
// objects may share one) and no lock of a lower order. The set is small
// because the forking thread holds every lock of it (and ThreadSanitizer follows at most 64
// locks a thread holds).
inline constexpr int kObjectLockBits = 3;
std::mutex& object_lock_at(unsigned index) noexcept;
inline std::mutex& object_lock_of(const void* object) noexcept {
  // Objects lie a few hundred bytes apart: the high bits of a multiplicative hash spread them.
  const auto address = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(object));
  return object_lock_at(static_cast<unsigned>((address * 0x9E3779B97F4A7C15ull) >> (64 - kObjectLockBits)));
}
// The next lock of the set in turn, for an object that keeps a reference to its lock: objects
// made one after another (a runner per worker thread) get different locks while there are
// no more of them than the set holds, so their jobs do not contend where an address hash
// would put two on one lock.
std::mutex& next_object_lock() noexcept;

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
