#pragma once

// getpid() of this process and of the children it forks later, answered with one id, as a
// descendant finds it that got the id of a dead ancestor once ids wrapped (where pid_max is
// 32768, a few tens of thousands of forks bring one back). The answer comes from the
// program's own getpid, which the libraries' calls reach before the C library's: a program
// defines it with BRELAN_TEST_SAME_PID_DEFINITION in one of its source files.

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>

namespace brelan_test {

inline std::atomic<pid_t> g_answered_pid{0};

// From now on getpid() answers `pid`, here and in the children forked later (0: each
// process's own id again).
inline void answer_getpid_with(pid_t pid) { g_answered_pid.store(pid); }

inline pid_t real_pid() { return static_cast<pid_t>(::syscall(SYS_getpid)); }

}  // namespace brelan_test

#define BRELAN_TEST_SAME_PID_DEFINITION                                    \
  extern "C" [[gnu::visibility("default"), gnu::used]] pid_t getpid() noexcept { \
    const pid_t answered = brelan_test::g_answered_pid.load();            \
    return answered != 0 ? answered : brelan_test::real_pid();            \
  }
