#pragma once

// Work a test leaves for the end of a thread, in the ways a host does it: in the
// destructor of a C++ thread_local of its own, or in a pthread key destructor.

#include <gtest/gtest.h>
#include <limits.h>
#include <pthread.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "brelan_test/thread_end_work.h"
#include "utils/thread_end.h"

namespace nimort::testing {

using brelan_test::AtThreadLocalEnd;
using brelan_test::make_work_key;
using brelan_test::t_at_end;

// Made before main, so before the runtime makes its key on the thread's first call that
// keeps something for it: the thread library runs this one's destructor first in each
// round.
inline const pthread_key_t g_key_below = make_work_key();
// Made once the runtime's key is there: run after it in each round.
inline pthread_key_t key_above() {
  static const pthread_key_t key = [] {
    thread_end_key();
    return make_work_key();
  }();
  return key;
}

// How a test leaves work for its thread's end: in t_at_end, set before or after the
// thread's first call into the runtime, or in one of the keys above.
enum class Hook { ThreadLocalMadeFirst, ThreadLocalMadeLater, KeyBelow, KeyAbove };

// The ways of leaving work for the thread's end that the tests go through: the hook, and
// whether the thread made a first call into the runtime before it began to end.
struct EndCase {
  const char* name;
  Hook hook;
  bool called_before;
};
inline constexpr EndCase kEndCases[] = {
    {"thread_local made before the first call", Hook::ThreadLocalMadeFirst, true},
    {"thread_local made after the first call", Hook::ThreadLocalMadeLater, true},
    {"thread_local, first call at the end", Hook::ThreadLocalMadeFirst, false},
    {"key run before the runtime's", Hook::KeyBelow, true},
    {"key run after the runtime's", Hook::KeyAbove, true},
    {"key run before the runtime's, first call at the end", Hook::KeyBelow, false},
    {"key run after the runtime's, first call at the end", Hook::KeyAbove, false},
};

// Runs a thread that leaves `work` for its end as `hook` says (`above`: the key run after
// the runtime's) and makes `first_call`, when given, before it ends; joins it.
inline void run_ending_thread(Hook hook, std::function<void()>& work, pthread_key_t above,
                              const std::function<void()>& first_call) {
  std::thread([&] {
    if (hook == Hook::ThreadLocalMadeFirst) t_at_end.work = work;
    if (hook == Hook::KeyBelow) pthread_setspecific(g_key_below, &work);
    if (hook == Hook::KeyAbove) pthread_setspecific(above, &work);
    if (first_call) first_call();
    if (hook == Hook::ThreadLocalMadeLater) t_at_end.work = work;
  }).join();
}

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
inline constexpr bool kThreadSanitizer = __has_feature(thread_sanitizer);
#else
inline constexpr bool kThreadSanitizer = false;
#endif
// ThreadSanitizer lets go of a thread in the last round of key destructors (its own key
// sets itself again until then): work there crashes it or reports races it cannot see
// the end of.
#define SKIP_THE_LAST_ROUND_UNDER_TSAN()                                                          \
  if (::nimort::testing::kThreadSanitizer)                                                       \
  GTEST_SKIP() << "ThreadSanitizer does not follow a thread into its last round of key destructors"

// Runs `body` on a new thread, then `each` in every round of key destructors the thread
// library gives that thread (setting `key` again each time); gives what each returned.
inline std::vector<std::string> in_every_round(pthread_key_t key, const std::function<void()>& body,
                                               const std::function<std::string()>& each) {
  std::vector<std::string> outcomes;
  std::function<void()> work = [&] {
    outcomes.push_back(each());
    if (outcomes.size() < 10) pthread_setspecific(key, &work);
  };
  std::thread([&] {
    body();
    pthread_setspecific(key, &work);
  }).join();
  return outcomes;
}

// The text of a bind refused because nothing could clean up after it any more.
inline constexpr const char* kBindAfterThreadEnd =
    "] [ERROR] SuperSubgraphRunner - the calling thread has ended: a binding made now would outlive it";

// Every round gave `done`, but the last one refused with kBindAfterThreadEnd when the key
// is run after the runtime's.
inline void expect_only_the_last_round_refused(const std::vector<std::string>& outcomes, const std::string& done,
                                               bool key_runs_after) {
  ASSERT_EQ(outcomes.size(), size_t{PTHREAD_DESTRUCTOR_ITERATIONS});
  for (size_t round = 0; round + 1 < outcomes.size(); ++round) EXPECT_EQ(outcomes[round], done) << round;
  if (key_runs_after) {
    EXPECT_NE(outcomes.back().find(kBindAfterThreadEnd), std::string::npos) << outcomes.back();
  } else {
    EXPECT_EQ(outcomes.back(), done);
  }
}

}  // namespace nimort::testing
