#pragma once

// Shared by the sources of the trace module; not part of the library's interface.

#include <cstdint>
#include <mutex>
#include <string>

#include "platform/os/fork.h"

namespace brelan::ai::trace::internal {

// DEBUG_BRNTRACE: not 0 writes the module's "[brntrace]" lines to the info log.
extern const int DEBUG_BRNTRACE;

std::uint32_t process_id();
std::uint32_t thread_id();
std::int64_t steady_ns();

// The trace module's locks held across a fork (the manager's creation, the class
// registry, the ring buffers and INFO records, the state of the information files): none
// is held while another is taken, and any code may take them while it holds its own, so
// the forking thread takes them after every other lock of the library.
inline constexpr platform::os::ForkLockOrder kTraceForkLockOrder = 1'000'000;

// Locks of objects the module makes at any time, one per kind, which the objects of a
// kind share (in a process there is one of each but in tests): every ring buffer's, every
// manager's INFO records', the profiling stores'.
extern std::mutex ring_buffer_mutex;
extern std::mutex info_records_mutex;
extern std::mutex event_store_mutex;
extern std::mutex layer_store_mutex;
extern std::mutex mapping_table_mutex;

// A "[brntrace]" line of the info log. In a forked child without glog's lock (and the C
// library's time-zone lock), which another thread of the parent may have held at the fork.
void log_info(const std::string& text);

}  // namespace brelan::ai::trace::internal
