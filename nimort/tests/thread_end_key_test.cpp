// A process in which every pthread key number is taken before the runtime makes its key at
// load: it has no key, and every call that needs one tries to make it, one thread at a
// time. A child forked while a thread of its parent was trying must not wait for that
// thread, not even when its process id is the parent's (ids wrap: a descendant may get the
// id of a dead ancestor). The numbers must be taken before the runtime's load-time set-up,
// hence by an initializer of this program, in a process of its own (suite Env...).

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "brelan_test/env_suite.h"
#include "brelan_test/forked_children.h"
#include "brelan_test/same_pid.h"
#include "utils/thread_end.h"

BRELAN_TEST_SAME_PID_DEFINITION

namespace {

namespace thread_end = nimort::thread_end;

constexpr std::string_view kNoKeyEntry = "nimort_env_thread_end_no_key_number";

// How many key numbers the entry's process holds (every one that was free).
int g_numbers_held = 0;

// Runs before every initializer of default priority, the runtime's load-time set-up among
// them; only in the entry above. GoogleTest's instance makes two keys of its own (it aborts
// when one is refused) on the first test it registers, which may come before or after the
// runtime's set-up: it is made here first, then every number left is taken for good.
[[gnu::constructor(101)]] void take_every_key_number() {
  const char* entry = std::getenv(brelan_test::kEnvEntryVariable);
  if (entry == nullptr || entry != kNoKeyEntry) return;
  (void)::testing::UnitTest::GetInstance();
  pthread_key_t key;
  while (pthread_key_create(&key, nullptr) == 0) ++g_numbers_held;
}

void nothing_to_clean() noexcept {}

class EnvThreadEndNoKeyNumber : public ::testing::Test {
 protected:
  void SetUp() override { BRELAN_SKIP_UNLESS_ENV_ENTRY(std::string(kNoKeyEntry)); }
};

// A thread of the parent tries to make the key over and over (most of each try between
// naming itself the maker and letting go), while the parent forks children that answer
// getpid() with the parent's id. Each child's one try must find out that there is no key,
// not wait for a maker that is not in it.
TEST_F(EnvThreadEndNoKeyNumber, AChildWithItsParentsIdDoesNotWaitForTheParentsMaker) {
  BRELAN_SKIP_UNLESS_FORKS_ARE_TESTED();
  ASSERT_GT(g_numbers_held, 0) << "the entry's initializer took no key number";
  pthread_key_t spare;
  ASSERT_NE(pthread_key_create(&spare, nullptr), 0) << "a key number is free";
  ASSERT_EQ(thread_end::arm(nothing_to_clean), thread_end::Armed::no_key);

  brelan_test::answer_getpid_with(::getpid());
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> tries{0};
  std::atomic<int> other_answers{0};
  std::thread trying([&] {
    while (!stop.load()) {
      if (thread_end::arm(nothing_to_clean) != thread_end::Armed::no_key) other_answers.fetch_add(1);
      tries.fetch_add(1);
    }
  });
  // The forks come while the thread tries.
  while (tries.load() < 1000) std::this_thread::yield();

  constexpr int kChildren = 50;
  brelan_test::ForkedChildren children;
  for (int child = 0; child < kChildren; ++child)
    children.fork([] {
      if (::getpid() != brelan_test::g_answered_pid.load()) return 2;
      return thread_end::arm(nothing_to_clean) == thread_end::Armed::no_key ? 0 : 1;
    });
  children.wait_all();
  stop = true;
  trying.join();
  brelan_test::answer_getpid_with(0);

  EXPECT_EQ(children.hung, 0) << "children that waited for their parent's maker";
  EXPECT_EQ(children.wrong, 0) << "children that answered with another id or were armed without a key";
  EXPECT_EQ(other_answers.load(), 0) << "tries of the parent's thread armed without a key";
}

}  // namespace
