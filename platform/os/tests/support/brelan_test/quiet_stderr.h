#pragma once

// fd 2 pointed at /dev/null while it lives, for a test that floods the log (a forked child
// inherits it so). A sanitizer's reports still go to the real standard error meanwhile. Every
// test program can include it (cmake/Testing.cmake adds this folder).

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

// The sanitizers' runtime, where the program has one: where their reports go.
extern "C" void __sanitizer_set_report_fd(void* fd) __attribute__((weak));

namespace brelan_test {

class QuietStderr {
 public:
  QuietStderr() : saved_(::dup(2)) {
    std::fflush(stderr);
    report_to(saved_);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::close(null);
  }
  ~QuietStderr() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    report_to(2);
    ::close(saved_);
  }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  static void report_to(int fd) {
    if (__sanitizer_set_report_fd != nullptr) __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
  }

  int saved_;
};

}  // namespace brelan_test
