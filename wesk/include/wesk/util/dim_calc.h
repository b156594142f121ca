#pragma once

#include <cstdint>
#include <vector>

#include "tarq/export.h"

// Row-major strides, in elements, of a list of dimensions.
class BRELAN_EXPORT DimCalc {
 public:
  // Fatal for an empty list.
  explicit DimCalc(const std::vector<int>& dims);
  // Sum of idx[k] * stride[k]; fatal when idx has another length than the dimensions.
  std::uint64_t offset(const std::vector<int>& idx) const;
  const std::vector<std::uint64_t>& strides() const { return strides_; }

 private:
  std::vector<std::uint64_t> dims_;
  std::vector<std::uint64_t> strides_;
};
