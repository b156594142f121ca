/*
 * Checks thread names, affinity, thread counts and processor counts against the running system.
 * Names and affinity are changed on a thread started for the purpose, so the test runner's own
 * thread keeps its settings. The live thread count is taken in a forked child, which hands its
 * result back as an exit status.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <optional>
#include <thread>

#include "platform/os/thread.h"

namespace {

using namespace platform::os;

TEST(Thread, NamesUpToFifteenCharactersAndRefusesLonger) {
  std::thread t([] {
    // Fifteen characters, the most Linux holds beside the ending null; the sixteen below are
    // refused and leave the name as it was.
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
    // Taken from the allowed set because processor 0 may be barred to this process.
    ASSERT_TRUE(set_current_thread_affinity({allowed.front()}));
    EXPECT_EQ(current_thread_affinity(), std::vector<uint32_t>{allowed.front()});
    EXPECT_FALSE(set_current_thread_affinity({100000}));
  });
  t.join();
}

TEST(Thread, ThreadCountFromAStatusText) {
  struct Case {
    const char* text;
    std::optional<uint32_t> count;
  };
  // The label counts only at the start of a line, after tabs or spaces alike, and the last line
  // needs no newline.
  const Case cases[] = {
      {"Name:\ttest\nUmask:\t0022\nThreads:\t7\nSigQ:\t0/1\n", 7},
      {"Threads:   12", 12},
      {"SigQ:\t0/1\nThreads:\t1\n", 1},
      {"Name:\tThreads: 3\n", std::nullopt},
      {"Threads:\tmany\n", std::nullopt},
      {"Threads:\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_thread_count(c.text), c.count) << c.text;
}

// In a child process, which has the forking thread alone until it starts one (and a
// sanitizer's thread, which ThreadSanitizer starts in a forked process): one more thread
// is counted.
TEST(Thread, ThreadCountOfThisProcess) {
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    const std::optional<uint32_t> alone = process_thread_count();
    if (!alone.has_value() || *alone < 1) _exit(1);
    std::promise<void> done;
    // Blocks on the future so that the thread is still alive when counted; set_value must come
    // before join, or join would never return.
    std::thread waiting([&] { done.get_future().wait(); });
    const std::optional<uint32_t> with_one_more = process_thread_count();
    done.set_value();
    waiting.join();
    // An empty second count compares unequal and so also gives 2.
    _exit(with_one_more == *alone + 1 ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no count, 2: a second thread not counted";
}

TEST(Thread, ProcessorCounts) {
  EXPECT_GE(logical_processor_count(), 1u);
  EXPECT_LE(physical_core_count(), logical_processor_count());
}

}  // namespace
