/*
 * Supplies row splitting, range clamping, exponentials, attribute reading and shape checks to the
 * quantized activation and softmax kernels. The free functions share no data, though quant_round
 * changes the calling thread's rounding mode. QuantSoftmaxBase reads its attributes and checks
 * element counts at construction; prepare() then checks the shapes and binds the buffers, which
 * has to happen before a row is read.
 */
#include "op/qlinear_common.h"

#include <glog/logging.h>

#include <cfenv>
#include <cmath>
#include <string>

#include "bf16_math.h"
#include "cpu_helper.h"

namespace wesk::cpu {

namespace {

const char* const kInput = "input";
const std::size_t kMaxRank = 6;

}  // namespace

LastAxisRows last_axis_rows(const Dimension& fmap, int axis) {
  const int last = fmap.ndims() - 1;
  if (axis != last)
    check_failed("axis_ == " + std::to_string(last), ", " + std::to_string(axis) + " != " + std::to_string(last));
  LastAxisRows rows;
  // A shape {2, 3, 4} gives rows of length 4 and a count of 24 / 4 = 6.
  rows.length = fmap.dim(last);
  rows.count = fmap.count() / rows.length;
  return rows;
}

QuantRange quant_type_range(int bit_width, bool is_signed) {
  QuantRange range;
  if (is_signed) {
    // For 8 bits this is -2^7 = -128, with 127 as the upper bound; the unsigned branch gives 0 and
    // 255.
    range.lo = static_cast<float>(-std::ldexp(1.0, bit_width - 1));
    range.hi = static_cast<float>(std::ldexp(1.0, bit_width - 1) - 1.0);
  } else {
    range.lo = 0.0f;
    range.hi = static_cast<float>(std::ldexp(1.0, bit_width) - 1.0);
  }
  return range;
}

std::int32_t quant_round(float v, QuantRange range) {
  std::fesetround(FE_TONEAREST);
  float c;
  // Testing one bound per sign is enough because lo <= 0 <= hi in the ranges of quant_type_range.
  // With 0 to 255, 300.7 becomes 255 and -3 becomes 0.
  if (v > 0.0f)
    c = v < range.hi ? v : range.hi;
  else
    c = v > range.lo ? v : range.lo;
  return trunc_to_int32(detail::round_even_integral(c));
}

void byte_exponentials(std::int32_t d, float x_scale, float& low, float& high) {
  // exp(-(a + b) / s) is exp(-a / s) * exp(-b / s), so the two bytes can be handled apart: d = 291
  // (0x0123) splits into 35 and 256. Bits above the second byte take no part, so the product
  // stands for exp(-d / x_scale) just for d from 0 to 65535.
  low = round_to_bf16(std::exp(static_cast<float>(d & 0xFF) / -x_scale));
  high = round_to_bf16(std::exp(static_cast<float>(d & 0xFF00) / -x_scale));
}

void check_equal_shapes(const Dimension& in, const Dimension& out, const std::string& rank_condition) {
  // The ranks have to agree first, since the loop below indexes both shapes with the same i.
  if (in.ndims() != out.ndims())
    check_failed(rank_condition, std::to_string(in.ndims()) + " != " + std::to_string(out.ndims()));
  for (int i = 0; i < in.ndims(); ++i)
    if (in.dim(i) != out.dim(i))
      check_failed("fmap_i_[i] == fmap_o_[i]", ", " + std::to_string(in.dim(i)) + " != " + std::to_string(out.dim(i)));
}

template <typename T>
std::vector<float> wide_exponentials(const T* in, int n, float x_scale, std::int64_t m, bool round_product) {
  std::vector<float> e(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    float low = 0.0f;
    float high = 0.0f;
    byte_exponentials(wide_distance(m, in[i]), x_scale, low, high);
    // Without round_product the two bfloat16 factors are multiplied in float and the product keeps
    // its extra bits for the caller's sum.
    e[static_cast<std::size_t>(i)] = round_product ? round_to_bf16(low * high) : low * high;
  }
  return e;
}

template std::vector<float> wide_exponentials<int>(const int*, int, float, std::int64_t, bool);
template std::vector<float> wide_exponentials<float>(const float*, int, float, std::int64_t, bool);
template std::vector<float> wide_exponentials<double>(const double*, int, float, std::int64_t, bool);

float first_float(const tarq::Op* op, const std::string& name) { return get_op_list_attr<float>(op, name, 1).front(); }

std::int32_t first_int(const tarq::Op* op, const std::string& name) {
  return get_op_list_attr<int>(op, name, 1).front();
}

QuantParams read_quant_params(const tarq::Op* op) {
  QuantParams p;
  p.x_scale = first_float(op, "x_scale");
  p.y_scale = first_float(op, "y_scale");
  p.x_zero_point = first_int(op, "x_zero_point");
  p.y_zero_point = first_int(op, "y_zero_point");
  return p;
}

void check_activation_tensors(const tarq::Op* op, std::int64_t input_count, std::int64_t output_count) {
  const tarq::Tensor* tarq_tensor_i = find_input_tensor(op, kInput, 0);
  CHECK(tarq_tensor_i != nullptr);
  const tarq::Tensor* tarq_tensor_o = op->get_output_tensor();
  CHECK(tarq_tensor_o != nullptr);
  // The element kernels read input 0 at every output index.
  check_same_count(input_count, output_count);
}

int input_bit_width(const tarq::Op* op) { return find_input_tensor(op, kInput, 0)->get_data_type().bit_width; }

SwishCallAttrs read_swish_call_attrs(const tarq::Op* op, std::int32_t min, std::int32_t max) {
  SwishCallAttrs a;
  a.q = read_quant_params(op);
  a.pattern = get_op_attr<std::string>(op, "pattern_type");
  a.beta = get_op_attr<float>(op, "beta");
  a.qsigmoid_mul = a.pattern == "qsigmoid_mul";
  a.multiplies = a.qsigmoid_mul || a.pattern == "sigmoid_mul";
  // The other patterns leave the sigmoid scale at 1 and its zero point at 0, so that s_lo and s_hi
  // below equal the plain output range.
  if (a.qsigmoid_mul) {
    a.sigmoid_scale = first_float(op, "sigmoid_q_scale");
    a.sigmoid_zero_point = first_int(op, "sigmoid_q_zero_point");
  }
  const auto fmin = static_cast<float>(min);
  const auto fmax = static_cast<float>(max);
  // These bounds apply to a value before its zero point is added. With min -128, max 127 and zero
  // point 10 they are -138 and 117, which the addition turns back into -128 and 127.
  a.s_lo = fmin - static_cast<float>(a.sigmoid_zero_point);
  a.s_hi = fmax - static_cast<float>(a.sigmoid_zero_point);
  a.o_lo = fmin - static_cast<float>(a.q.y_zero_point);
  a.o_hi = fmax - static_cast<float>(a.q.y_zero_point);
  return a;
}

// ---------------------------------------------------------------------------------------

template <typename T>
const std::vector<std::string> QuantSoftmaxBase<T>::arg_names = {kInput};

template <typename T>
QuantSoftmaxBase<T>::QuantSoftmaxBase(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                                      CPUTensorBuffer* output)
    : CPUOPBase(subgraph, op, std::move(inputs), output),
      fmap_i_(input_shape_at_most(op, kInput, 0, kMaxRank)),
      fmap_o_(output_shape_at_most(op, kMaxRank)) {
  axis_ = op->get_attr<int>("axis");
  // Just -1 is resolved here. Another value is kept as given, and last_axis_rows accepts it if it
  // equals the rank less one.
  if (axis_ == -1) axis_ = fmap_i_.ndims() - 1;
  const tarq::DataType type = find_input_tensor(op, kInput)->get_data_type();
  x_bit_width_ = type.bit_width;
  x_signed_ = type.type == tarq::DataType::INT;
  x_scale_ = first_float(op, "x_scale");
  y_scale_ = first_float(op, "y_scale");
  y_zero_point_ = first_int(op, "y_zero_point");
  // Rows are read and written at the same offsets of both buffers.
  check_same_count(fmap_i_.count(), fmap_o_.count());
  check_input_word_size(inputs_, kInput, sizeof(T));
}

template <typename T>
void QuantSoftmaxBase<T>::print_param() {
  fmap_i_.to_string();
  fmap_o_.to_string();
}

template <typename T>
void QuantSoftmaxBase<T>::check_param() {
  CHECK(inputs_.size() == 1);
  check_equal_shapes(fmap_i_, fmap_o_, "fmap_i_.ndims() == fmap_o_.ndims()");
}

template <typename T>
void QuantSoftmaxBase<T>::read() {
  data_in_ = bind_input<T>(inputs_, kInput, fmap_i_.count());
  check_buffer_elements(output_, fmap_o_.count(), "output buffer");
  data_out_ = output_->data_as<T>();
}

template <typename T>
void QuantSoftmaxBase<T>::prepare() {
  print_param();
  // The shapes are compared before read() binds the buffers, so a mismatch stops the kernel with
  // no row processed.
  check_param();
  read();
}

template class QuantSoftmaxBase<int>;
template class QuantSoftmaxBase<float>;
template class QuantSoftmaxBase<double>;

// ---------------------------------------------------------------------------------------

template <typename T>
void qlinear_softmax8_row(const T* in, int n, T* out, float x_scale, float y_scale, int y_zero_point,
                          QuantRange range) {
  // Starting at the lower bound instead of at in[0] also gives an empty row a defined maximum.
  std::int32_t m = trunc_to_int32(range.lo);
  for (int i = 0; i < n; ++i) {
    if constexpr (std::is_same_v<T, int>)
      m = in[i] > m ? in[i] : m;
    else
      m = trunc_to_int32(in[i] > static_cast<T>(m) ? in[i] : static_cast<T>(m));
  }
  std::vector<float> e(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    std::int64_t d;
    if constexpr (std::is_same_v<T, int>)
      d = static_cast<std::int64_t>(in[i]) - m;
    else
      d = trunc_to_int32(static_cast<T>(in[i] - static_cast<T>(m)));
    // Two values within an 8-bit range differ by at most 255, as -128 and 127 do, so the limit
    // takes effect just for input outside that range.
    if (d < -255) d = -255;
    e[static_cast<std::size_t>(i)] = round_to_bf16(std::exp(static_cast<float>(d) / x_scale));
  }
  // y_scale multiplies, so it counts output steps per unit of probability. Two equal elements with
  // y_scale 256 and zero point -128 give e = 1 and 1, a sum of 2, k = 128 and the code 128 - 128 =
  // 0 for both.
  const float k = round_to_bf16(y_scale / sum_16lane(e));
  const float zero = static_cast<float>(y_zero_point);
  std::vector<float> v(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = round_to_bf16(k * e[static_cast<std::size_t>(i)]) + zero;
  // Storing in a loop of its own, after the last read of in, lets out be the same row as in.
  for (int i = 0; i < n; ++i) out[i] = static_cast<T>(quant_round(v[static_cast<std::size_t>(i)], range));
}

template void qlinear_softmax8_row<int>(const int*, int, int*, float, float, int, QuantRange);
template void qlinear_softmax8_row<float>(const float*, int, float*, float, float, int, QuantRange);
template void qlinear_softmax8_row<double>(const double*, int, double*, float, float, int, QuantRange);

}  // namespace wesk::cpu
