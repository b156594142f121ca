#pragma once

// Graphs of one "conv2d-fix" (or "conv2d") op for the fix-point convolution tests: graph
// inputs for input, weights and bias, so that the tests fill them, with their fix points.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kernel_harness.h"

namespace fix_test {

using kernel_test::KernelGraph;
using kernel_test::OpBuilder;

struct FixSetup {
  std::vector<int> input = {};    // n, h, w, c
  std::vector<int> weights = {};  // out c, kernel h, kernel w, in c / group
  std::vector<int> stride = {1, 1};
  std::vector<int> dilation = {1, 1};
  std::vector<int> pad = {0, 0, 0, 0};  // left, right, top, bottom
  int group = 1;
  bool bias = false;
  std::string input_type = "INT8";
  std::string weights_type = "INT8";
  std::string bias_type = {};    // the weights type when empty
  std::string output_type = {};  // the input type when empty
  int fp_input = 0;
  int fp_weights = 0;
  int fp_bias = 0;
  std::optional<int> fp_output = 0;  // none: the output tensor has no "fix_point"
  std::string nonlinear = "NONE";
  std::string op_type = "conv2d-fix";
};

struct FixOps {
  tarq::Op* x = nullptr;
  tarq::Op* w = nullptr;
  tarq::Op* b = nullptr;
  tarq::Op* y = nullptr;
};

// `extra` adds attributes or changes the output tensor before the op is built.
inline FixOps build_fix(KernelGraph& g, const FixSetup& s, const std::function<void(OpBuilder&)>& extra = {}) {
  FixOps ops;
  ops.x = g.data("x", s.input, s.input_type);
  ops.w = g.data("w", s.weights, s.weights_type);
  kernel_test::set_fix_point(ops.x, s.fp_input);
  kernel_test::set_fix_point(ops.w, s.fp_weights);
  OpBuilder conv = g.op(s.op_type, "conv");
  conv.input(ops.x)
      .input("weights", ops.w)
      .attr("kernel", std::vector<int>{s.weights[2], s.weights[1]})
      .attr("stride", s.stride)
      .attr("dilation", s.dilation)
      .attr("pad", s.pad)
      .attr("pad_mode", "FLOOR")
      .attr("group", s.group)
      .output_type(s.output_type.empty() ? s.input_type : s.output_type);
  if (s.op_type == "conv2d-fix") conv.attr("nonlinear", s.nonlinear);
  if (s.fp_output) conv.fix_point(*s.fp_output);
  if (s.bias) {
    ops.b = g.data("b", {s.weights[0]}, s.bias_type.empty() ? s.weights_type : s.bias_type);
    kernel_test::set_fix_point(ops.b, s.fp_bias);
    conv.input("bias", ops.b);
  }
  if (extra) extra(conv);
  ops.y = conv.build();
  return ops;
}

}  // namespace fix_test
