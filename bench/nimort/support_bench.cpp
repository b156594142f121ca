/*
 * Times the support layer piece by piece: content checksums, weak-store lookups and pruning, and
 * task groups on a pool executor. The weak store is measured first on a hit and then on a
 * parent-to-child chain, with a bare unordered_map doing the same insertions as the yardstick for
 * the chain. Both task-group cases add to one atomic counter from many tiny tasks, so the time is
 * mostly scheduling; the second opens groups from inside pool tasks.
 */
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <unordered_map>
#include <vector>

#include "concurrency/executor.h"
#include "concurrency/task_group.h"
#include "utils/hash.h"
#include "utils/weak_store.h"

namespace {

using namespace nimort::concurrency;

void BM_ContentChecksum(benchmark::State& state) {
  std::vector<uint8_t> bytes(static_cast<size_t>(state.range(0)), 0x5A);
  for (auto _ : state) benchmark::DoNotOptimize(nimort::content_checksum(bytes.data(), bytes.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ContentChecksum)->Arg(1 << 20);

void BM_WeakStoreHit(benchmark::State& state) {
  // Static, so the four threads of the second case share one store. The value is held by keep for
  // the whole process, so the entry cannot expire between lookups.
  static nimort::WeakStore<std::vector<uint8_t>, int, nimort::ByteKeyHash> store;
  static auto keep = std::make_shared<int>(1);
  const std::vector<uint8_t> key = nimort::content_checksum("key", 3);
  // Creates the entry before timing starts, so that every lookup in the loop finds it.
  store.get_or_create(key, [] { return keep; });
  for (auto _ : state) benchmark::DoNotOptimize(store.get_or_create(key, [] { return keep; }));
}
BENCHMARK(BM_WeakStoreHit)->Threads(1)->Threads(4);

// A chain of live parent-to-child links built in a fresh store, then released with its
// root and pruned: the time per link should not grow with the length (a million links
// take well under a second), nor the entries the pruning visits per link (3 to 4).
// Beside it, the same number of insertions into a bare unordered_map of weak references.
void BM_WeakStoreChain(benchmark::State& state) {
  const auto links = static_cast<uint64_t>(state.range(0));
  uint64_t visits = 0;
  for (auto _ : state) {
    nimort::WeakStore<uint64_t, int> store;
    auto root = std::make_shared<int>(0);
    auto keep = std::make_shared<int>(1);
    store.store(0, root);
    // Key k hangs from key k - 1, so three links give 0 -> 1 -> 2 -> 3. All children share the
    // value that keep still owns: resetting root expires key 0 alone, and pruning gets to the
    // others only by following the links.
    for (uint64_t key = 1; key <= links; ++key) store.store_child(key, keep, key - 1);
    root.reset();
    benchmark::DoNotOptimize(store.prune_expired());
    // Overwritten, not summed: the counter below divides the visits of one store by its links,
    // whatever the number of iterations.
    visits = store.pruning_visits();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * links));
  state.counters["visits_per_link"] = static_cast<double>(visits) / static_cast<double>(links);
}
BENCHMARK(BM_WeakStoreChain)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

void BM_BareWeakMapChain(benchmark::State& state) {
  const auto links = static_cast<uint64_t>(state.range(0));
  for (auto _ : state) {
    std::unordered_map<uint64_t, std::weak_ptr<int>> live;
    std::unordered_map<uint64_t, std::vector<uint64_t>> dependents;
    auto keep = std::make_shared<int>(1);
    for (uint64_t key = 1; key <= links; ++key) {
      live[key] = keep;
      dependents[key - 1].push_back(key);
    }
    benchmark::DoNotOptimize(live.size());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * links));
}
BENCHMARK(BM_BareWeakMapChain)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

void BM_PoolTaskGroup(benchmark::State& state) {
  // Built outside the loop, so starting the pool is not part of the measured time.
  PoolExecutor pool({static_cast<uint64_t>(state.range(0)), {}, "bench"});
  std::atomic<int> sink{0};
  for (auto _ : state) {
    TaskGroup g(&pool);
    // Relaxed order is enough because the tasks only need the addition to be atomic; nothing reads
    // other data through sink.
    for (int i = 0; i < 64; ++i) g.run([&] { sink.fetch_add(1, std::memory_order_relaxed); });
    g.wait();
  }
  state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_PoolTaskGroup)->Arg(1)->Arg(3)->Arg(7);

void BM_NestedGroupSaturatedPool(benchmark::State& state) {
  PoolExecutor pool({static_cast<uint64_t>(state.range(0)), {}, "bench"});
  std::atomic<int> sink{0};
  for (auto _ : state) {
    TaskGroup outer(&pool);
    for (int i = 0; i < 8; ++i) {
      outer.run([&] {
        TaskGroup inner(&pool);
        for (int j = 0; j < 8; ++j) inner.run([&] { sink.fetch_add(1, std::memory_order_relaxed); });
        // This wait blocks a task that itself occupies the pool. Once every worker sits here, the
        // inner tasks can finish only if waiting threads run queued work themselves, which is the
        // situation the small pools provoke. One iteration makes 8 * 8 = 64 additions, as in the
        // flat case.
        inner.wait();
      });
    }
    outer.wait();
  }
}
BENCHMARK(BM_NestedGroupSaturatedPool)->Arg(1)->Arg(3)->Arg(7);

}  // namespace
