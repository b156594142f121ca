/*
 * Builds a volume that places the channels of one map beside those of a second map shifted by each
 * displacement. The constructors validate shapes and attributes, check_param() adds the run
 * limits, and cost_volume_range() fills a slice of the output through each_copy(). The fix-point
 * form overrides only that last step and adds its own attribute checks.
 */
#include "op/cost_volume.h"

#include <glog/logging.h>

#include <type_traits>

#include "cpu_helper.h"

namespace wesk::cpu {

template <typename T>
CostVolume<T>::CostVolume(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output)
    : DisplacementVolume<T>(subgraph, op, std::move(inputs), output, "input_num_ == 2", 2) {
  input_num_ = static_cast<std::int32_t>(this->fmap_i_.size());
  // Integer division drops any remainder: a "maxdisp" of 192 gives 48, and 195 gives 48 too.
  stride_ = op->get_attr<int>("maxdisp") / 4;
  // Depth 1 on both sides was checked already: equal n, h, w and c make the maps equal.
  if (!(this->fmap_i_[0] == this->fmap_i_[1])) check_failed("fmap_i_[0] == fmap_i_[1]", "");
}

template <typename T>
void CostVolume<T>::check_param() {
  const std::vector<FMap_t>& fmap_i_ = this->fmap_i_;
  CHECK(input_num_ == 2) << ", Err: inputs size is " << input_num_;
  CHECK(fmap_i_[0] == fmap_i_[1]);
  CHECK(fmap_i_[0].w >= stride_);
}

template <typename T>
std::int64_t CostVolume<T>::get_workload() {
  // One unit of work is one output element, the same index that each_copy() steps over.
  this->workload_ = this->fmap_o_.num();
  return this->workload_;
}

// Values pass through unchanged. With 32 input channels, output channel 40 reads channel 40 - 32 =
// 8 of the second map, k pixels to the left.
template <typename T>
void CostVolume<T>::cost_volume_range(std::int64_t start, std::int64_t end) {
  each_copy(start, end, [](T v) { return v; });
}

template <typename T>
CostVolumeFix<T>::CostVolumeFix(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                                CPUTensorBuffer* output)
    : CostVolume<T>(subgraph, op, std::move(inputs), output) {
  const tarq::Tensor* out = op->get_output_tensor();
  if (out == nullptr) check_failed("tarq_tensor_o != nullptr", "");
  if (!out->has_attr("fix_point")) check_failed("tarq_tensor_o->has_attr(\"fix_point\")", "");
  fp_output_ = out->get_attr<int>("fix_point");
  for (const tarq::Tensor* in : op->get_input_tensors("input")) {
    if (in == nullptr) check_failed("tarq_tensor_i != nullptr", "");
    if (!in->has_attr("fix_point")) check_failed("tarq_tensor_i->has_attr(\"fix_point\")", "");
    const int fp_input = in->get_attr<int>("fix_point");
    // Equal fix points on both sides are what let the values be copied without a shift.
    if (fp_input != fp_output_) check_failed("fp_input == fp_output_", "");
    fp_inputs_.push_back(fp_input);
  }
}

template <typename T>
void CostVolumeFix<T>::cost_volume_range(std::int64_t start, std::int64_t end) {
  // An int converts to double exactly, so round_clamp() receives the precise value; float and
  // double data skip it and are copied as they are.
  if constexpr (std::is_same_v<T, int>) {
    this->each_copy(start, end, [this](T v) {
      return round_clamp(this->round_mode_, static_cast<double>(v), this->data_min_, this->data_max_);
    });
  } else {
    this->each_copy(start, end, [](T v) { return v; });
  }
}

template class CostVolume<int>;
template class CostVolume<float>;
template class CostVolume<double>;
template class CostVolumeFix<int>;
template class CostVolumeFix<float>;
template class CostVolumeFix<double>;

}  // namespace wesk::cpu
