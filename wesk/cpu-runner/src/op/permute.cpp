#include "op/permute.h"

#include <algorithm>
#include <limits>
#include <string>

#include "cpu_helper.h"
#include "cpu_types.h"
#include "op/strided_walk.h"

namespace wesk::cpu {

namespace {

const char* const kInput = "input";

// Tensors of any rank.
constexpr size_t kAnyRank = std::numeric_limits<size_t>::max();

}  // namespace

template <typename T>
Permute<T>::Permute(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output)
    : CPUOPBase(subgraph, op, std::move(inputs), output) {
  o_shape_ = output_shape_at_most(op, kAnyRank);
  o_tail_count_ = tail_counts(o_shape_);
  i_shape_ = input_shape_at_most(op, kInput, 0, kAnyRank);
  i_tail_count_ = tail_counts(i_shape_);
  order_ = get_op_attr<std::vector<int>>(op, "order");
  const size_t n = i_shape_.size();
  if (n < 1) check_failed("i_shape_.size() >= 1", ", 0 < 1");
  if (o_shape_.size() != n)
    check_failed("o_shape_.size() == i_shape_.size()", ", " + std::to_string(o_shape_.size()) + " != " +
                                                            std::to_string(n));
  if (n >= 2) {
    std::vector<bool> seen(n, false);
    bool permutation = order_.size() == n;
    for (size_t j = 0; permutation && j < n; ++j) {
      const int k = order_[j];
      permutation = k >= 0 && static_cast<size_t>(k) < n && !seen[static_cast<size_t>(k)];
      if (permutation) seen[static_cast<size_t>(k)] = true;
    }
    if (!permutation)
      check_failed("order_ is a permutation of 0 .. " + std::to_string(n - 1),
                   ", [" + vec_to_string(order_, ", ") + "]");
  }
  for (size_t j = 0; j < n; ++j) {
    const int from = n >= 2 ? i_shape_[static_cast<size_t>(order_[j])] : i_shape_[j];
    if (o_shape_[j] != from)
      check_failed("o_shape_[j] == i_shape_[order_[j]]",
                   ", [" + vec_to_string(o_shape_, ", ") + "] from [" + vec_to_string(i_shape_, ", ") + "]");
  }
  check_input_word_size(inputs_, kInput, sizeof(T));
}

template <typename T>
void Permute<T>::read() {
  data_in_ptr_ = bind_input<T>(inputs_, kInput, i_tail_count_[0]);
  data_out_ptr_ = output_->data_as<T>();
}

template <typename T>
void Permute<T>::calculate() {
  read();
  const size_t n = o_shape_.size();
  if (o_tail_count_[0] <= 0) return;
  // Output-major: output coordinate j steps the input by the stride of input dim order_[j].
  std::vector<std::int64_t> steps(n, 1);
  if (n >= 2)
    for (size_t j = 0; j < n; ++j) steps[j] = i_tail_count_[static_cast<size_t>(order_[j]) + 1];
  const T* in = data_in_ptr_;
  T* out = data_out_ptr_;
  if (n >= 2 && steps[n - 1] != 1 && o_shape_[n - 1] > 1) return transpose_tiles(steps);
  walk_box(o_shape_, steps, 0, 0, o_tail_count_[0],
           [in, out](std::int64_t a, std::int64_t s, std::int64_t count, std::int64_t step) {
             copy_stretch(out + a, in + s, count, step);
           });
}

template <typename T>
void Permute<T>::transpose_tiles(const std::vector<std::int64_t>& steps) const {
  // The last output dim walks the input with a stride, and output dim `a_dim` walks it by 1:
  // copy square tiles of those two, so both sides stay in cache lines already loaded.
  const size_t n = o_shape_.size();
  size_t a_dim = 0;
  while (a_dim < n - 1 && steps[a_dim] != 1) ++a_dim;
  const std::int64_t b_count = o_shape_[n - 1], b_step = steps[n - 1];
  const std::int64_t a_count = a_dim < n - 1 ? o_shape_[a_dim] : 1;
  const std::int64_t a_out = a_dim < n - 1 ? o_tail_count_[a_dim + 1] : 0;
  const std::int64_t a_in = a_dim < n - 1 ? 1 : 0;
  // The other dims, odometer style, with their input and output offsets.
  std::vector<size_t> outer;
  for (size_t j = 0; j + 1 < n; ++j)
    if (j != a_dim) outer.push_back(j);
  std::vector<int> x(outer.size(), 0);
  std::int64_t src = 0, dst = 0;
  constexpr std::int64_t kTile = 16;
  while (true) {
    for (std::int64_t a0 = 0; a0 < a_count; a0 += kTile)
      for (std::int64_t b0 = 0; b0 < b_count; b0 += kTile) {
        const std::int64_t a_end = std::min(a0 + kTile, a_count), b_end = std::min(b0 + kTile, b_count);
        for (std::int64_t a = a0; a < a_end; ++a) {
          const T* from = data_in_ptr_ + src + a * a_in;
          T* to = data_out_ptr_ + dst + a * a_out;
          for (std::int64_t b = b0; b < b_end; ++b) to[b] = from[b * b_step];
        }
      }
    size_t k = outer.size();
    while (k > 0) {
      const size_t j = outer[k - 1];
      src += steps[j];
      dst += o_tail_count_[j + 1];
      if (++x[k - 1] < o_shape_[j]) break;
      src -= steps[j] * o_shape_[j];
      dst -= o_tail_count_[j + 1] * o_shape_[j];
      x[k - 1] = 0;
      --k;
    }
    if (k == 0) return;
  }
}

template class Permute<int>;
template class Permute<float>;
template class Permute<double>;

}  // namespace wesk::cpu
