/*
 * Normalizes fixed-point tensors: elements are scaled to real values by the input's fix point,
 * divided by their line's norm in bfloat16 steps, and scaled up again by the output's fix point.
 * read() has to refill the float working copy before every calculate(), which overwrites it with
 * scaled values and sums.
 */
#include "op/l2norm_fix.h"

#include <cmath>
#include <string>
#include <type_traits>

#include "cpu_helper.h"
#include "fix_rescale.h"

namespace wesk::cpu {

namespace {

const char* const kInput = "input";

}  // namespace

template <typename T>
L2NormFix<T>::L2NormFix(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                        CPUTensorBuffer* output)
    : L2NormBase(subgraph, op, std::move(inputs), output, "L2NormFix", elem_of<T>()) {
  fix_point_i_ = find_input_tensor(op, kInput)->template get_attr<int>("fix_point");
  fix_point_o_ = output_tensor_->get_attr<int>("fix_point");
  read_axes();
}

template <typename T>
void L2NormFix<T>::read() {
  data_in_ = read_input(input_copy_, data_tmp_);
  data_tmp_ptr_ = data_tmp_.data();
  data_out_ = output_->data_as<T>();
}

// u arrives with the eight significant bits of a bfloat16, so between 256 and 512 an int result is
// an even number unless it is a clamp bound.
template <typename T>
T L2NormFix<T>::store(float u) const {
  if (round_mode_ == RoundMode::PY3_ROUND) {
    if constexpr (std::is_same_v<T, int>)
      return round_clamp(round_mode_, static_cast<double>(u), data_min_, data_max_);
    else
      return static_cast<T>(u);
  }
  if constexpr (std::is_same_v<T, int>)
    return round_even_clamp(u, data_min_, data_max_);
  else if constexpr (std::is_same_v<T, float>)
    return round_even_clamp_f(u, static_cast<float>(data_min_), static_cast<float>(data_max_));
  else
    return round_even_clamp_d(u, data_min_, data_max_);
}

template <typename T>
void L2NormFix<T>::calculate() {
  const double s_i = fix_scale(-fix_point_i_);
  // With fix points 4 in and 6 out, the int line {48, 64} reads as 3 and 4, s is 25, and the first
  // element becomes about 0.6, then about 38.4 after scaling, stored as 38.
  const double s_o = fix_scale(fix_point_o_);
  auto scaled = [s_i](float v) { return round_to_bf16(static_cast<float>(s_i * static_cast<double>(v))); };
  reduce<float>(
      data_tmp_ptr_, LaneRounding::Plain,
      [&](float& v) {
        v = scaled(v);
        return v * v;
      },
      [](float v) { return v; });
  std::vector<int> coord;
  for (std::int64_t j = 0; j < fmap_o_.count(); ++j) {
    const float s = data_tmp_ptr_[line_start(j, coord)];
    // The element is scaled again from the input because the working copy holds a sum, not the
    // element, at each line start.
    const float x = scaled(static_cast<float>(data_in_[j]));
    const float inverse = static_cast<double>(s) < 1e-12 ? l2_floor_inverse() : round_to_bf16(1.0f / std::sqrt(s));
    const float t = round_to_bf16(inverse * x);
    const float u = round_to_bf16(static_cast<float>(s_o * static_cast<double>(t)));
    data_out_[j] = store(u);
  }
}

template class L2NormFix<int>;
template class L2NormFix<float>;
template class L2NormFix<double>;

}  // namespace wesk::cpu
