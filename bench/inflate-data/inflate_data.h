#pragma once

// The data the inflation benchmarks compare decoders on, in three kinds, and zlib's own
// uncompress of the same streams as the yardstick.

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "beside_memcpy.h"

namespace bench_inflate {

enum class Kind {
  kIncompressible,  // random bytes: zlib stores them
  kBinary,          // a shared library of the build (about 3:1)
  kCompressible,    // instruction words from a small repertoire, like the vault's kernels (about 10:1)
};

struct Stream {
  Kind kind;
  std::size_t size = 0;   // inflated
  std::string original;   // `size` bytes of the kind
  std::string zlib;       // one zlib stream of them, at level 6 as the vault stores them
};

// The stream of `size` bytes of a kind, made on first use and kept.
const Stream& stream(Kind kind, std::size_t size);

// Registers one benchmark per kind and size, named "<name>/<kind>/<size>"; each runs
// `body` on the stream and reports bytes inflated per second and the stream's
// compression ratio ("compression": inflated over stored bytes). The benchmarks time
// themselves (manual time) and show the median of 5 rounds.
void register_cases(const std::string& name, const std::function<void(benchmark::State&, const Stream&)>& body);

// The yardstick alone: zlib's uncompress of the stream into a buffer allocated (and
// touched) beforehand, under "ZlibUncompress".
void register_uncompress();

// zlib's uncompress of the whole stream into `buffer` (s.size bytes); false when it fails.
inline bool zlib_uncompress(const Stream& s, std::vector<Bytef>& buffer) {
  uLongf n = buffer.size();
  return uncompress(buffer.data(), &n, reinterpret_cast<const Bytef*>(s.zlib.data()), s.zlib.size()) == Z_OK &&
         n == s.size;
}

// Times inflate() (which returns the inflated bytes in a holder of its own) beside the
// yardstick in the same iterations: zlib's uncompress of the same stream into a buffer
// allocated and touched beforehand. "vs_zlib" is the inflation's speed over zlib's. The
// result is freed outside both clocks: a decoded result lives on after the first access,
// so freeing it is no cost of the access.
template <typename Inflate>
void beside_zlib(benchmark::State& state, const Stream& s, Inflate&& inflate) {
  std::vector<Bytef> buffer(s.size, 1);
  decltype(inflate()) out{};
  bool failed = false;
  brelan::bench::measure_beside(
      state, [&] { out = inflate(); }, [&] { decltype(inflate()) gone = std::move(out); },
      [&] { failed = !zlib_uncompress(s, buffer) || failed; }, s.size, "zlib", "vs_zlib");
  if (failed) state.SkipWithError("uncompress");
}

}  // namespace bench_inflate
