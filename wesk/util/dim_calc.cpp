/*
 * Turns a multi-dimensional index into a flat offset, with the last dimension varying fastest.
 */
#include "wesk/util/dim_calc.h"

#include <glog/logging.h>

DimCalc::DimCalc(const std::vector<int>& dims) {
  dims_.reserve(dims.size());
  for (int dim : dims) dims_.push_back(static_cast<std::uint64_t>(static_cast<std::int64_t>(dim)));
  std::vector<std::uint64_t> strides(dims_.size(), 1);
  // Dims {2, 3, 4} give strides {12, 4, 1}; index {1, 2, 3} then gives 12 + 8 + 3 = 23.
  for (size_t k = dims_.size(); k-- > 1;) strides[k - 1] = strides[k] * dims_[k];
  CHECK(!strides.empty());
  strides_ = std::move(strides);
}

std::uint64_t DimCalc::offset(const std::vector<int>& idx) const {
  CHECK_EQ(idx.size(), strides_.size());
  std::uint64_t sum = 0;
  for (size_t k = 0; k < idx.size(); ++k) sum += strides_[k] * static_cast<std::uint64_t>(static_cast<std::int64_t>(idx[k]));
  return sum;
}
