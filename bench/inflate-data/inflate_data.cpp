#include "inflate_data.h"

#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace bench_inflate {
namespace {

// A typical transaction stream, 1 MiB, 16 MiB and the vault's largest entry.
constexpr std::size_t kSizes[] = {32432, std::size_t{1} << 20, std::size_t{16} << 20, 54076256};
constexpr Kind kKinds[] = {Kind::kIncompressible, Kind::kBinary, Kind::kCompressible};

const char* name_of(Kind kind) {
  switch (kind) {
    case Kind::kIncompressible: return "incompressible";
    case Kind::kBinary: return "elf";
    case Kind::kCompressible: return "compressible";
  }
  return "?";
}

std::string random_bytes(std::size_t size) {
  std::mt19937_64 rng(7);
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; i += 8) {
    const std::uint64_t w = rng();
    std::memcpy(out.data() + i, &w, std::min<std::size_t>(8, size - i));
  }
  return out;
}

// The library's bytes, repeated where it is shorter than `size`.
std::string binary_bytes(std::size_t size) {
#ifdef BENCH_ELF_FILE
  const char* path = BENCH_ELF_FILE;
#else
  const char* path = "/proc/self/exe";
#endif
  std::ifstream in(path, std::ios::binary);
  std::ostringstream file;
  file << in.rdbuf();
  const std::string bytes = file.str();
  if (bytes.empty()) throw std::runtime_error(std::string("cannot read ") + path);
  std::string out;
  out.reserve(size);
  while (out.size() < size) out.append(bytes, 0, std::min(bytes.size(), size - out.size()));
  return out;
}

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

std::string deflate_bytes(const std::string& data) {
  uLongf n = compressBound(data.size());
  std::string z(n, '\0');
  if (compress2(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(data.data()), data.size(),
                6) != Z_OK)
    throw std::runtime_error("compress2 failed");
  z.resize(n);
  return z;
}

}  // namespace

const Stream& stream(Kind kind, std::size_t size) {
  static std::map<std::pair<Kind, std::size_t>, std::unique_ptr<Stream>> cache;
  auto& slot = cache[{kind, size}];
  if (!slot) {
    auto s = std::make_unique<Stream>();
    s->kind = kind;
    s->size = size;
    s->original = kind == Kind::kIncompressible ? random_bytes(size)
                  : kind == Kind::kBinary       ? binary_bytes(size)
                                                : kernel_like(size);
    s->zlib = deflate_bytes(s->original);
    slot = std::move(s);
  }
  return *slot;
}

void register_cases(const std::string& name, const std::function<void(benchmark::State&, const Stream&)>& body) {
  for (const Kind kind : kKinds)
    for (const std::size_t size : kSizes) {
      const std::string label = name + "/" + name_of(kind) + "/" + std::to_string(size);
      brelan::bench::beside_memcpy_rounds(
          benchmark::RegisterBenchmark(label.c_str(), [body, kind, size](benchmark::State& state) {
            const Stream& s = stream(kind, size);
            body(state, s);
            state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                                    static_cast<std::int64_t>(s.size));
            state.counters["compression"] = static_cast<double>(s.size) / static_cast<double>(s.zlib.size());
          })->Unit(benchmark::kMicrosecond));
    }
}

void register_uncompress() {
  register_cases("ZlibUncompress", [](benchmark::State& state, const Stream& s) {
    std::vector<Bytef> buffer(s.size, 1);
    for (auto _ : state) {
      const auto t0 = std::chrono::steady_clock::now();
      if (!zlib_uncompress(s, buffer)) state.SkipWithError("uncompress");
      benchmark::DoNotOptimize(buffer.data());
      state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
  });
}

}  // namespace bench_inflate
