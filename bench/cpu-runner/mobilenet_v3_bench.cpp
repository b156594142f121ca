// A MobileNetV3-small-style text-direction classifier run whole through the CPU runner, as
// an importer gives a model a training framework exported: input 1x48x192x3 (NHWC), a stem
// conv2d 3x3 stride 2 to 8 channels, eleven inverted-residual blocks (conv2d 1x1 expansion,
// depthwise conv2d 3x3 or 5x5 of stride 1 or of stride 2 in the height alone, squeeze-and-
// excitation in most, conv2d 1x1 projection, the block's input added where the shapes
// allow) on channels 8 to 200 down to a 2x96 map, a conv2d 1x1 to 200 channels, maxpool2d
// 2x2, then avgpool2d over the whole 1x48 map, flatten, a matmul with B transposed and bias
// (a linear layer) to 2 classes and softmax.
//
// The convolutions before a batch normalization have no bias. Each batch normalization is
// "batchnorm" on rank 2 between two reshapes ([1, h, w, c] to [h * w, c] and back). Each
// hard-swish is four ops: add of a constant 3, relu6 (the clip to 0..6), mul by the input,
// div by a constant 6. The squeeze-and-excitation: avgpool2d over the map, conv2d 1x1 with
// bias, relu, conv2d 1x1 with bias, hard-sigmoid, mul of the map by that per-channel vector.
//
// Options, output and --dump as network_bench.h gives them. The dumped constants are, per
// layer L, "L_w.bin" (conv2d [oc][kh][kw][ic], depthwise [1][kh][kw][c]), "L_b.bin" where
// it has a bias, and for its batch normalization "L_bn_gamma.bin", "L_bn_beta.bin",
// "L_bn_mean.bin", "L_bn_var.bin"; the layers are "stem", "b<i>_expand", "b<i>_dw",
// "b<i>_se1", "b<i>_se2", "b<i>_project", "last", and "fc" ([classes][channels], bias).
// mobilenet_v3_ort.sh times the same network in ONNX Runtime beside it.
#include "network_bench.h"

namespace {

constexpr int kHeight = 48;
constexpr int kWidth = 192;
constexpr int kClasses = 2;
constexpr int kLast = 200;
constexpr float kEpsilon = 1e-5f;

// One inverted-residual block: kernel, expansion channels, output channels, whether it has
// a squeeze-and-excitation, whether its activation is hard-swish (else relu), its stride in
// the height (the width's is 1).
struct Block {
  int kernel, expand, out;
  bool se, hswish;
  int stride;
};
constexpr Block kBlocks[] = {
    {3, 8, 8, true, false, 2},   {3, 24, 8, false, false, 2}, {3, 32, 8, false, false, 1}, {5, 32, 16, true, true, 2},
    {5, 88, 16, true, true, 1},  {5, 88, 16, true, true, 1},  {5, 40, 16, true, true, 1},  {5, 48, 16, true, true, 1},
    {5, 104, 32, true, true, 2}, {5, 200, 32, true, true, 1}, {5, 200, 32, true, true, 1},
};

class V3Builder {
 public:
  V3Builder(network_bench::Network& net, unsigned seed) : b_(net, "mobilenet_v3_bench", seed) {}
  network_bench::Builder& base() { return b_; }

  // A conv2d (depthwise when `depthwise`, then channels == oc) of a k x k window, pad k / 2,
  // strides in height and width.
  tarq::Op* conv(const std::string& name, tarq::Op* x, int ic, int oc, int k, int stride_h, int stride_w,
                 bool depthwise, bool bias) {
    const int fan_in = k * k * (depthwise ? 1 : ic);
    const std::vector<int> shape = depthwise ? std::vector<int>{1, k, k, oc} : std::vector<int>{oc, k, k, ic};
    const size_t count = size_t(k) * k * oc * (depthwise ? 1 : ic);
    tarq::Op* w = b_.constant(name + "_w", shape, uniform(count, 1.7f / std::sqrt(float(fan_in))));
    tarq::Graph::InputOps inputs{{"input", {x}}, {"weights", {w}}};
    if (bias) inputs["bias"] = {b_.constant(name + "_b", {oc}, uniform(oc, 0.1f))};
    auto attrs = network_bench::window_attrs(k, 1, k / 2);
    attrs->set_attr("stride", std::vector<int>{stride_w, stride_h});  // {width, height}
    return b_.add(name, depthwise ? "depthwise-conv2d" : "conv2d", std::move(attrs), std::move(inputs));
  }
  // "batchnorm" over the channels of an [1, h, w, c] map, between reshapes.
  tarq::Op* bn(const std::string& layer, tarq::Op* x, int h, int w, int c) {
    const std::string name = layer + "_bn";
    tarq::Op* rows = reshape(name + "_rows", x, {h * w, c});
    std::vector<float> gamma = uniform(c, 0.25f), var = uniform(c, 0.4f);
    for (float& g : gamma) g += 1.0f;
    for (float& v : var) v += 0.6f;
    auto attrs = tarq::Attrs::create();
    attrs->set_attr("axis", 1);
    attrs->set_attr("epsilon", kEpsilon);
    tarq::Op* y = b_.add(name, "batchnorm", std::move(attrs),
                         {{"input", {rows}},
                          {"gamma", {b_.constant(name + "_gamma", {c}, gamma)}},
                          {"beta", {b_.constant(name + "_beta", {c}, uniform(c, 0.2f))}},
                          {"moving_mean", {b_.constant(name + "_mean", {c}, uniform(c, 0.2f))}},
                          {"moving_var", {b_.constant(name + "_var", {c}, var)}}});
    return reshape(name + "_map", y, {1, h, w, c});
  }
  // x * relu6(x + 3) / 6 in four ops.
  tarq::Op* hswish(const std::string& name, tarq::Op* x) {
    tarq::Op* shifted = b_.add(name + "_add", "add", tarq::Attrs::create(),
                               {{"input", {x, b_.constant(name + "_three", {1}, {3.0f})}}});
    tarq::Op* clipped = b_.add(name + "_clip", "relu6", tarq::Attrs::create(), {{"input", {shifted}}});
    tarq::Op* product = b_.add(name + "_mul", "mul", tarq::Attrs::create(), {{"input", {x, clipped}}});
    return b_.add(name, "div", tarq::Attrs::create(), {{"input", {product, b_.constant(name + "_six", {1}, {6.0f})}}});
  }
  tarq::Op* act(const std::string& name, tarq::Op* x, bool hard_swish) {
    return hard_swish ? hswish(name, x) : b_.relu(name, x);
  }
  // A conv2d without bias, its batch normalization and maybe an activation.
  tarq::Op* conv_bn(const std::string& name, tarq::Op* x, int ic, int oc, int k, int stride_h, int stride_w,
                    bool depthwise, int out_h, int out_w, int activation /* 0 none, 1 relu, 2 hard-swish */) {
    x = bn(name, conv(name, x, ic, oc, k, stride_h, stride_w, depthwise, false), out_h, out_w, oc);
    return activation == 0 ? x : act(name + "_act", x, activation == 2);
  }
  tarq::Op* squeeze_excite(const std::string& name, tarq::Op* x, int h, int w, int c) {
    tarq::Op* pooled = pool(name + "_pool", x, h, w);
    tarq::Op* s = b_.relu(name + "_relu", conv(name + "1", pooled, c, c / 4, 1, 1, 1, false, true));
    s = b_.add(name + "_gate", "hard-sigmoid", tarq::Attrs::create(),
               {{"input", {conv(name + "2", s, c / 4, c, 1, 1, 1, false, true)}}});
    return b_.add(name + "_scale", "mul", tarq::Attrs::create(), {{"input", {x, s}}});
  }
  // An h x w window of stride h, w ({width, height} in the attributes).
  tarq::Op* pool(const std::string& name, tarq::Op* x, int h, int w, const char* type = "avgpool2d") {
    auto attrs = tarq::Attrs::create();
    attrs->set_attr("kernel", std::vector<int>{w, h});
    attrs->set_attr("stride", std::vector<int>{w, h});
    attrs->set_attr("pad_mode", std::string("FLOOR"));
    return b_.add(name, type, std::move(attrs), {{"input", {x}}});
  }
  // pool, flatten, the linear layer (B transposed, bias) and softmax.
  tarq::Op* head(tarq::Op* x, int h, int w, int channels) {
    auto flatten_attrs = tarq::Attrs::create();
    flatten_attrs->set_attr("start_axis", 1);
    flatten_attrs->set_attr("end_axis", -1);
    tarq::Op* flat = b_.add("flatten", "flatten", std::move(flatten_attrs), {{"input", {pool("pool", x, h, w)}}});
    tarq::Op* fc_w = b_.constant("fc_w", {kClasses, channels}, uniform(size_t(kClasses) * channels, 0.2f));
    tarq::Op* fc_b = b_.constant("fc_b", {kClasses}, uniform(kClasses, 0.1f));
    auto mm_attrs = tarq::Attrs::create();
    mm_attrs->set_attr("transpose_a", false);
    mm_attrs->set_attr("transpose_b", true);
    tarq::Op* logits = b_.add("fc", "matmul", std::move(mm_attrs), {{"input", {flat, fc_w}}, {"bias", {fc_b}}});
    auto softmax_attrs = tarq::Attrs::create();
    softmax_attrs->set_attr("axis", 1);
    return b_.add("softmax", "softmax", std::move(softmax_attrs), {{"input", {logits}}});
  }

 private:
  std::vector<float> uniform(size_t n, float scale) { return network_bench::random_floats(n, b_.rng(), scale); }
  tarq::Op* reshape(const std::string& name, tarq::Op* x, const std::vector<int>& shape) {
    auto attrs = tarq::Attrs::create();
    attrs->set_attr("shape", shape);
    return b_.add(name, "reshape", std::move(attrs), {{"input", {x}}});
  }

  network_bench::Builder b_;
};

// The output extent of a window of k, pad k / 2.
int out_extent(int in, int k, int stride) { return (in + 2 * (k / 2) - k) / stride + 1; }

network_bench::Network build_network(unsigned seed) {
  network_bench::Network net;
  V3Builder b(net, seed);
  tarq::Op* x = b.base().input({1, kHeight, kWidth, 3});
  int h = out_extent(kHeight, 3, 2), w = out_extent(kWidth, 3, 2), c = 8;
  x = b.conv_bn("stem", x, 3, c, 3, 2, 2, false, h, w, 2);
  int i = 0;
  for (const Block& blk : kBlocks) {
    const std::string name = "b" + std::to_string(i++);
    tarq::Op* in = x;
    const int act = blk.hswish ? 2 : 1;
    x = b.conv_bn(name + "_expand", x, c, blk.expand, 1, 1, 1, false, h, w, act);
    const int oh = out_extent(h, blk.kernel, blk.stride), ow = out_extent(w, blk.kernel, 1);
    x = b.conv_bn(name + "_dw", x, blk.expand, blk.expand, blk.kernel, blk.stride, 1, true, oh, ow, act);
    if (blk.se) x = b.squeeze_excite(name + "_se", x, oh, ow, blk.expand);
    x = b.conv_bn(name + "_project", x, blk.expand, blk.out, 1, 1, 1, false, oh, ow, 0);
    if (blk.stride == 1 && c == blk.out)
      x = b.base().add(name + "_add", "add", tarq::Attrs::create(), {{"input", {x, in}}});
    h = oh, w = ow, c = blk.out;
  }
  x = b.conv_bn("last", x, c, kLast, 1, 1, 1, false, h, w, 2);
  x = b.pool("last_pool", x, 2, 2, "maxpool2d");
  b.base().finish(b.head(x, h / 2, w / 2, kLast), "mobilenet_v3");
  return net;
}

}  // namespace

int main(int argc, char** argv) {
  const network_bench::Options options = network_bench::parse(argc, argv);
  network_bench::Network net = build_network(2026);
  return network_bench::run_network(net, options, kClasses, network_bench::direct_conv_path_line);
}
