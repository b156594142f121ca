// Shape functions of the layout, conversion, reduction, resize, normalization and
// arg-reduction op types, with the constant folding of small integer tensors
// ("shape_info") through reductions.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <regex>
#include <set>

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
// 32-bit wrap-around like the values it stands for, without signed overflow.
int wrap(std::int64_t v) { return static_cast<int>(static_cast<std::uint32_t>(v)); }

// A new output with the old name, `shape` and `type`, carrying the op's own attributes.
void replace_output_with_op_attrs(Op* op, const std::vector<int>& shape, const DataType& type) {
  // The attributes come from the op itself, not from the output being replaced, so a "shape_info"
  // that the old tensor carried does not pass over by this route. Cast and channel-shuffle do the
  // opposite and copy the old output's attributes.
  auto tensor = Tensor::create(op->get_output_tensor()->get_name(), shape, type);
  tensor->set_attrs(op->get_attrs());
  // Replacing comes last because the name is still read from the old output when the new tensor is
  // made.
  op->replace_output_tensor(std::move(tensor));
}

// A copy of the last "shape_info" that one of the op's input tensors carries.
void carry_shape_info(const Op* op, Tensor* target) {
  // The loop does not stop at the first hit, so a later input wins over an earlier one. Both
  // callers run this after set_attrs: a value found on an input takes precedence over the one
  // copied from the old output, and if no input has one, the copied one stays.
  for (const Tensor* input : op->get_input_tensors()) {
    if (input->has_attr("shape_info")) target->set_attr("shape_info", attr_of<std::vector<int>>(input, "shape_info"));
  }
}
}  // namespace

// ---- einsum ----

namespace {
// Made at load: a forked child never meets them half made by another thread of the parent.
const std::regex kEinsumArrow(R"(\s*([a-zA-Z]+)\s*,\s*([a-zA-Z]+)\s*->\s*([a-zA-Z]+)\s*)");
// Only letters and surrounding blanks match, so an ellipsis, a single operand or three operands
// fit neither pattern and end in the fatal message of einsum_output_shape.
const std::regex kEinsumImplicit(R"(\s*([a-zA-Z]+)\s*,\s*([a-zA-Z]+)\s*)");
}  // namespace

// Maps each letter to a size and then reads the output letters through that map. With a = {2, 3},
// b = {3, 4} and "ij,jk->ik" the map is i=2, j=3, k=4 and the result is {2, 4}. Without an arrow
// the output letters are those found in just one operand, in sorted order: "ja,ab" with {5, 3} and
// {3, 4} gives the letters "bj" and so {4, 5}.
std::vector<int> einsum_output_shape(std::vector<int>& a, std::vector<int>& b, std::string equation) {
  std::smatch with_arrow;
  std::smatch without_arrow;
  // regex_match needs the whole string to fit, and the implicit pattern has no place for "->", so
  // at most one of the two forms holds. The match results point into `equation`, which must stay
  // alive and unchanged until the letters have been copied out.
  const bool explicit_form = std::regex_match(equation, with_arrow, kEinsumArrow);
  const bool implicit_form = std::regex_match(equation, without_arrow, kEinsumImplicit);
  if (!explicit_form && !implicit_form) TARQ_FATAL() << "Current ensium op only supports case with 2 oprands.";
  const std::smatch& m = explicit_form ? with_arrow : without_arrow;
  const std::string sa = m[1].str();
  const std::string sb = m[2].str();
  // One letter stands for one dimension. This must hold before the loops below, which index a and
  // b by letter position.
  if (a.size() != sa.size() || b.size() != sb.size()) {
    TARQ_FATAL() << "Oprands' dimension missmatch that defined in equation.";
  }
  std::map<char, int> size;
  for (size_t i = 0; i < sa.size(); ++i) size[sa[i]] = a[i];
  for (size_t i = 0; i < sb.size(); ++i) {
    // A letter both operands share must name one size.
    const auto known = size.find(sb[i]);
    // When the letter is in the first operand, the loop above has already entered it, so `known`
    // is a valid iterator. For a letter new to the second operand it may be the end iterator, and
    // the short-circuit in the check keeps it from being read.
    const bool in_a = sa.find(sb[i]) != std::string::npos;
    CHECK(!in_a || known->second == b[i]) << "einsum letter '" << sb[i] << "' of \"" << equation << "\" has size "
                                          << known->second << " in the first operand and " << b[i]
                                          << " in the second.";
    size[sb[i]] = b[i];
  }
  std::string out_letters;
  if (explicit_form) {
    out_letters = m[3].str();
  } else {
    // The sets drop repeated letters and order the rest by character code, which puts upper case
    // before lower case. That order fixes the output dimensions of the implicit form.
    const std::set<char> la(sa.begin(), sa.end());
    const std::set<char> lb(sb.begin(), sb.end());
    std::set<char> once;
    for (char c : la) {
      if (!lb.count(c)) once.insert(c);
    }
    for (char c : lb) {
      if (!la.count(c)) once.insert(c);
    }
    // If the operands share all their letters, as in "ij,ij", this string is empty and the
    // resulting shape has no dimensions.
    out_letters.assign(once.begin(), once.end());
  }
  std::vector<int> out;
  for (char c : out_letters) {
    CHECK(size.count(c) > 0) << "einsum output letter '" << c << "' of \"" << equation
                             << "\" is in neither operand.";
    // The check above guarantees the key exists, so operator[] only reads here and does not insert
    // a zero size.
    out.push_back(size[c]);
  }
  return out;
}

// Only the first two tensors of "input" take part in the shape. The cast to const Op* selects the
// overload that returns const tensors.
void shape_infer_einsum(Op* op) {
  const std::vector<const Tensor*> ins = static_cast<const Op*>(op)->get_input_tensors("input");
  CHECK(ins.size() >= 2) << op_text(op) << " needs two input tensors, but has " << ins.size() << ".";
  std::vector<int> a = ins[0]->get_shape();
  std::vector<int> b = ins[1]->get_shape();
  replace_output(op, einsum_output_shape(a, b, attr_of<std::string>(op, "equation")));
}

// ---- cast, squeeze, reshape, quantize, pad ----

void shape_infer_cast(Op* op) {
  // Only the data type changes: the shape is the input's and the attributes are the old output's.
  // Known "shape_info" integers travel on unchanged whatever the target type is, so a reshape
  // behind a cast can still find its target.
  const DataType type(attr_of<std::string>(op, "data_type"));
  // `old` points at the tensor that the last statement replaces, so everything needed from it is
  // read before that.
  const Tensor* old = op->get_output_tensor();
  auto tensor = Tensor::create(old->get_name(), input_shape(op, "input"), type);
  tensor->set_attrs(old->get_attrs());
  carry_shape_info(op, tensor.get());
  op->replace_output_tensor(std::move(tensor));
}

// Removes the listed dimensions, or each dimension of size 1 when "axis" is missing or empty: {1,
// 5, 1, 3} becomes {5, 3}. Positions count from the front; negative ones are rejected, not
// wrapped.
void shape_infer_squeeze(Op* op) {
  const std::vector<int> in = input_shape(op, "input");
  std::vector<int> axis = op->has_attr("axis") ? attr_of<std::vector<int>>(op, "axis") : std::vector<int>{};
  if (axis.empty()) {
    for (size_t i = 0; i < in.size(); ++i) {
      if (in[i] == 1) axis.push_back(static_cast<int>(i));
    }
  }
  // Sorting serves two later steps: equal positions become neighbours, which the duplicate check
  // relies on, and the erasing can run from the highest position down.
  std::sort(axis.begin(), axis.end());
  const int rank = static_cast<int>(in.size());
  for (size_t i = 0; i < axis.size(); ++i) {
    CHECK(axis[i] >= 0 && axis[i] < rank) << op_text(op) << " squeezes position " << axis[i] << " of "
                                          << shape_text(in) << ".";
    CHECK(i == 0 || axis[i] != axis[i - 1]) << op_text(op) << " squeezes position " << axis[i] << " twice.";
  }
  std::vector<int> out = in;
  // Erasing from the back keeps the smaller positions valid. For {1, 5, 1, 3} and axis {0, 2},
  // position 2 goes first and leaves {1, 5, 3}, then position 0 leaves {5, 3}. In forward order,
  // position 2 would hit the 3.
  for (auto it = axis.rbegin(); it != axis.rend(); ++it) out.erase(out.begin() + *it);
  replace_output(op, out);
}

// The target comes from the "shape" attribute when there is no shape op, else from that op's
// constant "data", else from the "shape_info" on its output. Then 0 entries copy the input's
// dimension and negative entries are worked out from the element count: {2, 3, 4} with target {0,
// -1} becomes {2, -1}, then 24 / 2 = 12 gives {2, 12}.
void shape_infer_reshape(Op* op) {
  const std::vector<Op*> shape_ops = op->get_input_ops("shape");
  std::vector<int> target;
  if (shape_ops.empty()) {
    target = attr_of<std::vector<int>>(op, "shape");
  } else {
    CHECK(shape_ops.size() == 1) << op_text(op) << " requires one and only one shape arg.";
    Op* reshape_op = shape_ops[0];
    CHECK(reshape_op != nullptr) << op_text(op) << "'s shape op is invalid.";
    if (reshape_op->has_attr("data")) {
      target = read_data_in_attr<int>(reshape_op);
    } else if (reshape_op->get_output_tensor()->has_attr("shape_info")) {
      // These values are left by shape_infer_shape and the folded reductions, so the ops feeding
      // the shape argument must have been inferred before this one.
      target = reshape_op->get_output_tensor()->get_attr<std::vector<int>>("shape_info");
    } else {
      TARQ_FATAL() << "I don't know how to reshape the feature maps of " << op->get_name();
    }
  }
  const Tensor* in = op->get_input_tensor("input", 0);
  const std::vector<int> in_shape = in->get_shape();
  // An empty target skips the substitution. Its product below is 1, so it is accepted only for an
  // input of exactly one element.
  if (!target.empty()) {
    // The 0 entries copy the input's dimension first, so that they count towards the -1.
    for (size_t i = 0; i < target.size(); ++i) {
      if (target[i] != 0) continue;
      CHECK(i < in_shape.size()) << op_text(op) << "'s target " << shape_text(target) << " keeps dimension " << i
                                 << " of the input " << shape_text(in_shape) << ", which it does not have.";
      target[i] = in_shape[i];
    }
    // Only positive entries are multiplied; a negative entry, or a 0 copied from an empty
    // dimension, must not disturb the divisor.
    int p = 1;
    for (int v : target) {
      if (v > 0) p = wrap(static_cast<std::int64_t>(p) * v);
    }
    // A product of positive sizes can still wrap to 0, for example 65536 * 65536 in 32 bits, and
    // the guard avoids dividing by it. The division truncates, and the element count check below
    // catches a remainder: 24 elements with {5, -1} give 4, and 5 * 4 is not 24.
    const std::int64_t q = p == 0 ? 0 : in->get_element_num() / p;
    // Each negative entry receives the same quotient. With 24 elements, {-1, -1, 6} turns into {4,
    // 4, 6}, whose 96 elements fail the check below.
    for (int& v : target) {
      if (v < 0) v = static_cast<int>(q);
    }
  }
  int r_size = 1;
  for (int v : target) r_size = wrap(static_cast<std::int64_t>(r_size) * v);
  CHECK(in->get_element_num() == r_size)
      << op_text(op) << "'s input elements number is " << in->get_element_num()
      << ", but the output elements number is " << r_size << ". Input shape is " << shape_text(in_shape)
      << ", and the output shape is " << shape_text(target) << ". ";
  replace_output(op, target);
}

void shape_infer_quantize_linear(Op* op) {
  // The shape passes through unchanged, while the type and the attributes are taken from the op.
  replace_output_with_op_attrs(op, input_shape(op, "input"), DataType(attr_of<std::string>(op, "data_type")));
}

void shape_infer_pad(Op* op) {
  const std::vector<int> padding = attr_of<std::vector<int>>(op, "paddings");
  const Tensor* in = op->get_input_tensor("input", 0);
  // Each dimension has two neighbouring entries in the list, both added to its size, so the list
  // is twice as long as the rank. {1, 4, 4, 3} with {0, 0, 1, 1, 2, 0, 0, 0} gives {1, 6, 6, 3}.
  CHECK(padding.size() == in->get_shape().size() * 2);
  std::vector<int> out = in->get_shape();
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = wrap(static_cast<std::int64_t>(out[i]) + padding[2 * i] + padding[2 * i + 1]);
  }
  replace_output(op, out);
}

void shape_infer_pad_fix(Op* op) { shape_infer_pad(op); }

// ---- reductions and their folding ----

void shape_infer_reduction(Op* op) {
  // Shared by the reduction entry points below. For {2, 3, 4} and axis {-1} the result is {2, 3},
  // or {2, 3, 1} with keep_dims.
  const std::vector<int> in = input_shape(op, "input");
  const int dim_size = static_cast<int>(in.size());
  const std::vector<int> axis = attr_of<std::vector<int>>(op, "axis");
  const bool keep_dims = attr_of<bool>(op, "keep_dims");
  // Flags per dimension make the order of the axis list irrelevant and repeats harmless: for rank
  // 3, 1 and -2 mark the same dimension.
  std::vector<bool> reduced(in.size(), false);
  for (int index : axis) {
    CHECK(index >= -dim_size && index < dim_size) << "ERROR: index < -data.dims() || index >= data.dims()";
    // Adding the rank before the modulo handles both signs: for rank 3, -1 gives 2 and 1 gives (3
    // + 1) % 3 = 1. With rank 0 the range check above fails for any index, so the modulo never
    // divides by zero.
    reduced[(dim_size + index) % dim_size] = true;
  }
  std::vector<int> out;
  // A full reduction without keep_dims yields {1} instead of a shape without dimensions. all_of is
  // true for an empty range, so an input without dimensions takes this path too.
  const bool all = std::all_of(reduced.begin(), reduced.end(), [](bool r) { return r; });
  if (all && !keep_dims) out.push_back(1);
  for (size_t j = 0; j < in.size(); ++j) {
    if (!reduced[j]) {
      out.push_back(in[j]);
    } else if (keep_dims) {
      out.push_back(1);
    }
  }
  replace_output(op, out);
}

namespace {
// Folds the first input's "shape_info" into one value; max and min start from the first value.
template <typename Step>
void fold_reduction(Op* op, int start, bool from_first, Step step) {
  // Treats the "shape_info" as one flat list and leaves a single value on the output. Callers
  // infer the shape first, because that step replaces the output tensor and the attribute has to
  // land on the new one.
  const Tensor* in = op->get_input_tensor("input", 0);
  // Without known values nothing is folded, and the restriction on the axis list below does not
  // apply either.
  if (!in->has_attr("shape_info")) return;
  const std::vector<int> values = attr_of<std::vector<int>>(in, "shape_info");
  const std::vector<int> dims = attr_of<std::vector<int>>(op, "axis");
  TARQ_CHECK_TEXT(!dims.empty() && (dims.size() == 1 || dims[0] == 0), "dims.size() == 1 || dims[0] == 0");
  // Starting from the first value matters for max and min: {-5, -2} has the maximum -2, while a
  // start of 0 would give 0. An empty list falls back to `start`.
  int v = from_first && !values.empty() ? values[0] : start;
  for (size_t i = from_first && !values.empty() ? 1 : 0; i < values.size(); ++i) v = step(v, values[i]);
  op->get_output_tensor()->set_attr("shape_info", std::vector<int>{v});
}

}  // namespace

// Together with shape_infer_shape this yields an element count: for an input of {2, 3, 4} the
// shape op leaves {2, 3, 4}, the product folds it to {24}, and a reshape can take that as its
// target. An empty list folds to 1.
void forward_reduction_product(Op* op) {
  fold_reduction(op, 1, false, [](int v, int x) { return wrap(static_cast<std::int64_t>(v) * x); });
}
// An empty list folds to 0, and the sum wraps in 32 bits like the product.
void forward_reduction_sum(Op* op) {
  fold_reduction(op, 0, false, [](int v, int x) { return wrap(static_cast<std::int64_t>(v) + x); });
}
// The 0 passed as start counts only for an empty list; otherwise the first value seeds the fold.
void forward_reduction_max(Op* op) {
  fold_reduction(op, 0, true, [](int v, int x) { return std::max(v, x); });
}
void forward_reduction_min(Op* op) {
  fold_reduction(op, 0, true, [](int v, int x) { return std::min(v, x); });
}

// The mean, l2 and prod variants infer only the shape and fold nothing, so a "shape_info" on their
// input is not turned into a value here.
void shape_infer_reduction_mean(Op* op) { shape_infer_reduction(op); }
void shape_infer_reduction_mean_fix(Op* op) { shape_infer_reduction(op); }
void shape_infer_reduction_l2(Op* op) { shape_infer_reduction(op); }
void shape_infer_reduction_l2_fix(Op* op) { shape_infer_reduction(op); }
// Unlike shape_infer_reduction_product, this one does not fold, so a reshape cannot count on it to
// supply a target.
void shape_infer_reduction_prod(Op* op) { shape_infer_reduction(op); }
void shape_infer_reduction_prod_fix(Op* op) { shape_infer_reduction(op); }
void shape_infer_qlinear_reduction_mean(Op* op) { shape_infer_reduction(op); }
void shape_infer_qlinear_reduction_l2(Op* op) { shape_infer_reduction(op); }
void shape_infer_qlinear_reduction_prod(Op* op) { shape_infer_reduction(op); }

// The order matters: folding first would put the result on the tensor that the shape step then
// replaces. The sum, max and min versions keep the same order.
void shape_infer_reduction_product(Op* op) {
  shape_infer_reduction(op);
  forward_reduction_product(op);
}

void shape_infer_reduction_sum(Op* op) {
  shape_infer_reduction(op);
  forward_reduction_sum(op);
}
// The fix and qlinear forms go through the folding version, so they carry known values forward as
// well.
void shape_infer_reduction_sum_fix(Op* op) { shape_infer_reduction_sum(op); }
void shape_infer_qlinear_reduction_sum(Op* op) { shape_infer_reduction_sum(op); }

void shape_infer_reduction_max(Op* op) {
  shape_infer_reduction(op);
  forward_reduction_max(op);
}
void shape_infer_reduction_max_fix(Op* op) { shape_infer_reduction_max(op); }
void shape_infer_qlinear_reduction_max(Op* op) { shape_infer_reduction_max(op); }

void shape_infer_reduction_min(Op* op) {
  shape_infer_reduction(op);
  forward_reduction_min(op);
}
void shape_infer_reduction_min_fix(Op* op) { shape_infer_reduction_min(op); }
void shape_infer_qlinear_reduction_min(Op* op) { shape_infer_reduction_min(op); }

// ---- resize and the space-to-channel rearrangements ----

namespace {
// Takes the number of size values given: 2 or 4 belong to the planar modes, and any other count
// requires TRILINEAR. The callers pass only 2 to 5.
void check_size_mode(const std::string& mode, size_t n) {
  if (n == 2 || n == 4) {
    CHECK(mode == "NEAREST" || mode == "BILINEAR" || mode == "CUBIC")
        << "the dimension number of the output feature maps of resize operation is " << n
        << ", the mode of resize is " << mode
        << ". We support dimension number of output feature maps to be 2 or 4 for NEAREST and BILINEAR, 3 or 5 for "
           "TRILINEAR.";
  } else {
    CHECK(mode == "TRILINEAR") << "the dimension number of the output feature maps of resize operation is " << n
                               << ", the mode of resize is " << mode
                               << ". We support dimension number of output feature maps to be 2 or 4 for NEAREST "
                                  "and BILINEAR, 3 or 5 for TRILINEAR.";
  }
}

// Positions 1 .. count of out take size[0 .. count - 1].
void set_spatial(const Op* op, std::vector<int>& out, const std::vector<int>& size, size_t count) {
  // Strictly greater, because position `count` itself is written. Position 0 and whatever follows
  // the resized dimensions stay as they are: {1, 4, 4, 3} with size {8, 8} becomes {1, 8, 8, 3}.
  CHECK(out.size() > count) << op_text(op) << " resizes " << count << " spatial dimensions of "
                            << shape_text(out) << ".";
  for (size_t i = 0; i < count; ++i) out[i + 1] = size[i];
}
// A full output shape from constant data must have the input's rank.
void check_same_rank(const Op* op, const std::vector<int>& out, const std::vector<int>& size) {
  // Must run before the callers compare the last position of both shapes, since it is what makes
  // that index valid.
  CHECK(out.size() == size.size()) << op_text(op) << " resizes " << shape_text(out) << " to " << shape_text(size)
                                   << ", which has another number of dimensions.";
}
}  // namespace

// Works in two ways. With fewer than two inputs the new size is the input's size times the "scale"
// attribute; otherwise it is read from the values known for the input ops. Dimension 0 and the
// last one are treated as not resizable when a full shape is given.
void shape_infer_resize(Op* op) {
  const Tensor* in = op->get_input_tensor("input", 0);
  const std::vector<int> in_shape = in->get_shape();
  std::vector<int> out_shape = in_shape;
  const std::string mode = attr_of<std::string>(op, "mode");
  if (op->get_input_num() < 2) {
    if (!op->has_attr("scale")) TARQ_FATAL() << "I don't know how to resize the feature maps.";
    const std::vector<float> scale = get_float_vec_from_any(op->get_attr("scale"));
    CHECK(scale.size() == 2 || scale.size() == 3)
        << "Scale should have two dimensions (scale_w, scale_h) or three dimensions (scale_w, scale_h, scale_d).";
    CHECK(std::all_of(scale.begin(), scale.end(), [](auto s) { return s > 0; })) << "Scale should be > 0.";
    if (scale.size() == 2) {
      CHECK(mode == "NEAREST" || mode == "BILINEAR" || mode == "CUBIC")
          << "the number of the attribute scale of resize operation is " << scale.size()
          << ", the mode of resize is " << mode
          << ". We support the number of scale to be 2 for NEAREST and BILINEAR, 3 for TRILINEAR.";
    } else {
      CHECK(mode == "TRILINEAR") << "the number of the attribute scale of resize operation is " << scale.size()
                                 << ", the mode of resize is " << mode
                                 << ". We support the number of scale to be 2 for NEAREST and BILINEAR, 3 for "
                                    "TRILINEAR.";
    }
    // The scale lists width first while the shape has height at 1 and width at 2, hence the
    // crossed indices. {1, 10, 20, 3} with scale {2.0, 0.5} gives {1, 5, 40, 3}. Fractions are cut
    // off, so 5 * 1.5 becomes 7. The at() calls throw if the input has too few dimensions.
    out_shape.at(2) = static_cast<int>(static_cast<float>(in_shape.at(2)) * scale[0]);
    out_shape.at(1) = static_cast<int>(static_cast<float>(in_shape.at(1)) * scale[1]);
    if (scale.size() == 3) out_shape.at(3) = static_cast<int>(static_cast<float>(in_shape.at(3)) * scale[2]);
  } else {
    // Walks over all input ops, the one producing the feature maps included. Ops with neither
    // "data" nor "shape_info" change nothing, nor does constant data whose length is outside 2 to
    // 5. If several ops supply a size, the later ones are applied on top.
    for (Op* input : internal::vec_input_ops(op->get_input_ops())) {
      if (input->has_attr("data")) {
        const std::vector<int> size = read_data_in_attr<int>(input);
        // Two values are height and width alone, while four are a complete output shape. The same
        // split holds for three and five values below, with depth added.
        if (size.size() == 2 || size.size() == 4) {
          check_size_mode(mode, size.size());
          if (size.size() == 2) {
            set_spatial(op, out_shape, size, 2);
          } else {
            check_same_rank(op, out_shape, size);
            // A full shape may change only the middle dimensions; the first and the last must
            // equal the input's.
            CHECK(out_shape[0] == size[0] && out_shape[3] == size[3])
                << "resize 4-d feature maps could only implement along the diemnsion of the width and the height.";
            out_shape = size;
          }
        } else if (size.size() == 3 || size.size() == 5) {
          check_size_mode(mode, size.size());
          if (size.size() == 3) {
            set_spatial(op, out_shape, size, 3);
          } else {
            check_same_rank(op, out_shape, size);
            CHECK(out_shape[0] == size[0] && out_shape[4] == size[4])
                << "resize 5-d feature maps could only implement along the diemnsion of the width, the height and "
                   "the depth.";
            out_shape = size;
          }
        }
      } else if (input->get_output_tensor()->has_attr("shape_info")) {
        const std::vector<int> size = input->get_output_tensor()->get_attr<std::vector<int>>("shape_info");
        // Folded values are accepted only as bare spatial sizes, not as a full shape as with
        // constant data.
        CHECK(size.size() == 2 || size.size() == 3)
            << "New size of feature maps should have two dimensions H, W or three dimensions H, W, D.";
        set_spatial(op, out_shape, size, size.size());
      }
      CHECK(out_shape.size() == static_cast<unsigned int>(in->get_shape().size()))
          << "the number of dimensions shoud be the same after the resize op.";
    }
  }
  replace_output(op, out_shape);
}

namespace {
// Space-to-channel rearrangement of (ih, iw, ic) by `stride`; `layer` and `factor` word the messages.
std::vector<int> rearrange(const Op* op, int ih, int iw, int ic, int stride, bool to_space, const char* layer,
                           const char* factor) {
  // Rejecting zero and negative values first keeps the modulo and division below from dividing by
  // zero.
  CHECK(stride > 0) << op_text(op) << "'s " << factor << " is " << stride << ", but it should be greater than 0.";
  const int stride_sq = stride * stride;
  // Moves channels into space and keeps the element count: (4, 4, 8) with stride 2 gives (8, 8,
  // 2). The channels must divide by the squared stride, or elements would be lost.
  if (to_space) {
    LOG_IF(FATAL, ic % stride_sq != 0)
        << "Check failed: ic % " << factor << "_sq == 0 The number of input channels for " << layer << " layer must be multiples "
        << "of the " << factor << " * " << factor << ".";
    return {ih * stride, iw * stride, ic / stride_sq};
  }
  // The opposite direction packs each stride by stride block into channels: (8, 8, 2) with stride
  // 2 gives (4, 4, 8). Both sides must divide evenly.
  LOG_IF(FATAL, iw % stride != 0)
      << "Check failed: iw % " << factor << " == 0 The number of input width for " << layer << " layer must be multiples "
      << "of the " << factor << ".";
  LOG_IF(FATAL, ih % stride != 0)
      << "Check failed: ih % " << factor << " == 0 The number of input height for " << layer << " layer must be multiples "
      << "of the " << factor << ".";
  return {ih / stride, iw / stride, stride_sq * ic};
}
}  // namespace

void shape_infer_gstiling(Op* op) {
  // "reverse" selects the channel-to-space direction of rearrange; without it space goes into
  // channels.
  const bool reverse = attr_of<bool>(op, "reverse");
  const int stride = attr_of<int>(op, "stride");
  const std::vector<int> in = input_shape(op, "input");
  CHECK(in.size() == 4 || in.size() == 5) << op_text(op) << " tiles 4-D or 5-D feature maps, but its input is "
                                          << shape_text(in) << ".";
  // Index of the height. A 5-D input has one more leading dimension, and all dimensions before the
  // height are copied unchanged: {1, 2, 8, 8, 3} with stride 2 and no reverse gives {1, 2, 4, 4,
  // 12}.
  const size_t h = in.size() == 5 ? 2 : 1;
  const std::vector<int> hwc = rearrange(op, in[h], in[h + 1], in[h + 2], stride, reverse, "tiling", "stride");
  std::vector<int> out(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(h));
  out.insert(out.end(), hwc.begin(), hwc.end());
  replace_output(op, out);
}

void shape_infer_tile_fix(Op* op) { shape_infer_gstiling(op); }

void shape_infer_pixel_shuffle(Op* op) {
  // "upscale" picks the direction in rearrange: {1, 4, 4, 8} with scale 2 gives {1, 8, 8, 2} when
  // true and {1, 2, 2, 32} when false.
  const bool upscale = attr_of<bool>(op, "upscale");
  const int scale = attr_of<int>(op, "scale");
  const std::vector<int> in = input_shape(op, "input");
  CHECK(in.size() >= 4) << op_text(op) << " needs NHWC feature maps, but its input is " << shape_text(in) << ".";
  const std::vector<int> hwc = rearrange(op, in[1], in[2], in[3], scale, upscale, "pixel_shuffle", "scale");
  replace_output(op, {in[0], hwc[0], hwc[1], hwc[2]});
}

void shape_infer_pixel_shuffle_fix(Op* op) { shape_infer_pixel_shuffle(op); }

void shape_infer_space_to_depth(Op* op) {
  // Goes in one direction only, from space into channels: {1, 8, 8, 3} with block_size 2 gives {1,
  // 4, 4, 12}.
  const int block_size = attr_of<int>(op, "block_size");
  const std::string data_format = attr_of<std::string>(op, "data_format");
  const std::vector<int> in = input_shape(op, "input");
  // The positions of height, width and channels are fixed below, so another layout has to stop
  // here.
  CHECK(data_format == "NHWC") << op_text(op) << "'s data_format is " << data_format
                               << ", but tarq only support data_format is NHWC.";
  CHECK(in.size() >= 4) << op_text(op) << " needs NHWC feature maps, but its input is " << shape_text(in) << ".";
  CHECK(block_size > 0) << op_text(op) << "'s block_size is " << block_size << ", but it should be greater than 0.";
  const int ih = in[1];
  const int iw = in[2];
  CHECK(iw % block_size == 0) << "The number of input width for tiling layer must be multiples "
                              << "of the block_size.";
  CHECK(ih % block_size == 0) << "The number of input height for tiling layer must be multiples "
                              << "of the block_size.";
  replace_output(op, {in[0], ih / block_size, iw / block_size, block_size * in[3] * block_size});
}

// ---- batchnorm ----

void shape_infer_batchnorm(Op* op) {
  // Only validates; the output itself is left to shape_infer_remain, which runs once the
  // parameters are known to fit. The channel dimension is the one named by "axis", which must
  // already be non-negative.
  const std::vector<int> in_shape = input_shape(op, "input");
  const std::vector<int> gamma = input_shape(op, "gamma");
  const std::vector<int> beta = input_shape(op, "beta");
  const int axis = attr_of<int>(op, "axis");
  CHECK(axis >= 0 && axis < static_cast<int>(in_shape.size()))
      << op_text(op) << "'s axis " << axis << " is not a dimension of its input " << shape_text(in_shape) << ".";
  // Emptiness is tested before the first sizes are read in the next check.
  CHECK(!gamma.empty() && !beta.empty()) << op_text(op) << " needs gamma and beta with at least one dimension.";
  CHECK(in_shape[axis] == gamma[0] && in_shape[axis] == beta[0])
      << "The number of input channels for bn must be equal with "
      << "the number of beta and gamma.";
  shape_infer_remain(op);
}

// Differs from the plain version in that the channels are always the last dimension, no axis is
// read, and the moving mean and variance must match as well.
void shape_infer_qlinear_batchnorm(Op* op) {
  const std::vector<int> in_shape = input_shape(op, "input");
  const std::vector<int> gamma = input_shape(op, "gamma");
  const std::vector<int> beta = input_shape(op, "beta");
  const std::vector<int> moving_mean = input_shape(op, "moving_mean");
  const std::vector<int> moving_var = input_shape(op, "moving_var");
  CHECK(!in_shape.empty()) << "qlinear-batchnorm input shape must not be empty.";
  CHECK(!gamma.empty() && !beta.empty() && !moving_mean.empty() && !moving_var.empty())
      << "qlinear-batchnorm parameter shapes must not be empty.";
  const int channels = in_shape.back();
  CHECK(channels == gamma[0] && channels == beta[0] && channels == moving_mean[0] && channels == moving_var[0])
      << "For qlinear-batchnorm, input last dimension must match "
      << "gamma/beta/moving_mean/moving_var channel size.";
  shape_infer_remain(op);
}

// ---- shape and arg-reductions ----

void shape_infer_shape(Op* op) {
  // The input's dimensions become data: {2, 3, 4} yields an output of shape {3} whose "shape_info"
  // is {2, 3, 4}. This is where the chain through cast and the folded reductions to reshape or
  // resize can begin.
  const std::vector<int> in = input_shape(op, "input");
  replace_output(op, {static_cast<int>(in.size())});
  // Has to follow replace_output, so that the values sit on the new tensor.
  op->get_output_tensor()->set_attr("shape_info", in);
}

namespace {
// `in`'s shape with dimension `axis` (wrapped once when negative) set to 1.
std::vector<int> arg_reduced(const Op* op, int& axis) {
  // `axis` is an in-out parameter: the caller gets the wrapped, non-negative position back and can
  // use it as an index.
  const std::vector<int> in = input_shape(op, "input");
  const int rank = static_cast<int>(in.size());
  CHECK(axis >= -rank && axis < rank) << op_text(op) << "'s axis " << axis << " is outside the input "
                                      << shape_text(in) << ".";
  if (axis < 0) axis += rank;
  std::vector<int> out = in;
  out[axis] = 1;
  return out;
}
}  // namespace

// The reduced dimension stays as 1 unless "keepdims" is present and 0. For {1, 4, 4, 10} and axis
// -1 the shape is {1, 4, 4, 1}, or {1, 4, 4} with keepdims 0. The any_cast calls need the
// attributes stored as exactly int, and throw for another type such as bool.
void shape_infer_argmax(Op* op) {
  const std::unique_ptr<Attrs> attrs = op->get_attrs();
  int axis = std::any_cast<int>(op->get_attr("axis"));
  std::vector<int> out = arg_reduced(op, axis);
  if (attrs->has_attr("keepdims") && std::any_cast<int>(attrs->get_attr("keepdims")) == 0) {
    // Relies on arg_reduced having wrapped `axis`; a negative value here would erase before the
    // beginning.
    out.erase(out.begin() + axis);
  }
  // Without "data_type" the output keeps the provisional output's type.
  const DataType type = attrs->has_attr("data_type") ? DataType(std::any_cast<std::string>(attrs->get_attr("data_type")))
                                                     : op->get_output_tensor()->get_data_type();
  replace_output(op, out, type);
}

void shape_infer_argmax_fix(Op* op) { shape_infer_argmax(op); }
void shape_infer_qlinear_argmax(Op* op) { shape_infer_argmax(op); }

// Reads neither "keepdims" nor "data_type", so the reduced dimension always remains with size 1.
void shape_infer_argmin(Op* op) {
  int axis = std::any_cast<int>(op->get_attr("axis"));
  replace_output(op, arg_reduced(op, axis));
}

// ---- fix-point layout ops ----

void shape_infer_upsample_fix(Op* op) {
  // One body serves both directions, and the op's type string decides, not the entry point called.
  // Any type other than the three listed stops at the check.
  const std::string op_type = op->get_type();
  CHECK(("downsample-fix" == op_type) || ("upsample-fix" == op_type) || ("upsample" == op_type));
  const std::vector<float> scale = get_float_vec_from_any(op->get_attr("scale"));
  const float scale_w = scale.at(0);
  const float scale_h = scale.at(1);
  const std::vector<const Tensor*> ins = static_cast<const Op*>(op)->get_input_tensors("input");
  // This local hides the helper function of the same name for the rest of the body.
  const std::vector<int> input_shape = ins.at(0)->get_shape();
  CHECK(input_shape.size() == 4) << op_text(op) << "'s input shape can only be 4 dimensions, but now, its input shape is "
                                 << shape_text(input_shape) << ".";
  std::vector<int> out = input_shape;
  // Downsampling divides and rounds up, so a partial step still yields a position: {1, 5, 7, 3}
  // with scales 2 and 2 gives {1, 3, 4, 3}. Upsampling multiplies and cuts off the fraction: the
  // same input gives {1, 10, 14, 3}.
  if (op_type == "downsample-fix") {
    out[2] = static_cast<int>(std::ceil(static_cast<float>(input_shape[2]) / scale_w));
    out[1] = static_cast<int>(std::ceil(static_cast<float>(input_shape[1]) / scale_h));
  } else {
    out[2] = static_cast<int>(static_cast<float>(input_shape[2]) * scale_w);
    out[1] = static_cast<int>(static_cast<float>(input_shape[1]) * scale_h);
  }
  replace_output(op, out);
}

void shape_infer_downsample_fix(Op* op) { shape_infer_upsample_fix(op); }

// Merges dimensions start to end, both included: {2, 3, 4, 5} with 1 and 3 gives {2, 60}. Position
// 0 is refused for both bounds, so the first dimension is never merged. If start lies after end,
// the dimensions come back unchanged.
std::vector<int> flatten_dims(const std::vector<int>& dims, const std::int32_t& start, const std::int32_t& end) {
  CHECK((start > 0) && (start < (std::int32_t)dims.size())) << "Flatten start idex error.";
  CHECK((end > 0) && (end < (std::int32_t)dims.size()));
  std::vector<int> out(dims.begin(), dims.begin() + start);
  if (start <= end) {
    int product = 1;
    for (int i = start; i <= end; ++i) product = wrap(static_cast<std::int64_t>(product) * dims[i]);
    out.push_back(product);
    out.insert(out.end(), dims.begin() + end + 1, dims.end());
  } else {
    out = dims;
  }
  return out;
}

void shape_infer_ddr_flatten_concat(Op* op) {
  // Flattens each input to a pair of batch and remaining size, then adds up the second parts: {2,
  // 3, 4} and {2, 5} become {2, 12} and {2, 5}, so the output is {2, 17}.
  const std::vector<Op*> inputs = internal::vec_input_ops(op->get_input_ops());
  CHECK(!inputs.empty()) << op_text(op) << " has no input to concatenate.";
  std::vector<std::vector<int>> pairs;
  for (const Op* input : inputs) {
    const std::vector<int> dims = input->get_output_tensor()->get_shape();
    // At least two dimensions are needed for the bounds 1 and size - 1 to pass the checks in
    // flatten_dims.
    CHECK(dims.size() > 1) << op_text(op) << "'s input " << op_text(input)
                           << "'s input dims size is less than 2, its dims are " << shape_text(dims);
    const std::vector<int> flatten_size = flatten_dims(dims, 1, static_cast<std::int32_t>(dims.size()) - 1);
    // The test for a positive size catches a zero dimension as well as a product that wrapped to
    // zero or below.
    CHECK((flatten_size.size() == 2) && (flatten_size[1] > 0))
        << op_text(input) << "'s output tensor size is flatten failed. It's " << shape_text(dims);
    pairs.push_back(flatten_size);
  }
  const int batch = pairs[0][0];
  int sum = 0;
  for (const std::vector<int>& flatten_size : pairs) {
    // Inputs are joined along the flattened part only, so each batch must equal the first one's.
    CHECK(flatten_size[0] == batch) << op_text(op) << "'s inputs batch size error.";
    sum += flatten_size[1];
  }
  replace_output(op, {batch, sum});
}

void shape_infer_ddr_flatten_concat_fix(Op* op) { shape_infer_ddr_flatten_concat(op); }

void shape_infer_reshape_fix(Op* op) {
  const Tensor* in = op->get_input_tensor("input", 0);
  const std::int64_t input_element_num = in->get_element_num();
  // The target comes from the attribute alone and is used literally. Entries of 0 or -1 get no
  // special meaning as they do in shape_infer_reshape: 24 elements with {2, -1} give a product of
  // -2 and fail the check.
  const std::vector<int> shape = attr_of<std::vector<int>>(op, "shape");
  int output_element_num = 1;
  for (int v : shape) output_element_num = wrap(static_cast<std::int64_t>(output_element_num) * v);
  CHECK(input_element_num == output_element_num)
      << op_text(op) << "'s input and output size is unmatch. The input size is " << shape_text(in->get_shape())
      << " and the output size is " << shape_text(shape);
  // The new output starts without attributes.
  op->replace_output_tensor(
      Tensor::create(op->get_output_tensor()->get_name(), shape, op->get_output_tensor()->get_data_type()));
}

void shape_infer_channel_shuffle(Op* op) {
  // The group is validated but has no influence on the shape, which equals the input's. Name, type
  // and attributes come from the old output, and known "shape_info" is passed on as in cast.
  const int group = attr_of<int>(op, "group");
  CHECK(group > 0) << "The value of group here is " << group << ", but the value of group should be greater than 0.";
  const Tensor* old = op->get_output_tensor();
  auto tensor = Tensor::create(old->get_name(), input_shape(op, "input"), old->get_data_type());
  tensor->set_attrs(old->get_attrs());
  carry_shape_info(op, tensor.get());
  op->replace_output_tensor(std::move(tensor));
}

}  // namespace tarq

namespace tarq {

// ---- flatten, transpose, priorbox ----

void shape_infer_flatten(Op* op) {
  // Merges an inclusive range of dimensions, which may start at 0 here, unlike in flatten_dims.
  // {2, 3, 4, 5} with start 1 and end -2 wraps the end to 2 and gives {2, 12, 5}.
  const std::vector<int> input_size = input_shape(op, "input");
  const int r = static_cast<int>(input_size.size());
  int start_dim = attr_of<int>(op, "start_axis");
  int end_dim = attr_of<int>(op, "end_axis");
  if (start_dim < 0) start_dim += r;
  if (end_dim < 0) end_dim += r;
  // The three checks work together on the wrapped values: start is at least 0, end is below the
  // rank, and start does not exceed end. That bounds both on both sides, and an input without
  // dimensions cannot pass.
  CHECK(start_dim >= 0) << op_text(op) << "'s attribute \"start_dim\" is " << start_dim << ", less than zero.";
  CHECK(end_dim < (std::int32_t)input_size.size())
      << op_text(op) << "'s attribute \"end_dim\" is " << end_dim
      << ", larger than its input tensor's dimension number.";
  CHECK(start_dim <= end_dim) << op_text(op) << "'s attribute \"start_dim\" is " << start_dim
                              << ", but the attribute \"end_dim\" is " << end_dim
                              << ", less than the \"start_dim\".";
  std::int64_t p = 1;
  // The multiplication is done in 64 bits and cut back to 32 at each step, so the result wraps as
  // with wrap() and the 64-bit product cannot overflow.
  for (int i = start_dim; i <= end_dim; ++i) p = static_cast<int>(static_cast<std::uint32_t>(p * input_size[i]));
  std::vector<int> out(input_size.begin(), input_size.begin() + start_dim);
  out.push_back(static_cast<int>(p));
  out.insert(out.end(), input_size.begin() + end_dim + 1, input_size.end());
  replace_output(op, out);
}

// Output dimension i takes the input dimension named by order[i]: {1, 4, 6, 3} with order {0, 3,
// 1, 2} gives {1, 3, 4, 6}. Negative entries are rejected, not wrapped.
void shape_infer_transpose(Op* op) {
  const std::vector<int> in = input_shape(op, "input");
  const std::vector<int> order = attr_of<std::vector<int>>(op, "order");
  std::vector<int> out;
  for (int o : order) {
    CHECK(o >= 0 && o < static_cast<int>(in.size()))
        << op_text(op) << "'s order " << shape_text(order) << " names dimension " << o << " of " << shape_text(in)
        << ".";
    out.push_back(in[o]);
  }
  replace_output(op, out);
}

}  // namespace tarq
