// The data-movement kernels of the CPU runner on float tensors of about 64 MiB, each beside
// memcpy of the same output bytes: concat on the last axis and on axis 1, permute NHWC to
// NCHW and a middle-axis swap, CONSTANT pad by one pixel around H and W, and strided slices
// of a stride-1 box and a stride-2 grid. Every kernel case reports its bytes per second and
// "vs_memcpy", its rate over memcpy's (measured in the same case); the goal is 0.5 or more.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cpu_op_base.h"
#include "cpu_reg_func.h"
#include "cpu_runner.h"
#include "cpu_util.h"
#include "tarq/attrs/attrs.h"
#include "tarq/graph/graph.h"

using namespace wesk::cpu;

namespace {

using SetAttrs = std::function<void(tarq::Attrs&)>;

struct Case {
  std::string type;
  std::vector<std::vector<int>> inputs;
  SetAttrs attrs;
};

std::unique_ptr<tarq::Attrs> data_attrs(const std::vector<int>& shape) {
  auto attrs = tarq::Attrs::create();
  attrs->set_attr("shape", shape);
  attrs->set_attr("data_type", std::string("FLOAT32"));
  return attrs;
}

CPUTensorBuffer* buffer_of(const tarq::Op* op) { return CPUTensorBufferPool::instance().get_or_create(op); }

// The graph of one case: its inputs filled, the op and its kernel.
struct Fixture {
  std::unique_ptr<tarq::Graph> graph = tarq::Graph::create("bench");
  tarq::Op* op = nullptr;
  CPUOPBase* kernel = nullptr;

  explicit Fixture(const Case& c) {
    std::vector<tarq::Op*> producers;
    for (size_t i = 0; i < c.inputs.size(); ++i) {
      producers.push_back(graph->add_op("x" + std::to_string(i), "data", data_attrs(c.inputs[i]), {}));
      CPUTensorBuffer* tb = buffer_of(producers.back());
      float* data = tb->data_as<float>();
      for (std::uint64_t k = 0; k < tb->data_num(); ++k) data[k] = static_cast<float>(k % 1000) * 0.5f;
    }
    auto attrs = tarq::Attrs::create();
    attrs->set_attr("data_type", std::string("FLOAT32"));
    c.attrs(*attrs);
    op = graph->add_op("y", c.type, std::move(attrs), {{"input", producers}});
    kernel = CPUOPRegistry::instance().get_op_func(c.type)(graph->get_leaf_subgraph(op), op, input_buffers_of(op),
                                                           buffer_of(op));
  }
  std::uint64_t output_bytes() const { return buffer_of(op)->data_num() * sizeof(float); }
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Seconds per memcpy of `bytes`, the best of a few runs.
double memcpy_seconds(std::uint64_t bytes) {
  std::vector<char> from(bytes, 1), to(bytes, 0);
  double best = 1e9;
  for (int r = 0; r < 5; ++r) {
    const auto start = std::chrono::steady_clock::now();
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::DoNotOptimize(to.data());
    best = std::min(best, seconds_since(start));
  }
  return best;
}

void run_case(benchmark::State& state, const Case& c) {
  Fixture f(c);
  const std::uint64_t bytes = f.output_bytes();
  const double memcpy_s = memcpy_seconds(bytes);
  CpuRunnerSettings::instance().set_run_mode(static_cast<int>(state.range(0)));
  f.kernel->read();
  f.kernel->calculate();  // first touch of the output pages
  double kernel_s = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    f.kernel->read();
    f.kernel->calculate();
    benchmark::DoNotOptimize(buffer_of(f.op)->data_ptr());
    kernel_s += seconds_since(start);
  }
  CpuRunnerSettings::instance().set_run_mode(3);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  const double per_run = kernel_s / static_cast<double>(state.iterations());
  state.counters["vs_memcpy"] = memcpy_s / per_run;
  state.counters["memcpy_GB/s"] = static_cast<double>(bytes) / memcpy_s / 1e9;
}

void run_memcpy(benchmark::State& state, const Case& c) {
  Fixture f(c);
  const std::uint64_t bytes = f.output_bytes();
  std::vector<char> from(bytes, 1), to(bytes, 0);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::DoNotOptimize(to.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// "permute" has no op definition: its output shape is given. About 64 MiB of floats in each output: 512 x 512 x 64.
const Case kConcatLast{"concat", {{1, 512, 512, 32}, {1, 512, 512, 32}}, [](tarq::Attrs& a) { a.set_attr("axis", -1); }};
const Case kConcatAxis1{"concat", {{1, 256, 512, 64}, {1, 256, 512, 64}}, [](tarq::Attrs& a) { a.set_attr("axis", 1); }};
const Case kPermuteNchw{"permute", {{1, 512, 512, 64}},
                        [](tarq::Attrs& a) {
                          a.set_attr("order", std::vector<int>{0, 3, 1, 2});
                          a.set_attr("shape", std::vector<int>{1, 64, 512, 512});
                        }};
const Case kPermuteMiddle{"permute", {{8, 256, 128, 64}},
                          [](tarq::Attrs& a) {
                            a.set_attr("order", std::vector<int>{0, 2, 1, 3});
                            a.set_attr("shape", std::vector<int>{8, 128, 256, 64});
                          }};
const Case kPadHw{"pad", {{1, 510, 510, 64}}, [](tarq::Attrs& a) {
                    a.set_attr("mode", std::string("CONSTANT"));
                    a.set_attr("paddings", std::vector<int>{0, 0, 1, 1, 1, 1, 0, 0});
                    a.set_attr("constant_values", std::vector<float>{0});
                  }};
const Case kSliceBox{"strided_slice", {{1, 520, 520, 64}}, [](tarq::Attrs& a) {
                       a.set_attr("begin", std::vector<int>{0, 4, 4, 0});
                       a.set_attr("end", std::vector<int>{1, 516, 516, 64});
                       a.set_attr("strides", std::vector<int>{1, 1, 1, 1});
                     }};
// A 64 MiB input, every second element along H, W and C.
const Case kSliceGrid{"strided_slice", {{1, 1024, 1024, 16}}, [](tarq::Attrs& a) {
                        a.set_attr("begin", std::vector<int>{0, 0, 0, 0});
                        a.set_attr("end", std::vector<int>{1, 1024, 1024, 16});
                        a.set_attr("strides", std::vector<int>{1, 2, 2, 2});
                      }};

#define DATA_MOVEMENT_CASE(name, c)                                                            \
  void BM_##name(benchmark::State& state) { run_case(state, c); }                             \
  BENCHMARK(BM_##name)->Arg(0)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();         \
  void BM_##name##Memcpy(benchmark::State& state) { run_memcpy(state, c); }                   \
  BENCHMARK(BM_##name##Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();

DATA_MOVEMENT_CASE(ConcatLastAxis, kConcatLast)
DATA_MOVEMENT_CASE(ConcatAxis1, kConcatAxis1)
DATA_MOVEMENT_CASE(PermuteNhwcToNchw, kPermuteNchw)
DATA_MOVEMENT_CASE(PermuteMiddleSwap, kPermuteMiddle)
DATA_MOVEMENT_CASE(PadConstantHw, kPadHw)
DATA_MOVEMENT_CASE(StridedSliceBox, kSliceBox)
DATA_MOVEMENT_CASE(StridedSliceGrid, kSliceGrid)

}  // namespace
