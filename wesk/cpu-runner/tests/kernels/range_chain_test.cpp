// Chains of element-wise ops after a float conv2d, depthwise-conv2d or matmul, which the
// runner runs inside the producer's tasks: batch normalization (between reshapes, and on a
// matmul's rank-2 output without them), squeeze and flatten, the relu family, hard-sigmoid,
// the hard-swish of four ops (add 3, relu6, mul by its input, div 6), products by a
// per-channel vector computed before, sums, differences and quotients. Each chain's output
// has the bits of the same ops run on their own (the same graph with every value read
// outside the subgraph) under every cap and in run modes 0, 2 and 3, and the values of plain
// loops; channel counts of a whole vector and not, inputs with NaN and infinities. A value
// someone else reads (a subgraph output, a second reader) ends the chain there and is
// written whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "brelan_test/env_suite.h"
#include "brelan_test/temp_dir.h"
#include "conv_reference.h"
#include "cpu_reg_func.h"
#include "cpu_runner.h"
#include "cpu_util.h"
#include "kernel_harness.h"
#include "op/range_work.h"
#include "platform/os/cpu_features.h"
#include "runner/runner_test_util.h"
#include "wesk/runner/tensor_buffer.h"

using namespace kernel_test;
using conv_ref::RefGeometry;
using wesk::cpu::CPURunner;
using wesk::cpu::RangeWorkSource;

namespace {

constexpr int kH = 24, kW = 40, kIn = 8;
constexpr std::uint32_t kStoredNaN = 0x7fc00000u;

float of_bits(std::uint32_t bits) { return std::bit_cast<float>(bits); }
float stored(float v) { return std::isnan(v) ? of_bits(kStoredNaN) : v; }

enum class Producer { conv, depthwise, matmul };
const char* name_of(Producer p) {
  return p == Producer::conv ? "conv2d" : p == Producer::depthwise ? "depthwise-conv2d" : "matmul";
}

// A value of the chain: its op and the values plain loops give it.
struct Value {
  tarq::Op* op;
  std::vector<float> ref;
};

// A graph of a producer and the ops after it, with the plain loops' values of each. Inputs
// computed before the producer are graph inputs ("data") or constants.
class Chain {
 public:
  Chain(Producer p, int channels, bool outside, unsigned seed) : c_(channels), outside_(outside), seed_(seed) {
    const bool mm = p == Producer::matmul;
    const int in_c = p == Producer::depthwise ? c_ : kIn;
    shape_ = mm ? std::vector<int>{kH * kW, c_} : std::vector<int>{1, kH, kW, c_};
    const std::vector<int> x_shape = mm ? std::vector<int>{kH * kW, kIn} : std::vector<int>{1, kH, kW, in_c};
    tarq::Op* x = input("x", x_shape, true);
    const std::vector<float> b = draw(static_cast<size_t>(c_), false);
    tarq::Op* b_op = constant("b", {c_}, b);
    std::vector<float> y;
    if (mm) {
      const std::vector<float> w = draw(static_cast<size_t>(kIn * c_), false);
      tarq::Op* w_op = constant("w", {kIn, c_}, w);
      tarq::Op* y_op = add(g_.op("matmul", "y")
                               .inputs("input", {x, w_op})
                               .input("bias", b_op)
                               .attr("transpose_a", false)
                               .attr("transpose_b", false));
      const std::vector<float>& xs = inputs_.back().second;
      for (int m = 0; m < kH * kW; ++m)
        for (int n = 0; n < c_; ++n) {
          float acc = 0.0f;
          for (int k = 0; k < kIn; ++k)
            acc = w[static_cast<size_t>(k * c_ + n)] * xs[static_cast<size_t>(m * kIn + k)] + acc;
          y.push_back(b[static_cast<size_t>(n)] + acc);
        }
      values_.push_back({y_op, y});
      return;
    }
    const bool dw = p == Producer::depthwise;
    const std::vector<float> w = draw(static_cast<size_t>(9 * c_ * (dw ? 1 : in_c)), false);
    tarq::Op* w_op = constant("w", dw ? std::vector<int>{1, 3, 3, c_} : std::vector<int>{c_, 3, 3, in_c}, w);
    tarq::Op* y_op = add_built(conv_ref::window_op(g_, name_of(p), "y", x, w_op, b_op, 3, 1));
    std::vector<float> ref_w = w;
    if (dw)  // [1][ky][kx][c] as the grouped [c][ky][kx][1]
      for (int c = 0; c < c_; ++c)
        for (int k = 0; k < 9; ++k) ref_w[static_cast<size_t>(c * 9 + k)] = w[static_cast<size_t>(k * c_ + c)];
    y = conv_ref::reference<float, float>(
        inputs_.back().second, ref_w, b, RefGeometry{1, kH, kW, in_c, kH, kW, c_, 3, 3, 1, 1, 1, 1, 1, 1, dw ? c_ : 1});
    values_.push_back({y_op, y});
  }

  size_t count() const { return values_.front().ref.size(); }
  const Value& last() const { return values_.back(); }
  const Value& value(size_t k) const { return values_[k]; }
  size_t size() const { return values_.size(); }
  tarq::Op* producer() const { return values_.front().op; }
  const std::vector<tarq::Op*>& subgraph_ops() const { return ops_; }
  const std::vector<std::pair<tarq::Op*, std::vector<float>>>& inputs() const { return inputs_; }
  KernelGraph& graph() { return g_; }

  // An op of one input that maps each element by `f` (its index and value).
  void unary(const std::string& type, const std::function<void(OpBuilder&)>& attrs,
             const std::function<float(size_t, float)>& f) {
    OpBuilder b = g_.op(type, next_name());
    b.input(last().op);
    attrs(b);
    push(add(b), [&](size_t i) { return f(i, last().ref[i]); });
  }
  void relu() {
    unary(
        "relu", [](OpBuilder&) {}, [](size_t, float v) { return v < 0.0f ? 0.0f : v; });
  }
  // The clip to 0..6.
  void relu6() {
    unary(
        "relu6", [](OpBuilder&) {}, [](size_t, float v) { return clip6(v); });
  }
  void leaky() {
    unary(
        "leaky-relu", [](OpBuilder& b) { b.attr("alpha", 0.125f); },
        [](size_t, float v) { return v < 0.0f ? v * 0.125f : v; });
  }
  void prelu() {
    const std::vector<float> s = draw(static_cast<size_t>(c_), false);
    tarq::Op* w = constant(next_name() + "_s", {c_}, s);
    const int c = c_;
    unary(
        "prelu", [w](OpBuilder& b) { b.input("weight", w); },
        [s, c](size_t i, float v) { return v < 0.0f ? v * s[i % static_cast<size_t>(c)] : v; });
  }
  void hard_sigmoid() {
    unary(
        "hard-sigmoid", [](OpBuilder&) {},
        [](size_t, float v) {
          double t = static_cast<double>(v) + 3.0;
          t = 0.0 < t ? t : 0.0;
          t = t < 6.0 ? t : 6.0;
          return static_cast<float>(t / 6.0);
        });
  }
  // Rows of the channels, as an importer gives a rank-2 batch normalization.
  void reshape(const std::vector<int>& shape) {
    push(add(g_.op("reshape", next_name()).input(last().op).attr("shape", shape)),
         [&](size_t i) { return last().ref[i]; });
  }
  // "squeeze" (every dim of 1 dropped), then "flatten" from dim 0 (one row of every element).
  void squeeze_flatten() {
    push(add(g_.op("squeeze", next_name()).input(last().op)), [&](size_t i) { return last().ref[i]; });
    push(add(g_.op("flatten", next_name()).input(last().op).attr("start_axis", 0).attr("end_axis", -1)),
         [&](size_t i) { return last().ref[i]; });
  }
  void batchnorm(bool reshapes) {
    const size_t c = static_cast<size_t>(c_);
    if (reshapes) reshape({static_cast<int>(count() / c), c_});
    std::vector<float> gamma = draw(c, false), beta = draw(c, false), mean = draw(c, false), var = draw(c, false);
    for (float& v : var) v = std::fabs(v) + 0.25f;
    var[1] = -1.0f;  // that channel's factors are NaN
    const std::string name = next_name();
    OpBuilder b = g_.op("batchnorm", name);
    b.input(last().op)
        .input("gamma", constant(name + "_gamma", {c_}, gamma))
        .input("beta", constant(name + "_beta", {c_}, beta))
        .input("moving_mean", constant(name + "_mean", {c_}, mean))
        .input("moving_var", constant(name + "_var", {c_}, var))
        .attr("axis", 1)
        .attr("epsilon", 1e-3f);
    push(add(b), [&](size_t i) {
      const size_t l = i % c;
      const float inv = 1.0f / std::sqrt(var[l] + 1e-3f);
      const float shift = beta[l] - (inv * mean[l]) * gamma[l];
      return stored(shift + (gamma[l] * inv) * last().ref[i]);
    });
    if (reshapes) reshape(shape_);
  }
  // last + a constant of one element ("add": 0 + each input in order).
  void add_constant(float k) {
    tarq::Op* c = constant(next_name() + "_k", {1}, {k});
    push(add(g_.op("add", next_name()).inputs("input", {last().op, c})),
         [&](size_t i) { return (0.0f + last().ref[i]) + k; });
  }
  // last + value k of the chain (read twice), or + a map computed before.
  void add_value(size_t k) {
    const Value& v = values_[k];
    push(add(g_.op("add", next_name()).inputs("input", {last().op, v.op})),
         [&](size_t i) { return (0.0f + last().ref[i]) + v.ref[i]; });
  }
  void add_map() {
    tarq::Op* m = input(next_name() + "_m", shape_, false);
    const std::vector<float>& mv = inputs_.back().second;
    push(add(g_.op("add", next_name()).inputs("input", {m, last().op})),
         [&](size_t i) { return (0.0f + mv[i]) + last().ref[i]; });
  }
  // value k (the input of a hard-swish) times the last, as "mul" or "binary_mul" stores it.
  void mul_value(size_t k, const std::string& type = "mul") {
    const Value& v = values_[k];
    push(add(binary(type).inputs("input", {v.op, last().op})),
         [&](size_t i) { return stored(v.ref[i] * last().ref[i]); });
  }
  // last times a per-channel vector computed before (a squeeze-and-excitation product).
  void mul_channels(const std::string& type) {
    std::vector<int> vector_shape(shape_.size(), 1);
    vector_shape.back() = c_;
    tarq::Op* s = input(next_name() + "_s", vector_shape, false);
    const std::vector<float>& sv = inputs_.back().second;
    const size_t c = static_cast<size_t>(c_);
    push(add(binary(type).inputs("input", {last().op, s})),
         [&](size_t i) { return stored(last().ref[i] * sv[i % c]); });
  }
  void div_constant(float k) {
    tarq::Op* d = constant(next_name() + "_k", {1}, {k});
    push(add(g_.op("div", next_name()).inputs("input", {last().op, d})), [&](size_t i) { return last().ref[i] / k; });
  }
  void sub_constant(float k) {
    tarq::Op* d = constant(next_name() + "_k", {1}, {k});
    push(add(g_.op("sub", next_name()).inputs("input", {last().op, d})), [&](size_t i) { return last().ref[i] - k; });
  }
  // x * relu6(x + 3) / 6 as four ops.
  void hard_swish() {
    const size_t x = size() - 1;
    add_constant(3.0f);
    relu6();
    mul_value(x);
    div_constant(6.0f);
  }

 private:
  static float clip6(float v) {
    const float r = v < 0.0f ? 0.0f : v;
    return r > 6.0f ? 6.0f : r;
  }
  std::string next_name() { return "v" + std::to_string(names_++); }
  // Signed values; for inputs also NaN, the infinities and -0.0 here and there.
  std::vector<float> draw(size_t n, bool specials) {
    std::vector<float> v = conv_ref::sample<float>(n, ++seed_, false);
    if (specials)
      for (size_t i = 5; i < n; i += 97) {
        const float s[] = {of_bits(0x7fc01234u), std::numeric_limits<float>::infinity(),
                           -std::numeric_limits<float>::infinity(), -0.0f};
        v[i] = s[(i / 97) % 4];
      }
    return v;
  }
  tarq::Op* input(const std::string& name, const std::vector<int>& shape, bool specials) {
    tarq::Op* op = g_.data(name, shape, "FLOAT32");
    inputs_.emplace_back(op, draw(conv_ref::count_of(shape), specials));
    return op;
  }
  tarq::Op* constant(const std::string& name, const std::vector<int>& shape, const std::vector<float>& values) {
    tarq::Op* op = g_.constant<float>(name, shape, "FLOAT32", values);
    ops_.push_back(op);
    return op;
  }
  OpBuilder binary(const std::string& type) {
    OpBuilder b = g_.op(type, next_name());
    // "binary_mul" has no definition of its own: its output is named.
    if (type == "binary_mul") b.attr("shape", shape_).attr("data_type", "FLOAT32");
    return b;
  }
  tarq::Op* add(OpBuilder& b) { return add_built(b.build()); }
  tarq::Op* add(OpBuilder&& b) { return add_built(b.build()); }
  tarq::Op* add_built(tarq::Op* op) {
    ops_.push_back(op);
    return op;
  }
  // A new value: `op` with the values f(i); read outside the subgraph too when `outside_`.
  void push(tarq::Op* op, const std::function<float(size_t)>& f) {
    std::vector<float> ref(count());
    for (size_t i = 0; i < ref.size(); ++i) ref[i] = f(i);
    if (outside_) g_.op("relu", op->get_name() + "_outside").input(op).build();
    if (outside_ && values_.size() == 1) g_.op("relu", producer()->get_name() + "_outside").input(producer()).build();
    values_.push_back({op, std::move(ref)});
  }

  KernelGraph g_;
  int c_;
  bool outside_;
  unsigned seed_;
  int names_ = 0;
  std::vector<int> shape_;
  std::vector<Value> values_;
  std::vector<tarq::Op*> ops_;
  std::vector<std::pair<tarq::Op*, std::vector<float>>> inputs_;
};

std::string bits_of(float v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", std::bit_cast<std::uint32_t>(v));
  return text;
}

// Floats equal bit for bit, any NaN matching any NaN where `nan_any`; the first difference named.
::testing::AssertionResult same_values(const std::vector<float>& actual, const std::vector<float>& expected,
                                       bool nan_any) {
  if (actual.size() != expected.size()) return ::testing::AssertionFailure() << "sizes differ";
  for (size_t i = 0; i < actual.size(); ++i) {
    if (nan_any && std::isnan(actual[i]) && std::isnan(expected[i])) continue;
    if (std::bit_cast<std::uint32_t>(actual[i]) != std::bit_cast<std::uint32_t>(expected[i]))
      return ::testing::AssertionFailure() << "element " << i << ": " << actual[i] << " (" << bits_of(actual[i])
                                           << ") != " << expected[i] << " (" << bits_of(expected[i]) << ")";
  }
  return ::testing::AssertionSuccess();
}

// A runner over the chain's ops, its host buffers filled with the chain's inputs.
struct ChainRunner {
  explicit ChainRunner(Chain& chain) : ChainRunner(chain, chain.graph().cpu_subgraph(chain.subgraph_ops())) {}
  ChainRunner(Chain& chain, const tarq::Subgraph* subgraph) : chain_(chain), runner(subgraph, nullptr) {}

  // One run in `mode` after the outputs were overwritten; the output of `op`.
  std::vector<float> run(int mode, const tarq::Op* op, bool reversed_inputs = false) {
    ScopedRunMode run_mode(mode);
    const std::vector<wesk::TensorBuffer*> inputs = runner.get_inputs(), outputs = runner.get_outputs();
    const std::vector<const tarq::Tensor*> in_tensors = runner.get_input_tensors(),
                                           out_tensors = runner.get_output_tensors();
    for (size_t i = 0; i < inputs.size(); ++i)
      for (const auto& [input_op, values] : chain_.inputs())
        if (input_op->get_output_tensor() == in_tensors[i])
          runner_test::put_floats(inputs[i],
                                  reversed_inputs ? std::vector<float>(values.rbegin(), values.rend()) : values);
    for (wesk::TensorBuffer* out : outputs) runner_test::put_floats(out, std::vector<float>(chain_.count(), -7777.0f));
    const auto [job, status] = runner.execute_async(inputs, outputs);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(runner.wait(job, 0), 0);
    for (size_t o = 0; o < outputs.size(); ++o)
      if (out_tensors[o] == op->get_output_tensor()) return runner_test::floats_at(outputs[o], chain_.count());
    ADD_FAILURE() << op->get_name() << " is no output of the runner";
    return {};
  }

  // The planned range work of the producer.
  size_t chain_size() const {
    for (wesk::cpu::CPUOPBase* k : runner.get_cpu_ops())
      if (k->get_op() == chain_.producer()) return dynamic_cast<RangeWorkSource*>(k)->range_work().size();
    return 0;
  }

  Chain& chain_;
  CPURunner runner;
};

struct ChainCase {
  const char* name;
  std::function<void(Chain&)> build;
  bool matmul_only;  // on a rank-2 output
};

const ChainCase kChains[] = {
    {"batchnorm between reshapes", [](Chain& c) { c.batchnorm(true); }, false},
    {"batchnorm on rank 2", [](Chain& c) { c.batchnorm(false); }, true},
    {"batchnorm, relu", [](Chain& c) { c.batchnorm(true), c.relu(); }, false},
    {"batchnorm, hard-swish", [](Chain& c) { c.batchnorm(true), c.hard_swish(); }, false},
    {"hard-swish", [](Chain& c) { c.hard_swish(); }, false},
    {"leaky-relu", [](Chain& c) { c.leaky(); }, false},
    {"prelu", [](Chain& c) { c.prelu(); }, false},
    {"relu6 (the clip), then a product by a channel vector", [](Chain& c) { c.relu6(), c.mul_channels("mul"); }, false},
    {"hard-sigmoid", [](Chain& c) { c.hard_sigmoid(); }, false},
    {"binary_mul by a channel vector", [](Chain& c) { c.mul_channels("binary_mul"); }, false},
    {"hard-swish through binary_mul",
     [](Chain& c) { c.add_constant(3.0f), c.relu6(), c.mul_value(0, "binary_mul"), c.div_constant(6.0f); }, false},
    {"sub, div", [](Chain& c) { c.sub_constant(0.75f), c.div_constant(3.0f); }, false},
    {"add of a map, relu", [](Chain& c) { c.add_map(), c.relu(); }, false},
    {"batchnorm, the producer's output added", [](Chain& c) { c.batchnorm(true), c.add_value(0); }, false},
    {"relu, batchnorm", [](Chain& c) { c.relu(), c.batchnorm(true); }, false},
    // The producer's value is read again after the clamp: it is stored unclamped.
    {"relu, then the producer's output added", [](Chain& c) { c.relu(), c.add_value(0); }, false},
    {"relu6 (the clip), then the producer's output times it", [](Chain& c) { c.relu6(), c.mul_value(0); }, false},
    {"squeeze, flatten, hard-sigmoid", [](Chain& c) { c.squeeze_flatten(), c.hard_sigmoid(); }, false},
};

// Every chain after every producer, of 7, 16 and 20 channels: the runner takes the whole
// chain, and its output has the bits of the ops run on their own and the plain loops' values.
TEST(RangeChain, EachChainGivesTheBitsOfItsOpsOnTheirOwn) {
  for (Producer p : {Producer::conv, Producer::depthwise, Producer::matmul})
    for (int channels : {7, 16, 20})
      for (const ChainCase& c : kChains) {
        if (c.matmul_only && p != Producer::matmul) continue;
        SCOPED_TRACE(std::string(name_of(p)) + " to " + std::to_string(channels) + " channels, " + c.name);
        const unsigned seed = 17u * static_cast<unsigned>(channels) + static_cast<unsigned>(&c - kChains);
        Chain fused(p, channels, false, seed), apart(p, channels, true, seed);
        c.build(fused);
        c.build(apart);
        ChainRunner in_tasks(fused), alone(apart);
        EXPECT_EQ(in_tasks.chain_size(), fused.size() - 1);
        EXPECT_EQ(alone.chain_size(), 0u);
        // The first run: the chain's constants hold their values before the producer starts.
        EXPECT_TRUE(same_values(in_tasks.run(0, fused.last().op), fused.last().ref, true)) << "the first run";
        for (platform::os::CpuCap cap : platform::os::available_cpu_caps()) {
          platform::os::ScopedCpuCap scoped(cap);
          for (int mode : {0, 2, 3}) {
            const std::string at =
                std::string("cap ") + platform::os::cpu_cap_name(cap) + ", run mode " + std::to_string(mode);
            // A run on other inputs first: a buffer left as it was shows.
            in_tasks.run(mode, fused.last().op, true);
            const std::vector<float> got = in_tasks.run(mode, fused.last().op);
            EXPECT_TRUE(same_values(got, alone.run(mode, apart.last().op), false)) << at;
            EXPECT_TRUE(same_values(got, fused.last().ref, true)) << at;
          }
        }
      }
}

// A value of the chain read by someone else ends the chain there, and that value and the
// chain's output come out whole: a subgraph output, a second reader inside the subgraph.
TEST(RangeChain, AValueReadElsewhereEndsTheChainThere) {
  for (Producer p : {Producer::conv, Producer::depthwise, Producer::matmul}) {
    SCOPED_TRACE(name_of(p));
    for (bool second_reader : {false, true}) {
      // conv, reshape, batchnorm, reshape (value 3, read elsewhere), add 3, relu6, mul, div.
      Chain chain(p, 20, false, 5);
      chain.batchnorm(true);
      const Value read = chain.value(3);
      tarq::Op* other = nullptr;
      if (second_reader) {
        chain.hard_swish();
        other = chain.graph().op("relu", "other").input(read.op).build();
      } else {
        chain.graph().op("relu", "outside").input(read.op).build();
        chain.hard_swish();
      }
      std::vector<tarq::Op*> ops = chain.subgraph_ops();
      if (other != nullptr) ops.push_back(other);
      CPURunner runner(chain.graph().cpu_subgraph(ops), nullptr);
      size_t planned = 0;
      for (wesk::cpu::CPUOPBase* k : runner.get_cpu_ops())
        if (k->get_op() == chain.producer()) planned = dynamic_cast<RangeWorkSource*>(k)->range_work().size();
      EXPECT_EQ(planned, 3u) << (second_reader ? "second reader" : "subgraph output");
      // The relu of the second reader, by a plain loop.
      std::vector<float> relu = read.ref;
      for (float& v : relu) v = v < 0.0f ? 0.0f : v;
      const std::vector<wesk::TensorBuffer*> inputs = runner.get_inputs(), outputs = runner.get_outputs();
      const std::vector<const tarq::Tensor*> in_tensors = runner.get_input_tensors(),
                                             out_tensors = runner.get_output_tensors();
      for (platform::os::CpuCap cap : platform::os::available_cpu_caps()) {
        platform::os::ScopedCpuCap scoped(cap);
        for (int mode : {0, 3}) {
          ScopedRunMode run_mode(mode);
          for (size_t i = 0; i < inputs.size(); ++i)
            for (const auto& [input_op, values] : chain.inputs())
              if (input_op->get_output_tensor() == in_tensors[i]) runner_test::put_floats(inputs[i], values);
          for (wesk::TensorBuffer* out : outputs)
            runner_test::put_floats(out, std::vector<float>(chain.count(), -7777.0f));
          const auto [job, status] = runner.execute_async(inputs, outputs);
          ASSERT_EQ(status, 0);
          ASSERT_EQ(runner.wait(job, 0), 0);
          const std::string at =
              std::string("cap ") + platform::os::cpu_cap_name(cap) + ", run mode " + std::to_string(mode);
          for (size_t o = 0; o < outputs.size(); ++o) {
            const std::vector<float> got = runner_test::floats_at(outputs[o], chain.count());
            if (out_tensors[o] == read.op->get_output_tensor())
              EXPECT_TRUE(same_values(got, read.ref, true)) << "the value read elsewhere, " << at;
            else if (out_tensors[o] == chain.last().op->get_output_tensor())
              EXPECT_TRUE(same_values(got, chain.last().ref, true)) << "the chain's output, " << at;
            else if (other != nullptr && out_tensors[o] == other->get_output_tensor())
              EXPECT_TRUE(same_values(got, relu, true)) << "the second reader, " << at;
            else
              ADD_FAILURE() << "unexpected output " << out_tensors[o]->get_name();
          }
        }
      }
    }
  }
}

// Two runners over nested subgraphs share the producer and its kernels: the inner one ends at
// the first reshape (its chain holds that alone), the outer one takes the whole chain. The
// outer runner is made last, so the kernels hold its plan when the inner one first runs.
// Runs of the two in turn each give their own results.
TEST(RangeChain, RunnersSharingTheKernelsKeepTheirOwnChains) {
  for (Producer p : {Producer::conv, Producer::depthwise, Producer::matmul}) {
    SCOPED_TRACE(name_of(p));
    Chain chain(p, 20, false, 21);
    chain.batchnorm(true);
    chain.hard_swish();
    const Value first = chain.value(1);
    // The inner subgraph a child of the outer one.
    tarq::Subgraph* outer_sg = chain.graph().cpu_subgraph(chain.subgraph_ops());
    if (outer_sg->get_children_num() == 0) outer_sg->create_children();
    std::set<tarq::Subgraph*> leaves;
    for (tarq::Op* op : chain.subgraph_ops()) {
      leaves.insert(chain.graph().get()->get_leaf_subgraph(op));
      if (op == first.op) break;
    }
    tarq::Subgraph* inner_sg = outer_sg->merge_children(leaves);
    inner_sg->set_name("inner");
    CPURunner inner(inner_sg, nullptr);
    size_t inner_chain = 0;
    for (wesk::cpu::CPUOPBase* k : inner.get_cpu_ops())
      if (k->get_op() == chain.producer()) inner_chain = dynamic_cast<RangeWorkSource*>(k)->range_work().size();
    EXPECT_EQ(inner_chain, 1u);
    ChainRunner outer(chain, outer_sg);
    EXPECT_EQ(outer.chain_size(), chain.size() - 1);
    const std::vector<wesk::TensorBuffer*> inputs = inner.get_inputs(), outputs = inner.get_outputs();
    ASSERT_EQ(outputs.size(), 1u);
    for (int mode : {0, 3})
      for (int turn = 0; turn < 2; ++turn) {
        ScopedRunMode run_mode(mode);
        const std::vector<const tarq::Tensor*> in_tensors = inner.get_input_tensors();
        for (size_t i = 0; i < inputs.size(); ++i)
          for (const auto& [input_op, values] : chain.inputs())
            if (input_op->get_output_tensor() == in_tensors[i]) runner_test::put_floats(inputs[i], values);
        runner_test::put_floats(outputs[0], std::vector<float>(chain.count(), -7777.0f));
        const auto [job, status] = inner.execute_async(inputs, outputs);
        ASSERT_EQ(status, 0);
        ASSERT_EQ(inner.wait(job, 0), 0);
        EXPECT_TRUE(same_values(runner_test::floats_at(outputs[0], chain.count()), first.ref, true))
            << "the inner runner, run mode " << mode << ", turn " << turn;
        EXPECT_TRUE(same_values(outer.run(mode, chain.last().op), chain.last().ref, true))
            << "the outer runner, run mode " << mode << ", turn " << turn;
      }
  }
}

// A runner over the relu alone takes the producer's output tensor as its input. Run in turn
// with a runner over the producer and the relu (which computes the relu in the producer's
// tasks), it computes the relu of the values its host hands it, and the chain's runner its
// own result.
TEST(RangeChain, AChainKernelRunAloneAfterItsChainComputesItsOutput) {
  for (Producer p : {Producer::conv, Producer::depthwise, Producer::matmul}) {
    SCOPED_TRACE(name_of(p));
    Chain chain(p, 20, false, 71);
    chain.relu();
    const Value& relu = chain.last();
    // The relu's own subgraph first: the chain's subgraph then holds it as a child.
    CPURunner alone(chain.graph().cpu_subgraph({relu.op}, "relu_alone"), nullptr);
    ChainRunner whole(chain, chain.graph().cpu_subgraph(chain.subgraph_ops(), "chain"));
    ASSERT_EQ(whole.chain_size(), 1u);
    ASSERT_EQ(alone.get_input_tensors().size(), 1u);
    ASSERT_EQ(alone.get_input_tensors()[0], chain.producer()->get_output_tensor());
    std::vector<float> host(chain.count()), host_relu(chain.count());
    for (size_t i = 0; i < host.size(); ++i) {
      host[i] = static_cast<float>(static_cast<int>(i % 7) - 3) * 0.5f - (i % 3 == 0 ? 10.0f : 0.0f);
      host_relu[i] = host[i] < 0.0f ? 0.0f : host[i];
    }
    for (int mode : {0, 3})
      for (int turn = 0; turn < 2; ++turn) {
        const std::string at = "run mode " + std::to_string(mode) + ", turn " + std::to_string(turn);
        EXPECT_TRUE(same_values(whole.run(mode, relu.op), relu.ref, true)) << "the chain's runner, " << at;
        ScopedRunMode run_mode(mode);
        runner_test::put_floats(alone.get_inputs()[0], host);
        runner_test::put_floats(alone.get_outputs()[0], std::vector<float>(host.size(), -7777.0f));
        ASSERT_EQ(alone.wait(alone.execute_async(alone.get_inputs(), alone.get_outputs()).first, 0), 0);
        EXPECT_TRUE(same_values(runner_test::floats_at(alone.get_outputs()[0], host.size()), host_relu, false))
            << "the relu's runner, " << at;
      }
  }
}

// With the op outputs dumped (switched on for the rest of the process), the chain runs
// apart: every value's buffer holds it, and its dump file has its bytes.
TEST(EnvRangeChainDump, EveryValueOfAChainIsWrittenWhenDumped) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("cpu_kernel_env_range_chain_dump");
  brelan_test::TempDir temp("range_chain_dump");
  temp.enter();
  wesk::cpu::CpuRunnerSettings::instance().set_dump_op_output();
  for (Producer p : {Producer::conv, Producer::depthwise, Producer::matmul}) {
    SCOPED_TRACE(name_of(p));
    Chain chain(p, 20, false, 9);
    chain.batchnorm(true);
    chain.hard_swish();
    ChainRunner r(chain);
    for (int mode : {0, 3}) {
      EXPECT_TRUE(same_values(r.run(mode, chain.last().op), chain.last().ref, true)) << "run mode " << mode;
      for (size_t k = 0; k < chain.size(); ++k) {
        const Value& v = chain.value(k);
        const auto* tb = wesk::cpu::CPUTensorBufferPool::instance().get_or_create(v.op);
        const float* data = tb->data_as<const float>();
        EXPECT_TRUE(same_values(std::vector<float>(data, data + chain.count()), v.ref, true))
            << v.op->get_name() << ", run mode " << mode;
      }
      const std::string file = "log/" + chain.value(1).op->get_output_tensor()->get_name() + ".bin";
      EXPECT_EQ(runner_test::read_file(file).size(), chain.count() * sizeof(float)) << file;
    }
  }
}

}  // namespace
