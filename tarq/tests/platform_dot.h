#pragma once

#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

extern char** environ;

namespace tarq_test {

// Runs the real Graphviz dot over a drawing and returns its exit status (-1 when it
// cannot be started).
inline int run_dot(const std::string& dot_file) {
  std::vector<std::string> argv = {"dot", "-Tsvg", dot_file, "-o", "/dev/null"};
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "dot", nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace tarq_test
