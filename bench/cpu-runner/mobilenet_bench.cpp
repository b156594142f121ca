// A MobileNet-style network run whole through the CPU runner: input 1x112x112x32 (NHWC),
// six depthwise-separable blocks (depthwise conv2d 3x3, pad 1, bias, relu; then conv2d 1x1
// with bias, relu) of strides 1, 2, 1, 2, 1, 2 and channels 32 -> 64 -> 128 -> 128 -> 256
// -> 256 -> 512; then avgpool2d over the whole 14x14 map, flatten and a matmul to 1000
// classes. Weights are drawn from a fixed seed and come from "const" ops.
//
// Options, output and --dump as network_bench.h gives them; the dumped weights are, per
// block b, "dw<b>_w.bin" ([1][3][3][c]), "dw<b>_b.bin", "pw<b>_w.bin" ([oc][1][1][ic]),
// "pw<b>_b.bin", and "fc_w.bin" ([512][1000]). mobilenet_ort.sh times the same network in
// ONNX Runtime beside it.
#include "network_bench.h"

namespace {

constexpr int kSize = 112;
constexpr int kClasses = 1000;
constexpr int kStrides[] = {1, 2, 1, 2, 1, 2};
constexpr int kChannels[] = {32, 64, 128, 128, 256, 256, 512};

network_bench::Network build_network(unsigned seed) {
  using network_bench::random_floats;
  network_bench::Network net;
  network_bench::Builder b(net, "mobilenet_bench", seed);
  tarq::Op* x = b.input({1, kSize, kSize, kChannels[0]});
  int size = kSize;
  for (int i = 0; i < 6; ++i) {
    const int c = kChannels[i], oc = kChannels[i + 1], stride = kStrides[i];
    const std::string n = std::to_string(i);
    // Uniform weights of scale 1/sqrt(fan-in) keep the activations of every layer in range.
    tarq::Op* dw_w = b.constant("dw" + n + "_w", {1, 3, 3, c}, random_floats(size_t(9) * c, b.rng(), 1.0f / 3.0f));
    tarq::Op* dw_b = b.constant("dw" + n + "_b", {c}, random_floats(c, b.rng(), 0.1f));
    x = b.add("dw" + n, "depthwise-conv2d", network_bench::window_attrs(3, stride, 1),
              {{"input", {x}}, {"weights", {dw_w}}, {"bias", {dw_b}}});
    x = b.relu("dw" + n + "_relu", x);
    tarq::Op* pw_w = b.constant("pw" + n + "_w", {oc, 1, 1, c},
                                random_floats(size_t(oc) * c, b.rng(), 1.0f / std::sqrt(float(c))));
    tarq::Op* pw_b = b.constant("pw" + n + "_b", {oc}, random_floats(oc, b.rng(), 0.1f));
    x = b.add("pw" + n, "conv2d", network_bench::window_attrs(1, 1, 0),
              {{"input", {x}}, {"weights", {pw_w}}, {"bias", {pw_b}}});
    x = b.relu("pw" + n + "_relu", x);
    size /= stride;
  }
  b.finish(b.head(x, size, kChannels[6], kClasses), "mobilenet");
  return net;
}

}  // namespace

int main(int argc, char** argv) {
  const network_bench::Options options = network_bench::parse(argc, argv);
  network_bench::Network net = build_network(2025);
  return network_bench::run_network(net, options, kClasses, network_bench::direct_conv_path_line);
}
