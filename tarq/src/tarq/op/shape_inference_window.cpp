// Shape functions of the window ops: convolutions and pooling in float, fix-point and
// quantized-linear forms, with the window-size helpers.
//
// Shapes and window attributes come from graph files, so ranks, list lengths, strides,
// dilations and groups are checked before they are used.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "tarq/op/shape_common.h"
#include "tarq/op/shape_inference.h"
#include "tarq/util/check.h"

namespace tarq {

using shape_common::attr_of;
using shape_common::input_shape;
using shape_common::op_text;
using shape_common::replace_output;
using shape_common::shape_text;

namespace {

void check_pad_mode(const std::string& pad_mode) {
  CHECK(pad_mode == "FLOOR" || pad_mode == "CEIL" || pad_mode == "SAME" || pad_mode == "VALID")
      << "pad_mode here is " << pad_mode << ", but it should be one of \"FLOOR\",\"CEIL\", \"SAME\" or \"VALID\".";
}

// Output size of one window dimension: input size x, pads p0 and p1, kernel k, stride s,
// dilation d. The quotient is taken in double precision.
int window_size(int x, int p0, int p1, int k, int s, int d, const std::string& pad_mode) {
  check_pad_mode(pad_mode);
  const int e = (k - 1) * d;
  if (pad_mode == "FLOOR") return static_cast<int>(std::floor(static_cast<double>(x + p0 + p1 + s - e - 1) / s));
  if (pad_mode == "CEIL") return static_cast<int>(std::ceil(static_cast<double>(x + p0 + p1 + s - e - 1) / s));
  if (pad_mode == "SAME") return static_cast<int>(std::ceil(static_cast<double>(x + p0 + p1) / s));
  return static_cast<int>(std::ceil(static_cast<double>(x + p0 + p1 - e) / s));
}

// Output size of one dimension of a transposed window, in integers.
int transposed_size(int x, int p0, int p1, int k, int s, int d, int output_padding, const std::string& pad_mode) {
  check_pad_mode(pad_mode);
  if (pad_mode == "SAME") return x * s;
  if (pad_mode == "VALID") return (x - 1) * s + k;
  return (x - 1) * s + (k - 1) * d - p0 - p1 + output_padding + 1;
}

// Guards the exported window-size helpers against short arguments from any caller.
void check_window_args(const std::vector<int>& in_shape, const std::vector<int>& pad, const std::vector<int>& kernel,
                       const std::vector<int>& stride, const std::vector<int>& dilation, size_t dims) {
  CHECK(in_shape.size() > dims && pad.size() >= 2 * dims && kernel.size() >= dims && stride.size() >= dims &&
        dilation.size() >= dims)
      << "A window over " << dims << " dimensions needs an input of more than " << dims << " dimensions, "
      << 2 * dims << " pads and " << dims << " kernel, stride and dilation values, but got the input "
      << shape_text(in_shape) << ", pad " << shape_text(pad) << ", kernel " << shape_text(kernel) << ", stride "
      << shape_text(stride) << " and dilation " << shape_text(dilation) << ".";
  for (size_t i = 0; i < dims; ++i) {
    TARQ_CHECK_TEXT(stride[i] > 0, "stride > 0") << "The strides of a window should be greater than 0, but they are "
                                                 << shape_text(stride) << ".";
  }
}

// `what` of rank other than `rank` stops, e.g. "The number of dimension of weights here is 3,
// but the number of dimension should be 4."; with `named_op` the message starts with "Op<op>. ".
void check_rank(const char* var, const std::vector<int>& shape, size_t rank, const Op* named_op, const char* noun,
                const char* what) {
  LOG_IF(FATAL, shape.size() != rank) << "Check failed: " << var << ".size() == " << rank << " "
                                      << (named_op ? "Op" + op_text(named_op) + ". " : std::string()) << "The "
                                      << noun << " of " << what << " here is " << shape.size() << ", but the "
                                      << noun << " should be " << rank << ".";
}

void check_input_rank(const std::vector<int>& in_shape, size_t rank) {
  check_rank("in_shape", in_shape, rank, nullptr, "number of dimension", "input feature maps");
}

// Weights of a fix-point or quantized-linear convolution: "Op<op>. The size of dimension ...".
void check_fix_weights_rank(const Op* op, const std::vector<int>& w_shape, size_t rank) {
  check_rank("w_shape", w_shape, rank, op, "size of dimension", "weights");
}

void check_list_length(const Op* op, const char* key, const std::vector<int>& list, size_t dims) {
  LOG_IF(FATAL, list.size() < dims) << "Check failed: " << key << ".size() >= " << dims << " " << op_text(op) << "'s "
                                    << key << " here is " << shape_text(list) << ", but it should hold " << dims
                                    << " values.";
}

void check_positive(const Op* op, const char* key, const std::vector<int>& list, size_t dims) {
  for (size_t i = 0; i < dims; ++i) {
    LOG_IF(FATAL, list[i] <= 0) << "Check failed: " << key << "[" << i << "] > 0 " << op_text(op) << "'s " << key
                                << " here is " << shape_text(list) << ", but each of its values should be greater "
                                << "than 0.";
  }
}

std::vector<int> read_kernel(const Op* op, size_t dims) {
  const std::vector<int> kernel = attr_of<std::vector<int>>(op, "kernel");
  check_list_length(op, "kernel", kernel, dims);
  return kernel;
}

std::vector<int> read_stride(const Op* op, size_t dims) {
  const std::vector<int> stride = attr_of<std::vector<int>>(op, "stride");
  check_list_length(op, "stride", stride, dims);
  check_positive(op, "stride", stride, dims);
  return stride;
}

// Ones where "dilation" is absent or shorter than the window.
std::vector<int> read_dilation(const Op* op, size_t dims) {
  std::vector<int> dilation(dims, 1);
  if (op->has_attr("dilation")) {
    const std::vector<int> tmp = attr_of<std::vector<int>>(op, "dilation");
    LOG_IF(FATAL, tmp.size() > dims) << "Check failed: dilation.size() <= " << dims << " " << op_text(op)
                                     << "'s dilation here is " << shape_text(tmp) << ", but it should hold at most "
                                     << dims << " values.";
    std::copy(tmp.begin(), tmp.end(), dilation.begin());
  }
  check_positive(op, "dilation", dilation, dims);
  return dilation;
}

// Zeros where "pad" is absent; `word` is "number" or "size" as the op family words it.
std::vector<int> read_pad(const Op* op, size_t count, const char* word) {
  if (!op->has_attr("pad")) return std::vector<int>(count, 0);
  const std::vector<int> tmp = attr_of<std::vector<int>>(op, "pad");
  LOG_IF(FATAL, tmp.size() != count) << "Check failed: tmp.size() == " << count << " " << "The " << word
                                     << " of dimension of paddings here is " << tmp.size() << ", but the " << word
                                     << " of dimension should be " << count << ".";
  return tmp;
}

std::vector<int> read_output_padding(const Op* op) {
  if (!op->has_attr("output_padding")) return {0, 0};
  const std::vector<int> tmp = attr_of<std::vector<int>>(op, "output_padding");
  CHECK(tmp.size() == 2) << "The number of dimension of output_paddings here is " << tmp.size()
                         << ", but the number of dimension should be 2.";
  return tmp;
}

int read_group(const Op* op) {
  const int group = op->has_attr("group") ? attr_of<int>(op, "group") : 1;
  CHECK(group > 0) << "The value of group here is " << group << ", but the value of group should be greater than 0.";
  return group;
}

std::string group_channel_message(const std::vector<int>& w_shape, const std::vector<int>& in_shape, int group) {
  return "The number of channel of weights is " + std::to_string(w_shape.back()) +
         ", but the number of channel of input / group is " + std::to_string(in_shape.back() / group);
}

void check_group_divides(const std::vector<int>& w_shape, const std::vector<int>& in_shape, int group) {
  CHECK(in_shape.back() % group == 0) << "The number of channel of input should be divisible by group.";
  CHECK(w_shape.front() % group == 0) << "The number of weight kernel should be divisible by group.";
}

// The floor rule of the fix-point windows, divided in single precision.
int floor_size_single(int numerator, int stride) {
  return static_cast<int>(std::floor(static_cast<float>(numerator) / static_cast<float>(stride)) + 1.0f);
}

int fix_forward_size(int x, int p0, int p1, int k, int s, int d) {
  return floor_size_single(x + p0 + p1 - (k - 1) * d - 1, s);
}

// Which input dimension, list element and first pad of "pad" feed each 3-D output size.
struct Axis {
  int in_dim;
  int element;
  int pad;
};
constexpr Axis kAxes3d[3] = {{1, 0, 0}, {2, 2, 4}, {3, 1, 2}};
// The pairing of the transposed depthwise 3-D forms.
constexpr Axis kTransposedDepthwiseAxes3d[3] = {{1, 1, 2}, {2, 0, 0}, {3, 2, 4}};

void forward_conv_float(Op* op, size_t dims, bool depthwise, bool grouped) {
  const std::vector<int> in_shape = input_shape(op, "input");
  const std::vector<int> w_shape = input_shape(op, "weights");
  check_rank("w_shape", w_shape, dims + 2, nullptr, depthwise ? "number of the dimension" : "number of dimension",
             "weights");
  check_input_rank(in_shape, dims + 2);
  const std::vector<int> kernel = read_kernel(op, dims);
  const std::vector<int> stride = read_stride(op, dims);
  const std::vector<int> dilation = read_dilation(op, dims);
  const std::string pad_mode = attr_of<std::string>(op, "pad_mode");
  const std::vector<int> pad = read_pad(op, 2 * dims, "number");
  if (grouped) {
    const int group = read_group(op);
    CHECK(w_shape.back() == in_shape.back() / group) << group_channel_message(w_shape, in_shape, group);
    check_group_divides(w_shape, in_shape, group);
  }
  std::vector<int> out = {in_shape.at(0)};
  if (dims == 1) {
    out.push_back(cal_out_1d(in_shape, pad, kernel, stride, dilation, pad_mode));
  } else {
    const std::vector<int> hw = cal_out(in_shape, pad, kernel, stride, dilation, pad_mode);
    out.insert(out.end(), hw.begin(), hw.end());
  }
  out.push_back(depthwise ? w_shape.back() * w_shape[0] : w_shape[0]);
  replace_output(op, out);
}

void transposed_conv2d_float(Op* op, bool depthwise) {
  const std::vector<int> in_shape = input_shape(op, "input");
  const std::vector<int> w_shape = input_shape(op, "weights");
  check_input_rank(in_shape, 4);
  if (!depthwise) check_rank("w_shape", w_shape, 4, nullptr, "number of dimension", "weights");
  const std::vector<int> kernel = read_kernel(op, 2);
  const std::vector<int> stride = read_stride(op, 2);
  const int group = depthwise ? 1 : read_group(op);
  const std::vector<int> dilation = read_dilation(op, 2);
  const std::vector<int> pad = read_pad(op, 4, "number");
  const std::string pad_mode = attr_of<std::string>(op, "pad_mode");
  const std::vector<int> output_padding = depthwise ? std::vector<int>{0, 0} : read_output_padding(op);
  const int oh = transposed_size(in_shape[1], pad[2], pad[3], kernel[1], stride[1], dilation[1], output_padding[1],
                                 pad_mode);
  const int ow = transposed_size(in_shape[2], pad[0], pad[1], kernel[0], stride[0], dilation[0], output_padding[0],
                                 pad_mode);
  replace_output(op, {in_shape.at(0), oh, ow, depthwise ? in_shape[3] : group * w_shape[0]});
}

void conv3d_float(Op* op, bool transposed, bool depthwise) {
  const std::vector<int> in_shape = input_shape(op, "input");
  const std::vector<int> w_shape = input_shape(op, "weights");
  check_rank("in_shape", in_shape, 5, nullptr, "number of dimension", "input");
  check_rank("w_shape", w_shape, 5, nullptr, "number of dimension", "weights");
  const std::vector<int> kernel = read_kernel(op, 3);
  const std::vector<int> stride = read_stride(op, 3);
  const std::vector<int> dilation = read_dilation(op, 3);
  std::string pad_mode;
  if (!transposed) pad_mode = attr_of<std::string>(op, "pad_mode");
  const std::vector<int> pad = read_pad(op, 6, "number");
  CHECK(w_shape[4] == in_shape[4]) << "The channel of weights and the channel of input feature maps should be the same."
                                   << " But they are " << w_shape[4] << " and " << in_shape[4] << " now.";
  std::vector<int> out = {in_shape.at(0)};
  if (!transposed) {
    const std::vector<int> sizes = cal_out_3d(in_shape, pad, kernel, stride, dilation, pad_mode);
    out.insert(out.end(), sizes.begin(), sizes.end());
  } else {
    pad_mode = attr_of<std::string>(op, "pad_mode");
    for (const Axis& a : depthwise ? kTransposedDepthwiseAxes3d : kAxes3d) {
      out.push_back(transposed_size(in_shape[a.in_dim], pad[a.pad], pad[a.pad + 1], kernel[a.element],
                                    stride[a.element], dilation[a.element], 0, pad_mode));
    }
  }
  out.push_back(depthwise ? w_shape[4] : w_shape[0]);
  replace_output(op, out);
}

enum class Fix2d { conv, qlinear, depthwise };

void forward_conv2d_fix(Op* op, Fix2d kind) {
  const std::vector<int> in_shape = input_shape(op, "input");
  const std::vector<int> w_shape = input_shape(op, "weights");
  check_fix_weights_rank(op, w_shape, 4);
  check_input_rank(in_shape, 4);
  const std::vector<int> kernel = read_kernel(op, 2);
  const std::vector<int> stride = read_stride(op, 2);
  const std::vector<int> dilation = read_dilation(op, 2);
  const std::vector<int> pad = read_pad(op, 4, "size");
  const int group = kind == Fix2d::depthwise ? 1 : read_group(op);
  bool tile = false;
  bool reverse = false;
  int tile_stride = 2;
  if (kind == Fix2d::qlinear) {
    tile = op->has_attr("post_process") && attr_of<std::string>(op, "post_process") == "tile";
    if (op->has_attr("reverse")) reverse = attr_of<bool>(op, "reverse");
    if (op->has_attr("tile_stride")) {
      tile_stride = attr_of<int>(op, "tile_stride");
      CHECK(tile_stride > 0) << "tile_stride must be > 0";
    }
  }
  const int stride_sq = tile_stride * tile_stride;
  if (kind == Fix2d::conv) {
    CHECK(w_shape.back() == in_shape.back() / group) << group_channel_message(w_shape, in_shape, group);
  } else if (kind == Fix2d::qlinear) {
    // A reversed tile step folds tile_stride^2 input channels into one weight channel.
    const bool channel_ok = w_shape.back() == in_shape.back() / group ||
                            (tile && reverse && in_shape.back() % stride_sq == 0 &&
                             w_shape.back() == in_shape.back() / stride_sq / group);
    CHECK(channel_ok) << group_channel_message(w_shape, in_shape, group);
  }
  if (kind != Fix2d::depthwise) check_group_divides(w_shape, in_shape, group);
  int oh = fix_forward_size(in_shape[1], pad[2], pad[3], kernel[1], stride[1], dilation[1]);
  int ow = fix_forward_size(in_shape[2], pad[0], pad[1], kernel[0], stride[0], dilation[0]);
  int oc = kind == Fix2d::depthwise ? w_shape[0] * w_shape[3] : w_shape[0];
  if (tile) {
    if (reverse) {
      CHECK(oc % stride_sq == 0) << "qlinear-conv2d post_process=tile reverse requires output C "
                                 << "divisible by tile_stride^2.";
      oc /= stride_sq;
      oh *= tile_stride;
      ow *= tile_stride;
    } else {
      CHECK((ow % tile_stride == 0) && (oh % tile_stride == 0))
          << "qlinear-conv2d post_process=tile requires output H/W divisible "
          << "by tile_stride when reverse=false.";
      oc *= stride_sq;
      oh /= tile_stride;
      ow /= tile_stride;
    }
  }
  replace_output(op, {in_shape.at(0), oh, ow, oc});
}

void transposed_conv2d_fix(Op* op, bool depthwise) {
  const std::vector<int> in_shape = input_shape(op, "input");
  const std::vector<int> w_shape = input_shape(op, "weights");
  check_input_rank(in_shape, 4);
  check_fix_weights_rank(op, w_shape, 4);
  const std::vector<int> kernel = read_kernel(op, 2);
  const std::vector<int> stride = read_stride(op, 2);
  const int group = depthwise ? 1 : read_group(op);
  const std::vector<int> dilation = read_dilation(op, 2);
  const std::vector<int> pad = read_pad(op, 4, "number");
  const std::vector<int> output_padding = depthwise ? std::vector<int>{0, 0} : read_output_padding(op);
  const int oh = output_padding[1] + (in_shape[1] - 1) * stride[1] + (kernel[1] - 1) * dilation[1] - pad[2] - pad[3] + 1;
  const int ow = output_padding[0] + (in_shape[2] - 1) * stride[0] + (kernel[0] - 1) * dilation[0] - pad[0] - pad[1] + 1;
  replace_output(op, {in_shape.at(0), oh, ow, depthwise ? w_shape[0] * w_shape[3] : group * w_shape[0]});
}

// `mode_key` names the attribute that holds the pad mode; null for the floored form.
void forward_conv3d_fix(Op* op, const char* mode_key, const char* absent_mode = nullptr) {
  const std::vector<int> in_shape = input_shape(op, "input");
  const std::vector<int> w_shape = input_shape(op, "weights");
  check_fix_weights_rank(op, w_shape, 5);
  check_input_rank(in_shape, 5);
  const std::vector<int> kernel = read_kernel(op, 3);
  const std::vector<int> stride = read_stride(op, 3);
  const std::vector<int> dilation = read_dilation(op, 3);
  std::string pad_mode;
  if (mode_key) {
    pad_mode = absent_mode && !op->has_attr(mode_key) ? absent_mode : attr_of<std::string>(op, mode_key);
  }
  const std::vector<int> pad = read_pad(op, 6, "size");
  std::vector<int> out = {in_shape.at(0)};
  if (mode_key) {
    const std::vector<int> sizes = cal_out_3d(in_shape, pad, kernel, stride, dilation, pad_mode);
    out.insert(out.end(), sizes.begin(), sizes.end());
  } else {
    for (const Axis& a : kAxes3d) {
      const int numerator = in_shape[a.in_dim] + pad[a.pad] + pad[a.pad + 1] -
                            (kernel[a.element] - 1) * dilation[a.element] - 1;
      out.push_back(static_cast<int>(std::floor(static_cast<double>(numerator) / stride[a.element]) + 1.0));
    }
  }
  out.push_back(mode_key ? w_shape[0] : w_shape[4]);
  replace_output(op, out);
}

void transposed_conv3d_fix(Op* op, bool depthwise) {
  const std::vector<int> in_shape = input_shape(op, "input");
  const std::vector<int> w_shape = input_shape(op, "weights");
  check_input_rank(in_shape, 5);
  check_fix_weights_rank(op, w_shape, 5);
  const std::vector<int> kernel = read_kernel(op, 3);
  const std::vector<int> stride = read_stride(op, 3);
  const std::vector<int> dilation = read_dilation(op, 3);
  const std::vector<int> pad = read_pad(op, 6, "number");
  std::vector<int> out = {in_shape.at(0)};
  for (const Axis& a : depthwise ? kTransposedDepthwiseAxes3d : kAxes3d) {
    out.push_back((in_shape[a.in_dim] - 1) * stride[a.element] + (kernel[a.element] - 1) * dilation[a.element] -
                  pad[a.pad] - pad[a.pad + 1] + 1);
  }
  out.push_back(depthwise ? w_shape[4] : w_shape[0]);
  replace_output(op, out);
}

void pool_float(Op* op, size_t dims) {
  const std::vector<int> in_shape = input_shape(op, "input");
  check_input_rank(in_shape, dims + 2);
  const std::vector<int> kernel = attr_of<std::vector<int>>(op, "kernel");
  const std::vector<int> stride = attr_of<std::vector<int>>(op, "stride");
  const std::vector<int> pad = read_pad(op, 2 * dims, "number");
  const bool global = op->has_attr("global") && attr_of<bool>(op, "global");
  std::vector<int> out = {in_shape.at(0)};
  if (global) {
    out.insert(out.end(), dims, 1);
  } else {
    const std::string pad_mode = op->has_attr("pad_mode") ? attr_of<std::string>(op, "pad_mode") : "";
    // A global pool may come without a window; the others need one.
    check_list_length(op, "kernel", kernel, dims);
    check_list_length(op, "stride", stride, dims);
    check_positive(op, "stride", stride, dims);
    if (dims == 1) {
      out.push_back(cal_out_1d(in_shape, pad, kernel, stride, {1}, pad_mode));
    } else {
      const std::vector<int> hw = cal_out(in_shape, pad, kernel, stride, {1, 1}, pad_mode);
      out.insert(out.end(), hw.begin(), hw.end());
    }
  }
  out.push_back(in_shape[dims + 1]);
  replace_output(op, out);
}

}  // namespace

int cal_out_1d(std::vector<int> in_shape, std::vector<int> pad, std::vector<int> kernel, std::vector<int> stride,
               std::vector<int> dilation, std::string pad_mode) {
  check_window_args(in_shape, pad, kernel, stride, dilation, 1);
  return window_size(in_shape[1], pad[0], pad[1], kernel[0], stride[0], dilation[0], pad_mode);
}

std::vector<int> cal_out(std::vector<int> in_shape, std::vector<int> pad, std::vector<int> kernel,
                         std::vector<int> stride, std::vector<int> dilation, std::string pad_mode) {
  check_window_args(in_shape, pad, kernel, stride, dilation, 2);
  return {window_size(in_shape[1], pad[2], pad[3], kernel[1], stride[1], dilation[1], pad_mode),
          window_size(in_shape[2], pad[0], pad[1], kernel[0], stride[0], dilation[0], pad_mode)};
}

std::vector<int> cal_out_3d(std::vector<int> in_shape, std::vector<int> pad, std::vector<int> kernel,
                            std::vector<int> stride, std::vector<int> dilation, std::string pad_mode) {
  check_window_args(in_shape, pad, kernel, stride, dilation, 3);
  std::vector<int> out;
  for (const Axis& a : kAxes3d) {
    out.push_back(window_size(in_shape[a.in_dim], pad[a.pad], pad[a.pad + 1], kernel[a.element], stride[a.element],
                              dilation[a.element], pad_mode));
  }
  return out;
}

void shape_infer_conv1d(Op* op) { forward_conv_float(op, 1, false, false); }
void shape_infer_depthwise_conv1d(Op* op) { forward_conv_float(op, 1, true, false); }
void shape_infer_conv2d(Op* op) { forward_conv_float(op, 2, false, true); }
void shape_infer_depthwise_conv2d(Op* op) { forward_conv_float(op, 2, true, false); }
void shape_infer_transposed_conv2d(Op* op) { transposed_conv2d_float(op, false); }
void shape_infer_transposed_depthwise_conv2d(Op* op) { transposed_conv2d_float(op, true); }

void shape_infer_conv3d(Op* op) { conv3d_float(op, false, false); }
void shape_infer_depthwise_conv3d(Op* op) { conv3d_float(op, false, true); }
void shape_infer_transposed_conv3d(Op* op) { conv3d_float(op, true, false); }
void shape_infer_transposed_depthwise_conv3d(Op* op) { conv3d_float(op, true, true); }

void shape_infer_conv2d_fix(Op* op) { forward_conv2d_fix(op, Fix2d::conv); }
void shape_infer_qlinear_conv2d(Op* op) { forward_conv2d_fix(op, Fix2d::qlinear); }
void shape_infer_depthwise_conv2d_fix(Op* op) { forward_conv2d_fix(op, Fix2d::depthwise); }
void shape_infer_qlinear_depthwise_conv2d(Op* op) { shape_infer_depthwise_conv2d_fix(op); }
void shape_infer_transposed_conv2d_fix(Op* op) { transposed_conv2d_fix(op, false); }
void shape_infer_qlinear_transposed_conv2d(Op* op) { shape_infer_transposed_conv2d_fix(op); }
void shape_infer_transposed_depthwise_conv2d_fix(Op* op) { transposed_conv2d_fix(op, true); }

// "conv3d-fix" declares no pad mode. An op without one sizes its window as the other
// fix-point convolutions do, which is the FLOOR rule.
void shape_infer_conv3d_fix(Op* op) { forward_conv3d_fix(op, "pad_mode", "FLOOR"); }
// The definition declares the mode as "auto_pad"; ops that also carry "pad_mode" keep it.
void shape_infer_qlinear_conv3d(Op* op) { forward_conv3d_fix(op, op->has_attr("pad_mode") ? "pad_mode" : "auto_pad"); }
void shape_infer_depthwise_conv3d_fix(Op* op) { forward_conv3d_fix(op, nullptr); }
void shape_infer_transposed_conv3d_fix(Op* op) { transposed_conv3d_fix(op, false); }
void shape_infer_qlinear_transposed_conv3d(Op* op) { shape_infer_transposed_conv3d_fix(op); }
void shape_infer_transposed_depthwise_conv3d_fix(Op* op) { transposed_conv3d_fix(op, true); }

void shape_infer_pool1d(Op* op) { pool_float(op, 1); }
void shape_infer_pool2d(Op* op) { pool_float(op, 2); }
void shape_infer_maxpool1d(Op* op) { shape_infer_pool1d(op); }
void shape_infer_maxpool2d(Op* op) { shape_infer_pool2d(op); }
void shape_infer_avgpool2d(Op* op) { shape_infer_pool2d(op); }

void shape_infer_pool_fix(Op* op) {
  const std::vector<int> in_shape = input_shape(op, "input");
  check_input_rank(in_shape, 4);
  const std::vector<int> kernel = read_kernel(op, 2);
  const std::vector<int> stride = read_stride(op, 2);
  const std::vector<int> pad = read_pad(op, 4, "size");
  const int oh = floor_size_single(in_shape[1] + pad[2] + pad[3] - kernel[1], stride[1]);
  const int ow = floor_size_single(in_shape[2] + pad[0] + pad[1] - kernel[0], stride[0]);
  replace_output(op, {in_shape.at(0), oh, ow, in_shape[3]});
}

void shape_infer_qlinear_pool(Op* op) { shape_infer_pool_fix(op); }

}  // namespace tarq
