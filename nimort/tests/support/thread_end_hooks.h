#pragma once

// Work a test leaves for the end of a thread, in the ways a host does it: in the
// destructor of a C++ thread_local of its own, or in a pthread key destructor.

#include <pthread.h>

#include <cstdlib>
#include <functional>

namespace nimort::testing {

// Runs `work` when the thread's C++ thread_locals are destroyed: set it before the
// thread's first call into the runtime to have it run after the runtime's own
// thread_locals are gone, after that call to have it run before.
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

}  // namespace nimort::testing
