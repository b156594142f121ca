#include <benchmark/benchmark.h>

#include "inflate_data.h"
#include "zav/decompress.h"
#include "zav/materialize.h"
#include "zav/loader.h"
#include "zav_archive_builder.h"

namespace {

using namespace zav::testing;

// An archive of `subgraphs` subgraphs, each with a 64 KiB inline weight blob.
std::vector<uint8_t> archive_bytes(int subgraphs) {
  ArchiveDesc a = sample_archive();
  std::vector<SubgraphDesc> list = *a.subgraphs;
  std::vector<DataDesc> data = *a.data_infos;
  for (int i = 0; i < subgraphs; ++i) {
    SubgraphDesc s = list[0];
    s.name = "sg_extra_" + std::to_string(i);
    list.push_back(s);
    data.push_back(DataDesc{"blob_" + std::to_string(i), true, std::nullopt, std::vector<uint8_t>(65536, uint8_t(i)),
                            std::nullopt, 65536, {}});
  }
  a.subgraphs = list;
  a.data_infos = data;
  return build_archive(a);
}

void BM_LoadFromMemory(benchmark::State& state) {
  const std::vector<uint8_t> bytes = archive_bytes(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto view = zav::load_from_memory(bytes.data(), bytes.size());
    benchmark::DoNotOptimize(view);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_LoadFromMemory)->Arg(8)->Arg(128);

void BM_FindDataInfo(benchmark::State& state) {
  const std::vector<uint8_t> bytes = archive_bytes(256);
  auto view = zav::load_from_memory(bytes.data(), bytes.size());
  int i = 0;
  for (auto _ : state) {
    auto d = view->findDataInfo("blob_" + std::to_string(i++ & 255));
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_FindDataInfo);

void BM_ResolvedBufferInfo(benchmark::State& state) {
  const std::vector<uint8_t> bytes = archive_bytes(8);
  auto view = zav::load_from_memory(bytes.data(), bytes.size());
  auto super = view->findSuperSubgraph("fast");
  auto sg = super->getSubgraph(0);
  for (auto _ : state) {
    auto b = sg->getBufferInfo(0);
    benchmark::DoNotOptimize(b->size());
  }
}
BENCHMARK(BM_ResolvedBufferInfo);

// Payload decompression as the runtime's readers do it: a payload whose archive declares
// its size inflates in one pass into memory of its own; one without inflates in one pass
// into a guessed buffer that doubles while the stream does not fit.
void materialize(benchmark::State& state, const bench_inflate::Stream& s, uint64_t declared) {
  const auto* data = reinterpret_cast<const uint8_t*>(s.zlib.data());
  bench_inflate::beside_zlib(state, s, [&] {
    return nimort::materialize_decoded(data, s.zlib.size(), nimort::MmapPtr(nullptr, [](uint8_t*) {}), "zlib",
                                       zav::kDefaultMaxDecodedBytes, declared);
  });
}

const int registered = [] {
  bench_inflate::register_cases("PayloadInflateDeclaredSize",
                                [](auto& state, const bench_inflate::Stream& s) { materialize(state, s, s.size); });
  bench_inflate::register_cases("PayloadInflateNoSize",
                                [](auto& state, const bench_inflate::Stream& s) { materialize(state, s, 0); });
  bench_inflate::register_uncompress();
  return 0;
}();

}  // namespace
