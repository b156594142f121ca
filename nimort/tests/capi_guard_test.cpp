#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "capi/guard.h"
#include "capi/last_error.h"
#include "nimort/nimort.h"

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

}  // namespace
