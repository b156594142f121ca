// The session slot router's enter and complete, the pair every subgraph run makes,
// beside an uncontended std::mutex lock and unlock.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <mutex>

#include "runner/session_slot_router.h"

namespace {

using Router = nimort::SessionSlotRouter;

// One session per pool size, with one runner of that many slots.
uint64_t session_with_pool(int64_t slots) {
  static std::once_flag once[Router::kMaxSlots + 1];
  const uint64_t session = 0xBE7C4000 + static_cast<uint64_t>(slots);
  std::call_once(once[slots], [&] { Router::register_runner(session, static_cast<uint32_t>(slots)); });
  return session;
}

void BM_MutexLockUnlock(benchmark::State& state) {
  std::mutex mutex;
  for (auto _ : state) {
    mutex.lock();
    benchmark::ClobberMemory();
    mutex.unlock();
  }
}
BENCHMARK(BM_MutexLockUnlock);

// Each thread runs its own requests (its default request key) through the one runner:
// with more threads than slots, requests wait for each other.
void BM_EnterComplete(benchmark::State& state) {
  const uint64_t session = session_with_pool(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(Router::enter(session));
    Router::complete(session);
  }
}
BENCHMARK(BM_EnterComplete)->ArgName("pool")->Arg(1)->Arg(2)->Arg(8)->Threads(1)->Threads(8)->UseRealTime();

// Binds enter again for a request that holds its lease: served by the thread's lease cache.
void BM_CachedReentry(benchmark::State& state) {
  const uint64_t session = session_with_pool(state.range(0));
  Router::enter(session);
  for (auto _ : state) benchmark::DoNotOptimize(Router::enter(session));
  Router::complete(session);
}
BENCHMARK(BM_CachedReentry)->ArgName("pool")->Arg(8)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
