// A small residual network run whole through the CPU runner: input 1x56x56x64 (NHWC),
// four residual blocks of conv2d 3x3 (64 to 64, pad 1, bias) + relu, conv2d 3x3 + bias,
// add of the block's input, relu; then avgpool2d over the whole 56x56 map, flatten and a
// matmul to 1000 classes. Weights are drawn from a fixed seed and come from "const" ops.
//
// For each run mode asked (0: one thread, 3: the kernels' four tasks) it prints the median
// time per inference (execute_async + wait, inputs copied in and the output out), the
// spread, the direct convolution's path (scalar, avx2 or avx512), and a breakdown by op
// type from a second pass that drives the same kernels one by one (read + calculate, timed
// per kernel; a relu or add that runs inside the convolution before it is timed with the
// convolution, and the "inside" column counts them). Mode 3 must give the bits of mode 0.
// With both modes 0 and 3 it ends with the four-task speed-up over one task, of the whole
// inference and of the kernel time.
//
//   resnet_bench [--modes 0,3] [--runs N] [--rounds R] [--breakdown-runs N] [--quiet]
//                [--dump DIR]
//
// --dump writes the network's data for a peer (see resnet_ort.sh): "input.bin" (NHWC
// floats), per block b and layer l "conv<b>_<l>_w.bin" ([oc][kh][kw][ic]) and
// "conv<b>_<l>_b.bin", "fc_w.bin" ([64][1000]) and our output "output.bin". --quiet prints
// one line per mode: "mode <m> <median ms>" (the peer script reads it).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "alg/conv_direct.h"
#include "cpu_op_base.h"
#include "cpu_reg_func.h"
#include "cpu_runner.h"
#include "cpu_util.h"
#include "median.h"
#include "op/conv_base.h"
#include "op/range_work.h"
#include "tarq/graph/graph.h"
#include "wesk/runner/tensor_buffer.h"

using namespace wesk::cpu;

namespace {

constexpr int kSize = 56;
constexpr int kChannels = 64;
constexpr int kBlocks = 4;
constexpr int kClasses = 1000;

std::vector<float> random_floats(size_t n, std::mt19937& rng, float scale) {
  std::uniform_real_distribution<float> dist(-scale, scale);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

std::unique_ptr<tarq::Attrs> tensor_attrs(const std::vector<int>& shape) {
  auto attrs = tarq::Attrs::create();
  attrs->set_attr("shape", shape);
  attrs->set_attr("data_type", std::string("FLOAT32"));
  return attrs;
}

struct Network {
  std::unique_ptr<tarq::Graph> graph;
  tarq::Subgraph* subgraph = nullptr;
  tarq::Op* input = nullptr;
  tarq::Op* output = nullptr;
  std::vector<float> input_values;
  // name -> values of every constant, for the peer.
  std::vector<std::pair<std::string, std::vector<float>>> constants;
};

Network build_network(unsigned seed) {
  Network net;
  std::mt19937 rng(seed);
  net.graph = tarq::Graph::create("resnet_bench");
  tarq::Graph* g = net.graph.get();
  std::vector<tarq::Op*> ops;
  auto constant = [&](const std::string& name, const std::vector<int>& shape, std::vector<float> values) {
    auto attrs = tensor_attrs(shape);
    std::vector<char> bytes(values.size() * sizeof(float));
    std::memcpy(bytes.data(), values.data(), bytes.size());
    attrs->set_attr("data", bytes);
    tarq::Op* op = g->add_op(name, "const", std::move(attrs), {});
    net.constants.emplace_back(name, std::move(values));
    ops.push_back(op);
    return op;
  };
  auto add = [&](const std::string& name, const std::string& type, std::unique_ptr<tarq::Attrs> attrs,
                 tarq::Graph::InputOps inputs) {
    tarq::Op* op = g->add_op(name, type, std::move(attrs), std::move(inputs));
    ops.push_back(op);
    return op;
  };
  auto conv = [&](const std::string& name, tarq::Op* x) {
    // Uniform weights of scale 1/sqrt(fan-in) keep the activations of every layer in range.
    const float scale = 1.0f / std::sqrt(9.0f * kChannels);
    tarq::Op* w = constant(name + "_w", {kChannels, 3, 3, kChannels},
                           random_floats(size_t(kChannels) * 9 * kChannels, rng, scale));
    tarq::Op* b = constant(name + "_b", {kChannels}, random_floats(kChannels, rng, 0.1f));
    auto attrs = tarq::Attrs::create();
    attrs->set_attr("kernel", std::vector<int>{3, 3});
    attrs->set_attr("stride", std::vector<int>{1, 1});
    attrs->set_attr("pad", std::vector<int>{1, 1, 1, 1});
    attrs->set_attr("pad_mode", std::string("FLOOR"));
    return add(name, "conv2d", std::move(attrs), {{"input", {x}}, {"weights", {w}}, {"bias", {b}}});
  };
  auto relu = [&](const std::string& name, tarq::Op* x) { return add(name, "relu", tarq::Attrs::create(), {{"input", {x}}}); };

  net.input = g->add_op("input", "data", tensor_attrs({1, kSize, kSize, kChannels}), {});
  net.input_values = random_floats(size_t(kSize) * kSize * kChannels, rng, 1.0f);
  tarq::Op* x = net.input;
  for (int b = 0; b < kBlocks; ++b) {
    const std::string block = "conv" + std::to_string(b);
    tarq::Op* y = relu(block + "_relu1", conv(block + "_1", x));
    y = conv(block + "_2", y);
    y = add(block + "_add", "add", tarq::Attrs::create(), {{"input", {y, x}}});
    x = relu(block + "_relu2", y);
  }
  auto pool_attrs = tarq::Attrs::create();
  pool_attrs->set_attr("kernel", std::vector<int>{kSize, kSize});
  pool_attrs->set_attr("stride", std::vector<int>{kSize, kSize});
  pool_attrs->set_attr("pad_mode", std::string("FLOOR"));
  tarq::Op* pooled = add("pool", "avgpool2d", std::move(pool_attrs), {{"input", {x}}});
  auto flatten_attrs = tarq::Attrs::create();
  flatten_attrs->set_attr("start_axis", 1);
  flatten_attrs->set_attr("end_axis", -1);
  tarq::Op* flat = add("flatten", "flatten", std::move(flatten_attrs), {{"input", {pooled}}});
  tarq::Op* fc_w = constant("fc_w", {kChannels, kClasses},
                            random_floats(size_t(kChannels) * kClasses, rng, 1.0f / std::sqrt(float(kChannels))));
  auto mm_attrs = tarq::Attrs::create();
  mm_attrs->set_attr("transpose_a", false);
  mm_attrs->set_attr("transpose_b", false);
  net.output = add("fc", "matmul", std::move(mm_attrs), {{"input", {flat, fc_w}}});

  tarq::Subgraph* root = g->get_root_subgraph();
  if (root->get_children_num() == 0) root->create_children();
  std::set<tarq::Subgraph*> leaves;
  for (tarq::Op* op : ops) leaves.insert(g->get_leaf_subgraph(op));
  net.subgraph = root->merge_children(leaves);
  net.subgraph->set_name("resnet");
  net.subgraph->set_attr("runner", std::map<std::string, std::string>{{"run", "wesk-cpu-runner"}});
  return net;
}

void put_floats(wesk::TensorBuffer* tb, const std::vector<float>& values) {
  const auto [address, size] = tb->data(wesk::get_index_zeros(tb->get_tensor()));
  if (values.size() * sizeof(float) > size) {
    std::fprintf(stderr, "input buffer too small\n");
    std::exit(1);
  }
  std::memcpy(reinterpret_cast<void*>(address), values.data(), values.size() * sizeof(float));
}

std::vector<float> get_floats(wesk::TensorBuffer* tb, size_t n) {
  const auto [address, size] = tb->data(wesk::get_index_zeros(tb->get_tensor()));
  std::vector<float> values(n);
  std::memcpy(values.data(), reinterpret_cast<const void*>(address), std::min(size, n * sizeof(float)));
  return values;
}

using brelan::bench::median;

struct Options {
  std::vector<int> modes{0, 3};
  int runs = 20;
  int rounds = 5;
  int breakdown_runs = 5;
  bool quiet = false;
  std::string dump;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--modes") {
      o.modes.clear();
      const std::string list = next();
      for (size_t p = 0; p < list.size();) {
        const size_t q = list.find(',', p);
        o.modes.push_back(std::stoi(list.substr(p, q - p)));
        p = q == std::string::npos ? list.size() : q + 1;
      }
    } else if (a == "--runs") {
      o.runs = std::stoi(next());
    } else if (a == "--rounds") {
      o.rounds = std::stoi(next());
    } else if (a == "--breakdown-runs") {
      o.breakdown_runs = std::stoi(next());
    } else if (a == "--quiet") {
      o.quiet = true;
    } else if (a == "--dump") {
      o.dump = next();
    } else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      std::exit(2);
    }
  }
  return o;
}

void write_floats(const std::string& path, const std::vector<float>& v) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
  if (!f) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  Network net = build_network(2024);
  CpuRunnerSettings& settings = CpuRunnerSettings::instance();
  CPURunner runner(net.subgraph, nullptr);
  const std::vector<wesk::TensorBuffer*> inputs = runner.get_inputs();
  const std::vector<wesk::TensorBuffer*> outputs = runner.get_outputs();
  put_floats(inputs.at(0), net.input_values);
  auto infer = [&] {
    const auto [job, status] = runner.execute_async(inputs, outputs);
    if (status != 0 || runner.wait(job, 0) != 0) {
      std::fprintf(stderr, "inference failed\n");
      std::exit(1);
    }
  };

  // The kernels that run inside the convolution before them.
  std::set<const CPUOPBase*> inside;
  for (CPUOPBase* kernel : runner.get_cpu_ops())
    if (auto* conv = dynamic_cast<ConvBase<float, float>*>(kernel))
      for (RangeWork* work : conv->range_work())
        for (CPUOPBase* other : runner.get_cpu_ops())
          if (dynamic_cast<RangeWork*>(other) == work) inside.insert(other);

  std::vector<float> reference;
  std::map<int, double> inference_ms, kernel_ms;
  for (int mode : options.modes) {
    settings.set_run_mode(mode);
    for (int warm = 0; warm < 3; ++warm) infer();
    const std::vector<float> out = get_floats(outputs.at(0), kClasses);
    if (reference.empty()) reference = out;
    const bool same = std::memcmp(out.data(), reference.data(), kClasses * sizeof(float)) == 0;
    // Medians per round, then the median of the rounds.
    std::vector<double> round_ms;
    std::vector<double> all_ms;
    for (int r = 0; r < options.rounds; ++r) {
      std::vector<double> ms;
      for (int i = 0; i < options.runs; ++i) {
        const std::int64_t t0 = steady_now_ns();
        infer();
        ms.push_back((steady_now_ns() - t0) * 1e-6);
      }
      round_ms.push_back(median(ms));
      all_ms.insert(all_ms.end(), ms.begin(), ms.end());
    }
    const double med = median(round_ms);
    inference_ms[mode] = med;
    if (options.quiet) {
      std::printf("mode %d %.4f\n", mode, med);
      continue;
    }
    std::sort(all_ms.begin(), all_ms.end());
    std::printf("run mode %d: %.3f ms per inference (median of %d rounds of %d; min %.3f, max %.3f)%s\n", mode, med,
                options.rounds, options.runs, all_ms.empty() ? 0.0 : all_ms.front(),
                all_ms.empty() ? 0.0 : all_ms.back(), same ? "" : "  OUTPUT DIFFERS FROM THE FIRST MODE");
    // Run mode 2 takes columns and GEMM; the others the direct kernel.
    if (mode != 2)
      std::printf("  conv2d on the %s blocks of the direct kernel\n",
                  wesk::cpu::direct_conv_path_name(wesk::cpu::direct_conv_path()));

    // Breakdown: the runner's kernels driven one by one, as its run pass drives them.
    std::map<std::string, double> by_type;
    std::map<std::string, int> count, inside_count;
    for (CPUOPBase* kernel : runner.get_cpu_ops()) {
      ++count[kernel->get_op()->get_type()];
      if (inside.count(kernel) != 0) ++inside_count[kernel->get_op()->get_type()];
    }
    double total = 0;
    for (int i = 0; i < options.breakdown_runs; ++i)
      for (CPUOPBase* kernel : runner.get_cpu_ops()) {
        const std::int64_t t0 = steady_now_ns();
        kernel->read();
        kernel->calculate();
        const double ms = (steady_now_ns() - t0) * 1e-6;
        by_type[kernel->get_op()->get_type()] += ms;
        total += ms;
      }
    std::vector<std::pair<double, std::string>> rows;
    for (const auto& [type, ms] : by_type) rows.emplace_back(ms, type);
    std::sort(rows.rbegin(), rows.rend());
    std::printf("  %-12s %6s %7s %12s %8s\n", "op type", "ops", "inside", "ms/infer", "share");
    for (const auto& [ms, type] : rows)
      std::printf("  %-12s %6d %7d %12.3f %7.1f%%\n", type.c_str(), count[type], inside_count[type],
                  ms / options.breakdown_runs, total > 0 ? 100.0 * ms / total : 0.0);
    std::printf("  %-12s %6s %7s %12.3f\n", "all kernels", "", "", total / options.breakdown_runs);
    const double conv_share = total > 0 ? 100.0 * by_type["conv2d"] / total : 0.0;
    std::printf("  ops other than conv2d: %.1f%% of the kernel time\n", 100.0 - conv_share);
    kernel_ms[mode] = total / options.breakdown_runs;
  }
  if (!options.quiet && inference_ms.count(0) != 0 && inference_ms.count(3) != 0 && inference_ms[3] > 0 &&
      kernel_ms[3] > 0)
    std::printf("four tasks over one: %.2fx per inference, %.2fx of the kernel time\n",
                inference_ms[0] / inference_ms[3], kernel_ms[0] / kernel_ms[3]);
  if (!options.dump.empty()) {
    write_floats(options.dump + "/input.bin", net.input_values);
    for (const auto& [name, values] : net.constants) write_floats(options.dump + "/" + name + ".bin", values);
    write_floats(options.dump + "/output.bin", reference);
  }
  return 0;
}
