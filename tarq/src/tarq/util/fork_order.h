#pragma once

// The graph IR's places in the order the forking thread takes the locks held across a fork
// (platform/os/fork.h): before the CPU runner's, whose locks are never held while a graph
// lock is taken, but for the leaves, taken last.

#include "platform/os/fork.h"

namespace tarq::internal {

// The op-definition factory's creation lock, and the op definitions a graph file writes.
// The two are never held together.
inline constexpr platform::os::ForkLockOrder kGraphForkLockOrder = 10;
// The factory's stores: taken while a lock of the order above is held.
inline constexpr platform::os::ForkLockOrder kStoreForkLockOrder = 11;
// Locks under which no other lock is taken, which any code may take while it holds locks
// of its own (the error-code registry's): taken after every other lock of the library.
inline constexpr platform::os::ForkLockOrder kLeafForkLockOrder = 1'000'000;

}  // namespace tarq::internal
