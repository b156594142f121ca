#pragma once

// Work a test leaves for the end of a thread, in the ways a host does it: in the
// destructor of a C++ thread_local of its own, or in a pthread key destructor (run after
// every C++ thread_local of the thread).

#include <pthread.h>

#include <cstdlib>
#include <functional>

namespace brelan_test {

// Runs `work` when the thread's C++ thread_locals are destroyed: set before the thread's
// first call into a library, it runs after that library's own thread_locals are gone; set
// after that call, before.
struct AtThreadLocalEnd {
  std::function<void()> work;
  ~AtThreadLocalEnd() {
    if (work) work();
  }
};
inline thread_local AtThreadLocalEnd t_at_end;

// A key whose value is a std::function<void()> to run when the thread ends.
inline pthread_key_t make_work_key() {
  pthread_key_t key;
  if (pthread_key_create(&key, [](void* work) { (*static_cast<std::function<void()>*>(work))(); }) != 0)
    std::abort();
  return key;
}

}  // namespace brelan_test
