#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>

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
  static nimort::WeakStore<std::vector<uint8_t>, int, nimort::ByteKeyHash> store;
  static auto keep = std::make_shared<int>(1);
  const std::vector<uint8_t> key = nimort::content_checksum("key", 3);
  store.get_or_create(key, [] { return keep; });
  for (auto _ : state) benchmark::DoNotOptimize(store.get_or_create(key, [] { return keep; }));
}
BENCHMARK(BM_WeakStoreHit)->Threads(1)->Threads(4);

void BM_PoolTaskGroup(benchmark::State& state) {
  PoolExecutor pool({static_cast<uint64_t>(state.range(0)), {}, "bench"});
  std::atomic<int> sink{0};
  for (auto _ : state) {
    TaskGroup g(&pool);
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
        inner.wait();
      });
    }
    outer.wait();
  }
}
BENCHMARK(BM_NestedGroupSaturatedPool)->Arg(1)->Arg(3)->Arg(7);

}  // namespace
