#pragma once

// The CPU runner's places in the order the forking thread takes the locks held across a
// fork: after the graph IR's (a runner lock is never held while a graph lock is taken), the
// runner's own never held together. The locks of the runners' latest jobs, under which no
// other lock is taken, are the fork layer's object locks, which come after these.

#include "platform/os/fork.h"

namespace wesk::cpu {

inline constexpr platform::os::ForkLockOrder kRunnerForkLockOrder = 20;

}  // namespace wesk::cpu
