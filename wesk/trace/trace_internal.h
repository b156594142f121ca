#pragma once

// Shared by the sources of the trace module; not part of the library's interface.

#include <cstdint>
#include <string>

namespace brelan::ai::trace::internal {

// DEBUG_BRNTRACE: not 0 writes the module's "[brntrace]" lines to the info log.
extern const int DEBUG_BRNTRACE;

std::uint32_t process_id();
std::uint32_t thread_id();
std::int64_t steady_ns();

}  // namespace brelan::ai::trace::internal
