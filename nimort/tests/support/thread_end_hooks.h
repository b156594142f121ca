#pragma once

// Work a test leaves for the end of a thread, in the ways a host does it: in the
// destructor of a C++ thread_local of its own, or in a pthread key destructor.

#include <gtest/gtest.h>
#include <limits.h>
#include <pthread.h>

#include <cstddef>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "brelan_test/sanitizers.h"
#include "brelan_test/thread_end_work.h"
#include "utils/thread_end.h"

namespace nimort::testing {

using brelan_test::AtThreadLocalEnd;
using brelan_test::make_work_key;
using brelan_test::t_at_end;

// Made in the program's preinit array (thread_end_hooks.cpp), which runs before any
// library or object of the program is initialized: so before the runtime makes its key
// while it loads.
extern pthread_key_t g_key_made_before;
// Made once the runtime's key is there (made at its load).
inline pthread_key_t key_made_after() {
  static const pthread_key_t key = make_work_key();
  return key;
}

// The thread library runs the keys' destructors in the order of their numbers. The
// programs load the runtime while they run one thread, so its key has the last number
// and comes after both of the above, however they were made.
inline void expect_the_runtime_key_runs_last(pthread_key_t made_after) {
  EXPECT_EQ(thread_end_key(), uint64_t{PTHREAD_KEYS_MAX} - 1);
  EXPECT_LT(static_cast<uint64_t>(g_key_made_before), thread_end_key());
  EXPECT_LT(static_cast<uint64_t>(made_after), thread_end_key());
}

// How a test leaves work for its thread's end: in t_at_end, set before or after the
// thread's first call into the runtime, or in one of the keys above.
enum class Hook { ThreadLocalMadeFirst, ThreadLocalMadeLater, KeyMadeBefore, KeyMadeAfter };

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
    {"key made before the runtime's", Hook::KeyMadeBefore, true},
    {"key made after the runtime's", Hook::KeyMadeAfter, true},
    {"key made before the runtime's, first call at the end", Hook::KeyMadeBefore, false},
    {"key made after the runtime's, first call at the end", Hook::KeyMadeAfter, false},
};

// Runs a thread that leaves `work` for its end as `hook` says (`after`: the key made after
// the runtime's) and makes `first_call`, when given, before it ends; joins it.
inline void run_ending_thread(Hook hook, std::function<void()>& work, pthread_key_t after,
                              const std::function<void()>& first_call) {
  std::thread([&] {
    if (hook == Hook::ThreadLocalMadeFirst) t_at_end.work = work;
    if (hook == Hook::KeyMadeBefore) pthread_setspecific(g_key_made_before, &work);
    if (hook == Hook::KeyMadeAfter) pthread_setspecific(after, &work);
    if (first_call) first_call();
    if (hook == Hook::ThreadLocalMadeLater) t_at_end.work = work;
  }).join();
}

using brelan_test::kThreadSanitizer;
// ThreadSanitizer lets go of a thread in the last round of key destructors (its own key
// sets itself again until then): work there crashes it or reports races it cannot see
// the end of.
#define SKIP_THE_LAST_ROUND_UNDER_TSAN()                                                          \
  if (::nimort::testing::kThreadSanitizer)                                                       \
  GTEST_SKIP() << "ThreadSanitizer does not follow a thread into its last round of key destructors"

inline constexpr size_t kRounds = PTHREAD_DESTRUCTOR_ITERATIONS;

// Runs `body` on a new thread, then `each` in every round of key destructors the thread
// library gives that thread (setting `key` again each time, from before the thread's
// body); gives what each returned. `each` gets the round, from 0.
inline std::vector<std::string> in_every_round(pthread_key_t key, const std::function<void()>& body,
                                               const std::function<std::string(size_t)>& each) {
  std::vector<std::string> outcomes;
  outcomes.reserve(16);
  std::function<void()> work = [&] {
    outcomes.push_back(each(outcomes.size()));
    if (outcomes.size() < 10) pthread_setspecific(key, &work);
  };
  std::thread([&] {
    pthread_setspecific(key, &work);
    if (body) body();
  }).join();
  return outcomes;
}

// The round-by-round cases: a host key made before or after the runtime's, and the
// thread's first call into the runtime in its body or in that key's destructor.
struct RoundCase {
  const char* name;
  bool made_after;
  bool called_before;
  pthread_key_t key() const { return made_after ? key_made_after() : g_key_made_before; }
};
inline constexpr RoundCase kRoundCases[] = {
    {"key made before the runtime's, first call in the body", false, true},
    {"key made after the runtime's, first call in the body", true, true},
    {"key made before the runtime's, first call in its destructor", false, false},
    {"key made after the runtime's, first call in its destructor", true, false},
};

// The text of a bind refused because nothing could clean up after it any more.
inline constexpr const char* kBindAfterThreadEnd =
    "] [ERROR] SuperSubgraphRunner - the calling thread has ended: a binding made now would outlive it";

}  // namespace nimort::testing
