#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "nimort/nimort.h"
#include "runner/session_slot_router.h"

namespace {

using nimort::RequestKey;
using Router = nimort::SessionSlotRouter;

struct StressSession {
  uint64_t key = 0;
  uint32_t runners = 1;
  // Which request the test believes holds each slot (0: none).
  std::array<std::atomic<uintptr_t>, Router::kMaxSlots> owner{};
};

// Eight threads run random requests over sessions of 1 to 3 runners sharing 1 to 3
// slots: whole passes over every runner (entering each one twice, as bind and run do),
// unused leases abandoned, and requests dropped part way. Each slot has an owner record
// that the request claims when it gets a new lease and gives back just before the call
// that frees the slot: two requests in one slot at once show as a failed claim.
TEST(SessionSlotRouterStress, EightThreadsNeverShareASlot) {
  constexpr int kThreads = 8;
  constexpr int kIterations = 1500;
  const std::vector<std::pair<uint32_t, uint32_t>> shapes = {{1, 1}, {2, 2}, {3, 2}, {2, 3}, {1, 3}};
  std::vector<StressSession> sessions(shapes.size());
  for (size_t i = 0; i < shapes.size(); ++i) {
    sessions[i].key = 0x57E55000 + i;
    sessions[i].runners = shapes[i].first;
    for (uint32_t r = 0; r < shapes[i].first; ++r) Router::register_runner(sessions[i].key, shapes[i].second);
  }

  std::atomic<int> violations{0};
  std::atomic<int> requests_done{0};
  auto worker = [&](int thread_index) {
    std::mt19937 rng(1234u + static_cast<unsigned>(thread_index));
    for (int iteration = 0; iteration < kIterations; ++iteration) {
      StressSession& session = sessions[rng() % sessions.size()];
      const uint64_t s = session.key;
      // How the request is named: a key given to the router, a key set by a request
      // scope, or the thread's own key.
      const int naming = static_cast<int>(rng() % 3);
      const uintptr_t explicit_key = (static_cast<uintptr_t>(thread_index + 1) << 32) | static_cast<uintptr_t>(iteration);
      nimort_session_request_handle scope = nullptr;
      RequestKey argument = nullptr;
      uintptr_t owner_key = reinterpret_cast<uintptr_t>(nimort::default_request_key());
      if (naming == 0) {
        argument = reinterpret_cast<RequestKey>(explicit_key);
        owner_key = explicit_key;
      } else if (naming == 1) {
        if (nimort_session_request_begin(reinterpret_cast<void*>(explicit_key), &scope) != 0) ++violations;
        owner_key = explicit_key;
      }

      uint32_t slot = 0;
      auto enter = [&](bool first) {
        bool is_new = false;
        const uint32_t got = Router::enter(s, argument, &is_new);
        if (first) {
          slot = got;
          uintptr_t expected = 0;
          if (!is_new || !session.owner[got].compare_exchange_strong(expected, owner_key)) ++violations;
        } else if (got != slot || is_new || session.owner[got].load() != owner_key) {
          ++violations;
        }
      };
      auto give_back = [&] {
        uintptr_t expected = owner_key;
        if (!session.owner[slot].compare_exchange_strong(expected, 0)) ++violations;
      };

      const unsigned action = rng() % 10;
      if (action < 7) {
        for (uint32_t runner = 0; runner < session.runners; ++runner) {
          enter(runner == 0);
          enter(false);
          if (runner + 1 == session.runners) give_back();
          Router::complete(s, argument);
        }
      } else if (action < 8) {
        enter(true);
        give_back();
        Router::abandon_if_idle(s, argument);
      } else {
        enter(true);
        if (session.runners > 1) {
          Router::complete(s, argument);
          enter(false);
        }
        give_back();
        nimort::drop_request(nimort::resolve_request_key(argument));
      }
      if (scope != nullptr) nimort_session_request_end(scope);
      ++requests_done;
    }
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(violations.load(), 0);
  EXPECT_EQ(requests_done.load(), kThreads * kIterations);
  for (size_t i = 0; i < sessions.size(); ++i) {
    const auto view = Router::inspect(sessions[i].key);
    ASSERT_TRUE(view.has_value());
    EXPECT_TRUE(view->leases.empty()) << "session " << i;
    EXPECT_EQ(view->free_slots, std::vector<bool>(shapes[i].second, true)) << "session " << i;
    for (uint32_t r = 0; r < sessions[i].runners; ++r) Router::unregister_runner(sessions[i].key, false);
  }
}

}  // namespace
