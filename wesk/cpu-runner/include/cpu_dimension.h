#pragma once

#include <glog/logging.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace wesk::cpu {

// A shape of any rank with row-major strides, for turning flat offsets into coordinates.
// Every extent is at least 1 and the element count fits a signed 32-bit integer.
class Dimension {
 public:
  explicit Dimension(const std::vector<int>& v) {
    CHECK(v.size() > 0);
    for (size_t i = 0; i < v.size(); ++i) CHECK(v[i] > 0);
    dims_ = v;
    strides_.reserve(dims_.size());
    calc_strides();
  }

  int ndims() const { return static_cast<int>(dims_.size()); }
  int dim(int i) const { return dims_[i]; }
  int count() const { return count_; }
  const std::vector<int>& dims() const { return dims_; }
  const std::vector<int>& strides() const { return strides_; }

  // Product of the extents from start_idx to the last.
  int num(int start_idx = 0) const {
    CHECK(start_idx >= 0);
    CHECK(start_idx < ndims());
    std::int64_t product = 1;
    for (int i = start_idx; i < ndims(); ++i) product *= dims_[i];
    CHECK(product <= std::numeric_limits<int>::max()) << ", " << product;
    return static_cast<int>(product);
  }

  void calc_strides() {
    CHECK(dims_.size() > 0);
    for (size_t i = 0; i < dims_.size(); ++i) CHECK(dims_[i] > 0);
    strides_.clear();
    for (int i = 0; i < ndims(); ++i) strides_.push_back(i == ndims() - 1 ? 1 : num(i + 1));
    count_ = num(0);
  }

  std::vector<int> offset_to_coord(int offset) const {
    std::vector<int> coord(dims_.size());
    offset_to_coord_into(offset, coord);
    return coord;
  }

  // `coord` must already hold ndims() entries.
  void offset_to_coord_into(int offset, std::vector<int>& coord) const {
    for (int i = 0; i < ndims(); ++i) {
      coord[i] = offset / strides_[i];
      offset = offset % strides_[i];
    }
  }

  // Kept for callers that build the text form for a log of their own; it has no effect.
  void to_string() const {}

 private:
  int count_ = 0;
  std::vector<int> dims_;
  std::vector<int> strides_;
};

}  // namespace wesk::cpu
