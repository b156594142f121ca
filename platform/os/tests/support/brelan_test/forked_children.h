#pragma once

// Children a fork test forks while other threads of the parent hold locks: each ended by
// the hang guard's alarm where it hangs, counted as hung, or as wrong where it exits with
// another status than 0. Every test program can include it (cmake/Testing.cmake adds this
// folder).

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "brelan_test/hang_guard.h"
#include "brelan_test/sanitizers.h"

namespace brelan_test {

struct ForkedChildren {
  int hung = 0;
  int wrong = 0;
  std::vector<pid_t> running;

  // Forks a child that exits with body()'s status; the parent goes on at once (children
  // that ended meanwhile are counted now, so that hung ones wait out their guard side by
  // side without many ended ones piling up).
  template <typename Body>
  void fork(Body body) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::alarm(kHangGuard.count());
      ::_exit(body());
    }
    running.push_back(child);
    running.erase(std::remove_if(running.begin(), running.end(), [this](pid_t c) { return reap(c, WNOHANG); }),
                  running.end());
  }
  // Forks one and waits for it.
  template <typename Body>
  void run(Body body) {
    fork(body);
    wait_all();
  }
  void wait_all() {
    for (pid_t child : running) EXPECT_TRUE(reap(child, 0)) << "child " << child;
    running.clear();
  }

 private:
  // Whether `child` ended (counted then).
  bool reap(pid_t child, int options) {
    int status = 0;
    if (::waitpid(child, &status, options) != child) return false;
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM)
      ++hung;
    else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      ++wrong;
    return true;
  }
};

// Waits for a child the test forked itself (one whose forking thread goes on in it, say):
// its exit status, 128 + the signal where one ended it, -1 where there is no such child.
inline int exit_status_of(pid_t child) {
  int status = 0;
  if (child <= 0 || ::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Why forks are not tested under this build (empty where they are): ThreadSanitizer ends a
// forked child that starts a thread, and AddressSanitizer's allocator may hold its own lock
// in a child forked while threads allocate.
inline std::string why_forks_are_not_tested() {
  if (kThreadSanitizer) return "ThreadSanitizer ends a forked child that starts a thread";
  if (kAddressSanitizer)
    return "AddressSanitizer's allocator may hold its own lock in a child forked while threads allocate";
  return {};
}

}  // namespace brelan_test

#define BRELAN_SKIP_UNLESS_FORKS_ARE_TESTED()                                            \
  do {                                                                                   \
    if (const std::string why = brelan_test::why_forks_are_not_tested(); !why.empty()) \
      GTEST_SKIP() << why;                                                               \
  } while (false)
