/*
 * Adds or multiplies fix-point tensors element by element in double and brings the result to the
 * output's fix point. The constructor reduces the fix points to one shift per input and one for
 * the output, and notes whether an input has to be broadcast. check_param confirms the dims the
 * broadcast relies on, and read binds the buffers; both belong before calculate or
 * depthwise_thread. Those two cut the output's elements into ranges for calculate_range, which
 * writes just its own range and otherwise reads shared state, so ranges can run side by side.
 */
#include "op/depthwise_fix.h"

#include <glog/logging.h>

#include <algorithm>
#include <cstdlib>
#include <type_traits>
#include <utility>

#include "cpu_helper.h"
#include "cpu_op_choice.h"
#include "cpu_split.h"
#include "cpu_util.h"
#include "fix_rescale.h"
#include "q_fixed_point.h"

namespace wesk::cpu {

namespace {

const char* const kInput = "input";

// An int32 sum of fix points that wraps rather than overflows.
std::int32_t wrapped_sum(const std::vector<std::int32_t>& values) {
  // Unsigned addition is modulo 2^32, so a sum past the int32 range stays defined: 2147483647 and
  // 1 give -2147483648.
  std::uint32_t sum = 0;
  for (std::int32_t v : values) sum += static_cast<std::uint32_t>(v);
  return static_cast<std::int32_t>(sum);
}

}  // namespace

template <typename T>
const std::vector<std::string> DepthwiseFix<T>::input_names_ = {kInput};

template <typename T>
DepthwiseFix<T>::DepthwiseFix(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                              CPUTensorBuffer* output)
    : CPUOPBase(subgraph, op, std::move(inputs), output) {
  const std::string signature = class_signature("DepthwiseFix", {elem_of<T>()});
  const std::int32_t input_num = static_cast<std::int32_t>(op->get_input_num(kInput));
  // An ADD takes the minimum of the inputs' fix points further down, and min_element on an empty
  // list would return an end iterator that must not be dereferenced.
  CHECK(input_num >= 1) << ", " << input_num << " < 1";
  for (std::int32_t i = 0; i < input_num; ++i) {
    const tarq::Tensor* tarq_tensor_i = op->get_input_tensor(kInput, i);
    CHECK(tarq_tensor_i != nullptr);
    const std::vector<int> tarq_tensor_i_dims = tarq_tensor_i->get_shape();
    CHECK(tarq_tensor_i_dims.size() <= 5) << ", " << tarq_tensor_i_dims.size() << " > max_dim";
    fmap_i_.emplace_back(tarq_tensor_i_dims);
  }
  const tarq::Tensor* tarq_tensor_o = op->get_output_tensor();
  CHECK(tarq_tensor_o != nullptr);
  const std::vector<int> tarq_tensor_o_dims = tarq_tensor_o->get_shape();
  CHECK(tarq_tensor_o_dims.size() <= 5) << ", " << tarq_tensor_o_dims.size() << " != max_dim";
  fmap_o_ = Dimension(tarq_tensor_o_dims);
  input_num_ = static_cast<std::int32_t>(fmap_i_.size());
  type_ = upper_ascii(op->get_attr<std::string>("type"));
  // Any other type would leave every output element at 0.
  if (type_ != "ADD" && type_ != "MUL")
    check_failed("type_ == \"ADD\" || type_ == \"MUL\"", ", op " + op->get_name() + ": unsupported type \"" +
                                                             op->get_attr<std::string>("type") + "\"");
  for (std::int32_t i = 0; i < input_num_; ++i) {
    const tarq::Tensor* tarq_tensor_i = op->get_input_tensor(kInput, i);
    CHECK(tarq_tensor_i != nullptr);
    // The broadcast takes one coordinate per output dim from each input.
    if (fmap_i_[i].ndims() != fmap_o_.ndims())
      check_failed("fmap_i_[i].ndims() == fmap_o_.ndims()",
                   ", op " + op->get_name() + ": input " + std::to_string(i) + " has " +
                       std::to_string(fmap_i_[i].ndims()) + " dims, the output " + std::to_string(fmap_o_.ndims()));
    // Words of another size would be read past the buffer or as the wrong kind.
    check_holds_elements(signature, "input " + std::to_string(i), elem_of<T>(), tarq_tensor_i);
    fp_inputs_.push_back(tarq_tensor_i->get_attr<int>("fix_point"));
  }
  CHECK(tarq_tensor_o != nullptr);
  check_holds_elements(signature, "output", elem_of<T>(), tarq_tensor_o);
  fp_out_ = tarq_tensor_o->get_attr<int>("fix_point");
  if (type_ == "ADD") {
    // With input fix points 3 and 5 and output fix point 4, m is 3, the shifts are 0 and -2 and
    // shift_out_ is 1. Raw values 8 and 32 both stand for 1.0: they add up as 8 + 8 = 16, and
    // doubling gives 32, which is 2.0 at fix point 4. The differences are formed in 64 bits, so
    // they cannot overflow before they are saturated.
    const std::int32_t m = *std::min_element(fp_inputs_.begin(), fp_inputs_.end());
    for (std::int32_t f : fp_inputs_) shifts_.push_back(saturate_int32(static_cast<std::int64_t>(m) - f));
    shift_out_ = saturate_int32(static_cast<std::int64_t>(fp_out_) - m);
  } else {
    shifts_.assign(fp_inputs_.size(), 0);
    // A raw product carries the sum of the input fix points. For inputs at 3 and 4 and an output
    // at 5 the shift is 5 - 7 = -2: raw 8 times 16 is 128, and a quarter of it, 32, is 1.0 at fix
    // point 5.
    shift_out_ = static_cast<std::int32_t>(static_cast<std::uint32_t>(fp_out_) -
                                           static_cast<std::uint32_t>(wrapped_sum(fp_inputs_)));
  }
  for (const Dimension& d : fmap_i_)
    if (d.dims() != fmap_o_.dims()) broadcast_ = true;
  thread_num_ = get_thread_num();
  chunk_size_ = static_cast<std::int32_t>(ceil_div(fmap_o_.count(), thread_num_));
}

template <typename T>
DepthwiseFix<T>::~DepthwiseFix() = default;

template <typename T>
void DepthwiseFix<T>::check_param() {
  CHECK(inputs_.size() >= 1) << ", Err: inputs size is " << inputs_.size();
  // Indexing both shapes by the same dim is valid since the constructor has matched their ranks.
  // Against an output of (2, 3, 4) an input of (1, 3, 1) passes, while (2, 3, 2) fails on its last
  // dim.
  for (int dim_iter = 0; dim_iter < fmap_o_.ndims(); ++dim_iter)
    for (std::int32_t fp_iter = 0; fp_iter < input_num_; ++fp_iter) {
      const int d = fmap_i_[fp_iter].dim(dim_iter);
      if (d != fmap_o_.dim(dim_iter) && d != 1) check_failed("fmap_i_[fp_iter][dim_iter] == 1", "");
    }
}

template <typename T>
void DepthwiseFix<T>::read() {
  data_in_.assign(static_cast<std::size_t>(input_num_), nullptr);
  const std::vector<CPUTensorBuffer*>& list = checked_at(inputs_, std::string(kInput));
  for (std::int32_t i = 0; i < input_num_; ++i) {
    const CPUTensorBuffer* buffer = checked_at(list, static_cast<std::size_t>(i));
    CHECK(buffer->data_num() == static_cast<std::uint64_t>(fmap_i_[i].count()))
        << ", input " << i << " holds " << buffer->data_num() << " elements, not " << fmap_i_[i].count();
    data_in_[i] = buffer->data_as<const T>();
  }
  CHECK(output_->data_num() == static_cast<std::uint64_t>(fmap_o_.count()))
      << ", the output holds " << output_->data_num() << " elements, not " << fmap_o_.count();
  data_out_ = output_->data_as<T>();
  // calculate_range keeps an accumulator of its own and does not read these values back.
  std::fill(data_out_, data_out_ + fmap_o_.count(), type_ == "MUL" ? T(1) : T(0));
}

template <typename T>
std::int64_t DepthwiseFix<T>::get_workload() {
  return static_cast<std::int64_t>(fmap_o_.count());
}

template <typename T>
void DepthwiseFix<T>::calculate() {
  // Ranges are narrowed to 32 bits for calculate_range, which holds for outputs of fewer than 2^32
  // elements.
  run_split(fmap_o_.count(), [this](std::int64_t begin, std::int64_t end) {
    calculate_range(static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(end));
  }, thread_num_);
}

template <typename T>
void DepthwiseFix<T>::depthwise_thread() {
  run_tasks(fmap_o_.count(), thread_num_, [this](std::int64_t begin, std::int64_t end) {
    calculate_range(static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(end));
  });
}

template <typename T>
std::int64_t DepthwiseFix<T>::input_offset(std::size_t j, std::uint32_t o) const {
  // With all shapes equal, an output index is also the input index, which spares the divisions
  // below.
  if (!broadcast_) return o;
  const Dimension& in = fmap_i_[j];
  std::int64_t rest = o, p = 0;
  for (int k = 0; k < fmap_o_.ndims(); ++k) {
    // Peels off one coordinate per dim, outermost first. The modulo turns the coordinate into 0
    // where the input's dim is 1 and leaves it alone where the dims agree. For an output of (2, 3)
    // and an input of (1, 3), element 4 is row 1, column 1, and meets input element 1.
    const std::int64_t c = rest / fmap_o_.strides()[k];
    rest %= fmap_o_.strides()[k];
    p += (c % in.dim(k)) * in.strides()[k];
  }
  return p;
}

template <typename T>
void DepthwiseFix<T>::calculate_range(std::uint32_t start, std::uint32_t end) {
  const bool mul = type_ == "MUL";
  std::vector<double> scales;
  for (std::int32_t s : shifts_) scales.push_back(fix_scale(s));
  const double out_scale = fix_scale(shift_out_);
  for (std::uint32_t o = start; o < end; ++o) {
    double acc = mul ? 1.0 : 0.0;
    for (std::size_t j = 0; j < data_in_.size(); ++j) {
      const double x = static_cast<double>(data_in_[j][input_offset(j, o)]);
      // Inputs of an ADD are aligned before they are summed; a MUL ignores the per-input scales,
      // because its whole correction sits in out_scale.
      acc = mul ? acc * x : acc + scales[j] * x;
    }
    const double y = out_scale * acc;
    // Rounding happens once, after the final scaling, so the low bits of inputs that were scaled
    // down still count towards the sum.
    if constexpr (std::is_same_v<T, int>)
      data_out_[o] = round_clamp(round_mode_, y, data_min_, data_max_);
    else
      data_out_[o] = static_cast<T>(y);
  }
}

template class DepthwiseFix<int>;
template class DepthwiseFix<float>;
template class DepthwiseFix<double>;

}  // namespace wesk::cpu
