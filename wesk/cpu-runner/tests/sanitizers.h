#pragma once

// Whether the tests run under ThreadSanitizer, which ends a forked child that starts a
// thread.
#if defined(__has_feature)
#define CPU_TEST_HAS_FEATURE(x) __has_feature(x)
#else
#define CPU_TEST_HAS_FEATURE(x) 0
#endif

namespace cpu_test {

#if defined(__SANITIZE_THREAD__) || CPU_TEST_HAS_FEATURE(thread_sanitizer)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif

}  // namespace cpu_test

#undef CPU_TEST_HAS_FEATURE
