/*
 * Repeats a smaller tensor over a larger one. The constructor fixes both shapes as five extents
 * and rejects what the loops could not handle; calculate() then binds the buffers through read()
 * and fills the output front to back, wrapping each coordinate into the input.
 */
#include "op/expand.h"

#include <cmath>
#include <limits>
#include <string>

#include "cpu_helper.h"

namespace wesk::cpu {

namespace {

const char* const kInput = "input";

// Fills from the back, so {3, 4} becomes {1, 1, 1, 3, 4}. More than five dims would write before
// the vector's start, so the rank must be bounded first.
std::vector<int> five_dims(const std::vector<int>& dims) {
  std::vector<int> five(5, 1);
  std::copy(dims.begin(), dims.end(), five.end() - static_cast<std::ptrdiff_t>(dims.size()));
  return five;
}

// The single-precision value back as T; for int saturated to the 32-bit range.
template <typename T>
T from_float(float v) {
  if constexpr (std::is_same_v<T, int>) {
    // 2^31 is exact in float but the int maximum is not, hence >= here. Casting a float beyond the
    // int range is undefined.
    if (v >= 2147483648.0f) return std::numeric_limits<int>::max();
    if (v < -2147483648.0f) return std::numeric_limits<int>::min();
    return static_cast<int>(v);
  } else {
    return static_cast<T>(v);
  }
}

}  // namespace

template <typename T>
const std::vector<std::string> Expand<T>::kArgNames = {"input", "shape"};

template <typename T>
Expand<T>::Expand(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output)
    : CPUOPBase(subgraph, op, std::move(inputs), output) {
  const std::vector<int> i_shape = input_shape_at_most(op, kInput, 0, 5);
  fmap_i_ = FMap_t(i_shape);
  const std::vector<int> o_shape = output_shape_at_most(op, 5);
  fmap_o_ = FMap_t(o_shape);
  i_dims_ = five_dims(i_shape);
  o_dims_ = five_dims(o_shape);
  // The input extents are the divisors of the modulo operations in calculate(), where a zero would
  // divide by zero.
  for (int extent : i_dims_)
    if (extent < 1)
      check_failed("input extents >= 1", ", Err: [" + vec_to_string(i_shape, ", ") + "]");
  check_input_word_size(inputs_, kInput, sizeof(T));
}

template <typename T>
void Expand<T>::read() {
  data_in_ptr_ = bind_input<T>(inputs_, kInput, get_vec_mul(i_dims_));
  data_out_ptr_ = output_->data_as<T>();
}

template <typename T>
void Expand<T>::calculate() {
  read();
  const std::int64_t in_ = i_dims_[0], id = i_dims_[1], ih = i_dims_[2], iw = i_dims_[3], ic = i_dims_[4];
  const T* in = data_in_ptr_;
  T* out = data_out_ptr_;
  for (std::int64_t n = 0; n < o_dims_[0]; ++n)
    for (std::int64_t d = 0; d < o_dims_[1]; ++d)
      for (std::int64_t h = 0; h < o_dims_[2]; ++h)
        for (std::int64_t w = 0; w < o_dims_[3]; ++w) {
          // For an input of {1, 1, 1, 2, 3}, output w = 3 wraps to 1 and row starts at element 3.
          const T* row = in + ((((n % in_) * id + d % id) * ih + h % ih) * iw + w % iw) * ic;
          for (std::int64_t c = 0; c < o_dims_[4]; ++c) *out++ = from_float<T>(static_cast<float>(row[c % ic]));
        }
}

template class Expand<int>;
template class Expand<float>;
template class Expand<double>;

}  // namespace wesk::cpu
