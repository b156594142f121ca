#pragma once

// The graph engine's short-held locks across fork(): each object that does not live until
// the process ends (a runner's job list, ...) takes its lock from one fixed set, which the
// forking thread holds across a fork, so a child finds the object's data whole and its lock
// free, whichever thread was in it. Hold one for a few steps and take no other of the set
// under it. Not part of the library's interface.

#include <mutex>

#include "platform/os/fork.h"

namespace GraphEngine::internal {

// Where the graph engine's locks come in the order the forking thread takes them: after
// the graph IR's and the CPU runner's.
inline constexpr platform::os::ForkLockOrder kObjectForkLockOrder = 30;

// The process-wide locks, each held for a few steps and made when the library loads: the
// engine's (the process-wide engine's making, an engine's workers and queues made in a
// forked child), a runner factory's one-time registration, then its map of creators (the
// registration takes the map's lock), the settings' and the runlist tables'. None is held
// while a runner's object lock is taken.
inline constexpr platform::os::ForkLockOrder kEngineForkLockOrder = 31;
inline constexpr platform::os::ForkLockOrder kRegistrationForkLockOrder = 32;
inline constexpr platform::os::ForkLockOrder kCreatorsForkLockOrder = 33;
inline constexpr platform::os::ForkLockOrder kTablesForkLockOrder = 34;

// The lock of `object` (two objects may share one).
std::mutex& object_lock(const void* object);

}  // namespace GraphEngine::internal
