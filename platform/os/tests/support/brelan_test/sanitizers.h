#pragma once

// Whether the tests run under a sanitizer whose runtime cannot serve a forked child in
// every case: ThreadSanitizer ends a forked child that starts a thread (and reports the
// parent's threads), and the allocator of AddressSanitizer (of g++ 12 and clang 14) takes no
// lock around a fork, so a child forked while another thread allocates may wait for ever in
// its first allocation.
#if defined(__has_feature)
#define BRELAN_TEST_HAS_FEATURE(x) __has_feature(x)
#else
#define BRELAN_TEST_HAS_FEATURE(x) 0
#endif

namespace brelan_test {

#if defined(__SANITIZE_THREAD__) || BRELAN_TEST_HAS_FEATURE(thread_sanitizer)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif

#if defined(__SANITIZE_ADDRESS__) || BRELAN_TEST_HAS_FEATURE(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

}  // namespace brelan_test

#undef BRELAN_TEST_HAS_FEATURE
