#pragma once

// Whether the tests run under a sanitizer that changes what timing checks can tell:
// ThreadSanitizer ends a forked child that starts a thread, and its own locks put threads
// to sleep; AddressSanitizer's allocator and checks slow the pool's short critical sections
// past the spin on its lock, so that threads sleep on it.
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

#if defined(__SANITIZE_ADDRESS__) || CPU_TEST_HAS_FEATURE(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

}  // namespace cpu_test

#undef CPU_TEST_HAS_FEATURE
