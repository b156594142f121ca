// A U-Net-style salient-object segmenter run whole through the CPU runner: the nested
// U-structure of U^2-Net at half its channel widths, input 1x256x256x3 (NHWC). Six encoder
// stages and five decoder stages of residual U-blocks: RSU-L (L = 7, 6, 5, 4) convolves,
// max-pools (2x2, stride 2, ceil mode) down L - 2 times to a map of 8x8 at the deepest,
// takes a 3x3 convolution of dilation 2 there, and climbs back by bilinear resizes (half-pixel
// centres) and concats of the skip map; RSU-4F keeps its map and dilates instead (2, 4, 8,
// then 4, 2 on the way back). Each block ends with the add of its first convolution's
// output. Stages are joined by pooling, resizes and concats as in U^2-Net; six side outputs
// (3x3 convolution to one channel, resized to 256x256) are concatenated, fused by a 1x1
// convolution and a sigmoid gives the 1x256x256x1 map. Every convolution takes a bias (batch
// normalization folded into it, as the model's export has it), those of the blocks a relu
// too: 118 3x3 convolutions on maps from 256x256 down to 8x8 (23 of them dilated), 51
// concats, 38 resizes, 33 max poolings, 11 adds.
// Channels: encoder blocks (in, mid, out) (3, 16, 32), (32, 16, 64), (64, 32, 128),
// (128, 64, 256), (256, 128, 256) twice; decoders (512, 128, 256), (512, 64, 128),
// (256, 32, 64), (128, 16, 32), (64, 8, 32). Weights are drawn from a fixed seed and come
// from "const" ops.
//
// Options, output and --dump as network_bench.h gives them; --dump also writes "ops.txt",
// one op a line in graph order, which segmenter_ort.sh turns into the same ONNX model:
//   conv NAME INPUT K DILATION   weights NAME_w ([oc][k][k][ic]) and NAME_b ([oc])
//   relu|sigmoid NAME INPUT
//   pool NAME INPUT              2x2, stride 2, ceil mode
//   resize NAME INPUT SCALE      bilinear, half-pixel centres
//   concat NAME INPUT...         along the channels
//   add NAME A B
#include <fstream>
#include <sstream>

#include "network_bench.h"

namespace {

constexpr int kSize = 256;

struct Blocks {
  int in, mid, out;
};
// L of each encoder stage (0: RSU-4F) and its channels; the decoders mirror stages 5 to 1.
constexpr int kEncoderL[] = {7, 6, 5, 4, 0, 0};
constexpr Blocks kEncoder[] = {{3, 16, 32}, {32, 16, 64}, {64, 32, 128}, {128, 64, 256}, {256, 128, 256}, {256, 128, 256}};
constexpr int kDecoderL[] = {0, 4, 5, 6, 7};
constexpr Blocks kDecoder[] = {{512, 128, 256}, {512, 64, 128}, {256, 32, 64}, {128, 16, 32}, {64, 8, 32}};

// A map in the graph: its op, channels and size.
struct Map {
  tarq::Op* op;
  int c;
  int size;
};

class Segmenter {
 public:
  Segmenter(network_bench::Network& net, unsigned seed) : b_(net, "segmenter_bench", seed) {}

  void build() {
    Map x{b_.input({1, kSize, kSize, 3}), 3, kSize};
    names_[x.op] = "input";
    std::vector<Map> stages;
    for (int s = 0; s < 6; ++s) {
      if (s > 0) x = pool("pool" + std::to_string(s), x);
      x = rsu("en" + std::to_string(s + 1), kEncoderL[s], kEncoder[s], x);
      stages.push_back(x);
    }
    std::vector<Map> decoded{x};
    for (int s = 0; s < 5; ++s) {
      const std::string n = "de" + std::to_string(5 - s);
      const Map skip = stages[4 - s];
      const Map up = resize(n + "_up", x, skip.size);
      x = rsu(n, kDecoderL[s], kDecoder[s], concat(n + "_cat", {up, skip}));
      decoded.push_back(x);
    }
    // Side outputs of decoders 1 to 5 and of stage 6, at full size, fused.
    std::vector<Map> sides;
    for (int i = 0; i < 6; ++i) {
      const Map& d = decoded[5 - i];
      const std::string n = "side" + std::to_string(i + 1);
      Map side = conv(n, d, 1, 3, 1, false);
      if (side.size != kSize) side = resize(n + "_up", side, kSize);
      sides.push_back(side);
    }
    const Map fused = conv("fuse", concat("fuse_cat", sides), 1, 1, 1, false);
    tarq::Op* out = b_.add("output", "sigmoid", tarq::Attrs::create(), {{"input", {fused.op}}});
    record("sigmoid output " + name(fused));
    b_.finish(out, "segmenter");
  }

  const std::string& ops_text() const { return ops_; }

 private:
  // The residual U-block of height L (0: the dilated RSU-4F).
  Map rsu(const std::string& n, int L, const Blocks& c, Map x) {
    const Map in = conv(n + "_in", x, c.out);
    Map h = conv(n + "_1", in, c.mid);
    std::vector<Map> down{h};
    if (L == 0) {
      for (int i = 2; i <= 4; ++i) down.push_back(h = conv(n + "_" + std::to_string(i), h, c.mid, 3, 1 << (i - 1)));
      for (int i = 3; i >= 1; --i) {
        const Map cat = concat(n + "_" + std::to_string(i) + "d_cat", {h, down[i - 1]});
        h = conv(n + "_" + std::to_string(i) + "d", cat, i == 1 ? c.out : c.mid, 3, i == 1 ? 1 : 1 << (i - 1));
      }
    } else {
      for (int i = 2; i <= L - 1; ++i)
        down.push_back(h = conv(n + "_" + std::to_string(i), pool(n + "_pool" + std::to_string(i - 1), h), c.mid));
      h = conv(n + "_" + std::to_string(L), h, c.mid, 3, 2);
      for (int i = L - 1; i >= 1; --i) {
        const Map& skip = down[i - 1];
        const std::string d = n + "_" + std::to_string(i) + "d";
        Map cat = concat(d + "_cat", {h, skip});
        h = conv(d, cat, i == 1 ? c.out : c.mid);
        if (i > 1) h = resize(d + "_up", h, down[i - 2].size);
      }
    }
    return add(n + "_add", h, in);
  }

  // A k x k convolution with bias (dilation d, pad d * (k / 2)), with a relu after it.
  Map conv(const std::string& n, const Map& x, int oc, int k = 3, int d = 1, bool relu = true) {
    using network_bench::random_floats;
    // Weights that keep the spread of the maps about the same through relu and adds.
    const float scale = std::sqrt(3.0f / float(k * k * x.c));
    tarq::Op* w = b_.constant(n + "_w", {oc, k, k, x.c}, random_floats(size_t(oc) * k * k * x.c, b_.rng(), scale));
    tarq::Op* bias = b_.constant(n + "_b", {oc}, random_floats(size_t(oc), b_.rng(), 0.1f));
    const int pad = d * (k / 2);
    auto attrs = tarq::Attrs::create();
    attrs->set_attr("kernel", std::vector<int>{k, k});
    attrs->set_attr("stride", std::vector<int>{1, 1});
    attrs->set_attr("dilation", std::vector<int>{d, d});
    attrs->set_attr("pad", std::vector<int>{pad, pad, pad, pad});
    attrs->set_attr("pad_mode", std::string("FLOOR"));
    Map y{b_.add(n, "conv2d", std::move(attrs), {{"input", {x.op}}, {"weights", {w}}, {"bias", {bias}}}), oc, x.size};
    named(y, n);
    record("conv " + n + " " + name(x) + " " + std::to_string(k) + " " + std::to_string(d));
    if (!relu) return y;
    y.op = b_.relu(n + "_relu", y.op);
    named(y, n + "_relu");
    record("relu " + n + "_relu " + n);
    return y;
  }

  Map pool(const std::string& n, const Map& x) {
    auto attrs = tarq::Attrs::create();
    attrs->set_attr("kernel", std::vector<int>{2, 2});
    attrs->set_attr("stride", std::vector<int>{2, 2});
    attrs->set_attr("pad_mode", std::string("CEIL"));
    Map y{b_.add(n, "maxpool2d", std::move(attrs), {{"input", {x.op}}}), x.c, (x.size + 1) / 2};
    named(y, n);
    record("pool " + n + " " + name(x));
    return y;
  }

  Map resize(const std::string& n, const Map& x, int size) {
    const float scale = float(size) / float(x.size);
    auto attrs = tarq::Attrs::create();
    attrs->set_attr("mode", std::string("BILINEAR"));
    attrs->set_attr("align_corners", false);
    attrs->set_attr("half_pixel_centers", true);
    attrs->set_attr("scale", std::vector<float>{scale, scale});
    Map y{b_.add(n, "resize", std::move(attrs), {{"input", {x.op}}}), x.c, size};
    named(y, n);
    record("resize " + n + " " + name(x) + " " + std::to_string(size / x.size));
    return y;
  }

  Map concat(const std::string& n, const std::vector<Map>& xs) {
    std::vector<tarq::Op*> ops;
    std::string line = "concat " + n;
    int c = 0;
    for (const Map& x : xs) {
      ops.push_back(x.op);
      c += x.c;
      line += " " + name(x);
    }
    auto attrs = tarq::Attrs::create();
    attrs->set_attr("axis", 3);
    Map y{b_.add(n, "concat", std::move(attrs), {{"input", ops}}), c, xs.front().size};
    named(y, n);
    record(line);
    return y;
  }

  Map add(const std::string& n, const Map& a, const Map& x) {
    Map y{b_.add(n, "add", tarq::Attrs::create(), {{"input", {a.op, x.op}}}), a.c, a.size};
    named(y, n);
    record("add " + n + " " + name(a) + " " + name(x));
    return y;
  }

  void named(const Map& m, const std::string& n) { names_[m.op] = n; }
  const std::string& name(const Map& m) { return names_.at(m.op); }
  void record(const std::string& line) { ops_ += line + "\n"; }

  network_bench::Builder b_;
  std::map<const tarq::Op*, std::string> names_;
  std::string ops_;
};

}  // namespace

int main(int argc, char** argv) {
  const network_bench::Options options = network_bench::parse(argc, argv);
  network_bench::Network net;
  Segmenter segmenter(net, 2025);
  segmenter.build();
  const int status =
      network_bench::run_network(net, options, kSize * kSize, network_bench::direct_conv_path_line);
  if (!options.dump.empty()) {
    std::ofstream f(options.dump + "/ops.txt");
    f << segmenter.ops_text();
    if (!f) {
      std::fprintf(stderr, "cannot write %s/ops.txt\n", options.dump.c_str());
      return 1;
    }
  }
  return status;
}
