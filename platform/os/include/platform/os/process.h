#pragma once

#include <string>
#include <vector>

namespace platform::os {

// Runs a program found through the executable search path with the given argument list
// (argv[0] is the program name) and waits for it. No command interpreter is involved, so
// the arguments reach the program exactly as given.
// Returns the program's exit status; -1 when it cannot be started or did not exit
// normally (killed by a signal).
int spawn_and_wait(const std::vector<std::string>& argv);

// The argument list joined with blanks, for messages.
std::string command_line_text(const std::vector<std::string>& argv);

}  // namespace platform::os
