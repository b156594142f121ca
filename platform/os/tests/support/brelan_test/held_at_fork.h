#pragma once

// A fork while another thread is inside a short-held lock: the helper thread runs
// `enter(inside)`, where `enter` takes the lock (or calls what takes it) and calls `inside()`
// while holding it; the calling thread forks once the helper is in there. `inside()` keeps
// the helper in the lock until the fork was asked for, and a moment longer, so that a lock
// the fork does not hold is still held when the fork comes (the child then hangs on it and
// the hang guard ends it); a lock held across the fork makes the fork wait for the helper
// instead. Every test program can include it.

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "brelan_test/forked_children.h"
#include "brelan_test/hang_guard.h"

namespace brelan_test {

template <typename Enter, typename Body>
void fork_while_held(ForkedChildren& children, Enter enter, Body body) {
  std::atomic<bool> in{false}, forking{false};
  std::thread holder([&] {
    enter([&] {
      in.store(true);
      eventually([&] { return forking.load(); });
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
  });
  EXPECT_TRUE(eventually([&] { return in.load(); }));
  forking.store(true);
  children.fork(body);
  holder.join();
  children.wait_all();
}

}  // namespace brelan_test
