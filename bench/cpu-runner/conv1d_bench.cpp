// The float "conv1d" kernel of the CPU runner (read + calculate as the run pass drives them)
// in run modes 0 (direct, one pass), 1 (direct on 4 tasks), 2 (columns and GEMM, one pass)
// and 3 (block floating-point element sums on 4 tasks), beside a naive single-threaded loop
// of the same convolution. FLOAT32, 1 x 1024 x 64 to 64 channels, kernel 5, pad 2 each side.
// The summary gives ns per output element, the ratio to the naive loop and the 4-task
// speed-ups (mode 1 over 0, mode 3 over 2; reported, no target). "mismatches" counts output
// elements whose bits differ from the naive loop's (mode 3 sums in block floating point, so
// it differs by design).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cpu_op_base.h"
#include "cpu_reg_func.h"
#include "cpu_runner.h"
#include "cpu_split.h"
#include "cpu_util.h"
#include "mac_rate.h"
#include "tarq/graph/graph.h"

using namespace wesk::cpu;

namespace {

constexpr int kL = 1024, kC = 64, kOC = 64, kK = 5, kPad = 2;
constexpr double kMacsPerOutput = double(kK) * kC;
double macs() { return double(kL) * kOC * kMacsPerOutput; }

const std::vector<float>& input_values() {
  static const std::vector<float> v = bench_mac::random_floats(size_t(kL) * kC, 1);
  return v;
}
const std::vector<float>& weight_values() {
  static const std::vector<float> v = bench_mac::random_floats(size_t(kOC) * kK * kC, 2);
  return v;
}

// The plain loop: per element the sum over k, c of input times weights [oc][k][c], product
// and sum rounded one after the other, the padding taps multiplied as zeros.
void naive_conv1d(const float* x, const float* w, float* y) {
  for (int ox = 0; ox < kL; ++ox)
    for (int oc = 0; oc < kOC; ++oc) {
      float sum = 0;
      for (int k = 0; k < kK; ++k) {
        const int ix = ox + k - kPad;
        const bool inside = ix >= 0 && ix < kL;
        for (int c = 0; c < kC; ++c) {
          const float v = inside ? x[std::int64_t(ix) * kC + c] : 0.0f;
          const float p = v * w[(std::int64_t(oc) * kK + k) * kC + c];
          sum = sum + p;
        }
      }
      y[std::int64_t(ox) * kOC + oc] = sum;
    }
}

using bench_mac::add_data;
using bench_mac::results;

void BM_Ours(benchmark::State& state, int run_mode) {
  auto graph = tarq::Graph::create("conv1d_bench");
  tarq::Op* x = add_data(graph.get(), "x", {1, kL, kC});
  tarq::Op* w = add_data(graph.get(), "w", {kOC, kK, kC});
  auto attrs = tarq::Attrs::create();
  attrs->set_attr("kernel", std::vector<int>{kK});
  attrs->set_attr("stride", std::vector<int>{1});
  attrs->set_attr("dilation", std::vector<int>{1});
  attrs->set_attr("pad", std::vector<int>{kPad, kPad});
  attrs->set_attr("pad_mode", std::string("FLOOR"));
  tarq::Op* conv = graph->add_op("conv", "conv1d", std::move(attrs), {{"input", {x}}, {"weights", {w}}},
                                 tarq::DataType(std::string("FLOAT32")));
  CPUTensorBufferPool& pool = CPUTensorBufferPool::instance();
  std::memcpy(pool.get_or_create(x)->data_ptr(), input_values().data(), input_values().size() * sizeof(float));
  std::memcpy(pool.get_or_create(w)->data_ptr(), weight_values().data(), weight_values().size() * sizeof(float));
  CPUOPBase* kernel = CPUOPRegistry::instance().get_op_func("conv1d")(graph->get_leaf_subgraph(conv), conv,
                                                                      input_buffers_of(conv), pool.get_or_create(conv));
  bench_mac::time_runs(state, kernel, run_mode, macs());
  state.counters["tasks"] = run_mode == 1 || run_mode == 3 ? get_thread_num() : 1;
  std::vector<float> expected(size_t(kL) * kOC);
  naive_conv1d(input_values().data(), weight_values().data(), expected.data());
  const float* out = pool.get_or_create(conv)->data_as<float>();
  state.counters["mismatches"] = static_cast<double>(bench_mac::bit_mismatches(out, expected));
  OpInstanceCache::instance().forget(conv);
  for (tarq::Op* op : {x, w, conv}) pool.forget(op);
}

void BM_Naive(benchmark::State& state) {
  std::vector<float> out(size_t(kL) * kOC);
  bench_mac::time_naive(state, macs(), [&] {
    naive_conv1d(input_values().data(), weight_values().data(), out.data());
    benchmark::DoNotOptimize(out.data());
  });
}

}  // namespace

int main(int argc, char** argv) {
  for (int mode : {0, 1, 2, 3})
    benchmark::RegisterBenchmark(("Ours/1x1024x64 k5 to 64/run mode " + std::to_string(mode)).c_str(), BM_Ours,
                                 mode)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("Naive/1x1024x64 k5 to 64", BM_Naive)->UseRealTime()->Unit(benchmark::kMicrosecond);
  const int failed = bench_mac::run_and_print(argc, argv, {"mode 0", "mode 1", "mode 2", "mode 3"});
  if (failed != 0) return failed;
  std::printf("\n%-12s %14s\n", "", "ns per output");
  for (const char* who : {"mode 0", "mode 1", "mode 2", "mode 3", "naive"}) {
    const double rate = results()[who];
    std::printf("%-12s %14.2f\n", who, rate > 0 ? kMacsPerOutput / rate : 0.0);
  }
  const double m0 = results()["mode 0"], m2 = results()["mode 2"];
  std::printf("4-task speed-up, direct (mode 1 / mode 0): %.2f\n", m0 > 0 ? results()["mode 1"] / m0 : 0.0);
  std::printf("4-task speed-up, mode 3 over the one-pass GEMM (mode 3 / mode 2): %.2f\n",
              m2 > 0 ? results()["mode 3"] / m2 : 0.0);
  return 0;
}
