// Shape functions of the slicing, stacking, matrix, attention, priorbox, correlation,
// gather, tiling, selection and top-k op types, with the folding of small integer tensors
// ("shape_info") through slices and stacks.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "tarq/op/shape_common.h"
#include "tarq/op/shape_inference.h"
#include "tarq/util/check.h"
#include "tarq/util/tool_function.h"

namespace tarq {

using shape_common::attr_of;
using shape_common::input_shape;
using shape_common::op_text;
using shape_common::replace_output;
using shape_common::shape_text;

namespace {
// The operands widen to 64 bits before multiplying, and only the low 32 bits of the product are
// kept. A size too large for int therefore wraps instead of being signed overflow: 65536 times
// 65536 gives 0.
int product32(std::int64_t a, std::int64_t b) { return static_cast<int>(static_cast<std::uint32_t>(a * b)); }
}  // namespace

// ---- strided slice ----

void shape_infer_strided_slice(Op* op) {
  const size_t n = input_shape(op, "input").size();
  std::vector<int> begin(n, 0);
  std::vector<int> end(n, 0);
  std::vector<int> strides(n, 0);
  std::vector<int> out;
  validate_strided_slice(op, begin, end, strides, out);
  // A slice that leaves no axes is stored as a one-element shape, {1}, rather than as an empty
  // one.
  if (out.empty()) out = {1};
  replace_output(op, out);
  // This runs after the output is replaced because it attaches the folded values to whatever
  // output tensor the op has at that moment.
  forward_strided_slice(op, begin, end, strides);
}

// Folds a slice of a small integer tensor at inference time. It takes begin, end and strides with
// one entry per input axis, picks the surviving elements out of the known "shape_info" values, and
// stores them on the output tensor so that later slices and stacks can fold in turn.
void forward_strided_slice(Op* op, std::vector<int> begin, std::vector<int> end, std::vector<int> strides) {
  const Tensor* in = op->get_input_tensor("input", 0);
  const std::vector<int> in_shape = in->get_shape();
  const size_t in_shape_num = in_shape.size();
  std::vector<int> values;
  for (const Tensor* input : static_cast<const Op*>(op)->get_input_tensors()) {
    if (input->has_attr("shape_info")) values = attr_of<std::vector<int>>(input, "shape_info");
  }
  // Without known values there is nothing to fold, and the output gets no "shape_info" from here.
  if (values.empty()) return;
  CHECK(begin.size() == (unsigned int)in_shape_num)
      << "the size of begin is: " << begin.size() << ", the size of input tensor is: " << in_shape_num << ".";
  CHECK(end.size() == in_shape_num && strides.size() == in_shape_num)
      << op_text(op) << " has " << end.size() << " ends and " << strides.size() << " strides for " << in_shape_num
      << " dimensions.";
  // The indices each axis keeps, in slice order; a negative stride walks down from begin.
  std::vector<std::vector<int>> kept(in_shape_num);
  for (size_t j = 0; j < in_shape_num; ++j) {
    if (strides[j] > 0) {
      // The end is clipped to the dimension. With begin 1, end 6, stride 2 and a dimension of 5,
      // the kept indices are 1 and 3.
      for (int i = std::max(begin[j], 0); i < std::min(end[j], in_shape[j]); i += strides[j]) {
        if ((i - begin[j]) % strides[j] == 0) kept[j].push_back(i);
      }
    } else if (strides[j] < 0) {
      // The walk excludes end, as the forward one does, so reaching index 0 takes an end below 0.
      // The test on i stops the walk at the front of the axis however low end is. Begin 4, end 0,
      // stride -2 on a dimension of 5 keeps 4 and 2.
      for (int i = std::min(begin[j], in_shape[j] - 1); i > end[j] && i >= 0; i += strides[j]) kept[j].push_back(i);
    } else {
      // A zero stride keeps the whole axis; used as a loop step it would never advance.
      for (int i = 0; i < in_shape[j]; ++i) kept[j].push_back(i);
    }
  }
  // Distance in the flat value list between neighbours on each axis, the last axis being
  // contiguous. Shape {2, 3, 4} gives {12, 4, 1}.
  std::vector<std::int64_t> element_stride(in_shape_num, 1);
  for (size_t j = in_shape_num; j-- > 1;) element_stride[j - 1] = element_stride[j] * in_shape[j];
  std::vector<int> result;
  const bool any_empty = std::any_of(kept.begin(), kept.end(), [](const std::vector<int>& k) { return k.empty(); });
  // The walk reads the first kept index of each axis before testing anything, so an axis that
  // keeps nothing has to bypass it. The result then stays empty.
  if (!any_empty) {
    // Row-major walk over the kept indices; positions past the known values are skipped.
    std::vector<size_t> index(in_shape_num, 0);
    while (true) {
      std::int64_t p = 0;
      for (size_t j = 0; j < in_shape_num; ++j) p += kept[j][index[j]] * element_stride[j];
      if (p >= 0 && p < static_cast<std::int64_t>(values.size())) result.push_back(values[static_cast<size_t>(p)]);
      // Counts like an odometer: the last axis advances fastest, and an axis that runs out resets
      // to 0 and carries into the one on its left. With two kept indices on each of two axes the
      // order is 00, 01, 10, 11. When the carry passes the first axis, j is 0 and the walk ends; a
      // rank 0 input gets there after one step.
      size_t j = in_shape_num;
      while (j > 0 && ++index[j - 1] == kept[j - 1].size()) index[--j] = 0;
      if (j == 0) break;
    }
  }
  op->get_output_tensor()->set_attr("shape_info", result);
}

// ---- space to batch, batch to space ----

namespace {
// Returns the input shape and fills scale with the block sizes. Both are checked together here
// because the two callers index four dimensions and divide by the block sizes.
std::vector<int> nhwc_with_blocks(const Op* op, std::vector<int>& scale) {
  const std::vector<int> in = input_shape(op, "input");
  CHECK(in.size() == 4) << op_text(op) << " needs NHWC feature maps, but its input is " << shape_text(in) << ".";
  scale = attr_of<std::vector<int>>(op, "block_shape");
  CHECK(scale.size() == 2) << "the dim_num of block_shape should be 2.";
  CHECK(scale[0] > 0 && scale[1] > 0) << op_text(op) << "'s block_shape " << shape_text(scale)
                                      << " should be positive.";
  return in;
}
}  // namespace

// The batch grows by both block scales (the product), which for equal scales is the square.
void shape_infer_space_to_batch_nd(Op* op) {
  std::vector<int> scale;
  const std::vector<int> in = nhwc_with_blocks(op, scale);
  const std::vector<int> pad = attr_of<std::vector<int>>(op, "paddings");
  CHECK(pad.size() == 4) << "the dim_num of pad should be 4.";
  // Block and padding entries run opposite to the axes: dimension 1 uses scale[1] with pad[2] and
  // pad[3], dimension 2 uses scale[0] with pad[0] and pad[1]. Input {1, 4, 6, 3} with blocks {2,
  // 2} and paddings {1, 1, 0, 0} becomes {4, 2, 4, 3}.
  replace_output(op, {scale[0] * scale[1] * in[0], (in[1] + pad[2] + pad[3]) / scale[1],
                      (in[2] + pad[0] + pad[1]) / scale[0], in[3]});
}

void shape_infer_batch_to_space_nd(Op* op) {
  std::vector<int> scale;
  const std::vector<int> in = nhwc_with_blocks(op, scale);
  const std::vector<int> crops = attr_of<std::vector<int>>(op, "crops");
  CHECK(crops.size() == 4) << "the dim_num of crops should be 4.";
  // Reverses the space-to-batch arithmetic with the same entry-to-axis pairing, cropping after the
  // blocks are multiplied back. Input {4, 2, 4, 3} with blocks {2, 2} and crops {1, 1, 0, 0}
  // becomes {1, 4, 6, 3}.
  replace_output(op, {in[0] / (scale[0] * scale[1]), in[1] * scale[1] - crops[3] - crops[2],
                      in[2] * scale[0] - crops[1] - crops[0], in[3]});
}

// ---- stack ----

void shape_infer_stack(Op* op) {
  const Op* cur = op;
  const std::vector<int> in = input_shape(op, "input");
  CHECK(cur->has_attr("axis")) << "stack op should have parameter \"axis\".";
  int axis = attr_of<int>(op, "axis");
  const int rank = static_cast<int>(in.size());
  // Negative values count from the end of the stacked rank.
  CHECK(axis >= -(rank + 1) && axis <= rank) << op_text(op) << "'s axis " << axis << " is outside [" << -(rank + 1)
                                             << ", " << rank + 1 << ") for inputs " << shape_text(in) << ".";
  // The output has one more axis than the inputs, so the offset is rank + 1 and axis -1 means a
  // new last axis. Two inputs of shape {3, 4} with axis -1 give axis 2 and the output {3, 4, 2}.
  if (axis < 0) axis += rank + 1;
  std::vector<int> out = in;
  out.insert(out.begin() + axis, op->get_input_num());
  replace_output(op, out);
  // Has to follow the replacement above, since the folded values are set on the op's current
  // output tensor.
  forward_stack(op);
}

// Joins the known integer values of the inputs in input order, so inputs holding {2} and {5} give
// {2, 5}. The result goes into the same "shape_info" attribute that forward_strided_slice reads.
void forward_stack(Op* op) {
  std::vector<int> result;
  for (Op* input : internal::vec_input_ops(op->get_input_ops())) {
    const Tensor* out = input->get_output_tensor();
    // Values already folded onto the producer's output tensor take precedence; otherwise they are
    // read from the producing op's own data.
    const std::vector<int> values =
        out->has_attr("shape_info") ? attr_of<std::vector<int>>(out, "shape_info") : read_data_in_attr<int>(input);
    result.insert(result.end(), values.begin(), values.end());
  }
  op->get_output_tensor()->set_attr("shape_info", result);
}

// ---- matmul and attention ----

namespace {
std::string name_and_type(const Op* op) { return "\"" + op->get_name() + "\"(\"" + op->get_type() + "\")"; }

// Shared by the matmul variants, which differ only in where the second operand comes from. It
// works on local copies of both shapes, so the transposes below do not alter the input tensors.
void infer_matmul(Op* op, const Op* first, const Op* second) {
  const std::vector<Op*> bias = op->get_input_ops("bias");
  CHECK(bias.size() <= 1) << op_text(op) << " has more than one bias.";
  std::vector<int> mat_a_size = first->get_output_tensor()->get_shape();
  std::vector<int> mat_b_size = second->get_output_tensor()->get_shape();
  CHECK(mat_a_size.size() > 1) << op_text(op) << "'s input " << op_text(first) << "'s output tensor shape is "
                               << shape_text(mat_a_size) << ", it should be larger than 1 dimensions.";
  CHECK(mat_b_size.size() > 1) << op_text(op) << "'s input " << op_text(second) << "'s output tensor shape is "
                               << shape_text(mat_b_size) << ", it should be larger than 1 dimensions.";
  // Transposing first lets every later check and the output use the effective shapes. The swaps
  // need two trailing dimensions, which the rank checks above guarantee.
  if (std::any_cast<bool>(op->get_attr("transpose_a"))) std::swap(mat_a_size.rbegin()[0], mat_a_size.rbegin()[1]);
  if (std::any_cast<bool>(op->get_attr("transpose_b"))) std::swap(mat_b_size.rbegin()[0], mat_b_size.rbegin()[1]);
  if (bias.size() == 1) {
    const std::vector<int> bias_shape = bias[0]->get_output_tensor()->get_shape();
    CHECK(bias_shape.size() == 1) << op_text(op) << "'s bias' shape is " << shape_text(bias_shape)
                                  << ", but tarq only support one dimension bias.";
    // The bias holds one value per output column, hence the comparison with the second operand's
    // last dimension after its transpose.
    CHECK(bias_shape.at(0) == (*mat_b_size.rbegin()))
        << op_text(op) << "'s bias' shape is " << shape_text(bias_shape)
        << ", but the last dimension of the output tensor is " << *mat_b_size.rbegin() << ", so they are not matching.";
  }
  // Only the leading batch dimensions are broadcast; the last two follow the matrix rule instead.
  // The first tuple element tells whether the broadcast succeeded, the second is the resulting
  // shape.
  const auto sbc_rlt = size_broadcast(std::vector<int>(mat_a_size.begin(), mat_a_size.end() - 2),
                                      std::vector<int>(mat_b_size.begin(), mat_b_size.end() - 2));
  CHECK((mat_a_size.at(mat_a_size.size() - 1) == mat_b_size.at(mat_b_size.size() - 2)) && std::get<0>(sbc_rlt))
      << op_text(op) << "'s two inputs shape unmatch, the multiplier's shape is " << shape_text(mat_a_size)
      << ", but the multiplicand's shape is " << shape_text(mat_b_size)
      << ", according to the definetion of tarq::matmul, their shape are unmatching.";
  std::vector<int> out = std::get<1>(sbc_rlt);
  // Rows come from the first operand and columns from the second. {2, 3, 4} times {2, 6, 4} with
  // transpose_b set is treated as {2, 3, 4} times {2, 4, 6} and gives {2, 3, 6}.
  out.push_back(mat_a_size.rbegin()[1]);
  out.push_back(mat_b_size.back());
  replace_output(op, out);
}
}  // namespace

void shape_infer_matmul(Op* op) {
  const std::vector<Op*> inputs = op->get_input_ops("input");
  CHECK(inputs.size() == 2) << name_and_type(op) << " requires two and only two inputs, but there's "
                            << inputs.size() << " input(s) in the graph.";
  infer_matmul(op, inputs[0], inputs[1]);
}

void shape_infer_matmul_fix(Op* op) {
  const std::vector<Op*> inputs = op->get_input_ops("input");
  const std::vector<Op*> weights = op->get_input_ops("weights");
  // The second operand arrives either as the single weights argument or as a second input, never
  // as both.
  CHECK((inputs.size() == 1 && weights.size() == 1) || (inputs.size() == 2 && weights.size() == 0))
      << name_and_type(op) << " requires more than two inputs, but there's " << inputs.size()
      << " input(s) in the graph.";
  // Empty weights imply two inputs by the check above, so inputs[1] exists whenever it is chosen.
  infer_matmul(op, inputs[0], weights.empty() ? inputs[1] : weights[0]);
}

void shape_infer_qlinear_matmul(Op* op) { shape_infer_matmul_fix(op); }

// Derives the output from the query and value shapes alone, with a separate rule for rank 2, rank
// 3 and higher query ranks.
void shape_infer_attention(Op* op) {
  const std::vector<int> q = op->get_input_ops("input").at(0)->get_output_tensor()->get_shape();
  const std::vector<int> v = op->get_input_ops("value_mat").at(0)->get_output_tensor()->get_shape();
  CHECK(q.size() >= 2) << op_text(op) << "'s query " << shape_text(q) << " needs at least 2 dimensions.";
  // The value's last dimension: index 1, 2 or 3 for a query of rank 2, 3 or more.
  const size_t v_last = q.size() == 2 ? 1 : q.size() == 3 ? 2 : 3;
  CHECK(v.size() > v_last) << op_text(op) << "'s value " << shape_text(v) << " needs more than " << v_last
                           << " dimensions for the query " << shape_text(q) << ".";
  std::vector<int> out;
  // At rank 2 the width is split among the heads, and query and value may use different head
  // counts as long as the size per head agrees. Query {4, 64} with 8 heads and value {4, 32} with
  // 4 heads both give 8, and the output keeps the query's {4, 64}.
  if (q.size() == 2) {
    const int qh = attr_of<int>(op, "q_num_heads");
    const int kvh = attr_of<int>(op, "kv_num_heads");
    CHECK(qh > 0 && kvh > 0) << op_text(op) << " has " << qh << " query heads and " << kvh
                             << " key and value heads; both should be positive.";
    const int q_head_size = q[1] / qh;
    const int v_head_size = v[1] / kvh;
    CHECK(q_head_size == v_head_size) << "q_head_size (" << q_head_size << ") must equal v_head_size ("
                                      << v_head_size << ")";
    out = {q[0], q[1]};
  } else if (q.size() == 3) {
    // The last dimension comes from the value, the others from the query: query {2, 10, 64} with
    // value {2, 20, 32} gives {2, 10, 32}.
    out = {q[0], q[1], v[2]};
  } else {
    out = {q[0], q[1], q[2], v[3]};
  }
  replace_output(op, out);
}

// ---- priorbox ----

void shape_infer_priorbox(Op* op) {
  // The local variable hides the function of the same name, so the call has to be qualified.
  const std::vector<int> input_shape = shape_common::input_shape(op, "input");
  CHECK(input_shape.size() == 4) << op_text(op) << " requires 4 dimensions input tensor.";
  const std::vector<float> min_sizes = attr_of<std::vector<float>>(op, "min_sizes");
  const std::vector<float> max_sizes = attr_of<std::vector<float>>(op, "max_sizes");
  const std::vector<float> aspect_ratio = attr_of<std::vector<float>>(op, "aspect_ratio");
  const bool flip = attr_of<bool>(op, "flip");
  // Ratio 1 is always present, so an aspect ratio of 1 in the attribute adds nothing.
  std::vector<float> ratios = {1.0f};
  for (float a : aspect_ratio) {
    // Ratios closer than 1e-6 count as duplicates. Reciprocals added by flip are in the list too,
    // so with flip set the ratios {2, 0.5} end up as 1, 2, 0.5: the second entry is already known
    // when its turn comes.
    const bool known = std::any_of(ratios.begin(), ratios.end(), [a](float e) {
      const float diff = a - e;
      return std::fabs(static_cast<double>(diff)) < 1e-6;
    });
    if (known) continue;
    ratios.push_back(a);
    if (flip) ratios.push_back(static_cast<float>(1.0 / a));
  }
  // Each min size is paired with every ratio, while each max size adds a single prior. One min
  // size, three ratios and one max size give 1 * 3 + 1 = 4.
  const int num_priors = static_cast<int>(min_sizes.size() * ratios.size() + max_sizes.size());
  // A 10 by 10 feature map with 4 priors gives 10 * 10 * 4 * 4 = 1600 in the last dimension.
  replace_output(op, {1, 2, product32(product32(product32(input_shape[1], input_shape[2]), num_priors), 4)});
}

// ---- correlation and cost volume ----

namespace {
// Gives the correlation and cost volume functions the first input's shape, with at least the four
// dimensions they index. A higher rank passes, but those callers use just the first four.
std::vector<int> first_nhwc(const Op* op) {
  const std::vector<const Tensor*> ins = op->get_input_tensors("input");
  CHECK(!ins.empty()) << op_text(op) << " has no input tensor.";
  const std::vector<int> in = ins[0]->get_shape();
  CHECK(in.size() >= 4) << op_text(op) << " needs NHWC feature maps, but its input is " << shape_text(in) << ".";
  return in;
}
}  // namespace

void shape_infer_correlation2d_elemwise(Op* op) {
  const int pad_size = attr_of<int>(op, "pad_size");
  const std::vector<int> in = first_nhwc(op);
  const int side = 2 * pad_size + 1;
  // A new axis goes in before the channels, with one entry per position of a square window
  // reaching pad_size to each side. A pad_size of 3 gives a side of 7 and 49 entries.
  replace_output(op, {in[0], in[1], in[2], product32(side, side), in[3]});
}

void shape_infer_correlation1d_elemwise(Op* op) {
  const int pad_size = attr_of<int>(op, "pad_size");
  const std::vector<int> in = first_nhwc(op);
  // Here the new axis covers offsets on one side only, zero included, so a pad_size of 3 gives 4
  // entries.
  replace_output(op, {in[0], in[1], in[2], pad_size + 1, in[3]});
}

void shape_infer_cost_volume(Op* op) {
  const int maxdisp = attr_of<int>(op, "maxdisp");
  const std::vector<int> in = first_nhwc(op);
  // The division truncates, and the channel count doubles: maxdisp 192 with 32 channels gives 48
  // and 64.
  replace_output(op, {in[0], in[1], in[2], maxdisp / 4, 2 * in[3]});
}

// ---- gather, broadcast tile, gather elements, grid sample ----

namespace {
// Takes the index shape as a parameter so that indices held in a tensor and indices described by
// an attribute share the same rule.
void forward_gather(Op* op, const std::vector<int>& idx_shape) {
  const std::vector<int> in = input_shape(op, "input");
  const int in_rank = static_cast<int>(in.size());
  int axis = op->has_attr("axis") ? attr_of<int>(op, "axis") : 0;
  const bool scalar_index = op->has_attr("scalar_index") && attr_of<bool>(op, "scalar_index");
  // A scalar index is represented by shape {1}; the flag tells it apart from a real one-element
  // list, which would keep its axis.
  if (scalar_index) {
    CHECK((idx_shape.size() == 1) && (idx_shape[0] == 1)) << "gather op can only treat tensor shape of [1] as scalar.";
  }
  // Checked before the negative axis is shifted, so both ways of counting are accepted. An input
  // of rank 0 fails for any axis.
  CHECK((axis >= -in_rank) && (axis <= in_rank - 1)) << "gather op axis out of bound.";
  if (axis < 0) axis += in_rank;
  // The index shape takes the place of the gathered axis. Input {5, 6, 7} with axis 1 and indices
  // {2, 3} gives {5, 2, 3, 7}; a scalar index drops the axis and gives {5, 7}.
  std::vector<int> out(in.begin(), in.begin() + axis);
  if (!scalar_index) out.insert(out.end(), idx_shape.begin(), idx_shape.end());
  out.insert(out.end(), in.begin() + axis + 1, in.end());
  // Reached when a scalar index gathers from a rank 1 input, which leaves no dimensions.
  if (out.empty()) out = {1};
  replace_output(op, out);
}

void forward_grid_sample(Op* op, const std::vector<int>& grid_shape) {
  const std::vector<int> in_shape = input_shape(op, "input");
  const int in_rank = static_cast<int>(in_shape.size());
  CHECK(in_rank > 2) << "the input rank is less than 2.";
  // The copy of the grid dimensions below runs up to index in_rank - 2, so a shorter grid would be
  // read past its end.
  CHECK(grid_shape.size() >= static_cast<size_t>(in_rank - 1))
      << op_text(op) << "'s grid " << shape_text(grid_shape) << " needs at least " << in_rank - 1
      << " dimensions for the input " << shape_text(in_shape) << ".";
  CHECK(in_shape[0] == grid_shape[0]) << "the input and grid batch size are different.";
  std::vector<int> out = {in_shape[0]};
  // The sampled sizes are the grid dimensions after the batch, and the channels come from the
  // input. Input {1, 8, 8, 16} with grid {1, 4, 5, 2} gives {1, 4, 5, 16}.
  out.insert(out.end(), grid_shape.begin() + 1, grid_shape.begin() + (in_rank - 1));
  out.push_back(in_shape.back());
  replace_output(op, out);
}
}  // namespace

void shape_infer_gather(Op* op) { forward_gather(op, input_shape(op, "indices")); }

void shape_infer_quantize_gather(Op* op) { forward_gather(op, attr_of<std::vector<int>>(op, "indices_shape")); }

void shape_infer_broadcast_tile(Op* op) {
  const std::vector<int> in = input_shape(op, "input");
  const std::vector<Op*> repeats_ops = op->get_input_ops("repeats");
  CHECK(repeats_ops.size() == 1) << op_text(op) << " requires one and only one repeats arg.";
  Op* repeats_op = repeats_ops[0];
  CHECK(repeats_op != nullptr) << op_text(op) << "'s repeats op is invalid.";
  // The output shape depends on the repeat values themselves, so they must be readable at
  // inference time.
  CHECK(repeats_op->has_attr("data")) << op_text(op) << "'s repeats op must have data attr.";
  std::vector<int> repeats = read_data_in_attr<int>(repeats_op);
  std::vector<int> padded = in;
  const size_t n = std::max(padded.size(), repeats.size());
  // The shorter of the two lists gets leading ones so that the trailing axes line up. Input {3, 4}
  // with repeats {2, 1, 5} is padded to {1, 3, 4} and gives {2, 3, 20}.
  padded.insert(padded.begin(), n - padded.size(), 1);
  repeats.insert(repeats.begin(), n - repeats.size(), 1);
  std::vector<int> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = product32(padded[i], repeats[i]);
  replace_output(op, out);
}

// One element is gathered per index entry, so the output shape is that of the indices and the
// input's shape is not consulted.
void shape_infer_gather_elements(Op* op) { replace_output(op, input_shape(op, "indices")); }
void shape_infer_gather_elements_fix(Op* op) { shape_infer_gather_elements(op); }
void shape_infer_qlinear_gather_elements(Op* op) { shape_infer_gather_elements(op); }

void shape_infer_grid_sample(Op* op) { forward_grid_sample(op, input_shape(op, "grid")); }
void shape_infer_grid_sample_fix(Op* op) { shape_infer_grid_sample(op); }
void shape_infer_qlinear_grid_sample(Op* op) { shape_infer_grid_sample(op); }

// ---- where, top-k, quantized l2-normalize ----

void shape_infer_where(Op* op) {
  const std::vector<int> condition = input_shape(op, "condition");
  const std::vector<const Tensor*> input_tensors = static_cast<const Op*>(op)->get_input_tensors("input");
  CHECK(input_tensors.size() == 2) << "Where op must have 2 inputs besides condition.";
  // Broadcasts in two steps, condition with x and then that result with y, so a failure message
  // tells which step did not fit. The shape from the first step is used only once its success flag
  // has been checked.
  const auto r1 = size_broadcast(condition, input_tensors[0]->get_shape());
  CHECK(std::get<0>(r1)) << "Broadcast failed between condition and x.";
  const auto r2 = size_broadcast(std::get<1>(r1), input_tensors[1]->get_shape());
  CHECK(std::get<0>(r2)) << "Broadcast failed between (condition,x) and y.";
  replace_output(op, std::get<1>(r2));
}

void shape_infer_where_fix(Op* op) { shape_infer_where(op); }
void shape_infer_qlinear_where(Op* op) { shape_infer_where(op); }

void shape_infer_topk(Op* op) {
  const Tensor* in = op->get_input_tensor("input", 0);
  const std::vector<int> input_shape = in->get_shape();
  const int rank = static_cast<int>(input_shape.size());
  int axis = attr_of<int>(op, "axis");
  const int k = attr_of<int>(op, "k");
  // Normalised before the check because the axis indexes the shape directly from there on.
  if (axis < 0) axis += rank;
  CHECK(axis >= 0 && axis < rank) << "Invalid axis: " << axis << ". Rank: " << rank;
  CHECK(k > 0 && k <= input_shape[axis]) << "Invalid k: " << k << ". Dimension size at axis " << axis << ": "
                                         << input_shape[axis];
  std::vector<int> out = input_shape;
  out[axis] = k;
  // Doubling the first dimension has to come after k is stored; in the other order, axis 0 would
  // overwrite it. Input {4, 100} with axis -1 and k 5 gives {8, 5}, while axis 0 with k 3 gives
  // {6, 100}.
  out[0] *= 2;
  // Named after the op, with the input's type and attributes.
  auto tensor = Tensor::create(op->get_name() + "_values", out, in->get_data_type());
  tensor->set_attrs(in->get_attrs());
  op->replace_output_tensor(std::move(tensor));
}

void shape_infer_qlinear_l2_normalize(Op* op) { replace_output(op, input_shape(op, "input")); }

}  // namespace tarq
