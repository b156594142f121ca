#include "op/conv_base.h"

#include <glog/logging.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <type_traits>
#include <utility>

#include "alg/conv_2_gemm.h"
#include "cpu_helper.h"
#include "cpu_op_choice.h"
#include "cpu_split.h"
#include "cpu_util.h"
#include "fix_rescale.h"
#include "op/fix_output_stage.h"
#include "q_fixed_point.h"

namespace wesk::cpu {

// ---------------------------------------------------------------------------------------
// Flat index and transpose helpers

namespace {

std::vector<std::int64_t> row_major_strides(const std::vector<int>& shape) {
  std::vector<std::int64_t> strides(shape.size(), 1);
  for (size_t i = shape.size(); i-- > 1;) strides[i - 1] = strides[i] * shape[i];
  return strides;
}

}  // namespace

std::int64_t coord_to_index(const std::vector<int>& coord, const std::vector<int>& shape) {
  const std::vector<std::int64_t> strides = row_major_strides(shape);
  std::int64_t index = 0;
  for (size_t i = 0; i < shape.size(); ++i) index += static_cast<std::int64_t>(coord[i]) * strides[i];
  return index;
}

std::vector<int> index_to_coord(std::int64_t index, const std::vector<int>& shape) {
  const std::vector<std::int64_t> strides = row_major_strides(shape);
  std::vector<int> coord(shape.size());
  for (size_t i = 0; i < shape.size(); ++i) {
    coord[i] = static_cast<int>(index / strides[i]);
    index %= strides[i];
  }
  return coord;
}

template <typename T>
std::vector<T> transpose_data(const std::vector<T>& data, const std::vector<int>& shape,
                              const std::vector<int>& order) {
  std::int64_t count = shape.empty() ? 0 : 1;
  for (int d : shape) count *= d;
  std::vector<int> new_shape(order.size());
  for (size_t j = 0; j < order.size(); ++j) new_shape[j] = shape[order[j]];
  std::vector<T> result = data;
  std::vector<int> permuted(shape.size());
  for (std::int64_t i = 0; i < count; ++i) {
    const std::vector<int> coord = index_to_coord(i, shape);
    for (size_t j = 0; j < shape.size(); ++j) permuted[j] = coord[order[j]];
    result[coord_to_index(permuted, new_shape)] = data[i];
  }
  return result;
}

template std::vector<int> transpose_data(const std::vector<int>&, const std::vector<int>&, const std::vector<int>&);
template std::vector<float> transpose_data(const std::vector<float>&, const std::vector<int>&, const std::vector<int>&);
template std::vector<double> transpose_data(const std::vector<double>&, const std::vector<int>&,
                                            const std::vector<int>&);

void print_conv_param() { (void)CpuRunnerSettings::instance().get_dump_op_output(); }

// ---------------------------------------------------------------------------------------
// Block floating point

namespace {

std::uint32_t exponent_field(float x) { return (std::bit_cast<std::uint32_t>(x) >> 23) & 0xFFu; }

// Nearest integral value under a rounding code of the block converters.
float bfp_round(float v, std::int32_t mode) {
  if (mode == 2) return round_half_even(v);
  const float r = std::round(v);  // ties away from zero
  // Code 1: a negative tie goes up instead (|v| < 2^23 on a tie, so r - v is exact).
  if (mode == 1 && v < 0 && r - v == -0.5f) return r + 1.0f;
  return r;
}

void check_block_setting(bool holds, const std::string& condition, const std::string& name, std::int64_t value) {
  if (!holds) check_failed(condition, ", \"" + name + "\" is " + std::to_string(value));
}

}  // namespace

void to_bfp_block(const float* in, float* out, std::int32_t end, std::int32_t start, std::int32_t step,
                  std::int32_t width, std::int32_t mode) {
  if (step < 1) step = 1;
  std::uint32_t c = 0;
  for (std::int64_t i = start; i < end; i += step) {
    const std::uint32_t field = exponent_field(in[i]);
    if (field != 0xFFu) c = std::max(c, field);
  }
  const std::int32_t ce = static_cast<std::int32_t>(c);
  float scale = std::ldexp(1.0f, ce - width - 117);
  std::int32_t e = ce - 127;
  // A mantissa of the largest elements that rounds out of [-128, 128) takes the next exponent.
  for (std::int64_t i = start; i < end; i += step) {
    if (exponent_field(in[i]) != c) continue;
    const float q = bfp_round(in[i] / scale, mode);
    if (q >= 128.0f || q < -128.0f) {
      e = ce - 126;
      scale *= 2.0f;
      break;
    }
  }
  const double low = -std::ldexp(1.0, e + width - 9), high = (std::ldexp(1.0, width - 9) - 1.0) * std::ldexp(1.0, e);
  for (std::int64_t i = start; i < end; i += step) {
    if (exponent_field(in[i]) == 0xFFu) {
      out[i] = in[i];
      continue;
    }
    const float o = bfp_round(in[i] / scale, mode) * scale;
    out[i] = static_cast<float>(std::clamp(static_cast<double>(o), low, high));
  }
}

void to_bfp(const float* in, float* out, std::int32_t n, std::int32_t width, std::int32_t block_size,
            std::int32_t mode) {
  check_block_setting(block_size >= 1, "block_size >= 1", "block_size", block_size);
  for (std::int64_t start = 0; start < n; start += block_size) {
    const std::int64_t end = std::min<std::int64_t>(start + block_size, n);
    to_bfp_block(in, out, static_cast<std::int32_t>(end), static_cast<std::int32_t>(start), 1, width, mode);
  }
}

void to_bfp_prime_shared(const float* in, float* out, std::int32_t n, std::int32_t width, std::int32_t block_size,
                         std::int32_t sub_block_size, std::int32_t sub_block_shift_bits, std::int32_t mode) {
  check_block_setting(block_size >= 1, "block_size >= 1", "block_size", block_size);
  check_block_setting(sub_block_size >= 1, "sub_block_size >= 1", "sub_block_size", sub_block_size);
  check_block_setting(sub_block_shift_bits >= 0 && sub_block_shift_bits <= 30,
                      "sub_block_shift_bits >= 0 && sub_block_shift_bits <= 30", "sub_block_shift_bits",
                      sub_block_shift_bits);
  const std::int64_t limit = (std::int64_t{1} << sub_block_shift_bits) - 1;
  // Rounding up never makes a mantissa reach 2^(width - 8): such a one stays truncated.
  const std::int64_t cap = width >= 8 && width - 8 < 62 ? std::int64_t{1} << (width - 8) : -1;
  const float nan = std::bit_cast<float>(0x7FFFFFFFu);
  for (std::int64_t b0 = 0; b0 < n; b0 += block_size) {
    const std::int64_t b1 = std::min<std::int64_t>(b0 + block_size, n);
    const std::int64_t E = max_exponent(in + b0, static_cast<std::int32_t>(b1 - b0));
    for (std::int64_t s0 = b0; s0 < b1; s0 += sub_block_size) {
      const std::int64_t s1 = std::min<std::int64_t>(s0 + sub_block_size, b1);
      const std::int64_t h = max_exponent(in + s0, static_cast<std::int32_t>(s1 - s0));
      const std::int64_t exponent = E - std::min(limit, E - h);
      const double unit = std::ldexp(1.0, static_cast<int>(exponent - width - 117));
      for (std::int64_t i = s0; i < s1; ++i) {
        if (E == 0xFF) {
          out[i] = nan;
          continue;
        }
        const std::uint32_t bits = std::bit_cast<std::uint32_t>(in[i]);
        const bool negative = (bits >> 31) != 0;
        const std::int64_t x = exponent_field(in[i]);
        std::int64_t q = (bits & 0x7FFFFFu) | (x != 0 ? 0x800000u : 0u);
        const std::int64_t k = exponent - x + 33 - width;
        if (k >= 26) {
          q = 0;
        } else if (k >= 1) {
          const std::int64_t rest = q & ((std::int64_t{1} << k) - 1), half = std::int64_t{1} << (k - 1);
          q >>= k;
          bool up = rest > half;
          if (rest == half) up = mode == 0 || (mode == 1 && !negative) || (mode == 2 && (q & 1) != 0);
          if (up && q + 1 != cap) ++q;
        }
        const double value = static_cast<double>(q) * unit;
        out[i] = static_cast<float>(negative ? -value : value);
      }
    }
  }
}

// ---------------------------------------------------------------------------------------
// Construction

FMap_t conv_operand_fmap(const tarq::Tensor* tarq_tensor_i) {
  CHECK(tarq_tensor_i != nullptr);
  const std::vector<int> tarq_tensor_i_dims = tarq_tensor_i->get_shape();
  CHECK(tarq_tensor_i_dims.size() >= 4) << ", " << tarq_tensor_i_dims.size() << " < 4";
  return FMap_t(tarq_tensor_i_dims);
}

FMap_t conv_bias_fmap(const tarq::Tensor* tarq_tensor_i) {
  CHECK(tarq_tensor_i != nullptr);
  const std::vector<int> tarq_tensor_i_dims = tarq_tensor_i->get_shape();
  CHECK(tarq_tensor_i_dims.size() == 1) << ", " << tarq_tensor_i_dims.size() << " != 1";
  return FMap_t(tarq_tensor_i_dims);
}

FMap_t conv_output_fmap(const tarq::Tensor* tarq_tensor_o) {
  CHECK(tarq_tensor_o != nullptr);
  const std::vector<int> tarq_tensor_o_dims = tarq_tensor_o->get_shape();
  CHECK(tarq_tensor_o_dims.size() >= 4) << ", " << tarq_tensor_o_dims.size() << " < 4";
  return FMap_t(tarq_tensor_o_dims);
}

Pad_t conv_given_pad(const tarq::Op* op, bool integral, std::size_t values) {
  const std::string mode = integral ? "FLOOR" : op->get_attr<std::string>("pad_mode");
  if (!op->has_attr("pad")) return Pad_t(mode, 0, 0, 0, 0);
  const std::vector<int> pad = check_list_size(op->get_attr<std::vector<int>>("pad"), values, "pad");
  if (values < 4) return Pad_t(mode, pad[0], 0, pad[1], 0);
  return Pad_t(mode, pad[0], pad[2], pad[1], pad[3]);
}

std::int32_t conv_output_extent(std::int32_t mode, double padded, double raw, double kernel, double stride) {
  auto size = [](double value) { return trunc_to_int32(value); };
  switch (mode) {
    case Pad_t::PAD_MODE_FLOOR:
      return size(std::floor((padded - kernel + stride) / stride));
    case Pad_t::PAD_MODE_CEIL:
      return size(std::ceil((padded - kernel + stride) / stride));
    case Pad_t::PAD_MODE_SAME:
      return size(std::ceil(raw / stride));
    case Pad_t::PAD_MODE_VALID:
      return size(std::ceil((padded - kernel + 1) / stride));
    default:
      LOG(FATAL) << "Not support pad mode " << mode;
      std::abort();
  }
}

namespace {

// Taps of a window up to which the fast kernel reads the padding in place (beyond them the
// lists of the taps of windows in the padding would outweigh the copy): 7 x 7.
constexpr std::int64_t kMaxListedTaps = 49;
// Input channels of a group from which on it does so: the sums of fewer are too short for
// the listed taps to pay (3 channels measured slower than the copy).
constexpr std::int64_t kMinListedChannels = 8;

// The copies of read() (padding, clearing the output, repacking weights) share the tasks of
// the run mode, one start of tasks for all of them, from this many elements on; smaller
// ones run on the calling thread.
constexpr std::int64_t kSplitElements = 1 << 16;

// Whether the padded input is the source with zero borders only (no inserted zeros, no
// cropping, depth 1): then rows of it can be written apart.
bool plain_padding(const FMap_t& src, const FMap_t& dst, const Pad_t& pad, const Stride_t& steps) {
  return steps.h == 1 && steps.w == 1 && steps.d == 1 && pad.t >= 0 && pad.b >= 0 && pad.l >= 0 && pad.r >= 0 &&
         src.d == 1 && dst.d == 1 && src.c == dst.c && src.n == dst.n && dst.h == src.h + pad.t + pad.b &&
         dst.w == src.w + pad.l + pad.r;
}

// Rows [begin, end) of the padded input (rows of all items counted one after the other), as
// the padder writes them with pad value 0.
template <typename T>
void pad_rows(const T* src, T* dst, const FMap_t& s, const FMap_t& d, const Pad_t& pad, std::int64_t begin,
              std::int64_t end) {
  const std::int64_t C = d.c, row = d.w * C;
  for (std::int64_t r = begin; r < end; ++r) {
    const std::int64_t n = r / d.h, h = r % d.h;
    T* out = dst + r * row;
    const std::int64_t sh = h - pad.t;
    if (sh < 0 || sh >= s.h) {
      std::fill(out, out + row, T(0));
      continue;
    }
    std::fill(out, out + pad.l * C, T(0));
    const T* in = src + (n * s.h + sh) * s.w * C;
    std::copy(in, in + s.w * C, out + pad.l * C);
    std::fill(out + (pad.l + s.w) * C, out + row, T(0));
  }
}

struct Copy {
  std::int64_t elements;  // moved or written
  std::int64_t total;     // units of the body
  TaskBody body;
};

void run_copies(const std::vector<Copy>& copies) {
  std::vector<const Copy*> large;
  for (const Copy& copy : copies) {
    if (copy.elements >= kSplitElements && run_mode_splits(CpuRunnerSettings::instance().get_run_mode()))
      large.push_back(&copy);
    else
      copy.body(0, copy.total);
  }
  if (large.empty()) return;
  const int tasks = get_thread_num();
  // Task t takes the t-th chunk of every large copy.
  run_tasks(tasks, tasks, [&](std::int64_t first, std::int64_t last) {
    for (std::int64_t t = first; t < last; ++t)
      for (const Copy* copy : large) {
        const std::int64_t chunk = ceil_div(copy->total, tasks);
        const std::int64_t begin = std::min(copy->total, t * chunk), end = std::min(copy->total, begin + chunk);
        if (begin < end) copy->body(begin, end);
      }
  });
}
}  // namespace

template <typename T_in, typename T_w>
const std::vector<std::string> ConvBase<T_in, T_w>::input_arg_names = {"input", "weights", "bias"};

template <typename T_in, typename T_w>
ConvBase<T_in, T_w>::ConvBase(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                              CPUTensorBuffer* output, const std::string& class_name)
    : CPUOPBase(subgraph, op, std::move(inputs), output),
      class_name_(class_signature(class_name, {elem_of<T_in>(), elem_of<T_w>()})) {
  raw_fmap_i_ = conv_operand_fmap(find_input_tensor(op, input_arg_names[0]));
  fmap_i_ = raw_fmap_i_;
  raw_fmap_w_ = conv_operand_fmap(find_input_tensor(op, input_arg_names[1]));
  fmap_w_ = raw_fmap_w_;
  has_bias_ = op->get_input_num(input_arg_names[2]) > 0;
  if (op->has_attr("group")) group_ = op->get_attr<int>("group");
  has_shift_psum_ = op->has_attr("shift_psum");
  if (has_shift_psum_) shift_psum_ = op->get_attr<int>("shift_psum");
  has_ic_iter_ = op->has_attr("ic_iter");
  if (has_ic_iter_) ic_iter_ = static_cast<std::int32_t>(op->get_attr<unsigned int>("ic_iter"));
  if (op->has_attr("layer1")) layer1_ = op->get_attr<bool>("layer1");
  dirty_work_ = !layer1_ && has_shift_psum_ && has_ic_iter_;
  if (op->has_attr("is_autokvu_stride_conversion"))
    is_autokvu_stride_conversion_ = op->get_attr<bool>("is_autokvu_stride_conversion");
  const tarq::Tensor* bias = has_bias_ ? find_input_tensor(op, input_arg_names[2]) : nullptr;
  if (has_bias_) fmap_b_ = conv_bias_fmap(bias);
  const tarq::Tensor* tarq_tensor_o = op->get_output_tensor();
  fmap_o_ = conv_output_fmap(tarq_tensor_o);
  // A buffer of other elements would be read or written in words of another size.
  check_holds_elements(class_name_, "output", elem_of<T_in>(), tarq_tensor_o);
  if (has_bias_) check_holds_elements(class_name_, "bias", elem_of<T_w>(), bias);
  pad_ = conv_given_pad(op, std::is_integral_v<T_in>, 4);
  const std::vector<const tarq::Op*> weights_ops = op->get_input_ops(input_arg_names[1]);
  weights_constant_ = !weights_ops.empty() &&
                      (weights_ops.front()->get_type() == "const" || weights_ops.front()->get_type() == "const-fix");
  thread_num_ = get_thread_num();
  thread_workload_ = thread_workload(std::max<std::int64_t>(fmap_o_.num(), 0));
}

template <typename T_in, typename T_w>
ConvBase<T_in, T_w>::~ConvBase() = default;

// ---------------------------------------------------------------------------------------
// Check, print, workload

template <typename T_in, typename T_w>
void ConvBase<T_in, T_w>::check_param() {
  CHECK(inputs_.size() >= 2 && inputs_.size() <= 3) << ", Err: inputs size is " << inputs_.size();
  const auto [dst_h, dst_w] = expected_output();
  CHECK(dst_h == fmap_o_.h) << ", " << dst_h << " != " << fmap_o_.h;
  CHECK(dst_w == fmap_o_.w) << ", " << dst_w << " != " << fmap_o_.w;
  CHECK(fmap_w_.n == fmap_o_.c) << ", " << fmap_w_.n << " != " << fmap_o_.c;
  CHECK(fmap_w_.h == kernel_.h) << ", " << fmap_w_.h << " != " << kernel_.h;
  CHECK(fmap_w_.w == kernel_.w) << ", " << fmap_w_.w << " != " << kernel_.w;
  // Grouped weights hold the channels of one group.
  if (group_ == 1)
    CHECK(fmap_w_.c == fmap_i_.c) << ", " << fmap_w_.c << " != " << fmap_i_.c;
  else
    CHECK(fmap_w_.c * group_ == fmap_i_.c) << ", " << fmap_w_.c << " * " << group_ << " != " << fmap_i_.c;
  if (has_bias_) CHECK(fmap_b_.c == fmap_o_.c) << ", " << fmap_b_.c << " != " << fmap_o_.c;
}

template <typename T_in, typename T_w>
std::pair<std::int32_t, std::int32_t> ConvBase<T_in, T_w>::expected_output() const {
  return {conv_output_extent(pad_.mode, static_cast<double>(fmap_i_.h), static_cast<double>(raw_fmap_i_.h), kernel_.h,
                             stride_.h),
          conv_output_extent(pad_.mode, static_cast<double>(fmap_i_.w), static_cast<double>(raw_fmap_i_.w), kernel_.w,
                             stride_.w)};
}

template <typename T_in, typename T_w>
void ConvBase<T_in, T_w>::print_param() {
  print_conv_param();
}

template <typename T_in, typename T_w>
std::int64_t ConvBase<T_in, T_w>::get_workload() {
  workload_ = 2 * fmap_o_.h * fmap_o_.w * fmap_o_.c * static_cast<std::int64_t>(kernel_.h) * kernel_.w * fmap_i_.c;
  return workload_;
}

namespace {

std::string num(std::int64_t v) { return std::to_string(v); }

}  // namespace

std::optional<std::pair<std::string, std::string>> window_fault(const std::string& axis,
                                                                const std::string& kernel_term, std::int64_t out,
                                                                std::int64_t stride, std::int64_t kernel,
                                                                std::int64_t in, const std::string& op_prefix) {
  const std::int64_t last = (out - 1) * stride + kernel;
  if (kernel >= 0 && last <= in) return std::nullopt;
  return std::make_pair("(fmap_o_." + axis + " - 1) * stride_." + axis + " + " + kernel_term + axis +
                            " <= fmap_i_." + axis,
                        op_prefix + "(" + num(out) + " - 1) * " + num(stride) + " + " + num(kernel) + " = " +
                            num(last) + " > " + num(in));
}

template <typename T_in, typename T_w>
typename ConvBase<T_in, T_w>::Fault ConvBase<T_in, T_w>::geometry_fault() const {
  auto fault = [](const std::string& condition, const std::string& detail) -> Fault {
    return std::make_pair(condition, detail);
  };
  const std::string op = ", op " + tarq_op_->get_name() + ": ";
  const std::int64_t group = group_;
  if (!(stride_.h >= 1 && stride_.w >= 1))
    return fault("stride_.h >= 1 && stride_.w >= 1", op + "stride h " + num(stride_.h) + ", w " + num(stride_.w));
  if (!(kernel_.dilation_h >= 1 && kernel_.dilation_w >= 1))
    return fault("kernel_.dilation_h >= 1 && kernel_.dilation_w >= 1",
                 op + "dilation h " + num(kernel_.dilation_h) + ", w " + num(kernel_.dilation_w));
  if (!(dilation_.h >= 1 && dilation_.w >= 1 && dilation_.d >= 1))
    return fault("dilation_.h >= 1 && dilation_.w >= 1 && dilation_.d >= 1",
                 op + "input steps " + num(dilation_.h) + ", " + num(dilation_.w) + ", " + num(dilation_.d));
  if (!(kernel_.h >= 0 && kernel_.w >= 0))
    return fault("kernel_.h >= 0 && kernel_.w >= 0", op + "kernel h " + num(kernel_.h) + ", w " + num(kernel_.w));
  if (fmap_w_.n != fmap_o_.c) return fault("fmap_w_.n == fmap_o_.c", ", " + num(fmap_w_.n) + " != " + num(fmap_o_.c));
  if (group < 1) return fault("group_ >= 1", op + "group " + num(group));
  if (group == 1 && fmap_w_.c != fmap_i_.c)
    return fault("fmap_w_.c == fmap_i_.c", ", " + num(fmap_w_.c) + " != " + num(fmap_i_.c));
  if (group > 1 && fmap_w_.c * group != fmap_i_.c)
    return fault("fmap_w_.c * group_ == fmap_i_.c",
                 ", " + num(fmap_w_.c) + " * " + num(group) + " != " + num(fmap_i_.c));
  if (fmap_o_.c % group != 0)
    return fault("fmap_o_.c % group_ == 0", op + num(fmap_o_.c) + " output channels in " + num(group) + " groups");
  if (fmap_w_.h != kernel_.h) return fault("fmap_w_.h == kernel_.h", ", " + num(fmap_w_.h) + " != " + num(kernel_.h));
  if (fmap_w_.w != kernel_.w) return fault("fmap_w_.w == kernel_.w", ", " + num(fmap_w_.w) + " != " + num(kernel_.w));
  if (fmap_o_.n != fmap_i_.n)
    return fault("fmap_o_.n == fmap_i_.n", op + "batch " + num(fmap_o_.n) + " != " + num(fmap_i_.n));
  if (!(fmap_i_.d == 1 && fmap_w_.d == 1 && fmap_o_.d == 1 && kernel_.d == 1))
    return fault(
        "fmap_i_.d == 1 && fmap_w_.d == 1 && fmap_o_.d == 1 && kernel_.d == 1",
        op + "depth " + num(fmap_i_.d) + ", " + num(fmap_w_.d) + ", " + num(fmap_o_.d) + ", kernel " + num(kernel_.d));
  if (fmap_o_.num() > 0) {
    if (Fault f = window_fault("h", "kernel_.", fmap_o_.h, stride_.h, kernel_.h, fmap_i_.h, op)) return f;
    if (Fault f = window_fault("w", "kernel_.", fmap_o_.w, stride_.w, kernel_.w, fmap_i_.w, op)) return f;
  }
  if (has_bias_ && fmap_b_.c < fmap_o_.c)
    return fault("fmap_b_.c >= fmap_o_.c", ", " + num(fmap_b_.c) + " < " + num(fmap_o_.c));
  return std::nullopt;
}

template <typename T_in, typename T_w>
void ConvBase<T_in, T_w>::check_geometry() const {
  const Fault fault = geometry_fault();
  if (fault) check_failed(fault->first, fault->second);
}

// ---------------------------------------------------------------------------------------
// Read

template <typename T_in, typename T_w>
void ConvBase<T_in, T_w>::read() {
  const CPUTensorBuffer* input = checked_at(checked_at(inputs_, input_arg_names[0]), 0);
  const CPUTensorBuffer* weights = checked_at(checked_at(inputs_, input_arg_names[1]), 0);
  const CPUTensorBuffer* bias = has_bias_ ? checked_at(checked_at(inputs_, input_arg_names[2]), 0) : nullptr;
  std::vector<Copy> copies;
  const bool fits = FMapPadder::fits(raw_fmap_i_, fmap_i_, pad_, dilation_);
  // The fast direct kernel runs (float instance, direct run modes, a geometry it computes)
  // from the weights repacked for it, this run or before.
  bool direct = false;
  read_run_mode_ = CpuRunnerSettings::instance().get_run_mode();
  if constexpr (std::is_same_v<T_in, float> && std::is_same_v<T_w, float>)
    direct = read_run_mode_ != 2 && !dirty_work_ && fits && !geometry_fault();
  // The zeros between a dilated kernel's taps add nothing to windows over finite inputs (in
  // the default floating-point environment): the fast kernel then steps over them, from the
  // weights as given. Any other run multiplies them as every other path does.
  const bool dilated = kernel_.dilation_h != 1 || kernel_.dilation_w != 1;
  bool taps_only = false;
  if constexpr (std::is_same_v<T_in, float>)
    taps_only = direct && dilated && zero_products_add_nothing() &&
                all_finite(input->data_as<const float>(), std::max<std::int64_t>(raw_fmap_i_.num(), 0));
  // Shapes the padders cannot take are left unbound here: conv() refuses them.
  data_in_ = nullptr;
  padding_read_in_place_ = false;
  FMap_t src_item = raw_fmap_i_, dst_item = fmap_i_;
  src_item.n = dst_item.n = 1;
  std::optional<FMapPadder> padder;
  if (fits) {
    const T_in* src = input->data_as<const T_in>();
    const bool plain = plain_padding(raw_fmap_i_, fmap_i_, pad_, dilation_);
    const bool unpadded = pad_.t == 0 && pad_.b == 0 && pad_.l == 0 && pad_.r == 0;
    // The fast kernel reads the zeros of the padding itself, listing the taps of the windows
    // that reach into it: no copy, for windows of few enough taps over enough channels.
    const std::int64_t window_taps = taps_only ? std::int64_t(raw_fmap_w_.h) * raw_fmap_w_.w
                                               : std::int64_t(kernel_.h) * kernel_.w;
    const bool listed = direct && window_taps <= kMaxListedTaps && fmap_w_.c >= kMinListedChannels;
    if (plain && conv_writes_output_ && (unpadded || listed)) {
      // The padded input is the input itself, or the fast kernel pads it as it reads, and
      // conv_with_bias() only reads it: no copy. (The derived kernels with output stages of
      // their own may rewrite their padded input, so they keep the copy.)
      data_in_ = const_cast<T_in*>(src);
      padding_read_in_place_ = !unpadded;
    } else if (plain) {
      data_in_ = scratch_.take<T_in>(kPaddedInput, static_cast<std::uint64_t>(fmap_i_.num()));
      // Row by row, so that tasks share one image.
      copies.push_back({fmap_i_.num(), fmap_i_.n * fmap_i_.h, [this, src](std::int64_t begin, std::int64_t end) {
                          pad_rows(src, data_in_, raw_fmap_i_, fmap_i_, pad_, begin, end);
                        }});
    } else {
      data_in_ = scratch_.take<T_in>(kPaddedInput, static_cast<std::uint64_t>(fmap_i_.num()));
      // One batch item after the other.
      padder.emplace(src_item, dst_item, pad_, dilation_);
      copies.push_back({fmap_i_.num(), fmap_i_.n, [&, src](std::int64_t begin, std::int64_t end) {
                          for (std::int64_t i = begin; i < end; ++i)
                            padder->run(src + i * src_item.num(), data_in_ + i * dst_item.num(), T_in(0));
                        }});
    }
  }
  data_w_ = weights->data_as<T_w>();
  const Stride_t taps{kernel_.dilation_h, kernel_.dilation_w, 1};
  if (dilated && !taps_only && FMapPadder::fits(raw_fmap_w_, fmap_w_, Pad_t(), taps)) {
    T_w* dilated_w = scratch_.take<T_w>(kDilatedWeights, static_cast<std::uint64_t>(fmap_w_.num()));
    FMapPadder(raw_fmap_w_, fmap_w_, Pad_t(), taps).run(weights->data_as<T_w>(), dilated_w, T_w(0));
    data_w_ = dilated_w;
  }
  data_b_ = bias != nullptr ? bias->data_as<T_w>() : nullptr;
  data_o_ = output_->data_as<T_in>();
  const std::int64_t outputs = std::max<std::int64_t>(fmap_o_.num(), 0);
  packed_w_ = nullptr;
  bool packing = false;
  if constexpr (std::is_same_v<T_in, float> && std::is_same_v<T_w, float>) {
    if (direct) {
      const DirectConvShape shape = direct_shape(taps_only);
      packed_w_ = scratch_.take<float>(kPackedWeights, static_cast<std::uint64_t>(direct_conv_packed_size(shape)));
      // A constant's weights stay packed while its buffer holds what they were packed from:
      // known without a look where the constant keeps them there (KeptInput), else by a
      // comparison with the weights of the last packing. Only a whole pack is kept: the
      // first run always packs (packed_from_ alone would match a null buffer of no weights
      // before any pack), and so does a process forked while a pack was under way.
      const float* raw = weights->data_as<const float>();
      const size_t count = static_cast<size_t>(std::max<std::int64_t>(raw_fmap_w_.num(), 0));
      bool current = false;
      if (weights_constant_ && pack_whole_.whole() && packed_from_ == raw && packed_shape_ == shape) {
        current = kept_weights_.unchanged<float>(weights);
        if (!current && packed_source_.size() == count &&
            std::memcmp(packed_source_.data(), raw, count * sizeof(float)) == 0) {
          current = true;
          // Kept by the constant from here on: no more comparisons.
          if (kept_weights_.note<float>(weights)) std::vector<T_w>().swap(packed_source_);
        }
      }
      if (!current) {
        pack_whole_.clear();
        packing = true;
        ++weight_packs_;
        packed_from_ = raw;
        packed_shape_ = shape;
        // The weights of the last packing are kept only where a change could not be seen
        // otherwise.
        if (!weights_constant_ || kept_weights_.note<float>(weights))
          std::vector<T_w>().swap(packed_source_);
        else
          packed_source_.assign(raw, raw + count);
        copies.push_back({direct_conv_packed_size(shape), direct_conv_packed_blocks(shape),
                          [this](std::int64_t begin, std::int64_t end) {
                            direct_conv_pack(data_w_, packed_w_, packed_shape_, begin, end);
                          }});
      }
    }
  }
  // The fast direct kernel stores every output element, so the clear is needed only where
  // another path runs, or where no calculate follows this read.
  const bool stored_whole = conv_writes_output_ && packed_w_ != nullptr && run_mode_calculates(read_run_mode_);
  if (!stored_whole)
    copies.push_back({outputs, outputs, [this](std::int64_t begin, std::int64_t end) {
                        std::fill(data_o_ + begin, data_o_ + end, T_in(0));
                      }});
  run_copies(copies);
  if (packing) pack_whole_.set();
}

// ---------------------------------------------------------------------------------------
// Bias and path choice

template <typename T_in, typename T_w>
void ConvBase<T_in, T_w>::add_bias() {
  if (!has_bias_ || dirty_work_) return;
  if constexpr (std::is_integral_v<T_in>) {
    LOG(FATAL) << "Pls do not use conv_base's bias while do conv-fix!";
  } else {
    add_channel_bias(data_o_, data_b_, fmap_o_.num(), fmap_o_.c);
  }
}

template <typename T_in, typename T_w>
void ConvBase<T_in, T_w>::conv_with_bias() {
  if constexpr (std::is_same_v<T_in, float> && std::is_same_v<T_w, float>) {
    fold_bias_ = has_bias_ && !dirty_work_ ? data_b_ : nullptr;
    bias_folded_.store(false, std::memory_order_relaxed);
    struct Reset {
      const T_w*& bias;
      ~Reset() { bias = nullptr; }
    } reset{fold_bias_};
    // The range work needs each range final when stored: the bias folded into the store.
    Run run(*this,
            packed_w_ != nullptr && (fold_bias_ != nullptr || !has_bias_) && !dirty_work_ &&
                !CpuRunnerSettings::instance().get_dump_op_output(),
            data_o_);
    conv();
    run.finish();
    if (bias_folded_.load(std::memory_order_relaxed)) return;
  } else {
    conv();
  }
  if constexpr (std::is_same_v<T_in, float>) {
    // Which NaN a sum keeps depends on the path's operand order: the columns and the
    // product, or the plain loops, store theirs as the direct kernel does.
    if (!dirty_work_ && packed_w_ == nullptr)
      return finish_float_output(data_o_, has_bias_ ? data_b_ : nullptr, std::max<std::int64_t>(fmap_o_.num(), 0),
                                 fmap_o_.c);
  }
  add_bias();
}

template <typename T_in, typename T_w>
void ConvBase<T_in, T_w>::check_bound_input() const {
  // read() leaves the input unbound when the padded shape does not follow from the input,
  // the pads and the insertion steps (a derived kernel's geometry).
  if (data_in_ == nullptr)
    check_failed("data_in_ != nullptr", ", op " + tarq_op_->get_name() + ": the padded input cannot be formed");
}

template <typename T_in, typename T_w>
void ConvBase<T_in, T_w>::conv() {
  if (dirty_work_) return conv_dirty_work();
  check_geometry();
  if (fmap_o_.num() == 0) return;
  check_bound_input();
  if (read_run_mode_ == 0)
    conv_normal();
  else if (read_run_mode_ == 1)
    conv_normal_thread();
  else if (read_run_mode_ == 2)
    conv_gemm();
  else if (read_run_mode_ == 3)
    conv_gemm_thread();
  else
    conv_normal();
}

namespace {

// Output positions per piece of the fast kernel when range work follows it: ten of its
// cache tiles, some 120 KB of output at 64 channels.
constexpr std::int64_t kRangeWorkPositions = 480;

// Element sums of the partial-sum path: 32-bit wrap-around for int.
template <typename T>
T add_elements(T a, T b) {
  if constexpr (std::is_integral_v<T>)
    return wrap_add(a, b);
  else
    return a + b;
}

int fix_point_of(const tarq::Op* op, const std::string& arg) {
  return op->get_input_tensor(arg, 0)->get_attr<int>("fix_point");
}

}  // namespace

template <typename T_in, typename T_w>
void ConvBase<T_in, T_w>::conv_dirty_work() {
  const std::int64_t C = fmap_i_.c;
  // The group width divides by ic_iter_.
  if (ic_iter_ <= 0) check_failed("ic_iter_ > 0", "ic_iter is " + num(ic_iter_) + ".");
  const std::int64_t groups = ic_iter_;
  const std::int64_t Q = C / 2 / groups;
  const std::int64_t N = std::max<std::int64_t>(fmap_o_.num(), 0);
  if (C % (2 * groups) != 0)
    check_failed("fmap_i_.c % (2 * ic_iter_) == 0",
                 "fmap_i_.c is " + num(C) + " can't be divided by " + num(2 * groups) + ".");
  if (group_ != 1) check_failed("group_ == 1", "dirty work doesn't support group > 1");
  check_geometry();
  if (N == 0) return;
  check_bound_input();

  // The path computes from copies, which the rearrangement may permute.
  std::vector<T_in> input(data_in_, data_in_ + fmap_i_.num());
  std::vector<T_w> weights(data_w_, data_w_ + fmap_w_.num());
  if (is_autokvu_stride_conversion_) {
    if (fmap_w_.w != 1)
      check_failed("fmap_w_.w == 1", "dirty work is_auto_kvu_stride_conversion requires kw == 1 after conversion");
    // A horizontal stride of 3 folded into the channels, in two halves.
    if (fmap_w_.c % 6 != 0)
      check_failed("fmap_w_.c % (stride_w * 2) == 0", "dirty work is_auto_kvu_stride_conversion requires ci % 6 == 0");
    // Channel a * C/3 + b * C/6 + r moves to b * C/2 + a * C/6 + r: each half holds one b.
    auto i32 = [](std::int64_t v) { return static_cast<int>(v); };
    input = transpose_data(input, {i32(fmap_i_.n), i32(fmap_i_.h), i32(fmap_i_.w), 3, 2, i32(C / 6)},
                           {0, 1, 2, 4, 3, 5});
    weights = transpose_data(weights, {i32(fmap_w_.n), i32(fmap_w_.h), i32(fmap_w_.w * 3), 2, i32(fmap_w_.c / 6)},
                             {0, 1, 3, 2, 4});
  }

  // The bias lands once, in the first half's first group, at the scale of the sums.
  double bias_scale = 0;
  if (has_bias_)
    bias_scale = fix_scale(fix_point_of(tarq_op_, input_arg_names[0]) + fix_point_of(tarq_op_, input_arg_names[1]) -
                           fix_point_of(tarq_op_, input_arg_names[2]));
  const double grid = fix_scale(shift_psum_);
  // An 8-bit output takes the last group's sums off the grid unrounded.
  const bool last_unrounded = tarq_op_->get_output_tensor()->get_data_type().bit_width == 8;
  const std::int64_t H = fmap_o_.h, W = fmap_o_.w, OC = fmap_o_.c;
  std::vector<T_in> A(N), B(N), P(N);
  for (std::int64_t v = 0; v < groups; ++v) {
    const bool rounded = !(last_unrounded && v == groups - 1);
    for (int half = 0; half < 2; ++half) {
      const std::int64_t c_begin = half * (C / 2) + v * Q;
      for (std::int64_t e = 0; e < N; ++e) {
        const std::int64_t p = e / OC;
        P[e] = conv_one_channels(input.data(), weights.data(), p / (W * H), p / W % H, p % W, e % OC, c_begin,
                                 c_begin + Q);
      }
      if (half == 0 && v == 0 && has_bias_)
        for (std::int64_t e = 0; e < N; ++e)
          P[e] = store_toward_zero<T_in>(static_cast<double>(data_b_[e % OC]) * bias_scale + static_cast<double>(P[e]));
      std::vector<T_in>& acc = half == 0 ? A : B;
      for (std::int64_t e = 0; e < N; ++e) {
        acc[e] = add_elements(acc[e], P[e]);
        if (rounded)
          acc[e] = store_toward_zero<T_in>(std_round_clamp(static_cast<double>(acc[e]) / grid, -32768, 32767) * grid);
      }
    }
  }
  // No further rounding or saturation: the sum may leave the 16-bit grid.
  for (std::int64_t e = 0; e < N; ++e) data_o_[e] = add_elements(B[e], A[e]);
}

// ---------------------------------------------------------------------------------------
// Kernels

template <typename T_in, typename T_w>
DirectConvShape ConvBase<T_in, T_w>::direct_shape(bool taps_only) const {
  DirectConvShape s;
  s.batch = fmap_o_.n;
  const FMap_t& in = padding_read_in_place_ ? raw_fmap_i_ : fmap_i_;
  s.in_h = in.h;
  s.in_w = in.w;
  s.in_c = in.c;
  s.pad_top = padding_read_in_place_ ? pad_.t : 0;
  s.pad_left = padding_read_in_place_ ? pad_.l : 0;
  s.out_h = fmap_o_.h;
  s.out_w = fmap_o_.w;
  s.out_c = fmap_o_.c;
  s.kernel_h = taps_only ? raw_fmap_w_.h : kernel_.h;
  s.kernel_w = taps_only ? raw_fmap_w_.w : kernel_.w;
  s.dilation_h = taps_only ? kernel_.dilation_h : 1;
  s.dilation_w = taps_only ? kernel_.dilation_w : 1;
  s.stride_h = stride_.h;
  s.stride_w = stride_.w;
  s.group = group_;
  return s;
}

template <typename T_in, typename T_w>
T_in ConvBase<T_in, T_w>::conv_one(std::int64_t n, std::int64_t oy, std::int64_t ox, std::int64_t oc) const {
  return conv_one_channels(data_in_, data_w_, n, oy, ox, oc, 0, fmap_w_.c);
}

template <typename T_in, typename T_w>
T_in ConvBase<T_in, T_w>::conv_one_channels(const T_in* input, const T_w* weights, std::int64_t n, std::int64_t oy,
                                            std::int64_t ox, std::int64_t oc, std::int64_t c_begin,
                                            std::int64_t c_end) const {
  const std::int64_t cpg = fmap_w_.c;
  const std::int64_t c0 = oc / (fmap_o_.c / group_) * cpg;
  const T_w* w = weights + oc * fmap_w_.h * fmap_w_.w * fmap_w_.d * cpg;
  T_in acc = 0;
  for (std::int64_t ky = 0; ky < kernel_.h; ++ky)
    for (std::int64_t kx = 0; kx < kernel_.w; ++kx)
      for (std::int64_t kz = 0; kz < kernel_.d; ++kz) {
        const T_in* in =
            input +
            (((n * fmap_i_.h + oy * stride_.h + ky) * fmap_i_.w + ox * stride_.w + kx) * fmap_i_.d + kz) * fmap_i_.c +
            c0;
        const T_w* tap = w + ((ky * fmap_w_.w + kx) * fmap_w_.d + kz) * cpg;
        for (std::int64_t c = c_begin; c < c_end; ++c) acc = detail::mac_step<T_in, T_w>(acc, in[c], tap[c]);
      }
  return acc;
}

template <typename T_in, typename T_w>
void ConvBase<T_in, T_w>::conv_range(std::int64_t begin, std::int64_t end) {
  if constexpr (std::is_same_v<T_in, float> && std::is_same_v<T_w, float>) {
    if (packed_w_ != nullptr) {
      if (fold_bias_ != nullptr) bias_folded_.store(true, std::memory_order_relaxed);
      if (!range_work_on()) return direct_conv(data_in_, packed_w_, data_o_, packed_shape_, begin, end, fold_bias_);
      const StoreClamp clamp = store_clamp();
      // Pieces small enough that the range work finds them in this core's cache, cut at
      // multiples of the piece so that whole pieces start on whole cache tiles.
      const DirectConvShape& shape = packed_shape_;
      const std::int64_t piece = kRangeWorkPositions * std::max<std::int64_t>(shape.out_c, 1);
      for (std::int64_t b = begin; b < end;) {
        const std::int64_t e = std::min(end, (b / piece + 1) * piece);
        direct_conv(data_in_, packed_w_, data_o_, shape, b, e, fold_bias_, clamp);
        run_range_work(b, e);
        b = e;
      }
      return;
    }
  }
  const std::int64_t C = fmap_o_.c, W = fmap_o_.w, H = fmap_o_.h;
  for (std::int64_t f = begin; f < end; ++f) {
    const std::int64_t p = f / C;
    data_o_[f] = conv_one(p / (W * H), p / W % H, p % W, f % C);
  }
}

template <typename T_in, typename T_w>
void ConvBase<T_in, T_w>::conv_normal() {
  conv_range(0, fmap_o_.num());
}

template <typename T_in, typename T_w>
void ConvBase<T_in, T_w>::conv_normal_thread() {
  // Each output element is its own sum, whichever task computes it: a small convolution
  // takes fewer tasks, each with enough multiply-adds to pay for its hand-over.
  const int tasks = tasks_worth(fmap_o_.num(), fmap_w_.h * fmap_w_.w * fmap_w_.c, thread_num_);
  run_tasks(fmap_o_.num(), tasks, [this](std::int64_t begin, std::int64_t end) { conv_range(begin, end); });
}

// The element sums of the direct paths; no columns are built.
template <typename T_in, typename T_w>
void ConvBase<T_in, T_w>::conv_gemm_thread() {
  conv_normal_thread();
}

template <typename T_in, typename T_w>
void ConvBase<T_in, T_w>::conv_gemm() {
  const std::int64_t K = fmap_w_.h * fmap_w_.w * fmap_w_.c;
  // Without taps every sum is the 0 read() wrote.
  if (K == 0) return;
  const std::int64_t g = group_, M = fmap_o_.h * fmap_o_.n * fmap_o_.w, N = fmap_o_.c;
  const FMap_t columns_fmap(g * fmap_o_.n, fmap_o_.h, fmap_o_.w, 1, K);
  T_in* columns = scratch_.take<T_in>(kColumns, static_cast<std::uint64_t>(columns_fmap.num()));
  Im2Col(fmap_i_, columns_fmap, fmap_w_, kernel_, stride_).run(data_in_, columns);
  if (g == 1) {
    gemm<T_in, T_w>(columns, data_w_, data_o_, M, N, K);
  } else {
    const std::int64_t total = fmap_o_.num(), opg = N / g;
    T_in* grouped = scratch_.take<T_in>(kGroupOutput, static_cast<std::uint64_t>(total));
    for (std::int64_t i = 0; i < g; ++i)
      gemm<T_in, T_w>(columns + i * M * K, data_w_ + i * (fmap_w_.num() / g), grouped + i * (total / g), M, opg, K);
    for (std::int64_t p = 0; p < M; ++p)
      for (std::int64_t oc = 0; oc < N; ++oc)
        data_o_[p * N + oc] = grouped[oc / opg * (total / g) + p * opg + oc % opg];
    scratch_.release(kGroupOutput);
  }
  scratch_.release(kColumns);
}

#define WESK_CPU_CONV_BASE(T_in, T_w) template class ConvBase<T_in, T_w>;
WESK_CPU_CONV_PAIRS(WESK_CPU_CONV_BASE)

}  // namespace wesk::cpu
