#pragma once

// The data the inflation benchmarks compare decoders on, in three kinds, and zlib's own
// uncompress of the same streams as the yardstick.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <functional>
#include <string>
#include <utility>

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
// `body` on the stream and reports bytes inflated per second and the stream's ratio.
void register_cases(const std::string& name, const std::function<void(benchmark::State&, const Stream&)>& body);

// The yardstick: zlib's uncompress of the stream into a buffer allocated (and touched)
// beforehand, under "ZlibUncompress".
void register_uncompress();

// An output buffer is freed with the clock stopped: a decoded result lives on after the
// first access, so freeing it is no cost of the access.
template <typename Bytes>
void discard(benchmark::State& state, Bytes& out) {
  state.PauseTiming();
  {
    Bytes gone = std::move(out);
  }
  state.ResumeTiming();
}

}  // namespace bench_inflate
