#pragma once

// Shared by the sources of the trace module; not part of the library's interface.

#include <cstdint>
#include <string>

#include "platform/os/fork.h"

namespace brelan::ai::trace::internal {

// DEBUG_BRNTRACE: not 0 writes the module's "[brntrace]" lines to the info log.
extern const int DEBUG_BRNTRACE;

std::uint32_t process_id();
std::uint32_t thread_id();
std::int64_t steady_ns();

// The trace module's locks held across a fork (the state of the information files): no
// other lock is taken under them, and any code may take them while it holds its own, so
// the forking thread takes them after every other lock of the library.
inline constexpr platform::os::ForkLockOrder kTraceForkLockOrder = 1'000'000;

}  // namespace brelan::ai::trace::internal
