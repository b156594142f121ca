#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/os/fork.h"

#if defined(__has_feature)
#define FORK_TEST_HAS_FEATURE(x) __has_feature(x)
#else
#define FORK_TEST_HAS_FEATURE(x) 0
#endif
#if defined(__SANITIZE_THREAD__) || FORK_TEST_HAS_FEATURE(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#undef FORK_TEST_HAS_FEATURE

namespace {

using namespace platform::os;

// The exit status of a child running `body` (ended by a signal: -1), with a hang guard.
template <typename Body>
int in_child(Body body) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::alarm(10);
    ::_exit(body());
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return -2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A lock another thread holds while the process forks is free in the child: the fork waits
// for it to be let go, and the child can take it (without, the child would wait for ever).
TEST(Fork, ALockHeldAcrossForkIsFreeInTheChild) {
  // The child of a process with threads ends with a report of them under the sanitizer.
  if (kThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer fails a child forked while another thread runs";
  static std::mutex guarded;
  static int value = 0;
  static const bool registered = (hold_across_fork(guarded), true);
  ASSERT_TRUE(registered);
  for (int round = 0; round < 20; ++round) {
    std::atomic<bool> holding{false};
    std::thread holder([&holding] {
      std::lock_guard<std::mutex> lock(guarded);
      holding = true;
      value = 1;  // half of an update the child must not see
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      value = 2;
    });
    while (!holding.load()) std::this_thread::yield();
    const int status = in_child([] {
      std::lock_guard<std::mutex> lock(guarded);
      return value == 2 ? 0 : 1;
    });
    holder.join();
    EXPECT_EQ(status, 0) << "round " << round;
    // The parent's lock is free as well.
    EXPECT_TRUE(guarded.try_lock());
    guarded.unlock();
    value = 0;
  }
}

std::atomic<int> g_renewed{0};

// What the child renews runs there, once per fork, and not in the parent.
TEST(Fork, RenewRunsInTheChildOnly) {
  static const bool registered = (renew_in_fork_child([] { g_renewed.fetch_add(1); }), true);
  ASSERT_TRUE(registered);
  const int before = g_renewed.load();
  EXPECT_EQ(in_child([before] { return g_renewed.load() == before + 1 ? 0 : 1; }), 0);
  EXPECT_EQ(g_renewed.load(), before);
}

}  // namespace
