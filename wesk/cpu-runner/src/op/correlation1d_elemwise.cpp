/*
 * Multiplies two feature maps element by element over a range of horizontal shifts. The
 * constructor reads the pad size and checks the inputs, check_param() applies the stricter run
 * limits, and corr_range() fills one slice of output indices through each_product(). The fix-point
 * form, also instantiated here, takes its shift from product_fix_points().
 */
#include "op/correlation1d_elemwise.h"

#include <glog/logging.h>

#include <algorithm>
#include <limits>

#include "cpu_helper.h"

namespace wesk::cpu {

namespace {

const char* const kPadSize = "pad_size";

}  // namespace

// Multiplying values adds their fix points: inputs at 5 and 6 give a product at 11, and an output
// at 8 makes the shift 8 - 11 = -3.
ProductFixPoints product_fix_points(const tarq::Op* op) {
  ProductFixPoints points;
  std::int64_t sum = 0;
  for (const tarq::Tensor* tensor : op->get_input_tensors("input")) {
    if (tensor == nullptr) check_failed("tarq_tensor_i != nullptr", "");
    points.inputs.push_back(tensor->get_attr<int>("fix_point"));
    sum += points.inputs.back();
  }
  const tarq::Tensor* out = op->get_output_tensor();
  if (out == nullptr) check_failed("tarq_tensor_o != nullptr", "");
  points.output = out->get_attr<int>("fix_point");
  // The subtraction is done in 64 bits because sum is, and the clamp keeps an extreme difference
  // from wrapping when it is narrowed.
  points.shift = static_cast<std::int32_t>(std::clamp<std::int64_t>(
      points.output - sum, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
  return points;
}

template <typename T>
Correlation1dElemwise<T>::Correlation1dElemwise(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                                                CPUTensorBuffer* output)
    : DisplacementVolume<T>(subgraph, op, std::move(inputs), output, "fmap_i_.size() == 2", 1) {
  if (!op->has_attr(kPadSize)) check_failed("op->has_attr(\"pad_size\")", "");
  pad_size_ = op->get_attr<int>(kPadSize);
  this->check_input_pair(this->fmap_i_, "fmap_i_");
}

template <typename T>
void Correlation1dElemwise<T>::check_param() {
  const std::vector<FMap_t>& fmap_i_ = this->fmap_i_;
  const FMap_t& fmap_o_ = this->fmap_o_;
  CHECK(fmap_i_.size() == 2) << ", Err: inputs size is " << fmap_i_.size();
  CHECK(pad_size_ == 39) << ", Err: pad size is " << pad_size_;
  CHECK((pad_size_ + 1) == fmap_o_.d) << ", Err: fmap_o_.d != " << (pad_size_ + 1);
  this->check_input_pair(fmap_i_, "fmap_i_");
}

// Each output element depends on the inputs alone, so disjoint ranges can be computed in any
// order.
template <typename T>
void Correlation1dElemwise<T>::corr_range(std::int64_t start, std::int64_t end) {
  this->each_product(start, end, [](T v0, T v1) { return wrapping_product(v0, v1); });
}

template class Correlation1dElemwise<int>;
template class Correlation1dElemwise<float>;
template class Correlation1dElemwise<double>;
template class Correlation1dElemwiseFix<int>;
template class Correlation1dElemwiseFix<float>;
template class Correlation1dElemwiseFix<double>;

}  // namespace wesk::cpu
