#pragma once

// What the graph engine's fork tests share: the status a forked child ends with, and the
// ways a child ends (exit() where it stands, or returning as from main, its automatic
// objects destroyed first). Forks are not tested under ThreadSanitizer or
// AddressSanitizer (brelan_test/forked_children.h says why).

#include <unistd.h>

#include <cstdlib>

#include "brelan_test/forked_children.h"
#include "brelan_test/hang_guard.h"

namespace graph_engine_test {

// Forks a child that ends with body()'s status (body may end it itself, with exit) and
// waits for it: brelan_test::exit_status_of's status (128 + SIGALRM: it hung past the hang
// guard).
template <typename Body>
int child_status(Body body) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::alarm(static_cast<unsigned>(brelan_test::kHangGuard.count()));
    ::_exit(body());
  }
  return brelan_test::exit_status_of(child);
}

// How a child ends: exit(status) from where it stands (what it made stays), or as a
// return from main does: the function returns (its automatic objects are destroyed), and
// exit then runs the thread's thread-local destructors and the static destructors.
enum class ChildEnd { kExit, kReturnFromMain };

// Runs `main_like(finish)` and ends the child with its status. `main_like` ends with
// `return finish(status)`: with kExit, finish exits where it stands; with kReturnFromMain it
// returns the status. A status returned before (a failure found early) ends it either way.
template <typename MainLike>
[[noreturn]] void end_child(ChildEnd end, MainLike main_like) {
  if (end == ChildEnd::kExit) std::exit(main_like([](int status) -> int { std::exit(status); }));
  std::exit(main_like([](int status) { return status; }));
}

}  // namespace graph_engine_test
