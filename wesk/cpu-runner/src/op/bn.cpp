/*
 * Normalizes in three stages: read binds the five inputs and the output, form_factors folds the
 * parameters into per-channel factors, and run_range applies them to a span of elements. calculate
 * runs all three over the whole output, while bind_range_work does the first two and leaves
 * run_range to be called on chosen ranges. The factors are a snapshot of the parameters, so they
 * must be formed again after new values are bound.
 */
#include "op/bn.h"

#include <glog/logging.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <type_traits>

#include "cpu_helper.h"
#include "cpu_op_choice.h"
#include "cpu_util.h"
#include "op/row_loops.h"
#include "q_fixed_point.h"

namespace wesk::cpu {

namespace {

// The position in this list is the index used in counts_, types_, copies_ and the targets of read,
// so the orders must stay the same, with the input at 0.
const char* const kArgNames[] = {"input", "gamma", "beta", "moving_mean", "moving_var"};

}  // namespace

template <typename T>
BN<T>::BN(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output)
    : CPUOPBase(subgraph, op, std::move(inputs), output) {
  const std::vector<int> in_dims = input_shape_at_most(op, "input", 0, 2);
  const FMap_t fmap_i(in_dims);
  types_[0] = find_input_tensor(op, "input", 0)->get_data_type();
  counts_[0] = get_vec_mul(in_dims);
  std::vector<int> param_dims[kArgs];
  for (int i = 1; i < kArgs; ++i) {
    const tarq::Tensor* tensor = find_input_tensor(op, kArgNames[i], 0);
    param_dims[i] = exact_rank_dims(tensor, "tarq_tensor_i", "tarq_tensor_i_dims", 1);
    types_[i] = tensor->get_data_type();
  }
  const tarq::Tensor* tarq_tensor_o = op->get_output_tensor();
  CHECK(tarq_tensor_o != nullptr);
  const std::vector<int> out_dims = output_shape_at_most(op, 2);
  fmap_o_ = FMap_t(out_dims);
  const float epsilon = op->get_attr<float>("epsilon");
  // For int an epsilon below 1, such as 0.001, becomes 0 and no longer keeps a zero variance away
  // from the f = 0 case.
  if constexpr (std::is_same_v<T, int>)
    epsilon_ = trunc_to_int32(epsilon);
  else
    epsilon_ = static_cast<T>(epsilon);
  for (int i = 1; i < kArgs; ++i) {
    counts_[i] = param_dims[i][0];
    // A parameter may be longer than the channel count; the extra elements are ignored, as read
    // asks for only the first c.
    if (counts_[i] < fmap_o_.c)
      check_failed(std::string(kArgNames[i]) + ".num() >= c",
                   ", " + std::to_string(counts_[i]) + " < " + std::to_string(fmap_o_.c));
  }
  // run_range uses one index for both input and output, so equal counts keep it within both
  // buffers, even where the shapes differ.
  check_same_count(counts_[0], get_vec_mul(out_dims));
  check_buffer_word_size(output_, sizeof(T), "output");
}

template <typename T>
void BN<T>::read() {
  const T** targets[kArgs] = {&data_in_, &gamma_, &beta_, &moving_mean_, &moving_var_};
  for (int i = 0; i < kArgs; ++i) {
    const CPUTensorBuffer* buffer = checked_at(checked_at(inputs_, kArgNames[i]), 0);
    const std::int64_t count = i == 0 ? counts_[0] : fmap_o_.c;
    check_buffer_elements(buffer, count, std::string(kArgNames[i]) + " buffer");
    *targets[i] = elements_as<T>(buffer, types_[i], count, copies_[i]);
  }
  check_buffer_elements(output_, counts_[0], "output");
  data_out_ = output_->data_as<T>();
}

template <typename T>
void BN<T>::form_factors() {
  const std::int64_t c = fmap_o_.c;
  // The factors depend on the channel alone: formed once per channel by the same
  // expressions, then one step per element.
  factor_.resize(static_cast<size_t>(std::max<std::int64_t>(c, 0)));
  // Both callers get here only with c above 0, which the tiling below and the modulo in run_range
  // rely on.
  if constexpr (std::is_same_v<T, int>) {
    for (std::int64_t l = 0; l < c; ++l) {
      const std::int32_t v = wrap_add<std::int32_t>(moving_var_[l], epsilon_);
      // Truncation leaves f = 1 for v = 1 and 0 for every larger v: v = 4 gives 0.5, stored as 0.
      // Testing v first avoids a division by zero and the root of a negative number.
      const std::int32_t f = v > 0 ? trunc_to_int32(1.0 / std::sqrt(static_cast<double>(v))) : 0;
      // Wrapping products are taken modulo 2^32, so f * gamma may be formed first.
      factor_[l] = wrap_mul<std::int32_t>(f, gamma_[l]);
    }
  } else {
    shift_.resize(factor_.size());
    for (std::int64_t l = 0; l < c; ++l) {
      const T v = moving_var_[l] + epsilon_;
      const T r = std::sqrt(v);
      const T inv = T(1) / r;
      const T a = (inv * moving_mean_[l]) * gamma_[l];
      factor_[l] = gamma_[l] * inv;
      shift_[l] = beta_[l] - a;
    }
    // Short rows take the factors tiled over several rows.
    period_ = c < row_loops::kTiledRow ? row_loops::tile_period(c) : c;
    factor_.resize(static_cast<size_t>(period_));
    shift_.resize(static_cast<size_t>(period_));
    // Ascending order matters, since later slots copy slots filled earlier in this loop. With c =
    // 3 and a period of 6, slots 3, 4 and 5 take slots 0, 1 and 2.
    for (size_t l = static_cast<size_t>(c); l < factor_.size(); ++l) {
      factor_[l] = factor_[l - static_cast<size_t>(c)];
      shift_[l] = shift_[l - static_cast<size_t>(c)];
    }
    path_ = row_loops::path();
  }
}

template <typename T>
void BN<T>::calculate() {
  if (take_done()) return;
  read();
  const std::int64_t c = fmap_o_.c;
  // With no channels the row count is forced to 0, so the factors are never formed for an empty
  // output.
  const std::int64_t rows = c > 0 ? fmap_o_.n * fmap_o_.h * fmap_o_.w : 0;
  if (rows <= 0) return;
  form_factors();
  run_range(0, rows * c);
}

template <typename T>
void BN<T>::bind_range_work() {
  read();
  if (fmap_o_.c > 0) form_factors();
}

template <typename T>
void BN<T>::place_range_work(const RangePlaces& places) {
  places.place(data_in_, data_out_);
}

template <typename T>
bool BN<T>::reads(const void* data) const {
  // The parameters count as read too, so a buffer shared with gamma or a moving statistic is
  // reported, while runs_in_place accepts only the input.
  for (const T* p : {data_in_, gamma_, beta_, moving_mean_, moving_var_})
    if (p == data) return true;
  return false;
}

template <typename T>
bool BN<T>::reads_in_step(const std::vector<int>&) const {
  return holds_elements_of(elem_of<T>(), types_[0]);
}

template <typename T>
void BN<T>::run_range(std::int64_t begin, std::int64_t end) {
  const std::int64_t c = fmap_o_.c;
  if (c <= 0 || begin >= end) return;
  if constexpr (std::is_same_v<T, int>) {
    for (std::int64_t e = begin; e < end; ++e) {
      // The channel is the last dimension, so it follows from the flat index: with c = 3, element
      // 7 belongs to channel 1. A range may therefore begin in the middle of a row.
      const std::int64_t l = e % c;
      const std::int32_t centred = wrap_sub<std::int32_t>(data_in_[e], moving_mean_[l]);
      data_out_[e] = wrap_add<std::int32_t>(beta_[l], wrap_mul<std::int32_t>(factor_[l], centred));
    }
  } else {
    // The absolute begin and end are passed along with the period, so the factors stay matched to
    // the channels wherever the range starts.
    row_loops::affine(path_, data_out_, data_in_, factor_.data(), shift_.data(), begin, end, period_);
  }
}

template class BN<int>;
template class BN<float>;
template class BN<double>;

}  // namespace wesk::cpu
