/*
 * Carries a depthwise op from tensor shapes to finished output. A derived constructor calls
 * bind_shapes() and then sets the window; read() binds the buffers, forming a padded input or
 * dilated weights in scratch only when needed; dwconv() checks the geometry, splits the output
 * positions into tasks and hands them to dwconv_rows. The bias is added during the store for float
 * and double outputs, while fix-point ops pass the raw sums to fix_output(). The pointers read()
 * sets are shared by the later steps, so it has to run before them.
 */
#include "op/dwconv_base.h"

#include <glog/logging.h>

#include <algorithm>
#include <type_traits>
#include <utility>

#include "cpu_helper.h"
#include "cpu_op_choice.h"
#include "cpu_split.h"
#include "cpu_util.h"

namespace wesk::cpu {

namespace {

std::string num(std::int64_t v) { return std::to_string(v); }

// Output bytes per piece of the depthwise kernel when range work follows it: a piece and
// the input rows it reads stay in a core's second-level cache (pieces of 64 KB measured
// slower on the network benchmark, their per-call setup and row cuts adding up).
constexpr std::int64_t kRangeWorkBytes = 256 * 1024;

}  // namespace

// Tests run in order and the first failure is returned as a condition text and a detail text, so
// the caller decides how to report it. Strides and dilations come before the shape relations, and
// the window reach comes after them because it relies on matching kernel extents.
std::optional<std::pair<std::string, std::string>> dwconv_geometry_fault(const DWConvGeometry& g,
                                                                        const std::string& op_name) {
  using Fault = std::optional<std::pair<std::string, std::string>>;
  auto fault = [](const std::string& condition, const std::string& detail) -> Fault {
    return std::make_pair(condition, detail);
  };
  const std::string op = ", op " + op_name + ": ";
  const FMap_t &fi = g.fmap_i, &fw = g.fmap_w, &fo = g.fmap_o;
  const Kernel_t& k = g.kernel;
  if (!(g.stride.h >= 1 && g.stride.w >= 1))
    return fault("stride_.h >= 1 && stride_.w >= 1", op + "stride h " + num(g.stride.h) + ", w " + num(g.stride.w));
  if (!(k.dilation_h >= 1 && k.dilation_w >= 1))
    return fault("kernel_.dilation_h >= 1 && kernel_.dilation_w >= 1",
                 op + "dilation h " + num(k.dilation_h) + ", w " + num(k.dilation_w));
  if (!(g.dilation.h >= 1 && g.dilation.w >= 1 && g.dilation.d >= 1))
    return fault("dilation_.h >= 1 && dilation_.w >= 1 && dilation_.d >= 1",
                 op + "input steps " + num(g.dilation.h) + ", " + num(g.dilation.w) + ", " + num(g.dilation.d));
  // fw.n is the channel multiplier: 2 filters for each of 32 input channels need exactly 64 output
  // channels.
  if (fw.n * fw.c != fo.c)
    return fault("fmap_w_.n * fmap_w_.c == fmap_o_.c", ", " + num(fw.n) + "*" + num(fw.c) + " != " + num(fo.c));
  if (fw.c != fi.c) return fault("fmap_w_.c == fmap_i_.c", ", " + num(fw.c) + " != " + num(fi.c));
  if (fw.h != k.h) return fault("fmap_w_.h == kernel_.h", ", " + num(fw.h) + " != " + num(k.h));
  if (fw.w != k.w) return fault("fmap_w_.w == kernel_.w", ", " + num(fw.w) + " != " + num(k.w));
  if (fo.n != fi.n) return fault("fmap_o_.n == fmap_i_.n", op + "batch " + num(fo.n) + " != " + num(fi.n));
  if (!(fi.d == 1 && fw.d == 1 && fo.d == 1))
    return fault("fmap_i_.d == 1 && fmap_w_.d == 1 && fmap_o_.d == 1",
                 op + "depth " + num(fi.d) + ", " + num(fw.d) + ", " + num(fo.d));
  // An empty output reads no input, so its window reach is not tested. Otherwise the last window
  // has to end inside the padded input: 5 output rows at stride 2 with a kernel 3 high reach (5 -
  // 1) * 2 + 3 = 11 rows.
  if (fo.num() > 0) {
    // A smaller output (a transposed one) is the top-left part of the result.
    if (Fault f = window_fault("h", "fmap_w_.", fo.h, g.stride.h, fw.h, fi.h, op)) return f;
    if (Fault f = window_fault("w", "fmap_w_.", fo.w, g.stride.w, fw.w, fi.w, op)) return f;
  }
  // A longer bias passes here since the kernel reads just the first fo.c values;
  // check_dwconv_shapes() is stricter and wants equal counts.
  if (g.has_bias && g.fmap_b.c < fo.c)
    return fault("fmap_b_.c >= fmap_o_.c", ", " + num(g.fmap_b.c) + " < " + num(fo.c));
  return std::nullopt;
}

// A failed CHECK ends the process. These are the shape relations alone; strides, dilations, batch,
// depth and window reach are left to dwconv_geometry_fault(), which dwconv() runs on its own.
void check_dwconv_shapes(const DWConvGeometry& g) {
  // Named as the fields, for the texts of the checks.
  const FMap_t &fmap_i_ = g.fmap_i, &fmap_w_ = g.fmap_w, &fmap_b_ = g.fmap_b, &fmap_o_ = g.fmap_o;
  const Kernel_t& kernel_ = g.kernel;
  CHECK(fmap_w_.n * fmap_w_.c == fmap_o_.c) << ", " << fmap_w_.n << "*" << fmap_w_.c << " != " << fmap_o_.c;
  CHECK(fmap_w_.h == kernel_.h) << ", " << fmap_w_.h << " != " << kernel_.h;
  CHECK(fmap_w_.w == kernel_.w) << ", " << fmap_w_.w << " != " << kernel_.w;
  CHECK(fmap_w_.c == fmap_i_.c) << ", " << fmap_w_.c << " != " << fmap_i_.c;
  if (g.has_bias) CHECK(fmap_b_.c == fmap_o_.c) << ", " << fmap_b_.c << " != " << fmap_o_.c;
}

// ---------------------------------------------------------------------------------------
// DWConvCommon

template <typename T_in, typename T_w>
const std::vector<std::string> DWConvCommon<T_in, T_w>::input_arg_names = {"input", "weights", "bias"};

template <typename T_in, typename T_w>
DWConvCommon<T_in, T_w>::DWConvCommon(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                                      CPUTensorBuffer* output, const std::string& class_name)
    : CPUOPBase(subgraph, op, std::move(inputs), output),
      class_name_(class_signature(class_name, {elem_of<T_in>(), elem_of<T_w>()})) {}

template <typename T_in, typename T_w>
DWConvCommon<T_in, T_w>::~DWConvCommon() = default;

// Called from the constructors of the 1-D and 2-D bases, which pass their own shape rules as
// function pointers. The raw maps keep the shapes of the tensors as stored, while fmap_i_ and
// fmap_w_ start as copies that the window setup may enlarge for padding and dilation. read() later
// needs both versions to know what to copy where.
template <typename T_in, typename T_w>
void DWConvCommon<T_in, T_w>::bind_shapes(FMapOf operand, FMapOf output, std::size_t pad_values) {
  const tarq::Op* op = tarq_op_;
  raw_fmap_i_ = operand(find_input_tensor(op, input_arg_names[0]));
  fmap_i_ = raw_fmap_i_;
  raw_fmap_w_ = operand(find_input_tensor(op, input_arg_names[1]));
  fmap_w_ = raw_fmap_w_;
  has_bias_ = op->get_input_num(input_arg_names[2]) > 0;
  const tarq::Tensor* bias = has_bias_ ? find_input_tensor(op, input_arg_names[2]) : nullptr;
  if (has_bias_) fmap_b_ = conv_bias_fmap(bias);
  fmap_o_ = output(op->get_output_tensor());
  pad_ = conv_given_pad(op, std::is_integral_v<T_in>, pad_values);
  // A buffer of other elements would be read or written in words of another size.
  check_holds_elements(class_name_, "output", elem_of<T_in>(), op->get_output_tensor());
  if (has_bias_) check_holds_elements(class_name_, "bias", elem_of<T_w>(), bias);
  thread_num_ = get_thread_num();
  // A negative element count is taken as 0, so the share per task is not computed from it.
  thread_workload_ = thread_workload(std::max<std::int64_t>(fmap_o_.num(), 0));
}

template <typename T_in, typename T_w>
void DWConvCommon<T_in, T_w>::print_param() {
  print_conv_param();
}

// Rebinds every data pointer on each call. Pointers that depend on a fitting shape are cleared
// first, so a failed fit leaves null for dwconv() to detect instead of a pointer from an earlier
// run.
template <typename T_in, typename T_w>
void DWConvCommon<T_in, T_w>::read() {
  const CPUTensorBuffer* input = checked_at(checked_at(inputs_, input_arg_names[0]), 0);
  const CPUTensorBuffer* weights = checked_at(checked_at(inputs_, input_arg_names[1]), 0);
  const CPUTensorBuffer* bias = has_bias_ ? checked_at(checked_at(inputs_, input_arg_names[2]), 0) : nullptr;
  // Shapes the padders cannot take stay unbound: dwconv() refuses them.
  data_in_ = nullptr;
  source_ = {};
  if (FMapPadder::fits(raw_fmap_i_, fmap_i_, pad_, dilation_)) {
    // With pad top 1 and left 1, padded pixel (0, 0) maps to source pixel (-1, -1), which lies
    // outside the source and counts as zero. Input steps above 1 put gaps between pixels, which an
    // offset alone cannot express, so they take the copy.
    if (!padded_copy_ && dilation_.h == 1 && dilation_.w == 1 && dilation_.d == 1) {
      // The kernel reads the zeros of the padding itself: no copy.
      source_ = {input->data_as<const T_in>(), raw_fmap_i_.h, raw_fmap_i_.w, pad_.t, pad_.l};
    } else {
      data_in_ = scratch_.take<T_in>(kPaddedInput, static_cast<std::uint64_t>(fmap_i_.num()));
      FMapPadder(raw_fmap_i_, fmap_i_, pad_, dilation_).run(input->data_as<T_in>(), data_in_, T_in(0));
      // The copy already contains its border, hence the padded extents and zero offsets.
      source_ = {data_in_, fmap_i_.h, fmap_i_.w, 0, 0};
    }
  }
  data_w_ = weights->data_as<T_w>();
  // Dilation is turned into a larger kernel with zero taps, so dwconv_rows needs no dilation of
  // its own. Three taps at dilation 2 become w0 0 w1 0 w2, width 5, and kernel_.w has to hold that
  // 5 to pass the geometry check.
  if (kernel_.dilation_h != 1 || kernel_.dilation_w != 1) {
    const Stride_t taps{kernel_.dilation_h, kernel_.dilation_w, 1};
    // Cleared before the fit test: keeping the undilated pointer would let the kernel read past
    // the smaller stored weights.
    data_w_ = nullptr;
    if (FMapPadder::fits(raw_fmap_w_, fmap_w_, Pad_t(), taps)) {
      T_w* dilated = scratch_.take<T_w>(kDilatedWeights, static_cast<std::uint64_t>(fmap_w_.num()));
      FMapPadder(raw_fmap_w_, fmap_w_, Pad_t(), taps).run(weights->data_as<T_w>(), dilated, T_w(0));
      data_w_ = dilated;
    }
  }
  data_b_ = bias != nullptr ? bias->data_as<T_w>() : nullptr;
  data_o_ = output_->data_as<T_in>();
}

template <typename T_in, typename T_w>
DWConvGeometry DWConvCommon<T_in, T_w>::geometry() const {
  return {raw_fmap_i_, fmap_i_, raw_fmap_w_, fmap_w_, fmap_b_, fmap_o_, pad_, kernel_, stride_, dilation_, has_bias_};
}

template <typename T_in, typename T_w>
DWConvView<T_in, T_w> DWConvCommon<T_in, T_w>::view() const {
  return {fmap_w_, fmap_o_, stride_, data_w_, data_o_};
}

template <typename T_in, typename T_w>
void DWConvCommon<T_in, T_w>::dwconv(bool with_bias) {
  // The geometry is checked before the empty-output return, so a malformed op is fatal even with
  // nothing to compute. The null test comes after that return, so an empty op may have unbound
  // input or weights.
  const auto fault = dwconv_geometry_fault(geometry(), tarq_op_->get_name());
  if (fault) check_failed(fault->first, fault->second);
  if (fmap_o_.num() == 0) return;
  if (source_.data == nullptr || data_w_ == nullptr)
    check_failed("data_in_ != nullptr && data_w_ != nullptr",
                 ", op " + tarq_op_->get_name() + ": the padded input or the dilated weights cannot be formed");
  const DWConvView<T_in, T_w> v = view();
  const DWConvSource<T_in> src = source_;
  // An integer output ignores with_bias: its bias belongs to the fix-point output stage, at the
  // scale of the sums.
  const T_w* bias = with_bias && has_bias_ && !std::is_integral_v<T_in> ? data_b_ : nullptr;
  // Work is counted in whole positions (n, y, x), so all channels of one pixel stay in the same
  // task. Depth can be left out because the geometry check requires it to be 1.
  const std::int64_t positions = fmap_o_.n * fmap_o_.h * fmap_o_.w;
  const std::int64_t C = fmap_o_.c;
  // The lambda holds v and src by reference, so both have to outlive every task that runs it.
  auto body = [this, &v, &src, bias, C](std::int64_t begin, std::int64_t end) {
    // Without range work the whole range is stored in one call, unclamped.
    if (!range_work_on()) return dwconv_rows(v, src, bias, StoreClamp::none, begin, end);
    const StoreClamp clamp = store_clamp();
    // Pieces whose output the range work still finds in this core's cache.
    const std::int64_t piece = std::max<std::int64_t>(1, kRangeWorkBytes / (std::max<std::int64_t>(C, 1) * sizeof(T_in)));
    // For 64 float channels a piece is 262144 / (64 * 4) = 1024 positions. A position larger than
    // the budget would give 0, so the minimum of 1 keeps this loop advancing; the last piece is
    // cut at end.
    for (std::int64_t b = begin; b < end;) {
      const std::int64_t e = std::min(end, b + piece);
      dwconv_rows(v, src, bias, clamp, b, e);
      // Range work counts elements, not positions: positions 10 to 20 with 64 channels are
      // elements 640 to 1280. It has to follow the store of the same piece, whose values it works
      // on.
      run_range_work(b * C, e * C);
      b = e;
    }
  };
  if (CpuRunnerSettings::instance().get_run_mode() == 0) return body(0, positions);
  // A task's positions: a fair share, at least a few thousand multiply-adds, its output
  // starting on a cache line of its own.
  const std::int64_t per_position = fmap_w_.n * fmap_w_.h * fmap_w_.w * fmap_w_.c;
  // per_position is the multiply-adds of one pixel over all its output channels: multiplier 2, a 3
  // x 3 kernel and 32 input channels give 576.
  run_unit_tasks(positions, fmap_o_.c * static_cast<std::int64_t>(sizeof(T_in)), per_position, thread_num_, body);
}

template <typename T_in, typename T_w>
void DWConvCommon<T_in, T_w>::dwconv_and_bias() {
  // Integer instances keep two passes: add_bias() returns at once without a bias and is fatal with
  // one, so integer ops that have a bias use fix_output() instead.
  if constexpr (std::is_integral_v<T_in>) {
    dwconv();
    add_bias();
  } else {
    // With the bias in the store every range is final when stored.
    Run run(*this,
            std::is_same_v<T_in, float> && std::is_same_v<T_w, float> &&
                !CpuRunnerSettings::instance().get_dump_op_output(),
            data_o_);
    // The Run is set up before this call because the tasks ask range_work_on() while storing, and
    // it is finished only once dwconv() has returned. No add_bias() may follow, or the bias would
    // count twice.
    dwconv(true);
    run.finish();
  }
}

template <typename T_in, typename T_w>
void DWConvCommon<T_in, T_w>::add_bias() {
  if (!has_bias_) return;
  if constexpr (std::is_integral_v<T_in>)
    LOG(FATAL) << "Pls do not use dwconv_base's bias while do dwconv-fix!";
  else
    add_channel_bias(data_o_, data_b_, std::max<std::int64_t>(fmap_o_.num(), 0), fmap_o_.c);
}

// Rewrites the sums in data_o_ in place, so dwconv() has to come first and this may run once per
// result. A null bias pointer stands for an op without one.
template <typename T_in, typename T_w>
void DWConvCommon<T_in, T_w>::fix_output(const FixOutputStage& stage) {
  fix_output_stage(data_o_, has_bias_ ? data_b_ : nullptr, std::max<std::int64_t>(fmap_o_.num(), 0), fmap_o_.c,
                   stage);
}

// ---------------------------------------------------------------------------------------
// DWConvBase

template <typename T_in, typename T_w>
DWConvBase<T_in, T_w>::DWConvBase(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                                  CPUTensorBuffer* output, const std::string& class_name)
    : DWConvCommon<T_in, T_w>(subgraph, op, std::move(inputs), output, class_name) {
  this->bind_shapes(&conv_operand_fmap, &conv_output_fmap, 4);
}

template <typename T_in, typename T_w>
DWConvBase<T_in, T_w>::~DWConvBase() = default;

// Returns height first, then width, each from the padded and the raw extent under the pad mode. It
// is virtual so a derived op with another output rule can keep the rest of check_param().
template <typename T_in, typename T_w>
std::pair<std::int32_t, std::int32_t> DWConvBase<T_in, T_w>::expected_output() const {
  return {conv_output_extent(this->pad_.mode, static_cast<double>(this->fmap_i_.h),
                             static_cast<double>(this->raw_fmap_i_.h), this->kernel_.h, this->stride_.h),
          conv_output_extent(this->pad_.mode, static_cast<double>(this->fmap_i_.w),
                             static_cast<double>(this->raw_fmap_i_.w), this->kernel_.w, this->stride_.w)};
}

template <typename T_in, typename T_w>
void DWConvBase<T_in, T_w>::check_param() {
  // Local names equal to the fields keep "this->" out of the condition text that CHECK prints.
  const CPUInputs& inputs_ = this->inputs_;
  const FMap_t& fmap_o_ = this->fmap_o_;
  CHECK(inputs_.size() >= 2 && inputs_.size() <= 3) << ", Err: inputs size is " << inputs_.size();
  const auto [dst_h, dst_w] = expected_output();
  CHECK(dst_h == fmap_o_.h) << ", " << dst_h << " != " << fmap_o_.h;
  CHECK(dst_w == fmap_o_.w) << ", " << dst_w << " != " << fmap_o_.w;
  check_dwconv_shapes(this->geometry());
}

template <typename T_in, typename T_w>
std::int64_t DWConvBase<T_in, T_w>::get_workload() {
  // Casting the first factor keeps the product in 64 bits. A 3 x 3 kernel, a 112 x 112 output and
  // 32 channels give 2 * 9 * 12544 * 32 = 7225344.
  this->workload_ = 2 * static_cast<std::int64_t>(this->kernel_.w) * this->kernel_.h * this->fmap_o_.w *
                    this->fmap_o_.h * this->fmap_i_.c;
  return this->workload_;
}

#define WESK_CPU_DWCONV_BASE(T_in, T_w) \
  template class DWConvCommon<T_in, T_w>; \
  template class DWConvBase<T_in, T_w>;
WESK_CPU_CONV_PAIRS(WESK_CPU_DWCONV_BASE)

}  // namespace wesk::cpu
