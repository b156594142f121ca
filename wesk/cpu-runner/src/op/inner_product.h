#pragma once

// InnerProduct<T, U>, the kernel of "inner-product" (a fully connected layer): the input
// seen as M rows of K values (K the product of its dims from "axis" on, 1 for an axis
// outside [0, rank)), the weights as N rows of the same K values, output[m * N + n] = the
// dot product in order k = 0 ... K-1 in T (int wraps in 32 bits; float and double round
// every product and sum), plus bias[n] when the op has a bias. U is not used.
//
// The float instance sums on matmul's blocked path (inner_product_float), bit for bit the
// loop. The output is cleared before each run, so a reused buffer does not add up. K = 0, an
// output smaller than M x N and a bias shorter than N are fatal at construction.

#include <cstdint>
#include <vector>

#include "cpu_op_base.h"
#include "cpu_types.h"

namespace wesk::cpu {

template <typename T, typename U>
class BRELAN_EXPORT InnerProduct : public CPUOPBase {
 public:
  InnerProduct(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);

  void calculate() override;
  void print_param() override {}
  void check_param() override {}
  void read() override;

  std::int64_t M() const { return M_; }
  std::int64_t K() const { return K_; }
  std::int64_t N() const { return N_; }

 private:
  // The plain loop: output cleared, then every dot product in order k = 0 ... K-1.
  void calculate_rows();

  FMap_t fmap_i_;
  FMap_t fmap_w_;
  FMap_t fmap_b_;
  FMap_t fmap_o_;
  std::vector<int> input_shape_;
  std::vector<int> weights_shape_;
  bool has_bias_ = false;
  int axis_ = 0;
  std::int64_t M_ = 0;
  std::int64_t K_ = 0;
  std::int64_t N_ = 0;
  const T* img_data_ = nullptr;
  const T* weights_data_ = nullptr;
  const T* bias_data_ = nullptr;
  T* output_data_ = nullptr;
};

extern template class InnerProduct<int, std::int64_t>;
extern template class InnerProduct<float, float>;
extern template class InnerProduct<double, double>;

}  // namespace wesk::cpu
