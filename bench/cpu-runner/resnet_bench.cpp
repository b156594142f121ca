// A small residual network run whole through the CPU runner: input 1x56x56x64 (NHWC),
// four residual blocks of conv2d 3x3 (64 to 64, pad 1, bias) + relu, conv2d 3x3 + bias,
// add of the block's input, relu; then avgpool2d over the whole 56x56 map, flatten and a
// matmul to 1000 classes. Weights are drawn from a fixed seed and come from "const" ops.
//
// Options, output and --dump as network_bench.h gives them, with the direct convolution's
// path (scalar, avx2 or avx512) after each mode's time; the dumped weights are, per block b
// and layer l, "conv<b>_<l>_w.bin" ([oc][kh][kw][ic]) and "conv<b>_<l>_b.bin", and
// "fc_w.bin" ([64][1000]). resnet_ort.sh times the same network in ONNX Runtime beside it.
#include "network_bench.h"

namespace {

constexpr int kSize = 56;
constexpr int kChannels = 64;
constexpr int kBlocks = 4;
constexpr int kClasses = 1000;

network_bench::Network build_network(unsigned seed) {
  using network_bench::random_floats;
  network_bench::Network net;
  network_bench::Builder b(net, "resnet_bench", seed);
  auto conv = [&](const std::string& name, tarq::Op* x) {
    // Uniform weights of scale 1/sqrt(fan-in) keep the activations of every layer in range.
    const float scale = 1.0f / std::sqrt(9.0f * kChannels);
    tarq::Op* w = b.constant(name + "_w", {kChannels, 3, 3, kChannels},
                             random_floats(size_t(kChannels) * 9 * kChannels, b.rng(), scale));
    tarq::Op* bias = b.constant(name + "_b", {kChannels}, random_floats(kChannels, b.rng(), 0.1f));
    return b.add(name, "conv2d", network_bench::window_attrs(3, 1, 1),
                 {{"input", {x}}, {"weights", {w}}, {"bias", {bias}}});
  };

  tarq::Op* x = b.input({1, kSize, kSize, kChannels});
  for (int i = 0; i < kBlocks; ++i) {
    const std::string block = "conv" + std::to_string(i);
    tarq::Op* y = b.relu(block + "_relu1", conv(block + "_1", x));
    y = conv(block + "_2", y);
    y = b.add(block + "_add", "add", tarq::Attrs::create(), {{"input", {y, x}}});
    x = b.relu(block + "_relu2", y);
  }
  b.finish(b.head(x, kSize, kChannels, kClasses), "resnet");
  return net;
}

}  // namespace

int main(int argc, char** argv) {
  const network_bench::Options options = network_bench::parse(argc, argv);
  network_bench::Network net = build_network(2024);
  return network_bench::run_network(net, options, kClasses, network_bench::direct_conv_path_line);
}
