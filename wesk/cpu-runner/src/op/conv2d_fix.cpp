/*
 * Runs a 2-D convolution whose tensors carry fix points, and emulates block floating point on
 * float buffers when "enable_bfp" is set. The constructor derives the shifts and the nonlinearity
 * settings from tensor and op attributes; calculate() then convolves through the base class and
 * finishes the output in place. With the emulation on, the padded input is rewritten before the
 * convolution, and the output is rounded to bfloat16 before and after its nonlinear stage. The
 * free functions above the class supply the shape arithmetic for this: pad an axis to whole
 * blocks, convert, crop back.
 */
#include "op/conv2d_fix.h"

#include <glog/logging.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <type_traits>
#include <utility>

#include "alg/conv_2_gemm.h"
#include "cpu_helper.h"
#include "cpu_util.h"

namespace wesk::cpu {

// ---------------------------------------------------------------------------------------
// Shapes

namespace {

std::string num(std::int64_t v) { return std::to_string(v); }

// Formats dims for the fatal messages, such as "(1, 2, 3)".
std::string dims_text(const std::vector<std::int64_t>& dims) {
  std::string text = "(";
  for (size_t i = 0; i < dims.size(); ++i) text += (i ? ", " : "") + num(dims[i]);
  return text + ")";
}

// The element count of dims, or -1 when a dim is negative or the product leaves 64 bits.
template <typename Dims>
std::int64_t element_count(const Dims& dims) {
  // Starting from 1 makes an empty list count one element. A zero dim gives 0, which stays
  // distinct from the -1 of a refused shape.
  std::int64_t count = 1;
  for (std::int64_t d : dims)
    if (d < 0 || __builtin_mul_overflow(count, d, &count)) return -1;
  return count;
}

}  // namespace

// Row-major strides, filled from the last dim backwards: {2, 3, 4} gives {12, 4, 1}. The loop
// stops at i == 1 because it writes to i - 1, so shapes of rank 0 and 1 skip it.
std::vector<std::int64_t> shape_strides(const std::vector<std::int64_t>& shape) {
  std::vector<std::int64_t> strides(shape.size(), 1);
  for (size_t i = shape.size(); i-- > 1;) strides[i - 1] = strides[i] * shape[i];
  return strides;
}

// Peels off one coordinate per dim and carries the remainder on. Offset 17 in {2, 3, 4}: 17 / 12 =
// 1 leaves 5, 5 / 4 = 1 leaves 1, so the coordinates are {1, 1, 1}.
std::vector<std::int64_t> offset_to_coords(std::int64_t offset, const std::vector<std::int64_t>& shape) {
  const std::vector<std::int64_t> strides = shape_strides(shape);
  std::vector<std::int64_t> coords(shape.size(), 0);
  for (size_t i = 0; i < shape.size(); ++i) {
    // An empty dim after this one leaves no offset to place.
    if (strides[i] == 0) break;
    coords[i] = offset / strides[i];
    offset %= strides[i];
  }
  return coords;
}

// Copies the leading corner of a row-major tensor, one row of the last dim at a time. Cropping {2,
// 4} to {2, 3} takes elements 0 to 2 and 4 to 6. Ranks must agree, and data must hold exactly the
// elements of input_shape.
template <typename T>
std::vector<T> crop_to_shape(const std::vector<T>& data, const std::vector<std::int64_t>& input_shape,
                             const std::vector<std::int64_t>& output_shape) {
  if (input_shape.size() != output_shape.size())
    check_failed("input_shape.size() == output_shape.size()",
                 ", " + num(static_cast<std::int64_t>(input_shape.size())) +
                     " != " + num(static_cast<std::int64_t>(output_shape.size())));
  const std::int64_t shape_size = element_count(input_shape);
  const std::int64_t input_data_num = static_cast<std::int64_t>(data.size());
  // A shape that element_count refuses gives -1, which no data size equals, so it fails here too.
  if (input_data_num != shape_size)
    check_failed("input_data_num == shape_size", ", " + num(input_data_num) + " != " + num(shape_size));
  // The crop takes a leading corner: it never reads past a row or the buffer.
  for (size_t i = 0; i < output_shape.size(); ++i)
    if (output_shape[i] < 0 || output_shape[i] > input_shape[i])
      check_failed("output_shape[i] >= 0 && output_shape[i] <= input_shape[i]",
                   ", dim " + num(static_cast<std::int64_t>(i)) + ": " + dims_text(output_shape) + " from " +
                       dims_text(input_shape));
  // Both ranks are 0 here, so data is a single element. The return also keeps back() below off an
  // empty vector.
  if (output_shape.empty()) return data;
  // Cannot be -1: every output dim is non-negative and no larger than the input dim that was
  // counted without overflow above.
  const std::int64_t total = element_count(output_shape);
  std::vector<T> result(static_cast<size_t>(total), T(0));
  const std::vector<std::int64_t> strides = shape_strides(input_shape);
  const std::int64_t row = output_shape.back();
  // A row of 0 makes total 0 as well, so the loop ends at once instead of stepping by nothing.
  for (std::int64_t p = 0; p < total; p += row) {
    const std::vector<std::int64_t> coords = offset_to_coords(p, output_shape);
    // The coordinates come from the output shape but are weighted with the input's strides. For
    // {2, 4} to {2, 3}, p = 3 is {1, 0} and reads from 1 * 4 = 4.
    std::int64_t from = 0;
    for (size_t i = 0; i < coords.size(); ++i) from += coords[i] * strides[i];
    std::copy(data.begin() + from, data.begin() + from + row, result.begin() + p);
  }
  return result;
}

template std::vector<int> crop_to_shape(const std::vector<int>&, const std::vector<std::int64_t>&,
                                        const std::vector<std::int64_t>&);
template std::vector<float> crop_to_shape(const std::vector<float>&, const std::vector<std::int64_t>&,
                                          const std::vector<std::int64_t>&);
template std::vector<double> crop_to_shape(const std::vector<double>&, const std::vector<std::int64_t>&,
                                           const std::vector<std::int64_t>&);

namespace {

// Rounds a up to a multiple of b, in 64 bits so that 32-bit operands cannot overflow: 10 to 4 is
// 10 - 2 + 4 = 12. `setting` only names the attribute in the fatal message for a b of 0 or less.
std::int64_t align_upper_wide(std::int64_t a, std::int32_t b, const std::string& setting) {
  if (b <= 0) {
    LOG(FATAL) << "Check failed: b_ > 0 Division by 0 or minus in align_upper, " << a << " align to " << b
               << (setting.empty() ? "" : " for \"" + setting + "\"");
    std::abort();
  }
  if (a % b == 0) return a;
  return a - a % b + b;
}

}  // namespace

// The 32-bit form refuses a result it cannot hold: 2147483647 aligned to 2 would be 2147483648.
std::int32_t align_upper(std::int32_t a, std::int32_t b, const std::string& setting) {
  const std::int64_t aligned = align_upper_wide(a, b, setting);
  if (aligned > std::numeric_limits<std::int32_t>::max())
    check_failed("align_upper(a, b) <= INT32_MAX", ", " + num(a) + " align to " + num(b) + " is " + num(aligned));
  return static_cast<std::int32_t>(aligned);
}

// ---------------------------------------------------------------------------------------
// Block floating-point emulation

std::map<std::string, std::int32_t> round_mode_to_int() {
  // The integers are what the converters take as `mode`; apply_bfp refuses a name that is not a
  // key here.
  return {{RoundMode::STD_ROUND, 0}, {RoundMode::KVU_ROUND, 1}, {RoundMode::PY3_ROUND, 2}};
}

// The counterpart of crop_to_shape: data keeps the leading corner and zeros fill the tail of each
// widened axis. No axis may shrink.
std::vector<float> pad_to_shape(const std::vector<float>& data, const std::array<std::int64_t, 4>& shape,
                                const std::array<std::int64_t, 4>& larger_shape) {
  const std::int64_t count = element_count(shape);
  if (count < 0 || static_cast<std::int64_t>(data.size()) != count)
    check_failed("data.size() == shape element count", ", " + num(static_cast<std::int64_t>(data.size())) +
                                                           " != " + num(count));
  for (size_t i = 0; i < 4; ++i)
    if (larger_shape[i] < shape[i])
      check_failed("larger_shape[i] >= shape[i]", ", dim " + num(static_cast<std::int64_t>(i)) + ": " +
                                                      num(larger_shape[i]) + " < " + num(shape[i]));
  if (larger_shape == shape) return data;
  // The larger shape can leave 64 bits even though the original did not, hence a check of its own
  // before allocating.
  const std::int64_t total = element_count(larger_shape);
  if (total < 0) check_failed("larger_shape element count fits 64 bits", "");
  std::vector<float> padded(static_cast<size_t>(total), 0.0f);
  const std::int64_t run = shape[3];
  for (std::int64_t i0 = 0; i0 < shape[0]; ++i0)
    for (std::int64_t i1 = 0; i1 < shape[1]; ++i1)
      for (std::int64_t i2 = 0; i2 < shape[2]; ++i2) {
        // Source and target offsets use their own shapes. Widening {1, 1, 2, 3} to {1, 1, 2, 4}
        // moves the second run from offset 3 to offset 4 and leaves a zero at offset 3.
        const std::int64_t from = ((i0 * shape[1] + i1) * shape[2] + i2) * run;
        const std::int64_t to = ((i0 * larger_shape[1] + i1) * larger_shape[2] + i2) * larger_shape[3];
        std::copy(data.begin() + from, data.begin() + from + run, padded.begin() + to);
      }
  return padded;
}

// Rounds to bfloat16 in place and, with convert_blocks, passes the values through the block
// converter in between. That path works on copies and writes data only in its last loop. Without
// convert_blocks the shape, method and block settings are ignored.
void apply_bfp_method(float* data, std::uint32_t count, const std::array<std::int64_t, 4>& shape,
                      const std::string& method, std::int32_t block_size, std::int32_t axis,
                      std::int32_t sub_block_size, std::int32_t sub_block_shift_bits, std::int32_t mode,
                      bool convert_blocks) {
  if (!convert_blocks) {
    for (std::uint32_t i = 0; i < count; ++i) data[i] = round_to_bfloat16(data[i]);
    return;
  }
  const std::int64_t elements = element_count(shape);
  if (elements != static_cast<std::int64_t>(count))
    check_failed("count == shape[0] * shape[1] * shape[2] * shape[3]",
                 ", " + num(count) + " != " + dims_text({shape.begin(), shape.end()}));
  std::vector<float> rounded(count);
  for (std::uint32_t i = 0; i < count; ++i) rounded[i] = round_to_bfloat16(data[i]);
  const int a = check_axis(axis, 4, "axis");
  std::array<std::int64_t, 4> padded = shape;
  // Only the block axis grows, so that it holds whole blocks: 10 elements with block_size 4 become
  // 12. A block_size of 0 or less is fatal here, whatever the method.
  padded[a] = align_upper_wide(shape[a], block_size, "block_size");
  const std::int64_t padded_count = element_count(padded);
  // The converters count elements in 32 bits.
  if (padded_count < 0 || padded_count > std::numeric_limits<std::int32_t>::max())
    check_failed("padded element count <= INT32_MAX",
                 ", " + dims_text({padded.begin(), padded.end()}) + " for \"block_size\" " + num(block_size));
  const std::vector<float> p = pad_to_shape(rounded, shape, padded);
  std::vector<float> out(p.size(), 0.0f);
  const std::int32_t n = static_cast<std::int32_t>(p.size());
  if (method == "to_bfp") {
    to_bfp(p.data(), out.data(), n, 16, block_size, mode);
  } else if (method == "to_bfp_prime_shared" || method == "to_bfp_prime") {
    to_bfp_prime_shared(p.data(), out.data(), n, 16, block_size, sub_block_size, sub_block_shift_bits, mode);
  } else if (method == "none") {
    out = p;
  } else {
    LOG(FATAL) << "Unsupported bfp_method: " << method << ".";
    std::abort();
  }
  // The zeros added to fill the last block are not part of the tensor and must go before the
  // values return to data, which holds only `count` elements.
  const std::vector<float> cropped =
      crop_to_shape(out, {padded.begin(), padded.end()}, std::vector<std::int64_t>{shape.begin(), shape.end()});
  // The values are rounded to bfloat16 once more, so data ends in that precision whichever method
  // ran.
  for (std::uint32_t i = 0; i < count; ++i) data[i] = round_to_bfloat16(cropped[i]);
}

namespace {

// An integer setting of the tensor as 32 bits: a value beyond them saturates, so that the
// range check of its use refuses it rather than a wrapped value passing.
std::int32_t bfp_setting(const tarq::Tensor* tensor, const std::string& name, std::int64_t fallback) {
  const std::int64_t value = tensor->has_attr(name) ? tensor->get_attr<std::int64_t>(name) : fallback;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

// Reads the block settings from the tensor's attributes and applies them to data as [n, h, w, c].
// A tensor without these attributes gets method "none" and block size 1, which amounts to plain
// bfloat16 rounding.
void apply_bfp(float* data, const FMap_t& shape, const tarq::Tensor* tensor, bool convert_blocks) {
  const std::array<std::int64_t, 4> shape4{shape.n, shape.h, shape.w, shape.c};
  // A negative element count is treated as empty. The upper limit below exists because the count
  // is handed on in 32 unsigned bits.
  const std::int64_t count = std::max<std::int64_t>(shape.num(), 0);
  if (count > std::numeric_limits<std::uint32_t>::max())
    check_failed("count <= UINT32_MAX", ", tensor " + tensor->get_name() + ": " + num(count) + " elements");
  const std::string method =
      tensor->has_attr("bfp_method") ? tensor->get_attr<std::string>("bfp_method") : std::string("none");
  const std::int32_t block_size = bfp_setting(tensor, "block_size", 1);
  const std::int32_t axis = bfp_setting(tensor, "axis", 0);
  const std::int32_t sub_block_size = bfp_setting(tensor, "sub_block_size", 1);
  const std::int32_t sub_block_shift_bits = bfp_setting(tensor, "sub_block_shift_bits", 0);
  const std::string round_mode =
      tensor->has_attr("round_mode") ? tensor->get_attr<std::string>("round_mode") : std::string(RoundMode::STD_ROUND);
  const std::map<std::string, std::int32_t> modes = round_mode_to_int();
  // The lookup happens before convert_blocks is considered, so an invalid round mode is fatal even
  // where only bfloat16 rounding follows.
  const auto found = modes.find(round_mode);
  if (found == modes.end()) check_failed("round_mode_to_int.count(round_mode)", "invalid round mode: " + round_mode);
  apply_bfp_method(data, static_cast<std::uint32_t>(count), shape4, method, block_size, axis, sub_block_size,
                   sub_block_shift_bits, found->second, convert_blocks);
}

// ---------------------------------------------------------------------------------------
// Construction

namespace {

int fix_point_of(const tarq::Tensor* tensor) { return tensor->get_attr<int>("fix_point"); }

// a + b - c of fix points, saturated to 32 bits.
std::int32_t shift_of(std::int64_t a, std::int64_t b, std::int64_t c) {
  // The sum is formed in 64 bits and clamped only at the end: 4 + 6 - 7 gives 3.
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(a + b - c, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

// Passing the name "Conv2dFix" down also leaves conv_writes_output_ false, since this class still
// has its own output stage to run after the convolution.
template <typename T_in, typename T_w>
Conv2dFix<T_in, T_w>::Conv2dFix(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                                CPUTensorBuffer* output)
    : Conv2d<T_in, T_w>(subgraph, op, std::move(inputs), output, "Conv2dFix") {
  fp_input_ = fix_point_of(op->get_input_tensor("input", 0));
  fp_weights_ = fix_point_of(op->get_input_tensor("weights", 0));
  if (this->has_bias_) {
    fp_bias_ = fix_point_of(op->get_input_tensor("bias", 0));
    // Input and weights at fix points 4 and 6 give products at 10; a bias at 7 then differs by a
    // shift of 3.
    shift_bias_ = shift_of(fp_input_, fp_weights_, fp_bias_);
  }
  const tarq::Tensor* out = op->get_output_tensor();
  // An output without "fix_point" keeps the member's initial fp_output_, and shift_cut_ below is
  // computed from that.
  if (out->has_attr("fix_point")) fp_output_ = fix_point_of(out);
  output_data_type_ = out->get_data_type();
  shift_cut_ = shift_of(fp_input_, fp_weights_, fp_output_);
  const std::string nonlinear = op->get_attr<std::string>("nonlinear");
  // An explicit attribute replaces the shift derived from the fix points, so this must follow that
  // computation.
  if (op->has_attr("shift_bias")) shift_bias_ = op->get_attr<int>("shift_bias");
  nonlinear_type_ = fix_nonlinear_code(nonlinear);
  switch (nonlinear_type_) {
    case FIX_PRELU:
      prelu_in_ = op->get_attr<int>("prelu_in");
      prelu_shift_ = op->get_attr<int>("prelu_shift");
      alpha_ = prelu_in_ / fix_scale(prelu_shift_);
      break;
    case FIX_LEAKYRELU:
      alpha_ = op->get_attr<float>("LEAKYRELU_alpha");
      break;
    case FIX_HSIGMOID:
    case FIX_HSWISH:
      // These two modes take both shifts from the op, overwriting the derived values. The
      // attributes are read without a has_attr test, unlike the optional "shift_bias" above.
      shift_bias_ = op->get_attr<int>("shift_bias");
      shift_cut_ = op->get_attr<int>("shift_cut");
      hsigmoid_in_ = op->get_attr<int>("hsigmoid_in");
      shift_hsigmoid_ = op->get_attr<int>("shift_hsigmoid");
      if (nonlinear_type_ == FIX_HSWISH) shift_hswish_ = op->get_attr<int>("shift_hswish");
      break;
    default:
      break;
  }
  // The output stage clamps with its own copy of the base's data range.
  output_min_ = this->data_min_;
  output_max_ = this->data_max_;
  if (op->has_attr("enable_bfp")) enable_bfp_ = op->get_attr<bool>("enable_bfp");
  // The emulation reads and writes the buffers as 32-bit floats.
  if (enable_bfp_ && !std::is_same_v<T_in, float>)
    check_failed("!enable_bfp_", ", op " + op->get_name() + ": " + this->class_name_ +
                                     " takes no \"enable_bfp\": block floating point is emulated on 32-bit floats only");
}

template <typename T_in, typename T_w>
Conv2dFix<T_in, T_w>::~Conv2dFix() = default;

// ---------------------------------------------------------------------------------------
// Check, print, calculate

template <typename T_in, typename T_w>
void Conv2dFix<T_in, T_w>::print_param() {
  ConvBase<T_in, T_w>::print_param();
}

// The base checks come first, then the nonlinearity code; 2 lies inside the accepted span 0 to 6
// but is refused.
template <typename T_in, typename T_w>
void Conv2dFix<T_in, T_w>::check_param() {
  ConvBase<T_in, T_w>::check_param();
  const std::int32_t t = nonlinear_type_;
  if (!(t == 0 || t == 1 || t == 3 || t == 4 || t == 5 || t == 6))
    check_failed(
        "nonlinear_type_ == 0 || nonlinear_type_ == 1 || nonlinear_type_ == 3 || nonlinear_type_ == 4 || "
        "nonlinear_type_ == 5 || nonlinear_type_ == 6",
        " not supported. ");
}

// The order matters: the emulation has to alter the padded input before conv() reads it, and
// fix_output() works on the sums conv() leaves in the output buffer.
template <typename T_in, typename T_w>
void Conv2dFix<T_in, T_w>::calculate() {
  this->print_param();
  if (enable_bfp_) emulate_input();
  this->conv();
  fix_output();
}

// Rounds the padded input into blocks, directly or over a folded view. For a T_in other than float
// the body compiles to nothing, which is never missed because the constructor refuses "enable_bfp"
// there.
template <typename T_in, typename T_w>
void Conv2dFix<T_in, T_w>::emulate_input() {
  if constexpr (std::is_same_v<T_in, float>) {
    // The emulation rewrites the padded input in place: it must exist and fit the kernels.
    this->check_geometry();
    const FMap_t& fi = this->fmap_i_;
    if (fi.num() == 0) return;
    const tarq::Op* op = this->tarq_op_;
    // Only the value 3 selects the folded view; any other value, or no attribute, takes the direct
    // path.
    const bool augment = op->has_attr("channel_augmentation") && op->get_attr<int>("channel_augmentation") == 3;
    // The fold needs the columns side by side.
    const Stride_t& dilation = this->dilation_;
    if (augment && dilation.w != 1)
      check_failed("dilation_.w == 1", "channel augmentation requires dilation w is 1, now is " + num(dilation.w));
    this->check_bound_input();
    const tarq::Tensor* input_tensor = op->get_input_tensor(ConvBase<T_in, T_w>::input_arg_names[0], 0);
    // Without the fold, the blocks are laid over the padded input as it stands, in place.
    if (!augment) return apply_bfp(this->data_in_, fi, input_tensor, true);

    // Blocks over the view that folds stride_.w neighbouring columns into the channels.
    const std::int32_t sw = this->stride_.w;
    // The width must divide into groups of stride columns. A width of 10 with stride 4 is aligned
    // to 12, giving a view 3 wide with 4 * c channels.
    const std::int64_t aligned = align_upper_wide(fi.w, sw, "");
    const FMap_t fmap_i_align(fi.n, fi.h, aligned, 1, fi.c);
    // The fold needs no data movement: in a channel-last row, sw neighbouring columns of c
    // channels are already sw * c consecutive values.
    const FMap_t fmap_i_channel_aug(fi.n, fi.h, aligned / sw, 1, sw * fi.c);
    // The aligned - fi.w extra columns have to trail the real ones, because the crop below keeps
    // the leading columns.
    const Pad_t pad(Pad_t::PAD_MODE_FLOOR, 0, 0, static_cast<std::int32_t>(aligned - fi.w), 0);
    if (!FMapPadder::fits(fi, fmap_i_align, pad, dilation))
      check_failed("FMapPadder::fits(fmap_i_, fmap_i_align, pad, dilation_)",
                   ", op " + op->get_name() + ": the padded input cannot be widened to " + num(aligned));
    std::vector<float> widened(static_cast<size_t>(fmap_i_align.num()), 0.0f);
    FMapPadder(fi, fmap_i_align, pad, dilation).run(this->data_in_, widened.data(), 0.0f);
    // Both views describe the same buffer, so their element counts must match before it is read
    // through the second one.
    if (fmap_i_align.num() != fmap_i_channel_aug.num())
      check_failed("fmap_i_align.num() == fmap_i_channel_aug.num()", "internal tensor size mismatch.");
    apply_bfp(widened.data(), fmap_i_channel_aug, input_tensor, true);
    // Drops the alignment columns again, so that the copy back fills exactly the fi.num() elements
    // of the padded input.
    const std::vector<float> cropped = crop_to_shape(widened, {fi.n, fi.h, aligned, fi.c}, {fi.n, fi.h, fi.w, fi.c});
    std::copy(cropped.begin(), cropped.end(), this->data_in_);
  }
}

// Bundles the constructor's settings with the base's round mode, so that both branches of
// fix_output() work from the same values.
template <typename T_in, typename T_w>
FixOutputStage Conv2dFix<T_in, T_w>::output_stage() const {
  FixOutputStage stage;
  stage.shift_bias = shift_bias_;
  stage.shift_cut = shift_cut_;
  stage.hsigmoid_in = hsigmoid_in_;
  stage.shift_hsigmoid = shift_hsigmoid_;
  stage.shift_hswish = shift_hswish_;
  stage.alpha = alpha_;
  stage.nonlinear_type = nonlinear_type_;
  stage.fp_output = fp_output_;
  stage.output_min = output_min_;
  stage.output_max = output_max_;
  stage.round_mode = this->round_mode_;
  return stage;
}

// Finishes data_o_ in place. The fix-point branch hands bias and nonlinearity to fix_output_stage
// together; the emulated branch adds the bias itself and rounds to bfloat16 around each element's
// nonlinear step.
template <typename T_in, typename T_w>
void Conv2dFix<T_in, T_w>::fix_output() {
  const std::int64_t count = std::max<std::int64_t>(this->fmap_o_.num(), 0), channels = this->fmap_o_.c;
  T_in* data = this->data_o_;
  if (!enable_bfp_) {
    // The partial-sum path added the bias already.
    const T_w* bias = this->has_bias_ && !this->dirty_work_ ? this->data_b_ : nullptr;
    // A null bias tells the stage that there is nothing left to add.
    return fix_output_stage(data, bias, count, channels, output_stage());
  }
  if constexpr (std::is_same_v<T_in, float>) {
    using Wide = std::conditional_t<std::is_same_v<T_w, double>, double, float>;
    if (this->has_bias_)
      for (std::int64_t i = 0; i < count; ++i)
        data[i] = static_cast<float>(static_cast<Wide>(data[i]) + static_cast<Wide>(this->data_b_[i % channels]));
    const tarq::Tensor* out = this->output_tensor_;
    // Passing false limits this to bfloat16 rounding, so the nonlinear step starts from rounded
    // sums. The second call rounds that step's results in turn.
    apply_bfp(data, this->fmap_o_, out, false);
    const FixOutputStage stage = output_stage();
    for (std::int64_t i = 0; i < count; ++i) data[i] = bfp_output_element<float>(data[i], stage);
    apply_bfp(data, this->fmap_o_, out, false);
  }
}

// Emits the class for every supported pair. Pairs with a non-float T_in still compile because the
// emulation code sits under if constexpr.
#define WESK_CPU_CONV2D_FIX(T_in, T_w) template class Conv2dFix<T_in, T_w>;
WESK_CPU_CONV_PAIRS(WESK_CPU_CONV2D_FIX)

}  // namespace wesk::cpu
