/*
 * Computes 3-D convolutions, depthwise and transposed ones included, by reducing each to a plain
 * sliding window over a prepared input. The constructor turns the op's attributes into kernel,
 * stride, input spacing and pads. read() then lays the padded input and the dilated weights out in
 * scratch buffers and clears the output, and conv() checks the geometry and picks a loop by run
 * mode. read() sets the data pointers, so it has to run before conv(). The working buffers are
 * ordered n, h, w, d, c but the output n, d, h, w, c, so each loop converts between the two.
 * Conv3d adds the bias to the finished sums.
 */
#include "op/conv3d_base.h"

#include <glog/logging.h>

#include <algorithm>
#include <type_traits>
#include <utility>

#include "alg/conv_2_gemm.h"
#include "cpu_helper.h"
#include "cpu_op_choice.h"
#include "cpu_split.h"
#include "cpu_util.h"
#include "op/conv2d.h"

namespace wesk::cpu {

// Tells where each axis sits in the op's lists: element indexes the three-entry lists (kernel,
// stride, dilation), pad the first of the axis's two entries in the six-entry pad list. A stride
// list {1, 2, 3} means d=1, w=2, h=3 for most types, but h=1, d=2, w=3 for the transposed
// depthwise ones.
Conv3dAxes conv3d_axes(const std::string& op_type) {
  if (op_type == "transposed-depthwise-conv3d" || op_type == "transposed-depthwise-conv3d-fix")
    return {.h = {0, 0}, .w = {2, 4}, .d = {1, 2}};
  return {.h = {2, 4}, .w = {1, 2}, .d = {0, 0}};
}

namespace {

// The feature map of an operand or of the output: at most five dims.
FMap_t operand_fmap(const tarq::Tensor* tarq_tensor_i) {
  CHECK(tarq_tensor_i != nullptr);
  const std::vector<int> tarq_tensor_i_dims = tarq_tensor_i->get_shape();
  CHECK(tarq_tensor_i_dims.size() <= 5) << ", " << tarq_tensor_i_dims.size() << " > max_dim";
  return FMap_t(tarq_tensor_i_dims);
}

FMap_t output_fmap(const tarq::Tensor* tarq_tensor_o) {
  CHECK(tarq_tensor_o != nullptr);
  const std::vector<int> tarq_tensor_o_dims = tarq_tensor_o->get_shape();
  CHECK(tarq_tensor_o_dims.size() <= 5) << ", " << tarq_tensor_o_dims.size() << " != max_dim";
  return FMap_t(tarq_tensor_o_dims);
}

enum class Variant { Direct, Depthwise, Transposed, TransposedDepthwise, Other };

// Matches exact type names, the "-fix" form of each sharing its variant. A name that matches
// nothing becomes Other, for which the constructor reads no stride and leaves the depthwise flag
// as it was initialised.
Variant variant_of(const std::string& type) {
  if (type == "conv3d" || type == "conv3d-fix") return Variant::Direct;
  if (type == "depthwise-conv3d" || type == "depthwise-conv3d-fix") return Variant::Depthwise;
  if (type == "transposed-conv3d" || type == "transposed-conv3d-fix") return Variant::Transposed;
  if (type == "transposed-depthwise-conv3d" || type == "transposed-depthwise-conv3d-fix")
    return Variant::TransposedDepthwise;
  return Variant::Other;
}

// Extent of an axis once its elements stand spacing apart and both pads are added: the last
// element lies (input - 1) * spacing after the first. Input 3, spacing 2 and pads 1 and 1 give 2 *
// 2 + 1 + 1 + 1 = 7.
std::int64_t padded_extent(std::int64_t input, std::int64_t spacing, std::int64_t before, std::int64_t after) {
  return (input - 1) * spacing + before + after + 1;
}

std::string num(std::int64_t v) { return std::to_string(v); }

}  // namespace

// The steps here depend on each other: the dilated kernel extents are needed to convert transposed
// pads, and the final pads and input spacing are needed for the padded input's shape. Nothing is
// compared with the output shape yet; check_param() and check_geometry() do that.
template <typename T_in, typename T_w>
Conv3dBase<T_in, T_w>::Conv3dBase(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                                  CPUTensorBuffer* output, const std::string& class_name)
    : CPUOPBase(subgraph, op, std::move(inputs), output),
      class_name_(class_signature(class_name, {elem_of<T_in>(), elem_of<T_w>()})) {
  fmap_i_ = operand_fmap(find_input_tensor(op, "input"));
  fmap_w_ = operand_fmap(find_input_tensor(op, "weights"));
  const tarq::Tensor* tarq_tensor_o = op->get_output_tensor();
  fmap_o_ = output_fmap(tarq_tensor_o);

  const std::string type = op->get_type();
  const Conv3dAxes axes = conv3d_axes(type);
  const std::vector<int> dilation = get_op_list_attr<int>(op, "dilation", 3);
  const std::vector<int> kernel = get_op_list_attr<int>(op, "kernel", 3);
  const std::vector<int> pad = get_op_list_attr<int>(op, "pad", 6);
  // Brace order is h, w, d, whatever order the op's own list uses; from here on the list order no
  // longer matters.
  kernel_dilation_ = {dilation[axes.h.element], dilation[axes.w.element], dilation[axes.d.element]};
  kernel_.raw_h = kernel[axes.h.element];
  kernel_.raw_w = kernel[axes.w.element];
  kernel_.raw_d = kernel[axes.d.element];
  kernel_.dilation_h = kernel_dilation_.h;
  kernel_.dilation_w = kernel_dilation_.w;
  kernel_.dilation_d = kernel_dilation_.d;
  // raw_h, raw_w and raw_d keep the extents of the stored weights, while h, w and d are the
  // extents the window covers in the padded input. read() and check_geometry() compare the stored
  // weights with the raw ones.
  kernel_.h = dilated_extent(kernel_.raw_h, kernel_.dilation_h);
  kernel_.w = dilated_extent(kernel_.raw_w, kernel_.dilation_w);
  kernel_.d = dilated_extent(kernel_.raw_d, kernel_.dilation_d);
  pad_.mode = Pad_t::PAD_MODE_FLOOR;
  pad_.t = pad[axes.h.pad];
  pad_.b = pad[axes.h.pad + 1];
  pad_.l = pad[axes.w.pad];
  pad_.r = pad[axes.w.pad + 1];
  pad_.front = pad[axes.d.pad];
  pad_.back = pad[axes.d.pad + 1];

  const Variant variant = variant_of(type);
  if (variant != Variant::Other) {
    const std::vector<int> stride = get_op_list_attr<int>(op, "stride", 3);
    const Stride_t steps{stride[axes.h.element], stride[axes.w.element], stride[axes.d.element]};
    const bool transposed = variant == Variant::Transposed || variant == Variant::TransposedDepthwise;
    if (transposed) {
      // A transposed convolution is run as an ordinary one over a spread input: the op's stride
      // becomes the gap between input elements, and stride_ keeps its initial value.
      input_dilation_ = steps;
      // Each pad turns into its complement against the dilated kernel. With input 3, stride 2,
      // kernel 3 and pad 1 the new pad is 3 - 1 - 1 = 1, the padded extent is 7, and a window of 3
      // moving by 1 fits 5 outputs. A pad above kernel - 1 comes out negative.
      pad_.l = kernel_.w - 1 - pad_.l;
      pad_.r = kernel_.w - 1 - pad_.r;
      pad_.t = kernel_.h - 1 - pad_.t;
      pad_.b = kernel_.h - 1 - pad_.b;
      pad_.front = kernel_.d - 1 - pad_.front;
      pad_.back = kernel_.d - 1 - pad_.back;
    } else {
      stride_ = steps;
    }
    is_depthwise_ = variant == Variant::Depthwise || variant == Variant::TransposedDepthwise;
  }

  // Uses the pads as rewritten above, so this must stay after the transposed branch.
  fmap_padded_i_ = FMap_t(fmap_i_.n, padded_extent(fmap_i_.h, input_dilation_.h, pad_.t, pad_.b),
                          padded_extent(fmap_i_.w, input_dilation_.w, pad_.l, pad_.r),
                          padded_extent(fmap_i_.d, input_dilation_.d, pad_.front, pad_.back), fmap_i_.c);
  // Only the spatial extents grow with dilation; filter count and channels stay those of the
  // stored weights.
  fmap_dilated_w_ = FMap_t(fmap_w_.n, kernel_.h, kernel_.w, kernel_.d, fmap_w_.c);

  has_bias_ = op->get_input_num("bias") > 0;
  // A buffer of other elements would be read or written in words of another size.
  check_holds_elements(class_name_, "output", elem_of<T_in>(), tarq_tensor_o);
  if (has_bias_) {
    const tarq::Tensor* bias = find_input_tensor(op, "bias");
    CHECK(bias != nullptr);
    check_holds_elements(class_name_, "bias", elem_of<T_w>(), bias);
    bias_count_ = get_vec_mul(bias->get_shape());
  }
  if (op->has_attr("group")) group_ = op->get_attr<int>("group");

  thread_num_ = get_thread_num();
  // A negative element count is taken as 0 before the rounding-up division.
  num_per_thread_ = ceil_div(std::max<std::int64_t>(fmap_o_.num(), 0), thread_num_);
}

template <typename T_in, typename T_w>
Conv3dBase<T_in, T_w>::~Conv3dBase() = default;

template <typename T_in, typename T_w>
void Conv3dBase<T_in, T_w>::print_param() {
  print_conv_param();
}

// Checks shapes against each other without touching any buffer. The three spatial comparisons hold
// for values the constructor set, since it built the dilated weights' shape from the same kernel
// extents.
template <typename T_in, typename T_w>
void Conv3dBase<T_in, T_w>::check_param() {
  CHECK(inputs_.size() >= 2 && inputs_.size() <= 3) << ", Err: inputs size is " << inputs_.size();
  CHECK(fmap_w_.n == fmap_o_.c) << ", " << fmap_w_.n << " != " << fmap_o_.c;
  CHECK(fmap_dilated_w_.h == kernel_.h) << ", " << fmap_dilated_w_.h << " != " << kernel_.h;
  CHECK(fmap_dilated_w_.w == kernel_.w) << ", " << fmap_dilated_w_.w << " != " << kernel_.w;
  CHECK(fmap_dilated_w_.d == kernel_.d) << ", " << fmap_dilated_w_.d << " != " << kernel_.d;
  CHECK(fmap_w_.c == fmap_i_.c) << ", " << fmap_w_.c << " != " << fmap_i_.c;
  CHECK(group_ == 1) << "group convolution 3d is not supported.";
}

// Run by conv() before any loop, because the loops index the buffers without bounds checks of
// their own. It holds the conditions that keep those indices inside the padded input, the weights
// and the bias, and reports a broken one with its numbers.
template <typename T_in, typename T_w>
void Conv3dBase<T_in, T_w>::check_geometry() const {
  const std::string op = ", op " + tarq_op_->get_name() + ": ";
  auto steps = [](const Stride_t& s) { return num(s.h) + ", " + num(s.w) + ", " + num(s.d); };
  if (!(stride_.h >= 1 && stride_.w >= 1 && stride_.d >= 1))
    check_failed("stride_.h >= 1 && stride_.w >= 1 && stride_.d >= 1", op + "stride " + steps(stride_));
  if (!(kernel_dilation_.h >= 1 && kernel_dilation_.w >= 1 && kernel_dilation_.d >= 1))
    check_failed("kernel_dilation_.h >= 1 && kernel_dilation_.w >= 1 && kernel_dilation_.d >= 1",
                 op + "dilation " + steps(kernel_dilation_));
  if (!(input_dilation_.h >= 1 && input_dilation_.w >= 1 && input_dilation_.d >= 1))
    check_failed("input_dilation_.h >= 1 && input_dilation_.w >= 1 && input_dilation_.d >= 1",
                 op + "input spacing " + steps(input_dilation_));
  if (fmap_w_.h != kernel_.raw_h)
    check_failed("fmap_w_.h == kernel_.raw_h", ", " + num(fmap_w_.h) + " != " + num(kernel_.raw_h));
  if (fmap_w_.w != kernel_.raw_w)
    check_failed("fmap_w_.w == kernel_.raw_w", ", " + num(fmap_w_.w) + " != " + num(kernel_.raw_w));
  if (fmap_w_.d != kernel_.raw_d)
    check_failed("fmap_w_.d == kernel_.raw_d", ", " + num(fmap_w_.d) + " != " + num(kernel_.raw_d));
  if (is_depthwise_) {
    // Output channel c reads input channel c and weights channel c of the first filter.
    if (!(fmap_o_.c <= fmap_w_.c && fmap_o_.c <= fmap_i_.c))
      check_failed("fmap_o_.c <= fmap_w_.c && fmap_o_.c <= fmap_i_.c",
                   ", " + num(fmap_o_.c) + " output channels, " + num(fmap_w_.c) + " in the weights, " +
                       num(fmap_i_.c) + " in the input");
    if (fmap_o_.c > 0 && fmap_w_.n < 1) check_failed("fmap_w_.n >= 1", ", " + num(fmap_w_.n) + " < 1");
  } else {
    if (fmap_w_.n != fmap_o_.c)
      check_failed("fmap_w_.n == fmap_o_.c", ", " + num(fmap_w_.n) + " != " + num(fmap_o_.c));
    if (fmap_w_.c != fmap_i_.c)
      check_failed("fmap_w_.c == fmap_i_.c", ", " + num(fmap_w_.c) + " != " + num(fmap_i_.c));
  }
  if (group_ != 1) check_failed("group_ == 1", "group convolution 3d is not supported.");
  // Output batch n reads input batch n directly, so the two counts have to agree.
  if (fmap_o_.n != fmap_i_.n)
    check_failed("fmap_o_.n == fmap_i_.n", op + "batch " + num(fmap_o_.n) + " != " + num(fmap_i_.n));
  if (fmap_o_.num() > 0) {
    auto window = [&](const char* condition, std::int64_t out, std::int64_t step, std::int64_t extent,
                      std::int64_t padded) {
      // End of the last window along one axis, which must not pass the padded input. Three outputs
      // at step 2 with extent 3 need (3 - 1) * 2 + 3 = 7 elements, so a padded extent of 7 passes
      // and 6 fails.
      const std::int64_t last = (out - 1) * step + extent;
      if (last > padded)
        check_failed(condition, op + "(" + num(out) + " - 1) * " + num(step) + " + " + num(extent) + " = " +
                                    num(last) + " > " + num(padded));
    };
    window("(fmap_o_.h - 1) * stride_.h + kernel_.h <= fmap_padded_i_.h", fmap_o_.h, stride_.h, kernel_.h,
           fmap_padded_i_.h);
    window("(fmap_o_.w - 1) * stride_.w + kernel_.w <= fmap_padded_i_.w", fmap_o_.w, stride_.w, kernel_.w,
           fmap_padded_i_.w);
    window("(fmap_o_.d - 1) * stride_.d + kernel_.d <= fmap_padded_i_.d", fmap_o_.d, stride_.d, kernel_.d,
           fmap_padded_i_.d);
  }
  // The bias is indexed by output channel, so it needs an entry for each; extra entries are
  // accepted.
  if (has_bias_ && bias_count_ < fmap_o_.c)
    check_failed("bias_count_ >= fmap_o_.c", ", " + num(bias_count_) + " < " + num(fmap_o_.c));
}

// Prepares everything conv() reads. Padding, input spacing and kernel dilation are all
// materialised in the scratch copies, which lets the loops use plain strides with no border or gap
// cases.
template <typename T_in, typename T_w>
void Conv3dBase<T_in, T_w>::read() {
  const CPUTensorBuffer* input = checked_at(checked_at(inputs_, std::string("input")), 0);
  const CPUTensorBuffer* weights = checked_at(checked_at(inputs_, std::string("weights")), 0);
  // The buffers are laid out by these shapes: refuse what would be placed out of bounds.
  check_buffer_elements(input, std::max<std::int64_t>(fmap_i_.num(), 0), "input buffer");
  check_buffer_elements(weights, std::max<std::int64_t>(fmap_w_.num(), 0), "weights buffer");
  // Tests each dim rather than the product, since two negative dims would multiply to a positive
  // count.
  auto count = [](const FMap_t& f) {
    return f.n < 0 || f.h < 0 || f.w < 0 || f.d < 0 || f.c < 0 ? std::uint64_t{0}
                                                               : static_cast<std::uint64_t>(f.num());
  };
  // Asks for at least one element even when the padded map is empty; placing the input is then
  // skipped.
  data_padded_i_ = scratch_.take<T_in>(kPaddedInput, std::max<std::uint64_t>(count(fmap_padded_i_), 1));
  if (count(fmap_padded_i_) > 0)
    place_ndhwc(input->data_as<T_in>(), fmap_i_, data_padded_i_, fmap_padded_i_, pad_, input_dilation_);
  data_dilated_w_ = scratch_.take<T_w>(kDilatedWeights, std::max<std::uint64_t>(count(fmap_dilated_w_), 1));
  // The stored weights must have the kernel's extents before they are placed.
  if (count(fmap_dilated_w_) > 0 && fmap_w_.h == kernel_.raw_h && fmap_w_.w == kernel_.raw_w &&
      fmap_w_.d == kernel_.raw_d)
    place_ndhwc(weights->data_as<T_w>(), fmap_w_, data_dilated_w_, fmap_dilated_w_, Pad_t(), kernel_dilation_);
  // Cleared first so that an op without a bias does not keep a pointer.
  data_b_ = nullptr;
  if (has_bias_) {
    const CPUTensorBuffer* bias = checked_at(checked_at(inputs_, std::string("bias")), 0);
    check_buffer_elements(bias, std::max<std::int64_t>(fmap_o_.c, 0), "bias buffer");
    data_b_ = bias->data_as<T_w>();
  }
  data_o_ = output_->data_as<T_in>();
  const std::int64_t outputs = std::max<std::int64_t>(fmap_o_.num(), 0);
  check_buffer_elements(output_, outputs, "output buffer");
  // The zeros are also a result: conv_gemm() returns early on an empty kernel and relies on them.
  std::fill(data_o_, data_o_ + outputs, T_in(0));
}

// Flat offset in the output's order, depth outside height and width. This is the inverse of the
// split in element_at().
template <typename T_in, typename T_w>
std::int64_t Conv3dBase<T_in, T_w>::out_index(std::int64_t n, std::int64_t h, std::int64_t w, std::int64_t d,
                                              std::int64_t c) const {
  return (((n * fmap_o_.d + d) * fmap_o_.h + h) * fmap_o_.w + w) * fmap_o_.c + c;
}

// Offset of channel 0 at a padded position, with depth the innermost spatial axis. Callers pass
// coordinates already multiplied by the stride, and the depthwise loop adds its channel itself.
template <typename T_in, typename T_w>
std::int64_t Conv3dBase<T_in, T_w>::padded_index(std::int64_t n, std::int64_t h, std::int64_t w,
                                                 std::int64_t d) const {
  const FMap_t& P = fmap_padded_i_;
  return (((n * P.h + h) * P.w + w) * P.d + d) * P.c;
}

// One output element of a non-depthwise convolution: the window at the strided position times
// filter oc, summed over all input channels. The loops cover the dilated extents, gaps included.
// The sum is kept in T_in through mac_step, so its accumulation rules apply at every step.
template <typename T_in, typename T_w>
T_in Conv3dBase<T_in, T_w>::conv_one(std::int64_t n, std::int64_t h, std::int64_t w, std::int64_t d,
                                     std::int64_t oc) const {
  const FMap_t &P = fmap_padded_i_, &W = fmap_dilated_w_;
  const T_in* in = data_padded_i_ + padded_index(n, h * stride_.h, w * stride_.w, d * stride_.d);
  const T_w* filter = data_dilated_w_ + oc * W.h * W.w * W.d * W.c;
  const std::int64_t C = fmap_i_.c;
  T_in acc = 0;
  for (std::int64_t i = 0; i < kernel_.h; ++i)
    for (std::int64_t j = 0; j < kernel_.w; ++j)
      for (std::int64_t k = 0; k < kernel_.d; ++k) {
        const T_in* x = in + ((i * P.w + j) * P.d + k) * P.c;
        const T_w* f = filter + ((i * W.w + j) * W.d + k) * W.c;
        for (std::int64_t c = 0; c < C; ++c) acc = detail::mac_step<T_in, T_w>(acc, x[c], f[c]);
      }
  return acc;
}

// Depthwise counterpart of conv_one(): input channel c meets channel c of the first filter only,
// so there is no channel loop and both index strides skip whole channel groups.
template <typename T_in, typename T_w>
T_in Conv3dBase<T_in, T_w>::dwconv_one(std::int64_t n, std::int64_t h, std::int64_t w, std::int64_t d,
                                       std::int64_t c) const {
  const FMap_t &P = fmap_padded_i_, &W = fmap_dilated_w_;
  const T_in* in = data_padded_i_ + padded_index(n, h * stride_.h, w * stride_.w, d * stride_.d) + c;
  T_in acc = 0;
  for (std::int64_t i = 0; i < W.h; ++i)
    for (std::int64_t j = 0; j < W.w; ++j)
      for (std::int64_t k = 0; k < W.d; ++k)
        acc = detail::mac_step<T_in, T_w>(acc, in[((i * P.w + j) * P.d + k) * P.c],
                                          data_dilated_w_[((i * W.w + j) * W.d + k) * W.c + c]);
  return acc;
}

// Splits a flat output offset into coordinates, channel fastest, then w, h, d, n. With d=2, h=2,
// w=3, c=4, offset 30 gives c=2 and p=7, hence w=1, h=0, d=1, n=0. Every output dim must be
// nonzero, or the divisions fail.
template <typename T_in, typename T_w>
T_in Conv3dBase<T_in, T_w>::element_at(std::int64_t g) const {
  const FMap_t& O = fmap_o_;
  const std::int64_t c = g % O.c, p = g / O.c;
  const std::int64_t w = p % O.w, h = p / O.w % O.h, d = p / (O.w * O.h) % O.d, n = p / (O.w * O.h * O.d);
  return is_depthwise_ ? dwconv_one(n, h, w, d, c) : conv_one(n, h, w, d, c);
}

template <typename T_in, typename T_w>
void Conv3dBase<T_in, T_w>::conv() {
  check_geometry();
  // Leaves before the loops divide by output dims that may be 0.
  if (fmap_o_.num() <= 0) return;
  // Mode 1 threads the direct loop, mode 2 uses the column matrix, mode 3 threads the float
  // kernel. Depthwise has no matrix path, so it runs singly in mode 2 and on the threaded direct
  // loop in mode 3. Any other mode is single-threaded.
  const int mode = CpuRunnerSettings::instance().get_run_mode();
  if (mode == 1)
    conv_normal_thread();
  else if (mode == 2 && !is_depthwise_)
    conv_gemm();
  else if (mode == 3)
    is_depthwise_ ? conv_normal_thread() : conv_gemm_thread();
  else
    conv_single();
}

template <typename T_in, typename T_w>
void Conv3dBase<T_in, T_w>::conv_single() {
  const std::int64_t total = fmap_o_.num();
  for (std::int64_t g = 0; g < total; ++g) data_o_[g] = element_at(g);
}

// Element g depends only on the prepared buffers and is stored only at g, so the split into ranges
// does not affect the result.
template <typename T_in, typename T_w>
void Conv3dBase<T_in, T_w>::conv_normal_thread() {
  run_tasks(fmap_o_.num(), static_cast<int>(thread_num_), [this](std::int64_t begin, std::int64_t end) {
    for (std::int64_t g = begin; g < end; ++g) data_o_[g] = element_at(g);
  });
}

template <typename T_in, typename T_w>
void Conv3dBase<T_in, T_w>::conv_gemm_thread() {
  // bfp_mac is called with float pointers, so only the float/float instance compiles this branch;
  // the others use the direct threaded loop.
  if constexpr (std::is_same_v<T_in, float> && std::is_same_v<T_w, float>) {
    const FMap_t& O = fmap_o_;
    const FMap_t& W = fmap_dilated_w_;
    run_tasks(O.num(), static_cast<int>(thread_num_), [this, &O, &W](std::int64_t begin, std::int64_t end) {
      for (std::int64_t g = begin; g < end; ++g) {
        const std::int64_t c = g % O.c, p = g / O.c;
        const std::int64_t w = p % O.w, h = p / O.w % O.h, d = p / (O.w * O.h) % O.d, n = p / (O.w * O.h * O.d);
        const float* in = data_padded_i_ + padded_index(n, h * stride_.h, w * stride_.w, d * stride_.d);
        bfp_mac(in, data_dilated_w_ + c * W.h * W.w * W.d * W.c, data_o_ + g, fmap_padded_i_, W, kernel_);
      }
    });
  } else {
    conv_normal_thread();
  }
}

// Copies each window into one row of a matrix, then multiplies rows by filters. The matrix holds
// rows * K elements: 1000 output positions with a 3x3x3 kernel and 4 channels take 1000 * 108.
// Non-depthwise only, as each filter spans all K entries.
template <typename T_in, typename T_w>
void Conv3dBase<T_in, T_w>::conv_gemm() {
  const FMap_t& O = fmap_o_;
  const FMap_t& W = fmap_dilated_w_;
  const std::int64_t K = W.h * W.w * W.d * W.c;
  if (K == 0) return;  // every sum is the 0 read() wrote
  const std::int64_t rows = O.n * O.h * O.w * O.d;
  const FMap_t columns_fmap(O.n, O.h, O.w, O.d, K);
  T_in* columns = scratch_.take<T_in>(kColumns, static_cast<std::uint64_t>(rows * K));
  Im2Col(fmap_padded_i_, columns_fmap, W, kernel_, stride_).run<T_in>(data_padded_i_, columns);
  for (std::int64_t r = 0; r < rows; ++r) {
    // Row r is the working-order position (n, h, w, d).
    const std::int64_t d = r % O.d, w = r / O.d % O.w, h = r / (O.d * O.w) % O.h, n = r / (O.d * O.w * O.h);
    const T_in* row = columns + r * K;
    T_in* out = data_o_ + out_index(n, h, w, d, 0);
    for (std::int64_t oc = 0; oc < O.c; ++oc) {
      const T_w* filter = data_dilated_w_ + oc * K;
      T_in acc = 0;
      for (std::int64_t q = 0; q < K; ++q) acc = detail::mac_step<T_in, T_w>(acc, row[q], filter[q]);
      out[oc] = acc;
    }
  }
  // Gives up the matrix, usually the largest scratch buffer, as soon as the sums are stored.
  scratch_.release(kColumns);
}

template <typename T_in, typename T_w>
Conv3d<T_in, T_w>::Conv3d(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                          CPUTensorBuffer* output)
    : Conv3dBase<T_in, T_w>(subgraph, op, std::move(inputs), output, "Conv3d") {}

// Convolves, then adds the bias in place. Integer instances refuse a bias here, after the
// convolution has run.
template <typename T_in, typename T_w>
void Conv3d<T_in, T_w>::calculate() {
  this->conv();
  if (!this->has_bias_) return;
  if constexpr (std::is_integral_v<T_in>) {
    LOG(FATAL) << "Pls do not use conv_base's bias while do conv-fix!" << std::endl;
  } else {
    using Wide = std::conditional_t<std::is_same_v<T_in, double> || std::is_same_v<T_w, double>, double, float>;
    const std::int64_t total = this->fmap_o_.num(), C = this->fmap_o_.c;
    for (std::int64_t i = 0; i < total; ++i)
      this->data_o_[i] =
          static_cast<T_in>(static_cast<Wide>(this->data_o_[i]) + static_cast<Wide>(this->data_b_[i % C]));
  }
}

// The template bodies live in this source file, so other sources can link only against the type
// pairs instantiated here.
#define WESK_CPU_CONV3D(T_in, T_w)     \
  template class Conv3dBase<T_in, T_w>; \
  template class Conv3d<T_in, T_w>;
WESK_CPU_CONV_PAIRS(WESK_CPU_CONV3D)

}  // namespace wesk::cpu
