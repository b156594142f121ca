#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform::os {

// Memory figures of the current process, in bytes: the resident set (working set), the
// private data of the process (what the pagefile would back) and the peak resident set.
struct ProcessMemory {
  std::uint64_t working_set = 0;
  std::uint64_t pagefile_usage = 0;
  std::uint64_t peak_working_set = 0;
};

// Reads VmRSS, VmData and VmHWM of /proc/self/status; none when the file cannot be read
// or lacks one of them.
std::optional<ProcessMemory> process_memory();

// The same figures from the text of a status file ("Name:\t<value> kB" lines).
std::optional<ProcessMemory> parse_process_memory(const std::string& status_text);

}  // namespace platform::os
