#pragma once

// The CPU runner's place in the order the forking thread takes the locks held across a
// fork: after the graph IR's (a runner lock is never held while a graph lock is taken), and
// the runner's own never held together.

#include "platform/os/fork.h"

namespace wesk::cpu {

inline constexpr platform::os::ForkLockOrder kRunnerForkLockOrder = 20;

}  // namespace wesk::cpu
