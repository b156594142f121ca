// What a first call of a vault accessor costs: allocating the entry string and inflating
// straight into it, for one-chunk and two-chunk streams. The yardstick is zlib's own
// uncompress of the same stream into a buffer allocated (and touched) beforehand.
// Also: the cost of later calls, which only return the built string.

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "inflate.h"
#include "opvault/opvault.h"

namespace {

constexpr std::uint32_t kChunk = 4194304;

// Bytes shaped like kernel binaries: instruction words from a small repertoire with
// some varying fields, which compress about as well as the real vault (roughly 10:1).
std::string kernel_like(std::size_t size) {
  std::mt19937 rng(42);
  std::vector<std::uint32_t> repertoire(64);
  for (auto& w : repertoire) w = rng();
  std::string out(size, '\0');
  for (std::size_t i = 0; i + 4 <= size; i += 4) {
    std::uint32_t w = repertoire[rng() % 4 + (i / 4096) % 60];
    if (rng() % 64 == 0) w ^= rng() & 0xFF;
    std::memcpy(out.data() + i, &w, 4);
  }
  return out;
}

struct Stream {
  std::uint32_t size;
  std::string bytes;
};

const Stream& stream(std::size_t size) {
  static std::map<std::size_t, Stream> cache;
  auto it = cache.find(size);
  if (it == cache.end()) {
    const std::string data = kernel_like(size);
    uLongf n = compressBound(data.size());
    std::string z(n, '\0');
    compress2(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(data.data()), data.size(), 6);
    z.resize(n);
    it = cache.emplace(size, Stream{static_cast<std::uint32_t>(size), std::move(z)}).first;
  }
  return it->second;
}

const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

void report(benchmark::State& state, const Stream& s) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * s.size);
  state.counters["ratio"] = static_cast<double>(s.size) / static_cast<double>(s.bytes.size());
}

// An entry string lives until the library unloads, so freeing it is no cost of a first
// access: it happens with the clock stopped.
void discard(benchmark::State& state, std::string& out) {
  state.PauseTiming();
  std::string().swap(out);
  state.ResumeTiming();
}

void BM_VaultInflate(benchmark::State& state) {
  const Stream& s = stream(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::string out = opvault::inflate_blob(s.size, static_cast<std::uint32_t>(s.bytes.size()), bytes(s.bytes));
    benchmark::DoNotOptimize(out.data());
    discard(state, out);
  }
  report(state, s);
}

void BM_VaultInflateTwoChunks(benchmark::State& state) {
  const Stream& s = stream(static_cast<std::size_t>(state.range(0)));
  // Split as the generator does; a stream too short for that is split in the middle.
  const std::uint32_t first = s.bytes.size() > kChunk ? kChunk : static_cast<std::uint32_t>(s.bytes.size() / 2);
  const unsigned char* chunks[2] = {bytes(s.bytes), bytes(s.bytes) + first};
  const std::uint32_t sizes[2] = {first, static_cast<std::uint32_t>(s.bytes.size() - first)};
  for (auto _ : state) {
    std::string out = opvault::inflate_blob_chunks(s.size, chunks, sizes);
    benchmark::DoNotOptimize(out.data());
    discard(state, out);
  }
  report(state, s);
}

void BM_ZlibUncompress(benchmark::State& state) {
  const Stream& s = stream(static_cast<std::size_t>(state.range(0)));
  std::vector<Bytef> buffer(s.size, 1);
  for (auto _ : state) {
    uLongf n = buffer.size();
    if (uncompress(buffer.data(), &n, bytes(s.bytes), s.bytes.size()) != Z_OK) state.SkipWithError("uncompress");
    benchmark::DoNotOptimize(buffer.data());
  }
  report(state, s);
}

void BM_BuiltAccessorCall(benchmark::State& state) {
  const opvault::Accessor* funcs = get_large_txn_ops_funcs();
  if (get_large_txn_ops_count() == 0) return state.SkipWithError("empty table");
  funcs[0]();
  for (auto _ : state) benchmark::DoNotOptimize(&funcs[0]());
}

// 32 KiB like a typical transaction stream, up to the largest entry of the full vault.
BENCHMARK(BM_VaultInflate)->Arg(32432)->Arg(1 << 20)->Arg(16 << 20)->Arg(54076256)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ZlibUncompress)->Arg(32432)->Arg(1 << 20)->Arg(16 << 20)->Arg(54076256)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VaultInflateTwoChunks)->Arg(54076256)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BuiltAccessorCall);

}  // namespace
