#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::os {

// Names the calling thread. Linux keeps at most 15 characters; a longer name is
// refused (false) rather than cut, so the thread keeps its previous name.
bool set_current_thread_name(const std::string& name);

// The calling thread's name, or "" when it cannot be read.
std::string current_thread_name();

// Binds the calling thread to the given processors. False when the system refuses
// (for example a processor outside the process's allowed set).
bool set_current_thread_affinity(const std::vector<uint32_t>& cpus);

// Processors the calling thread may run on, ascending.
std::vector<uint32_t> current_thread_affinity();

// Number of logical processors the system reports (at least 1).
uint32_t logical_processor_count();

// Number of distinct physical cores (package, core) listed by the kernel's CPU
// topology, or 0 when the topology cannot be read.
uint32_t physical_core_count();

// Number of threads of the calling process (the "Threads:" line of /proc/self/status);
// none when it cannot be read. A count of 1 holds until the calling thread starts one: no
// other thread is there to.
std::optional<uint32_t> process_thread_count() noexcept;

// The same from the text of a status file; none when no line gives a count.
std::optional<uint32_t> parse_thread_count(std::string_view status_text);

// Gives up the rest of the calling thread's time slice.
void yield_processor();

}  // namespace platform::os
