// Three short demonstrations of the runtime doing its job, each checked against a plain
// computation in this program and ending in a "PASS" or "FAIL" line:
//   1. a small float32 convolutional network (batch 2) built as a graph, written to a graph
//      file, read back and run with the CPU runner plug-in in run modes 3 (the default: GEMM
//      on tasks) and 0 (direct, one thread);
//   2. the same network with its first convolution quantized (quantize-linear, a quantized
//      convolution, a quantized add of the bias with relu, dequantize-linear);
//   3. a compiled ZAV archive built by the tests' archive builder, run through the C
//      interface's version-1 table on the emulated device, with the device calls counted.
//
//   runtime_demo [folder for the graph files]     (default: .)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "capi_fixture_lib.h"
#include "cpu_util.h"
#include "dorv/testing.h"
#include "nimort/nimort.h"
#include "tarq/graph/graph.h"
#include "tarq/graph/subgraph.h"
#include "wesk/runner/runner.h"

namespace {

// ---------------------------------------------------------------------------------------
// The network: [2, 8, 8, 3] -> conv 3x3 to 4 channels (pad 1) + bias -> relu -> max pool
// 2x2 -> [2, 4, 4, 4] -> conv 3x3 to 6 channels (pad 1) + bias -> average pool over the
// whole 4x4 map -> [2, 1, 1, 6] -> inner product to 5 classes -> softmax.

constexpr int kN = 2, kH = 8, kW = 8, kC = 3;
// The reference loops write the padding of 1 as a literal "- 1", which keeps the map size only for
// a 3 x 3 kernel. A new kK needs a new offset there and a new pad in conv.
constexpr int kC1 = 4, kK = 3;
// The first pooling halves both axes, 8 to 4. The average pooling later uses kPH for both sides of
// its window, so the two values must stay equal.
constexpr int kPH = kH / 2, kPW = kW / 2;
constexpr int kC2 = 6, kClasses = 5;
// The quantized first convolution: inputs in steps of 1/16, weights in steps of 1/64, its
// output and the bias in steps of 1/16. The scales below follow each op's own convention.
constexpr float kActSteps = 16.0f, kWeightSteps = 64.0f;

// build_graph gives the merged subgraph this name and run_graph looks it up after reading the
// file.
const char* const kSubgraphName = "cpu_subgraph";

// Repeatable values k / steps with k in [lo, hi].
std::vector<float> steps(size_t n, int lo, int hi, float per_unit, unsigned seed) {
  std::vector<float> v(n);
  // State of a xorshift generator. It must not be 0, because shifts and xors of 0 give 0 again;
  // the seeds used in this program do not lead there. Equal seeds give equal values, so the graph
  // and the reference can be rebuilt alike.
  std::uint32_t x = 2463534242u ^ (seed * 2654435761u);
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // The remainder is taken unsigned and made signed before lo is added, so a negative lo works.
    // With lo = -16, hi = 16 and 64 steps per unit, a remainder of 20 gives 4 / 64 = 0.0625.
    v[i] = static_cast<float>(lo + static_cast<int>(x % static_cast<std::uint32_t>(hi - lo + 1))) / per_unit;
  }
  return v;
}

// One object feeds both the graph constants and the reference loops, so the two compute with the
// same numbers. The layouts in the line comments are the ones the loops index by and the
// constants' shapes declare. Each value is a whole number of steps, and since the steps are powers
// of two it is exact in float and codes can recover the integer.
struct Weights {
  std::vector<float> w1 = steps(kC1 * kK * kK * kC, -16, 16, kWeightSteps, 1);  // o, kh, kw, i
  std::vector<float> b1 = steps(kC1, -4, 4, kActSteps, 2);
  std::vector<float> w2 = steps(kC2 * kK * kK * kC1, -24, 24, kWeightSteps, 3);
  std::vector<float> b2 = steps(kC2, -8, 8, kActSteps, 4);
  std::vector<float> fc = steps(kClasses * kC2, -64, 64, kWeightSteps, 5);  // class, channel
};

// Inputs in steps of 1/32 in [-1, 1]: half of them fall between two codes of the quantized
// network, which rounds them.
std::vector<float> make_input(unsigned seed) { return steps(kN * kH * kW * kC, -32, 32, 32.0f, 100 + seed); }

// ---------------------------------------------------------------------------------------
// The reference: plain loops over NHWC maps.

std::vector<float> conv3x3(const std::vector<float>& in, int h, int w, int ci, const std::vector<float>& wt,
                           const std::vector<float>& bias, int co) {
  std::vector<float> out(static_cast<size_t>(kN * h * w * co));
  for (int n = 0; n < kN; ++n)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        for (int o = 0; o < co; ++o) {
          // Sums in double and rounds to float once, when the result is stored, so the reference
          // carries little rounding error of its own.
          double sum = 0.0;
          for (int ky = 0; ky < kK; ++ky)
            for (int kx = 0; kx < kK; ++kx) {
              // The offset of 1 is the padding: at y = 0 the kernel row 0 falls on input row -1.
              const int iy = y + ky - 1, ix = x + kx - 1;
              // Leaving out positions beyond the border has the same effect as padding with zeros.
              if (iy < 0 || iy >= h || ix < 0 || ix >= w) continue;
              for (int i = 0; i < ci; ++i)
                sum += static_cast<double>(in[static_cast<size_t>(((n * h + iy) * w + ix) * ci + i)]) *
                       wt[static_cast<size_t>(((o * kK + ky) * kK + kx) * ci + i)];
            }
          out[static_cast<size_t>(((n * h + y) * w + x) * co + o)] = static_cast<float>(sum + bias[static_cast<size_t>(o)]);
        }
  return out;
}

// Everything after the first convolution and its relu.
std::vector<float> tail(const std::vector<float>& relu1, const Weights& wt) {
  // Shared by both references: the float network and the quantized one differ only in the map they
  // pass in, so any difference between them stems from the first stage.
  std::vector<float> pooled(static_cast<size_t>(kN * kPH * kPW * kC1));
  for (int n = 0; n < kN; ++n)
    for (int y = 0; y < kPH; ++y)
      for (int x = 0; x < kPW; ++x)
        for (int c = 0; c < kC1; ++c) {
          // Element (2y, 2x) is the window's top left corner and lies within the map for each y
          // below kPH and x below kPW.
          float m = relu1[static_cast<size_t>(((n * kH + 2 * y) * kW + 2 * x) * kC1 + c)];
          for (int dy = 0; dy < 2; ++dy)
            for (int dx = 0; dx < 2; ++dx)
              m = std::max(m, relu1[static_cast<size_t>(((n * kH + 2 * y + dy) * kW + 2 * x + dx) * kC1 + c)]);
          pooled[static_cast<size_t>(((n * kPH + y) * kPW + x) * kC1 + c)] = m;
        }
  const std::vector<float> conv2 = conv3x3(pooled, kPH, kPW, kC1, wt.w2, wt.b2, kC2);
  std::vector<float> out(static_cast<size_t>(kN * kClasses));
  for (int n = 0; n < kN; ++n) {
    // Fresh for each batch item, so one item's sums do not leak into the next.
    std::vector<double> mean(kC2, 0.0);
    for (int p = 0; p < kPH * kPW; ++p)
      for (int c = 0; c < kC2; ++c) mean[static_cast<size_t>(c)] += conv2[static_cast<size_t>((n * kPH * kPW + p) * kC2 + c)];
    // The divisor is the integer 16, but the division is done in double because m is one.
    for (double& m : mean) m /= kPH * kPW;
    std::vector<double> logits(kClasses, 0.0);
    // The inner product has no bias, in line with the graph, where the "fc" op gets only an input
    // and weights.
    for (int k = 0; k < kClasses; ++k)
      for (int c = 0; c < kC2; ++c) logits[static_cast<size_t>(k)] += mean[static_cast<size_t>(c)] * wt.fc[static_cast<size_t>(k * kC2 + c)];
    // With the largest logit subtracted, the biggest term of the softmax is exp(0) = 1 and none
    // can overflow.
    const double top = *std::max_element(logits.begin(), logits.end());
    double total = 0.0;
    // The inner assignment replaces the logit by its exponential before it is added, so the next
    // loop divides exponentials, not logits, by the total.
    for (double& l : logits) total += (l = std::exp(l - top));
    for (int k = 0; k < kClasses; ++k) out[static_cast<size_t>(n * kClasses + k)] = static_cast<float>(logits[static_cast<size_t>(k)] / total);
  }
  return out;
}

// The float network's expected output: the first convolution and relu are done here, the rest in
// tail.
std::vector<float> float_reference(const std::vector<float>& in, const Weights& wt) {
  std::vector<float> conv1 = conv3x3(in, kH, kW, kC, wt.w1, wt.b1, kC1);
  for (float& v : conv1) v = std::max(0.0f, v);
  return tail(conv1, wt);
}

// nearbyint follows the current rounding mode, which by default sends ties to the even neighbour:
// 2.5 becomes 2 and 3.5 becomes 4.
int round_half_even(double v) { return static_cast<int>(std::nearbyint(v)); }
// Saturates to the int8 range instead of wrapping, so 131 becomes 127.
int clamp8(int v) { return std::min(127, std::max(-128, v)); }

// The quantized first stage in codes: the input to 1/16 (ties to even, clamped), the integer
// convolution, its sums back to steps of 1/16, the bias added, relu. Returns the relu map as
// reals (code / 16).
std::vector<float> quantized_stage(const std::vector<float>& in, const Weights& wt) {
  // An input of 1/32 is half a code: 0.5 rounds to 0, while 3/32 is 1.5 and rounds to 2. Inputs in
  // [-1, 1] give codes from -16 to 16, so the clamp does not act on them.
  std::vector<int> x(in.size());
  for (size_t i = 0; i < in.size(); ++i) x[i] = clamp8(round_half_even(static_cast<double>(in[i]) * kActSteps));
  std::vector<float> out(static_cast<size_t>(kN * kH * kW * kC1));
  for (int n = 0; n < kN; ++n)
    for (int y = 0; y < kH; ++y)
      for (int xx = 0; xx < kW; ++xx)
        for (int o = 0; o < kC1; ++o) {
          // At most 27 products of two codes within 16 are added, so a sum stays within 27 x 256 =
          // 6912.
          std::int64_t acc = 0;
          for (int ky = 0; ky < kK; ++ky)
            for (int kx = 0; kx < kK; ++kx) {
              // The same padding rule as in conv3x3; both must agree with the pad that conv and
              // quantized_first_stage give their ops.
              const int iy = y + ky - 1, ix = xx + kx - 1;
              if (iy < 0 || iy >= kH || ix < 0 || ix >= kW) continue;
              for (int i = 0; i < kC; ++i)
                acc += static_cast<std::int64_t>(x[static_cast<size_t>(((n * kH + iy) * kW + ix) * kC + i)]) *
                       static_cast<int>(std::lround(wt.w1[static_cast<size_t>(((o * kK + ky) * kK + kx) * kC + i)] * kWeightSteps));
            }
          // Sums are in steps of 1/(16 * 64); the output keeps steps of 1/16.
          const int conv = clamp8(round_half_even(static_cast<double>(acc) / kWeightSteps));
          // Convolution and bias are clamped one after the other because the graph does them in
          // two int8 ops. For example, a sum of 160 is 2.5 steps and rounds to 2; a bias of 3/16
          // adds 3 and gives code 5.
          const int sum = clamp8(conv + static_cast<int>(std::lround(wt.b1[static_cast<size_t>(o)] * kActSteps)));
          // Relu works on the code, which is possible because code 0 stands for the real 0. Code 5
          // is returned as 5 / 16 = 0.3125.
          out[static_cast<size_t>(((n * kH + y) * kW + xx) * kC1 + o)] = static_cast<float>(std::max(0, sum)) / kActSteps;
        }
  return out;
}

// ---------------------------------------------------------------------------------------
// The graph.

std::unique_ptr<tarq::Attrs> source_attrs(const std::vector<int>& shape, const std::string& type) {
  // Used for the "data" op and for the constants, neither of which has inputs.
  auto attrs = tarq::Attrs::create();
  attrs->set_attr("shape", shape);
  attrs->set_attr("data_type", type);
  return attrs;
}

// Adds a "const" op whose data is the raw bytes of values, in the host's byte order. T and the
// type string must describe the same element, as float and "FLOAT32" do, and values must hold as
// many elements as shape multiplies to; neither is checked here.
template <typename T>
tarq::Op* constant(tarq::Graph* g, const std::string& name, const std::vector<int>& shape, const std::string& type,
                   const std::vector<T>& values) {
  auto attrs = source_attrs(shape, type);
  std::vector<char> bytes(values.size() * sizeof(T));
  std::memcpy(bytes.data(), values.data(), bytes.size());
  attrs->set_attr("data", bytes);
  return g->add_op(name, "const", std::move(attrs), {});
}

// Attributes of a square window. A pad above 0 also selects the extra attributes of a convolution,
// so the poolings pass 0 and get only kernel, stride and pad mode.
std::unique_ptr<tarq::Attrs> window_attrs(int k, int stride, int pad) {
  auto attrs = tarq::Attrs::create();
  attrs->set_attr("kernel", std::vector<int>{k, k});
  attrs->set_attr("stride", std::vector<int>{stride, stride});
  attrs->set_attr("pad_mode", std::string("FLOOR"));
  if (pad > 0) {
    attrs->set_attr("dilation", std::vector<int>{1, 1});
    attrs->set_attr("pad", std::vector<int>{pad, pad, pad, pad});
    attrs->set_attr("group", 1);
  }
  return attrs;
}

// The constants take their names from the op, such as "conv1_w" and "conv1_b", so two convolutions
// in one graph do not clash.
tarq::Op* conv(tarq::Graph* g, const std::string& name, tarq::Op* in, const std::vector<float>& w,
               const std::vector<float>& b, int ci, int co) {
  tarq::Op* wc = constant<float>(g, name + "_w", {co, kK, kK, ci}, "FLOAT32", w);
  tarq::Op* bc = constant<float>(g, name + "_b", {co}, "FLOAT32", b);
  // Stride 1 with padding 1 keeps the map size: 8 + 2 - 3 + 1 = 8.
  return g->add_op(name, "conv2d", window_attrs(kK, 1, 1), {{"input", {in}}, {"weights", {wc}}, {"bias", {bc}}});
}

// Turns the values made by steps back into their integers, given the same number of steps per
// unit: 0.0625 at 64 steps is 4.
std::vector<int> codes(const std::vector<float>& values, float per_unit) {
  std::vector<int> q;
  for (float v : values) q.push_back(static_cast<int>(std::lround(v * per_unit)));
  return q;
}

// Converts each element without a range check. The codes passed in lie within -16 to 16 for the
// weights and -4 to 4 for the bias, which fit int8.
template <typename T>
std::vector<T> narrowed(const std::vector<int>& v) {
  return std::vector<T>(v.begin(), v.end());
}

// The quantized first stage: quantize-linear, qlinear-conv2d without bias, qlinear-eltwise
// adding the bias per channel with relu, dequantize-linear.
tarq::Op* quantized_first_stage(tarq::Graph* g, tarq::Op* input, const Weights& wt) {
  // For this op the scale is the real size of one code, 1/16, so 0.5 becomes code 8. The quantized
  // convolution and the add below take the inverse, 16.
  auto q_attrs = tarq::Attrs::create();
  q_attrs->set_attr("data_type", std::string("INT8"));
  q_attrs->set_attr("scale", std::vector<float>{1.0f / kActSteps});
  q_attrs->set_attr("zero_point", std::vector<int>{0});
  q_attrs->set_attr("axis", 1);
  tarq::Op* q = g->add_op("quantize", "quantize-linear", std::move(q_attrs), {{"input", {input}}});

  tarq::Op* wq = constant<std::int8_t>(g, "qconv1_w", {kC1, kK, kK, kC}, "INT8", narrowed<std::int8_t>(codes(wt.w1, kWeightSteps)));
  // The same window as the float convolution, so both networks have maps of the same size. The
  // b_scale set below is 16 x 64 = 1024 steps per unit, the unit of the raw sums of input code
  // times weight code.
  auto c_attrs = window_attrs(kK, 1, 1);
  c_attrs->set_attr("auto_pad", std::string("FLOOR"));
  c_attrs->set_attr("nonlinear", std::string("NONE"));
  // Here a code q of scale s stands for q / s.
  for (const auto& [name, value] : std::map<std::string, float>{
           {"x_scale", kActSteps}, {"w_scale", kWeightSteps}, {"b_scale", kActSteps * kWeightSteps}, {"y_scale", kActSteps}})
    c_attrs->set_attr(name, std::vector<float>{value});
  // With zero points of 0 a real 0 is code 0, so the integer loops in quantized_stage need no
  // offset terms.
  for (const char* zp : {"x_zero_point", "w_zero_point", "b_zero_point", "y_zero_point"})
    c_attrs->set_attr(zp, std::vector<int>{0});
  tarq::Op* qconv = g->add_op("qconv1", "qlinear-conv2d", std::move(c_attrs), {{"input", {q}}, {"weights", {wq}}},
                              tarq::DataType("INT8"));

  // The bias has one code per channel in the same steps of 1/16 as the convolution's output. Both
  // operands and the result share a scale, so the codes can be added directly.
  tarq::Op* bq = constant<std::int8_t>(g, "qbias1", {kC1}, "INT8", narrowed<std::int8_t>(codes(wt.b1, kActSteps)));
  auto e_attrs = tarq::Attrs::create();
  e_attrs->set_attr("type", std::string("ADD"));
  e_attrs->set_attr("nonlinear", std::string("RELU"));
  for (const char* s : {"a_scale", "b_scale", "y_scale"}) e_attrs->set_attr(s, std::vector<float>{kActSteps});
  for (const char* zp : {"a_zero_point", "b_zero_point", "y_zero_point"}) e_attrs->set_attr(zp, std::vector<int>{0});
  tarq::Op* add = g->add_op("qadd1", "qlinear-eltwise", std::move(e_attrs), {{"input", {qconv, bq}}},
                            tarq::DataType("INT8"));

  auto d_attrs = tarq::Attrs::create();
  d_attrs->set_attr("data_type", std::string("FLOAT32"));
  // Back to the real size of one code: code 5 becomes 5 x 1/16 = 0.3125, as at the end of
  // quantized_stage.
  d_attrs->set_attr("scale", std::vector<float>{1.0f / kActSteps});
  d_attrs->set_attr("zero_point", std::vector<int>{0});
  d_attrs->set_attr("axis", 1);
  return g->add_op("dequantize", "dequantize-linear", std::move(d_attrs), {{"input", {add}}},
                   tarq::DataType("FLOAT32"));
}

// The tensor names are kept with the graph because run_graph reads a new graph from the file and
// returns its outputs keyed by name.
struct BuiltGraph {
  std::unique_ptr<tarq::Graph> graph;
  std::string probabilities;  // output tensor names
  std::string first_stage;    // empty in the float network
};

BuiltGraph build_graph(bool quantized, const Weights& wt) {
  BuiltGraph built;
  built.graph = tarq::Graph::create(quantized ? "quantized_net" : "float_net");
  tarq::Graph* g = built.graph.get();
  tarq::Op* input = g->add_op("input", "data", source_attrs({kN, kH, kW, kC}, "FLOAT32"), {});
  tarq::Op* relu1 = nullptr;
  // Either branch leaves a float map of shape [2, 8, 8, 4] in relu1, so the rest of the graph is
  // built once for both networks.
  if (quantized) {
    relu1 = quantized_first_stage(g, input, wt);
  } else {
    tarq::Op* conv1 = conv(g, "conv1", input, wt.w1, wt.b1, kC, kC1);
    relu1 = g->add_op("relu1", "relu", nullptr, {{"input", {conv1}}});
  }
  tarq::Op* pool = g->add_op("pool1", "maxpool2d", window_attrs(2, 2, 0), {{"input", {relu1}}});
  tarq::Op* conv2 = conv(g, "conv2", pool, wt.w2, wt.b2, kC1, kC2);
  // The window covers the whole 4 x 4 map, which leaves one mean per channel.
  tarq::Op* gap = g->add_op("gap", "avgpool2d", window_attrs(kPH, kPH, 0), {{"input", {conv2}}});
  // One row of kC2 weights per class, which tail reads as element k * kC2 + c.
  tarq::Op* fc_w = constant<float>(g, "fc_w", {kClasses, kC2}, "FLOAT32", wt.fc);
  auto fc_attrs = tarq::Attrs::create();
  fc_attrs->set_attr("axis", 1);
  tarq::Op* fc = g->add_op("fc", "inner-product", std::move(fc_attrs), {{"input", {gap}}, {"weights", {fc_w}}},
                           tarq::DataType("FLOAT32"));
  auto sm_attrs = tarq::Attrs::create();
  sm_attrs->set_attr("axis", -1);
  tarq::Op* softmax = g->add_op("softmax", "softmax", std::move(sm_attrs), {{"input", {fc}}});
  tarq::Op* out = g->add_op("probabilities", "download", nullptr, {{"input", {softmax}}});
  built.probabilities = out->get_output_tensor()->get_name();
  if (quantized) {
    // A second download makes the first stage an output of the subgraph, so demo_quantized can
    // check it apart from the later layers. It takes relu1, which is already dequantized, so the
    // values are reals and not codes.
    tarq::Op* stage = g->add_op("first_stage", "download", nullptr, {{"input", {relu1}}});
    built.first_stage = stage->get_output_tensor()->get_name();
  }

  tarq::Subgraph* root = g->get_root_subgraph();
  // The leaf lookups and the merge below need the root's children to exist.
  root->create_children();
  std::set<tarq::Subgraph*> cpu_ops;
  // Walking the sorted graph also collects the constants, which therefore end up in the CPU
  // subgraph. Only the "data" op stays outside, and its tensor is the subgraph's one input.
  for (tarq::Op* op : g->topological_sort())
    if (op != input) cpu_ops.insert(g->get_leaf_subgraph(op));
  tarq::Subgraph* cpu = root->merge_children(cpu_ops);
  cpu->set_name(kSubgraphName);
  cpu->set_attr("device", std::string("CPU"));
  cpu->set_attr("runner", std::map<std::string, std::string>{{"run", "wesk-cpu-runner"}});
  g->get_leaf_subgraph(input)->set_attr("device", std::string("USER"));
  return built;
}

// ---------------------------------------------------------------------------------------
// Runs.

std::vector<float> read_floats(wesk::TensorBuffer* tb, size_t count) {
  const auto [address, size] = tb->data(wesk::get_index_zeros(tb->get_tensor()));
  // Checked before the copy, which would otherwise read past the end of the buffer.
  if (count * sizeof(float) > size) throw std::runtime_error("output buffer smaller than expected");
  std::vector<float> values(count);
  std::memcpy(values.data(), reinterpret_cast<const void*>(address), count * sizeof(float));
  return values;
}

void write_floats(wesk::TensorBuffer* tb, const std::vector<float>& values) {
  const auto [address, size] = tb->data(wesk::get_index_zeros(tb->get_tensor()));
  if (values.size() * sizeof(float) > size) throw std::runtime_error("input buffer smaller than expected");
  std::memcpy(reinterpret_cast<void*>(address), values.data(), values.size() * sizeof(float));
}

// Holds copies of the output values, so a result stays usable after the runner and the graph of
// run_graph are gone.
struct RunResult {
  std::map<std::string, std::vector<float>> outputs;  // by tensor name
  double micros_per_run = 0.0;
  size_t ops_read_back = 0;
};

// Writes the graph to `path`, reads it back and runs its CPU subgraph `repeats` times in
// `run_mode`.
RunResult run_graph(const BuiltGraph& built, const std::string& path, const std::vector<float>& input,
                    int run_mode, int repeats) {
  // Each call writes the file anew, so the second run mode of a demo replaces the file of the
  // first.
  built.graph->serialize(path);
  std::unique_ptr<tarq::Graph> graph = tarq::Graph::deserialize(path);
  const tarq::Subgraph* subgraph = graph->get_subgraph(kSubgraphName);
  if (subgraph == nullptr) throw std::runtime_error("no subgraph " + std::string(kSubgraphName) + " in " + path);
  // The runner reads the process-wide run mode when it runs; the mode before is restored
  // also when a run throws.
  struct ScopedRunMode {
    // The member is initialized before the body runs, so saved holds the mode from before the
    // change.
    explicit ScopedRunMode(int mode) : saved(wesk::cpu::CpuRunnerSettings::instance().get_run_mode()) {
      wesk::cpu::CpuRunnerSettings::instance().set_run_mode(mode);
    }
    // The guard is declared before the runner and so destroyed after it: the chosen mode stays in
    // force until the runner is gone.
    ~ScopedRunMode() { wesk::cpu::CpuRunnerSettings::instance().set_run_mode(saved); }
    int saved;
  } scoped_mode(run_mode);
  // The subgraph belongs to the local graph, which is declared earlier and so outlives the runner.
  std::unique_ptr<wesk::RunnerExt> runner = wesk::RunnerExt::create_runner(subgraph, nullptr);
  const std::vector<wesk::TensorBuffer*> inputs = runner->get_inputs();
  const std::vector<wesk::TensorBuffer*> outputs = runner->get_outputs();
  const std::vector<const tarq::Tensor*> output_tensors = runner->get_output_tensors();
  if (inputs.size() != 1) throw std::runtime_error("expected one input, got " + std::to_string(inputs.size()));
  // Written once, before the clock starts; the repeats all use this input.
  write_floats(inputs[0], input);
  RunResult result;
  result.ops_read_back = graph->get_op_num();
  // The time covers only execute_async and wait, not the file round trip or the creation of the
  // runner. A total of 2000 us over 20 repeats is reported as 100 us per run.
  const auto start = std::chrono::steady_clock::now();
  for (int r = 0; r < repeats; ++r) {
    // Each job is waited for before the next one starts, because the repeats share the same input
    // and output buffers.
    const auto [job, status] = runner->execute_async(inputs, outputs);
    const int waited = runner->wait(job, 0);
    if (status != 0 || waited != 0)
      throw std::runtime_error("run failed: status " + std::to_string(status) + ", wait " + std::to_string(waited));
  }
  result.micros_per_run =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / repeats;
  // Buffers and tensors are matched by position. The values are those of the last repeat.
  for (size_t i = 0; i < outputs.size(); ++i) {
    size_t count = 1;
    for (int d : output_tensors[i]->get_shape()) count *= static_cast<size_t>(d);
    result.outputs[output_tensors[i]->get_name()] = read_floats(outputs[i], count);
  }
  return result;
}

float largest_difference(const std::vector<float>& a, const std::vector<float>& b) {
  // Vectors of different length have no meaningful difference; infinity exceeds the tolerances of
  // both demos, so they fail.
  if (a.size() != b.size()) return INFINITY;
  float d = 0.0f;
  for (size_t i = 0; i < a.size(); ++i) {
    const float e = std::fabs(a[i] - b[i]);
    if (!(e <= d)) d = e;  // NaN wins
  }
  return d;
}

// Index of the largest probability for each batch item. On a tie max_element returns the first, so
// the lower class wins.
std::vector<int> top_classes(const std::vector<float>& probabilities) {
  std::vector<int> top;
  for (int n = 0; n < kN; ++n) {
    // Item 1 starts at element 5 and ends before element 10.
    const auto row = probabilities.begin() + n * kClasses;
    top.push_back(static_cast<int>(std::max_element(row, row + kClasses) - row));
  }
  return top;
}

std::string text(const std::vector<int>& v) {
  std::ostringstream s;
  for (size_t i = 0; i < v.size(); ++i) s << (i ? " " : "") << v[i];
  return s.str();
}

// Prints up to count values with 4 significant digits and stops early at the end of the vector.
std::string text(const std::vector<float>& v, size_t from, size_t count) {
  std::ostringstream s;
  s.precision(4);
  for (size_t i = from; i < from + count && i < v.size(); ++i) s << (i > from ? " " : "") << v[i];
  return s.str();
}

void report(int number, bool ok, const std::string& what) {
  std::cout << (ok ? "PASS " : "FAIL ") << number << ": " << what << "\n" << std::flush;
}

constexpr int kRepeats = 20;

bool demo_float(const std::string& folder, const Weights& wt) {
  std::cout << "== 1. float network on the CPU runner\n";
  const BuiltGraph built = build_graph(false, wt);
  const std::vector<float> input = make_input(1);
  // Computed once and compared with both run modes, so the modes are also held to each other.
  const std::vector<float> expected = float_reference(input, wt);
  // The runner sums in another order than the reference (tasks, GEMM blocks).
  const float tolerance = 1e-5f;
  bool ok = true;
  // Mode 3 comes first, and the line about the graph file is printed only for it.
  for (int mode : {3, 0}) {
    const std::string path = folder + "/float_net.graph";
    const RunResult r = run_graph(built, path, input, mode, kRepeats);
    if (mode == 3) std::printf("  graph written to %s and read back: %zu ops\n", path.c_str(), r.ops_read_back);
    // at throws if the output is missing, and main then reports a failure.
    const std::vector<float>& got = r.outputs.at(built.probabilities);
    const float diff = largest_difference(got, expected);
    const bool same_top = top_classes(got) == top_classes(expected);
    std::printf("  run mode %d%s: top class per batch item %s (reference %s), largest difference %.3g, %.1f us per run\n",
                mode, mode == 3 ? " (default)" : "", text(top_classes(got)).c_str(),
                text(top_classes(expected)).c_str(), static_cast<double>(diff), r.micros_per_run);
    std::printf("    probabilities of item 0: %s\n", text(got, 0, kClasses).c_str());
    // A failing mode does not end the loop, so the figures of both modes are printed.
    ok = ok && same_top && diff <= tolerance;
  }
  report(1, ok, "float network in run modes 3 and 0 equals the reference within 1e-05");
  return ok;
}

bool demo_quantized(const std::string& folder, const Weights& wt) {
  std::cout << "== 2. the network with its first convolution quantized\n";
  const BuiltGraph built = build_graph(true, wt);
  const std::vector<float> input = make_input(2);
  // The expected probabilities come from the float layers applied to this quantized map, so they
  // already contain the rounding of inputs and sums.
  const std::vector<float> stage = quantized_stage(input, wt);
  const std::vector<float> expected = tail(stage, wt);
  // Only printed, to show how far quantization moves the result; it has no part in the pass
  // condition.
  const std::vector<float> float_net = float_reference(input, wt);
  // The quantized convolution rescales in fixed point: one code (1/16) of its output may
  // differ from the exact rounding; the float layers after it then move the probabilities
  // by far less than 1e-3.
  const float stage_tolerance = 1.0f / kActSteps, tolerance = 1e-3f;
  bool ok = true;
  for (int mode : {3, 0}) {
    const RunResult r = run_graph(built, folder + "/quantized_net.graph", input, mode, kRepeats);
    const std::vector<float>& got = r.outputs.at(built.probabilities);
    // Checked against its own limit, because a deviation in this stage could be averaged away
    // before it reaches the probabilities.
    const float stage_diff = largest_difference(r.outputs.at(built.first_stage), stage);
    const float diff = largest_difference(got, expected);
    std::printf("  run mode %d: top class per batch item %s (reference %s), largest difference %.3g "
                "(first stage %.3g), from the float network %.3g, %.1f us per run\n",
                mode, text(top_classes(got)).c_str(), text(top_classes(expected)).c_str(), static_cast<double>(diff),
                static_cast<double>(stage_diff), static_cast<double>(largest_difference(got, float_net)),
                r.micros_per_run);
    ok = ok && stage_diff <= stage_tolerance && diff <= tolerance && top_classes(got) == top_classes(expected);
  }
  report(2, ok, "quantized network within one code of the first stage and 1e-03 of the reference");
  return ok;
}

// ---------------------------------------------------------------------------------------
// 3. The C interface on the emulated device.

bool check(int32_t result, const char* what) {
  // A result of 0 means success. The message is fetched right after the failed call, before
  // another call is made.
  if (result == 0) return true;
  std::cout << "  " << what << " failed: " << nimort_last_error() << "\n";
  return false;
}

bool demo_archive() {
  std::cout << "== 3. a ZAV archive through the C interface on the emulated device\n";
  // The version number asked for must match the table type it is assigned to.
  const nimort_api_v1* api = nimort_get_api(1);
  if (api == nullptr) {
    report(3, false, "no version-1 table");
    return false;
  }
  const uint8_t* bytes = nullptr;
  uint64_t size = 0;
  if (nimort_test_copy_archive(&bytes, &size) != 0) {
    report(3, false, "the archive builder failed");
    return false;
  }
  std::cout << "  archive: " << size << " bytes, one subgraph copying 128 bytes with kernel \"emu.copy\", "
               "device memory apart from the host's\n";
  // Host and device bytes kept apart: only the runtime's syncs move data, as on a real NPU.
  const dorv::testing::memory_mode saved_mode = dorv::testing::get_memory_mode();
  dorv::testing::set_memory_mode(dorv::testing::memory_mode::strict);
  // Empties the call log, so the counts printed below cover only this demo.
  dorv::testing::clear_calls();

  // The output starts as zeros and the input starts with 1, so the two can match only once data
  // has been written to out.
  std::vector<uint8_t> in(128), out(128, 0);
  // The cast keeps the low 8 bits: i = 36 gives 253, and i = 37 gives 260, stored as 4.
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 7 + 1);
  const int64_t shape[] = {128};
  const uint32_t state[] = {3};
  // Handles start as null so that the cleanup can tell which of them were created.
  nimort_runtime_config_handle config = nullptr;
  nimort_super_subgraph_runner_handle runner = nullptr;
  nimort_tensor_handle tin = nullptr, tout = nullptr;
  // The chain stops at the first failed call, so later calls never receive a handle that was not
  // created. The order matters: the config gets its backend before the runner is created from it,
  // and both tensors are bound before the run.
  bool ok = check(api->runtime_config_create(&config), "runtime_config_create") &&
            check(api->runtime_config_set_backend(config, NIMORT_BACKEND_DORV), "runtime_config_set_backend") &&
            check(api->super_subgraph_runner_create_from_buffer(bytes, size, config, &runner),
                  "super_subgraph_runner_create_from_buffer") &&
            check(api->super_subgraph_runner_init(runner), "super_subgraph_runner_init") &&
            check(api->super_subgraph_runner_initialize_state_table(runner, state, 1),
                  "super_subgraph_runner_initialize_state_table") &&
            check(api->tensor_create(in.data(), shape, 1, "uint8", &tin), "tensor_create") &&
            check(api->tensor_create(out.data(), shape, 1, "uint8", &tout), "tensor_create") &&
            check(api->super_subgraph_runner_bind_input(runner, 0, tin), "super_subgraph_runner_bind_input") &&
            check(api->super_subgraph_runner_bind_output(runner, 0, tout), "super_subgraph_runner_bind_output") &&
            check(api->super_subgraph_runner_run(runner), "super_subgraph_runner_run");
  // Runs after a failure as well. The runner goes first because the tensors are bound to it, and
  // the tensors go before the vectors whose memory they were created with.
  if (runner != nullptr) api->super_subgraph_runner_destroy(runner);
  if (tin != nullptr) api->tensor_destroy(tin);
  if (tout != nullptr) api->tensor_destroy(tout);
  if (config != nullptr) api->runtime_config_destroy(config);
  // Restored only after the handles are destroyed, so the whole life of the runner falls under
  // strict mode. The early returns above come before the mode is changed.
  dorv::testing::set_memory_mode(saved_mode);

  // Shows the first 12 bytes as numbers, so v must have at least 12 elements; both vectors have
  // 128.
  auto first = [](const std::vector<uint8_t>& v) {
    std::ostringstream s;
    for (size_t i = 0; i < 12; ++i) s << (i ? " " : "") << static_cast<int>(v[i]);
    return s.str() + " ...";
  };
  std::cout << "  input  " << first(in) << "\n  output " << first(out) << "\n";
  std::map<std::string, int> counts;
  // Groups the log by type and method; the map keeps the names sorted, so the printout does not
  // depend on the order of the calls.
  for (const dorv::testing::call_record& call : dorv::testing::calls()) ++counts[call.type + "." + call.method];
  std::cout << "  device calls:";
  int line = 0;
  // Starts a new line before entries 0, 6, 12 and so on, and puts a comma before the others.
  for (const auto& [name, count] : counts) std::cout << (line++ % 6 == 0 ? "\n    " : ", ") << name << " " << count;
  std::cout << "\n";
  int to_device = 0, from_device = 0;
  for (const dorv::testing::call_record& sync : dorv::testing::calls("bo", "sync"))
    ++(sync.direction == 0 ? to_device : from_device);
  std::cout << "  syncs: " << to_device << " to the device, " << from_device << " from the device\n";
  // The pass condition also asks for at least one device run, so matching bytes alone are not
  // enough.
  const size_t runs = dorv::testing::calls("run", "execute").size();
  const bool same = ok && out == in;
  report(3, same && runs > 0,
         same ? "the device output equals the input (a plain copy) after " + std::to_string(runs) + " device run(s)"
              : "the device output differs from the input");
  return same && runs > 0;
}

}  // namespace

// The exit code is 0 only if all three demos pass.
int main(int argc, char** argv) {
  const std::string folder = argc > 1 ? argv[1] : ".";
  const Weights weights;
  bool ok = true;
  try {
    // The call stands to the left of &&, so a demo runs even when an earlier one has failed. An
    // exception is different: thrown in the first demo, it skips the second.
    ok = demo_float(folder, weights) && ok;
    ok = demo_quantized(folder, weights) && ok;
  } catch (const std::exception& e) {
    std::cout << "FAIL: " << e.what() << "\n";
    ok = false;
  }
  // Outside the try block, so the archive demo also runs after an exception in the network demos.
  ok = demo_archive() && ok;
  return ok ? 0 : 1;
}
