// The area test of the quantized, matrix, normalization and elementwise kernels: one graph
// with an op of each of their types, fed by graph inputs ("data") and constants, run through
// the CPU runner in run mode 3 (tasks) and run mode 0 (one thread). Both runs give the same
// bytes, and the elementwise results match plain loops.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bf16_math.h"
#include "kernel_harness.h"
#include "qlinear_reference.h"

using namespace kernel_test;

namespace {

// The graph, the host bytes of its inputs by tensor name, and the ops the CPU subgraph runs.
class AreaGraph {
 public:
  // A graph input of small codes (integer kinds) or quarters (FLOAT32), repeatable by seed.
  tarq::Op* input(const std::string& name, const std::vector<int>& shape, const std::string& type, int lo = -6,
                  int hi = 6) {
    // The op goes into the graph but not into `ops`, so it stays outside the CPU subgraph and its
    // tensor has to be fed by run(). constant() does the opposite and makes its op part of the
    // subgraph.
    tarq::Op* op = g.data(name, shape, type);
    // The product starts at 1, so an empty shape counts as a single value.
    std::size_t n = 1;
    for (int d : shape) n *= static_cast<std::size_t>(d);
    // Each call takes the next seed, starting at 1. Adding, removing or moving an input in the
    // test therefore changes the seed, and with it the values, of the inputs made after it.
    const std::vector<int> v = qlinear_ref::uniform(n, lo, hi, seed_++);
    std::vector<char> bytes;
    if (type == "FLOAT32") {
      std::vector<float> f(n);
      // Dividing by 4 is exact in binary, so code 5 becomes 1.25 and sums or products of two such
      // values carry no rounding error. With scale 0.25 and zero point 1, quantize-linear lands on
      // whole codes too: 1.25 / 0.25 + 1 = 6.
      for (std::size_t i = 0; i < n; ++i) f[i] = static_cast<float>(v[i]) / 4;
      bytes = packed(f);
    } else if (type == "INT32") {
      bytes = packed(v);
    } else if (type == "INT8" || type == "XINT8") {
      // Each int is narrowed to eight bits here, so `lo` and `hi` must stay within -128 to 127 for
      // the codes to keep their values.
      std::vector<std::int8_t> b(v.begin(), v.end());
      bytes = packed(b);
    } else {
      // A type without a branch above stops the test, since no byte layout is known for its
      // values.
      throw std::invalid_argument("no input bytes for " + type);
    }
    // The key is the tensor name, not the op name, because run() sees only the runner's tensors
    // and looks the bytes up by their names.
    bytes_[op->get_output_tensor()->get_name()] = bytes;
    return op;
  }
  // `V` sets the layout of the values and `type` names it for the graph. They are passed
  // separately, so the caller keeps them in step, as with std::int32_t and "INT32".
  template <typename V>
  tarq::Op* constant(const std::string& name, const std::vector<int>& shape, const std::string& type,
                     const std::vector<V>& values) {
    tarq::Op* op = g.constant<V>(name, shape, type, values);
    ops.push_back(op);
    return op;
  }
  // Only ops recorded here or by constant() reach the subgraph that run() hands to the runner;
  // building an op with `g` alone is not enough.
  tarq::Op* add(tarq::Op* op) {
    ops.push_back(op);
    return op;
  }
  // Gives back what input() stored, so expected values are computed from the same numbers that the
  // kernels read. `V` must have the size of the tensor's elements: 24 bytes read as float give 6
  // values. An op that input() did not make has no entry, and at() throws.
  template <typename V>
  std::vector<V> input_values(const tarq::Op* op) const {
    const std::vector<char>& b = bytes_.at(op->get_output_tensor()->get_name());
    std::vector<V> v(b.size() / sizeof(V));
    std::memcpy(v.data(), b.data(), b.size());
    return v;
  }

  // One run in `run_mode`: the output bytes by tensor name.
  std::map<std::string, std::vector<char>> run(int run_mode) {
    // The mode is set before the runner is created. Locals are destroyed in reverse order, so the
    // runner is also gone before the old mode comes back.
    ScopedRunMode mode(run_mode);
    RunnerRun r(g, ops);
    // The runner decides the order of its inputs, so each one is matched by tensor name instead of
    // by position. A subgraph input that input() did not make throws in at().
    for (std::size_t i = 0; i < r.inputs().size(); ++i)
      r.set_input<char>(i, bytes_.at(r.inputs()[i]->get_tensor()->get_name()));
    // An ASSERT needs a function that returns void, so a failed run is only recorded here and the
    // outputs are still collected.
    EXPECT_EQ(r.run(), 0) << "run mode " << run_mode;
    std::map<std::string, std::vector<char>> out;
    for (std::size_t i = 0; i < r.outputs().size(); ++i)
      out[r.outputs()[i]->get_tensor()->get_name()] = r.output<char>(i);
    return out;
  }

  KernelGraph g;
  // Points at ops owned by the graph, in the order they were added: constants and ops under test,
  // but not graph inputs.
  std::vector<tarq::Op*> ops;

 private:
  std::map<std::string, std::vector<char>> bytes_;
  unsigned seed_ = 1;
};

// Reads an output's bytes as values of `V`; the caller picks the type that the op was built to
// give. Trailing bytes too few for a whole value are dropped.
template <typename V>
std::vector<V> as(const std::vector<char>& bytes) {
  std::vector<V> v(bytes.size() / sizeof(V));
  std::memcpy(v.data(), bytes.data(), v.size() * sizeof(V));
  return v;
}

// With scale 1 and zero point 0 a code stands for its own value, so a convolution comes down to
// the integer sum of products plus the bias. Each parameter is a vector of one element, which
// means one setting for the whole tensor.
void unit_quant(OpBuilder& b) {
  b.attr("x_scale", std::vector<float>{1}).attr("x_zero_point", std::vector<int>{0})
      .attr("w_scale", std::vector<float>{1}).attr("w_zero_point", std::vector<int>{0})
      .attr("b_scale", std::vector<float>{1}).attr("b_zero_point", std::vector<int>{0})
      .attr("y_scale", std::vector<float>{1}).attr("y_zero_point", std::vector<int>{0});
}

// Here codes and real values differ, with real = scale * (code - zero point). An x code of 5
// stands for 0.5 * (5 - 1) = 2.0, and a real result of 0.5 becomes the y code 0.5 / 0.125 + 1 = 5.
// The scales are powers of two and so exact as floats.
void norm_quant(OpBuilder& b) {
  for (const char* zp : {"x_zero_point", "w_zero_point", "b_zero_point", "y_zero_point"}) b.attr(zp, std::vector<int>{1});
  b.attr("x_scale", std::vector<float>{0.5f}).attr("w_scale", std::vector<float>{0.25f})
      .attr("b_scale", std::vector<float>{1.0f}).attr("y_scale", std::vector<float>{0.125f});
}

}  // namespace

// The ops are built section by section, and none reads the result of another, so each ends in an
// output of the subgraph. Both runs use the same graph and the same stored input bytes. The mode
// comparison covers the output of each op; the plain loops at the end cover only the nine ops
// whose results are kept in variables.
TEST(KernelArea, OneGraphOfEveryTypeRunsAlikeInRunModes3And0) {
  AreaGraph a;
  KernelGraph& g = a.g;
  std::vector<std::string> types;
  // Wraps AreaGraph::add and notes the type as well. Constants go through a.constant() and are not
  // noted, so `types` has one entry per op under test.
  auto add = [&](tarq::Op* op) {
    types.push_back(op->get_type());
    return a.add(op);
  };

  // Elementwise arithmetic.
  tarq::Op* f23 = a.input("f23", {2, 3}, "FLOAT32");
  // f3 and f21 broadcast against f23 along different axes: f3 gives one value per column, f21 one
  // per row. The expected loops index them with c and r accordingly.
  tarq::Op* f3 = a.input("f3", {3}, "FLOAT32");
  tarq::Op* f21 = a.input("f21", {2, 1}, "FLOAT32");
  tarq::Op* i23 = a.input("i23", {2, 3}, "INT32", -50, 50);
  // The zero puts a division by zero in the middle column of `quot`, and the -3 makes signs differ
  // in the last. The loops below use a copy of these values in `c3`, so change both together.
  tarq::Op* ic3 = a.constant<std::int32_t>("ic3", {3}, "INT32", {2, 0, -3});
  tarq::Op* sum = add(g.op("add", "sum").input(f23).input(f3).build());
  tarq::Op* quot = add(g.op("div", "quot").input(i23).input(ic3).output_type("INT32").build());
  tarq::Op* bmul = add(g.op("binary_mul", "bmul").input(f23).input(f21).attr("shape", std::vector<int>{2, 3})
                           .attr("data_type", "FLOAT32").output_type("FLOAT32").output_shape({2, 3}).build());
  tarq::Op* diff = add(g.op("sub", "diff").input(i23).input(ic3).output_type("INT32").build());
  // Quarters make the cast drop a fraction: the loop below expects truncation toward zero, so 1.5
  // gives 1 and -1.25 gives -1.
  tarq::Op* cast = add(g.op("cast", "cast").input(f23).attr("data_type", "INT32").build());
  tarq::Op* hi = add(g.op("max", "hi").input(f23).input(f21).build());
  tarq::Op* lo = add(g.op("min", "lo").input(f23).input(f3).build());
  tarq::Op* prod = add(g.op("mul", "prod").input(i23).input(ic3).output_type("INT32").build());
  tarq::Op* m0 = a.input("m0", {2, 3}, "XINT8");
  tarq::Op* m1 = a.input("m1", {3}, "XINT8");
  tarq::Op* m2 = a.input("m2", {2, 1}, "XINT8");
  // The inputs carry fix points 1, 2 and 1 while the output asks for 2, so the operands do not
  // share one scale.
  set_fix_point(m0, 1);
  set_fix_point(m1, 2);
  set_fix_point(m2, 1);
  add(g.op("mac-fix", "mac").inputs("input", {m0, m1, m2}).output_type("XINT8").fix_point(2)
          .round_mode("STD_ROUND").build());
  // Three scales and three biases, one for each index of the last axis of f23, which is what axis
  // -1 selects.
  tarq::Op* sc = a.constant<float>("sc", {3}, "FLOAT32", {0.5f, -2.0f, 4.0f});
  tarq::Op* sb = a.constant<float>("sb", {3}, "FLOAT32", {1.0f, 0.0f, -1.0f});
  add(g.op("scale", "scaled").input(f23).input("scale", sc).input("bias", sb).attr("axis", -1).build());

  // Matrix products.
  tarq::Op* f32 = a.input("f32", {3, 2}, "FLOAT32");
  add(g.op("matmul", "mm").input(f23).input(f32).attr("transpose_a", false).attr("transpose_b", false)
          .output_type("FLOAT32").build());
  // x23 also feeds qlinear-matmul, qlinear-l2_normalize and qlinear-gather-elements further down,
  // so a change of its shape, range or type reaches four ops.
  tarq::Op* x23 = a.input("x23", {2, 3}, "INT8");
  tarq::Op* x32 = a.input("x32", {3, 2}, "INT8");
  set_fix_point(x23, 2);
  set_fix_point(x32, 3);
  add(g.op("matmul-fix", "mmf").input(x23).input("weights", x32).attr("transpose_a", false)
          .attr("transpose_b", false).output_type("INT8").fix_point(3).round_mode("STD_ROUND").build());
  // Each of the 4 weight rows has 3 values, to match the 3 features that f23 has from axis 1 on.
  tarq::Op* f43 = a.input("f43", {4, 3}, "FLOAT32");
  add(g.op("inner-product", "ip").input(f23).input("weights", f43).attr("axis", 1).output_type("FLOAT32").build());
  {
    OpBuilder b = g.op("qlinear-matmul", "qmm");
    // The vec_ attributes hold raw bytes, so the element type given to packed() sets their layout:
    // 4 bytes for vec_M0 and vec_M2, 8 for vec_M1 and vec_M3. Each table has a single entry.
    b.input(x23).input(x32).attr("transpose_a", false).attr("transpose_b", false)
        .attr("w_scale", std::vector<float>{0.5f}).attr("vec_M0", packed(std::vector<std::int32_t>{1}))
        .attr("vec_M1", packed(std::vector<std::int64_t>{0})).attr("vec_M2", packed(std::vector<std::int32_t>{0}))
        .attr("vec_M3", packed(std::vector<std::int64_t>{0})).attr("sft", std::vector<char>{0})
        .attr("shift", std::vector<char>{0}).output_type("INT8");
    add(b.build());
  }

  // Quantized convolutions.
  tarq::Op* q133 = a.input("q133", {1, 3, 3, 2}, "INT8");
  // Shared by the plain and the transposed convolution: a 2x2 window with 2 input and 2 output
  // channels, so either order of the channel axes fits.
  tarq::Op* w2222 = a.input("w2222", {2, 2, 2, 2}, "INT8");
  // One bias per output channel, shared by all four convolutions, which therefore must all give 2
  // channels.
  tarq::Op* b2 = a.constant<std::int32_t>("b2", {2}, "INT32", {3, -4});
  {
    OpBuilder b = g.op("qlinear-conv2d", "qc2");
    // A 2x2 window with stride 1 and no padding fits 3 - 2 + 1 = 2 times along each side of the
    // 3x3 input.
    b.input(q133).input("weights", w2222).input("bias", b2).attr("kernel", std::vector<int>{2, 2})
        .attr("stride", std::vector<int>{1, 1}).attr("dilation", std::vector<int>{1, 1})
        .attr("pad", std::vector<int>{0, 0, 0, 0}).attr("auto_pad", "FLOOR").attr("group", 1)
        .attr("nonlinear", "NONE");
    unit_quant(b);
    add(b.output_type("INT8").build());
  }
  {
    tarq::Op* x5 = a.input("x5", {1, 2, 3, 3, 2}, "INT8");
    tarq::Op* w5 = a.input("w5", {2, 1, 2, 2, 2}, "INT8");
    OpBuilder b = g.op("qlinear-conv3d", "qc3");
    // The depth window is 1, so both depth slices are kept while height and width shrink from 3 to
    // 2. Three spatial axes need six pad values.
    b.input(x5).input("weights", w5).input("bias", b2).attr("kernel", std::vector<int>{1, 2, 2})
        .attr("stride", std::vector<int>{1, 1, 1}).attr("dilation", std::vector<int>{1, 1, 1})
        .attr("pad", std::vector<int>{0, 0, 0, 0, 0, 0}).attr("auto_pad", "FLOOR").attr("nonlinear", "NONE");
    unit_quant(b);
    add(b.output_type("INT8").build());
  }
  {
    // A depthwise weight has one filter per input channel, hence the leading 1; the 2 channels of
    // q133 stay 2 in the output.
    tarq::Op* wd = a.input("wd", {1, 2, 2, 2}, "INT8");
    OpBuilder b = g.op("qlinear-depthwise-conv2d", "qdw");
    b.input(q133).input("weights", wd).input("bias", b2).attr("kernel", std::vector<int>{2, 2})
        .attr("stride", std::vector<int>{1, 1}).attr("dilation", std::vector<int>{1, 1})
        .attr("pad", std::vector<int>{0, 0, 0, 0}).attr("auto_pad", "FLOOR").attr("pad_mode", "FLOOR")
        .attr("nonlinear", "NONE");
    unit_quant(b);
    add(b.output_type("INT8").output_shape({1, 2, 2, 2}).build());
  }
  {
    tarq::Op* x22 = a.input("x22", {1, 2, 2, 2}, "INT8");
    OpBuilder b = g.op("qlinear-transposed-conv2d", "qtc");
    b.input(x22).input("weights", w2222).input("bias", b2).attr("kernel", std::vector<int>{2, 2})
        .attr("stride", std::vector<int>{1, 1}).attr("dilation", std::vector<int>{1, 1})
        .attr("pad", std::vector<int>{0, 0, 0, 0}).attr("auto_pad", "FLOOR").attr("pad_mode", "FLOOR")
        .attr("group", 1).attr("nonlinear", "NONE");
    unit_quant(b);
    // Each side grows to (2 - 1) * 1 + 2 = 3. The middle pixel gathers 4 window positions of 2
    // channels, 8 products of at most 36, and with the bias -4 the magnitude can reach 292, which
    // INT16 holds and INT8 does not.
    add(b.output_type("INT16").output_shape({1, 3, 3, 2}).build());
  }

  // Normalizations and softmaxes.
  {
    tarq::Op* fx = a.input("fx", {1, 1, 4, 2}, "FLOAT32");
    tarq::Op* fw = a.constant<float>("fw", {2}, "FLOAT32", {1.5f, -0.5f});
    tarq::Op* fb = a.constant<float>("fb", {2}, "FLOAT32", {0.25f, 1.0f});
    add(g.op("instancenorm", "in").input(fx).input("weights", fw).input("bias", fb).attr("affine", true)
            .attr("eps", 1e-3f).output_type("FLOAT32").build());
  }
  {
    tarq::Op* ix = a.input("ix", {1, 2, 2, 1}, "INT8");
    // Weight codes from 2 to 6 leave out zero, which would cancel the normalized input and leave
    // only the bias.
    tarq::Op* iw = a.input("iw", {1}, "INT8", 2, 6);
    tarq::Op* ib = a.input("ib", {1}, "INT8");
    for (tarq::Op* t : {ix, iw, ib}) set_fix_point(t, 4);
    add(g.op("instancenorm-fix", "inf").input(ix).input("weights", iw).input("bias", ib).attr("affine", true)
            .attr("eps", 1e-5f).output_type("INT8").fix_point(4).build());
  }
  // Shared by the three quantized normalizations that follow. The last axis has 4 channels, which
  // is why nw and nb have 4 values.
  tarq::Op* n8 = a.input("n8", {1, 2, 2, 4}, "INT8", -100, 100);
  tarq::Op* nw = a.input("nw", {4}, "INT8");
  tarq::Op* nb = a.input("nb", {4}, "INT8");
  {
    OpBuilder b = g.op("qlinear-instancenorm", "qin");
    b.input(n8).input("weights", nw).input("bias", nb).attr("affine", true).attr("eps", 1e-5f);
    norm_quant(b);
    add(b.output_type("INT8").build());
  }
  {
    OpBuilder b = g.op("qlinear-groupnorm", "qgn");
    // The 4 channels split into 2 groups of 2; the number of groups must divide the number of
    // channels.
    b.input(n8).input("weights", nw).input("bias", nb).attr("affine", true).attr("num_channels", 4)
        .attr("num_groups", 2).attr("eps", 1e-5f).attr("enable_float_gn", false);
    norm_quant(b);
    add(b.output_type("INT8").build());
  }
  {
    OpBuilder b = g.op("qlinear-layernorm", "qln");
    b.input(n8).input("weights", nw).input("bias", nb).attr("eps", 1e-5f).attr("enable_float_ln", false);
    norm_quant(b);
    add(b.output_type("INT8").build());
  }
  // Feeds both hard-softmax ops and l2_normalize-fix, which all work along its last axis of 3
  // values.
  tarq::Op* s8 = a.input("s8", {1, 2, 3}, "INT8", -60, 60);
  set_fix_point(s8, 4);
  add(g.op("hard-softmax", "hs").input(s8).attr("axis", -1).attr("type", "").output_type("INT8").fix_point(7)
          .build());
  add(g.op("hard-softmax-fix", "hsf").input(s8).attr("axis", -1).attr("type", "").output_type("INT8")
          .fix_point(7).build());
  add(g.op("l2_normalize", "l2").input(f23).attr("axis", std::vector<int>{1}).output_type("FLOAT32").build());
  add(g.op("l2_normalize-fix", "l2f").input(s8).attr("axis", std::vector<int>{2}).output_type("INT8")
          .fix_point(7).build());
  // Takes INT8 codes but gives FLOAT32, unlike the other qlinear ops of this test, whose results
  // are integers.
  add(g.op("qlinear-l2_normalize", "ql2").input(x23).attr("axis", std::vector<int>{1})
          .attr("x_zero_point", std::vector<int>{2}).attr("y_zero_point", std::vector<int>{3})
          .attr("x_scale", std::vector<float>{1.0f}).attr("y_scale", std::vector<float>{0.25f}).output_type("FLOAT32")
          .build());

  // Quantize-linear and the quantized selections and resamplings.
  add(g.op("quantize-linear", "ql").input(f23).attr("data_type", "INT8").attr("scale", std::vector<float>{0.25f})
          .attr("zero_point", std::vector<int>{1}).attr("axis", 1).build());
  // Along axis 0 an index picks the row and the column stays, so an index must be 0 or 1. The
  // first output row is x23[1][0], x23[0][1], x23[1][2].
  tarq::Op* idx = a.constant<std::int32_t>("idx", {2, 3}, "INT32", {1, 0, 1, 0, 0, 1});
  add(g.op("qlinear-gather-elements", "gather").input(x23).input("indices", idx).attr("axis", 0)
          .output_type("INT8").build());
  {
    tarq::Op* gx = a.input("gx", {1, 3, 3, 2}, "INT8");
    // Codes -1 to 1 at g_scale 0.5 give the coordinates -0.5, 0 and 0.5. Without aligned corners,
    // 0.5 on a side of 3 lands at ((0.5 + 1) * 3 - 1) / 2 = 1.75, between two pixels, and -0.5
    // lands at 0.25, so interpolation is needed but the zero padding is not reached.
    tarq::Op* gg = a.input("gg", {1, 2, 2, 2}, "INT8", -1, 1);
    add(g.op("qlinear-grid-sample", "grid").input(gx).input("grid", gg).attr("align_corners", 0)
            .attr("mode", "linear").attr("padding_mode", "zeros").attr("x_scale", std::vector<float>{1.0f})
            .attr("g_scale", std::vector<float>{0.5f}).attr("y_scale", std::vector<float>{1.0f})
            .attr("x_zero_point", std::vector<int>{0}).attr("g_zero_point", std::vector<int>{0})
            .attr("y_zero_point", std::vector<int>{0}).output_type("INT8").round_mode("STD_ROUND").build());
  }
  // Going from 3 rows to 5 with half-pixel centers, row 0 maps to 0.5 * 3 / 5 - 0.5 = -0.2 and row
  // 4 to 2.2. Both lie outside the input rows 0 to 2, so the edges are exercised as well as the
  // inside.
  add(g.op("qlinear-resize", "rs").input(q133).attr("mode", "BILINEAR").attr("align_corners", false)
          .attr("half_pixel_centers", true).attr("scale", std::vector<float>{1.0f, 1.0f}).output_shape({1, 5, 4, 2})
          .output_type("INT8").round_mode("STD_ROUND").build());
  {
    tarq::Op* shape = a.constant<std::int32_t>("eshape", {2}, "INT32", {2, 3});
    tarq::Op* row = a.input("row", {1, 3}, "INT8");
    // The single row is repeated twice and requantized on the way: code 4 stands for 0.5 * (4 - 1)
    // = 1.5, which becomes 1.5 / 0.25 - 2 = 4, while code 0 becomes -4.
    add(g.op("qlinear-expand", "ex").input(row).input("shape", shape).attr("x_scale", std::vector<float>{0.5f})
            .attr("y_scale", std::vector<float>{0.25f}).attr("x_zero_point", std::vector<int>{1})
            .attr("y_zero_point", std::vector<int>{-2}).output_type("INT8").build());
  }
  {
    // The base stops at 5 because the largest exponent is 3: 5 cubed is 125 and fits INT8, while 6
    // cubed is 216 and does not.
    tarq::Op* base = a.input("base", {4}, "INT8", 0, 5);
    tarq::Op* expo = a.constant<std::int8_t>("expo", {4}, "INT8", {0, 1, 2, 3});
    add(g.op("qlinear-pow", "pw").input(base).input("exponent", expo).attr("a_scale", std::vector<float>{1.0f})
            .attr("a_zero_point", std::vector<int>{0}).attr("b_scale", std::vector<float>{1.0f})
            .attr("b_zero_point", std::vector<int>{0}).attr("y_scale", std::vector<float>{1.0f})
            .attr("y_zero_point", std::vector<int>{0}).output_type("INT8").build());
  }
  tarq::Op* t24 = a.input("t24", {2, 4}, "INT32");
  add(g.op("qlinear-topk", "topk").input(t24).attr("k", 2).attr("largest", true).attr("sorted", true)
          .output_type("INT32").build());
  {
    tarq::Op* cond = a.input("cond", {2, 3}, "INT32", 0, 1);
    tarq::Op* other = a.input("other", {2, 3}, "INT32");
    OpBuilder b = g.op("qlinear-where", "where");
    b.input(i23).input(other).input("condition", cond)
        .output_type("INT32");
    // Both operands and the result share scale 0.25 and zero point 3, so the chosen code passes
    // through unchanged: 10 stands for 1.75, and 1.75 / 0.25 + 3 is 10 again.
    for (const char* zp : {"a_zero_point", "b_zero_point", "y_zero_point"}) b.attr(zp, std::vector<int>{3});
    for (const char* s : {"a_scale", "b_scale", "y_scale"}) b.attr(s, std::vector<float>{0.25f});
    add(b.build());
  }
  // y = a + b on unit scales and zero points, by the precomputed coefficient table.
  tarq::Op* qa = a.input("qa", {2, 3}, "INT8");
  tarq::Op* qb = a.input("qb", {2, 3}, "INT8");
  tarq::Op* qsum = nullptr;
  {
    OpBuilder b = g.op("qlinear-eltwise", "qsum");
    b.input(qa).input(qb).attr("type", "ADD").output_type("INT8");
    for (const char* zp : {"a_zero_point", "b_zero_point", "y_zero_point"}) b.attr(zp, std::vector<int>{0});
    for (const char* s : {"a_scale", "b_scale", "y_scale"}) b.attr(s, std::vector<float>{1.0f});
    // These follow from the scales and zero points above: factor 1 for each operand, no offset and
    // no shift. They are written out by hand, so other scales or zero points need other
    // coefficients.
    b.attr("c0_int", 1).attr("c1_int", 1).attr("c2_int", 0).attr("c3_int", 0);
    b.attr("shift_c0", 0).attr("shift_c1", 0).attr("shift_c2", 0).attr("shift_c3", 0);
    qsum = add(b.build());
  }
  add(g.op("qlinear-argmax", "argmax").input(i23).attr("axis", 1).output_type("INT32").build());

  // Counts the ops passed to the lambda, so a new op under test has to raise this number.
  EXPECT_EQ(types.size(), 38u);

  const auto tasks = a.run(3);
  const auto single = a.run(0);
  // Holds because each op under test ends in an output of its own. An op that consumed another's
  // result could turn that result into an inner tensor and break the count.
  ASSERT_EQ(tasks.size(), types.size());
  for (const auto& [name, bytes] : tasks) {
    // A missing name ends the test here with that name in the message, before at() could throw.
    ASSERT_TRUE(single.count(name)) << name;
    EXPECT_EQ(bytes, single.at(name)) << name << " differs between run modes 3 and 0";
  }

  // Some results against plain loops.
  const std::vector<float> vf23 = a.input_values<float>(f23), vf3 = a.input_values<float>(f3),
                           vf21 = a.input_values<float>(f21);
  const std::vector<int> vi23 = a.input_values<int>(i23), c3 = {2, 0, -3};
  std::vector<float> e_sum(6), e_bmul(6), e_hi(6), e_lo(6);
  std::vector<int> e_quot(6), e_diff(6), e_prod(6), e_cast(6);
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 3; ++c) {
      const size_t i = static_cast<size_t>(r * 3 + c);
      // same_bits tells +0 from -0, so the start value matters: -0 + -0 stays -0, whereas 0.0f +
      // -0 + -0 is +0.
      e_sum[i] = 0.0f + vf23[i] + vf3[static_cast<size_t>(c)];
      // The sign of a zero counts here too: 0 * -0.25 is -0, and the kernel has to give the same
      // bits.
      e_bmul[i] = vf23[i] * vf21[static_cast<size_t>(r)];
      e_hi[i] = vf23[i] < vf21[static_cast<size_t>(r)] ? vf21[static_cast<size_t>(r)] : vf23[i];
      e_lo[i] = vf3[static_cast<size_t>(c)] < vf23[i] ? vf3[static_cast<size_t>(c)] : vf23[i];
      const int d = c3[static_cast<size_t>(c)];
      // By zero, 0 gives 0, a positive value the largest INT32 and a negative one the smallest,
      // instead of the undefined integer division of C++. Other quotients truncate toward zero: 7
      // / -3 is -2.
      e_quot[i] = d == 0 ? (vi23[i] == 0 ? 0 : (vi23[i] > 0 ? limits::kMax32 : limits::kMin32)) : vi23[i] / d;
      e_diff[i] = vi23[i] - d;
      e_prod[i] = vi23[i] * d;
      e_cast[i] = static_cast<int>(vf23[i]);
    }
  EXPECT_TRUE(same_bits(as<float>(tasks.at(sum->get_output_tensor()->get_name())), e_sum));
  EXPECT_TRUE(same_bits(as<float>(tasks.at(bmul->get_output_tensor()->get_name())), e_bmul));
  EXPECT_TRUE(same_bits(as<float>(tasks.at(hi->get_output_tensor()->get_name())), e_hi));
  EXPECT_TRUE(same_bits(as<float>(tasks.at(lo->get_output_tensor()->get_name())), e_lo));
  EXPECT_EQ(as<int>(tasks.at(quot->get_output_tensor()->get_name())), e_quot);
  EXPECT_EQ(as<int>(tasks.at(diff->get_output_tensor()->get_name())), e_diff);
  EXPECT_EQ(as<int>(tasks.at(prod->get_output_tensor()->get_name())), e_prod);
  EXPECT_EQ(as<int>(tasks.at(cast->get_output_tensor()->get_name())), e_cast);
  const std::vector<std::int8_t> vqa = a.input_values<std::int8_t>(qa), vqb = a.input_values<std::int8_t>(qb);
  std::vector<std::int8_t> e_qsum(6);
  // The operands are added as int and then narrowed. Codes from -6 to 6 add up to at most 12
  // either way, so neither wrapping nor saturation comes into play.
  for (size_t i = 0; i < 6; ++i) e_qsum[i] = static_cast<std::int8_t>(vqa[i] + vqb[i]);
  EXPECT_EQ(as<std::int8_t>(tasks.at(qsum->get_output_tensor()->get_name())), e_qsum);
}
