// What a first call of a vault accessor costs: allocating the entry string and inflating
// straight into it, for one-chunk and two-chunk streams, with the one-pass decoder first
// (as the accessors do) and with zlib alone. The yardstick, timed beside each inflation in
// the same iterations ("vs_zlib": speed over the yardstick's), is zlib's own uncompress of
// the same stream into a buffer allocated (and touched) beforehand; "compression" is the
// stream's compression ratio. Also: the cost of later calls, which only return the built
// string.

#include <benchmark/benchmark.h>

#include <string>

#include "inflate.h"
#include "inflate_data.h"
#include "opvault/opvault.h"

namespace {

using bench_inflate::Stream;

constexpr std::uint32_t kChunk = 4194304;

const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }
std::uint32_t u32(std::size_t n) { return static_cast<std::uint32_t>(n); }

void inflate_one_chunk(benchmark::State& state, const Stream& s, opvault::Decoder decoder) {
  bench_inflate::beside_zlib(state, s, [&] {
    return opvault::inflate_blob(u32(s.size), u32(s.zlib.size()), bytes(s.zlib), decoder);
  });
}

// Split as the generator does; a stream too short for that is split in the middle.
void inflate_two_chunks(benchmark::State& state, const Stream& s, opvault::Decoder decoder) {
  const std::uint32_t first = s.zlib.size() > kChunk ? kChunk : u32(s.zlib.size() / 2);
  const unsigned char* chunks[2] = {bytes(s.zlib), bytes(s.zlib) + first};
  const std::uint32_t sizes[2] = {first, u32(s.zlib.size() - first)};
  bench_inflate::beside_zlib(state, s, [&] { return opvault::inflate_blob_chunks(u32(s.size), chunks, sizes, decoder); });
}

void BM_BuiltAccessorCall(benchmark::State& state) {
  const opvault::Accessor* funcs = get_large_txn_ops_funcs();
  if (get_large_txn_ops_count() == 0) return state.SkipWithError("empty table");
  funcs[0]();
  for (auto _ : state) benchmark::DoNotOptimize(&funcs[0]());
}
BENCHMARK(BM_BuiltAccessorCall);

const int registered = [] {
  using opvault::Decoder;
  bench_inflate::register_cases("VaultInflate", [](auto& state, const Stream& s) {
    inflate_one_chunk(state, s, Decoder::kOnePassFirst);
  });
  bench_inflate::register_cases("VaultInflateZlibOnly", [](auto& state, const Stream& s) {
    inflate_one_chunk(state, s, Decoder::kZlibOnly);
  });
  bench_inflate::register_cases("VaultInflateTwoChunks", [](auto& state, const Stream& s) {
    inflate_two_chunks(state, s, Decoder::kOnePassFirst);
  });
  bench_inflate::register_cases("VaultInflateTwoChunksZlibOnly", [](auto& state, const Stream& s) {
    inflate_two_chunks(state, s, Decoder::kZlibOnly);
  });
  bench_inflate::register_uncompress();
  return 0;
}();

}  // namespace
