// The "matmul" kernel on FLOAT32 and the "qlinear-matmul" kernel on INT8 codes (read +
// calculate as the run pass drives them, one thread), N x N by N x N for N = 256, 512 and
// 1024, and the "inner-product" kernel on FLOAT32 (M x K input, N x K weights) at 512 x 512
// x 512 and 64 x 4096 x 4096, beside OpenBLAS cblas_sgemm on one thread (the inner product
// beside sgemm with the second operand transposed). Every benchmark reports GFLOP/s
// (2 * M * N * K operations per run); the summary gives the medians over the repetitions
// (--benchmark_repetitions) and our kernels / sgemm per shape.
#include <benchmark/benchmark.h>
#include <cblas.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "cpu_op_base.h"
#include "median.h"
#include "cpu_reg_func.h"
#include "cpu_runner.h"
#include "cpu_util.h"
#include "kernel_timing.h"
#include "op/matmul.h"
#include "tarq/graph/graph.h"

using namespace wesk::cpu;

namespace {

// Each benchmark function builds its operands from fixed seeds, times its runs and appends a rate
// to the shared map under a key made of a short name and the size. main registers them all, lets
// Google Benchmark run them, then reads the map back with the same keys to print two tables, so a
// key spelled differently on either side yields an empty entry. The kernel benchmarks get their
// kernel from the registry and their buffers from a process-wide pool, and must give both up
// before their graph goes away. The sgemm benchmarks work on plain vectors.
const int kSizes[] = {256, 512, 1024};

// GFLOP/s of every repetition by kernel and shape.
std::map<std::string, std::vector<double>>& rates() {
  static std::map<std::string, std::vector<double>> r;
  return r;
}

// Indexing inserts a missing key, so a benchmark left out by --benchmark_filter hands median an
// empty vector.
double median_rate(const std::string& k) { return brelan::bench::median(rates()[k]); }

std::string key(const std::string& who, int n) { return who + " " + std::to_string(n); }

// The input is m x k and the weights n x k, so k is the length summed over and the result is m x
// n.
struct Shape {
  int m, n, k;
};
const Shape kInnerShapes[] = {{512, 512, 512}, {64, 4096, 4096}};

std::string shape_text(const Shape& s) {
  return std::to_string(s.m) + "x" + std::to_string(s.n) + "x" + std::to_string(s.k);
}

std::string shape_key(const std::string& who, const Shape& s) { return who + " " + shape_text(s); }

// `flops` is the work of one run. The counter flag makes the library multiply by the iterations
// and divide by its own time, while the kept rate uses the caller's `seconds`. For n = 256 a run
// is 33,554,432 operations, so 100 runs in 0.1 s are kept as about 33.55.
void report_flops(benchmark::State& state, const std::string& k, double flops, double seconds) {
  state.counters["GFLOP/s"] = benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
  if (state.iterations() > 0 && seconds > 0) rates()[k].push_back(flops * 1e-9 * state.iterations() / seconds);
}

void report(benchmark::State& state, const std::string& who, int n, double seconds) {
  // The leading 2.0 makes the whole product a double. In int, n = 1024 would overflow, as 2 *
  // 1024^3 is 2,147,483,648, one more than the largest 32-bit int.
  report_flops(state, key(who, n), 2.0 * n * n * n, seconds);
}

// The same seed and count give the same values on every call, which is how a float kernel and its
// sgemm peer multiply identical operands (seed 1 for the first, 2 for the second).
template <typename T>
std::vector<T> random_values(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<T> v(n);
  // The branch must be resolved at compile time, since uniform_real_distribution and the int
  // distribution each suit only their own kind of T.
  if constexpr (std::is_same_v<T, float>) {
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    for (T& x : v) x = d(rng);
  } else {
    std::uniform_int_distribution<int> d(-128, 127);
    for (T& x : v) x = d(rng);
  }
  return v;
}

tarq::Op* add_data(tarq::Graph* graph, const std::string& name, std::vector<int> shape, const std::string& type) {
  auto attrs = tarq::Attrs::create();
  attrs->set_attr("shape", shape);
  attrs->set_attr("data_type", type);
  return graph->add_op(name, "data", std::move(attrs), {});
}

// Packs numbers into the char vector these attributes take, in the machine's own byte order. E
// must be trivially copyable, because the elements are copied as raw memory.
template <typename E>
std::vector<char> bytes_of(const std::vector<E>& v) {
  std::vector<char> b(v.size() * sizeof(E));
  std::memcpy(b.data(), v.data(), b.size());
  return b;
}

void BM_Kernel(benchmark::State& state, const std::string& op_type, int n) {
  const bool quantized = op_type == "qlinear-matmul";
  const std::string type = quantized ? "INT8" : "FLOAT32";
  auto graph = tarq::Graph::create("matmul_bench");
  tarq::Op* a = add_data(graph.get(), "a", {n, n}, type);
  tarq::Op* b = add_data(graph.get(), "b", {n, n}, type);
  auto attrs = tarq::Attrs::create();
  attrs->set_attr("transpose_a", false);
  attrs->set_attr("transpose_b", false);
  // These attributes are set for the quantized op alone. Each vector holds one element, and the
  // element widths differ (32 bits for vec_M0 and vec_M2, 64 for vec_M1 and vec_M3), so changing a
  // type here changes the byte length the kernel receives.
  if (quantized) {
    attrs->set_attr("w_scale", std::vector<float>{0.5f});
    attrs->set_attr("vec_M0", bytes_of(std::vector<std::int32_t>{1 << 14}));
    attrs->set_attr("vec_M1", bytes_of(std::vector<std::int64_t>{-3}));
    attrs->set_attr("vec_M2", bytes_of(std::vector<std::int32_t>{5}));
    attrs->set_attr("vec_M3", bytes_of(std::vector<std::int64_t>{1 << 20}));
    attrs->set_attr("sft", std::vector<char>{24});
    attrs->set_attr("shift", std::vector<char>{2});
  }
  tarq::Op* y = graph->add_op("y", op_type, std::move(attrs), {{"input", {a, b}}}, tarq::DataType(type));
  CPUTensorBufferPool& pool = CPUTensorBufferPool::instance();
  const size_t count = size_t(n) * n;
  if (quantized) {
    // The codes lie in -128..127 but are copied as 32-bit ints, so each buffer must hold 4 * count
    // bytes: 4 MiB at n = 1024.
    std::memcpy(pool.get_or_create(a)->data_ptr(), random_values<int>(count, 1).data(), count * sizeof(int));
    std::memcpy(pool.get_or_create(b)->data_ptr(), random_values<int>(count, 2).data(), count * sizeof(int));
  } else {
    std::memcpy(pool.get_or_create(a)->data_ptr(), random_values<float>(count, 1).data(), count * sizeof(float));
    std::memcpy(pool.get_or_create(b)->data_ptr(), random_values<float>(count, 2).data(), count * sizeof(float));
  }
  // The registry returns a factory, called at once with the op, its input buffers and its output
  // buffer. The inputs are already filled by then.
  CPUOPBase* kernel = CPUOPRegistry::instance().get_op_func(op_type)(graph->get_leaf_subgraph(y), y,
                                                                     input_buffers_of(y), pool.get_or_create(y));
  // The matrix products split in no run mode: time them in the one that is set.
  const double seconds =
      bench_kernel::time_kernel_runs(state, kernel, wesk::cpu::CpuRunnerSettings::instance().get_run_mode());
  report(state, quantized ? "qmatmul" : "matmul", n, seconds);
  state.SetLabel(quantized ? "QMatmul<int>" : std::string("Matmul<float,float,float>, ") + matmul_float_path());
  // The cache and the pool outlive this function, but the graph does not. Dropping the entries
  // here keeps a later graph's op at the same address from meeting them.
  OpInstanceCache::instance().forget(y);
  for (tarq::Op* op : {a, b, y}) pool.forget(op);
}

void BM_Sgemm(benchmark::State& state, int n) {
  // This setting holds for the whole process, not just for this benchmark.
  openblas_set_num_threads(1);
  const size_t count = size_t(n) * n;
  const std::vector<float> a = random_values<float>(count, 1), b = random_values<float>(count, 2);
  std::vector<float> c(count);
  // One untimed product first touches the pages of c and lets OpenBLAS do its first-call setup.
  // Beta is 0, so every call overwrites c instead of adding to it.
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, n, n, 1.0f, a.data(), n, b.data(), n, 0.0f, c.data(), n);
  const std::int64_t start = steady_now_ns();
  for (auto _ : state) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, n, n, 1.0f, a.data(), n, b.data(), n, 0.0f, c.data(),
                n);
    benchmark::DoNotOptimize(c.data());
  }
  report(state, "sgemm", n, (steady_now_ns() - start) * 1e-9);
}

// "inner-product" over an M x K input ("axis" 1) and N x K weights, one thread.
void BM_InnerProduct(benchmark::State& state, Shape s) {
  auto graph = tarq::Graph::create("inner_product_bench");
  tarq::Op* x = add_data(graph.get(), "x", {s.m, s.k}, "FLOAT32");
  tarq::Op* w = add_data(graph.get(), "w", {s.n, s.k}, "FLOAT32");
  auto attrs = tarq::Attrs::create();
  attrs->set_attr("axis", 1);
  tarq::Op* y = graph->add_op("y", "inner-product", std::move(attrs), {{"input", {x}}, {"weights", {w}}});
  CPUTensorBufferPool& pool = CPUTensorBufferPool::instance();
  // Widening before multiplying keeps the count in size_t. The weights at 4096 x 4096 are
  // 16,777,216 floats, or 64 MiB.
  const size_t a_count = size_t(s.m) * s.k, w_count = size_t(s.n) * s.k;
  std::memcpy(pool.get_or_create(x)->data_ptr(), random_values<float>(a_count, 1).data(), a_count * sizeof(float));
  std::memcpy(pool.get_or_create(w)->data_ptr(), random_values<float>(w_count, 2).data(), w_count * sizeof(float));
  CPUOPBase* kernel = CPUOPRegistry::instance().get_op_func("inner-product")(graph->get_leaf_subgraph(y), y,
                                                                             input_buffers_of(y), pool.get_or_create(y));
  const double seconds =
      bench_kernel::time_kernel_runs(state, kernel, wesk::cpu::CpuRunnerSettings::instance().get_run_mode());
  report_flops(state, shape_key("inner", s), 2.0 * s.m * s.n * s.k, seconds);
  state.SetLabel(std::string("InnerProduct<float,float>, ") + matmul_float_path());
  OpInstanceCache::instance().forget(y);
  for (tarq::Op* op : {x, w, y}) pool.forget(op);
}

// Weights stored N x K need CblasTrans to give the M x N product that the inner product computes.
// Both operands therefore have a row stride of k, and the result has one of n.
void BM_SgemmTransposed(benchmark::State& state, Shape s) {
  openblas_set_num_threads(1);
  const std::vector<float> a = random_values<float>(size_t(s.m) * s.k, 1), w = random_values<float>(size_t(s.n) * s.k, 2);
  std::vector<float> c(size_t(s.m) * s.n);
  auto run = [&] {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, s.m, s.n, s.k, 1.0f, a.data(), s.k, w.data(), s.k, 0.0f,
                c.data(), s.n);
  };
  // Untimed, for the same warm-up as in BM_Sgemm.
  run();
  const std::int64_t start = steady_now_ns();
  for (auto _ : state) {
    run();
    benchmark::DoNotOptimize(c.data());
  }
  report_flops(state, shape_key("sgemm_t", s), 2.0 * s.m * s.n * s.k, (steady_now_ns() - start) * 1e-9);
}

}  // namespace

int main(int argc, char** argv) {
  for (int n : kSizes) {
    const std::string size = std::to_string(n) + "x" + std::to_string(n);
    // UseRealTime bases the library's iteration count and its rate counter on wall time, matching
    // the wall clock behind the kept rates.
    benchmark::RegisterBenchmark(("Matmul/float/" + size).c_str(), BM_Kernel, std::string("matmul"), n)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("QMatmul/int8/" + size).c_str(), BM_Kernel, std::string("qlinear-matmul"), n)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("OpenBLAS/sgemm 1 thread/" + size).c_str(), BM_Sgemm, n)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
  for (const Shape& s : kInnerShapes) {
    const std::string size = shape_text(s);
    benchmark::RegisterBenchmark(("InnerProduct/float/" + size).c_str(), BM_InnerProduct, s)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("OpenBLAS/sgemm B transposed 1 thread/" + size).c_str(), BM_SgemmTransposed, s)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
  // Initialize removes the flags it knows from argv, so whatever remains is unrecognized and ends
  // the program before anything runs.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\n%-6s %14s %14s %14s %16s\n", "N", "matmul GFLOP/s", "qmatmul GOP/s", "sgemm GFLOP/s", "matmul/sgemm");
  for (int n : kSizes) {
    const double ours = median_rate(key("matmul", n)), q = median_rate(key("qmatmul", n)),
                 peer = median_rate(key("sgemm", n));
    // A zero sgemm median prints a ratio of 0 instead of dividing by zero.
    std::printf("%-6d %14.2f %14.2f %14.2f %16.3f\n", n, ours, q, peer, peer > 0 ? ours / peer : 0.0);
  }
  std::printf("\n%-16s %14s %14s %16s\n", "M x N x K", "inner GFLOP/s", "sgemm GFLOP/s", "inner/sgemm");
  for (const Shape& s : kInnerShapes) {
    // "inner" and "sgemm_t" are the names the two benchmarks reported under, giving keys such as
    // "inner 64x4096x4096".
    const double ours = median_rate(shape_key("inner", s)), peer = median_rate(shape_key("sgemm_t", s));
    const std::string size = shape_text(s);
    std::printf("%-16s %14.2f %14.2f %16.3f\n", size.c_str(), ours, peer, peer > 0 ? ours / peer : 0.0);
  }
  std::printf("(medians of the repetitions; goal: inner/sgemm >= 0.5)\n");
  return 0;
}
