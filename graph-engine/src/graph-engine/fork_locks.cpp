#include "graph-engine/fork_locks.hpp"

namespace GraphEngine::internal {

namespace {

// Made while the library loads, never destroyed: a registration for the fork must not meet
// one under way, and the set outlives every object that takes a lock from it.
platform::os::ForkHeldLocks& g_object_locks = *new platform::os::ForkHeldLocks(kObjectForkLockOrder);

}  // namespace

std::mutex& object_lock(const void* object) { return g_object_locks.of(object); }

}  // namespace GraphEngine::internal
