// Graphs at scale: building through add_op, sorting, writing and reading a graph file,
// side by side with protobuf's own parse and serialize of the same message.
//
// Two graphs of built-in types, shape inference on:
//   chain: one "data" op and N-1 "relu" ops, each taking the previous one;
//   wide:  one "data" op feeding N/2 "conv2d" ops, each with its weights in its own
//          "const" op (so about N ops in all).
// After the runs the program prints, per graph and size, the ratios read/parse and
// write/serialize, and the time per op of every figure with its growth from the
// smallest size to the largest. With --benchmark_repetitions=K the fastest of the K runs
// of each figure is used.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tarq/graph/graph.h"
#include "tarq/serial/graph_proto.h"

namespace {

const std::vector<int> kSizes = {1000, 10000, 100000};
const char* const kShapes[] = {"chain", "wide"};
const char* const kFigures[] = {"build", "sort", "write", "read", "pb_serialize", "pb_parse"};

std::unique_ptr<tarq::Attrs> source_attrs(const std::vector<int>& shape) {
  auto attrs = tarq::Attrs::create();
  attrs->set_attr("shape", shape);
  attrs->set_attr("data_type", std::string("FLOAT32"));
  return attrs;
}

std::unique_ptr<tarq::Graph> build_chain(int n) {
  auto g = tarq::Graph::create("chain");
  tarq::Op* prev = g->add_op("data", "data", source_attrs({1, 16, 16, 8}), {});
  for (int i = 1; i < n; ++i) prev = g->add_op("relu" + std::to_string(i), "relu", nullptr, {{"input", {prev}}});
  return g;
}

std::unique_ptr<tarq::Graph> build_wide(int n) {
  auto g = tarq::Graph::create("wide");
  tarq::Op* data = g->add_op("data", "data", source_attrs({1, 8, 8, 4}), {});
  const std::vector<int> weights_shape = {4, 3, 3, 4};
  const std::vector<char> weights(4 * 3 * 3 * 4 * sizeof(float), '\x3c');
  for (int i = 0; i < n / 2; ++i) {
    auto weight_attrs = source_attrs(weights_shape);
    weight_attrs->set_attr("data", weights);
    tarq::Op* w = g->add_op("w" + std::to_string(i), "const", std::move(weight_attrs), {});
    auto conv_attrs = tarq::Attrs::create();
    conv_attrs->set_attr("kernel", std::vector<int>{3, 3});
    conv_attrs->set_attr("stride", std::vector<int>{1, 1});
    conv_attrs->set_attr("pad_mode", std::string("SAME"));
    g->add_op("conv" + std::to_string(i), "conv2d", std::move(conv_attrs), {{"input", {data}}, {"weights", {w}}});
  }
  return g;
}

std::unique_ptr<tarq::Graph> build(const std::string& shape, int n) {
  return shape == "chain" ? build_chain(n) : build_wide(n);
}

// One graph, its file bytes and their parsed message, kept while the runs of one graph
// and size last.
struct Sample {
  std::string key;
  std::unique_ptr<tarq::Graph> graph;
  std::string bytes;
  std::unique_ptr<serial_v2::Graph> message;
};

Sample& sample(const std::string& shape, int n) {
  static Sample current;
  const std::string key = shape + "/" + std::to_string(n);
  if (current.key != key) {
    current = Sample();
    current.key = key;
    current.graph = build(shape, n);
    current.graph->serialize_to_string(&current.bytes);
    current.message = std::make_unique<serial_v2::Graph>();
    if (!current.message->ParseFromString(current.bytes)) std::abort();
  }
  return current;
}

void run(benchmark::State& state, const std::string& shape, int n, const std::string& figure) {
  Sample& s = sample(shape, n);
  const int ops = s.graph->get_op_num();
  if (figure == "build") {
    for (auto _ : state) {
      auto g = build(shape, n);
      benchmark::DoNotOptimize(g.get());
      // The graph is destroyed outside the measured time: reading does not count it either.
      state.PauseTiming();
      g.reset();
      state.ResumeTiming();
    }
  } else if (figure == "sort") {
    for (auto _ : state) benchmark::DoNotOptimize(s.graph->topological_sort());
  } else if (figure == "write") {
    std::string out;
    for (auto _ : state) {
      s.graph->serialize_to_string(&out);
      benchmark::DoNotOptimize(out.data());
    }
  } else if (figure == "read") {
    for (auto _ : state) {
      auto g = tarq::Graph::deserialize_from_string(s.bytes);
      benchmark::DoNotOptimize(g.get());
      state.PauseTiming();
      g.reset();
      state.ResumeTiming();
    }
  } else if (figure == "pb_serialize") {
    std::string out;
    for (auto _ : state) {
      out.clear();
      s.message->SerializeToString(&out);
      benchmark::DoNotOptimize(out.data());
    }
  } else if (figure == "pb_parse") {
    for (auto _ : state) {
      auto msg = std::make_unique<serial_v2::Graph>();
      benchmark::DoNotOptimize(msg->ParseFromString(s.bytes));
      state.PauseTiming();
      msg.reset();
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations() * ops);
  state.counters["ops"] = ops;
  state.counters["bytes"] = static_cast<double>(s.bytes.size());
}

// Keeps the console output and remembers the time per iteration of every run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter()
      : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
      // With --benchmark_repetitions the fastest repetition counts: on a shared machine the
      // slower ones measure the neighbours.
      const double seconds = r.real_accumulated_time / static_cast<double>(r.iterations);
      auto [it, added] = seconds_.emplace(r.benchmark_name(), seconds);
      if (!added) it->second = std::min(it->second, seconds);
      auto ops = r.counters.find("ops");
      if (ops != r.counters.end()) ops_[r.benchmark_name()] = ops->second.value;
    }
  }

  void print_summary() const {
    std::printf("\n%-6s %7s %9s %9s | %-12s %9s %9s %9s %9s %9s %9s\n", "graph", "N", "read/pb", "write/pb",
                "us per op:", "build", "sort", "write", "read", "pb_ser", "pb_parse");
    for (const char* shape : kShapes) {
      for (int n : kSizes) {
        const std::string prefix = std::string(shape) + "/" + std::to_string(n) + "/";
        std::printf("%-6s %7d %9.2f %9.2f | %-12s", shape, n, ratio(prefix + "read", prefix + "pb_parse"),
                    ratio(prefix + "write", prefix + "pb_serialize"), "");
        for (const char* figure : kFigures) std::printf(" %9.3f", per_op(prefix + figure) * 1e6);
        std::printf("\n");
      }
      const std::string small = std::string(shape) + "/" + std::to_string(kSizes.front()) + "/";
      const std::string large = std::string(shape) + "/" + std::to_string(kSizes.back()) + "/";
      std::printf("%-6s %7s %9s %9s | %-12s", shape, "growth", "", "", "per op:");
      for (const char* figure : kFigures) {
        if (has(small + figure) && has(large + figure)) {
          std::printf(" %9.2f", per_op(large + figure) / per_op(small + figure));
        } else {
          std::printf(" %9s", "-");
        }
      }
      std::printf("\n");
    }
  }

 private:
  bool has(const std::string& name) const { return seconds_.count(name) > 0; }
  double at(const std::string& name) const { return seconds_.at(name); }
  double ratio(const std::string& a, const std::string& b) const { return has(a) && has(b) ? at(a) / at(b) : 0.0; }
  double per_op(const std::string& name) const {
    auto ops = ops_.find(name);
    return has(name) && ops != ops_.end() && ops->second > 0 ? at(name) / ops->second : 0.0;
  }

  std::map<std::string, double> seconds_;
  std::map<std::string, double> ops_;
};

}  // namespace

int main(int argc, char** argv) {
  for (const char* shape : kShapes) {
    for (int n : kSizes) {
      for (const char* figure : kFigures) {
        const std::string name = std::string(shape) + "/" + std::to_string(n) + "/" + figure;
        benchmark::RegisterBenchmark(name.c_str(), [shape, n, figure](benchmark::State& state) {
          run(state, shape, n, figure);
        })->Unit(benchmark::kMillisecond);
      }
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_summary();
  benchmark::Shutdown();
  return 0;
}
