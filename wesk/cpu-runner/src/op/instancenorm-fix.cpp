/*
 * Normalizes each channel of fixed-point data with bfloat16 arithmetic and writes integer codes at
 * the output's fix point. The constructor turns fix points into power-of-two scales; at run time
 * `compute_mean_var` fills one mean and one variance per channel, which `normalize` reads by
 * channel index, so it has to run second. Both use the pointers bound by the base's `read`.
 */
#include "op/instancenorm-fix.h"

#include <cmath>
#include <string>
#include <type_traits>

#include "cpu_helper.h"
#include "fix_rescale.h"

namespace wesk::cpu {

namespace {

int input_fix_point(const tarq::Op* op, const std::string& arg) {
  const tarq::Tensor* tensor = find_input_tensor(op, arg);
  if (tensor == nullptr) check_failed("tarq_tensor_i != nullptr", ", no \"" + arg + "\" input");
  return tensor->get_attr<int>("fix_point");
}

// A negative fix point gives a fraction: -1 yields 0.5.
float pow2f(int fix_point) { return static_cast<float>(std::pow(2.0, fix_point)); }

}  // namespace

template <typename T>
InstanceNormFix<T>::InstanceNormFix(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                                    CPUTensorBuffer* output)
    : InstanceNormBf16Base<T>(subgraph, op, std::move(inputs), output) {
  input_scale_ = pow2f(input_fix_point(op, "input"));
  bias_scale_ = pow2f(input_fix_point(op, "bias"));
  weights_scale_ = pow2f(input_fix_point(op, "weights"));
  const int fix_point_o = this->output_tensor_->template get_attr<int>("fix_point");
  output_scale_ = pow2f(fix_point_o);
  this->eps_ = this->eps_ / input_scale_ / input_scale_;
  this->activation_ = fix_activation(instancenorm_nonlinear(op), fix_point_o);
}

template <typename T>
void InstanceNormFix<T>::compute_mean_var() {
  // Results are appended in channel order, so leftovers from an earlier run would shift every
  // index `normalize` uses.
  this->means_.clear();
  this->vars_.clear();
  const T* in = this->data_.in;
  const std::int64_t n = this->pixels();
  const float k = static_cast<float>(1.0 / static_cast<double>(n));
  for (int c = 0; c < this->channels(); ++c) {
    // Both sums are 32-bit integers in every instance. For int, pixels of -128 add 16384 each to
    // q, which wraps at 131072 pixels.
    std::int32_t s = 0;
    std::int32_t q = 0;
    for (std::int64_t p = 0; p < n; ++p) {
      const T x = in[this->at(p, c)];
      if constexpr (std::is_same_v<T, int>) {
        s = wrap_add(s, x);
        q = wrap_add(q, wrap_mul(x, x));
      } else if constexpr (std::is_same_v<T, float>) {
        // Truncation happens at every step, not once at the end: pixels of 0.5 leave s at 0
        // however many there are.
        s = trunc_to_int32(static_cast<float>(s) + x);
        q = trunc_to_int32(static_cast<float>(q) + x * x);
      } else {
        s = trunc_to_int32(static_cast<double>(s) + x);
        q = trunc_to_int32(static_cast<double>(q) + x * x);
      }
    }
    const float mean = k * static_cast<float>(s);
    this->means_.push_back(round_to_bf16(mean));
    // The variance is the mean of squares minus the squared mean, taken from the unrounded mean.
    // Pixels 1 and 3 give s = 4, q = 10, k = 0.5, mean 2 and variance 5 - 4 = 1.
    this->vars_.push_back(bf16x3_fms(mean, mean, k * static_cast<float>(q)));
  }
}

template <typename T>
void InstanceNormFix<T>::normalize() {
  const NormData<T>& d = this->data_;
  const float out_scale = round_to_bf16(output_scale_);
  for (int c = 0; c < this->channels(); ++c) {
    // Codes become real values here: a weight of 64 at fix point 6 gives g = 1.
    const float g = round_to_bf16(static_cast<float>(d.weights[c]) / weights_scale_);
    const float bb = round_to_bf16(static_cast<float>(d.bias[c]) / bias_scale_);
    instancenorm_bf16_channel(
        d.in, this->pixels(), this->channels(), c, g, bb, this->means_[c], this->vars_[c], this->eps_,
        [](T x) { return static_cast<float>(x); },
        [&](std::int64_t i, float y) {
          // With output fix point 4, y = 1.5 becomes 16 * 1.5 = 24. The activation comes after the
          // clamp and works on that integer code, not on y.
          const float z = round_to_bf16(out_scale * y);
          const std::int32_t v =
              round_clamp(this->round_mode_, static_cast<double>(z), this->data_min_, this->data_max_);
          d.put(i, static_cast<T>(this->activation_.apply(v)));
        });
  }
}

template class InstanceNormFix<int>;
template class InstanceNormFix<float>;
template class InstanceNormFix<double>;

}  // namespace wesk::cpu
