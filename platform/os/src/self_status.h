#pragma once

// The kernel's status file of the calling process, for the readers of this folder.

#include <optional>
#include <string>

namespace platform::os {

// The whole text of /proc/self/status; none when it cannot be read.
std::optional<std::string> read_self_status();

}  // namespace platform::os
