#pragma once

// Where the graph engine's process-wide short-held locks come in the order the forking
// thread takes them: after the graph IR's and the CPU runner's, before the object locks
// (platform::os::object_lock_of), which an object that does not live until the process
// ends (a runner's job list) takes its short-held lock from. Not part of the library's
// interface.

#include "platform/os/fork.h"

namespace GraphEngine::internal {

// The process-wide locks, each held for a few steps and made when the library loads: the
// engine's (the process-wide engine's making, an engine's workers and queues made in a
// forked child), a runner factory's one-time registration, then its map of creators (the
// registration takes the map's lock), the settings' and the runlist tables'. None is taken
// while an object lock is held.
inline constexpr platform::os::ForkLockOrder kEngineForkLockOrder = 31;
inline constexpr platform::os::ForkLockOrder kRegistrationForkLockOrder = 32;
inline constexpr platform::os::ForkLockOrder kCreatorsForkLockOrder = 33;
inline constexpr platform::os::ForkLockOrder kTablesForkLockOrder = 34;

}  // namespace GraphEngine::internal
