#include <gtest/gtest.h>
#include <limits.h>
#include <pthread.h>

#include <cstdlib>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "capi/guard.h"
#include "capi/last_error.h"
#include "nimort/nimort.h"
#include "thread_end_hooks.h"
#include "utils/thread_end.h"

// Allocation fails on a thread that sets this, so that storing an error text can be made
// to fail.
namespace {
thread_local bool t_refuse_allocation = false;
}  // namespace

// Not inlined, so that the compiler does not pair a new expression with the free below.
[[gnu::noinline]] void* operator new(std::size_t size) {
  if (t_refuse_allocation) throw std::bad_alloc();
  if (void* p = std::malloc(size != 0 ? size : 1)) return p;
  throw std::bad_alloc();
}
// The no-throw form too, so that every block the replaced delete frees came from malloc.
[[gnu::noinline]] void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (t_refuse_allocation) return nullptr;
  return std::malloc(size != 0 ? size : 1);
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using nimort::capi::guarded;
using nimort::capi::guarded_value;

struct NullWhat : std::exception {
  const char* what() const noexcept override { return nullptr; }
};

TEST(CapiGuard, ExceptionsBecomeStatusAndText) {
  struct Case {
    const char* what;
    std::function<int32_t()> body;
    int32_t status;
    std::string text;
  };
  const Case cases[] = {
      {"success", [] { return 0; }, 0, "before"},
      {"argument check", [] { return nimort::capi::fail("f: x is required"); }, -1, "f: x is required"},
      {"std::exception", []() -> int32_t { throw std::invalid_argument("bad value"); }, -1, "bad value"},
      {"runtime error text passes unchanged", []() -> int32_t { throw std::runtime_error("[a.cpp:1] [ERROR] m"); },
       -1, "[a.cpp:1] [ERROR] m"},
      {"null what()", []() -> int32_t { throw NullWhat(); }, -1, ""},
      {"not a std::exception", []() -> int32_t { throw 42; }, -1, "unknown error"},
  };
  for (const Case& c : cases) {
    nimort::capi::set_last_error("before");
    EXPECT_EQ(guarded(c.body), c.status) << c.what;
    EXPECT_STREQ(nimort_last_error(), c.text.c_str()) << c.what;
  }
  EXPECT_EQ(guarded([]() -> int32_t { throw 1; }, "nimort_bind_dorv_bo: unknown error"), -1);
  EXPECT_STREQ(nimort_last_error(), "nimort_bind_dorv_bo: unknown error");
}

TEST(CapiGuard, ValueFunctionsGiveTheNeutralValue) {
  EXPECT_EQ(guarded_value<uint64_t>(0, [] { return uint64_t{7}; }), 7u);
  EXPECT_EQ(guarded_value<const char*>("", []() -> const char* { throw std::runtime_error("no name"); }),
            std::string(""));
  EXPECT_STREQ(nimort_last_error(), "no name");
}

TEST(CapiLastError, FixedTextWhenTheTextCannotBeStored) {
  std::thread([] {
    nimort::capi::set_last_error("short");
    const std::string longer(200, 'x');
    t_refuse_allocation = true;
    nimort::capi::set_last_error(longer);
    t_refuse_allocation = false;
    EXPECT_STREQ(nimort_last_error(), nimort::capi::kLastErrorStoreFailed);
    EXPECT_EQ(nimort::capi::last_error(), nimort::capi::kLastErrorStoreFailed);

    // The guard stores through the same path, so an exception still gives -1.
    const std::logic_error error(std::string(100, 'y'));
    t_refuse_allocation = true;
    const int32_t status = guarded([&]() -> int32_t { throw error; });
    t_refuse_allocation = false;
    EXPECT_EQ(status, -1);
    EXPECT_STREQ(nimort_last_error(), nimort::capi::kLastErrorStoreFailed);

    // A text that can be stored replaces the fixed one.
    nimort::capi::set_last_error("stored", " again");
    EXPECT_STREQ(nimort_last_error(), "stored again");
  }).join();
}

// Texts set and read while the thread ends: from a thread_local destroyed after the
// runtime's own (made before the thread's first text), and in every round of a pthread
// key destructor run after the runtime's cleanups. A cleanup keeps the text readable, cut
// to 511 bytes; in the last round, where nothing could free a text any more, a new one
// is kept cut too.
TEST(CapiLastError, TextsWhileTheThreadEnds) {
  std::string from_thread_local;
  std::thread([&] {
    nimort::testing::t_at_end.work = [&] {
      nimort::capi::set_last_error("late", " text");
      from_thread_local = nimort_last_error();
    };
    nimort::capi::set_last_error("body");
  }).join();
  EXPECT_EQ(from_thread_local, "late text");

  SKIP_THE_LAST_ROUND_UNDER_TSAN();
  static const pthread_key_t key = [] {
    nimort::testing::thread_end_key();
    return nimort::testing::make_work_key();
  }();
  ASSERT_GT(static_cast<uint64_t>(key), nimort::testing::thread_end_key());
  std::vector<std::string> before;
  const std::vector<std::string> after = nimort::testing::in_every_round(
      key, [] { nimort::capi::set_last_error("body"); },
      [&] {
        before.push_back(nimort_last_error());
        nimort::capi::set_last_error(std::string(600, static_cast<char>('a' + before.size() - 1)));
        return std::string(nimort_last_error());
      });
  const size_t rounds = PTHREAD_DESTRUCTOR_ITERATIONS;
  ASSERT_EQ(after.size(), rounds);
  for (size_t round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(before[round], round == 0 ? "body" : std::string(511, static_cast<char>('a' + round - 1)));
    EXPECT_EQ(after[round], std::string(round + 1 < rounds ? 600 : 511, static_cast<char>('a' + round)));
  }
}

}  // namespace
