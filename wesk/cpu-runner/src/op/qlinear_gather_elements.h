#pragma once

// QGather_Elements<T>, the kernel of "qlinear-gather-elements": output (i, j, k) is the input
// element at (i, j, k) with the coordinate on `axis_` replaced by the index stored at (i, j, k).
// Values are copied as stored (no requantization). Tensors of 1 to 3 dims; a tensor of fewer
// dims counts extent 1 for the missing ones.

#include <array>
#include <vector>

#include "cpu_dimension.h"
#include "cpu_op_base.h"

namespace wesk::cpu {

template <typename T>
class BRELAN_EXPORT QGather_Elements : public CPUOPBase {
 public:
  // Fatal, besides the tensor and rank checks, for an "axis" outside [0, input rank), indices
  // of another shape than the output and an output larger than the input off the axis.
  QGather_Elements(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);

  // Fatal for an index outside [0, extent of the input on the axis), naming both.
  void calculate() override;
  void print_param() override {}
  void check_param() override {}
  // Binds the buffers; each must hold its shape's elements. Indices held in another element
  // type than T are read in their own type.
  void read() override;

 protected:
  int axis_ = 0;
  Dimension fmap_i_;
  Dimension fmap_indices_;
  Dimension fmap_o_;
  const T* input_data_ = nullptr;
  const T* indices_data_ = nullptr;
  T* output_data_ = nullptr;

 private:
  std::vector<T> indices_copy_;
};

extern template class QGather_Elements<int>;
extern template class QGather_Elements<float>;
extern template class QGather_Elements<double>;

}  // namespace wesk::cpu
