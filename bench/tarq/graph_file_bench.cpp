// Graph files: writing, reading and measuring must stay linear in the op count and in the
// bytes of constant data.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "tarq/graph/graph.h"

namespace {

// Describes a 1 x elements tensor of 4-byte floats; callers that add "data" size it to match.
std::unique_ptr<tarq::Attrs> data_attrs(int elements) {
  auto attrs = tarq::Attrs::create();
  attrs->set_attr("shape", std::vector<int>{1, elements});
  attrs->set_attr("data_type", std::string("FLOAT32"));
  return attrs;
}

// A chain of `ops` relu ops after one const op that holds `data_bytes` bytes.
std::unique_ptr<tarq::Graph> chain(int ops, int data_bytes) {
  auto g = tarq::Graph::create("chain");
  // Four bytes make one element, so 1024 bytes give the shape {1, 256}. The lower bound of 1 keeps
  // the dimension from becoming zero when data_bytes is below 4.
  auto attrs = data_attrs(data_bytes / 4 > 0 ? data_bytes / 4 : 1);
  attrs->set_attr("data", std::vector<char>(static_cast<size_t>(data_bytes), '\x11'));
  tarq::Op* prev = g->add_op("const", "const", std::move(attrs), {});
  // The relu ops carry no attributes, so the file grows with ops through names and links alone,
  // and with data_bytes through the const op alone. The graph has ops + 1 ops.
  for (int i = 0; i < ops; ++i) prev = g->add_op("relu" + std::to_string(i), "relu", nullptr, {{"input", {prev}}});
  return g;
}

// The same chain with eight attributes on every relu op, set in descending key order: the
// writer puts them in key order.
std::unique_ptr<tarq::Graph> attributed_chain(int ops) {
  auto g = tarq::Graph::create("chain");
  auto data = data_attrs(1);
  data->set_attr("data", std::vector<char>(4, '\x11'));
  tarq::Op* prev = g->add_op("const", "const", std::move(data), {});
  for (int i = 0; i < ops; ++i) {
    auto attrs = tarq::Attrs::create();
    // The keys run from attr_7 down to attr_0, the reverse of the written order; adding i makes
    // the values differ from op to op.
    for (int k = 7; k >= 0; --k) attrs->set_attr("attr_" + std::to_string(k), k + i);
    prev = g->add_op("relu" + std::to_string(i), "relu", std::move(attrs), {{"input", {prev}}});
  }
  return g;
}

void BM_WriteAttributedToString(benchmark::State& state) {
  auto g = attributed_chain(static_cast<int>(state.range(0)));
  // Kept outside the loop so that later iterations can reuse its memory, and so that its size is
  // still there for the byte rate.
  std::string bytes;
  for (auto _ : state) {
    g->serialize_to_string(&bytes);
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_WriteAttributedToString)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_WriteToString(benchmark::State& state) {
  auto g = chain(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  std::string bytes;
  for (auto _ : state) {
    g->serialize_to_string(&bytes);
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

void BM_ReadFromString(benchmark::State& state) {
  std::string bytes;
  // The source graph is a temporary that is gone before timing starts; only its bytes remain. In
  // the loop, each graph read is destroyed within the same iteration, so that cost is included.
  chain(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)))->serialize_to_string(&bytes);
  for (auto _ : state) benchmark::DoNotOptimize(tarq::Graph::deserialize_from_string(bytes)->get_op_num());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

// Reports time only, with no byte rate: the graph is built beforehand and nothing is written.
void BM_ComputeModelSize(benchmark::State& state) {
  auto g = chain(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) benchmark::DoNotOptimize(g->compute_model_size());
}

// Each pair is the number of relu ops and the bytes of constant data. Against the first pair, the
// second has ten times the ops with the same data, and the third has the same ops with 10 MiB of
// data instead of 1 KiB, so growth in either direction shows up separately.
#define GRAPH_FILE_SIZES \
  Args({1000, 1024})->Args({10000, 1024})->Args({1000, 10 << 20})->Unit(benchmark::kMillisecond)
BENCHMARK(BM_WriteToString)->GRAPH_FILE_SIZES;
BENCHMARK(BM_ReadFromString)->GRAPH_FILE_SIZES;
BENCHMARK(BM_ComputeModelSize)->GRAPH_FILE_SIZES;

}  // namespace
