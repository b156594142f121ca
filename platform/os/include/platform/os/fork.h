#pragma once

// Process-wide locks and state across fork(). A forked child has only the thread that
// forked; a lock another thread held at that moment stays held there for good.

#include <mutex>

namespace platform::os {

// A lock held briefly over shared data that a forked child may use: the forking thread
// takes it right before the fork, so the data is whole in the child, and both processes
// let it go right after. The mutex must live until the process ends, must never be held
// while another lock passed here is taken (they are taken in the order they were passed),
// and must not be held by a thread that forks.
void hold_across_fork(std::mutex& mutex);

// State a forked child must make anew, such as a lock a long job may hold at the fork
// (which the fork must not wait for): `renew` runs in the child, on the thread that
// forked, after the locks of hold_across_fork are let go, in the order they were passed.
void renew_in_fork_child(void (*renew)());

}  // namespace platform::os
