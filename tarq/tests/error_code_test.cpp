#include "tarq/util/error_code.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "brelan_test/forked_children.h"
#include "brelan_test/held_at_fork.h"

namespace {

TEST(ErrorCode, SampleEntryAndReplacement) {
  auto& registry = kestra::error_code_map();
  ASSERT_EQ(registry.count("ERROR_SAMPLE"), 1u);
  auto sample = registry.at("ERROR_SAMPLE");
  EXPECT_EQ(sample->id, "ERROR_SAMPLE");
  EXPECT_EQ(sample->description, "Error without ID assigned occur!");
  EXPECT_EQ(sample->extra1, "");
  EXPECT_EQ(sample->extra2, "");
  EXPECT_EQ(kestra::find_error_code("ERROR_SAMPLE"), sample);
  EXPECT_EQ(kestra::find_error_code("ERROR_NOT_THERE"), nullptr);

  kestra::register_error_code("ERROR_SAMPLE", "replaced");
  EXPECT_EQ(registry.at("ERROR_SAMPLE")->description, "replaced");
  // The old entry lives on while somebody holds it.
  EXPECT_EQ(sample->description, "Error without ID assigned occur!");
  kestra::register_error_code("ERROR_SAMPLE", "Error without ID assigned occur!");
}

// Threads register codes of their own and replace one shared code while others look codes
// up and walk the map under the registry's lock: every code ends up there once with its
// text, and a code once found is never missing later.
TEST(ErrorCode, ThreadsRegisterAndReadAtOnce) {
  constexpr int kWriters = 4, kReaders = 2, kEach = 1000;
  std::atomic<int> writers_done{0};
  std::atomic<bool> wrong{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        kestra::register_error_code("ERROR_T" + std::to_string(w) + "_" + std::to_string(i), "text " + std::to_string(i));
        kestra::register_error_code("ERROR_SHARED", "by " + std::to_string(w));
      }
      ++writers_done;
    });
  for (int r = 0; r < kReaders; ++r)
    threads.emplace_back([&] {
      for (unsigned n = 0; writers_done.load() < kWriters; ++n) {
        const auto shared = kestra::find_error_code("ERROR_SHARED");
        if (shared && shared->description.rfind("by ", 0) != 0) wrong = true;
        // Once found, a code of the first writer stays.
        const std::string id = "ERROR_T0_" + std::to_string(n % kEach);
        if (kestra::find_error_code(id) && !kestra::find_error_code(id)) wrong = true;
        if (n % 256 != 0) continue;
        kestra::ErrorCodeLock lock;
        std::size_t walked = 0;
        for (const auto& [key, code] : kestra::error_code_map()) walked += key == code->id;
        if (walked != kestra::error_code_map().size()) wrong = true;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(wrong.load());
  for (int w = 0; w < kWriters; ++w)
    for (int i = 0; i < kEach; ++i) {
      const auto code = kestra::find_error_code("ERROR_T" + std::to_string(w) + "_" + std::to_string(i));
      ASSERT_NE(code, nullptr) << w << " " << i;
      EXPECT_EQ(code->description, "text " + std::to_string(i));
    }
}

// A child forked while another thread holds the registry's lock registers and finds codes.
TEST(ErrorCode, AChildForkedWhileTheRegistryIsHeldUsesIt) {
  BRELAN_SKIP_UNLESS_FORKS_ARE_TESTED();
  brelan_test::ForkedChildren children;
  brelan_test::fork_while_held(
      children,
      [](auto inside) {
        kestra::ErrorCodeLock lock;
        inside();
      },
      [] {
        kestra::register_error_code("ERROR_CHILD", "made in the child");
        const auto code = kestra::find_error_code("ERROR_CHILD");
        return code && code->description == "made in the child" ? 0 : 1;
      });
  EXPECT_EQ(children.hung, 0);
  EXPECT_EQ(children.wrong, 0);
}

TEST(ErrorCode, LibraryNameAndLogFolder) {
  EXPECT_EQ(kestra::library_name, "KESTRA");
  // ctest starts the program in its build folder, which is still the working directory.
  EXPECT_EQ(kestra::default_log_dir, (std::filesystem::current_path() / "log").string());
}

}  // namespace
