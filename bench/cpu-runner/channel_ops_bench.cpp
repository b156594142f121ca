// The per-channel kernels of depthwise-separable networks on one thread (run mode 0),
// each beside memcpy of its output: batch normalization of 56 * 56 rows of 64 channels and
// the broadcast products ("mul" and "binary_mul") of a [1, 1, 1, 64] row of factors by a
// [1, 56, 56, 64] map, as squeeze-and-excitation blocks form them. The "_median" rows'
// "ratio" is the kernel's speed over memcpy's (goal >= 0.5).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "beside_memcpy.h"
#include "cpu_op_base.h"
#include "cpu_reg_func.h"
#include "cpu_runner.h"
#include "cpu_util.h"
#include "mac_rate.h"
#include "tarq/graph/graph.h"

using namespace wesk::cpu;

namespace {

constexpr int kSize = 56, kC = 64;
constexpr size_t kElements = size_t(kSize) * kSize * kC;

void fill(tarq::Op* op, size_t n, unsigned seed, float offset) {
  std::vector<float> v = bench_mac::random_floats(n, seed);
  for (float& x : v) x += offset;
  std::memcpy(CPUTensorBufferPool::instance().get_or_create(op)->data_ptr(), v.data(), n * sizeof(float));
}

// Times the kernel of `y` (read + calculate in run mode 0) beside memcpy of its output.
void time_kernel(benchmark::State& state, tarq::Op* y, const std::vector<tarq::Op*>& inputs) {
  CPUTensorBufferPool& pool = CPUTensorBufferPool::instance();
  CPUOPBase* kernel = CPUOPRegistry::instance().get_op_func(y->get_type())(
      y->get_graph()->get_leaf_subgraph(y), y, input_buffers_of(y), pool.get_or_create(y));
  CpuRunnerSettings& settings = CpuRunnerSettings::instance();
  const int saved = settings.get_run_mode();
  settings.set_run_mode(0);
  brelan::bench::measure_beside_memcpy(
      state,
      [&] {
        kernel->read();
        kernel->calculate();
      },
      kElements * sizeof(float));
  settings.set_run_mode(saved);
  OpInstanceCache::instance().forget(y);
  pool.forget(y);
  for (tarq::Op* op : inputs) pool.forget(op);
}

void BM_BatchNorm(benchmark::State& state) {
  auto graph = tarq::Graph::create("bn_bench");
  tarq::Op* x = bench_mac::add_data(graph.get(), "x", {kSize * kSize, kC});
  std::vector<tarq::Op*> inputs{x};
  tarq::Graph::InputOps in{{"input", {x}}};
  const char* names[] = {"gamma", "beta", "moving_mean", "moving_var"};
  for (int i = 0; i < 4; ++i) {
    tarq::Op* p = bench_mac::add_data(graph.get(), names[i], {kC});
    inputs.push_back(p);
    in[names[i]] = {p};
  }
  auto attrs = tarq::Attrs::create();
  attrs->set_attr("axis", 1);
  attrs->set_attr("epsilon", 1e-5f);
  tarq::Op* y = graph->add_op("bn", "batchnorm", std::move(attrs), std::move(in), tarq::DataType(std::string("FLOAT32")));
  fill(x, kElements, 1, 0.0f);
  for (int i = 1; i <= 4; ++i) fill(inputs[i], kC, 1 + i, i == 4 ? 2.0f : 0.0f);  // variances above 0
  time_kernel(state, y, inputs);
}

void BM_Product(benchmark::State& state, const std::string& type) {
  auto graph = tarq::Graph::create("product_bench");
  tarq::Op* s = bench_mac::add_data(graph.get(), "s", {1, 1, 1, kC});
  tarq::Op* x = bench_mac::add_data(graph.get(), "x", {1, kSize, kSize, kC});
  auto attrs = tarq::Attrs::create();
  // "binary_mul" takes its output's shape and type as attributes.
  attrs->set_attr("shape", std::vector<int>{1, kSize, kSize, kC});
  attrs->set_attr("data_type", std::string("FLOAT32"));
  tarq::Op* y = graph->add_op("y", type, std::move(attrs), {{"input", {s, x}}}, tarq::DataType(std::string("FLOAT32")));
  fill(s, kC, 7, 0.0f);
  fill(x, kElements, 8, 0.0f);
  time_kernel(state, y, {s, x});
}

}  // namespace

int main(int argc, char** argv) {
  brelan::bench::microsecond_rounds(benchmark::RegisterBenchmark("batchnorm/3136x64", BM_BatchNorm));
  for (const char* type : {"mul", "binary_mul"})
    brelan::bench::microsecond_rounds(
        benchmark::RegisterBenchmark((std::string(type) + "/[1,1,1,64]x[1,56,56,64]").c_str(), BM_Product, type));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
