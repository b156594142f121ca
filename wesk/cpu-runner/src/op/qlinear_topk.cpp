/*
 * Picks k elements from each row of the last dimension and writes their values and positions into
 * one output. The constructor settles k and the size limits, and calculate() calls read() to bind
 * the buffers before it goes through the rows. The rows share one scratch vector, row_, so a
 * single object must not run calculate() on two threads at once.
 */
#include "op/qlinear_topk.h"

#include <glog/logging.h>

#include <algorithm>
#include <string>

#include "cpu_helper.h"

namespace wesk::cpu {

namespace {

const char* const kInput = "input";
constexpr std::size_t kMaxRank = 5;

}  // namespace

template <typename T>
QlinearTopK<T>::QlinearTopK(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs,
                            CPUTensorBuffer* output)
    : CPUOPBase(subgraph, op, std::move(inputs), output) {
  fmap_i_ = FMap_t(input_shape_at_most(op, kInput, 0, kMaxRank));
  fmap_o_ = FMap_t(output_shape_at_most(op, kMaxRank));
  k_ = get_attr_or_default<int>(op, "k", 1);
  largest_ = get_attr_or_default<bool>(op, "largest", true);
  sorted_ = get_attr_or_default<bool>(op, "sorted", true);
  const std::int64_t row_length = fmap_i_.c;
  if (k_ > row_length) check_failed("k_ <= fmap_i_.c", ", " + std::to_string(k_) + " > " + std::to_string(row_length));
  const std::int64_t rows = fmap_i_.n * fmap_i_.d * fmap_i_.h * fmap_i_.w;
  // A k of zero or less needs no room, and the copy loop then writes nothing. With 2 rows and k =
  // 3 the output must hold 2 * 2 * 3 = 12 elements.
  const std::int64_t needed = 2 * rows * std::max(k_, 0);
  const std::int64_t output_count = get_vec_mul(op->get_output_tensor()->get_shape());
  if (output_count < needed)
    check_failed("fmap_o_.num() >= 2 * rows * k_", ", " + std::to_string(output_count) + " < " + std::to_string(needed));
  check_input_word_size(inputs_, kInput, sizeof(T));
  check_buffer_word_size(output_, sizeof(T), "output");
}

template <typename T>
void QlinearTopK<T>::read() {
  data_in_ = bind_input<T>(inputs_, kInput, fmap_i_.num());
  const std::int64_t rows = fmap_i_.n * fmap_i_.d * fmap_i_.h * fmap_i_.w;
  check_buffer_elements(output_, 2 * rows * std::max(k_, 0), "output");
  data_out_ = output_->data_as<T>();
}

template <typename T>
void QlinearTopK<T>::calculate() {
  read();
  const std::int64_t rows = fmap_i_.n * fmap_i_.d * fmap_i_.h * fmap_i_.w;
  const std::int64_t c = fmap_i_.c;
  const std::int64_t k = k_;
  row_.resize(static_cast<std::size_t>(c));
  for (std::int64_t r = 0; r < rows; ++r) {
    // Pairing each value with its position before the sort keeps the two together. For the row 5,
    // 7, 5 with k = 2 and largest first, the output is values 7, 5 and positions 1, 0.
    for (std::int64_t i = 0; i < c; ++i) row_[static_cast<std::size_t>(i)] = {data_in_[r * c + i], static_cast<int>(i)};
    if (sorted_) {
      if (largest_)
        std::stable_sort(row_.begin(), row_.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
      else
        std::stable_sort(row_.begin(), row_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    for (std::int64_t i = 0; i < k; ++i) {
      data_out_[r * k + i] = row_[static_cast<std::size_t>(i)].first;
      // With 2 rows and k = 2, row 1 has its values at 2 and 3 and its positions at 6 and 7. In
      // the float instance positions are exact up to 2^24.
      data_out_[(rows + r) * k + i] = static_cast<T>(row_[static_cast<std::size_t>(i)].second);
    }
  }
}

template class QlinearTopK<int>;
template class QlinearTopK<float>;
template class QlinearTopK<double>;

}  // namespace wesk::cpu
