/*
 * Computes one elementwise operation, picked by name at construction, over inputs broadcast to the
 * output shape. The constructor turns scales and zero points into the integer multipliers c_int_
 * and right shifts shift_c_, unless the op carries them ready-made. calculate_range() then hands a
 * half-open span of output elements to calculate_float() for float and to calculate_quantized()
 * for int and double. Both begin with read(), which binds the buffers and gives the output its
 * start value.
 */
#include "op/qlinear_eltwise.h"

#include <algorithm>
#include <any>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

#include "bf16_math.h"
#include "cpu_helper.h"
#include "cpu_op_choice.h"
#include "op/eltwise_fix_util.h"
#include "q_fixed_point.h"

namespace wesk::cpu {

namespace {

using Int64Limits = std::numeric_limits<std::int64_t>;
constexpr std::int32_t kMin32 = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax32 = std::numeric_limits<std::int32_t>::max();

const char* const kInput = "input";

// The names type_ is matched against (exactly, after upper-casing), with their input counts:
// a constant table, which no thread initializes while another forks.
template <typename M>
struct ModeName {
  const char* name;
  M mode;
  // The int and double instances insist on this count; the float loops for ADD, MUL, MAX and
  // LEAKY-RELU run over however many inputs there are.
  int inputs;
};
template <typename M>
constexpr ModeName<M> kModeNames[] = {
    {"ADD", M::Add, 2},           {"SUB", M::Sub, 2},          {"MUL", M::Mul, 2},
    {"REQUANTIZE", M::Requantize, 1}, {"RELU", M::Relu, 1},    {"LEAKY-RELU", M::LeakyRelu, 1},
    {"LESS", M::Less, 2},         {"EQUAL", M::Equal, 2},      {"GREATER", M::Greater, 2},
    {"LESS-EQUAL", M::LessEqual, 2}, {"GREATER-EQUAL", M::GreaterEqual, 2}, {"CLAMP", M::Clamp, 1},
    {"TANH", M::Tanh, 1},         {"SQRT", M::Sqrt, 1},        {"SIN", M::Sin, 1},
    {"COS", M::Cos, 1},           {"GELU", M::Gelu, 1},        {"ABS", M::Abs, 1},
    {"SOFTPLUS", M::Softplus, 1}, {"NEG", M::Neg, 1},          {"ELU", M::Elu, 1},
    {"DIV", M::Div, 2},           {"MAX", M::Max, 2},          {"MIN", M::Min, 2},
    {"L2NORM", M::L2norm, 1},
};

// A zero point given as an int or as a list of ints (its element 0).
int int_or_first(const tarq::Op* op, const std::string& name) {
  if (!op->has_attr(name)) attr_not_found(name);
  const std::any value = op->get_attr(name);
  if (value.type() == typeid(int)) return std::any_cast<int>(value);
  // An attribute that is neither an int nor a list of ints makes this cast throw
  // std::bad_any_cast.
  const auto& list = std::any_cast<const std::vector<int>&>(value);
  check_list_size(list, 1, name);
  return list.front();
}

int first_int(const tarq::Op* op, const std::string& name) { return get_op_list_attr<int>(op, name, 1).front(); }
float first_float(const tarq::Op* op, const std::string& name) {
  return get_op_list_attr<float>(op, name, 1).front();
}

bool output_is_bf16(const tarq::Op* op) { return op->get_output_tensor()->get_data_type().to_string() == "BFLOAT16"; }

std::int64_t sat_sub(std::int64_t a, std::int64_t b) {
  std::int64_t d = 0;
  // A subtraction overflows just when the operands differ in sign, so the sign of b tells the
  // direction: the maximum less -1 stays at the maximum, the minimum less 1 at the minimum.
  if (__builtin_sub_overflow(a, b, &d)) return b < 0 ? Int64Limits::max() : Int64Limits::min();
  return d;
}

// The lower bound is applied last and wins if lo should exceed hi.
std::int64_t clamp64(std::int64_t v, std::int64_t lo, std::int64_t hi) { return std::max(std::min(v, hi), lo); }

float bf(float v) { return round_to_bf16(v); }

}  // namespace

// ---------------------------------------------------------------------------------------
// GELU segments

GeluSegmentTable::GeluSegmentTable() : inv_range_(float_from_bits(0x3DCD0000u)) {
  // Each segment stores the tangent of GELU at its left end c, so evaluate() needs one
  // multiplication and one addition instead of erf and exp. The ends lie 10/256 apart, starting at
  // lower_.
  slopes_.resize(static_cast<std::size_t>(segment_count_));
  intercepts_.resize(static_cast<std::size_t>(segment_count_));
  const float step = 10.0f / 256.0f;
  const float r2 = std::sqrt(2.0f);
  const float t = std::sqrt(pi_ + pi_);
  for (int j = 0; j < segment_count_; ++j) {
    const float c = static_cast<float>(j) * step + lower_;
    const float w = c / r2;
    const float gelu = (std::erf(w) + 1.0f) * (c * 0.5f);
    // The derivative of c * P(c), with P the normal distribution function, is P(c) + c * p(c),
    // where p is its density; the two summands are those terms.
    const float slope = (std::erf(w) + 1.0f) * 0.5f + (std::exp((c * -0.5f) * c) / t) * c;
    slopes_[static_cast<std::size_t>(j)] = slope;
    // Chosen so that the line passes through (c, gelu). At c = 0 the value is 0, the slope 0.5 and
    // the intercept 0.
    intercepts_[static_cast<std::size_t>(j)] = gelu - slope * c;
  }
}

int GeluSegmentTable::segment(float g) const {
  const float f = std::floor(((g - lower_) * 256.0f) * inv_range_);
  const std::int64_t idx = trunc_to_int64(f);
  // Keeps the result a valid index for g outside the table as well, since evaluate() asks for the
  // segment before it tests the range.
  return static_cast<int>(std::clamp<std::int64_t>(idx, 0, segment_count_ - 1));
}

float GeluSegmentTable::evaluate(float g) const {
  const int idx = segment(g);
  // Below the table the result is a constant, and from upper_ on GELU is taken as g itself. A NaN
  // fails both comparisons and so needs the test of its own.
  if (g < lower_) return below_value_;
  if (g >= upper_) return g;
  if (std::isnan(g)) return g;
  // The three operands are rounded to bfloat16 first, but the product is not rounded before the
  // intercept is added; the sum is rounded once.
  return bf(bf(g) * bf(slope(idx)) + bf(intercept(idx)));
}

// ---------------------------------------------------------------------------------------
// Construction

template <typename T>
const std::vector<std::string> QLinearEltwise<T>::kArgNames = {"input"};

template <typename T>
QLinearEltwise<T>::QLinearEltwise(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                                  CPUTensorBuffer* output)
    : CPUOPBase(subgraph, op, std::move(inputs), output),
      fmap_i_(input_shapes_at_most(op, kInput, 5)),
      fmap_o_(output_shape_at_most(op, 5)) {
  input_num_ = static_cast<std::int32_t>(fmap_i_.size());
  if (op->has_attr("type")) type_ = upper_ascii(op->get_attr<std::string>("type"));
  for (const Dimension& in : fmap_i_) {
    // One input of another shape is enough to set the flag, which input_offset() passes on for
    // every input of the op.
    if (in.dims() != fmap_o_.dims()) {
      broadcast_ = true;
      break;
    }
  }
  for (std::size_t i = 0; i < fmap_i_.size(); ++i)
    check_broadcastable(fmap_i_[i].dims(), fmap_o_.dims(), "fmap_i_[" + std::to_string(i) + "]");

  // Only the modes this instance computes; anything else would be a silent output of zeros.
  const std::string signature = class_signature("QLinearEltwise", {elem_of<T>()});
  const auto& names = kModeNames<Mode>;
  const auto found = std::find_if(std::begin(names), std::end(names), [&](const auto& n) { return type_ == n.name; });
  bool known = found != std::end(names);
  // found may be the end of the table, so it is read just when a name matched. The float instance
  // then accepts five modes, the other two instances everything except L2NORM.
  if (known) {
    mode_ = found->mode;
    if constexpr (std::is_same_v<T, float>)
      known = mode_ == Mode::Add || mode_ == Mode::Mul || mode_ == Mode::Max || mode_ == Mode::LeakyRelu ||
              mode_ == Mode::L2norm;
    else
      known = mode_ != Mode::L2norm;
  }
  if (!known) check_failed(signature + " computes type_", ", type \"" + type_ + "\" is not computed");

  // Two-input modes index the coefficient table by input, so exactly their count.
  if constexpr (!std::is_same_v<T, float>) {
    const int wanted = found->inputs;
    if (input_num_ != wanted)
      check_failed("input_num_ == " + std::to_string(wanted),
                   ", " + type_ + " takes " + std::to_string(wanted) + " inputs, not " + std::to_string(input_num_));
  } else if (mode_ == Mode::Max || mode_ == Mode::LeakyRelu || mode_ == Mode::L2norm) {
    // These read every input at the output's own flat index.
    for (std::size_t i = 0; i < fmap_i_.size(); ++i)
      if (fmap_i_[i].dims() != fmap_o_.dims())
        check_failed("fmap_i_[" + std::to_string(i) + "].dims() == fmap_o_.dims()",
                     ", [" + vec_to_string(fmap_i_[i].dims(), ", ") + "] vs [" + vec_to_string(fmap_o_.dims(), ", ") +
                         "] for " + type_);
  }

  // Has to follow the name lookup, because the formulas depend on mode_.
  derive_coefficients();
  check_buffer_word_size(output_, sizeof(T), "output");
}

template <typename T>
void QLinearEltwise<T>::derive_coefficients() {
  const tarq::Op* op = tarq_op_;
  // Entry i names a multiplier and entry i + 4 the shift that belongs to it.
  static const char* const kPrecomputed[8] = {"c0_int", "c1_int", "c2_int", "c3_int",
                                               "shift_c0", "shift_c1", "shift_c2", "shift_c3"};
  // The ready-made values count just as a complete set of eight; with one absent they are ignored
  // and the coefficients come from the scales.
  bool all = true;
  for (const char* name : kPrecomputed) {
    if (!op->has_attr(name)) {
      all = false;
      break;
    }
  }
  if (all) {
    for (int i = 0; i < 4; ++i) {
      c_int_[i] = op->get_attr<int>(kPrecomputed[i]);
      shift_c_[i] = op->get_attr<int>(kPrecomputed[i + 4]);
    }
    return;
  }
  // All six are required whatever the mode, so a one-input op such as TANH needs the b attributes
  // too.
  for (const char* name : {"a_zero_point", "b_zero_point", "y_zero_point", "a_scale", "b_scale", "y_scale"}) {
    if (!op->has_attr(name))
      check_failed("0", "missing c0_int, c1_int, c2_int, shift_c0, shift_c1, shift_c2 or a_zero_point, b_zero_point, "
                        "y_zero_point, a_scale, b_scale, y_scale");
  }
  // MUL and DIV carry their zero points as ints or as lists; the other modes as lists.
  const bool int_zero_points = mode_ == Mode::Mul || mode_ == Mode::Div;
  const int za = int_zero_points ? int_or_first(op, "a_zero_point") : first_int(op, "a_zero_point");
  const int zb = int_zero_points ? int_or_first(op, "b_zero_point") : first_int(op, "b_zero_point");
  const int zy = int_zero_points ? int_or_first(op, "y_zero_point") : first_int(op, "y_zero_point");
  const float sa = first_float(op, "a_scale");
  const float sb = first_float(op, "b_scale");
  const float sy = first_float(op, "y_scale");
  const float fza = static_cast<float>(za);
  const float fzb = static_cast<float>(zb);
  const float fzy = static_cast<float>(zy);

  float c[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  // Scales multiply here: a code is real * scale + zero point, so real = (code - zero point) /
  // scale. Each formula below is the real operation written in codes, with the constant terms
  // gathered into one coefficient. A coefficient a mode leaves alone stays 0.
  switch (mode_) {
    case Mode::Add:
      c[0] = sy / sa;
      c[1] = sy / sb;
      // With a and b scales 2, zero points 4, y_scale 1 and y_zero_point 0, c0 = c1 = 0.5 and c2 =
      // -4. Codes 10 and 8 stand for 3 and 2, and 5 + 4 - 4 gives 5, their sum.
      c[2] = fzy - ((fzb / sb) + (fza / sa)) * sy;
      c[3] = fzy;  // the RELU post-op floors at the output zero point, real 0
      break;
    case Mode::Sub:
      c[0] = sy / sa;
      c[1] = sy / sb;
      c[2] = fzy - sy * (fza / sa - fzb / sb);
      c[3] = fzy;
      break;
    case Mode::Mul: {
      const float m = sy / (sa * sb);
      c[0] = m;
      // Expanding (a - za) * (b - zb) leaves za * zb as the constant term; the part that depends
      // on the inputs, a * b - zb * a - za * b, is formed in the kernel. The product is taken in
      // 64 bits so that two large zero points cannot overflow int.
      c[1] = m * static_cast<float>(static_cast<std::int64_t>(za) * zb) + fzy;
      break;
    }
    case Mode::Relu:
      c[0] = sy / sa;
      c[1] = fzy;
      // The offset of the scaled input, while c3 holds the code of real 0, the floor the kernel
      // applies.
      c[2] = fzy - (fza * sy) / sa;
      c[3] = fzy;
      break;
    case Mode::Div:
      c[0] = (sy * sb) / sa;
      break;
    case Mode::Requantize:
      c[0] = sy / sa;
      c[2] = fzy - (fza * sy) / sa;
      break;
    case Mode::Clamp:
      // The kernel reads c0 as the input's multiplier and c1 as the offset.
      c[0] = sy / sa;
      c[1] = fzy - (fza * sy) / sa;
      break;
    case Mode::Less:
    case Mode::Equal:
    case Mode::Greater:
    case Mode::LessEqual:
    case Mode::GreaterEqual:
      // Dividing by each input's own scale makes codes of different scales comparable. c2 is the
      // distance in output codes between real 0 and real 1.
      c[0] = 1.0f / sa;
      c[1] = 1.0f / sb;
      c[2] = sy;
      break;
    case Mode::LeakyRelu:
      // A bfloat16 output is computed directly in float with alpha, so the integer coefficients
      // stay 0 for it.
      if (output_is_bf16(op)) {
        leakyrelu_alpha_ = get_op_attr<float>(op, "LEAKYRELU_alpha");
      } else {
        const float k = sy / sa;
        c[0] = k;
        // Folding alpha into a second multiplier lets the kernel treat negative inputs with one
        // multiplication and one shift.
        c[1] = get_op_attr<float>(op, "alpha") * k;
      }
      break;
    default:
      break;
  }
  // The kernel applies each coefficient as c_int_ * 2^-shift_c_. The shift is taken from the
  // magnitude alone, so a negative coefficient gets the shift of its positive counterpart.
  for (int i = 0; i < 4; ++i) {
    c_int_[i] = float_to_multiplier(c[i]);
    shift_c_[i] = float_to_shift(static_cast<std::uint32_t>(abs_bits(c[i])));
  }
  if (mode_ == Mode::Requantize) shift_c_[1] = shift_c_[0];
}

// ---------------------------------------------------------------------------------------
// Common operations

template <typename T>
void QLinearEltwise<T>::check_param() {
  if (inputs_.size() < 1)
    check_failed("inputs_.size() >= 1", ", Err: inputs size is " + std::to_string(inputs_.size()));
  // Inputs line up with the output's last dims (construction refused higher ranks).
  const int rank = fmap_o_.ndims();
  for (int d = 0; d < rank; ++d) {
    for (const Dimension& in : fmap_i_) {
      // Dims are matched from the last one backwards. For an output {2, 3, 4} and an input {3, 4},
      // d = 0 gives -1 and is skipped, while d = 1 and 2 give the input's dims 0 and 1.
      const int at = d - (rank - in.ndims());
      if (at < 0) continue;
      if (in.dim(at) != fmap_o_.dim(d) && in.dim(at) != 1) check_failed("fmap_i_[fp_iter][dim_iter] == 1", "");
    }
  }
}

template <typename T>
void QLinearEltwise<T>::read() {
  const auto& list = checked_at(inputs_, kArgNames[0]);
  input_data_.resize(static_cast<std::size_t>(input_num_));
  // Each input has a conversion buffer of its own, held as a member so that converted elements
  // outlive read().
  input_copies_.resize(static_cast<std::size_t>(input_num_));
  for (int i = 0; i < input_num_; ++i) {
    const CPUTensorBuffer* buffer = checked_at(list, static_cast<std::size_t>(i));
    const std::int64_t count = fmap_i_[static_cast<std::size_t>(i)].count();
    check_buffer_elements(buffer, count, "input buffer");
    const tarq::Tensor* tensor = find_input_tensor(tarq_op_, kInput, i);
    input_data_[static_cast<std::size_t>(i)] =
        elements_as<T>(buffer, tensor->get_data_type(), count, input_copies_[static_cast<std::size_t>(i)]);
  }
  check_buffer_elements(output_, fmap_o_.count(), "output");
  output_data_ = output_->data_as<T>();
  // The float ADD and MUL loops accumulate in the output itself, so it has to start at the neutral
  // element, 0 for a sum and 1 for a product. The fill comes before the kernel reads an element,
  // so the output must not share storage with an input.
  const T fill = mode_ == Mode::Mul ? T(1) : T(0);
  std::fill(output_data_, output_data_ + fmap_o_.count(), fill);
}

template <typename T>
void QLinearEltwise<T>::calculate() {
  calculate_range(0, static_cast<std::uint32_t>(fmap_o_.count()));
}

template <typename T>
std::int64_t QLinearEltwise<T>::get_workload() {
  workload_ = static_cast<std::int64_t>(fmap_o_.count());
  return workload_;
}

template <typename T>
int QLinearEltwise<T>::input_offset(int k, int i) const {
  // The qualified name is needed to reach the free function; a bare input_offset would name this
  // member.
  return wesk::cpu::input_offset(fmap_o_, fmap_i_[static_cast<std::size_t>(i)], broadcast_, k);
}

template <typename T>
void QLinearEltwise<T>::calculate_range(std::uint32_t start, std::uint32_t end) {
  if constexpr (std::is_same_v<T, float>)
    calculate_float(start, end);
  else
    calculate_quantized(start, end);
}

// ---------------------------------------------------------------------------------------
// The int and double instances

template <typename T>
void QLinearEltwise<T>::calculate_quantized(std::uint32_t start, std::uint32_t end) {
  read();
  // A range that reaches past the tensor is cut to the element count.
  end = std::min(end, static_cast<std::uint32_t>(fmap_o_.count()));
  const tarq::Op* op = tarq_op_;
  constexpr bool kIsInt = std::is_same_v<T, int>;
  const std::int64_t out_min = data_min_;
  const std::int64_t out_max = data_max_;
  const bool eight = data_type_.bit_width == 8;
  std::int64_t c[4];
  int s[4];
  for (int j = 0; j < 4; ++j) {
    c[j] = c_int_[j];
    s[j] = shift_c_[j];
  }
  auto clamp_out = [&](std::int64_t v) { return clamp64(v, out_min, out_max); };

  // The common shift of ADD and SUB: the largest active shift, at most 15 above the smallest.
  int e = 0;
  // A zero coefficient with a shift above 64 contributes nothing, and counting it would push the
  // common shift far too high.
  auto active = [&](int j) { return s[j] <= 64 || c[j] != 0; };
  for (int j = 0; j < 3; ++j)
    if (active(j) && s[j] > e) e = s[j];
  // Limits how far a multiplier is moved left. Shifts 20, 22 and 40 first give e = 40, which drops
  // to 20 + 15 = 35; adj is then 15, 13 and -5, so the third coefficient moves right by 5 and
  // loses its lowest bits.
  for (int j = 0; j < 3; ++j)
    if (active(j) && s[j] + 15 < e) e = s[j] + 15;
  int adj[4];
  for (int j = 0; j < 3; ++j) adj[j] = active(j) ? e - s[j] : s[j];
  adj[3] = s[3];

  // Attributes of the mode, read once per call.
  int za = 0, zb = 0, zy = 0;
  float sa = 1.0f, sb = 1.0f, sy = 1.0f;
  float coeff0 = 0.0f;
  std::int64_t clamp_hi = 0, clamp_lo = 0;
  bool relu_post = false;
  // The list-form quantization attributes: a and y always, b and the scales as asked.
  auto read_lists = [&](bool b, bool scales) {
    za = first_int(op, "a_zero_point");
    zy = first_int(op, "y_zero_point");
    if (b) zb = first_int(op, "b_zero_point");
    if (scales) {
      sa = first_float(op, "a_scale");
      sy = first_float(op, "y_scale");
      if (b) sb = first_float(op, "b_scale");
    }
  };
  switch (mode_) {
    case Mode::Add:
    case Mode::Sub:
      relu_post = op->has_attr("nonlinear") && op->get_attr<std::string>("nonlinear") == "RELU";
      break;
    case Mode::Mul:
      // Needed even when the multipliers came ready-made, because the cross terms zb * a + za * b
      // are formed from the zero points for each element.
      za = int_or_first(op, "a_zero_point");
      zb = int_or_first(op, "b_zero_point");
      break;
    case Mode::LeakyRelu:
      read_lists(false, false);
      break;
    case Mode::Less:
    case Mode::Equal:
    case Mode::Greater:
    case Mode::LessEqual:
    case Mode::GreaterEqual:
      read_lists(true, false);
      break;
    case Mode::Clamp: {
      zy = first_int(op, "y_zero_point");
      sy = first_float(op, "y_scale");
      const float hi_r = static_cast<float>(get_op_attr<int>(op, "max"));
      const float lo_r = static_cast<float>(get_op_attr<int>(op, "min"));
      // The attributes are real limits and are turned into output codes: a max of 6 with y_scale
      // 20 and zero point -10 gives 110. The conversion truncates toward zero.
      clamp_hi = trunc_to_int64(hi_r * sy + static_cast<float>(zy));
      clamp_lo = trunc_to_int64(lo_r * sy + static_cast<float>(zy));
      break;
    }
    case Mode::Div:
      za = int_or_first(op, "a_zero_point");
      zb = int_or_first(op, "b_zero_point");
      zy = int_or_first(op, "y_zero_point");
      // DIV scales its quotient by this attribute instead of by c_int_ and shift_c_.
      coeff0 = bf(get_op_attr<float>(op, "coeff0_f"));
      break;
    case Mode::Max:
    case Mode::Min:
      read_lists(true, true);
      break;
    case Mode::Tanh:
    case Mode::Sqrt:
    case Mode::Sin:
    case Mode::Cos:
    case Mode::Gelu:
    case Mode::Abs:
    case Mode::Softplus:
    case Mode::Neg:
    case Mode::Elu:
      read_lists(false, true);
      break;
    default:
      break;
  }
  // Built once per call, outside the element loop, because filling it evaluates erf and exp for
  // every segment.
  const GeluSegmentTable gelu;
  const double log2e = std::log2(std::exp(1.0));

  // ELU's constants.
  const float k_lin = bf(sy / sa);
  // The non-negative branch in codes: (x - za) * sy / sa + zy, rearranged to k_lin * x + b_lin.
  const float b_lin = bf(static_cast<float>(zy) - static_cast<float>(za) * k_lin);
  // The negative branch is sy * (e^r - 1) + zy with r = (x - za) / sa. Writing e^r as 2^(r *
  // log2e) and moving sy into the exponent as log2(sy) leaves one power, 2^(k_exp * x + b_exp),
  // plus the constant zy - sy. For scales 1, zero points 0 and x = -1 that is about 0.368 - 1 =
  // -0.632.
  const float k_exp = bf(static_cast<float>(log2e / sa));
  const float b_exp = bf(static_cast<float>(static_cast<double>(std::log2(sy)) - (za * log2e) / sa));
  const float c_neg = bf(static_cast<float>(zy) - sy);
  // inv_a and off_a give the real input x / sa - za / sa, whose sign selects the ELU branch.
  const float inv_a = bf(1.0f / sa);
  const float off_a = bf(static_cast<float>(-za) / sa);

  // The written value; a NaN writes the output zero point.
  const T zero_code = static_cast<T>(clamp_out(zy));
  // For values that already contain the output zero point, which is therefore part of what gets
  // rounded.
  auto direct = [&](double v) -> T {
    if (std::isnan(v)) return zero_code;
    if constexpr (kIsInt)
      return round_even_clamp(v, static_cast<std::int32_t>(out_min), static_cast<std::int32_t>(out_max));
    else
      return round_even_clamp_d(v, static_cast<double>(out_min), static_cast<double>(out_max));
  };
  // For values without the zero point: the range is shifted by it, the value rounded and clamped
  // there, and zy added last. With codes -128 to 127 and zy = 10 the bounds are -138 and 117, so
  // 200 becomes 117 and is written as 127.
  auto narrow = [&](double v) -> T {
    if (std::isnan(v)) return zero_code;
    const float lo_f = static_cast<float>(out_min) - static_cast<float>(zy);
    const float hi_f = static_cast<float>(out_max) - static_cast<float>(zy);
    if constexpr (kIsInt)
      return round_even_clamp(v, trunc_to_int32(lo_f), trunc_to_int32(hi_f)) + zy;
    else
      return round_even_clamp_d(v, std::trunc(static_cast<double>(lo_f)), std::trunc(static_cast<double>(hi_f))) +
             static_cast<double>(zy);
  };
  // Rounds before the zero point is added, which matters for ties: 2.5 with zy = 1 gives 2 + 1 =
  // 3, whereas direct(3.5) gives 4. The addition is done in 64 bits, so it cannot overflow before
  // the clamp.
  auto two_step = [&](double v) -> T {
    if (std::isnan(v)) return zero_code;
    const std::int64_t r = round_even_clamp(v, kMin32, kMax32);
    return direct(static_cast<double>(r + zy));
  };
  auto write_int = [&](std::int64_t v) { return static_cast<T>(v); };
  // x - z of an element: integer subtraction for int, double for double (then truncated).
  auto diff = [&](T x, int z) -> std::int64_t {
    if constexpr (kIsInt)
      return static_cast<std::int64_t>(x) - z;
    else
      return trunc_to_int64(x - static_cast<double>(z));
  };
  auto fdiff = [&](T x, int z) -> float {
    if constexpr (kIsInt)
      return static_cast<float>(static_cast<std::int64_t>(x) - z);
    else
      return static_cast<float>(x - static_cast<double>(z));
  };
  auto as_int64 = [&](T x) -> std::int64_t {
    if constexpr (kIsInt)
      return x;
    else
      return trunc_to_int64(x);
  };

  const std::int64_t lo_rel = out_min - zy;
  const std::int64_t hi_rel = out_max - zy;
  // kept and div_a carry the first operand from the pass with i = 0 to the pass with i = 1 of the
  // same element.
  float kept = 0.0f;
  std::int64_t div_a = 0;

  for (std::uint32_t k = start; k < end; ++k) {
    std::int64_t acc = 0;
    std::int64_t prod = 1;
    std::int64_t mul_result = 0;
    T& out = output_data_[k];
    for (int i = 0; i < input_num_; ++i) {
      const T x = input_data_[static_cast<std::size_t>(i)][input_offset(static_cast<int>(k), i)];
      switch (mode_) {
        case Mode::Add:
          // Every multiplier has been brought to the common shift e, so the products can be added
          // as integers and shifted once at the end. Saturating operations keep an extreme sum at
          // the 64-bit limit instead of wrapping.
          acc = saturate_add64(acc, saturate_mul64(align(c[i], adj[i]), as_int64(x)));
          break;
        case Mode::Sub:
          if (i == 0) {
            acc = saturate_mul64(align(c[0], adj[0]), as_int64(x));
          } else {
            acc = sat_sub(acc, saturate_mul64(align(c[i], adj[i]), as_int64(x)));
            // The constant goes in with the second input, so it is counted once; ADD adds its own
            // after the input loop.
            acc = saturate_add64(acc, align(c[2], adj[2]));
          }
          break;
        case Mode::Requantize:
          // The offset is moved to the multiplier's shift, for example left by 2 when s0 = 20 and
          // s2 = 18, so that one final shift by s0 serves both.
          acc = saturate_add64(saturate_mul64(as_int64(x), c[0]), align(c[2], s[0] - s[2]));
          break;
        case Mode::Mul: {
          const std::int64_t xi = as_int64(x);
          prod = saturate_mul64(prod, xi);
          if constexpr (kIsInt) {
            // Each input is multiplied by the other one's zero point, so after the second pass acc
            // is zb * a + za * b.
            acc = i == 0 ? saturate_mul64(zb, xi) : saturate_add64(acc, saturate_mul64(za, xi));
          } else {
            acc = i == 0 ? trunc_to_int64(static_cast<double>(zb) * xi)
                         : trunc_to_int64(static_cast<double>(acc) + static_cast<double>(za) * xi);
          }
          if (i == 1) {
            // With za = 2, zb = 3, a = 5 and b = 7, t is 35 - 29 = 6. Adding the constant za * zb
            // = 6 gives 12, which is (5 - 2) * (7 - 3).
            const std::int64_t t = sat_sub(prod, acc);
            const int d = s[0] > s[1] ? s[0] - s[1] : 0;
            // For wider types two bits are dropped early, so that a larger t still fits the 32-bit
            // saturation. The final shift makes up for it: with s0 = 30 and s1 = 20, t = 400
            // becomes 100 and the product is shifted by 28 instead of 30.
            const int ps = (d > 2 && !eight) ? 2 : 0;
            const std::int64_t t1 = saturate_int32(shift_round_even(t, ps));
            const std::int64_t p = saturate_mul64(t1, c[0]);
            // The 8-bit form adds the constant before its single rounding; the wider form rounds
            // product and constant separately and adds them in 64 bits, where two 32-bit values
            // cannot overflow.
            if (eight)
              // The constant term brought to the product's shift (right when its own is larger).
              mul_result = saturate_int32(shift_round_even(saturate_add64(p, align(c[1], s[0] - s[1])), s[0]));
            else
              mul_result = static_cast<std::int64_t>(saturate_int32(shift_round_even(p, s[0] - ps))) +
                           saturate_int32(shift_round_even(c[1], s[1]));
          }
          break;
        }
        case Mode::Relu: {
          // Both coefficients are lowered to the smaller shift: with s0 = 20 and s2 = 17, c0 moves
          // right by 3 and c2 stays. The sum then needs one rounding shift by m.
          const int m = std::min(s[0], s[2]);
          const std::int64_t v = saturate_add64(saturate_mul64(as_int64(x), shift_right(c[0], s[0] - m)),
                                                shift_right(c[2], s[2] - m));
          const std::int64_t r = clamp_out(shift_round_even(v, m));
          const std::int64_t floor_code = clamp_out(shift_round_even(c[3], s[3]));
          out = write_int(std::max(r, floor_code));
          break;
        }
        case Mode::LeakyRelu: {
          const std::int64_t d = diff(x, za);
          // Both slopes are computed and the sign of d picks one. The clamp uses bounds less the
          // zero point, so adding zy afterwards cannot leave the output range.
          const std::int64_t p = clamp64(shift_round_even(saturate_mul64(c[0], d), s[0]), lo_rel, hi_rel);
          const std::int64_t n = clamp64(shift_round_even(saturate_mul64(c[1], d), s[1]), lo_rel, hi_rel);
          out = write_int((d > 0 ? p : n) + zy);
          break;
        }
        case Mode::Less:
        case Mode::Equal:
        case Mode::Greater:
        case Mode::LessEqual:
        case Mode::GreaterEqual: {
          // Both sides need the same shift before they are compared as integers, so the difference
          // with the smaller shift moves left: with s0 = 20 and s1 = 22 the first one is shifted
          // by 2.
          const int big = std::max(s[0], s[1]);
          if (i == 0) {
            acc = saturate_mul64(shift_left(diff(x, za), big - s[0]), c[0]);
            break;
          }
          const std::int64_t bv = saturate_mul64(shift_left(diff(x, zb), big - s[1]), c[1]);
          bool holds = false;
          switch (mode_) {
            case Mode::Less: holds = acc < bv; break;
            case Mode::Equal: holds = acc == bv; break;
            case Mode::Greater: holds = acc > bv; break;
            case Mode::LessEqual: holds = acc <= bv; break;
            default: holds = acc >= bv; break;
          }
          // True is the code of real 1 and false the code of real 0: with y_scale 2 and zero point
          // 3 they are 5 and 3.
          const std::int64_t one = clamp_out(shift_round_even(c[2], s[2])) + zy;
          out = write_int(clamp_out(holds ? one : zy));
          break;
        }
        case Mode::Clamp: {
          // Same alignment as RELU, with c1 as the offset in place of c2.
          const int m = std::min(s[0], s[1]);
          const std::int64_t v =
              saturate_add64(saturate_mul64(as_int64(x), shift_right(c[0], s[0] - m)), shift_right(c[1], s[1] - m));
          // The attribute limits are applied first; direct() then holds the result to the range of
          // the output type.
          const std::int64_t r = std::max(std::min(shift_round_even(v, m), clamp_hi), clamp_lo);
          out = direct(static_cast<double>(r));
          break;
        }
        case Mode::Tanh:
          if (eight) {
            out = narrow(std::tanh(fdiff(x, za) / sa) * sy);
          } else {
            // The approximation maps NaN to -1; a NaN argument writes the zero point instead.
            const float arg = bf(fdiff(x, za)) * bf(1.0f / sa);
            const float f = std::isnan(arg) ? arg : std::floor(bf(tanh_bf16_approx(arg) * bf(sy)));
            if (std::isnan(f))
              out = zero_code;
            else
              out = direct(static_cast<double>(trunc_to_int64(static_cast<double>(f) + zy)));
          }
          break;
        case Mode::Sqrt: {
          // Codes at or below the zero point count as 0, which keeps a negative argument out of
          // the square root.
          const float d = diff(x, za) > 0 ? fdiff(x, za) : 0.0f;
          // Equal to sqrt(d / sa) * sy with the scales taken out of the root. For d = 9, sa = 4
          // and sy = 8 it is 3 * (8 / 2) = 12.
          out = direct(std::sqrt(d) * (sy / std::sqrt(sa)) + static_cast<float>(zy));
          break;
        }
        case Mode::Sin:
        case Mode::Cos: {
          // The angle in radians, formed from two rounded factors instead of by one division.
          const float w = bf(1.0f / sa) * bf(fdiff(x, za));
          const float f = mode_ == Mode::Sin ? std::sin(w) : std::cos(w);
          out = direct(static_cast<float>(zy) + bf(f * bf(sy)));
          break;
        }
        case Mode::Gelu: {
          // 8-bit codes use the erf formula directly; wider ones use the tangent table and round
          // before the zero point is added.
          const float g = fdiff(x, za) / sa;
          if (eight)
            out = narrow((std::erf(g / std::sqrt(2.0f)) + 1.0f) * ((sy * g) * 0.5f));
          else
            out = two_step(gelu.evaluate(g) * sy);
          break;
        }
        case Mode::Abs: {
          const float v = std::fabs(fdiff(x, za) / sa) * sy;
          out = eight ? narrow(v) : two_step(v);
          break;
        }
        case Mode::Softplus: {
          const float g = fdiff(x, za) / sa;
          if (eight) {
            // e^g overflows single precision from g = 88.7 on, where log1p(e^g) is g itself.
            const float eg = std::exp(g);
            out = narrow((std::isinf(eg) && g > 0.0f ? g : std::log1p(eg)) * sy);
          } else {
            // log(1 + e^g) rewritten so that the exponent is not positive and cannot overflow: for
            // g = 100 the first term is practically 0 and the result is 100.
            out = two_step((std::log1p(std::exp(-std::fabs(g))) + std::max(g, 0.0f)) * sy);
          }
          break;
        }
        case Mode::Neg: {
          const float v = -(fdiff(x, za) / sa) * sy;
          out = eight ? narrow(v) : two_step(v);
          break;
        }
        case Mode::Elu: {
          const float xb = bf(static_cast<float>(x));
          float v;
          // The sign of the real input selects the branch; at exactly 0 the linear one applies.
          if (xb * inv_a + off_a < 0.0f)
            v = bf(std::pow(2.0f, xb * k_exp + b_exp)) + c_neg;
          else
            v = bf(k_lin * xb + b_lin);
          out = direct(v);
          break;
        }
        case Mode::Div:
          if (i == 0) {
            // The raw code is kept, and both zero points are subtracted when the divisor arrives.
            div_a = as_int64(x);
          } else {
            const float q = div_bf16(static_cast<float>(sat_sub(div_a, za)), static_cast<float>(sat_sub(as_int64(x), zb)));
            const double qv = static_cast<double>(q * coeff0);
            out = std::isnan(qv) ? zero_code : two_step(qv);
          }
          break;
        case Mode::Max:
        case Mode::Min: {
          std::int64_t xi;
          if constexpr (kIsInt)
            xi = x;
          else
            xi = trunc_to_int32(x);
          if (i == 0) {
            // Compared as real values, since the inputs may have different scales. With zero
            // points 0, code 10 at scale 10 is 1.0 and code 8 at scale 4 is 2.0, so MAX picks the
            // smaller code.
            kept = static_cast<float>(xi - za) / sa;
          } else {
            float h = static_cast<float>(xi - zb) / sb;
            if (mode_ == Mode::Max)
              h = h > kept ? h : kept;
            else
              h = h < kept ? h : kept;
            out = direct(h * sy + static_cast<float>(zy));
          }
          break;
        }
        default:
          break;
      }
    }
    // ADD, SUB, REQUANTIZE and MUL finish here from acc or mul_result; the other modes have stored
    // their element inside the input loop.
    switch (mode_) {
      case Mode::Add:
      case Mode::Sub: {
        if (mode_ == Mode::Add) acc = saturate_add64(acc, align(c[2], adj[2]));
        std::int64_t v = clamp_out(shift_round_even(acc, e));
        // c3 is the code of real 0, so the RELU post-op becomes a maximum in codes and needs no
        // dequantizing.
        if (relu_post) v = std::max(v, clamp_out(shift_round_even(c[3], s[3])));
        out = write_int(v);
        break;
      }
      case Mode::Requantize:
        out = write_int(clamp_out(shift_round_even(acc, s[0])));
        break;
      case Mode::Mul:
        out = write_int(clamp_out(mul_result));
        break;
      default:
        break;
    }
  }
}

// ---------------------------------------------------------------------------------------
// The float instance

template <typename T>
void QLinearEltwise<T>::calculate_float(std::uint32_t start, std::uint32_t end) {
  if constexpr (std::is_same_v<T, float>) {
    read();
    // Takes no range: the sums run along whole axes, so l2norm() fills the entire output.
    if (mode_ == Mode::L2norm) {
      l2norm();
      return;
    }
    end = std::min(end, static_cast<std::uint32_t>(fmap_o_.count()));
    const tarq::Op* op = tarq_op_;
    float* out = output_data_;
    switch (mode_) {
      case Mode::Add: {
        // The post-op needs both attributes; without LEAKYRELU_alpha the result is the plain sum.
        const bool post = op->has_attr("nonlinear") && op->get_attr<std::string>("nonlinear") == "LEAKYRELU" &&
                          op->has_attr("LEAKYRELU_alpha");
        const float alpha = post ? op->get_attr<float>("LEAKYRELU_alpha") : 0.0f;
        for (std::uint32_t k = start; k < end; ++k) {
          // Adds onto the 0 that read() stored. Rounding waits until all inputs are in, so partial
          // sums keep float precision.
          for (int i = 0; i < input_num_; ++i)
            out[k] = input_data_[static_cast<std::size_t>(i)][input_offset(static_cast<int>(k), i)] + out[k];
          out[k] = round_to_bfloat16(out[k]);
          // -0 compares equal to 0, so this turns it into +0.
          if (out[k] == 0.0f) out[k] = 0.0f;
          if (post && out[k] < 0.0f) out[k] = round_to_bfloat16(alpha * out[k]);
        }
        break;
      }
      case Mode::Mul:
        for (std::uint32_t k = start; k < end; ++k) {
          // The initial values matter if there is no second input: v1 = 1 then counts as a
          // non-zero factor in the test below.
          float v0 = 0.0f, v1 = 1.0f;
          for (int i = 0; i < input_num_; ++i) {
            const float v = input_data_[static_cast<std::size_t>(i)][input_offset(static_cast<int>(k), i)];
            if (i == 0) v0 = v;
            if (i == 1) v1 = v;
            out[k] = v * out[k];
          }
          // An underflow from non-zero factors keeps its sign.
          if (!(out[k] == 0.0f && v0 != 0.0f && v1 != 0.0f)) out[k] = round_to_bfloat16(out[k]);
        }
        break;
      case Mode::Max:
        for (std::uint32_t k = start; k < end; ++k) {
          // Starting from input 0 replaces the 0 of the fill, which would otherwise win over
          // inputs that are all negative. The flat index k serves every input because the
          // constructor demanded equal shapes.
          out[k] = input_data_[0][k];
          for (int i = 0; i < input_num_; ++i) out[k] = float_max(out[k], input_data_[static_cast<std::size_t>(i)][k]);
        }
        break;
      case Mode::LeakyRelu: {
        const bool bf16_out = output_is_bf16(op);
        int za = 0, zy = 0;
        // Zero points are read just for a quantized output, so a bfloat16 op need not carry them.
        if (!bf16_out) {
          za = first_int(op, "a_zero_point");
          zy = first_int(op, "y_zero_point");
        }
        const std::int64_t lo = static_cast<std::int64_t>(data_min_) - zy;
        const std::int64_t hi = static_cast<std::int64_t>(data_max_) - zy;
        for (std::uint32_t k = start; k < end; ++k) {
          for (int i = 0; i < input_num_; ++i) {
            const float v = input_data_[static_cast<std::size_t>(i)][k];
            if (bf16_out) {
              // Positive values pass unrounded; 0, negative values and NaN go through the
              // multiplication.
              out[k] = v > 0.0f ? v : round_to_bfloat16(v * leakyrelu_alpha_);
              continue;
            }
            // The float holds a code, so the arithmetic is that of the quantized kernel. With
            // equal scales and alpha 0.125, d = -80 gives -10, and zy is added to that.
            const std::int64_t d = trunc_to_int64(v - static_cast<float>(za));
            const std::int64_t p =
                clamp64(shift_round_even(saturate_mul64(c_int_[0], d), shift_c_[0]), lo, hi);
            const std::int64_t n =
                clamp64(shift_round_even(saturate_mul64(c_int_[1], d), shift_c_[1]), lo, hi);
            const std::int64_t r = d > 0 ? p : n;
            out[k] = static_cast<float>(static_cast<std::int32_t>(r) + static_cast<std::int64_t>(zy));
          }
        }
        break;
      }
      default:
        break;
    }
  }
}

template <typename T>
void QLinearEltwise<T>::l2norm() {
  if constexpr (std::is_same_v<T, float>) {
    const tarq::Op* op = tarq_op_;
    const std::string name = op->get_name();
    if (input_num_ != 1) check_failed("input_num_ == 1", name + " len(input) should be 1");
    if (!op->has_attr("epsilon")) check_failed("this->get_tarq_op()->has_attr(\"epsilon\")", name + " need attr:epsilon");
    if (!op->has_attr("axis")) check_failed("this->get_tarq_op()->has_attr(\"axis\")", name + " need attr:axis");
    const float eps = static_cast<float>(op->get_attr<double>("epsilon"));
    std::vector<int> axes = op->get_attr<std::vector<int>>("axis");
    const Dimension& in = fmap_i_[0];
    for (int& a : axes) a = check_axis(a, in.ndims(), "axis");

    // Each element is squared once; later axes add the partial sums the earlier ones left.
    const float* x = input_data_[0];
    const int count = in.count();
    std::vector<float> buf(static_cast<std::size_t>(count));
    for (int t = 0; t < count; ++t) buf[static_cast<std::size_t>(t)] = bf(x[t]) * bf(x[t]);
    Lanes16 lanes;
    for (const int a : axes) {
      const int dim = in.dim(a);
      const int stride = in.strides()[static_cast<std::size_t>(a)];
      // For a shape {2, 3, 4} and axis 1 the stride is 4 and outer is 24 / (3 * 4) = 2. The lines
      // then start at 0 to 3 and at 12 to 15, with their elements 4 apart.
      const int outer = count / (dim * stride);
      for (int o = 0; o < outer; ++o) {
        const int base = o * dim * stride;
        for (int j = 0; j < stride; ++j) {
          lanes.start(buf[static_cast<std::size_t>(base + j)]);
          for (int d = 1; d < dim; ++d) lanes.add(d, buf[static_cast<std::size_t>(base + d * stride + j)]);
          // The sum replaces the element at coordinate 0 of the axis. The remaining entries of the
          // line keep old values; they are not looked up later, because the lookup below sets the
          // coordinate of each reduced axis to 0.
          buf[static_cast<std::size_t>(base + j)] = fold_16lane<float>(lanes, LaneRounding::Plain);
        }
      }
    }
    std::vector<int> coord(static_cast<std::size_t>(fmap_o_.ndims()));
    for (int i = 0; i < fmap_o_.count(); ++i) {
      fmap_o_.offset_to_coord_into(i, coord);
      // Leads from an element to its sum. In {2, 3, 4} with axis 1, element 17 has the coordinates
      // (1, 1, 1), which become (1, 0, 1) and so p = 12 + 1 = 13.
      for (const int a : axes) coord[static_cast<std::size_t>(a)] = 0;
      std::int64_t p = 0;
      for (std::size_t t = 0; t < std::min(in.strides().size(), coord.size()); ++t)
        p += static_cast<std::int64_t>(in.strides()[t]) * coord[t];
      const float xn = bf(x[i]);
      const float s = buf[static_cast<std::size_t>(p)];
      // epsilon is a floor under the sum, not an addend, so sums at or above it are used
      // unchanged.
      const float r = bf(1.0f / std::sqrt(eps > s ? eps : s));
      float y = round_to_bfloat16(r * xn);
      // Gives +0 for a zero element even where r is infinite, as with a zero sum and epsilon 0,
      // when the product would be NaN.
      if (xn == 0.0f) y = 0.0f;
      output_data_[i] = y;
    }
  }
}

template class QLinearEltwise<int>;
template class QLinearEltwise<float>;
template class QLinearEltwise<double>;

}  // namespace wesk::cpu
