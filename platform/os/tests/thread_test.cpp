#include <gtest/gtest.h>

#include <thread>

#include "platform/os/thread.h"

namespace {

using namespace platform::os;

TEST(Thread, NamesUpToFifteenCharactersAndRefusesLonger) {
  std::thread t([] {
    EXPECT_TRUE(set_current_thread_name("nimort-worker-9"));
    EXPECT_EQ(current_thread_name(), "nimort-worker-9");
    EXPECT_FALSE(set_current_thread_name("nimort-worker-10"));
    EXPECT_EQ(current_thread_name(), "nimort-worker-9");
  });
  t.join();
}

TEST(Thread, AffinityIsAppliedAndReadBack) {
  std::thread t([] {
    const std::vector<uint32_t> allowed = current_thread_affinity();
    ASSERT_FALSE(allowed.empty());
    ASSERT_TRUE(set_current_thread_affinity({allowed.front()}));
    EXPECT_EQ(current_thread_affinity(), std::vector<uint32_t>{allowed.front()});
    EXPECT_FALSE(set_current_thread_affinity({100000}));
  });
  t.join();
}

TEST(Thread, ProcessorCounts) {
  EXPECT_GE(logical_processor_count(), 1u);
  EXPECT_LE(physical_core_count(), logical_processor_count());
}

}  // namespace
