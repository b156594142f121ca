#pragma once

// The bound of a wait that a test expects to end (a job, a thread that must arrive, a peer
// that must answer). A machine with two shared cores, busy with other programs or slowed by
// a sanitizer, may take seconds where a quiet one takes microseconds, so the bound only
// turns a hang into a failure: a minute, never a figure of speed (bench/ measures those).

#include <chrono>
#include <thread>

namespace brelan_test {

inline constexpr std::chrono::seconds kHangGuard{60};
inline constexpr int kHangGuardMs = 60'000;

// Waits until done() holds, looking every millisecond, for the hang guard at most; whether
// it held.
template <typename Done>
bool eventually(Done done) {
  const auto give_up = std::chrono::steady_clock::now() + kHangGuard;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= give_up) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace brelan_test
