#pragma once

// Reorg<T>, the kernel of "reorg" (YOLO's reorg step) on one NHWC image: forward, the rows
// are regrouped, then every s x s block of pixels becomes the channels of one output pixel
// (s = "scale"); with "reverse" the exact inverse, depth to space then the inverse
// regrouping.
//
// The regrouping transposes, within each group of s^2 rows, an s x s arrangement of rows:
// the row at group offset a * s + b goes to b * s + a. In a last group of only q * s rows
// (q < s, the height no multiple of s^2) offset y goes to (y mod q) * s + y div q, which for
// q = s is the same rule, so every row stays inside the map.

#include <cstdint>
#include <string>
#include <vector>

#include "cpu_op_base.h"
#include "cpu_types.h"

namespace wesk::cpu {

// Where the regrouping of a map of `rows` rows (a multiple of s) sends row y, and back.
BRELAN_EXPORT std::int64_t reorg_row(std::int64_t y, std::int64_t rows, std::int64_t s);
BRELAN_EXPORT std::int64_t reorg_row_inverse(std::int64_t y, std::int64_t rows, std::int64_t s);

template <typename T>
class BRELAN_EXPORT Reorg : public CPUOPBase {
 public:
  // Fatal, besides the tensor and rank checks, for a "scale" below 1, more than one image
  // and shapes other than OH = H / s, OW = W / s, OC = C * s^2 (H, W multiples of s)
  // forward, OH = H * s, OW = W * s, C = OC * s^2 in reverse.
  Reorg(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);

  void calculate() override;
  void print_param() override {}
  void check_param() override;
  // Binds the buffers; the input must hold n * h * w * c of fmap_i_ (fatal otherwise).
  void read() override;

 protected:
  FMap_t fmap_i_;
  FMap_t fmap_o_;
  bool reverse_ = false;
  Stride_t scale_;
  const T* data_in_ptr_ = nullptr;
  std::vector<T> data_in_tmp_;
  std::vector<T> data_out_tmp_;
  T* data_out_ptr_ = nullptr;

 private:
  void forward();
  void backward();
};

// ReorgFix<T>, the kernel of "reorg-fix": the movement of Reorg<T>, then every output value
// moves from the input's fix point to the output's (fix_rescale).
template <typename T>
class BRELAN_EXPORT ReorgFix : public Reorg<T> {
 public:
  ReorgFix(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);

  void calculate() override;

  int shift() const { return shift_; }

 private:
  std::int32_t fix_point_i_ = 0;
  std::int32_t fix_point_o_ = 0;
  std::int32_t shift_ = 0;
};

extern template class Reorg<int>;
extern template class Reorg<float>;
extern template class Reorg<double>;
extern template class ReorgFix<int>;
extern template class ReorgFix<float>;
extern template class ReorgFix<double>;

}  // namespace wesk::cpu
