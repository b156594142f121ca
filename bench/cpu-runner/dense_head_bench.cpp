// A dense classifier head as a linear-layer stack exports it, run whole through the CPU
// runner: input 1x16x96, reshaped to 16 rows of 96 features; three linear layers (a
// "matmul" with transpose_b and a bias, weights laid out [out][in] as the Gemm of a linear
// layer takes them with transB) of 96 -> 96 -> 96 -> 10, a relu after each of the first
// two; reshaped back to 1x16x10 and a softmax over the 10 classes. 15 ops. Weights are drawn
// from a fixed seed and come from "const" ops.
//
// Options, output and --dump as network_bench.h gives them; the dumped weights are, per
// layer l, "fc<l>_w.bin" ([out][in]) and "fc<l>_b.bin" ([out]). dense_head_ort.sh times
// the same head in ONNX Runtime beside it.
#include "network_bench.h"
#include "op/matmul.h"

namespace {

constexpr int kRows = 16;
constexpr int kFeatures = 96;
constexpr int kWidths[] = {96, 96, 96, 10};
constexpr int kClasses = 10;

std::unique_ptr<tarq::Attrs> shape_attrs(const std::vector<int>& shape) {
  auto attrs = tarq::Attrs::create();
  attrs->set_attr("shape", shape);
  return attrs;
}

network_bench::Network build_network(unsigned seed) {
  using network_bench::random_floats;
  network_bench::Network net;
  network_bench::Builder b(net, "dense_head_bench", seed);
  tarq::Op* x = b.input({1, kRows, kFeatures});
  x = b.add("rows", "reshape", shape_attrs({kRows, kFeatures}), {{"input", {x}}});
  for (int l = 0; l < 3; ++l) {
    const int in = kWidths[l], out = kWidths[l + 1];
    const std::string n = "fc" + std::to_string(l);
    // Uniform weights of scale 1/sqrt(fan-in) keep the activations of every layer in range.
    tarq::Op* w = b.constant(n + "_w", {out, in}, random_floats(size_t(out) * in, b.rng(), 1.0f / std::sqrt(float(in))));
    tarq::Op* bias = b.constant(n + "_b", {out}, random_floats(out, b.rng(), 0.1f));
    auto attrs = tarq::Attrs::create();
    attrs->set_attr("transpose_a", false);
    attrs->set_attr("transpose_b", true);
    x = b.add(n, "matmul", std::move(attrs), {{"input", {x, w}}, {"bias", {bias}}});
    if (l < 2) x = b.relu(n + "_relu", x);
  }
  x = b.add("logits", "reshape", shape_attrs({1, kRows, kClasses}), {{"input", {x}}});
  auto softmax = tarq::Attrs::create();
  softmax->set_attr("axis", -1);
  x = b.add("probs", "softmax", std::move(softmax), {{"input", {x}}});
  b.finish(x, "dense_head");
  return net;
}

}  // namespace

int main(int argc, char** argv) {
  const network_bench::Options options = network_bench::parse(argc, argv);
  network_bench::Network net = build_network(2026);
  return network_bench::run_network(net, options, kRows * kClasses, [](int) {
    std::printf("  matmul on the %s path\n", wesk::cpu::matmul_float_path());
  });
}
