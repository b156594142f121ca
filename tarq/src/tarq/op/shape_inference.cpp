// Shape functions of the generic rules, data ops, element-wise, arithmetic, layout and
// fix-point conversion op types. The window ops (convolutions, pooling) are in
// shape_inference_window.cpp.
#include "tarq/op/shape_inference.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>

#include "tarq/op/shape_common.h"
#include "tarq/util/check.h"
#include "tarq/util/tool_function.h"

namespace tarq {

using shape_common::attr_of;
using shape_common::input_shape;
using shape_common::op_text;
using shape_common::replace_output;
using shape_common::shape_text;

// Always ends in a fatal error. As initialize_() runs the shape function, an op whose definition
// uses this one can't be created.
void shape_infer_unsupported(Op* op) {
  TARQ_FATAL() << "\"" << op->get_name() << "\" is a \"" << op->get_type()
               << "\" op which is not supported now. So, it's shape can't be infered.";
}

// Gives the output the shape of the first "input" op but keeps the output's own type. Also hands
// on "shape_info", the list of known values that forward_mul() and forward_div() compute with.
void shape_infer_remain(Op* op) {
  const Tensor* in = shape_common::first_input(op, "input");
  // A view of the input's dimensions, which spares copying them into a vector.
  const ShapeDims& in_shape = static_cast<const TensorImp*>(in)->shape_view_();
  // Copied by value, because the output it is read from may be reshaped or replaced below.
  const DataType type = op->get_output_tensor()->get_data_type();
  TensorImp* tensor = shape_common::reshape_unseen_output(op, in_shape.data(), in_shape.size(), type);
  std::unique_ptr<TensorImp> made;
  // The output has been seen already, so a separate tensor is prepared. It is held in made until
  // its attributes are complete.
  if (!tensor) {
    made = shape_common::next_output(op, in_shape, type);
    tensor = made.get();
  }
  // The last input that knows its values decides.
  shape_common::for_each_input_tensor(op, [&](const Tensor* input) {
    if (input->has_attr("shape_info")) tensor->set_attr("shape_info", attr_of<std::vector<int>>(input, "shape_info"));
  });
  // Installing the tensor comes last and passes its ownership to the op. In the in-place case made
  // is null and there is nothing to install.
  if (made) op->replace_output_tensor(std::move(made));
}

// Aligns the two shapes at their last dimension and lets a 1 stretch to the other's size. {2, 3,
// 4} with {3, 1} gives {2, 3, 4}, and {4, 1} with {3} gives {4, 3}. The flag is false when two
// sizes differ and neither is 1; the shape is then only partly filled and must not be used.
std::tuple<bool, std::vector<int>> size_broadcast(const std::vector<int>& a, const std::vector<int>& b) {
  const bool a_longer = a.size() > b.size();
  const std::vector<int>& longer = a_longer ? a : b;
  const std::vector<int>& shorter = a_longer ? b : a;
  // An empty shape places no demand on the other: {} with {3} gives {3}.
  if ((a.size() == b.size() && a == b) || longer.empty() || shorter.empty()) return {true, longer};
  std::vector<int> out(longer.size(), 0);
  // Walks the shorter shape backwards, in step with i. Once it falls below 0, only leading
  // dimensions of the longer shape are left, and they are copied.
  int j = static_cast<int>(shorter.size()) - 1;
  for (int i = static_cast<int>(longer.size()) - 1; i >= 0; --i) {
    if (j < 0) {
      out[i] = longer[i];
    } else if (longer[i] == 1) {
      // A 1 in the longer shape takes the other size, whatever that is.
      out[i] = shorter[j--];
    } else if (shorter[j] == 1 || shorter[j] == longer[i]) {
      out[i] = longer[i];
      --j;
    } else {
      // For {2, 3} and {4, 3} the last dimension matches, but then 2 meets 4 and the walk stops
      // here.
      return {false, out};
    }
  }
  return {true, out};
}

// Folds all input tensors, over all arguments, into one shape from left to right. {1, 3}, {2, 1}
// and {2, 3} first give {2, 3}, which the third input leaves as it is. The output's type is kept.
void shape_infer_broadcast(Op* op) {
  const std::vector<const Tensor*> ins = static_cast<const Op*>(op)->get_input_tensors();
  CHECK(!ins.empty()) << op_text(op) << " has no input tensor to broadcast.";
  // A single input has no partner, so its shape is used directly; ins[1] below needs at least two.
  if (ins.size() == 1) {
    replace_output(op, ins[0]->get_shape());
    return;
  }
  const auto sbc_rlt = size_broadcast(ins[0]->get_shape(), ins[1]->get_shape());
  CHECK(std::get<0>(sbc_rlt)) << op_text(op) << "'s input size are not matching. One is "
                              << shape_text(ins[0]->get_shape()) << " and another is "
                              << shape_text(ins[1]->get_shape()) << ". ";
  std::vector<int> cur = std::get<1>(sbc_rlt);
  for (size_t i = 2; i < ins.size(); ++i) {
    const auto out = size_broadcast(cur, ins[i]->get_shape());
    CHECK(std::get<0>(out)) << op_text(op) << "'s input size are not matching. One is " << shape_text(cur)
                            << " and another is " << shape_text(ins[i]->get_shape()) << ".";
    // The result so far becomes the left operand for the next input, so a later message may show a
    // shape that belongs to no single input.
    cur = std::get<1>(out);
  }
  replace_output(op, cur);
}

// One body under many names: the output has the shape of "input".
void shape_infer_abs(Op* op) { shape_infer_remain(op); }
void shape_infer_celu(Op* op) { shape_infer_remain(op); }
void shape_infer_clamp(Op* op) { shape_infer_remain(op); }
void shape_infer_cos(Op* op) { shape_infer_remain(op); }
void shape_infer_download(Op* op) { shape_infer_remain(op); }
void shape_infer_elu(Op* op) { shape_infer_remain(op); }
void shape_infer_erf(Op* op) { shape_infer_remain(op); }
void shape_infer_exp(Op* op) { shape_infer_remain(op); }
void shape_infer_final(Op* op) { shape_infer_remain(op); }
void shape_infer_gelu(Op* op) { shape_infer_remain(op); }
// As with the others in this group, only the first "input" op decides the shape; tensors under
// other arguments aren't compared with it.
void shape_infer_groupnorm(Op* op) { shape_infer_remain(op); }
void shape_infer_hard_sigmoid(Op* op) { shape_infer_remain(op); }
void shape_infer_hard_swish(Op* op) { shape_infer_remain(op); }
void shape_infer_hard_tanh(Op* op) { shape_infer_remain(op); }
void shape_infer_identity(Op* op) { shape_infer_remain(op); }
void shape_infer_instancenorm(Op* op) { shape_infer_remain(op); }
void shape_infer_l2_normalize(Op* op) { shape_infer_remain(op); }
void shape_infer_layernorm(Op* op) { shape_infer_remain(op); }
void shape_infer_leaky_relu(Op* op) { shape_infer_remain(op); }
void shape_infer_mish(Op* op) { shape_infer_remain(op); }
void shape_infer_neg(Op* op) { shape_infer_remain(op); }
void shape_infer_not(Op* op) { shape_infer_remain(op); }
void shape_infer_placeholder(Op* op) { shape_infer_remain(op); }
void shape_infer_prelu(Op* op) { shape_infer_remain(op); }
void shape_infer_reciprocal(Op* op) { shape_infer_remain(op); }
void shape_infer_relu(Op* op) { shape_infer_remain(op); }
void shape_infer_relu6(Op* op) { shape_infer_remain(op); }
void shape_infer_round(Op* op) { shape_infer_remain(op); }
void shape_infer_scale(Op* op) { shape_infer_remain(op); }
void shape_infer_selu(Op* op) { shape_infer_remain(op); }
void shape_infer_sigmoid(Op* op) { shape_infer_remain(op); }
void shape_infer_sin(Op* op) { shape_infer_remain(op); }
void shape_infer_softmax(Op* op) { shape_infer_remain(op); }
void shape_infer_softplus(Op* op) { shape_infer_remain(op); }
void shape_infer_sqrt(Op* op) { shape_infer_remain(op); }
void shape_infer_swish(Op* op) { shape_infer_remain(op); }
void shape_infer_tanh(Op* op) { shape_infer_remain(op); }
void shape_infer_threshold(Op* op) { shape_infer_remain(op); }
void shape_infer_upload(Op* op) { shape_infer_remain(op); }

// One body under many names: the output is the broadcast of all inputs.
void shape_infer_add(Op* op) { shape_infer_broadcast(op); }
void shape_infer_and(Op* op) { shape_infer_broadcast(op); }
void shape_infer_equal(Op* op) { shape_infer_broadcast(op); }
void shape_infer_greater(Op* op) { shape_infer_broadcast(op); }
void shape_infer_greater_equal(Op* op) { shape_infer_broadcast(op); }
void shape_infer_less(Op* op) { shape_infer_broadcast(op); }
void shape_infer_less_equal(Op* op) { shape_infer_broadcast(op); }
void shape_infer_max(Op* op) { shape_infer_broadcast(op); }
void shape_infer_min(Op* op) { shape_infer_broadcast(op); }
void shape_infer_or(Op* op) { shape_infer_broadcast(op); }
void shape_infer_pow(Op* op) { shape_infer_broadcast(op); }
void shape_infer_sub(Op* op) { shape_infer_broadcast(op); }

// Takes the shape from the "shape" attribute rather than from an input, as suits ops that bring
// their own data.
void shape_infer_data(Op* op) {
  const std::vector<int> out_shape = attr_of<std::vector<int>>(op, "shape");
  // An empty list is refused here, because the check of the single dimensions would accept it:
  // all_of holds for no elements.
  CHECK(out_shape.size() > 0) << op->to_string(",", "{", "}") << "'s output tensor's shape is zero dimension.";
  // Zero fails as well as negative sizes: {2, 0} is refused.
  CHECK(std::all_of(out_shape.begin(), out_shape.end(), [](const std::int32_t& dim) { return (dim > 0); }))
      << op->to_string(",", "{", "}") << " has negtive shape : " << to_string(out_shape, ",", "{", "}") << ".";
  const Tensor* old = op->get_output_tensor();
  // The attribute wins; without it the type that the output already has is kept.
  const DataType type =
      op->has_attr("data_type") ? DataType(attr_of<std::string>(op, "data_type")) : old->get_data_type();
  auto tensor = Tensor::create(old->get_name(), out_shape, type);
  tensor->set_attrs(old->get_attrs());
  // May destroy the tensor that old points to, so its name, type and attributes have to be read
  // before this line.
  op->replace_output_tensor(std::move(tensor));
}

void shape_infer_const(Op* op) { shape_infer_data(op); }
void shape_infer_data_fix(Op* op) { shape_infer_data(op); }
void shape_infer_const_fix(Op* op) { shape_infer_data(op); }

// Two inputs may broadcast, but three or more must have equal shapes: {1, 4}, {2, 4}, {2, 4} is
// refused even though it could be broadcast.
void shape_infer_eltwise(Op* op) {
  const std::vector<const Tensor*> ins = static_cast<const Op*>(op)->get_input_tensors();
  if (ins.size() == 2) return shape_infer_broadcast(op);
  // Goes through shape_infer_remain() rather than the broadcast, so known values in "shape_info"
  // are handed on too.
  if (ins.size() == 1) return shape_infer_remain(op);
  if (ins.empty()) TARQ_FATAL() << op_text(op) << " requires at least one input.";
  for (const Tensor* t : ins) {
    CHECK(t->get_shape() == ins[0]->get_shape())
        << "shape of input tensors in element-wise add op should be same."
        << " But here one of the shapes is " << shape_text(t->get_shape()) << ". one of the shape is "
        << shape_text(ins[0]->get_shape());
  }
  shape_infer_remain(op);
}

void shape_infer_eltwise_fix(Op* op) { shape_infer_eltwise(op); }
void shape_infer_qlinear_eltwise(Op* op) { shape_infer_eltwise(op); }

void shape_infer_mac(Op* op) {
  // Counts the tensors of all arguments together, not the entries of one list.
  const size_t num = static_cast<const Op*>(op)->get_input_tensors().size();
  if (num != 3) TARQ_FATAL() << op_text(op) << "has input number of " << num << "but mac-fix only support 3term input.";
  shape_infer_broadcast(op);
}

void shape_infer_mac_fix(Op* op) { shape_infer_mac(op); }

void shape_infer_qlinear_mac(Op* op) {
  // The definition defaults "shape" to the empty list, which names no output shape.
  if (op->has_attr("shape") && !attr_of<std::vector<int>>(op, "shape").empty()) {
    shape_infer_data(op);
  } else {
    shape_infer_mac(op);
  }
}

// Adds up the sizes along one axis and requires the others to be equal: {1, 2, 3} and {1, 5, 3} on
// axis 1 give {1, 7, 3}.
void shape_infer_concat(Op* op) {
  int axis = attr_of<int>(op, "axis");
  const std::vector<const Tensor*> ins = static_cast<const Op*>(op)->get_input_tensors();
  CHECK(!ins.empty()) << op_text(op) << " requires at least one input.";
  const int rank = static_cast<int>(ins[0]->get_shape().size());
  // Counts a negative axis from the end: -1 with rank 4 becomes 3.
  if (axis < 0) axis += rank;
  for (size_t i = 0; i < ins.size(); ++i) {
    for (int d = 0; d < rank; ++d) {
      if (d == axis) continue;
      // at() throws if an input has fewer dimensions than the first one.
      CHECK(ins[0]->get_shape().at(d) == ins[i]->get_shape().at(d))
          << "Wrong axis! "
          << "The dimensions except the axis defined by user of input feature maps of concat op should be same."
          << " But here one of the shapes is " << shape_text(ins[i]->get_shape()) << ", one of the shape is "
          << shape_text(ins[0]->get_shape()) << ", and the axis is " << axis;
    }
  }
  int sum = 0;
  // An axis that is still outside the rank ends here, as at() throws: -5 with rank 4 has become
  // -1, which is no valid index.
  for (const Tensor* t : ins) sum += t->get_shape().at(axis);
  std::vector<int> out = ins[0]->get_shape();
  out.at(axis) = sum;
  replace_output(op, out);
}

void shape_infer_concat_fix(Op* op) { shape_infer_concat(op); }

// Combines the input's shape with a target shape read from another op's constant data. Input {3,
// 1} with target {2, 1, 4} has d = 1: the leading 2 stays, the 1 takes the input's 3, and the 4
// stays, which gives {2, 3, 4}.
void shape_infer_expand(Op* op) {
  const std::vector<int> in = input_shape(op, "input");
  const std::vector<Op*> shape_ops = op->get_input_ops("shape");
  CHECK(shape_ops.size() == 1) << op_text(op) << " requires one and only one shape arg.";
  Op* shape_op = shape_ops[0];
  CHECK(shape_op != nullptr) << op_text(op) << "'s shape op is invalid.";
  // The target must be known while shapes are inferred, so the shape op has to carry its values in
  // "data".
  CHECK(shape_op->has_attr("data"));
  const std::vector<int> target = read_data_in_attr<int>(shape_op);
  const size_t n = in.size();
  const size_t m = target.size();
  // The difference in rank. Both shapes are aligned at their last dimension, so entry i of the
  // longer one faces entry i - d of the other.
  const size_t d = n > m ? n - m : m - n;
  // The longer operand gives the rank; entries of at most 1 take the other operand's size.
  std::vector<int> out = m >= n ? target : in;
  const std::vector<int>& other = m >= n ? in : target;
  // The first d entries have no counterpart and are left alone.
  for (size_t i = d; i < out.size(); ++i) {
    // The test also covers 0 and negative entries: target {-1, 3} with input {5, 3} gives {5, 3}.
    if (out[i] <= 1) out[i] = other[i - d];
  }
  replace_output(op, out);
}

// Keeps the dimensions before the axis and replaces the rest by one, whose size follows from the
// number of weights. Input {2, 3, 4} with axis 1 and 60 weights: e = 2, c = 24 / 2 = 12, k = 60 /
// 12 = 5, so the output is {2, 5}.
void shape_infer_inner_product(Op* op) {
  Op* cur = op;
  const Tensor* input = op->get_input_tensor("input", 0);
  const std::vector<int> in_shape = input->get_shape();
  const int axis = attr_of<int>(op, "axis");
  // An axis equal to the rank is allowed: every input dimension is then kept and c is 1.
  CHECK(axis <= static_cast<int>(in_shape.size()))
      << op_text(op) << "'s axis here is " << axis << ", but its input has only " << in_shape.size()
      << " dimensions.";
  std::vector<int> out;
  // The product is kept in 64 bits, as several int dimensions multiplied can exceed 32.
  std::int64_t e = 1;
  for (int i = 0; i < axis; ++i) {
    out.push_back(in_shape[i]);
    e *= in_shape[i];
  }
  // Guards the division by e on the next line.
  CHECK(e != 0) << op_text(op) << "'s input " << shape_text(in_shape) << " has a zero dimension before axis "
                << axis << ".";
  const std::int64_t c = input->get_element_num() / e;
  // Guards the division by c below, for an input that has a zero dimension from the axis on.
  CHECK(c != 0) << op_text(op) << "'s input " << shape_text(in_shape) << " has no element from axis " << axis
                << " on.";
  const std::int64_t weights_num = cur->get_input_tensor("weights", 0)->get_element_num();
  const std::int64_t k = weights_num / c;
  // Refuses a remainder: 62 weights with c = 12 give k = 5, but 5 * 12 is only 60.
  TARQ_CHECK_TEXT(k * c == weights_num, "k * c == cur->get_input_tensor(\"weights\")->get_element_num()");
  out.push_back(static_cast<int>(k));
  replace_output(op, out);
}

// Trades height and width for channels without changing the number of elements. With scale 2, {1,
// 4, 6, 2} becomes {1, 2, 3, 8}, and reverse turns that back into {1, 4, 6, 2}.
void shape_infer_reorg(Op* op) {
  const std::vector<int> in = input_shape(op, "input");
  const int scale = attr_of<int>(op, "scale");
  const bool reverse = attr_of<bool>(op, "reverse");
  // The dimensions are read in the order batch, height, width, channels; at() throws for an input
  // with fewer than four.
  const int n = in.at(0);
  const int ih = in.at(1);
  const int iw = in.at(2);
  const int ic = in.at(3);
  // Must precede the remainders below, which would divide by zero for a scale of 0.
  CHECK(scale > 0) << "The value of scale here is " << scale << ", but the value of scale should be greater than 0.";
  std::vector<int> out;
  if (reverse) {
    const int scale_sq = scale * scale;
    CHECK(ic % scale_sq == 0) << "The number of input channels for reorg layer must be multiples "
                              << "of the scale * scale.";
    out = {n, ih * scale, iw * scale, ic / scale_sq};
  } else {
    CHECK(iw % scale == 0) << "The number of input width for reorg layer must be multiples "
                           << "of the scale.";
    CHECK(ih % scale == 0) << "The number of input height for reorg layer must be multiples "
                           << "of the scale.";
    out = {n, ih / scale, iw / scale, ic * scale * scale};
  }
  replace_output(op, out);
}

void shape_infer_reorg_fix(Op* op) { shape_infer_reorg(op); }

// Multiplies the known values of the first input by a constant and stores the result as the
// output's "shape_info". The first input must carry that attribute, which shape_infer_mul() tests
// before the call.
void forward_mul(Op* op) {
  const std::vector<int> a = op->get_input_tensor("input", 0)->get_attr<std::vector<int>>("shape_info");
  std::vector<int> b;
  // Looks through the inputs of all arguments; if several hold "data", the last one is used.
  for (Op* input : internal::vec_input_ops(op->get_input_ops())) {
    if (input->has_attr("data")) b = read_data_in_attr<int>(input);
  }
  // Stays empty if the constant has neither one element nor as many as the first input. The empty
  // list is stored all the same.
  std::vector<int> result;
  // A one-element constant scales every entry.
  if (a.size() == b.size() || b.size() == 1) {
    result.resize(a.size());
    // Wraps like the 32-bit arithmetic it stands for, without signed overflow.
    for (size_t i = 0; i < a.size(); ++i) {
      const int factor = b.size() == 1 ? b[0] : b[i];
      // The product is formed in 64 bits and then cut to its low 32: 65536 * 65536 gives 0.
      result[i] = static_cast<int>(static_cast<std::uint32_t>(static_cast<std::int64_t>(a[i]) * factor));
    }
  }
  op->get_output_tensor()->set_attr("shape_info", result);
}

// Divides the first input's known values by the constant in the second "input" op. {224, 225} by
// {32} gives {7, 7}, since the division truncates.
void forward_div(Op* op) {
  std::vector<int> shape = op->get_input_tensor("input", 0)->get_attr<std::vector<int>>("shape_info");
  const std::vector<Op*> input_ops = op->get_input_ops("input");
  // The caller counted the inputs of all arguments together, so this makes sure that the "input"
  // list itself has a second op.
  CHECK(input_ops.size() > 1) << op_text(op) << " has no second input op to divide by.";
  const std::vector<int> base = read_data_in_attr<int>(input_ops[1]);
  // A single divisor serves all entries; otherwise the two lists are matched one to one.
  if (base.size() != 1) CHECK(shape.size() == base.size());
  for (size_t i = 0; i < shape.size(); ++i) {
    const int divisor = base.size() == 1 ? base[0] : base[i];
    CHECK(divisor != 0) << op_text(op) << " divides the values " << shape_text(shape) << " by 0.";
    // Widening first keeps the smallest int divided by -1 from overflowing in the division; the
    // quotient is then cut back to 32 bits.
    shape[i] = static_cast<int>(static_cast<std::int64_t>(shape[i]) / divisor);
  }
  op->get_output_tensor()->set_attr("shape_info", shape);
}

// The broadcast runs first, because it may replace the output tensor and forward_mul() then writes
// the values to the one that is current.
void shape_infer_mul(Op* op) {
  shape_infer_broadcast(op);
  // With a single input there is no factor, so only the shape is set.
  if (op->get_input_num() < 2) return;
  if (op->get_input_tensor("input", 0)->has_attr("shape_info")) forward_mul(op);
}

void shape_infer_mod(Op* op) { shape_infer_mul(op); }
void shape_infer_depthwise_fix(Op* op) { shape_infer_mul(op); }

void shape_infer_div(Op* op) {
  shape_infer_broadcast(op);
  if (op->get_input_num() < 2) return;
  // Values are computed only if the first input knows its own; otherwise the op just has a shape.
  if (op->get_input_tensor("input", 0)->has_attr("shape_info")) forward_div(op);
}

// The output shape is that of the input. The rest only validates the attributes that the chosen
// bfp method uses and changes nothing.
void shape_infer_fix(Op* op) {
  shape_infer_remain(op);
  const std::string bfp_method = attr_of<std::string>(op, "bfp_method");
  // Leaves before the other bfp attributes are read, so an op with "none" isn't held to their
  // ranges.
  if (bfp_method == "none") return;
  const std::set<std::string> avail_method = {"to_bfp", "to_bfp_v2", "to_bfp_prime_shared"};
  CHECK(avail_method.count(bfp_method) > 0) << "invalid bfp method, can be: " << to_string(avail_method, ",", "{", "}")
                                            << " now is: " << bfp_method;
  const int64_t block_size = attr_of<int64_t>(op, "block_size");
  CHECK(block_size > 0) << "invlid block size, should be positive, now is: " << block_size;
  // The sub-block attributes are read for this method alone; the other two methods ignore their
  // values.
  if (bfp_method == "to_bfp_prime_shared") {
    const int64_t sub_block_size = attr_of<int64_t>(op, "sub_block_size");
    CHECK(sub_block_size > 0) << "invlid sub_block_size, should be positive, now is: " << sub_block_size;
    const int64_t sub_block_shift_bits = attr_of<int64_t>(op, "sub_block_shift_bits");
    CHECK(sub_block_shift_bits >= 0) << "invlid sub_block_shift_bits, should be 0 or positive, now is: "
                                     << sub_block_shift_bits;
  }
  // Read after shape_infer_remain(), so the axis is compared with the new rank.
  const std::vector<int> out_shape = op->get_output_tensor()->get_shape();
  const int64_t axis = attr_of<int64_t>(op, "axis");
  // Rank 4 allows -4 to 3. The casts to a signed type matter, as negating the unsigned size would
  // give a huge number.
  CHECK(axis >= -(int64_t)out_shape.size() && axis < (int64_t)out_shape.size())
      << "invalid bfp axis, should between " << -(int64_t)out_shape.size() << " and " << out_shape.size();
  const int64_t convert_to_bfloat_before_bfp = attr_of<int64_t>(op, "convert_to_bfloat_before_bfp");
  CHECK(convert_to_bfloat_before_bfp >= 0) << "invlid convert_to_bfloat_before_bfp, should be 0 or positive, "
                                           << "now is: " << convert_to_bfloat_before_bfp;
}

// Keeps the input's shape and builds the type's name from sign and width: signed with 8 bits gives
// "XINT8", unsigned with 4 bits gives "XUINT4".
void shape_infer_float2fix(Op* op) {
  const bool if_signed = attr_of<bool>(op, "if_signed");
  const int bit_width = attr_of<int>(op, "bit_width");
  DataType type(std::string(if_signed ? "XINT" : "XUINT") + std::to_string(bit_width));
  // Any bfp method other than "none" overrides the name built from sign and width. has_attr()
  // comes first so that ops without the attribute keep the integer type.
  if (op->has_attr("bfp_method") && attr_of<std::string>(op, "bfp_method") != "none") type = DataType("BFLOAT16");
  auto tensor = Tensor::create(op->get_output_tensor()->get_name(), input_shape(op, "input"), type);
  // The new tensor gets the op's attributes here, not those of the old output tensor as in
  // shape_infer_data().
  tensor->set_attrs(op->get_attrs());
  op->replace_output_tensor(std::move(tensor));
}

// The output is 32-bit float whatever the type of the input or of the present output.
void shape_infer_fix2float(Op* op) { replace_output(op, input_shape(op, "input"), DataType(DataType::FLOAT, 32)); }
void shape_infer_dequantize_linear(Op* op) { shape_infer_fix2float(op); }

// The output shape is taken from the "output_shape" attribute and isn't compared with any input.
// The type stays as it was.
void shape_infer_qlinear_norm(Op* op) {
  const Op* cur = op;
  CHECK(cur->has_attr("output_shape")) << op_text(op) << " requires attr \"output_shape\".";
  const std::vector<int> out_shape = attr_of<std::vector<int>>(op, "output_shape");
  CHECK(!out_shape.empty()) << op_text(op) << " attr \"output_shape\" can not be empty.";
  replace_output(op, out_shape);
}

// The shape comes from the argument "ifm", so an op without an input of that name fails here.
void shape_infer_qlinear_requantize_channelwise(Op* op) { replace_output(op, input_shape(op, "ifm")); }

void shape_infer_split_fix(Op* op) {
  // The new output starts without attributes.
  op->replace_output_tensor(Tensor::create(op->get_output_tensor()->get_name(), input_shape(op, "input"),
                                           op->get_output_tensor()->get_data_type()));
}

namespace {
// Reads one element of type T and converts it to int. Fractions are cut off, so 3.7 gives 3, and
// an integer too wide for int keeps its low 32 bits.
template <typename T>
int element_as_int(const char* bytes) {
  T value;
  // Copying the bytes works at any address, whereas a pointer cast would need data aligned for T.
  std::memcpy(&value, bytes, sizeof(T));
  return static_cast<int>(value);
}

using Reader = int (*)(const char*);

// Chooses the reader once per tensor, so the loop over the elements needn't look at the type
// again. Null means that the type or its width has no reader, as with a 16-bit float.
Reader reader_for(const DataType& type) {
  switch (type.type) {
    case DataType::INT:
      switch (type.bit_width) {
        case 8: return &element_as_int<std::int8_t>;
        case 16: return &element_as_int<std::int16_t>;
        case 32: return &element_as_int<std::int32_t>;
        case 64: return &element_as_int<std::int64_t>;
      }
      break;
    case DataType::UINT:
      switch (type.bit_width) {
        case 8: return &element_as_int<std::uint8_t>;
        case 16: return &element_as_int<std::uint16_t>;
        case 32: return &element_as_int<std::uint32_t>;
        case 64: return &element_as_int<std::uint64_t>;
      }
      break;
    case DataType::FLOAT:
      switch (type.bit_width) {
        case 32: return &element_as_int<float>;
        case 64: return &element_as_int<double>;
      }
      break;
    default:
      break;
  }
  return nullptr;
}
}  // namespace

// Decodes the raw bytes in "data" by the type and element count of the op's output tensor, so that
// output must already be set up. Three INT elements of 64 bits take 24 bytes and give three ints.
template <>
std::vector<int> read_data_in_attr<int>(Op* op) {
  const std::vector<char> data = attr_of<std::vector<char>>(op, "data");
  const Tensor* output = op->get_output_tensor();
  const DataType& type = output->get_data_type();
  const std::int64_t element_num = output->get_element_num();
  // Leaves before the type is looked at, so an empty tensor of an unsupported type gives an empty
  // list, not an error.
  if (element_num <= 0) return {};
  Reader read = reader_for(type);
  // Must come before the division by element_bytes: the types with a reader are at least 8 bits
  // wide, so that divisor can't be 0.
  if (!read) TARQ_FATAL() << "do not support this data type.";
  const auto element_bytes = static_cast<std::uint64_t>(type.bit_width / 8);
  // The blob comes from graph files: never read past it.
  const bool fits = static_cast<std::uint64_t>(element_num) <= data.size() / element_bytes;
  // The test above divides the size instead of multiplying the count, so a huge count can't
  // overflow and pass. 10 bytes hold 10 / 4 = 2 elements of 32 bits, so a count of 3 fails.
  TARQ_CHECK_TEXT(fits, "data.size() >= element_num * element_bytes")
      << op->to_string(",", "{", "}") << "'s attribute data holds " << data.size() << " bytes, but "
      << element_num << " elements of " << type.to_string() << " need " << element_num << " * " << element_bytes
      << " bytes.";
  std::vector<int> values;
  values.reserve(static_cast<size_t>(element_num));
  // Bytes after the last counted element are ignored.
  for (std::int64_t i = 0; i < element_num; ++i) values.push_back(read(data.data() + i * element_bytes));
  return values;
}

}  // namespace tarq
