// The automatic context ids of secondary slots asked for from many threads at once.

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "nimort/nimort.h"
#include "runner/session_slot_router.h"

namespace {

using Router = nimort::SessionSlotRouter;

// Eight threads ask for slots 1 to 16 of four sessions together, each in an order of its
// own (some from the highest slot down, which makes all the lower ones at once): every
// thread gets the one id the router keeps per (session, slot), and no two are equal.
TEST(SessionSlotRouterThreads, SlotContextIdsAgreeAcrossThreads) {
  constexpr int kThreads = 8;
  constexpr int kSessions = 4;
  constexpr uint32_t kSlots = 16;
  constexpr uint64_t kBase = 0x51070C1D0000ull;
  std::vector<std::vector<uint32_t>> seen(kThreads, std::vector<uint32_t>(kSessions * kSlots, 0));
  std::atomic<int> waiting{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      waiting.fetch_sub(1);
      while (waiting.load() > 0) std::this_thread::yield();
      for (uint32_t step = 0; step < kSessions * kSlots; ++step) {
        const int session = static_cast<int>((step + static_cast<uint32_t>(t)) % kSessions);
        const uint32_t k = step / kSessions;
        const uint32_t slot = t % 2 == 0 ? k + 1 : kSlots - k;
        seen[t][session * kSlots + slot - 1] = Router::slot_context_id(kBase + static_cast<uint64_t>(session), slot);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::set<uint32_t> all;
  for (int s = 0; s < kSessions; ++s) {
    SCOPED_TRACE(::testing::Message() << "session " << s);
    const auto kept = Router::inspect(kBase + static_cast<uint64_t>(s));
    ASSERT_TRUE(kept.has_value());
    ASSERT_EQ(kept->context_ids.size(), kSlots);
    for (int t = 0; t < kThreads; ++t) {
      const std::vector<uint32_t> got(seen[t].begin() + s * kSlots, seen[t].begin() + (s + 1) * kSlots);
      EXPECT_EQ(got, kept->context_ids) << "thread " << t;
    }
    for (uint32_t id : kept->context_ids) {
      EXPECT_GE(id, NIMORT_AUTO_CONTEXT_BASE);
      all.insert(id);
    }
    Router::unregister_runner(kBase + static_cast<uint64_t>(s), false);
  }
  EXPECT_EQ(all.size(), static_cast<size_t>(kSessions) * kSlots);
}

}  // namespace
