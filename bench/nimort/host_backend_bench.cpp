// The buffer manager's hit path against a bare weak-store hit plus the byte comparison,
// and one CPU backend execution of "add_bf16" against a direct call of the op on the same
// memory: the figures show what the layers add per call.

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "backend/buffer_manager.h"
#include "backend/content_store.h"
#include "backend/cpu/cpu_allocator.h"
#include "backend/cpu/cpu_backend.h"
#include "backend/cpu/cpu_context.h"
#include "cpu_builtin_ops/add_bf16_cpu.h"
#include "utils/hash.h"
#include "utils/weak_store.h"

namespace {

using namespace nimort;

// Measures two layers against the bare work beneath them: a buffer manager lookup beside a
// weak-store find with memcmp, and a CPU backend execution beside a direct call of the same op.
// The lookup pair fills its buffers from one repeatable byte pattern, and the execution pair
// builds its arguments from one struct, so each pair works on equal data. Setup, including the
// first allocation, key and argument binding, stays outside the timed loops.
std::vector<uint8_t> weights(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 131 + 7);
  return bytes;
}

// range(0): bytes; range(1): 1 keys by the record's checksum, 0 by the content of the bytes.
void BM_BufferManagerHit(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  const std::vector<uint8_t> bytes = weights(size);
  auto allocator = std::make_shared<CpuAllocator>(std::make_shared<CpuContext>(nullptr));
  BufferManager manager(allocator);
  BufferInfo info;
  info.size = size;
  info.access = BufferAccess::ReadOnly;
  info.source_type = SrcType::CopyData;
  // The checksum is computed here, before timing starts. With range(1) at 0 the field stays unset
  // and the manager has to key by the bytes themselves.
  if (state.range(1) != 0) info.checksum = content_checksum(bytes.data(), size);
  // Runs when the manager has no matching buffer. It copies the source bytes in, so that a later
  // comparison with them succeeds.
  auto factory = [&] {
    std::shared_ptr<IBuffer> buffer = allocator->allocate(size, BufferAccess::ReadOnly);
    std::memcpy(buffer->data(), bytes.data(), size);
    return buffer;
  };
  // This first call creates the buffer, and held owns it throughout the loop, so later calls with
  // the same bytes and info can return it instead of running the factory.
  const std::shared_ptr<IBuffer> held = manager.allocate_with_factory(bytes.data(), size, info, factory);
  for (auto _ : state) {
    std::shared_ptr<IBuffer> hit = manager.allocate_with_factory(bytes.data(), size, info, factory);
    benchmark::DoNotOptimize(hit);
  }
  // Comparing pointers outside the timed loop shows whether the manager still returns the first
  // buffer; a different one means that the figure did not measure hits.
  if (manager.allocate_with_factory(bytes.data(), size, info, factory) != held) state.SkipWithError("not a hit");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_BufferManagerHit)->Args({4096, 1})->Args({4096, 0})->Args({16 << 20, 1})->Args({16 << 20, 0});

void BM_WeakStoreHitAndMemcmp(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  const std::vector<uint8_t> bytes = weights(size);
  auto allocator = std::make_shared<CpuAllocator>(std::make_shared<CpuContext>(nullptr));
  std::shared_ptr<IBuffer> buffer = allocator->allocate(size, BufferAccess::ReadOnly);
  std::memcpy(buffer->data(), bytes.data(), size);
  WeakStore<std::vector<uint8_t>, IBuffer, ByteKeyHash> store;
  // The key is built once, so this peer's figure holds no checksum cost, only the find and the
  // byte comparison.
  const std::vector<uint8_t> key = content_store_key(allocator->content_scope(), content_checksum(bytes.data(), size));
  store.store(key, buffer);
  for (auto _ : state) {
    std::shared_ptr<IBuffer> hit = store.find(key);
    // The hit is used without a null test, which relies on the local buffer keeping the stored
    // object alive until the loop ends.
    const bool equal = std::memcmp(hit->data(), bytes.data(), size) == 0;
    benchmark::DoNotOptimize(equal);
    benchmark::DoNotOptimize(hit);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_WeakStoreHitAndMemcmp)->Arg(4096)->Arg(16 << 20);

// The four arguments of "add_bf16" for `count` elements.
struct AddBf16Args {
  // The vectors get their final size here and must not be resized later, because both benchmarks
  // keep raw pointers into them and to count.
  explicit AddBf16Args(uint32_t n) : count(n), in0(n, 0x3F80), in1(n, 0x3B00), out(n) {}
  uint32_t count;
  std::vector<uint16_t> in0, in1, out;
};

void BM_CpuBackendExecuteAddBf16(benchmark::State& state) {
  AddBf16Args args(static_cast<uint32_t>(state.range(0)));
  auto context = std::make_shared<CpuContext>(nullptr);
  CpuBackend backend(context);
  // The kernel is chosen first, then its arguments are bound, then it is executed. Sizes are in
  // bytes: two per element for the vectors and four for the count.
  backend.init_kernel("add_bf16");
  // Holds the returned buffers for the whole loop. Since args is declared first, it is destroyed
  // last and outlives everything that points into it.
  std::vector<std::shared_ptr<IBuffer>> bound;
  bound.push_back(backend.bind_run_arg(0, args.in0.data(), args.in0.size() * 2, BufferAccess::ReadOnly));
  bound.push_back(backend.bind_run_arg(1, args.in1.data(), args.in1.size() * 2, BufferAccess::ReadOnly));
  bound.push_back(backend.bind_run_arg(2, args.out.data(), args.out.size() * 2, BufferAccess::ReadWrite));
  bound.push_back(backend.bind_run_arg(3, &args.count, 4, BufferAccess::ReadOnly));
  for (auto _ : state) {
    backend.execute();
    benchmark::DoNotOptimize(args.out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_CpuBackendExecuteAddBf16)->Arg(16)->Arg(1024)->Arg(65536);

void BM_AddBf16Direct(benchmark::State& state) {
  AddBf16Args args(static_cast<uint32_t>(state.range(0)));
  // The same order as the bound indices 0 to 3: two inputs, output, then the address of the count.
  void* ptrs[4] = {args.in0.data(), args.in1.data(), args.out.data(), &args.count};
  for (auto _ : state) {
    add_bf16_cpu(ptrs, 4);
    benchmark::DoNotOptimize(args.out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
// The sizes match the backend's rows so that they can be compared pairwise. At 16 elements the
// layer's fixed cost weighs most; at 65536 the additions do.
BENCHMARK(BM_AddBf16Direct)->Arg(16)->Arg(1024)->Arg(65536);

}  // namespace
