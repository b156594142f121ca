#pragma once

// fd 2 pointed at /dev/null while it lives, for a test that floods the log (a forked child
// inherits it so). Every test program can include it (cmake/Testing.cmake adds this folder).

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace brelan_test {

class QuietStderr {
 public:
  QuietStderr() : saved_(::dup(2)) {
    std::fflush(stderr);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::close(null);
  }
  ~QuietStderr() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
  }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  int saved_;
};

}  // namespace brelan_test
