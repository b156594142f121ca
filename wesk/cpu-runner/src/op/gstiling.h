#pragma once

// GSTiling<T>, the kernel of "gstiling" and "tile-fix": with "reverse" false every
// stride x stride block of pixels becomes one output pixel holding the block's pixels one
// after another (space to depth); with "reverse" true the inverse (depth to space). Values
// are moved unchanged ("tile-fix" reads no fix point).

#include <string>
#include <vector>

#include "cpu_op_base.h"
#include "cpu_types.h"

namespace wesk::cpu {

template <typename T>
class BRELAN_EXPORT GSTiling : public CPUOPBase {
 public:
  // Fatal, besides the tensor and rank checks, for a "stride" below 1 and for shapes that
  // break the relations of check_param for the direction, or differ in depth.
  GSTiling(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);

  void calculate() override;
  void print_param() override {}
  void check_param() override;
  // Binds the buffers; the input must hold fmap_i_.num() elements (fatal otherwise).
  void read() override;

  static const std::vector<std::string> arg_names_;

 private:
  // The shape relations of the direction, fatal with their conditions.
  void check_shapes() const;

  FMap_t fmap_i_{0, 0, 0, 1, 0};
  FMap_t fmap_o_{0, 0, 0, 1, 0};
  bool reverse_ = false;
  Stride_t stride_;
  const T* data_in_ptr_ = nullptr;
  T* data_out_ptr_ = nullptr;
};

extern template class GSTiling<int>;
extern template class GSTiling<float>;
extern template class GSTiling<double>;

}  // namespace wesk::cpu
