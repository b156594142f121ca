#pragma once

// Scale<T_in, T_w>, the kernel of "scale": out[j] = in[j] * scale[c] (+ bias[c] for floating
// feature maps), c the coordinate of element j on the axis "axis" of the output. Integer
// outputs take int products wrapping, and products with a floating scale truncated toward
// zero and saturated to int32. An integer feature map with a "bias" is fatal at calculate.
// Construction is fatal for an "axis" outside the output's rank, a scale or bias of fewer
// than dims[axis] values, or an input of fewer elements than the output.

#include <cstdint>
#include <string>
#include <vector>

#include "cpu_dimension.h"
#include "cpu_op_base.h"

namespace wesk::cpu {

template <typename T_in, typename T_w>
class BRELAN_EXPORT Scale : public CPUOPBase {
 public:
  Scale(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);

  // The buffer look-ups of read, the scale step, then the bias step.
  void calculate() override;
  void print_param() override;
  void check_param() override;
  void read() override;
  void apply_scale();

  // "input", "scale", "bias".
  static const std::vector<std::string> input_arg_names;

  bool has_bias() const { return has_bias_; }
  int axis() const { return axis_; }
  const Dimension& fmap_o() const { return fmap_o_; }

 private:
  // The channel of output element j.
  int channel(int j) const { return (j / inner_) % fmap_o_.dim(axis_); }

  bool has_bias_ = false;
  Dimension fmap_o_;
  int axis_ = 0;
  int inner_ = 1;
  const T_in* data_in_ = nullptr;
  const T_w* data_scale_ = nullptr;
  const T_w* data_bias_ = nullptr;
  T_in* data_out_ = nullptr;
};

extern template class Scale<int, int>;
extern template class Scale<int, float>;
extern template class Scale<int, double>;
extern template class Scale<float, int>;
extern template class Scale<float, float>;
extern template class Scale<float, double>;
extern template class Scale<double, int>;
extern template class Scale<double, float>;
extern template class Scale<double, double>;

}  // namespace wesk::cpu
