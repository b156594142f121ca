#pragma once

// Children a fork test forks while other threads of the parent hold locks: each ended by a
// signal where it hangs, counted as hung, or as wrong where it exits with another status
// than 0.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "brelan_test/hang_guard.h"
#include "brelan_test/sanitizers.h"

namespace runner_test {

struct ForkedChildren {
  int hung = 0;
  int wrong = 0;
  std::vector<pid_t> running;

  // Forks a child that exits with body()'s status; the parent goes on at once.
  template <typename Body>
  void fork(Body body) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::alarm(brelan_test::kHangGuard.count());
      ::_exit(body());
    }
    running.push_back(child);
  }
  // Forks one and waits for it.
  template <typename Body>
  void run(Body body) {
    fork(body);
    wait_all();
  }
  void wait_all() {
    for (pid_t child : running) {
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM)
        ++hung;
      else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        ++wrong;
    }
    running.clear();
  }
};

// Why forks are not tested under this build (empty where they are): ThreadSanitizer ends a
// forked child that starts a thread, and AddressSanitizer's allocator may hold its own lock
// in a child forked while threads allocate.
inline std::string why_forks_are_not_tested() {
  if (brelan_test::kThreadSanitizer) return "ThreadSanitizer ends a forked child that starts a thread";
  if (brelan_test::kAddressSanitizer)
    return "AddressSanitizer's allocator may hold its own lock in a child forked while threads allocate";
  return {};
}

}  // namespace runner_test

#define SKIP_UNLESS_FORKS_ARE_TESTED()                                               \
  do {                                                                               \
    if (const std::string why = runner_test::why_forks_are_not_tested(); !why.empty()) \
      GTEST_SKIP() << why;                                                           \
  } while (false)
