#pragma once

#include <cstdint>
#include <string>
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

// Gives up the rest of the calling thread's time slice.
void yield_processor();

}  // namespace platform::os
