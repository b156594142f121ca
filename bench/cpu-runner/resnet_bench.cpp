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

}  // namespace

int main(int argc, char** argv) {
  const network_bench::Options options = network_bench::parse(argc, argv);
  network_bench::Network net =
      network_bench::residual_network("resnet_bench", 2024, kSize, kChannels, kBlocks, kClasses);
  return network_bench::run_network(net, options, kClasses, network_bench::direct_conv_path_line);
}
