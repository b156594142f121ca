#pragma once

// What the randomized tests of the runner share: the generator and its helpers, the seed of
// a run (printed, and read from an environment variable of the test's own to replay it),
// and the steps of the driving thread, which a watchdog bounds: a step that outlasts its
// bound ends the process with a message naming the step and the seed, since a job, a
// construction or a destruction that never ends would keep the test from ending too.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "brelan_test/hang_guard.h"

namespace runner_test {

using Rng = std::mt19937_64;

inline int below(Rng& rng, std::size_t n) { return static_cast<int>(rng() % n); }
inline bool chance(Rng& rng, int percent) { return below(rng, 100) < percent; }
inline void pause_us(int us) { std::this_thread::sleep_for(std::chrono::microseconds(us)); }

template <typename T>
const T& any_of(Rng& rng, const std::vector<T>& items) {
  return items[static_cast<std::size_t>(below(rng, items.size()))];
}

// What the driving thread does now, for the message of a hang or a fault.
inline constinit std::atomic<const char*> g_step{"starting"};
inline constinit std::atomic<int> g_step_number{0};
inline constinit std::atomic<std::int64_t> g_step_deadline{INT64_MAX};
inline constinit std::atomic<std::uint64_t> g_seed{0};
inline constinit std::atomic<const char*> g_seed_variable{""};
// Called by the watchdog before it ends the process, where set: what the test can tell of
// the state it hung in.
inline constinit std::atomic<void (*)()> g_on_hang{nullptr};

// Whether the calling thread is the driving one, whose steps the watchdog bounds (the
// others' waits end within a step of it).
inline thread_local bool t_drives = false;

inline std::int64_t now_ticks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

inline void step(const char* what, std::chrono::seconds bound = brelan_test::kHangGuard) {
  if (!t_drives) return;
  g_step.store(what);
  g_step_number.fetch_add(1);
  g_step_deadline.store((std::chrono::steady_clock::now() + bound).time_since_epoch().count());
}

// The seed of this run: `variable`'s value where it is set, else the time. Printed with the
// way to replay it, and kept for the watchdog's message.
inline std::uint64_t seed_of_run(const char* variable) {
  const char* text = std::getenv(variable);
  const std::uint64_t seed =
      text != nullptr ? std::strtoull(text, nullptr, 0)
                      : static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  g_seed.store(seed);
  g_seed_variable.store(variable);
  std::printf("[   seed   ] %llu (%s=%llu replays it)\n", static_cast<unsigned long long>(seed), variable,
              static_cast<unsigned long long>(seed));
  std::fflush(stdout);
  return seed;
}

// Ends the process where a step of the driving thread outlasts its bound.
class Watchdog {
 public:
  Watchdog() : thread_([this] { watch(); }) {}
  ~Watchdog() {
    stop_.store(true);
    thread_.join();
    g_step_deadline.store(INT64_MAX);
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  void watch() {
    while (!stop_.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (now_ticks() > g_step_deadline.load()) {
        // On standard output too: a test may have standard error pointed elsewhere.
        for (FILE* out : {stdout, stderr}) {
          std::fprintf(out, "hung: step %d (%s), seed %llu (%s=%llu replays it)\n", g_step_number.load(),
                       g_step.load(), static_cast<unsigned long long>(g_seed.load()), g_seed_variable.load(),
                       static_cast<unsigned long long>(g_seed.load()));
          std::fflush(out);
        }
        if (void (*tell)() = g_on_hang.load()) tell();
        std::abort();
      }
    }
  }
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace runner_test
