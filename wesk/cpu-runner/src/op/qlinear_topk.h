#pragma once

// QlinearTopK<T>, the kernel of "qlinear-topk": for every row along the last dimension the k
// largest (or smallest) elements, values copied as stored, and their positions in the row.
// One output holds both: the values of all R rows first (row r at r * k), then the positions
// (row r at (R + r) * k), positions written as T.

#include <cstdint>
#include <utility>
#include <vector>

#include "cpu_op_base.h"
#include "cpu_types.h"

namespace wesk::cpu {

template <typename T>
class BRELAN_EXPORT QlinearTopK : public CPUOPBase {
 public:
  // Fatal, besides the tensor and rank checks (at most 5 dims), for a "k" above the row
  // length and an output of fewer than 2 * rows * k elements.
  QlinearTopK(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output);

  // Reads, then sorts each row stably (equal values keep their order) unless "sorted" is
  // false, which takes the row's first k elements as they stand.
  void calculate() override;
  void print_param() override {}
  void check_param() override {}
  void read() override;
  std::int64_t get_workload() override { return fmap_i_.num(); }

  int k() const { return k_; }

 protected:
  FMap_t fmap_i_;
  FMap_t fmap_o_;
  int k_ = 1;
  bool largest_ = true;
  bool sorted_ = true;
  const T* data_in_ = nullptr;
  T* data_out_ = nullptr;

 private:
  std::vector<std::pair<T, int>> row_;
};

extern template class QlinearTopK<int>;
extern template class QlinearTopK<float>;
extern template class QlinearTopK<double>;

}  // namespace wesk::cpu
