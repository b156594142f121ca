/*
 * Computes one-dimensional convolutions over maps stored with the channels innermost. The
 * Conv1dBase constructor collects shapes and the Conv1d constructor completes the window. read()
 * then forms a padded input and, where needed, spread-out weights in scratch memory, and clears
 * the output. calculate() calls conv(), which checks the geometry and picks a kernel by run mode,
 * and afterwards adds the bias and settles NaNs. packed_w_, set by read() for float pairs, steers
 * both the kernel choice and that last pass, so every calculate() depends on the read() before it.
 */
#include "op/conv1d_base.h"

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

template <typename T_in, typename T_w>
const std::vector<std::string> Conv1dBase<T_in, T_w>::input_arg_names = {"input", "weights", "bias"};

template <typename T_in, typename T_w>
Conv1dBase<T_in, T_w>::Conv1dBase(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                                  CPUTensorBuffer* output, const std::string& class_name)
    : CPUOPBase(subgraph, op, std::move(inputs), output),
      class_name_(class_signature(class_name, {elem_of<T_in>(), elem_of<T_w>()})) {
  // The raw shapes stay as the operands have them, while fmap_i_ and fmap_w_ describe the data the
  // kernels walk. read() pads from the one to the other, so the two must not be mixed up.
  raw_fmap_i_ = conv1d_operand_fmap(find_input_tensor(op, input_arg_names[0]));
  fmap_i_ = raw_fmap_i_;
  raw_fmap_w_ = conv1d_operand_fmap(find_input_tensor(op, input_arg_names[1]));
  fmap_w_ = raw_fmap_w_;
  // The bias is optional, and fmap_b_ and data_b_ mean something only when this is true.
  has_bias_ = op->get_input_num(input_arg_names[2]) > 0;
  const tarq::Tensor* bias = has_bias_ ? find_input_tensor(op, input_arg_names[2]) : nullptr;
  if (has_bias_) fmap_b_ = conv_bias_fmap(bias);
  const tarq::Tensor* tarq_tensor_o = op->get_output_tensor();
  fmap_o_ = conv1d_output_fmap(tarq_tensor_o);
  // A buffer of other elements would be read or written in words of another size.
  check_holds_elements(class_name_, "output", elem_of<T_in>(), tarq_tensor_o);
  if (has_bias_) check_holds_elements(class_name_, "bias", elem_of<T_w>(), bias);
  pad_ = conv_given_pad(op, std::is_integral_v<T_in>, 2);
  thread_num_ = get_thread_num();
  thread_workload_ = thread_workload(std::max<std::int64_t>(fmap_o_.num(), 0));
}

template <typename T_in, typename T_w>
Conv1dBase<T_in, T_w>::~Conv1dBase() = default;

// ---------------------------------------------------------------------------------------
// Check, print, workload

template <typename T_in, typename T_w>
void Conv1dBase<T_in, T_w>::check_param() {
  // The window checks are shared; what follows ties the weights to it, with one filter per output
  // channel and filters as deep as the input.
  check_conv1d_extent(inputs_.size(), pad_.mode, fmap_i_, raw_fmap_i_, kernel_, stride_, fmap_o_);
  CHECK(fmap_w_.n == fmap_o_.c) << ", " << fmap_w_.n << " != " << fmap_o_.c;
  CHECK(fmap_w_.h == kernel_.h) << ", " << fmap_w_.h << " != " << kernel_.h;
  CHECK(fmap_w_.w == kernel_.w) << ", " << fmap_w_.w << " != " << kernel_.w;
  CHECK(fmap_w_.c == fmap_i_.c) << ", " << fmap_w_.c << " != " << fmap_i_.c;
  if (has_bias_) CHECK(fmap_b_.c == fmap_o_.c) << ", " << fmap_b_.c << " != " << fmap_o_.c;
}

template <typename T_in, typename T_w>
void Conv1dBase<T_in, T_w>::print_param() {
  print_conv_param();
}

template <typename T_in, typename T_w>
std::int64_t Conv1dBase<T_in, T_w>::get_workload() {
  // Counts a multiplication and an addition per tap. Kernel width 3, 8 output channels, output
  // width 10 and 4 input channels give 2 * 3 * 8 * 10 * 4 = 1920; the batch size is not a factor.
  workload_ = 2 * static_cast<std::int64_t>(kernel_.w) * fmap_o_.c * fmap_o_.w * fmap_i_.c;
  return workload_;
}

namespace {

std::string num(std::int64_t v) { return std::to_string(v); }

}  // namespace

// Returns the first broken rule instead of stopping, because read() only wants to know whether the
// weights can be packed, while check_geometry() turns the same answer into a fatal error. The
// order matters: stride and kernel are validated before window_fault() works with them.
template <typename T_in, typename T_w>
typename Conv1dBase<T_in, T_w>::Fault Conv1dBase<T_in, T_w>::geometry_fault() const {
  auto fault = [](const std::string& condition, const std::string& detail) -> Fault {
    return std::make_pair(condition, detail);
  };
  const std::string op = ", op " + tarq_op_->get_name() + ": ";
  if (stride_.w < 1) return fault("stride_.w >= 1", op + "stride " + num(stride_.w));
  if (kernel_.dilation_w < 1) return fault("kernel_.dilation_w >= 1", op + "dilation " + num(kernel_.dilation_w));
  if (kernel_.w < 0) return fault("kernel_.w >= 0", op + "kernel " + num(kernel_.w));
  // conv_range() and conv_gemm_thread() split a flat index into batch, width and channel only,
  // which holds just for height 1.
  if (fmap_o_.h != 1) return fault("fmap_o_.h == 1", ", " + num(fmap_o_.h) + " != 1");
  if (fmap_w_.n != fmap_o_.c) return fault("fmap_w_.n == fmap_o_.c", ", " + num(fmap_w_.n) + " != " + num(fmap_o_.c));
  if (fmap_w_.c != fmap_i_.c) return fault("fmap_w_.c == fmap_i_.c", ", " + num(fmap_w_.c) + " != " + num(fmap_i_.c));
  if (fmap_w_.w != kernel_.w) return fault("fmap_w_.w == kernel_.w", ", " + num(fmap_w_.w) + " != " + num(kernel_.w));
  if (fmap_o_.n != fmap_i_.n)
    return fault("fmap_o_.n == fmap_i_.n", op + "batch " + num(fmap_o_.n) + " != " + num(fmap_i_.n));
  // An empty output has no window to place, so the input width is not examined for it.
  if (fmap_o_.num() > 0) {
    if (Fault f = window_fault("w", "kernel_.", fmap_o_.w, stride_.w, kernel_.w, fmap_i_.w, op)) return f;
  }
  // The kernels need a bias value for each output channel, so a longer bias passes here, whereas
  // check_param() asks for equality.
  if (has_bias_ && fmap_b_.c < fmap_o_.c)
    return fault("fmap_b_.c >= fmap_o_.c", ", " + num(fmap_b_.c) + " < " + num(fmap_o_.c));
  return std::nullopt;
}

template <typename T_in, typename T_w>
void Conv1dBase<T_in, T_w>::check_geometry() const {
  const Fault fault = geometry_fault();
  if (fault) check_failed(fault->first, fault->second);
}

// ---------------------------------------------------------------------------------------
// Read

template <typename T_in, typename T_w>
void Conv1dBase<T_in, T_w>::read() {
  const CPUTensorBuffer* input = checked_at(checked_at(inputs_, input_arg_names[0]), 0);
  const CPUTensorBuffer* weights = checked_at(checked_at(inputs_, input_arg_names[1]), 0);
  const CPUTensorBuffer* bias = has_bias_ ? checked_at(checked_at(inputs_, input_arg_names[2]), 0) : nullptr;
  // Shapes the padders cannot take are left unbound here: conv() refuses them.
  data_in_ = nullptr;
  // The null set above doubles as a signal: it keeps the weights from being packed below and makes
  // conv() stop if there is output to compute.
  if (FMapPadder::fits(raw_fmap_i_, fmap_i_, pad_, dilation_)) {
    data_in_ = scratch_.take<T_in>(kPaddedInput, static_cast<std::uint64_t>(fmap_i_.num()));
    FMapPadder(raw_fmap_i_, fmap_i_, pad_, dilation_).run(input->data_as<T_in>(), data_in_, T_in(0));
  }
  data_w_ = weights->data_as<T_w>();
  // Only the gaps between taps are described here, with no border padding. The kernels step
  // through the input without skipping, so dilation has to be laid out in the weights as zeros:
  // taps a, b, c at dilation 2 are walked as a, 0, b, 0, c.
  const Stride_t taps{kernel_.dilation_h, kernel_.dilation_w, 1};
  if (kernel_.dilation_w != 1 && FMapPadder::fits(raw_fmap_w_, fmap_w_, Pad_t(), taps)) {
    T_w* dilated = scratch_.take<T_w>(kDilatedWeights, static_cast<std::uint64_t>(fmap_w_.num()));
    FMapPadder(raw_fmap_w_, fmap_w_, Pad_t(), taps).run(weights->data_as<T_w>(), dilated, T_w(0));
    data_w_ = dilated;
  }
  data_b_ = bias != nullptr ? bias->data_as<T_w>() : nullptr;
  data_o_ = output_->data_as<T_in>();
  // Needed when the weights have no taps: conv_gemm() then returns without writing, and the result
  // has to be 0 and not a former run's values.
  std::fill(data_o_, data_o_ + std::max<std::int64_t>(fmap_o_.num(), 0), T_in(0));
  // The fast direct kernel takes this run's weights repacked.
  packed_w_ = nullptr;
  if constexpr (std::is_same_v<T_in, float> && std::is_same_v<T_w, float>) {
    const int mode = CpuRunnerSettings::instance().get_run_mode();
    // Run modes 2 and 3 never reach conv_range(), so packing for them would be wasted. The
    // geometry is tested first because the packing reads data_w_ by the sizes in the shape.
    if (mode != 2 && mode != 3 && data_in_ != nullptr && !geometry_fault() && fmap_o_.num() > 0) {
      const DirectConvShape shape = direct_shape();
      packed_w_ = scratch_.take<float>(kPackedWeights, static_cast<std::uint64_t>(direct_conv_packed_size(shape)));
      direct_conv_pack(data_w_, packed_w_, shape, 0, direct_conv_packed_blocks(shape));
    }
  }
}

// ---------------------------------------------------------------------------------------
// Path choice and kernels

template <typename T_in, typename T_w>
void Conv1dBase<T_in, T_w>::conv() {
  // Comes before the division by output sizes and the pointer arithmetic in the kernels, which
  // rely on these rules.
  check_geometry();
  // Placed ahead of the null test, so an empty output is no error even when the padded input could
  // not be formed.
  if (fmap_o_.num() == 0) return;
  // read() leaves the input unbound when the pads would crop it away entirely.
  if (data_in_ == nullptr)
    check_failed("data_in_ != nullptr", ", op " + tarq_op_->get_name() + ": the padded input cannot be formed");
  switch (CpuRunnerSettings::instance().get_run_mode()) {
    case 1:
      return conv_normal_thread();
    case 2:
      return conv_gemm();
    case 3:
      return conv_gemm_thread();
    default:
      return conv_normal();
  }
}

// Expresses the 1-D case as a 2-D one of height 1. read() packs with this shape and conv_range()
// computes with it, so both have to see the same sizes.
template <typename T_in, typename T_w>
DirectConvShape Conv1dBase<T_in, T_w>::direct_shape() const {
  DirectConvShape s;
  s.batch = fmap_o_.n;
  s.in_h = 1;
  s.in_w = fmap_i_.w;
  s.in_c = fmap_i_.c;
  s.out_h = 1;
  s.out_w = fmap_o_.w;
  s.out_c = fmap_o_.c;
  s.kernel_h = 1;
  s.kernel_w = kernel_.w;
  s.stride_h = 1;
  s.stride_w = stride_.w;
  return s;
}

template <typename T_in, typename T_w>
T_in Conv1dBase<T_in, T_w>::conv_one(std::int64_t n, std::int64_t h, std::int64_t w, std::int64_t oc) const {
  const std::int64_t C = fmap_i_.c;
  // Start of the window in the padded input. For batch 0, stride 2, 4 channels and depth 1, output
  // position 3 starts at element 3 * 2 * 4 = 24.
  const T_in* in = data_in_ + ((n * fmap_i_.h + h * stride_.h) * fmap_i_.w + w * stride_.w) * fmap_i_.d * C;
  const T_w* row = data_w_ + oc * fmap_w_.h * fmap_w_.w * fmap_w_.d * fmap_w_.c;
  T_in acc = 0;
  for (std::int64_t kw = 0; kw < kernel_.w; ++kw)
    for (std::int64_t ic = 0; ic < C; ++ic)
      acc = detail::mac_step<T_in, T_w>(acc, in[kw * fmap_i_.d * C + ic], row[kw * fmap_w_.c * fmap_w_.d + ic]);
  return acc;
}

// Computes the output elements [begin, end) by flat index, which lets the sequential and the
// threaded path share it.
template <typename T_in, typename T_w>
void Conv1dBase<T_in, T_w>::conv_range(std::int64_t begin, std::int64_t end) {
  if constexpr (std::is_same_v<T_in, float> && std::is_same_v<T_w, float>) {
    if (packed_w_ != nullptr) return direct_conv(data_in_, packed_w_, data_o_, direct_shape(), begin, end);
  }
  const std::int64_t C = fmap_o_.c, W = fmap_o_.w;
  for (std::int64_t f = begin; f < end; ++f) {
    // p is the position across the batch. With 8 channels and width 10, f = 85 gives p = 10, hence
    // batch 1, position 0 and channel 5.
    const std::int64_t p = f / C;
    data_o_[f] = conv_one(p / W, 0, p % W, f % C);
  }
}

template <typename T_in, typename T_w>
void Conv1dBase<T_in, T_w>::conv_normal() {
  conv_range(0, fmap_o_.num());
}

template <typename T_in, typename T_w>
void Conv1dBase<T_in, T_w>::conv_normal_thread() {
  // The tasks share input and weights for reading only, and the scalar loop writes no element
  // outside its own range, so it takes no lock.
  run_tasks(fmap_o_.num(), thread_num_, [this](std::int64_t begin, std::int64_t end) { conv_range(begin, end); });
}

// Only the <float,float> pair differs from conv_one(), by summing in bfp_mac(). For other pairs
// run mode 3 computes each element as the scalar path does.
template <typename T_in, typename T_w>
T_in Conv1dBase<T_in, T_w>::conv_gemm_one(std::int64_t n, std::int64_t w, std::int64_t oc) const {
  if constexpr (std::is_same_v<T_in, float> && std::is_same_v<T_w, float>) {
    const float* in = data_in_ + (n * fmap_i_.h * fmap_i_.w + w * stride_.w) * fmap_i_.d * fmap_i_.c;
    float out = 0;
    bfp_mac(in, data_w_ + oc * fmap_w_.h * fmap_w_.w * fmap_w_.d * fmap_w_.c, &out, fmap_i_, fmap_w_, kernel_);
    return out;
  } else {
    return conv_one(n, 0, w, oc);
  }
}

template <typename T_in, typename T_w>
void Conv1dBase<T_in, T_w>::conv_gemm_thread() {
  const std::int64_t C = fmap_o_.c, W = fmap_o_.w;
  run_tasks(fmap_o_.num(), thread_num_, [this, C, W](std::int64_t begin, std::int64_t end) {
    for (std::int64_t f = begin; f < end; ++f) {
      const std::int64_t p = f / C;
      data_o_[f] = conv_gemm_one(p / W, p % W, f % C);
    }
  });
}

template <typename T_in, typename T_w>
void Conv1dBase<T_in, T_w>::conv_gemm() {
  const std::int64_t K = fmap_w_.h * fmap_w_.w * fmap_w_.c;
  // Without taps every sum is the 0 read() wrote.
  if (K == 0) return;
  // One row per output position, holding the K input values under its window. The sums then become
  // a matrix product of these rows with the filters, each filter being K weights long.
  const FMap_t columns_fmap(fmap_o_.n, fmap_o_.h, fmap_o_.w, 1, K);
  T_in* columns = scratch_.take<T_in>(kColumns, static_cast<std::uint64_t>(columns_fmap.num()));
  Im2Col(fmap_i_, columns_fmap, fmap_w_, kernel_, stride_).run(data_in_, columns);
  gemm<T_in, T_w>(columns, data_w_, data_o_, fmap_o_.n * fmap_o_.h * fmap_o_.w, fmap_o_.c, K);
  // The column matrix can be far larger than the input, as overlapping windows repeat values, and
  // nothing reads it after the product.
  scratch_.release(kColumns);
}

// ---------------------------------------------------------------------------------------
// Conv1d

template <typename T_in, typename T_w>
Conv1d<T_in, T_w>::Conv1d(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                          CPUTensorBuffer* output)
    : Conv1dBase<T_in, T_w>(subgraph, op, std::move(inputs), output, "Conv1d") {
  // Has to run in the constructor: kernel_, stride_ and the final shapes are what read() and the
  // checks work with.
  set_conv1d_window(op, this->kernel_, this->fmap_w_, this->stride_, this->pad_, this->fmap_i_, this->fmap_o_);
}

template <typename T_in, typename T_w>
void Conv1d<T_in, T_w>::calculate() {
  this->conv();
  if constexpr (std::is_same_v<T_in, float>) {
    // The fast direct kernel stores every NaN as the canonical one; the other float paths
    // (and a bias added after that kernel) store theirs so too, the bias in the same pass.
    // The block floating point sums of <float,float> in run mode 3 keep their own.
    const bool bfp = std::is_same_v<T_w, float> && CpuRunnerSettings::instance().get_run_mode() == 3;
    // Packed weights without a bias need no second pass, since the direct kernel already stored
    // its NaNs in the common form. When this pass does run, it returns from calculate(), so the
    // bias is not added again below.
    if (!bfp && (this->packed_w_ == nullptr || this->has_bias_))
      return finish_float_output(this->data_o_, this->has_bias_ ? this->data_b_ : nullptr,
                                 std::max<std::int64_t>(this->fmap_o_.num(), 0), this->fmap_o_.c);
  }
  // Reached by integer inputs, by packed float sums without a bias, and by <float,float> in run
  // mode 3, where the bias is added with no NaN pass.
  if (!this->has_bias_) return;
  // Integer kernels have no bias step here, so an op that carries one ends the process.
  if constexpr (std::is_integral_v<T_in>)
    LOG(FATAL) << "Pls do not use conv_base's bias while do conv-fix!";
  else
    add_channel_bias(this->data_o_, this->data_b_, this->fmap_o_.num(), this->fmap_o_.c);
}

#define WESK_CPU_CONV1D(T_in, T_w)        \
  template class Conv1dBase<T_in, T_w>; \
  template class Conv1d<T_in, T_w>;
// Expands the macro for the type pairs of the shared list, instantiating base and derived class
// together.
WESK_CPU_CONV_PAIRS(WESK_CPU_CONV1D)

}  // namespace wesk::cpu
