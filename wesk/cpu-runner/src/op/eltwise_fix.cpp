/*
 * Evaluates one element-wise operation, chosen by name, on fix-point inputs for int, float and
 * double elements. The constructor turns the op's attributes and the tensors' fix points into an
 * operation code and binary shifts, which the element loop then only reads, so tasks can share
 * them. For each output element, eltwise_range gathers the inputs into an accumulator, undoes the
 * scaling, and for part of the operations passes the value through fuse before to_out stores it.
 * L2NORM also needs a pass that overwrites the float copy of input 0, so read must refill that
 * copy before each calculate.
 */
#include "op/eltwise_fix.h"

#include <glog/logging.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "bf16_math.h"
#include "cpu_helper.h"
#include "cpu_split.h"
#include "cpu_util.h"

namespace wesk::cpu {

namespace {

const char* const kInput = "input";

// The "type" names, upper case, in the order of EltwiseFix<T>::Kind.
constexpr std::array<const char*, 30> kTypeNames = {
    "ADD",   "SUB",     "MAX",     "MIN",           "RELU", "RELU6", "PRELU", "LEAKY-RELU", "ABS",  "NEG",
    "MUL",   "DIV",     "EQUAL",   "LESS",          "LESS-EQUAL",    "GREATER",    "GREATER-EQUAL", "NOT",
    "AND",   "OR",      "SQRT",    "CLAMP",         "TANH", "SIGMOID", "ELU", "QLINEARSIGMOID", "L2NORM",
    "HSIGMOID", "HSWISH", "GELU",
};

// Negative exponents are normal here, which an integer shift could not take: a shift of -1 gives
// 0.5, and dividing by it doubles the value.
double pow2(int e) { return std::ldexp(1.0, e); }

// The GELU table: a signed byte b gives 0 up to 1, b - 1 from 2 to 5, b itself from 6 on.
int gelu_byte(int b) {
  if (b <= 1) return 0;
  if (b <= 5) return b - 1;
  return b;
}

}  // namespace

template <typename T>
EltwiseFix<T>::EltwiseFix(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                          CPUTensorBuffer* output)
    : Eltwise<T>(subgraph, op, std::move(inputs), output, typename Eltwise<T>::AsBase{}) {
  using K = Kind;
  // Already upper-cased by the base constructor. As a std::string, it is compared with the table's
  // entries by content, not by pointer.
  const std::string& type = this->type_;
  // An unknown type would otherwise leave every output element at zero.
  const auto found = std::find(kTypeNames.begin(), kTypeNames.end(), type);
  if (found == kTypeNames.end())
    check_failed("type_ is an eltwise-fix type",
                 ", unsupported eltwise-fix type \"" + (op->has_attr("type") ? op->get_attr<std::string>("type") : "") +
                     "\"");
  // The table index is the enum value, so a name added to one list needs its partner at the same
  // place in the other. "MUL" sits at index 10 and becomes Kind::Mul.
  kind_ = static_cast<K>(found - kTypeNames.begin());
  const int n = this->input_num_;

  const std::string nonlinear = get_op_attr<std::string>(op, "nonlinear");
  if (nonlinear == "NONE" || nonlinear.empty()) {
    nonlinear_ = NONE;
  } else if (nonlinear == "RELU") {
    nonlinear_ = RELU;
  } else if (nonlinear == "PRELU") {
    nonlinear_ = PRELU;
    prelu_in_ = get_op_attr<int>(op, "prelu_in");
    prelu_shift_ = get_op_attr<int>(op, "prelu_shift");
    // The slope is a fix-point number: prelu_in 26 with prelu_shift 7 gives 26 / 128 = 0.203125.
    // When the operation itself is PRELU or LEAKY-RELU, the switch on kind_ below replaces this
    // value.
    alpha_ = prelu_in_ / pow2(prelu_shift_);
  } else if (nonlinear == "LEAKYRELU") {
    nonlinear_ = LEAKYRELU;
    alpha_ = get_op_attr<float>(op, "LEAKYRELU_alpha");
  } else if (nonlinear == "RELU6") {
    nonlinear_ = RELU6;
  } else if (nonlinear == "HSIGMOID") {
    nonlinear_ = HSIGMOID;
  } else {
    LOG(FATAL) << "Unsupported nonlinear type: " << nonlinear << ".";
  }

  for (int i = 0; i < n; ++i) {
    const tarq::Tensor* tarq_tensor_i = find_input_tensor(op, kInput, i);
    CHECK(tarq_tensor_i != nullptr);
    // A tensor without the attribute counts as fix point 0, so its values stand for themselves.
    fix_point_in_.push_back(tarq_tensor_i->has_attr("fix_point") ? tarq_tensor_i->get_attr<int>("fix_point") : 0);
  }
  const tarq::Tensor* tarq_tensor_o = op->get_output_tensor();
  CHECK(tarq_tensor_o != nullptr);
  fix_point_out_ = tarq_tensor_o->has_attr("fix_point") ? tarq_tensor_o->get_attr<int>("fix_point") : 0;
  fix_round_mode_ = this->round_mode_;

  // What the element kernel indexes must exist.
  if (kind_ == K::Div && n < 2)
    check_failed("input_num_ >= 2", ", DIV takes its output shift from inputs 0 and 1, " + std::to_string(n) + " < 2");
  if (kind_ == K::Prelu && n > 2) check_failed("input_num_ <= 2", ", PRELU takes one or two inputs, " + std::to_string(n) + " > 2");
  // The last step of HSWISH reads input 0 at the output index itself, without a broadcast offset,
  // so the two element counts must agree.
  if (kind_ == K::Hswish) check_same_count(this->fmap_i_[0].count(), this->fmap_o_.count());
  if (kind_ == K::L2norm && this->fmap_i_[0].dims() != this->fmap_o_.dims())
    check_failed("fmap_i_[0].dims() == fmap_o_.dims()", ", L2NORM takes input 0 of the output's dims");
  // L2NORM reads the sums at the output coordinates of every input's offsets, so no input
  // may reach past the output.
  if (kind_ == K::L2norm)
    for (int j = 1; j < n; ++j)
      check_broadcastable(this->fmap_i_[static_cast<std::size_t>(j)].dims(), this->fmap_o_.dims(),
                          "fmap_i_[" + std::to_string(j) + "]");

  switch (kind_) {
    case K::Clamp:
      clamp_min_ = get_op_attr<int>(op, "min");
      clamp_max_ = get_op_attr<int>(op, "max");
      break;
    case K::Elu:
      elu_alpha_ = get_op_attr<float>(op, "alpha");
      break;
    case K::Prelu:
    case K::LeakyRelu:
      // Keeps the low 16 bits and reads them as signed, so a slope passed as an unsigned word
      // still comes out negative: 65472 becomes -64, and with a shift of 7 alpha_ is -0.5.
      prelu_in_ = static_cast<std::int16_t>(static_cast<std::uint16_t>(get_op_attr<int>(op, "prelu_in") & 0xFFFF));
      prelu_shift_ = get_op_attr<int>(op, "prelu_shift");
      alpha_ = prelu_in_ / pow2(prelu_shift_);
      break;
    case K::Hsigmoid:
    case K::Hswish:
      hsigmoid_in_ = get_op_attr<int>(op, "hsigmoid_in");
      shift_hsigmoid_ = get_op_attr<int>(op, "shift_hsigmoid");
      shift_in_.assign(static_cast<std::size_t>(n), 0);
      shift_out_ = -hsigmoid_in_;
      if (kind_ == K::Hswish) shift_hswish_ = get_op_attr<int>(op, "shift_hswish");
      break;
    default:
      break;
  }

  // The smallest input fix point is the coarsest grid, to which sums and comparisons bring their
  // inputs. At least one input is needed, since the minimum of an empty list cannot be
  // dereferenced.
  const int m = *std::min_element(fix_point_in_.begin(), fix_point_in_.end());
  auto shifts_in = [&](auto f) {
    for (int fp : fix_point_in_) shift_in_.push_back(f(fp));
  };
  // HSIGMOID and HSWISH must stay out of this switch: their shifts were set above, and shifts_in
  // appends, so a second fill would leave more entries than inputs.
  switch (kind_) {
    case K::Add: case K::Sub: case K::Max: case K::Min: case K::Relu: case K::Relu6: case K::Prelu:
    case K::LeakyRelu:
      // Inputs at fix points 5 and 3 with the output at 4 give m = 3, input shifts 2 and 0, and an
      // output shift of -1. The values 12 and 2 then become 3 + 2 = 5 on the common grid and 10 in
      // the output, which is 0.375 + 0.25 = 0.625.
      shifts_in([m](int fp) { return fp - m; });
      shift_out_ = m - fix_point_out_;
      break;
    case K::Abs: case K::Neg:
      shifts_in([](int) { return 0; });
      shift_out_ = fix_point_in_[0] - fix_point_out_;
      break;
    case K::Mul: {
      shifts_in([](int) { return 0; });
      int sum = 0;
      for (int fp : fix_point_in_) sum += fp;
      // A product carries the sum of its inputs' fix points. With 3 and 2 in and 4 out the shift
      // is 1, so 3 * 5 = 15 becomes 7.5 before rounding.
      shift_out_ = sum - fix_point_out_;
      break;
    }
    case K::Div:
      shifts_in([](int) { return 0; });
      // A quotient carries the difference of the fix points. With 4 and 2 in and 5 out the shift
      // is -3, so 8 / 2 = 4 becomes 32, which is 1.0 at fix point 5.
      shift_out_ = fix_point_in_[0] - fix_point_out_ - fix_point_in_[1];
      break;
    case K::Equal: case K::Less: case K::LessEqual: case K::Greater: case K::GreaterEqual: case K::Not:
    case K::And: case K::Or:
      shifts_in([m](int fp) { return fp - m; });
      shift_out_ = 0;
      break;
    case K::Sqrt: case K::Clamp: case K::Tanh: case K::Sigmoid:
      // Shifting by the full fix point gives the functions the real value, and the negative output
      // shift then multiplies their result by 2^fix_point_out_.
      shifts_in([](int fp) { return fp; });
      shift_out_ = -fix_point_out_;
      break;
    case K::Elu:
      shifts_in([m](int fp) { return fp - std::min(m, 0); });
      shift_out_ = -fix_point_out_;
      break;
    case K::QlinearSigmoid:
      shifts_in([](int fp) { return fp; });
      shift_out_ = -fix_point_out_;
      x_scale_ = get_op_list_attr<float>(op, "x_scale", 1).front();
      y_scale_ = get_op_list_attr<float>(op, "y_scale", 1).front();
      x_zero_point_ = get_op_list_attr<int>(op, "x_zero_point", 1).front();
      y_zero_point_ = get_op_list_attr<int>(op, "y_zero_point", 1).front();
      break;
    case K::L2norm: {
      shifts_in([](int fp) { return fp; });
      shift_out_ = -fix_point_out_;
      const int rank = this->fmap_i_[0].ndims();
      for (int a : get_op_attr<std::vector<int>>(op, "axis")) axis_.push_back(check_axis(a, rank, "axis"));
      break;
    }
    default:
      break;
  }

  // GELU has no shifts, yet the element kernel reads one per input.
  if (shift_in_.empty()) shift_in_.assign(static_cast<std::size_t>(n), 0);

  if (nonlinear_ == HSIGMOID) {
    hsigmoid_in_ = get_op_attr<int>(op, "hsigmoid_in");
    shift_hsigmoid_ = get_op_attr<int>(op, "shift_hsigmoid");
    // The fused hard sigmoid expects its argument at fix point hsigmoid_in_, so these sums are
    // scaled to that instead of to the output's fix point.
    if (kind_ == K::Add || kind_ == K::Sub || kind_ == K::Max || kind_ == K::Min) shift_out_ = m - hsigmoid_in_;
  }
}

template <typename T>
T EltwiseFix<T>::to_out(double v) const {
  if constexpr (std::is_same_v<T, int>)
    return round_clamp(fix_round_mode_, v, this->data_min_, this->data_max_);
  else
    return static_cast<T>(v);
}

// Takes v in output units but not yet rounded. The tests run in order and the first match returns,
// so at most one nonlinearity is applied, whether it comes from the operation or from "nonlinear".
template <typename T>
double EltwiseFix<T>::fuse(double v) const {
  if (kind_ == Kind::Relu || nonlinear_ == RELU) return std::max(0.0, v);
  if ((kind_ == Kind::Prelu && this->input_num_ == 1) || nonlinear_ == PRELU || kind_ == Kind::LeakyRelu ||
      nonlinear_ == LEAKYRELU)
    return v < 0 ? v * alpha_ : v;
  if (kind_ == Kind::Relu6 || nonlinear_ == RELU6) {
    v = std::max(0.0, v);
    return fix_point_out_ <= 4 ? std::min(96.0, v) : v;
  }
  if (nonlinear_ == HSIGMOID) {
    // The argument is rounded and clamped as if it were stored, before the linear step. The caller
    // puts the result through to_out again, so the int instance rounds twice.
    const double r = static_cast<double>(to_out(v));
    const double h = pow2(hsigmoid_in_) * 8193 + r * 2731;
    return std::min(std::max(h, 0.0), pow2(32)) * pow2(-shift_hsigmoid_);
  }
  return v;
}

template <typename T>
void EltwiseFix<T>::l2norm_square_sum() {
  const Dimension& in = this->fmap_i_[0];
  float* data = this->data_in0_f_ptr_;
  const double scale = pow2(-shift_in_[0]);
  std::vector<Lanes16> lanes;
  for (int a : axis_) {
    const int n = in.dim(a);
    const int st = in.strides()[static_cast<std::size_t>(a)];
    // For dims {2, 3, 4} and axis 1, n is 3, st is 4 and outer is 24 / 12 = 2. Each block holds 12
    // elements, and its first 4 slots receive the sums over elements k, k + 4 and k + 8.
    const int outer = in.count() / (n * st);
    lanes.resize(static_cast<std::size_t>(st));
    for (int o = 0; o < outer; ++o) {
      float* block = data + static_cast<std::int64_t>(o) * n * st;
      for (int r = 0; r < n; ++r) {
        for (int k = 0; k < st; ++k) {
          float& x = block[static_cast<std::int64_t>(r) * st + k];
          const float v = round_to_bf16(static_cast<float>(static_cast<double>(x) * scale));
          x = v;
          // The lanes are reused from block to block, so row 0 must go through start rather than
          // add.
          if (r == 0)
            lanes[static_cast<std::size_t>(k)].start(v * v);
          else
            lanes[static_cast<std::size_t>(k)].add(r, v * v);
        }
      }
      for (int k = 0; k < st; ++k) block[k] = fold_16lane<float>(lanes[static_cast<std::size_t>(k)], LaneRounding::Plain);
    }
  }
}

template <typename T>
void EltwiseFix<T>::calculate() {
  // Must finish before any task starts, because the tasks read the sums concurrently. Calling
  // eltwise_range for L2NORM without this pass would take plain input elements for sums of
  // squares.
  if (kind_ == Kind::L2norm) l2norm_square_sum();
  if (run_mode_splits(CpuRunnerSettings::instance().get_run_mode())) return this->eltwise_thread();
  this->calculate_serial();
}

template <typename T>
void EltwiseFix<T>::eltwise_range(std::uint32_t start, std::uint32_t end) {
  using K = Kind;
  const int n = this->input_num_;
  const Dimension& fmap_o = this->fmap_o_;
  const Dimension& fmap_i0 = this->fmap_i_[0];
  std::vector<int> coord(static_cast<std::size_t>(fmap_o.ndims()));
  const double out_div = pow2(shift_out_);
  for (std::uint32_t i = start; i < end; ++i) {
    // Products need a neutral start of 1. DIV, like SUB, MAX and MIN, replaces the start value at
    // input 0.
    double acc = (kind_ == K::Mul || kind_ == K::Div) ? 1.0 : 0.0;
    double prev = 0.0;
    float l2 = 0.0f;
    int gelu = 0;
    for (int j = 0; j < n; ++j) {
      const int c = input_offset(static_cast<int>(i), j);
      const T raw = this->data_in_[static_cast<std::size_t>(j)][c];
      const double x = static_cast<double>(raw);
      const int s = shift_in_[static_cast<std::size_t>(j)];
      // The 7 extra bits keep integer inputs exact for shifts up to 7. Beyond that the floor drops
      // low bits: 3 with a shift of 8 gives 1.5, cut to 1.
      const double guard = std::floor(x * pow2(7 - s));
      // Keeps two fractional bits, cut downwards: 1.3 with shift 0 gives floor(5.2) = 5, that is
      // 1.25. MUL, ABS and NEG divide the factor 4 out again at the end.
      const double quad = std::floor(4 * x / pow2(s));
      // The argument is evaluated before the call, so at input 0 it compares against the initial
      // prev and is ignored. Later inputs are compared with input 0, whose scaled value prev
      // keeps; with a single input the result stays 0.
      auto compare = [&](bool holds) {
        if (j == 0)
          prev = guard;
        else
          acc = holds ? 1.0 : 0.0;
      };
      switch (kind_) {
        case K::Add: case K::Relu: case K::Relu6: case K::LeakyRelu:
          acc = acc + guard;
          break;
        case K::Prelu:
          if (n == 1) {
            acc = acc + guard;
          } else if (j == 0) {
            // Input 1 holds the slope for each element, with prelu_shift_ fractional bits. For x =
            // -8, slope 16 and shift 6, -1024 * 16 / 64 = -256, and dividing out the guard leaves
            // -2.
            acc = x * pow2(7 - s);
          } else if (acc < 0) {
            acc = acc * x / pow2(prelu_shift_);
          }
          break;
        case K::Sub:
          acc = j == 0 ? guard : acc - guard;
          break;
        case K::Mul:
          acc = acc * quad;
          break;
        case K::Div: {
          const double d = x / pow2(s);
          acc = j == 0 ? d : static_cast<double>(div_bf16(static_cast<float>(acc), static_cast<float>(d)));
          break;
        }
        case K::Clamp:
          // The limits are real values, so they are raised to the input's fix point: a maximum of
          // 6 at fix point 4 is 96, and an input of 100 is cut to it.
          acc = std::min(clamp_max_ * pow2(s), std::max(clamp_min_ * pow2(s), std::floor(x)));
          break;
        case K::Max:
          acc = j == 0 ? guard : std::max(acc, guard);
          break;
        case K::Min:
          acc = j == 0 ? guard : std::min(acc, guard);
          break;
        case K::Equal: compare(prev == guard); break;
        case K::Less: compare(prev < guard); break;
        case K::LessEqual: compare(prev <= guard); break;
        case K::Greater: compare(prev > guard); break;
        case K::GreaterEqual: compare(prev >= guard); break;
        case K::And: compare(prev != 0 && guard != 0); break;
        case K::Or: compare(prev != 0 || guard != 0); break;
        case K::Not:
          acc = guard == 0 ? 1.0 : 0.0;
          break;
        case K::Abs:
          acc = quad > 0 ? quad : -quad;
          break;
        case K::Neg:
          acc = -quad;
          break;
        case K::Sqrt:
          acc = sqrt_bf16(static_cast<float>(x / pow2(s)));
          break;
        case K::Elu:
          acc = elu_bf16(static_cast<float>(x / pow2(s)), elu_alpha_);
          break;
        case K::Tanh:
          acc = std::tanh(x / pow2(s));
          break;
        case K::Sigmoid:
          acc = 1 / (std::exp(-x / pow2(s)) + 1);
          break;
        case K::QlinearSigmoid:
          acc = y_scale_ / (std::exp((static_cast<float>(x_zero_point_) - static_cast<float>(x)) / x_scale_) + 1.0f) +
                static_cast<float>(y_zero_point_);
          break;
        case K::Hsigmoid:
        case K::Hswish: {
          double product;
          // The int and float instances round this product to float precision. 10001 * 2731 =
          // 27312731 is odd and above 2^24, so float stores an even neighbour where double keeps
          // the exact value.
          if constexpr (std::is_same_v<T, double>)
            product = x * 2731;
          else
            product = static_cast<double>(static_cast<float>(x) * 2731.0f);
          const double h = pow2(hsigmoid_in_) * 8193 + product;
          acc = std::min(std::max(h, 0.0), pow2(32)) / pow2(shift_hsigmoid_);
          break;
        }
        case K::L2norm: {
          fmap_o.offset_to_coord_into(c, coord);
          // Coordinate 0 of the normalized axes is where the pre-pass left the sum, so all
          // elements along those axes look up the same one.
          for (int a : axis_) coord[static_cast<std::size_t>(a)] = 0;
          const int rank = std::min(fmap_o.ndims(), fmap_i0.ndims());
          int k = 0;
          for (int d = 0; d < rank; ++d) k += coord[static_cast<std::size_t>(d)] * fmap_i0.strides()[static_cast<std::size_t>(d)];
          // Taken from the untouched input, because the pre-pass has replaced coordinate 0 in the
          // float copy. The scaling and rounding match those used for the squares.
          const float xb = round_to_bf16(static_cast<float>(static_cast<double>(static_cast<float>(raw)) * pow2(-shift_in_[0])));
          const float q = this->data_in0_f_ptr_[k];
          // The lower bound keeps an all-zero slice from dividing by zero; a NaN sum fails the
          // comparison and takes the bound as well. For 3 and 4 along the axis the sum is 25, and
          // the results are close to 0.6 and 0.8.
          const float r = static_cast<double>(q) >= 1e-12 ? round_to_bf16(1.0f / std::sqrt(q))
                                                          : round_to_bf16(static_cast<float>(1 / std::sqrt(1e-12)));
          l2 = round_to_bf16(xb * r);
          break;
        }
        case K::Gelu: {
          int word;
          if constexpr (std::is_same_v<T, int>)
            word = raw;
          else
            word = trunc_to_int32(x);
          // Only the low byte counts, read as signed: 254 is -2 and gives 0, while 260 is 4 and
          // gives 3.
          gelu = gelu_byte(static_cast<std::int8_t>(static_cast<std::uint8_t>(word & 0xFF)));
          break;
        }
      }
    }

    T& out = this->data_out_[i];
    switch (kind_) {
      case K::Abs:
      case K::Neg: {
        double v = acc / out_div * 0.25;
        // These two operations bypass fuse, so RELU is the one "nonlinear" value that affects
        // them.
        if (nonlinear_ == RELU) v = std::max(0.0, v);
        out = to_out(v);
        break;
      }
      case K::Equal: case K::Less: case K::LessEqual: case K::Greater: case K::GreaterEqual: case K::And:
      case K::Or: case K::Not: case K::Hsigmoid:
        out = to_out(acc);
        break;
      case K::Elu:
        out = to_out(acc / out_div);
        break;
      case K::Clamp:
        // Moves the clamped value from the input's fix point to the output's: 96 at fix point 4
        // becomes 96 / 2 = 48 at fix point 3, still 6.
        out = to_out(acc / pow2(shift_in_[0] + shift_out_));
        break;
      case K::Hswish:
        // The hard sigmoid factor is rounded and clamped on its own before the product, which is
        // then rounded again, so merging the two steps would change int results.
        out = to_out(static_cast<double>(this->data_in_[0][i]) * static_cast<double>(to_out(acc)) *
                     pow2(-shift_hswish_));
        break;
      case K::L2norm: {
        // L2NORM does not use to_out: the output's round mode is not consulted, and the float and
        // double instances are also given the output range.
        const double w = round_to_bf16(static_cast<float>(static_cast<double>(l2) / out_div));
        if constexpr (std::is_same_v<T, int>)
          out = round_even_clamp(w, this->data_min_, this->data_max_);
        else if constexpr (std::is_same_v<T, float>)
          out = round_even_clamp_f(w, static_cast<float>(this->data_min_), static_cast<float>(this->data_max_));
        else
          out = round_even_clamp_d(w, this->data_min_, this->data_max_);
        break;
      }
      case K::Gelu:
        out = static_cast<T>(gelu);
        break;
      default: {
        double v = acc / out_div;
        switch (kind_) {
          case K::Add: case K::Sub: case K::Max: case K::Min: case K::Relu: case K::Relu6: case K::Prelu:
          case K::LeakyRelu:
            // Removes the 7-bit guard, 2^7 = 128.
            v = v / 128;
            break;
          case K::Div: case K::Sqrt: case K::Tanh: case K::Sigmoid: case K::QlinearSigmoid:
            break;
          default:
            // Only MUL gets here. Each of its n factors carried a 4, so two inputs leave 16 to
            // divide out.
            v = v / std::pow(4.0, n);
            break;
        }
        out = to_out(fuse(v));
        break;
      }
    }
  }
}

// The header declares these instances extern, so their code is generated here. Another element
// type needs a line in both places.
template class EltwiseFix<int>;
template class EltwiseFix<float>;
template class EltwiseFix<double>;

}  // namespace wesk::cpu
