#pragma once

// What the whole-network benchmarks share: a network of "const" weights built into one
// CPU-runner subgraph, its inference timed per run mode (median of rounds of runs), a
// breakdown by op type from a pass that drives the same kernels one by one (read +
// calculate, timed per kernel, with the kernels that ran inside a convolution), the four-task
// speed-up over one task, and the data a peer needs (--dump).
//
//   <bench> [--modes 0,3] [--runs N] [--rounds R] [--breakdown-runs N] [--quiet] [--dump DIR]
//
// --quiet prints one line per mode: "mode <m> <median ms> min <ms> max <ms> wake <n>" (the
// median of the rounds' medians, the fastest and slowest run, the wake-ups through the
// kernel per inference; the peer scripts read it). Without it each mode also gives the
// minimum, median and maximum of the rounds' medians.
// --dump writes "input.bin" (NHWC floats), every constant as "<name>.bin" and our output
// "output.bin". Mode 3 must give the bits of the first mode.
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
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
#include "op/range_work.h"
#include "tarq/graph/graph.h"
#include "wesk/runner/tensor_buffer.h"

namespace network_bench {

using namespace wesk::cpu;

inline std::vector<float> random_floats(size_t n, std::mt19937& rng, float scale) {
  std::uniform_real_distribution<float> dist(-scale, scale);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

inline std::unique_ptr<tarq::Attrs> tensor_attrs(const std::vector<int>& shape) {
  auto attrs = tarq::Attrs::create();
  attrs->set_attr("shape", shape);
  attrs->set_attr("data_type", std::string("FLOAT32"));
  return attrs;
}

// The attributes of a square k x k window op (conv2d, depthwise-conv2d): stride, pad on
// every side, no dilation, FLOOR.
inline std::unique_ptr<tarq::Attrs> window_attrs(int k, int stride, int pad) {
  auto attrs = tarq::Attrs::create();
  attrs->set_attr("kernel", std::vector<int>{k, k});
  attrs->set_attr("stride", std::vector<int>{stride, stride});
  attrs->set_attr("dilation", std::vector<int>{1, 1});
  attrs->set_attr("pad", std::vector<int>{pad, pad, pad, pad});
  attrs->set_attr("pad_mode", std::string("FLOOR"));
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

// A network under construction: "const" ops recorded for the peer, every op for the
// subgraph.
class Builder {
 public:
  Builder(Network& net, const std::string& name, unsigned seed) : net_(net), rng_(seed) {
    net_.graph = tarq::Graph::create(name);
  }
  tarq::Graph* graph() { return net_.graph.get(); }
  std::mt19937& rng() { return rng_; }

  tarq::Op* constant(const std::string& name, const std::vector<int>& shape, std::vector<float> values) {
    auto attrs = tensor_attrs(shape);
    std::vector<char> bytes(values.size() * sizeof(float));
    std::memcpy(bytes.data(), values.data(), bytes.size());
    attrs->set_attr("data", bytes);
    tarq::Op* op = graph()->add_op(name, "const", std::move(attrs), {});
    net_.constants.emplace_back(name, std::move(values));
    ops_.push_back(op);
    return op;
  }
  tarq::Op* add(const std::string& name, const std::string& type, std::unique_ptr<tarq::Attrs> attrs,
                tarq::Graph::InputOps inputs) {
    tarq::Op* op = graph()->add_op(name, type, std::move(attrs), std::move(inputs));
    ops_.push_back(op);
    return op;
  }
  tarq::Op* relu(const std::string& name, tarq::Op* x) { return add(name, "relu", tarq::Attrs::create(), {{"input", {x}}}); }
  tarq::Op* input(const std::vector<int>& nhwc) {
    net_.input = graph()->add_op("input", "data", tensor_attrs(nhwc), {});
    size_t n = 1;
    for (int d : nhwc) n *= static_cast<size_t>(d);
    net_.input_values = random_floats(n, rng_, 1.0f);
    return net_.input;
  }
  // avgpool over the whole size x size map, flatten, matmul by "fc_w" ([channels][classes]).
  tarq::Op* head(tarq::Op* x, int size, int channels, int classes) {
    auto pool_attrs = tarq::Attrs::create();
    pool_attrs->set_attr("kernel", std::vector<int>{size, size});
    pool_attrs->set_attr("stride", std::vector<int>{size, size});
    pool_attrs->set_attr("pad_mode", std::string("FLOOR"));
    tarq::Op* pooled = add("pool", "avgpool2d", std::move(pool_attrs), {{"input", {x}}});
    auto flatten_attrs = tarq::Attrs::create();
    flatten_attrs->set_attr("start_axis", 1);
    flatten_attrs->set_attr("end_axis", -1);
    tarq::Op* flat = add("flatten", "flatten", std::move(flatten_attrs), {{"input", {pooled}}});
    tarq::Op* fc_w = constant("fc_w", {channels, classes},
                              random_floats(size_t(channels) * classes, rng_, 1.0f / std::sqrt(float(channels))));
    auto mm_attrs = tarq::Attrs::create();
    mm_attrs->set_attr("transpose_a", false);
    mm_attrs->set_attr("transpose_b", false);
    return add("fc", "matmul", std::move(mm_attrs), {{"input", {flat, fc_w}}});
  }
  // The subgraph of every op, run by the CPU runner.
  void finish(tarq::Op* output, const std::string& subgraph_name) {
    net_.output = output;
    tarq::Subgraph* root = graph()->get_root_subgraph();
    if (root->get_children_num() == 0) root->create_children();
    std::set<tarq::Subgraph*> leaves;
    for (tarq::Op* op : ops_) leaves.insert(graph()->get_leaf_subgraph(op));
    net_.subgraph = root->merge_children(leaves);
    net_.subgraph->set_name(subgraph_name);
    net_.subgraph->set_attr("runner", std::map<std::string, std::string>{{"run", "wesk-cpu-runner"}});
  }

 private:
  Network& net_;
  std::mt19937 rng_;
  std::vector<tarq::Op*> ops_;
};

// A residual network: input 1 x size x size x channels (NHWC), `blocks` residual blocks of
// conv2d 3x3 (channels to channels, pad 1, bias) + relu, conv2d 3x3 + bias, add of the
// block's input, relu; then the average pool over the whole map, flatten and a matmul to
// `classes`. Per block b and layer l the weights are "conv<b>_<l>_w" ([oc][kh][kw][ic])
// and "conv<b>_<l>_b", drawn from `seed`.
inline Network residual_network(const std::string& name, unsigned seed, int size, int channels, int blocks,
                                int classes) {
  Network net;
  Builder b(net, name, seed);
  auto conv = [&](const std::string& conv_name, tarq::Op* x) {
    // Uniform weights of scale 1/sqrt(fan-in) keep the activations of every layer in range.
    const float scale = 1.0f / std::sqrt(9.0f * channels);
    tarq::Op* w = b.constant(conv_name + "_w", {channels, 3, 3, channels},
                             random_floats(size_t(channels) * 9 * channels, b.rng(), scale));
    tarq::Op* bias = b.constant(conv_name + "_b", {channels}, random_floats(channels, b.rng(), 0.1f));
    return b.add(conv_name, "conv2d", window_attrs(3, 1, 1), {{"input", {x}}, {"weights", {w}}, {"bias", {bias}}});
  };
  tarq::Op* x = b.input({1, size, size, channels});
  for (int i = 0; i < blocks; ++i) {
    const std::string block = "conv" + std::to_string(i);
    tarq::Op* y = b.relu(block + "_relu1", conv(block + "_1", x));
    y = conv(block + "_2", y);
    y = b.add(block + "_add", "add", tarq::Attrs::create(), {{"input", {y, x}}});
    x = b.relu(block + "_relu2", y);
  }
  b.finish(b.head(x, size, channels, classes), name);
  return net;
}

inline void put_floats(wesk::TensorBuffer* tb, const std::vector<float>& values) {
  const auto [address, size] = tb->data(wesk::get_index_zeros(tb->get_tensor()));
  if (values.size() * sizeof(float) > size) {
    std::fprintf(stderr, "input buffer too small\n");
    std::exit(1);
  }
  std::memcpy(reinterpret_cast<void*>(address), values.data(), values.size() * sizeof(float));
}

inline std::vector<float> get_floats(wesk::TensorBuffer* tb, size_t n) {
  const auto [address, size] = tb->data(wesk::get_index_zeros(tb->get_tensor()));
  std::vector<float> values(n);
  std::memcpy(values.data(), reinterpret_cast<const void*>(address), std::min(size, n * sizeof(float)));
  return values;
}

using brelan::bench::median;

// The process's voluntary context switches so far: each is a sleep in the kernel that a
// wake-up ends.
inline long voluntary_switches() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw;
}

struct Options {
  std::vector<int> modes{0, 3};
  int runs = 20;
  int rounds = 5;
  int breakdown_runs = 5;
  bool quiet = false;
  std::string dump;
};

inline Options parse(int argc, char** argv) {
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

inline void write_floats(const std::string& path, const std::vector<float>& v) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
  if (!f) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

// A line a network prints after its time in run mode `mode` (its kernels' paths).
using ExtraLine = std::function<void(int mode)>;

// The extra line of a network whose convolutions take the direct kernel: its path. Run mode
// 2 takes columns and GEMM for the convolutions it can; the others the direct kernel.
inline void direct_conv_path_line(int mode) {
  if (mode != 2)
    std::printf("  conv2d on the %s blocks of the direct kernel\n", direct_conv_path_name(direct_conv_path()));
}

// Each mode's time, then a breakdown by op type: an element-wise kernel that runs inside
// the convolution before it (range work) is timed with that convolution, and the "inside"
// column counts them. With both modes 0 and 3 it ends with the four-task speed-up over one
// task, of the whole inference and of the kernel time.
inline int run_network(Network& net, const Options& options, int classes, const ExtraLine& extra_line) {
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
    if (auto* source = dynamic_cast<RangeWorkSource*>(kernel))
      for (RangeWork* work : source->range_work())
        for (CPUOPBase* other : runner.get_cpu_ops())
          if (dynamic_cast<RangeWork*>(other) == work) inside.insert(other);
  // The op type column as wide as its longest entry.
  int type_width = 12;
  for (CPUOPBase* kernel : runner.get_cpu_ops())
    type_width = std::max(type_width, static_cast<int>(kernel->get_op()->get_type().size()) + 2);

  std::vector<float> reference;
  std::map<int, double> inference_ms, kernel_ms;
  for (int mode : options.modes) {
    settings.set_run_mode(mode);
    for (int warm = 0; warm < 3; ++warm) infer();
    const std::vector<float> out = get_floats(outputs.at(0), classes);
    if (reference.empty()) reference = out;
    const bool same = std::memcmp(out.data(), reference.data(), classes * sizeof(float)) == 0;
    // Medians per round, then the median of the rounds; each round's fastest and slowest
    // run, and the wake-ups through the kernel (the process's voluntary context switches).
    std::vector<double> round_ms, round_min, round_max;
    const long switches = voluntary_switches();
    for (int r = 0; r < options.rounds; ++r) {
      std::vector<double> ms;
      for (int i = 0; i < options.runs; ++i) {
        const std::int64_t t0 = steady_now_ns();
        infer();
        ms.push_back((steady_now_ns() - t0) * 1e-6);
      }
      round_ms.push_back(median(ms));
      round_min.push_back(ms.empty() ? 0.0 : *std::min_element(ms.begin(), ms.end()));
      round_max.push_back(ms.empty() ? 0.0 : *std::max_element(ms.begin(), ms.end()));
    }
    const double runs = static_cast<double>(std::max(1, options.rounds * options.runs));
    const double wakes = static_cast<double>(voluntary_switches() - switches) / runs;
    const double med = median(round_ms);
    inference_ms[mode] = med;
    auto lowest = [](const std::vector<double>& v) { return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end()); };
    auto highest = [](const std::vector<double>& v) { return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()); };
    // How far a round's median lies above its fastest run, in the least steady round.
    double unsteady = 0;
    for (size_t r = 0; r < round_ms.size(); ++r)
      if (round_min[r] > 0) unsteady = std::max(unsteady, round_ms[r] / round_min[r]);
    if (options.quiet) {
      std::printf("mode %d %.4f min %.4f max %.4f wake %.2f\n", mode, med, lowest(round_min), highest(round_max),
                  wakes);
      continue;
    }
    std::printf("run mode %d: %.3f ms per inference (median of %d rounds of %d)%s\n", mode, med, options.rounds,
                options.runs, same ? "" : "  OUTPUT DIFFERS FROM THE FIRST MODE");
    std::printf("  rounds' medians: min %.3f, median %.3f, max %.3f; runs: min %.3f, max %.3f; a round's median "
                "at most %.2fx its fastest run; %.2f wake-ups per inference\n",
                lowest(round_ms), med, highest(round_ms), lowest(round_min), highest(round_max), unsteady, wakes);
    if (extra_line) extra_line(mode);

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
    std::printf("  %-*s %6s %7s %12s %8s\n", type_width, "op type", "ops", "inside", "ms/infer", "share");
    for (const auto& [ms, type] : rows)
      std::printf("  %-*s %6d %7d %12.3f %7.1f%%\n", type_width, type.c_str(), count[type], inside_count[type],
                  ms / options.breakdown_runs, total > 0 ? 100.0 * ms / total : 0.0);
    std::printf("  %-*s %6s %7s %12.3f\n", type_width, "all kernels", "", "", total / options.breakdown_runs);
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

}  // namespace network_bench
