/*
 * Correlates two feature maps over a square window of shifts, using a zero-padded copy of the
 * second map. The constructor ties the output depth to the window size and works out the padded
 * shape, read() makes the copy, and corr_range() multiplies over it. A run therefore needs read()
 * before any range is computed.
 */
#include "op/correlation2d_elemwise.h"

#include <glog/logging.h>

#include <cmath>
#include <sstream>

#include "alg/conv_2_gemm.h"
#include "cpu_helper.h"

namespace wesk::cpu {

namespace {

const char* const kDepthCondition = "fmap_o_.d == std::pow((2 * pad_size_ + 1), 2)";

// Pad size 4 gives (2 * 4 + 1)^2 = 81 planes. Working in double avoids integer overflow for a
// large pad size.
double window_planes(std::int32_t pad_size) { return std::pow((2.0 * pad_size + 1.0), 2); }

}  // namespace

template <typename T>
Correlation2dElemwise<T>::Correlation2dElemwise(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                                                CPUTensorBuffer* output)
    : DisplacementVolume<T>(subgraph, op, std::move(inputs), output, "fmap_i_.size() == 2", 1) {
  if (!op->has_attr("pad_size")) check_failed("op->has_attr(\"pad_size\")", "");
  pad_size_ = op->get_attr<int>("pad_size");
  this->check_input_pair(this->fmap_i_, "raw_fmap_i_");
  // Squaring hides the sign: -1 would give (-2 + 1)^2 = 1 and match a depth of 1, so negative
  // sizes are refused first.
  if (pad_size_ < 0) check_failed("pad_size_ >= 0", ", " + std::to_string(pad_size_) + " < 0");
  // The displacement index must stay inside the padded window.
  const double planes = window_planes(pad_size_);
  if (static_cast<double>(this->fmap_o_.d) != planes) {
    std::ostringstream detail;
    // The default six digits would print 1002001 planes as 1.002e+06.
    detail.precision(17);
    detail << ", " << this->fmap_o_.d << " != " << planes;
    check_failed(kDepthCondition, detail.str());
  }
  pad_ = Pad_t(Pad_t::PAD_MODE_FLOOR, pad_size_, pad_size_, pad_size_, pad_size_);
  padded_fmap_ = this->fmap_i_[1];
  // The growth of 2p equals the largest dy and dx. With h = 60 and p = 4, the last row read is 59
  // + 8 = 67, the last of 68.
  padded_fmap_.h += 2 * static_cast<std::int64_t>(pad_size_);
  padded_fmap_.w += 2 * static_cast<std::int64_t>(pad_size_);
}

template <typename T>
void Correlation2dElemwise<T>::check_param() {
  const std::vector<FMap_t>& fmap_i_ = this->fmap_i_;
  const FMap_t& fmap_o_ = this->fmap_o_;
  CHECK(fmap_i_.size() == 2) << ", Err: inputs size is " << fmap_i_.size();
  CHECK(pad_size_ <= 4) << ", Err: pad size is " << pad_size_;
  if (static_cast<double>(fmap_o_.d) != window_planes(pad_size_)) check_failed(kDepthCondition, "");
  this->check_input_pair(fmap_i_, "raw_fmap_i_");
}

template <typename T>
void Correlation2dElemwise<T>::read() {
  // The base call comes first because the padder reads the pointer it binds. That pointer is then
  // replaced, so data_in_[1] must be indexed with padded_fmap_, while fmap_i_[1] keeps the
  // unpadded shape.
  DisplacementVolume<T>::read();
  T* padded = this->scratch_.template take<T>(0, static_cast<std::uint64_t>(padded_fmap_.num()));
  FMapPadder(this->fmap_i_[1], padded_fmap_, pad_, Stride_t{}).run(this->data_in_[1], padded, T(0));
  this->data_in_[1] = padded;
}

template <typename T>
void Correlation2dElemwise<T>::corr_range(std::int64_t start, std::int64_t end) {
  each_product(start, end, [](T v0, T v1) { return wrapping_product(v0, v1); });
}

template class Correlation2dElemwise<int>;
template class Correlation2dElemwise<float>;
template class Correlation2dElemwise<double>;
template class Correlation2dElemwiseFix<int>;
template class Correlation2dElemwiseFix<float>;
template class Correlation2dElemwiseFix<double>;

}  // namespace wesk::cpu
