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
#include "counted_new.h"
#include "nimort/nimort.h"
#include "thread_end_hooks.h"
#include "utils/thread_end.h"

namespace {

using nimort::capi::guarded;
using nimort::capi::guarded_value;
using nimort::testing::t_refuse_allocation;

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
  SKIP_UNLESS_ALLOCATION_CAN_FAIL();
  std::thread([] {
    nimort::capi::set_last_error("short");
    // Longer than the thread's fixed room, so kept on the heap.
    const std::string longer(600, 'x');
    t_refuse_allocation = true;
    nimort::capi::set_last_error(longer);
    t_refuse_allocation = false;
    EXPECT_STREQ(nimort_last_error(), nimort::capi::kLastErrorStoreFailed);
    EXPECT_EQ(nimort::capi::last_error(), nimort::capi::kLastErrorStoreFailed);

    // The guard stores through the same path, so an exception still gives -1.
    const std::logic_error error(std::string(700, 'y'));
    t_refuse_allocation = true;
    const int32_t status = guarded([&]() -> int32_t { throw error; });
    t_refuse_allocation = false;
    EXPECT_EQ(status, -1);
    EXPECT_STREQ(nimort_last_error(), nimort::capi::kLastErrorStoreFailed);

    // A text that can be stored replaces the fixed one; one that fits the room needs no
    // allocation.
    nimort::capi::set_last_error("stored", " again");
    EXPECT_STREQ(nimort_last_error(), "stored again");
    t_refuse_allocation = true;
    nimort::capi::set_last_error("short", " too");
    t_refuse_allocation = false;
    EXPECT_STREQ(nimort_last_error(), "short too");
    nimort::capi::set_last_error(longer);
    EXPECT_EQ(nimort::capi::last_error(), longer);
    // The text itself as a part of the next one.
    nimort::capi::set_last_error("again: ", nimort::capi::last_error());
    EXPECT_EQ(nimort::capi::last_error(), "again: " + longer);
    nimort::capi::set_last_error("a", "b");
    nimort::capi::set_last_error(nimort::capi::last_error(), nimort::capi::last_error());
    EXPECT_STREQ(nimort_last_error(), "abab");
  }).join();
}

namespace t = nimort::testing;

std::string repeated(const std::string& piece, size_t times) {
  std::string text;
  for (size_t i = 0; i < times; ++i) text += piece;
  return text;
}

// Texts set and read while the thread ends: from a thread_local destroyed after the
// runtime's own (made before the thread's first text), and in every round of a pthread
// key destructor, whether its key was made before or after the runtime's and whether the
// thread failed in its body first. A text too long for the thread's fixed room is kept
// whole until the runtime's cleanup at the end of the round, then read cut to 511 bytes;
// none stays after the thread.
TEST(CapiLastError, TextsWhileTheThreadEnds) {
  std::string from_thread_local;
  std::thread([&] {
    t::t_at_end.work = [&] {
      nimort::capi::set_last_error("late", " text");
      from_thread_local = nimort_last_error();
    };
    nimort::capi::set_last_error("body");
  }).join();
  EXPECT_EQ(from_thread_local, "late text");

  SKIP_THE_LAST_ROUND_UNDER_TSAN();
  t::expect_the_runtime_key_runs_last(t::key_made_after());
  for (const t::RoundCase& c : t::kRoundCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> before;
    std::vector<std::string> after;
    const long kept = t::blocks_kept_by([&] {
      before.clear();
      before.reserve(t::kRounds);
      after = t::in_every_round(
          c.key(), [&] { if (c.called_before) nimort::capi::set_last_error("body"); },
          [&](size_t round) {
            before.push_back(nimort_last_error());
            nimort::capi::set_last_error(std::string(600, static_cast<char>('a' + round)));
            return std::string(nimort_last_error());
          });
    });
    EXPECT_EQ(kept, 0);
    ASSERT_EQ(after.size(), t::kRounds);
    ASSERT_EQ(before.size(), t::kRounds);
    for (size_t round = 0; round < t::kRounds; ++round) {
      SCOPED_TRACE(round);
      const std::string first = c.called_before ? "body" : "";
      EXPECT_EQ(before[round], round == 0 ? first : std::string(511, static_cast<char>('a' + round - 1)));
      EXPECT_EQ(after[round], std::string(600, static_cast<char>('a' + round)));
    }
  }
}

// A text read once and held by the host stays valid while the thread ends, read from a
// key destructor in every round; one too long for the thread's fixed room only through
// the first round, after which the runtime's cleanup cuts it on a character boundary.
// The room holds 511 bytes and the end of the text: the texts just past it are long ones.
TEST(CapiLastError, AHeldTextStaysValidWhileTheThreadEnds) {
  SKIP_THE_LAST_ROUND_UNDER_TSAN();
  struct Case {
    const char* name;
    std::string text;
    std::string cut;      // what is read after the first round
    std::string earlier;  // set before the text, when not empty
  };
  const Case cases[] = {
      {"a short text", "the host keeps this", "the host keeps this", ""},
      {"a text of the room's size", std::string(511, 'r'), std::string(511, 'r'), ""},
      {"a text one byte past the room", std::string(512, 'p'), std::string(511, 'p'), ""},
      {"a text one byte past the room after a longer one", std::string(512, 'p'), std::string(511, 'p'),
       std::string(600, 'l')},
      {"a text two bytes past the room after a longer one", std::string(513, 'q'), std::string(511, 'q'),
       std::string(600, 'l')},
      {"a text of the room's size after a longer one", std::string(511, 'r'), std::string(511, 'r'),
       std::string(600, 'l')},
      {"a long text", std::string(600, 'h'), std::string(511, 'h'), ""},
      // 511 bytes would end on the first byte of a character.
      {"a long text of two-byte characters", repeated("\xc3\xa9", 400), repeated("\xc3\xa9", 255), ""},
      {"a long text of four-byte characters", "ab" + repeated("\xf0\x9f\x98\x80", 200),
       "ab" + repeated("\xf0\x9f\x98\x80", 127), ""},
  };
  for (const bool made_after : {false, true}) {
    const pthread_key_t key = made_after ? t::key_made_after() : t::g_key_made_before;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (made_after ? ", key made after the runtime's" : ", key made before"));
      const char* held = nullptr;
      const bool long_text = c.text.size() > 511;
      const std::vector<std::string> outcomes = t::in_every_round(
          key,
          [&] {
            if (!c.earlier.empty()) nimort::capi::set_last_error(c.earlier);
            nimort::capi::set_last_error(c.text);
            held = nimort_last_error();
          },
          [&](size_t round) {
            const std::string read = nimort_last_error();
            if (round > 0 && long_text) return read;
            return std::string(held) == read ? read : "held: " + std::string(held) + ", read: " + read;
          });
      ASSERT_EQ(outcomes.size(), t::kRounds);
      for (size_t round = 0; round < t::kRounds; ++round)
        EXPECT_EQ(outcomes[round], round == 0 ? c.text : c.cut) << round;
    }
  }
}

// A text that could not be stored just before the thread ends stays the fixed text
// through the runtime's cleanup, which has an older long text to let go.
TEST(CapiLastError, TheFixedTextStaysThroughTheThreadsEnd) {
  SKIP_THE_LAST_ROUND_UNDER_TSAN();
  SKIP_UNLESS_ALLOCATION_CAN_FAIL();
  const std::vector<std::string> outcomes = t::in_every_round(
      t::key_made_after(),
      [] {
        nimort::capi::set_last_error(std::string(600, 'o'));
        const std::string unstorable(700, 'p');
        t_refuse_allocation = true;
        nimort::capi::set_last_error(unstorable);
        t_refuse_allocation = false;
      },
      [](size_t) { return std::string(nimort_last_error()); });
  EXPECT_EQ(outcomes, std::vector<std::string>(t::kRounds, nimort::capi::kLastErrorStoreFailed));
}

}  // namespace
